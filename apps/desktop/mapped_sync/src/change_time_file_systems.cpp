// The short list of file systems whose change time a recorded identity may rest on.
#include "change_time_file_systems.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kestravon::mapped_sync::detail {

namespace {

// Local file systems with an inode change time of their own on disk and in memory, which the
// kernel sets to the current time on every write(2), truncation and attribute change
// (utimensat() included: it moves the change time while it puts the modification time back).
// Left out on purpose, and so read file by file:
// - FAT and exFAT (vfat, exfat, and the FUSE drivers of either) keep no change time: the one
//   they report is the modification time, so `touch -r` after an edit restores every field of
//   the identity;
// - every FUSE file system: the times are whatever its program reports;
// - network shares (NFS, SMB, 9p and the rest): the times are the server's, seen through an
//   attribute cache that lags behind writes made elsewhere;
// - overlay and union file systems, whose inodes and devices change under a copy-up, and
//   anything not named here (ZFS, bcachefs, new ones): unknown is not trusted.
// A write through a shared memory map escapes even these (a page that stays dirty takes
// further writes without a time update; tmpfs updates none): the full read that every record
// entry gets within its period (file_hashes.h) bounds that case.
constexpr std::array<unsigned long, 5> kChangeTimeKept = {
    EXT4_SUPER_MAGIC,   // ext2, ext3 and ext4 share it
    XFS_SUPER_MAGIC,    //
    BTRFS_SUPER_MAGIC,  //
    F2FS_SUPER_MAGIC,   //
    TMPFS_MAGIC,        //
};

}  // namespace

bool keeps_change_time_for_every_write(int fd) {
    struct statfs fs {};
    int rc = 0;
    do {
        rc = ::fstatfs(fd, &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    return std::find(kChangeTimeKept.begin(), kChangeTimeKept.end(), type) != kChangeTimeKept.end();
}

}  // namespace kestravon::mapped_sync::detail
