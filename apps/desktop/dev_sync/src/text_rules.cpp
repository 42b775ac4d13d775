#include "kestravon/dev_sync/text_rules.h"

#include <cstddef>

#include "kestravon/domain/utf8.h"

namespace kestravon::dev_sync {

bool is_unicode_white_space(char32_t c) {
    return domain::utf8::is_white_space(c);
}

bool has_visible_character(std::string_view text) {
    return domain::utf8::is_valid(text) && !domain::utf8::trim_white_space(text).empty();
}

std::string_view trim_white_space_end(std::string_view text) {
    std::string_view trimmed = domain::utf8::trim_white_space(text);
    if (trimmed.empty()) {
        return text.substr(0, 0);
    }
    // The trimmed text is a view into `text`, so its end is where the trailing white space began.
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string_view trim_white_space(std::string_view text) {
    return domain::utf8::trim_white_space(text);
}

}  // namespace kestravon::dev_sync
