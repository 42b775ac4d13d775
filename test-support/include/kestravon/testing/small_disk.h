// A disk of a few pages that a test can fill: a tmpfs mounted over a folder for as long as the
// SmallDisk lives, so that the code under test meets a real full file system ("No space left
// on device" from the kernel, for every writer, root included).
//
// The disk is mounted in a mount namespace of the test process's own, never in the one the test
// runner shares with the machine: a test killed at its time-out (where no destructor runs) takes
// its mounts with it instead of leaving a tmpfs over its temporary folder. A program the test
// starts inherits the namespace and sees the disk. A mount namespace belongs to a thread, so the
// process enters it while it is still one thread, before main, in every program that includes
// this header.
//
// Mounting needs the right to mount, which the suite has as root; a process without it gets
// nothing from mount() and the test says so and skips. The folder is left empty and unmounted
// (lazily, should a descriptor still be open in it) when the SmallDisk goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kestravon::testing {

namespace small_disk_detail {

// Whether the process, still one thread, now has a mount namespace of its own from which no
// mount reaches the namespace it came from.
inline bool enter_private_mount_namespace() {
    std::error_code ec;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++threads;
    }
    if (ec || threads != 1 || ::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

inline const bool in_private_mount_namespace = enter_private_mount_namespace();

}  // namespace small_disk_detail

class SmallDisk {
  public:
    // A tmpfs of `bytes` (rounded up to whole pages by the kernel) over `folder`, created when
    // missing. Nothing when this process may not mount.
    [[nodiscard]] static std::optional<SmallDisk> mount(const std::filesystem::path& folder,
                                                        std::size_t bytes) {
        if (!small_disk_detail::in_private_mount_namespace) {
            return std::nullopt;
        }
        std::filesystem::create_directories(folder);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("kestravon-small-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0) {
            return std::nullopt;
        }
        return SmallDisk(folder);
    }

    SmallDisk(SmallDisk&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
    SmallDisk& operator=(SmallDisk&&) = delete;
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (!folder_.empty()) {
            ::umount2(folder_.c_str(), MNT_DETACH);
        }
    }

    // Writes a filler file until the disk refuses a byte more, then gives `leave` bytes back.
    void fill(std::size_t leave = 0) const {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        const std::string block(4096, 'x');
        for (std::size_t size = block.size(); size > 0;) {
            const ssize_t written = ::write(fd, block.data(), size);
            if (written < 0) {
                if (errno != EINTR) {
                    size /= 2;  // the last pages take what still fits
                }
                continue;
            }
        }
        if (leave > 0) {
            const off_t end = ::lseek(fd, 0, SEEK_END);
            (void)!::ftruncate(
                fd, end > static_cast<off_t>(leave) ? end - static_cast<off_t>(leave) : 0);
        }
        ::close(fd);
    }
    // Removes the filler again and lets the disk grow to `bytes`, as a user who frees space
    // would; whether the disk took the new size.
    bool make_room(std::size_t bytes) const {
        ::unlink(filler().c_str());
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        return ::mount("kestravon-small-disk", folder_.c_str(), "tmpfs",
                       MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }

  private:
    explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}
    [[nodiscard]] std::filesystem::path filler() const { return folder_ / ".filler"; }

    std::filesystem::path folder_;
};

}  // namespace kestravon::testing
