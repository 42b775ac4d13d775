// The desktop facilities the commands use: the clipboard, the default handler for addresses
// and paths, the file manager, a blocking folder picker, the tray icon and restarting the
// program. Each is an interface here, with its Linux implementation in platform_linux (over
// GTK, GIO and D-Bus, which only the window links) or in the window (the restart) and, for
// tests, a recording fake under kestravon/testing/.
//
// Every call is made on the main thread (the GTK ones must be); the folder picker blocks until
// the user closes it, serving the event loop meanwhile.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestravon::platform {

enum class PlatformErrorKind {
    ClipboardUnavailable,
    OpenFailed,
    RevealFailed,
    PickerFailed,
    TrayFailed,
    RestartFailed,
};

struct PlatformError {
    PlatformErrorKind kind;
    std::string detail;  // the system's own description
};

[[nodiscard]] std::string platform_error_text(const PlatformError& error);

template <typename T = void>
using PlatformResult = std::expected<T, PlatformError>;

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual PlatformResult<> write_text(std::string_view text) = 0;
};

// Hands addresses and paths to the desktop's default application, never through a shell.
class Opener {
  public:
    virtual ~Opener() = default;
    virtual PlatformResult<> open_url(std::string_view url) = 0;
    virtual PlatformResult<> open_path(const std::filesystem::path& path) = 0;
};

// Shows a file selected in the file manager, or at least opens its folder.
class Revealer {
  public:
    virtual ~Revealer() = default;
    virtual PlatformResult<> reveal(const std::filesystem::path& path) = 0;
};

class FolderPicker {
  public:
    virtual ~FolderPicker() = default;
    // The chosen folder, or nothing when the user cancelled. New folders may be made in it.
    virtual PlatformResult<std::optional<std::filesystem::path>> pick_folder(
        std::optional<std::string> title) = 0;
};

// The one status icon, found by its identifier; its title carries the tooltip text and its
// menu holds one insensitive item with the same text.
class Tray {
  public:
    virtual ~Tray() = default;
    virtual PlatformResult<> create(std::string_view id, std::string_view text) = 0;
    virtual PlatformResult<> set_text(std::string_view id, std::string_view text) = 0;
};

// Asks the running shell to end its loop, remove the tray and replace the process with
// `program`, given the arguments the process started with. Returns once the request is
// recorded; the exec happens after the loop has ended.
class Restarter {
  public:
    virtual ~Restarter() = default;
    virtual PlatformResult<> restart(const std::filesystem::path& program) = 0;
};

}  // namespace kestravon::platform
