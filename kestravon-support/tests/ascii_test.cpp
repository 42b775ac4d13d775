/*
 * Checks the ASCII helpers at the edges of their ranges: lower-casing that leaves other bytes
 * alone, and hex digits with and without capitals. Single characters are partly checked by
 * static_assert, which also proves that the helpers work at compile time.
 */
#include "kestravon/support/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace kestravon::support {
namespace {

TEST(AsciiLower, FoldsOnlyAsciiCapitals) {
    struct Case {
        std::string text;
        std::string folded;
    };
    // The text with a zero byte is built with an explicit length, since a plain literal would end
    // at the zero.
    const Case cases[] = {
        {"", ""},
        {"HTTPS://Example.ORG/Path", "https://example.org/path"},
        {"@[\\]^_`{", "@[\\]^_`{"},  // the neighbours of A-Z and a-z stay
        {"AZaz09", "azaz09"},
        // UTF-8 bytes stay as they are: "ÄÖ" and "İ" keep their capitals.
        {"\xc3\x84\xc3\x96 \xc4\xb0", "\xc3\x84\xc3\x96 \xc4\xb0"},
        {std::string("A\0B", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ascii_lower(c.text), c.folded);
    }
    static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('[') == '[');
}

TEST(HexDigits, ValuesAndTheLettersEachFormTakes) {
    static_assert(hex_digit_value('0') == 0 && hex_digit_value('9') == 9);
    static_assert(hex_digit_value('a') == 10 && hex_digit_value('F') == 15);
    static_assert(hex_digit_value('F', HexLetters::LowerOnly) == -1);
    // The neighbours of each range are no digits.
    for (char c : std::string("/:@G`g \xff")) {
        EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
    }
    struct Case {
        std::string text;
        bool any;
        bool lower_only;
    };
    // Empty text passes in both forms, so a caller that needs at least one digit has to check that
    // itself. A zero byte in the middle is refused like any other non-digit.
    const Case cases[] = {
        {"", true, true},       {"0123456789abcdef", true, true},        {"ABCDEF", true, false},
        {"12g4", false, false}, {std::string("ab\0c", 4), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_hex_text(c.text), c.any) << c.text;
        EXPECT_EQ(is_hex_text(c.text, HexLetters::LowerOnly), c.lower_only) << c.text;
    }
}

}  // namespace
}  // namespace kestravon::support
