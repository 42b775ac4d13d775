// GitRunner: the one way the engine runs `git` (and, through its "lfs" command, `git-lfs`).
//
// Every child gets a cleared environment with a fixed PATH, the engine's fixed "-c" options,
// both output streams read by their own thread with at most 2 MiB kept (the rest is drained
// and dropped, and `truncated` says so), a hard time limit, and a process group of its own so
// that a time-out kills everything it started. After a child has been reaped only its group is
// ever signalled, never the bare pid, which may already name another process.
//
// Which `git-lfs` is usable is decided by a "version" probe with a short time limit, once per
// process for a usable program and again after a minute for a refused one; a missing, linked,
// non-executable, failing, slow or too old program leaves the runner without large-file
// support, and only work that needs it refuses.
//
// A runner is used by one thread at a time; it holds a borrowed pointer to the run's
// credential cache, which must outlive it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/dev_sync/lfs_probe_cache.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/support/process.h"

namespace kestravon::dev_sync {

class CredentialCacheGuard;

inline constexpr std::chrono::seconds git_time_limit{90};
inline constexpr std::chrono::seconds lfs_time_limit{900};
inline constexpr std::chrono::seconds credential_time_limit{5};
inline constexpr std::chrono::seconds lfs_probe_time_limit{10};
inline constexpr std::chrono::seconds reader_grace{5};
inline constexpr std::size_t output_cap = 2 * 1024 * 1024;

// The batches of a snapshot's staging, and the time limits of the Git work whose length grows
// with the data, all in one place. Such a command is given `base_limit` (the ordinary limit) plus
// what it handles at the slowest rates below: a large project takes as long as it must, and a
// command that makes no progress is still cut off.
// - Staging (worktree_staging.h): batches of at most `batch_paths` paths and `batch_bytes` bytes
//   (a larger file alone), each given its bytes at `slowest_bytes_per_second`. Two cores of a
//   machine busy far beyond them staged 1,000 files of 20 kB in 24 to 40 s: a batch of half that
//   stays at a fifth of its limit there.
// - Local work over a tree, the index or the object store (the tree check's search of every
//   blob, the packing of loose objects, the index written as trees): its bytes at the same rate,
//   plus its entries at `slowest_entries_per_second`, for the cost of each entry whatever its
//   size (10,000 entries: 50 s more; an idle machine writes their trees in a tenth of a second).
// - A push, and an upload of large files: the bytes sent at `slowest_upload_bytes_per_second`,
//   a 1 Mbit/s uplink, eight times below the local rate, so that it also covers the packing that
//   precedes the sending (200 MB: 27 min). A transfer that stalls is ended long before, by the
//   HTTP low-speed rule of the runner's environment.
struct StagingLimits {
    std::size_t batch_paths = 500;
    std::uint64_t batch_bytes = 32ULL * 1024 * 1024;
    std::chrono::seconds base_limit = git_time_limit;
    std::uint64_t slowest_bytes_per_second = 1024 * 1024;
    std::uint64_t slowest_entries_per_second = 200;
    std::uint64_t slowest_upload_bytes_per_second = 128 * 1024;
};

// The time a staging batch of `bytes` may take: the base limit plus those bytes at the slowest
// local rate, so that one file too large for a batch of its own still fits.
[[nodiscard]] std::chrono::seconds staging_time_limit(const StagingLimits& limits,
                                                      std::uint64_t bytes);
// The time of local work over `entries` entries of `bytes` bytes.
[[nodiscard]] std::chrono::seconds local_work_time_limit(const StagingLimits& limits,
                                                         std::uint64_t bytes,
                                                         std::uint64_t entries);
// The time of sending `bytes` (a push, or an upload of large files).
[[nodiscard]] std::chrono::seconds upload_time_limit(const StagingLimits& limits,
                                                     std::uint64_t bytes);

struct GitOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    // Raw wait status: 0 for exit code 0; low 7 bits the ending signal; bits 8-15 the exit code.
    int status = 0;
    bool truncated = false;

    [[nodiscard]] bool exited() const { return (status & 0x7f) == 0; }
    [[nodiscard]] int exit_code() const { return (status >> 8) & 0xff; }
};

// Where the engine looks for its programs.
struct ProgramLocation {
    // The folder that must hold `git-lfs`; empty means the running executable's own folder.
    std::filesystem::path program_folder;
    // The system's git; used when it is a regular file, else "git" is searched in the
    // child's PATH.
    std::filesystem::path system_git = "/usr/bin/git";
    // How long a refused git-lfs stays refused before it is probed again.
    std::chrono::seconds lfs_probe_retry_after = lfs_probe_retry_interval;
};

// "/usr/bin/git" when it is a regular file (links followed), else "git" searched in
// `child_path` only (never the parent's PATH). Nothing when neither exists.
[[nodiscard]] std::optional<std::filesystem::path> choose_git_program(
    const std::filesystem::path& system_git, std::string_view child_path);

// Parses the standard output of "git-lfs version"; true when it names 3.7.1 or later.
[[nodiscard]] bool git_lfs_version_acceptable(std::string_view version_output);

// The usable git-lfs in `folder` (empty: the executable's folder). A usable program is probed
// once per process; a refused one again once `retry_after` has passed.
[[nodiscard]] std::optional<std::filesystem::path> find_git_lfs(
    const std::filesystem::path& folder,
    std::chrono::seconds retry_after = lfs_probe_retry_interval);

class GitRunner {
  public:
    // GitRunner::new of the engine: never fails; problems with git-lfs only leave it absent.
    [[nodiscard]] static GitRunner create(const CredentialCacheGuard* cache,
                                          const ProgramLocation& location,
                                          const StagingLimits& limits = {});

    [[nodiscard]] const std::optional<std::filesystem::path>& git_lfs() const { return git_lfs_; }
    [[nodiscard]] const CredentialCacheGuard* credential_cache() const { return cache_; }
    [[nodiscard]] const ProgramLocation& location() const { return location_; }
    // The limits of the work that grows with the data, for the commands that do such work.
    [[nodiscard]] const StagingLimits& limits() const { return limits_; }

    // The PATH given to every child.
    [[nodiscard]] std::string child_path() const;
    // The complete command (program, environment, fixed options, then `args`); GitUnavailable
    // when no git program can be found.
    [[nodiscard]] SyncExpected<support::process::SpawnOptions> command(
        std::span<const std::string> args) const;

    // Runs and returns whatever the child left; the exit status is not judged here.
    [[nodiscard]] SyncExpected<GitOutput> run_with_input(std::span<const std::string> args,
                                                         std::optional<std::string_view> input,
                                                         std::chrono::seconds limit) const;
    // The two-argument form for "credential" commands, always with their 5 s limit.
    [[nodiscard]] SyncExpected<GitOutput> run_credential(std::string_view a, std::string_view b,
                                                         std::string_view input) const;
    // 90 s, no input; truncation is GitInternalFailed, a non-zero status classify_git_failure.
    // So is a zero status whose standard error reports a worktree file Git could not write
    // (unwritten_worktree_file): Git then carries on, and the file is missing.
    [[nodiscard]] SyncExpected<GitOutput> success(std::span<const std::string> args) const;
    // "-C" dir "lfs" a b c within `limit` (900 s unless the work needs more); LfsUnavailable
    // without git-lfs; approves first.
    [[nodiscard]] SyncExpected<GitOutput> lfs_success(
        const std::filesystem::path& dir, std::string_view a, std::string_view b,
        std::string_view c, std::chrono::seconds limit = lfs_time_limit) const;

    // The tree of the object named by a full object id in `worktree`, when this runner (or a
    // copy of it) has already asked Git: an object's content, and with it its tree, cannot
    // change, so the answer is asked for once.
    [[nodiscard]] std::optional<std::string> known_tree(const std::filesystem::path& worktree,
                                                        std::string_view object_id) const;
    void remember_tree(const std::filesystem::path& worktree, std::string_view object_id,
                       std::string tree) const;

  private:
    struct ResolvedTrees;

    GitRunner() = default;
    std::shared_ptr<ResolvedTrees> trees_;
    const CredentialCacheGuard* cache_ = nullptr;
    std::optional<std::filesystem::path> git_lfs_;
    ProgramLocation location_;
    StagingLimits limits_;
};

// "-C" <dir> followed by the texts.
[[nodiscard]] std::vector<std::string> git_args(const std::filesystem::path& dir,
                                                std::initializer_list<std::string_view> texts);
[[nodiscard]] std::vector<std::string> git_args_slice(const std::filesystem::path& dir,
                                                      std::span<const std::string> texts);

// Without trailing space, tab, line feed, form feed and carriage return (not vertical tab).
[[nodiscard]] std::string_view trim_ascii(std::string_view bytes);

// Runs a prepared command: both streams read on their own threads, the input written, and the
// child waited for up to `limit`. A reader that cannot start is GitInternalFailed.
[[nodiscard]] SyncExpected<GitOutput> execute(const support::process::SpawnOptions& command,
                                              std::optional<std::string_view> input,
                                              std::chrono::seconds limit);

// The failure Git's standard error names, by the first text it holds (letters in any case): a
// full local disk ("no space left on device", "disk quota exceeded"), a pushed ref the host
// rejected because another push moved it meanwhile ("[remote rejected] ... (failed to update
// ref)", "cannot lock ref ... is at X but expected Y": RemoteChanged), an archived repository, a
// refused credential, a repository Git is told is not found, a redirect (the repository moved),
// an unreachable host; GitTransportFailed for anything else. The
// LFS form then also knows the storage and bandwidth limits of the host.
[[nodiscard]] DevelopmentSyncErrorKind classify_git_failure(std::string_view stderr_bytes);
// A checkout, reset or merge that could not write a worktree file still ends with status 0,
// saying only "error: unable to write file <path>" (or "unable to create file <path>: <why>").
// The failure that makes of it: a full disk when the text says so, or when Git gives no reason
// (the file system took the file but refused its bytes); a file it could not create for
// another reason is the worktree's state. Nothing when no such line is there.
[[nodiscard]] std::optional<DevelopmentSyncErrorKind> unwritten_worktree_file(
    std::string_view stderr_bytes);
[[nodiscard]] DevelopmentSyncErrorKind classify_lfs_failure(std::string_view stderr_bytes);

// Exactly 40 hexadecimal digits, either case.
[[nodiscard]] bool is_object_id(std::string_view text);

}  // namespace kestravon::dev_sync
