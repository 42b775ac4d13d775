#include "kestravon/dev_sync/object_store_upkeep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {

SyncExpected<std::uint64_t> parse_loose_object_count(std::string_view output) {
    constexpr std::string_view key = "count: ";
    while (!output.empty()) {
        auto lf = output.find('\n');
        std::string_view line = output.substr(0, lf);
        output = lf == std::string_view::npos ? std::string_view{} : output.substr(lf + 1);
        if (!line.starts_with(key)) {
            continue;
        }
        std::string_view digits = trim_ascii(line.substr(key.size()));
        std::uint64_t count = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            break;
        }
        return count;
    }
    return fail(DevelopmentSyncErrorKind::GitInternalFailed);
}

namespace {

// The loose objects as "count-objects" counts them: the entries of "objects/<2 hex>" named by
// the other 38 hex digits of an id. Nothing when a folder cannot be read, and Git is asked.
std::optional<std::uint64_t> loose_objects_on_disk(const std::filesystem::path& worktree) {
    const std::filesystem::path objects = worktree / ".git" / "objects";
    constexpr std::string_view digits = "0123456789abcdef";
    std::uint64_t count = 0;
    for (char high : digits) {
        for (char low : digits) {
            const std::string fan{high, low};
            auto listing = support::DirectoryListing::open(objects / fan, support::FollowLinks::No);
            if (!listing) {
                if (listing.error().errno_value == ENOENT) {
                    continue;
                }
                return std::nullopt;
            }
            for (;;) {
                auto next = listing->next();
                if (!next) {
                    return std::nullopt;
                }
                if (!*next) {
                    break;
                }
                count += (*next)->size() == 38 &&
                                 support::is_hex_text(**next, support::HexLetters::LowerOnly)
                             ? 1U
                             : 0U;
            }
        }
    }
    return count;
}

// The bytes the loose objects take on disk, for the time their packing may take: a file that
// cannot be read counts nothing.
std::uint64_t loose_object_bytes(const std::filesystem::path& worktree) {
    const std::filesystem::path objects = worktree / ".git" / "objects";
    constexpr std::string_view digits = "0123456789abcdef";
    std::uint64_t bytes = 0;
    for (char high : digits) {
        for (char low : digits) {
            auto listing = support::DirectoryListing::open(objects / std::string{high, low},
                                                           support::FollowLinks::No);
            if (!listing) {
                continue;
            }
            for (auto next = listing->next(); next && *next; next = listing->next()) {
                struct stat st {};
                if (::fstatat(listing->fd(), (*next)->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode)) {
                    bytes += static_cast<std::uint64_t>(st.st_size);
                }
            }
        }
    }
    return bytes;
}

}  // namespace

SyncExpected<std::uint64_t> loose_object_count(const RunContext& run) {
    // Read from the object folders: every run asks this up to three times, always under the
    // worktree's lock.
    if (auto counted = loose_objects_on_disk(run.worktree)) {
        return *counted;
    }
    KESTRAVON_TRY(out, run.runner.success(git_args(run.worktree, {"count-objects", "-v"})));
    return parse_loose_object_count(out->stdout_bytes);
}

SyncExpected<bool> pack_loose_objects(const RunContext& run) {
    KESTRAVON_TRY(count, loose_object_count(run));
    if (*count < run.loose_object_threshold) {
        return false;
    }
    // "-n": no server information files, which the metadata checks do not expect. It reads,
    // compares and writes every loose object: given the time they take (git_runner.h).
    const auto limit =
        local_work_time_limit(run.runner.limits(), loose_object_bytes(run.worktree), *count);
    KESTRAVON_TRY(packed,
                  run.runner.run_with_input(git_args(run.worktree, {"repack", "-d", "-n", "-q"}),
                                            std::nullopt, limit));
    if (packed->truncated) {
        return fail(DevelopmentSyncErrorKind::GitInternalFailed);
    }
    if (packed->status != 0) {
        return fail(classify_git_failure(packed->stderr_bytes));
    }
    // Walks every reachable object to tell which loose ones are not: the same time.
    KESTRAVON_TRY(
        pruned, run.runner.run_with_input(git_args(run.worktree, {"prune", "--expire=2.weeks.ago"}),
                                          std::nullopt, limit));
    if (pruned->truncated) {
        return fail(DevelopmentSyncErrorKind::GitInternalFailed);
    }
    if (pruned->status != 0) {
        return fail(classify_git_failure(pruned->stderr_bytes));
    }
    return true;
}

}  // namespace kestravon::dev_sync
