#include "kestravon/dev_sync/worktree_staging.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "kestravon/support/directory.h"
#include "kestravon/support/process.h"
#include "kestravon/support/try.h"
#include "tree_validation_steps.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

struct StagingBatch {
    std::string input;  // the paths, each ended by a NUL
    std::size_t paths = 0;
    std::uint64_t bytes = 0;
};

// Only to size the batches and their limits: a path that is gone or not a regular file counts
// no bytes, and Git decides what it is.
std::uint64_t staged_size(int root, const std::string& path) {
    struct stat st {};
    if (root < 0 || ::fstatat(root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::vector<StagingBatch> batches_of(const RunContext& run, const std::vector<std::string>& paths) {
    const StagingLimits& limits = run.runner.limits();
    const std::size_t most_paths = std::max<std::size_t>(limits.batch_paths, 1);
    auto root = support::open_directory(run.worktree, support::FollowLinks::No);
    const int root_fd = root ? root->get() : -1;
    std::vector<StagingBatch> batches;
    for (const std::string& path : paths) {
        const std::uint64_t size = staged_size(root_fd, path);
        if (batches.empty() || batches.back().paths >= most_paths ||
            (batches.back().paths > 0 && batches.back().bytes + size > limits.batch_bytes)) {
            batches.emplace_back();
        }
        StagingBatch& batch = batches.back();
        batch.input += path;
        batch.input.push_back('\0');
        ++batch.paths;
        batch.bytes += size;
    }
    return batches;
}

void append_records(std::vector<std::string>& paths, std::string_view output) {
    for (std::string_view record : support::process::nul_records(output)) {
        paths.emplace_back(record);
    }
}

}  // namespace

SyncExpected<std::vector<std::string>> paths_to_stage(const RunContext& run) {
    const auto& wt = run.worktree;
    KESTRAVON_TRY(untracked, run.runner.success(git_args(
                                 wt, {"ls-files", "-z", "--others", "--exclude-standard"})));
    // Compared by their status alone, as the add itself first does: nothing is read here but a
    // file whose status cannot tell (changed in the same tick as the index).
    KESTRAVON_TRY(changed, run.runner.success(git_args(wt, {"diff-files", "--name-only", "-z"})));
    std::vector<std::string> paths;
    append_records(paths, untracked->stdout_bytes);
    append_records(paths, changed->stdout_bytes);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

SyncExpected<std::vector<std::string>> worktree_paths_to_stage(
    const std::filesystem::path& worktree, const ProgramLocation& programs) {
    const GitRunner runner = GitRunner::create(nullptr, programs);
    return paths_to_stage(RunContext{runner, worktree, std::string()});
}

SyncExpected<void> restore_index_entries(const std::filesystem::path& worktree,
                                         const ProgramLocation& programs,
                                         const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return {};
    }
    const GitRunner runner = GitRunner::create(nullptr, programs);
    std::string input;
    for (const std::string& path : paths) {
        input += path;
        input.push_back('\0');
    }
    // A reset of paths takes HEAD's entries, or none on a branch without a commit yet; a path
    // neither HEAD nor the index holds is passed over.
    KESTRAVON_TRY(out, runner.run_with_input(
                           git_args(worktree, {"--literal-pathspecs", "reset", "-q",
                                               "--pathspec-from-file=-", "--pathspec-file-nul"}),
                           input, local_work_time_limit(runner.limits(), 0, paths.size())));
    if (out->truncated) {
        return fail(K::GitInternalFailed);
    }
    if (out->status != 0) {
        return fail(classify_git_failure(out->stderr_bytes));
    }
    return {};
}

SyncExpected<void> stage_in_batches(const RunContext& run, bool into_pack) {
    KESTRAVON_TRY(paths, paths_to_stage(run));
    // "--remove" stages a file that is gone (and passes over one that never was staged), and
    // "--replace" lets a file take the place of a folder or the other way round, as the add does.
    const auto args =
        into_pack ? git_args(run.worktree, {"-c", "core.bigFileThreshold=1", "update-index",
                                            "--add", "--remove", "--replace", "-z", "--stdin"})
                  : git_args(run.worktree,
                             {"update-index", "--add", "--remove", "--replace", "-z", "--stdin"});
    for (const StagingBatch& batch : batches_of(run, *paths)) {
        KESTRAVON_TRY(
            out, run.runner.run_with_input(args, batch.input,
                                           staging_time_limit(run.runner.limits(), batch.bytes)));
        if (out->truncated) {
            return fail(K::GitInternalFailed);
        }
        if (out->status != 0) {
            return fail(classify_git_failure(out->stderr_bytes));
        }
    }
    return {};
}

}  // namespace kestravon::dev_sync
