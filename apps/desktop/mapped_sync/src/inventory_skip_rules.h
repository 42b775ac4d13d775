// What the folder inventory never carries, and the name and content tests it shares with the
// dated names and the vault attachments.
//
// Hidden names, "__pycache__", editor and system debris ("Thumbs.db", "~$" lock files) and
// compiled bytecode are skipped in every mapping. A code-context mapping also skips build and
// dependency folders, links, special files, files over 2 MiB, hard-linked files and anything
// that is not text; every other mapping refuses links, special files and hard-linked files.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/support/ascii.h"

namespace kestravon::mapped_sync::detail {

// Only the ASCII letters A to Z change.
using support::ascii_lower;
// The text after the last "." of a name that has a "." other than its first character.
[[nodiscard]] std::optional<std::string_view> extension_of(std::string_view name);

// The failure of opening a name that was a regular file or folder during the walk and is now a
// link or something else: UnsafeFile; any other errno is Io.
[[nodiscard]] MappedSyncError from_open_errno(int e);

// The text test of looks_like_utf8_text on the file `name` in the folder, opened without
// following a link.
[[nodiscard]] MappedSyncResultOf<bool> probe_text_at(int dir_fd, const char* name);

// A folder the walk does not enter.
[[nodiscard]] bool is_skipped_folder(std::string_view name, bool code_context);
// A file name the walk passes over, whatever the file is.
[[nodiscard]] bool is_skipped_file_name(std::string_view name);

// What the walk does with an entry that is neither a folder nor a regular file (a link, a pipe,
// a socket, a device): a code-context mapping passes over it, any other refuses it.
[[nodiscard]] MappedSyncResultOf<void> skip_or_refuse_special(bool code_context);

// Whether a regular file of a code-context mapping is carried: at most 2 MiB, text, and not
// hard-linked.
[[nodiscard]] MappedSyncResultOf<bool> code_context_file_is_carried(int dir_fd, const char* name,
                                                                    const struct stat& st);

}  // namespace kestravon::mapped_sync::detail
