// SyncEnablement: what the desktop application knows, in memory, about the synchronisation of
// its projects: whether automatic sync is on, which cycle runs at which stage, the status of
// every project the state knows, and the activity feed of all projects together.
//
// There is one per process, created empty at start-up and shared by every command and
// background task. One mutex guards the snapshot (projects, progress and feed together); it is
// taken once per operation, never across a wait. A holder that fails poisons it for good: from
// then on the readers answer Unavailable (or false) and the writers do nothing, until the
// application restarts. The two flags are atomics beside the mutex: `enabled` is stored and
// loaded plainly; `loop_started` changes only by a compare-and-swap from false to true, so of
// any number of concurrent starts exactly one starts the automatic loop.
//
// Nothing here is stored on disk except the feed's records, which each project's activity
// journal keeps; initialize_project_snapshots (project_snapshots.h) rebuilds the state from the
// project list and the journals.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/activity_journal/activity_view.h"
#include "kestravon/support/poison_mutex.h"

namespace kestravon::sync {

using activity_journal::ActivityView;

inline constexpr std::size_t kMaxFeedRecords = 100;

// The code of a project whose incoming changes wait for the user.
inline constexpr std::string_view kConflictsStagedCode = "sync_conflicts_staged";
// The code of a project whose push the repository refused, with GitHub's reason beside it.
inline constexpr std::string_view kPushRefusedCode = "sync_push_refused";

// The failure of a sync state operation; its code is what the sync commands answer.
enum class SyncStateError : std::uint8_t {
    Unavailable,           // "sync_unavailable": poisoned state
    ConfigurationInvalid,  // "sync_configuration_invalid": the project list cannot be read
};
[[nodiscard]] std::string_view error_code(SyncStateError error);

// "verified", "syncing", "attention", "remote_only".
enum class SyncState : std::uint8_t { Verified, Syncing, Attention, RemoteOnly };
[[nodiscard]] std::string_view state_word(SyncState state);

// The one file that made a project's last cycle fail: a file over the size limit.
// The one file or folder a failure names: a file too large, or a path the sync refuses.
struct SyncIssueSnapshot {
    std::string path;                       // relative to its mapped folder or the repository
    std::optional<std::string> mapping_id;  // none for a file of the repository
    std::string location;     // "项目资料", "项目知识", "代码上下文", "GitHub 仓库"
    std::uint64_t bytes = 0;  // a file too large only
    std::optional<std::filesystem::path> local_path;  // never shown to the interface
    // For a project over the repository's file limit instead of a file: how many files it has
    // (the mapped folders' and the project documents together). No path then.
    std::optional<std::uint64_t> file_count;
    std::string failure = "sync_file_too_large";  // the code of the failure that names it

    [[nodiscard]] static SyncIssueSnapshot too_many_files(std::uint64_t count) {
        return {{}, std::nullopt, {}, 0, std::nullopt, count, "sync_too_many_files"};
    }
    [[nodiscard]] std::string_view code() const { return failure; }
    [[nodiscard]] bool can_reveal() const { return local_path.has_value(); }

    friend bool operator==(const SyncIssueSnapshot&, const SyncIssueSnapshot&) = default;
};

struct ProjectSyncSnapshot {
    std::optional<SyncIssueSnapshot> issue;
    SyncState state = SyncState::Verified;
    std::optional<std::string> code;  // the last recorded failure, or "sync_conflicts_staged"
    bool paused = false;              // the automatic loop leaves the project alone

    // The two marks every writer of an entry sets the same way. Each keeps the issue.
    //   mark_remote_only  a project only viewed remotely: "remote_only", paused, without code.
    //   mark_staged       incoming changes wait for the user: "attention" with
    //                     "sync_conflicts_staged", paused.
    void mark_remote_only();
    void mark_staged();
    // A new entry of a project only viewed remotely: marked so, without issue.
    [[nodiscard]] static ProjectSyncSnapshot remote_only();

    friend bool operator==(const ProjectSyncSnapshot&, const ProjectSyncSnapshot&) = default;
};

// The stages a sync cycle publishes, in the order of a cycle.
enum class SyncStage : std::uint8_t {
    CheckingDirectories,  // "checking_directories"
    AuthorizingGithub,    // "authorizing_github"
    SynchronizingFiles,   // "synchronizing_files"
    RecordingChanges,     // "recording_changes"
};
// The texts shown with a stage; the two retry labels go with AuthorizingGithub.
enum class SyncLabel : std::uint8_t {
    CheckingDirectories,  // "正在检查三个项目目录"
    AuthorizingGithub,    // "正在确认 GitHub 仓库权限"
    FirstRetry,           // "GitHub 暂时无响应，正在自动重试"
    LastRetry,            // "正在进行最后一次自动重试"
    SynchronizingFiles,   // "正在扫描并同步项目内容"
    RecordingChanges,     // "正在生成版本记录与项目动态"
};
[[nodiscard]] std::string_view stage_word(SyncStage stage);
[[nodiscard]] std::string_view label_text(SyncLabel label);
// The label a stage is published with outside the retries.
[[nodiscard]] SyncLabel stage_label(SyncStage stage);

struct SyncProgress {
    std::string workspace_id;
    SyncStage stage = SyncStage::CheckingDirectories;
    SyncLabel label = SyncLabel::CheckingDirectories;

    friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

struct SyncSnapshot {
    std::vector<ActivityView> activities;  // newest first, at most 100
    std::optional<SyncProgress> progress;  // the running cycle's stage
    // Ordered by the identifiers' bytes.
    std::map<std::string, ProjectSyncSnapshot, std::less<>> projects;
    // The projects whose journal the last rebuild could not read (the system refused the read):
    // the feed lacks its records, so the cycles leave that journal alone until a rebuild reads
    // it again, rather than replace the history it holds with the feed's records.
    std::set<std::string, std::less<>> unread_journals;
    // What GitHub said when it last refused a project's push (bounded, masked), by project. It
    // is shown only while the project's code is the refusal's.
    std::map<std::string, std::string, std::less<>> refusals;
};

struct SyncEnablement {
    support::PoisonMutex<SyncSnapshot> snapshot;
    std::atomic<bool> enabled{false};
    std::atomic<bool> loop_started{false};
};

// Replaces the progress; does nothing when the state is poisoned.
void set_sync_progress(SyncEnablement& enablement, std::string_view workspace_id, SyncStage stage,
                       SyncLabel label);

// True when the project's entry exists and holds "sync_conflicts_staged". No project given, or
// poisoned state, answers false: callers resolve the project they mean first.
[[nodiscard]] bool staged_conflict_pending(SyncEnablement& enablement,
                                           std::optional<std::string_view> workspace_id);

// Puts a sync cycle's record at the head of the feed and cuts the feed to 100 records (also
// when the record is left out). A "sync_checked" record is left out when the newest record of
// its own project is one too, so that passes that find nothing new add one check per project
// and no more. Answers whether the record went in. The caller holds the state's lock.
bool insert_activity(SyncSnapshot& snapshot, ActivityView record);

}  // namespace kestravon::sync
