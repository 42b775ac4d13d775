#include "kestravon/sync/project_snapshots.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/sync/sync_failure.h"

namespace kestravon::sync {

namespace {

bool is_sync_record(const ActivityView& record) {
    return record.kind == "sync_checked" || record.kind == "sync_completed" ||
           record.kind == "incoming_staged";
}

// Whether the project's newest sync record says that incoming changes wait for the user.
bool newest_sync_record_staged(const std::vector<ActivityView>& records) {
    const ActivityView* newest = nullptr;
    for (const ActivityView& record : records) {
        if (is_sync_record(record) &&
            (newest == nullptr || record.occurred_at >= newest->occurred_at)) {
            newest = &record;
        }
    }
    return newest != nullptr && newest->kind == "incoming_staged";
}

void refresh_entry(SyncSnapshot& snapshot, const store::WorkspaceConfig& project, bool staged) {
    // A new entry starts "verified", not paused, without code or issue.
    auto [place, created] = snapshot.projects.try_emplace(project.workspace_id);
    ProjectSyncSnapshot& entry = place->second;
    if (project.sync_mode == store::WorkspaceSyncMode::RemoteOnly) {
        entry.state = SyncState::RemoteOnly;
        entry.paused = true;
        entry.code.reset();
        return;
    }
    // The journal speaks only for a project this process has not synchronised yet: once a
    // cycle of it has run, its entry is the newer word. A journal whose last save failed still
    // ends in the staged record after the conflicts were resolved.
    if (created && staged) {
        entry.state = SyncState::Attention;
        entry.code = std::string(kConflictsStagedCode);
        entry.paused = true;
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

    std::unordered_set<std::string> feed_ids;
    for (const ActivityView& record : snapshot.activities) {
        feed_ids.insert(record.id);
    }
    for (const auto& [id, project] : projects) {
        auto records = activity_journal::load(data_root, id);
        std::vector<ActivityView> loaded =
            records ? std::move(*records) : std::vector<ActivityView>{};
        const bool staged = newest_sync_record_staged(loaded);
        for (ActivityView& record : loaded) {
            if (feed_ids.insert(record.id).second) {
                snapshot.activities.push_back(std::move(record));
            }
        }
        if (project) {
            refresh_entry(snapshot, *project, staged);
        } else {
            apply_sync_failure(snapshot.projects[id],
                               error_code(SyncStateError::ConfigurationInvalid));
        }
    }

    keep_newest(snapshot.activities);
    return {};
}

}  // namespace kestravon::sync
