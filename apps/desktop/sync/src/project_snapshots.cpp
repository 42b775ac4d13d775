#include "kestravon/sync/project_snapshots.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/mapped_sync/staging.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/sync/sync_failure.h"

namespace kestravon::sync {

namespace {

// Whether incoming changes of the project wait for the user: a batch the mapped sync staged is
// still in its incoming folder. An incoming folder that cannot be looked at counts as holding
// none: the project's next cycle stages again what still needs the user.
bool staged_batch_waits(const std::filesystem::path& data_root, const std::string& workspace_id) {
    auto held = mapped_sync::holds_staged_batch(
        data_root::ProjectFolder(data_root, workspace_id).incoming());
    return held && *held;
}

void refresh_entry(SyncSnapshot& snapshot, const store::WorkspaceConfig& project,
                   const std::filesystem::path& data_root) {
    // A new entry starts "verified", not paused, without code or issue.
    auto [place, created] = snapshot.projects.try_emplace(project.workspace_id);
    ProjectSyncSnapshot& entry = place->second;
    if (project.sync_mode == store::WorkspaceSyncMode::RemoteOnly) {
        entry.mark_remote_only();
        return;
    }
    // The disk speaks only for a project this process has not synchronised yet: once a cycle of
    // it has run, its entry is the newer word. Its staged batches, not the journal, say what
    // waits: a journal whose last save failed still ends in the staged record after the
    // conflicts were resolved, in this process and after a restart alike.
    if (created && staged_batch_waits(data_root, project.workspace_id)) {
        entry.mark_staged();
    }
}

// Sorts the feed newest first, keeping the order of equal times, and cuts it to 100. The first
// rebuild may gather thousands of records: their places are sorted, and only the kept records
// move.
void keep_newest(std::vector<ActivityView>& feed) {
    std::vector<std::size_t> order(feed.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::ranges::stable_sort(order, std::ranges::greater{},
                             [&](std::size_t i) { return feed[i].occurred_at; });
    order.resize(std::min(order.size(), kMaxFeedRecords));
    std::vector<ActivityView> kept;
    kept.reserve(order.size());
    for (std::size_t i : order) {
        kept.push_back(std::move(feed[i]));
    }
    feed = std::move(kept);
}

}  // namespace

std::expected<void, SyncStateError> initialize_project_snapshots(
    SyncEnablement& enablement, const std::filesystem::path& data_root) {
    return initialize_project_snapshots(enablement, data_root, support::FileOps::system());
}

std::expected<void, SyncStateError> initialize_project_snapshots(
    SyncEnablement& enablement, const std::filesystem::path& data_root,
    support::FileOps& journal_ops) {
    const store::ProjectRegistryStore registry(data_root);
    auto list = registry.load_or_migrate();
    if (!list) {
        return std::unexpected(SyncStateError::ConfigurationInvalid);
    }
    // One damaged record must not stop the rebuild of every other project: its own entry shows
    // the failure, paused, until the record reads again or the project is removed.
    std::vector<std::pair<std::string, std::optional<store::WorkspaceConfig>>> projects;
    for (const std::string& id : list->ordered_workspace_ids) {
        auto record = registry.load_registered_workspace(*list, id);
        projects.emplace_back(id, record ? std::optional(std::move(*record)) : std::nullopt);
    }
    auto state = enablement.snapshot.lock();
    if (!state) {
        return std::unexpected(SyncStateError::Unavailable);
    }
    SyncSnapshot& snapshot = **state;

    std::unordered_set<std::string_view> registered;
    for (const auto& project : projects) {
        registered.insert(project.first);
    }
    std::erase_if(snapshot.projects,
                  [&](const auto& entry) { return !registered.contains(entry.first); });
    std::erase_if(snapshot.activities, [&](const ActivityView& record) {
        return record.workspace_id && !registered.contains(*record.workspace_id);
    });
    std::erase_if(snapshot.unread_journals,
                  [&](const std::string& id) { return !registered.contains(id); });
    std::erase_if(snapshot.refusals,
                  [&](const auto& entry) { return !registered.contains(entry.first); });

    std::unordered_set<std::string> feed_ids;
    for (const ActivityView& record : snapshot.activities) {
        feed_ids.insert(record.id);
    }
    for (const auto& [id, project] : projects) {
        auto records = activity_journal::load(data_root, id, journal_ops);
        if (!records && records.error() == activity_journal::JournalUnavailable::Unreadable) {
            snapshot.unread_journals.insert(id);
        } else {
            snapshot.unread_journals.erase(id);
        }
        std::vector<ActivityView> loaded =
            records ? std::move(*records) : std::vector<ActivityView>{};
        for (ActivityView& record : loaded) {
            if (feed_ids.insert(record.id).second) {
                snapshot.activities.push_back(std::move(record));
            }
        }
        if (project) {
            refresh_entry(snapshot, *project, data_root);
        } else {
            apply_sync_failure(snapshot.projects[id],
                               error_code(SyncStateError::ConfigurationInvalid));
        }
    }

    keep_newest(snapshot.activities);
    return {};
}

}  // namespace kestravon::sync
