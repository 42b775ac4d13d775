/*
 * Turns a finished review into the text of a git commit message and formats the values shown as
 * evidence. The message is gathered as a list of lines, where absent optional parts add no line,
 * and joined at the end. Evidence values pass through one_line on the way, so a value with line
 * breaks cannot break the one-line-per-item layout.
 */
#include "kestravon/change_review/commit_message.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "kestravon/change_review/change_review.h"
#include "kestravon/domain/utf8.h"
#include "unicode_text.h"

namespace kestravon::change_review {

namespace {

constexpr std::size_t one_line_limit = 120;
// Twice the limit of one_line, so a value that display_value has already cut may be cut again when
// evidence_line prints it.
constexpr std::size_t display_limit = 240;
constexpr std::size_t message_evidence_lines = 12;

// n / unit with one decimal, the nearest tenth, an exact half going to the even tenth.
std::string tenths(std::uint64_t n, std::uint64_t unit) {
    std::uint64_t whole = n / unit;
    std::uint64_t rest = n % unit;  // below unit, so rest * 10 cannot overflow
    std::uint64_t tenth = rest * 10 / unit;
    std::uint64_t remainder = rest * 10 % unit;
    // Counts in tenths so that a carry needs no special case. 1280 bytes in KiB give 12 with an
    // exact half left, and 12 is even, so "1.2"; 1792 bytes give 17 and a half, which goes up to
    // "1.8".
    std::uint64_t value = whole * 10 + tenth;
    if (remainder * 2 > unit || (remainder * 2 == unit && value % 2 == 1)) {
        ++value;
    }
    return fmt::format("{}.{}", value / 10, value % 10);
}

std::string evidence_line(const ChangeEvidence& item) {
    std::string line = fmt::format("- [{}][{}] {}", change_operation_label(item.operation),
                                   item.file_format, item.path);
    if (item.previous_path) {
        line += fmt::format("（原位置：{}）", *item.previous_path);
    }
    if (item.location) {
        line += fmt::format(" · {}", *item.location);
    }
    // With one side present the other prints as a dash, so an addition reads "— → 2.0 KiB".
    if (item.before || item.after) {
        line += fmt::format(": {} → {}", item.before ? one_line(*item.before) : "—",
                            item.after ? one_line(*item.after) : "—");
    }
    return line;
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string joined;
    std::size_t pos = 0;
    bool pending_space = false;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t n = domain::utf8::decode(text, pos, c);
        if (n == 0) {
            n = 1;
            c = 0xfffd;
        }
        if (review_text::is_white_space(c)) {
            // The space is held back until a visible character follows, so runs shrink to one
            // space and both ends lose theirs: "  a \n b " becomes "a b".
            pending_space = !joined.empty();
        } else {
            if (pending_space) {
                joined.push_back(' ');
                pending_space = false;
            }
            joined.append(text.substr(pos, n));
        }
        pos += n;
    }
    return review_text::cut_characters(joined, one_line_limit);
}

std::optional<std::string> display_value(const std::optional<support::json::Value>& value,
                                         Redacted redacted) {
    if (!value) {
        return std::nullopt;
    }
    // Comes after the test for absence, so the marker appears only where there was a value to
    // hide.
    if (redacted == Redacted::Yes) {
        return std::string(hidden_content_marker);
    }
    std::string text = review_text::value_text(*value);
    return review_text::cut_characters(review_text::trim_white_space(text), display_limit);
}

std::string format_bytes(std::uint64_t size) {
    constexpr std::uint64_t kib = 1024;
    constexpr std::uint64_t mib = 1024 * 1024;
    if (size < kib) {
        return fmt::format("{} B", size);
    }
    if (size < mib) {
        return tenths(size, kib) + " KiB";
    }
    return tenths(size, mib) + " MiB";
}

std::string ChangeReview::git_commit_message() const {
    std::vector<std::string> lines;
    lines.push_back(title);
    lines.emplace_back();
    lines.emplace_back("Kestravon 本地证据审阅（rules_v2）。");
    lines.emplace_back();
    lines.push_back(summary);
    if (!business_categories.empty()) {
        lines.push_back(fmt::format("涉及领域：{}", fmt::join(business_categories, "、")));
    }
    if (business_impact) {
        lines.push_back(fmt::format("业务影响：{}", *business_impact));
    }
    if (risk) {
        lines.push_back(fmt::format("风险提示：{}", *risk));
    }
    lines.push_back(fmt::format("审阅覆盖：{}", coverage.note));
    lines.emplace_back();
    lines.emplace_back("变更证据：");
    std::size_t shown = std::min(evidence.size(), message_evidence_lines);
    for (std::size_t i = 0; i < shown; ++i) {
        lines.push_back(evidence_line(evidence[i]));
    }
    // Counts from evidence_total, which may exceed the stored list: 30 found with 24 stored still
    // reports 18 more. The condition also keeps the unsigned subtraction from wrapping.
    if (evidence_total > message_evidence_lines) {
        lines.push_back(fmt::format("- 另有 {} 处证据，请在 Kestravon 中查看。",
                                    evidence_total - message_evidence_lines));
    }
    std::string message = fmt::format("{}", fmt::join(lines, "\n"));
    // The trimmed view starts where the message starts, so its length alone is enough to shorten
    // the string in place.
    message.resize(review_text::trim_trailing_white_space(message).size());
    return message;
}

}  // namespace kestravon::change_review
