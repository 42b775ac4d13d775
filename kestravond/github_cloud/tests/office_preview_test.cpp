#include "kestravon/github_cloud/office_preview.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestravon/testing/office_packages.h"
#include "kestravon/testing/time_scale.h"

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;
using namespace std::chrono_literals;
using nlohmann::json;
using Parts = testing::OfficeParts;
using testing::zip_package;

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
        zip_package({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document(body)}});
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
        auto preview = preview_of("a.docx", zip_package({{"word/document.xml", document(body)}}));
        const auto& kept = preview["sections"][0]["rows"];
        ASSERT_EQ(kept.size(), static_cast<std::size_t>(rows)) << count;
        EXPECT_EQ(kept.back()[0], "p" + std::to_string(rows));
        EXPECT_EQ(preview["truncated"], truncated) << count;
    }
}

TEST(OfficePreview, PackagesThatCannotBeRead) {
    const std::string word = zip_package({{"word/document.xml", document(paragraph("x"))}});
    struct Case {
        const char* name;
        std::string bytes;
        E error;
    };
    std::string not_utf8 = zip_package({{"word/document.xml", document(paragraph("caf\xe9"))}});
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
        {"a.docx", zip_package({{"word/other.xml", "<x/>"}}), E::CloudResponseInvalid},
        {"a.docx", not_utf8, E::CloudResponseInvalid},
        {"a.xlsx", zip_package({{"xl/worksheets/sheet1.xml", std::string("\xff\xfe<", 3)}}),
         E::CloudResponseInvalid},
        {"a.pptx", zip_package(many), E::CloudResponseInvalid},
    };
    for (const auto& c : table) {
        auto text = office_preview(c.name, c.bytes);
        ASSERT_FALSE(text.has_value()) << c.name << " " << c.bytes.size();
        EXPECT_EQ(text.error(), c.error) << c.name << " " << c.bytes.size();
    }
    many.pop_back();
    EXPECT_EQ(preview_of("a.pptx", zip_package(many)),
              json::parse(R"({"format":"powerpoint","sections":[],"truncated":false})"));
}

TEST(OfficePreview, ExcelGrids) {
    auto bytes = zip_package({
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
    bytes = zip_package({{"xl/worksheets/sheet1.xml", sheet(cell("B1", "0", "s"))},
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
    auto book = preview_of("a.xlsx", zip_package(sheets));
    ASSERT_EQ(book["sections"].size(), 100U);
    EXPECT_EQ(book["sections"][99], json::parse(R"({"title":"工作表 100","rows":[["100"]]})"));
    EXPECT_EQ(book["truncated"], true);
    auto deck = preview_of("a.pptx", zip_package(slides));
    ASSERT_EQ(deck["sections"].size(), 100U);
    EXPECT_EQ(deck["sections"][0], json::parse(R"({"title":"第 1 页","rows":[["s1"]]})"));
    EXPECT_EQ(deck["truncated"], true);

    sheets.erase(sheets.begin());  // 100 sheets: all read, and that is the limit
    EXPECT_EQ(preview_of("a.xlsx", zip_package(sheets))["truncated"], true);
    sheets.erase(sheets.begin());
    EXPECT_EQ(preview_of("a.xlsx", zip_package(sheets))["truncated"], false);
}

TEST(OfficePreview, SlidesInNumberOrder) {
    auto bytes = zip_package({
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
    auto bytes = zip_package(
        {{"word/document.xml",
          document(paragraph("kept") + "<w:p><w:r><w:t>lost</w:r></w:p>" + paragraph("never"))}});
    EXPECT_EQ(preview_of("a.docx", bytes)["sections"][0]["rows"], json::parse(R"([["kept"]])"));

    // An undefined entity is an error of the reader as well.
    bytes = zip_package({{"word/document.xml",
                          document(paragraph("kept") + paragraph("&nbsp;") + paragraph("never"))}});
    EXPECT_EQ(preview_of("a.docx", bytes)["sections"][0]["rows"], json::parse(R"([["kept"]])"));

    // A document type is never read: no entity of it is expanded, internal or external.
    const std::string doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"AAAAAAAAAA\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY x SYSTEM \"file:///etc/passwd\">]>";
    bytes =
        zip_package({{"word/document.xml",
                      doctype + "<d><p><t>&c;</t></p><p><t>&x;</t></p><p><t>plain</t></p></d>"}});
    EXPECT_EQ(preview_of("a.docx", bytes),
              json::parse(R"({"format":"word","sections":[{"title":"文档内容","rows":[]}],
                              "truncated":false})"));
    bytes = zip_package({{"xl/sharedStrings.xml", doctype + "<sst><si><t>&c;</t></si></sst>"},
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
    auto exact = zip_package({{"xl/worksheets/sheet1.xml", padded(head, cap)}});
    EXPECT_EQ(preview_of("a.xlsx", exact)["sections"][0]["rows"], json::parse(R"([["1"]])"));
    auto over = zip_package({{"xl/worksheets/sheet1.xml", padded(head, cap + 1)}});
    EXPECT_EQ(office_preview("a.xlsx", over).error(), E::CloudPreviewTooLarge);
    auto strings = zip_package({{"xl/sharedStrings.xml", std::string(cap + 1, ' ')},
                                {"xl/worksheets/sheet1.xml", sheet(cell("A1", "1"))}});
    EXPECT_EQ(office_preview("a.xlsx", strings).error(), E::CloudPreviewTooLarge);

    // A size record that understates the part does not let more than 4 MiB through.
    auto understated = zip_package({{"word/document.xml", std::string(cap + 1, ' ')}});
    record_size(understated, 100);
    EXPECT_EQ(office_preview("a.docx", understated).error(), E::CloudPreviewTooLarge);

    // Parts within their own cap still may not decompress beyond 64 MiB in all.
    Parts sheets;
    for (int i = 1; i <= 17; ++i) {
        sheets.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml",
                            padded(head, 4'000'000));
    }
    EXPECT_EQ(office_preview("a.xlsx", zip_package(sheets)).error(), E::CloudPreviewTooLarge);
    sheets.pop_back();
    EXPECT_EQ(preview_of("a.xlsx", zip_package(sheets))["sections"].size(), 16U);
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
            cells += "<c r=\"" + testing::column_letters(column + 1) + std::to_string(row) +
                     "\" t=\"s\"><v>0</v></c>";
        }
    }
    Parts parts = {{"xl/sharedStrings.xml", shared_strings("<si><t>" + long_text + "</t></si>")}};
    for (int i = 1; i <= 10; ++i) {
        parts.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", sheet(cells));
    }
    const std::string bytes = zip_package(parts);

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
    auto deck = office_preview("deck.pptx", zip_package(slides));
    ASSERT_TRUE(deck.has_value());
    EXPECT_LE(deck->size(), 4U * 1024 * 1024 + 64);
    const json read = json::parse(*deck);
    EXPECT_EQ(read["truncated"], true);
    EXPECT_EQ(read["sections"].size(), 5U);  // four slides whole, the fifth cut
    EXPECT_EQ(read["sections"][3]["rows"].size(), 500U);
    EXPECT_LT(read["sections"][4]["rows"].size(), 500U);
}

// Whether office_preview of the bytes answers a text (no `error`) or `error` within `work` of
// processor time and `wall` (stretched by the time scale) of wall time. It runs in a child
// process whose processor time is limited, so that work beyond the bound fails the test as soon
// as it is spent instead of holding it for minutes; processor time, since a busy machine
// stretches the wall clock but not the work a preview costs. The wall limit only catches a stall.
void expect_answer_in_time(const char* what, const std::string& name, const std::string& bytes,
                           std::optional<E> error, std::chrono::seconds work,
                           std::chrono::seconds wall) {
    const auto answer = [&]() -> int {
        rlimit limit{};
        limit.rlim_cur = static_cast<rlim_t>(work.count());
        limit.rlim_max = limit.rlim_cur + 1;
        if (setrlimit(RLIMIT_CPU, &limit) != 0) {
            return 3;
        }
        alarm(static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::seconds>(testing::scaled(wall)).count()));
        const auto text = office_preview(name, bytes);
        return error ? (!text && text.error() == *error ? 0 : 1) : (text ? 0 : 2);
    };
    EXPECT_EXIT(std::_Exit(answer()), ::testing::ExitedWithCode(0), "") << what;
}

// What a preview of the workbooks below may cost in processor time. Read as they are, each
// takes about half a second in an optimized build and under five seconds in the sanitizer build
// (whose unoptimized, checked code is some ten times slower); with the long string copied into
// every kept cell, the second takes over 20 s and over a minute.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::seconds kLongStringPreviewWork(20);
#else
constexpr std::chrono::seconds kLongStringPreviewWork(3);
#endif

// Workbooks of 80 KB and 14 KB whose cells name one shared string of nearly 4 MiB: with the
// string copied into each cell before the cap was looked at, the first took minutes of CPU and
// the second more than ten minutes.
TEST(OfficePreview, CellsNamingOneLongStringCostNothingOnceTheyCannotBeKept) {
    struct Case {
        const char* what;
        std::string bytes;
        bool truncated;
    };
    const Case cases[] = {
        {"every cell names it", testing::workbook_with_the_long_string_in_every_cell(), true},
        {"one cell names it again and again",
         testing::workbook_with_one_cell_named_again_and_again(), false},
    };
    for (const Case& c : cases) {
        EXPECT_LT(c.bytes.size(), 100U * 1024) << c.what;
        expect_answer_in_time(c.what, "book.xlsx", c.bytes, std::nullopt, kLongStringPreviewWork,
                              60s);
    }
    if (::testing::Test::HasFailure()) {
        return;
    }
    const json only_a1 = json::array({json::array({testing::long_shared_string()})});
    for (const Case& c : cases) {
        const json preview = preview_of("book.xlsx", c.bytes);
        EXPECT_EQ(preview["truncated"], c.truncated) << c.what;
        ASSERT_EQ(preview["sections"].size(), 1U) << c.what;
        EXPECT_EQ(preview["sections"][0]["rows"], only_a1) << c.what;
    }
}

void append_le(std::string& bytes, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// A package of `entries` empty stored entries named f0, f1, ..., whose comment repeats its end
// record `repeats` times; written by hand, since a ZIP writer takes long over thousands of
// entries in a sanitizer build. Every directory record points at the one local header.
std::string package_repeating_its_end_record(std::uint32_t entries, std::uint32_t repeats) {
    std::string bytes;
    append_le(bytes, 0x04034b50, 4);  // the local header of an empty stored file "f"
    append_le(bytes, 20, 2);          // version needed
    append_le(bytes, 0, 4);           // flags, method
    append_le(bytes, 0, 4);           // time, date
    append_le(bytes, 0, 4);           // CRC
    append_le(bytes, 0, 4);           // compressed size
    append_le(bytes, 0, 4);           // size
    append_le(bytes, 1, 2);           // name length
    append_le(bytes, 0, 2);           // extra length
    bytes += "f";
    const auto directory = static_cast<std::uint32_t>(bytes.size());
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::string name = "f" + std::to_string(i);
        append_le(bytes, 0x02014b50, 4);  // a directory record
        append_le(bytes, 20, 2);          // version made by
        append_le(bytes, 20, 2);          // version needed
        append_le(bytes, 0, 4);           // flags, method
        append_le(bytes, 0, 4);           // time, date
        append_le(bytes, 0, 4);           // CRC
        append_le(bytes, 0, 4);           // compressed size
        append_le(bytes, 0, 4);           // size
        append_le(bytes, static_cast<std::uint32_t>(name.size()), 2);
        append_le(bytes, 0, 4);  // extra and comment lengths
        append_le(bytes, 0, 4);  // disk, internal attributes
        append_le(bytes, 0, 4);  // external attributes
        append_le(bytes, 0, 4);  // the local header's offset
        bytes += name;
    }
    std::string end_record;
    append_le(end_record, 0x06054b50, 4);
    append_le(end_record, 0, 4);  // disks
    append_le(end_record, entries, 2);
    append_le(end_record, entries, 2);
    append_le(end_record, static_cast<std::uint32_t>(bytes.size()) - directory, 4);
    append_le(end_record, directory, 4);
    bytes += end_record;
    append_le(bytes, 24 * repeats, 2);
    for (std::uint32_t i = 0; i < repeats; ++i) {
        bytes += end_record;
        append_le(bytes, 0, 2);
    }
    return bytes;
}

// The ZIP reader reads the whole central directory again for every end record it finds in the
// package's tail: a 5,000-entry package whose comment repeats the record as often as it holds
// kept it busy for minutes. Each record claims no more than a package may hold.
TEST(OfficePreview, EndRecordsThatClaimTooManyEntriesInAllAreRefusedUnread) {
    EXPECT_EQ(preview_of("a.pptx", package_repeating_its_end_record(5000, 0)),
              json::parse(R"({"format":"powerpoint","sections":[],"truncated":false})"));
    expect_answer_in_time("repeated end records", "a.pptx",
                          package_repeating_its_end_record(5000, 65535 / 24),
                          E::CloudResponseInvalid, 20s, 20s);
}

// XML that costs the reader far more than its bytes ends the preview as too large; at the
// limits themselves the part is read as usual.
TEST(OfficePreview, XmlBeyondTheReadersLimitsIsTooLarge) {
    const auto nested = [](int depth) {
        std::string open;
        std::string close;
        for (int i = 2; i < depth; ++i) {  // the document and its body are two levels
            open += "<w:sdt>";
            close.insert(0, "</w:sdt>");
        }
        return document(paragraph("kept") + open + close);
    };
    const auto attributes = [](int count) {
        std::string tag = "<w:p";
        for (int i = 1; i <= count; ++i) {
            tag += " w:a" + std::to_string(i) + "=\"\"";
        }
        return R"(<w:document xmlns:w="w"><w:body>)" + tag +
               "><w:r><w:t>kept</w:t></w:r></w:p></w:body></w:document>";
    };
    const auto names = [](int count) {
        std::string elements;
        for (int i = 7; i <= count; ++i) {  // besides the six names of the document itself
            elements += "<w:x" + std::to_string(i) + "/>";
        }
        return R"(<w:document xmlns:w="w"><w:body>)" + paragraph("kept") + elements +
               "</w:body></w:document>";
    };
    struct Case {
        const char* what;
        std::string part;
        bool too_large;
    };
    const Case cases[] = {
        {"256 elements deep", nested(256), false},  {"257 elements deep", nested(257), true},
        {"256 attributes", attributes(256), false}, {"257 attributes", attributes(257), true},
        {"4,096 names", names(4096), false},        {"4,097 names", names(4097), true},
    };
    for (const Case& c : cases) {
        const std::string bytes = zip_package({{"word/document.xml", c.part}});
        auto text = office_preview("a.docx", bytes);
        if (c.too_large) {
            ASSERT_FALSE(text.has_value()) << c.what;
            EXPECT_EQ(text.error(), E::CloudPreviewTooLarge) << c.what;
        } else {
            ASSERT_TRUE(text.has_value()) << c.what << ": " << code(text.error());
            EXPECT_EQ(json::parse(*text)["sections"][0]["rows"], json::parse(R"([["kept"]])"))
                << c.what;
        }
    }
    // The shared strings and a worksheet are held to the same limits.
    std::string deep = "<si><t>a</t></si>";
    for (int i = 0; i < 300; ++i) {
        deep += "<r>";
    }
    auto book = zip_package({{"xl/sharedStrings.xml", shared_strings(deep)},
                             {"xl/worksheets/sheet1.xml", sheet(cell("A1", "0", "s"))}});
    EXPECT_EQ(office_preview("a.xlsx", book).error(), E::CloudPreviewTooLarge);
    std::string wide = "<c r=\"A1\"";
    for (int i = 0; i < 300; ++i) {
        wide += " a" + std::to_string(i) + "=\"\"";
    }
    book = zip_package({{"xl/worksheets/sheet1.xml", sheet(wide + "><v>1</v></c>")}});
    EXPECT_EQ(office_preview("a.xlsx", book).error(), E::CloudPreviewTooLarge);
}

}  // namespace
}  // namespace kestravon::github_cloud
