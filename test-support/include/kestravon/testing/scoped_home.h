// Sets HOME for the length of a test (or removes it) and puts the old value back afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kestravon::testing {

class ScopedHome {
  public:
    // nullopt: HOME is unset.
    explicit ScopedHome(const std::optional<std::filesystem::path>& home) {
        if (const char* old = std::getenv("HOME")) {
            saved_ = old;
        }
        if (home) {
            ::setenv("HOME", home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;
    ~ScopedHome() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

  private:
    std::optional<std::string> saved_;
};

}  // namespace kestravon::testing
