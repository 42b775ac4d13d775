// A worktree brought to its repository's new name on GitHub.
#include <string>
#include <vector>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/dev_sync/worktree_git_files.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {

namespace {

using K = DevelopmentSyncErrorKind;

// The configuration key of git-lfs's section for an endpoint, "lfs.<url>.git/info/lfs", as
// `git config --remove-section` names it.
std::string lfs_section_of(const github_settings::GitHubSettings& github,
                           std::string_view full_name) {
    return "lfs." + github.web_base + std::string(full_name) + ".git/info/lfs";
}

}  // namespace

SyncExpected<void> retarget_worktree(const std::filesystem::path& worktree,
                                     std::string_view old_full_name, std::string_view new_full_name,
                                     const EngineSettings& settings) {
    if (!repository_full_name_valid(old_full_name) || !repository_full_name_valid(new_full_name)) {
        return fail(K::RepositoryNameInvalid);
    }
    KESTRAVON_TRY(lock, WorkspaceLock::acquire(worktree));
    const GitRunner runner = GitRunner::create(nullptr, settings.programs);
    const std::string old_url = remote_url_for(settings.github, old_full_name);
    const std::string new_url = remote_url_for(settings.github, new_full_name);
    // Only a worktree that is exactly what the old name made is changed.
    KESTRAVON_TRY(validate_initialized_worktree(
        runner, worktree, WorktreeIdentity{old_full_name, old_url, settings.github.web_base}));
    KESTRAVON_TRY(runner.success(git_args(worktree, {"remote", "set-url", "origin", new_url})));
    // git-lfs keeps a section under the old address, which the check of the configuration
    // allows only for the address of the origin; Git answers 128 when there is none.
    KESTRAVON_TRY(removed, runner.run_with_input(
                               git_args(worktree, {"config", "--local", "--remove-section",
                                                   lfs_section_of(settings.github, old_full_name)}),
                               std::nullopt, git_time_limit));
    if (!removed->exited() || (removed->exit_code() != 0 && removed->exit_code() != 128)) {
        return fail(K::GitInternalFailed);
    }
    support::AtomicWriteOptions options;
    options.directory_flush = support::DirectoryFlush::Yes;
    if (!support::write_atomically(worktree / ".git" / owner_marker_name,
                                   owner_marker_text(new_full_name), options)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return validate_initialized_worktree(
        runner, worktree, WorktreeIdentity{new_full_name, new_url, settings.github.web_base});
}

}  // namespace kestravon::dev_sync
