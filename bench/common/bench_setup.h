// What the status benchmarks share before they measure: their counts from the command line and
// a scratch folder that stands in for HOME.
#pragma once

#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "kestravon/support/entropy.h"

namespace kestravon::bench {

// Argument `index` as a whole number within [low, high], `fallback` when it is not given; any
// other text prints `usage` and ends the program, so a typo never measures a default.
inline int count_argument(int argc, char** argv, int index, int fallback, int low, int high,
                          std::string_view usage) {
    if (index >= argc) {
        return fallback;
    }
    const std::string_view text(argv[index]);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        std::fprintf(stderr, "usage: %.*s\n", static_cast<int>(usage.size()), usage.data());
        std::exit(2);
    }
    return value;
}

// A fresh folder under $TMPDIR (or /tmp) named after the benchmark, set as HOME while it lives
// and removed with everything in it when it goes.
class ScratchHome {
  public:
    explicit ScratchHome(std::string_view name) {
        const char* tmp = std::getenv("TMPDIR");
        auto suffix = support::entropy::hex_id(6);
        if (!suffix) {
            throw std::runtime_error("no entropy for the scratch folder's name");
        }
        path_ = std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                (std::string(name) + "-" + *suffix);
        std::filesystem::create_directories(path_);
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~ScratchHome() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace kestravon::bench
