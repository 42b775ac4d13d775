#include "kestravon/dev_sync/local_changes.h"

#include <algorithm>
#include <string_view>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

std::uint64_t count_nul_fields(std::string_view bytes) {
    return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\0'));
}

// The answer of "status --porcelain=v1 -z --untracked-files=all --ignored": whether it names
// an ignored file, and how many NUL-ended fields the rest holds (a rename or copy names its
// origin in a field of its own), which is what the same status without "--ignored" counts.
struct StatusWithIgnored {
    bool ignored = false;
    std::uint64_t fields = 0;
};

SyncExpected<StatusWithIgnored> parse_status_with_ignored(std::string_view bytes) {
    StatusWithIgnored parsed;
    while (!bytes.empty()) {
        const auto nul = bytes.find('\0');
        if (nul == std::string_view::npos || nul < 4 || bytes[2] != ' ') {
            return fail(K::GitInternalFailed);
        }
        const char x = bytes[0];
        const char y = bytes[1];
        bytes.remove_prefix(nul + 1);
        if (x == '!') {
            parsed.ignored = true;
            continue;
        }
        ++parsed.fields;
        if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
            const auto origin = bytes.find('\0');
            if (origin == std::string_view::npos) {
                return fail(K::GitInternalFailed);
            }
            bytes.remove_prefix(origin + 1);
            ++parsed.fields;
        }
    }
    return parsed;
}

}  // namespace

SyncExpected<std::uint64_t> local_change_count_refusing_nothing(const RunContext& run) {
    KESTRAVON_TRY(out, run.runner.success(git_args(run.worktree, {"status", "--porcelain=v1", "-z",
                                                                  "--untracked-files=all"})));
    return count_nul_fields(out->stdout_bytes);
}

SyncExpected<std::uint64_t> local_change_count_refusing_ignored(const RunContext& run) {
    // One status answers both questions: the ignored files that "ls-files --others --ignored
    // --exclude-standard" lists are the ones it marks "!!" (the same standard exclusions, each
    // file of an ignored folder on its own with "--untracked-files=all").
    KESTRAVON_TRY(
        out, run.runner.success(git_args(run.worktree, {"status", "--porcelain=v1", "-z",
                                                        "--untracked-files=all", "--ignored"})));
    KESTRAVON_TRY(parsed, parse_status_with_ignored(out->stdout_bytes));
    if (parsed->ignored) {
        return fail(K::UnsafeFile);
    }
    return parsed->fields;
}

SyncExpected<std::uint64_t> local_change_count_refusing_unsafe_files(const RunContext& run) {
    // Counted before the walk rather than after it: the walk only reads, and the ignored files
    // are refused first as before.
    KESTRAVON_TRY(changes, local_change_count_refusing_ignored(run));
    KESTRAVON_TRY(inspect_files(run.worktree, run.lfs_version_line, PointerText::Refused,
                                run.inspection_memo));
    return changes;
}

SyncExpected<void> ensure_no_ignored_files(const RunContext& run) {
    KESTRAVON_TRY(
        out, run.runner.success(git_args(
                 run.worktree, {"ls-files", "--others", "--ignored", "--exclude-standard", "-z"})));
    if (!out->stdout_bytes.empty()) {
        return fail(K::UnsafeFile);
    }
    return {};
}

}  // namespace kestravon::dev_sync
