/*
 * Checks cloud_tree and cloud_file, each run through io_.run against a hub whose repositories are
 * filled by git pushes. No project id is passed, so both commands work on the active project. The
 * tests fix the order of the refusals: no project first, then no usable token, then bad arguments.
 * They also show that reading needs no sync gate.
 */
#include "kestravon/project_commands/cloud_browsing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project_commands_test_support.h"

namespace kestravon::project_commands {
namespace {

class CloudBrowsingTest : public ProjectCommandsTest {
  protected:
    command_result::CommandResult tree() {
        return io_.run([this]() { return cloud_tree(*runtime_, std::nullopt); });
    }
    command_result::CommandResult file(std::string path, std::string revision) {
        return io_.run([&]() { return cloud_file(*runtime_, std::nullopt, path, revision); });
    }
};

TEST_F(CloudBrowsingTest, WithoutAProjectNothingIsAsked) {
    sign_in();
    EXPECT_EQ(tree().error().code, "workspace_not_configured");
    EXPECT_EQ(file("a.md", std::string(40, 'a')).error().code, "workspace_not_configured");
    EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(CloudBrowsingTest, TheTokenIsObtainedBeforeTheArgumentsAreChecked) {
    add_project();
    // The path climbs upwards and the revision is too short, yet the missing sign-in is what gets
    // reported.
    EXPECT_EQ(file("../bad", "short").error().code, "github_connection_failed");
    EXPECT_EQ(tree().error().code, "github_connection_failed");

    sign_in();
    push_files("octo/notes", {{"project-files/a.md", "a\n"}});
    // 39 characters is one short of a full commit id. The zero count below shows the refusal came
    // before any repository request.
    EXPECT_EQ(file("project-files/a.md", std::string(39, 'a')).error().code, "cloud_path_invalid");
    EXPECT_EQ(repository_requests(), 0U);
}

TEST_F(CloudBrowsingTest, TreeAndFileAreReadWhileTheGateIsHeld) {
    add_project();
    sign_in();
    const std::string head = push_files(
        "octo/notes", {{"project-files/a.md", "# A\n"}, {"project-knowledge/n.md", "n\n"}});
    // Held in this local until the test ends, so both reads below run with the gate taken.
    auto gate = runtime_->try_sync_gate();
    ASSERT_TRUE(gate.has_value());

    auto listed = tree();
    ASSERT_TRUE(listed.has_value()) << listed.error().code;
    EXPECT_EQ((*listed)["revision"], head);
    std::vector<std::string> paths;
    for (const auto& entry : (*listed)["entries"]) {
        paths.push_back(entry["path"]);
    }
    // Two pushed files give four entries, because each parent folder is an entry too; the folders
    // come first.
    EXPECT_EQ(paths, (std::vector<std::string>{"project-files", "project-knowledge",
                                               "project-files/a.md", "project-knowledge/n.md"}));

    auto read = file("project-files/a.md", head);
    ASSERT_TRUE(read.has_value()) << read.error().code;
    EXPECT_EQ((*read)["path"], "project-files/a.md");
    EXPECT_EQ(file("project-files/missing.md", head).error().code, "cloud_file_not_found");
}

TEST_F(CloudBrowsingTest, ARemoteOnlyProjectIsBrowsedLikeAnyOther) {
    auto record =
        store::WorkspaceConfig::new_remote_only("octo", 0, 13, "octo/renamed", data_root());
    ASSERT_TRUE(record.has_value());
    save(*record, store::MakeActive::Yes);
    sign_in();
    push_files("octo/renamed", {{"a.md", "a\n"}});
    auto listed = tree();
    ASSERT_TRUE(listed.has_value()) << listed.error().code;
    // A file at the repository root has no parent folder, so it is the only entry.
    EXPECT_EQ((*listed)["entries"].size(), 1U);
}

TEST_F(CloudBrowsingTest, ARefusedTokenIsTheCloudsOwnCode) {
    add_project();
    sign_in();
    push_files("octo/notes", {{"a.md", "a\n"}});
    auto account = hub_->account();
    // Emptying the hub's list after the sign-in leaves this device holding a token the hub no
    // longer accepts.
    account["access_tokens"] = nlohmann::json::array();
    hub_->write_account(account);
    EXPECT_EQ(tree().error().code, "cloud_reauthorization_required");
}

}  // namespace
}  // namespace kestravon::project_commands
