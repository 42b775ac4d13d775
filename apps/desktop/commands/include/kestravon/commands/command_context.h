// What the command bodies reach, built once at start-up and handed to the dispatcher as typed
// values: the application (its executor, main thread and facilities), the sync context over the
// objects the commands share, and the self-update facility.
//
// Nothing is looked up later: every object exists before the first command, so a body never
// meets a missing one.
#pragma once

#include <memory>

#include "kestravon/mapped_sync/run.h"
#include "kestravon/runtime/application.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/sync/sync_context.h"
#include "kestravon/sync_preference/sync_preference.h"
#include "kestravon/update/updater.h"

namespace kestravon::commands {

struct CommandContext {
    std::shared_ptr<runtime::Application> app;
    // The sync state, the setup runtime (with the data root) and the stored preference; the
    // setup hook and the automatic loop share it.
    std::shared_ptr<sync::SyncContext> sync;
    // Null when the configuration offers no usable feed, or the host no self-update.
    const update::Updater* updater = nullptr;
};

// The sync context of one process: a fresh sync state, `setup`, `preferences`, and the
// application's executor, blocking pool and clock.
[[nodiscard]] std::shared_ptr<sync::SyncContext> make_sync_context(
    runtime::Application& app, std::shared_ptr<setup::SetupRuntime> setup,
    sync_preference::SyncPreferenceStore preferences, mapped_sync::MappedSyncSettings settings);

}  // namespace kestravon::commands
