/*
 * Moves a project from the old top-level folder names in its repository to the new ones. The
 * command works out the new record first, and if that differs from the loaded one, lists the
 * repository's tree and runs the migration on the blocking pool. The migration syncs a fresh copy
 * beside the worktree, renames the folders there, pushes, swaps the copy in and saves the record
 * last. The sync gate is held from before the record is loaded until the answer is built, so the
 * steps work on one consistent state.
 */
#include "kestravon/setup/layout_upgrade.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "command_answers.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/github_cloud/browser.h"
#include "kestravon/setup/setup_status.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/support/blocking_pool.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/owned_folder.h"
#include "kestravon/support/try.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;
using store::WorkspaceMappingKind;

// Shared by the creation of the fresh copy and by the sweep of leftovers, which finds abandoned
// copies by this prefix; the two must stay in step.
constexpr std::string_view kTemporaryPrefix = ".layout-repository-";
constexpr const char* kRecoveryPrefix = "repo-before-layout-";

struct FolderNames {
    WorkspaceMappingKind kind;
    const char* old_name;
    const char* new_name;
};
// The position in this table is also the index into the flags that upgraded_layout_config keeps
// for the kinds it has met.
constexpr std::array<FolderNames, 2> kFolderNames = {{
    {WorkspaceMappingKind::SharedFiles, kSharedFilesFolder, kProjectFilesFolder},
    {WorkspaceMappingKind::KnowledgeBase, kKnowledgeBaseFolder, kProjectKnowledgeFolder},
}};

// Translates a failed tree listing; denied access asks for a new sign-in, while an unreachable and
// a too slow service both count as a network problem.
LayoutUpgradeError tree_listing_error(github_cloud::GitHubCloudError error) {
    switch (error) {
        case github_cloud::GitHubCloudError::CloudAccessDenied:
            return LayoutUpgradeError::ReauthorizationRequired;
        case github_cloud::GitHubCloudError::CloudUnavailable:
        case github_cloud::GitHubCloudError::CloudTooSlow:
            return LayoutUpgradeError::NetworkUnavailable;
        // The token was taken (a refused one is CloudAccessDenied): GitHub knows no such
        // repository for it.
        case github_cloud::GitHubCloudError::CloudNotFound:
            return LayoutUpgradeError::RepositoryUnavailable;
        default:
            return LayoutUpgradeError::Unavailable;
    }
}

// Puts the old worktree back after a save that failed once the swap was done, so that the
// worktree keeps matching the record's prefixes; the fresh copy is dropped (the repository
// holds everything in it). When a step fails, what is in place stays in place.
void undo_repository_snapshot(const fs::path& repo, const fs::path& temporary,
                              const fs::path& recovery_copy) {
    // The name of the temporary copy is free again because the swap renamed that copy to the repo
    // folder; moving it back clears the place for the old worktree.
    if (std::rename(repo.c_str(), temporary.c_str()) != 0) {
        return;
    }
    // If the old worktree cannot return, the fresh copy goes back in, so that the project is not
    // left without a repo folder.
    if (std::rename(recovery_copy.c_str(), repo.c_str()) != 0) {
        (void)std::rename(temporary.c_str(), repo.c_str());
        return;
    }
    std::error_code ignored;
    // Errors are ignored here: what remains still carries the temporary prefix, and the next
    // migration's sweep tries to remove it again.
    fs::remove_all(temporary, ignored);
}

}  // namespace

std::string_view code(LayoutUpgradeError error) {
    switch (error) {
        case LayoutUpgradeError::Ambiguous:
            return "layout_upgrade_ambiguous";
        case LayoutUpgradeError::Unavailable:
            return "layout_upgrade_unavailable";
        case LayoutUpgradeError::Failed:
            return "layout_upgrade_failed";
        case LayoutUpgradeError::RemoteChanged:
            return "layout_upgrade_remote_changed";
        case LayoutUpgradeError::ConfigurationFailed:
            return "layout_upgrade_configuration_failed";
        case LayoutUpgradeError::ReauthorizationRequired:
            return "reauthorization_required";
        case LayoutUpgradeError::NetworkUnavailable:
            return "network_unavailable";
        case LayoutUpgradeError::RepositoryUnavailable:
            return "sync_repository_unavailable";
    }
    // Reached just for a value outside the enumerators, since the switch returns for each of them.
    return "layout_upgrade_failed";
}

// Translates a failed sync run of the migration; kinds without a case of their own become the
// general failure.
LayoutUpgradeError layout_transport_error(const dev_sync::DevelopmentSyncError& error) {
    switch (error.kind()) {
        case dev_sync::DevelopmentSyncErrorKind::ReauthorizationRequired:
            return LayoutUpgradeError::ReauthorizationRequired;
        case dev_sync::DevelopmentSyncErrorKind::NetworkUnavailable:
            return LayoutUpgradeError::NetworkUnavailable;
        case dev_sync::DevelopmentSyncErrorKind::RemoteChanged:
            return LayoutUpgradeError::RemoteChanged;
        // Git hears "Repository not found." for a repository the listing just before found with
        // the same token: it went away, or out of the App's reach, in between.
        case dev_sync::DevelopmentSyncErrorKind::RepositoryNotFound:
            return LayoutUpgradeError::RepositoryUnavailable;
        default:
            return LayoutUpgradeError::Failed;
    }
}

// Builds the record with new prefixes without touching disk or network. Each mapping must be of a
// kind in the table and use that kind's old or new name, and both kinds must occur. With shared
// files on the old name and the knowledge base on the new one, the first is rewritten, the second
// keeps its prefix, and the record counts as changed.
LayoutResult<store::WorkspaceConfig> upgraded_layout_config(const store::WorkspaceConfig& config) {
    if (config.mappings.empty()) {
        return std::unexpected(LayoutUpgradeError::Ambiguous);
    }
    std::vector<store::WorkspaceMapping> mappings;
    std::array<bool, kFolderNames.size()> seen{};
    bool changed = false;
    for (const store::WorkspaceMapping& mapping : config.mappings) {
        std::optional<std::string> prefix;
        for (std::size_t i = 0; i < kFolderNames.size(); ++i) {
            const FolderNames& names = kFolderNames[i];
            if (mapping.kind != names.kind) {
                continue;
            }
            // The new name is accepted but does not set the changed flag, which is what makes a
            // repeated upgrade of a finished project do nothing.
            if (mapping.remote_prefix == names.new_name) {
                prefix = names.new_name;
            } else if (mapping.remote_prefix == names.old_name) {
                prefix = names.new_name;
                changed = true;
            }
            if (prefix) {
                seen[i] = true;
            }
        }
        // Empty for a mapping of another kind as well as for a known kind with some other prefix;
        // neither can be renamed by the table.
        if (!prefix) {
            return std::unexpected(LayoutUpgradeError::Ambiguous);
        }
        auto rebuilt = store::WorkspaceMapping::create(mapping.id, mapping.kind, mapping.local_root,
                                                       std::move(*prefix));
        // The mapping is created anew without its reconnect address, so the address has to be
        // carried over or the folder's share would be forgotten.
        if (rebuilt && mapping.reconnect_url) {
            rebuilt = store::WorkspaceMapping::with_reconnect_url(std::move(*rebuilt),
                                                                  *mapping.reconnect_url);
        }
        if (!rebuilt) {
            return std::unexpected(LayoutUpgradeError::Unavailable);
        }
        mappings.push_back(std::move(*rebuilt));
    }
    // One mapping for each table entry is the minimum; a record with just shared files ends here
    // even if its prefix is fine.
    for (bool kind_seen : seen) {
        if (!kind_seen) {
            return std::unexpected(LayoutUpgradeError::Ambiguous);
        }
    }
    // An equal record is the signal to upgrade_repository_layout that no migration is needed.
    if (!changed) {
        return config;
    }
    auto upgraded = store::WorkspaceConfig::replace_mappings(config, std::move(mappings));
    if (!upgraded) {
        return std::unexpected(LayoutUpgradeError::Unavailable);
    }
    return std::move(*upgraded);
}

LayoutResult<> move_layout_directory(const fs::path& folder, std::string_view old_name,
                                     std::string_view new_name) {
    const fs::path from = folder / old_name;
    const fs::path to = folder / new_name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link under the old name is refused even when it
    // points to a directory.
    if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(LayoutUpgradeError::Ambiguous);
    }
    // Checked beforehand because rename would silently replace an empty directory that already has
    // the new name.
    if (::stat(to.c_str(), &st) == 0) {
        return std::unexpected(LayoutUpgradeError::Ambiguous);
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(LayoutUpgradeError::Failed);
    }
    return {};
}

// Swaps the worktree by two renames inside the project folder: the old one goes to the recovery
// folder, then the fresh copy takes its place. The path of the old one is returned because undoing
// the swap needs it.
LayoutResult<fs::path> replace_repository_snapshot(const fs::path& project_folder,
                                                   const fs::path& temporary) {
    const fs::path repo = project_folder / data_root::ProjectFolder::kRepoFolder;
    const fs::path recovery = project_folder / data_root::ProjectFolder::kRecoveryFolder;
    // The recovery folder must exist before the first rename, which does not create parent
    // folders.
    if (!support::prepare_private_folder(recovery)) {
        return std::unexpected(LayoutUpgradeError::Failed);
    }
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative number in the copy's name, so the swap stops
    // before anything has moved.
    if (since_epoch.count() < 0) {
        return std::unexpected(LayoutUpgradeError::Failed);
    }
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // The time in milliseconds tells copies apart: at 1700000000000 the old worktree becomes
    // "repo-before-layout-1700000000000".
    const fs::path copy = recovery / (kRecoveryPrefix + std::to_string(millis));
    if (std::rename(repo.c_str(), copy.c_str()) != 0) {
        return std::unexpected(LayoutUpgradeError::Failed);
    }
    // Between the two renames there is no repo folder; when the second fails, the old worktree is
    // moved back to fill the gap.
    if (std::rename(temporary.c_str(), repo.c_str()) != 0) {
        (void)std::rename(copy.c_str(), repo.c_str());
        return std::unexpected(LayoutUpgradeError::Failed);
    }
    return copy;
}

// Clears copies that an interrupted migration left behind. It is best effort: a folder that cannot
// be opened or listed ends the sweep without an error, and the migration goes on.
void remove_layout_leftovers(const fs::path& project_folder) {
    auto folder = support::open_directory(project_folder, support::FollowLinks::No);
    if (!folder) {
        return;
    }
    auto names = support::list_names(folder->get());
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        // Named as the copies are: the prefix and six letters and digits.
        if (!support::has_owned_folder_name(name, kTemporaryPrefix)) {
            continue;
        }
        auto entry = support::lstat_at(folder->get(), name.c_str());
        // Files and symbolic links are passed over even when their name fits; just real
        // directories are removed.
        if (!entry || !S_ISDIR(entry->st_mode)) {
            continue;
        }
        (void)support::remove_tree_at(folder->get(), name.c_str());
    }
}

// Does the blocking part of the upgrade. Until the copy is released, a failure leaves the record
// unchanged and the worktree under its own name, and the copy is removed with its owner. After
// that the order is swap, then save, with the swap undone if the save fails. The caller must hold
// the sync gate.
LayoutResult<> migrate_repository_layout(const store::WorkspaceConfig& loaded,
                                         const store::WorkspaceConfig& upgraded,
                                         const support::SecretBuffer& access_token,
                                         const fs::path& data_root,
                                         const RemoteMappingPresence& presence,
                                         const dev_sync::EngineSettings& engine) {
    const data_root::ProjectFolder folder(data_root, loaded.workspace_id);
    remove_layout_leftovers(folder.path());

    // Each kind's name was chosen on its own when the project was created, so one kind may
    // already use its new name while the other still holds its old one: only old names move.
    std::vector<const FolderNames*> to_rename;
    for (const FolderNames& names : kFolderNames) {
        const std::optional<std::string>& used = names.kind == WorkspaceMappingKind::SharedFiles
                                                     ? presence.shared_files_dir
                                                     : presence.knowledge_base_dir;
        // The listing has to show one of the two known names for both kinds; a missing folder or
        // another name stops the migration before any sync run.
        if (!used || (*used != names.old_name && *used != names.new_name)) {
            return std::unexpected(LayoutUpgradeError::Ambiguous);
        }
        if (*used == names.old_name) {
            to_rename.push_back(&names);
        }
    }
    // False when the repository already uses both new names although the local record does not.
    // Then nothing is renamed or pushed under the layout message, and a fresh copy and the new
    // record are enough.
    const bool old_layout = !to_rename.empty();

    // Runs one sync of the given worktree with the loaded record, not the upgraded one. A run that
    // finishes but needs attention is turned into an error too, so the migration never builds on
    // an unsettled state.
    auto git_run = [&](const fs::path& worktree,
                       const std::optional<std::string>& message) -> LayoutResult<> {
        auto run = dev_sync::sync_workspace_at_with_commit_message(loaded, worktree, access_token,
                                                                   message, engine);
        if (!run) {
            return std::unexpected(layout_transport_error(run.error()));
        }
        if (run->state == dev_sync::DevelopmentSyncState::NeedsAttention) {
            return std::unexpected(LayoutUpgradeError::RemoteChanged);
        }
        return {};
    };

    if (old_layout) {
        // Work still pending in the worktree reaches the repository before the rename.
        KESTRAVON_TRY(git_run(folder.repo(), std::nullopt));
    }
    // The fresh copy, removed with everything in it unless it was released to the swap.
    auto temporary = support::OwnedFolder::create(folder.path(), kTemporaryPrefix);
    if (!temporary) {
        return std::unexpected(LayoutUpgradeError::Failed);
    }
    // Fills the empty copy from the repository. In the old layout this follows the run on the
    // worktree, so the copy includes what that run delivered.
    KESTRAVON_TRY(git_run(temporary->path(), std::nullopt));
    if (old_layout) {
        for (const FolderNames* names : to_rename) {
            // The folders are renamed in the copy, so a failure here leaves the project's own
            // worktree with its old names.
            if (auto moved =
                    move_layout_directory(temporary->path(), names->old_name, names->new_name);
                !moved) {
                return moved;
            }
        }
        // A further run on the copy, this time with the layout's commit message, carries the
        // renames to the repository before anything local is swapped.
        KESTRAVON_TRY(git_run(temporary->path(), std::string(kLayoutCommitMessage)));
    }

    // From here on the copy stays on disk whatever happens.
    const fs::path fresh = temporary->release();
    // If the swap fails, the record still has the old prefixes, and the released copy waits under
    // its temporary name for the next sweep.
    KESTRAVON_TRY(recovery_copy, replace_repository_snapshot(folder.path(), fresh));
    const store::ProjectRegistryStore registry(data_root, engine.github);
    // Saved last, so the new prefixes are recorded once the worktree that matches them is in
    // place. The upgraded project also becomes the active one.
    if (auto saved = registry.save_workspace(upgraded, store::MakeActive::Yes); !saved) {
        undo_repository_snapshot(folder.repo(), fresh, *recovery_copy);
        return std::unexpected(LayoutUpgradeError::ConfigurationFailed);
    }
    return {};
}

asio::awaitable<CommandResult> upgrade_repository_layout(SetupRuntime& runtime,
                                                         std::string workspace_id,
                                                         dev_sync::EngineSettings engine) {
    // Does not wait: when the gate cannot be had, the command answers with that error at once.
    // Once taken, it is held across the suspensions below.
    auto gate = runtime.try_sync_gate();
    if (!gate) {
        co_return command_result::failure(gate.error());
    }
    const fs::path& data_root = runtime.data_root();
    const store::ProjectRegistryStore registry(data_root, runtime.settings());
    auto loaded = registry.load_workspace(workspace_id);
    if (!loaded) {
        co_return command_result::failure(project_registry_error(loaded.error()));
    }
    // Worked out before the token and the network are used, so a record that does not fit is
    // refused without either.
    auto upgraded = upgraded_layout_config(*loaded);
    if (!upgraded) {
        co_return command_result::failure(upgraded.error());
    }

    // A record that already has the new names skips straight to the status view, without needing a
    // token.
    if (*upgraded != *loaded) {
        auto token = co_await runtime.access_token();
        if (!token) {
            co_return command_result::failure(token.error());
        }
        // The coroutine holds its own share of the pool, which keeps it alive until the blocking
        // work has come back.
        const std::shared_ptr<support::BlockingPool> pool = runtime.connector().runtime().pool;
        auto browser = github_cloud::GitHubCloudBrowser::github(runtime.settings(), pool);
        if (!browser) {
            co_return command_result::failure(LayoutUpgradeError::Unavailable);
        }
        auto tree = co_await browser->list_tree(loaded->repository_full_name, *token);
        if (!tree) {
            co_return command_result::failure(tree_listing_error(tree.error()));
        }
        // The folder names come from the repository itself, as another device may have renamed
        // them while this record still shows the old ones.
        const RemoteMappingPresence presence = remote_mapping_presence(tree->entries);
        if (presence.ambiguous) {
            co_return command_result::failure(LayoutUpgradeError::Ambiguous);
        }
        const support::SecretBuffer secret(token->text());
        // The captured references point into this coroutine's frame, which is kept while it awaits
        // the work; the work must not outlive that await.
        auto work = [&]() {
            return migrate_repository_layout(*loaded, *upgraded, secret, data_root, presence,
                                             engine);
        };
        LayoutResult<> migrated = std::unexpected(LayoutUpgradeError::Failed);
        // An exception from the blocking work ends as the ordinary failure code instead of leaving
        // the command.
        try {
            migrated = co_await support::run_blocking(*pool, work);
        } catch (const std::exception&) {
            migrated = std::unexpected(LayoutUpgradeError::Failed);
        }
        if (!migrated) {
            co_return command_result::failure(migrated.error());
        }
    }

    auto view = setup_status_for_runtime(runtime);
    if (!view) {
        // The cause is not passed on: whatever kept the view from being built is answered as
        // unavailable.
        co_return detail::failure(SetupError::Kind::Unavailable);
    }
    co_return view->to_json();
}

}  // namespace kestravon::setup
