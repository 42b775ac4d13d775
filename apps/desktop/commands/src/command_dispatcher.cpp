#include "kestravon/commands/command_dispatcher.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kestravon/bridge/arguments.h"
#include "kestravon/project_commands/cloud_browsing.h"
#include "kestravon/project_commands/opening.h"
#include "kestravon/project_commands/project_documents.h"
#include "kestravon/setup/connection.h"
#include "kestravon/setup/layout_upgrade.h"
#include "kestravon/setup/linked_sources.h"
#include "kestravon/setup/project_creation.h"
#include "kestravon/setup/project_list.h"
#include "kestravon/setup/project_places.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/setup/setup_status.h"
#include "kestravon/setup/share_reconnect.h"
#include "kestravon/sync/sync_commands.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/sync_preference/sync_preference.h"
#include "kestravon/update/install.h"
#include "kestravon/update/updater.h"

namespace kestravon::commands {
namespace {

using bridge::BridgeAnswer;
using command_result::CommandResult;
using Json = nlohmann::json;

template <typename T>
using Decoded = bridge::Decoded<T>;
using Decoder = bridge::ArgumentReader;

// What every body reaches: the context start-up built, its shared objects named once.
struct Surface {
    explicit Surface(CommandContext built)
        : app(std::move(built.app)),
          sync(std::move(built.sync)),
          setup(sync->setup),
          enablement(sync->enablement),
          preferences(sync->preferences),
          updater(built.updater) {}

    [[nodiscard]] const runtime::Facilities& facilities() const { return app->facilities(); }

    std::shared_ptr<runtime::Application> app;
    std::shared_ptr<sync::SyncContext> sync;
    std::shared_ptr<setup::SetupRuntime> setup;
    std::shared_ptr<sync::SyncEnablement> enablement;
    std::shared_ptr<const sync_preference::SyncPreferenceStore> preferences;
    const update::Updater* updater;
};

BridgeAnswer answer_of(const CommandResult& result) {
    if (!result) {
        return std::unexpected(result.error().code);
    }
    return Json(*result);
}

template <typename T>
BridgeAnswer refused(const Decoded<T>& decoded) {
    return std::unexpected(decoded.error());
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

using MainBody = BridgeAnswer (*)(Surface&, const Decoder&);
using TaskBody = asio::awaitable<BridgeAnswer> (*)(std::shared_ptr<Surface>, Json, std::string);

// ---- Main-thread commands ----------------------------------------------------------------

BridgeAnswer open_configured_repository(Surface& s, const Decoder& d) {
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        return refused(workspace);
    }
    return answer_of(
        setup::open_configured_repository(*s.setup, *s.facilities().opener, *workspace));
}

BridgeAnswer open_configured_mapping(Surface& s, const Decoder& d) {
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        return refused(workspace);
    }
    auto mapping = d.text("mappingId");
    if (!mapping) {
        return refused(mapping);
    }
    return answer_of(
        setup::open_configured_mapping(*s.setup, *s.facilities().opener, *workspace, *mapping));
}

BridgeAnswer open_linked_source(Surface& s, const Decoder& d) {
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        return refused(workspace);
    }
    auto source = d.text("sourceId");
    if (!source) {
        return refused(source);
    }
    return answer_of(
        setup::open_linked_source(*s.setup, *s.facilities().opener, *workspace, *source));
}

BridgeAnswer choose_linked_source_folder(Surface& s, const Decoder&) {
    return answer_of(setup::choose_linked_source_folder(*s.setup, *s.facilities().folder_picker));
}

BridgeAnswer open_staged_incoming(Surface& s, const Decoder& d) {
    auto workspace = d.text("workspaceId");
    if (!workspace) {
        return refused(workspace);
    }
    return answer_of(setup::open_staged_incoming(*s.setup, *s.facilities().opener, *workspace));
}

BridgeAnswer project_documents(Surface& s, const Decoder& d) {
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        return refused(workspace);
    }
    return answer_of(project_commands::project_documents(*s.setup, view_of(*workspace)));
}

BridgeAnswer open_cloud_file(Surface& s, const Decoder& d) {
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        return refused(workspace);
    }
    auto path = d.text("path");
    if (!path) {
        return refused(path);
    }
    auto revision = d.text("revision");
    if (!revision) {
        return refused(revision);
    }
    return answer_of(project_commands::open_cloud_file(*s.setup, *s.facilities().opener,
                                                       view_of(*workspace), *path, *revision));
}

BridgeAnswer open_local_cloud_file(Surface& s, const Decoder& d) {
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        return refused(workspace);
    }
    auto path = d.text("path");
    if (!path) {
        return refused(path);
    }
    return answer_of(project_commands::open_local_cloud_file(
        *s.setup, *s.facilities().opener, *s.facilities().revealer, view_of(*workspace), *path));
}

BridgeAnswer reveal_sync_issue_file(Surface& s, const Decoder& d) {
    auto workspace = d.text("workspaceId");
    if (!workspace) {
        return refused(workspace);
    }
    return answer_of(project_commands::reveal_sync_issue_file(
        *s.enablement, *s.facilities().revealer, *workspace));
}

BridgeAnswer set_tray_status(Surface& s, const Decoder& d) {
    auto label = d.text("label");
    if (!label) {
        return refused(label);
    }
    return answer_of(project_commands::set_tray_status(*s.facilities().tray, *label));
}

BridgeAnswer automatic_sync_preference(Surface& s, const Decoder&) {
    switch (s.preferences->load_enabled()) {
        case sync_preference::SyncPreferenceState::On:
            return Json(true);
        case sync_preference::SyncPreferenceState::Off:
            return Json(false);
        case sync_preference::SyncPreferenceState::Unavailable:
            break;
    }
    return std::unexpected(std::string("sync_preference_unavailable"));
}

// ---- Task commands -------------------------------------------------------------------------
// Each takes its arguments by value: it runs on the executor after the dispatcher returned.

// A setup command without arguments.
template <auto Body>
asio::awaitable<BridgeAnswer> setup_task(std::shared_ptr<Surface> s, Json, std::string) {
    co_return answer_of(co_await Body(*s->setup));
}

// A setup command on the one project its required "workspaceId" names.
template <auto Body>
asio::awaitable<BridgeAnswer> setup_project_task(std::shared_ptr<Surface> s, Json args,
                                                 std::string name) {
    const Decoder d(name, args);
    auto workspace = d.text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    co_return answer_of(co_await Body(*s->setup, std::move(*workspace)));
}

asio::awaitable<BridgeAnswer> inspect_public_github_repository(std::shared_ptr<Surface> s,
                                                               Json args, std::string name) {
    const Decoder d(name, args);
    auto full_name = d.text("repositoryFullName");
    if (!full_name) {
        co_return refused(full_name);
    }
    co_return answer_of(
        co_await setup::inspect_public_github_repository(*s->setup, std::move(*full_name)));
}

// The picker is shown on the main thread; the task waits for its answer without holding an
// executor thread.
class PickerOnMainThread final : public setup::SuspendingFolderPicker {
  public:
    explicit PickerOnMainThread(runtime::Application& app) : app_(app) {}
    asio::awaitable<platform::PlatformResult<std::optional<std::filesystem::path>>> pick_folder(
        std::optional<std::string> title) override {
        co_return co_await app_.pick_folder_from_task(std::move(title));
    }

  private:
    runtime::Application& app_;
};

asio::awaitable<BridgeAnswer> choose_sync_folder(std::shared_ptr<Surface> s, Json args,
                                                 std::string name) {
    const Decoder d(name, args);
    auto kind = d.text("mappingKind");
    if (!kind) {
        co_return refused(kind);
    }
    PickerOnMainThread picker(*s->app);
    co_return answer_of(co_await setup::choose_sync_folder(*s->setup, picker, std::move(*kind)));
}

Decoded<setup::WorkspaceSetupRequest> workspace_setup_request(const Decoder& d) {
    setup::WorkspaceSetupRequest request;
    auto repository = d.integer("repositoryId");
    if (!repository) {
        return std::unexpected(repository.error());
    }
    auto local = d.boolean("localDirectorySync");
    if (!local) {
        return std::unexpected(local.error());
    }
    auto shared = d.boolean("allowExistingSharedFiles");
    if (!shared) {
        return std::unexpected(shared.error());
    }
    auto knowledge = d.boolean("allowExistingKnowledgeFiles");
    if (!knowledge) {
        return std::unexpected(knowledge.error());
    }
    request.repository_id = *repository;
    request.local_directory_sync = *local;
    request.allow_existing_shared_files = *shared;
    request.allow_existing_knowledge_files = *knowledge;
    return request;
}

asio::awaitable<BridgeAnswer> complete_workspace_setup(std::shared_ptr<Surface> s, Json args,
                                                       std::string name) {
    const Decoder d(name, args);
    auto request = workspace_setup_request(d);
    if (!request) {
        co_return refused(request);
    }
    co_return answer_of(
        co_await setup::complete_workspace_setup(*s->setup, *s->facilities().mounts, *request));
}

asio::awaitable<BridgeAnswer> rename_project(std::shared_ptr<Surface> s, Json args,
                                             std::string name) {
    const Decoder d(name, args);
    auto workspace = d.text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    auto display = d.text("displayName");
    if (!display) {
        co_return refused(display);
    }
    co_return answer_of(
        co_await setup::rename_project(*s->setup, std::move(*workspace), std::move(*display)));
}

Decoded<setup::LinkedSourceInput> linked_source_input(const Decoder& d) {
    setup::LinkedSourceInput input;
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        return std::unexpected(workspace.error());
    }
    auto source = d.optional_text("sourceId");
    if (!source) {
        return std::unexpected(source.error());
    }
    auto kind = d.text("kind");
    if (!kind) {
        return std::unexpected(kind.error());
    }
    auto name = d.text("name");
    if (!name) {
        return std::unexpected(name.error());
    }
    auto url = d.optional_text("url");
    if (!url) {
        return std::unexpected(url.error());
    }
    auto local_root = d.optional_text("localRoot");
    if (!local_root) {
        return std::unexpected(local_root.error());
    }
    auto role = d.optional_text("role");
    if (!role) {
        return std::unexpected(role.error());
    }
    input.workspace_id = std::move(*workspace);
    input.source_id = std::move(*source);
    input.kind = std::move(*kind);
    input.name = std::move(*name);
    input.url = std::move(*url);
    input.local_root = std::move(*local_root);
    input.role = std::move(*role);
    return input;
}

asio::awaitable<BridgeAnswer> save_linked_source(std::shared_ptr<Surface> s, Json args,
                                                 std::string name) {
    const Decoder d(name, args);
    auto input = linked_source_input(d);
    if (!input) {
        co_return refused(input);
    }
    co_return answer_of(co_await setup::save_linked_source(*s->setup, std::move(*input)));
}

asio::awaitable<BridgeAnswer> remove_linked_source(std::shared_ptr<Surface> s, Json args,
                                                   std::string name) {
    const Decoder d(name, args);
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    auto source = d.text("sourceId");
    if (!source) {
        co_return refused(source);
    }
    co_return answer_of(
        co_await setup::remove_linked_source(*s->setup, std::move(*workspace), std::move(*source)));
}

asio::awaitable<BridgeAnswer> reconnect_configured_mapping(std::shared_ptr<Surface> s, Json args,
                                                           std::string name) {
    const Decoder d(name, args);
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    auto mapping = d.text("mappingId");
    if (!mapping) {
        co_return refused(mapping);
    }
    const setup::NetworkShares shares{*s->facilities().mounts, *s->facilities().share_mounter};
    co_return answer_of(co_await setup::reconnect_configured_mapping(
        *s->setup, shares, std::move(*workspace), std::move(*mapping)));
}

asio::awaitable<BridgeAnswer> rebind_existing_project(std::shared_ptr<Surface> s, Json args,
                                                      std::string name) {
    const Decoder d(name, args);
    auto workspace = d.text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    co_return answer_of(co_await setup::rebind_existing_project(*s->setup, *s->facilities().mounts,
                                                                std::move(*workspace)));
}

asio::awaitable<BridgeAnswer> upgrade_repository_layout(std::shared_ptr<Surface> s, Json args,
                                                        std::string name) {
    const Decoder d(name, args);
    auto workspace = d.text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    co_return answer_of(co_await setup::upgrade_repository_layout(
        *s->setup, std::move(*workspace), s->sync->mapped_sync_settings.engine));
}

asio::awaitable<BridgeAnswer> development_sync_now(std::shared_ptr<Surface> s, Json args,
                                                   std::string name) {
    const Decoder d(name, args);
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    co_return answer_of(co_await setup::development_sync_now(*s->setup, std::move(*workspace)));
}

asio::awaitable<BridgeAnswer> daemon_status(std::shared_ptr<Surface> s, Json, std::string) {
    co_return answer_of(sync::daemon_status(*s->sync));
}

asio::awaitable<BridgeAnswer> daemon_activity(std::shared_ptr<Surface> s, Json, std::string) {
    co_return answer_of(sync::daemon_activity(*s->sync));
}

asio::awaitable<BridgeAnswer> daemon_sync_now(std::shared_ptr<Surface> s, Json args,
                                              std::string name) {
    const Decoder d(name, args);
    auto workspace = d.text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    co_return answer_of(co_await sync::daemon_sync_now(s->sync, std::move(*workspace)));
}

asio::awaitable<BridgeAnswer> resolve_detected_changes(std::shared_ptr<Surface> s, Json args,
                                                       std::string name) {
    const Decoder d(name, args);
    auto workspace = d.text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    co_return answer_of(co_await sync::resolve_detected_changes(s->sync, std::move(*workspace)));
}

asio::awaitable<BridgeAnswer> enable_automatic_sync(std::shared_ptr<Surface> s, Json, std::string) {
    co_return answer_of(co_await sync::enable_automatic_sync(s->sync));
}

asio::awaitable<BridgeAnswer> disable_automatic_sync(std::shared_ptr<Surface> s, Json,
                                                     std::string) {
    co_return answer_of(sync::disable_automatic_sync(*s->sync));
}

asio::awaitable<BridgeAnswer> cloud_tree(std::shared_ptr<Surface> s, Json args, std::string name) {
    const Decoder d(name, args);
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    co_return answer_of(co_await project_commands::cloud_tree(*s->setup, std::move(*workspace)));
}

asio::awaitable<BridgeAnswer> cloud_file(std::shared_ptr<Surface> s, Json args, std::string name) {
    const Decoder d(name, args);
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    auto path = d.text("path");
    if (!path) {
        co_return refused(path);
    }
    auto revision = d.text("revision");
    if (!revision) {
        co_return refused(revision);
    }
    co_return answer_of(co_await project_commands::cloud_file(
        *s->setup, std::move(*workspace), std::move(*path), std::move(*revision)));
}

asio::awaitable<BridgeAnswer> save_project_readme(std::shared_ptr<Surface> s, Json args,
                                                  std::string name) {
    const Decoder d(name, args);
    auto workspace = d.optional_text("workspaceId");
    if (!workspace) {
        co_return refused(workspace);
    }
    auto contents = d.text("contents");
    if (!contents) {
        co_return refused(contents);
    }
    co_return answer_of(co_await project_commands::save_project_readme(
        *s->setup, std::move(*workspace), std::move(*contents)));
}

asio::awaitable<BridgeAnswer> update_status(std::shared_ptr<Surface> s, Json, std::string) {
    const update::Updater* updater = s->updater;
    if (updater == nullptr) {
        co_return std::unexpected(
            std::string(update::failure_code(update::UpdateFailure::CheckUnavailable)));
    }
    auto status = co_await updater->update_status();
    if (!status) {
        co_return std::unexpected(std::string(update::failure_code(status.error())));
    }
    co_return Json(update::to_json(*status));
}

// Answers only when nothing is installed or something failed: after an installation the
// application restarts into the new release.
asio::awaitable<std::optional<BridgeAnswer>> install_update(std::shared_ptr<Surface> s) {
    const update::Updater* updater = s->updater;
    if (updater == nullptr) {
        co_return std::unexpected(
            std::string(update::failure_code(update::UpdateFailure::CheckUnavailable)));
    }
    auto outcome = co_await updater->install_available_update();
    if (!outcome) {
        co_return std::unexpected(std::string(update::failure_code(outcome.error())));
    }
    if (*outcome == update::InstallOutcome::NoUpdate) {
        co_return Json(nullptr);
    }
    platform::Restarter* restarter = s->facilities().restarter;
    if (restarter == nullptr ||
        !restarter->restart(updater->install_folder() / "kestravon-desktop")) {
        co_return std::unexpected(
            std::string(update::failure_code(update::UpdateFailure::InstallFailed)));
    }
    co_return std::nullopt;
}

// `failure` is what the command answers when its body ends in an exception instead of an
// answer: the code its own failures give for an internal fault.
struct Command {
    std::string_view name;
    std::string_view failure;
    MainBody main = nullptr;
    TaskBody task = nullptr;
};

constexpr Command task(std::string_view name, std::string_view failure, TaskBody body) {
    return Command{name, failure, nullptr, body};
}
constexpr Command main(std::string_view name, std::string_view failure, MainBody body) {
    return Command{name, failure, body, nullptr};
}

// install_available_update may end without an answer and so is dispatched on its own.
constexpr std::string_view kInstallAvailableUpdate = "install_available_update";
constexpr std::string_view kInstallFailure = "update_install_failed";

const std::array<Command, 41> kCommands = {
    task("setup_status", "setup_unavailable", setup_task<setup::setup_status>),
    task("begin_github_connection", "setup_unavailable",
         setup_task<setup::begin_github_connection>),
    task("poll_github_connection", "setup_unavailable", setup_task<setup::poll_github_connection>),
    task("cancel_github_connection", "setup_unavailable",
         setup_task<setup::cancel_github_connection>),
    task("resume_github_connection", "setup_unavailable",
         setup_task<setup::resume_github_connection>),
    task("retry_github_credential_storage", "setup_unavailable",
         setup_task<setup::retry_github_credential_storage>),
    task("disconnect_github_account", "credential_storage_unavailable",
         setup_task<setup::disconnect_github_account>),
    task("enable_development_credential_mode", "development_credential_mode_unavailable",
         setup_task<setup::enable_development_credential_mode>),
    task("inspect_public_github_repository", "setup_unavailable", inspect_public_github_repository),
    task("choose_sync_folder", "folder_selection_failed", choose_sync_folder),
    task("complete_workspace_setup", "setup_unavailable", complete_workspace_setup),
    task("select_project", "setup_unavailable", setup_project_task<setup::select_project>),
    task("remove_project", "setup_unavailable", setup_project_task<setup::remove_project>),
    task("rename_project", "setup_unavailable", rename_project),
    task("save_linked_source", "linked_source_unavailable", save_linked_source),
    task("remove_linked_source", "linked_source_unavailable", remove_linked_source),
    task("reconnect_configured_mapping", "mapping_reconnect_unavailable",
         reconnect_configured_mapping),
    task("rebind_existing_project", "setup_unavailable", rebind_existing_project),
    task("upgrade_repository_layout", "layout_upgrade_unavailable", upgrade_repository_layout),
    task("development_sync_now", "development_sync_unavailable", development_sync_now),
    main("open_configured_repository", "configured_repository_open_failed",
         open_configured_repository),
    main("open_configured_mapping", "configured_mapping_open_failed", open_configured_mapping),
    main("open_linked_source", "linked_source_open_failed", open_linked_source),
    main("choose_linked_source_folder", "folder_selection_failed", choose_linked_source_folder),
    main("open_staged_incoming", "incoming_open_failed", open_staged_incoming),
    task("daemon_status", "sync_unavailable", daemon_status),
    task("daemon_activity", "sync_unavailable", daemon_activity),
    task("daemon_sync_now", "sync_failed", daemon_sync_now),
    task("resolve_detected_changes", "sync_failed", resolve_detected_changes),
    task("enable_automatic_sync", "sync_failed", enable_automatic_sync),
    task("disable_automatic_sync", "sync_unavailable", disable_automatic_sync),
    task("cloud_tree", "cloud_unavailable", cloud_tree),
    task("cloud_file", "cloud_unavailable", cloud_file),
    task("save_project_readme", "project_document_unavailable", save_project_readme),
    main("project_documents", "project_document_unavailable", project_documents),
    main("open_cloud_file", "cloud_file_open_failed", open_cloud_file),
    main("open_local_cloud_file", "cloud_local_file_open_failed", open_local_cloud_file),
    main("reveal_sync_issue_file", "sync_unavailable", reveal_sync_issue_file),
    main("set_tray_status", "tray_unavailable", set_tray_status),
    task("update_status", "update_check_unavailable", update_status),
    main("automatic_sync_preference", "sync_preference_unavailable", automatic_sync_preference),
};

std::array<CommandEntry, 42> entries() {
    std::array<CommandEntry, 42> table{};
    std::size_t i = 0;
    for (const Command& command : kCommands) {
        table[i++] = CommandEntry{
            command.name, command.main != nullptr ? CommandThread::Main : CommandThread::Task};
        if (command.name == "update_status") {
            table[i++] = CommandEntry{kInstallAvailableUpdate, CommandThread::Task};
        }
    }
    return table;
}

const Command* find_command(std::string_view name) {
    for (const Command& command : kCommands) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

BridgeAnswer failed(std::string_view code) {
    return std::unexpected(std::string(code));
}

// Every call is answered once, whatever its body does: an exception that escapes the body
// (memory exhausted, a library's throw) answers the command's failure code, and the process
// goes on. The probe runs where the body would begin.
bool dispatch(const std::shared_ptr<Surface>& surface, const BodyProbe& probe,
              const bridge::CommandCall& call) {
    if (call.name == kInstallAvailableUpdate) {
        surface->app->spawn([surface, probe, answer = call.answer]() -> asio::awaitable<void> {
            std::optional<BridgeAnswer> outcome = failed(kInstallFailure);
            try {
                if (probe) {
                    probe(kInstallAvailableUpdate);
                }
                outcome = co_await install_update(surface);
            } catch (...) {
                outcome = failed(kInstallFailure);
            }
            if (outcome) {
                answer(std::move(*outcome));
            }
        });
        return true;
    }
    const Command* command = find_command(call.name);
    if (command == nullptr) {
        return false;
    }
    if (command->main != nullptr) {
        surface->app->run_on_main([surface, probe, command, call] {
            BridgeAnswer answer = failed(command->failure);
            try {
                if (probe) {
                    probe(command->name);
                }
                const Decoder decoder(call.name, call.args);
                answer = command->main(*surface, decoder);
            } catch (...) {
                answer = failed(command->failure);
            }
            call.answer(std::move(answer));
        });
        return true;
    }
    surface->app->spawn([surface, probe, command, call]() -> asio::awaitable<void> {
        BridgeAnswer answer = failed(command->failure);
        try {
            if (probe) {
                probe(command->name);
            }
            answer = co_await command->task(surface, call.args, call.name);
        } catch (...) {
            answer = failed(command->failure);
        }
        call.answer(std::move(answer));
    });
    return true;
}

}  // namespace

std::span<const CommandEntry> command_table() {
    static const std::array<CommandEntry, 42> table = entries();
    return table;
}

bridge::CommandDispatcher command_dispatcher(CommandContext context, BodyProbe probe) {
    auto surface = std::make_shared<Surface>(std::move(context));
    return [surface, probe = std::move(probe)](const bridge::CommandCall& call) {
        return dispatch(surface, probe, call);
    };
}

}  // namespace kestravon::commands
