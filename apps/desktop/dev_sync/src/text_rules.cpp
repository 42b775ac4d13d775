#include "kestravon/dev_sync/text_rules.h"

#include <cstddef>
#include <vector>

#include "kestravon/domain/utf8.h"

namespace kestravon::dev_sync {
namespace {

struct Span {
    std::size_t begin;
    std::size_t end;
    bool space;
};

std::vector<Span> classify(std::string_view text) {
    std::vector<Span> spans;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t n = utf8::decode(text, pos, c);
        if (n == 0) {
            spans.push_back({pos, pos + 1, false});
            ++pos;
            continue;
        }
        spans.push_back({pos, pos + n, is_unicode_white_space(c)});
        pos += n;
    }
    return spans;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

bool is_control_character(char32_t c) {
    return c <= 0x1f || (c >= 0x7f && c <= 0x9f);
}

bool has_visible_character(std::string_view text) {
    if (!utf8::is_valid(text)) {
        return false;
    }
    bool visible = false;
    utf8::for_each_code_point(text, [&](char32_t c) {
        if (!is_unicode_white_space(c)) {
            visible = true;
        }
    });
    return visible;
}

std::string_view trim_white_space_end(std::string_view text) {
    auto spans = classify(text);
    std::size_t end = text.size();
    for (auto it = spans.rbegin(); it != spans.rend() && it->space; ++it) {
        end = it->begin;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
    auto spans = classify(text);
    std::size_t begin = 0;
    for (auto it = spans.begin(); it != spans.end() && it->space; ++it) {
        begin = it->end;
    }
    std::string_view rest = text.substr(begin);
    return trim_white_space_end(rest);
}

}  // namespace kestravon::dev_sync
