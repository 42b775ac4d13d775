// The environment under which tests and benchmarks run git themselves: no user or system
// configuration, a fixed author and committer, and no terminal prompts.
#pragma once

#include <string>
#include <vector>

namespace kestravon::testing {

inline std::vector<std::string> plain_git_environment() {
    return {
        "PATH=/usr/bin:/bin",        "LC_ALL=C",
        "GIT_CONFIG_NOSYSTEM=1",     "GIT_CONFIG_GLOBAL=/dev/null",
        "GIT_AUTHOR_NAME=Device",    "GIT_AUTHOR_EMAIL=device@example.invalid",
        "GIT_COMMITTER_NAME=Device", "GIT_COMMITTER_EMAIL=device@example.invalid",
        "GIT_TERMINAL_PROMPT=0",
    };
}

}  // namespace kestravon::testing
