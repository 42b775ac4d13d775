// The temporary files of the mapped sync: the one name form every copy gives its temporary,
// and the sweep that clears away those that killed runs left.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "kestravon/mapped_sync/errors.h"

namespace kestravon::mapped_sync {

// Every temporary the mapped sync creates starts so, followed by six random letters and digits.
inline constexpr std::string_view kTemporaryPrefix = ".kestravon-part-";

// Whether the ".tmp" form that earlier runs and the managed documents leave counts as ours too
// (only ever meaningful inside the worktree).
enum class OlderTemporaryForm : bool { Ignored, Included };
// Whether a sweep goes on into the folders below, hidden ones (".git") excepted.
enum class SweepSubfolders : bool { No, Yes };

[[nodiscard]] bool is_temporary_name(std::string_view name, OlderTemporaryForm older_form);

// Removes our temporaries older than `older_than` and owned by this user from `folder` (reached
// from `root` through real directories only; a folder that is not there holds none).
[[nodiscard]] MappedSyncResultOf<void> remove_leftover_temporaries(
    const std::filesystem::path& folder, const std::filesystem::path& root,
    std::chrono::system_clock::time_point older_than, OlderTemporaryForm older_form,
    SweepSubfolders subfolders);

}  // namespace kestravon::mapped_sync
