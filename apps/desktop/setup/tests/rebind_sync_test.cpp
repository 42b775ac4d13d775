// A rebind of a project that has synchronised, followed by a real synchronisation into the new
// folders.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kestravon/document_review/document_review.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/setup/project_list.h"
#include "kestravon/testing/fake_facilities.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/support_dir.h"
#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using testing::files_below;

// The hub's account and the sync call must hold the same token, so both take it from here.
const std::string kGitToken = "ghs_rebindSyncToken0123456789";

// Runs the real mapped sync against the test hub, with the setup runtime of SetupTest beside it.
// Both work on the same data root, so the rebind acts on the very baseline files that an earlier
// sync wrote, and the sync after it starts from what the rebind left.
class RebindSyncTest : public SetupTest, public ::testing::Test {
  protected:
    RebindSyncTest() {
        // The account is read, extended and written back, so the entries it already has are kept.
        // This and the repository must be in place before the first sync.
        auto account = hub_->account();
        account["access_tokens"].push_back(kGitToken);
        hub_->write_account(account);
        hub_->create_repository("octo/notes");
        // Web and git addresses both have to lead to the hub; a base left at its default would
        // send part of the sync elsewhere.
        settings_.engine.github.web_base = hub_->base();
        settings_.engine.github.git_remote_base = hub_->base();
        settings_.engine.programs.program_folder = testing::shim_folder();
        settings_.review_worker = [](const fs::path& before, const fs::path& after,
                                     std::string_view path) {
            return document_review::extract_with_executable(testing::fake_review_worker(), before,
                                                            after, path);
        };
    }
    // A failed sync is recorded as a test failure and answered with a default result, so the
    // caller can go on without touching a missing value. Syncs that are meant to fail must call
    // the engine directly.
    mapped_sync::MappedSyncResult sync(const store::WorkspaceConfig& config) {
        support::SecretBuffer token(kGitToken);
        auto result = mapped_sync::sync_mapped_workspace(data_root(), config, token, settings_);
        EXPECT_TRUE(result) << (result ? "" : std::string(result.error().code()));
        return result.value_or(mapped_sync::MappedSyncResult{});
    }
    fs::path workspace_folder() const {
        return data_root() / "workspaces" / testing::sample_workspace_id(1);
    }
    // The project with its two old folders, synchronised once.
    store::WorkspaceConfig synced_project() {
        // Saves the project, puts one file into each folder and syncs, so that a rebind afterwards
        // has a baseline to set aside. The returned config keeps naming the old folders.
        store::WorkspaceConfig c = project(1, 7, 11, "octo/notes", "octo");
        c.mappings = {
            testing::mapping("project-files", store::WorkspaceMappingKind::SharedFiles,
                             dir_ / "old-files", "project-files"),
            testing::mapping("project-knowledge", store::WorkspaceMappingKind::KnowledgeBase,
                             dir_ / "old-notes", "project-knowledge")};
        c.local_root = c.mappings[0].local_root;
        save(c, store::MakeActive::Yes);
        testing::write_file(dir_ / "old-files" / "plan.md", "plan\n");
        testing::write_file(dir_ / "old-notes" / "terms.md", "terms\n");
        EXPECT_EQ(sync(c).outcome, mapped_sync::MappedSyncOutcome::Uploaded);
        return c;
    }
    // The rebind onto two new, empty folders, chosen as the setup screens choose them.
    void rebind_onto_new_folders() {
        fs::create_directories(dir_ / "new-files");
        fs::create_directories(dir_ / "new-notes");
        {
            // The block ends the lock before the command runs, because the rebind reads this same
            // selection and would otherwise meet it locked.
            auto selection = runtime_->selection().lock();
            (*selection)->shared_folder =
                store::FolderCandidate{fs::canonical(dir_ / "new-files"), true};
            (*selection)->knowledge_folder =
                store::FolderCandidate{fs::canonical(dir_ / "new-notes"), true};
        }
        auto rebound = io_.run([this] {
            return rebind_existing_project(*runtime_, table_, testing::sample_workspace_id(1));
        });
        // A fatal assertion leaves only this helper, not the test that called it. The callers
        // therefore wrap it in ASSERT_NO_FATAL_FAILURE, without which they would go on with a
        // project that was not rebound.
        ASSERT_TRUE(rebound) << rebound.error().code;
    }

    mapped_sync::MappedSyncSettings settings_;
    testing::FakeMountTable table_;
};

TEST_F(RebindSyncTest, TheReboundProjectDownloadsIntoItsNewFoldersWithNothingStaged) {
    const store::WorkspaceConfig c = synced_project();
    testing::write_file(dir_ / "old-files" / "later.md", "later\n");
    // A second upload, after which both the current and the previous baseline exist. The rebind
    // then has more than one file to set aside.
    ASSERT_EQ(sync(c).outcome, mapped_sync::MappedSyncOutcome::Uploaded);
    ASSERT_TRUE(fs::exists(workspace_folder() / "baseline.json"));
    ASSERT_TRUE(fs::exists(workspace_folder() / "baseline.previous.json"));

    ASSERT_NO_FATAL_FAILURE(rebind_onto_new_folders());

    // Loaded again because c still names the old folders; syncing with c would never touch the new
    // ones.
    const store::WorkspaceConfig moved =
        registry().load_workspace(testing::sample_workspace_id(1)).value();
    const mapped_sync::MappedSyncResult down = sync(moved);
    // This outcome depends on the baseline being gone. Measured against the old baseline, two
    // empty folders would look as if every file had been deleted.
    EXPECT_EQ(down.outcome, mapped_sync::MappedSyncOutcome::Downloaded);
    EXPECT_EQ(down.staged, 0U);
    EXPECT_EQ(files_below(dir_ / "new-files"), files_below(dir_ / "old-files"));
    EXPECT_EQ(files_below(dir_ / "new-notes"), files_below(dir_ / "old-notes"));
    // Either state will do: no incoming folder at all, or one with nothing in it.
    EXPECT_FALSE(fs::exists(workspace_folder() / "incoming") &&
                 !fs::is_empty(workspace_folder() / "incoming"));
    // Looks into the bare repository itself, to show that the sync from empty folders did not push
    // a deletion of plan.md.
    EXPECT_EQ(testing::sh("git --git-dir=" + testing::quoted(hub_->bare("octo/notes")) +
                          " show main:project-files/plan.md")
                  .out,
              "plan\n");
}

// A file added just before the rebind whose push failed: its snapshot is still to be pushed and
// its upload still recorded as unconfirmed. The rebind sets that record aside with the
// baseline, so the new, empty folders receive the file instead of reading as its deletion.
TEST_F(RebindSyncTest, AnUploadWhosePushFailedReachesTheNewFoldersInsteadOfBeingDeleted) {
    const store::WorkspaceConfig c = synced_project();
    testing::write_file(dir_ / "old-files" / "later.md", "later\n");
    // Must come after synced_project(), whose own push has to succeed.
    hub_->fail_next_push();
    {
        support::SecretBuffer token(kGitToken);
        // Calls the engine directly, since the sync() helper would report this expected failure as
        // an error of the test.
        ASSERT_FALSE(mapped_sync::sync_mapped_workspace(data_root(), c, token, settings_));
    }
    ASSERT_TRUE(fs::exists(workspace_folder() / "baseline.pending.json"));

    ASSERT_NO_FATAL_FAILURE(rebind_onto_new_folders());
    EXPECT_FALSE(fs::exists(workspace_folder() / "baseline.pending.json"));

    const store::WorkspaceConfig moved =
        registry().load_workspace(testing::sample_workspace_id(1)).value();
    const mapped_sync::MappedSyncResult down = sync(moved);
    // One run does both halves: it pushes the snapshot left over from the failed attempt and fills
    // the new folders. A plain download would mean that later.md had not been sent by this run.
    EXPECT_EQ(down.outcome, mapped_sync::MappedSyncOutcome::UploadedAndDownloaded);
    EXPECT_EQ(down.staged, 0U);
    EXPECT_EQ(testing::read_file(dir_ / "new-files" / "later.md"), "later\n");
    EXPECT_EQ(files_below(dir_ / "new-files"), files_below(dir_ / "old-files"));
    EXPECT_EQ(files_below(dir_ / "new-notes"), files_below(dir_ / "old-notes"));
    // The new folder having the file is not enough; it must also have reached main, where the
    // failed push did not bring it.
    EXPECT_EQ(testing::sh("git --git-dir=" + testing::quoted(hub_->bare("octo/notes")) +
                          " show main:project-files/later.md")
                  .out,
              "later\n");
}

}  // namespace
}  // namespace kestravon::setup
