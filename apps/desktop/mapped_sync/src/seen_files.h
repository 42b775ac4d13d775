// The files a plan was made from, met again just before a step uses them: a copy's source
// reopened as the inventory met it, and a local target compared with what the plan saw there.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/mapped_sync/local_target.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::mapped_sync::detail {

// A regular file beneath an open folder, opened as open_file_beneath does (no link followed),
// with what fstat said of the open file; any other kind of entry there is UnsafeFile.
struct RegularFile {
    support::UniqueFd fd;
    struct stat st {};
};
[[nodiscard]] MappedSyncResultOf<RegularFile> open_regular_beneath(int base_fd,
                                                                   std::string_view relative);

// Opens a copy's source from its folder: no link is followed below the folder (nor at the
// folder itself when the inventory opened it so), a pipe cannot block the open, and only a
// regular file, the one the inventory hashed when its identity is known, is accepted.
// The source as the inventory met it; nothing when a regular file other than that one is in its
// place now (saved again meanwhile through a new file).
[[nodiscard]] MappedSyncResultOf<std::optional<support::UniqueFd>> open_source(
    const FileSeen& source, support::FollowLinks base_follow);

// A source given by path alone: its folder as the caller named it, its last name not a link.
[[nodiscard]] FileSeen path_source(const std::filesystem::path& source);

// Whether the entry `name` of the open folder is still the local file the plan saw (or still
// absent when it saw none): a regular file whose content, read now, has the plan's hash, and
// which neither changed while it was read nor lost its name to another file meanwhile. Only a
// size other than the plan's tells it apart without reading.
[[nodiscard]] MappedSyncResultOf<bool> still_as_planned(int dir_fd, const std::string& name,
                                                        const LocalTarget& expected);

}  // namespace kestravon::mapped_sync::detail
