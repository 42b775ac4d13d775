/*
 * Small checks on text and identifiers. The three text functions test for valid UTF-8 first and
 * give an empty result or false when it fails, so the code point helpers see only valid input.
 */
#include "text_rules.h"

#include "kestravon/domain/utf8.h"

namespace kestravon::store::detail {

std::optional<std::string_view> trim_white_space(std::string_view text) {
    if (!domain::utf8::is_valid(text)) {
        return std::nullopt;
    }
    return domain::utf8::trim_white_space(text);
}

bool free_of_controls(std::string_view text) {
    if (!domain::utf8::is_valid(text)) {
        return false;
    }
    bool clean = true;
    domain::utf8::for_each_code_point(text, [&](char32_t c) {
        if (domain::utf8::is_control(c)) {
            clean = false;
        }
    });
    return clean;
}

// Counts code points, not bytes: U+00E9 takes two bytes and counts as one.
std::optional<std::size_t> character_count(std::string_view text) {
    if (!domain::utf8::is_valid(text)) {
        return std::nullopt;
    }
    std::size_t count = 0;
    domain::utf8::for_each_code_point(text, [&](char32_t) { ++count; });
    return count;
}

// Looser than the UUID form: 1 to 64 lower-case ASCII letters, digits or dashes, so "a-1" passes
// and "A-1" does not.
bool valid_record_id(std::string_view id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace kestravon::store::detail
