// SyncContext: what every sync cycle, the automatic loop, the start-up sync and the sync commands
// reach: the shared sync state, the setup runtime (sync gate, account connector, data root), the
// stored automatic-sync preference, the shared executor with its blocking pool, the clock every
// wait and every record time goes through, and where the mapped sync finds the Git host and the
// review worker.
//
// Start-up builds one and keeps it behind a shared pointer; background tasks hold a copy of that
// pointer for as long as they run, so the context outlives them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "kestravon/mapped_sync/run.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/blocking_pool.h"
#include "kestravon/support/clock.h"
#include "kestravon/support/secret.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/sync_preference/sync_preference.h"

namespace kestravon::sync {

// Whether the run carries out the one-sided deletions the user confirmed.
enum class AcceptOneSided : bool { No, Yes };

// One mapped sync, run on the blocking pool.
using MappedSyncRunner =
    std::function<mapped_sync::MappedSyncResultOf<mapped_sync::MappedSyncResult>(
        const std::filesystem::path& data_root, const store::WorkspaceConfig& config,
        const support::SecretBuffer& access_token, const mapped_sync::MappedSyncSettings& settings,
        AcceptOneSided accept)>;

// sync_mapped_workspace, or accept_one_sided_changes when accepting.
[[nodiscard]] mapped_sync::MappedSyncResultOf<mapped_sync::MappedSyncResult> run_mapped_sync(
    const std::filesystem::path& data_root, const store::WorkspaceConfig& config,
    const support::SecretBuffer& access_token, const mapped_sync::MappedSyncSettings& settings,
    AcceptOneSided accept);

struct SyncContext {
    // The data root, read once at start-up; the setup runtime carries it.
    [[nodiscard]] const std::filesystem::path& data_root() const { return setup->data_root(); }

    std::shared_ptr<SyncEnablement> enablement;
    std::shared_ptr<setup::SetupRuntime> setup;
    std::shared_ptr<const sync_preference::SyncPreferenceStore> preferences;
    asio::any_io_executor executor;  // where the loop and the start-up sync run
    std::shared_ptr<support::BlockingPool> blocking_pool;
    std::shared_ptr<support::Clock> clock;
    mapped_sync::MappedSyncSettings mapped_sync_settings;
    // Tests script the mapped sync's answers here; everything else keeps run_mapped_sync.
    MappedSyncRunner mapped_sync = run_mapped_sync;
};

}  // namespace kestravon::sync
