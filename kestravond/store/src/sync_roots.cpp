/*
 * Decides whether a folder may be used as a sync root, in two steps. inspect_sync_root resolves
 * the picked path, refuses places that must not be synced and reports whether the folder is empty.
 * confirm_sync_root takes that candidate, insists on consent for a folder that was not empty, and
 * creates and removes a probe file to show that it can be written to. Emptiness is judged at
 * inspection and not looked at again.
 */
#include "kestravon/store/sync_roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kestravon/store/workspace_config_store.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/try.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::store {
namespace {

std::unexpected<WorkspaceConfigError> os_failure(support::OsError e) {
    return std::unexpected(WorkspaceConfigError::from_os(e));
}
std::unexpected<WorkspaceConfigError> unsuitable() {
    return std::unexpected(WorkspaceConfigError::unsuitable_sync_root());
}

bool same_or_ancestor(const std::filesystem::path& a, const std::filesystem::path& b) {
    return same_path(a, b) || path_is_ancestor(a, b);
}

// Where the data root is or will be: the real path of its longest existing ancestor with the
// rest appended. A data root that does not exist yet must still be protected, or a first setup
// would accept a folder above the home folder.
std::filesystem::path resolved_data_root(const std::filesystem::path& data_root) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(data_root, ec);
    if (ec) {
        // When the path cannot be resolved, the fallback works on its text alone and leaves links
        // in it unresolved.
        return std::filesystem::absolute(data_root, ec).lexically_normal();
    }
    return resolved;
}

WorkspaceResult<bool> folder_is_empty(const std::filesystem::path& folder) {
    auto listing = support::DirectoryListing::open(folder, support::FollowLinks::Yes);
    if (!listing) {
        return os_failure(listing.error());
    }
    // One entry is enough to decide, so a large folder is not read through.
    auto first = listing->next();
    if (!first) {
        return os_failure(first.error());
    }
    return !first->has_value();
}

}  // namespace

WorkspaceResult<FolderCandidate> inspect_sync_root(const std::filesystem::path& picked,
                                                   const std::filesystem::path& data_root) {
    struct stat st {};
    // A picked path that is itself a link is refused, even if it leads to a folder. Links higher
    // up in the path are resolved by canonical below.
    if (::lstat(picked.c_str(), &st) != 0) {
        return os_failure(support::OsError::last("lstat"));
    }
    if (!S_ISDIR(st.st_mode)) {
        return unsuitable();
    }
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(picked, ec);
    if (ec) {
        return os_failure({ec.value(), "canonical"});
    }
    if (canonical == canonical.root_path()) {
        return unsuitable();
    }
    // Only the home folder itself is refused, and folders inside it pass. The test is skipped when
    // HOME is unset, empty or cannot be resolved.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        auto home_path = std::filesystem::canonical(home, ec);
        if (!ec && same_path(home_path, canonical)) {
            return unsuitable();
        }
    }
    const auto data = resolved_data_root(data_root);
    // With the data root at /home/u/data, this refuses /home/u/data, anything inside it and
    // /home/u above it, but accepts /home/u/docs.
    if (!data.empty() && (same_or_ancestor(data, canonical) || path_is_ancestor(canonical, data))) {
        return unsuitable();
    }
    KESTRAVON_TRY(empty, folder_is_empty(canonical));
    return FolderCandidate{canonical, *empty};
}

WorkspaceResult<void> confirm_sync_root(const FolderCandidate& candidate,
                                        NonEmptyConfirmed non_empty) {
    if (!candidate.empty && non_empty == NonEmptyConfirmed::No) {
        return std::unexpected(WorkspaceConfigError::confirmation_required());
    }
    KESTRAVON_TRY(random, random_hex(8));
    const auto probe = candidate.path / (".kestravon-write-probe-" + *random);
    // O_EXCL makes the open fail if the name is taken, so the probe never touches a file of the
    // user's.
    support::UniqueFd fd(
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        return os_failure(support::OsError::last("open"));
    }
    if (auto flushed = support::FileOps::system().flush(fd.get()); !flushed) {
        // The probe is removed as far as possible, and the flush error is the one reported.
        fd.reset();
        (void)::unlink(probe.c_str());
        return os_failure(flushed.error());
    }
    fd.reset();
    // A folder where files can be created but not deleted is refused as well.
    if (::unlink(probe.c_str()) != 0) {
        return os_failure(support::OsError::last("unlink"));
    }
    return sync_directory(candidate.path);
}

}  // namespace kestravon::store
