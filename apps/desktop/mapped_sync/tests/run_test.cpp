#include "kestravon/mapped_sync/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestravon/data_root/data_root.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/document_review/document_review.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/support/json.h"
#include "kestravon/support/sha256.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/fault_ops.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/staging_git.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"
#include "two_devices.h"

namespace kestravon::mapped_sync {
namespace {

using namespace scenario;  // NOLINT(google-build-using-namespace)

TEST_F(TwoDevices, UploadOnOneDeviceDownloadOnTheOther) {
    write_file(a_.files / "notes.md", "first line\n");
    write_file(a_.files / "plans" / "q3.md", "plan\n");
    write_file(a_.knowledge / "glossary.md", "term\n");

    auto up = sync_ok(a_);
    // The four managed documents go up with the run's second Git run, the three files after it.
    EXPECT_EQ(up.outcome, Outcome::Uploaded);
    EXPECT_EQ(up.uploaded, 7u);
    EXPECT_EQ(up.downloaded, 0u);
    EXPECT_EQ(up.message, "已安全上传 7 个文件变化。");
    ASSERT_TRUE(up.commit);
    EXPECT_EQ(*up.commit, remote_main());
    ASSERT_TRUE(up.review);
    EXPECT_EQ(remote_message(), without_final_newlines(up.review->git_commit_message()));
    EXPECT_EQ(remote_file("project-files/plans/q3.md"), "plan\n");
    EXPECT_EQ(remote_file("knowledge/glossary.md"), "term\n");
    EXPECT_TRUE(remote_has("AGENTS.md"));
    EXPECT_TRUE(remote_has("README.md"));

    auto baseline = load_baseline(a_.baseline_file());
    ASSERT_TRUE(baseline);
    ASSERT_EQ(baseline->mappings.size(), 2u);
    EXPECT_EQ(baseline->mappings["files"].size(), 2u);
    EXPECT_EQ(baseline->mappings["knowledge"].count("glossary.md"), 1u);
    EXPECT_EQ((fs::status(a_.folder()).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ((fs::status(a_.incoming()).permissions() & fs::perms::all), fs::perms::owner_all);

    auto down = sync_ok(b_);
    EXPECT_EQ(down.outcome, Outcome::Downloaded);
    EXPECT_EQ(down.uploaded, 0u);
    EXPECT_EQ(down.downloaded, 3u);
    EXPECT_EQ(down.message, "已安全下载 3 个文件变化。");
    EXPECT_EQ(down.commit, up.commit);
    EXPECT_EQ(read_file(b_.files / "notes.md"), "first line\n");
    EXPECT_EQ(read_file(b_.files / "plans" / "q3.md"), "plan\n");
    EXPECT_EQ(read_file(b_.knowledge / "glossary.md"), "term\n");
    EXPECT_EQ(load_baseline(b_.baseline_file()), baseline);

    for (const Device* d : {&a_, &b_}) {
        auto again = sync_ok(*d);
        EXPECT_EQ(again.outcome, Outcome::Unchanged);
        EXPECT_EQ(again.message, "2 个本地目录均已与 GitHub 对齐。");
        EXPECT_FALSE(again.review);
        EXPECT_EQ(again.commit, up.commit);
    }
}

// The review worker reads both versions before anything is copied, and its evidence ends up in
// the commit message that reaches the repository.
// A run whose Git runs go one after another (the first sync: the empty worktree, the managed
// documents, the files) stores the token in one credential cache and tears it down once.
TEST_F(TwoDevices, TheGitRunsOfOneSyncShareOneCredentialCache) {
    const fs::path log = scratch_ / "git-starts.log";
    const fs::path wrapper = scratch_ / "git";
    write_file(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + testing::quoted(log) +
                            "\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    settings_.engine.programs.system_git = wrapper;
    write_file(a_.files / "notes.md", "first line\n");
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    std::size_t pushes = 0;
    std::size_t rejects = 0;
    std::size_t exits = 0;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        pushes += line.find(" push ") != std::string::npos ? 1U : 0U;
        rejects += line.ends_with("credential reject") ? 1U : 0U;
        exits +=
            line.find("credential-cache --socket=") != std::string::npos && line.ends_with(" exit")
                ? 1U
                : 0U;
    }
    EXPECT_EQ(pushes, 3u);
    EXPECT_EQ(rejects, 1u);
    EXPECT_EQ(exits, 1u);
}

TEST_F(TwoDevices, ReviewWorkerSeesBothVersionsBeforeTheCopy) {
    both_in_step();
    write_file(b_.files / "notes.md", "one\nTWO\n");
    auto r = sync_ok(b_);
    EXPECT_EQ(r.outcome, Outcome::Uploaded);
    EXPECT_EQ(r.uploaded, 1u);
    EXPECT_EQ(reviewed_, std::vector<std::string>{"project-files/notes.md"});
    ASSERT_TRUE(r.review);
    bool found = false;
    for (const auto& item : r.review->evidence) {
        if (item.parser == "fake_text") {
            found = true;
            EXPECT_EQ(item.before, "two");
            EXPECT_EQ(item.after, "TWO");
        }
    }
    EXPECT_TRUE(found) << r.review->git_commit_message();
    EXPECT_EQ(remote_message(), without_final_newlines(r.review->git_commit_message()));
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nTWO\n");
}

TEST_F(TwoDevices, BothSidesChangedIsStagedAndNothingIsOverwritten) {
    both_in_step();
    write_file(a_.files / "notes.md", "from a\n");
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    const std::string pushed = remote_main();

    write_file(b_.files / "notes.md", "from b\n");
    write_file(b_.knowledge / "new.md", "would upload\n");
    const std::string baseline_before = read_file(b_.baseline_file());
    const std::string previous_before = read_file(b_.project().previous_baseline_file());

    for (int round = 1; round <= 2; ++round) {
        auto r = sync_ok(b_);
        EXPECT_EQ(r.outcome, Outcome::IncomingStaged);
        EXPECT_EQ(r.staged, 1u);
        EXPECT_EQ(r.conflicts, 1u);
        EXPECT_EQ(r.uploaded, 0u);
        EXPECT_EQ(r.downloaded, 0u);
        EXPECT_EQ(r.message, "GitHub 有 1 个远端文件变化，已安全暂存，尚未覆盖本地目录。");
        EXPECT_TRUE(r.review);
        EXPECT_EQ(r.commit, pushed);
        // Nothing was applied for either mapping, and the baseline did not move.
        EXPECT_EQ(read_file(b_.files / "notes.md"), "from b\n");
        EXPECT_FALSE(remote_has("knowledge/new.md"));
        EXPECT_EQ(remote_main(), pushed);
        EXPECT_EQ(read_file(b_.baseline_file()), baseline_before);
        EXPECT_EQ(read_file(b_.project().previous_baseline_file()), previous_before);
        // Every staged run leaves a batch of its own.
        ASSERT_EQ(b_.batches().size(), static_cast<std::size_t>(round));
    }
    auto batch = b_.batches().front();
    EXPECT_EQ(read_file(batch / "files" / "notes.md"), "from a\n");
    auto manifest = support::json::parse_strict(read_file(batch / "manifest.json"));
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->size(), 1u);
    EXPECT_EQ((*manifest)[0]["reason"], "divergent_change");
    EXPECT_EQ((*manifest)[0]["mapping_id"], "files");
    EXPECT_EQ((*manifest)[0]["path"], "notes.md");

    // The user settles the conflict by taking device a's version; the next run applies the
    // rest and clears the batches.
    write_file(b_.files / "notes.md", "from a\n");
    auto settled = sync_ok(b_);
    EXPECT_EQ(settled.outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_file("knowledge/new.md"), "would upload\n");
    EXPECT_TRUE(b_.batches().empty());
    EXPECT_NE(read_file(b_.baseline_file()), baseline_before);
}

TEST_F(TwoDevices, LocalDeletionIsStagedThenAcceptedAndCarriedToTheOtherDevice) {
    both_in_step();
    fs::remove(a_.files / "notes.md");

    auto staged = sync_ok(a_);
    EXPECT_EQ(staged.outcome, Outcome::IncomingStaged);
    EXPECT_EQ(staged.staged, 1u);
    EXPECT_EQ(staged.conflicts, 0u);
    EXPECT_EQ(staged.message, "本地有 1 个文件删除待确认，已安全暂存，尚未从 GitHub 删除。");
    EXPECT_TRUE(remote_has("project-files/notes.md"));
    ASSERT_EQ(a_.batches().size(), 1u);
    auto manifest = support::json::parse_strict(read_file(a_.batches().front() / "manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)[0]["reason"], "local_deletion_requires_confirmation");

    auto accepted = accept(a_);
    ASSERT_TRUE(accepted) << error_code(accepted);
    EXPECT_EQ(accepted->outcome, Outcome::Uploaded);
    EXPECT_EQ(accepted->uploaded, 1u);
    EXPECT_EQ(accepted->message, "已安全上传 1 个文件变化。");
    EXPECT_FALSE(remote_has("project-files/notes.md"));
    EXPECT_TRUE(remote_has("knowledge/glossary.md"));
    EXPECT_TRUE(a_.batches().empty());

    // On the other device the repository's deletion waits for confirmation as well.
    auto incoming = sync_ok(b_);
    EXPECT_EQ(incoming.outcome, Outcome::IncomingStaged);
    EXPECT_TRUE(fs::exists(b_.files / "notes.md"));
    auto removed = accept(b_);
    ASSERT_TRUE(removed) << error_code(removed);
    EXPECT_EQ(removed->outcome, Outcome::Downloaded);
    EXPECT_EQ(removed->downloaded, 1u);
    EXPECT_EQ(removed->message, "已安全下载 1 个文件变化。");
    EXPECT_FALSE(fs::exists(b_.files / "notes.md"));
    EXPECT_TRUE(fs::exists(b_.files));
}

// Another device pushes after the run planned and before its last Git run: the last run sets
// the copied upload aside and takes the remote's commit. That must not count as done, or the
// new baseline would claim a file the local folder never received and the next run would
// push the old local copy over the other device's change.
TEST_F(TwoDevices, RemoteMovingDuringTheRunIsRemoteChangedAndKeepsTheBaseline) {
    both_in_step();
    const std::string baseline_before = read_file(a_.baseline_file());
    write_file(a_.files / "notes.md", "one\nlocal edit\n");
    during_review_ = [this] {
        push_from_elsewhere("printf 'changed elsewhere\\n' > knowledge/glossary.md");
    };
    auto r = sync(a_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "sync_remote_changed");
    EXPECT_EQ(read_file(a_.baseline_file()), baseline_before);
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term\n");
    EXPECT_EQ(read_file(a_.files / "notes.md"), "one\nlocal edit\n");

    auto next = sync_ok(a_);
    EXPECT_EQ(next.outcome, Outcome::UploadedAndDownloaded);
    EXPECT_EQ(next.uploaded, 1u);
    EXPECT_EQ(next.downloaded, 1u);
    EXPECT_EQ(next.message, "已安全上传 1 个、下载 1 个文件变化。");
    EXPECT_EQ(remote_file("knowledge/glossary.md"), "changed elsewhere\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nlocal edit\n");
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "changed elsewhere\n");
}

// A snapshot commit whose push failed diverges once another device pushes; the next run keeps
// it under a recovery reference, takes the remote's state, and uploads the local change again
// from the mapped folder, so nothing is lost on either side.
TEST_F(TwoDevices, DivergedSnapshotIsSetAsideAndTheLocalChangeStillArrives) {
    both_in_step();
    write_file(a_.files / "notes.md", "one\nmine\n");
    hub_->fail_next_push();
    auto failed = sync(a_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<MappedSyncError::Git>()) << failed.error().name();

    write_file(b_.knowledge / "glossary.md", "term from b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);

    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::UploadedAndDownloaded);
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nmine\n");
    EXPECT_EQ(remote_file("knowledge/glossary.md"), "term from b\n");
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term from b\n");
    auto refs =
        sh("git for-each-ref '--format=%(refname)' refs/kestravon/dev/recovery/", a_.worktree());
    EXPECT_NE(refs.out.find("refs/kestravon/dev/recovery/"), std::string::npos) << refs.out;

    auto back = sync_ok(b_);
    EXPECT_EQ(back.outcome, Outcome::Downloaded);
    EXPECT_EQ(read_file(b_.files / "notes.md"), "one\nmine\n");
}

// A large binary document travels under its dated name through Git LFS.
TEST_F(TwoDevices, LargeBinaryTravelsThroughLfsUnderItsDatedName) {
    std::string big(11 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 2654435761u) >> 11);
    }
    write_file(a_.files / "scan.psd", big);
    auto up = sync_ok(a_);
    ASSERT_EQ(up.outcome, Outcome::Uploaded);

    std::vector<fs::path> dated;
    for (const auto& entry : fs::directory_iterator(a_.worktree() / "project-files")) {
        dated.push_back(entry.path().filename());
    }
    ASSERT_EQ(dated.size(), 1u);
    const std::string name = dated.front().string();
    EXPECT_TRUE(name.starts_with("scan_") && name.ends_with(".psd")) << name;
    EXPECT_TRUE(remote_file("project-files/" + name)
                    .starts_with("version https://git-lfs.github.com/spec/v1\n"));

    auto down = sync_ok(b_);
    EXPECT_EQ(down.outcome, Outcome::Downloaded);
    EXPECT_TRUE(read_file(b_.files / name) == big);
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Unchanged);
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
}

TEST_F(TwoDevices, ProjectWithoutMappingsStillRunsGitAndWritesAnEmptyBaseline) {
    auto config = store::WorkspaceConfig::new_remote_only("octo", 7, 42, full_name, a_.data_root);
    ASSERT_TRUE(config);
    a_.config = *config;
    auto first = sync_ok(a_);
    EXPECT_EQ(first.outcome, Outcome::Uploaded);  // the managed documents
    EXPECT_EQ(first.uploaded, 4u);
    EXPECT_FALSE(first.review);
    auto again = sync_ok(a_);
    EXPECT_EQ(again.outcome, Outcome::Unchanged);
    EXPECT_EQ(again.message, "0 个本地目录均已与 GitHub 对齐。");
    auto baseline = load_baseline_file(a_.baseline_file());
    ASSERT_TRUE(baseline && *baseline);
    EXPECT_TRUE((*baseline)->mappings.empty());
}

TEST_F(TwoDevices, MissingLocalFolderIsReportedWithItsKind) {
    both_in_step();
    fs::remove_all(b_.knowledge);
    auto r = sync(b_);
    ASSERT_FALSE(r);
    auto* missing = r.error().get_if<MappedSyncError::RootUnavailable>();
    ASSERT_NE(missing, nullptr) << r.error().name();
    EXPECT_EQ(missing->kind, store::WorkspaceMappingKind::KnowledgeBase);
}

// A mapped folder with more files than a repository of the project may hold is its own reason,
// with the count, found before anything is copied: never an unsafe file.
TEST_F(TwoDevices, AFolderOverTheFileLimitIsItsOwnReasonWithItsCount) {
    both_in_step();
    const std::string before = remote_main();
    for (std::size_t i = 0; i <= kMaxInventoryRecords; ++i) {
        std::ofstream(a_.files / ("f" + std::to_string(i) + ".md"));
    }
    std::uint64_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(a_.files)) {
        files += entry.is_regular_file() ? 1U : 0U;
    }
    ASSERT_GT(files, kMaxInventoryRecords);
    auto r = sync(a_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MappedSyncError(MappedSyncError::TooManyFiles{files}));
    EXPECT_EQ(r.error().code(), "sync_too_many_files");
    EXPECT_EQ(remote_main(), before);
}

// The readme saved in the documents view is a change of the worktree. When the remote moved
// first, the next run brings the saved text to the repository instead of leaving it in a
// stash; when the remote changed the readme too, the text is kept and the run reports both
// sides changed, until the user saves again.
TEST_F(TwoDevices, ASavedReadmeReachesTheRepositoryOrIsKeptAsAChangeOfBothSides) {
    both_in_step();
    write_file(b_.files / "notes.md", "one\nfrom b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    write_file(a_.worktree() / "README.md", "# saved on a\n");

    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::UploadedAndDownloaded);
    EXPECT_EQ(remote_file("README.md"), "# saved on a\n");
    EXPECT_EQ(read_file(a_.worktree() / "README.md"), "# saved on a\n");
    EXPECT_EQ(read_file(a_.files / "notes.md"), "one\nfrom b\n");
    EXPECT_EQ(sh("git stash list", a_.worktree()).out, "");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Unchanged);
    EXPECT_EQ(read_file(b_.worktree() / "README.md"), "# saved on a\n");

    write_file(b_.worktree() / "README.md", "# saved on b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    write_file(a_.worktree() / "README.md", "# saved again on a\n");
    auto both = sync_ok(a_);
    EXPECT_EQ(both.outcome, Outcome::IncomingStaged);
    EXPECT_EQ(both.conflicts, 1u);
    EXPECT_EQ(remote_file("README.md"), "# saved on b\n");
    EXPECT_EQ(read_file(a_.folder() / "readme.saved"), "# saved again on a\n");
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::IncomingStaged);

    // The user saves once more over what the other device wrote.
    write_file(a_.worktree() / "README.md", "# both merged\n");
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_file("README.md"), "# both merged\n");
    EXPECT_FALSE(fs::exists(a_.folder() / "readme.saved"));
    EXPECT_FALSE(fs::exists(a_.folder() / "readme.saved.base"));
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
}

// Another installation moved the repository's knowledge folder to a new name. This device,
// still on the old name, finds its part gone while its baseline lists files there: it stops
// instead of staging the deletion of every local file, and syncs once its record has the new
// name.
TEST_F(TwoDevices, APartGoneFromTheRepositoryStopsTheRunAndDeletesNothing) {
    both_in_step();
    push_from_elsewhere("git mv knowledge knowledge-new");

    auto r = sync(b_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<MappedSyncError::WorkspaceStateUnsafe>()) << r.error().name();
    EXPECT_EQ(std::string(r.error().code()), "sync_workspace_state_unsafe");
    EXPECT_TRUE(b_.batches().empty());
    EXPECT_EQ(read_file(b_.knowledge / "glossary.md"), "term\n");
    EXPECT_EQ(remote_file("knowledge-new/glossary.md"), "term\n");
    auto accepted = accept(b_);
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(accepted.error().is<MappedSyncError::WorkspaceStateUnsafe>());
    EXPECT_EQ(read_file(b_.knowledge / "glossary.md"), "term\n");

    std::vector<store::WorkspaceMapping> renamed;
    for (const store::WorkspaceMapping& m : b_.config.mappings) {
        auto prefix = m.id == "knowledge" ? std::string("knowledge-new") : m.remote_prefix;
        auto moved = store::WorkspaceMapping::create(m.id, m.kind, m.local_root, prefix);
        ASSERT_TRUE(moved);
        renamed.push_back(*moved);
    }
    auto upgraded = store::WorkspaceConfig::replace_mappings(b_.config, renamed);
    ASSERT_TRUE(upgraded);
    b_.config = *upgraded;
    auto after = sync_ok(b_);
    EXPECT_EQ(after.downloaded, 0u);
    EXPECT_EQ(after.staged, 0u);
    EXPECT_EQ(read_file(b_.knowledge / "glossary.md"), "term\n");
    EXPECT_EQ(remote_file("knowledge-new/glossary.md"), "term\n");
}

// A deletion that reaches the device after the user looked at the staged batch is not carried
// out by accepting that batch: it is staged for a look of its own, and only accepting again
// removes the file.
TEST_F(TwoDevices, AcceptingCarriesOutOnlyTheDeletionsTheUserWasShown) {
    both_in_step();
    fs::remove(a_.files / "notes.md");
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::IncomingStaged);

    // Meanwhile the other device deletes the glossary and confirms it.
    fs::remove(b_.knowledge / "glossary.md");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
    auto confirmed = accept(b_);
    ASSERT_TRUE(confirmed) << error_code(confirmed);
    ASSERT_FALSE(remote_has("knowledge/glossary.md"));

    auto first = accept(a_);
    ASSERT_TRUE(first) << error_code(first);
    EXPECT_EQ(first->outcome, Outcome::IncomingStaged);
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term\n");
    EXPECT_TRUE(remote_has("project-files/notes.md"));
    auto newest = a_.batches();
    ASSERT_EQ(newest.size(), 2u);

    // The user has now seen both deletions in the batches and accepts them.
    auto second = accept(a_);
    ASSERT_TRUE(second) << error_code(second);
    EXPECT_EQ(second->outcome, Outcome::UploadedAndDownloaded);
    EXPECT_FALSE(fs::exists(a_.knowledge / "glossary.md"));
    EXPECT_FALSE(remote_has("project-files/notes.md"));
    EXPECT_TRUE(a_.batches().empty());

    ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
    auto taken = accept(b_);
    ASSERT_TRUE(taken) << error_code(taken);
    EXPECT_EQ(taken->outcome, Outcome::Downloaded);
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Unchanged);
    expect_devices_equal();
}

// The other device removes the dated version it downloaded; the device that holds the original
// binary must not lose it to an accept run it started for something else.
TEST_F(TwoDevices, AcceptingElsewhereNeverRemovesAnOriginalBinaryUnseen) {
    both_in_step();
    write_file(a_.files / "scan.png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16));
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    std::string dated;
    for (const auto& [path, content] : files_below(b_.files)) {
        if (path.starts_with("scan_")) {
            dated = path;
        }
    }
    ASSERT_FALSE(dated.empty());

    // Device a stages a deletion the user is about to accept.
    fs::remove(a_.knowledge / "glossary.md");
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::IncomingStaged);
    // Device b drops the downloaded version and confirms that.
    fs::remove(b_.files / dated);
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
    ASSERT_TRUE(accept(b_));
    ASSERT_FALSE(remote_has("project-files/" + dated));

    auto r = accept(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::IncomingStaged);
    EXPECT_TRUE(fs::exists(a_.files / "scan.png"));
    EXPECT_TRUE(remote_has("knowledge/glossary.md"));
}

// A local name and a repository name that a case-insensitive disk takes for one file are not
// copied across (each side would end up with both, and no later run could take an inventory):
// both versions are staged, and once the user renames the local file the runs go on.
TEST_F(TwoDevices, NamesDifferingOnlyInLetterCaseAreStagedUntilOneIsRenamed) {
    both_in_step();
    write_file(b_.knowledge / "Report.md", "from b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    write_file(a_.knowledge / "report.md", "from a\n");

    auto staged = sync_ok(a_);
    EXPECT_EQ(staged.outcome, Outcome::IncomingStaged);
    EXPECT_EQ(staged.staged, 2u);
    EXPECT_EQ(staged.conflicts, 2u);
    EXPECT_FALSE(fs::exists(a_.knowledge / "Report.md"));
    EXPECT_FALSE(remote_has("knowledge/report.md"));
    std::map<std::string, std::string> kept;
    for (const fs::path& batch : a_.batches()) {
        auto manifest = support::json::parse_strict(read_file(batch / "manifest.json"));
        ASSERT_TRUE(manifest);
        for (const auto& item : *manifest) {
            EXPECT_EQ(item["reason"], "portable_name_conflict");
            std::string path = item["path"];
            kept[path] = read_file(batch / "knowledge" / path);
        }
    }
    EXPECT_EQ(kept, (std::map<std::string, std::string>{{"Report.md", "from b\n"},
                                                        {"report.md", "from a\n"}}));

    fs::rename(a_.knowledge / "report.md", a_.knowledge / "report-a.md");
    auto settled = sync_ok(a_);
    EXPECT_EQ(settled.outcome, Outcome::UploadedAndDownloaded);
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(read_file(a_.knowledge / "Report.md"), "from b\n");
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    expect_devices_equal();
}

// A file replaced by a folder of its name travels once the file's deletion is accepted, and so
// does the reverse: the removal that frees the name runs before the copy that needs it.
TEST_F(TwoDevices, FileReplacedByAFolderOfItsNameAndBack) {
    both_in_step();
    fs::remove(a_.files / "notes.md");
    write_file(a_.files / "notes.md" / "part.md", "part\n");
    auto staged = sync_ok(a_);
    EXPECT_EQ(staged.outcome, Outcome::IncomingStaged);
    EXPECT_EQ(staged.staged, 2u);
    auto up = accept(a_);
    ASSERT_TRUE(up) << error_code(up);
    EXPECT_EQ(up->outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_file("project-files/notes.md/part.md"), "part\n");

    ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
    EXPECT_EQ(read_file(b_.files / "notes.md"), "one\ntwo\n");
    auto down = accept(b_);
    ASSERT_TRUE(down) << error_code(down);
    EXPECT_EQ(down->outcome, Outcome::Downloaded);
    EXPECT_EQ(read_file(b_.files / "notes.md" / "part.md"), "part\n");
    expect_devices_equal();

    // Device b turns the folder back into a file.
    fs::remove_all(b_.files / "notes.md");
    write_file(b_.files / "notes.md", "a file again\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
    auto back = accept(b_);
    ASSERT_TRUE(back) << error_code(back);
    EXPECT_EQ(back->outcome, Outcome::Uploaded);
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::IncomingStaged);
    auto again = accept(a_);
    ASSERT_TRUE(again) << error_code(again);
    EXPECT_EQ(again->outcome, Outcome::Downloaded);
    EXPECT_EQ(read_file(a_.files / "notes.md"), "a file again\n");
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Unchanged);
    expect_devices_equal();
}

// The last Git run refuses what this run copied into the worktree (here a text that reads as a
// Git LFS pointer, which Git must never be handed as content). The copies are taken back, so the
// next run starts from the worktree as the first Git run left it and sees the user's folder as
// it now is; left in place, they would make every later first Git run refuse as well.
TEST_F(TwoDevices, CopiesARefusedLastGitRunLeftAreTakenBack) {
    both_in_step();
    fs::remove(a_.knowledge / "glossary.md");
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::IncomingStaged);
    write_file(a_.files / "notes.md", "one\ntwo\nthree\n");
    write_file(a_.files / "new" / "pointer.txt",
               "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'a') +
                   "\nsize 12\n");
    const auto files_before = files_below(a_.worktree() / "project-files");
    const auto knowledge_before = files_below(a_.worktree() / "knowledge");

    auto refused = accept(a_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<MappedSyncError::Git>()) << error_code(refused);
    EXPECT_EQ(files_below(a_.worktree() / "project-files"), files_before);
    EXPECT_EQ(files_below(a_.worktree() / "knowledge"), knowledge_before);
    EXPECT_FALSE(fs::exists(a_.worktree() / "project-files" / "new"));

    fs::remove_all(a_.files / "new");
    auto next = accept(a_);
    ASSERT_TRUE(next) << error_code(next);
    EXPECT_EQ(next->outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nthree\n");
    EXPECT_FALSE(remote_has("knowledge/glossary.md"));
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
    auto taken = accept(b_);
    ASSERT_TRUE(taken) << error_code(taken);
    EXPECT_EQ(taken->outcome, Outcome::Downloaded);
    expect_devices_equal();
}

// A git whose tree check finds a pointer at `path` (relative to the worktree) in every tree that
// holds it, where the file holds none: the check then refuses the tree the last Git run staged
// and wrote, as it refuses any tree that breaks a rule only the staged tree shows.
fs::path git_refusing_trees_with(const fs::path& folder, const std::string& path) {
    const fs::path git = folder / "git-refusing-trees";
    write_file(git,
               "#!/bin/sh\n"
               "command=; prev=; dir=.; tree=\n"
               "for a in \"$@\"; do\n"
               "  if [ -z \"$command\" ]; then\n"
               "    case \"$prev\" in -c) prev=; continue;; -C) dir=$a; prev=; continue;; esac\n"
               "    case \"$a\" in -c|-C) prev=$a;; --*) ;; *) command=$a;; esac\n"
               "  elif [ \"$a\" = -- ] && [ -z \"$tree\" ]; then tree=$prev; fi\n"
               "  prev=$a\n"
               "done\n"
               "if [ \"$command\" = grep ] && /usr/bin/git -C \"$dir\" ls-tree -r --name-only "
               "\"$tree\" | grep -qxF '" +
                   path +
                   "'; then\n"
                   "  printf '%s:%s\\0' \"$tree\" '" +
                   path +
                   "'; exit 0\n"
                   "fi\n"
                   "exec /usr/bin/git \"$@\"\n");
    fs::permissions(git, fs::perms(0755));
    return git;
}

// The tree check refuses what the last Git run staged: its copies are taken back out of the
// worktree, and so are their entries out of the index, so that the next run, once the user has
// removed the refused file, goes on at once; left in the index, the taken-back copies would be
// a change of their own that the next run's first Git run stages and finds to be nothing.
TEST_F(TwoDevices, ARefusalOfTheStagedTreeTakesTheCopiesOutOfTheIndexToo) {
    both_in_step();
    write_file(a_.files / "notes.md", "one\ntwo\nthree\n");
    write_file(a_.files / "new" / "refused.md", "refused by the check\n");
    const auto index_before = sh("git ls-files -s", a_.worktree()).out;
    settings_.engine.programs.system_git =
        git_refusing_trees_with(scratch_.path(), "project-files/new/refused.md");

    auto refused = sync(a_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_code(refused), "Git sync_unsafe_file UnsafeFile");
    EXPECT_FALSE(fs::exists(a_.worktree() / "project-files" / "new"));
    EXPECT_EQ(sh("git ls-files -s", a_.worktree()).out, index_before);
    EXPECT_EQ(sh("git status --porcelain", a_.worktree()).out, "");

    fs::remove_all(a_.files / "new");
    auto next = sync(a_);
    ASSERT_TRUE(next) << error_code(next);
    EXPECT_EQ(next->outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nthree\n");
    EXPECT_FALSE(remote_has("project-files/new/refused.md"));
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    expect_devices_equal();
}

// A first sync of a folder too large to stage within one time limit, on a machine where staging
// more than four files at once never ends within it and every third staging command is cut off
// besides. Each run keeps the copies its last Git run had staged (the next one commits them)
// and takes back the rest, so the runs finish, each with more of the folder staged; taking all
// of them back, or staging them in one command, every run would start from nothing again.
TEST_F(TwoDevices, AFirstSyncTooLargeForOneTimeLimitFinishesOverRunsThatEachKeepTheirProgress) {
    constexpr int files = 12;
    for (int i = 0; i < files; ++i) {
        write_file(a_.files / ("part" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".md"),
                   "file " + std::to_string(i) + "\n");
    }
    settings_.engine.programs.system_git = testing::write_staging_git(scratch_.path(), 4, 3);
    settings_.engine.staging.batch_paths = 2;
    settings_.engine.staging.base_limit = std::chrono::seconds(5);  // what a stuck command waits
    // The other work that grows with the data starts from that limit too: counted slowly, so
    // that on a busy machine only the staging meets it.
    settings_.engine.staging.slowest_entries_per_second = 1;
    settings_.engine.staging.slowest_upload_bytes_per_second = 1;
    const auto in_the_index = [&] {
        auto out = sh("git ls-files | wc -l", a_.worktree());
        return out.code == 0 ? std::stoi(out.out) : 0;
    };
    int runs = 0;
    int before = 0;
    std::optional<MappedSyncResult> done;
    while (runs < 8 && !done) {
        ++runs;
        auto r = sync(a_);
        if (r) {
            done = *r;
            break;
        }
        ASSERT_EQ(error_code(r), "Git sync_timed_out ProcessTimedOut");
        const int now = in_the_index();
        EXPECT_GT(now, before) << "run " << runs << " kept nothing";
        before = now;
        // What is in the worktree is staged: no copy waits there unstaged.
        EXPECT_EQ(sh("git ls-files -o", a_.worktree()).out, "");
    }
    ASSERT_TRUE(done) << "not finished after " << runs << " runs";
    EXPECT_GE(runs, 2);
    EXPECT_LE(runs, 5);
    EXPECT_EQ(files_below(a_.files), files_below(a_.worktree() / "project-files"));
    EXPECT_EQ(remote_file("project-files/part2/f11.md"), "file 11\n");
    settings_.engine.programs.system_git = "/usr/bin/git";
    settings_.engine.staging = dev_sync::StagingLimits{};
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    expect_devices_equal();
}

// The user saves a file while the run waits for the review worker; the download planned for
// it must not replace the edit. It is staged as changed on both sides, now and on later runs,
// until the user settles it.
TEST_F(TwoDevices, AnEditMadeDuringTheRunIsNeverOverwritten) {
    both_in_step();
    write_file(b_.files / "notes.md", "one\nfrom b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);

    during_review_ = [this] { write_file(a_.files / "notes.md", "one\nsaved during the run\n"); };
    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::IncomingStaged);
    EXPECT_EQ(r.staged, 1u);
    EXPECT_EQ(r.conflicts, 1u);
    EXPECT_EQ(read_file(a_.files / "notes.md"), "one\nsaved during the run\n");
    ASSERT_EQ(a_.batches().size(), 1u);
    EXPECT_EQ(read_file(a_.batches().front() / "files" / "notes.md"), "one\nfrom b\n");

    // The next run sees the same conflict: neither the edit nor b's version is carried over.
    auto again = sync_ok(a_);
    EXPECT_EQ(again.outcome, Outcome::IncomingStaged);
    EXPECT_EQ(read_file(a_.files / "notes.md"), "one\nsaved during the run\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nfrom b\n");
}

// A remote deletion the user accepted must not remove a file saved after the plan.
TEST_F(TwoDevices, AnAcceptedRemovalLeavesAFileEditedDuringTheRun) {
    both_in_step();
    fs::remove(b_.files / "notes.md");
    // A change the review worker reads, so that the hook runs inside a's run.
    write_file(b_.knowledge / "glossary.md", "term from b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
    ASSERT_TRUE(accept(b_));
    ASSERT_FALSE(remote_has("project-files/notes.md"));
    // Accepting carries out only a deletion the user was shown.
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::IncomingStaged);

    during_review_ = [this] { write_file(a_.files / "notes.md", "kept by the user\n"); };
    auto r = accept(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::IncomingStaged);
    EXPECT_EQ(r->downloaded, 1u);
    EXPECT_EQ(read_file(a_.files / "notes.md"), "kept by the user\n");
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term from b\n");
    auto next = accept(a_);
    ASSERT_TRUE(next) << error_code(next);
    EXPECT_EQ(next->outcome, Outcome::IncomingStaged);
    EXPECT_EQ(read_file(a_.files / "notes.md"), "kept by the user\n");
}

// Saves `text` over the file in place, as editors that keep a file's dates do: same inode, the
// size it had, its modification time put back.
void save_in_place_keeping_times(const fs::path& file, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), text.size());
    {
        support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), 0),
                  static_cast<ssize_t>(text.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The same two steps as above against a save that leaves the file's identity as the plan saw
// it: the plan read the file itself (no record to take its hash from), and only the content,
// read again just before the step, tells the edit.
TEST_F(TwoDevices, ASaveInPlaceKeepingSizeAndTimesDuringTheRunIsNeverOverwritten) {
    both_in_step();
    write_file(b_.files / "notes.md", "one\nfrom b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    fs::remove(a_.project().file_hashes_file());

    during_review_ = [this] { save_in_place_keeping_times(a_.files / "notes.md", "one\nTWO\n"); };
    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::IncomingStaged);
    EXPECT_EQ(r.conflicts, 1u);
    EXPECT_EQ(read_file(a_.files / "notes.md"), "one\nTWO\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nfrom b\n");
    ASSERT_EQ(a_.batches().size(), 1u);
    EXPECT_EQ(read_file(a_.batches().front() / "files" / "notes.md"), "one\nfrom b\n");
}

TEST_F(TwoDevices, AnAcceptedRemovalLeavesAFileSavedInPlaceKeepingSizeAndTimes) {
    both_in_step();
    fs::remove(b_.files / "notes.md");
    write_file(b_.knowledge / "glossary.md", "term from b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
    ASSERT_TRUE(accept(b_));
    ASSERT_FALSE(remote_has("project-files/notes.md"));
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::IncomingStaged);
    fs::remove(a_.project().file_hashes_file());

    during_review_ = [this] { save_in_place_keeping_times(a_.files / "notes.md", "one\nTWO\n"); };
    auto r = accept(a_);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_EQ(r->outcome, Outcome::IncomingStaged);
    EXPECT_EQ(read_file(a_.files / "notes.md"), "one\nTWO\n");
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term from b\n");
}

// A file swapped for a link after the inventory: the copy must not follow the link to a file
// outside every mapping.
TEST_F(TwoDevices, AFileSwappedForALinkDuringTheRunIsNotUploaded) {
    both_in_step();
    write_file(scratch_ / "id_private", "PRIVATE KEY\n");
    write_file(a_.files / "notes.md", "one\nchanged\n");
    during_review_ = [this] {
        fs::remove(a_.files / "notes.md");
        fs::create_symlink(scratch_ / "id_private", a_.files / "notes.md");
    };
    auto r = sync(a_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "sync_unsafe_file");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\n");
    EXPECT_EQ(read_file(a_.worktree() / "project-files" / "notes.md"), "one\ntwo\n");
}

// A named pipe swapped in after the inventory is refused at once instead of blocking the run.
// A writer keeps feeding the pipe, so a copy that opened it would carry its bytes up rather
// than wait forever.
TEST_F(TwoDevices, APipeSwappedInDuringTheRunNeitherBlocksNorIsUploaded) {
    both_in_step();
    write_file(a_.files / "notes.md", "one\nchanged\n");
    const fs::path pipe = a_.files / "notes.md";
    std::atomic<bool> stop{false};
    std::optional<std::thread> writer;
    during_review_ = [&] {
        fs::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        writer.emplace([&] {
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &block, nullptr);
            while (!stop) {
                int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) {
                    return;
                }
                (void)!::write(fd, "from the pipe\n", 14);
                ::close(fd);
            }
        });
    };
    auto r = sync(a_);
    stop = true;
    if (writer) {
        // Opening the reading end releases a writer that waits for a reader.
        int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer->join();
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "sync_unsafe_file");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\n");
}

// A run killed in the middle of a large upload copy or of a download copy: the next run syncs,
// and no temporary is left in the worktree, the scratch folder or the user's folder.
TEST_F(TwoDevices, ARunKilledDuringACopyLeavesNothingThatBlocksTheNext) {
    both_in_step();
    std::string large(3 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < large.size(); i += 61) {
        large[i] = '\n';
    }
    write_file(a_.files / "large.md", large);
    write_file(b_.files / "from-b.md", "downloaded by a\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    // a's run first uploads large.md, then downloads from-b.md; it is killed just before the
    // upload's copy takes its name and, in a second round, before the download's does.
    for (const char* stop_at : {"large.md", "from-b.md"}) {
        SCOPED_TRACE(stop_at);
        bool stopped = sync_killed(
            a_,
            [stop_at](testing::Op op, std::string_view name) {
                return op == testing::Op::Rename && name == stop_at;
            },
            testing::Stop::BeforeCall);
        ASSERT_TRUE(stopped);
        EXPECT_FALSE(hidden_names(a_.folder() / "scratch").empty() &&
                     hidden_names(a_.files).empty())
            << "the kill left no temporary to clear";
        if (std::string_view(stop_at) == "large.md") {
            EXPECT_EQ(hidden_names(a_.worktree()), std::vector<std::string>{});
        }
    }
    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::UploadedAndDownloaded);
    EXPECT_EQ(remote_file("project-files/large.md"), large);
    EXPECT_EQ(read_file(a_.files / "from-b.md"), "downloaded by a\n");
    EXPECT_EQ(hidden_names(a_.files), std::vector<std::string>{});
    EXPECT_EQ(hidden_names(a_.worktree()), std::vector<std::string>{});
    EXPECT_EQ(hidden_names(a_.folder() / "scratch"), std::vector<std::string>{});
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
}

// A run killed between keeping aside the worktree file an upload replaces and the copy's
// rename leaves a second link of that file beside the worktree. The Git engine refuses a
// worktree file with two links, so the next run drops what was kept before its first Git run.
TEST_F(TwoDevices, ARunKilledBeforeItsUploadReplacedAFileLeavesNoSecondLink) {
    both_in_step();
    write_file(a_.files / "notes.md", "one\ntwo\nthree\n");
    bool stopped = sync_killed(
        a_,
        [](testing::Op op, std::string_view name) {
            return op == testing::Op::Rename && name == "notes.md";
        },
        testing::Stop::BeforeCall);
    ASSERT_TRUE(stopped);
    struct stat st {};
    ASSERT_EQ(::lstat((a_.worktree() / "project-files" / "notes.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "the kill came before the file was kept aside";

    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nthree\n");
    EXPECT_FALSE(fs::exists(a_.folder() / "worktree-undo"));
}

// Run 1 commits v1 and its push fails; the user then writes v2. The next run pushes v1 first:
// that is this device's own change reaching the remote, so v2 is a plain local change, not a
// conflict with itself, and the other device's later changes still arrive.
TEST_F(TwoDevices, AnUploadWhosePushFailedIsNotAConflictWithTheNextEdit) {
    both_in_step();
    write_file(a_.files / "notes.md", "one\nv1\n");
    hub_->fail_next_push();
    auto failed = sync(a_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<MappedSyncError::Git>()) << failed.error().name();

    write_file(a_.files / "notes.md", "one\nv2\n");
    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::Uploaded);
    EXPECT_EQ(r.staged, 0u);
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nv2\n");
    EXPECT_FALSE(fs::exists(a_.folder() / "baseline.pending.json"));

    write_file(b_.knowledge / "glossary.md", "term from b\n");
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::UploadedAndDownloaded);
    EXPECT_EQ(read_file(b_.files / "notes.md"), "one\nv2\n");
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Downloaded);
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term from b\n");
}

// A second run of the same project (another process sharing the data root) brings the other
// device's change into the worktree right after this run's last Git run. Had it got in, this
// run's baseline would hold that version while the local file is still old, and the next run
// would push the old file over it. The second run finds the worktree locked instead.
TEST_F(TwoDevices, NoOtherRunMovesTheWorktreeBeforeTheBaselineIsTaken) {
    both_in_step();
    write_file(a_.knowledge / "new.md", "new\n");
    std::optional<dev_sync::SyncExpected<dev_sync::DevelopmentSyncResult>> other;
    settings_.before_new_baseline = [&] {
        settings_.before_new_baseline = nullptr;
        push_from_elsewhere("printf 'one\\nelsewhere\\n' > project-files/notes.md");
        support::SecretBuffer secret(token);
        other = dev_sync::sync_workspace_at(a_.config, a_.worktree(), secret, settings_.engine);
    };
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    ASSERT_TRUE(other);
    ASSERT_FALSE(*other);
    EXPECT_EQ(other->error().kind(), dev_sync::DevelopmentSyncErrorKind::SyncInProgress);

    auto next = sync_ok(a_);
    EXPECT_EQ(next.outcome, Outcome::Downloaded);
    EXPECT_EQ(read_file(a_.files / "notes.md"), "one\nelsewhere\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\nelsewhere\n");
}

// This device's run downloads one file and uploads another; the other device pushes a further
// change of the downloaded file while the run waits for its review. The last Git run takes that
// commit and sets the upload aside, so the run ends without a baseline after the download is
// already in the local folder. The next run counts the download as both sides' version: the
// newer remote version arrives and the upload goes up on top of it, with nothing staged.
TEST_F(TwoDevices, ADownloadMadeBeforeTheRemoteMovedIsBothSidesVersionNextTime) {
    both_in_step();
    write_file(b_.knowledge / "glossary.md", "term\nfrom b\n");
    ASSERT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    write_file(a_.files / "notes.md", "one\ntwo\nfrom a\n");
    during_review_ = [this] {
        write_file(b_.knowledge / "glossary.md", "term\nfrom b\nagain\n");
        EXPECT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    };
    auto r = sync(a_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "sync_remote_changed");
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term\nfrom b\n");

    auto next = sync_ok(a_);
    EXPECT_EQ(next.outcome, Outcome::UploadedAndDownloaded);
    EXPECT_EQ(next.staged, 0u);
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term\nfrom b\nagain\n");
    EXPECT_EQ(remote_file("knowledge/glossary.md"), "term\nfrom b\nagain\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nfrom a\n");
    EXPECT_FALSE(fs::exists(a_.folder() / "baseline.received.json"));

    // A later edit of the received file is a change of this side alone.
    write_file(a_.knowledge / "glossary.md", "term\nfrom b\nagain\nand a\n");
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    expect_devices_equal();
}

// The last Git run commits and its push fails, twice over. The worktree keeps the committed
// snapshot and no retry commits anything of its own; the run that reaches the remote pushes
// that same commit, so the edit is one commit on the remote, under its review's message.
TEST_F(TwoDevices, ASnapshotWhosePushFailedIsTheOneTheRetryPushes) {
    both_in_step();
    const std::string before = remote_main();
    write_file(a_.files / "notes.md", "one\ntwo\nthree\n");
    hub_->fail_next_push();
    ASSERT_FALSE(sync(a_));
    const std::string committed = sh("git rev-parse HEAD", a_.worktree()).out.substr(0, 40);
    EXPECT_NE(committed, before);
    EXPECT_EQ(read_file(a_.worktree() / "project-files" / "notes.md"), "one\ntwo\nthree\n");
    EXPECT_EQ(sh("git status --porcelain", a_.worktree()).out, "");

    hub_->fail_next_push();
    ASSERT_FALSE(sync(a_));
    EXPECT_EQ(sh("git rev-parse HEAD", a_.worktree()).out.substr(0, 40), committed);

    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_main(), committed);
    const std::string bare = "--git-dir=" + quoted(hub_->bare(full_name));
    EXPECT_EQ(sh("git " + bare + " rev-list " + before + "..main").out, committed + "\n");
    EXPECT_NE(sh("git " + bare + " log -1 --format=%B main").out.find("notes.md"),
              std::string::npos);
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nthree\n");
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    expect_devices_equal();
}

// Another run of this project (a second process on the same data root) fast-forwards the
// worktree to the other device's commit after this run planned its upload. The run must not
// apply its plan over a worktree it did not see: it ends with "sync_remote_changed", having
// copied nothing, and the next run brings the other device's change in and uploads this one's.
TEST_F(TwoDevices, ARunWhoseWorktreeAnotherRunMovedAppliesNothing) {
    both_in_step();
    write_file(a_.files / "notes.md", "one\ntwo\nfrom a\n");
    std::optional<dev_sync::SyncExpected<dev_sync::DevelopmentSyncResult>> other;
    during_review_ = [&] {
        push_from_elsewhere("printf 'term\\nelsewhere\\n' > knowledge/glossary.md");
        support::SecretBuffer secret(token);
        other = dev_sync::sync_workspace_at(a_.config, a_.worktree(), secret, settings_.engine);
    };
    const std::string baseline_before = read_file(a_.baseline_file());
    auto r = sync(a_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(*other) << dev_sync::kind_name((*other).error().kind());
    EXPECT_EQ((*other)->state, dev_sync::DevelopmentSyncState::Downloaded);
    EXPECT_EQ(error_code(r), "Git sync_remote_changed RemoteChanged");
    EXPECT_EQ(read_file(a_.baseline_file()), baseline_before);
    EXPECT_EQ(read_file(a_.worktree() / "project-files" / "notes.md"), "one\ntwo\n");

    auto next = sync_ok(a_);
    EXPECT_EQ(next.outcome, Outcome::UploadedAndDownloaded);
    EXPECT_EQ(read_file(a_.knowledge / "glossary.md"), "term\nelsewhere\n");
    EXPECT_EQ(remote_file("knowledge/glossary.md"), "term\nelsewhere\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nfrom a\n");
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    EXPECT_EQ(remote_file("knowledge/glossary.md"), "term\nelsewhere\n");
}

// The user saves a file again (through a new file, as editors do) while the run that uploads it
// waits for its review. That is no unsafe state and must not pause the automatic sync: the run
// leaves that upload for the next run and, with nothing else to do, commits nothing and says
// so; the next run uploads the new version.
TEST_F(TwoDevices, AFileSavedAgainDuringTheRunIsUploadedByTheNextRun) {
    both_in_step();
    const std::string before = remote_main();
    write_file(a_.files / "notes.md", "one\ntwo\nfirst save\n");
    during_review_ = [this] {
        write_file(a_.files / ".notes.md.swp", "one\ntwo\nsecond save\n");
        fs::rename(a_.files / ".notes.md.swp", a_.files / "notes.md");
    };
    auto r = sync_ok(a_);
    EXPECT_EQ(r.outcome, Outcome::Unchanged);
    EXPECT_EQ(r.uploaded, 0u);
    EXPECT_EQ(r.message,
              "同步过程中检测到新的本地保存；1 个文件变更保持在本地，本次没有上传或覆盖。");
    EXPECT_EQ(r.review, std::nullopt);
    EXPECT_EQ(remote_main(), before);
    EXPECT_EQ(read_file(a_.worktree() / "project-files" / "notes.md"), "one\ntwo\n");

    auto next = sync_ok(a_);
    EXPECT_EQ(next.outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nsecond save\n");
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    expect_devices_equal();
}

// Writes a file again once the temporary of its upload's copy, holding `planned`, is flushed:
// the user saving while the copy is made, as a large file still being written is.
class SavedDuringItsCopy final : public support::FileOps {
  public:
    SavedDuringItsCopy(fs::path file, std::string planned, std::string saved)
        : file_(std::move(file)), planned_(std::move(planned)), saved_(std::move(saved)) {}

    std::expected<void, support::OsError> flush(int fd) override {
        // The temporary is open for writing only: read it again through its own name. Folders
        // are flushed too, after a rename; they are not the copy.
        struct stat st {};
        if (!done_ && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            read_file("/proc/self/fd/" + std::to_string(fd)) == planned_ && !done_.exchange(true)) {
            write_file(file_, saved_);  // into the same file, which the copy reads
        }
        return FileOps::flush(fd);
    }
    [[nodiscard]] bool done() const { return done_; }

  private:
    fs::path file_;
    std::string planned_;
    std::string saved_;
    std::atomic<bool> done_{false};
};

// Only the upload of the file saved during its copy waits for the next run: the other change
// goes up at once, under a review and a commit message that name only what was committed, and
// the baseline keeps the waiting file's old entry, so the next run uploads its new version.
TEST_F(TwoDevices, AFileSavedDuringItsCopyWaitsWhileTheOtherChangeUploads) {
    both_in_step();
    write_file(a_.files / "notes.md", "one\ntwo\nfirst save\n");
    write_file(a_.knowledge / "glossary.md", "term\nmore\n");
    SavedDuringItsCopy ops(a_.files / "notes.md", "one\ntwo\nfirst save\n",
                           "one\ntwo\nsecond save, longer\n");
    MappedSyncSettings settings = settings_;
    settings.file_ops = &ops;
    support::SecretBuffer secret(token);
    auto r = sync_mapped_workspace(a_.data_root, a_.config, secret, settings);
    ASSERT_TRUE(r) << error_code(r);
    EXPECT_TRUE(ops.done());
    EXPECT_EQ(r->outcome, Outcome::Uploaded);
    EXPECT_EQ(r->uploaded, 1u);
    EXPECT_EQ(r->message, "已安全上传 1 个文件变化。");
    EXPECT_EQ(remote_file("knowledge/glossary.md"), "term\nmore\n");
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\n");
    ASSERT_TRUE(r->review);
    EXPECT_EQ(r->review->coverage.total_files, 1u);
    for (const auto& item : r->review->evidence) {
        EXPECT_EQ(item.path, "knowledge/glossary.md");
    }
    EXPECT_EQ(remote_message(), without_final_newlines(r->review->git_commit_message()));
    EXPECT_NE(remote_message().find("glossary.md"), std::string::npos);
    EXPECT_EQ(remote_message().find("notes.md"), std::string::npos) << remote_message();
    auto baseline = load_baseline(a_.baseline_file());
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->mappings.at("files").at("notes.md"), support::sha256("one\ntwo\n").value());

    auto next = sync_ok(a_);
    EXPECT_EQ(next.outcome, Outcome::Uploaded);
    EXPECT_EQ(next.uploaded, 1u);
    EXPECT_EQ(remote_file("project-files/notes.md"), "one\ntwo\nsecond save, longer\n");
    EXPECT_NE(remote_message().find("notes.md"), std::string::npos);
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    expect_devices_equal();
}

// The repository's own attributes ask for converted line endings and expanded keywords. Every
// device still holds the repository's bytes: one that downloads everything into a new worktree,
// and one that takes the change into its worktree; neither uploads anything back.
TEST_F(TwoDevices, TheRepositorysAttributesNeverRewriteTheBytesOfAFile) {
    write_file(a_.files / "notes.md", "one\ntwo\n");
    write_file(a_.knowledge / "glossary.md", "term\n");
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
    // A worktree made before the engine wrote its own attributes file has none.
    std::error_code ignored;
    fs::remove(a_.worktree() / ".git" / "info" / "attributes", ignored);
    push_from_elsewhere(
        "printf '* text eol=crlf\\n*.md ident\\n' > .gitattributes && "
        "printf '$Id$\\nterm\\nmore\\n' > knowledge/glossary.md");
    const std::string glossary = "$Id$\nterm\nmore\n";
    ASSERT_EQ(remote_file("knowledge/glossary.md"), glossary);

    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Downloaded);
    for (const Device* d : {&a_, &b_}) {
        EXPECT_EQ(read_file(d->knowledge / "glossary.md"), glossary);
        EXPECT_EQ(read_file(d->files / "notes.md"), "one\ntwo\n");
        EXPECT_EQ(sync_ok(*d).outcome, Outcome::Unchanged);
    }
    EXPECT_EQ(remote_file("knowledge/glossary.md"), glossary);
    expect_devices_equal();
}

// Checks of the project's folders happen before the baseline is read and before any Git run
// (no hub is running here, so a Git run would fail differently).
TEST(MappedRunFolders, AnythingButARealDirectoryIsRefused) {
    TempDir scratch;
    auto mapping = store::WorkspaceMapping::create(
        "files", store::WorkspaceMappingKind::SharedFiles, scratch / "local", "project-files");
    ASSERT_TRUE(mapping);
    auto config = store::WorkspaceConfig::new_with_mappings("octo", 7, 42, full_name, {*mapping});
    ASSERT_TRUE(config);
    MappedSyncSettings settings;
    settings.engine.github.web_base = "http://127.0.0.1:9/";
    settings.engine.github.git_remote_base = "http://127.0.0.1:9/";

    struct Case {
        const char* name;
        std::function<void(const data_root::ProjectFolder& w)> prepare;
        std::string_view code;
    };
    const std::vector<Case> cases = {
        {"incoming is a link to a directory",
         [&](const data_root::ProjectFolder& w) {
             fs::create_directories(w.repo());
             fs::create_directories(scratch / "elsewhere");
             fs::create_directory_symlink(scratch / "elsewhere", w.incoming());
             write_file(w.baseline_file(), "not json");
             write_file(w.previous_baseline_file(), "not json");
         },
         "sync_workspace_state_unsafe"},
        // The folder cannot be created where a file stands.
        {"repo is a file", [&](const data_root::ProjectFolder& w) { write_file(w.repo(), ""); },
         "sync_io_failed"},
        {"project folder is a link",
         [&](const data_root::ProjectFolder& w) {
             fs::create_directories(scratch / "real");
             fs::create_directory_symlink(scratch / "real", w.path());
         },
         "sync_workspace_state_unsafe"},
    };
    for (const auto& c : cases) {
        auto root = scratch / "data" / c.name;
        const data_root::ProjectFolder w(root, config->workspace_id);
        fs::create_directories(w.path().parent_path());
        c.prepare(w);
        support::SecretBuffer secret(token);
        auto r = sync_mapped_workspace(root, *config, secret, settings);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code(), c.code) << c.name;
    }
}

TEST(MappedRemoteRoot, PrefixesMapIntoTheWorktreeOrAreRefused) {
    const fs::path w = "/data/repo";
    struct Case {
        std::string_view prefix;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {"", w},
        {"docs", w / "docs"},
        {"docs//notes/", w / "docs" / "notes"},
        {"docs/./notes", w / "docs" / "notes"},
        {"a/b/c", w / "a" / "b" / "c"},
        {"../x", std::nullopt},
        {"/x", std::nullopt},
        {"./x", std::nullopt},
        {".", std::nullopt},
        {"docs/..", std::nullopt},
        {"docs/../x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = mapped_remote_root(w, c.prefix);
        if (c.expected) {
            ASSERT_TRUE(r) << c.prefix;
            EXPECT_EQ(*r, *c.expected) << c.prefix;
        } else {
            ASSERT_FALSE(r) << c.prefix;
            EXPECT_TRUE(r.error().is<MappedSyncError::WorkspaceStateUnsafe>()) << c.prefix;
        }
    }
}

TEST(MappedRunSummary, MessagesAndOutcomesFollowTheCounts) {
    struct Case {
        std::uint64_t up, down;
        std::size_t mappings;
        std::string_view message;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {0, 0, 3, "3 个本地目录均已与 GitHub 对齐。", Outcome::Unchanged},
        {0, 0, 0, "0 个本地目录均已与 GitHub 对齐。", Outcome::Unchanged},
        {3, 0, 1, "已安全上传 3 个文件变化。", Outcome::Uploaded},
        {0, 12345, 1, "已安全下载 12345 个文件变化。", Outcome::Downloaded},
        {2, 5, 2, "已安全上传 2 个、下载 5 个文件变化。", Outcome::UploadedAndDownloaded},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(applied_message(c.up, c.down, c.mappings), c.message);
        EXPECT_EQ(applied_outcome(c.up, c.down), c.outcome);
    }
    EXPECT_EQ(staged_message(0, 4), "GitHub 有 4 个远端文件变化，已安全暂存，尚未覆盖本地目录。");
    EXPECT_EQ(staged_message(2, 5),
              "已上传 2 个项目资料变化；GitHub 另有 5 个远端文件变化已安全暂存。");
    // Local deletions waiting for confirmation are no changes from GitHub.
    EXPECT_EQ(staged_message(0, 3, 3),
              "本地有 3 个文件删除待确认，已安全暂存，尚未从 GitHub 删除。");
    EXPECT_EQ(staged_message(2, 1, 1),
              "已上传 2 个项目资料变化；本地另有 1 个文件删除待确认，已安全暂存。");
    EXPECT_EQ(
        staged_message(0, 5, 2),
        "GitHub 有 3 个远端文件变化，本地有 2 个文件删除待确认，已安全暂存，尚未覆盖本地目录。");
    EXPECT_EQ(staged_message(4, 5, 2),
              "已上传 4 个项目资料变化；GitHub 另有 3 "
              "个远端文件变化已安全暂存，本地另有 2 个文件删除待确认。");
}

TEST(InventoryIfPresent, MissingFolderIsEmptyButALocalRootIsStillRequired) {
    TempDir scratch;
    fs::create_directories(scratch / "local");
    auto mapping = store::WorkspaceMapping::create(
        "files", store::WorkspaceMappingKind::SharedFiles, scratch / "local", "");
    ASSERT_TRUE(mapping);
    auto empty = inventory_if_present(*mapping, scratch / "nowhere");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    write_file(scratch / "part" / "a.md", "a\n");
    auto some = inventory_if_present(*mapping, scratch / "part");
    ASSERT_TRUE(some);
    EXPECT_EQ(some->size(), 1u);
}

// A folder that cannot be looked at is not an empty one: read as empty, every file of it would
// be planned as removed. Only a path that does not exist is absent, and a link is never
// followed.
TEST(InventoryIfPresent, OnlyAFolderThatDoesNotExistIsAbsent) {
    TempDir scratch;
    fs::create_directories(scratch / "local");
    auto mapping = store::WorkspaceMapping::create(
        "files", store::WorkspaceMappingKind::SharedFiles, scratch / "local", "");
    ASSERT_TRUE(mapping);
    write_file(scratch / "moved" / "a.md", "a\n");
    fs::create_symlink(scratch / "moved", scratch / "linked");
    fs::create_symlink(scratch / "gone", scratch / "dangling");
    write_file(scratch / "file", "x");
    fs::create_symlink("loop", scratch / "loop");
    struct Case {
        const char* what;
        fs::path folder;
        bool unsafe;  // else Io
    };
    for (const Case& c : {Case{"a link to a folder", scratch / "linked", true},
                          Case{"a link that leads nowhere", scratch / "dangling", true},
                          Case{"below a file", scratch / "file" / "part", false},
                          Case{"below a link loop", scratch / "loop" / "part", false}}) {
        SCOPED_TRACE(c.what);
        auto read = inventory_if_present(*mapping, c.folder);
        ASSERT_FALSE(read);
        if (c.unsafe) {
            EXPECT_TRUE(read.error().is<MappedSyncError::WorkspaceStateUnsafe>())
                << read.error().name();
        } else {
            EXPECT_TRUE(read.error().is<MappedSyncError::Io>()) << read.error().name();
        }
    }
}

}  // namespace
}  // namespace kestravon::mapped_sync
