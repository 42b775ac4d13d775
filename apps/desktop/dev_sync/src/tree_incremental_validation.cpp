// The verdict of a tree derived from the verdict of an earlier tree without pointers: only the
// entries that the diff between the two names are held to the rules, their sizes asked in one
// batch, their names checked against the whole tree's when one was added, and their content
// searched for pointers.
#include "tree_validation_steps.h"

#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/process.h"

namespace kestravon::dev_sync::detail {
namespace {

// More changed paths than this and the full validation is cheaper than naming them all.
constexpr std::size_t incremental_change_limit = 1000;

}  // namespace

// An empty result means only that no verdict was reached here: a refused file, a failed Git call
// and too long a diff all look the same to the caller. The base must be a tree without pointers,
// because has_lfs is set to false for the unchanged entries as well, and those are not searched.
std::optional<TreeVerdict> incremental_verdict(const GitRunner& runner,
                                               const std::filesystem::path& worktree,
                                               const TreeVerdict& base, const std::string& tree,
                                               LargeBlobs large,
                                               std::string_view lfs_version_line) {
    // Without rename detection each change is one record followed by one path, which the pairing
    // below relies on.
    auto diff = runner.run_with_input(
        git_args(worktree, {"diff-tree", "-r", "-z", "--no-renames", base.tree, tree}),
        std::nullopt, git_time_limit);
    if (!diff || diff->status != 0 || diff->truncated) {
        return std::nullopt;
    }
    auto fields = support::process::nul_records(diff->stdout_bytes);
    // Two fields per change, so 1000 changes make 2000 fields and still pass. Equal trees give no
    // fields, and the base's counts then carry over to the new tree.
    if (fields.size() % 2 != 0 || fields.size() / 2 > incremental_change_limit) {
        return std::nullopt;
    }
    std::uint64_t entries = base.entries;
    bool added = false;
    std::vector<std::string> written;  // paths added or modified
    std::string objects;               // their blob ids, one a line
    for (std::size_t i = 0; i < fields.size(); i += 2) {
        // ":<old mode> <new mode> <old id> <new id> <status>"
        std::string_view meta = fields[i];
        std::string_view path = fields[i + 1];
        // A colon, two six-digit modes and two forty-digit ids each followed by a space, then one
        // status letter: 98 characters. Any change to the root ".gitattributes" ends the shortcut,
        // since it can alter the filter of paths the diff does not name.
        if (meta.size() != 1 + 7 + 7 + 41 + 41 + 1 || meta[0] != ':' ||
            !domain::utf8::is_valid(path) || path == ".gitattributes") {
            return std::nullopt;
        }
        char status = meta.back();
        // A deleted path leaves no new blob to size or search, so only the count changes.
        if (status == 'D') {
            --entries;
            continue;
        }
        // The new mode starts at 1 + 7 = 8 and the new id at 8 + 7 + 41 = 56.
        std::string_view mode = meta.substr(8, 6);
        std::string_view id = meta.substr(8 + 7 + 41, 40);
        if ((status != 'A' && status != 'M') || (mode != "100644" && mode != "100755") ||
            !is_object_id(id) || !validate_git_path(path)) {
            return std::nullopt;
        }
        if (status == 'A') {
            ++entries;
            added = true;
        }
        // Both lists grow in step, so that line i of the size reply belongs to written[i].
        written.emplace_back(path);
        objects += id;
        objects += '\n';
    }
    // Checked after the whole diff, so additions and deletions offset each other whatever their
    // order.
    if (entries > tree_entry_limit) {
        return std::nullopt;
    }
    // This can only turn from true to false: deleting the last large blob of the base still leaves
    // it false.
    bool no_large_blobs = base.no_large_blobs;
    std::uint64_t written_bytes = 0;
    if (!written.empty()) {
        auto sizes = runner.run_with_input(
            git_args(worktree, {"cat-file", "--batch-check=%(objecttype) %(objectsize)"}), objects,
            git_time_limit);
        if (!sizes || sizes->status != 0 || sizes->truncated) {
            return std::nullopt;
        }
        std::string_view rest = sizes->stdout_bytes;
        for (std::size_t i = 0; i < written.size(); ++i) {
            auto lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
            // A missing object is answered with its id and "missing", and a reply that is too
            // short yields an empty line; both fail this test.
            if (!line.starts_with("blob ")) {
                return std::nullopt;
            }
            auto size = parse_u64(line.substr(5), LeadingPlus::Refused);
            if (!size || *size > largest_file ||
                (large == LargeBlobs::Refused && *size >= lfs_threshold)) {
                return std::nullopt;
            }
            no_large_blobs = no_large_blobs && *size < lfs_threshold;
            written_bytes += *size;
        }
        if (!rest.empty()) {
            return std::nullopt;
        }
    }
    // Modifications and deletions bring in no new name, so the whole listing is read only after an
    // addition.
    if (added) {
        // A new name may collide with one that did not change.
        auto names = runner.success(git_args(
            worktree, {"ls-tree", "-r", "-t", "--format=%(objecttype) %(path)", "-z", tree}));
        if (!names) {
            return std::nullopt;
        }
        domain::PortableNamespace space;
        for (std::string_view record : support::process::nul_records(names->stdout_bytes)) {
            // Only the first space separates, so "blob a b.txt" keeps "a b.txt" as its path.
            const auto space_at = record.find(' ');
            if (space_at == std::string_view::npos) {
                return std::nullopt;
            }
            const std::string_view type = record.substr(0, space_at);
            const std::string_view path = record.substr(space_at + 1);
            if (path == ".gitattributes" && type == "blob") {
                continue;
            }
            if (!domain::utf8::is_valid(path)) {
                return std::nullopt;
            }
            auto parsed = validate_git_path(path);
            if (!parsed || !insert_new_entry(space, *parsed,
                                             type == "tree" ? domain::PortablePathKind::Directory
                                                            : domain::PortablePathKind::File)) {
                return std::nullopt;
            }
        }
    }
    // The guard matters: with no paths after "--", grep would search the whole tree. Literal
    // pathspecs make a name such as "a[1].txt" stand for itself and not for a pattern.
    if (!written.empty()) {
        std::vector<std::string> grep = {"--literal-pathspecs",
                                         "grep",
                                         "-I",
                                         "-l",
                                         "-z",
                                         "-e",
                                         pointer_pattern(lfs_version_line),
                                         tree,
                                         "--"};
        grep.insert(grep.end(), written.begin(), written.end());
        auto found = runner.run_with_input(
            git_args_slice(worktree, grep), std::nullopt,
            local_work_time_limit(runner.limits(), written_bytes, written.size()));
        // Exit code 1 is grep's answer for no match. A match gives no verdict, as pointers are not
        // parsed here.
        if (!found || !found->exited() || found->exit_code() != 1) {
            return std::nullopt;
        }
    }
    return TreeVerdict{
        .tree = tree, .entries = entries, .has_lfs = false, .no_large_blobs = no_large_blobs};
}

}  // namespace kestravon::dev_sync::detail
