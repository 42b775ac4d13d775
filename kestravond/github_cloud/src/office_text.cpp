/*
 * Writes the preview's JSON piece by piece into one string. Sections and rows are measured before
 * they are appended, and the first refusal blocks the later ones.
 */
#include "office_text.h"

#include <utility>

namespace kestravon::github_cloud::office {

PreviewText::PreviewText(std::string_view format) {
    text_ = R"({"format":)";
    support::json::append_quoted(text_, format);
    text_ += R"(,"sections":[)";
}

bool PreviewText::open_section(std::string_view title) {
    // The leading comma is counted even for the first section, which writes none.
    if (!fits(std::string_view(R"(,{"title":,"rows":[]})").size() +
              support::json::quoted_size(title))) {
        return false;
    }
    if (sections_++ > 0) {
        text_ += ',';
    }
    text_ += R"({"title":)";
    support::json::append_quoted(text_, title);
    text_ += R"(,"rows":[)";
    rows_ = 0;
    return true;
}

bool PreviewText::add_row(std::span<const RowText> row) {
    // The 3 covers a leading comma and two brackets: cells "abc" and "de" make 3 + 1 + 5 + 4 = 13
    // bytes.
    std::size_t size = 3 + (row.empty() ? 0 : row.size() - 1);
    for (const RowText& text : row) {
        size += text.quoted;
    }
    if (!fits(size)) {
        return false;
    }
    if (rows_++ > 0) {
        text_ += ',';
    }
    text_ += '[';
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) {
            text_ += ',';
        }
        support::json::append_quoted(text_, row[i].text);
    }
    text_ += ']';
    return true;
}

std::string PreviewText::finish(bool truncated) && {
    text_ += R"(],"truncated":)";
    text_ += truncated || cut_ ? "true" : "false";
    text_ += '}';
    return std::move(text_);
}

bool PreviewText::fits(std::size_t size) {
    // Once cut_ is set it stays set, so a smaller row cannot slip in after a refused one.
    if (size > room()) {
        cut_ = true;
    }
    return !cut_;
}

}  // namespace kestravon::github_cloud::office
