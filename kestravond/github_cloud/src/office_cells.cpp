/*
 * Turns the worksheets of a workbook package into sections of preview text. The shared strings are
 * read first into one table; each worksheet then passes through a handler that gathers its cells
 * in a sparse map and writes them out as a full grid. A cell naming a shared string keeps only the
 * index, so the table must be complete before the first sheet and outlive every handler. Each
 * sheet may gather only as many bytes as the output still has room for, and the first cell that
 * does not fit ends the gathering and marks the output as cut.
 */
#include "office_cells.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestravon/support/json.h"
#include "kestravon/support/try.h"
#include "office_decimal.h"
#include "office_xml.h"

namespace kestravon::github_cloud::office {
namespace {

// The shared strings of a workbook, each beside the size of its JSON literal: a cell names its
// string by index, and many cells may name one long string, so the size is taken once here.
struct SharedTexts {
    // Both vectors share one index, so add() appends to them together.
    std::vector<std::string> texts;
    std::vector<std::size_t> quoted;

    void add(std::string text) {
        // Measured before the move on the next line empties the text.
        quoted.push_back(support::json::quoted_size(text));
        texts.push_back(std::move(text));
    }
};

// Joins all the "t" runs inside one "si" into a single string: runs "Hel" and "lo" become one
// entry, "Hello". A "t" outside an item is ignored, so the position of an entry stays the index
// that cells use.
class SharedStrings final : public XmlHandler {
  public:
    SharedTexts strings;

    void start(std::string_view name, const Attributes&) override {
        if (name == "si") {
            current_.clear();
            in_item_ = true;
        } else if (name == "t" && in_item_) {
            in_text_ = true;
        }
    }
    // An empty item still holds its index: without it every later string would shift.
    void empty(std::string_view name) override {
        if (name == "si") {
            strings.add({});
        }
    }
    void end(std::string_view name) override {
        if (name == "t") {
            in_text_ = false;
        } else if (name == "si" && in_item_) {
            strings.add(std::move(current_));
            // A moved-from string has no specified content, so it is cleared before reuse.
            current_.clear();
            in_item_ = false;
        }
    }
    void text(std::string_view text) override {
        if (in_text_) {
            current_ += text;
        }
    }

  private:
    std::string current_;
    bool in_item_ = false;
    bool in_text_ = false;
};

struct CellPlace {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
};

// "B7" -> row 6, column 1; nothing for a reference outside A1 to BH500 or unreadable.
std::optional<CellPlace> cell_place(std::string_view reference) {
    const auto digit = reference.find_first_of("0123456789");
    if (digit == std::string_view::npos) {
        return std::nullopt;
    }
    // Letters are read as base 26 digits from 1 to 26: "BH" gives 2, then 2 * 26 + 8 = 60. Testing
    // the limit after every letter also keeps a long run of letters from overflowing.
    std::uint64_t column = 0;
    for (char c : reference.substr(0, digit)) {
        std::uint64_t letter = 0;
        if (c >= 'A' && c <= 'Z') {
            letter = static_cast<std::uint64_t>(c - 'A' + 1);
        } else if (c >= 'a' && c <= 'z') {
            letter = static_cast<std::uint64_t>(c - 'a' + 1);
        } else {
            return std::nullopt;
        }
        column = column * 26 + letter;
        if (column > kMaxColumns) {
            return std::nullopt;
        }
    }
    const std::string_view digits = reference.substr(digit);
    // Refuses anything after the row number, such as the range "A1:B2".
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    auto row = parse_unsigned(digits);
    // Row 0 is refused before 1 is subtracted, which would wrap around. The column is still 0 when
    // the reference starts with a digit, as in "7".
    if (!row || *row < 1 || *row > kMaxSheetRows || column < 1) {
        return std::nullopt;
    }
    return CellPlace{static_cast<std::uint32_t>(*row - 1), static_cast<std::uint32_t>(column - 1)};
}

// The cells of one worksheet, kept within `allowance` bytes of JSON text (what the preview
// still has room for).
class WorksheetCells final : public XmlHandler {
  public:
    WorksheetCells(const SharedTexts& shared, std::size_t allowance)
        : shared_(shared), allowance_(allowance) {}

    void start(std::string_view name, const Attributes& attributes) override {
        if (name == "c") {
            std::optional<std::string_view> reference;
            bool shared = false;
            for (const auto& [key, value] : attributes) {
                if (key == "r") {
                    reference = value;
                } else if (key == "t") {
                    shared = value == "s";
                }
            }
            value_.clear();
            // A cell without a usable reference leaves this empty, and then its value is neither
            // collected nor kept.
            current_.reset();
            if (reference) {
                if (auto place = cell_place(*reference)) {
                    current_ = Current{*place, shared};
                }
            }
        } else if ((name == "v" || name == "t") && current_) {
            collecting_ = true;
        }
    }
    // A self-closing cell is a styled empty one: it must not widen the grid.
    void empty(std::string_view) override {}
    void end(std::string_view name) override {
        if (name == "v" || name == "t") {
            collecting_ = false;
        } else if (name == "c" && current_) {
            Cell cell;
            if (current_->shared) {
                // An unreadable or out-of-range index leaves the default cell: an empty text of
                // its own, counted as the 2 bytes of "". It is still kept and so can widen the
                // grid.
                auto index = parse_unsigned(value_);
                if (index && *index < shared_.texts.size()) {
                    cell.shared = static_cast<std::size_t>(*index);
                    cell.quoted = shared_.quoted[cell.shared];
                }
            } else {
                cell.quoted = support::json::quoted_size(value_);
                cell.own = std::move(value_);
            }
            keep({current_->place.row, current_->place.column}, std::move(cell));
            current_.reset();
            value_.clear();
        }
    }
    void text(std::string_view text) override {
        // Appending joins a value that arrives in several pieces or "t" runs. Text of other
        // elements, such as a formula, is left out because only "v" and "t" switch collecting on.
        if (collecting_) {
            value_ += text;
        }
    }
    [[nodiscard]] bool finished() const override { return cut_; }

    // Writes every row from 1 to the last, with every column from A to the last and "" where
    // no cell was, as far as the preview has room.
    void write_grid(PreviewText& out) const {
        // The grid always starts at A1, so a lone cell B2 gives two rows of two columns. With no
        // cells at all, both maxima stay 0 and one row with one blank cell is offered.
        std::uint32_t last_row = 0;
        std::uint32_t last_column = 0;
        for (const auto& [place, cell] : cells_) {
            last_row = std::max(last_row, place.first);
            last_column = std::max(last_column, place.second);
        }
        auto cell = cells_.begin();
        std::vector<RowText> row(last_column + 1);
        for (std::uint32_t r = 0; r <= last_row; ++r) {
            std::fill(row.begin(), row.end(), RowText{});
            // The map is ordered by row, then column, so one iterator moving forward serves all
            // the rows.
            for (; cell != cells_.end() && cell->first.first == r; ++cell) {
                row[cell->first.second] = RowText{text_of(cell->second), cell->second.quoted};
            }
            if (!out.add_row(row)) {
                break;
            }
        }
        // Cells were dropped while reading, so the output is incomplete even if every kept row was
        // written.
        if (cut_) {
            out.mark_cut();
        }
    }

  private:
    // Marks a cell with its own text. A valid index is below the table's size and cannot equal it.
    static constexpr std::size_t kOwnText = std::numeric_limits<std::size_t>::max();

    struct Current {
        CellPlace place;
        bool shared = false;
    };
    // A shared string by its index, or a text of the cell's own.
    struct Cell {
        std::size_t shared = kOwnText;
        std::string own;
        std::size_t quoted = 2;
    };
    using Place = std::pair<std::uint32_t, std::uint32_t>;

    [[nodiscard]] std::string_view text_of(const Cell& cell) const {
        return cell.shared == kOwnText ? std::string_view(cell.own)
                                       : std::string_view(shared_.texts[cell.shared]);
    }

    // A later cell at the same place replaces the earlier one, whose bytes are given back first:
    // with 90 of 100 used, replacing 20 bytes by 25 gives 95 and fits. Once cut_ is set nothing
    // more is kept, not even a smaller cell, so the kept cells are those read before the first
    // misfit.
    void keep(Place place, Cell cell) {
        auto earlier = cells_.find(place);
        const std::size_t freed = earlier == cells_.end() ? 0 : earlier->second.quoted;
        if (cut_ || used_ - freed + cell.quoted > allowance_) {
            cut_ = true;
            return;
        }
        used_ = used_ - freed + cell.quoted;
        if (earlier == cells_.end()) {
            cells_.emplace(place, std::move(cell));
        } else {
            earlier->second = std::move(cell);
        }
    }

    const SharedTexts& shared_;
    std::size_t allowance_;
    std::size_t used_ = 0;
    bool cut_ = false;
    std::map<Place, Cell> cells_;
    std::optional<Current> current_;
    std::string value_;
    bool collecting_ = false;
};

}  // namespace

std::expected<bool, GitHubCloudError> excel(Package& package, PreviewText& out) {
    SharedStrings shared;
    auto strings = package.read_text("xl/sharedStrings.xml");
    if (strings) {
        // A failure to parse the strings ends the preview. Of the failures to read the entry, only
        // a too large one does; after any other the table stays empty and cells naming shared
        // strings show as blank.
        KESTRAVON_TRY(strings_read, XmlReader(shared).read(*strings));
    } else if (strings.error() == GitHubCloudError::CloudPreviewTooLarge) {
        return std::unexpected(strings.error());
    }
    const std::vector<std::string> sheets = package.numbered_entries("xl/worksheets/sheet");
    std::size_t position = 0;
    for (const std::string& name : sheets) {
        if (out.cut()) {
            break;
        }
        KESTRAVON_TRY(text, package.read_text(name));
        WorksheetCells cells(shared.strings, out.room());
        KESTRAVON_TRY(cells_read, XmlReader(cells).read(*text));
        // The title counts the sheets in list order and not by the number in the entry name, so
        // entries sheet1 and sheet4 alone are titled 1 and 2.
        if (out.open_section("工作表 " + std::to_string(++position))) {
            cells.write_grid(out);
            out.close_section();
        }
    }
    return sheets.size() == kMaxSections;
}

}  // namespace kestravon::github_cloud::office
