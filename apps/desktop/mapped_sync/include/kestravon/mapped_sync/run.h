// One mapped synchronisation of one project, end to end.
//
// Calling sequence of a run (both entry points share it; only the handling of one-sided
// deletions differs): the project's folders under the data root are created and checked, the
// baseline is read, the Git engine brings the worktree in step with the repository, the managed
// project documents are refreshed (followed by a second Git run when any was written), and
// every mapping is planned against the baseline. When anything must be staged, the run stages
// and reviews and changes nothing else. Otherwise it builds the change review before touching a
// file, copies and removes files in both directions, lets the Git engine commit and push with
// the review's commit message, and only when that push is confirmed writes the new baseline and
// clears the staged batches.
//
// Files the user changed after the plan are never overwritten or removed: a download or local
// removal whose local file no longer is what the plan saw is staged instead as changed on both
// sides, and the new baseline keeps that file's previous entry, so the next run sees the same
// conflict. Uploads committed but not yet pushed are remembered beside the baseline
// ("baseline.pending.json"): once the remote holds them, the next plan counts them as the
// baseline's version, and a further local edit is a plain local change, not a conflict with
// ourselves. What a run is about to write into or remove from the mapped folders is remembered
// the same way ("baseline.received.json"), flushed before the first file takes its name, and
// marked as landed once that side is done; until a run completes it counts as the baseline's
// version (a step not marked as landed only where the local file shows it): a remote that
// moved meanwhile, or a kill, only makes the next run carry the upload again on top of it,
// instead of seeing the received file changed on both sides. The files of an older worktree
// that the Git engine writes again as the repository holds them carry the baseline over the
// same way ("baseline.converted.json"). Every record belongs to the baseline it was written
// against, is checked against the disk before it counts, is set aside whole when damaged and
// goes once a baseline is saved (run_baseline.h). Everything from the first copy to the new
// baseline's save happens under one hold of the worktree's lock, and only when the worktree's
// HEAD is still the commit the plan saw; another run (another process sharing the data root)
// that moved it since ends this one with RemoteChanged before anything is applied. Each run
// first finishes what a killed run's copies left ("copies.json": the folders they created,
// wrote temporaries in or emptied, copy_intent.h), clears the temporaries crashed runs left in
// the scratch folder, the worktree and the folders it downloads into, and the worktree files a
// crashed run kept aside to take its copies back. The commit's message tells only what the
// commit holds (the uploads and repository removals); the review the result carries keeps
// every change, what came down included.
//
// An upload whose local file the user saved again while it was copied (as a large file still
// being written is) is left for the next run: its worktree file and baseline entry stay as
// they were, so the next plan sees the new version as a local change, while the rest of the
// run goes on under a review and a commit message that leave that file out. A run left with
// nothing else to do is Unchanged and says that a new local save waits.
//
// A readme the user saved into the worktree is kept outside it across the first Git run and
// then committed; when the remote changed the readme too, the saved text stays kept and the run
// reports a change of both sides until the user saves again.
//
// A mapping whose part of the repository is gone while the baseline lists files there, and
// whose files are found at their paths in an unmapped folder beside it (another installation
// renamed the repository's folders), stops the run with WorkspaceStateUnsafe before anything is
// written, instead of staging the deletion of every local file.
//
// Error handling: the first failure ends the run and is its result; apart from the worktree's
// copies that a refused last Git run takes back, nothing done before it is undone, and the
// baseline advances only at the very end, so the next run plans against the last baseline that
// matched both sides. A last Git run that did not deliver our snapshot (the
// remote moved in between, new local edits appeared, the push stayed unconfirmed) ends the run
// with the Git engine's RemoteChanged. A last Git run that fails takes back this run's copies
// into the worktree only when it made no commit of them; a snapshot whose push failed keeps
// them, and the next run pushes that same commit. One cut off by a time limit keeps the copies
// it had staged, which the next run's first Git run commits, so that a first sync too large for
// one run goes on from where the last one stopped.
//
// The run is synchronous and blocks the calling thread; the Git runs before the plan take and
// release the worktree's lock by themselves, the applied case holds it from its first copy to
// its end, and the review worker is waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/change_review/build_review.h"
#include "kestravon/change_review/change_review.h"
#include "kestravon/dev_sync/engine_settings.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/mapped_sync/inventory.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/secret.h"

namespace kestravon::mapped_sync {

enum class MappedSyncOutcome : std::uint8_t {
    Unchanged = 0,
    Uploaded = 1,
    Downloaded = 2,
    UploadedAndDownloaded = 3,
    IncomingStaged = 4,
};

struct MappedSyncResult {
    std::string message;                // the Chinese summary of the run
    std::optional<std::string> commit;  // head commit reported by the last Git run
    std::optional<change_review::ChangeReview>
        review;  // absent when the plan produced no change fact
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t staged = 0;
    std::uint64_t conflicts = 0;
    MappedSyncOutcome outcome = MappedSyncOutcome::Unchanged;

    friend bool operator==(const MappedSyncResult&, const MappedSyncResult&) = default;
};

// What a run talks to besides the project's own files: the Git engine's addresses and programs
// (production values by default) and the review worker (the one beside the executable).
struct MappedSyncSettings {
    dev_sync::EngineSettings engine;
    change_review::ReviewWorker review_worker = document_review::extract;
    // The flushes, renames and removals of the run's copies (nullptr: the system's); a test
    // stops a run between two of them.
    support::FileOps* file_ops = nullptr;
    // Called with the worktree's lock held, after the last Git run and before the new baseline
    // is taken from the worktree; a test runs another sync of the project there.
    std::function<void()> before_new_baseline;
    // How long a file's recorded hash may stand in for reading it at most (nothing: an hour);
    // a test shortens it rather than wait.
    std::optional<std::chrono::nanoseconds> full_read_period;
};

// One-sided deletions are staged for the user's confirmation.
[[nodiscard]] MappedSyncResultOf<MappedSyncResult> sync_mapped_workspace(
    const std::filesystem::path& data_root, const store::WorkspaceConfig& config,
    const support::SecretBuffer& access_token, const MappedSyncSettings& settings = {});

// The same run, but the one-sided deletions that the staged batches show are carried out, each
// only for the path, reason and version it was staged with; any other one-sided deletion is
// staged again for the user to see.
[[nodiscard]] MappedSyncResultOf<MappedSyncResult> accept_one_sided_changes(
    const std::filesystem::path& data_root, const store::WorkspaceConfig& config,
    const support::SecretBuffer& access_token, const MappedSyncSettings& settings = {});

// The mapping's part of the worktree. Empty and "." segments (the latter not first) are
// skipped; a leading "/", a first segment "." or any ".." is WorkspaceStateUnsafe.
[[nodiscard]] MappedSyncResultOf<std::filesystem::path> mapped_remote_root(
    const std::filesystem::path& worktree, std::string_view remote_prefix);

// The folder's inventory when anything stands at its path (a link included, which the walk
// refuses as unsafe), an empty one when nothing does, and Io when its path cannot be looked at.
[[nodiscard]] MappedSyncResultOf<Inventory> inventory_if_present(
    const store::WorkspaceMapping& mapping, const std::filesystem::path& folder);

// The summary line of a result, from its counts (and, staged, the Git run's uploads).
[[nodiscard]] std::string applied_message(std::uint64_t uploaded, std::uint64_t downloaded,
                                          std::size_t mapping_count);
// Of the `staged` files, `local_deletions` are local deletions waiting for confirmation; they
// are counted and worded apart from the repository's changes.
[[nodiscard]] std::string staged_message(std::uint64_t uploaded_before, std::uint64_t staged,
                                         std::uint64_t local_deletions = 0);
[[nodiscard]] MappedSyncOutcome applied_outcome(std::uint64_t uploaded, std::uint64_t downloaded);

}  // namespace kestravon::mapped_sync
