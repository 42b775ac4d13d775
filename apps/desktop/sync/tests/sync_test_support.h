// What the sync state tests share: a temporary HOME with registered projects, activity records,
// and a way to poison the state as a failing holder would.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::sync::testing {

// Identifiers whose byte order is their number's order.
inline std::string project_id(int n) {
    return kestravon::testing::sample_workspace_id(n);
}

inline ActivityView record(std::string id, std::optional<std::string> workspace,
                           std::string kind = "sync_completed", std::uint64_t occurred_at = 1) {
    ActivityView view;
    view.id = std::move(id);
    view.kind = std::move(kind);
    view.workspace_id = std::move(workspace);
    view.title = "文件已安全同步";
    view.summary = "同步完成";
    view.generated_by = "system";
    view.occurred_at = occurred_at;
    return view;
}

// A failing holder: an exception leaves the lock's scope.
inline void poison(SyncEnablement& enablement) {
    try {
        auto held = enablement.snapshot.lock();
        ASSERT_TRUE(held);
        throw std::runtime_error("failed while holding the state");
    } catch (const std::runtime_error&) {
    }
    ASSERT_FALSE(enablement.snapshot.lock());
}

// A temporary HOME whose data root holds the projects a test registers.
class Home {
  public:
    Home() : scoped_("HOME", tmp_.path().string()) {}

    [[nodiscard]] std::filesystem::path data_root() const {
        return data_root::data_root_for_home(tmp_.path().string());
    }

    void add_local(const std::string& id) {
        auto mapping = store::WorkspaceMapping::create(
            "files", store::WorkspaceMappingKind::SharedFiles, tmp_ / "folders" / id, "");
        ASSERT_TRUE(mapping);
        auto config = store::WorkspaceConfig::new_with_mappings("octocat", 7, next_repository_++,
                                                                "octocat/" + id, {*mapping});
        ASSERT_TRUE(config);
        save(std::move(*config), id);
    }

    void add_remote_only(const std::string& id) {
        auto config = store::WorkspaceConfig::new_remote_only("octocat", 0, next_repository_++,
                                                              "octocat/" + id, data_root());
        ASSERT_TRUE(config);
        save(std::move(*config), id);
    }

    void remove(const std::string& id) {
        ASSERT_TRUE(store::ProjectRegistryStore(data_root()).remove_workspace(id));
    }

    // A batch of incoming changes as the mapped sync stages it: a "batch-" folder of the
    // project's incoming folder with its manifest.
    void write_staged_batch(const std::string& id, const std::string& name = "batch-Ab12Cd") {
        const auto batch = data_root::ProjectFolder(data_root(), id).incoming() / name;
        std::filesystem::create_directories(batch / "files");
        kestravon::testing::write_file(batch / "files" / "notes.md", "theirs\n");
        kestravon::testing::write_file(
            batch / "manifest.json",
            R"([{"mapping_id":"files","path":"notes.md","reason":"divergent_change"}])");
    }

    void write_journal(const std::string& id, const std::vector<ActivityView>& records) {
        ASSERT_EQ(activity_journal::save(data_root(), id, records),
                  activity_journal::JournalSave::Saved);
    }

  private:
    void save(store::WorkspaceConfig config, const std::string& id) {
        config.workspace_id = id;
        if (config.sync_mode == store::WorkspaceSyncMode::RemoteOnly) {
            config.local_root = data_root::ProjectFolder(data_root(), id).repo();
        }
        auto saved =
            store::ProjectRegistryStore(data_root()).save_workspace(config, store::MakeActive::No);
        ASSERT_TRUE(saved) << static_cast<int>(saved.error().kind);
    }

    kestravon::testing::TempDir tmp_;
    kestravon::testing::ScopedEnv scoped_;
    std::int64_t next_repository_ = 100;
};

}  // namespace kestravon::sync::testing
