/*
 * Collects the application's executor, blocking pool and clock, the setup runtime, the stored
 * preferences and the mapped sync settings into one shared SyncContext, with a fresh
 * SyncEnablement. The setup runtime must not be null, since Surface dereferences it on
 * construction.
 */
#include "kestravon/commands/command_context.h"

namespace kestravon::commands {

std::shared_ptr<sync::SyncContext> make_sync_context(
    runtime::Application& app, std::shared_ptr<setup::SetupRuntime> setup,
    sync_preference::SyncPreferenceStore preferences, mapped_sync::MappedSyncSettings settings) {
    auto context = std::make_shared<sync::SyncContext>();
    context->enablement = std::make_shared<sync::SyncEnablement>();
    context->setup = std::move(setup);
    // Held through a pointer to const, so holders of the context can read the store but not
    // replace or change it.
    context->preferences =
        std::make_shared<const sync_preference::SyncPreferenceStore>(std::move(preferences));
    context->executor = app.executor();
    context->blocking_pool = app.blocking_pool();
    context->clock = app.clock();
    context->mapped_sync_settings = std::move(settings);
    return context;
}

}  // namespace kestravon::commands
