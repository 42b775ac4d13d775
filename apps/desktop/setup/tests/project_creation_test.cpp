/*
 * Covers creating a project from a GitHub repository: connecting, looking up a public repository,
 * picking the two sync folders and completing the setup. The steps share the runtime's selection,
 * which collects the repositories and folders that completion later uses, so a test has to connect
 * and choose before it can succeed. Repositories are real git repositories behind a fake hub, and
 * the hub's request log shows what was sent and when. Successful setups are checked by loading the
 * stored project again.
 */
#include "kestravon/setup/project_creation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kestravon/setup/connection.h"
#include "kestravon/testing/fake_facilities.h"
#include "kestravon/testing/git_environment.h"
#include "kestravon/testing/shell.h"
#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;
using github_cloud::CloudEntryView;

// Expected values are the files directory, the knowledge directory and whether old and new names
// clash. With project-files and shared-files both present the current name is reported, but the
// result is also marked ambiguous so that a caller can refuse to choose. Each pair is judged
// apart, so a clash in one leaves the other unset.
TEST(RemoteMappingPresence, PrefersTheCurrentNamesAndSeesAmbiguity) {
    auto entries = [](std::vector<std::string> paths) {
        std::vector<CloudEntryView> out;
        for (std::string& p : paths) {
            // Only the path varies; a directory is recognised from the first part of a file's
            // path, without an entry of its own.
            out.push_back(CloudEntryView{std::move(p), "", github_cloud::EntryKind::File, {}, ""});
        }
        return out;
    };
    struct Case {
        std::vector<std::string> paths;
        RemoteMappingPresence presence;
    };
    const Case cases[] = {
        {{}, {std::nullopt, std::nullopt, false}},
        {{"shared-files", "shared-files/a.md", "knowledge-base/b.md"},
         {"shared-files", "knowledge-base", false}},
        {{"project-files/a.md", "project-knowledge"},
         {"project-files", "project-knowledge", false}},
        {{"project-files/a.md", "shared-files/a.md"}, {"project-files", std::nullopt, true}},
        {{"knowledge-base/x", "project-knowledge/y"}, {std::nullopt, "project-knowledge", true}},
        {{"project-files-old/a.md", "Project-Files/a.md", "docs/project-files"},
         {std::nullopt, std::nullopt, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remote_mapping_presence(entries(c.paths)), c.presence);
    }
}

class ProjectCreationTest : public SetupTest, public ::testing::Test {
  protected:
    // Runs the whole sign-in with one scripted "token" reply. The clock moves five seconds between
    // the two commands so that the poll is due. The function returns void because fatal assertions
    // need that, and a failure here leaves this function but not the calling test.
    void connect() {
        script({"token"});
        ASSERT_TRUE(io_.run([this] { return begin_github_connection(*runtime_); }));
        clock_->advance(std::chrono::seconds(5));
        auto connected = io_.run([this] { return poll_github_connection(*runtime_); });
        ASSERT_TRUE(connected) << code(connected);
        ASSERT_EQ((*connected)["status"], "connected");
    }
    // The repository on the hub holding `files` (paths, each with a line of text).
    void publish(const std::string& full_name, const std::vector<std::string>& files) const {
        hub_->create_repository(full_name);
        // No files means a repository without a single commit, which is a case of its own for the
        // setup.
        if (files.empty()) {
            return;
        }
        // The work tree is named after the number of files, so two calls in one test need
        // different counts to get separate trees.
        const fs::path work = dir_ / ("work-" + std::to_string(files.size()));
        fs::create_directories(work);
        std::string script = "git init -q -b main";
        for (const std::string& f : files) {
            testing::write_file(work / f, f + "\n");
        }
        // The commit identity is passed on the command line, so the test does not depend on the
        // git settings of the machine. The && chain stops at the first failing step.
        script +=
            " && git add -A && git -c user.name=t -c user.email=t@example.com commit -qm one"
            " && git push -q " +
            testing::quoted(hub_->bare(full_name)) + " main";
        testing::sh_ok(script, work);
    }
    // Named choices in place of bare booleans, so that a call such as complete(Sync::RemoteOnly)
    // can be read without looking up the parameters.
    enum class Sync { RemoteOnly, LocalDirectories };
    enum class SharedFiles { MustBeEmpty, MayHoldFiles };
    // The repository the hub lists first.
    static constexpr std::int64_t kListedRepository = 11;
    // Permission for existing knowledge files is fixed at false, so a knowledge folder that holds
    // a file leads to the confirmation code.
    CommandResult complete(Sync sync, std::int64_t repository = kListedRepository,
                           SharedFiles shared = SharedFiles::MustBeEmpty) {
        const WorkspaceSetupRequest request{
            .repository_id = repository,
            .local_directory_sync = sync == Sync::LocalDirectories,
            .allow_existing_shared_files = shared == SharedFiles::MayHoldFiles,
            .allow_existing_knowledge_files = false};
        return io_.run(
            [this, request] { return complete_workspace_setup(*runtime_, table_, request); });
    }
    CommandResult choose(std::string kind) {
        return io_.run(
            [this, kind] { return choose_sync_folder(*runtime_, awaited_picker_, kind); });
    }
    CommandResult inspect(std::string name) {
        return io_.run([this, name] { return inspect_public_github_repository(*runtime_, name); });
    }
    // Both folders picked through the command, each empty or holding one file.
    enum class Content { Empty, OneFile };
    // The picker hands out its answers in order, so the shared folder has to be chosen first and
    // the knowledge folder second. Assigning the list also drops answers left over from earlier in
    // the test.
    void choose_folders(Content files = Content::Empty, Content knowledge = Content::Empty) {
        fs::create_directories(dir_ / "files");
        fs::create_directories(dir_ / "notes");
        if (files == Content::OneFile) {
            testing::write_file(dir_ / "files" / "a.md", "mine\n");
        }
        if (knowledge == Content::OneFile) {
            testing::write_file(dir_ / "notes" / "b.md", "mine\n");
        }
        picker_.answers = {dir_ / "files", dir_ / "notes"};
        ASSERT_TRUE(choose("shared_files"));
        ASSERT_TRUE(choose("knowledge_base"));
    }
    // Counts just the calls about a repository, so sign-in traffic does not disturb a before and
    // after comparison.
    std::size_t repository_requests() const {
        std::size_t n = 0;
        for (const auto& r : hub_->requests()) {
            n += std::string(r["path"]).starts_with("/repos/") ? 1U : 0U;
        }
        return n;
    }
    std::vector<std::string> listed() const {
        return registry().load_or_migrate().value().ordered_workspace_ids;
    }
    store::WorkspaceConfig active() const { return registry().active_workspace().value().value(); }

    testing::FakeMountTable table_;
    testing::FakeFolderPicker picker_;
    // Works through picker_, so answers set there during a test reach the command and its titles
    // can be read back. Keep it declared after picker_, so that it is built later and destroyed
    // first.
    AwaitedPicker awaited_picker_{picker_};
};

// Each step clears the one obstacle reported before it, so the next code shows which check
// follows: gate, connection, repository, public access, shared folder, knowledge folder, then
// existing files. Reordering the checks in the command breaks this test even if each still works.
TEST_F(ProjectCreationTest, TheCodesComeInTheirOrderAndNothingIsAskedBeforeTheFolderChecks) {
    {
        // The inner block releases the gate at its end; otherwise the next call would report a
        // running sync again.
        auto gate = runtime_->try_sync_gate();
        ASSERT_TRUE(gate);
        EXPECT_EQ(code(complete(Sync::LocalDirectories)), "sync_in_progress");
    }
    EXPECT_EQ(code(complete(Sync::LocalDirectories)), "github_connection_required");
    connect();
    publish("octo/notes", {"project-files/a.md"});
    hub_->create_repository("public/atlas");
    // This marker file in the bare repository makes the fake hub present it as public.
    testing::write_file(hub_->bare("public/atlas") / "fakehub-public", "");
    auto atlas = inspect("public/atlas");
    ASSERT_TRUE(atlas) << code(atlas);
    const std::int64_t atlas_id = (*atlas)["id"];

    EXPECT_EQ(code(complete(Sync::LocalDirectories, 999)), "repository_selection_invalid");
    EXPECT_EQ(code(complete(Sync::LocalDirectories, atlas_id)), "public_repository_read_only");
    EXPECT_EQ(code(complete(Sync::LocalDirectories)), "shared_folder_selection_required");
    fs::create_directories(dir_ / "files");
    picker_.answers = {dir_ / "files"};
    ASSERT_TRUE(choose("shared_files"));
    EXPECT_EQ(code(complete(Sync::LocalDirectories)), "knowledge_folder_selection_required");
    choose_folders(Content::Empty, Content::OneFile);
    // Taken after the folders are chosen, so the comparison covers only the completion call. An
    // equal count proves that the local confirmation is asked for before the repository is
    // contacted.
    const std::size_t before = repository_requests();
    EXPECT_EQ(code(complete(Sync::LocalDirectories)), "existing_files_confirmation_required");
    EXPECT_EQ(repository_requests(), before);
    EXPECT_TRUE(listed().empty());
}

// Permission for existing shared files gets past the local confirmation, but it does not allow
// merging: a.md in the folder and project-files/a.md in the repository still end in a refusal, and
// no project is listed.
TEST_F(ProjectCreationTest, ARepositoryThatHasTheFilesAlreadyRefusesAFolderThatHasThemToo) {
    connect();
    publish("octo/notes", {"project-files/a.md"});
    choose_folders(Content::OneFile, Content::Empty);
    EXPECT_EQ(code(complete(Sync::LocalDirectories, kListedRepository, SharedFiles::MayHoldFiles)),
              "shared_files_both_sides_have_files");
    EXPECT_TRUE(listed().empty());
}

// The mapping ids use the current names while the remote prefixes keep what the repository has, so
// "project-files" maps to shared-files. Code that needs the remote path must read the prefix and
// not derive it from the id.
TEST_F(ProjectCreationTest, OlderDirectoryNamesAreKeptAndTheSelectionStays) {
    connect();
    publish("octo/notes", {"shared-files/a.md", "knowledge-base/b.md"});
    choose_folders();
    auto answer = complete(Sync::LocalDirectories);
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ((*answer)["configured"], true);
    EXPECT_EQ((*answer)["githubLogin"], "octo");
    const store::WorkspaceConfig saved = active();
    ASSERT_EQ(saved.mappings.size(), 2U);
    EXPECT_EQ(saved.mappings[0].id, "project-files");
    EXPECT_EQ(saved.mappings[0].remote_prefix, "shared-files");
    EXPECT_EQ(saved.mappings[0].local_root, fs::canonical(dir_ / "files"));
    EXPECT_EQ(saved.mappings[1].id, "project-knowledge");
    EXPECT_EQ(saved.mappings[1].remote_prefix, "knowledge-base");
    EXPECT_EQ(saved.repository_full_name, "octo/notes");
    EXPECT_EQ(saved.installation_id, 7);
    EXPECT_TRUE((**runtime_->selection().lock()).shared_folder);

    // The same repository again is refused and the list stays as it is.
    EXPECT_EQ(code(complete(Sync::RemoteOnly)), "repository_already_configured");
    EXPECT_EQ(listed().size(), 1U);
}

TEST_F(ProjectCreationTest, BothLayoutsAtOnceAreAmbiguous) {
    connect();
    publish("octo/notes", {"project-files/a.md", "shared-files/a.md"});
    choose_folders();
    EXPECT_EQ(code(complete(Sync::LocalDirectories)), "repository_layout_ambiguous");
}

// The hub lists repository 11 before it has been created there, so it can be selected but not
// read, and both modes refuse. Once it exists without commits, the folders chosen at the start are
// still selected and the same call succeeds.
TEST_F(ProjectCreationTest, AnEmptyRepositoryGetsTheCurrentNamesAndAMissingOneIsRefused) {
    connect();
    choose_folders();
    EXPECT_EQ(code(complete(Sync::LocalDirectories)),
              "github_preflight_unavailable");  // not on the hub at all
    EXPECT_EQ(code(complete(Sync::RemoteOnly)), "github_preflight_unavailable");
    publish("octo/notes", {});
    auto answer = complete(Sync::LocalDirectories);
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ(active().mappings[0].remote_prefix, "project-files");
    EXPECT_EQ(active().mappings[1].remote_prefix, "project-knowledge");
}

// Look-up ignores case, but the hub's own spelling is what gets stored. Asking twice with
// different spellings must leave one entry with that id. An installation id of 0 marks a
// repository reached without an installation, and it is carried into the saved project.
TEST_F(ProjectCreationTest, APublicRepositoryIsSetUpRemoteOnly) {
    connect();
    publish("Public/Atlas", {"README.md"});
    testing::write_file(hub_->bare("Public/Atlas") / "fakehub-public", "");
    auto found = inspect("public/atlas");
    ASSERT_TRUE(found) << code(found);
    EXPECT_EQ((*found)["fullName"], "Public/Atlas");
    EXPECT_EQ((*found)["installationId"], 0);
    const std::int64_t id = (*found)["id"];
    ASSERT_TRUE(inspect("PUBLIC/ATLAS"));
    // Copies the list while the temporary lock is held; the lock ends with this statement, so the
    // checks below run without it.
    const auto repositories = (**runtime_->selection().lock()).repositories;
    EXPECT_EQ(std::count_if(repositories.begin(), repositories.end(),
                            [id](const auto& r) { return r.id == id; }),
              1);
    EXPECT_EQ(repositories.front().full_name, "Public/Atlas");  // byte order: upper case first

    auto answer = complete(Sync::RemoteOnly, id);
    ASSERT_TRUE(answer) << code(answer);
    EXPECT_EQ((*answer)["syncMode"], "remote_only");
    const store::WorkspaceConfig saved = active();
    EXPECT_EQ(saved.installation_id, 0);
    EXPECT_TRUE(saved.mappings.empty());
    // With no folder chosen, the local root is placed under the data root in the project's own
    // directory.
    EXPECT_EQ(saved.local_root, data_root() / "workspaces" / saved.workspace_id / "repo");
}

TEST_F(ProjectCreationTest, ThePublicLookUpSendsNoCredentialsAndRefusesPrivateOrFailingAnswers) {
    EXPECT_EQ(code(inspect("public/atlas")), "github_connection_required");
    connect();
    publish("octo/secret", {"a.md"});
    hub_->create_repository("public/atlas");
    testing::write_file(hub_->bare("public/atlas") / "fakehub-public", "");
    ASSERT_TRUE(inspect("public/atlas"));
    // The test is already connected, so a token exists and could have been sent. Each header is a
    // name and value pair, with the name at index 0.
    for (const auto& r : hub_->requests()) {
        if (r["path"] == "/repos/public/atlas") {
            for (const auto& header : r["headers"]) {
                EXPECT_NE(std::string(header[0]), "Authorization");
            }
        }
    }
    // A private repository and an absent one give the same code, so the answer does not reveal
    // that octo/secret exists.
    EXPECT_EQ(code(inspect("octo/secret")), "public_repository_not_found_or_private");
    EXPECT_EQ(code(inspect("octo/absent")), "public_repository_not_found_or_private");
    EXPECT_EQ(code(inspect("no-slash")), "public_repository_invalid");
    hub_->script_next_answer({{"path", "/repos/public/atlas"}, {"status", 403}});
    EXPECT_EQ(code(inspect("public/atlas")), "public_repository_unavailable");
    // A successful reply that names another repository, atlas2 for atlas, is not accepted as the
    // one asked for.
    hub_->script_next_answer(
        {{"path", "/repos/public/atlas"},
         {"body", R"({"id": 5, "full_name": "public/atlas2", "private": false,)"
                  R"( "default_branch": "main"})"}});
    EXPECT_EQ(code(inspect("public/atlas")), "public_repository_not_found_or_private");
}

TEST_F(ProjectCreationTest, ChoosingAFolderChecksItsKindItsPlaceAndKeepsTheChoice) {
    EXPECT_EQ(code(choose("code_context")), "mapping_kind_invalid");
    // No title was recorded, so a wrong kind is refused before any dialog opens.
    EXPECT_TRUE(picker_.titles.empty());

    fs::create_directories(dir_ / "files");
    // A hidden file is enough to make the folder count as not empty.
    testing::write_file(dir_ / "files" / ".hidden", "x");
    picker_.answers = {dir_ / "files", std::nullopt, dir_ / "home", data_root() / "workspaces"};
    auto chosen = choose("shared_files");
    ASSERT_TRUE(chosen) << code(chosen);
    EXPECT_EQ((*chosen)["path"], fs::canonical(dir_ / "files").string());
    EXPECT_EQ((*chosen)["empty"], false);
    EXPECT_TRUE(choose("shared_files")->is_null());
    // The folder must exist so that its place inside the data root is the reason for the refusal.
    fs::create_directories(data_root() / "workspaces");
    EXPECT_EQ(code(choose("knowledge_base")), "folder_selection_rejected");
    EXPECT_EQ(code(choose("knowledge_base")), "folder_selection_rejected");
    // One cancelled and two rejected picks came after the first choice. The shared folder must
    // survive them, and no knowledge folder may have been recorded.
    const SetupSelection selection = **runtime_->selection().lock();
    ASSERT_TRUE(selection.shared_folder);
    EXPECT_EQ(selection.shared_folder->path, fs::canonical(dir_ / "files"));
    EXPECT_FALSE(selection.knowledge_folder);
    EXPECT_EQ(picker_.titles[0], "选择项目资料目录");
    // Index 2 because the cancelled second call also opened a dialog; this is the first knowledge
    // pick.
    EXPECT_EQ(picker_.titles[2], "选择项目知识目录（可由 Obsidian 打开）");
}

}  // namespace
}  // namespace kestravon::setup
