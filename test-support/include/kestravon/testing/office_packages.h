// Office packages made in memory for the preview's tests and benchmark: a ZIP package of named
// parts, and the two small workbooks that once tied the preview up for minutes, each one long
// shared string that many cells name. Whoever includes this links libzip.
#pragma once

#include <zip.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestravon::testing {

using OfficeParts = std::vector<std::pair<std::string, std::string>>;

// A ZIP package of the parts, in the order given, deflated as an Office program writes them.
inline std::string zip_package(const OfficeParts& parts) {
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

// The column letters of column `number` (1 is "A", 27 "AA").
inline std::string column_letters(int number) {
    std::string letters;
    for (int c = number; c > 0; c = (c - 1) / 26) {
        letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    }
    return letters;
}

// The shared string both workbooks name: as long as a preview's whole text may be, less a
// little room for the brackets around it.
inline const std::string& long_shared_string() {
    static const std::string text(4 * 1024 * 1024 - 256, 'x');
    return text;
}

// A workbook whose one worksheet holds `cells` (the XML of its <c> elements) and whose one
// shared string is long_shared_string().
inline std::string workbook_naming_the_long_string(const std::string& cells) {
    return zip_package(
        {{"xl/sharedStrings.xml",
          R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>)" +
              long_shared_string() + "</t></si></sst>"},
         {"xl/worksheets/sheet1.xml",
          R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
          "<sheetData>" +
              cells + "</sheetData></worksheet>"}});
}

// Some 80 KB: every cell from A1 to BH500 names the long string. Only A1 fits the preview.
inline std::string workbook_with_the_long_string_in_every_cell() {
    std::string cells;
    for (int row = 1; row <= 500; ++row) {
        for (int column = 1; column <= 60; ++column) {
            cells += "<c r=\"" + column_letters(column) + std::to_string(row) +
                     "\" t=\"s\"><v>0</v></c>";
        }
    }
    return workbook_naming_the_long_string(cells);
}

// Some 14 KB: cell A1 names the long string 149,000 times, each replacing the one before, as
// many times as a worksheet part of 4 MiB holds. The preview is A1 alone, not cut.
inline std::string workbook_with_one_cell_named_again_and_again() {
    const std::string cell = R"(<c r="A1" t="s"><v>0</v></c>)";
    std::string cells;
    cells.reserve(cell.size() * 149'000);
    for (int i = 0; i < 149'000; ++i) {
        cells += cell;
    }
    return workbook_naming_the_long_string(cells);
}

}  // namespace kestravon::testing
