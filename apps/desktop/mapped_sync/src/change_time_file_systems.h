// Which file systems let a file's identity stand for its content between two reads.
#pragma once

namespace kestravon::mapped_sync::detail {

// Whether the file system that holds the open `fd` is one whose change time the kernel itself
// sets on every write, truncation and change of attributes, stores with the file, and lets no
// call set back: then a file whose device, inode, size and both times are as recorded has not
// been written through a system call since. False for every other file system, and when the
// system does not say which one it is.
[[nodiscard]] bool keeps_change_time_for_every_write(int fd);

}  // namespace kestravon::mapped_sync::detail
