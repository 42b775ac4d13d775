#include "kestravon/domain/portable.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kestravon::domain
