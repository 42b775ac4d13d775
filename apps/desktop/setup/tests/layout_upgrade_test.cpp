/*
 * Checks the move of a project from the folder names "shared-files" and "knowledge-base" to
 * "project-files" and "project-knowledge". The first tests take the pure steps one by one: the new
 * configuration, the folders found in a listing, the directory move and the error codes. The
 * fixture then runs the whole command against a hub with a real Git repository, a second clone
 * that plays another device, and a worktree made by a real sync. Tests compare four things before
 * and after: the remote head, the worktree, the recovery folder and the stored record. A failed
 * upgrade must leave the worktree and the record on the old names, so that calling it again can
 * finish the work.
 */
#include "kestravon/setup/layout_upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/document_review/document_review.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/small_disk.h"
#include "kestravon/testing/support_dir.h"
#include "setup_test_support.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using store::WorkspaceMappingKind;
using testing::files_below;
using testing::quoted;
using testing::sh;
using testing::sh_ok;

// The sign-in, the clone URL and the direct engine calls share this token, so they act as one
// account.
const std::string kToken = "gho_layoutUpgrade0123456789";
const std::string kRepo = "octo/notes";

// Mapping 0 is the files folder and mapping 1 the knowledge folder; the tests index them by that
// order. The local root repeats the root of the files mapping, so a test that changes one changes
// both.
store::WorkspaceConfig two_folder_project(const std::string& files_prefix,
                                          const std::string& knowledge_prefix) {
    store::WorkspaceConfig c = testing::sample_project(1);
    c.installation_id = 7;
    c.repository_id = 11;
    c.repository_full_name = kRepo;
    c.github_login = "octo";
    c.local_root = "/Users/a/files";
    c.mappings = {testing::mapping("files", WorkspaceMappingKind::SharedFiles, "/Users/a/files",
                                   files_prefix),
                  testing::mapping("knowledge", WorkspaceMappingKind::KnowledgeBase,
                                   "/Users/a/knowledge", knowledge_prefix)};
    return c;
}

TEST(UpgradedLayoutConfig, OnlyTheTwoKindsOnTheirOldOrNewNamesAreUpgraded) {
    const auto upgraded =
        upgraded_layout_config(two_folder_project("shared-files", "knowledge-base"));
    ASSERT_TRUE(upgraded.has_value());
    EXPECT_EQ(upgraded->mappings[0].remote_prefix, "project-files");
    EXPECT_EQ(upgraded->mappings[1].remote_prefix, "project-knowledge");
    EXPECT_EQ(upgraded->local_root, "/Users/a/files");

    // A configuration already on the new names comes back unchanged and is no error, which makes a
    // repeated upgrade harmless.
    const auto current = two_folder_project("project-files", "project-knowledge");
    EXPECT_EQ(upgraded_layout_config(current).value(), current);
    // Each mapping is judged alone, so a half-old project is accepted and just its old name
    // changes.
    EXPECT_EQ(upgraded_layout_config(two_folder_project("project-files", "knowledge-base"))
                  .value()
                  .mappings[1]
                  .remote_prefix,
              "project-knowledge");

    // The upgrade touches the prefix and has to carry the other settings of a mapping over, here
    // the address for reconnecting a share.
    auto with_share = two_folder_project("shared-files", "project-knowledge");
    with_share.mappings[0].reconnect_url = "smb://nas.local/team";
    EXPECT_EQ(upgraded_layout_config(with_share).value().mappings[0].reconnect_url,
              "smb://nas.local/team");

    auto code_context = current;
    code_context.mappings[1].kind = WorkspaceMappingKind::CodeContext;
    auto single = current;
    single.mappings.pop_back();
    auto remote_only = current;
    remote_only.mappings.clear();
    // In turn: an unknown name for the knowledge folder, the knowledge name on the files mapping,
    // a mapping of another kind, a single mapping and none at all. Guessing in such a case could
    // rename a folder the user chose.
    const std::vector<store::WorkspaceConfig> ambiguous = {
        two_folder_project("shared-files", "notes"), two_folder_project("project-knowledge", "x"),
        code_context, single, remote_only};
    for (const auto& config : ambiguous) {
        EXPECT_EQ(upgraded_layout_config(config).error(), LayoutUpgradeError::Ambiguous);
    }
}

TEST(RemoteMappingPresence, FoldersAreFoundByExactPathsAndBothNamesAreAmbiguous) {
    // Builds a listing from bare paths; each entry is marked as a file, even one that carries just
    // a folder's name.
    auto entries = [](std::vector<std::string> paths) {
        std::vector<github_cloud::CloudEntryView> out;
        for (auto& p : paths) {
            out.push_back({p, p, github_cloud::EntryKind::File, std::nullopt, ""});
        }
        return out;
    };
    EXPECT_EQ(remote_mapping_presence({}), RemoteMappingPresence{});
    // A folder counts as present through a path below it, as with "shared-files/a.md", or through
    // an entry that is exactly its name.
    auto old = remote_mapping_presence(entries({"shared-files/a.md", "knowledge-base"}));
    EXPECT_EQ(old.shared_files_dir, "shared-files");
    EXPECT_EQ(old.knowledge_base_dir, "knowledge-base");
    EXPECT_FALSE(old.ambiguous);
    // With both names present the new one is reported, so a caller has to look at the ambiguous
    // flag before it uses the name.
    auto both = remote_mapping_presence(entries({"shared-files", "project-files/x"}));
    EXPECT_EQ(both.shared_files_dir, "project-files");
    EXPECT_TRUE(both.ambiguous);
    // None of these match: a longer first segment, different letter case, and the right name one
    // level too deep.
    auto lookalikes = remote_mapping_presence(
        entries({"project-filesx/a", "Project-Knowledge/b", "x/knowledge-base"}));
    EXPECT_EQ(lookalikes, RemoteMappingPresence{});
}

TEST(MoveLayoutDirectory, OnlyARealOldFolderMovesAndOnlyOntoNothing) {
    testing::TempDir dir;
    const fs::path f = dir.path();
    fs::create_directories(f / "old");
    fs::create_directories(f / "taken-old");
    fs::create_directories(f / "taken");
    // The link leads to a real directory, so it is refused only if the link itself is examined and
    // not its target.
    fs::create_symlink(f / "old", f / "link");
    testing::write_file(f / "file", "x");
    EXPECT_EQ(move_layout_directory(f, "missing", "new").error(), LayoutUpgradeError::Ambiguous);
    EXPECT_EQ(move_layout_directory(f, "link", "new").error(), LayoutUpgradeError::Ambiguous);
    EXPECT_EQ(move_layout_directory(f, "file", "new").error(), LayoutUpgradeError::Ambiguous);
    // "taken" is an empty directory, which a plain POSIX rename would silently replace, so the
    // destination has to be checked first.
    EXPECT_EQ(move_layout_directory(f, "taken-old", "taken").error(),
              LayoutUpgradeError::Ambiguous);
    EXPECT_EQ(move_layout_directory(f, "taken-old", "link").error(), LayoutUpgradeError::Ambiguous);
    // This comes last because it uses up "old"; it also shows that the refused moves left that
    // folder where it was.
    ASSERT_TRUE(move_layout_directory(f, "old", "new").has_value());
    EXPECT_TRUE(fs::is_directory(f / "new"));
    EXPECT_FALSE(fs::exists(f / "old"));
}

TEST(LayoutTransportError, GitFailuresMapToTheirCodes) {
    using K = dev_sync::DevelopmentSyncErrorKind;
    // Four kinds have a code that the user can act on. The other four share
    // "layout_upgrade_failed", among them a sync in progress reported by the engine, which differs
    // from the busy gate's own "sync_in_progress".
    const std::vector<std::pair<K, std::string_view>> cases = {
        {K::ReauthorizationRequired, "reauthorization_required"},
        {K::NetworkUnavailable, "network_unavailable"},
        {K::ProcessTimedOut, "layout_upgrade_failed"},
        {K::RemoteChanged, "layout_upgrade_remote_changed"},
        {K::SyncInProgress, "layout_upgrade_failed"},
        {K::GitInternalFailed, "layout_upgrade_failed"},
        {K::WorkspaceStateUnsafe, "layout_upgrade_failed"},
        {K::RepositoryNotFound, "sync_repository_unavailable"},
    };
    for (const auto& [kind, expected] : cases) {
        EXPECT_EQ(code(layout_transport_error(dev_sync::DevelopmentSyncError(kind))), expected);
    }
}

// A project on the old folder names with a real worktree of the hub's repository.
class LayoutUpgradeTest : public SetupTest, public ::testing::Test {
  protected:
    // The order matters: the repository must exist before it is cloned, the old folders must be
    // pushed before the project syncs, and that sync creates the worktree the upgrade will
    // replace.
    void SetUp() override {
        engine_.github = settings();
        // Git traffic goes to the same hub as the API requests, so stopping the hub or moving its
        // repository affects both.
        engine_.github.git_remote_base = hub_->base();
        engine_.programs.program_folder = testing::shim_folder();
        sign_in(kToken);
        hub_->create_repository(kRepo);
        // This clone stands for another device; its commits reach the project solely through the
        // hub.
        device_ = dir_ / "device";
        sh_ok("git clone -q " + git_url(kRepo, kToken) + " " + quoted(device_) + " 2>/dev/null");
        device_commit(
            "mkdir -p shared-files knowledge-base && echo a > shared-files/a.md && "
            "echo n > knowledge-base/n.md");
        project_ = two_folder_project("shared-files", "knowledge-base");
        // The local root and mapping 0 name the same folder, as in two_folder_project.
        project_.local_root = dir_ / "home" / "Files";
        project_.mappings[0].local_root = dir_ / "home" / "Files";
        project_.mappings[1].local_root = dir_ / "home" / "Knowledge";
        save(project_, store::MakeActive::Yes);
        fs::create_directories(repo());
        support::SecretBuffer secret(kToken);
        // The sync runs outside the command and must succeed, since the tests assume a worktree
        // with both old folders in it.
        ASSERT_TRUE(dev_sync::sync_workspace_at(project_, repo(), secret, engine_).has_value());
    }

    // Brings the clone up to date, runs the script in it and pushes the result. The semicolon lets
    // a failed pull pass, while a failure after it stops the chain. The script has to change
    // something, because git commit ends with an error when there is nothing to commit, and the
    // push is then skipped.
    void device_commit(const std::string& script) {
        sh_ok("git checkout -q -B main && git pull -q --ff-only origin main 2>/dev/null; " +
                  script +
                  " && git add -A && git commit -qm device && git push -q origin HEAD:main",
              device_);
    }
    [[nodiscard]] fs::path folder() const {
        return data_root::ProjectFolder(data_root(), project_.workspace_id).path();
    }
    [[nodiscard]] fs::path repo() const { return folder() / "repo"; }
    // Reads the bare repository directly and not through the hub, so it adds nothing to the hub's
    // request count. The output keeps its final newline, which is why expected texts end in one.
    [[nodiscard]] std::string remote(const std::string& args) const {
        return sh("git --git-dir=" + quoted(hub_->bare(kRepo)) + " " + args).out;
    }
    // A missing directory gives an empty list, so a test can ask for recovery copies before any
    // exist. Sorting is needed because directory iteration has no fixed order.
    [[nodiscard]] std::vector<std::string> entries_of(const fs::path& dir,
                                                      const std::string& prefix = {}) const {
        std::vector<std::string> out;
        if (fs::is_directory(dir)) {
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string name = e.path().filename().string();
                if (name.starts_with(prefix)) {
                    out.push_back(name);
                }
            }
        }
        std::ranges::sort(out);
        return out;
    }
    // Fresh copies are built beside the worktree under this prefix; one that remains after an
    // upgrade is a leftover.
    [[nodiscard]] std::vector<std::string> temporary_copies() const {
        return entries_of(folder(), ".layout-repository-");
    }
    // The command gets engine_ as it stands at the call, so a test that swaps the git program must
    // do so first.
    command_result::CommandResult upgrade() {
        return io_.run([this]() {
            return upgrade_repository_layout(*runtime_, project_.workspace_id, engine_);
        });
    }
    // Loads the record anew, so a comparison with project_ shows whether anything was saved.
    [[nodiscard]] store::WorkspaceConfig stored() const {
        return registry().load_workspace(project_.workspace_id).value();
    }
    // The real mapped sync of `config` under the data root `root`.
    [[nodiscard]] mapped_sync::MappedSyncResultOf<mapped_sync::MappedSyncResult> sync(
        const fs::path& root, const store::WorkspaceConfig& config) const {
        mapped_sync::MappedSyncSettings sync_settings;
        sync_settings.engine = engine_;
        // A fake worker does the document extraction, while the sync around it is the real one.
        sync_settings.review_worker = [](const fs::path& before, const fs::path& after,
                                         std::string_view path) {
            return document_review::extract_with_executable(testing::fake_review_worker(), before,
                                                            after, path);
        };
        const support::SecretBuffer token(kToken);
        return mapped_sync::sync_mapped_workspace(root, config, token, sync_settings);
    }
    // ASSERT macros cannot be used in a function that returns a value, so a failed sync is
    // recorded with EXPECT and an empty result is returned. The caller's own checks then fail too,
    // without reading a missing value.
    mapped_sync::MappedSyncResult synced(const fs::path& root,
                                         const store::WorkspaceConfig& config) const {
        auto result = sync(root, config);
        EXPECT_TRUE(result.has_value()) << (result ? "" : std::string(result.error().code()));
        return result.value_or(mapped_sync::MappedSyncResult{});
    }

    // The fixture's first sync, the upgrades and the mapped syncs share these settings, including
    // a replaced git program.
    dev_sync::EngineSettings engine_;
    fs::path device_;
    store::WorkspaceConfig project_;
};

TEST_F(LayoutUpgradeTest, TheOldLayoutIsRenamedInOneCommitAndTheOldWorktreeKept) {
    const std::string before = remote("rev-parse main");
    // This file is neither committed nor pushed, so the upgrade has to save it before it renames
    // anything.
    testing::write_file(repo() / "shared-files" / "pending.md", "p\n");

    auto answer = upgrade();
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    EXPECT_EQ((*answer)["workspaceId"], project_.workspace_id);
    EXPECT_EQ((*answer)["mappings"][0]["remotePrefix"], "project-files");
    EXPECT_EQ((*answer)["mappings"][1]["remotePrefix"], "project-knowledge");

    // The pending work went up first, then the rename as one commit with the fixed message.
    EXPECT_EQ(remote("log -1 --format=%s main"), std::string(kLayoutCommitMessage) + "\n");
    // The old head sits two commits back: the tip is the rename and main~1 is the pending file. A
    // head of one commit would mean that the two had been mixed.
    EXPECT_EQ(remote("rev-parse main~2"), before);
    EXPECT_EQ(remote("show --name-only --format= main~1"), "shared-files/pending.md\n");
    EXPECT_EQ(remote("ls-tree -r --name-only main"),
              "project-files/a.md\nproject-files/pending.md\nproject-knowledge/n.md\n");
    EXPECT_TRUE(fs::exists(repo() / "project-files" / "a.md"));
    EXPECT_FALSE(fs::exists(repo() / "shared-files"));

    const auto copies = entries_of(folder() / "recovery");
    // One upgrade leaves one copy of the old worktree, named with a 13-digit number at the end.
    ASSERT_EQ(copies.size(), 1U);
    EXPECT_TRUE(std::regex_match(copies[0], std::regex("repo-before-layout-[0-9]{13}")))
        << copies[0];
    // The copy keeps the old folder names, so it is the former worktree itself and not a second
    // clone of the renamed repository.
    EXPECT_TRUE(fs::exists(folder() / "recovery" / copies[0] / "shared-files" / "a.md"));
    EXPECT_TRUE(temporary_copies().empty());

    const auto record = stored();
    EXPECT_EQ(record.mappings[0].remote_prefix, "project-files");
    EXPECT_EQ(record.mappings[1].remote_prefix, "project-knowledge");
    EXPECT_EQ(registry().load_or_migrate().value().active_workspace_id, project_.workspace_id);

    // Nothing left to do: no token, no request, no Git run.
    const auto requests = hub_->requests().size();
    const std::string head = remote("rev-parse main");
    ASSERT_TRUE(upgrade().has_value());
    EXPECT_EQ(hub_->requests().size(), requests);
    EXPECT_EQ(remote("rev-parse main"), head);
}

TEST_F(LayoutUpgradeTest, ARepositoryRenamedElsewhereOnlyReplacesTheWorktree) {
    device_commit("git mv shared-files project-files && git mv knowledge-base project-knowledge");
    const std::string head = remote("rev-parse main");
    // The file lies outside both mapped folders and is never pushed, so the recovery copy is the
    // one place where it can survive.
    testing::write_file(repo() / "only-here.md", "local\n");

    auto answer = upgrade();
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    // With the rename already made elsewhere, the command must add no commit of its own.
    EXPECT_EQ(remote("rev-parse main"), head);
    EXPECT_TRUE(fs::exists(repo() / "project-knowledge" / "n.md"));
    EXPECT_FALSE(fs::exists(repo() / "only-here.md"));
    const auto copies = entries_of(folder() / "recovery");
    ASSERT_EQ(copies.size(), 1U);
    EXPECT_EQ(testing::read_file(folder() / "recovery" / copies[0] / "only-here.md"), "local\n");
    EXPECT_EQ(stored().mappings[0].remote_prefix, "project-files");
}

TEST_F(LayoutUpgradeTest, APushRacedByAnotherDeviceLeavesNoTemporaryCopy) {
    // The git the engine runs pushes the other device's commit just before its own first push.
    sh_ok("git commit -q --allow-empty -m other", device_);
    const fs::path wrapper = dir_ / "git-racing";
    // The marker file is written before the rival push, so the race happens once and later pushes
    // go straight through. The rival push calls the real git by its path and therefore does not
    // enter the wrapper again. After it, the engine's own push no longer builds on the remote head
    // and is refused.
    testing::write_file(wrapper,
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do\n"
                        "  if [ \"$a\" = push ] && [ ! -e " +
                            quoted(dir_ / "raced") +
                            " ]; then\n"
                            "    : > " +
                            quoted(dir_ / "raced") +
                            "\n"
                            "    GIT_CONFIG_GLOBAL=/dev/null /usr/bin/git -C " +
                            quoted(device_) +
                            " push -q origin HEAD:main >/dev/null 2>&1\n"
                            "  fi\n"
                            "done\n"
                            "exec /usr/bin/git \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    engine_.programs.system_git = wrapper;

    auto answer = upgrade();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "layout_upgrade_remote_changed");
    // The marker proves that the engine reached a push; without it, the error could stem from an
    // earlier step.
    EXPECT_TRUE(fs::exists(dir_ / "raced"));
    EXPECT_TRUE(temporary_copies().empty());
    EXPECT_TRUE(fs::exists(repo() / "shared-files" / "a.md"));
    // The old worktree was never set aside, so the recovery folder was not even created.
    EXPECT_FALSE(fs::exists(folder() / "recovery"));
    EXPECT_EQ(stored(), project_);
}

// The repository is deleted on GitHub, before the upgrade or while it runs (after the listing,
// before Git reaches it): the upgrade answers what a sync of the repository answers, and nothing
// of the project changes.
TEST_F(LayoutUpgradeTest, ARepositoryThatIsGoneAnswersAsASyncOfItDoes) {
    const fs::path bare = hub_->bare(kRepo);
    const fs::path away = dir_ / "deleted-repository";
    // The git the engine runs deletes the repository before its first command.
    const fs::path wrapper = dir_ / "git-deleting";
    // The existence test lets the move happen once. The real git runs on the next line either way,
    // so later commands go through and meet a missing repository.
    testing::write_file(wrapper, "#!/bin/sh\n[ -e " + quoted(bare) + " ] && mv " + quoted(bare) +
                                     " " + quoted(away) + "\nexec /usr/bin/git \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    struct Case {
        const char* what;
        bool while_running;
    };
    // Both cases start from the same state, since the end of the loop puts the repository and the
    // programs back.
    for (const Case& c : {Case{"deleted before the upgrade", false},
                          Case{"deleted while the upgrade runs", true}}) {
        SCOPED_TRACE(c.what);
        if (c.while_running) {
            engine_.programs.system_git = wrapper;
        } else {
            fs::rename(bare, away);
        }
        auto answer = upgrade();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, "sync_repository_unavailable");
        // In the second case this also confirms that the wrapper ran and that the listing had not
        // already ended the upgrade.
        EXPECT_FALSE(fs::exists(bare));
        EXPECT_TRUE(fs::exists(repo() / "shared-files" / "a.md"));
        EXPECT_TRUE(temporary_copies().empty());
        EXPECT_FALSE(fs::exists(folder() / "recovery"));
        EXPECT_EQ(stored(), project_);
        fs::rename(away, bare);
        // Default programs drop the wrapper but also the shim folder, so that has to be set again.
        engine_.programs = dev_sync::EngineSettings{}.programs;
        engine_.programs.program_folder = testing::shim_folder();
    }
}

TEST_F(LayoutUpgradeTest, AFailedSavePutsTheOldWorktreeBack) {
    // A second project whose record is damaged: saving any project then fails.
    store::WorkspaceConfig other = testing::sample_project(2);
    save(other);
    const fs::path other_record =
        data_root::ProjectFolder(data_root(), other.workspace_id).path() / "workspace.json";
    const std::string kept = testing::read_file(other_record);
    // A lone brace is not valid JSON, so this record can no longer be read. The upgraded project's
    // own record stays intact, and the failure comes at the very end, after the worktrees were
    // swapped.
    testing::write_file(other_record, "{");

    auto answer = upgrade();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "layout_upgrade_configuration_failed");
    EXPECT_TRUE(fs::exists(repo() / "shared-files" / "a.md"));
    EXPECT_FALSE(fs::exists(repo() / "project-files"));
    // The old worktree went into the recovery folder and came back out, so the folder may exist
    // here but must be empty.
    EXPECT_TRUE(entries_of(folder() / "recovery").empty());
    EXPECT_TRUE(temporary_copies().empty());
    EXPECT_EQ(stored(), project_);
    // The rename commit is on the repository already; the next call takes the renamed path.
    EXPECT_EQ(remote("log -1 --format=%s main"), std::string(kLayoutCommitMessage) + "\n");

    // With the damaged record repaired, the second call finds the new names on the hub and has
    // just the local part left to do.
    testing::write_file(other_record, kept);
    auto again = upgrade();
    ASSERT_TRUE(again.has_value()) << again.error().code;
    EXPECT_TRUE(fs::exists(repo() / "project-files" / "a.md"));
    EXPECT_EQ(stored().mappings[1].remote_prefix, "project-knowledge");
}

// The disk under the data root has room for the fresh copy's objects but not for its files
// (Git's checkout then leaves them out and still ends with status 0): the upgrade fails as the
// local failure it is, not as a change on GitHub; nothing of the fresh copy stays, and with
// room again the upgrade goes through.
TEST_F(LayoutUpgradeTest, AFullDiskIsALocalFailureNotAChangeOnGitHub) {
    // Random bytes do not compress, so the file takes about 1,000,000 bytes among Git's objects
    // and as much again once checked out.
    device_commit("head -c 1000000 /dev/urandom > shared-files/big.bin");
    const support::SecretBuffer secret(kToken);
    // The worktree takes in the big file while there is still room, so the upgrade starts from a
    // clean, current state.
    ASSERT_TRUE(dev_sync::sync_workspace_at(project_, repo(), secret, engine_).has_value());
    const fs::path root = data_root();
    const fs::path kept = dir_ / "root-before-the-small-disk";
    // A mount hides what lies beneath it, so the data root is moved aside first and then copied
    // onto the small disk.
    fs::rename(root, kept);
    auto disk = testing::SmallDisk::mount(root, 16 * 1024 * 1024);
    if (!disk) {
        GTEST_SKIP() << "this process may not mount a small file system";
    }
    // The trailing "/." copies the contents with their hidden entries, and -a keeps links and file
    // modes as they were.
    sh_ok("cp -a " + quoted(kept) + "/. " + quoted(root));
    // With 1,572,864 bytes free, the objects fit and leave roughly 570,000, too little for a
    // checkout of 1,000,000. Changing either number can move the failure to another step.
    disk->fill(1536 * 1024);
    const std::string head = remote("rev-parse main");

    auto answer = upgrade();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "layout_upgrade_failed");
    // An unchanged head shows that the missing files were not taken for deletions and pushed.
    EXPECT_EQ(remote("rev-parse main"), head);
    EXPECT_TRUE(temporary_copies().empty());
    EXPECT_TRUE(fs::exists(repo() / "shared-files" / "big.bin"));
    EXPECT_EQ(stored(), project_);

    // Room for both parts lets the same call succeed, so the failed one left nothing behind that
    // blocks it.
    ASSERT_TRUE(disk->make_room(32 * 1024 * 1024));
    auto again = upgrade();
    ASSERT_TRUE(again.has_value()) << again.error().code;
    EXPECT_EQ(stored().mappings[0].remote_prefix, "project-files");
    EXPECT_TRUE(fs::exists(repo() / "project-files" / "big.bin"));
}

// Two installations of one project, each with its own data root and mapped folders, syncing
// through the real mapped sync. The first upgrades; the second, still on the old prefixes,
// must not take the vanished folders for deleted files.
TEST_F(LayoutUpgradeTest, ASecondDeviceOnTheOldNamesStopsUntilItsOwnUpgrade) {
    const fs::path home_b = dir_ / "home-b";
    const fs::path root_b = data_root::data_root_for_home(home_b.string());
    // The same project id and prefixes, but with local folders under the second home, so the two
    // devices meet only on the hub.
    store::WorkspaceConfig second = project_;
    second.local_root = home_b / "Files";
    second.mappings[0].local_root = home_b / "Files";
    second.mappings[1].local_root = home_b / "Knowledge";
    ASSERT_TRUE(store::ProjectRegistryStore(root_b, settings())
                    .save_workspace(second, store::MakeActive::Yes)
                    .has_value());
    for (const store::WorkspaceConfig* c : {&project_, &second}) {
        fs::create_directories(c->mappings[0].local_root);
        fs::create_directories(c->mappings[1].local_root);
    }
    // The two files are "a.md" and "n.md", so both devices start level with the repository.
    ASSERT_EQ(synced(data_root(), project_).downloaded, 2U);
    ASSERT_EQ(synced(root_b, second).downloaded, 2U);

    ASSERT_TRUE(upgrade().has_value());
    const store::WorkspaceConfig first = stored();
    // Only the project documents follow the new names; the folders stay as they were.
    const auto refreshed = synced(data_root(), first);
    // The renamed paths must map to the same local files; otherwise they would be downloaded again
    // or staged as new.
    EXPECT_EQ(refreshed.downloaded, 0U);
    EXPECT_EQ(refreshed.staged, 0U);
    EXPECT_EQ(files_below(dir_ / "home" / "Files"),
              (std::map<std::string, std::string>{{"a.md", "a\n"}}));

    // The second device changes a file before it hears of the new names.
    testing::write_file(home_b / "Files" / "a.md", "edited on b\n");
    const std::string head = remote("rev-parse main");
    // The second attempt checks that the first refusal stored nothing that would let the next sync
    // through.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto refused = sync(root_b, second);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code(), "sync_workspace_state_unsafe");
    }
    EXPECT_EQ(files_below(home_b / "Files"),
              (std::map<std::string, std::string>{{"a.md", "edited on b\n"}}));
    EXPECT_EQ(files_below(home_b / "Knowledge"),
              (std::map<std::string, std::string>{{"n.md", "n\n"}}));
    EXPECT_EQ(remote("rev-parse main"), head);

    // Its own upgrade finds the repository renamed and only replaces its worktree.
    {
        // HOME points to the second device for this block alone, so that the rest of the test runs
        // in the first one's environment again.
        testing::ScopedEnv as_b("HOME", home_b.string());
        const auto runtime_b = make_runtime(store_, root_b);
        auto answer = io_.run(
            [&]() { return upgrade_repository_layout(*runtime_b, second.workspace_id, engine_); });
        ASSERT_TRUE(answer.has_value()) << answer.error().code;
    }
    EXPECT_EQ(remote("rev-parse main"), head);
    const store::WorkspaceConfig second_upgraded =
        store::ProjectRegistryStore(root_b, settings()).load_workspace(second.workspace_id).value();
    EXPECT_EQ(second_upgraded.mappings[0].remote_prefix, "project-files");
    EXPECT_EQ(second_upgraded.mappings[1].remote_prefix, "project-knowledge");

    const auto after = synced(root_b, second_upgraded);
    // The edit made before the upgrade goes up now, and nothing is staged: the sync recognises it
    // as a change to a known file despite the new prefix.
    EXPECT_EQ(after.outcome, mapped_sync::MappedSyncOutcome::Uploaded);
    EXPECT_EQ(after.staged, 0U);
    // Exactly two files remain under the new names, so the second device added no duplicate and
    // deleted nothing.
    EXPECT_EQ(remote("ls-tree -r --name-only main project-files project-knowledge"),
              "project-files/a.md\nproject-knowledge/n.md\n");
    EXPECT_EQ(remote("show main:project-files/a.md"), "edited on b\n");
    // The one download is the second device's edit, which closes the circle between the two
    // installations.
    EXPECT_EQ(synced(data_root(), first).downloaded, 1U);
    EXPECT_EQ(testing::read_file(dir_ / "home" / "Files" / "a.md"), "edited on b\n");
    EXPECT_EQ(files_below(home_b / "Knowledge"),
              (std::map<std::string, std::string>{{"n.md", "n\n"}}));
}

// Each kind's name is chosen on its own at creation: a repository that held only the old
// files folder gives the prefixes "shared-files" and "project-knowledge", and the first
// knowledge sync puts the new knowledge folder beside the old files folder.
TEST_F(LayoutUpgradeTest, AHalfOldLayoutRenamesItsOldFolderInOneCommitAndThenSyncs) {
    // Removes the old knowledge folder on the hub, which leaves only the old files folder there.
    device_commit("git rm -q -r knowledge-base");
    project_.mappings[1].remote_prefix = "project-knowledge";
    save(project_, store::MakeActive::Yes);
    const fs::path files = project_.mappings[0].local_root;
    const fs::path knowledge = project_.mappings[1].local_root;
    fs::create_directories(files);
    testing::write_file(knowledge / "k.md", "k\n");
    // Each side has something to give: "k.md" exists only locally and goes up, while "a.md" exists
    // only on the hub and comes down.
    ASSERT_EQ(synced(data_root(), project_).outcome,
              mapped_sync::MappedSyncOutcome::UploadedAndDownloaded);
    EXPECT_EQ(remote("ls-tree -r --name-only main shared-files project-knowledge"),
              "project-knowledge/k.md\nshared-files/a.md\n");

    const std::string before = remote("rev-parse main");
    auto answer = upgrade();
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    // Nothing was pending, so the rename is the single new commit directly on top of the old head.
    EXPECT_EQ(remote("rev-parse main~1"), before);
    EXPECT_EQ(remote("log -1 --format=%s main"), std::string(kLayoutCommitMessage) + "\n");
    EXPECT_EQ(remote("ls-tree -r --name-only main shared-files project-files project-knowledge"),
              "project-files/a.md\nproject-knowledge/k.md\n");
    const store::WorkspaceConfig upgraded = stored();
    EXPECT_EQ(upgraded.mappings[0].remote_prefix, "project-files");
    EXPECT_EQ(upgraded.mappings[1].remote_prefix, "project-knowledge");
    // Half a rename still replaces the worktree, so it leaves a recovery copy like a full one.
    EXPECT_EQ(entries_of(folder() / "recovery").size(), 1U);

    // The folders stay as they were, and the next change goes up under the new name.
    testing::write_file(files / "a.md", "edited\n");
    const auto after = synced(data_root(), upgraded);
    EXPECT_EQ(after.outcome, mapped_sync::MappedSyncOutcome::Uploaded);
    EXPECT_EQ(after.staged, 0U);
    EXPECT_EQ(remote("show main:project-files/a.md"), "edited\n");
    EXPECT_EQ(files_below(knowledge), (std::map<std::string, std::string>{{"k.md", "k\n"}}));
}

// What a killed upgrade leaves is a fresh copy beside the worktree; the next upgrade, like the
// next sync cycle, removes it and nothing else.
TEST_F(LayoutUpgradeTest, AKilledUpgradesCopyGoesWithTheNextUpgrade) {
    // A complete copy and a half-made one stand for two moments at which an upgrade may have been
    // killed.
    sh_ok("cp -a " + quoted(repo()) + " " + quoted(folder() / ".layout-repository-Ab12Cd"));
    fs::create_directories(folder() / ".layout-repository-Xy34Zw" / "half");
    const fs::path outside = dir_ / "outside";
    testing::write_file(outside / "kept.md", "kept\n");
    // The name fits, but this is a link: deleting through it would empty a folder outside the
    // project.
    fs::create_directory_symlink(outside, folder() / ".layout-repository-Link56");
    fs::create_directories(folder() / ".layout-repository-long789");
    testing::write_file(folder() / ".layout-repository-File78", "x");

    auto answer = upgrade();
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    // What stays is a plain file, a link and a folder with seven characters after the prefix,
    // where the removed ones have six. An entry must fit in both kind and name length before it is
    // deleted.
    EXPECT_EQ(temporary_copies(),
              (std::vector<std::string>{".layout-repository-File78", ".layout-repository-Link56",
                                        ".layout-repository-long789"}));
    EXPECT_EQ(testing::read_file(outside / "kept.md"), "kept\n");
}

TEST_F(LayoutUpgradeTest, AmbiguousRepositoriesStopBeforeAnyGitRun) {
    // Each step changes the repository of the step before: a kind without a folder, then each
    // kind with both of its names.
    const std::vector<std::string> scripts = {
        "git rm -q -r knowledge-base",
        "mkdir knowledge-base project-knowledge && echo n > knowledge-base/n.md && "
        "echo m > project-knowledge/m.md",
        "git rm -q -r project-knowledge && mkdir project-files && echo b > project-files/b.md",
    };
    for (const std::string& script : scripts) {
        device_commit(script);
        const std::string head = remote("rev-parse main");
        auto answer = upgrade();
        ASSERT_FALSE(answer.has_value()) << script;
        EXPECT_EQ(answer.error().code, "layout_upgrade_ambiguous") << script;
        // Neither a commit nor a fresh copy nor a recovery folder may appear, because the listing
        // alone settles the matter.
        EXPECT_EQ(remote("rev-parse main"), head);
        EXPECT_TRUE(temporary_copies().empty());
        EXPECT_FALSE(fs::exists(folder() / "recovery"));
        EXPECT_EQ(stored(), project_);
    }
}

TEST_F(LayoutUpgradeTest, TheGateTheRecordAndTheListingDecideFirst) {
    {
        // The gate is held for this block only; the upgrade does not wait for it but answers at
        // once.
        auto gate = runtime_->try_sync_gate();
        ASSERT_TRUE(gate.has_value());
        EXPECT_EQ(upgrade().error().code, "sync_in_progress");
    }
    auto remote_only =
        store::WorkspaceConfig::new_remote_only("octo", 0, 13, "octo/renamed", data_root());
    save(remote_only.value());
    // This project is stored but does not have the two mappings an upgrade needs, so it is refused
    // like the other ambiguous configurations.
    EXPECT_EQ(io_.run([&]() {
                     return upgrade_repository_layout(*runtime_, remote_only->workspace_id,
                                                      engine_);
                 })
                  .error()
                  .code,
              "layout_upgrade_ambiguous");
    // No project 9 was ever saved, so the missing record has an error of its own, apart from an
    // ambiguous one.
    EXPECT_EQ(io_.run([&]() {
                     return upgrade_repository_layout(*runtime_, testing::sample_workspace_id(9),
                                                      engine_);
                 })
                  .error()
                  .code,
              "workspace_not_configured");

    auto account = hub_->account();
    // With no accepted tokens the hub still answers but turns the request down, which must read as
    // a sign-in problem and not as a network one.
    account["access_tokens"] = nlohmann::json::array();
    hub_->write_account(account);
    EXPECT_EQ(upgrade().error().code, "reauthorization_required");
    // Stopping the hub comes last, since no later step could reach it; now no answer arrives at
    // all, hence the other code.
    hub_->stop();
    EXPECT_EQ(upgrade().error().code, "network_unavailable");
    EXPECT_EQ(stored(), project_);
}

}  // namespace
}  // namespace kestravon::setup
