// The bodies of the setup commands that need more than the setup runtime: a picker, the mount
// table or the share mounter, a request built from their arguments, the engine's settings, or
// the opener.
#include "bodies.h"
#include "kestravon/setup/layout_upgrade.h"
#include "kestravon/setup/linked_sources.h"
#include "kestravon/setup/project_creation.h"
#include "kestravon/setup/project_list.h"
#include "kestravon/setup/project_places.h"
#include "kestravon/setup/share_reconnect.h"

namespace kestravon::commands::detail {
namespace {

// The picker is shown on the main thread; the task waits for its answer without holding an
// executor thread.
class PickerOnMainThread final : public setup::SuspendingFolderPicker {
  public:
    // Keeps only a reference, so the picker must not outlive the application.
    explicit PickerOnMainThread(runtime::Application& app) : app_(app) {}
    // The title is taken by value so that the coroutine owns it: an awaitable starts its body only
    // when awaited, by which time a referenced string could be gone.
    asio::awaitable<platform::PlatformResult<std::optional<std::filesystem::path>>> pick_folder(
        std::optional<std::string> title) override {
        co_return co_await app_.pick_folder_from_task(std::move(title));
    }

  private:
    runtime::Application& app_;
};

}  // namespace

// This has to be a coroutine that awaits the result. The picker is a local the inner task uses by
// reference, and it lives in this coroutine's frame until that task ends; returning the inner
// awaitable directly would destroy the picker before the task ran.
asio::awaitable<CommandResult> choose_sync_folder(Surface& s, std::string mapping_kind) {
    PickerOnMainThread picker(s.app);
    co_return co_await setup::choose_sync_folder(s.setup, picker, std::move(mapping_kind));
}

// Not a coroutine itself: it fills the request and hands back the awaitable, which run_as_task
// then awaits. The three flags have the same type and arrive by position from the row's Flag
// specs, so their order here must stay localDirectorySync, allowExistingSharedFiles,
// allowExistingKnowledgeFiles; a swap would compile and grant the wrong permission.
asio::awaitable<CommandResult> complete_workspace_setup(Surface& s, std::int64_t repository_id,
                                                        bool local_directory_sync,
                                                        bool allow_existing_shared_files,
                                                        bool allow_existing_knowledge_files) {
    setup::WorkspaceSetupRequest request;
    request.repository_id = repository_id;
    request.local_directory_sync = local_directory_sync;
    request.allow_existing_shared_files = allow_existing_shared_files;
    request.allow_existing_knowledge_files = allow_existing_knowledge_files;
    return setup::complete_workspace_setup(s.setup, *s.facilities().mounts, request);
}

// The seven strings arrive in the order of the row's specs and are matched to fields by name here.
// Optional ones stay optional, so the setup module can tell a value that was not given from an
// empty one. An exception while the input is built passes through run_as_task to dispatch, which
// answers linked_source_unavailable.
asio::awaitable<CommandResult> save_linked_source(
    Surface& s, std::optional<std::string> workspace_id, std::optional<std::string> source_id,
    std::string kind, std::string name, std::optional<std::string> url,
    std::optional<std::string> local_root, std::optional<std::string> role) {
    setup::LinkedSourceInput input;
    input.workspace_id = std::move(workspace_id);
    input.source_id = std::move(source_id);
    input.kind = std::move(kind);
    input.name = std::move(name);
    input.url = std::move(url);
    input.local_root = std::move(local_root);
    input.role = std::move(role);
    return setup::save_linked_source(s.setup, std::move(input));
}

asio::awaitable<CommandResult> reconnect_configured_mapping(Surface& s,
                                                            std::optional<std::string> workspace_id,
                                                            std::string mapping_id) {
    // Pairs the mount table with the share mounter, the two facilities a reconnect takes together;
    // both pointers must be set, as they are dereferenced here.
    const setup::NetworkShares shares{*s.facilities().mounts, *s.facilities().share_mounter};
    return setup::reconnect_configured_mapping(s.setup, shares, std::move(workspace_id),
                                               std::move(mapping_id));
}

asio::awaitable<CommandResult> rebind_existing_project(Surface& s, std::string workspace_id) {
    return setup::rebind_existing_project(s.setup, *s.facilities().mounts, std::move(workspace_id));
}

// Takes its engine settings from the SyncContext, where make_sync_context put them, so the upgrade
// and the context's other users work with the same values.
asio::awaitable<CommandResult> upgrade_repository_layout(Surface& s, std::string workspace_id) {
    return setup::upgrade_repository_layout(s.setup, std::move(workspace_id),
                                            s.sync.mapped_sync_settings.engine);
}

// Runs to its end on the main thread, as do the other bodies from here on that return a plain
// CommandResult, so slow work in it holds up that thread.
CommandResult open_configured_repository(Surface& s, std::optional<std::string> workspace_id) {
    return setup::open_configured_repository(s.setup, *s.facilities().opener,
                                             std::move(workspace_id));
}

CommandResult open_configured_mapping(Surface& s, std::optional<std::string> workspace_id,
                                      std::string mapping_id) {
    return setup::open_configured_mapping(s.setup, *s.facilities().opener, std::move(workspace_id),
                                          std::move(mapping_id));
}

CommandResult open_linked_source(Surface& s, std::optional<std::string> workspace_id,
                                 std::string source_id) {
    return setup::open_linked_source(s.setup, *s.facilities().opener, std::move(workspace_id),
                                     std::move(source_id));
}

// Already on the main thread, so it uses the folder picker directly, whereas choose_sync_folder
// runs in a task and has to go through PickerOnMainThread.
CommandResult choose_linked_source_folder(Surface& s) {
    return setup::choose_linked_source_folder(s.setup, *s.facilities().folder_picker);
}

// The workspace is a plain string, so unlike the other open commands in this group it has no case
// for a workspace that was not given.
CommandResult open_staged_incoming(Surface& s, std::string workspace_id) {
    return setup::open_staged_incoming(s.setup, *s.facilities().opener, std::move(workspace_id));
}

}  // namespace kestravon::commands::detail
