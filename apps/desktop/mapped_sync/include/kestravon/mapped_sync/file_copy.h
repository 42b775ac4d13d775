// The verified copies through which a mapped sync carries out its uploads and downloads.
//
//   copy_file_atomic            a verified copy: a private temporary file beside the target is
//                               filled from the source, flushed, compared with the source by
//                               SHA-256 and only then renamed over the target (which ends with
//                               mode 0600). A source that changed during the copy leaves the
//                               target untouched and fails with WorkspaceStateUnsafe.
//   copy_file_atomic_under_root the same copy, confined below a root folder: every folder from
//                               the root down must be a real directory (missing ones are
//                               created one at a time), and the target must lie below the root.
//
// No copy writes through or replaces a symbolic link. Every step after the first folder is
// taken relative to the descriptor of the folder above it, opened without following links, so
// a link swapped in after a check cannot redirect the write. Folders a failed copy created are
// removed again, so a failed copy leaves no empty folders behind.
//
// The planned forms below take their source as the inventory met it (FileSeen): reopened from
// its folder without following a link and without blocking on a pipe, it must still be the
// regular file the inventory hashed, and what is copied is what was opened. Uploads build their
// temporary in a scratch folder outside the worktree (a crash must never leave a hidden name
// in it); downloads build theirs beside the target under one recognisable name (see
// temporaries.h), which later runs clear away. Just before a download's rename, the local file
// is compared with what the plan saw; a file the user changed meanwhile is left alone.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/mapped_sync/local_target.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::mapped_sync {

[[nodiscard]] MappedSyncResultOf<void> copy_file_atomic(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);

[[nodiscard]] MappedSyncResultOf<void> copy_file_atomic_under_root(
    const std::filesystem::path& source, const std::filesystem::path& target,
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

// The copy used for staging: like copy_file_atomic, with the source taken as the inventory
// met it.
[[nodiscard]] MappedSyncResultOf<void> copy_seen_file_atomic(const FileSeen& source,
                                                             const std::filesystem::path& target);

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

}  // namespace kestravon::mapped_sync
