// Sets HOME for the length of a test (or removes it) and puts the old value back afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kestravon::testing {

class ScopedHome {
  public:
    // nullptr: HOME is unset.
    explicit ScopedHome(const char* home) {
        if (const char* old = std::getenv("HOME")) {
            saved_ = old;
        }
        if (home != nullptr) {
            ::setenv("HOME", home, 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    explicit ScopedHome(const std::filesystem::path& home) : ScopedHome(home.c_str()) {}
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
