/*
 * Turns the paragraphs of Word and PowerPoint parts into sections of one-text rows. Each part is
 * read whole from the package, passed through an XML handler that collects its paragraphs, and
 * then written to the preview as one section. Word has a single part and so a single section,
 * while PowerPoint repeats the path for each slide until the preview is cut.
 */
#include "office_paragraphs.h"

#include <string>
#include <string_view>
#include <vector>

#include "kestravon/domain/utf8.h"
#include "kestravon/support/try.h"
#include "office_xml.h"

namespace kestravon::github_cloud::office {
namespace {

// Gathers text between the start and end of a "p" element, and only from "t" elements inside it. A
// self-closing "p" arrives as an empty event and adds no row.
class ParagraphRows final : public XmlHandler {
  public:
    std::vector<std::string> rows;

    void start(std::string_view name, const Attributes&) override {
        if (name == "p") {
            buffer_.clear();
            in_paragraph_ = true;
        } else if (name == "t") {
            in_text_ = in_text_ || in_paragraph_;
        } else {
            // A break written as a start and end pair, perhaps with children, arrives here; the
            // self-closing form arrives through empty. Each adds its character once, since end
            // ignores both names.
            line_break_or_tab(name);
        }
    }
    void empty(std::string_view name) override { line_break_or_tab(name); }
    void end(std::string_view name) override {
        if (name == "t") {
            in_text_ = false;
        } else if (name == "p" && in_paragraph_) {
            const std::string_view kept = domain::utf8::trim_white_space(buffer_);
            // A paragraph with nothing left after trimming adds no row and does not count towards
            // the 500. The size test keeps rows from passing the exact value that finished
            // compares with.
            if (!kept.empty() && rows.size() < kMaxParagraphs) {
                rows.emplace_back(kept);
            }
            in_text_ = false;
            in_paragraph_ = false;
        }
    }
    void text(std::string_view text) override {
        if (in_text_) {
            buffer_ += text;
        }
    }
    [[nodiscard]] bool finished() const override { return rows.size() == kMaxParagraphs; }

  private:
    void line_break_or_tab(std::string_view name) {
        if (in_paragraph_ && name == "br") {
            buffer_ += '\n';
        } else if (in_paragraph_ && name == "tab") {
            buffer_ += '\t';
        }
    }

    std::string buffer_;
    bool in_paragraph_ = false;
    bool in_text_ = false;
};

std::expected<std::vector<std::string>, GitHubCloudError> paragraph_rows(std::string_view text) {
    ParagraphRows handler;
    KESTRAVON_TRY(parsed, XmlReader(handler).read(text));
    return std::move(handler.rows);
}

// One section of paragraph rows, as far as it fits.
void write_paragraphs(PreviewText& out, std::string_view title,
                      const std::vector<std::string>& rows) {
    // A refused section has written nothing, so it must not be closed; once one is open, it is
    // closed even if a row is refused, which keeps the JSON balanced.
    if (!out.open_section(title)) {
        return;
    }
    for (const std::string& row : rows) {
        const RowText text = row_text(row);
        if (!out.add_row({&text, 1})) {
            break;
        }
    }
    out.close_section();
}

}  // namespace

std::expected<bool, GitHubCloudError> word(Package& package, PreviewText& out) {
    KESTRAVON_TRY(text, package.read_text("word/document.xml"));
    KESTRAVON_TRY(rows, paragraph_rows(*text));
    write_paragraphs(out, "文档内容", *rows);
    // Reading stops at the 500th row without looking further, so a document of exactly 500 rows
    // also returns true.
    return rows->size() == kMaxParagraphs;
}

std::expected<bool, GitHubCloudError> powerpoint(Package& package, PreviewText& out) {
    const std::vector<std::string> slides = package.numbered_entries("ppt/slides/slide");
    std::size_t position = 0;
    for (const std::string& name : slides) {
        // Checked before the read, so no slide is decompressed once the preview has no room.
        if (out.cut()) {
            break;
        }
        KESTRAVON_TRY(text, package.read_text(name));
        KESTRAVON_TRY(rows, paragraph_rows(*text));
        // Titles count the slides in reading order, not by part number: slide3 and slide7 alone
        // become 1 and 2.
        write_paragraphs(out, "第 " + std::to_string(++position) + " 页", *rows);
    }
    return slides.size() == kMaxSections;
}

}  // namespace kestravon::github_cloud::office
