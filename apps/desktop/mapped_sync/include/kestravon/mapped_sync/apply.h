// The file operations through which a mapped sync carries out its plan.
//
//   copy_file_atomic            a verified copy: a private temporary file beside the target is
//                               filled from the source, flushed, compared with the source by
//                               SHA-256 and only then renamed over the target (which ends with
//                               mode 0600). A source that changed during the copy leaves the
//                               target untouched and fails with WorkspaceStateUnsafe.
//   copy_file_atomic_under_root the same copy, confined below a root folder: every folder from
//                               the root down must be a real directory (missing ones are
//                               created one at a time), and the target must lie below the root.
//   remove_file_under_root      removes one regular file below a root, then prunes the folders
//                               the removal left empty (never the root itself).
//
// None of them writes through, replaces or removes a symbolic link. Every step after the first
// folder is taken relative to the descriptor of the folder above it, opened without following
// links, so a link swapped in after a check cannot redirect the write or the removal. Folders a
// failed copy created are removed again, so a failed copy leaves no empty folders behind.
//
// The planned forms below take their source as the inventory met it (FileSeen): reopened from
// its folder without following a link and without blocking on a pipe, it must still be the
// regular file the inventory hashed, and what is copied is what was opened. Uploads build their
// temporary in a scratch folder outside the worktree (a crash must never leave a hidden name
// in it); downloads build theirs beside the target under one recognisable name, which later
// runs clear away. Just before a download's rename and a local removal, the local file is
// compared with what the plan saw; a file the user changed meanwhile is left alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::mapped_sync {

// Every temporary the mapped sync creates starts so, followed by six random letters and digits.
inline constexpr std::string_view kTemporaryPrefix = ".kestravon-part-";
// Whether a name is one of ours; `older_form` also takes the ".tmp" form earlier runs and the
// managed documents leave (only ever meaningful inside the worktree).
[[nodiscard]] bool is_temporary_name(std::string_view name, bool older_form);

// The local file a download may replace or a removal may remove, as the plan saw it; nothing
// when the plan saw no file there.
struct LocalTarget {
    std::optional<FileRecord> seen;
};

enum class Placement {
    Done,
    // The local file differs from what the plan saw: left as it is (a download's target, a
    // local removal's file), or left for a later run (an upload's source).
    LocalChanged,
};

[[nodiscard]] MappedSyncResultOf<void> copy_file_atomic(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);

[[nodiscard]] MappedSyncResultOf<void> copy_file_atomic_under_root(
    const std::filesystem::path& source, const std::filesystem::path& target,
    const std::filesystem::path& root);

[[nodiscard]] MappedSyncResultOf<void> remove_file_under_root(const std::filesystem::path& file,
                                                              const std::filesystem::path& root);

// An upload: the source as the inventory met it, copied through a temporary in `scratch` (a
// folder on the target's file system) and renamed onto the target. A source the user saved
// again since the inventory (another file in its place, or written to while it was copied) is
// left for a later run: LocalChanged, and the target stays as it was.
[[nodiscard]] MappedSyncResultOf<Placement> upload_file_atomic(
    const FileSeen& source, const std::filesystem::path& target,
    const std::filesystem::path& scratch, support::FileOps& ops = support::FileOps::system());

// A download below a user's root that replaces only what the plan saw at the target.
[[nodiscard]] MappedSyncResultOf<Placement> download_file_under_root(
    const FileSeen& source, const std::filesystem::path& target, const std::filesystem::path& root,
    const LocalTarget& expected, support::FileOps& ops = support::FileOps::system());

// Planned uploads or downloads carried out as the single copies above would be, one after the
// other in the order added, but with their flushes made together: each copy's temporary is
// filled as it is added; once enough wait, their temporaries are flushed at the same time, then
// each, in the order added, is compared with its source and (for a download, after the check
// against what the plan saw) renamed onto its target. A failure is reported for the first copy
// in that order that fails; the copies before it are in place, none after it is. Temporaries
// still waiting when the batch goes are removed.
class CopyBatch {
  public:
    // `ops` may be called from several threads at once.
    explicit CopyBatch(support::FileOps& ops);
    CopyBatch(const CopyBatch&) = delete;
    CopyBatch& operator=(const CopyBatch&) = delete;
    ~CopyBatch();

    [[nodiscard]] MappedSyncResultOf<void> add_upload(const FileSeen& source,
                                                      const std::filesystem::path& target,
                                                      const std::filesystem::path& scratch);
    [[nodiscard]] MappedSyncResultOf<void> add_download(const FileSeen& source,
                                                        const std::filesystem::path& target,
                                                        const std::filesystem::path& root,
                                                        const LocalTarget& expected);
    // Completes every copy still waiting.
    [[nodiscard]] MappedSyncResultOf<void> finish();
    // The placement of each completed copy, in the order added.
    [[nodiscard]] const std::vector<Placement>& placed() const;

  private:
    struct State;
    support::FileOps& ops_;
    std::unique_ptr<State> state_;
};

// A local removal that removes only the file the plan saw.
[[nodiscard]] MappedSyncResultOf<Placement> remove_local_file_under_root(
    const std::filesystem::path& file, const std::filesystem::path& root,
    const LocalTarget& expected);

// The copy used for staging: like copy_file_atomic, with the source taken as the inventory
// met it.
[[nodiscard]] MappedSyncResultOf<void> copy_seen_file_atomic(const FileSeen& source,
                                                             const std::filesystem::path& target);

// Removes our temporaries older than `older_than` and owned by this user from `folder` (reached
// from `root` through real directories only; a folder that is not there holds none). With
// `recursive`, folders below are swept too, hidden ones (".git") excepted.
[[nodiscard]] MappedSyncResultOf<void> remove_leftover_temporaries(
    const std::filesystem::path& folder, const std::filesystem::path& root,
    std::chrono::system_clock::time_point older_than, bool older_form, bool recursive);

// Removes `folder` and then each parent folder while it is empty, stopping at the first folder
// that is not empty and never removing `root`.
[[nodiscard]] MappedSyncResultOf<void> prune_empty_directories_under_root(
    const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace kestravon::mapped_sync
