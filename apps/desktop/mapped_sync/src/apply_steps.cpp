// The planned file steps, carried out on the worktree's side and then on the local folders'.
#include "apply_steps.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "dir_fd.h"
#include "kestravon/mapped_sync/confined_removal.h"
#include "kestravon/mapped_sync/file_copy.h"
#include "kestravon/mapped_sync/temporaries.h"
#include "kestravon/support/try.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

namespace {

// Whether a file planned below a user's root lies in the worktree or holds it, with the real
// paths it took to tell kept for the next question.
class WorktreeReach {
  public:
    explicit WorktreeReach(const fs::path& worktree) : worktree_(worktree) {}

    // `root`'s own path may run through links; none below it is followed. When it cannot be
    // told, the file is taken to reach the worktree.
    bool reaches(const fs::path& root, const fs::path& file) {
        std::error_code ec;
        if (real_worktree_.empty()) {
            real_worktree_ = fs::weakly_canonical(worktree_, ec);
            if (ec) {
                real_worktree_.clear();
                return true;
            }
        }
        auto real_root = real_roots_.find(root);
        if (real_root == real_roots_.end()) {
            fs::path real = fs::weakly_canonical(root, ec);
            if (ec) {
                return true;
            }
            real_root = real_roots_.emplace(root, std::move(real)).first;
        }
        auto rest = strip_root(root, file);
        if (!rest) {
            return true;
        }
        fs::path real = real_root->second;
        for (const fs::path& part : *rest) {
            real /= part;
        }
        return one_holds_the_other(real_worktree_, real);
    }

  private:
    const fs::path& worktree_;
    fs::path real_worktree_;
    std::map<fs::path, fs::path> real_roots_;
};

StagedEntry divert(const std::string& mapping_id, const std::string& path, const fs::path& source,
                   const FileSeen& seen, StagingReason reason) {
    auto parsed = domain::RelativePath::parse(path);
    // The plan made the path from a RelativePath, so it parses.
    return StagedEntry{mapping_id, *parsed, source, reason, seen};
}

}  // namespace

MappedSyncResultOf<void> apply_worktree_side(const ReconcileActions& actions,
                                             const fs::path& worktree, const fs::path& scratch,
                                             support::FileOps& ops, WorktreeUndo& steps) {
    for (const Removal& removal : actions.remote_removals) {
        KESTRAVON_TRY(steps.remove(removal, ops));
    }
    for (const Upload& upload : actions.uploads) {
        KESTRAVON_TRY(steps.upload(upload, scratch, ops));
    }
    KESTRAVON_TRY(steps.finish_uploads());
    // With the parents they leave empty, never the worktree itself.
    std::vector<fs::path> emptied;
    for (const Removal& removal : actions.remote_removals) {
        if (std::find(emptied.begin(), emptied.end(), removal.root) == emptied.end()) {
            emptied.push_back(removal.root);
        }
    }
    for (const fs::path& part : emptied) {
        struct stat st {};
        if (::lstat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            KESTRAVON_TRY(prune_empty_directories_under_root(part, worktree));
        }
    }
    return {};
}

MappedSyncResultOf<LocalSide> apply_local_side(const ReconcileActions& actions,
                                               const fs::path& worktree,
                                               std::chrono::system_clock::time_point started,
                                               support::FileOps& ops) {
    LocalSide side;
    WorktreeReach reach(worktree);
    // Local removals free the names the downloads below may need; one left in place because
    // the user changed its file keeps its name taken, so a download into that place (a file
    // that became a folder, or the reverse) is staged with it.
    std::vector<fs::path> kept_local;
    for (const Removal& removal : actions.local_removals) {
        KESTRAVON_TRY(placed, remove_local_file_under_root(removal.file, removal.root,
                                                           removal.expected, ops));
        if (*placed == Placement::LocalChanged) {
            // The staged copy is of the file as it is now, reopened without its old identity.
            FileSeen now;
            if (removal.expected.seen) {
                now.base = removal.expected.seen->seen.base;
                now.relative = removal.expected.seen->seen.relative;
            }
            side.diverted.push_back(divert(removal.mapping_id, removal.path, removal.file, now,
                                           StagingReason::DivergentDeletion));
            kept_local.push_back(removal.file);
        } else {
            ++side.downloaded;
            side.received.emplace_back(nullptr, &removal);
        }
    }
    for (std::size_t i = 0; i < actions.local_removals.size() && !side.worktree_touched; ++i) {
        const Removal& removal = actions.local_removals[i];
        side.worktree_touched = reach.reaches(removal.root, removal.file);
    }
    // Each download is either held back by a kept local file or copied; their placements
    // come in the plan's order once the copies are finished.
    CopyBatch copies(ops);
    std::vector<bool> held(actions.downloads.size(), false);
    // Each folder once; a set, since a download of many files meets the same folders often.
    std::unordered_set<std::string> swept;
    for (std::size_t i = 0; i < actions.downloads.size(); ++i) {
        const Download& download = actions.downloads[i];
        if (std::any_of(kept_local.begin(), kept_local.end(), [&](const fs::path& kept) {
                return one_holds_the_other(kept, download.destination);
            })) {
            held[i] = true;
            continue;
        }
        fs::path folder = download.destination.parent_path();
        if (swept.insert(folder.native()).second) {
            if (auto ok =
                    remove_leftover_temporaries(folder, download.root, started,
                                                OlderTemporaryForm::Ignored, SweepSubfolders::No);
                !ok) {
                return std::unexpected(ok.error());
            }
        }
        side.worktree_touched =
            side.worktree_touched || reach.reaches(download.root, download.destination);
        KESTRAVON_TRY(copies.add_download(download.source_seen, download.destination, download.root,
                                          download.expected));
    }
    KESTRAVON_TRY(copies.finish());
    for (std::size_t i = 0, copied = 0; i < actions.downloads.size(); ++i) {
        if (!held[i] && copies.placed()[copied++] == Placement::Done) {
            ++side.downloaded;
            side.received.emplace_back(&actions.downloads[i], nullptr);
            continue;
        }
        const Download& download = actions.downloads[i];
        side.diverted.push_back(divert(download.mapping_id, download.path, download.source,
                                       download.source_seen, StagingReason::DivergentChange));
    }
    return side;
}

}  // namespace kestravon::mapped_sync::detail
