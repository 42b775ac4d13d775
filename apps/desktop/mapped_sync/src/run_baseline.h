// The baseline as one run keeps it: the records beside it, and the next baseline a completed run
// saves.
//
// The records stay beside the baseline until one is saved, so that a run's own work never comes
// back to it as a conflict with itself. Each belongs to the baseline it was written against and
// is checked as run_records.h describes; in each, a hash is a file's version and an empty text a
// removal.
//
//   baseline.pending.json    the uploads and repository removals of runs whose push is not
//                            confirmed, written before the first of them is copied into the
//                            worktree. One counts as the baseline's version only where the
//                            worktree, as the Git runs left it, holds it (the remote has it).
//   baseline.received.json   what runs wrote into or removed from the mapped folders: each step
//                            is written as intended, flushed, before the first file takes its
//                            name, and as landed once the mapped folders' side is done. A
//                            landed step counts as the baseline's version whatever the folders
//                            hold now (the user's later edit is a change of the local side
//                            alone); an intended one only where the local file holds exactly
//                            that version (or, for a removal, is gone).
//   baseline.converted.json  files of an older worktree that its checkouts had converted (CRLF
//                            line ends, an expanded $Id$), with the hash of the converted bytes
//                            the baseline may hold and of the repository's bytes they were
//                            written again as. Where the baseline holds the converted version,
//                            a local file still holding it is unchanged (the repository's bytes
//                            come down), and any other local file is a change of its own over
//                            the repository's bytes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "file_hashes.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::mapped_sync::detail {

// Whether the pending record counts: our own unpushed uploads count only once the remote holds
// them, which a worktree that needs attention does not show.
enum class PendingRecord : bool { Ignored, Counted };

// Whether an amend is the plan's own (the intended steps it finds landed are then taken as
// landed when the record is next written) or a look ahead that changes nothing.
enum class Amending : bool { LookAhead, Plan };

// The downloads and local removals a run carried out, in the plan's order: one of each pair.
using ReceivedSteps = std::vector<std::pair<const Download*, const Removal*>>;

// path -> version, for each mapping id.
using RecordedSteps = std::map<std::string, BaselineEntries>;

struct ConvertedVersion {
    std::string converted;   // the checkout's converted bytes
    std::string repository;  // the repository's own bytes; empty until they were written
    friend bool operator==(const ConvertedVersion&, const ConvertedVersion&) = default;
};
using ConvertedFiles = std::map<std::string, std::map<std::string, ConvertedVersion>>;

class BaselineRecords {
  public:
    BaselineRecords(const data_root::ProjectFolder& folder, const store::WorkspaceConfig& config,
                    support::FileOps& ops);

    // Reads the records that belong to `baseline` (the one the run planned against).
    [[nodiscard]] MappedSyncResultOf<void> load(const Baseline& baseline);

    // A mapping's effective baseline entries: what `baseline` (the one the run planned against)
    // holds for it, with these layers on top, in this order:
    //   1. what the records claim whatever the local folder holds (amend());
    //   2. the dated binaries of `local` renamed after those entries and `worktree`
    //      (align_project_binary_inventory), so that the next layer and the plan meet each
    //      local file under the name the plan gives it;
    //   3. what only the local folder can confirm (amend_from_local()).
    // `worktree` is the mapping's part of the worktree as the Git runs left it and `local` its
    // local inventory, both empty for a look ahead made before any inventory. Fails only where
    // the alignment does (two local files that would take one dated name).
    [[nodiscard]] MappedSyncResultOf<BaselineEntries> effective_entries(
        const Baseline& baseline, const std::string& mapping_id, Inventory& local,
        const Inventory& worktree, PendingRecord pending, Amending amending);

    // Remembers this run's uploads and repository removals before the first is copied into the
    // worktree, on top of what earlier unconfirmed runs left.
    [[nodiscard]] MappedSyncResultOf<void> remember_pending(const ReconcileActions& actions);
    // Remembers, before the first local file takes its name, every download and local removal
    // the run is about to carry out.
    [[nodiscard]] MappedSyncResultOf<void> intend_received(const ReconcileActions& actions);
    // Once the mapped folders' side is done: the steps carried out are landed, the rest dropped.
    [[nodiscard]] MappedSyncResultOf<void> remember_received(const ReceivedSteps& done);
    // What the Git engine tells before and after it writes an older worktree's converted files
    // again (dev_sync's CheckoutAgainStage): the versions before (the first run to tell keeps
    // them) and the repository's versions after.
    [[nodiscard]] MappedSyncResultOf<void> remember_converted(
        dev_sync::CheckoutAgainStage stage, std::span<const dev_sync::WorktreeFileDigest> files,
        const std::filesystem::path& worktree);
    // Every record goes once a baseline is saved.
    [[nodiscard]] MappedSyncResultOf<void> forget();

  private:
    // The entries with what earlier runs received (landed), then (when it counts) each pending
    // upload or removal that `worktree` shows.
    [[nodiscard]] BaselineEntries amend(const std::string& mapping_id, BaselineEntries entries,
                                        const Inventory& worktree, PendingRecord pending) const;
    // Then, with `local` as the plan sees it (its dated binaries aligned), the intended steps it
    // shows, and the converted files.
    [[nodiscard]] BaselineEntries amend_from_local(const std::string& mapping_id,
                                                   BaselineEntries entries, const Inventory& local,
                                                   Amending amending);
    [[nodiscard]] MappedSyncResultOf<void> write_received() const;

    const store::WorkspaceConfig& config_;
    support::FileOps& ops_;
    std::filesystem::path pending_file_;
    std::filesystem::path received_file_;
    std::filesystem::path converted_file_;
    std::string baseline_;  // the identity of the baseline the records belong to
    RecordedSteps pending_;
    RecordedSteps landed_;
    RecordedSteps intended_;
    ConvertedFiles converted_;
    // The intended steps the plan found landed, by mapping id and path.
    std::set<std::pair<std::string, std::string>> found_landed_;
    bool intended_written_ = false;  // by this run, not yet followed by what landed
};

// The baseline a completed run saves: what the worktree holds for every mapping once the last
// Git run delivered the run's snapshot. `unchanged_worktree` is what the plan's inventories of
// the worktree found, given when nothing was copied into or removed from the worktree since and
// no Git run followed the plan; without it the worktree is read again, taking from `hashes` what
// still holds. An entry the run staged
// instead of applying (`diverted`) keeps what the `last` completed run recorded, so the next
// plan sees both sides changed again instead of a local change to upload over the remote's; an
// upload left for a later run (`left_out`) keeps it too, so the next plan sees its local change
// again.
[[nodiscard]] MappedSyncResultOf<Baseline> next_baseline(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    std::optional<std::map<std::string, BaselineEntries>> unchanged_worktree,
    const std::vector<StagedEntry>& diverted, const std::vector<const Upload*>& left_out,
    const Baseline& last, FileHashes& hashes);

}  // namespace kestravon::mapped_sync::detail
