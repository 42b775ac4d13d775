/*
 * Pins down the status view that the setup interface reads, mostly as exact JSON text, so that a
 * changed key, order or null shows at once. Most tests save projects, run the status command
 * through status_text() and compare the result; one builds the view directly from a config. The
 * view joins the project list, the record of the shown project and the sign-out state, and the
 * later tests damage one of these at a time. The sign-out tests also count keychain reads, because
 * the runtime remembers the state once it knows it.
 */
#include "kestravon/setup/setup_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kestravon/setup/connection.h"
#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

using nlohmann::json;

// The order counts as well, since the keys are compared as a sequence. The restoredProjectList key
// is not among them, so an answer that carries it cannot go through status_text().
const std::vector<std::string> kKeys = {"configured",
                                        "workspaceId",
                                        "githubLogin",
                                        "repositoryId",
                                        "installationId",
                                        "repositoryFullName",
                                        "syncMode",
                                        "localRoot",
                                        "mappings",
                                        "linkedSources",
                                        "projects",
                                        "developmentCredentialModeAvailable",
                                        "developmentSyncAvailable",
                                        "credentialMode",
                                        "githubSignedOut"};

std::vector<std::string> keys_of(const support::json::Value& view) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : view.items()) {
        keys.push_back(key);
    }
    return keys;
}

class SetupStatusTest : public SetupTest, public ::testing::Test {
  protected:
    // The command's answer, written compactly, after checking it holds all fifteen keys.
    std::string status_text() {
        // A refused command gives its error code as the text, so a test can compare either outcome
        // with one call. The JSON and the codes cannot be confused, because the JSON starts with a
        // brace.
        auto answer = io_.run([this] { return setup_status(*runtime_); });
        if (!answer) {
            return answer.error().code;
        }
        EXPECT_EQ(keys_of(*answer), kKeys);
        return support::json::write_compact(*answer).value();
    }
    // Belongs to no installation (0) and has no mappings, but does have a local root inside the
    // data root. The view must show that root as null.
    store::WorkspaceConfig remote_only(int n) const {
        store::WorkspaceConfig c = project(n, 0, 500, "public/atlas", "mei");
        c.sync_mode = store::WorkspaceSyncMode::RemoteOnly;
        c.mappings.clear();
        c.local_root = data_root() / "workspaces" / c.workspace_id / "repo";
        c.linked_sources = {store::LinkedSource{"wiki", store::LinkedSourceKind::Website, "Wiki",
                                                "https://wiki.example/atlas", std::nullopt,
                                                "reference"}};
        return c;
    }
};

// The answer before any setup. The fields that describe a project are null or empty, but syncMode
// still has a value, and without a stored credential githubSignedOut is true.
constexpr const char* kUnconfigured =
    R"({"configured":false,"workspaceId":null,"githubLogin":null,"repositoryId":null,)"
    R"("installationId":null,"repositoryFullName":null,"syncMode":"remote_only",)"
    R"("localRoot":null,"mappings":[],"linkedSources":[],"projects":[],)"
    R"("developmentCredentialModeAvailable":false,"developmentSyncAvailable":false,)"
    R"("credentialMode":"system_secure_storage","githubSignedOut":true})";

TEST_F(SetupStatusTest, NoProjectListIsTheUnconfiguredView) {
    EXPECT_EQ(status_text(), kUnconfigured);
    // Asking for the status only reads: it must not leave an empty project list behind.
    EXPECT_FALSE(std::filesystem::exists(data_root() / "projects.json"));
}

TEST_F(SetupStatusTest, ARemoteOnlyActiveProjectAmongOthers) {
    store::WorkspaceConfig named = project(2, 7, 11, "octo/notes", "mei");
    named.display_name = "Notes";
    // Saved before project 1, and the view lists it first: the projects appear in the order of the
    // list, not by id and not with the active one in front.
    save(named);
    save(remote_only(1), store::MakeActive::Yes);
    // Project 2 shows its display name "Notes". Project 1 has none and shows "atlas", the part of
    // "public/atlas" after the slash.
    EXPECT_EQ(status_text(),
              R"({"configured":true,"workspaceId":"00000000-0000-4000-8000-000000000001",)"
              R"("githubLogin":"mei","repositoryId":500,"installationId":0,)"
              R"("repositoryFullName":"public/atlas","syncMode":"remote_only","localRoot":null,)"
              R"("mappings":[],"linkedSources":[{"id":"wiki","kind":"website","name":"Wiki",)"
              R"("url":"https://wiki.example/atlas","localRoot":null,"role":"reference"}],)"
              R"("projects":[{"workspaceId":"00000000-0000-4000-8000-000000000002",)"
              R"("displayName":"Notes","repositoryFullName":"octo/notes"},)"
              R"({"workspaceId":"00000000-0000-4000-8000-000000000001",)"
              R"("displayName":"atlas","repositoryFullName":"public/atlas"}],)"
              R"("developmentCredentialModeAvailable":false,"developmentSyncAvailable":false,)"
              R"("credentialMode":"system_secure_storage","githubSignedOut":true})");
}

TEST_F(SetupStatusTest, AListWithoutActiveProjectShowsItsFirstProject) {
    save(project(3, 7, 11, "octo/notes", "mei"));
    save(project(4, 7, 12, "octo/two", "mei"));
    auto list = registry().load_or_migrate().value();
    // Clears the active id in the stored list itself, so the view has to fall back to the first
    // entry, project 3.
    list.active_workspace_id.reset();
    ASSERT_TRUE(registry().save_registry(list).has_value());
    auto view = json::parse(status_text());
    EXPECT_EQ(view["configured"], true);
    EXPECT_EQ(view["workspaceId"], testing::sample_workspace_id(3));
    EXPECT_EQ(view["localRoot"], "/Users/a/p3");
    EXPECT_EQ(view["projects"].size(), 2u);
}

TEST_F(SetupStatusTest, MappingsShowNoReconnectAddressAndAnyFolderName) {
    store::WorkspaceConfig c = project(5, 7, 11, "octo/notes", "mei");
    // The byte 0xFF is valid on disk but not in UTF-8. JSON text has to be UTF-8, so the view must
    // replace it and not fail on the folder name.
    c.local_root = "/Volumes/share/caf\xff";
    c.mappings = {
        testing::mapping("files", store::WorkspaceMappingKind::SharedFiles, c.local_root, "files"),
        testing::mapping("kb", store::WorkspaceMappingKind::KnowledgeBase, "/Users/a/kb",
                         "knowledge")};
    c.mappings[0].reconnect_url = "smb://nas.local/share";
    // The path literal is split after \xfe because a hex escape takes every hex digit that
    // follows, and the "c" of "code" is one.
    c.linked_sources = {store::LinkedSource{"code", store::LinkedSourceKind::LocalDirectory, "Code",
                                            std::nullopt,
                                            "/Users/a/\xfe"
                                            "code",
                                            std::nullopt}};
    SetupStatusView view = SetupStatusView::configured_view(c, {ProjectSummaryView::of(c)}, false,
                                                            kSystemSecureStorage);
    const std::string text = support::json::write_compact(view.to_json()).value();
    EXPECT_EQ(keys_of(view.to_json()), kKeys);
    // The mapping does have a reconnect address at this point, so its absence from the text shows
    // that the view leaves it out.
    EXPECT_EQ(text.find("smb://"), std::string::npos);
    // The pieces with the replacement character U+FFFD (bytes EF BF BD) are ordinary literals,
    // because escapes are not processed in raw ones. Each bad byte becomes one such character, and
    // the rest of the path stays as it was.
    EXPECT_EQ(text,
              R"({"configured":true,"workspaceId":"00000000-0000-4000-8000-000000000005",)"
              R"("githubLogin":"mei","repositoryId":11,"installationId":7,)"
              R"("repositoryFullName":"octo/notes","syncMode":"local_directories",)"
              "\"localRoot\":\"/Volumes/share/caf\xef\xbf\xbd\","
              R"("mappings":[{"id":"files","kind":"shared_files",)"
              "\"localRoot\":\"/Volumes/share/caf\xef\xbf\xbd\",\"remotePrefix\":\"files\"},"
              R"({"id":"kb","kind":"knowledge_base","localRoot":"/Users/a/kb",)"
              R"("remotePrefix":"knowledge"}],)"
              R"("linkedSources":[{"id":"code","kind":"local_directory","name":"Code",)"
              "\"url\":null,\"localRoot\":\"/Users/a/\xef\xbf\xbd"
              "code\",\"role\":null}],"
              R"("projects":[{"workspaceId":"00000000-0000-4000-8000-000000000005",)"
              R"("displayName":"notes","repositoryFullName":"octo/notes"}],)"
              R"("developmentCredentialModeAvailable":false,"developmentSyncAvailable":false,)"
              R"("credentialMode":"system_secure_storage","githubSignedOut":false})");
}

// One record that cannot be read must not hide every project: it is listed, and shown when it
// is the active one, so that the interface can show its failure and remove it.
TEST_F(SetupStatusTest, AProjectWhoseRecordCannotBeReadIsListedAsUnreadable) {
    save(project(1, 7, 11, "octo/notes", "mei"), store::MakeActive::Yes);
    save(project(2, 7, 12, "octo/two", "mei"));
    // Only the record goes; the project list still names the project and still has it as active.
    std::filesystem::remove(data_root() / "workspaces" / testing::sample_workspace_id(1) /
                            "workspace.json");
    // In the list the unreadable project keeps its id, gets a fixed display name and has an empty
    // repository name, whereas the top of the view gives null for the repository.
    constexpr const char* kProjects =
        R"("projects":[{"workspaceId":"00000000-0000-4000-8000-000000000001",)"
        R"("displayName":"项目配置无法读取","repositoryFullName":""},)"
        R"({"workspaceId":"00000000-0000-4000-8000-000000000002",)"
        R"("displayName":"two","repositoryFullName":"octo/two"}],)";
    // The project still counts as configured and keeps its id, which the interface needs to remove
    // it. Everything that only the record could tell is null or empty, while syncMode is given as
    // local_directories.
    EXPECT_EQ(
        status_text(),
        std::string(R"({"configured":true,"workspaceId":"00000000-0000-4000-8000-000000000001",)"
                    R"("githubLogin":null,"repositoryId":null,"installationId":null,)"
                    R"("repositoryFullName":null,"syncMode":"local_directories",)"
                    R"("localRoot":null,"mappings":[],"linkedSources":[],)") +
            kProjects +
            R"("developmentCredentialModeAvailable":false,"developmentSyncAvailable":false,)"
            R"("credentialMode":"system_secure_storage","githubSignedOut":true})");

    ASSERT_TRUE(registry().set_active(testing::sample_workspace_id(2)).has_value());
    auto view = json::parse(status_text());
    EXPECT_EQ(view["workspaceId"], testing::sample_workspace_id(2));
    EXPECT_EQ(view["repositoryFullName"], "octo/two");
    // The unreadable project stays in the list when another is active; only the top of the view
    // has moved to project 2.
    EXPECT_EQ(view["projects"][0]["displayName"], "项目配置无法读取");
}

// The page reads the sign-out from the view at every load, so a reload after it must not show
// the account again; a keychain that cannot be read says nothing either way.
TEST_F(SetupStatusTest, TheViewSaysWhetherThisMacIsSignedOut) {
    using testing::FakeKeychain;
    save(project(1, 7, 11, "octo/notes", "octo"), store::MakeActive::Yes);
    sign_in("tok-1");
    // Runs the whole status command each time, so every call is a fresh view and may cause a
    // keychain read.
    auto signed_out = [this] { return json::parse(status_text())["githubSignedOut"]; };
    EXPECT_EQ(signed_out(), false);

    auto gone = io_.run([this] { return disconnect_github_account(*runtime_); });
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(signed_out(), true);
    // The views the configuration commands answer know it as well.
    EXPECT_TRUE(setup_status_for_runtime(*runtime_).value().github_signed_out);
    // Signed out in an earlier run: a new runtime learns it from the keychain.
    runtime_ = make_runtime(store_);
    // The new runtime has no memory of the disconnect, so this answer must come from the keychain,
    // which no longer holds the credential.
    EXPECT_EQ(signed_out(), true);

    // A locked keychain in a new run is not taken for a sign-out, and is read again next time.
    sign_in("tok-2");
    runtime_ = make_runtime(store_);
    // Only the next copy fails, as it would with a locked keychain; the one after it finds the
    // credential again.
    keychain_->fail_next(FakeKeychain::Operation::Copy,
                         FakeKeychain::Status::InteractionNotAllowed);
    EXPECT_EQ(signed_out(), false);
    // Taken after the failed read, so the count grows by one only if the failure was not
    // remembered as an answer.
    const std::size_t reads = keychain_->count(FakeKeychain::Operation::Copy);
    EXPECT_EQ(signed_out(), false);
    EXPECT_EQ(keychain_->count(FakeKeychain::Operation::Copy), reads + 1);
    // Once known, a view reads no keychain item.
    EXPECT_EQ(signed_out(), false);
    // Still one more than before: the successful read settled the state, and this third view used
    // what the runtime had kept.
    EXPECT_EQ(keychain_->count(FakeKeychain::Operation::Copy), reads + 1);
}

// A damaged list comes back, and the answer tells so once; a list that cannot be read at all
// (a data root that is no folder) is unavailable.
TEST_F(SetupStatusTest, ADamagedListIsToldOnceAndAnUnreadableOneIsUnavailable) {
    save(project(1, 7, 11, "octo/notes", "mei"), store::MakeActive::Yes);
    {
        std::ofstream out(data_root() / "projects.json", std::ios::trunc);
        // Valid JSON, but an array and not a project list, so the damage has to be noticed from
        // the shape and not from a parse error.
        out << "[]";
    }
    // Calls the command directly, because status_text() would reject the additional
    // restoredProjectList key.
    auto answer = io_.run([this] { return setup_status(*runtime_); });
    ASSERT_TRUE(answer);
    auto view = json::parse(support::json::write_compact(*answer).value());
    EXPECT_EQ(view["repositoryFullName"], "octo/notes");
    EXPECT_EQ(view["restoredProjectList"], json::parse(R"({"source":"backup","projects":1})"));
    // Told once: the next answer is the ordinary one.
    EXPECT_FALSE(json::parse(status_text()).contains("restoredProjectList"));

    std::filesystem::remove_all(data_root());
    std::ofstream(data_root()) << "not a folder";
    // With the data root replaced by a file the backup is gone as well, so nothing can be restored
    // and the text is the error code.
    EXPECT_EQ(status_text(), "setup_unavailable");
}

}  // namespace
}  // namespace kestravon::setup
