// Stored files that can no longer be used (damaged, of the wrong type, too large), moved out of
// the way instead of being written over, so that whatever they still hold can be looked at.
//
// set_aside_unusable renames the entry `name` of the open folder to "<name>.unreadable-<Unix ms>"
// beside itself, but only while that name still holds the entry the caller found unusable
// (`seen`, compared by device and inode): one a writer put in its place meanwhile stays. Of the
// set-aside files of one name the newest `keep` stay; folders of such a name are never removed.
// Best effort: every failure leaves the entry where it is and reports false.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string_view>

#include "kestravon/support/file_ops.h"

namespace kestravon::support {

inline constexpr std::size_t kKeptSetAside = 3;

bool set_aside_unusable(int folder_fd, std::string_view name, const struct stat& seen, FileOps& ops,
                        std::size_t keep = kKeptSetAside);

}  // namespace kestravon::support
