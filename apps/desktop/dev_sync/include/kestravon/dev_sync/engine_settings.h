// What one run of the engine is configured with: every GitHub address (production values by
// default; tests point them at loopback fixtures) and where the programs are found.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "kestravon/dev_sync/git_runner.h"
#include "kestravon/github_settings/github_settings.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::dev_sync {

class CredentialSession;
class InspectionMemo;

// The two moments at which an older worktree's converted files (worktree_git_files.h) are told:
// just before they are written again as the repository holds them, and once they are.
enum class CheckoutAgainStage { Before, After };

struct WorktreeFileDigest {
    std::string path;    // in the worktree, "/"-separated
    std::string sha256;  // of the file's bytes at that moment
};

// Told the files at both moments, so that what the worktree held can be recorded before it
// changes. A false answer Before ends the run with WorkspaceStateUnsafe and nothing written
// again; After, with the files written again.
using CheckoutAgainObserver =
    std::function<bool(CheckoutAgainStage stage, std::span<const WorktreeFileDigest> files)>;

// Git's own default for its automatic gc.
inline constexpr std::uint64_t default_loose_object_threshold = 6700;

struct EngineSettings {
    github_settings::GitHubSettings github = github_settings::GitHubSettings::production();
    ProgramLocation programs;
    // Loose objects from which the object store is packed, before a push and at the end of a
    // successful run.
    std::uint64_t loose_object_threshold = default_loose_object_threshold;
    // The batches of a snapshot's staging and the time limits of the Git work that grows with
    // the data (git_runner.h).
    StagingLimits staging{};
    // Kept by a caller whose several runs walk one worktree (none: each run keeps its own).
    InspectionMemo* inspection_memo = nullptr;
    // Kept by a caller whose several runs fetch and push for one repository with one token
    // (none: each run starts and tears down its own credential cache).
    CredentialSession* credential_session = nullptr;
    // Told about converted files written again (none: nobody keeps a record of them).
    CheckoutAgainObserver checkout_again{};
    // The renaming of the run folder's owner lock and the removals of the run folder go through
    // it (the system's when none); tests stop a run there.
    support::FileOps* run_folder_ops = nullptr;
};

// The runner, worktree and pointer line that every step of one run shares.
struct RunContext {
    const GitRunner& runner;
    std::filesystem::path worktree;
    std::string lfs_version_line;
    std::uint64_t loose_object_threshold = default_loose_object_threshold;
    // Shared by the run's walks of the worktree; none means every walk reads every file.
    InspectionMemo* inspection_memo = nullptr;
};

}  // namespace kestravon::dev_sync
