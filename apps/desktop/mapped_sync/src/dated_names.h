// The dated names of the binary documents of a project-files local folder: such a file travels
// under its name with the local minute of its modification time added, so each edit of a
// binary document becomes a new version in the repository instead of replacing the last one.
#pragma once

#include <sys/stat.h>

#include <string>

#include "kestravon/domain/path.h"
#include "kestravon/mapped_sync/errors.h"

namespace kestravon::mapped_sync::detail {

// Whether the file `name` in the folder is a binary document: by its extension when the
// extension is a known text or binary one, else by the text probe of its content.
[[nodiscard]] MappedSyncResultOf<bool> is_dated_binary(int dir_fd, const std::string& name);

// The repository path of the file at `relative` modified at the time in `st`.
[[nodiscard]] MappedSyncResultOf<domain::RelativePath> dated_name(
    const domain::RelativePath& relative, const struct stat& st);

}  // namespace kestravon::mapped_sync::detail
