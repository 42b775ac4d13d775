// Removals of one file below a root, and the pruning of the folders they leave empty.
#include "kestravon/mapped_sync/confined_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "dir_fd.h"
#include "folder_chain.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/try.h"
#include "seen_files.h"

namespace kestravon::mapped_sync {

namespace fs = std::filesystem;
using detail::FolderChain;
using detail::workspace_unsafe;

namespace {

// Removes one regular file below a root, then the folders its removal left empty. With
// `expected`, a file that is no longer the one the plan saw stays.
MappedSyncResultOf<Placement> remove_under_root(const fs::path& file, const fs::path& root,
                                                const LocalTarget* expected,
                                                support::FileOps& ops) {
    KESTRAVON_TRY(names, detail::names_below(root, file));
    KESTRAVON_TRY(root_fd, detail::open_root(root));
    FolderChain chain(std::move(*root_fd), ops);
    chain.keep();
    // Stops one short of the end: for `a/b/c.txt` it enters `a` and `b` and leaves `c.txt` to be
    // handled through the descriptor of `b`.
    for (std::size_t i = 0; i + 1 < names->size(); ++i) {
        auto entered = chain.descend((*names)[i], FolderChain::Missing::Fail);
        if (!entered) {
            const auto* io = entered.error().get_if<MappedSyncError::Io>();
            // Only a caller that gave an expected state gets a missing folder reported as a
            // change; without one, the same ENOENT is an error.
            if (expected != nullptr && io != nullptr && io->failure.errno_value == ENOENT) {
                return Placement::LocalChanged;  // the folder went: so did the file
            }
            return std::unexpected(entered.error());
        }
    }
    const std::string& name = names->back();
    if (expected != nullptr) {
        // Compared through the same descriptor the unlink uses, so both act on one folder even if
        // its path is renamed in between.
        KESTRAVON_TRY(unchanged, detail::still_as_planned(chain.fd(), name, *expected));
        if (!*unchanged) {
            return Placement::LocalChanged;
        }
    }
    auto st = support::lstat_at(chain.fd(), name.c_str());
    if (!st) {
        return io_failure(st.error());
    }
    // Anything but a regular file under this name, such as a folder, is refused and stays where it
    // is.
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(workspace_unsafe());
    }
    if (auto removed = ops.unlink_at(chain.fd(), name.c_str(), 0); !removed) {
        return io_failure(removed.error());
    }
    // The file is already gone here, so an error from pruning does not mean that the removal
    // failed.
    KESTRAVON_TRY(chain.prune());
    return Placement::Done;
}

}  // namespace

MappedSyncResultOf<Placement> remove_local_file_under_root(const fs::path& file,
                                                           const fs::path& root,
                                                           const LocalTarget& expected,
                                                           support::FileOps& ops) {
    return remove_under_root(file, root, &expected, ops);
}

// Without an expected state the file goes whatever it holds. `LocalChanged` cannot come back then,
// so the placement carries no news and is dropped.
MappedSyncResultOf<void> remove_file_under_root(const fs::path& file, const fs::path& root,
                                                support::FileOps& ops) {
    KESTRAVON_TRY(removed, remove_under_root(file, root, nullptr, ops));
    return {};
}

MappedSyncResultOf<void> prune_empty_directories_under_root(const fs::path& folder,
                                                            const fs::path& root) {
    auto rest = detail::strip_root(root, folder);
    if (!rest) {
        return std::unexpected(workspace_unsafe());
    }
    // The root itself has nothing above it to prune up to, so it is left alone.
    if (rest->empty()) {
        return {};
    }
    // Every part is checked before the root is opened, so one bad name stops the call before it
    // touches anything.
    for (const auto& part : *rest) {
        if (!detail::is_plain_name(part)) {
            return std::unexpected(workspace_unsafe());
        }
    }
    KESTRAVON_TRY(root_fd, detail::open_root(root));
    FolderChain chain(std::move(*root_fd));
    chain.keep();
    // Unlike the file removal, this enters the last part too, since that is the folder to prune. A
    // missing folder is an error, so callers check that it exists first.
    for (const auto& part : *rest) {
        KESTRAVON_TRY(chain.descend(part.native(), FolderChain::Missing::Fail));
    }
    return chain.prune();
}

}  // namespace kestravon::mapped_sync
