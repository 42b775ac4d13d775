// The three-way plan: for one mapping, each repository path is decided by comparing the local
// inventory L, the repository-side inventory R (both after dated-binary alignment) and the
// mapping's baseline B. A change made on one side only is carried to the other side (a deletion
// only with the user's acceptance); a change made on both sides is never resolved here: it is
// counted as a conflict and a copy is staged for the user. Every decision yields a ChangeFact
// for the change review. The plan touches nothing on disk.
//
// One ReconcileActions collects the plan of every mapping of a run, mapping by mapping, each
// list in the order of the decisions (paths in byte order within a mapping).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/change_review/change_fact.h"
#include "kestravon/domain/path.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/mapped_sync/local_target.h"
#include "kestravon/store/workspace_config.h"

namespace kestravon::mapped_sync {

// Why a file is handed to the user instead of being applied; stored in the staging manifest.
enum class StagingReason : std::uint8_t {
    DivergentChange,
    DivergentDeletion,
    LegacyBinaryDivergentChange,
    CodeContextRemoteChange,
    RemoteDeletionRequiresConfirmation,
    LocalDeletionRequiresConfirmation,
    // Two names that a case-insensitive, normalising disk takes for one (report.txt and
    // Report.txt, or a file and a folder of one name) would meet on one side; both versions
    // are staged and nothing is copied until the user renames or removes one.
    PortableNameConflict,
};

// "divergent_change", "divergent_deletion", ...
[[nodiscard]] std::string_view staging_reason_text(StagingReason reason);

struct Upload {
    std::filesystem::path source;       // the local file
    std::filesystem::path destination;  // its place in the worktree
    FileSeen source_seen = {};          // the local file as the inventory met it
    std::string mapping_id = {};
    std::string path = {};    // within the mapping's part of the repository
    std::string sha256 = {};  // the local file's hash as planned
    friend bool operator==(const Upload&, const Upload&) = default;
};

struct Removal {
    std::filesystem::path file;
    std::filesystem::path root;  // bounds the removal and the pruning of emptied folders
    // The entry it belongs to and, for a local removal, the file as the plan saw it (the entry
    // is staged instead when the file changed meanwhile).
    LocalTarget expected = {};
    std::string mapping_id = {};
    std::string path = {};
    friend bool operator==(const Removal&, const Removal&) = default;
};

struct Download {
    std::filesystem::path source;       // the worktree file
    std::filesystem::path destination;  // its place in the user's folder
    std::filesystem::path root;         // the copy never leaves this folder
    FileSeen source_seen = {};          // the worktree file as the inventory met it
    // What the plan saw at the destination, and the entry (staged instead when the local file
    // changed meanwhile).
    LocalTarget expected = {};
    std::string mapping_id = {};
    std::string path = {};
    std::string sha256 = {};  // the worktree file's hash as planned
    friend bool operator==(const Download&, const Download&) = default;
};

struct StagedEntry {
    std::string mapping_id;
    domain::RelativePath path;     // within the mapping's part of the repository
    std::filesystem::path source;  // the file whose copy is staged
    StagingReason reason{};
    FileSeen source_seen = {};  // the source as the inventory met it
    friend bool operator==(const StagedEntry&, const StagedEntry&) = default;
};

struct ReconcileActions {
    std::vector<Upload> uploads;
    std::vector<Removal> remote_removals;
    std::vector<Download> downloads;
    std::vector<Removal> local_removals;
    std::vector<StagedEntry> staged;
    std::vector<change_review::ChangeFact> facts;
    std::uint64_t conflicts = 0;
};

// A one-sided deletion the user was shown in a staged batch: the file's mapping, its path in
// the mapping's part of the repository, why it was held back and the SHA-256 of the version
// that was staged.
struct AcceptedDeletion {
    std::string mapping_id;
    std::string path;
    StagingReason reason{};
    std::string sha256;
    friend auto operator<=>(const AcceptedDeletion&, const AcceptedDeletion&) = default;
};
using AcceptedDeletions = std::set<AcceptedDeletion>;

// Whether a plan stages every one-sided deletion for the user's confirmation or carries each
// out.
enum class OneSidedDeletions : bool { Stage, Accept };

// Appends the plan of one mapping. `remote_root` is the mapping's part of the worktree (it need
// not exist yet); `baseline` the mapping's entries (empty when it has none). A baseline path
// that is not a portable relative path fails with BaselineCorrupt before anything is appended.
[[nodiscard]] MappedSyncResultOf<void> plan_mapping(const store::WorkspaceMapping& mapping,
                                                    const std::filesystem::path& remote_root,
                                                    const BaselineEntries& baseline,
                                                    const Inventory& local, const Inventory& remote,
                                                    ReconcileActions& actions,
                                                    OneSidedDeletions deletions);
// The same plan, but only the one-sided deletions in `accepted` (same mapping, path, reason and
// version) are carried out; every other one is staged as in an ordinary run.
[[nodiscard]] MappedSyncResultOf<void> plan_mapping(const store::WorkspaceMapping& mapping,
                                                    const std::filesystem::path& remote_root,
                                                    const BaselineEntries& baseline,
                                                    const Inventory& local, const Inventory& remote,
                                                    ReconcileActions& actions,
                                                    const AcceptedDeletions& accepted);

// The fact of one planned change: the path carries the mapping's remote prefix, each version is
// taken from its inventory record.
[[nodiscard]] change_review::ChangeFact change_fact(const store::WorkspaceMapping& mapping,
                                                    const domain::RelativePath& repository_path,
                                                    change_review::ChangeOperation operation,
                                                    change_review::ChangeOrigin origin,
                                                    const FileRecord* before,
                                                    const FileRecord* after);

}  // namespace kestravon::mapped_sync
