/*
 * Exercises the commands that select, remove, rename and rebind configured projects, each run on
 * the test's io_ context against a registry stored under data_root(). A test first saves project
 * records, then issues a command and compares two things: the code it answers and what the
 * registry says when it is loaded again. The rebind tests also need a shared and a knowledge
 * folder placed in the runtime's selection beforehand, because the command takes its new folders
 * from there. They then follow the sync state files of the workspace folder, which are moved into
 * recovery/ when the rebind succeeds and are found in their old place when it is refused.
 */
#include "kestravon/setup/project_list.h"

#include <gtest/gtest.h>

#include <string>

#include "kestravon/testing/fake_facilities.h"
#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;

// Repeats whole UTF-8 units, so the result can have a known number of characters that differs from
// its number of bytes: "项" takes three bytes, and 60 of them make 180 bytes.
std::string repeated(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += unit;
    }
    return out;
}

class ProjectListTest : public SetupTest, public ::testing::Test {
  protected:
    // Loads the list again on each call, so it shows what was stored and not what a command
    // answered. A list without an active project gives an empty string.
    std::string active_id() const {
        return registry().load_or_migrate().value().active_workspace_id.value_or("");
    }
    std::vector<std::string> listed() const {
        return registry().load_or_migrate().value().ordered_workspace_ids;
    }
    // The lambda may capture the by-value id by reference because run hands back the finished
    // result before this function returns. The three helpers below rely on the same thing.
    CommandResult select(std::string id) {
        return io_.run([&] { return select_project(*runtime_, id); });
    }
    CommandResult remove(std::string id) {
        return io_.run([&] { return remove_project(*runtime_, id); });
    }
    CommandResult rename(std::string id, std::string name) {
        return io_.run([&] { return rename_project(*runtime_, id, name); });
    }
    // Passes the test's own mount table, so the mounts of the machine running the test have no
    // influence on the reconnect addresses.
    CommandResult rebind(std::string id) {
        return io_.run([&] { return rebind_existing_project(*runtime_, table_, id); });
    }
    // Project 1 is active afterwards: the two later saves do not ask to become active and so leave
    // it in place. Several tests count on that, and on the order 1, 2, 3.
    void three_projects() const {
        save(project(1, 7, 11, "octo/notes", "octo"), store::MakeActive::Yes);
        save(project(2, 7, 12, "octo/two", "octo"));
        save(project(3, 7, 13, "octo/three", "octo"));
    }
    // Empty folders chosen for both kinds, as choose_sync_folder keeps them.
    void choose(const fs::path& shared, const fs::path& knowledge) {
        // The folders must exist before fs::canonical is called below, since it fails on a missing
        // path. Calling this again replaces both choices.
        fs::create_directories(shared);
        fs::create_directories(knowledge);
        auto selection = runtime_->selection().lock();
        (*selection)->shared_folder = store::FolderCandidate{fs::canonical(shared), true};
        (*selection)->knowledge_folder = store::FolderCandidate{fs::canonical(knowledge), true};
    }
    // Project 1 with a files and a knowledge mapping (prefixes "shared-files" and "notes") and
    // a third, later mapping of the first kind.
    store::WorkspaceConfig two_folder_project() const {
        // Starts from the ordinary project 1 and replaces its mappings. The tests also call it a
        // second time to get the expected value after a refused rebind, so it has to give an equal
        // config on each call within one test.
        store::WorkspaceConfig c = project(1, 7, 11, "octo/notes", "octo");
        c.mappings = {
            testing::mapping("files", store::WorkspaceMappingKind::SharedFiles, dir_ / "old-files",
                             "shared-files"),
            testing::mapping("knowledge", store::WorkspaceMappingKind::KnowledgeBase,
                             dir_ / "old-notes", "notes"),
            testing::mapping("more", store::WorkspaceMappingKind::SharedFiles, dir_ / "old-more",
                             "more"),
        };
        // The project's local root repeats that of its first mapping; the rebind test checks that
        // this still holds for the new folders.
        c.local_root = c.mappings[0].local_root;
        return c;
    }
    fs::path workspace_folder(int n = 1) const {
        return data_root() / "workspaces" / testing::sample_workspace_id(n);
    }

    testing::FakeMountTable table_;
};

// The last check matters as much as the refusal: asking for the unlisted project 9 must leave
// project 3 active.
TEST_F(ProjectListTest, SelectMakesAListedProjectActiveAndRefusesAnUnlistedOne) {
    three_projects();
    auto selected = select(testing::sample_workspace_id(3));
    ASSERT_TRUE(selected) << code(selected);
    EXPECT_EQ((*selected)["workspaceId"], testing::sample_workspace_id(3));
    EXPECT_EQ(active_id(), testing::sample_workspace_id(3));
    EXPECT_EQ(code(select(testing::sample_workspace_id(9))), "workspace_not_configured");
    EXPECT_EQ(active_id(), testing::sample_workspace_id(3));
}

// Going from 1, 2, 3 with 2 active, removal leaves 1, 3 and makes 1 active, the first in list
// order and not the neighbour that followed 2.
TEST_F(ProjectListTest, RemovingTheActiveProjectActivatesTheFirstLeftAndDeletesNothing) {
    three_projects();
    select(testing::sample_workspace_id(2)).value();
    auto removed = remove(testing::sample_workspace_id(2));
    ASSERT_TRUE(removed) << code(removed);
    EXPECT_EQ(active_id(), testing::sample_workspace_id(1));
    EXPECT_EQ(listed(),
              (std::vector{testing::sample_workspace_id(1), testing::sample_workspace_id(3)}));
    // Removal takes the project off the list only; its record stays on disk. The next removal of
    // the same id is still refused, so the list decides what is configured, not the folder.
    EXPECT_TRUE(fs::exists(workspace_folder(2) / "workspace.json"));

    EXPECT_EQ(code(remove(testing::sample_workspace_id(2))), "workspace_not_configured");
    remove(testing::sample_workspace_id(1)).value();
    auto last = remove(testing::sample_workspace_id(3));
    ASSERT_TRUE(last) << code(last);
    // With nothing left to activate, the answer is a view that is not configured, and the stored
    // list has no active id.
    EXPECT_EQ((*last)["configured"], false);
    EXPECT_EQ(active_id(), "");
}

TEST_F(ProjectListTest, RenameTrimsAndChecksTheNameAndKeepsTheActiveProject) {
    three_projects();
    struct Case {
        std::string name;
        std::optional<std::string> stored;  // nothing: refused
    };
    // The limit counts characters, not bytes: 60 of "项" are accepted at 180 bytes and 61 are
    // refused. Spaces around a name are cut off before it is stored, a name of spaces alone is
    // refused like an empty one, and so is a line break inside.
    const Case cases[] = {
        {"  Notes  ", "Notes"},
        {repeated("项", 60), repeated("项", 60)},
        {repeated("项", 61), std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"two\nlines", std::nullopt},
    };
    for (const Case& c : cases) {
        auto answer = rename(testing::sample_workspace_id(2), c.name);
        // Read back after every attempt, because all cases rename the same project. After a
        // refusal the stored name is the one left by an earlier case, which is why the check there
        // is only that the refused text was not stored.
        const auto stored =
            registry().load_workspace(testing::sample_workspace_id(2)).value().display_name;
        if (c.stored) {
            ASSERT_TRUE(answer) << code(answer);
            EXPECT_EQ(stored, c.stored);
        } else {
            EXPECT_EQ(code(answer), "project_name_invalid") << c.name;
            EXPECT_NE(stored, c.name);
        }
    }
    // Project 2 was renamed throughout, yet project 1 remains active: a rename does not select.
    EXPECT_EQ(active_id(), testing::sample_workspace_id(1));
    EXPECT_EQ(code(rename(testing::sample_workspace_id(9), "x")), "workspace_not_configured");
}

TEST_F(ProjectListTest, TheWorkingCommandsRefuseWhileTheGateIsHeldAndTheDevelopmentOnesAlways) {
    three_projects();
    {
        // The gate stays held until this block ends, so each of the four commands meets it. They
        // refuse at once instead of waiting for it.
        auto gate = runtime_->try_sync_gate();
        ASSERT_TRUE(gate);
        EXPECT_EQ(code(select(testing::sample_workspace_id(2))), "sync_in_progress");
        EXPECT_EQ(code(remove(testing::sample_workspace_id(2))), "sync_in_progress");
        EXPECT_EQ(code(rename(testing::sample_workspace_id(2), "x")), "sync_in_progress");
        EXPECT_EQ(code(rebind(testing::sample_workspace_id(2))), "sync_in_progress");
        // Answers its own code even with the gate held, so callers see that the command is
        // unavailable and not that a sync is running.
        EXPECT_EQ(code(io_.run([this] { return development_sync_now(*runtime_, std::nullopt); })),
                  "development_sync_unavailable");
    }
    EXPECT_EQ(code(io_.run([this] {
                  return development_sync_now(*runtime_, testing::sample_workspace_id(1));
              })),
              "development_sync_unavailable");
    EXPECT_EQ(code(io_.run([this] { return enable_development_credential_mode(*runtime_); })),
              "development_credential_mode_unavailable");
    // None of the refused commands left a trace: the select did not move the active project and
    // the remove did not shorten the list.
    EXPECT_EQ(active_id(), testing::sample_workspace_id(1));
    EXPECT_EQ(listed().size(), 3U);
}

// Walks through the refusals one by one, repairing the previous cause before adding the next. The
// order shows which answer wins when both choices are missing: the shared folder is asked for
// first.
TEST_F(ProjectListTest, ARebindNeedsBothChoicesStillEmpty) {
    save(two_folder_project(), store::MakeActive::Yes);
    EXPECT_EQ(code(rebind(testing::sample_workspace_id(1))), "shared_folder_selection_required");
    choose(dir_ / "new-files", dir_ / "new-notes");
    (**runtime_->selection().lock()).knowledge_folder.reset();
    EXPECT_EQ(code(rebind(testing::sample_workspace_id(1))), "knowledge_folder_selection_required");
    choose(dir_ / "new-files", dir_ / "new-notes");
    // The folder was empty when chosen and gains a file afterwards, so this passes only if the
    // rebind looks into the folder again.
    testing::write_file(dir_ / "new-notes" / "late.md", "gained since it was chosen\n");
    EXPECT_EQ(code(rebind(testing::sample_workspace_id(1))), "join_requires_empty_directories");
    // The file has to go first, since fs::remove deletes a directory only when it is empty. The
    // selection then names a knowledge folder that no longer exists.
    fs::remove(dir_ / "new-notes" / "late.md");
    fs::remove(dir_ / "new-notes");
    EXPECT_EQ(code(rebind(testing::sample_workspace_id(1))), "folder_selection_rejected");
    // Compares the whole record, so a refusal that had changed even one mapping would show.
    EXPECT_EQ(registry().load_workspace(testing::sample_workspace_id(1)).value(),
              two_folder_project());
}

TEST_F(ProjectListTest, ARebindOfARemoteOnlyProjectIsUnavailable) {
    store::WorkspaceConfig c = project(1, 7, 11, "octo/notes", "octo");
    c.sync_mode = store::WorkspaceSyncMode::RemoteOnly;
    c.mappings.clear();
    c.local_root = workspace_folder() / "repo";
    save(c, store::MakeActive::Yes);
    // Both folders are chosen, so the refusal comes from the project having no local directories
    // and not from a missing choice.
    choose(dir_ / "new-files", dir_ / "new-notes");
    EXPECT_EQ(code(rebind(testing::sample_workspace_id(1))), "setup_unavailable");
}

TEST_F(ProjectListTest, ARebindKeepsIdsAndPrefixesAndSetsTheSyncStateAside) {
    save(two_folder_project());
    // Project 2 is the active one, so the later check that project 1 is active shows that a
    // successful rebind also selects its project.
    save(project(2, 7, 12, "octo/two", "octo"), store::MakeActive::Yes);
    testing::write_file(workspace_folder() / "baseline.json", "current");
    testing::write_file(workspace_folder() / "baseline.previous.json", "previous");
    testing::write_file(workspace_folder() / "baseline.pending.json", "pending");
    testing::write_file(workspace_folder() / "baseline.received.json", "received");
    testing::write_file(workspace_folder() / "incoming" / "batch-abc123" / "manifest.json", "[]");
    const fs::path shares = dir_ / "shares";
    table_.entries = {platform::MountEntry{"/", "ext4", "/dev/sda1"},
                      platform::MountEntry{shares, "cifs", "//nas/team"}};
    choose(shares / "files", dir_ / "new-notes");

    auto answer = rebind(testing::sample_workspace_id(1));
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ(active_id(), testing::sample_workspace_id(1));
    const store::WorkspaceConfig rebound =
        registry().load_workspace(testing::sample_workspace_id(1)).value();
    // Of the three old mappings, the first of each kind keeps its id and prefix and gets the new
    // folder. The later shared mapping "more" is dropped, as only one folder per kind was chosen.
    ASSERT_EQ(rebound.mappings.size(), 2U);
    EXPECT_EQ(rebound.mappings[0].id, "files");
    EXPECT_EQ(rebound.mappings[0].remote_prefix, "shared-files");
    EXPECT_EQ(rebound.mappings[0].local_root, fs::canonical(shares / "files"));
    EXPECT_EQ(rebound.mappings[0].reconnect_url, "smb://nas/team");
    EXPECT_EQ(rebound.mappings[1].id, "knowledge");
    EXPECT_EQ(rebound.mappings[1].remote_prefix, "notes");
    EXPECT_EQ(rebound.mappings[1].reconnect_url, std::nullopt);
    EXPECT_EQ(rebound.local_root, rebound.mappings[0].local_root);

    // Everything that described the old folders is in recovery/, under one time stamp.
    EXPECT_FALSE(fs::exists(workspace_folder() / "baseline.json"));
    EXPECT_FALSE(fs::exists(workspace_folder() / "baseline.previous.json"));
    EXPECT_FALSE(fs::exists(workspace_folder() / "baseline.pending.json"));
    EXPECT_FALSE(fs::exists(workspace_folder() / "baseline.received.json"));
    EXPECT_FALSE(fs::exists(workspace_folder() / "incoming"));
    // 1,800,000,000 seconds written as nanoseconds. The stamp goes between the file's stem and
    // ".json", so baseline.previous.json becomes baseline.previous-before-rebind-<stamp>.json; the
    // incoming folder has no extension and ends with the stamp.
    const std::string ns = "1800000000000000000";  // the manual clock's Unix time
    const fs::path recovery = workspace_folder() / "recovery";
    EXPECT_EQ(testing::read_file(recovery / ("baseline-before-rebind-" + ns + ".json")), "current");
    EXPECT_EQ(testing::read_file(recovery / ("baseline.previous-before-rebind-" + ns + ".json")),
              "previous");
    EXPECT_EQ(testing::read_file(recovery / ("baseline.pending-before-rebind-" + ns + ".json")),
              "pending");
    EXPECT_EQ(testing::read_file(recovery / ("baseline.received-before-rebind-" + ns + ".json")),
              "received");
    EXPECT_TRUE(fs::exists(recovery / ("incoming-before-rebind-" + ns) / "batch-abc123"));
    // The mask keeps just the permission bits. Only the owner may enter the folder, which now
    // holds the set-aside state.
    EXPECT_EQ(testing::mode_of(recovery) & 0777, 0700U);
}

TEST_F(ProjectListTest, ARebindWithoutSyncStateMakesNoRecoveryFolder) {
    save(two_folder_project(), store::MakeActive::Yes);
    choose(dir_ / "new-files", dir_ / "new-notes");
    auto answer = rebind(testing::sample_workspace_id(1));
    ASSERT_TRUE(answer) << code(answer);
    // The recovery folder is made when there is something to move into it, not on every rebind.
    EXPECT_FALSE(fs::exists(workspace_folder() / "recovery"));
}

TEST_F(ProjectListTest, ARefusedRebindPutsTheSyncStateBack) {
    save(two_folder_project(), store::MakeActive::Yes);
    store::WorkspaceConfig other = project(2, 7, 12, "octo/two", "octo");
    // Project 2 owns dir_/taken, and the folder chosen below for project 1 lies inside it. Neither
    // path equals the other, so the overlap must be found by containment.
    other.mappings[0].local_root = dir_ / "taken";
    other.local_root = other.mappings[0].local_root;
    save(other);
    testing::write_file(workspace_folder() / "baseline.json", "current");
    testing::write_file(workspace_folder() / "incoming" / "batch-abc123" / "manifest.json", "[]");
    choose(dir_ / "taken" / "inside", dir_ / "new-notes");

    EXPECT_EQ(code(rebind(testing::sample_workspace_id(1))), "folder_mapping_overlaps_project");
    EXPECT_EQ(registry().load_workspace(testing::sample_workspace_id(1)).value(),
              two_folder_project());
    EXPECT_EQ(testing::read_file(workspace_folder() / "baseline.json"), "current");
    EXPECT_TRUE(fs::exists(workspace_folder() / "incoming" / "batch-abc123" / "manifest.json"));
    // fs::is_empty fails on a missing path, so this also shows that recovery/ was created: the
    // state had been moved there before the refusal and was moved back out afterwards.
    EXPECT_TRUE(fs::is_empty(workspace_folder() / "recovery"));
}

TEST_F(ProjectListTest, SyncStateThatIsALinkIsNotMoved) {
    save(two_folder_project(), store::MakeActive::Yes);
    testing::write_file(workspace_folder() / "baseline.json", "current");
    fs::create_directories(dir_ / "elsewhere");
    // The link leads to a real directory, so following it would find nothing wrong. The rebind has
    // to look at the entry itself, and it refuses as a whole: the baseline is in its place and the
    // record is unchanged.
    fs::create_directory_symlink(dir_ / "elsewhere", workspace_folder() / "incoming");
    choose(dir_ / "new-files", dir_ / "new-notes");
    EXPECT_EQ(code(rebind(testing::sample_workspace_id(1))), "rebind_state_unavailable");
    EXPECT_EQ(testing::read_file(workspace_folder() / "baseline.json"), "current");
    EXPECT_EQ(registry().load_workspace(testing::sample_workspace_id(1)).value(),
              two_folder_project());
}

}  // namespace
}  // namespace kestravon::setup
