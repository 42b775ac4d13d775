#include "kestravon/mapped_sync/run.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/managed_documents/managed_documents.h"
#include "kestravon/mapped_sync/apply.h"
#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/mapped_sync/binary_versions.h"
#include "kestravon/mapped_sync/plan.h"
#include "kestravon/mapped_sync/staging.h"
#include "kestravon/support/directory.h"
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

class Run {
  public:
    Run(const fs::path& data_root, const store::WorkspaceConfig& config,
        const support::SecretBuffer& token, const MappedSyncSettings& settings,
        OneSidedDeletions deletions)
        : config_(config),
          token_(token),
          settings_(settings),
          deletions_(deletions),
          folder_(data_root, config.workspace_id),
          worktree_(folder_.repo()),
          incoming_(folder_.incoming()),
          baseline_file_(folder_.baseline_file()) {}

    MappedSyncResultOf<MappedSyncResult> execute() {
        for (const fs::path& folder : {folder_.path(), worktree_, incoming_}) {
            if (auto ok = ensure_private_folder(folder); !ok) {
                return std::unexpected(ok.error());
            }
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

        auto git = git_run(std::nullopt);
        if (!git) {
            return std::unexpected(git.error());
        }
        auto written =
            managed_documents::ensure_project_harness(config_, worktree_, settings_.engine.github);
        if (!written) {
            return std::unexpected(from_managed_documents(written.error()));
        }
        if (*written != 0) {
            git = git_run(std::nullopt);
            if (!git) {
                return std::unexpected(git.error());
            }
        }
        const std::uint64_t uploaded_before = git->uploaded_files;

        ReconcileActions actions;
        for (const store::WorkspaceMapping& mapping : config_.mappings) {
            if (auto planned = plan(mapping, *baseline, actions); !planned) {
                return std::unexpected(planned.error());
            }
        }

        if (!actions.staged.empty()) {
            return stage(actions, *git, uploaded_before);
        }
        return apply(actions, std::move(*git), uploaded_before);
    }

  private:
    MappedSyncResultOf<DevelopmentSyncResult> git_run(
        const std::optional<std::string>& commit_message) const {
        auto result = dev_sync::sync_workspace_at_with_commit_message(
            config_, worktree_, token_, commit_message, settings_.engine);
        if (!result) {
            return std::unexpected(MappedSyncError(MappedSyncError::Git{result.error()}));
        }
        return std::move(*result);
    }

    MappedSyncResultOf<void> plan(const store::WorkspaceMapping& mapping, const Baseline& baseline,
                                  ReconcileActions& actions) const {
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
        BaselineEntries entries;
        if (auto found = baseline.mappings.find(mapping.id); found != baseline.mappings.end()) {
            entries = found->second;
        }
        return plan_mapping(mapping, *remote_root, entries, *local, *remote, actions, accepted_);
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
        result.message = staged_message(uploaded_before, *staged, local_deletions);
        result.review = change_review::build_change_review_with(
            actions.facts, change_review::StagedChanges::Yes, settings_.review_worker);
        result.commit = git.head_commit;
        result.uploaded = uploaded_before;
        result.staged = *staged;
        result.conflicts = actions.conflicts;
        result.outcome = MappedSyncOutcome::IncomingStaged;
        return result;
    }

    MappedSyncResultOf<MappedSyncResult> apply(const ReconcileActions& actions,
                                               DevelopmentSyncResult git,
                                               std::uint64_t uploaded_before) const {
        // Built before the first file is touched, so that the review worker reads every changed
        // file as it stood when the plan was made.
        auto review = change_review::build_change_review_with(
            actions.facts, change_review::StagedChanges::No, settings_.review_worker);

        // Removals go first on each side: a file replaced by a folder of its name (or the
        // reverse), or a name whose letter case changed, needs the old entry gone before the
        // copy can take its place.
        detail::WorktreeUndo worktree_steps(worktree_, folder_.path() / "worktree-undo");
        for (const Removal& removal : actions.remote_removals) {
            if (auto ok = worktree_steps.remove(removal); !ok) {
                return std::unexpected(ok.error());
            }
        }
        for (const Upload& upload : actions.uploads) {
            if (auto ok = worktree_steps.upload(upload); !ok) {
                return std::unexpected(ok.error());
            }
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
        for (const Removal& removal : actions.local_removals) {
            if (auto ok = remove_file_under_root(removal.file, removal.root); !ok) {
                return std::unexpected(ok.error());
            }
        }
        for (const Download& download : actions.downloads) {
            if (auto ok = copy_file_atomic_under_root(download.source, download.destination,
                                                      download.root);
                !ok) {
                return std::unexpected(ok.error());
            }
        }

        const std::uint64_t up = actions.uploads.size() + actions.remote_removals.size();
        const std::uint64_t uploaded = uploaded_before + up;
        const std::uint64_t downloaded = actions.downloads.size() + actions.local_removals.size();

        if (up > 0) {
            std::optional<std::string> message;
            if (review) {
                message = review->git_commit_message();
            }
            auto last = git_run(message);
            if (!last) {
                // Left in place, copies the Git engine refused would make it refuse every
                // later run too, even once the user has removed their source.
                worktree_steps.undo();
                return std::unexpected(last.error());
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

        Baseline next;
        next.version = kBaselineVersion;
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
        if (auto saved = save_baseline(baseline_file_, next); !saved) {
            return std::unexpected(saved.error());
        }
        if (auto cleared = clear_staged_incoming(incoming_); !cleared) {
            return std::unexpected(cleared.error());
        }

        MappedSyncResult result;
        result.message = applied_message(uploaded, downloaded, config_.mappings.size());
        result.commit = git.head_commit;
        result.review = std::move(review);
        result.uploaded = uploaded;
        result.downloaded = downloaded;
        result.outcome = applied_outcome(uploaded, downloaded);
        return result;
    }

    static std::unexpected<MappedSyncError> remote_changed() {
        return std::unexpected(MappedSyncError(MappedSyncError::Git{
            dev_sync::DevelopmentSyncError(dev_sync::DevelopmentSyncErrorKind::RemoteChanged)}));
    }

    const store::WorkspaceConfig& config_;
    const support::SecretBuffer& token_;
    const MappedSyncSettings& settings_;
    OneSidedDeletions deletions_;
    AcceptedDeletions accepted_;  // empty in an ordinary run
    data_root::ProjectFolder folder_;
    fs::path worktree_;
    fs::path incoming_;
    fs::path baseline_file_;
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
