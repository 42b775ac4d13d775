/*
 * Gives sync states, stages, labels and errors their fixed words, and holds the small edits and
 * queries on the shared snapshot. Functions that take a SyncEnablement lock the snapshot
 * themselves; when the lock yields no state, the progress is dropped and the staged query answers
 * false. insert_activity and the mark functions do no locking, so a caller working on shared state
 * must already hold the lock.
 */
#include "kestravon/sync/sync_state.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestravon::sync {

namespace {

// The three tables here are indexed by the numeric value of their enum, so their order must follow
// its declaration. Reordering one side alone would still compile and give wrong words.
constexpr std::array<std::string_view, 4> kStateWords = {"verified", "syncing", "attention",
                                                         "remote_only"};
constexpr std::array<std::string_view, 4> kStageWords = {
    "checking_directories", "authorizing_github", "synchronizing_files", "recording_changes"};
constexpr std::array<std::string_view, 6> kLabelTexts = {
    "正在检查三个项目目录",     "正在确认 GitHub 仓库权限", "GitHub 暂时无响应，正在自动重试",
    "正在进行最后一次自动重试", "正在扫描并同步项目内容",   "正在生成版本记录与项目动态",
};

}  // namespace

std::string_view error_code(SyncStateError error) {
    switch (error) {
        case SyncStateError::Unavailable:
            return "sync_unavailable";
        case SyncStateError::ConfigurationInvalid:
            return "sync_configuration_invalid";
    }
    return "sync_unavailable";
}

std::string_view state_word(SyncState state) {
    // at() throws for a value beyond the table instead of reading past its end.
    return kStateWords.at(static_cast<std::size_t>(state));
}

std::string_view stage_word(SyncStage stage) {
    return kStageWords.at(static_cast<std::size_t>(stage));
}

std::string_view label_text(SyncLabel label) {
    return kLabelTexts.at(static_cast<std::size_t>(label));
}

SyncLabel stage_label(SyncStage stage) {
    switch (stage) {
        case SyncStage::CheckingDirectories:
            return SyncLabel::CheckingDirectories;
        case SyncStage::AuthorizingGithub:
            return SyncLabel::AuthorizingGithub;
        case SyncStage::SynchronizingFiles:
            return SyncLabel::SynchronizingFiles;
        case SyncStage::RecordingChanges:
            return SyncLabel::RecordingChanges;
    }
    return SyncLabel::CheckingDirectories;
}

void set_sync_progress(SyncEnablement& enablement, std::string_view workspace_id, SyncStage stage,
                       SyncLabel label) {
    auto state = enablement.snapshot.lock();
    if (!state) {
        return;
    }
    (*state)->progress = SyncProgress{std::string(workspace_id), stage, label};
}

// The issue is left as it is, so an entry that had one keeps it.
void ProjectSyncSnapshot::mark_remote_only() {
    state = SyncState::RemoteOnly;
    code.reset();
    paused = true;
}

void ProjectSyncSnapshot::mark_staged() {
    state = SyncState::Attention;
    code = std::string(kConflictsStagedCode);
    paused = true;
}

ProjectSyncSnapshot ProjectSyncSnapshot::remote_only() {
    ProjectSyncSnapshot entry;
    entry.mark_remote_only();
    return entry;
}

bool staged_conflict_pending(SyncEnablement& enablement,
                             std::optional<std::string_view> workspace_id) {
    if (!workspace_id) {
        return false;
    }
    auto state = enablement.snapshot.lock();
    if (!state) {
        return false;
    }
    const auto& projects = (*state)->projects;
    auto entry = projects.find(*workspace_id);
    // An entry without a code compares unequal to the constant, so it counts as not staged.
    return entry != projects.end() && entry->second.code == kConflictsStagedCode;
}

bool insert_activity(SyncSnapshot& snapshot, ActivityView record) {
    auto& feed = snapshot.activities;
    bool repeats = false;
    if (record.kind == "sync_checked") {
        // New records go to the front, so the first match is the project's newest. With a feed of
        // [B checked, A checked], another check of A is dropped; with [A completed, A checked] it
        // is added, since something happened in between.
        auto newest_of_project = std::ranges::find_if(feed, [&](const ActivityView& existing) {
            return existing.workspace_id == record.workspace_id;
        });
        repeats = newest_of_project != feed.end() && newest_of_project->kind == "sync_checked";
    }
    if (!repeats) {
        feed.insert(feed.begin(), std::move(record));
    }
    // Runs for a dropped record too, and cuts from the end, where the oldest insertions are.
    if (feed.size() > kMaxFeedRecords) {
        feed.resize(kMaxFeedRecords);
    }
    return !repeats;
}

}  // namespace kestravon::sync
