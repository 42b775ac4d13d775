// The one-time start of the tray icon and, when the stored preference asks for it, of
// automatic sync.
//
// app_setup_hook creates the icon "kestravon-status" reading "Kestravon：正在连接" (its title
// and its one insensitive menu item). When the preference is on it sets the enabled flag,
// rebuilds the project snapshots and the feed from the projects under the data root, starts the
// automatic loop unless one was started already, and starts one sync of the active project (a
// project list that cannot be read leaves the rebuild to the status commands and the cycles,
// which report it). Off, unreadable or damaged preferences start nothing. Its failure text (the
// tray's error) ends start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kestravon/platform/facilities.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/sync_preference/sync_preference.h"

namespace kestravon::program {

inline constexpr std::string_view kTrayId = "kestravon-status";
inline constexpr std::string_view kTrayConnectingText = "Kestravon：正在连接";

// The background work the hook may start; each starts its task on the shared executor and
// returns at once.
struct BackgroundStarts {
    std::function<void()> automatic_sync_loop;
    std::function<void()> startup_sync;
};

[[nodiscard]] std::expected<void, std::string> app_setup_hook(
    platform::Tray& tray, sync::SyncEnablement& enablement,
    const sync_preference::SyncPreferenceStore& preferences, const std::filesystem::path& data_root,
    const BackgroundStarts& starts);

// Starts the loop when this call is the one that changes the loop-started flag from false to
// true; the enabling command calls it too, so that one loop at most runs per process.
bool start_automatic_sync_loop_once(sync::SyncEnablement& enablement,
                                    const std::function<void()>& start);

// "Kestravon：" followed by the label, on the icon's title and its item.
[[nodiscard]] platform::PlatformResult<> set_tray_status(platform::Tray& tray,
                                                         std::string_view label);

}  // namespace kestravon::program
