#include "kestravon/github_cloud/office_preview.h"

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;
using nlohmann::json;
using Parts = std::vector<std::pair<std::string, std::string>>;

// A ZIP package of the parts, in the order given, built with libzip in memory.
std::string package(const Parts& parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("cannot start a package");
    }
    zip_source_keep(buffer);
    for (const auto& [name, data] : parts) {
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        if (source == nullptr ||
            zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
            throw std::runtime_error("cannot add " + name);
        }
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error("cannot write the package");
    }
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Rewrites the uncompressed size that the local header and the central directory record for
// the package's only entry.
void record_size(std::string& bytes, std::uint32_t size) {
    ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    put_u32(bytes, 22, size);
    const auto central = bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    put_u32(bytes, central + 24, size);
}

json preview_of(const std::string& name, const std::string& bytes) {
    auto text = office_preview(name, bytes);
    if (!text) {
        ADD_FAILURE() << name << ": " << code(text.error());
        return nullptr;
    }
    return json::parse(*text);
}

std::string document(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
           R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
           "<w:body>" +
           body + "</w:body></w:document>";
}
std::string paragraph(const std::string& text) {
    return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

std::string sheet(const std::string& cells) {
    return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
           "<sheetData>" +
           cells + "</sheetData></worksheet>";
}
std::string cell(const std::string& reference, const std::string& value,
                 const char* type = nullptr) {
    std::string attributes = " r=\"" + reference + "\"";
    if (type != nullptr) {
        attributes += std::string(" t=\"") + type + "\"";
    }
    return "<c" + attributes + "><v>" + value + "</v></c>";
}
std::string shared_strings(const std::string& items) {
    return R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" + items +
           "</sst>";
}
std::string slide(const std::string& paragraphs) {
    return R"(<p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree><p:sp><p:txBody>)" + paragraphs +
           "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}
std::string slide_paragraph(const std::string& text) {
    return "<a:p><a:r><a:t>" + text + "</a:t></a:r></a:p>";
}

TEST(OfficePreview, WordParagraphs) {
    const std::string body =
        "<w:p><w:r><w:t xml:space=\"preserve\">  Hello</w:t></w:r><w:r><w:br/></w:r>"
        "<w:r><w:t xml:space=\"preserve\"> world </w:t></w:r></w:p>"
        "<w:p><w:r><w:t>   </w:t></w:r></w:p>"  // white space only: no row
        "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b &amp; &#x4E2D;&lt;</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>x<![CDATA[hidden]]><!-- note --><?pi data?>y</w:t></w:r></w:p>"
        "<w:p><w:r><w:instrText>not text</w:instrText><w:t>z</w:t></w:r></w:p>"
        "<w:p/>"
        "<w:p><w:r><w:t/><w:t>after an empty run</w:t></w:r></w:p>";
    auto bytes =
        package({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document(body)}});
    auto text = office_preview("Report.DOCX", bytes);
    ASSERT_TRUE(text.has_value()) << code(text.error());
    EXPECT_EQ(*text,
              R"({"format":"word","sections":[{"title":"文档内容","rows":[["Hello\n world"],)"
              R"(["a\tb & 中<"],["xy"],["z"],["after an empty run"]]}],"truncated":false})");
}

TEST(OfficePreview, WordRowLimit) {
    for (auto [count, rows, truncated] :
         {std::tuple{499, 499, false}, std::tuple{500, 500, true}, std::tuple{501, 500, true}}) {
        std::string body;
        for (int i = 1; i <= count; ++i) {
            body += paragraph("p" + std::to_string(i)) + "<w:p></w:p>";
        }
        auto preview = preview_of("a.docx", package({{"word/document.xml", document(body)}}));
        const auto& kept = preview["sections"][0]["rows"];
        ASSERT_EQ(kept.size(), static_cast<std::size_t>(rows)) << count;
        EXPECT_EQ(kept.back()[0], "p" + std::to_string(rows));
        EXPECT_EQ(preview["truncated"], truncated) << count;
    }
}

TEST(OfficePreview, PackagesThatCannotBeRead) {
    const std::string word = package({{"word/document.xml", document(paragraph("x"))}});
    struct Case {
        const char* name;
        std::string bytes;
        E error;
    };
    std::string not_utf8 = package({{"word/document.xml", document(paragraph("caf\xe9"))}});
    Parts many;
    for (int i = 0; i < 5001; ++i) {
        many.emplace_back("f" + std::to_string(i), "");
    }
    const Case table[] = {
        {"a.docx", "hello", E::CloudResponseInvalid},
        {"a.docx", "", E::CloudResponseInvalid},
        {"a.docx", "P", E::CloudResponseInvalid},
        {"a.docx", "PK\x03\x04 not really a package", E::CloudResponseInvalid},
        {"a.docx", word.substr(0, word.size() - 10), E::CloudResponseInvalid},
        {"a.odt", word, E::CloudResponseInvalid},
        {"a", word, E::CloudResponseInvalid},
        {"a.docx", package({{"word/other.xml", "<x/>"}}), E::CloudResponseInvalid},
        {"a.docx", not_utf8, E::CloudResponseInvalid},
        {"a.xlsx", package({{"xl/worksheets/sheet1.xml", std::string("\xff\xfe<", 3)}}),
         E::CloudResponseInvalid},
        {"a.pptx", package(many), E::CloudResponseInvalid},
    };
    for (const auto& c : table) {
        auto text = office_preview(c.name, c.bytes);
        ASSERT_FALSE(text.has_value()) << c.name << " " << c.bytes.size();
        EXPECT_EQ(text.error(), c.error) << c.name << " " << c.bytes.size();
    }
    many.pop_back();
    EXPECT_EQ(preview_of("a.pptx", package(many)),
              json::parse(R"({"format":"powerpoint","sections":[],"truncated":false})"));
}

TEST(OfficePreview, ExcelGrids) {
    auto bytes = package({
        {"xl/worksheets/sheet10.xml", sheet(cell("A1", "ten"))},
        {"xl/worksheets/sheet2.xml",
         sheet(cell("C3", "7") + "<c r=\"E9\" s=\"1\"/>" + cell("BI1", "61") + cell("A501", "x"))},
        {"xl/worksheets/sheet1.xml",
         sheet(cell("a1", "0", "s") + cell("B1", "1", "s") + cell("C1", "2", "s") +
               cell("D1", "5", "s") + cell("E1", "+3", "s") + cell("F1", "x", "s") +
               "<c r=\"A2\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>" +
               cell("B2", "1.5") + cell("B2", "2.5") + "<c r=\"C2\"><f>SUM(A1)</f><v>3</v></c>" +
               "<c><v>no reference</v></c>" + cell("1A", "bad"))},
        {"xl/sharedStrings.xml",
         shared_strings("<si><t>zero</t></si><si/><si><r><t>t</t></r><r><t>wo</t></r>"
                        "<rPh><t>ふり</t></rPh></si><si><t>three</t></si><si><t>four</t></si>")},
        {"xl/worksheets/notes.txt", "not a sheet"},
    });
    EXPECT_EQ(preview_of("book.xlsx", bytes), json::parse(R"({"format":"excel","sections":[
        {"title":"工作表 1","rows":[["zero","","twoふり","","three",""],["inline","2.5","3","","",""]]},
        {"title":"工作表 2","rows":[["","",""],["","",""],["","","7"]]},
        {"title":"工作表 3","rows":[["ten"]]}],"truncated":false})"));

    // Without shared strings every shared cell is empty; a sheet without cells is one text.
    bytes = package({{"xl/worksheets/sheet1.xml", sheet(cell("B1", "0", "s"))},
                     {"xl/worksheets/sheet2.xml", sheet("<c r=\"A1\" s=\"3\"/>")}});
    EXPECT_EQ(preview_of("book.xlsx", bytes), json::parse(R"({"format":"excel","sections":[
        {"title":"工作表 1","rows":[["",""]]},{"title":"工作表 2","rows":[[""]]}],
        "truncated":false})"));
}

TEST(OfficePreview, SheetAndSlideLimits) {
    Parts sheets;
    Parts slides;
    for (int i = 101; i >= 1; --i) {
        sheets.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml",
                            sheet(cell("A1", std::to_string(i))));
        slides.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml",
                            slide(slide_paragraph("s" + std::to_string(i))));
    }
    auto book = preview_of("a.xlsx", package(sheets));
    ASSERT_EQ(book["sections"].size(), 100U);
    EXPECT_EQ(book["sections"][99], json::parse(R"({"title":"工作表 100","rows":[["100"]]})"));
    EXPECT_EQ(book["truncated"], true);
    auto deck = preview_of("a.pptx", package(slides));
    ASSERT_EQ(deck["sections"].size(), 100U);
    EXPECT_EQ(deck["sections"][0], json::parse(R"({"title":"第 1 页","rows":[["s1"]]})"));
    EXPECT_EQ(deck["truncated"], true);

    sheets.erase(sheets.begin());  // 100 sheets: all read, and that is the limit
    EXPECT_EQ(preview_of("a.xlsx", package(sheets))["truncated"], true);
    sheets.erase(sheets.begin());
    EXPECT_EQ(preview_of("a.xlsx", package(sheets))["truncated"], false);
}

TEST(OfficePreview, SlidesInNumberOrder) {
    auto bytes = package({
        {"ppt/slides/slide10.xml", slide(slide_paragraph("ten"))},
        {"ppt/slides/slide.xml", slide(slide_paragraph("unnumbered"))},
        {"ppt/slides/slide2.xml", slide(slide_paragraph("two") + "<a:p><a:br/></a:p>")},
        {"ppt/slides/slide+1.xml", slide(slide_paragraph("one"))},
        {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
        {"ppt/notesSlides/notesSlide1.xml", slide(slide_paragraph("notes"))},
    });
    EXPECT_EQ(preview_of("deck.pptx", bytes), json::parse(R"({"format":"powerpoint","sections":[
        {"title":"第 1 页","rows":[["one"]]},{"title":"第 2 页","rows":[["two"]]},
        {"title":"第 3 页","rows":[["ten"]]},{"title":"第 4 页","rows":[["unnumbered"]]}],
        "truncated":false})"));
}

TEST(OfficePreview, MalformedAndUntrustedXmlEndsThePart) {
    // A mismatched end tag ends the reading; the paragraphs before it stay.
    auto bytes = package(
        {{"word/document.xml",
          document(paragraph("kept") + "<w:p><w:r><w:t>lost</w:r></w:p>" + paragraph("never"))}});
    EXPECT_EQ(preview_of("a.docx", bytes)["sections"][0]["rows"], json::parse(R"([["kept"]])"));

    // An undefined entity is an error of the reader as well.
    bytes = package({{"word/document.xml",
                      document(paragraph("kept") + paragraph("&nbsp;") + paragraph("never"))}});
    EXPECT_EQ(preview_of("a.docx", bytes)["sections"][0]["rows"], json::parse(R"([["kept"]])"));

    // A document type is never read: no entity of it is expanded, internal or external.
    const std::string doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"AAAAAAAAAA\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY x SYSTEM \"file:///etc/passwd\">]>";
    bytes = package({{"word/document.xml",
                      doctype + "<d><p><t>&c;</t></p><p><t>&x;</t></p><p><t>plain</t></p></d>"}});
    EXPECT_EQ(preview_of("a.docx", bytes),
              json::parse(R"({"format":"word","sections":[{"title":"文档内容","rows":[]}],
                              "truncated":false})"));
    bytes = package({{"xl/sharedStrings.xml", doctype + "<sst><si><t>&c;</t></si></sst>"},
                     {"xl/worksheets/sheet1.xml", sheet(cell("A1", "0", "s"))}});
    EXPECT_EQ(preview_of("a.xlsx", bytes)["sections"][0]["rows"], json::parse(R"([[""]])"));
}

TEST(OfficePreview, SizeCaps) {
    const std::size_t cap = 4 * 1024 * 1024;
    auto padded = [](std::string text, std::size_t size) {
        const std::string tail = "</sheetData></worksheet>";
        text.resize(size - tail.size(), ' ');
        return text + tail;
    };
    const std::string head = "<worksheet><sheetData>" + cell("A1", "1");
    auto exact = package({{"xl/worksheets/sheet1.xml", padded(head, cap)}});
    EXPECT_EQ(preview_of("a.xlsx", exact)["sections"][0]["rows"], json::parse(R"([["1"]])"));
    auto over = package({{"xl/worksheets/sheet1.xml", padded(head, cap + 1)}});
    EXPECT_EQ(office_preview("a.xlsx", over).error(), E::CloudPreviewTooLarge);
    auto strings = package({{"xl/sharedStrings.xml", std::string(cap + 1, ' ')},
                            {"xl/worksheets/sheet1.xml", sheet(cell("A1", "1"))}});
    EXPECT_EQ(office_preview("a.xlsx", strings).error(), E::CloudPreviewTooLarge);

    // A size record that understates the part does not let more than 4 MiB through.
    auto understated = package({{"word/document.xml", std::string(cap + 1, ' ')}});
    record_size(understated, 100);
    EXPECT_EQ(office_preview("a.docx", understated).error(), E::CloudPreviewTooLarge);

    // Parts within their own cap still may not decompress beyond 64 MiB in all.
    Parts sheets;
    for (int i = 1; i <= 17; ++i) {
        sheets.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml",
                            padded(head, 4'000'000));
    }
    EXPECT_EQ(office_preview("a.xlsx", package(sheets)).error(), E::CloudPreviewTooLarge);
    sheets.pop_back();
    EXPECT_EQ(preview_of("a.xlsx", package(sheets))["sections"].size(), 16U);
}

std::size_t peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss);
}

// One shared string of 2 KB in every cell A1 to BH500 of ten sheets: a package of some 800 KB
// that, copied out cell by cell, once asked for gigabytes.
TEST(OfficePreview, WhatAPreviewHoldsIsCappedAsItIsBuilt) {
    const std::string long_text(2000, 'x');
    std::string cells;
    for (int row = 1; row <= 500; ++row) {
        for (int column = 0; column < 60; ++column) {
            std::string letters;
            for (int c = column + 1; c > 0; c = (c - 1) / 26) {
                letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
            }
            cells += "<c r=\"" + letters + std::to_string(row) + "\" t=\"s\"><v>0</v></c>";
        }
    }
    Parts parts = {{"xl/sharedStrings.xml", shared_strings("<si><t>" + long_text + "</t></si>")}};
    for (int i = 1; i <= 10; ++i) {
        parts.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", sheet(cells));
    }
    const std::string bytes = package(parts);

    const std::size_t before = peak_resident_kib();
    auto text = office_preview("book.xlsx", bytes);
    ASSERT_TRUE(text.has_value()) << code(text.error());
    // Far below what copying the string into every cell took (gigabytes), with room for what a
    // sanitizer keeps of freed memory.
    EXPECT_LT(peak_resident_kib() - before, 256U * 1024);
    EXPECT_LE(text->size(), 4U * 1024 * 1024 + 64);
    const json preview = json::parse(*text);
    EXPECT_EQ(preview["truncated"], true);
    ASSERT_EQ(preview["sections"].size(), 1U);
    const json& rows = preview["sections"][0]["rows"];
    // Whole rows only, each as wide as the sheet, the first ones as they are.
    ASSERT_GT(rows.size(), 30U);
    ASSERT_LT(rows.size(), 40U);
    for (const json& row : rows) {
        ASSERT_EQ(row.size(), 60U);
        EXPECT_EQ(row[0], long_text);
        EXPECT_EQ(row[59], long_text);
    }

    // Slides and paragraphs are held to the same cap.
    std::string paragraphs;
    for (int i = 0; i < 500; ++i) {
        paragraphs += slide_paragraph(long_text);
    }
    Parts slides;
    for (int i = 1; i <= 10; ++i) {
        slides.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", slide(paragraphs));
    }
    auto deck = office_preview("deck.pptx", package(slides));
    ASSERT_TRUE(deck.has_value());
    EXPECT_LE(deck->size(), 4U * 1024 * 1024 + 64);
    const json read = json::parse(*deck);
    EXPECT_EQ(read["truncated"], true);
    EXPECT_EQ(read["sections"].size(), 5U);  // four slides whole, the fifth cut
    EXPECT_EQ(read["sections"][3]["rows"].size(), 500U);
    EXPECT_LT(read["sections"][4]["rows"].size(), 500U);
}

}  // namespace
}  // namespace kestravon::github_cloud
