#include "kestravon/program/setup_hook.h"

#include "kestravon/sync/project_snapshots.h"

namespace kestravon::program {

bool start_automatic_sync_loop_once(sync::SyncEnablement& enablement,
                                    const std::function<void()>& start) {
    bool expected = false;
    if (!enablement.loop_started.compare_exchange_strong(expected, true)) {
        return false;
    }
    if (start) {
        start();
    }
    return true;
}

std::expected<void, std::string> app_setup_hook(
    platform::Tray& tray, sync::SyncEnablement& enablement,
    const sync_preference::SyncPreferenceStore& preferences, const std::filesystem::path& data_root,
    const BackgroundStarts& starts) {
    if (auto created = tray.create(kTrayId, kTrayConnectingText); !created) {
        return std::unexpected(platform::platform_error_text(created.error()));
    }
    if (preferences.load_enabled() != sync_preference::SyncPreferenceState::On) {
        return {};
    }
    enablement.enabled.store(true);
    // A project list that cannot be read (nor restored) must not keep the window shut: that is
    // where the user learns of it. The status commands rebuild the state again, and the loop's
    // cycles answer the list's failure until it reads.
    (void)sync::initialize_project_snapshots(enablement, data_root);
    start_automatic_sync_loop_once(enablement, starts.automatic_sync_loop);
    if (starts.startup_sync) {
        starts.startup_sync();
    }
    return {};
}

platform::PlatformResult<> set_tray_status(platform::Tray& tray, std::string_view label) {
    return tray.set_text(kTrayId, std::string("Kestravon：") + std::string(label));
}

}  // namespace kestravon::program
