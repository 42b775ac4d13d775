// The chain of open folders that every copy, removal and sweep of the mapped sync walks down:
// each folder below the first is opened relative to the descriptor of the one above it without
// following a link, so a link swapped in after a check cannot redirect a step. The chain
// removes again the folders it created unless the work inside them succeeded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::mapped_sync::detail {

[[nodiscard]] inline MappedSyncError workspace_unsafe() {
    return MappedSyncError::WorkspaceStateUnsafe{};
}

// From a starting folder down; what it created goes deepest first, only while empty, unless
// keep() was called.
class FolderChain {
  public:
    // The folders it creates and prunes go through `ops`.
    explicit FolderChain(support::UniqueFd start,
                         support::FileOps& ops = support::FileOps::system())
        : ops_(ops) {
        fds_.push_back(std::move(start));
    }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;
    ~FolderChain();

    [[nodiscard]] int fd() const { return fds_.back().get(); }
    [[nodiscard]] std::size_t depth() const { return names_.size(); }
    void keep() { keep_ = true; }

    // Enters an existing real directory; `missing` decides what a missing one is.
    enum class Missing { Create, Fail };
    [[nodiscard]] MappedSyncResultOf<void> descend(const std::string& name, Missing missing);

    // Enters a directory the caller has just created (`created`) or found.
    [[nodiscard]] MappedSyncResultOf<void> enter(const std::string& name, bool created);

    // Removes the deepest folders while they are empty, never the starting one.
    [[nodiscard]] MappedSyncResultOf<void> prune();

  private:
    support::FileOps& ops_;
    std::vector<support::UniqueFd> fds_;
    std::vector<std::string> names_;
    std::vector<bool> created_;
    bool keep_ = false;
};

// The plain names of `path` below `root`, WorkspaceStateUnsafe when it does not lie strictly
// below the root or a component is not a plain name.
[[nodiscard]] MappedSyncResultOf<std::vector<std::string>> names_below(
    const std::filesystem::path& root, const std::filesystem::path& path);

// The root as the start of a confined chain: a real directory, not a link.
[[nodiscard]] MappedSyncResultOf<support::UniqueFd> open_root(const std::filesystem::path& root);

}  // namespace kestravon::mapped_sync::detail
