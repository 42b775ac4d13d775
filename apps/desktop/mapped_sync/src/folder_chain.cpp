// The chain of open folders, entered, created and pruned one descriptor at a time.
#include "folder_chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "dir_fd.h"
#include "kestravon/support/directory.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

FolderChain::~FolderChain() {
    if (keep_) {
        return;
    }
    // `fds_[0]` is the starting folder and has no name, so `fds_[i]` goes with `names_[i - 1]` and
    // is removed through `fds_[i - 1]`. With three descriptors `i` takes 2 and then 1, deepest
    // first, since a parent can go only after its child.
    for (std::size_t i = fds_.size(); i-- > 1;) {
        if (!created_[i - 1]) {
            continue;
        }
        fds_[i].reset();
        (void)::unlinkat(fds_[i - 1].get(), names_[i - 1].c_str(), AT_REMOVEDIR);
    }
}

// The lstat does not follow a link, so a link to a folder is refused as unsafe just like a plain
// file.
MappedSyncResultOf<void> FolderChain::descend(const std::string& name, Missing missing) {
    auto st = support::lstat_at(fd(), name.c_str());
    bool created = false;
    if (!st) {
        if (st.error().errno_value != ENOENT || missing == Missing::Fail) {
            return io_failure(st.error());
        }
        if (auto made = ops_.make_directory_at(fd(), name.c_str(), 0777); !made) {
            return io_failure(made.error());
        }
        created = true;
    } else if (!S_ISDIR(st->st_mode)) {
        return std::unexpected(workspace_unsafe());
    }
    return enter(name, created);
}

MappedSyncResultOf<void> FolderChain::enter(const std::string& name, bool created) {
    auto opened = support::open_subdirectory(fd(), name.c_str());
    if (!opened) {
        // The new folder is not on the chain yet, so the destructor would not remove it.
        if (created) {
            (void)::unlinkat(fd(), name.c_str(), AT_REMOVEDIR);
        }
        return opened.error().errno_value == ENOTDIR ? std::unexpected(workspace_unsafe())
                                                     : io_failure(opened.error());
    }
    // The three lists grow together; the destructor and prune() rely on their matching positions.
    fds_.push_back(std::move(*opened));
    names_.push_back(name);
    created_.push_back(created);
    return {};
}

MappedSyncResultOf<void> FolderChain::prune() {
    while (!names_.empty()) {
        auto listing = support::DirectoryListing::open(fd());
        if (!listing) {
            return io_failure(listing.error());
        }
        auto first = listing->next();
        if (!first) {
            return io_failure(first.error());
        }
        // One entry is enough to know the folder is in use, and the pruning ends there as a
        // success.
        if (*first) {
            return {};
        }
        // Closes the empty folder and makes its parent the one fd() gives, which the removal by
        // name below needs.
        fds_.pop_back();
        if (auto removed = ops_.unlink_at(fd(), names_.back().c_str(), AT_REMOVEDIR); !removed) {
            return io_failure(removed.error());
        }
        names_.pop_back();
        created_.pop_back();
    }
    return {};
}

MappedSyncResultOf<std::vector<std::string>> names_below(const fs::path& root,
                                                         const fs::path& path) {
    auto rest = strip_root(root, path);
    // An empty rest means `path` is the root itself, which has no name to walk down to.
    if (!rest || rest->empty()) {
        return std::unexpected(workspace_unsafe());
    }
    std::vector<std::string> names;
    for (const auto& part : *rest) {
        if (!is_plain_name(part)) {
            return std::unexpected(workspace_unsafe());
        }
        names.push_back(part.native());
    }
    return names;
}

MappedSyncResultOf<support::UniqueFd> open_root(const fs::path& root) {
    auto fd =
        support::open_real_directory(root, support::CreateMissing::No, support::OwnerOnly::No);
    // Something other than a real directory at the root is reported as unsafe, any other failure
    // as an Io error.
    if (!fd) {
        return fd.error().not_real_directory() ? std::unexpected(workspace_unsafe())
                                               : io_failure(fd.error().os);
    }
    return std::move(*fd);
}

}  // namespace kestravon::mapped_sync::detail
