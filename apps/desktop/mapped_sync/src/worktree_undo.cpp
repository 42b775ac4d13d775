/*
 * Records each removal and upload in the worktree so that the steps can be taken back. Before a
 * step changes a file, keep links the old one into the aside folder and a Step is added to
 * `steps_`; the change follows. Uploads with a known base are batched in `copies_`, and
 * note_placed later matches their outcomes to steps through `batched_` and `noted_`. take_back
 * then walks the steps from last to first and empties the list.
 */
#include "worktree_undo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "dir_fd.h"
#include "kestravon/mapped_sync/confined_removal.h"
#include "kestravon/mapped_sync/file_copy.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

// Kept files are numbered from 0, and link fails on a name that exists, so leftovers of an earlier
// run must go first.
WorktreeUndo::WorktreeUndo(fs::path worktree, fs::path aside)
    : worktree_(std::move(worktree)), aside_(std::move(aside)) {
    static_cast<void>(remove_folder(aside_));
}

WorktreeUndo::~WorktreeUndo() {
    static_cast<void>(remove_folder(aside_));
}

MappedSyncResultOf<void> WorktreeUndo::drop_leftovers(const fs::path& aside) {
    return remove_folder(aside);
}

// A hard link holds the old content without copying it, and survives the unlinking or replacement
// of the original name. It needs both folders on one file system.
MappedSyncResultOf<std::optional<fs::path>> WorktreeUndo::keep(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::optional<fs::path>();  // nothing there to keep; the step itself decides
    }
    if (!aside_ready_) {
        KESTRAVON_TRY(made, ensure_private_folder(aside_));
        aside_ready_ = true;
    }
    // The name is the index the next Step will get, so a caller must add exactly one Step after
    // each successful call, even when nothing was kept.
    fs::path kept = aside_ / std::to_string(steps_.size());
    if (::link(file.c_str(), kept.c_str()) != 0) {
        return io_failure(errno);
    }
    return std::optional<fs::path>(std::move(kept));
}

MappedSyncResultOf<void> WorktreeUndo::remove(const Removal& removal, support::FileOps& ops) {
    // Pending copies are settled first, so that one for the same path cannot land after the
    // removal.
    KESTRAVON_TRY(finish_uploads());
    KESTRAVON_TRY(kept, keep(removal.file));
    steps_.push_back(Step{removal.file, std::move(*kept)});
    return remove_file_under_root(removal.file, removal.root, ops);
}

MappedSyncResultOf<void> WorktreeUndo::upload(const Upload& upload, const fs::path& scratch,
                                              support::FileOps& ops) {
    KESTRAVON_TRY(kept, keep(upload.destination));
    steps_.push_back(Step{upload.destination, std::move(*kept)});
    if (upload.source_seen.base.empty()) {
        // Known by path alone: copied on its own, after the copies before it.
        KESTRAVON_TRY(finish_uploads());
        KESTRAVON_TRY(copy_file_atomic(upload.source, upload.destination));
        copied(steps_.back());
        return {};
    }
    if (!copies_) {
        copies_.emplace(ops);
    }
    // Entry n of `batched_` is the step of the nth batched copy. If step 1 was copied on its own
    // between two batched ones, `batched_` is {0, 2} and placed()[1] belongs to step 2.
    batched_.push_back(steps_.size() - 1);
    auto added = copies_->add_upload(upload.source_seen, upload.destination, scratch);
    // Outcomes are noted even if the add failed, since earlier copies may have been placed; the
    // add's own error is the one returned.
    auto noted = note_placed();
    return added ? noted : added;
}

MappedSyncResultOf<void> WorktreeUndo::finish_uploads() {
    if (!copies_) {
        return {};
    }
    auto finished = copies_->finish();
    auto noted = note_placed();
    return finished ? noted : finished;
}

// Device and inode identify the file just placed. If it cannot be looked up, the step stays
// unmarked and take_back will not remove the target.
void WorktreeUndo::copied(Step& step) {
    struct stat st {};
    if (::lstat(step.target.c_str(), &st) == 0) {
        step.copied = true;
        step.device = st.st_dev;
        step.inode = st.st_ino;
    }
}

MappedSyncResultOf<void> WorktreeUndo::note_placed() {
    // `noted_` continues where the last call stopped. It does not advance when the unlink below
    // fails, so that outcome is looked at again next time.
    for (; noted_ < copies_->placed().size(); ++noted_) {
        Step& step = steps_[batched_[noted_]];
        if (copies_->placed()[noted_] != Placement::Done) {
            // The target stays in the worktree, and the Git engine refuses a file with a second
            // link: what was kept of it goes at once.
            if (step.kept) {
                if (::unlink(step.kept->c_str()) != 0) {
                    return io_failure(errno);
                }
                step.kept.reset();
            }
            left_for_later_.push_back(step.target);
            continue;
        }
        copied(step);
    }
    return {};
}

// Names are gathered before take_back clears the steps, and cover every step, including those
// whose target turns out to have changed and is left alone.
std::vector<std::string> WorktreeUndo::undo() {
    std::vector<std::string> targets;
    targets.reserve(steps_.size());
    for (const Step& step : steps_) {
        targets.push_back(step.target.lexically_normal()
                              .lexically_relative(worktree_.lexically_normal())
                              .generic_string());
    }
    take_back([](const fs::path&) { return true; });
    return targets;
}

// Steps whose target is not in `unstaged` are dropped without being reverted, so no later undo can
// reach them.
void WorktreeUndo::undo_unstaged(const std::set<std::string>& unstaged) {
    take_back([&](const fs::path& target) {
        return unstaged.contains(target.lexically_normal()
                                     .lexically_relative(worktree_.lexically_normal())
                                     .generic_string());
    });
}

void WorktreeUndo::take_back(const std::function<bool(const fs::path& target)>& chosen) {
    // Newest first matters when one path has several steps. After a removal and then an upload of
    // the same file, the copy is unlinked and the kept original then moves into the free place. In
    // the other order the original would find its place taken, and the file would be lost.
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        if (!chosen(step->target)) {
            continue;
        }
        struct stat st {};
        const bool present = ::lstat(step->target.c_str(), &st) == 0;
        if (step->copied) {
            if (!present || !S_ISREG(st.st_mode) || st.st_dev != step->device ||
                st.st_ino != step->inode) {
                continue;  // changed since our copy: not ours to take back
            }
            if (step->kept) {
                (void)::rename(step->kept->c_str(), step->target.c_str());
            } else if (::unlink(step->target.c_str()) == 0) {
                (void)prune_empty_directories_under_root(step->target.parent_path(), worktree_);
            }
        } else if (step->kept && !present && errno == ENOENT) {
            // The removal may have taken the emptied parent folders with it, so they are made
            // again before the kept file returns.
            std::error_code ec;
            fs::create_directories(step->target.parent_path(), ec);
            if (!ec) {
                (void)::rename(step->kept->c_str(), step->target.c_str());
            }
        }
    }
    steps_.clear();
}

}  // namespace kestravon::mapped_sync::detail
