// The settings every managed worktree's local configuration carries, and what Git reads there
// for the origin remote, answered from the file itself when its form leaves no doubt.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/dev_sync/outcome.h"

namespace kestravon::dev_sync {

// Writes user.name, user.email, core.autocrlf, core.precomposeUnicode and, with git-lfs, the
// four filter.lfs settings that do not hold exactly their value yet, stopping at the first
// failure; then the worktree's attributes file, when it does not hold its text yet. When the
// configuration file is in the plain form Git writes and the values need no quoting, the
// settings it does not hold are added in one write of the file, as Git's own writes would add
// them and under Git's lock ("config.lock", created exclusively); a setting holding another
// value, a file in another form, or a lock held by another writer leaves the settings to one
// "git config" each, as before. That one write is the single replacement of a file that does not
// go through support's write_atomically: its temporary file must be Git's own lock, under the
// one name Git's writers look for, where write_atomically draws or clears a name of its own.
[[nodiscard]] SyncExpected<void> configure_worktree(const GitRunner& runner,
                                                    const std::filesystem::path& worktree,
                                                    std::string_view login,
                                                    std::string_view noreply_mail_domain);
// The same for a repository just made, with the origin remote added as "git remote add origin
// <remote_url>" adds it (its url and fetch lines), in the same write when the file names no
// origin remote in any form; otherwise "git remote add" runs, and fails, as before.
[[nodiscard]] SyncExpected<void> configure_new_worktree(const GitRunner& runner,
                                                        const std::filesystem::path& worktree,
                                                        std::string_view login,
                                                        std::string_view noreply_mail_domain,
                                                        std::string_view remote_url);

// What "git remote get-url origin" answers (its standard output). Read from the configuration
// file when it is in the plain form, names no rewrite or include, and holds one url for
// the remote "origin" (names of remotes are case-sensitive) with no blank or control character
// in it, which is then what Git prints; Git is asked otherwise, and its failure is the runner's.
[[nodiscard]] SyncExpected<std::string> origin_url(const GitRunner& runner,
                                                   const std::filesystem::path& worktree);

}  // namespace kestravon::dev_sync
