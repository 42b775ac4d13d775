// The preview's compact JSON text {"format", "sections": [{"title", "rows"}], "truncated"},
// written as the parts are read.
//
// Bound: 4 MiB of JSON text (the closing brackets aside), counted before any text is copied:
// the first row or section that does not fit, and everything after it, is left out, and the
// preview is marked truncated.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kestravon/support/json.h"

namespace kestravon::github_cloud::office {

// A shared string counts again for every cell that names it, so a small package can describe
// a very large preview: the cap is on the text, not on the package.
inline constexpr std::size_t kTextCap = 4 * 1024 * 1024;

// One text of a row beside the size of its JSON literal, so that whether it fits is known
// before any of it is copied.
struct RowText {
    std::string_view text;
    std::size_t quoted = 2;
};

inline RowText row_text(std::string_view text) {
    return RowText{text, support::json::quoted_size(text)};
}

class PreviewText {
  public:
    explicit PreviewText(std::string_view format);

    // The bytes of JSON text that may still be written.
    [[nodiscard]] std::size_t room() const {
        return cut_ || text_.size() >= kTextCap ? 0 : kTextCap - text_.size();
    }
    [[nodiscard]] bool cut() const { return cut_; }
    void mark_cut() { cut_ = true; }

    // Opens the next section; false when it does not fit.
    bool open_section(std::string_view title);
    void close_section() { text_ += "]}"; }

    // Appends a row to the open section; false when it does not fit.
    bool add_row(std::span<const RowText> row);

    // The whole text; "truncated" is true when `truncated` or the cap cut the preview.
    [[nodiscard]] std::string finish(bool truncated) &&;

  private:
    bool fits(std::size_t size);

    std::string text_;
    std::size_t sections_ = 0;
    std::size_t rows_ = 0;
    bool cut_ = false;
};

}  // namespace kestravon::github_cloud::office
