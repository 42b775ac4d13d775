#include "kestravon/mapped_sync/run.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dir_fd.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/dev_sync/worktree_head.h"
#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/managed_documents/managed_documents.h"
#include "kestravon/mapped_sync/apply.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/binary_versions.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/mapped_sync/staging.h"
#include "kestravon/support/directory.h"
#include "review_answers.h"
#include "saved_readme.h"
#include "worktree_undo.h"

namespace kestravon::mapped_sync {

namespace fs = std::filesystem;
using dev_sync::DevelopmentSyncResult;
using dev_sync::DevelopmentSyncState;

namespace {

enum class OneSidedDeletions : bool { Stage, Accept };

MappedSyncResultOf<void> ensure_private_folder(const fs::path& folder) {
    auto dir = support::prepare_private_folder(folder);
    if (!dir) {
        if (dir.error().not_real_directory()) {
            return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
        }
        return io_failure(dir.error().os);
    }
    return {};
}

dev_sync::EngineSettings with_memo(const dev_sync::EngineSettings& settings,
                                   dev_sync::InspectionMemo& memo) {
    dev_sync::EngineSettings engine = settings;
    engine.inspection_memo = &memo;
    return engine;
}

class Run {
  public:
    Run(const fs::path& data_root, const store::WorkspaceConfig& config,
        const support::SecretBuffer& token, const MappedSyncSettings& settings,
        OneSidedDeletions deletions)
        : config_(config),
          token_(token),
          settings_(settings),
          engine_(with_memo(settings.engine, inspection_memo_)),
          deletions_(deletions),
          folder_(data_root, config.workspace_id),
          worktree_(folder_.repo()),
          incoming_(folder_.incoming()),
          scratch_(folder_.path() / "scratch"),
          baseline_file_(folder_.baseline_file()),
          pending_file_(folder_.pending_baseline_file()),
          received_file_(folder_.received_baseline_file()),
          undo_aside_(folder_.path() / "worktree-undo"),
          ops_(settings.file_ops != nullptr ? *settings.file_ops : support::FileOps::system()),
          started_(std::chrono::system_clock::now()),
          saved_readme_(worktree_, folder_.path(), settings.engine) {}

    MappedSyncResultOf<MappedSyncResult> execute() {
        for (const fs::path& folder : {folder_.path(), worktree_, incoming_, scratch_}) {
            if (auto ok = ensure_private_folder(folder); !ok) {
                return std::unexpected(ok.error());
            }
        }
        // What crashed runs left: the Git engine refuses hidden names in the worktree, so one
        // leftover temporary there would fail every run from now on.
        if (auto swept = remove_leftover_temporaries(scratch_, scratch_, started_, false, false);
            !swept) {
            return std::unexpected(swept.error());
        }
        if (auto swept = remove_leftover_temporaries(worktree_, worktree_, started_, true, true);
            !swept) {
            return std::unexpected(swept.error());
        }
        if (auto dropped = detail::WorktreeUndo::drop_leftovers(undo_aside_); !dropped) {
            return std::unexpected(dropped.error());
        }
        auto baseline = load_baseline(baseline_file_);
        if (!baseline) {
            return std::unexpected(baseline.error());
        }
        // Read before anything changes: accepting carries out what the user was shown then.
        if (deletions_ == OneSidedDeletions::Accept) {
            auto staged = staged_deletions(incoming_);
            if (!staged) {
                return std::unexpected(staged.error());
            }
            accepted_ = std::move(*staged);
        }
        // Only a help against self-inflicted conflicts: a damaged file counts as none.
        for (auto [file, into] :
             {std::pair{&pending_file_, &pending_}, std::pair{&received_file_, &received_}}) {
            auto loaded = load_baseline_file(*file);
            if (!loaded && !loaded.error().is<MappedSyncError::BaselineCorrupt>()) {
                return std::unexpected(loaded.error());
            }
            if (loaded && *loaded) {
                *into = std::move(**loaded);
            }
        }

        if (auto aside = saved_readme_.set_aside(); !aside) {
            return std::unexpected(aside.error());
        }
        auto git = git_run(std::nullopt);
        // Also after a failed run, so that the documents view shows the saved text again.
        auto readme = saved_readme_.bring_back();
        if (!git) {
            return std::unexpected(git.error());
        }
        if (!readme) {
            return std::unexpected(readme.error());
        }
        if (*readme == detail::SavedReadmeReturn::BothChanged) {
            readme_conflicts_ = 1;
        }
        // Our own unpushed uploads count only once the remote holds them, which a worktree that
        // needs attention does not show.
        const bool pending_counts = git->state != DevelopmentSyncState::NeedsAttention;
        // Before the managed documents are written from this record's prefixes.
        if (auto present = mapped_parts_present(*baseline, pending_counts); !present) {
            return std::unexpected(present.error());
        }
        auto written =
            managed_documents::ensure_project_harness(config_, worktree_, settings_.engine.github);
        if (!written) {
            return std::unexpected(from_managed_documents(written.error()));
        }
        if (*written != 0 || *readme == detail::SavedReadmeReturn::Restored) {
            git = git_run(std::nullopt);
            if (!git) {
                return std::unexpected(git.error());
            }
        }
        const std::uint64_t uploaded_before = git->uploaded_files;
        // Read before the inventories: the worktree the plan sees is this commit's or a later
        // one's, and a later one shows at the check before anything is applied.
        auto head = dev_sync::worktree_head(worktree_, settings_.engine.programs);
        if (!head) {
            return std::unexpected(MappedSyncError(MappedSyncError::Git{head.error()}));
        }
        planned_head_ = std::move(*head);

        ReconcileActions actions;
        for (const store::WorkspaceMapping& mapping : config_.mappings) {
            if (auto planned = plan(mapping, *baseline, pending_counts, actions); !planned) {
                return std::unexpected(planned.error());
            }
        }

        if (!actions.staged.empty()) {
            return stage(actions, *git, uploaded_before);
        }
        return apply(actions, *baseline, std::move(*git), uploaded_before);
    }

  private:
    MappedSyncResultOf<DevelopmentSyncResult> git_run(
        const std::optional<std::string>& commit_message) const {
        auto result = dev_sync::sync_workspace_at_with_commit_message(config_, worktree_, token_,
                                                                      commit_message, engine_);
        if (!result) {
            return std::unexpected(MappedSyncError(MappedSyncError::Git{result.error()}));
        }
        return std::move(*result);
    }

    MappedSyncResultOf<void> plan(const store::WorkspaceMapping& mapping, const Baseline& baseline,
                                  bool pending_counts, ReconcileActions& actions) {
        auto local = inventory(mapping, mapping.local_root);
        if (!local) {
            return std::unexpected(local.error());
        }
        auto remote_root = mapped_remote_root(worktree_, mapping.remote_prefix);
        if (!remote_root) {
            return std::unexpected(remote_root.error());
        }
        auto remote = inventory_if_present(mapping, *remote_root);
        if (!remote) {
            return std::unexpected(remote.error());
        }
        if (auto aligned = align_project_binary_inventory(*local, *remote); !aligned) {
            return std::unexpected(aligned.error());
        }
        BaselineEntries& seen = planned_worktree_[mapping.id];
        for (const auto& [path, record] : *remote) {
            seen.emplace(path.str(), record.sha256);
        }
        BaselineEntries entries;
        if (auto found = baseline.mappings.find(mapping.id); found != baseline.mappings.end()) {
            entries = found->second;
        }
        count_received(mapping.id, entries);
        if (pending_counts) {
            count_pushed_pending(mapping.id, *remote, entries);
        }
        return plan_mapping(mapping, *remote_root, entries, *local, *remote, actions, accepted_);
    }

    // A mapping's part of the repository that is gone while the last completed run recorded
    // files in it, and a folder beside it that no mapping maps holds files at those paths: the
    // part was moved (another installation renamed the repository's folders). Planned as
    // usual, every local file would be staged for deletion, and accepting would carry that
    // out; the run stops instead, deleting nothing. A part emptied by removals elsewhere leaves
    // no such folder and is planned as usual.
    MappedSyncResultOf<void> mapped_parts_present(const Baseline& baseline,
                                                  bool pending_counts) const {
        std::vector<fs::path> mapped_roots;
        for (const store::WorkspaceMapping& mapping : config_.mappings) {
            auto remote_root = mapped_remote_root(worktree_, mapping.remote_prefix);
            if (!remote_root) {
                return std::unexpected(remote_root.error());
            }
            mapped_roots.push_back(std::move(*remote_root));
        }
        for (std::size_t i = 0; i < config_.mappings.size(); ++i) {
            const store::WorkspaceMapping& mapping = config_.mappings[i];
            auto found = baseline.mappings.find(mapping.id);
            if (found == baseline.mappings.end() || found->second.empty()) {
                continue;
            }
            struct stat st {};
            if (::lstat(mapped_roots[i].c_str(), &st) == 0) {
                continue;
            }
            if (errno != ENOENT && errno != ENOTDIR) {
                return io_failure(errno);
            }
            // This device's own removals of the part's last files, pushed since, leave nothing
            // to expect there.
            BaselineEntries expected = found->second;
            count_received(mapping.id, expected);
            if (pending_counts) {
                count_pushed_pending(mapping.id, Inventory{}, expected);
            }
            if (!expected.empty() && moved_beside(mapped_roots[i], expected, mapped_roots)) {
                return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
            }
        }
        return {};
    }

    // Whether a real folder next to `part` in the worktree, neither mapped nor holding a mapped
    // part, has a regular file at one of the `expected` paths.
    static bool moved_beside(const fs::path& part, const BaselineEntries& expected,
                             const std::vector<fs::path>& mapped_roots) {
        std::error_code ec;
        for (fs::directory_iterator it(part.parent_path(), ec), end; !ec && it != end;
             it.increment(ec)) {
            const fs::path& folder = it->path();
            if (folder.filename().native().starts_with('.') ||
                !fs::is_directory(fs::symlink_status(folder, ec)) ||
                std::any_of(mapped_roots.begin(), mapped_roots.end(), [&](const fs::path& root) {
                    return one_holds_the_other(folder, root);
                })) {
                continue;
            }
            for (const auto& [path, hash] : expected) {
                struct stat st {};
                if (::lstat((folder / path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    return true;
                }
            }
        }
        return false;
    }

    // An upload (hash) or repository removal (empty text) this device committed without a
    // confirmed push, found in the worktree as it was left: the remote now holds it, so it is
    // what the last completed run would have recorded.
    void count_pushed_pending(const std::string& mapping_id, const Inventory& remote,
                              BaselineEntries& entries) const {
        auto found = pending_.mappings.find(mapping_id);
        if (found == pending_.mappings.end()) {
            return;
        }
        for (const auto& [path, hash] : found->second) {
            auto parsed = domain::RelativePath::parse(path);
            if (!parsed) {
                continue;
            }
            auto in_worktree = remote.find(*parsed);
            if (hash.empty()) {
                if (in_worktree == remote.end()) {
                    entries.erase(path);
                }
            } else if (in_worktree != remote.end() && in_worktree->second.sha256 == hash) {
                entries[path] = hash;
            }
        }
    }

    // What a run that ended before its baseline wrote into a mapped folder (a hash) or removed
    // from it (empty text): the remote held that version when the copy was made, so both sides
    // held it once, as a completed run would have recorded. Counted whatever the two sides
    // hold now: the user's later edit of a received file is a change of the local side alone.
    void count_received(const std::string& mapping_id, BaselineEntries& entries) const {
        auto found = received_.mappings.find(mapping_id);
        if (found == received_.mappings.end()) {
            return;
        }
        for (const auto& [path, hash] : found->second) {
            if (hash.empty()) {
                entries.erase(path);
            } else {
                entries[path] = hash;
            }
        }
    }

    // Remembers this run's uploads and repository removals before the Git run that commits
    // them, on top of what earlier unconfirmed runs left.
    MappedSyncResultOf<void> remember_pending(const ReconcileActions& actions) {
        Baseline next = pending_;
        next.version = kBaselineVersion;
        for (const Upload& upload : actions.uploads) {
            if (upload.mapping_id.empty()) {
                continue;
            }
            next.mappings[upload.mapping_id][upload.path] = upload.sha256;
        }
        for (const Removal& removal : actions.remote_removals) {
            if (removal.mapping_id.empty()) {
                continue;
            }
            next.mappings[removal.mapping_id][removal.path] = std::string();
        }
        return write_json_atomic(pending_file_, next);
    }

    // Remembers what this run wrote into or removed from the mapped folders, on top of what
    // earlier runs that ended before their baseline left, before the last Git run can end the
    // run without one.
    MappedSyncResultOf<void> remember_received(
        const std::vector<std::pair<const Download*, const Removal*>>& done) {
        if (done.empty()) {
            return {};
        }
        Baseline next = received_;
        next.version = kBaselineVersion;
        for (const auto& [download, removal] : done) {
            if (download != nullptr) {
                next.mappings[download->mapping_id][download->path] = download->sha256;
            } else {
                next.mappings[removal->mapping_id][removal->path] = std::string();
            }
        }
        return write_json_atomic(received_file_, next);
    }

    MappedSyncResultOf<void> forget_pending() const {
        for (const fs::path& file : {pending_file_, received_file_}) {
            if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
                return io_failure(errno);
            }
        }
        return {};
    }

    // Whether the worktree's HEAD is still the commit the plan was made against.
    MappedSyncResultOf<bool> head_as_planned() const {
        auto head = dev_sync::worktree_head(worktree_, settings_.engine.programs);
        if (!head) {
            return std::unexpected(MappedSyncError(MappedSyncError::Git{head.error()}));
        }
        return *head == planned_head_;
    }

    MappedSyncResultOf<MappedSyncResult> stage(const ReconcileActions& actions,
                                               const DevelopmentSyncResult& git,
                                               std::uint64_t uploaded_before) const {
        auto staged = stage_incoming(incoming_, actions.staged);
        if (!staged) {
            return std::unexpected(staged.error());
        }
        MappedSyncResult result;
        const auto local_deletions = static_cast<std::uint64_t>(
            std::count_if(actions.staged.begin(), actions.staged.end(), [](const StagedEntry& e) {
                return e.reason == StagingReason::LocalDeletionRequiresConfirmation;
            }));
        result.message =
            staged_message(uploaded_before, *staged + readme_conflicts_, local_deletions);
        result.review = change_review::build_change_review_with(
            actions.facts, change_review::StagedChanges::Yes, settings_.review_worker);
        result.commit = git.head_commit;
        result.uploaded = uploaded_before;
        result.staged = *staged;
        result.conflicts = actions.conflicts + readme_conflicts_;
        result.outcome = MappedSyncOutcome::IncomingStaged;
        return result;
    }

    MappedSyncResultOf<MappedSyncResult> apply(const ReconcileActions& actions,
                                               const Baseline& baseline, DevelopmentSyncResult git,
                                               std::uint64_t uploaded_before) {
        // Built before the first file is touched, so that the review worker reads every changed
        // file as it stood when the plan was made.
        detail::ReviewAnswers review_answers(settings_.review_worker);
        auto review = review_answers.build(actions.facts, change_review::StagedChanges::No);

        // One hold of the worktree's lock from the first copy to the new baseline's save: no
        // other run (another process sharing the data root) can commit or set aside this run's
        // copies or move the worktree under them. One that moved it since the plan was made
        // brought versions the plan did not see: copying now would carry the plan's old view
        // over them, so nothing is applied and the next run plans again.
        std::optional<dev_sync::WorkspaceLock> lock;
        if (auto acquired = dev_sync::WorkspaceLock::acquire(worktree_); acquired) {
            lock.emplace(std::move(*acquired));
        } else {
            return std::unexpected(MappedSyncError(MappedSyncError::Git{acquired.error()}));
        }
        if (auto as_planned = head_as_planned(); !as_planned) {
            return std::unexpected(as_planned.error());
        } else if (!*as_planned) {
            return remote_changed();
        }

        if (!actions.uploads.empty() || !actions.remote_removals.empty()) {
            if (auto remembered = remember_pending(actions); !remembered) {
                return std::unexpected(remembered.error());
            }
        }
        // Removals go first on each side: a file replaced by a folder of its name (or the
        // reverse), or a name whose letter case changed, needs the old entry gone before the
        // copy can take its place.
        detail::WorktreeUndo worktree_steps(worktree_, undo_aside_);
        for (const Removal& removal : actions.remote_removals) {
            if (auto ok = worktree_steps.remove(removal); !ok) {
                return std::unexpected(ok.error());
            }
        }
        for (const Upload& upload : actions.uploads) {
            if (auto ok = worktree_steps.upload(upload, scratch_, ops_); !ok) {
                return std::unexpected(ok.error());
            }
        }
        if (auto ok = worktree_steps.finish_uploads(); !ok) {
            return std::unexpected(ok.error());
        }
        // The user saved a file again while its upload was copied (a large file still being
        // written, an editor saving twice): its copy would carry a version the review did not
        // describe. Only that upload waits for the next run, which sees the new version as the
        // local change it is; the rest of the run goes on, and the review and the commit
        // message describe only what is committed.
        const std::set<fs::path> left(worktree_steps.left_for_later().begin(),
                                      worktree_steps.left_for_later().end());
        std::vector<const Upload*> left_out;
        std::set<std::pair<std::string, fs::path>> left_sources;
        for (const Upload& upload : actions.uploads) {
            if (left.contains(upload.destination)) {
                left_out.push_back(&upload);
                left_sources.emplace(upload.mapping_id, upload.source);
            }
        }
        if (!left_out.empty()) {
            std::vector<change_review::ChangeFact> committed;
            for (const change_review::ChangeFact& fact : actions.facts) {
                if (!is_upload_fact(fact) ||
                    !left_sources.contains({fact.mapping_id, fact.after->file_path})) {
                    committed.push_back(fact);
                }
            }
            review = review_answers.build_again(committed, change_review::StagedChanges::No);
        }
        // The Git engine refuses empty folders in the worktree, so a mapping's part that lost
        // its last file goes too (with parents it leaves empty, never the worktree itself).
        std::vector<fs::path> emptied;
        for (const Removal& removal : actions.remote_removals) {
            if (std::find(emptied.begin(), emptied.end(), removal.root) == emptied.end()) {
                emptied.push_back(removal.root);
            }
        }
        for (const fs::path& part : emptied) {
            struct stat st {};
            if (::lstat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                if (auto ok = prune_empty_directories_under_root(part, worktree_); !ok) {
                    return std::unexpected(ok.error());
                }
            }
        }

        // Entries whose local file changed after the plan: staged instead of applied.
        std::vector<StagedEntry> diverted;
        std::uint64_t downloaded = 0;
        // The downloads and local removals carried out, in the plan's order.
        std::vector<std::pair<const Download*, const Removal*>> received;
        // Local removals free the names the downloads below may need; one left in place because
        // the user changed its file keeps its name taken, so a download into that place (a file
        // that became a folder, or the reverse) is staged with it.
        std::vector<fs::path> kept_local;
        for (const Removal& removal : actions.local_removals) {
            auto placed =
                remove_local_file_under_root(removal.file, removal.root, removal.expected);
            if (!placed) {
                return std::unexpected(placed.error());
            }
            if (*placed == Placement::LocalChanged) {
                // The staged copy is of the file as it is now, reopened without its old identity.
                FileSeen now;
                if (removal.expected.seen) {
                    now.base = removal.expected.seen->seen.base;
                    now.relative = removal.expected.seen->seen.relative;
                }
                diverted.push_back(divert(removal.mapping_id, removal.path, removal.file, now,
                                          StagingReason::DivergentDeletion));
                kept_local.push_back(removal.file);
            } else {
                ++downloaded;
                received.emplace_back(nullptr, &removal);
            }
        }
        // Whether a local step reached into the worktree (a user's folder holding it, or lying
        // in it), which leaves the plan's view of the worktree behind.
        bool worktree_touched = false;
        for (std::size_t i = 0; i < actions.local_removals.size() && !worktree_touched; ++i) {
            const Removal& removal = actions.local_removals[i];
            worktree_touched = lies_in_worktree(removal.root, removal.file);
        }
        // Each download is either held back by a kept local file or copied; their placements
        // come in the plan's order once the copies are finished.
        CopyBatch copies(ops_);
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
                        remove_leftover_temporaries(folder, download.root, started_, false, false);
                    !ok) {
                    return std::unexpected(ok.error());
                }
            }
            worktree_touched =
                worktree_touched || lies_in_worktree(download.root, download.destination);
            if (auto added = copies.add_download(download.source_seen, download.destination,
                                                 download.root, download.expected);
                !added) {
                return std::unexpected(added.error());
            }
        }
        if (auto finished = copies.finish(); !finished) {
            return std::unexpected(finished.error());
        }
        for (std::size_t i = 0, copied = 0; i < actions.downloads.size(); ++i) {
            if (!held[i] && copies.placed()[copied++] == Placement::Done) {
                ++downloaded;
                received.emplace_back(&actions.downloads[i], nullptr);
                continue;
            }
            const Download& download = actions.downloads[i];
            diverted.push_back(divert(download.mapping_id, download.path, download.source,
                                      download.source_seen, StagingReason::DivergentChange));
        }

        // The last Git run may still end this run without a baseline: the next one must take
        // what the mapped folders received here as both sides' version, or it would see the
        // file changed locally as well as remotely.
        if (auto remembered = remember_received(received); !remembered) {
            return std::unexpected(remembered.error());
        }

        const std::uint64_t up =
            actions.uploads.size() - left_out.size() + actions.remote_removals.size();
        const std::uint64_t uploaded = uploaded_before + up;

        if (up > 0) {
            std::optional<std::string> message;
            if (review) {
                message = review->git_commit_message();
            }
            auto last = dev_sync::sync_workspace_at_with_commit_message_held(
                *lock, config_, worktree_, token_, message, engine_);
            if (!last) {
                // Left in place, copies the Git engine refused would make it refuse every
                // later run too, even once the user has removed their source. Once a snapshot
                // commit holds them (only its push failed), they stay: the next run pushes
                // that commit, where taking them back would have it commit their undoing.
                if (auto as_planned = head_as_planned(); as_planned && *as_planned) {
                    worktree_steps.undo();
                }
                return std::unexpected(MappedSyncError(MappedSyncError::Git{last.error()}));
            }
            git = std::move(*last);
            // Only a pushed snapshot (or a worktree already equal to the remote) means that
            // what we copied in is what the repository holds. A run that set our copies aside
            // to take another device's commits reports Downloaded; saving a baseline then would
            // record remote changes the local folders never received, and the next run would
            // upload their old versions over them.
            if (git.state != DevelopmentSyncState::Uploaded &&
                git.state != DevelopmentSyncState::UpToDate) {
                return remote_changed();
            }
        } else if (git.state == DevelopmentSyncState::NeedsAttention) {
            return remote_changed();
        }
        if (settings_.before_new_baseline) {
            settings_.before_new_baseline();
        }

        Baseline next;
        next.version = kBaselineVersion;
        if (up == 0 && !worktree_touched) {
            // Nothing was copied into or removed from the worktree and no Git run followed the
            // plan, so the worktree is still what the plan's inventory hashed.
            next.mappings = std::move(planned_worktree_);
        } else {
            for (const store::WorkspaceMapping& mapping : config_.mappings) {
                auto remote_root = mapped_remote_root(worktree_, mapping.remote_prefix);
                if (!remote_root) {
                    return std::unexpected(remote_root.error());
                }
                auto entries = inventory_if_present(mapping, *remote_root);
                if (!entries) {
                    return std::unexpected(entries.error());
                }
                BaselineEntries hashes;
                for (const auto& [path, record] : *entries) {
                    hashes.emplace(path.str(), record.sha256);
                }
                next.mappings[mapping.id] = std::move(hashes);
            }
        }
        // A diverted entry keeps what the last completed run recorded, so the next plan sees
        // both sides changed again instead of a local change to upload over the remote's; an
        // upload left for later keeps it too, so the next plan sees its local change again.
        auto keep_recorded = [&](const std::string& mapping_id, const std::string& path) {
            BaselineEntries& hashes = next.mappings[mapping_id];
            hashes.erase(path);
            auto found = baseline.mappings.find(mapping_id);
            if (found == baseline.mappings.end()) {
                return;
            }
            if (auto kept = found->second.find(path); kept != found->second.end()) {
                hashes.emplace(kept->first, kept->second);
            }
        };
        for (const StagedEntry& entry : diverted) {
            keep_recorded(entry.mapping_id, entry.path.str());
        }
        for (const Upload* upload : left_out) {
            keep_recorded(upload->mapping_id, upload->path);
        }
        if (auto saved = save_baseline(baseline_file_, next); !saved) {
            return std::unexpected(saved.error());
        }
        if (auto forgotten = forget_pending(); !forgotten) {
            return std::unexpected(forgotten.error());
        }
        lock.reset();
        if (auto cleared = clear_staged_incoming(incoming_); !cleared) {
            return std::unexpected(cleared.error());
        }

        MappedSyncResult result;
        result.commit = git.head_commit;
        result.review = std::move(review);
        result.uploaded = uploaded;
        result.downloaded = downloaded;
        if (!diverted.empty() || readme_conflicts_ != 0) {
            std::uint64_t staged = 0;
            if (!diverted.empty()) {
                auto written = stage_incoming(incoming_, diverted);
                if (!written) {
                    return std::unexpected(written.error());
                }
                staged = *written;
            }
            result.message = staged_message(uploaded, staged + readme_conflicts_);
            result.staged = staged;
            result.conflicts = diverted.size() + readme_conflicts_;
            result.outcome = MappedSyncOutcome::IncomingStaged;
            return result;
        }
        result.message = applied_message(uploaded, downloaded, config_.mappings.size());
        result.outcome = applied_outcome(uploaded, downloaded);
        if (!left_out.empty() && result.outcome == MappedSyncOutcome::Unchanged) {
            // Not aligned: the saved file waits, and nothing else was to be done.
            result.message = dev_sync::local_changed_result(left_out.size(), std::nullopt).message;
        }
        return result;
    }

    // Whether `file`, planned below the user's `root` (whose own path may run through links; none
    // below it is followed), lies in the worktree or holds it. When that cannot be told, it is
    // taken to.
    bool lies_in_worktree(const fs::path& root, const fs::path& file) {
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
        auto rest = detail::strip_root(root, file);
        if (!rest) {
            return true;
        }
        fs::path real = real_root->second;
        for (const fs::path& part : *rest) {
            real /= part;
        }
        return one_holds_the_other(real_worktree_, real);
    }

    // The same path, or one a folder the other lies in.
    static bool one_holds_the_other(const fs::path& a, const fs::path& b) {
        auto [in_a, in_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        return in_a == a.end() || in_b == b.end();
    }

    // Whether the plan's fact is the change of an upload: a local file added or modified, its
    // version on disk that local file (the upload's source).
    static bool is_upload_fact(const change_review::ChangeFact& fact) {
        return fact.origin == change_review::ChangeOrigin::Local && fact.after &&
               (fact.operation == change_review::ChangeOperation::Added ||
                fact.operation == change_review::ChangeOperation::Modified);
    }

    static StagedEntry divert(const std::string& mapping_id, const std::string& path,
                              const fs::path& source, const FileSeen& seen, StagingReason reason) {
        auto parsed = domain::RelativePath::parse(path);
        // The plan made the path from a RelativePath, so it parses.
        return StagedEntry{mapping_id, *parsed, source, reason, seen};
    }

    static std::unexpected<MappedSyncError> remote_changed() {
        return std::unexpected(MappedSyncError(MappedSyncError::Git{
            dev_sync::DevelopmentSyncError(dev_sync::DevelopmentSyncErrorKind::RemoteChanged)}));
    }

    const store::WorkspaceConfig& config_;
    const support::SecretBuffer& token_;
    const MappedSyncSettings& settings_;
    // Both Git runs of this sync walk the same worktree: the second reads again only the files
    // that changed since the first.
    dev_sync::InspectionMemo inspection_memo_;
    dev_sync::EngineSettings engine_;
    OneSidedDeletions deletions_;
    AcceptedDeletions accepted_;  // empty in an ordinary run
    data_root::ProjectFolder folder_;
    fs::path worktree_;
    fs::path incoming_;
    fs::path scratch_;
    fs::path baseline_file_;
    fs::path pending_file_;
    fs::path received_file_;
    fs::path undo_aside_;
    support::FileOps& ops_;
    std::chrono::system_clock::time_point started_;
    Baseline pending_;
    Baseline received_;
    // HEAD's commit as the plan's inventories of the worktree found it (nothing: none yet).
    std::optional<std::string> planned_head_;
    // What the plan's inventories of the worktree found, per mapping.
    std::map<std::string, BaselineEntries> planned_worktree_;
    fs::path real_worktree_;
    std::map<fs::path, fs::path> real_roots_;
    detail::SavedReadme saved_readme_;
    // 1 when the remote changed the readme the user saved here, which stays kept until the
    // user saves again; reported as a change of both sides.
    std::uint64_t readme_conflicts_ = 0;
};

}  // namespace

MappedSyncResultOf<MappedSyncResult> sync_mapped_workspace(
    const fs::path& data_root, const store::WorkspaceConfig& config,
    const support::SecretBuffer& access_token, const MappedSyncSettings& settings) {
    return Run(data_root, config, access_token, settings, OneSidedDeletions::Stage).execute();
}

MappedSyncResultOf<MappedSyncResult> accept_one_sided_changes(
    const fs::path& data_root, const store::WorkspaceConfig& config,
    const support::SecretBuffer& access_token, const MappedSyncSettings& settings) {
    return Run(data_root, config, access_token, settings, OneSidedDeletions::Accept).execute();
}

MappedSyncResultOf<fs::path> mapped_remote_root(const fs::path& worktree,
                                                std::string_view remote_prefix) {
    if (remote_prefix.starts_with('/')) {
        return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
    }
    fs::path root = worktree;
    bool first = true;
    std::size_t start = 0;
    while (start <= remote_prefix.size()) {
        std::size_t slash = remote_prefix.find('/', start);
        std::size_t end = slash == std::string_view::npos ? remote_prefix.size() : slash;
        std::string_view segment = remote_prefix.substr(start, end - start);
        if (segment == "..") {
            return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
        }
        if (segment == ".") {
            if (first) {
                return std::unexpected(MappedSyncError(MappedSyncError::WorkspaceStateUnsafe{}));
            }
        } else if (!segment.empty()) {
            root /= std::string(segment);
        }
        first = false;
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return root;
}

MappedSyncResultOf<Inventory> inventory_if_present(const store::WorkspaceMapping& mapping,
                                                   const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        return Inventory{};
    }
    return inventory(mapping, folder);
}

std::string applied_message(std::uint64_t uploaded, std::uint64_t downloaded,
                            std::size_t mapping_count) {
    if (uploaded > 0 && downloaded > 0) {
        return fmt::format("已安全上传 {} 个、下载 {} 个文件变化。", uploaded, downloaded);
    }
    if (uploaded > 0) {
        return fmt::format("已安全上传 {} 个文件变化。", uploaded);
    }
    if (downloaded > 0) {
        return fmt::format("已安全下载 {} 个文件变化。", downloaded);
    }
    return fmt::format("{} 个本地目录均已与 GitHub 对齐。", mapping_count);
}

std::string staged_message(std::uint64_t uploaded_before, std::uint64_t staged,
                           std::uint64_t local_deletions) {
    const std::uint64_t remote = staged - std::min(staged, local_deletions);
    if (local_deletions == 0) {
        if (uploaded_before > 0) {
            return fmt::format(
                "已上传 {} 个项目资料变化；GitHub 另有 {} 个远端文件变化已安全暂存。",
                uploaded_before, remote);
        }
        return fmt::format("GitHub 有 {} 个远端文件变化，已安全暂存，尚未覆盖本地目录。", remote);
    }
    if (remote == 0) {
        if (uploaded_before > 0) {
            return fmt::format(
                "已上传 {} 个项目资料变化；本地另有 {} 个文件删除待确认，已安全暂存。",
                uploaded_before, local_deletions);
        }
        return fmt::format("本地有 {} 个文件删除待确认，已安全暂存，尚未从 GitHub 删除。",
                           local_deletions);
    }
    if (uploaded_before > 0) {
        return fmt::format(
            "已上传 {} 个项目资料变化；GitHub 另有 {} 个远端文件变化已安全暂存，本地另有 {} "
            "个文件删除待确认。",
            uploaded_before, remote, local_deletions);
    }
    return fmt::format(
        "GitHub 有 {} 个远端文件变化，本地有 {} 个文件删除待确认，已安全暂存，尚未覆盖本地目录。",
        remote, local_deletions);
}

MappedSyncOutcome applied_outcome(std::uint64_t uploaded, std::uint64_t downloaded) {
    unsigned value = (downloaded > 0 ? 2U : 0U) + (uploaded > 0 ? 1U : 0U);
    return static_cast<MappedSyncOutcome>(value);
}

}  // namespace kestravon::mapped_sync
