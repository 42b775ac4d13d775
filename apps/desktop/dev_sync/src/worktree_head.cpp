/*
 * Looks for .git itself before asking for HEAD, because Git would otherwise search the parent
 * folders and answer for a repository around the worktree; without it the result is empty.
 */
#include "kestravon/dev_sync/worktree_head.h"

#include <sys/stat.h>

#include "kestravon/dev_sync/git_metadata.h"

namespace kestravon::dev_sync {

SyncExpected<std::optional<std::string>> worktree_head(const std::filesystem::path& worktree,
                                                       const ProgramLocation& programs) {
    struct stat st {};
    if (::lstat((worktree / ".git").c_str(), &st) != 0) {
        return std::optional<std::string>();
    }
    const GitRunner runner = GitRunner::create(nullptr, programs);
    return optional_ref(runner, worktree, "HEAD");
}

}  // namespace kestravon::dev_sync
