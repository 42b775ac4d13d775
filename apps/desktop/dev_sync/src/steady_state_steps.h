// The steps of a run on an existing worktree that sync_existing chooses between once it knows
// where the local head stands against the remote main: those that bring the remote in
// (steady_state_fetch.cpp) and those that push (steady_state_push.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/dev_sync/worktree_inspection.h"

namespace kestravon::dev_sync::detail {

// HEAD's commit and the engine's pending snapshot (nothing: none), read in that order with the
// branch checked to be main between the two.
struct LocalRefs {
    std::optional<std::string> head;
    std::optional<std::string> pending;
};

[[nodiscard]] SyncExpected<LocalRefs> read_local_refs(const RunContext& run);

// What the worktree looked like before anything was fetched.
struct LocalStart {
    std::uint64_t changes = 0;
    std::optional<std::string> head;
    std::optional<std::string> pending;
};

// What the worktree and the fetched remote main look like once the fetch is in.
struct AfterFetch {
    std::uint64_t local_changes = 0;
    std::optional<std::string> head;
    std::optional<std::string> pending;
    std::string remote_head;
    bool remote_has_lfs = false;
};

// `changes_before` is the local change count taken just before, `inspection` the walk made at
// the start of the run.
[[nodiscard]] SyncExpected<AfterFetch> fetch_remote_main(const RunContext& run,
                                                         std::string_view remote_url,
                                                         std::string_view listed_main,
                                                         std::uint64_t changes_before,
                                                         const InspectedFiles& inspection);
// The branch has no commit yet: it takes the remote main, unless local files would be lost.
[[nodiscard]] SyncExpected<DevelopmentSyncResult> download_into_unborn_branch(
    const RunContext& run, const AfterFetch& after);
// The remote main moved on from the local head: fast-forward, keeping local edits in a stash.
[[nodiscard]] SyncExpected<DevelopmentSyncResult> fast_forward_to_remote(const RunContext& run,
                                                                         const AfterFetch& after);

// Nothing to fetch: the engine's own unpushed snapshot, or the worktree as the first commit.
[[nodiscard]] SyncExpected<DevelopmentSyncResult> sync_with_empty_remote(
    const RunContext& run, std::string_view remote_url, const LocalStart& start,
    const InspectedFiles& inspection, const std::optional<std::string>& commit_message);
// Local and remote main are the same commit: push what the worktree holds now, if anything.
[[nodiscard]] SyncExpected<DevelopmentSyncResult> sync_same_commit(
    const RunContext& run, std::string_view remote_url, const AfterFetch& after,
    const std::optional<std::string>& commit_message);
// The local head is ahead of the remote main: push it when it is the engine's own snapshot.
[[nodiscard]] SyncExpected<DevelopmentSyncResult> push_local_snapshot(
    const RunContext& run, std::string_view remote_url, const AfterFetch& after, bool own_snapshot,
    const std::optional<std::string>& commit_message);

}  // namespace kestravon::dev_sync::detail
