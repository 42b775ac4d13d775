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

}  // namespace
}  // namespace kestravon::support
