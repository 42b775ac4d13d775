#include "kestravon/change_review/commit_message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestravon/change_review/change_review.h"

namespace kestravon::change_review {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(FormatBytes, Table) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1280, "1.2 KiB"},        // 1.25: the even tenth
        {1792, "1.8 KiB"},        // 1.75: the even tenth
        {1075, "1.0 KiB"},        // 1.0498 rounds down
        {1076, "1.1 KiB"},        // 1.0508 rounds up
        {1048575, "1024.0 KiB"},  // below one MiB, rounded up to 1024.0
        {1048576, "1.0 MiB"},
        {1048576ULL * 1024 * 1024, "1048576.0 MiB"},  // no larger unit
        {UINT64_MAX, "17592186044416.0 MiB"},
    };
    for (const auto& [size, text] : cases) {
        EXPECT_EQ(format_bytes(size), text) << size;
    }
}

TEST(OneLine, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"  a\tb\n\nc  ", "a b c"},
        {"第一行\r\n第二行", "第一行 第二行"},
        {"a\u3000b\u00a0c", "a b c"},  // ideographic and no-break spaces are white space
        {repeat("x", 120), repeat("x", 120)},
        {repeat("x", 121), repeat("x", 120) + "…"},
        {repeat("价", 121), repeat("价", 120) + "…"},  // characters, not bytes
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(one_line(text), expected) << text;
    }
}

TEST(DisplayValue, Table) {
    auto value = [](std::string_view text) { return support::json::parse_strict(text).value(); };
    EXPECT_EQ(display_value(std::nullopt, Redacted::No), std::nullopt);
    EXPECT_EQ(display_value(std::nullopt, Redacted::Yes), std::nullopt);
    EXPECT_EQ(display_value(value(R"("  总价 12 万  ")"), Redacted::No), "总价 12 万");
    EXPECT_EQ(display_value(value("3.5"), Redacted::No), "3.5");
    EXPECT_EQ(display_value(value("12"), Redacted::No), "12");
    EXPECT_EQ(display_value(value(R"({"a": [1, "b"], "c": null})"), Redacted::No),
              R"({"a":[1,"b"],"c":null})");
    EXPECT_EQ(display_value(value(R"("line one\nline two")"), Redacted::No), "line one\nline two");
    EXPECT_EQ(display_value(value("\"" + repeat("y", 300) + "\""), Redacted::No),
              repeat("y", 240) + "…");
    EXPECT_EQ(display_value(value("\"" + repeat("表", 240) + "\""), Redacted::No),
              repeat("表", 240));
    EXPECT_EQ(display_value(value(R"("password=hunter2")"), Redacted::Yes), "[敏感内容已隐藏]");
    EXPECT_EQ(display_value(value("42"), Redacted::Yes), "[敏感内容已隐藏]");
}

ChangeEvidence item(std::string path, ChangeOperation operation, std::string format) {
    ChangeEvidence evidence;
    evidence.mapping_id = "m";
    evidence.area = "项目资料";
    evidence.path = std::move(path);
    evidence.operation = operation;
    evidence.file_format = std::move(format);
    return evidence;
}

TEST(GitCommitMessage, SmallestReview) {
    ChangeReview review;
    review.title = "更新项目资料：notes.md";
    review.summary = "项目资料 1 项；已核对文件属性；已生成可追溯版本。";
    review.coverage.note = "本次仅依据文件路径、类型和大小生成审阅。";
    auto evidence = item("files/notes.md", ChangeOperation::Modified, "markdown");
    evidence.before = "1.0 KiB";
    evidence.after = "1.5 KiB";
    review.evidence = {evidence};
    review.evidence_total = 1;
    review.engineering_impact = "not shown";
    review.sensitivity = SensitivityLevel::Confidential;
    EXPECT_EQ(review.git_commit_message(),
              "更新项目资料：notes.md\n"
              "\n"
              "Kestravon 本地证据审阅（rules_v2）。\n"
              "\n"
              "项目资料 1 项；已核对文件属性；已生成可追溯版本。\n"
              "审阅覆盖：本次仅依据文件路径、类型和大小生成审阅。\n"
              "\n"
              "变更证据：\n"
              "- [更新][markdown] files/notes.md: 1.0 KiB → 1.5 KiB");
}

TEST(GitCommitMessage, EveryOptionalLineAndEvidenceShape) {
    ChangeReview review;
    review.title = "同步项目上下文：3 项变化";
    review.summary = "summary";
    review.business_categories = {"合同法务", "定价财务"};
    review.business_impact = "impact";
    review.risk = "risk";
    review.coverage.note = "note";
    auto moved = item("k/new.md", ChangeOperation::Renamed, "markdown");
    moved.previous_path = "k/old.md";
    moved.location = "章节 目标";
    auto added = item("k/b.md", ChangeOperation::Added, "markdown");
    added.after = "第一行\n  第二行";
    auto removed = item("k/c.md", ChangeOperation::Deleted, "markdown");
    removed.before = "旧";
    review.evidence = {moved, added, removed};
    review.evidence_total = 3;
    EXPECT_EQ(review.git_commit_message(),
              "同步项目上下文：3 项变化\n"
              "\n"
              "Kestravon 本地证据审阅（rules_v2）。\n"
              "\n"
              "summary\n"
              "涉及领域：合同法务、定价财务\n"
              "业务影响：impact\n"
              "风险提示：risk\n"
              "审阅覆盖：note\n"
              "\n"
              "变更证据：\n"
              "- [移动][markdown] k/new.md（原位置：k/old.md） · 章节 目标\n"
              "- [新增][markdown] k/b.md: — → 第一行 第二行\n"
              "- [移除][markdown] k/c.md: 旧 → —");
}

TEST(GitCommitMessage, CountsFurtherItemsFromTheTotal) {
    auto message_with = [](std::size_t kept, std::uint64_t total) {
        ChangeReview review;
        review.title = "t";
        review.summary = "s";
        review.coverage.note = "n";
        for (std::size_t i = 0; i < kept; ++i) {
            review.evidence.push_back(
                item("f" + std::to_string(i) + ".txt", ChangeOperation::Added, "text"));
        }
        review.evidence_total = total;
        return review.git_commit_message();
    };
    auto lines_of = [](const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (;;) {
            std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) {
                return lines;
            }
            start = end + 1;
        }
    };
    auto thirty = lines_of(message_with(24, 30));
    ASSERT_EQ(thirty.size(), 8U + 12U + 1U);
    EXPECT_EQ(thirty[8 + 11], "- [新增][text] f11.txt");
    EXPECT_EQ(thirty.back(), "- 另有 18 处证据，请在 Kestravon 中查看。");
    auto twelve = lines_of(message_with(12, 12));
    ASSERT_EQ(twelve.size(), 8U + 12U);
    EXPECT_EQ(twelve.back(), "- [新增][text] f11.txt");
}

TEST(GitCommitMessage, TrailingWhiteSpaceOfTheWholeTextIsRemoved) {
    ChangeReview review;
    review.title = "t";
    review.summary = "s";
    review.coverage.note = "n";
    auto evidence = item("a.md", ChangeOperation::Modified, "markdown");
    evidence.location = "章节\u3000 ";
    review.evidence = {evidence};
    review.evidence_total = 1;
    auto message = review.git_commit_message();
    EXPECT_TRUE(message.ends_with("- [更新][markdown] a.md · 章节")) << message;
}

}  // namespace
}  // namespace kestravon::change_review
