// The baseline as one run keeps it: the two records beside it, and the next baseline a
// completed run saves.
//
// The records stay beside the baseline until one is saved, so that a run's own work never
// comes back to it as a conflict with itself:
//
//   baseline.pending.json   the uploads and repository removals committed without a confirmed
//                           push; once the remote holds one, it counts as the baseline's version
//   baseline.received.json  what a run wrote into or removed from the mapped folders before its
//                           last Git run; it counts as the baseline's version until a run
//                           completes
//
// In both, a hash is a file's version and an empty text a removal. Both are only a help against
// self-inflicted conflicts: a damaged record counts as none.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/store/workspace_config.h"

namespace kestravon::mapped_sync::detail {

// Whether the pending record counts: our own unpushed uploads count only once the remote holds
// them, which a worktree that needs attention does not show.
enum class PendingRecord : bool { Ignored, Counted };

// The downloads and local removals a run carried out, in the plan's order: one of each pair.
using ReceivedSteps = std::vector<std::pair<const Download*, const Removal*>>;

class BaselineRecords {
  public:
    explicit BaselineRecords(const data_root::ProjectFolder& folder);

    [[nodiscard]] MappedSyncResultOf<void> load();

    // A mapping's baseline `entries` with what the records add: first what earlier runs
    // received, then (when it counts) each pending upload or removal that `worktree`, the
    // mapping's part of the worktree as the Git runs left it, shows.
    [[nodiscard]] BaselineEntries amend(const std::string& mapping_id, BaselineEntries entries,
                                        const Inventory& worktree, PendingRecord pending) const;

    // Remembers this run's uploads and repository removals before the Git run that commits
    // them, on top of what earlier unconfirmed runs left.
    [[nodiscard]] MappedSyncResultOf<void> remember_pending(const ReconcileActions& actions) const;
    // Remembers what this run wrote into or removed from the mapped folders, on top of what
    // earlier runs that ended before their baseline left, before the last Git run can end the
    // run without one.
    [[nodiscard]] MappedSyncResultOf<void> remember_received(const ReceivedSteps& done) const;
    // Both records go once a baseline is saved.
    [[nodiscard]] MappedSyncResultOf<void> forget() const;

  private:
    std::filesystem::path pending_file_;
    std::filesystem::path received_file_;
    Baseline pending_;
    Baseline received_;
};

// The baseline a completed run saves: what the worktree holds for every mapping once the last
// Git run delivered the run's snapshot. `unchanged_worktree` is what the plan's inventories of
// the worktree found, given when nothing was copied into or removed from the worktree since and
// no Git run followed the plan; without it the worktree is read again. An entry the run staged
// instead of applying (`diverted`) keeps what the `last` completed run recorded, so the next
// plan sees both sides changed again instead of a local change to upload over the remote's; an
// upload left for a later run (`left_out`) keeps it too, so the next plan sees its local change
// again.
[[nodiscard]] MappedSyncResultOf<Baseline> next_baseline(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree,
    std::optional<std::map<std::string, BaselineEntries>> unchanged_worktree,
    const std::vector<StagedEntry>& diverted, const std::vector<const Upload*>& left_out,
    const Baseline& last);

}  // namespace kestravon::mapped_sync::detail
