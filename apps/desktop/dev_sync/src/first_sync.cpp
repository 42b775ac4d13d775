/*
 * Brings a workspace folder and the main branch of its remote into step, on the first run and on
 * later ones. sync_workspace_with_remote_policy() inspects the files, lists the remote's branches
 * and picks a path. A folder with a repository is checked, repaired and passed on to the
 * steady-state sync. Otherwise a repository is built in a temporary folder beside the worktree and
 * installed, and then either the local files go up to an empty remote or main comes down into an
 * empty folder. Files on both sides of a first sync are refused, not merged.
 */
#include "kestravon/dev_sync/first_sync.h"

#include <sys/stat.h>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/local_changes.h"
#include "kestravon/dev_sync/snapshot.h"
#include "kestravon/dev_sync/stale_locks.h"
#include "kestravon/dev_sync/steady_state.h"
#include "kestravon/dev_sync/tree_validation.h"
#include "kestravon/dev_sync/worktree_git_files.h"
#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/dev_sync/worktree_settings.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/owned_folder.h"
#include "kestravon/support/sha256.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

// Runs git with the runner's environment and options but without "-C".
SyncExpected<GitOutput> run_plain(const GitRunner& runner, std::vector<std::string> args) {
    KESTRAVON_TRY(command, runner.command(args));
    KESTRAVON_TRY(out, execute(*command, std::nullopt, git_time_limit));
    // Cut output fails even when Git succeeded: a shortened branch list could lack main and make a
    // filled remote look different from what it is.
    if (out->truncated) {
        return fail(K::GitInternalFailed);
    }
    if (out->status != 0) {
        return fail(classify_git_failure(out->stderr_bytes));
    }
    return out;
}

// Holds only references and a view, so everything it names must outlive the job.
struct NewWorktree {
    const RunContext& run;
    const store::WorkspaceConfig& record;
    std::string_view remote_url;
    const EngineSettings& settings;
};

// Builds, checks and publishes the repository; the init folder goes on every path.
SyncExpected<void> build_repository(const NewWorktree& job) {
    const auto& wt = job.run.worktree;
    const GitRunner& git = job.run.runner;
    // The new repository is built in the parent folder, so there must be one. The parent of "/" is
    // "/" itself, which the second test catches.
    if (!wt.has_parent_path() || wt.parent_path() == wt) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // Everything up to install_prepared_git() happens in here, so a failure before that leaves the
    // worktree without a half-made ".git".
    auto init_folder = support::OwnedFolder::create(wt.parent_path(), ".kestravon-git-init-");
    if (!init_folder) {
        return fail(K::WorkspaceStateUnsafe);
    }
    constexpr const char* kPreparedName = "worktree";
    auto prepared_folder = support::prepare_private_folder_at(init_folder->fd(), kPreparedName);
    if (!prepared_folder) {
        return fail(K::WorkspaceStateUnsafe);
    }
    const std::filesystem::path prepared = init_folder->path() / kPreparedName;
    KESTRAVON_TRY(initialised,
                  run_plain(git, {"init", "--initial-branch=main", prepared.native()}));
    // Confirms that the init produced a real directory owned by this user before configuration and
    // marker are written into it.
    if (!support::open_real_directory_at(prepared_folder->get(), ".git", support::CreateMissing::No,
                                         support::OwnerOnly::Yes)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    KESTRAVON_TRY(configured,
                  configure_new_worktree(git, prepared, job.record.github_login,
                                         job.settings.github.noreply_mail_domain, job.remote_url));
    KESTRAVON_TRY(marked,
                  write_owner_marker_at(prepared / ".git", job.record.repository_full_name));
    WorktreeIdentity identity{job.record.repository_full_name, job.remote_url,
                              job.settings.github.git_remote_base};
    // Must follow the configuration and the marker, because it checks both. Running it on the
    // prepared folder means that a repository which fails is not installed.
    KESTRAVON_TRY(checked, validate_initialized_worktree(git, prepared, identity));
    KESTRAVON_TRY(flushed, sync_prepared_git_metadata(prepared / ".git"));
    KESTRAVON_TRY(installed, install_prepared_git(prepared, wt));
    // The same check again at the final place, since the earlier one proved the top folder and the
    // files only for the prepared path.
    KESTRAVON_TRY(published, validate_initialized_worktree(git, wt, identity));
    return {};
}

SyncExpected<DevelopmentSyncResult> upload_to_empty_remote(
    const NewWorktree& job, std::uint64_t file_count, const std::optional<std::string>& message) {
    const RunContext& run = job.run;
    // The caller comes here whenever the remote has no branches, also with a file count of zero,
    // so an unchanged snapshot has to be allowed.
    KESTRAVON_TRY(head, commit_snapshot(run, file_count, AllowUnchanged::Yes, message));
    return push_unless_edited_meanwhile(run, job.remote_url, file_count, *head, std::nullopt);
}

SyncExpected<DevelopmentSyncResult> download_remote_main(const NewWorktree& job) {
    const RunContext& run = job.run;
    const GitRunner& git = run.runner;
    KESTRAVON_TRY(fetched, fetch_main(run, job.remote_url));
    // The folder was empty when the run began, but listing and fetching take time. Files that
    // appeared meanwhile stop the run here, before the checkout could write over them.
    KESTRAVON_TRY(again, inspect_files(run.worktree, run.lfs_version_line, PointerText::Refused,
                                       run.inspection_memo));
    if (again->file_count > 0) {
        return fail(K::InitialDivergence);
    }
    KESTRAVON_TRY(r, optional_ref(git, run.worktree, remote_main_ref));
    // The fetch has just succeeded, so a missing remote main is an internal failure and not an
    // empty remote.
    if (!*r) {
        return fail(K::GitInternalFailed);
    }
    // The fetched tree is judged before the checkout, so a refused tree puts no file into the
    // worktree. The result also says whether the LFS steps below are needed.
    KESTRAVON_TRY(needs_lfs,
                  validate_tree(git, run.worktree, **r, LargeBlobs::Allowed, run.lfs_version_line));
    if (*needs_lfs) {
        KESTRAVON_TRY(lfs_fetched, fetch_lfs_for_ref(run));
    }
    KESTRAVON_TRY(checkout, checkout_remote_main(run));
    // Comes after the plain checkout because the accepted smudge filter runs with "--skip": it
    // leaves pointer files behind, and this step replaces them with their content, which was
    // fetched above.
    if (*needs_lfs) {
        KESTRAVON_TRY(lfs_checked_out, checkout_lfs(run));
    }
    KESTRAVON_TRY(n, tree_file_count(git, run.worktree, **r, run.lfs_version_line));
    // Counted after the checkout, so edits made while it ran are reported as local changes and not
    // hidden behind a plain downloaded result.
    KESTRAVON_TRY(c, local_change_count_refusing_unsafe_files(run));
    if (*c > 0) {
        return downloaded_with_local_changes(*n, *c, **r);
    }
    return downloaded_result(run, *n);
}

// Each listed index entry's file ("<mode> <object> <stage>\t<path>") as its bytes are now.
SyncExpected<std::vector<WorktreeFileDigest>> worktree_digests(
    const std::filesystem::path& worktree, const std::vector<std::string>& entries) {
    auto root = support::open_directory(worktree, support::FollowLinks::No);
    if (!root) {
        return fail(K::WorkspaceStateUnsafe);
    }
    std::vector<WorktreeFileDigest> digests;
    digests.reserve(entries.size());
    for (const std::string& entry : entries) {
        // Cuts at the first tab: "100644 <id> 0\tdocs/a.txt" gives "docs/a.txt", and a later tab
        // inside the path stays part of it.
        std::string path = entry.substr(entry.find('\t') + 1);
        // Opened below the root descriptor, not by a joined path, so all entries are read from the
        // one folder opened above. One file that can't be opened fails the whole list.
        auto file = support::open_file_beneath(root->get(), path);
        if (!file) {
            return fail(K::WorkspaceStateUnsafe);
        }
        auto digest = support::sha256_of_fd(file->get());
        if (!digest) {
            return fail(K::WorkspaceStateUnsafe);
        }
        digests.push_back({std::move(path), std::move(*digest)});
    }
    return digests;
}

// Tells the observer, when there is one, what the converted files hold at `stage`.
SyncExpected<void> tell_checkout_again(const EngineSettings& settings, CheckoutAgainStage stage,
                                       const std::filesystem::path& worktree,
                                       const std::vector<std::string>& entries) {
    // With no observer the files are not hashed at all.
    if (!settings.checkout_again) {
        return {};
    }
    KESTRAVON_TRY(digests, worktree_digests(worktree, entries));
    // An observer that answers false ends the run. At the Before stage no file has been checked
    // out again yet, and the marker set earlier stays, so the next run asks again.
    if (!settings.checkout_again(stage, *digests)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

// The checks and repairs of a worktree that already has its repository, then the steady state.
// What was repaired on the way goes into the result's log.
SyncExpected<DevelopmentSyncResult> sync_existing_worktree(
    const RunContext& run, const store::WorkspaceConfig& record, std::string_view remote_url,
    const std::optional<std::string>& remote_main, InspectedFiles inspection,
    const std::optional<std::string>& commit_message, const EngineSettings& settings) {
    const GitRunner& runner = run.runner;
    const auto& wt = run.worktree;
    std::vector<std::string> log;
    // The owner marker is checked before the first change to the folder, which is the removal of
    // stale lock files.
    KESTRAVON_TRY(owner, validate_owner_marker(wt, record.repository_full_name));
    // Must come before validate_repository_operation_state(), which refuses "index.lock",
    // "HEAD.lock" and "packed-refs.lock"; in the other order a lock left by a dead process would
    // fail the run.
    KESTRAVON_TRY(stale, remove_stale_lock_files(wt));
    for (const auto& path : *stale) {
        log.push_back("removed the stale Git lock file " + path);
    }
    // Reads the config as text before the calls below run Git in this repository, since a config
    // can name programs for Git to start.
    KESTRAVON_TRY(config,
                  validate_local_git_config(wt, remote_url, settings.github.git_remote_base));
    KESTRAVON_TRY(state, validate_repository_operation_state(runner, wt));
    KESTRAVON_TRY(origin, origin_url(runner, wt));
    if (trim_ascii(*origin) != remote_url) {
        return fail(K::RemoteOriginMismatch);
    }
    // A worktree made before the engine wrote its attributes file may hold files its
    // checkouts converted; asked while the repository's attributes still apply. The marker
    // outlives a run that ends between writing the attributes file and checking those files
    // out: the next run takes the file away and asks again.
    const std::filesystem::path git_folder = wt / ".git";
    KESTRAVON_TRY(interrupted, checkout_again_pending(git_folder));
    if (*interrupted) {
        KESTRAVON_TRY(removed, remove_worktree_attributes(git_folder));
    }
    KESTRAVON_TRY(had_attributes, worktree_attributes_present(git_folder));
    std::vector<std::string> converted;
    if (!*had_attributes) {
        KESTRAVON_TRY(found, converted_checkouts(runner, wt));
        converted = std::move(*found);
    }
    // Set before configure_worktree(), so a run that stops at any later point before the marker is
    // cleared is noticed by checkout_again_pending() next time.
    if (!converted.empty()) {
        KESTRAVON_TRY(marked, mark_checkout_again(git_folder));
    }
    KESTRAVON_TRY(configured, configure_worktree(runner, wt, record.github_login,
                                                 settings.github.noreply_mail_domain));
    if (!converted.empty()) {
        KESTRAVON_TRY(told,
                      tell_checkout_again(settings, CheckoutAgainStage::Before, wt, converted));
        KESTRAVON_TRY(again, check_out_again(runner, wt, converted));
        KESTRAVON_TRY(done,
                      tell_checkout_again(settings, CheckoutAgainStage::After, wt, converted));
        log.push_back("checked " + std::to_string(converted.size()) +
                      " files out again as the repository holds them");
    }
    // An interrupted run's marker is cleared even when nothing turned out to be converted; left
    // behind, it would make each later run take the attributes file away again.
    if (*interrupted || !converted.empty()) {
        KESTRAVON_TRY(cleared, clear_checkout_again(git_folder));
    }
    KESTRAVON_TRY(repairs, repair_worktree_left_by_earlier_run(run, inspection.pointer_files));
    // Repairs and repeated checkouts change files, so the first inspection no longer describes
    // them. Pointer text was collected then as input for the repair; now it is refused.
    if (!repairs->empty() || !converted.empty()) {
        log.insert(log.end(), repairs->begin(), repairs->end());
        KESTRAVON_TRY(again, inspect_files(wt, run.lfs_version_line, PointerText::Refused,
                                           run.inspection_memo));
        inspection = std::move(*again);
    }
    KESTRAVON_TRY(result, sync_existing(run, remote_url, remote_main, inspection, commit_message));
    // Goes in front, so the log reads in the order things happened: repairs first, then the sync's
    // own lines.
    result->log.insert(result->log.begin(), log.begin(), log.end());
    return result;
}

}  // namespace

// Reads "<40-digit id>\trefs/heads/<name>" lines. Nothing as a value means that the remote has no
// branches, which allows a first upload; branches without a main are an error instead, so such a
// remote is not taken for an empty one.
SyncExpected<std::optional<std::string>> parse_remote_heads(std::string_view output) {
    if (!domain::utf8::is_valid(output)) {
        return fail(K::RemoteResponseInvalid);
    }
    std::optional<std::string> main;
    bool any = false;
    while (!output.empty()) {
        auto lf = output.find('\n');
        std::string_view line = output.substr(0, lf);
        output = lf == std::string_view::npos ? std::string_view{} : output.substr(lf + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        auto tab = line.find('\t');
        // A tab found at exactly 40 also proves that the line has at least 41 characters, so
        // substr(41) can't go out of range.
        if (tab != 40 || !is_object_id(line.substr(0, 40)) ||
            !line.substr(41).starts_with("refs/heads/")) {
            return fail(K::RemoteResponseInvalid);
        }
        any = true;
        // Compares the whole name: "refs/heads/main2" sets `any` but not `main`.
        if (line.substr(41) == "refs/heads/main") {
            main = std::string(line.substr(0, 40));
        }
    }
    if (any && !main) {
        return fail(K::MainBranchMissing);
    }
    return main;
}

SyncExpected<DevelopmentSyncResult> sync_workspace_with_remote_policy(
    const store::WorkspaceConfig& record, std::string_view remote_url,
    const CredentialCacheGuard* guard, const std::optional<std::string>& commit_message,
    const EngineSettings& settings) {
    const std::filesystem::path& wt = record.local_root;
    struct stat st {};
    // lstat() does not follow links, so a workspace root that is itself a symbolic link is
    // refused.
    if (!wt.is_absolute() || ::lstat(wt.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    std::string lfs_line = settings.github.lfs_pointer_version_line();
    InspectionMemo own_memo;
    // The local memo serves when the caller gives none, so the later inspections of this run can
    // share what the first one learned.
    InspectionMemo* memo =
        settings.inspection_memo != nullptr ? settings.inspection_memo : &own_memo;
    KESTRAVON_TRY(inspection, inspect_files(wt, lfs_line, PointerText::Collected, memo));
    struct stat git_st {};
    // stat() follows links, so a ".git" link to an existing target counts as a repository here and
    // is then refused by the lstat() below.
    bool has_git = ::stat((wt / ".git").c_str(), &git_st) == 0;
    // Pointer files are repaired only on the path that already has a repository, so without one
    // the run stops before it contacts the remote.
    if (!inspection->pointer_files.empty() && !has_git) {
        return fail(K::LfsUnavailable);
    }
    GitRunner runner = GitRunner::create(guard, settings.programs, settings.staging);
    RunContext run{runner, wt, lfs_line, settings.loose_object_threshold, memo};
    // Renews the cached credential just before the first command that talks to the remote.
    if (guard != nullptr) {
        KESTRAVON_TRY(approved, guard->approve());
    }
    KESTRAVON_TRY(heads, run_plain(runner, {"ls-remote", "--heads", std::string(remote_url)}));
    KESTRAVON_TRY(remote_main, parse_remote_heads(heads->stdout_bytes));

    if (has_git) {
        if (::lstat((wt / ".git").c_str(), &git_st) != 0 || !S_ISDIR(git_st.st_mode)) {
            return fail(K::WorkspaceStateUnsafe);
        }
        return sync_existing_worktree(run, record, remote_url, *remote_main, std::move(*inspection),
                                      commit_message, settings);
    }

    // With 3 local files and a listed main, for instance, the run ends here, before any repository
    // is created. Past this point at least one side is empty.
    if (inspection->file_count > 0 && *remote_main) {
        return fail(K::InitialDivergence);
    }
    NewWorktree job{run, record, remote_url, settings};
    KESTRAVON_TRY(built, build_repository(job));
    if (!*remote_main) {
        return upload_to_empty_remote(job, inspection->file_count, commit_message);
    }
    return download_remote_main(job);
}

}  // namespace kestravon::dev_sync
