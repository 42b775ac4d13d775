#include "kestravon/dev_sync/tree_verdicts.h"

#include <algorithm>
#include <charconv>

#include "kestravon/support/files.h"

namespace kestravon::dev_sync {
namespace {

constexpr std::string_view header = "kestravon tree verdicts 1\n";
constexpr std::string_view pointer_prefix = "pointer line ";
constexpr std::string_view trailer = "end\n";
constexpr std::size_t file_limit = 64 * 1024;

bool is_lower_object_id(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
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

}  // namespace

std::filesystem::path tree_verdict_file(const std::filesystem::path& worktree) {
    return worktree / ".git" / "kestravon-tree-verdicts";
}

std::string render_tree_verdicts(const std::vector<TreeVerdict>& verdicts,
                                 std::string_view lfs_version_line) {
    std::string text(header);
    text += pointer_prefix;
    text += lfs_version_line;
    text += '\n';
    for (const auto& v : verdicts) {
        text += v.tree + " " + std::to_string(v.entries) + (v.has_lfs ? " y" : " n") +
                (v.no_large_blobs ? " y\n" : " n\n");
    }
    text += trailer;
    return text;
}

std::optional<std::vector<TreeVerdict>> parse_tree_verdicts(std::string_view text,
                                                            std::string_view lfs_version_line) {
    std::string expected_head =
        std::string(header) + std::string(pointer_prefix) + std::string(lfs_version_line) + "\n";
    if (!text.starts_with(expected_head) || !text.ends_with(trailer)) {
        return std::nullopt;
    }
    text.remove_prefix(expected_head.size());
    text.remove_suffix(trailer.size());
    std::vector<TreeVerdict> verdicts;
    while (!text.empty()) {
        auto lf = text.find('\n');
        if (lf == std::string_view::npos) {
            return std::nullopt;
        }
        auto v = parse_line(text.substr(0, lf));
        text.remove_prefix(lf + 1);
        if (!v || verdicts.size() >= remembered_tree_limit) {
            return std::nullopt;
        }
        for (const auto& seen : verdicts) {
            if (seen.tree == v->tree) {
                return std::nullopt;
            }
        }
        verdicts.push_back(std::move(*v));
    }
    return verdicts;
}

std::vector<TreeVerdict> load_tree_verdicts(const std::filesystem::path& worktree,
                                            std::string_view lfs_version_line) {
    auto text = support::read_regular_file(tree_verdict_file(worktree), file_limit);
    if (!text) {
        return {};
    }
    auto parsed = parse_tree_verdicts(*text, lfs_version_line);
    if (!parsed) {
        return {};
    }
    return std::move(*parsed);
}

void remember_tree_verdict(const std::filesystem::path& worktree, std::string_view lfs_version_line,
                           const TreeVerdict& verdict) {
    auto verdicts = load_tree_verdicts(worktree, lfs_version_line);
    std::erase_if(verdicts, [&](const TreeVerdict& v) { return v.tree == verdict.tree; });
    verdicts.push_back(verdict);
    if (verdicts.size() > remembered_tree_limit) {
        verdicts.erase(verdicts.begin(),
                       verdicts.begin() +
                           static_cast<std::ptrdiff_t>(verdicts.size() - remembered_tree_limit));
    }
    (void)support::write_atomically(tree_verdict_file(worktree),
                                    render_tree_verdicts(verdicts, lfs_version_line), {});
}

}  // namespace kestravon::dev_sync
