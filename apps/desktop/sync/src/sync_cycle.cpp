#include "kestravon/sync/sync_cycle.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/setup/layout_upgrade.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/sync/sync_failure.h"
#include "kestravon/sync/unix_time.h"

namespace kestravon::sync {

namespace {

using mapped_sync::MappedSyncOutcome;
using mapped_sync::MappedSyncResult;

constexpr std::string_view kInProgress = "sync_in_progress";

SyncCycleResult failed(std::string_view code) {
    return std::unexpected(SyncCycleError{std::string(code)});
}

void clear_progress(SyncEnablement& enablement) {
    if (auto state = enablement.snapshot.lock()) {
        (*state)->progress.reset();
    }
}

void publish(SyncEnablement& enablement, std::string_view workspace_id, SyncStage stage) {
    set_sync_progress(enablement, workspace_id, stage, stage_label(stage));
}

std::string_view activity_kind(MappedSyncOutcome outcome) {
    switch (outcome) {
        case MappedSyncOutcome::Unchanged:
            return "sync_checked";
        case MappedSyncOutcome::IncomingStaged:
            return "incoming_staged";
        case MappedSyncOutcome::Uploaded:
        case MappedSyncOutcome::Downloaded:
        case MappedSyncOutcome::UploadedAndDownloaded:
            break;
    }
    return "sync_completed";
}

std::string_view default_title(MappedSyncOutcome outcome) {
    switch (outcome) {
        case MappedSyncOutcome::Unchanged:
            return "已检查，没有新变化";
        case MappedSyncOutcome::IncomingStaged:
            return "发现需要核对的远端变化";
        case MappedSyncOutcome::Uploaded:
        case MappedSyncOutcome::Downloaded:
        case MappedSyncOutcome::UploadedAndDownloaded:
            break;
    }
    return "文件已安全同步";
}

ActivityView activity_record(const MappedSyncResult& result, const std::string& workspace_id,
                             std::uint64_t millis) {
    ActivityView record;
    record.id = "sync-" + std::to_string(millis);
    record.kind = std::string(activity_kind(result.outcome));
    record.workspace_id = workspace_id;
    record.commit_id = result.commit;
    record.occurred_at = millis;
    if (const auto& review = result.review) {
        record.title = review->title;
        record.summary = review->summary;
        record.importance = review->importance;
        record.knowledge_status = review->knowledge_status;
        record.business_impact = review->business_impact;
        record.engineering_impact = review->engineering_impact;
        record.risk = review->risk;
        record.generated_by = review->generator;
        record.evidence = review->evidence;
        record.evidence_total = review->evidence_total;
        record.coverage = review->coverage;
        record.business_categories = review->business_categories;
        record.sensitivity = review->sensitivity;
    } else {
        record.title = std::string(default_title(result.outcome));
        record.summary = result.message;
        record.generated_by = "system";
    }
    return record;
}

// How far ahead of the clock a record's time may lie and still count: a clock set back keeps
// the identifiers rising, while a record dated far ahead (a hand-edited journal, a clock that
// once jumped) counts as the clock's own time.
constexpr std::uint64_t kTrustedFutureMillis = 24ULL * 60 * 60 * 1000;

// The record's time: now, but always after the feed's newest record, so that two records never
// share an identifier (the feed is rebuilt from the journals by identifier). It saturates at the
// largest time rather than wrap to 0.
std::uint64_t record_millis(const SyncSnapshot& snapshot, const support::Clock& clock) {
    const std::uint64_t now = unix_millis_at(clock.unix_now());
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t trusted_until =
        now > max - kTrustedFutureMillis ? max : now + kTrustedFutureMillis;
    std::uint64_t millis = now;
    for (const ActivityView& record : snapshot.activities) {
        const std::uint64_t at = record.occurred_at > trusted_until ? now : record.occurred_at;
        if (at >= millis) {
            millis = at == max ? max : at + 1;
        }
    }
    return millis;
}

// The blocking part of an attempt. Under the gate no layout upgrade runs, so a copy of one in
// the project's folder is what a killed upgrade left.
mapped_sync::MappedSyncResultOf<MappedSyncResult> run_mapped_sync_task(
    const SyncContext& context, const std::filesystem::path& data_root,
    const store::WorkspaceConfig& record, const support::SecretBuffer& access_token,
    AcceptOneSided accept) {
    setup::remove_layout_leftovers(data_root::ProjectFolder(data_root, record.workspace_id).path());
    return context.mapped_sync(data_root, record, access_token, context.mapped_sync_settings,
                               accept);
}

// What the attempt found before it touched the project's entry, so that a run refused by the
// worktree's lock can leave the entry as another process's run will expect to find it.
using EntryBefore = std::optional<ProjectSyncSnapshot>;

void restore_entry(SyncEnablement& enablement, const std::string& workspace_id,
                   const EntryBefore& before) {
    auto state = enablement.snapshot.lock();
    if (!state) {
        return;
    }
    auto& projects = (*state)->projects;
    if (before) {
        projects.insert_or_assign(workspace_id, *before);
    } else {
        projects.erase(workspace_id);
    }
    (*state)->progress.reset();
}

}  // namespace

std::optional<std::string> active_workspace_id(const SyncContext& context) {
    auto active = store::ProjectRegistryStore(context.data_root(), context.setup->settings())
                      .active_workspace();
    if (!active || !*active) {
        return std::nullopt;
    }
    return (*active)->workspace_id;
}

// GCC 12 sees the frames' allocation inlined into these coroutines: Asio's frame operator new
// takes memory from aligned_alloc and its operator delete hands it back to free, which the
// warning cannot follow through the recycling allocator in between. A false positive on the
// three frames of the cycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<SyncCycleResult> perform_sync_cycle_inner(SyncContext& context,
                                                          std::optional<std::string> workspace,
                                                          Interactive interactive,
                                                          AcceptOneSided accept) {
    SyncEnablement& enablement = *context.enablement;
    setup::SetupRuntime& runtime = *context.setup;

    // The sync gate, held until the attempt ends, whichever way it ends: an interactive sync
    // waits for it, an automatic one gives way to the sync that holds it.
    std::optional<support::AsyncMutex::Guard> gate;
    if (interactive == Interactive::Yes) {
        auto waited = co_await runtime.wait_sync_gate();
        gate.emplace(std::move(waited));
    } else {
        auto tried = runtime.try_sync_gate();
        if (!tried) {
            co_return failed(kInProgress);
        }
        gate.emplace(std::move(*tried));
    }

    // The project: the one named, else the active one.
    const std::filesystem::path& root = context.data_root();
    const store::ProjectRegistryStore registry(root, runtime.settings());
    std::optional<store::WorkspaceConfig> found;
    if (workspace) {
        auto loaded = registry.load_workspace(*workspace);
        if (!loaded) {
            co_return failed("workspace_not_found");
        }
        found = std::move(*loaded);
    } else {
        auto active = registry.active_workspace();
        if (!active) {
            co_return failed("sync_configuration_invalid");
        }
        if (!*active) {
            co_return failed("sync_not_configured");
        }
        found = std::move(**active);
    }
    const store::WorkspaceConfig record = std::move(*found);
    const std::string& id = record.workspace_id;

    // A remote-only project has nothing to synchronise.
    if (record.sync_mode == store::WorkspaceSyncMode::RemoteOnly) {
        if (auto state = enablement.snapshot.lock()) {
            (*state)->progress.reset();
            (*state)->projects.insert_or_assign(
                id, ProjectSyncSnapshot{std::nullopt, SyncState::RemoteOnly, std::nullopt, true});
        }
        co_return failed("sync_remote_only");
    }

    // Checking the directories: the project's entry shows the attempt, and what it held before
    // is kept in case the worktree's lock turns the run away.
    publish(enablement, id, SyncStage::CheckingDirectories);
    EntryBefore before;
    {
        auto state = enablement.snapshot.lock();
        if (!state) {
            co_return failed("sync_unavailable");
        }
        auto& projects = (*state)->projects;
        if (auto entry = projects.find(id); entry != projects.end()) {
            before = entry->second;
        }
        ProjectSyncSnapshot& entry = projects[id];
        if (interactive == Interactive::Yes) {
            entry.state = SyncState::Syncing;
        }
        entry.code.reset();
        entry.issue.reset();
    }

    // Every mapped folder must still be a usable folder.
    if (auto checked = mapped_sync::validate_mapped_roots(record); !checked) {
        co_return failed(mapped_sync_error_code(checked.error()));
    }

    // Authorizing: the access token, confirmed with GitHub when one-sided changes are accepted.
    publish(enablement, id, SyncStage::AuthorizingGithub);
    std::optional<github_account::GitHubAccessToken> token;
    {
        auto obtained = accept == AcceptOneSided::Yes ? runtime.validated_access_token()
                                                      : runtime.access_token();
        auto answer = co_await std::move(obtained);
        if (!answer) {
            co_return failed(answer.error().code());
        }
        token.emplace(std::move(*answer));
    }

    // Synchronizing the files: the mapped sync on the blocking pool, from copies it owns.
    publish(enablement, id, SyncStage::SynchronizingFiles);
    std::optional<mapped_sync::MappedSyncResultOf<MappedSyncResult>> ran;
    {
        const support::SecretBuffer secret(token->text());
        const std::filesystem::path task_root = root;
        const store::WorkspaceConfig task_record = record;
        auto work = [&context, &task_root, &task_record, &secret, accept] {
            return run_mapped_sync_task(context, task_root, task_record, secret, accept);
        };
        try {
            auto result = co_await support::run_blocking(*context.blocking_pool, work);
            ran.emplace(std::move(result));
        } catch (...) {
            ran.reset();
        }
    }
    if (!ran) {
        co_return failed("sync_failed");
    }
    if (!*ran) {
        const mapped_sync::MappedSyncError& failure = ran->error();
        const std::string_view code = mapped_sync_error_code(failure);
        if (code == kInProgress) {
            restore_entry(enablement, id, before);
        } else {
            record_mapped_sync_issue(enablement, id, failure);
        }
        co_return failed(code);
    }
    MappedSyncResult result = std::move(**ran);

    // Recording the changes: the project's status entry and the activity feed.
    publish(enablement, id, SyncStage::RecordingChanges);
    std::vector<ActivityView> feed;
    bool journal_read = true;
    {
        auto state = enablement.snapshot.lock();
        if (!state) {
            co_return failed("sync_unavailable");
        }
        SyncSnapshot& snapshot = **state;
        journal_read = !snapshot.unread_journals.contains(id);
        ProjectSyncSnapshot& entry = snapshot.projects[id];
        if (result.outcome == MappedSyncOutcome::IncomingStaged) {
            entry.state = SyncState::Attention;
            entry.code = std::string(kConflictsStagedCode);
            entry.paused = true;
        } else {
            entry.state = SyncState::Verified;
            entry.code.reset();
            entry.paused = false;
        }
        entry.issue.reset();
        insert_activity(snapshot,
                        activity_record(result, id, record_millis(snapshot, *context.clock)));
        feed = snapshot.activities;
    }

    // The journal follows the feed; a failed save leaves the cycle's success standing. A
    // journal the last rebuild could not read holds history the feed lacks: it is left as it
    // is, and the new record, kept in the feed, reaches it with a save after a rebuild read it.
    if (journal_read) {
        static_cast<void>(activity_journal::save(root, id, feed));
    }
    co_return result;
}

asio::awaitable<SyncCycleResult> perform_sync_cycle_with_retries(
    SyncContext& context, std::optional<std::string> workspace, Interactive interactive,
    AcceptOneSided accept) {
    using namespace std::chrono_literals;
    struct Retry {
        SyncLabel label;
        support::Clock::Monotonic::duration wait;
    };
    const std::array<Retry, 2> retries = {Retry{SyncLabel::FirstRetry, 350ms},
                                          Retry{SyncLabel::LastRetry, 1s + 200ms}};
    auto attempt = co_await perform_sync_cycle_inner(context, workspace, interactive, accept);
    for (const Retry& retry : retries) {
        if (attempt || !transient_sync_error(attempt.error().code)) {
            break;
        }
        if (workspace) {
            set_sync_progress(*context.enablement, *workspace, SyncStage::AuthorizingGithub,
                              retry.label);
        } else {
            clear_progress(*context.enablement);
        }
        co_await context.clock->sleep_for(retry.wait);
        attempt = co_await perform_sync_cycle_inner(context, workspace, interactive, accept);
    }
    co_return attempt;
}

asio::awaitable<SyncCycleResult> perform_sync_cycle(SyncContext& context,
                                                    std::optional<std::string> workspace,
                                                    Interactive interactive) {
    // Without a named project the cycle runs the active one; its own entry says whether it
    // waits for the user, never another project's.
    const std::optional<std::string> project = workspace ? workspace : active_workspace_id(context);
    const bool waiting = staged_conflict_pending(*context.enablement, project);

    auto result = co_await perform_sync_cycle_with_retries(context, workspace, interactive,
                                                           AcceptOneSided::No);
    if (!result && result.error().code == kInProgress) {
        co_return waiting ? failed(kConflictsStagedCode) : failed(kInProgress);
    }
    clear_progress(*context.enablement);
    if (!result && waiting) {
        co_return failed(kConflictsStagedCode);
    }
    co_return result;
}
#pragma GCC diagnostic pop

}  // namespace kestravon::sync
