/*
 * Exercises saving, removing, opening and folder picking for a project's linked sources, plus the
 * two pure helpers that number sources and parse their kind. The fixture stores two projects and
 * makes the first one active; a command given no workspace id works on the active project. Where a
 * test checks a change, it loads the project from the registry again, so it sees what was stored
 * and not just what the command answered. Refusals are compared by their error code.
 */
#include "kestravon/setup/linked_sources.h"

#include <gtest/gtest.h>

#include <string>

#include "kestravon/setup/project_places.h"
#include "kestravon/testing/fake_facilities.h"
#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;
using store::LinkedSource;
using store::LinkedSourceKind;

// Numbering looks at ids alone, so the other fields are just valid filler.
LinkedSource source(std::string id, std::optional<std::string> url = "https://wiki.example/a",
                    std::optional<fs::path> root = std::nullopt) {
    return LinkedSource{std::move(id),  LinkedSourceKind::Website, "Wiki",
                        std::move(url), std::move(root),           std::nullopt};
}

// Gaps are filled before the sequence grows: with 1 and 3 taken the answer is 2. Ids compare by
// exact case, so "Source-1" does not occupy "source-1".
TEST(NextLinkedSourceId, TakesTheFirstFreeNumber) {
    EXPECT_EQ(next_linked_source_id({}), "source-1");
    EXPECT_EQ(next_linked_source_id({source("source-1"), source("source-3")}), "source-2");
    EXPECT_EQ(next_linked_source_id({source("Source-1"), source("other")}), "source-1");
    // A full run from 1 to 64 shows that the search does not stop at 64 but goes on to 65.
    std::vector<LinkedSource> full;
    for (int n = 1; n <= 64; ++n) {
        full.push_back(source("source-" + std::to_string(n)));
    }
    EXPECT_EQ(next_linked_source_id(full), "source-65");
}

TEST(ParseLinkedSourceKind, AcceptsOnlyTheStoredTexts) {
    EXPECT_EQ(parse_linked_source_kind("git_repository"), LinkedSourceKind::GitRepository);
    EXPECT_EQ(parse_linked_source_kind("local_directory"), LinkedSourceKind::LocalDirectory);
    EXPECT_EQ(parse_linked_source_kind("feishu_document"), LinkedSourceKind::FeishuDocument);
    EXPECT_EQ(parse_linked_source_kind("website"), LinkedSourceKind::Website);
    EXPECT_EQ(parse_linked_source_kind("other"), LinkedSourceKind::Other);
    // Parsing neither folds case nor trims, so a near miss gives no kind instead of falling back
    // to Other.
    EXPECT_EQ(parse_linked_source_kind("Website"), std::nullopt);
    EXPECT_EQ(parse_linked_source_kind(" website"), std::nullopt);
}

// Project 1 is active when a test starts, and project 2 exists so that tests can name a project
// that is not. Neither has linked sources yet, so the first save without an id yields "source-1"
// in either of them.
class LinkedSourcesTest : public SetupTest, public ::testing::Test {
  protected:
    LinkedSourcesTest() {
        save(project(1, 7, 11, "octo/notes", "octo"), store::MakeActive::Yes);
        save(project(2, 7, 12, "octo/two", "octo"));
    }
    CommandResult save_source(LinkedSourceInput input) {
        return io_.run([&] { return save_linked_source(*runtime_, input); });
    }
    CommandResult remove_source(std::optional<std::string> workspace, std::string id) {
        return io_.run([&] { return remove_linked_source(*runtime_, workspace, id); });
    }
    // Loads from the registry on each call, so a result taken before a command does not show that
    // command's change.
    std::vector<LinkedSource> sources(int n = 1) const {
        return registry().load_workspace(testing::sample_workspace_id(n)).value().linked_sources;
    }
    std::string active_id() const {
        return registry().load_or_migrate().value().active_workspace_id.value_or("");
    }
    // The smallest input that saves: an https url and no folder. Leaving the id out makes the save
    // append under the next free number; giving one makes it replace a source with that id, or
    // append if there is none.
    static LinkedSourceInput website(std::optional<std::string> id = std::nullopt) {
        LinkedSourceInput input;
        input.source_id = std::move(id);
        input.kind = "website";
        input.name = "Wiki";
        input.url = "https://wiki.example/a";
        return input;
    }
};

// Two saves without an id give source-1 and source-2, then "handbook" is appended under its own
// name. Saving source-1 again must change index 0 and leave the count at three, so the order in
// the list survives an edit.
TEST_F(LinkedSourcesTest, SavesAppendReplaceInPlaceAndChecksEachArgument) {
    ASSERT_TRUE(save_source(website()));
    ASSERT_TRUE(save_source(website()));
    LinkedSourceInput named = website("handbook");
    named.name = "Handbook";
    named.role = "   ";
    ASSERT_TRUE(save_source(named));
    LinkedSourceInput replacement = website("source-1");
    replacement.kind = "other";
    replacement.name = " Renamed ";
    replacement.role = " reference ";
    auto answer = save_source(replacement);
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ((*answer)["linkedSources"].size(), 3U);

    const auto stored = sources();
    ASSERT_EQ(stored.size(), 3U);
    EXPECT_EQ(stored[0].id, "source-1");
    EXPECT_EQ(stored[0].kind, LinkedSourceKind::Other);
    EXPECT_EQ(stored[0].name, " Renamed ");    // passed as received
    EXPECT_EQ(stored[0].role, " reference ");  // not trimmed either
    EXPECT_EQ(stored[1].id, "source-2");
    EXPECT_EQ(stored[2].id, "handbook");
    EXPECT_EQ(stored[2].role, std::nullopt);  // blank counts as absent

    struct Case {
        LinkedSourceInput input;
        std::string code;
    };
    // Each input below differs from an accepted one in a single field, so the code can only come
    // from that field. A bad kind has its own code; a bad id, a blank url and a plain http url
    // share one.
    LinkedSourceInput upper = website("Source-9");
    LinkedSourceInput capital = website();
    capital.kind = "Website";
    LinkedSourceInput blank_url = website();
    blank_url.url = "   ";
    LinkedSourceInput plain_http = website();
    plain_http.url = "http://wiki.example/a";
    const Case refused[] = {
        {upper, "linked_source_invalid"},
        {capital, "linked_source_kind_invalid"},
        {blank_url, "linked_source_invalid"},
        {plain_http, "linked_source_invalid"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(code(save_source(c.input)), c.code);
    }
    // Still the three sources from above: a refused save leaves the stored list alone.
    EXPECT_EQ(sources().size(), 3U);
}

// The folder goes in as clone/sub/.. and must come out as clone, so the stored root is the
// resolved path and not the text that was passed.
TEST_F(LinkedSourcesTest, ALocalRootIsCheckedAndStoredCanonical) {
    fs::create_directories(dir_ / "clone" / "sub");
    fs::create_directory_symlink(dir_ / "clone", dir_ / "link");
    testing::write_file(dir_ / "file.txt", "x");
    LinkedSourceInput folder = website();
    folder.url.reset();
    folder.kind = "git_repository";
    folder.local_root = (dir_ / "clone" / "sub" / "..").string();
    auto saved = save_source(folder);
    ASSERT_TRUE(saved) << code(saved);
    EXPECT_EQ(sources()[0].local_root, fs::canonical(dir_ / "clone"));

    for (const fs::path& refused :
         {dir_ / "link", dir_ / "file.txt", dir_ / "home", data_root() / "inside"}) {
        // The folder inside the data root has to exist, or its refusal could be put down to a
        // missing directory. Creating it again on each pass does no harm.
        fs::create_directories(data_root() / "inside");
        folder.local_root = refused.string();
        EXPECT_EQ(code(save_source(folder)), "linked_source_folder_invalid") << refused;
    }
    // Blank means none: without a url the source has nothing left.
    folder.local_root = "  ";
    EXPECT_EQ(code(save_source(folder)), "linked_source_invalid");
}

// Source numbers are counted per project, which is why the first save into project 2 is
// "source-1". Project 1 is made active again before the removal, so the last check proves that
// removing switches the project too, not just saving.
TEST_F(LinkedSourcesTest, ChangingAnotherProjectsSourcesMakesItActive) {
    LinkedSourceInput input = website();
    input.workspace_id = testing::sample_workspace_id(2);
    ASSERT_TRUE(save_source(input));
    EXPECT_EQ(active_id(), testing::sample_workspace_id(2));
    EXPECT_EQ(sources(2).size(), 1U);

    ASSERT_TRUE(registry().set_active(testing::sample_workspace_id(1)));
    auto removed = remove_source(testing::sample_workspace_id(2), "source-1");
    ASSERT_TRUE(removed) << code(removed);
    EXPECT_TRUE(sources(2).empty());
    EXPECT_EQ(active_id(), testing::sample_workspace_id(2));
}

TEST_F(LinkedSourcesTest, RemovalOfAnUnknownIdWritesNothing) {
    ASSERT_TRUE(save_source(website()));
    const fs::path record =
        data_root() / "workspaces" / testing::sample_workspace_id(1) / "workspace.json";
    // The write time would also reveal a rewrite with the same content, which comparing the lists
    // would miss.
    const auto before = fs::last_write_time(record);
    EXPECT_EQ(code(remove_source(std::nullopt, "source-2")), "linked_source_not_found");
    EXPECT_EQ(code(remove_source(std::nullopt, "SOURCE-1")), "linked_source_not_found");
    EXPECT_EQ(fs::last_write_time(record), before);
    EXPECT_EQ(code(remove_source(testing::sample_workspace_id(9), "source-1")),
              "workspace_not_configured");
}

// No source is stored here, yet the removal answers "sync_in_progress" and not
// "linked_source_not_found": the gate is checked before the id is looked up. The gate stays held
// until the local variable goes out of scope.
TEST_F(LinkedSourcesTest, BothChangesRefuseWhileTheGateIsHeld) {
    auto gate = runtime_->try_sync_gate();
    ASSERT_TRUE(gate);
    EXPECT_EQ(code(save_source(website())), "sync_in_progress");
    EXPECT_EQ(code(remove_source(std::nullopt, "source-1")), "sync_in_progress");
}

// source-1 has a folder and an address, source-2 a folder only. Deleting the shared folder
// therefore sends source-1 to its url and leaves source-2 with nothing to open, which is a
// different code from the unknown source-3.
TEST_F(LinkedSourcesTest, OpeningPrefersAnExistingFolderAndFallsBackToTheAddress) {
    fs::create_directories(dir_ / "clone");
    LinkedSourceInput both = website();
    both.local_root = (dir_ / "clone").string();
    ASSERT_TRUE(save_source(both));
    LinkedSourceInput folder_only = website();
    folder_only.url.reset();
    folder_only.local_root = (dir_ / "clone").string();
    ASSERT_TRUE(save_source(folder_only));

    testing::FakeOpener opener;
    EXPECT_TRUE(open_linked_source(*runtime_, opener, std::nullopt, "source-1"));
    // Checked before the folder is deleted, since fs::canonical fails on a path that does not
    // exist.
    EXPECT_EQ(opener.paths, std::vector<fs::path>{fs::canonical(dir_ / "clone")});
    fs::remove(dir_ / "clone");
    EXPECT_TRUE(open_linked_source(*runtime_, opener, std::nullopt, "source-1"));
    EXPECT_EQ(opener.urls, std::vector<std::string>{"https://wiki.example/a"});
    EXPECT_EQ(code(open_linked_source(*runtime_, opener, std::nullopt, "source-2")),
              "linked_source_unavailable");
    EXPECT_EQ(code(open_linked_source(*runtime_, opener, std::nullopt, "source-3")),
              "linked_source_not_found");
    opener.fail = true;
    EXPECT_EQ(code(open_linked_source(*runtime_, opener, std::nullopt, "source-1")),
              "linked_source_open_failed");
}

TEST_F(LinkedSourcesTest, ChoosingAFolderChecksItAndKeepsNothing) {
    fs::create_directories(dir_ / "clone");
    testing::FakeFolderPicker picker;
    // One answer for each of the three calls below, used in order; nullopt stands for a cancelled
    // dialog, which gives a null result and not an error.
    picker.answers = {dir_ / "clone", std::nullopt, dir_ / "home"};
    auto chosen = choose_linked_source_folder(*runtime_, picker);
    ASSERT_TRUE(chosen) << code(chosen);
    EXPECT_EQ((*chosen)["path"], fs::canonical(dir_ / "clone").string());
    EXPECT_EQ((*chosen)["empty"], true);
    EXPECT_TRUE(choose_linked_source_folder(*runtime_, picker)->is_null());
    fs::create_directories(dir_ / "home");
    EXPECT_EQ(code(choose_linked_source_folder(*runtime_, picker)), "folder_selection_rejected");
    EXPECT_EQ(picker.titles[0], "选择关联目录或 Git 工作区");
    // The picked path is only returned. It must not land in the setup selection, where it would
    // count as the shared folder of a project being created.
    EXPECT_FALSE((**runtime_->selection().lock()).shared_folder);
}

}  // namespace
}  // namespace kestravon::setup
