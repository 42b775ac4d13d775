/*
 * Checks the commands that open a configured project's repository page, one of its mapped folders
 * or its staged incoming folder. Each command finds the project through the registry, works out an
 * address or path, and hands it to an opener, here a fake that records what it was given and can
 * be told to fail. The tests therefore tell apart two kinds of refusal: those decided before the
 * opener is asked, which leave its records untouched, and those the opener itself causes.
 */
#include "kestravon/setup/project_places.h"

#include <gtest/gtest.h>

#include <string>

#include "kestravon/testing/fake_facilities.h"
#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;

class ProjectPlacesTest : public SetupTest, public ::testing::Test {
  protected:
    fs::path incoming(int n = 1) const {
        return data_root() / "workspaces" / testing::sample_workspace_id(n) / "incoming";
    }
    testing::FakeOpener opener_;
};

// Covers both ways of naming a project, the active one through std::nullopt and one by id. An
// empty registry must stop both before the opener is reached.
TEST_F(ProjectPlacesTest, WithoutAProjectNothingOpens) {
    EXPECT_EQ(code(open_configured_repository(*runtime_, opener_, std::nullopt)),
              "workspace_not_configured");
    EXPECT_EQ(code(open_configured_mapping(*runtime_, opener_, std::nullopt, "files")),
              "workspace_not_configured");
    EXPECT_EQ(code(open_staged_incoming(*runtime_, opener_, testing::sample_workspace_id(1))),
              "workspace_not_configured");
    EXPECT_TRUE(opener_.urls.empty() && opener_.paths.empty());
}

TEST_F(ProjectPlacesTest, TheRepositoryPageJoinsTheWebBaseWithOneSlash) {
    save(project(1, 7, 11, "octo/notes", "octo"), store::MakeActive::Yes);
    ASSERT_TRUE(open_configured_repository(*runtime_, opener_, std::nullopt));
    ASSERT_EQ(opener_.urls.size(), 1U);
    // The hub's base already ends with a slash, while the changed base below does not. Both must
    // give exactly one slash before "octo/notes".
    EXPECT_EQ(opener_.urls[0], hub_->base() + "octo/notes");  // the base ends with "/"
    github_settings::GitHubSettings production = github_settings::GitHubSettings::production();
    EXPECT_EQ(repository_web_address(production, "octo/notes"), "https://github.com/octo/notes");
    production.web_base = "https://github.example";
    EXPECT_EQ(repository_web_address(production, "octo/notes"),
              "https://github.example/octo/notes");
    // Set last, because a failing opener would hide the address checks. The project is now named
    // by id, which takes the other route to the same record.
    opener_.fail = true;
    EXPECT_EQ(code(open_configured_repository(*runtime_, opener_, testing::sample_workspace_id(1))),
              "configured_repository_open_failed");
}

TEST_F(ProjectPlacesTest, AMappingOpensOnlyWhenItsFolderIsThere) {
    store::WorkspaceConfig c = project(1, 7, 11, "octo/notes", "octo");
    // The folder is configured but not created yet, so the first attempt finds the mapping and
    // fails on the missing folder.
    c.mappings[0].local_root = dir_ / "files";
    c.local_root = c.mappings[0].local_root;
    save(c, store::MakeActive::Yes);
    EXPECT_EQ(code(open_configured_mapping(*runtime_, opener_, std::nullopt, "files")),
              "configured_mapping_unavailable");
    fs::create_directories(dir_ / "files");
    // The folder exists by now, so only the id can be at fault: mapping ids are compared with
    // their letter case.
    EXPECT_EQ(code(open_configured_mapping(*runtime_, opener_, std::nullopt, "FILES")),
              "configured_mapping_not_found");
    ASSERT_TRUE(open_configured_mapping(*runtime_, opener_, std::nullopt, "files"));
    // One entry in all, so neither of the two refused attempts above got as far as the opener.
    EXPECT_EQ(opener_.paths, std::vector<fs::path>{dir_ / "files"});
    opener_.fail = true;
    EXPECT_EQ(code(open_configured_mapping(*runtime_, opener_, std::nullopt, "files")),
              "configured_mapping_open_failed");
}

TEST_F(ProjectPlacesTest, ARemoteOnlyProjectHasNoMappingToOpen) {
    store::WorkspaceConfig c = project(1, 7, 11, "octo/notes", "octo");
    c.sync_mode = store::WorkspaceSyncMode::RemoteOnly;
    c.mappings.clear();
    // The project does have a local root of its own, but with no mappings there is nothing that a
    // mapping id could name.
    c.local_root = data_root() / "workspaces" / c.workspace_id / "repo";
    save(c, store::MakeActive::Yes);
    EXPECT_EQ(code(open_configured_mapping(*runtime_, opener_, std::nullopt, "project-files")),
              "configured_mapping_not_found");
}

TEST_F(ProjectPlacesTest, TheStagedIncomingFolderMustBeARealFolder) {
    save(project(1, 7, 11, "octo/notes", "octo"), store::MakeActive::Yes);
    const std::string id = testing::sample_workspace_id(1);
    EXPECT_EQ(code(open_staged_incoming(*runtime_, opener_, id)), "incoming_unavailable");
    fs::create_directories(dir_ / "elsewhere");
    // A link to a real directory is refused with the same code as a missing folder, so the path
    // must be examined without following it.
    fs::create_directory_symlink(dir_ / "elsewhere", incoming());
    EXPECT_EQ(code(open_staged_incoming(*runtime_, opener_, id)), "incoming_unavailable");
    // Removes the link and not the directory it points to, which frees the name for a real folder.
    fs::remove(incoming());
    fs::create_directories(incoming() / "batch-abc123");
    ASSERT_TRUE(open_staged_incoming(*runtime_, opener_, id));
    EXPECT_EQ(opener_.paths, std::vector<fs::path>{incoming()});
    opener_.fail = true;
    EXPECT_EQ(code(open_staged_incoming(*runtime_, opener_, id)), "incoming_open_failed");
}

}  // namespace
}  // namespace kestravon::setup
