#include "kestravon/github_cloud/office_preview.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kestravon/domain/utf8.h"
#include "kestravon/github_cloud/preview.h"
#include "kestravon/support/json.h"

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;

constexpr std::int64_t kMaxEntries = 5000;
constexpr std::size_t kPartCap = 4 * 1024 * 1024;
constexpr std::size_t kPreviewCap = 64 * 1024 * 1024;
constexpr std::size_t kMaxParagraphs = 500;
constexpr std::size_t kMaxSections = 100;
constexpr std::uint32_t kMaxSheetRows = 500;
constexpr std::uint32_t kMaxColumns = 60;
constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();

// An unsigned decimal with an optional leading '+'; nothing when empty, not all digits, or
// beyond 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kNoNumber - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// ---------------------------------------------------------------------------------------------
// The package.

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

class Package {
  public:
    // The archive reads `bytes` in place; they must outlive it.
    static std::expected<Package, E> open(std::string_view bytes) {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
        if (source == nullptr) {
            zip_error_fini(&error);
            return std::unexpected(E::CloudResponseInvalid);
        }
        zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        zip_error_fini(&error);
        if (archive == nullptr) {
            zip_source_free(source);
            return std::unexpected(E::CloudResponseInvalid);
        }
        Package package(archive);
        if (zip_get_num_entries(archive, 0) > kMaxEntries) {
            return std::unexpected(E::CloudResponseInvalid);
        }
        return package;
    }

    // One part as UTF-8 text, counted against the preview's decompression budget.
    std::expected<std::string, E> read_text(const std::string& name) {
        const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
        if (index < 0) {
            return std::unexpected(E::CloudResponseInvalid);
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_.get(), entry, 0, &stat) != 0) {
            return std::unexpected(E::CloudResponseInvalid);
        }
        if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > kPartCap) {
            return std::unexpected(E::CloudPreviewTooLarge);
        }
        ZipFile file(zip_fopen_index(archive_.get(), entry, 0));
        if (!file) {
            return std::unexpected(E::CloudResponseInvalid);
        }
        // One byte past either cap tells a part (or a preview) that is too large, whatever
        // the size record says.
        const std::size_t want = std::min(kPartCap, budget_) + 1;
        std::string text(want, '\0');
        std::size_t got = 0;
        while (got < want) {
            const zip_int64_t n = zip_fread(file.get(), text.data() + got, want - got);
            if (n < 0) {
                return std::unexpected(E::CloudResponseInvalid);
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (got > kPartCap || got > budget_) {
            return std::unexpected(E::CloudPreviewTooLarge);
        }
        budget_ -= got;
        if (!domain::utf8::is_valid(text)) {
            return std::unexpected(E::CloudResponseInvalid);
        }
        return text;
    }

    // The names of the parts "<prefix><number>.xml" in number order (names without a number
    // last, in archive order), at most 100; entries that cannot be opened are skipped.
    std::vector<std::string> numbered_entries(std::string_view prefix) const {
        std::vector<std::pair<std::uint64_t, std::string>> found;
        const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto entry = static_cast<zip_uint64_t>(i);
            const char* raw = zip_get_name(archive_.get(), entry, 0);
            if (raw == nullptr) {
                continue;
            }
            const std::string_view name(raw);
            if (!name.starts_with(prefix) || !name.ends_with(".xml")) {
                continue;
            }
            if (!ZipFile(zip_fopen_index(archive_.get(), entry, 0))) {
                continue;
            }
            std::string_view rest = name;
            while (rest.starts_with(prefix)) {
                rest.remove_prefix(prefix.size());
            }
            while (rest.ends_with(".xml")) {
                rest.remove_suffix(4);
            }
            found.emplace_back(parse_unsigned(rest).value_or(kNoNumber), std::string(name));
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> names;
        for (auto& [number, name] : found) {
            if (names.size() == kMaxSections) {
                break;
            }
            names.push_back(std::move(name));
        }
        return names;
    }

  private:
    explicit Package(zip_t* archive) : archive_(archive) {}

    std::unique_ptr<zip_t, ZipDiscard> archive_;
    std::size_t budget_ = kPreviewCap;
};

// ---------------------------------------------------------------------------------------------
// XML events.

using Attributes = std::vector<std::pair<std::string, std::string>>;  // by local name

// Start tags, end tags, empty-element tags and text as separate events. Expat reports an
// empty-element tag as a start and an end whose byte count is 0, so a start is held back until
// the next event shows which of the two it was. CDATA sections are skipped.
class XmlHandler {
  public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const Attributes& attributes) = 0;
    virtual void empty(std::string_view name) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view text) = 0;
};

struct ParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

class XmlReader {
  public:
    explicit XmlReader(XmlHandler& handler) : handler_(handler) {}

    // Reads until the end, the first error or a DOCTYPE.
    void read(std::string_view text) {
        std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
        if (!parser) {
            return;
        }
        parser_ = parser.get();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
        XML_SetCharacterDataHandler(parser_, &XmlReader::on_text);
        XML_SetCdataSectionHandler(parser_, &XmlReader::on_cdata_start, &XmlReader::on_cdata_end);
        XML_SetStartDoctypeDeclHandler(parser_, &XmlReader::on_doctype);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        (void)XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_TRUE);
        parser_ = nullptr;
    }

  private:
    struct Pending {
        std::string name;
        Attributes attributes;
    };

    void flush() {
        if (pending_) {
            Pending start = std::move(*pending_);
            pending_.reset();
            handler_.start(start.name, start.attributes);
        }
    }

    static void on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<XmlReader*>(user);
        self->flush();
        Pending start{std::string(local_name(name)), {}};
        for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
            start.attributes.emplace_back(std::string(local_name(a[0])), std::string(a[1]));
        }
        self->pending_ = std::move(start);
    }
    static void on_end(void* user, const XML_Char* name) {
        auto* self = static_cast<XmlReader*>(user);
        if (self->pending_ && XML_GetCurrentByteCount(self->parser_) == 0) {
            Pending start = std::move(*self->pending_);
            self->pending_.reset();
            self->handler_.empty(start.name);
            return;
        }
        self->flush();
        self->handler_.end(local_name(name));
    }
    static void on_text(void* user, const XML_Char* text, int length) {
        auto* self = static_cast<XmlReader*>(user);
        self->flush();
        if (!self->in_cdata_) {
            self->handler_.text(std::string_view(text, static_cast<std::size_t>(length)));
        }
    }
    static void on_cdata_start(void* user) {
        auto* self = static_cast<XmlReader*>(user);
        self->flush();
        self->in_cdata_ = true;
    }
    static void on_cdata_end(void* user) { static_cast<XmlReader*>(user)->in_cdata_ = false; }
    // A document type may declare entities and name external ones: the part ends here.
    static void on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        XML_StopParser(static_cast<XmlReader*>(user)->parser_, XML_FALSE);
    }

    XmlHandler& handler_;
    XML_Parser parser_ = nullptr;
    std::optional<Pending> pending_;
    bool in_cdata_ = false;
};

// ---------------------------------------------------------------------------------------------
// The three kinds of part.

using Row = std::vector<std::string>;

class ParagraphRows final : public XmlHandler {
  public:
    std::vector<Row> rows;

    void start(std::string_view name, const Attributes&) override {
        if (name == "p") {
            buffer_.clear();
            in_paragraph_ = true;
        } else if (name == "t") {
            in_text_ = in_text_ || in_paragraph_;
        } else {
            line_break_or_tab(name);
        }
    }
    void empty(std::string_view name) override { line_break_or_tab(name); }
    void end(std::string_view name) override {
        if (name == "t") {
            in_text_ = false;
        } else if (name == "p" && in_paragraph_) {
            const std::string_view kept = domain::utf8::trim_white_space(buffer_);
            if (!kept.empty() && rows.size() < kMaxParagraphs) {
                rows.push_back(Row{std::string(kept)});
            }
            in_text_ = false;
            in_paragraph_ = false;
        }
    }
    void text(std::string_view text) override {
        if (in_text_) {
            buffer_ += text;
        }
    }

  private:
    void line_break_or_tab(std::string_view name) {
        if (in_paragraph_ && name == "br") {
            buffer_ += '\n';
        } else if (in_paragraph_ && name == "tab") {
            buffer_ += '\t';
        }
    }

    std::string buffer_;
    bool in_paragraph_ = false;
    bool in_text_ = false;
};

class SharedStrings final : public XmlHandler {
  public:
    std::vector<std::string> strings;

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
            strings.emplace_back();
        }
    }
    void end(std::string_view name) override {
        if (name == "t") {
            in_text_ = false;
        } else if (name == "si" && in_item_) {
            strings.push_back(std::move(current_));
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
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    auto row = parse_unsigned(digits);
    if (!row || *row < 1 || *row > kMaxSheetRows || column < 1) {
        return std::nullopt;
    }
    return CellPlace{static_cast<std::uint32_t>(*row - 1), static_cast<std::uint32_t>(column - 1)};
}

class WorksheetCells final : public XmlHandler {
  public:
    explicit WorksheetCells(const std::vector<std::string>& shared) : shared_(shared) {}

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
            std::string text;
            if (current_->shared) {
                auto index = parse_unsigned(value_);
                if (index && *index < shared_.size()) {
                    text = shared_[static_cast<std::size_t>(*index)];
                }
            } else {
                text = std::move(value_);
            }
            cells_[{current_->place.row, current_->place.column}] = std::move(text);
            current_.reset();
            value_.clear();
        }
    }
    void text(std::string_view text) override {
        if (collecting_) {
            value_ += text;
        }
    }

    // Every row from 1 to the last and every column from A to the last, "" where no cell was.
    [[nodiscard]] std::vector<Row> grid() const {
        std::uint32_t last_row = 0;
        std::uint32_t last_column = 0;
        for (const auto& [place, text] : cells_) {
            last_row = std::max(last_row, place.first);
            last_column = std::max(last_column, place.second);
        }
        std::vector<Row> rows(last_row + 1, Row(last_column + 1));
        for (const auto& [place, text] : cells_) {
            rows[place.first][place.second] = text;
        }
        return rows;
    }

  private:
    struct Current {
        CellPlace place;
        bool shared = false;
    };

    const std::vector<std::string>& shared_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> cells_;
    std::optional<Current> current_;
    std::string value_;
    bool collecting_ = false;
};

// ---------------------------------------------------------------------------------------------
// The previews.

struct Section {
    std::string title;
    std::vector<Row> rows;
};

std::vector<Row> paragraph_rows(std::string_view text) {
    ParagraphRows handler;
    XmlReader(handler).read(text);
    return std::move(handler.rows);
}

std::expected<std::vector<Section>, E> word(Package& package) {
    auto text = package.read_text("word/document.xml");
    if (!text) {
        return std::unexpected(text.error());
    }
    return std::vector<Section>{Section{"文档内容", paragraph_rows(*text)}};
}

std::expected<std::vector<Section>, E> powerpoint(Package& package) {
    std::vector<Section> sections;
    std::size_t position = 0;
    for (const std::string& name : package.numbered_entries("ppt/slides/slide")) {
        auto text = package.read_text(name);
        if (!text) {
            return std::unexpected(text.error());
        }
        sections.push_back(
            Section{"第 " + std::to_string(++position) + " 页", paragraph_rows(*text)});
    }
    return sections;
}

std::expected<std::vector<Section>, E> excel(Package& package) {
    SharedStrings shared;
    auto strings = package.read_text("xl/sharedStrings.xml");
    if (strings) {
        XmlReader(shared).read(*strings);
    } else if (strings.error() == E::CloudPreviewTooLarge) {
        return std::unexpected(strings.error());
    }
    std::vector<Section> sections;
    std::size_t position = 0;
    for (const std::string& name : package.numbered_entries("xl/worksheets/sheet")) {
        auto text = package.read_text(name);
        if (!text) {
            return std::unexpected(text.error());
        }
        WorksheetCells cells(shared.strings);
        XmlReader(cells).read(*text);
        sections.push_back(Section{"工作表 " + std::to_string(++position), cells.grid()});
    }
    return sections;
}

}  // namespace

std::expected<std::string, GitHubCloudError> office_preview(std::string_view name,
                                                            std::string_view bytes) {
    if (!bytes.starts_with("PK")) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    auto package = Package::open(bytes);
    if (!package) {
        return std::unexpected(package.error());
    }
    const std::string extension = file_extension(name);
    std::expected<std::vector<Section>, E> sections = std::unexpected(E::CloudResponseInvalid);
    const char* format = nullptr;
    bool truncated = false;
    if (extension == "docx") {
        format = "word";
        sections = word(*package);
        truncated = sections && sections->front().rows.size() == kMaxParagraphs;
    } else if (extension == "xlsx") {
        format = "excel";
        sections = excel(*package);
        truncated = sections && sections->size() == kMaxSections;
    } else if (extension == "pptx") {
        format = "powerpoint";
        sections = powerpoint(*package);
        truncated = sections && sections->size() == kMaxSections;
    } else {
        return std::unexpected(E::CloudResponseInvalid);
    }
    if (!sections) {
        return std::unexpected(sections.error());
    }
    support::json::Value preview = support::json::Value::object();
    preview["format"] = format;
    support::json::Value list = support::json::Value::array();
    for (Section& section : *sections) {
        support::json::Value entry = support::json::Value::object();
        entry["title"] = std::move(section.title);
        entry["rows"] = std::move(section.rows);
        list.push_back(std::move(entry));
    }
    preview["sections"] = std::move(list);
    preview["truncated"] = truncated;
    auto text = support::json::write_compact(preview);
    if (!text) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    return std::move(*text);
}

}  // namespace kestravon::github_cloud
