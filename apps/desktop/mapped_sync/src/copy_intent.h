// The folders an applied run's copies and removals are about to create, write temporaries in or
// empty, recorded (flushed) before the first of them, so that what a kill leaves half done is
// finished by the next run before anything looks at those folders.
//
// A kill can leave, below the worktree or a mapped folder, a folder created on the way to a
// copy that never took its name (empty: the Git engine refuses an empty folder in the worktree,
// so every later run would stop at it), a copy's temporary beside its target, or a folder whose
// last file a removal took before it pruned the folder. The record names, per root, exactly the
// folders that did not exist when it was written and are to be created, the folders downloads
// write their temporaries in, and the folders removals take files out of. The next run then
// removes each of those created folders that is still empty (deepest first; a folder that holds
// anything, or that was there before, is never touched), clears our temporaries older than its
// own start from the named folders, and prunes the emptied folders as the killed run would have.
//
// The record is only believed where it names the worktree or a mapped folder of the project as
// it is configured now, and every step goes through descriptors without following a link. It
// belongs to no baseline: what it describes is the folders alone. A run that ends without a
// kill, however it ends, removes it: its copies clear up after themselves.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::mapped_sync::detail {

class CopyIntent {
  public:
    CopyIntent(std::filesystem::path file, support::FileOps& ops)
        : file_(std::move(file)), ops_(ops) {}
    CopyIntent(const CopyIntent&) = delete;
    CopyIntent& operator=(const CopyIntent&) = delete;
    // The record goes with the run's steps.
    ~CopyIntent();

    // Records what the plan's steps will do to the folders as they are now; nothing is written
    // when they create no folder, write no temporary outside the scratch folder and empty none.
    [[nodiscard]] MappedSyncResultOf<void> record(const ReconcileActions& actions,
                                                  const std::filesystem::path& worktree);

    // Finishes what a killed run's record describes, then removes the record. Temporaries are
    // ours when older than `started`.
    [[nodiscard]] static MappedSyncResultOf<void> finish_leftovers(
        const std::filesystem::path& file, const store::WorkspaceConfig& config,
        const std::filesystem::path& worktree, std::chrono::system_clock::time_point started,
        support::FileOps& ops);

  private:
    struct Folders {
        std::set<std::string> created;
        std::set<std::string> temporaries;
        std::set<std::string> emptied;
    };

    void note_created(const std::filesystem::path& root, const std::filesystem::path& target);

    std::filesystem::path file_;
    support::FileOps& ops_;
    bool written_ = false;
    std::map<std::filesystem::path, Folders> roots_;
};

}  // namespace kestravon::mapped_sync::detail
