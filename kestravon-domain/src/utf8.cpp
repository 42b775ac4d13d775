/*
 * Decodes, encodes and scans UTF-8 held in string views. decode is the base: the scanning
 * functions step through a text by the length it returns, and a return of 0 marks an invalid
 * sequence. is_valid stops there, while the lossy, trimming and counting functions step over one
 * byte and go on, so that they make progress on any input.
 */
#include "kestravon/domain/utf8.h"

#include <string>

namespace kestravon::domain::utf8 {

// The caller must keep pos below text.size(), since the first byte is read unchecked. out is
// written only on success. For E2 82 AC the lead byte gives 2, the next step 0x82 and the last
// 0x20AC, with length 3.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(pos);
    std::size_t length = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    } else if ((b0 & 0xe0) == 0xc0) {
        length = 2;
        c = b0 & 0x1f;
        min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        length = 3;
        c = b0 & 0x0f;
        min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        length = 4;
        c = b0 & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte in lead position, or a byte from 0xF8 up, starts no sequence.
        return 0;
    }
    // Keeps the loop below from reading past the end of a truncated sequence.
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xc0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b & 0x3f);
    }
    // min catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        return 0;
    }
    out = c;
    return length;
}

bool is_valid(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t n = decode(text, pos, c);
        if (n == 0) {
            return false;
        }
        pos += n;
    }
    return true;
}

std::string to_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_code_point_lossy(bytes, [&out](char32_t c, std::string_view raw) {
        // A genuine U+FFFD in the input arrives with three raw bytes and is copied; a single raw
        // byte marks an invalid one, which grows to three bytes in the output.
        if (c == 0xfffd && raw.size() == 1 && static_cast<unsigned char>(raw[0]) >= 0x80) {
            append(out, c);
        } else {
            out.append(raw);
        }
    });
    return out;
}

// Does not check c, so the caller must pass a valid code point. U+FFFD takes the three-byte branch
// and gives EF BF BD.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        std::size_t n = decode(text, begin, c);
        if (n == 0 || !is_white_space(c)) {
            break;
        }
        begin += n;
    }
    // The end is found by scanning forwards, since decode cannot step backwards. For " a b "
    // content_end moves to 2 and then 4, so the inner space stays; a text of nothing but white
    // space gives an empty view.
    std::size_t content_end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        char32_t c = 0;
        std::size_t n = decode(text, pos, c);
        bool content = n == 0 || !is_white_space(c);
        pos += n == 0 ? 1 : n;
        if (content) {
            content_end = pos;
        }
    }
    return text.substr(begin, content_end - begin);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Bytes outside A to Z pass unchanged, so accented letters match only when their bytes are
    // equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view leading_code_points(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    // A count beyond the end yields the whole text, and the cut never falls inside a valid
    // sequence.
    for (std::size_t n = 0; n < count && end < text.size(); ++n) {
        char32_t c = 0;
        const std::size_t length = decode(text, end, c);
        end += length == 0 ? 1 : length;
    }
    return text.substr(0, end);
}

}  // namespace kestravon::domain::utf8
