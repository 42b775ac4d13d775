/*
 * Answers the user's sync commands with JSON or a failure code. Turning sync on, the status and
 * the activity feed first bring the snapshot in line with the project registry and the journals.
 * The commands that synchronise run the cycle, then record its failure in the snapshot before
 * answering, so that the next status shows it too. The saved preference leads and the enabled flag
 * in memory follows it, in both directions.
 */
#include "kestravon/sync/sync_commands.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestravon/activity_journal/activity_view.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/sync/command_codes.h"
#include "kestravon/sync/project_snapshots.h"
#include "kestravon/sync/status_view.h"
#include "kestravon/sync/sync_cycle.h"
#include "kestravon/sync/sync_failure.h"
#include "kestravon/sync/sync_loop.h"
#include "kestravon/sync/unix_time.h"

namespace kestravon::sync {

namespace {

using command_result::failure;
using mapped_sync::MappedSyncOutcome;
using sync_preference::SyncPreferenceSave;

constexpr command_result::ListedCode<kSyncPreferenceCodes> kPreferenceUnavailable =
    "sync_preference_unavailable";

CommandResult status_answer(SyncEnablement& enablement) {
    auto view = status_from_runtime(enablement);
    if (!view) {
        return failure(view.error());
    }
    return to_json(*view);
}

CommandResult commit_answer(const SyncContext& context,
                            const mapped_sync::MappedSyncResult& result) {
    // A result without a commit still needs a name to answer with, such as "kestravon-1700000000".
    // It counts whole seconds, so two answers within one second can be equal; do not use it as a
    // key.
    if (result.commit) {
        return support::json::Value(*result.commit);
    }
    return support::json::Value("kestravon-" +
                                std::to_string(unix_seconds_at(context.clock->unix_now())));
}

// The project the user turns automatic sync on with: the active one, named so that the first
// cycle shows its retries; none when the project list cannot be read or no project is active.
std::optional<std::string> active_workspace_id(const SyncContext& context) {
    auto active = store::ProjectRegistryStore(context.data_root(), context.setup->settings())
                      .active_workspace();
    if (!active || !*active) {
        return std::nullopt;
    }
    return (*active)->workspace_id;
}

// A project whose incoming changes still wait keeps its marker and stays paused through a
// failed attempt to resolve them: each attempt cleared the entry's code when it began.
void keep_staged_marker(SyncEnablement& enablement, const std::string& workspace_id) {
    auto state = enablement.snapshot.lock();
    if (!state) {
        return;
    }
    (*state)->projects[workspace_id].mark_staged();
}

}  // namespace

asio::awaitable<CommandResult> enable_automatic_sync(std::shared_ptr<SyncContext> context) {
    if (auto rebuilt = initialize_project_snapshots(*context->enablement, context->data_root());
        !rebuilt) {
        co_return failure(rebuilt.error());
    }
    // The first cycle must succeed before anything is turned on. Each failure up to the save
    // returns without touching the flag or starting the loop, though files already synchronised
    // stay so.
    auto result =
        co_await run_sync_cycle(*context, active_workspace_id(*context), Interactive::Yes);
    if (!result) {
        // The project is taken from the error, not from the request, because the cycle may have
        // been started without a named one.
        record_sync_failure(*context->enablement, result.error().workspace_id, result.error().code);
        co_return failure(result.error());
    }
    if (context->preferences->save_enabled(true) != SyncPreferenceSave::Saved) {
        co_return failure(kPreferenceUnavailable);
    }
    context->enablement->enabled.store(true);
    spawn_automatic_sync_loop_once(context);
    co_return status_answer(*context->enablement);
}

// Saves first, so a failed save leaves the flag matching the stored preference. It does not wait
// for the sync gate: a cycle already under way runs to its end.
CommandResult disable_automatic_sync(SyncContext& context) {
    if (context.preferences->save_enabled(false) != SyncPreferenceSave::Saved) {
        return failure(kPreferenceUnavailable);
    }
    context.enablement->enabled.store(false);
    return status_answer(*context.enablement);
}

CommandResult daemon_status(SyncContext& context) {
    if (auto rebuilt = initialize_project_snapshots(*context.enablement, context.data_root());
        !rebuilt) {
        return failure(rebuilt.error());
    }
    return status_answer(*context.enablement);
}

CommandResult daemon_activity(SyncContext& context) {
    if (auto rebuilt = initialize_project_snapshots(*context.enablement, context.data_root());
        !rebuilt) {
        return failure(rebuilt.error());
    }
    // The feed is copied in its own scope so that the lock is gone before the JSON is built.
    std::vector<ActivityView> feed;
    {
        auto state = context.enablement->snapshot.lock();
        if (!state) {
            return failure(SyncStateError::Unavailable);
        }
        feed = (*state)->activities;
    }
    return activity_journal::to_json(std::span<const ActivityView>(feed));
}

// The flag is read once, before the wait for the gate, so turning sync off meanwhile does not
// cancel this run. Staged incoming changes count as success here and answer like any other result.
asio::awaitable<CommandResult> daemon_sync_now(std::shared_ptr<SyncContext> context,
                                               std::string workspace_id) {
    if (!context->enablement->enabled.load()) {
        co_return failure<kSyncNowCodes>("sync_not_enabled");
    }
    auto result = co_await run_sync_cycle(*context, workspace_id, Interactive::Yes);
    if (!result) {
        record_sync_failure(*context->enablement, workspace_id, result.error().code);
        co_return failure(result.error());
    }
    co_return commit_answer(*context, *result);
}

asio::awaitable<CommandResult> resolve_detected_changes(std::shared_ptr<SyncContext> context,
                                                        std::string workspace_id) {
    SyncEnablement& enablement = *context->enablement;
    // Calls the retries directly instead of run_sync_cycle, which would accept no one-sided
    // changes and would replace the failure's code with the one for staged changes. The clearing
    // of the progress and the care for the waiting marker therefore have to happen here.
    auto [result, waiting] = co_await attempt_sync_with_retries(
        *context, workspace_id, Interactive::Yes, AcceptOneSided::Yes);
    if (auto state = enablement.snapshot.lock()) {
        (*state)->progress.reset();
    }
    if (!result) {
        if (waiting) {
            keep_staged_marker(enablement, workspace_id);
        }
        record_sync_failure(enablement, workspace_id, result.error().code);
        co_return failure(result.error());
    }
    // The attempt itself succeeded, but changes were staged again, so the user still has to choose
    // and the command must not answer with a commit.
    if (result->outcome == MappedSyncOutcome::IncomingStaged) {
        co_return failure<kResolveCodes>("sync_both_changed_requires_choice");
    }
    co_return commit_answer(*context, *result);
}

}  // namespace kestravon::sync
