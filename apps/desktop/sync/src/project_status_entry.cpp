/*
 * Carries one project's entry in the shared snapshot through a sync attempt. The attempt starts
 * with begin, which remembers the entry it found; from there restored puts that entry back, while
 * verified and staged replace it and add a record to the activity feed. The snapshot's lock guards
 * the entries, the feed and the progress, and is taken anew for each step rather than held across
 * the attempt. Successful steps return what the journal should hold, so that the caller writes the
 * disk after the lock is released.
 */
#include "kestravon/sync/project_status_entry.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "kestravon/sync/sync_failure.h"
#include "kestravon/sync/unix_time.h"

namespace kestravon::sync {

namespace {

using mapped_sync::MappedSyncOutcome;
using mapped_sync::MappedSyncResult;

// The three outcomes that moved files share one kind. Without a default label, a compiler that
// warns about unhandled enumerators points here when an outcome is added; until it gets a case, it
// counts as "sync_completed".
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

// Identifier and time come from the same number, so distinct times are what keep identifiers
// distinct: 1700000000000 gives "sync-1700000000000". Pass a value from record_millis, not the
// bare clock.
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
        // Without a review the text comes from the outcome and the result's message, and the
        // remaining review fields keep the values a new ActivityView starts with.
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
    // Compared by subtraction because now + kTrustedFutureMillis could wrap and make every record
    // look too far ahead.
    const std::uint64_t trusted_until =
        now > max - kTrustedFutureMillis ? max : now + kTrustedFutureMillis;
    std::uint64_t millis = now;
    for (const ActivityView& record : snapshot.activities) {
        // With now at 5000 and records at 5200 and 5000, the first raises millis to 5201 and the
        // second leaves it there. A record at 86405001, one past the trusted limit of 86405000,
        // counts as 5000 and alone would give 5001. The order of the feed does not change the
        // answer.
        const std::uint64_t at = record.occurred_at > trusted_until ? now : record.occurred_at;
        if (at >= millis) {
            millis = at == max ? max : at + 1;
        }
    }
    return millis;
}

}  // namespace

ProjectStatusEntry::ProjectStatusEntry(SyncEnablement& enablement, std::string workspace_id,
                                       std::optional<ProjectSyncSnapshot> before)
    : enablement_(&enablement),
      workspace_id_(std::move(workspace_id)),
      before_(std::move(before)) {}

// Needs no begin before it: the entry is replaced whole, so no code or issue of an earlier attempt
// remains. When the lock cannot be had, nothing changes.
void ProjectStatusEntry::remote_only(SyncEnablement& enablement, std::string_view workspace_id) {
    auto state = enablement.snapshot.lock();
    if (!state) {
        return;
    }
    (*state)->progress.reset();
    (*state)->projects.insert_or_assign(std::string(workspace_id),
                                        ProjectSyncSnapshot::remote_only());
}

std::expected<ProjectStatusEntry, SyncStateError> ProjectStatusEntry::begin(
    SyncEnablement& enablement, std::string workspace_id, Interactive interactive) {
    auto state = enablement.snapshot.lock();
    if (!state) {
        return std::unexpected(SyncStateError::Unavailable);
    }
    (*state)->progress = SyncProgress{workspace_id, SyncStage::CheckingDirectories,
                                      stage_label(SyncStage::CheckingDirectories)};
    auto& projects = (*state)->projects;
    // The copy must be taken before projects[workspace_id] below, which creates a missing entry.
    // Taken later, it would never be empty, and restored could not tell a project that had no
    // entry from one that had.
    std::optional<ProjectSyncSnapshot> before;
    if (auto found = projects.find(workspace_id); found != projects.end()) {
        before = found->second;
    }
    ProjectSyncSnapshot& entry = projects[workspace_id];
    // An automatic run leaves the state as it was. Code and issue are cleared for both kinds of
    // run, so whoever needs to know whether the project waited for the user must read that before
    // begin.
    if (interactive == Interactive::Yes) {
        entry.state = SyncState::Syncing;
    }
    entry.code.reset();
    entry.issue.reset();
    return ProjectStatusEntry(enablement, std::move(workspace_id), std::move(before));
}

void ProjectStatusEntry::publish(SyncStage stage) const {
    set_sync_progress(*enablement_, workspace_id_, stage, stage_label(stage));
}

// Undoes begin when another run holds the worktree: the entry returns to its remembered value, or
// disappears if begin created it. Changes made to the entry since begin are lost.
void ProjectStatusEntry::restored() const {
    auto state = enablement_->snapshot.lock();
    if (!state) {
        return;
    }
    auto& projects = (*state)->projects;
    if (before_) {
        projects.insert_or_assign(workspace_id_, *before_);
    } else {
        projects.erase(workspace_id_);
    }
    (*state)->progress.reset();
}

void ProjectStatusEntry::failed(const mapped_sync::MappedSyncError& failure) const {
    record_mapped_sync_issue(*enablement_, workspace_id_, failure);
}

std::expected<JournalUpdate, SyncStateError> ProjectStatusEntry::verified(
    const MappedSyncResult& result, const support::Clock& clock) const {
    // The new entry replaces the old one whole in succeeded, so no code, issue or pause outlives a
    // verified sync.
    return succeeded(result, clock,
                     ProjectSyncSnapshot{std::nullopt, SyncState::Verified, std::nullopt, false});
}

std::expected<JournalUpdate, SyncStateError> ProjectStatusEntry::staged(
    const MappedSyncResult& result, const support::Clock& clock) const {
    ProjectSyncSnapshot entry;
    entry.mark_staged();
    return succeeded(result, clock, entry);
}

// Leaves the project's entry and progress alone, since the sync goes on under the new name and
// reports its own end. That later record gets a later time through record_millis, so the two never
// collide below the largest time.
std::expected<JournalUpdate, SyncStateError> ProjectStatusEntry::repository_followed(
    std::string_view old_full_name, std::string_view new_full_name,
    const support::Clock& clock) const {
    auto state = enablement_->snapshot.lock();
    if (!state) {
        return std::unexpected(SyncStateError::Unavailable);
    }
    SyncSnapshot& snapshot = **state;
    ActivityView record;
    const std::uint64_t millis = record_millis(snapshot, clock);
    record.id = "sync-" + std::to_string(millis);
    record.kind = "repository_renamed";
    record.workspace_id = workspace_id_;
    record.occurred_at = millis;
    record.title = "GitHub 仓库已改名或转移";
    record.summary = "GitHub 上的仓库 " + std::string(old_full_name) + " 现在是 " +
                     std::string(new_full_name) + "。Kestravon 已按仓库编号跟随到新名称。";
    record.generated_by = "system";
    insert_activity(snapshot, std::move(record));
    // An empty update tells the caller to save nothing: the feed may lack the records of a journal
    // that could not be read, and must not be written in its place. The new record still shows in
    // the feed.
    if (snapshot.unread_journals.contains(workspace_id_)) {
        return JournalUpdate{};
    }
    return JournalUpdate{snapshot.activities};
}

std::expected<JournalUpdate, SyncStateError> ProjectStatusEntry::succeeded(
    const MappedSyncResult& result, const support::Clock& clock,
    const ProjectSyncSnapshot& entry) const {
    auto state = enablement_->snapshot.lock();
    if (!state) {
        return std::unexpected(SyncStateError::Unavailable);
    }
    SyncSnapshot& snapshot = **state;
    snapshot.progress = SyncProgress{workspace_id_, SyncStage::RecordingChanges,
                                     stage_label(SyncStage::RecordingChanges)};
    snapshot.projects.insert_or_assign(workspace_id_, entry);
    // The time is chosen and the record inserted under one lock. Were it released in between, two
    // projects could pick the same millisecond and so the same identifier.
    insert_activity(snapshot,
                    activity_record(result, workspace_id_, record_millis(snapshot, clock)));
    if (snapshot.unread_journals.contains(workspace_id_)) {
        return JournalUpdate{};
    }
    return JournalUpdate{snapshot.activities};
}

}  // namespace kestravon::sync
