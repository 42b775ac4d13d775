// The worktree side of an applied plan, carried out so that it can be taken back.
//
// A copy into the worktree that the last Git run of a mapped sync then refuses (too many files,
// a file Git must not be handed) would otherwise stay there, and every later run's first Git
// run would refuse the worktree again, whatever the user does in the mapped folder. So each
// file a removal takes out, and each file an upload replaces, is first linked into a private
// folder beside the worktree; undo() puts them back and removes the copies this run made, so
// the next run starts from the worktree as the first Git run left it. A last Git run cut off by
// a time limit refused nothing: undo_unstaged() then leaves what it had staged, for the next run
// to go on from.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/file_copy.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::mapped_sync::detail {

class WorktreeUndo {
  public:
    // `aside` must lie on the worktree's file system and belong to the run alone; whatever an
    // earlier, interrupted run left there is dropped.
    WorktreeUndo(std::filesystem::path worktree, std::filesystem::path aside);
    WorktreeUndo(const WorktreeUndo&) = delete;
    WorktreeUndo& operator=(const WorktreeUndo&) = delete;
    // The kept files go; the worktree stays as it is.
    ~WorktreeUndo();

    [[nodiscard]] MappedSyncResultOf<void> remove(const Removal& removal, support::FileOps& ops);
    // The copy is built in `scratch` (see upload_file_atomic) when the upload knows its source
    // as the inventory met it; such copies are made in batches (see CopyBatch), the last of
    // them by finish_uploads(), which must follow the last upload. Every copy is in place, in
    // the order given, before the next removal.
    [[nodiscard]] MappedSyncResultOf<void> upload(const Upload& upload,
                                                  const std::filesystem::path& scratch,
                                                  support::FileOps& ops);
    [[nodiscard]] MappedSyncResultOf<void> finish_uploads();
    // The targets of the uploads whose local file was saved again after the inventory met it,
    // in the order given: their copies were left for a later run, and each target is as it
    // was (known once finish_uploads() returned).
    [[nodiscard]] const std::vector<std::filesystem::path>& left_for_later() const {
        return left_for_later_;
    }

    // Drops what a run killed before its end left in `aside`. Each kept file there is a second
    // link of a worktree file, and the Git engine refuses a worktree file with more than one
    // link, so leftovers would fail every later run's first Git run.
    [[nodiscard]] static MappedSyncResultOf<void> drop_leftovers(
        const std::filesystem::path& aside);

    // Takes back every step, newest first, as far as the worktree still shows it: a copy that
    // was changed since is left alone, and a removed file whose place is taken stays aside
    // until the folder goes. Best effort: what cannot be put back is still in the Git history.
    // Answers the targets of the steps (relative to the worktree, "/"-separated), whose entries
    // in Git's index the caller puts back as well: a Git run may have staged the copies.
    [[nodiscard]] std::vector<std::string> undo();
    // The same for the steps whose target is in `unstaged` (the worktree's paths that Git's index
    // does not hold as they now are, relative to the worktree); the others stay as the run left
    // them, staged.
    void undo_unstaged(const std::set<std::string>& unstaged);

  private:
    void take_back(const std::function<bool(const std::filesystem::path& target)>& chosen);

    struct Step {
        std::filesystem::path target;
        std::optional<std::filesystem::path> kept;  // the file as it was before the step
        bool copied = false;                        // the step put a copy at `target`
        dev_t device = 0;                           // of that copy
        ino_t inode = 0;
    };

    [[nodiscard]] MappedSyncResultOf<std::optional<std::filesystem::path>> keep(
        const std::filesystem::path& file);
    // Notes the copy now at the step's target.
    void copied(Step& step);
    // Notes the copies the batch has put in place since the last call, and drops the kept
    // link of each target whose copy was left for later.
    [[nodiscard]] MappedSyncResultOf<void> note_placed();

    std::filesystem::path worktree_;
    std::filesystem::path aside_;
    bool aside_ready_ = false;
    std::vector<Step> steps_;
    std::optional<CopyBatch> copies_;
    std::vector<std::size_t> batched_;  // the steps whose copies went into the batch, in order
    std::size_t noted_ = 0;             // how many placements of the batch are noted
    std::vector<std::filesystem::path> left_for_later_;
};

}  // namespace kestravon::mapped_sync::detail
