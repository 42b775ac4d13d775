/*
 * Keeps what validation learnt about a worktree's trees in one small text file, so that a later
 * run can skip the listing. The text is a header, the pointer line it was made under, verdict
 * lines, commit lines and a trailer, and reading takes all of it or nothing: one bad line makes
 * the load return no trees at all. Both remembering functions load the file anew, change the lists
 * in memory and write the whole text back. Each list runs from oldest to newest and holds at most
 * `remembered_tree_limit` items. Loading and saving report no errors, since a missing file only
 * means more work later.
 */
#include "kestravon/dev_sync/tree_verdicts.h"

#include <algorithm>
#include <charconv>

#include "kestravon/support/ascii.h"
#include "kestravon/support/files.h"

namespace kestravon::dev_sync {
namespace {

constexpr std::string_view header = "kestravon tree verdicts 2\n";
// The form before commits were remembered too; it reads as the same without any.
constexpr std::string_view first_header = "kestravon tree verdicts 1\n";
// Tells a commit line from a verdict line, which starts with a hex id: "co" cannot begin one, as
// "o" is no hex digit.
constexpr std::string_view commit_prefix = "commit ";
constexpr std::string_view pointer_prefix = "pointer line ";
// Stands last, so a text that was cut short is recognised by its absence.
constexpr std::string_view trailer = "end\n";
constexpr std::size_t file_limit = 64 * 1024;

// Upper-case digits are refused, so ids read from the file can be compared as plain strings.
bool is_lower_object_id(std::string_view text) {
    return text.size() == 40 && support::is_hex_text(text, support::HexLetters::LowerOnly);
}

std::optional<bool> flag(std::string_view text) {
    if (text == "y") {
        return true;
    }
    if (text == "n") {
        return false;
    }
    return std::nullopt;
}

// "<tree> <entries> <lfs y|n> <no large blobs y|n>"
std::optional<TreeVerdict> parse_line(std::string_view line) {
    // Two spaces in a row give an empty field, which raises the number of fields and so gets the
    // line refused.
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        auto space = line.find(' ');
        fields.push_back(line.substr(0, space));
        line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    }
    if (fields.size() != 4 || !is_lower_object_id(fields[0])) {
        return std::nullopt;
    }
    TreeVerdict v;
    v.tree = std::string(fields[0]);
    const auto& count = fields[1];
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), v.entries);
    // Takes only the spelling `std::to_string` writes: "0" and "12" pass, while "", "012", "12x"
    // and a number too large for the field do not.
    if (count.empty() || ec != std::errc() || end != count.data() + count.size() ||
        (count.size() > 1 && count.front() == '0')) {
        return std::nullopt;
    }
    auto lfs = flag(fields[2]);
    auto no_large = flag(fields[3]);
    if (!lfs || !no_large) {
        return std::nullopt;
    }
    v.has_lfs = *lfs;
    v.no_large_blobs = *no_large;
    return v;
}

// "<commit> <tree>"
std::optional<CommitTree> parse_commit_line(std::string_view line) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view commit = line.substr(0, space);
    std::string_view tree = line.substr(space + 1);
    // The exact length of 40 also refuses a second space or anything else after the tree.
    if (!is_lower_object_id(commit) || !is_lower_object_id(tree)) {
        return std::nullopt;
    }
    return CommitTree{std::string(commit), std::string(tree)};
}

}  // namespace

std::filesystem::path tree_verdict_file(const std::filesystem::path& worktree) {
    return worktree / ".git" / "kestravon-tree-verdicts";
}

// Writes the current form in the order the parser insists on, verdicts before commits. A tree of
// 12 entries without pointers and without large blobs becomes "<tree> 12 n y".
std::string render_remembered_trees(const RememberedTrees& remembered,
                                    std::string_view lfs_version_line) {
    std::string text(header);
    text += pointer_prefix;
    text += lfs_version_line;
    text += '\n';
    for (const auto& v : remembered.verdicts) {
        text += v.tree + " " + std::to_string(v.entries) + (v.has_lfs ? " y" : " n") +
                (v.no_large_blobs ? " y\n" : " n\n");
    }
    for (const auto& c : remembered.commits) {
        text += std::string(commit_prefix) + c.commit + " " + c.tree + "\n";
    }
    text += trailer;
    return text;
}

std::optional<RememberedTrees> parse_remembered_trees(std::string_view text,
                                                      std::string_view lfs_version_line) {
    // Whether a tree holds pointers was judged by this very line, so a text made under another one
    // is refused as a whole.
    const std::string pointer_line =
        std::string(pointer_prefix) + std::string(lfs_version_line) + "\n";
    const bool first_form = text.starts_with(first_header);
    if (text.starts_with(header)) {
        text.remove_prefix(header.size());
    } else if (first_form) {
        text.remove_prefix(first_header.size());
    } else {
        return std::nullopt;
    }
    if (!text.starts_with(pointer_line) || !text.ends_with(trailer)) {
        return std::nullopt;
    }
    text.remove_prefix(pointer_line.size());
    text.remove_suffix(trailer.size());
    RememberedTrees remembered;
    while (!text.empty()) {
        auto lf = text.find('\n');
        if (lf == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        if (line.starts_with(commit_prefix)) {
            auto c = parse_commit_line(line.substr(commit_prefix.size()));
            // The older form had no commit lines, so one found under its header is an error, as is
            // a commit listed twice.
            if (!c || first_form || remembered.commits.size() >= remembered_tree_limit ||
                remembered_commit_tree(remembered, c->commit)) {
                return std::nullopt;
            }
            remembered.commits.push_back(std::move(*c));
            continue;
        }
        // Verdicts come first.
        auto v = parse_line(line);
        if (!v || !remembered.commits.empty() ||
            remembered.verdicts.size() >= remembered_tree_limit) {
            return std::nullopt;
        }
        // Lookups stop at the first match, so two verdicts for one tree would leave the later one
        // unseen.
        for (const auto& seen : remembered.verdicts) {
            if (seen.tree == v->tree) {
                return std::nullopt;
            }
        }
        remembered.verdicts.push_back(std::move(*v));
    }
    return remembered;
}

std::string render_tree_verdicts(const std::vector<TreeVerdict>& verdicts,
                                 std::string_view lfs_version_line) {
    return render_remembered_trees({.verdicts = verdicts, .commits = {}}, lfs_version_line);
}

// Commit lines are checked and then dropped; a bad one still fails the whole text.
std::optional<std::vector<TreeVerdict>> parse_tree_verdicts(std::string_view text,
                                                            std::string_view lfs_version_line) {
    auto parsed = parse_remembered_trees(text, lfs_version_line);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(parsed->verdicts);
}

// An absent, unreadable or refused file gives the same empty result, and the caller then validates
// in full.
RememberedTrees load_remembered_trees(const std::filesystem::path& worktree,
                                      std::string_view lfs_version_line) {
    auto text = support::read_regular_file(tree_verdict_file(worktree), file_limit);
    if (!text) {
        return {};
    }
    auto parsed = parse_remembered_trees(*text, lfs_version_line);
    if (!parsed) {
        return {};
    }
    return std::move(*parsed);
}

std::vector<TreeVerdict> load_tree_verdicts(const std::filesystem::path& worktree,
                                            std::string_view lfs_version_line) {
    return load_remembered_trees(worktree, lfs_version_line).verdicts;
}

// Remembered ids are in lower case, so the one asked for is lowered before comparing.
std::optional<std::string> remembered_commit_tree(const RememberedTrees& remembered,
                                                  std::string_view commit) {
    const std::string lower = support::ascii_lower(commit);
    for (const auto& c : remembered.commits) {
        if (c.commit == lower) {
            return c.tree;
        }
    }
    return std::nullopt;
}

namespace {

// Drops the item's older self, appends it and cuts the surplus from the front. With a limit of 3,
// keeping B in A B C gives A C B, and keeping D after that gives C B D.
template <typename T, typename Same>
void keep_as_newest(std::vector<T>& items, T item, Same same) {
    std::erase_if(items, [&](const T& kept) { return same(kept, item); });
    items.push_back(std::move(item));
    if (items.size() > remembered_tree_limit) {
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(
                                                       items.size() - remembered_tree_limit));
    }
}

// Lowers both ids because the parser refuses upper case, and one such line would cost the whole
// file. A commit already listed gets its new tree.
void keep_commit_tree(RememberedTrees& remembered, const CommitTree& commit) {
    keep_as_newest(
        remembered.commits,
        CommitTree{support::ascii_lower(commit.commit), support::ascii_lower(commit.tree)},
        [](const CommitTree& a, const CommitTree& b) { return a.commit == b.commit; });
}

void save_remembered_trees(const std::filesystem::path& worktree, std::string_view lfs_version_line,
                           const RememberedTrees& remembered) {
    // A file lost or torn in a crash only costs a later validation its shortcut, and a torn
    // one is ignored whole: the write need not wait for the disk.
    support::AtomicWriteOptions options;
    options.file_flush = support::FileFlush::No;
    (void)support::write_atomically(tree_verdict_file(worktree),
                                    render_remembered_trees(remembered, lfs_version_line), options);
}

}  // namespace

// Loads again instead of taking the caller's copy, so entries saved while a long validation ran
// are kept. Verdict and commit go out in a single write. `verdict.tree` has to be in lower case
// already: it is written as given, and the next load would refuse the file otherwise.
void remember_tree_verdict(const std::filesystem::path& worktree, std::string_view lfs_version_line,
                           const TreeVerdict& verdict, const std::optional<CommitTree>& commit) {
    auto remembered = load_remembered_trees(worktree, lfs_version_line);
    keep_as_newest(remembered.verdicts, verdict,
                   [](const TreeVerdict& a, const TreeVerdict& b) { return a.tree == b.tree; });
    if (commit) {
        keep_commit_tree(remembered, *commit);
    }
    save_remembered_trees(worktree, lfs_version_line, remembered);
}

void remember_commit_tree(const std::filesystem::path& worktree, std::string_view lfs_version_line,
                          const CommitTree& commit) {
    auto remembered = load_remembered_trees(worktree, lfs_version_line);
    // An unknown commit gives an empty optional, which equals no string, so it goes on to be
    // saved. A known pair is not written again and keeps its place in the order.
    if (remembered_commit_tree(remembered, commit.commit) == support::ascii_lower(commit.tree)) {
        return;
    }
    keep_commit_tree(remembered, commit);
    save_remembered_trees(worktree, lfs_version_line, remembered);
}

}  // namespace kestravon::dev_sync
