/*
 * Records the user's folder picks and public repository look-ups, then turns them into a saved,
 * active workspace. The picks and look-ups are written into the selection held by the runtime, and
 * setup copies its choices back out of it, so a local sync needs both folders picked beforehand.
 * Setup goes through three stages: checks under the sync gate, an awaited listing of the
 * repository's tree, and then building and saving the record while the gate is still held. The
 * selection lock is taken in short blocks that end before any co_await. Failures come back as
 * command codes, and nothing is saved to the registry until the checks have passed.
 */
#include "kestravon/setup/project_creation.h"

#include <algorithm>
#include <utility>

#include "command_answers.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/github_cloud/browser.h"
#include "kestravon/setup/share_reconnect.h"
#include "kestravon/store/sync_roots.h"

namespace kestravon::setup {
namespace {

using command_result::CommandResult;
using command_result::failure;
using command_result::ListedCode;
using github_cloud::GitHubCloudError;

// The public look-up's codes for a refused full name or browser.
ListedCode<kPublicRepositoryCodes> public_lookup_code(GitHubCloudError error) {
    // This switch and the one in preflight_code name the same ten errors and have no default, so a
    // compiler that warns about unhandled enumerators will point here when an error is added.
    switch (error) {
        case GitHubCloudError::CloudRepositoryInvalid:
        case GitHubCloudError::CloudPathInvalid:
            return "public_repository_invalid";
        // Denied and missing share one answer, just as a 404 and a private repository do in the
        // look-up itself.
        case GitHubCloudError::CloudAccessDenied:
        case GitHubCloudError::CloudNotFound:
            return "public_repository_not_found_or_private";
        case GitHubCloudError::CloudClientInvalid:
        case GitHubCloudError::CloudUnavailable:
        case GitHubCloudError::CloudTooSlow:
        case GitHubCloudError::CloudResponseInvalid:
        case GitHubCloudError::CloudTreeTooLarge:
        case GitHubCloudError::CloudPreviewTooLarge:
            break;
    }
    return "public_repository_unavailable";
}

// The preflights' codes. A missing repository is not an empty one (an empty repository lists
// an empty tree), so it cannot be set up either.
ListedCode<kWorkspaceSetupCodes> preflight_code(GitHubCloudError error) {
    // The caller can act on three of these answers: authorize again, retry the network, or pick a
    // smaller repository. The remaining errors fall through to one general code.
    switch (error) {
        case GitHubCloudError::CloudAccessDenied:
            return "reauthorization_required";
        case GitHubCloudError::CloudUnavailable:
        case GitHubCloudError::CloudTooSlow:
            return "network_unavailable";
        case GitHubCloudError::CloudTreeTooLarge:
            return "repository_tree_too_large";
        case GitHubCloudError::CloudNotFound:
        case GitHubCloudError::CloudClientInvalid:
        case GitHubCloudError::CloudRepositoryInvalid:
        case GitHubCloudError::CloudPathInvalid:
        case GitHubCloudError::CloudResponseInvalid:
        case GitHubCloudError::CloudPreviewTooLarge:
            break;
    }
    return "github_preflight_unavailable";
}

// The tree of the repository's default branch, or the code of the preflight's failure.
asio::awaitable<std::expected<github_cloud::CloudTreeView, command_result::CommandError>>
preflight_tree(SetupRuntime& runtime, std::string full_name) {
    // A token failure keeps its own code instead of being folded into the general preflight one.
    auto token = co_await runtime.access_token();
    if (!token) {
        // failure() builds a whole command result, while this coroutine returns the bare error, so
        // the error is taken out here and wrapped again by complete_workspace_setup.
        co_return std::unexpected(failure(token.error()).error());
    }
    auto browser = github_cloud::GitHubCloudBrowser::github(runtime.settings(),
                                                            runtime.connector().runtime().pool);
    if (!browser) {
        co_return std::unexpected(
            failure(ListedCode<kWorkspaceSetupCodes>("github_preflight_unavailable")).error());
    }
    auto tree = co_await browser->list_tree(std::move(full_name), *token);
    if (!tree) {
        co_return std::unexpected(failure(preflight_code(tree.error())).error());
    }
    co_return std::move(*tree);
}

// A copy of the selection, taken under its lock. Later stages work from it without the lock, so a
// folder picked while the tree is being fetched does not change a setup already under way. The
// folders stay optional because a remote-only setup does not ask for them.
struct SetupChoices {
    std::string login;
    github_account::GitHubRepository repository;
    std::optional<store::FolderCandidate> shared_folder;
    std::optional<store::FolderCandidate> knowledge_folder;
};

}  // namespace

// Builds the two mappings of a new local project, shared files first. A directory already found in
// the repository keeps its name as the remote prefix, otherwise the default name is used: with
// shared_files_dir set to "Project-Files" and no knowledge directory, the prefixes are
// "Project-Files" and "project-knowledge". If either mapping cannot be made, neither is returned.
SetupResult<std::vector<store::WorkspaceMapping>> mapped_project_folders(
    const store::FolderCandidate& shared_files, const store::FolderCandidate& knowledge,
    const RemoteMappingPresence& presence, const platform::MountTable& mounts) {
    // The folder pointers refer to the caller's candidates, so the table must not outlive this
    // call.
    struct Wanted {
        const char* id;
        store::WorkspaceMappingKind kind;
        const store::FolderCandidate* folder;
        std::string prefix;
    };
    const Wanted wanted[] = {
        {"project-files", store::WorkspaceMappingKind::SharedFiles, &shared_files,
         presence.shared_files_dir.value_or("project-files")},
        {"project-knowledge", store::WorkspaceMappingKind::KnowledgeBase, &knowledge,
         presence.knowledge_base_dir.value_or("project-knowledge")},
    };
    std::vector<store::WorkspaceMapping> mappings;
    for (const Wanted& w : wanted) {
        // Having no URL is not an error; the mapping is then kept without one.
        const std::optional<std::string> url = detect_mapping_reconnect_url(w.folder->path, mounts);
        auto mapping = store::WorkspaceMapping::create(w.id, w.kind, w.folder->path, w.prefix);
        // A failed create skips this step, so the check below catches both a refused mapping and a
        // refused URL.
        if (mapping && url) {
            mapping = store::WorkspaceMapping::with_reconnect_url(std::move(*mapping), *url);
        }
        if (!mapping) {
            return std::unexpected(SetupError::Kind::Unavailable);
        }
        mappings.push_back(std::move(*mapping));
    }
    return mappings;
}

// Has three outcomes: an error code, a default JSON value when no folder was chosen, or the
// accepted folder as JSON. The selection changes only after the folder passes inspection, so a
// cancelled or rejected pick leaves the earlier one in place.
asio::awaitable<CommandResult> choose_sync_folder(SetupRuntime& runtime,
                                                  SuspendingFolderPicker& picker,
                                                  std::string mapping_kind) {
    const bool shared = mapping_kind == "shared_files";
    // An unknown kind is refused before the dialog opens; past this point, not shared means
    // knowledge base.
    if (!shared && mapping_kind != "knowledge_base") {
        co_return command_result::failure<kSyncFolderChoiceCodes>("mapping_kind_invalid");
    }
    std::optional<std::string> title(shared ? "选择项目资料目录"
                                            : "选择项目知识目录（可由 Obsidian 打开）");
    auto picked = co_await picker.pick_folder(std::move(title));
    if (!picked) {
        co_return command_result::failure<kFolderChoiceCodes>("folder_selection_failed");
    }
    // The outer result tells whether the picker worked, the inner optional whether it returned a
    // folder.
    if (!*picked) {
        co_return support::json::Value();
    }
    auto candidate = store::inspect_sync_root(**picked, runtime.data_root());
    if (!candidate) {
        co_return command_result::failure<kFolderChoiceCodes>("folder_selection_rejected");
    }
    {
        // Locked after the dialog has closed and for the assignment alone, so an open dialog does
        // not block other users of the selection.
        auto selection = runtime.selection().lock();
        if (!selection) {
            co_return detail::failure(SetupError::Kind::Unavailable);
        }
        SetupSelection& chosen = **selection;
        (shared ? chosen.shared_folder : chosen.knowledge_folder) = *candidate;
    }
    co_return detail::candidate_json(*candidate);
}

// Looks up a repository by name without a token and adds it to the selectable ones, where
// prepare_setup later finds it by id. An account must be connected first, even though the request
// itself is unsigned. The lock is dropped during the request and taken again to store the result.
asio::awaitable<CommandResult> inspect_public_github_repository(SetupRuntime& runtime,
                                                                std::string repository_full_name) {
    {
        auto selection = runtime.selection().lock();
        if (!selection) {
            co_return command_result::failure<kPublicRepositoryCodes>("setup_unavailable");
        }
        if (!(*selection)->account) {
            co_return command_result::failure<kPublicRepositoryCodes>("github_connection_required");
        }
    }
    auto browser = github_cloud::GitHubCloudBrowser::github(runtime.settings(),
                                                            runtime.connector().runtime().pool);
    if (!browser) {
        co_return command_result::failure<kPublicRepositoryCodes>("public_repository_unavailable");
    }
    // Building the URL also checks the name, so a malformed one is answered here without a
    // request.
    auto url = browser->repository_url(repository_full_name, {});
    if (!url) {
        co_return command_result::failure(public_lookup_code(url.error()));
    }
    auto response = co_await browser->get_unsigned(*url);
    if (!response) {
        co_return command_result::failure<kPublicRepositoryCodes>("public_repository_unavailable");
    }
    if (response->status == 404) {
        co_return command_result::failure<kPublicRepositoryCodes>(
            "public_repository_not_found_or_private");
    }
    // Other statuses, such as 403 or 500, say nothing about whether the repository exists, so they
    // are reported as unavailable and not as missing.
    if (response->status != 200) {
        co_return command_result::failure<kPublicRepositoryCodes>("public_repository_unavailable");
    }
    auto repository = co_await browser->decoded<github_cloud::RepositoryResponse>(response->body);
    if (!repository) {
        co_return command_result::failure<kPublicRepositoryCodes>("public_repository_unavailable");
    }
    // The answer must be about the repository that was asked for. Case may differ, so "owner/repo"
    // matches "Owner/Repo", but an answer naming "owner/other" is refused.
    if (repository->id <= 0 || repository->is_private ||
        !domain::utf8::equal_ignoring_ascii_case(repository->full_name, repository_full_name)) {
        co_return command_result::failure<kPublicRepositoryCodes>(
            "public_repository_not_found_or_private");
    }
    // Installation id 0 marks an entry found without an installation; prepare_setup refuses local
    // sync for it. The name is stored as the response spells it, not as it was typed.
    github_account::GitHubRepository entry{repository->id, 0, repository->full_name, false};
    {
        auto selection = runtime.selection().lock();
        if (!selection) {
            co_return command_result::failure<kPublicRepositoryCodes>("setup_unavailable");
        }
        auto& repositories = (*selection)->repositories;
        // Removing the same id first means that repeating a look-up leaves one entry, not two.
        std::erase_if(repositories, [&entry](const auto& r) { return r.id == entry.id; });
        repositories.push_back(entry);
        // The order is by plain string comparison, so upper case sorts before lower case: "Zeta/a"
        // comes before "alpha/b".
        std::stable_sort(repositories.begin(), repositories.end(),
                         [](const auto& a, const auto& b) { return a.full_name < b.full_name; });
    }
    co_return github_account::to_json(entry);
}

namespace {

// What the steps before the GitHub requests leave, while the caller holds the gate.
struct PreparedSetup {
    // Holding the guard in this struct keeps the gate closed for as long as the struct lives,
    // which in complete_workspace_setup spans the awaited request and the save.
    support::AsyncMutex::Guard gate;
    store::ProjectRegistryStore registry;
    SetupChoices choices;
};

// From the gate to the folder confirmations; a failure is the command's answer.
std::expected<PreparedSetup, CommandResult> prepare_setup(SetupRuntime& runtime,
                                                          const WorkspaceSetupRequest& request) {
    // The gate comes first, so a refused attempt ends before any choice is read.
    auto gate = runtime.try_sync_gate();
    if (!gate) {
        return std::unexpected(detail::failure(gate.error()));
    }
    SetupChoices choices;
    {
        auto selection = runtime.selection().lock();
        if (!selection) {
            return std::unexpected(detail::failure(SetupError::Kind::Unavailable));
        }
        // This reference is valid only while the lock is held, which is why the choices are copied
        // out before the block ends.
        const SetupSelection& chosen = **selection;
        if (!chosen.account) {
            return std::unexpected(
                command_result::failure<kWorkspaceSetupCodes>("github_connection_required"));
        }
        // The request carries just an id, and it must match an entry already in the selection;
        // name and installation come from that entry and not from the request.
        auto repository =
            std::find_if(chosen.repositories.begin(), chosen.repositories.end(),
                         [&request](const auto& r) { return r.id == request.repository_id; });
        if (repository == chosen.repositories.end()) {
            return std::unexpected(
                command_result::failure<kWorkspaceSetupCodes>("repository_selection_invalid"));
        }
        choices = SetupChoices{chosen.account->login, *repository, chosen.shared_folder,
                               chosen.knowledge_folder};
    }
    auto registry = runtime.registry_store();
    if (!registry) {
        return std::unexpected(detail::failure(registry.error()));
    }
    // A remote-only setup skips the whole block: it needs no folders and also accepts a repository
    // with installation id 0.
    if (request.local_directory_sync) {
        if (choices.repository.installation_id == 0) {
            return std::unexpected(
                command_result::failure<kWorkspaceSetupCodes>("public_repository_read_only"));
        }
        if (!choices.shared_folder) {
            return std::unexpected(
                command_result::failure<kWorkspaceSetupCodes>("shared_folder_selection_required"));
        }
        if (!choices.knowledge_folder) {
            return std::unexpected(command_result::failure<kWorkspaceSetupCodes>(
                "knowledge_folder_selection_required"));
        }
        // Consent is given per folder: allowing existing files in the shared folder does not cover
        // the knowledge folder.
        const std::pair<const store::FolderCandidate*, bool> folders[] = {
            {&*choices.shared_folder, request.allow_existing_shared_files},
            {&*choices.knowledge_folder, request.allow_existing_knowledge_files},
        };
        for (const auto& [folder, allowed] : folders) {
            auto confirmed = store::confirm_sync_root(
                *folder, allowed ? store::NonEmptyConfirmed::Yes : store::NonEmptyConfirmed::No);
            // A missing consent gets its own code, so the caller can ask the user and try again
            // with the flag set. Other refusals mean that a different folder is needed.
            if (!confirmed) {
                return std::unexpected(
                    confirmed.error().kind == store::WorkspaceConfigErrorKind::ConfirmationRequired
                        ? failure<kWorkspaceSetupCodes>("existing_files_confirmation_required")
                        : failure<kWorkspaceSetupCodes>("folder_selection_rejected"));
            }
        }
    }
    return PreparedSetup{std::move(*gate), std::move(*registry), std::move(choices)};
}

// From the tree to the answer.
CommandResult finish_setup(SetupRuntime& runtime, const platform::MountTable& mounts,
                           const WorkspaceSetupRequest& request, const PreparedSetup& prepared,
                           const github_cloud::CloudTreeView& tree) {
    const SetupChoices& choices = prepared.choices;
    const github_account::GitHubRepository& repository = choices.repository;
    // Starts out as an error because a result must hold something; both branches below assign it.
    store::WorkspaceResult<store::WorkspaceConfig> record =
        std::unexpected(store::WorkspaceConfigError::invalid());
    if (!request.local_directory_sync) {
        record = store::WorkspaceConfig::new_remote_only(choices.login, repository.installation_id,
                                                         repository.id, repository.full_name,
                                                         prepared.registry.data_root());
    } else {
        // Both folder optionals hold a value in this branch, since prepare_setup refuses a local
        // sync without them.
        const RemoteMappingPresence presence = remote_mapping_presence(tree.entries);
        if (presence.ambiguous) {
            return command_result::failure<kWorkspaceSetupCodes>("repository_layout_ambiguous");
        }
        // Content may exist on one side only. A folder with files is fine if the repository has no
        // matching directory, and a matching directory is fine if the folder is empty; with both,
        // setup stops here. The knowledge folder follows the same rule below.
        if (presence.shared_files_dir && !choices.shared_folder->empty) {
            return command_result::failure<kWorkspaceSetupCodes>(
                "shared_files_both_sides_have_files");
        }
        if (presence.knowledge_base_dir && !choices.knowledge_folder->empty) {
            return command_result::failure<kWorkspaceSetupCodes>(
                "knowledge_base_both_sides_have_files");
        }
        auto mappings = mapped_project_folders(*choices.shared_folder, *choices.knowledge_folder,
                                               presence, mounts);
        if (!mappings) {
            return detail::failure(mappings.error());
        }
        record = store::WorkspaceConfig::new_with_mappings(
            choices.login, repository.installation_id, repository.id, repository.full_name,
            std::move(*mappings));
    }
    if (!record) {
        return detail::failure(SetupError::Kind::Unavailable);
    }

    const auto [available, active] = runtime.development_credential_mode_status();
    // The first lasting change to the registry's projects in this function. The refusals above all
    // return before it, and the new project becomes the active one.
    if (auto saved = prepared.registry.save_workspace(*record, store::MakeActive::Yes); !saved) {
        return detail::failure(project_registry_error(saved.error()));
    }
    // Read after the save, so that the summaries include the new project.
    auto projects = prepared.registry.list_workspaces();
    if (!projects) {
        return detail::failure(project_registry_error(projects.error()));
    }
    std::vector<ProjectSummaryView> summaries;
    for (const store::WorkspaceConfig& project : *projects) {
        summaries.push_back(ProjectSummaryView::of(project));
    }
    return SetupStatusView::configured_view(*record, std::move(summaries), available,
                                            active ? kDevelopmentMemory : kSystemSecureStorage)
        .to_json();
}

}  // namespace

// Runs the three stages in order. The request is taken by value so that it lives in the coroutine
// across the await, while runtime and mounts are references that the caller must keep alive until
// the answer.
asio::awaitable<CommandResult> complete_workspace_setup(SetupRuntime& runtime,
                                                        const platform::MountTable& mounts,
                                                        WorkspaceSetupRequest request) {
    auto prepared = prepare_setup(runtime, request);
    if (!prepared) {
        // The error is already a complete command answer, so it is returned as it is.
        co_return std::move(prepared.error());
    }
    // Copied out, because finish_setup still reads the repository's name from prepared after the
    // request.
    std::string full_name = prepared->choices.repository.full_name;
    // The tree is fetched for a remote-only setup too, so a repository that cannot be listed is
    // never saved as a project.
    auto tree = co_await preflight_tree(runtime, std::move(full_name));
    if (!tree) {
        co_return std::unexpected(std::move(tree.error()));
    }
    co_return finish_setup(runtime, mounts, request, *prepared, *tree);
}

}  // namespace kestravon::setup
