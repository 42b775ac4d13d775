// A git in front of the system's whose one command takes a while before it starts, for the tests
// of the time limits that grow with the data a command handles.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::testing {

// Writes the git program into `folder` and returns its path: the Git command `command` (the
// first word after the options "-c", "-C" and those of the form "--option") sleeps for `delay`
// (whole seconds, rounded up), then runs as usual (`command` is a plain word); every other command
// runs at once. The sleep is in the group Git's runner kills at its limit.
inline std::filesystem::path write_slow_git(const std::filesystem::path& folder,
                                            const std::string& command,
                                            std::chrono::milliseconds delay) {
    const std::filesystem::path git = folder / ("slow-" + command + "-git");
    const auto seconds = (delay.count() + 999) / 1000;
    write_file(git,
               "#!/bin/sh\n"
               "command=; prev=\n"
               "for a in \"$@\"; do\n"
               "  case \"$prev\" in -c|-C) prev=; continue;; esac\n"
               "  case \"$a\" in -c|-C) prev=$a;; --*) ;; *) command=$a; break;; esac\n"
               "done\n"
               "if [ \"$command\" = '" +
                   command + "' ]; then sleep " + std::to_string(seconds) +
                   "; fi\n"
                   "exec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(git, std::filesystem::perms(0755));
    return git;
}

}  // namespace kestravon::testing
