// A worktree brought to its repository's new name on GitHub.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/dev_sync/worktree_git_files.h"
#include "kestravon/dev_sync/worktree_settings.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {

namespace {

using K = DevelopmentSyncErrorKind;

constexpr std::size_t retarget_marker_limit = 512;

// The configuration key of git-lfs's section for an endpoint, "lfs.<url>.git/info/lfs", as
// `git config --remove-section` names it.
std::string lfs_section_of(const github_settings::GitHubSettings& github,
                           std::string_view full_name) {
    return "lfs." + github.web_base + std::string(full_name) + ".git/info/lfs";
}

// The full name the origin's address names, when it is one the engine writes.
std::optional<std::string> origin_full_name(const GitRunner& runner,
                                            const std::filesystem::path& worktree,
                                            const github_settings::GitHubSettings& github) {
    auto url = origin_url(runner, worktree);
    if (!url) {
        return std::nullopt;
    }
    std::string_view text = trim_ascii(*url);
    if (!text.starts_with(github.git_remote_base)) {
        return std::nullopt;
    }
    text.remove_prefix(github.git_remote_base.size());
    if (!repository_full_name_valid(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

// The full name the owner marker names, when the marker is one the engine writes.
std::optional<std::string> marker_full_name(const std::filesystem::path& worktree) {
    const std::filesystem::path git = worktree / ".git";
    auto text = support::read_regular_file(git / owner_marker_name, retarget_marker_limit);
    constexpr std::string_view head = "version=1\nrepository=";
    if (!text || !text->starts_with(head) || !text->ends_with('\n')) {
        return std::nullopt;
    }
    std::string name = text->substr(head.size(), text->size() - head.size() - 1);
    if (!repository_full_name_valid(name) || !validate_owner_marker_at(git, name)) {
        return std::nullopt;
    }
    return name;
}

bool among(const std::vector<std::string_view>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

}  // namespace

std::vector<std::string> worktree_bound_names(const std::filesystem::path& worktree,
                                              const EngineSettings& settings) {
    // Without a Git folder of its own, Git would answer for a repository around the worktree.
    struct stat git_folder {};
    if (::lstat((worktree / ".git").c_str(), &git_folder) != 0 || !S_ISDIR(git_folder.st_mode)) {
        return {};
    }
    const GitRunner runner = GitRunner::create(nullptr, settings.programs);
    std::vector<std::string> names;
    for (auto name :
         {origin_full_name(runner, worktree, settings.github), marker_full_name(worktree)}) {
        if (name && std::ranges::find(names, *name) == names.end()) {
            names.push_back(std::move(*name));
        }
    }
    return names;
}

SyncExpected<void> retarget_worktree(const std::filesystem::path& worktree,
                                     const std::vector<std::string_view>& old_full_names,
                                     std::string_view new_full_name,
                                     const EngineSettings& settings) {
    if (old_full_names.empty() || !repository_full_name_valid(new_full_name) ||
        !std::ranges::all_of(old_full_names, repository_full_name_valid)) {
        return fail(K::RepositoryNameInvalid);
    }
    KESTRAVON_TRY(lock, WorkspaceLock::acquire(worktree));
    const GitRunner runner = GitRunner::create(nullptr, settings.programs);
    const std::string new_url = remote_url_for(settings.github, new_full_name);
    const std::filesystem::path git = worktree / ".git";
    auto origin = origin_full_name(runner, worktree, settings.github);
    auto marker = marker_full_name(worktree);
    std::vector<std::string_view> known = old_full_names;
    known.push_back(new_full_name);
    if (!origin || !marker || !among(known, *origin) || !among(known, *marker)) {
        return fail(K::RemoteOriginMismatch);
    }
    // A worktree wholly bound to a name it is to leave is checked as that name's before anything
    // changes; one a retarget cut short left is only ever between those names, and the check of
    // the new name after says whether it is sound.
    if (*origin == *marker && *origin != new_full_name) {
        const std::string old_url = remote_url_for(settings.github, *origin);
        KESTRAVON_TRY(validate_initialized_worktree(
            runner, worktree, WorktreeIdentity{*origin, old_url, settings.github.web_base}));
    }
    if (*origin != new_full_name) {
        KESTRAVON_TRY(runner.success(git_args(worktree, {"remote", "set-url", "origin", new_url})));
    }
    // git-lfs keeps a section under each old address, which the check of the configuration
    // allows only for the address of the origin; Git answers 128 when there is none.
    for (std::string_view old_name : old_full_names) {
        if (old_name == new_full_name) {
            continue;
        }
        KESTRAVON_TRY(removed, runner.run_with_input(
                                   git_args(worktree, {"config", "--local", "--remove-section",
                                                       lfs_section_of(settings.github, old_name)}),
                                   std::nullopt, git_time_limit));
        if (!removed->exited() || (removed->exit_code() != 0 && removed->exit_code() != 128)) {
            return fail(K::GitInternalFailed);
        }
    }
    // The marker last: until it names the new repository, the worktree still says where it
    // came from.
    if (*marker != new_full_name) {
        support::AtomicWriteOptions options;
        options.directory_flush = support::DirectoryFlush::Yes;
        if (!support::write_atomically(git / owner_marker_name, owner_marker_text(new_full_name),
                                       options)) {
            return fail(K::WorkspaceStateUnsafe);
        }
    }
    return validate_initialized_worktree(
        runner, worktree, WorktreeIdentity{new_full_name, new_url, settings.github.web_base});
}

}  // namespace kestravon::dev_sync
