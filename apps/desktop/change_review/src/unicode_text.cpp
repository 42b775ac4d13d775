/*
 * Holds the character-level text rules of the change review: JSON values as text, lower-casing
 * through ICU, trimming and cutting. Trimming and cutting step through the text by whole code
 * points, with an invalid byte as a step of one, so the loops move on even in broken UTF-8. The
 * trim functions return views into the caller's text, which must outlive them.
 */
#include "unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kestravon/domain/utf8.h"

namespace kestravon::change_review::review_text {

namespace {

// Length of the code point at `pos`; an invalid byte is one character of its own.
std::size_t character_length(std::string_view text, std::size_t pos, char32_t& c) {
    std::size_t n = domain::utf8::decode(text, pos, c);
    if (n == 0) {
        c = 0xfffd;
        return 1;
    }
    return n;
}

}  // namespace

std::string value_text(const support::json::Value& value) {
    return value.is_string() ? value.get<std::string>() : compact_text(value);
}

std::string compact_text(const support::json::Value& value) {
    auto written = support::json::write_compact(value);
    return written ? std::move(*written) : std::string();
}

std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless "ı", and "INVOICE" would no longer match "invoice".
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_trailing_white_space(std::string_view text) {
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t n = character_length(text, pos, c);
        pos += n;
        if (!is_white_space(c)) {
            // Remembers the position just past the last visible character; text of white space
            // alone leaves it at 0 and gives an empty view.
            end = pos;
        }
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t n = character_length(text, pos, c);
        if (!is_white_space(c)) {
            break;
        }
        pos += n;
    }
    return trim_trailing_white_space(text.substr(pos));
}

std::string cut_characters(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < limit) {
        char32_t c = 0;
        pos += character_length(text, pos, c);
        ++count;
    }
    // Asks whether bytes are left, not whether the limit was reached, so a text of exactly `limit`
    // characters gets no ellipsis.
    if (pos >= text.size()) {
        return std::string(text);
    }
    std::string out(text.substr(0, pos));
    out += "…";
    return out;
}

}  // namespace kestravon::change_review::review_text
