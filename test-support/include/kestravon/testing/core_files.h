// Core files for the tests that crash a process on purpose: this test process allows its
// children to write them, and the cores that land in a folder are looked through for a secret.
//
// The system's core pattern decides where a core goes. Only a pattern without a folder (a core
// in the crashing process's own working folder) lets a test see them; with a pipe to a crash
// collector or a folder elsewhere, core_files_unavailable() says why, and the test skips.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/testing/temp_dir.h"

namespace kestravon::testing {

// Why this test process cannot see the cores of its children, or nothing when it can.
inline std::optional<std::string> core_files_unavailable() {
    std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) {
        pattern.pop_back();
    }
    if (pattern.empty() || pattern.front() == '|' || pattern.find('/') != std::string::npos) {
        return "cores go to \"" + pattern + "\", not to the crashing process's folder";
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0) {
        return std::string("this process may not allow core files");
    }
    return std::nullopt;
}

// Raises this process's core size limit to its hard limit for the test's life, so that the
// children it starts may write cores (unless they forbid it themselves).
class CoreFilesAllowed {
  public:
    CoreFilesAllowed() {
        ::getrlimit(RLIMIT_CORE, &saved_);
        const rlimit allowed{saved_.rlim_max, saved_.rlim_max};
        ::setrlimit(RLIMIT_CORE, &allowed);
    }
    ~CoreFilesAllowed() { ::setrlimit(RLIMIT_CORE, &saved_); }
    CoreFilesAllowed(const CoreFilesAllowed&) = delete;
    CoreFilesAllowed& operator=(const CoreFilesAllowed&) = delete;

  private:
    rlimit saved_{};
};

// The core files in `folder`, and which of them hold `secret`.
struct CoresFound {
    std::vector<std::filesystem::path> all;
    std::vector<std::filesystem::path> holding_secret;
};
inline CoresFound cores_in(const std::filesystem::path& folder, const std::string& secret) {
    CoresFound found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().starts_with("core") && entry.is_regular_file(ec)) {
            found.all.push_back(entry.path());
            if (read_file(entry.path()).find(secret) != std::string::npos) {
                found.holding_secret.push_back(entry.path());
            }
        }
    }
    return found;
}

}  // namespace kestravon::testing
