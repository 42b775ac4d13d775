// The applied case of a mapped sync run, in the order of its steps: the change review built
// before a file is touched; the worktree's lock taken and its HEAD checked against the plan's;
// the planned file steps carried out, each side's remembered beside the baseline first; the last
// Git run; and, only once that delivered the run's snapshot, the new baseline saved and the
// staged batches cleared.
#include "mapped_run.h"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apply_steps.h"
#include "copy_intent.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/mapped_sync/staging.h"
#include "kestravon/support/try.h"
#include "review_answers.h"
#include "run_baseline.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

using dev_sync::DevelopmentSyncResult;
using dev_sync::DevelopmentSyncState;

namespace {

// Whether the plan's fact is the change of an upload: a local file added or modified, its
// version on disk that local file (the upload's source).
bool is_upload_fact(const change_review::ChangeFact& fact) {
    return fact.origin == change_review::ChangeOrigin::Local && fact.after &&
           (fact.operation == change_review::ChangeOperation::Added ||
            fact.operation == change_review::ChangeOperation::Modified);
}

// Whether the fact is a change the run's commit carries: one the local side made, copied into
// or removed from the worktree. What came down from GitHub is in the repository already.
bool is_committed_fact(const change_review::ChangeFact& fact) {
    return fact.origin == change_review::ChangeOrigin::Local;
}

}  // namespace

MappedSyncResultOf<MappedSyncResult> Run::apply(const ReconcileActions& actions,
                                                const Baseline& baseline, DevelopmentSyncResult git,
                                                std::uint64_t uploaded_before) {
    // Built before the first file is touched, so that the review worker reads every changed
    // file as it stood when the plan was made.
    ReviewAnswers review_answers(settings_.review_worker);
    auto review = review_answers.build(actions.facts, change_review::StagedChanges::No);

    // One hold of the worktree's lock from the first copy to the new baseline's save: no
    // other run (another process sharing the data root) can commit or set aside this run's
    // copies or move the worktree under them. One that moved it since the plan was made
    // brought versions the plan did not see: copying now would carry the plan's old view
    // over them, so nothing is applied and the next run plans again.
    KESTRAVON_TRY(acquired, git_.lock());
    std::optional<dev_sync::WorkspaceLock> lock(std::move(*acquired));
    KESTRAVON_TRY(as_planned, head_as_planned());
    if (!*as_planned) {
        return remote_changed();
    }

    KESTRAVON_TRY(records_.remember_pending(actions));
    CopyIntent copies(folder_.copies_file(), ops_);
    KESTRAVON_TRY(copies.record(actions, worktree_));
    WorktreeUndo worktree_steps(worktree_, folder_.worktree_undo());
    if (auto worktree_side =
            apply_worktree_side(actions, worktree_, scratch_, ops_, worktree_steps);
        !worktree_side) {
        return std::unexpected(worktree_side.error());
    }
    // The user saved a file again while its upload was copied (a large file still being
    // written, an editor saving twice): its copy would carry a version the review did not
    // describe. Only that upload waits for the next run, which sees the new version as the
    // local change it is; the rest of the run goes on, and the review and the commit message
    // describe only what is committed.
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
    std::vector<change_review::ChangeFact> kept;
    std::vector<change_review::ChangeFact> committed;
    for (const change_review::ChangeFact& fact : actions.facts) {
        if (is_upload_fact(fact) &&
            left_sources.contains({fact.mapping_id, fact.after->file_path})) {
            continue;
        }
        kept.push_back(fact);
        if (is_committed_fact(fact)) {
            committed.push_back(fact);
        }
    }
    if (!left_out.empty()) {
        review = review_answers.build_again(kept, change_review::StagedChanges::No);
    }
    // The commit's message tells what the commit holds; the activity record keeps the whole
    // review, what came down included.
    std::optional<change_review::ChangeReview> commit_review =
        committed.size() == kept.size()
            ? review
            : review_answers.build_again(committed, change_review::StagedChanges::No);
    // The last Git run may still end this run without a baseline, or a kill end it anywhere:
    // the next one must take what the mapped folders received here as both sides' version,
    // or it would see the file changed locally as well as remotely. What is about to land is
    // on disk before the first file takes its name; what landed, once the side is done.
    KESTRAVON_TRY(records_.intend_received(actions));
    KESTRAVON_TRY(local, apply_local_side(actions, worktree_, started_, ops_));
    KESTRAVON_TRY(records_.remember_received(local->received));

    const std::uint64_t up =
        actions.uploads.size() - left_out.size() + actions.remote_removals.size();
    const std::uint64_t uploaded = uploaded_before + up;
    KESTRAVON_TRY(last_git_run(*lock, commit_review, up, worktree_steps, git));
    if (settings_.before_new_baseline) {
        settings_.before_new_baseline();
    }

    // Nothing copied into or removed from the worktree and no Git run after the plan: the
    // worktree is still what the plan's inventory hashed.
    std::optional<std::map<std::string, BaselineEntries>> unchanged_worktree;
    if (up == 0 && !local->worktree_touched) {
        unchanged_worktree = std::move(planned_worktree_);
    }
    KESTRAVON_TRY(next, next_baseline(config_, worktree_, std::move(unchanged_worktree),
                                      local->diverted, left_out, baseline, hashes_));
    // Where the history the next run may ask about begins: the commit the worktree holds now,
    // under the lock still held. Without a Git run since the plan, the one it was made on.
    if (up == 0) {
        next->commit = planned_head_;
    } else {
        KESTRAVON_TRY(head, git_.head());
        next->commit = std::move(*head);
    }
    KESTRAVON_TRY(save_baseline(folder_.baseline_file(), *next, read_baseline_));
    KESTRAVON_TRY(records_.forget());
    lock.reset();
    KESTRAVON_TRY(clear_staged_incoming(incoming_));

    MappedSyncResult result;
    result.commit = git.head_commit;
    result.review = std::move(review);
    result.uploaded = uploaded;
    result.downloaded = local->downloaded;
    if (!local->diverted.empty() || readme_conflicts_ != 0) {
        std::uint64_t staged = 0;
        if (!local->diverted.empty()) {
            KESTRAVON_TRY(written, stage_incoming(incoming_, local->diverted));
            staged = *written;
        }
        result.message = staged_message(uploaded, staged + readme_conflicts_);
        result.staged = staged;
        result.conflicts = local->diverted.size() + readme_conflicts_;
        result.outcome = MappedSyncOutcome::IncomingStaged;
        return result;
    }
    result.message = applied_message(uploaded, local->downloaded, config_.mappings.size());
    result.outcome = applied_outcome(uploaded, local->downloaded);
    if (!left_out.empty() && result.outcome == MappedSyncOutcome::Unchanged) {
        // Not aligned: the saved file waits, and nothing else was to be done.
        result.message = dev_sync::local_changed_result(left_out.size(), std::nullopt).message;
    }
    return result;
}

MappedSyncResultOf<void> Run::last_git_run(const dev_sync::WorkspaceLock& held,
                                           const std::optional<change_review::ChangeReview>& review,
                                           std::uint64_t up, WorktreeUndo& worktree_steps,
                                           DevelopmentSyncResult& git) {
    if (up == 0) {
        if (git.state == DevelopmentSyncState::NeedsAttention) {
            return remote_changed();
        }
        return {};
    }
    std::optional<std::string> message;
    if (review) {
        message = review->git_commit_message();
    }
    auto last = git_.run_held(held, message);
    if (!last) {
        // Left in place, copies the Git engine refused would make it refuse every later run
        // too, even once the user has removed their source. Once a snapshot commit holds them
        // (only its push failed), they stay: the next run pushes that commit, where taking
        // them back would have it commit their undoing.
        if (auto as_planned = head_as_planned(); as_planned && *as_planned) {
            take_back_copies(last.error(), worktree_steps);
        }
        return std::unexpected(last.error());
    }
    git = std::move(*last);
    // Only a pushed snapshot (or a worktree already equal to the remote) means that what we
    // copied in is what the repository holds. A run that set our copies aside to take another
    // device's commits reports Downloaded; saving a baseline then would record remote changes
    // the local folders never received, and the next run would upload their old versions over
    // them.
    if (git.state != DevelopmentSyncState::Uploaded &&
        git.state != DevelopmentSyncState::UpToDate) {
        return remote_changed();
    }
    return {};
}

void Run::take_back_copies(const MappedSyncError& failure, WorktreeUndo& worktree_steps) const {
    // A run cut off by a time limit refused nothing. What it staged of our copies stays, so that
    // the next run's first Git run goes on from there and commits it (the pending record vouches
    // for those versions) instead of reading every byte again and meeting the same limit; what
    // it had not staged goes back, so that a copy that cannot be staged in time does not hold
    // every later run either.
    const auto* git = failure.get_if<MappedSyncError::Git>();
    if (git != nullptr &&
        git->error.kind() == dev_sync::DevelopmentSyncErrorKind::ProcessTimedOut) {
        if (auto unstaged = git_.unstaged()) {
            worktree_steps.undo_unstaged(*unstaged);
            return;
        }
    }
    // Refused after the copies were staged (the check of the tree written from the index), the
    // index holds them still: the next run would stage their taking back as a change of its
    // own and find nothing to commit. Their entries go back to the last commit's too; should
    // that fail, that next run fails once in this way and puts the index right itself.
    (void)git_.restore_index_entries(worktree_steps.undo());
}

MappedSyncResultOf<bool> Run::head_as_planned() const {
    KESTRAVON_TRY(head, git_.head());
    return *head == planned_head_;
}

}  // namespace kestravon::mapped_sync::detail
