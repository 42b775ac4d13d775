// A mapped sync run up to its plan, in the order of its steps: the project's folders made ready
// and swept, the baseline and its records read, the worktree brought in step by the first Git
// runs and the managed documents, the worktree's HEAD noted and every mapping planned. A plan
// that stages anything ends the run here; any other goes on to be applied (run_apply.cpp).
// Last, the summary of a result, which both cases give.
#include "kestravon/mapped_sync/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "copy_intent.h"
#include "dir_fd.h"
#include "kestravon/managed_documents/managed_documents.h"
#include "kestravon/mapped_sync/staging.h"
#include "kestravon/mapped_sync/temporaries.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/try.h"
#include "mapped_run.h"
#include "project_plan.h"
#include "stray_folders.h"

namespace kestravon::mapped_sync {

namespace fs = std::filesystem;
using dev_sync::DevelopmentSyncResult;
using dev_sync::DevelopmentSyncState;

namespace {}  // namespace

namespace detail {

Run::Run(const fs::path& data_root, const store::WorkspaceConfig& config,
         const support::SecretBuffer& token, const MappedSyncSettings& settings,
         OneSidedDeletions deletions)
    : config_(config),
      settings_(settings),
      deletions_(deletions),
      folder_(data_root, config.workspace_id),
      worktree_(folder_.repo()),
      incoming_(folder_.incoming()),
      scratch_(folder_.scratch()),
      ops_(settings.file_ops != nullptr ? *settings.file_ops : support::FileOps::system()),
      started_(std::chrono::system_clock::now()),
      git_(config, worktree_, token, settings.engine),
      records_(folder_, config, ops_),
      saved_readme_(folder_, settings.engine) {
    git_.record_converted_with([this](dev_sync::CheckoutAgainStage stage,
                                      std::span<const dev_sync::WorktreeFileDigest> files) {
        return records_.remember_converted(stage, files, worktree_);
    });
}

MappedSyncResultOf<MappedSyncResult> Run::execute() {
    KESTRAVON_TRY(prepare_folders());
    KESTRAVON_TRY(
        hashes, FileHashes::load(folder_.file_hashes_file(), std::chrono::system_clock::now(), ops_,
                                 settings_.engine.github.lfs_pointer_version_line(),
                                 settings_.full_read_period.value_or(kFullReadPeriod)));
    hashes_ = std::move(*hashes);
    hashes_.vouch_for_starts(worktree_, git_.inspection_memo());
    auto result = plan_and_carry_out();
    // Whatever the run's end, the hashes its inventories read hold for the files they were read
    // from; one that cannot be written costs the next run its help and nothing else.
    (void)hashes_.save(folder_.file_hashes_file(), std::chrono::system_clock::now(), ops_);
    return result;
}

MappedSyncResultOf<MappedSyncResult> Run::plan_and_carry_out() {
    KESTRAVON_TRY(stored, load_stored_baseline(folder_.baseline_file()));
    read_baseline_ = std::move(*stored);
    const Baseline& baseline = read_baseline_.baseline;
    // What the copies' record could not account for (it was damaged or lost with a kill): the
    // Git engine would refuse every run at an empty folder.
    KESTRAVON_TRY(
        remove_stray_empty_folders(worktree_, config_, baseline, settings_.engine.programs));
    // Read before anything changes: accepting carries out what the user was shown then.
    if (deletions_ == OneSidedDeletions::Accept) {
        KESTRAVON_TRY(staged, staged_deletions(incoming_));
        accepted_ = std::move(*staged);
    }
    KESTRAVON_TRY(records_.load(baseline));

    KESTRAVON_TRY(git, first_git_run());
    const PendingRecord pending = git->state != DevelopmentSyncState::NeedsAttention
                                      ? PendingRecord::Counted
                                      : PendingRecord::Ignored;
    // Before the managed documents are written from this record's prefixes.
    KESTRAVON_TRY(mapped_parts_present(config_, worktree_, baseline, records_, pending));
    auto written =
        managed_documents::ensure_project_harness(config_, worktree_, settings_.engine.github);
    if (!written) {
        return std::unexpected(from_managed_documents(written.error()));
    }
    if (*written != 0 || readme_return_ == SavedReadmeReturn::Restored) {
        git = git_.run();
        if (!git) {
            return std::unexpected(git.error());
        }
    }
    const std::uint64_t uploaded_before = git->uploaded_files;
    // Read before the inventories: the worktree the plan sees is this commit's or a later
    // one's, and a later one shows at the check before anything is applied.
    KESTRAVON_TRY(head, git_.head());
    planned_head_ = std::move(*head);

    RepositoryHistory history(worktree_, settings_.engine.programs, baseline.commit,
                              settings_.engine.github.lfs_pointer_version_line());
    KESTRAVON_TRY(plan, plan_project(config_, worktree_, baseline, records_, pending, accepted_,
                                     hashes_, history));
    planned_worktree_ = std::move(plan->worktree);
    if (!plan->actions.staged.empty()) {
        return stage(plan->actions, *git, uploaded_before);
    }
    return apply(plan->actions, baseline, std::move(*git), uploaded_before);
}

MappedSyncResultOf<void> Run::prepare_folders() const {
    for (const fs::path& folder : {folder_.path(), worktree_, incoming_, scratch_}) {
        KESTRAVON_TRY(ensure_private_folder(folder));
    }
    // Before anything looks at the worktree: an empty folder a killed copy left there would
    // make the Git engine refuse every run from now on.
    if (auto finished =
            CopyIntent::finish_leftovers(folder_.copies_file(), config_, worktree_, started_, ops_);
        !finished) {
        return std::unexpected(finished.error());
    }
    // What crashed runs left: the Git engine refuses hidden names in the worktree, so one
    // leftover temporary there would fail every run from now on.
    KESTRAVON_TRY(remove_leftover_temporaries(scratch_, scratch_, started_,
                                              OlderTemporaryForm::Ignored, SweepSubfolders::No));
    KESTRAVON_TRY(remove_leftover_temporaries(worktree_, worktree_, started_,
                                              OlderTemporaryForm::Included, SweepSubfolders::Yes));
    return WorktreeUndo::drop_leftovers(folder_.worktree_undo());
}

MappedSyncResultOf<DevelopmentSyncResult> Run::first_git_run() {
    KESTRAVON_TRY(saved_readme_.set_aside());
    auto git = git_.run();
    // Also after a failed run, so that the documents view shows the saved text again.
    auto readme = saved_readme_.bring_back();
    if (!git) {
        return std::unexpected(git.error());
    }
    if (!readme) {
        return std::unexpected(readme.error());
    }
    readme_return_ = *readme;
    if (readme_return_ == SavedReadmeReturn::BothChanged) {
        readme_conflicts_ = 1;
    }
    return git;
}

MappedSyncResultOf<MappedSyncResult> Run::stage(const ReconcileActions& actions,
                                                const DevelopmentSyncResult& git,
                                                std::uint64_t uploaded_before) const {
    KESTRAVON_TRY(staged, stage_incoming(incoming_, actions.staged));
    MappedSyncResult result;
    const auto local_deletions = static_cast<std::uint64_t>(
        std::count_if(actions.staged.begin(), actions.staged.end(), [](const StagedEntry& e) {
            return e.reason == StagingReason::LocalDeletionRequiresConfirmation;
        }));
    result.message = staged_message(uploaded_before, *staged + readme_conflicts_, local_deletions);
    result.review = change_review::build_change_review_with(
        actions.facts, change_review::StagedChanges::Yes, settings_.review_worker);
    result.commit = git.head_commit;
    result.uploaded = uploaded_before;
    result.staged = *staged;
    result.conflicts = actions.conflicts + readme_conflicts_;
    result.outcome = MappedSyncOutcome::IncomingStaged;
    return result;
}

}  // namespace detail

MappedSyncResultOf<MappedSyncResult> sync_mapped_workspace(
    const fs::path& data_root, const store::WorkspaceConfig& config,
    const support::SecretBuffer& access_token, const MappedSyncSettings& settings) {
    return detail::Run(data_root, config, access_token, settings, OneSidedDeletions::Stage)
        .execute();
}

MappedSyncResultOf<MappedSyncResult> accept_one_sided_changes(
    const fs::path& data_root, const store::WorkspaceConfig& config,
    const support::SecretBuffer& access_token, const MappedSyncSettings& settings) {
    return detail::Run(data_root, config, access_token, settings, OneSidedDeletions::Accept)
        .execute();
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
