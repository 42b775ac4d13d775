/*
 * Checks reading a project's root documents and saving its readme through the commands, which add
 * project lookup and the sync gate to the work of project_docs. Files are written straight into
 * the worktree, then the answer and the file on disk are both compared. Saving needs the gate and
 * reading does not. A refused save must leave the old readme in place.
 */
#include "kestravon/project_commands/project_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project_commands_test_support.h"

namespace kestravon::project_commands {
namespace {

namespace fs = std::filesystem;

class ProjectDocumentsTest : public ProjectCommandsTest {
  protected:
    // Without an id the active project is meant. The contents are captured by reference, which
    // holds because io_.run hands back the result before this method returns.
    command_result::CommandResult save_readme(std::string contents,
                                              std::optional<std::string> id = std::nullopt) {
        return io_.run([&]() { return save_project_readme(*runtime_, id, contents); });
    }
};

TEST_F(ProjectDocumentsTest, WithoutAProjectBothAnswerWorkspaceNotConfiguredAndTheGateIsFree) {
    EXPECT_EQ(project_documents(*runtime_, std::nullopt).error().code, "workspace_not_configured");
    EXPECT_EQ(save_readme("text").error().code, "workspace_not_configured");
    // The refused save above must not keep the gate, or every later save would answer
    // sync_in_progress.
    EXPECT_TRUE(runtime_->try_sync_gate().has_value());
    add_project();
    // An id that matches no project is refused; the active project does not step in for it.
    EXPECT_EQ(project_documents(*runtime_, testing::sample_workspace_id(9)).error().code,
              "workspace_not_configured");
}

TEST_F(ProjectDocumentsTest, TheReadmeSaveTable) {
    const auto project = add_project();
    const fs::path readme = worktree(project) / "README.md";
    // The cases below share this one file and run in order. The refused ones come first and expect
    // this text to survive, so a saving case must not be moved ahead of them.
    testing::write_file(readme, "before\n");

    struct Case {
        std::string name;
        std::string contents;
        std::string code;    // empty: saved
        std::string stored;  // the file afterwards
    };
    const std::string marker = "<!-- kestravon-project-readme:v1 -->";
    // The cap is 131072 bytes and counts the final line end: 131071 letters plus a line end just
    // fit, while 131072 letters without one would be stored as 131073. The NUL case passes its
    // length of 3, since the literal would otherwise end at the NUL.
    const std::vector<Case> cases = {
        {"blank", "  \n\r\n \t", "project_document_empty", "before\n"},
        {"only the marker", "  " + marker + " \n", "project_document_empty", "before\n"},
        {"a NUL byte", std::string("a\0b", 3), "project_document_invalid", "before\n"},
        {"over the cap", std::string(131073, 'a'), "project_document_invalid", "before\n"},
        // Its stored form, with the final line end, would be over the cap.
        {"the cap without a line end", std::string(131072, 'a'), "project_document_invalid",
         "before\n"},
        {"the cap with its line end", std::string(131071, 'a') + "\n", "",
         std::string(131071, 'a') + "\n"},
        {"line ends and markers", "one\r\ntwo\r" + marker + "\nthree", "", "one\ntwo\nthree\n"},
        {"surrounding white space", "\n\n  # Title\n\n", "", "# Title\n"},
    };
    for (const Case& c : cases) {
        auto answer = save_readme(c.contents);
        if (c.code.empty()) {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().code;
            const auto& view = (*answer)["readme"];
            EXPECT_EQ(view["content"], c.stored) << c.name;
            EXPECT_EQ(view["exists"], true);
            EXPECT_EQ(view["managed"], false);
            EXPECT_EQ(view["editable"], true);
            EXPECT_EQ((*answer)["projectName"], "notes");
        } else {
            ASSERT_FALSE(answer.has_value()) << c.name;
            EXPECT_EQ(answer.error().code, c.code) << c.name;
        }
        EXPECT_EQ(testing::read_file(readme), c.stored) << c.name;
        // Whatever the save did, the documents must still load; a stored readme over the cap would
        // fail here.
        EXPECT_TRUE(project_documents(*runtime_, std::nullopt).has_value()) << c.name;
    }
}

TEST_F(ProjectDocumentsTest, WhileTheGateIsHeldTheSaveIsRefusedAndTouchesNothing) {
    const auto project = add_project();
    const fs::path readme = worktree(project) / "README.md";
    testing::write_file(readme, "kept\n");
    auto gate = runtime_->try_sync_gate();
    ASSERT_TRUE(gate.has_value());
    // Empty text would be refused for its own sake, so getting sync_in_progress for it shows the
    // gate is tried before the text is examined.
    for (const std::string& text : {std::string("new text"), std::string()}) {
        auto answer = save_readme(text, project.workspace_id);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, "sync_in_progress");
        EXPECT_EQ(testing::read_file(readme), "kept\n");
    }
    // Reading takes no gate.
    auto view = project_documents(*runtime_, project.workspace_id);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ((*view)["readme"]["content"], "kept\n");
}

TEST_F(ProjectDocumentsTest, DocumentsAreReadFromTheWorktreeRootWithTheirCodes) {
    const auto project = add_project();
    const fs::path root = worktree(project);
    testing::write_file(root / "AGENTS.md", "agents\n<!-- kestravon-agents:v1 -->\n");

    auto view = project_documents(*runtime_, std::nullopt);
    ASSERT_TRUE(view.has_value());
    // A missing document is no error: it is shown as not existing, with empty content.
    EXPECT_EQ((*view)["readme"]["exists"], false);
    EXPECT_EQ((*view)["readme"]["content"], "");
    EXPECT_EQ((*view)["agents"]["exists"], true);
    EXPECT_EQ((*view)["contextIndex"]["exists"], false);

    // The target is a valid document in the same folder, so it is the link itself that is refused.
    fs::create_symlink(root / "AGENTS.md", root / "README.md");
    EXPECT_EQ(project_documents(*runtime_, std::nullopt).error().code, "project_document_unsafe");
    // The link has to go first, because the readme is read before PROJECT.yaml and its error would
    // hide the next one.
    fs::remove(root / "README.md");
    // The byte 0xff cannot occur in UTF-8. One bad document refuses the whole answer, not just its
    // own part.
    testing::write_file(root / "PROJECT.yaml", "name: \xff\n");
    EXPECT_EQ(project_documents(*runtime_, std::nullopt).error().code, "project_document_invalid");
}

TEST_F(ProjectDocumentsTest, ARemoteOnlyProjectReadsTheSameFourPaths) {
    auto record =
        store::WorkspaceConfig::new_remote_only("octo", 0, 13, "octo/renamed", data_root());
    ASSERT_TRUE(record.has_value());
    save(*record, store::MakeActive::Yes);
    testing::write_file(worktree(*record) / "README.md", "remote\n");
    auto view = project_documents(*runtime_, std::nullopt);
    ASSERT_TRUE(view.has_value());
    // The name shown is the part of octo/renamed after the slash.
    EXPECT_EQ((*view)["projectName"], "renamed");
    EXPECT_EQ((*view)["readme"]["content"], "remote\n");
    EXPECT_EQ((*view)["agents"]["exists"], false);
}

}  // namespace
}  // namespace kestravon::project_commands
