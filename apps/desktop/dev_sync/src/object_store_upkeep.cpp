#include "kestravon/dev_sync/object_store_upkeep.h"
#include "kestravon/support/try.h"

#include <charconv>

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

SyncExpected<std::uint64_t> loose_object_count(const RunContext& run) {
    KESTRAVON_TRY(out, run.runner.success(git_args(run.worktree, {"count-objects", "-v"})));
    return parse_loose_object_count(out->stdout_bytes);
}

SyncExpected<bool> pack_loose_objects(const RunContext& run) {
    KESTRAVON_TRY(count, loose_object_count(run));
    if (*count < run.loose_object_threshold) {
        return false;
    }
    // "-n": no server information files, which the metadata checks do not expect.
    if (auto packed = run.runner.success(git_args(run.worktree, {"repack", "-d", "-n", "-q"}));
        !packed) {
        return std::unexpected(packed.error());
    }
    if (auto pruned = run.runner.success(git_args(run.worktree, {"prune", "--expire=2.weeks.ago"}));
        !pruned) {
        return std::unexpected(pruned.error());
    }
    return true;
}

}  // namespace kestravon::dev_sync
