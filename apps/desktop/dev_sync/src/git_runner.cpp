/*
 * Runs Git and Git LFS as child processes under a fixed environment and configuration and turns
 * what they report into DevelopmentSyncErrorKind values. GitRunner::create settles the LFS program
 * once; each later run goes through command, which builds program, environment and arguments, and
 * then execute, which applies the time limit and output caps. run_with_input and run_credential
 * hand back the exit status unjudged, while success and lfs_success turn a bad one into an error
 * kind by searching stderr for known phrases. Two pieces of state outlive a call: the
 * mutex-guarded tree map of a runner and the process-wide LFS probe answers.
 */
#include "kestravon/dev_sync/git_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "kestravon/dev_sync/credential_cache.h"
#include "kestravon/dev_sync/lfs_probe_cache.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

// Vertical tab is not counted. Both the LFS version parser and trim_ascii depend on this set.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Accepts one optional leading plus sign and then decimal digits only: "+7" gives 7, while "",
// "+", "++7", "-1" and a number too large for 64 bits give nullopt.
std::optional<std::uint64_t> parse_version_part(std::string_view part) {
    if (part.starts_with('+')) {
        part.remove_prefix(1);
    }
    if (part.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops quietly at the first non-digit, so the end pointer must be checked too;
    // without it "1-rc" would pass as 1.
    if (ec != std::errc() || end != part.data() + part.size()) {
        return std::nullopt;
    }
    return value;
}

// Runs "<program> version" once, in an empty environment, bounded by a short limit.
bool probe_git_lfs(const std::filesystem::path& program) {
    support::process::SpawnOptions options;
    options.program = program;
    options.arguments = {"version"};
    options.environment = std::vector<std::string>{};
    options.stdin_mode = support::process::Stdin::Null;
    options.stderr_mode = support::process::Output::Null;
    auto output = execute(options, std::nullopt, lfs_probe_time_limit);
    // A failed start, a timeout, a non-zero status and cut-off output all count as "not usable";
    // the reason is not kept.
    if (!output || output->status != 0 || output->truncated) {
        return false;
    }
    return git_lfs_version_acceptable(output->stdout_bytes);
}

// `amount` at `per_second` (at least 1), rounded up.
std::uint64_t seconds_for(std::uint64_t amount, std::uint64_t per_second) {
    // The floor of 1 prevents a division by zero when a configured rate is 0. Rounding up through
    // the remainder, not by adding rate - 1 first, cannot overflow: 5 bytes at 2 per second give 2
    // + 1 = 3 seconds.
    const std::uint64_t rate = std::max<std::uint64_t>(per_second, 1);
    return amount / rate + (amount % rate != 0 ? 1 : 0);
}

// Adds the extra seconds to the base, counting a negative base as 0. The extra is capped before
// the addition so that the unsigned sum cannot wrap, and the sum is then capped again.
std::chrono::seconds limit_of(std::chrono::seconds base, std::uint64_t extra) {
    const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 0));
    // Only kept from overflowing: no real command comes near (5 GiB at 128 KiB/s: 11 hours).
    constexpr std::uint64_t longest = std::numeric_limits<std::int32_t>::max();
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::min(from + std::min(extra, longest), longest)));
}

// Every runner of every run asks the same question; the answers are shared by the process.
bool git_lfs_usable_cached(const std::filesystem::path& program, std::chrono::seconds retry_after) {
    // A function-local static is initialised once even when several threads arrive together, and
    // lives until the process ends.
    static LfsProbeCache answers;
    return answers.usable(program, LfsProbeCache::Clock::now(), retry_after, probe_git_lfs);
}

}  // namespace

std::chrono::seconds staging_time_limit(const StagingLimits& limits, std::uint64_t bytes) {
    return limit_of(limits.base_limit, seconds_for(bytes, limits.slowest_bytes_per_second));
}

// The time for bytes and the time for entries are added, since many tiny files take long even when
// their total size is small. With a base of 60 s, 1000 bytes at 100 per second and 50 entries at
// 10 per second, the limit is 60 + 10 + 5 = 75 s.
std::chrono::seconds local_work_time_limit(const StagingLimits& limits, std::uint64_t bytes,
                                           std::uint64_t entries) {
    return limit_of(limits.base_limit, seconds_for(bytes, limits.slowest_bytes_per_second) +
                                           seconds_for(entries, limits.slowest_entries_per_second));
}

std::chrono::seconds upload_time_limit(const StagingLimits& limits, std::uint64_t bytes) {
    return limit_of(limits.base_limit, seconds_for(bytes, limits.slowest_upload_bytes_per_second));
}

// stat follows symbolic links, so a configured path that links to a regular file is accepted. An
// empty, missing or non-regular path falls back to a search of child_path, not of this process's
// own PATH.
std::optional<std::filesystem::path> choose_git_program(const std::filesystem::path& system_git,
                                                        std::string_view child_path) {
    struct stat st {};
    if (!system_git.empty() && ::stat(system_git.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return system_git;
    }
    return support::process::find_on_path("git", child_path);
}

bool git_lfs_version_acceptable(std::string_view output) {
    if (!domain::utf8::is_valid(output) || !output.starts_with("git-lfs/")) {
        return false;
    }
    // Eight is the length of "git-lfs/".
    output.remove_prefix(8);
    std::size_t start = 0;
    while (start < output.size() && is_ascii_space(output[start])) {
        ++start;
    }
    std::size_t end = start;
    // Only the first word is the version: "git-lfs/3.7.1 (more text)" leaves "3.7.1".
    while (end < output.size() && !is_ascii_space(output[end])) {
        ++end;
    }
    std::string_view word = output.substr(start, end - start);
    std::uint64_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        auto dot = word.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) {
            return false;
        }
        auto value = parse_version_part(word.substr(0, dot));
        if (!value) {
            return false;
        }
        parts[i] = *value;
        word = i < 2 ? word.substr(dot + 1) : std::string_view{};
    }
    auto [major, minor, patch] = parts;
    // The lowest accepted version is 3.7.1. Parts are compared as numbers, so 3.10.0 passes
    // although it would sort before 3.7.1 as text.
    return major > 3 || (major == 3 && (minor > 7 || (minor == 7 && patch >= 1)));
}

// Looks for git-lfs in the given folder, or beside the running executable when the folder is
// empty; PATH is never searched. The cheap file checks come first because the last step may start
// a process.
std::optional<std::filesystem::path> find_git_lfs(const std::filesystem::path& folder,
                                                  std::chrono::seconds retry_after) {
    std::filesystem::path base = folder;
    if (base.empty()) {
        auto exe_folder = support::process::executable_folder();
        if (!exe_folder) {
            return std::nullopt;
        }
        base = *exe_folder;
    }
    std::filesystem::path program = base / "git-lfs";
    if (!program.is_absolute()) {
        return std::nullopt;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link named git-lfs is refused here, unlike the
    // Git program in choose_git_program. One execute bit of any class is enough.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        return std::nullopt;
    }
    if (!git_lfs_usable_cached(program, retry_after)) {
        return std::nullopt;
    }
    return program;
}

// Maps a worktree and an object id to a tree. It is held through a shared pointer, so copies of a
// runner would use the same map, and the mutex must be held for every access.
struct GitRunner::ResolvedTrees {
    std::mutex mutex;
    std::map<std::pair<std::filesystem::path, std::string>, std::string> trees;
};

GitRunner GitRunner::create(const CredentialCacheGuard* cache, const ProgramLocation& location,
                            const StagingLimits& limits) {
    GitRunner runner;
    runner.limits_ = limits;
    runner.trees_ = std::make_shared<ResolvedTrees>();
    // The guard is borrowed, not owned: it must outlive the runner. Null is allowed and means that
    // no cache helper is configured and lfs_success asks for no approval.
    runner.cache_ = cache;
    runner.location_ = location;
    // Looked up once per runner. If nothing usable is found now, lfs_success keeps failing with
    // LfsUnavailable for this runner even if the program appears later.
    runner.git_lfs_ = find_git_lfs(location.program_folder, location.lfs_probe_retry_after);
    return runner;
}

std::optional<std::string> GitRunner::known_tree(const std::filesystem::path& worktree,
                                                 std::string_view object_id) const {
    std::lock_guard lock(trees_->mutex);
    // Ids are lowercased here and in remember_tree, so both spellings of a hex id reach one entry.
    // The worktree path is used as given: "/a/b" and "/a/./b" are separate keys.
    auto found = trees_->trees.find({worktree, support::ascii_lower(object_id)});
    if (found == trees_->trees.end()) {
        return std::nullopt;
    }
    return found->second;
}

void GitRunner::remember_tree(const std::filesystem::path& worktree, std::string_view object_id,
                              std::string tree) const {
    std::lock_guard lock(trees_->mutex);
    trees_->trees.insert_or_assign({worktree, support::ascii_lower(object_id)}, std::move(tree));
}

// Git finds its "lfs" subcommand as a git-lfs program on PATH, so the folder of the probed one
// goes ahead of the system folders. A folder that is not valid UTF-8 is left out.
std::string GitRunner::child_path() const {
    if (git_lfs_) {
        std::string folder = git_lfs_->parent_path().string();
        if (domain::utf8::is_valid(folder)) {
            return folder + ":/usr/bin:/bin";
        }
    }
    return "/usr/bin:/bin";
}

SyncExpected<support::process::SpawnOptions> GitRunner::command(
    std::span<const std::string> args) const {
    std::string path = child_path();
    auto program = choose_git_program(location_.system_git, path);
    if (!program) {
        return fail(K::GitUnavailable);
    }
    support::process::SpawnOptions options;
    options.program = *program;
    // This list is the whole environment of the child; nothing is inherited. LC_ALL=C keeps
    // messages in English, which the stderr classifiers need. System and user configuration are
    // shut out, and prompts are disabled so that a missing credential ends in an error instead of
    // a wait. The low-speed pair makes Git drop an HTTP transfer that stays under 1 byte per
    // second for 30 seconds.
    options.environment = std::vector<std::string>{
        "PATH=" + path,
        "LC_ALL=C",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
        "GIT_TERMINAL_PROMPT=0",
        "GIT_LFS_SKIP_SMUDGE=1",
        "GCM_INTERACTIVE=Never",
        "GIT_HTTP_LOW_SPEED_LIMIT=1",
        "GIT_HTTP_LOW_SPEED_TIME=30",
    };
    // The repository's own configuration is still read, and -c outranks it. Empty values for
    // credential.helper and http.extraHeader clear the entries gathered so far. With redirects
    // off, a renamed repository shows up as an HTTP 3xx error, which classify_git_failure maps to
    // RepositoryMoved.
    static constexpr std::string_view fixed[] = {
        "credential.helper=",         "credential.useHttpPath=true", "core.askPass=",
        "core.hooksPath=/dev/null",   "commit.gpgSign=false",        "tag.gpgSign=false",
        "http.followRedirects=false", "http.extraHeader=",
    };
    for (std::string_view option : fixed) {
        options.arguments.emplace_back("-c");
        options.arguments.emplace_back(option);
    }
    // Automatic gc and maintenance could start inside a fetch or merge and leave lock files
    // behind that the metadata checks of the next run refuse.
    for (std::string_view option : {"gc.auto=0", "maintenance.auto=false"}) {
        options.arguments.emplace_back("-c");
        options.arguments.emplace_back(option);
    }
    // Must come after the empty credential.helper above: that one resets the list, so in the
    // reverse order it would remove this helper as well.
    if (cache_ != nullptr) {
        options.arguments.emplace_back("-c");
        options.arguments.push_back("credential.helper=" + cache_->cache_helper());
    }
    // The caller's arguments go last because Git takes -c only before the subcommand. The -C that
    // git_args puts in front is a global option too, so it fits here.
    options.arguments.insert(options.arguments.end(), args.begin(), args.end());
    return options;
}

// A non-zero exit is not an error here: the caller gets the GitOutput and must look at status and
// truncated itself.
SyncExpected<GitOutput> GitRunner::run_with_input(std::span<const std::string> args,
                                                  std::optional<std::string_view> input,
                                                  std::chrono::seconds limit) const {
    KESTRAVON_TRY(cmd, command(args));
    return execute(*cmd, input, limit);
}

SyncExpected<GitOutput> GitRunner::run_credential(std::string_view a, std::string_view b,
                                                  std::string_view input) const {
    std::string args[] = {std::string(a), std::string(b)};
    return run_with_input(args, input, credential_time_limit);
}

SyncExpected<GitOutput> GitRunner::success(std::span<const std::string> args) const {
    KESTRAVON_TRY(out, run_with_input(args, std::nullopt, git_time_limit));
    // Checked before the status, because cut-off output can be used neither as a result nor for
    // classifying the failure.
    if (out->truncated) {
        return fail(K::GitInternalFailed);
    }
    if (out->status != 0) {
        return fail(classify_git_failure(out->stderr_bytes));
    }
    // Git can exit with 0 although it reported a worktree file it could not write, so stderr is
    // searched even after a clean exit.
    if (auto unwritten = unwritten_worktree_file(out->stderr_bytes)) {
        return fail(*unwritten);
    }
    return out;
}

// Runs "git -C dir lfs a b c". With a cache guard, its approval has to succeed before the command
// starts; otherwise its error is returned and nothing runs.
SyncExpected<GitOutput> GitRunner::lfs_success(const std::filesystem::path& dir, std::string_view a,
                                               std::string_view b, std::string_view c,
                                               std::chrono::seconds limit) const {
    if (!git_lfs_) {
        return fail(K::LfsUnavailable);
    }
    if (cache_ != nullptr) {
        KESTRAVON_TRY(cache_->approve());
    }
    KESTRAVON_TRY(out, run_with_input(git_args(dir, {"lfs", a, b, c}), std::nullopt, limit));
    if (out->truncated) {
        return fail(K::GitInternalFailed);
    }
    if (out->status != 0) {
        return fail(classify_lfs_failure(out->stderr_bytes));
    }
    return out;
}

std::vector<std::string> git_args(const std::filesystem::path& dir,
                                  std::initializer_list<std::string_view> texts) {
    std::vector<std::string> args;
    args.reserve(texts.size() + 2);
    args.emplace_back("-C");
    args.push_back(dir.native());
    for (std::string_view t : texts) {
        args.emplace_back(t);
    }
    return args;
}

std::vector<std::string> git_args_slice(const std::filesystem::path& dir,
                                        std::span<const std::string> texts) {
    std::vector<std::string> args;
    args.reserve(texts.size() + 2);
    args.emplace_back("-C");
    args.push_back(dir.native());
    args.insert(args.end(), texts.begin(), texts.end());
    return args;
}

// Strips the end only; leading whitespace stays. The result points into the caller's bytes and
// must not outlive them.
std::string_view trim_ascii(std::string_view bytes) {
    while (!bytes.empty() && is_ascii_space(bytes.back())) {
        bytes.remove_suffix(1);
    }
    return bytes;
}

SyncExpected<GitOutput> execute(const support::process::SpawnOptions& command,
                                std::optional<std::string_view> input, std::chrono::seconds limit) {
    support::process::SpawnOptions options = command;
    options.stderr_mode = support::process::Output::Pipe;
    // Git starts helpers of its own; a separate process group lets them be signalled together with
    // it, apart from this process.
    options.group = support::process::Group::OwnGroup;
    support::process::CaptureOptions capture;
    capture.input = input;
    capture.stdout_cap = output_cap;
    capture.stderr_cap = output_cap;
    capture.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    capture.output_grace = std::chrono::duration_cast<std::chrono::milliseconds>(reader_grace);
    auto run = support::process::run_captured(std::move(options), capture);
    if (!run) {
        switch (run.error().failure) {
            case support::process::CaptureFailure::Spawn:
                return fail(K::GitUnavailable);
            case support::process::CaptureFailure::TimedOut:
                return fail(K::ProcessTimedOut);
            case support::process::CaptureFailure::Reader:
            case support::process::CaptureFailure::Input:
            // These leave the output incomplete or the input undelivered, so they share the
            // general error below.
            case support::process::CaptureFailure::OutputUnfinished:
                break;
        }
        return fail(K::GitInternalFailed);
    }
    const support::process::ExitStatus& ended = run->status;
    // Neither an exit code nor a signal: the end of the child could not be queried (another
    // reaper took it, or SIGCHLD is ignored), so nothing is known about how it ended.
    if (!ended.known()) {
        return fail(K::GitInternalFailed);
    }
    GitOutput result;
    // Uses the layout of a POSIX wait status: the exit code sits in the high byte, a signal number
    // in the low seven bits. Exit 1 becomes 256 and signal 9 stays 9, so 0 means a clean exit and
    // nothing else. Compare with a shifted value, not with the plain exit code.
    result.status = ended.exited ? (ended.code & 0xff) << 8 : (ended.signal & 0x7f);
    result.truncated = run->truncated;
    result.stdout_bytes = std::move(run->stdout_bytes);
    result.stderr_bytes = std::move(run->stderr_bytes);
    return result;
}

// Takes full 40-digit SHA-1 ids only; abbreviated ids and 64-digit SHA-256 ids are refused.
bool is_object_id(std::string_view text) {
    return text.size() == 40 && support::is_hex_text(text);
}

DevelopmentSyncErrorKind classify_git_failure(std::string_view stderr_bytes) {
    // Replacing invalid UTF-8 cannot create or break an ASCII needle, so the bytes are
    // searched directly.
    std::string text = support::ascii_lower(stderr_bytes);
    // A row matches when its text is there and, when it names one, its context as well.
    struct Row {
        // Has to be written in lower case, as does the context, because the searched text has been
        // lowercased.
        std::string_view needle;
        K kind;
        std::string_view context = {};
    };
    // What receive-pack says of a ref it could not update because another push moved it while
    // this one was received: the other device won the race, which the next attempt meets as a
    // remote that changed. Only beside a rejected ref: Git says "cannot lock ref" of a local
    // ref as well.
    constexpr std::string_view rejected = "[remote rejected]";
    // A full disk comes first: what it makes Git say next about the transfer is only its echo.
    static constexpr Row table[] = {
        {"no space left on device", K::LocalDiskFull},
        {"out of diskspace", K::LocalDiskFull},
        {"disk quota exceeded", K::LocalDiskFull},
        {"failed to update ref", K::RemoteChanged, rejected},
        {"cannot lock ref", K::RemoteChanged, rejected},
        {"incorrect old value", K::RemoteChanged, rejected},
        // GitHub's 403 for an archived repository: no sign-in can lift it.
        {"this repository was archived", K::RepositoryReadOnly},
        {"authentication failed", K::ReauthorizationRequired},
        {"could not read username", K::ReauthorizationRequired},
        // A token GitHub refuses is told by the 401 above; this answer, given to a working one,
        // means the repository is gone or out of its reach.
        {"repository not found", K::RepositoryNotFound},
        {"requested url returned error: 401", K::ReauthorizationRequired},
        {"requested url returned error: 403", K::ReauthorizationRequired},
        // GitHub's answer under the old name of a renamed or transferred repository.
        {"requested url returned error: 301", K::RepositoryMoved},
        {"requested url returned error: 302", K::RepositoryMoved},
        {"requested url returned error: 307", K::RepositoryMoved},
        {"requested url returned error: 308", K::RepositoryMoved},
        {"could not resolve host", K::NetworkUnavailable},
        {"failed to connect", K::NetworkUnavailable},
        {"network is unreachable", K::NetworkUnavailable},
    };
    // The first matching row wins, so order is meaning: an archived repository's message that also
    // carries "error: 403" gives RepositoryReadOnly, since that row stands above the 403 one. The
    // context may appear anywhere in the text, not just on the needle's line.
    for (const Row& row : table) {
        if (text.find(row.needle) != std::string::npos &&
            (row.context.empty() || text.find(row.context) != std::string::npos)) {
            return row.kind;
        }
    }
    return K::GitTransportFailed;
}

std::optional<DevelopmentSyncErrorKind> unwritten_worktree_file(std::string_view stderr_bytes) {
    const std::string text = support::ascii_lower(stderr_bytes);
    const bool unwritten = text.find("error: unable to write file ") != std::string::npos;
    const bool uncreated = text.find("error: unable to create file ") != std::string::npos;
    if (!unwritten && !uncreated) {
        return std::nullopt;
    }
    // A failed write counts as a full disk whatever cause is given. A failed create does so only
    // if the text names a disk cause: "unable to create file x: No space left on device" gives
    // LocalDiskFull, while "Permission denied" gives WorkspaceStateUnsafe.
    if (unwritten || classify_git_failure(stderr_bytes) == K::LocalDiskFull) {
        return K::LocalDiskFull;
    }
    return K::WorkspaceStateUnsafe;
}

DevelopmentSyncErrorKind classify_lfs_failure(std::string_view stderr_bytes) {
    // The Git table goes first, so "disk quota exceeded" is reported as LocalDiskFull before the
    // broader "quota" below can claim it for LFS. Only its fallback value, GitTransportFailed,
    // lets the LFS phrases be tried.
    K git = classify_git_failure(stderr_bytes);
    if (git != K::GitTransportFailed) {
        return git;
    }
    std::string text = support::ascii_lower(stderr_bytes);
    static constexpr std::string_view needles[] = {
        "file size limit",
        "lfs bandwidth",
        "lfs storage",
        "quota",
        "repository or object not found",
    };
    for (std::string_view needle : needles) {
        if (text.find(needle) != std::string::npos) {
            return K::LfsUnavailable;
        }
    }
    return K::GitTransportFailed;
}

}  // namespace kestravon::dev_sync
