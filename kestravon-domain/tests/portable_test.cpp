#include "kestravon/domain/portable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kestravon::domain {
namespace {

RelativePath P(const std::string& text) {
    auto parsed = RelativePath::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

using Kind = PortablePathKind;

TEST(PortableNamespace, SamePathTwiceIsFine) {
    PortableNamespace ns;
    ASSERT_TRUE(ns.insert_file(P("a/b.txt")));
    ASSERT_TRUE(ns.insert_file(P("a/b.txt")));
    EXPECT_EQ(ns.size(), 2u);
}

TEST(PortableNamespace, Collisions) {
    struct Case {
        const char* first;
        Kind first_kind;
        const char* second;
        Kind second_kind;
        const char* existing;
        const char* colliding;
        Kind existing_kind;
        Kind new_kind;
    };
    const Case cases[] = {
        {"Docs/a.txt", Kind::File, "docs/b.txt", Kind::File, "Docs", "docs", Kind::Directory,
         Kind::Directory},
        {"a/b.txt", Kind::File, "a", Kind::File, "a", "a", Kind::Directory, Kind::File},
        {"a", Kind::File, "a/b", Kind::File, "a", "a", Kind::File, Kind::Directory},
        {"caf\xc3\xa9.txt", Kind::File, "cafe\xcc\x81.txt", Kind::File, "caf\xc3\xa9.txt",
         "cafe\xcc\x81.txt", Kind::File, Kind::File},
        {"caf\xc3\xa9.txt", Kind::File, "CAF\xc3\x89.TXT", Kind::File, "caf\xc3\xa9.txt",
         "CAF\xc3\x89.TXT", Kind::File, Kind::File},
        {"x.txt", Kind::File, "X.TXT", Kind::File, "x.txt", "X.TXT", Kind::File, Kind::File},
        {"Readme", Kind::File, "README/x", Kind::File, "Readme", "README", Kind::File,
         Kind::Directory},
        // Beside the first path, in the folder it went into.
        {"Docs/a.txt", Kind::File, "Docs/A.TXT", Kind::File, "Docs/a.txt", "Docs/A.TXT", Kind::File,
         Kind::File},
        {"Docs/sub/a", Kind::File, "Docs/sub/a", Kind::Directory, "Docs/sub/a", "Docs/sub/a",
         Kind::File, Kind::Directory},
        // Capital sigma lowers to the plain sigma wherever it stands.
        {"\xce\xa3\xce\xa3", Kind::File, "\xcf\x83\xcf\x83", Kind::File, "\xce\xa3\xce\xa3",
         "\xcf\x83\xcf\x83", Kind::File, Kind::File},
        // U+0130 lowers to i + combining dot, the same as its decomposed spelling.
        {"\xc4\xb0", Kind::File, "i\xcc\x87", Kind::File, "\xc4\xb0", "i\xcc\x87", Kind::File,
         Kind::File},
    };
    for (const Case& c : cases) {
        PortableNamespace ns;
        ASSERT_TRUE(ns.insert(c.first, c.first_kind)) << c.first;
        auto result = ns.insert(c.second, c.second_kind);
        ASSERT_FALSE(result.has_value()) << c.first << " vs " << c.second;
        EXPECT_EQ(result.error().existing_path, c.existing);
        EXPECT_EQ(result.error().new_path, c.colliding);
        EXPECT_EQ(result.error().existing_kind, c.existing_kind);
        EXPECT_EQ(result.error().new_kind, c.new_kind);
    }
}

TEST(PortableNamespace, DirectoryOverExistingParentChangesNothing) {
    PortableNamespace ns;
    ASSERT_TRUE(ns.insert_file(P("a/b.txt")));
    ASSERT_TRUE(ns.insert_directory(P("a")));
    EXPECT_EQ(ns.size(), 2u);
}

TEST(PortableNamespace, FailedInsertLeavesNamespaceUnchanged) {
    PortableNamespace ns;
    ASSERT_TRUE(ns.insert_file(P("Docs/a.txt")));
    ASSERT_FALSE(ns.insert_file(P("docs/new/b.txt")));
    EXPECT_EQ(ns.size(), 2u);
    // The refused path's parents were not claimed, so a correctly spelled sibling still fits.
    ASSERT_TRUE(ns.insert_file(P("Docs/new/b.txt")));
    EXPECT_EQ(ns.size(), 4u);
}

TEST(PortableNamespace, SharpSIsNotExpanded) {
    PortableNamespace ns;
    ASSERT_TRUE(
        ns.insert_file(P("Stra\xc3\x9f"
                         "e.txt")));
    EXPECT_TRUE(ns.insert_file(P("STRASSE.txt")));
}

TEST(PortableNamespace, FoldIsNfcLowercaseNfc) {
    EXPECT_EQ(portable_fold("Cafe\xcc\x81"), "caf\xc3\xa9");
    EXPECT_EQ(portable_fold("\xc4\xb0"), "i\xcc\x87");
    // Full-width letters are not folded to ASCII, only lowered.
    EXPECT_EQ(portable_fold("\xef\xbc\xa3"), "\xef\xbd\x83");
}

// Plain ASCII takes a short cut; it must give what the Unicode steps give, for every string of
// one or two ASCII characters and for random longer ones.
TEST(PortableFold, AsciiShortCutAgreesWithTheUnicodeSteps) {
    std::vector<std::string> texts{""};
    for (int a = 0; a < 128; ++a) {
        texts.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 128; ++b) {
            texts.push_back({static_cast<char>(a), static_cast<char>(b)});
        }
    }
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> length(3, 64);
    std::uniform_int_distribution<int> byte(0, 127);
    for (int i = 0; i < 2000; ++i) {
        std::string text(static_cast<std::size_t>(length(random)), '\0');
        for (char& c : text) {
            c = static_cast<char>(byte(random));
        }
        texts.push_back(std::move(text));
    }
    for (const auto& text : texts) {
        ASSERT_EQ(portable_fold(text), detail::portable_fold_unicode(text)) << text;
    }
}

// Names with anything beyond ASCII keep the Unicode steps, including an ASCII letter that
// composes with the mark after it.
TEST(PortableFold, NamesBeyondAsciiAreFoldedByTheUnicodeSteps) {
    const std::pair<const char*, const char*> cases[] = {
        {"ABC\xcc\x81", "ab\xc4\x87"},  // C + combining acute: c with acute
        {"\xe2\x84\xaa.TXT", "k.txt"},  // Kelvin sign
        {"Notes-\xe4\xb8\xad.md", "notes-\xe4\xb8\xad.md"},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& [text, folded] : cases) {
        EXPECT_EQ(portable_fold(text), folded) << text;
        EXPECT_EQ(detail::portable_fold_unicode(text), folded) << text;
    }
}

}  // namespace
}  // namespace kestravon::domain
