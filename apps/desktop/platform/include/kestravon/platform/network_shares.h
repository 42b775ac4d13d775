// The network-share facilities: the table of mounted file systems and mounting a share by its
// address. Unlike the window facilities they need no display and may be used on any thread.
//
// MountTable::mounts lists what is mounted now, in the kernel's order (later mounts over
// earlier ones). ShareMounter::mount asks the desktop to mount one share and returns when the
// request ended, successfully or not; it is bounded in time and never reads from the user.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/platform/facilities.h"

namespace kestravon::platform {

struct MountEntry {
    std::filesystem::path mount_point;
    std::string fs_type;  // "cifs", "smb3", "fuse.gvfsd-fuse", ...
    std::string source;   // for cifs and smb3 "//server/share[/path]"

    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

enum class MountErrorKind {
    TableUnavailable,  // the table could not be read
    MountFailed,       // the mount program did not start or ended unsuccessfully
    MountTimedOut,     // it was still running at its time limit and was killed with its group
};

struct MountError {
    MountErrorKind kind;
    std::string detail;
};

template <typename T = void>
using MountResult = std::expected<T, MountError>;

class MountTable {
  public:
    virtual ~MountTable() = default;
    [[nodiscard]] virtual MountResult<std::vector<MountEntry>> mounts() const = 0;
};

class ShareMounter {
  public:
    virtual ~ShareMounter() = default;
    [[nodiscard]] virtual MountResult<> mount(std::string_view address) = 0;
};

// The entries of a mountinfo text (proc_pid_mountinfo(5)); lines that do not have its shape
// are skipped. The octal escapes of the mount point and the source are undone.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Reads `path`, by default the calling process's own mount table.
[[nodiscard]] std::unique_ptr<MountTable> make_proc_mount_table(
    std::filesystem::path path = "/proc/self/mountinfo");

inline constexpr std::chrono::seconds kShareMountTimeLimit{60};

// Runs `program mount <address>` with an argument vector: standard input, output and error
// closed (/dev/null), in a process group of its own; at `time_limit` the whole group is killed
// and the mount is MountTimedOut.
[[nodiscard]] std::unique_ptr<ShareMounter> make_gio_share_mounter(
    std::filesystem::path program = "/usr/bin/gio",
    std::chrono::milliseconds time_limit = kShareMountTimeLimit);

}  // namespace kestravon::platform
