/*
 * Checks the UTF-8 helpers on literal byte strings, so each expectation is spelled as exact bytes
 * and not computed by another helper. Well-formed text must pass through unchanged. Malformed
 * bytes are refused by the validity check, but the trimming, lossy and prefix helpers must still
 * give a defined result for them.
 */
#include "kestravon/domain/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestravon::domain::utf8 {
namespace {

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid("plain"));
    EXPECT_TRUE(is_valid("\xe6\x96\x87\xf0\x9f\x98\x80"));
    // In order: a byte that can never occur, two overlong forms of U+0000, the surrogate U+D800,
    // U+110000 (one past the last code point) and a three-byte sequence cut after two.
    for (const char* bad :
         {"\xff", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe6\x96"}) {
        EXPECT_FALSE(is_valid(bad)) << bad;
    }
}

TEST(Utf8, AppendRoundTrips) {
    std::string out;
    for (char32_t c : {U'a', U'\u00e9', U'\u6587', U'\U0001F600'}) {
        append(out, c);
    }
    EXPECT_EQ(out, "a\xc3\xa9\xe6\x96\x87\xf0\x9f\x98\x80");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n\v\fx\x0b", "x"},
        {"\xe3\x80\x80x\xc2\xa0", "x"},              // U+3000, U+00A0
        {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // U+200B is not White_Space
        {"\xc2\x85\xe2\x80\xa8x\xe2\x80\xa9", "x"},  // U+0085, U+2028, U+2029
        {"   ", ""},
        {" \xff ", "\xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    }
}

TEST(Utf8, LossyKeepsValidTextAndReplacesEachBadByte) {
    EXPECT_EQ(to_lossy("caf\xc3\xa9/\xe6\x96\x87"), "caf\xc3\xa9/\xe6\x96\x87");
    // The literal is split because a hex escape takes every hex digit after it: "\xffb" would be
    // one escape, not 0xff and then 'b'.
    EXPECT_EQ(to_lossy("a\xff"
                       "b"),
              "a\xef\xbf\xbd"
              "b");
    // A cut sequence: each of its bytes is replaced.
    EXPECT_EQ(to_lossy("\xe6\x96"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(to_lossy(""), "");
}

TEST(Utf8, ControlCharactersAreCategoryCcOnly) {
    for (char32_t c : {U'\0', U'\t', U'\n', U'\x1f', U'\x7f', U'\u0080', U'\u0085', U'\u009f'}) {
        EXPECT_TRUE(is_control(c)) << static_cast<unsigned>(c);
    }
    // Format characters, separators and the replacement character are not controls.
    for (char32_t c : {U' ', U'~', U'\u00a0', U'\u200b', U'\u2028', U'\ufeff', U'\ufffd'}) {
        EXPECT_FALSE(is_control(c)) << static_cast<unsigned>(c);
    }
}

TEST(Utf8, OnlyAsciiLettersMatchTheirOtherCase) {
    EXPECT_TRUE(equal_ignoring_ascii_case("Octo/Notes", "octo/NOTES"));
    EXPECT_FALSE(equal_ignoring_ascii_case("octo/notes", "octo/note"));
    EXPECT_FALSE(equal_ignoring_ascii_case("\xc3\x84", "\xc3\xa4"));  // Ä and ä
    // Both this pair and the one above differ only in bit 0x20, so a comparison that merely masks
    // that bit would wrongly match them.
    EXPECT_FALSE(equal_ignoring_ascii_case("@", "`"));                // 0x40 and 0x60
}

TEST(Utf8, LeadingCodePointsCountCharactersNotBytes) {
    struct Case {
        std::string_view text;
        std::size_t count;
        std::string_view leading;
    };
    // Two characters of the Chinese text are six bytes. A count past the end gives the whole text,
    // and an invalid byte counts as one character.
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"同步完成", 2, "同步"},
        {"同步", 5, "同步"},
        {"a\xff\xfe"
         "b",
         2, "a\xff"},
        {"", 3, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(leading_code_points(c.text, c.count), c.leading) << c.text;
    }
}

}  // namespace
}  // namespace kestravon::domain::utf8
