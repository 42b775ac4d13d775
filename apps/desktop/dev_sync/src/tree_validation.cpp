#include "kestravon/dev_sync/tree_validation.h"

#include <fcntl.h>

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "kestravon/dev_sync/git_metadata.h"
#include "kestravon/dev_sync/tree_verdicts.h"
#include "kestravon/dev_sync/worktree_inspection.h"
#include "kestravon/domain/portable.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/files.h"
#include "kestravon/support/owned_folder.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

constexpr std::uint64_t tree_entry_limit = 10000;

// Whether a size may be written with a leading "+", as a pointer's size may.
enum class LeadingPlus { Refused, Allowed };

std::optional<std::uint64_t> parse_u64(std::string_view text, LeadingPlus plus) {
    if (plus == LeadingPlus::Allowed && text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string_view> split_nul(std::string_view bytes) {
    std::vector<std::string_view> records;
    while (!bytes.empty()) {
        auto nul = bytes.find('\0');
        std::string_view record = bytes.substr(0, nul);
        if (!record.empty()) {
            records.push_back(record);
        }
        if (nul == std::string_view::npos) {
            break;
        }
        bytes.remove_prefix(nul + 1);
    }
    return records;
}

// Enters a path of a tree into `names` as a file or a folder; false when it collides with one
// entered before, or is that very path again: a tree that names one entry twice (which Git's
// own checks refuse) leaves which of the two a checkout writes to chance. The listings name
// each folder before what it holds, so a new entry always enters at least its last segment,
// and an insert that enters nothing found the path already there.
bool insert_new_entry(domain::PortableNamespace& names, const domain::RelativePath& path,
                      domain::PortablePathKind kind) {
    const std::size_t before = names.size();
    return names.insert(path.as_str(), kind).has_value() && names.size() > before;
}

// One line of a pointer and whether it ended with a line end.
struct Line {
    std::string_view text;
    bool terminated;
};

std::optional<Line> take_line(std::string_view& rest) {
    if (rest.empty()) {
        return std::nullopt;
    }
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        Line line{.text = rest, .terminated = false};
        rest = {};
        return line;
    }
    std::string_view text = rest.substr(0, lf);
    if (text.ends_with('\r')) {
        text.remove_suffix(1);
    }
    rest.remove_prefix(lf + 1);
    return Line{.text = text, .terminated = true};
}

// What the full validation learnt about a tree it accepted.
struct TreeFacts {
    std::vector<LfsPointer> pointers;  // in the order the search found them
    std::uint64_t entries = 0;
    bool no_large_blobs = true;
};

// A pointer may end its lines with a carriage return; the pointer check accepts that, so the
// search must find such a pointer too, or it would be checked out as pointer text.
std::string pointer_pattern(std::string_view lfs_version_line) {
    return "^" + std::string(lfs_version_line) + "\r\\{0,1\\}$";
}

// The "filter" attribute of each of `paths` under `attributes` as the root ".gitattributes",
// asked of Git itself in an empty repository of its own, so that patterns, macros and the
// order of lines mean exactly what they mean to Git, and nothing of the worktree takes part.
SyncExpected<std::vector<std::string>> filter_attributes(const GitRunner& runner,
                                                         std::string_view attributes,
                                                         const std::vector<std::string>& paths) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    auto scratch = support::OwnedFolder::create(ec ? std::filesystem::path("/tmp") : base,
                                                "kestravon-attributes-");
    if (!scratch) {
        return fail(K::GitInternalFailed);
    }
    KESTRAVON_TRY(runner.success(git_args(scratch->path(), {"init", "-q", "."})));
    std::filesystem::path file = scratch->path() / ".gitattributes";
    support::UniqueFd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !support::write_all(fd.get(), attributes)) {
        return fail(K::GitInternalFailed);
    }
    std::string input;
    for (const auto& path : paths) {
        input += path;
        input.push_back('\0');
    }
    KESTRAVON_TRY(out, runner.run_with_input(
                           git_args(scratch->path(), {"check-attr", "-z", "--stdin", "filter"}),
                           input, git_time_limit));
    if (out->status != 0 || out->truncated) {
        return fail(classify_git_failure(out->stderr_bytes));
    }
    // Triples of path, attribute name and value, in the order asked.
    auto fields = split_nul(out->stdout_bytes);
    if (fields.size() != 3 * paths.size()) {
        return fail(K::GitInternalFailed);
    }
    std::vector<std::string> values;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (fields[3 * i] != paths[i] || fields[3 * i + 1] != "filter") {
            return fail(K::GitInternalFailed);
        }
        values.emplace_back(fields[3 * i + 2]);
    }
    return values;
}

// Content that no commit of the engine could carry is refused before it reaches the worktree:
// a root ".gitattributes" that gives itself the large-file filter (the filter would turn the
// file into a pointer at the next snapshot), and pointers that the attributes do not send
// through the filter (they would stay pointer text in the worktree).
SyncExpected<TreeFacts> with_checked_attributes(const GitRunner& runner,
                                                const std::filesystem::path& worktree,
                                                std::string_view tree_ish, bool has_attributes,
                                                TreeFacts facts) {
    // Attribute files below the root never get here: their paths are refused.
    std::string attributes;
    if (has_attributes) {
        KESTRAVON_TRY(shown, runner.success(git_args(
                                 worktree, {"show", std::string(tree_ish) + ":.gitattributes"})));
        attributes = std::move(shown->stdout_bytes);
    }
    // Only the "lfs" filter has a driver; without that text no path can be sent through it.
    if (attributes.find("filter=lfs") == std::string::npos) {
        if (!facts.pointers.empty()) {
            return fail(K::UnsafeFile);
        }
        return facts;
    }
    std::vector<std::string> paths = {".gitattributes"};
    for (const auto& pointer : facts.pointers) {
        paths.push_back(pointer.path);
    }
    KESTRAVON_TRY(filters, filter_attributes(runner, attributes, paths));
    if ((*filters)[0] == "lfs") {
        return fail(K::UnsafeFile);
    }
    for (std::size_t i = 1; i < filters->size(); ++i) {
        if ((*filters)[i] != "lfs") {
            return fail(K::UnsafeFile);
        }
    }
    return facts;
}

}  // namespace

SyncExpected<domain::RelativePath> validate_git_path(std::string_view path) {
    if (path.empty() || path.size() > longest_relative_path || path.starts_with('/')) {
        return fail(K::PortablePathUnsupported);
    }
    auto parsed = domain::RelativePath::parse(path);
    if (!parsed) {
        return fail(K::PortablePathUnsupported);
    }
    return std::move(*parsed);
}

namespace {

SyncExpected<LfsPointer> parse_lfs_pointer(std::string_view content, std::string_view path,
                                           std::string_view lfs_version_line) {
    if (!domain::utf8::is_valid(content)) {
        return fail(K::UnsafeFile);
    }
    std::string_view rest = content;
    auto version = take_line(rest);
    if (!version || !version->terminated || version->text != lfs_version_line) {
        return fail(K::UnsafeFile);
    }
    auto oid = take_line(rest);
    if (!oid || !oid->terminated || oid->text.size() != 75 ||
        !oid->text.starts_with("oid sha256:") || !support::is_hex_text(oid->text.substr(11))) {
        return fail(K::UnsafeFile);
    }
    auto size_line = take_line(rest);
    if (!size_line || !size_line->text.starts_with("size ")) {
        return fail(K::UnsafeFile);
    }
    auto size = parse_u64(size_line->text.substr(5), LeadingPlus::Allowed);
    if (!size) {
        return fail(K::UnsafeFile);
    }
    if (*size > largest_file) {
        return std::unexpected(
            DevelopmentSyncError::file_too_large(OversizedFile{std::string(path), {}, *size}));
    }
    if (!rest.empty()) {
        return fail(K::UnsafeFile);
    }
    return LfsPointer{std::string(path), support::ascii_lower(oid->text.substr(11)), *size};
}

}  // namespace

SyncExpected<void> validate_lfs_pointer(std::string_view content, std::string_view path,
                                        std::string_view lfs_version_line) {
    KESTRAVON_TRY(parsed, parse_lfs_pointer(content, path, lfs_version_line));
    return {};
}

namespace {

SyncExpected<TreeFacts> full_validation(const GitRunner& runner,
                                        const std::filesystem::path& worktree,
                                        std::string_view tree_ish, LargeBlobs large,
                                        std::string_view lfs_version_line) {
    // The folders too ("-t"), so that a folder named twice is found like a file named twice.
    KESTRAVON_TRY(
        listing, runner.success(git_args(worktree, {"ls-tree", "-r", "-t", "-l", "-z", tree_ish})));
    domain::PortableNamespace names;
    std::uint64_t entries = 0;
    bool has_attributes = false;
    bool no_large_blobs = true;
    for (std::string_view record : split_nul(listing->stdout_bytes)) {
        auto tab = record.find('\t');
        if (tab == std::string_view::npos) {
            return fail(K::GitInternalFailed);
        }
        std::string_view fields = record.substr(0, tab);
        std::string_view path = record.substr(tab + 1);
        if (!domain::utf8::is_valid(fields) || !domain::utf8::is_valid(path)) {
            return fail(K::UnsafeFile);
        }
        std::vector<std::string_view> parts;
        std::size_t pos = 0;
        while (pos < fields.size()) {
            while (pos < fields.size() && (fields[pos] == ' ' || fields[pos] == '\t')) {
                ++pos;
            }
            std::size_t start = pos;
            while (pos < fields.size() && fields[pos] != ' ' && fields[pos] != '\t') {
                ++pos;
            }
            if (pos > start) {
                parts.push_back(fields.substr(start, pos - start));
            }
        }
        if (parts.size() < 4) {
            return fail(K::GitInternalFailed);
        }
        if (parts[0] == "040000" && parts[1] == "tree" && is_object_id(parts[2])) {
            KESTRAVON_TRY(folder, validate_git_path(path));
            if (!insert_new_entry(names, *folder, domain::PortablePathKind::Directory)) {
                return fail(K::PortablePathUnsupported);
            }
            continue;
        }
        auto size = parse_u64(parts[3], LeadingPlus::Refused);
        if (!size || (parts[0] != "100644" && parts[0] != "100755") || parts[1] != "blob" ||
            !is_object_id(parts[2])) {
            return fail(K::UnsafeFile);
        }
        if (*size > largest_file) {
            return std::unexpected(
                DevelopmentSyncError::file_too_large(OversizedFile{std::string(path), {}, *size}));
        }
        if (large == LargeBlobs::Refused && *size >= lfs_threshold) {
            return fail(K::LfsUnavailable);
        }
        no_large_blobs = no_large_blobs && *size < lfs_threshold;
        if (path == ".gitattributes") {
            if (*size > attributes_size_limit) {
                return fail(K::UnsafeFile);
            }
            if (has_attributes) {
                return fail(K::PortablePathUnsupported);
            }
            has_attributes = true;
        } else {
            KESTRAVON_TRY(parsed, validate_git_path(path));
            if (!insert_new_entry(names, *parsed, domain::PortablePathKind::File)) {
                return fail(K::PortablePathUnsupported);
            }
        }
        if (entries >= tree_entry_limit) {
            return fail(K::UnsafeFile);
        }
        ++entries;
    }

    std::string pattern = pointer_pattern(lfs_version_line);
    KESTRAVON_TRY(grep, runner.run_with_input(git_args(worktree, {"grep", "-I", "-l", "-z", "-e",
                                                                  pattern, tree_ish, "--"}),
                                              std::nullopt, git_time_limit));
    TreeFacts facts;
    facts.entries = entries;
    facts.no_large_blobs = no_large_blobs;
    if (grep->exited() && grep->exit_code() == 1) {
        return with_checked_attributes(runner, worktree, tree_ish, has_attributes,
                                       std::move(facts));
    }
    if (grep->status != 0) {
        return fail(classify_git_failure(grep->stderr_bytes));
    }
    std::string prefix = std::string(tree_ish) + ":";
    for (std::string_view record : split_nul(grep->stdout_bytes)) {
        if (!domain::utf8::is_valid(record)) {
            return fail(K::UnsafeFile);
        }
        if (!record.starts_with(prefix)) {
            return fail(K::GitInternalFailed);
        }
        std::string_view path = record.substr(prefix.size());
        KESTRAVON_TRY(validate_git_path(path));
        KESTRAVON_TRY(shown,
                      runner.success(git_args(worktree, {"show", prefix + std::string(path)})));
        KESTRAVON_TRY(pointer, parse_lfs_pointer(shown->stdout_bytes, path, lfs_version_line));
        facts.pointers.push_back(std::move(*pointer));
    }
    return with_checked_attributes(runner, worktree, tree_ish, has_attributes, std::move(facts));
}

}  // namespace

namespace {

// More changed paths than this and the full validation is cheaper than naming them all.
constexpr std::size_t incremental_change_limit = 1000;

// The tree a name resolves to, and the commit whose tree it is when Git had to be asked for an
// object id: that answer is new to the remembered trees.
struct ResolvedTree {
    std::string tree;
    std::optional<CommitTree> learned;
};

// The tree of the object id `object` when this runner or the remembered trees know it.
std::optional<std::string> known_tree_of(const GitRunner& runner,
                                         const std::filesystem::path& worktree,
                                         const std::string& object,
                                         const RememberedTrees& remembered) {
    if (auto known = runner.known_tree(worktree, object)) {
        return known;
    }
    if (auto kept = remembered_commit_tree(remembered, object)) {
        runner.remember_tree(worktree, object, *kept);
        return kept;
    }
    return std::nullopt;
}

enum class AskGit { No, Yes };

std::optional<ResolvedTree> resolved_tree(const GitRunner& runner,
                                          const std::filesystem::path& worktree,
                                          std::string_view tree_ish,
                                          const RememberedTrees& remembered,
                                          AskGit ask = AskGit::Yes) {
    if (tree_ish.empty() || tree_ish.starts_with('-')) {
        return std::nullopt;
    }
    // A name that is an object id always names the same object; a ref name such as HEAD may
    // move between two questions and is asked each time.
    const bool fixed = is_object_id(tree_ish);
    std::optional<std::string> object;
    if (fixed) {
        object = support::ascii_lower(tree_ish);
    } else if (tree_ish == "HEAD") {
        // The commit HEAD names now, when its tree is known already (a snapshot this run made,
        // or a commit an earlier run made or checked).
        if (auto head = optional_ref(runner, worktree, "HEAD"); head && *head) {
            object = support::ascii_lower(**head);
        }
    }
    if (object) {
        if (auto known = known_tree_of(runner, worktree, *object, remembered)) {
            return ResolvedTree{.tree = std::move(*known), .learned = std::nullopt};
        }
    }
    if (ask == AskGit::No) {
        return std::nullopt;
    }
    auto out = runner.run_with_input(
        git_args(worktree, {"rev-parse", "--verify", "--quiet", std::string(tree_ish) + "^{tree}"}),
        std::nullopt, git_time_limit);
    if (!out || out->status != 0 || out->truncated) {
        return std::nullopt;
    }
    std::string_view id = trim_ascii(out->stdout_bytes);
    if (!is_object_id(id)) {
        return std::nullopt;
    }
    ResolvedTree resolved{.tree = support::ascii_lower(id), .learned = std::nullopt};
    if (fixed) {
        runner.remember_tree(worktree, *object, resolved.tree);
        if (*object != resolved.tree) {
            resolved.learned = CommitTree{.commit = *object, .tree = resolved.tree};
        }
    }
    return resolved;
}

// The verdict of `tree` from that of `base`, looking only at the paths that differ between
// them. Answers only for a tree that passes and holds no pointers; anything else (a change
// it does not judge, a failing rule, a pointer) is nothing, and the full validation decides
// with its own error.
std::optional<TreeVerdict> incremental_verdict(const GitRunner& runner,
                                               const std::filesystem::path& worktree,
                                               const TreeVerdict& base, const std::string& tree,
                                               LargeBlobs large,
                                               std::string_view lfs_version_line) {
    auto diff = runner.run_with_input(
        git_args(worktree, {"diff-tree", "-r", "-z", "--no-renames", base.tree, tree}),
        std::nullopt, git_time_limit);
    if (!diff || diff->status != 0 || diff->truncated) {
        return std::nullopt;
    }
    auto fields = split_nul(diff->stdout_bytes);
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
        if (meta.size() != 1 + 7 + 7 + 41 + 41 + 1 || meta[0] != ':' ||
            !domain::utf8::is_valid(path) || path == ".gitattributes") {
            return std::nullopt;
        }
        char status = meta.back();
        if (status == 'D') {
            --entries;
            continue;
        }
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
        written.emplace_back(path);
        objects += id;
        objects += '\n';
    }
    if (entries > tree_entry_limit) {
        return std::nullopt;
    }
    bool no_large_blobs = base.no_large_blobs;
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
            if (!line.starts_with("blob ")) {
                return std::nullopt;
            }
            auto size = parse_u64(line.substr(5), LeadingPlus::Refused);
            if (!size || *size > largest_file ||
                (large == LargeBlobs::Refused && *size >= lfs_threshold)) {
                return std::nullopt;
            }
            no_large_blobs = no_large_blobs && *size < lfs_threshold;
        }
        if (!rest.empty()) {
            return std::nullopt;
        }
    }
    if (added) {
        // A new name may collide with one that did not change.
        auto names = runner.success(git_args(
            worktree, {"ls-tree", "-r", "-t", "--format=%(objecttype) %(path)", "-z", tree}));
        if (!names) {
            return std::nullopt;
        }
        domain::PortableNamespace space;
        for (std::string_view record : split_nul(names->stdout_bytes)) {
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
        auto found =
            runner.run_with_input(git_args_slice(worktree, grep), std::nullopt, git_time_limit);
        if (!found || !found->exited() || found->exit_code() != 1) {
            return std::nullopt;
        }
    }
    return TreeVerdict{
        .tree = tree, .entries = entries, .has_lfs = false, .no_large_blobs = no_large_blobs};
}

}  // namespace

SyncExpected<bool> validate_tree(const GitRunner& runner, const std::filesystem::path& worktree,
                                 std::string_view tree_ish, LargeBlobs large,
                                 std::string_view lfs_version_line) {
    const RememberedTrees remembered = load_remembered_trees(worktree, lfs_version_line);
    auto resolved = resolved_tree(runner, worktree, tree_ish, remembered);
    if (resolved) {
        const std::string& tree = resolved->tree;
        // Nothing in it breaks a rule: a new repository's first snapshot needs no listing.
        if (tree == empty_tree_id) {
            return false;
        }
        for (const auto& v : remembered.verdicts) {
            if (v.tree == tree && (large == LargeBlobs::Allowed || v.no_large_blobs)) {
                if (resolved->learned) {
                    remember_commit_tree(worktree, lfs_version_line, *resolved->learned);
                }
                return v.has_lfs;
            }
        }
        // The newest tree without pointers that also passed under the same rule for blobs.
        for (auto it = remembered.verdicts.rbegin(); it != remembered.verdicts.rend(); ++it) {
            if (it->has_lfs || it->tree == tree ||
                (large == LargeBlobs::Refused && !it->no_large_blobs)) {
                continue;
            }
            if (auto v =
                    incremental_verdict(runner, worktree, *it, tree, large, lfs_version_line)) {
                remember_tree_verdict(worktree, lfs_version_line, *v, resolved->learned);
                return false;
            }
            break;
        }
    }
    KESTRAVON_TRY(facts, full_validation(runner, worktree, tree_ish, large, lfs_version_line));
    if (resolved) {
        remember_tree_verdict(worktree, lfs_version_line,
                              TreeVerdict{.tree = resolved->tree,
                                          .entries = facts->entries,
                                          .has_lfs = !facts->pointers.empty(),
                                          .no_large_blobs = facts->no_large_blobs},
                              resolved->learned);
    }
    return !facts->pointers.empty();
}

std::optional<std::string> commit_tree(const GitRunner& runner,
                                       const std::filesystem::path& worktree,
                                       std::string_view commit, std::string_view lfs_version_line) {
    if (!is_object_id(commit)) {
        return std::nullopt;
    }
    auto resolved =
        resolved_tree(runner, worktree, commit, load_remembered_trees(worktree, lfs_version_line));
    if (!resolved) {
        return std::nullopt;
    }
    if (resolved->learned) {
        remember_commit_tree(worktree, lfs_version_line, *resolved->learned);
    }
    return std::move(resolved->tree);
}

SyncExpected<std::vector<LfsPointer>> tree_lfs_pointers(const GitRunner& runner,
                                                        const std::filesystem::path& worktree,
                                                        std::string_view tree_ish,
                                                        std::string_view lfs_version_line) {
    KESTRAVON_TRY(
        facts, full_validation(runner, worktree, tree_ish, LargeBlobs::Allowed, lfs_version_line));
    return std::move(facts->pointers);
}

SyncExpected<std::uint64_t> tree_file_count(const GitRunner& runner,
                                            const std::filesystem::path& worktree,
                                            std::string_view tree_ish,
                                            std::string_view lfs_version_line) {
    // A tree that passed validation was counted then, entry by entry as the listing below
    // counts them.
    const RememberedTrees remembered = load_remembered_trees(worktree, lfs_version_line);
    if (auto resolved = resolved_tree(runner, worktree, tree_ish, remembered, AskGit::No)) {
        if (resolved->tree == empty_tree_id) {
            return 0;
        }
        for (const auto& v : remembered.verdicts) {
            if (v.tree == resolved->tree) {
                return v.entries;
            }
        }
    }
    KESTRAVON_TRY(
        out, runner.success(git_args(worktree, {"ls-tree", "-r", "--name-only", "-z", tree_ish})));
    std::uint64_t count = 0;
    for (char c : out->stdout_bytes) {
        count += c == '\0' ? 1 : 0;
    }
    return count;
}

}  // namespace kestravon::dev_sync
