/*
 * Folds and checks whole texts, one character at a time.
 */
#include "kestravon/support/ascii.h"

namespace kestravon::support {

std::string ascii_lower(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        c = ascii_lower(c);
    }
    return folded;
}

bool is_hex_text(std::string_view text, HexLetters letters) {
    for (char c : text) {
        if (!is_hex_digit(c, letters)) {
            return false;
        }
    }
    // An empty text also gets here, so it counts as hex.
    return true;
}

}  // namespace kestravon::support
