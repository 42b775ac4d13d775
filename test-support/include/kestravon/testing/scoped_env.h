// One environment variable changed for the length of a scope. The process's environment is
// shared by all its threads: use it only where no other thread of the test reads it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kestravon::testing {

class ScopedEnv {
  public:
    // Sets the variable to `value`, or removes it for nullopt; the destructor puts back what
    // was there before, including its absence.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            saved_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace kestravon::testing
