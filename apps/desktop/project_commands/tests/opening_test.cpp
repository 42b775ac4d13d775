/*
 * Checks the commands that hand something to the desktop: a cloud page to the browser, a local
 * copy to its application or the file manager, the file behind a sync issue, and the tray label.
 * Fake openers, revealers and a fake tray record what they receive, so each test compares both the
 * answer and the side effect. A refused command must leave those records unchanged. The local copy
 * cases resolve repository paths through the mappings of the active project.
 */
#include "kestravon/project_commands/opening.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kestravon/testing/fake_facilities.h"
#include "project_commands_test_support.h"

namespace kestravon::project_commands {
namespace {

namespace fs = std::filesystem;

// Exactly 40 hexadecimal characters; cutting one off below makes it invalid.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

class OpeningTest : public ProjectCommandsTest {
  protected:
    command_result::CommandResult open_local(std::string_view path) {
        return open_local_cloud_file(*runtime_, opener_, revealer_, std::nullopt, path);
    }
    testing::FakeOpener opener_;
    testing::FakeRevealer revealer_;
};

TEST_F(OpeningTest, TheCloudPageOpensWithoutASignIn) {
    // Path and revision are both valid here, so the missing project is the only reason to refuse.
    EXPECT_EQ(open_cloud_file(*runtime_, opener_, std::nullopt, "a.md", kRevision).error().code,
              "workspace_not_configured");
    add_project();
    auto opened =
        open_cloud_file(*runtime_, opener_, std::nullopt, "project-files/a b.md", kRevision);
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    EXPECT_TRUE(opened->is_null());
    ASSERT_EQ(opener_.urls.size(), 1U);
    // The space becomes %20 while the slashes between folders stay as they are.
    EXPECT_EQ(opener_.urls[0],
              hub_->base() + "octo/notes/blob/" + kRevision + "/project-files/a%20b.md");

    const auto short_revision = kRevision.substr(0, 39);
    EXPECT_EQ(
        open_cloud_file(*runtime_, opener_, std::nullopt, "project-files/a.md", short_revision)
            .error()
            .code,
        "cloud_path_invalid");
    // Still the one address from the first call, so the refused revision never reached the opener.
    EXPECT_EQ(opener_.urls.size(), 1U);
    // The address is built without asking the hub, which is why no sign-in is needed.
    EXPECT_EQ(hub_->requests().size(), 0U);
}

TEST_F(OpeningTest, TheLocalCopyTable) {
    add_project();
    testing::write_file(files_ / "a.md", "a\n");
    testing::write_file(files_ / "sub" / "b.md", "b\n");
    testing::write_file(knowledge_ / "note.md", "n\n");
    // Lies outside both mapped folders, so a link to it leads out of the mapping. The second link
    // stays inside and resolves to a.md.
    testing::write_file(dir_ / "outside.md", "secret\n");
    fs::create_symlink(dir_ / "outside.md", files_ / "link-out.md");
    fs::create_symlink(files_ / "a.md", files_ / "link-in.md");
    testing::write_file(files_ / "tool.sh", "#!/bin/sh\necho hi\n");
    testing::write_file(files_ / "start.desktop", "[Desktop Entry]\nType=Application\n");
    testing::write_file(files_ / "run.md", "text\n");
    // Only the execute permission sets this file apart from a.md, and it is enough to have it
    // revealed instead of opened.
    ASSERT_EQ(::chmod((files_ / "run.md").c_str(), 0755), 0);

    struct Case {
        std::string path;
        std::string code;     // empty: answered
        bool answer = false;  // the boolean answered
        fs::path opened;      // the file the opener got, if any
        fs::path revealed;    // the file the revealer got, if any
    };
    // Three kinds of answer are kept apart. True means the file was opened, or only revealed when
    // it is a script, a launcher or executable. False means there is no local copy: the file is
    // missing, or no mapping holds the path, as with project-filesx, which merely begins with the
    // same letters. An error means the path is malformed, leaves the mapping, or names a folder.
    // Empty and dot parts are tolerated further down, so sub//./b.md is sub/b.md, but directly
    // after the mapped folder they are refused.
    const std::vector<Case> cases = {
        {"project-files/a.md", "", true, files_ / "a.md", {}},
        {"project-files/sub//./b.md", "", true, files_ / "sub" / "b.md", {}},
        {"project-knowledge/note.md", "", true, knowledge_ / "note.md", {}},
        {"project-files/link-in.md", "", true, files_ / "a.md", {}},
        {"project-files/missing.md", "", false, {}, {}},
        {"project-files", "", false, {}, {}},
        {"project-filesx/a.md", "", false, {}, {}},
        {"elsewhere/a.md", "", false, {}, {}},
        {"project-files/", "cloud_path_invalid", false, {}, {}},
        {"project-files//a.md", "cloud_path_invalid", false, {}, {}},
        {"project-files/./a.md", "cloud_path_invalid", false, {}, {}},
        {"project-files/sub/../a.md", "cloud_path_invalid", false, {}, {}},
        {"project-files/../Knowledge/note.md", "cloud_path_invalid", false, {}, {}},
        {"project-files/link-out.md", "cloud_path_invalid", false, {}, {}},
        {"project-files/sub", "cloud_path_invalid", false, {}, {}},
        {"project-files/a.md/x", "cloud_local_file_open_failed", false, {}, {}},
        {"project-files/tool.sh", "", true, {}, files_ / "tool.sh"},
        {"project-files/start.desktop", "", true, {}, files_ / "start.desktop"},
        {"project-files/run.md", "", true, {}, files_ / "run.md"},
    };
    for (const Case& c : cases) {
        // The fakes are shared by all cases, so without clearing them a case would see the calls
        // of the one before.
        opener_.paths.clear();
        revealer_.paths.clear();
        auto answer = open_local(c.path);
        if (c.code.empty()) {
            ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error().code;
            EXPECT_EQ(*answer, support::json::Value(c.answer)) << c.path;
        } else {
            ASSERT_FALSE(answer.has_value()) << c.path;
            EXPECT_EQ(answer.error().code, c.code) << c.path;
        }
        // An empty expected path means the opener must not have been called; otherwise it must
        // have been called exactly once, with the resolved file. The revealer is held to the same
        // rule.
        EXPECT_EQ(opener_.paths,
                  c.opened.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{c.opened})
            << c.path;
        EXPECT_EQ(revealer_.paths,
                  c.revealed.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{c.revealed})
            << c.path;
    }

    // The same script was revealed in the table, so the failure comes from the revealer alone.
    revealer_.fail = true;
    EXPECT_EQ(open_local("project-files/tool.sh").error().code, "cloud_local_file_open_failed");
}

TEST_F(OpeningTest, AMappedFolderThatIsNotThereIsUnavailable) {
    add_project();
    // Removing the whole folder differs from a missing file: the first is an error, the second
    // answers false.
    fs::remove_all(knowledge_);
    EXPECT_EQ(open_local("project-knowledge/note.md").error().code,
              "configured_mapping_unavailable");
    // The other mapping is still judged on its own; its folder exists and merely lacks the file.
    EXPECT_EQ(open_local("project-files/a.md"), support::json::Value(false));
}

TEST_F(OpeningTest, AMappingWithoutARepositoryFolderHoldsEveryPath) {
    const fs::path root = dir_ / "home" / "Whole";
    store::WorkspaceConfig c = project(2, 7, 13, "octo/renamed", "octo");
    c.local_root = root;
    // With no repository folder on the mapping, nothing is stripped from a path: docs/a.md is
    // looked up whole below the root.
    c.mappings = {testing::mapping("files", store::WorkspaceMappingKind::SharedFiles, root, "")};
    save(c, store::MakeActive::Yes);
    testing::write_file(root / "docs" / "a.md", "a\n");

    auto answer = open_local("docs/a.md");
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    EXPECT_EQ(*answer, support::json::Value(true));
    EXPECT_EQ(opener_.paths, std::vector<fs::path>{root / "docs" / "a.md"});
    // Every well-formed path belongs to this mapping, so a missing file is the only reason for
    // false here.
    EXPECT_EQ(open_local("docs/b.md"), support::json::Value(false));
    EXPECT_EQ(open_local("../x").error().code, "cloud_path_invalid");
    EXPECT_EQ(open_local("").error().code, "cloud_path_invalid");
}

TEST(RevealSyncIssueFile, OnlyARecordedLocalRegularFileIsRevealed) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "big.bin";
    testing::write_file(file, "x");
    fs::create_symlink(file, dir.path() / "link.bin");
    sync::SyncEnablement enablement;
    testing::FakeRevealer revealer;
    // Replaces the entry of project "p". The lock is released when the lambda returns, before the
    // command under test reads the state.
    auto set_issue = [&](std::optional<fs::path> local) {
        auto snapshot = enablement.snapshot.lock();
        sync::ProjectSyncSnapshot entry;
        entry.issue = sync::SyncIssueSnapshot{"big.bin", "files",          "项目资料",
                                              1,         std::move(local), std::nullopt};
        (*snapshot)->projects["p"] = entry;
    };

    // No entry exists for the project yet.
    EXPECT_EQ(reveal_sync_issue_file(enablement, revealer, "p").error().code,
              "sync_issue_file_unavailable");
    // An issue may be recorded without a local file; that answers the same code as no entry at
    // all.
    set_issue(std::nullopt);
    EXPECT_EQ(reveal_sync_issue_file(enablement, revealer, "p").error().code,
              "sync_issue_file_unavailable");
    // A link is refused even though its target is a regular file, as are a folder and a path that
    // does not exist.
    for (const fs::path& unusable : {dir.path() / "link.bin", dir.path(), dir.path() / "gone"}) {
        set_issue(unusable);
        EXPECT_EQ(reveal_sync_issue_file(enablement, revealer, "p").error().code,
                  "sync_issue_file_unavailable")
            << unusable;
    }
    set_issue(file);
    // Project ids are compared exactly: "P" does not find the entry of "p", although that entry is
    // now usable.
    EXPECT_EQ(reveal_sync_issue_file(enablement, revealer, "P").error().code,
              "sync_issue_file_unavailable");
    auto revealed = reveal_sync_issue_file(enablement, revealer, "p");
    ASSERT_TRUE(revealed.has_value());
    EXPECT_TRUE(revealed->is_null());
    EXPECT_EQ(revealer.paths, std::vector<fs::path>{file});
    revealer.fail = true;
    EXPECT_EQ(reveal_sync_issue_file(enablement, revealer, "p").error().code,
              "sync_issue_file_open_failed");

    // The exception leaves the block while the lock is held. From then on the state counts as
    // unusable, and the command reports that instead of reading what may be half changed, although
    // the entry for "p" is still recorded.
    try {
        auto held = enablement.snapshot.lock();
        throw std::runtime_error("fails while holding the state");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(reveal_sync_issue_file(enablement, revealer, "p").error().code, "sync_unavailable");
}

TEST(SetTrayStatus, TheLabelFollowsTheProductNameInTitleAndItem) {
    testing::FakeTray tray;
    // The tray icon has to be created first; until then there is nothing to label.
    EXPECT_EQ(set_tray_status(tray, "全部已同步").error().code, "tray_unavailable");
    ASSERT_TRUE(tray.create(kTrayIconId, "Kestravon：正在连接").has_value());
    auto set = set_tray_status(tray, "");
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->is_null());
    // An empty label leaves the product name and its colon standing.
    EXPECT_EQ(tray.texts.at("kestravon-status"), "Kestravon：");
    ASSERT_TRUE(set_tray_status(tray, "需要处理").has_value());
    EXPECT_EQ(tray.texts.at("kestravon-status"), "Kestravon：需要处理");

    // A label is cut to its first 256 characters, never inside one.
    std::string label;
    // This character takes three bytes in UTF-8, so the label is 300 characters and 900 bytes
    // long.
    for (int i = 0; i < 300; ++i) {
        label += "步";
    }
    // 256 such characters are 768 bytes and pass whole; 300 are cut to those 768. With a leading
    // "a" the result is 1 + 255 * 3 = 766 bytes, which a cut at a fixed byte count would miss. The
    // last pair shows that a very long label is cut as well.
    for (const auto& [given, shown] :
         {std::pair{label.substr(0, 256 * 3), label.substr(0, 256 * 3)},
          std::pair{label, label.substr(0, 256 * 3)},
          std::pair{"a" + label, "a" + label.substr(0, 255 * 3)},
          std::pair{std::string(10'000'000, 'x'), std::string(256, 'x')}}) {
        ASSERT_TRUE(set_tray_status(tray, given).has_value());
        EXPECT_EQ(tray.texts.at("kestravon-status"), "Kestravon：" + shown);
    }
}

}  // namespace
}  // namespace kestravon::project_commands
