/*
 * Checks the path from a file's name and bytes to what a viewer is given: the name picks a kind,
 * the kind sets a size limit, and the kind, name and bytes together yield the content. Rendering
 * has three outcomes that the tests keep apart: an error, success without content, and success
 * with a text, which may be empty. Images and PDFs come back as base64 data URLs, so the strict
 * decoder and the encoder are tested alongside and also used to check an image's round trip.
 */
#include "kestravon/github_cloud/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;

TEST(Previews, KindsByName) {
    // Only what follows the last dot counts, and ASCII case is ignored: "x.txt.pdf" is a PDF,
    // "x.pdf.txt" is text. A name without a dot is text even when it spells an extension, as "md"
    // does. The full-width letter in the last row must not be folded to an ASCII "m".
    const std::pair<const char*, const char*> table[] = {
        {"README", "text"},         {"Makefile", "text"},       {"notes.MD", "markdown"},
        {"a.markdown", "markdown"}, {"photo.JPEG", "image"},    {"a.jpg", "image"},
        {"a.png", "image"},         {"a.gif", "image"},         {"a.WebP", "image"},
        {"a.bmp", "text"},          {"archive.tar.gz", "text"}, {"report.docx", "office"},
        {"book.XLSX", "office"},    {"deck.pptx", "office"},    {"report.doc", "binary"},
        {"a.xls", "binary"},        {"a.ppt", "binary"},        {"paper.pdf", "pdf"},
        {"name.", "text"},          {".gitignore", "text"},     {"md", "text"},
        {"x.pdf.txt", "text"},      {"x.txt.pdf", "pdf"},       {"a.Ｍd", "text"},
    };
    for (auto [name, kind] : table) {
        EXPECT_EQ(kind_name(preview_kind(name)), kind) << name;
    }
    // 15728640 is 15 MiB and 1048576 is 1 MiB.
    const std::pair<PreviewKind, std::uint64_t> limits[] = {
        {PreviewKind::Pdf, 15728640},     {PreviewKind::Office, 15728640},
        {PreviewKind::Image, 15728640},   {PreviewKind::Text, 1048576},
        {PreviewKind::Markdown, 1048576}, {PreviewKind::Binary, 1048576},
    };
    for (auto [kind, limit] : limits) {
        EXPECT_EQ(preview_limit(kind), limit) << kind_name(kind);
    }
}

TEST(Previews, Base64IsStrict) {
    // CR and LF may stand anywhere, even inside a group of four. "/+8=" covers the two
    // non-alphanumeric symbols: 63, 62 and 60 give the bits of ff ef with two zero bits left over.
    const std::pair<const char*, const char*> good[] = {
        {"", ""},      {"aGVsbG8=", "hello"}, {"aGVs\nbG8h\r\n", "hello!"},
        {"aA==", "h"}, {"/+8=", "\xff\xef"},
    };
    for (auto [text, bytes] : good) {
        auto decoded = decode_base64(text, 100);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, bytes);
    }
    EXPECT_EQ(encode_base64("hello!"), "aGVsbG8h");
    EXPECT_EQ(encode_base64("hello"), "aGVsbG8=");
    EXPECT_EQ(encode_base64("h"), "aA==");

    // Unused low bits must be zero, so each byte string has one encoding: "aA==" is "h", but
    // "aB==" leaves 0001 over and is refused. Other entries cover spaces and tabs, missing,
    // surplus or early padding, the URL-safe alphabet, and data after padding.
    for (const char* text : {"aGVs bG8=", "aGVsbG8", "aA=", "aA", "aGVsbG8=\t", "-_8=", "aA==aA==",
                             "a===", "aB==", "aGVsbG9=", "=aGV", "aG=s", "aGVsbG8=="}) {
        auto decoded = decode_base64(text, 100);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error(), E::CloudResponseInvalid) << text;
    }
}

TEST(Previews, Base64Limits) {
    const std::uint64_t limit = 1048576;
    // One byte more than the limit encodes to the same 1398104 characters, differing only in
    // padding, so the encoded length alone cannot separate the two cases.
    const std::string exact = encode_base64(std::string(limit, 'x'));
    EXPECT_EQ(decode_base64(exact, limit).value().size(), limit);
    const std::string over = encode_base64(std::string(limit + 1, 'x'));
    EXPECT_EQ(decode_base64(over, limit).error(), E::CloudPreviewTooLarge);
    // Over twice the limit is refused before decoding, even when it would not decode; line
    // breaks do not count.
    EXPECT_EQ(decode_base64(std::string(2 * limit + 1, '!'), limit).error(),
              E::CloudPreviewTooLarge);
    // The 524288 lines hold exactly twice the limit without their breaks, so the early size check
    // passes and the invalid symbols decide the error.
    std::string lines;
    for (std::size_t i = 0; i < 2 * limit; i += 4) {
        lines += "!!!!\r\n";
    }
    EXPECT_EQ(decode_base64(lines, limit).error(), E::CloudResponseInvalid);
}

TEST(Previews, ContentByKind) {
    const std::string png("\x89PNG\r\n\x1a\n rest", 13);
    auto content = render_preview(PreviewKind::Image, "photo.png", png).value();
    ASSERT_TRUE(content.has_value());
    EXPECT_TRUE(content->starts_with("data:image/png;base64,"));
    // The prefix "data:image/png;base64," is 22 characters long.
    EXPECT_EQ(decode_base64(content->substr(22), 100).value(), png);

    struct Case {
        PreviewKind kind;
        const char* name;
        std::string bytes;
        const char* content;  // nullptr: no content
    };
    // Strings with zero bytes need an explicit length, or they would end at the first one. Text
    // with a zero byte or invalid UTF-8 succeeds without content, whereas an empty Markdown file
    // has content that is empty.
    const Case table[] = {
        {PreviewKind::Image, "a.JPG", "\xff\xd8\xff", "data:image/jpeg;base64,/9j/"},
        {PreviewKind::Image, "a.gif", "GIF89a", "data:image/gif;base64,R0lGODlh"},
        {PreviewKind::Image, "a.webp", std::string("RIFF\0\0\0\0WEBP", 12),
         "data:image/webp;base64,UklGRgAAAABXRUJQ"},
        {PreviewKind::Pdf, "a.pdf", "%PDF-", "data:application/pdf;base64,JVBERi0="},
        {PreviewKind::Text, "a.txt", "héllo\n", "héllo\n"},
        {PreviewKind::Markdown, "a.md", "", ""},
        {PreviewKind::Text, "a.txt", std::string("a\0b", 3), nullptr},
        {PreviewKind::Text, "a.txt", std::string(1, '\0'), nullptr},
        {PreviewKind::Markdown, "a.md", "caf\xe9", nullptr},
        {PreviewKind::Binary, "a.doc", "plain text", nullptr},
        {PreviewKind::Binary, "a.bin", "", nullptr},
    };
    for (const auto& c : table) {
        auto rendered = render_preview(c.kind, c.name, c.bytes);
        ASSERT_TRUE(rendered.has_value()) << c.name;
        if (c.content == nullptr) {
            EXPECT_FALSE(rendered->has_value()) << c.name;
        } else {
            EXPECT_EQ(rendered->value_or("(none)"), c.content) << c.name;
        }
    }

    // Bytes must carry the full signature that the name's extension calls for: a JPEG named .png
    // fails, as does a PNG signature cut to seven of its eight bytes.
    const std::pair<PreviewKind, std::pair<const char*, std::string>> refused[] = {
        {PreviewKind::Image, {"photo.png", "\xff\xd8\xff\xe0 a JPEG"}},
        {PreviewKind::Image, {"photo.png", std::string("\x89PNG\r\n\x1a", 7)}},
        {PreviewKind::Image, {"photo.bmp", "BM...."}},
        {PreviewKind::Image, {"photo", "GIF89a"}},
        {PreviewKind::Image, {"a.gif", "GIF88a"}},
        {PreviewKind::Image, {"a.webp", "RIFF1234WEB"}},
        {PreviewKind::Pdf, {"a.pdf", "%PDF"}},
        {PreviewKind::Pdf, {"a.pdf", "hello"}},
        {PreviewKind::Office, {"a.docx", "not a package"}},
    };
    for (const auto& [kind, file] : refused) {
        auto rendered = render_preview(kind, file.first, file.second);
        ASSERT_FALSE(rendered.has_value()) << file.first << " " << file.second;
        // Compares the error's string form, so renaming that string breaks this test even if the
        // enumerator stays.
        EXPECT_EQ(code(rendered.error()), "cloud_invalid_response");
    }
}

}  // namespace
}  // namespace kestravon::github_cloud
