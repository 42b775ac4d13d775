#include "kestravon/dev_sync/stale_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

namespace fs = std::filesystem;

// Removes `path` when it is a regular file; true when it did.
SyncExpected<bool> remove_if_regular(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(DevelopmentSyncErrorKind::WorkspaceStateUnsafe);
    }
    return true;
}

}  // namespace

SyncExpected<std::vector<std::string>> remove_stale_lock_files(const fs::path& worktree) {
    const fs::path git = worktree / ".git";
    std::vector<fs::path> found;
    for (const char* name : {"index.lock", "HEAD.lock", "packed-refs.lock", "config.lock"}) {
        found.push_back(git / name);
    }
    // Bounded like the storage check, which refuses a larger tree after this anyway.
    std::error_code ec;
    std::uint64_t seen = 0;
    for (fs::recursive_directory_iterator it(git / "refs", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (++seen > storage_tree_entry_limit) {
            break;
        }
        if (it->path().extension() == ".lock") {
            found.push_back(it->path());
        }
    }
    std::vector<std::string> removed;
    for (const auto& path : found) {
        KESTRAVON_TRY(gone, remove_if_regular(path));
        if (*gone) {
            removed.push_back(path.lexically_relative(worktree).string());
        }
    }
    return removed;
}

}  // namespace kestravon::dev_sync
