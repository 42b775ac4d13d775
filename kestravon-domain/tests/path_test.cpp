/*
 * Pins down which texts RelativePath accepts, how it compares and orders them, and what its errors
 * say. Most tests run a table of texts through parse; child is checked against parse on the joined
 * text, so the two cannot drift apart unnoticed for the names listed. ASSERT guards each result
 * before it is dereferenced, as reading the value of a failed std::expected is undefined.
 */
#include "kestravon/domain/path.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kestravon::domain {
namespace {

// Many entries are near misses of the device rule: "x.con" has the stem "x", "com0" and "lpt10"
// lie outside the digits 1 to 9, "com4x" has a letter too many and "conout" lacks the "$".
TEST(RelativePath, AcceptsPortableTexts) {
    const std::vector<std::string> accepted = {
        "a",
        "a/b/c.txt",
        "a.b",
        "a b",
        "a/b c.txt",
        "x.con",
        "console",
        "com0",
        "lpt10",
        "com4x",
        "conout",
        "\xef\xbc\xa3\xef\xbc\xaf\xef\xbc\xae",     // CON in full-width letters
        "\xc2\xa0name\xc2\xa0",                     // U+00A0 at both ends is no space
        "caf\xc3\xa9/\xe6\x96\x87\xe6\xa1\xa3.md",  // non-ASCII anywhere
    };
    for (const std::string& text : accepted) {
        auto parsed = RelativePath::parse(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        // The text must come back byte for byte, without case change or normalisation.
        EXPECT_EQ(parsed->as_str(), text);
    }
}

TEST(RelativePath, RefusesUnportableTexts) {
    // Some literals are split after a hex escape because a following "b" would be read as another
    // hex digit. The entry with a NUL gives its length, as the string would otherwise end at the
    // NUL.
    const std::vector<std::string> refused = {
        "",
        "/a",
        "a/",
        "a//b",
        "a\\b",
        "./a",
        "a/./b",
        "a/../b",
        "..",
        ".",
        ".gitignore",
        "a/.hidden",
        "a.",
        "a/b.",
        "a ",
        " a",
        "a /b",
        "con",
        "Con.txt",
        "con .txt",
        "nul.tar.gz",
        "dir/aux",
        "com1",
        "Lpt9.log",
        "com\xc2\xb9",
        "LPT\xc2\xb3",
        "clock$",
        "conin$.x",
        "CONOUT$",
        "prn",
        "a\tb",
        "a\nb",
        "a\x7f"
        "b",
        "a\xc2\x85"
        "b",
        std::string("a\0b", 3),
        "a:b",
        "a*b",
        "a?b",
        "a|b",
        "a>b",
        "a<b",
        "a\"b",
        "\xff",
        "a/\xc3",
        "\xed\xa0\x80",  // not UTF-8: stray byte, truncated, surrogate
    };
    for (const std::string& text : refused) {
        auto parsed = RelativePath::parse(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // The error carries the complete text, not just the segment that failed.
        EXPECT_EQ(parsed.error().refused(), text);
    }
}

TEST(RelativePath, ChildJudgesItsSegmentAsParsingTheJoinedText) {
    // Mixes good names with one or more for several refusals: empty, dots, spaces, device name,
    // backslash, reserved character, control character and invalid UTF-8.
    const std::vector<std::string> names = {
        "b.txt", "caf\xc3\xa9", "x.con", "",    ".",        "..",   ".hidden", "a.",
        " a",    "con",         "a\\b",  "a:b", "\xc2\x85", "\xff", "\xc3",
    };
    auto base = RelativePath::parse("docs/area");
    ASSERT_TRUE(base);
    for (const std::string& name : names) {
        auto child = base->child(name);
        auto parsed = RelativePath::parse("docs/area/" + name);
        ASSERT_EQ(child.has_value(), parsed.has_value()) << name;
        if (child) {
            EXPECT_EQ(*child, *parsed);
        } else {
            // child must report the joined text, such as "docs/area/con", and not the bare name.
            EXPECT_EQ(child.error().refused(), parsed.error().refused());
        }
    }
    // One segment only, where the joined text would parse as two.
    EXPECT_FALSE(base->child("a/b"));
}

// The second text differs in the case of "D" and spells the accented letter as "e" plus a
// combining mark. Both parse, and comparison by bytes keeps them apart.
TEST(RelativePath, CaseAndNormalFormVariantsAreDistinctValues) {
    auto a = RelativePath::parse("Docs/caf\xc3\xa9");
    auto b = RelativePath::parse("docs/cafe\xcc\x81");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(RelativePath, OrdersByBytes) {
    auto a = RelativePath::parse("a");
    auto ab = RelativePath::parse("a/b");
    auto upper = RelativePath::parse("B");
    auto accent = RelativePath::parse("\xc3\xa9");
    ASSERT_TRUE(a && ab && upper && accent);
    EXPECT_LT(*a, *ab);       // a prefix sorts first
    EXPECT_LT(*upper, *a);    // 'B' < 'a' in bytes
    // Holds only if bytes compare as unsigned: 0xC3 is above 'a' (0x61), but as a signed char it
    // would be negative and sort first.
    EXPECT_LT(*ab, *accent);  // bytes above 0x7f sort last
}

// The expected messages are C++ literals, so each backslash in them is doubled once more than in
// the real output. The last entry shows that an empty text still gets its pair of quotes.
TEST(RelativePath, ErrorMessageQuotesAndEscapes) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"a\"b", "unsafe relative path: \"a\\\"b\""},
        {"a\\b", "unsafe relative path: \"a\\\\b\""},
        {"a\nb", "unsafe relative path: \"a\\nb\""},
        {"a\x01", "unsafe relative path: \"a\\u{1}\""},
        {"", "unsafe relative path: \"\""},
    };
    for (const Case& c : cases) {
        auto parsed = RelativePath::parse(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

// Covers the three outcomes: a good string, a string that parse refuses, whose message is passed
// on unchanged, and a number, which is refused before any parsing.
TEST(RelativePath, ReadsFromJsonStringsOnly) {
    auto ok = relative_path_from_json(nlohmann::ordered_json("a/b.md"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->as_str(), "a/b.md");
    auto unsafe = relative_path_from_json(nlohmann::ordered_json("../x"));
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error(), "unsafe relative path: \"../x\"");
    EXPECT_FALSE(relative_path_from_json(nlohmann::ordered_json(3)));
}

}  // namespace
}  // namespace kestravon::domain
