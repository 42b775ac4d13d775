// Mapped folders on network shares: finding the share's address for a folder, remembering it in
// the folder's mapping, and mounting the share again when the folder is missing.
//
// A folder's share is the one of the mount that holds it: a kernel SMB mount ("cifs" or
// "smb3", source "//server/share[/...]"), or the desktop's share folder
// "<gvfs mount>/smb-share:server=S,share=T[,...]/...". The share name stands for the volume
// name that an address must name. Only these two forms are recognised; a folder elsewhere has
// no address, and there is no fallback to a last-used server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/command_result/command_result.h"
#include "kestravon/platform/network_shares.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/support/asio.h"

namespace kestravon::setup {

// The share facilities the reconnection uses; both must outlive the call.
struct NetworkShares {
    const platform::MountTable& mounts;
    platform::ShareMounter& mounter;
};

// The decoded bytes of `text`, in which "%" and two characters read as one byte in base 16
// (an explicit "+" sign allowed, so "%+A" is a line feed); nothing for a broken escape or a
// result that is not UTF-8.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

// "smb://server/path" from a candidate address ("smb://..." or "//..."), without user
// information and trailing slashes, when it is at most 500 bytes after the scheme, has no
// control character, "#", "?" or "\", and its share name decodes to exactly `volume_name`.
[[nodiscard]] std::optional<std::string> normalized_smb_url(std::string_view candidate,
                                                            std::string_view volume_name);

// The address of the share that holds `folder` (see above), or nothing. Reads the mount table;
// a table that cannot be read answers nothing.
[[nodiscard]] std::optional<std::string> detect_mapping_reconnect_url(
    const std::filesystem::path& folder, const platform::MountTable& mounts);

inline constexpr int kReconnectPolls = 20;
inline constexpr std::chrono::milliseconds kReconnectPollInterval{250};

// Mounts `url` on the runtime's blocking pool (the mounter bounds its own time), then tests
// up to 20 times, 250 ms apart on the runtime's clock, whether `folder` is a directory.
// A failed mount is not polled. The one failure kind is MappingReconnectFailed.
[[nodiscard]] asio::awaitable<SetupResult<void>> restore_network_mapping(
    SetupRuntime& runtime, platform::ShareMounter& mounter, std::filesystem::path folder,
    std::string url);

// "reconnect_configured_mapping": the status view, after mounting the mapping's share when its
// folder is missing. Holds the sync gate throughout, the mount included.
[[nodiscard]] asio::awaitable<command_result::CommandResult> reconnect_configured_mapping(
    SetupRuntime& runtime, NetworkShares shares, std::optional<std::string> workspace_id,
    std::string mapping_id);

}  // namespace kestravon::setup
