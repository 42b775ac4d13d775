/*
 * Builds the status that the interface reads: whether a project is configured, its mappings and
 * linked sources, the list of projects and the credential state. view_of_registry reads the
 * registry and chooses one of three view builders: unconfigured, configured_view or
 * unreadable_view. setup_status_for_runtime adds the sign-in flag, and setup_status adds the
 * restoration notice before to_json turns the view into JSON. Paths become text through to_lossy,
 * so the text may differ from the real path's bytes.
 */
#include "kestravon/setup/setup_status.h"

#include <utility>

#include "kestravon/domain/utf8.h"

namespace kestravon::setup {
namespace {

std::string path_text(const std::filesystem::path& path) {
    return domain::utf8::to_lossy(path.native());
}

// Works for any view with a to_json() member; an empty vector gives an empty array, not null.
template <typename View>
support::json::Value array_of(const std::vector<View>& views) {
    support::json::Value list = support::json::Value::array();
    for (const View& view : views) {
        list.push_back(view.to_json());
    }
    return list;
}

}  // namespace

ProjectSummaryView ProjectSummaryView::of(const store::WorkspaceConfig& config) {
    return {config.workspace_id, config.project_display_name(), config.repository_full_name};
}

// Stands in for a record that failed to load: only the id is known, so the name is a fixed text
// and the repository is empty.
ProjectSummaryView ProjectSummaryView::unreadable(std::string workspace_id) {
    return {std::move(workspace_id), std::string(kUnreadableProjectName), std::string()};
}

support::json::Value ProjectSummaryView::to_json() const {
    support::json::Value v = support::json::Value::object();
    v["workspaceId"] = workspace_id;
    v["displayName"] = display_name;
    v["repositoryFullName"] = repository_full_name;
    return v;
}

SetupMappingView SetupMappingView::of(const store::WorkspaceMapping& mapping) {
    return {mapping.id, std::string(store::to_word(mapping.kind)), path_text(mapping.local_root),
            mapping.remote_prefix};
}

support::json::Value SetupMappingView::to_json() const {
    support::json::Value v = support::json::Value::object();
    v["id"] = id;
    v["kind"] = kind;
    v["localRoot"] = local_root;
    v["remotePrefix"] = remote_prefix;
    return v;
}

LinkedSourceView LinkedSourceView::of(const store::LinkedSource& source) {
    // The values are positional and the nullopt holds the place of local_root, which is filled in
    // below only if the source has one.
    LinkedSourceView view{source.id,    std::string(store::to_word(source.kind)),
                          source.name,  source.url,
                          std::nullopt, source.role};
    if (source.local_root) {
        view.local_root = path_text(*source.local_root);
    }
    return view;
}

support::json::Value LinkedSourceView::to_json() const {
    support::json::Value v = support::json::Value::object();
    v["id"] = id;
    v["kind"] = kind;
    v["name"] = name;
    v["url"] = support::json::value_or_null(url);
    v["localRoot"] = support::json::value_or_null(local_root);
    v["role"] = support::json::value_or_null(role);
    return v;
}

SetupStatusView SetupStatusView::unconfigured(bool available, std::string credential_mode) {
    SetupStatusView view;
    view.development_credential_mode_available = available;
    view.credential_mode = std::move(credential_mode);
    return view;
}

SetupStatusView SetupStatusView::configured_view(const store::WorkspaceConfig& config,
                                                 std::vector<ProjectSummaryView> projects,
                                                 bool available, std::string credential_mode) {
    SetupStatusView view;
    view.configured = true;
    view.workspace_id = config.workspace_id;
    view.github_login = config.github_login;
    view.repository_id = config.repository_id;
    view.installation_id = config.installation_id;
    view.repository_full_name = config.repository_full_name;
    view.sync_mode = std::string(store::to_word(config.sync_mode));
    // Only this mode reports a local root; in any other the field keeps its default.
    if (config.sync_mode == store::WorkspaceSyncMode::LocalDirectories) {
        view.local_root = path_text(config.local_root);
    }
    for (const store::WorkspaceMapping& mapping : config.mappings) {
        view.mappings.push_back(SetupMappingView::of(mapping));
    }
    for (const store::LinkedSource& source : config.linked_sources) {
        view.linked_sources.push_back(LinkedSourceView::of(source));
    }
    view.projects = std::move(projects);
    view.development_credential_mode_available = available;
    view.credential_mode = std::move(credential_mode);
    return view;
}

// Counts as configured although the record could not be read. The login, repository, mapping and
// linked source fields keep their defaults, and sync_mode gets LocalDirectories as a filler, not
// as a value read from the record.
SetupStatusView SetupStatusView::unreadable_view(std::string workspace_id,
                                                 std::vector<ProjectSummaryView> projects,
                                                 bool available, std::string credential_mode) {
    SetupStatusView view = unconfigured(available, std::move(credential_mode));
    view.configured = true;
    view.workspace_id = std::move(workspace_id);
    view.sync_mode = std::string(store::to_word(store::WorkspaceSyncMode::LocalDirectories));
    view.projects = std::move(projects);
    return view;
}

support::json::Value SetupStatusView::to_json() const {
    support::json::Value v = support::json::Value::object();
    v["configured"] = configured;
    v["workspaceId"] = support::json::value_or_null(workspace_id);
    v["githubLogin"] = support::json::value_or_null(github_login);
    v["repositoryId"] = support::json::value_or_null(repository_id);
    v["installationId"] = support::json::value_or_null(installation_id);
    v["repositoryFullName"] = support::json::value_or_null(repository_full_name);
    v["syncMode"] = sync_mode;
    v["localRoot"] = support::json::value_or_null(local_root);
    v["mappings"] = array_of(mappings);
    v["linkedSources"] = array_of(linked_sources);
    v["projects"] = array_of(projects);
    v["developmentCredentialModeAvailable"] = development_credential_mode_available;
    v["developmentSyncAvailable"] = development_sync_available;
    v["credentialMode"] = credential_mode;
    v["githubSignedOut"] = github_signed_out;
    // The key is left out altogether when there is no notice, unlike the optional fields above,
    // which are written as null.
    if (restored_project_list) {
        support::json::Value restored = support::json::Value::object();
        restored["source"] =
            restored_project_list->source == store::RegistryRestoration::Source::Backup
                ? "backup"
                : "project_folders";
        restored["projects"] = restored_project_list->projects;
        v["restoredProjectList"] = std::move(restored);
    }
    return v;
}

namespace {

// A registry that cannot be opened or loaded is an error for the whole status, while a single
// unreadable record is not: it only marks that project.
SetupResult<SetupStatusView> view_of_registry(SetupRuntime& runtime) {
    const auto [available, active] = runtime.development_credential_mode_status();
    std::string mode = active ? kDevelopmentMemory : kSystemSecureStorage;
    auto registry = runtime.registry_store();
    if (!registry) {
        return std::unexpected(SetupError::Kind::Unavailable);
    }
    auto list = registry->load_or_migrate();
    if (!list) {
        return std::unexpected(SetupError::Kind::Unavailable);
    }
    // The active project, else the first listed one.
    std::optional<std::string> current = list->active_workspace_id;
    // With ids [a, b] and no active id, current becomes a. With no ids and no active one, the view
    // is unconfigured.
    if (!current && !list->ordered_workspace_ids.empty()) {
        current = list->ordered_workspace_ids.front();
    }
    if (!current) {
        return SetupStatusView::unconfigured(available, std::move(mode));
    }
    // A record that cannot be read is listed all the same, so that the interface shows the
    // project's failure and lets it be removed instead of showing nothing at all.
    std::vector<ProjectSummaryView> projects;
    projects.reserve(list->ordered_workspace_ids.size());
    std::optional<store::WorkspaceConfig> shown;
    for (const std::string& id : list->ordered_workspace_ids) {
        auto record = registry->load_registered_workspace(*list, id);
        if (!record) {
            projects.push_back(ProjectSummaryView::unreadable(id));
            continue;
        }
        // The summary is taken before the record may be moved into shown below; the other way
        // round it would read a moved-from config.
        projects.push_back(ProjectSummaryView::of(*record));
        if (id == *current) {
            shown = std::move(*record);
        }
    }
    // Reached when the current project's record failed to load, or when its id is not in the
    // ordered list. If a is current and fails while b loads, the view names a and the list still
    // holds both.
    if (!shown) {
        return SetupStatusView::unreadable_view(*current, std::move(projects), available,
                                                std::move(mode));
    }
    return SetupStatusView::configured_view(*shown, std::move(projects), available,
                                            std::move(mode));
}

}  // namespace

SetupResult<SetupStatusView> setup_status_for_runtime(SetupRuntime& runtime) {
    auto view = view_of_registry(runtime);
    // Only Absent counts as signed out; any other presence value leaves the flag false.
    if (view) {
        view->github_signed_out =
            runtime.connector().credential_presence() == github_account::CredentialPresence::Absent;
    }
    return view;
}

asio::awaitable<command_result::CommandResult> setup_status(SetupRuntime& runtime) {
    (void)co_await runtime.connector().check_credential_presence();
    auto view = setup_status_for_runtime(runtime);
    if (!view) {
        co_return command_result::failure(view.error());
    }
    // Taken only once the view has succeeded, so a failing status returns with the notice untaken.
    // If the store cannot be opened here, the status is still answered, just without the notice.
    if (auto registry = runtime.registry_store()) {
        view->restored_project_list = registry->take_restoration_notice();
    }
    co_return view->to_json();
}

}  // namespace kestravon::setup
