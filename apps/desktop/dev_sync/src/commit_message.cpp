/*
 * Builds the commit message for a worktree's staged changes from fixed rules over the changed
 * paths. staged_commit_message asks Git for the staged names and passes the readable ones to
 * commit_message_for_paths, which sorts them into areas by path prefix, picks a title from the
 * counts and lists the first paths as evidence. Nothing here reports an error: without usable
 * paths the message is the title line alone, with the caller's count.
 */
#include "kestravon/dev_sync/commit_message.h"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "kestravon/dev_sync/text_rules.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/store/mapping_kind_labels.h"

namespace kestravon::dev_sync {
namespace {

struct Area {
    std::array<std::string_view, 2> prefixes;
    std::string_view title_label;
    std::string_view body_label;
};

constexpr std::string_view area_word(store::WorkspaceMappingKind kind) {
    return store::mapping_kind_label(kind, store::MappingLabelPlace::Area);
}

// The last entry, "other", has no prefixes and takes whatever the others do not.
constexpr std::array<Area, 4> areas = {{
    {{"project-files/", "shared-files/"},
     area_word(store::WorkspaceMappingKind::SharedFiles),
     area_word(store::WorkspaceMappingKind::SharedFiles)},
    {{"project-knowledge/", "knowledge-base/"},
     area_word(store::WorkspaceMappingKind::KnowledgeBase),
     area_word(store::WorkspaceMappingKind::KnowledgeBase)},
    {{"code-context/", ""},
     area_word(store::WorkspaceMappingKind::CodeContext),
     area_word(store::WorkspaceMappingKind::CodeContext)},
    {{"", ""}, "项目说明", "项目规则"},
}};
// Must stay the index of the last entry of areas; the counts array in commit_message_for_paths has
// one slot per entry, so a new area changes all three.
constexpr std::size_t other_area = 3;
constexpr std::size_t evidence_limit = 12;

// The first matching prefix wins. The empty filler prefix is skipped because every path starts
// with it, which would put "README.md" in area 2 instead of 3.
std::size_t area_of(std::string_view path) {
    for (std::size_t i = 0; i < other_area; ++i) {
        for (std::string_view prefix : areas[i].prefixes) {
            if (!prefix.empty() && path.starts_with(prefix)) {
                return i;
            }
        }
    }
    return other_area;
}

}  // namespace

std::string commit_message_for_paths(const std::vector<std::string>& paths,
                                     std::uint64_t fallback_count) {
    if (paths.empty()) {
        return fmt::format("同步项目上下文：{} 项文件变化", fallback_count);
    }
    std::array<std::size_t, 4> counts{};
    for (const auto& p : paths) {
        ++counts[area_of(p)];
    }
    std::size_t n = paths.size();
    std::size_t areas_with_paths = 0;
    // Ends as the last area with paths, so it names the right one only when areas_with_paths is 1.
    std::size_t single_area = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] > 0) {
            ++areas_with_paths;
            single_area = i;
        }
    }
    std::string title;
    // Tested before the single-area case, which one path also meets; "project-files/docs/a.md" is
    // titled by "a.md".
    if (n == 1) {
        std::string_view path = paths.front();
        auto slash = path.rfind('/');
        std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        title = fmt::format("更新{}：{}", areas[area_of(path)].title_label, name);
    } else if (areas_with_paths == 1) {
        title = fmt::format("更新{}：{} 项内容", areas[single_area].title_label, n);
    } else {
        title = fmt::format("同步项目上下文：{} 项变化", n);
    }

    std::string body = "Kestravon 自动生成的结构化变更记录（离线规则摘要）。";
    for (std::size_t i = 0; i < areas.size(); ++i) {
        if (counts[i] > 0) {
            body += fmt::format("\n- {}：{} 项", areas[i].body_label, counts[i]);
        }
    }
    body += "\n\n变更证据：";
    for (std::size_t i = 0; i < n && i < evidence_limit; ++i) {
        body += "\n- ";
        body += paths[i];
    }
    // With 15 paths, 12 are listed and this line reports 3; with exactly 12 it is left out.
    if (n > evidence_limit) {
        body += fmt::format("\n- 另有 {} 项", n - evidence_limit);
    }
    // The last listed path may itself end in white space.
    std::string_view trimmed = trim_white_space_end(body);
    return title + "\n\n" + std::string(trimmed);
}

std::string staged_commit_message(const GitRunner& runner, const std::filesystem::path& worktree,
                                  std::uint64_t fallback_count) {
    std::vector<std::string> paths;
    auto out =
        runner.run_with_input(git_args(worktree, {"diff", "--cached", "--name-only", "-z", "--"}),
                              std::nullopt, git_time_limit);
    // A truncated list would give wrong counts, so it is treated like a failed command: paths
    // stays empty and fallback_count is used.
    if (out && out->status == 0 && !out->truncated) {
        std::string_view rest = out->stdout_bytes;
        while (!rest.empty()) {
            auto nul = rest.find('\0');
            // Without a closing NUL, substr takes all that is left.
            std::string_view piece = rest.substr(0, nul);
            if (!piece.empty() && domain::utf8::is_valid(piece)) {
                paths.emplace_back(piece);
            }
            if (nul == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(nul + 1);
        }
    }
    return commit_message_for_paths(paths, fallback_count);
}

}  // namespace kestravon::dev_sync
