// Planning a project: where a mapping's part lies and its inventory, the guard against moved
// parts, and the plan of every mapping.
#include "project_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "dir_fd.h"
#include "in_order_threads.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync {

namespace fs = std::filesystem;

namespace {

// Whether a real folder next to `part` in the worktree, neither mapped nor holding a mapped
// part, has a regular file at one of the `expected` paths.
bool moved_beside(const fs::path& part, const BaselineEntries& expected,
                  const std::vector<fs::path>& mapped_roots) {
    std::error_code ec;
    for (fs::directory_iterator it(part.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& folder = it->path();
        if (folder.filename().native().starts_with('.') ||
            !fs::is_directory(fs::symlink_status(folder, ec)) ||
            std::any_of(mapped_roots.begin(), mapped_roots.end(), [&](const fs::path& root) {
                return detail::one_holds_the_other(folder, root);
            })) {
            continue;
        }
        for (const auto& [path, hash] : expected) {
            struct stat st {};
            if (::lstat((folder / path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                return true;
            }
        }
    }
    return false;
}

// The local versions that would be staged as changed on both sides while the repository
// itself held them at their paths since the baseline: each is the version both sides had,
// received or sent by this device, and the change is the remote side's alone.
void take_held_versions(const fs::path& worktree, const fs::path& remote_root,
                        const Inventory& local, const Inventory& remote, BaselineEntries& entries,
                        detail::RepositoryHistory& history) {
    std::string prefix;
    if (auto below = detail::strip_root(worktree, remote_root)) {
        for (const fs::path& name : *below) {
            prefix += (prefix.empty() ? "" : "/") + name.native();
        }
    }
    for (const auto& [path, record] : local) {
        const auto base = entries.find(path.str());
        if (base != entries.end() && base->second == record.sha256) {
            continue;
        }
        const auto there = remote.find(path);
        const bool remote_unchanged =
            there == remote.end() ? base == entries.end()
                                  : base != entries.end() && base->second == there->second.sha256;
        if (remote_unchanged || (there != remote.end() && there->second.sha256 == record.sha256)) {
            continue;
        }
        const std::string in_repository = prefix.empty() ? path.str() : prefix + "/" + path.str();
        if (history.held_since(in_repository, record.path, record.size, record.sha256)) {
            entries[path.str()] = record.sha256;
        }
    }
}

MappedSyncResultOf<void> plan_one_mapping(
    const store::WorkspaceMapping& mapping, const std::filesystem::path& worktree,
    const Baseline& baseline, detail::BaselineRecords& records, detail::PendingRecord pending,
    const AcceptedDeletions& accepted, detail::FileHashes& hashes,
    detail::RepositoryHistory& history, detail::ProjectPlan& plan) {
    // The two folders are walked at once (on a pass with nothing changed, the walks are most
    // of its time): neither inventory reads the other's folder or writes anything, and the
    // first failure in this order is the one the run ends with, as in a loop over the steps.
    std::optional<MappedSyncResultOf<Inventory>> read_local;
    std::optional<MappedSyncResultOf<fs::path>> read_root;
    std::optional<MappedSyncResultOf<Inventory>> read_remote;
    detail::run_in_list_order(
        2, 1,
        [&](std::size_t step) {
            if (step == 0) {
                read_local = detail::inventory_with(mapping, mapping.local_root, hashes);
                return read_local->has_value();
            }
            read_root = mapped_remote_root(worktree, mapping.remote_prefix);
            if (!*read_root) {
                return false;
            }
            read_remote = detail::inventory_if_present_with(mapping, **read_root, hashes);
            return read_remote->has_value();
        },
        2);
    if (!*read_local) {
        return std::unexpected(in_mapping(std::move(read_local->error()), mapping));
    }
    auto& local = *read_local;
    KESTRAVON_TRY(remote_root, std::move(*read_root));
    if (!*read_remote) {
        return std::unexpected(in_mapping(std::move(read_remote->error()), mapping));
    }
    auto& remote = *read_remote;
    BaselineEntries& seen = plan.worktree[mapping.id];
    for (const auto& [path, record] : *remote) {
        seen.emplace(path.str(), record.sha256);
    }
    auto entries = records.effective_entries(baseline, mapping.id, *local, *remote, pending,
                                             detail::Amending::Plan);
    if (!entries) {
        return std::unexpected(in_mapping(std::move(entries.error()), mapping));
    }
    take_held_versions(worktree, *remote_root, *local, *remote, *entries, history);
    return plan_mapping(mapping, *remote_root, *entries, *local, *remote, plan.actions, accepted);
}

}  // namespace

MappedSyncResultOf<fs::path> mapped_remote_root(const fs::path& worktree,
                                                std::string_view remote_prefix) {
    if (remote_prefix.starts_with('/')) {
        return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
    }
    fs::path root = worktree;
    bool first = true;
    std::size_t start = 0;
    while (start <= remote_prefix.size()) {
        std::size_t slash = remote_prefix.find('/', start);
        std::size_t end = slash == std::string_view::npos ? remote_prefix.size() : slash;
        std::string_view segment = remote_prefix.substr(start, end - start);
        if (segment == "..") {
            return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
        }
        if (segment == ".") {
            if (first) {
                return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
            }
        } else if (!segment.empty()) {
            root /= std::string(segment);
        }
        first = false;
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return root;
}

namespace {

// Whether anything stands at `folder`, a link included. Only a folder that does not exist is
// absent: one that cannot be looked at (a parent without access, a mount gone stale) must not
// read as empty, or the plan would take every file in it for removed.
MappedSyncResultOf<bool> planned_folder_exists(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return io_failure(errno);
}

}  // namespace

MappedSyncResultOf<Inventory> inventory_if_present(const store::WorkspaceMapping& mapping,
                                                   const fs::path& folder) {
    KESTRAVON_TRY(exists, planned_folder_exists(folder));
    if (!*exists) {
        return Inventory{};
    }
    return inventory(mapping, folder);
}

MappedSyncResultOf<Inventory> detail::inventory_if_present_with(
    const store::WorkspaceMapping& mapping, const fs::path& folder, FileHashes& hashes) {
    KESTRAVON_TRY(exists, planned_folder_exists(folder));
    if (!*exists) {
        return Inventory{};
    }
    return inventory_with(mapping, folder, hashes);
}

MappedSyncResultOf<void> detail::mapped_parts_present(const store::WorkspaceConfig& config,
                                                      const fs::path& worktree,
                                                      const Baseline& baseline,
                                                      BaselineRecords& records,
                                                      PendingRecord pending) {
    std::vector<fs::path> mapped_roots;
    for (const store::WorkspaceMapping& mapping : config.mappings) {
        KESTRAVON_TRY(remote_root, mapped_remote_root(worktree, mapping.remote_prefix));
        mapped_roots.push_back(std::move(*remote_root));
    }
    for (std::size_t i = 0; i < config.mappings.size(); ++i) {
        const store::WorkspaceMapping& mapping = config.mappings[i];
        auto found = baseline.mappings.find(mapping.id);
        if (found == baseline.mappings.end() || found->second.empty()) {
            continue;
        }
        struct stat st {};
        if (::lstat(mapped_roots[i].c_str(), &st) == 0) {
            continue;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            return io_failure(errno);
        }
        // This device's own removals of the part's last files, pushed since, leave nothing
        // to expect there.
        Inventory none;
        KESTRAVON_TRY(expected, records.effective_entries(baseline, mapping.id, none, Inventory{},
                                                          pending, Amending::LookAhead));
        if (!expected->empty() && moved_beside(mapped_roots[i], *expected, mapped_roots)) {
            return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
        }
    }
    return {};
}

MappedSyncResultOf<detail::ProjectPlan> detail::plan_project(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    const Baseline& baseline, BaselineRecords& records, PendingRecord pending,
    const AcceptedDeletions& accepted, FileHashes& hashes, RepositoryHistory& history) {
    ProjectPlan plan;
    for (const store::WorkspaceMapping& mapping : config.mappings) {
        if (auto planned = plan_one_mapping(mapping, worktree, baseline, records, pending, accepted,
                                            hashes, history, plan);
            !planned) {
            return std::unexpected(planned.error());
        }
    }
    return plan;
}

}  // namespace kestravon::mapped_sync
