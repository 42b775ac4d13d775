#include "kestravon/github_cloud/office_preview.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestravon/domain/utf8.h"
#include "kestravon/github_cloud/preview.h"
#include "kestravon/support/json.h"
#include "kestravon/support/try.h"

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;

constexpr std::int64_t kMaxEntries = 5000;
constexpr std::size_t kPartCap = 4 * 1024 * 1024;
constexpr std::size_t kPreviewCap = 64 * 1024 * 1024;
// Of the preview's JSON text: a shared string counts again for every cell that names it, so a
// small package can describe a very large preview.
constexpr std::size_t kTextCap = 4 * 1024 * 1024;
constexpr std::size_t kMaxParagraphs = 500;
constexpr std::size_t kMaxSections = 100;
constexpr std::uint32_t kMaxSheetRows = 500;
constexpr std::uint32_t kMaxColumns = 60;
constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();
// Beyond these, expat's work on a part grows much faster than its bytes: a table entry for
// every new name, a frame for every open element, a whole start tag of attributes read before
// anything is reported (4 MiB of any one of them costs it a second or more). No Office part
// comes near them, so a part that passes one makes the preview too large.
constexpr std::size_t kMaxXmlDepth = 256;
constexpr std::size_t kMaxAttributes = 256;
constexpr std::size_t kMaxXmlNames = 4096;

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

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The entries that the end-of-central-directory records in the package's tail claim, summed
// over every record there, with a Zip64 record's count in place of its classic one. libzip
// reads the whole central directory for each such record it finds in the last 64 KiB (and
// checks every entry once there are two), so a package of a few kilobytes that repeats the
// record keeps it busy for minutes: the claims are weighed before libzip looks.
std::uint64_t claimed_entries(std::string_view bytes) {
    constexpr std::string_view kEndRecord("PK\x05\x06", 4);
    constexpr std::string_view kZip64Locator("PK\x06\x07", 4);
    constexpr std::string_view kZip64Record("PK\x06\x06", 4);
    constexpr std::size_t kEndSize = 22;
    constexpr std::size_t kLocatorSize = 20;
    constexpr std::size_t kZip64Size = 56;
    constexpr std::size_t kTail = 65535 + kEndSize + kLocatorSize;  // where libzip searches
    std::uint64_t total = 0;
    std::size_t at = bytes.size() > kTail ? bytes.size() - kTail : 0;
    for (at = bytes.find(kEndRecord, at);
         at != std::string_view::npos && at + kEndSize <= bytes.size();
         at = bytes.find(kEndRecord, at + 1)) {
        std::uint64_t count =
            std::max(little_endian(bytes, at + 8, 2), little_endian(bytes, at + 10, 2));
        if (at >= kLocatorSize && bytes.substr(at - kLocatorSize, 4) == kZip64Locator) {
            const std::uint64_t record = little_endian(bytes, at - kLocatorSize + 8, 8);
            if (bytes.size() >= kZip64Size && record <= bytes.size() - kZip64Size &&
                bytes.substr(static_cast<std::size_t>(record), 4) == kZip64Record) {
                const auto r = static_cast<std::size_t>(record);
                count = std::max(
                    {count, little_endian(bytes, r + 24, 8), little_endian(bytes, r + 32, 8)});
            }
        }
        const auto cap = static_cast<std::uint64_t>(kMaxEntries);
        if (count > cap || total + count > cap) {
            return kNoNumber;
        }
        total += count;
    }
    return total;
}

class Package {
  public:
    // The archive reads `bytes` in place; they must outlive it.
    static std::expected<Package, E> open(std::string_view bytes) {
        if (claimed_entries(bytes) > static_cast<std::uint64_t>(kMaxEntries)) {
            return std::unexpected(E::CloudResponseInvalid);
        }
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
        // the size record says. The record only sizes the first buffer: a part longer than
        // it claims grows it, up to that byte.
        const std::size_t want = std::min(kPartCap, budget_) + 1;
        std::string text((stat.valid & ZIP_STAT_SIZE) != 0
                             ? static_cast<std::size_t>(std::min<zip_uint64_t>(stat.size + 1, want))
                             : want,
                         '\0');
        std::size_t got = 0;
        while (got < want) {
            if (got == text.size()) {
                text.resize(std::min(want, std::max<std::size_t>(2 * text.size(), 64 * 1024)));
            }
            const zip_int64_t n = zip_fread(file.get(), text.data() + got, text.size() - got);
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
    // True once nothing later in the part can change what the handler holds: the reading
    // stops there instead of walking the rest of the part.
    [[nodiscard]] virtual bool finished() const { return false; }
};

struct ParserFree {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

class XmlReader {
  public:
    explicit XmlReader(XmlHandler& handler) : handler_(handler) {}

    // Reads until the end, the first error, a DOCTYPE or the handler's finish; a part beyond
    // the reader's limits (depth, attributes of one element, names) is CloudPreviewTooLarge.
    [[nodiscard]] std::expected<void, E> read(std::string_view text) {
        std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
        if (!parser) {
            return {};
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
        if (too_large_) {
            return std::unexpected(E::CloudPreviewTooLarge);
        }
        return {};
    }

  private:
    struct Pending {
        std::string name;
        Attributes attributes;
    };

    // Runs one handler event, then stops the parser when the handler is finished. Expat may
    // still report an event or two after it was stopped; they are not passed on.
    template <typename Event>
    void deliver(Event event) {
        if (stopped_) {
            return;
        }
        event();
        if (handler_.finished()) {
            stop();
        }
    }

    void stop() {
        stopped_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }

    // Counts the element's depth and its names; false once a limit is passed.
    bool within_limits(const XML_Char* name, const XML_Char** attributes) {
        if (++depth_ > kMaxXmlDepth) {
            return false;
        }
        std::size_t count = 0;
        for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
            if (++count > kMaxAttributes || !known_name(a[0])) {
                return false;
            }
        }
        return known_name(name);
    }
    bool known_name(std::string_view name) {
        if (names_.find(name) == names_.end()) {
            if (names_.size() == kMaxXmlNames) {
                return false;
            }
            names_.emplace(name);
        }
        return true;
    }

    void flush() {
        if (pending_) {
            Pending start = std::move(*pending_);
            pending_.reset();
            deliver([&] { handler_.start(start.name, start.attributes); });
        }
    }

    static void on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<XmlReader*>(user);
        self->flush();
        if (self->stopped_) {
            return;
        }
        if (!self->within_limits(name, attributes)) {
            self->too_large_ = true;
            self->stop();
            return;
        }
        Pending start{std::string(local_name(name)), {}};
        for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
            start.attributes.emplace_back(std::string(local_name(a[0])), std::string(a[1]));
        }
        self->pending_ = std::move(start);
    }
    static void on_end(void* user, const XML_Char* name) {
        auto* self = static_cast<XmlReader*>(user);
        if (self->stopped_) {
            return;
        }
        --self->depth_;
        if (self->pending_ && XML_GetCurrentByteCount(self->parser_) == 0) {
            Pending start = std::move(*self->pending_);
            self->pending_.reset();
            self->deliver([&] { self->handler_.empty(start.name); });
            return;
        }
        self->flush();
        self->deliver([&] { self->handler_.end(local_name(name)); });
    }
    static void on_text(void* user, const XML_Char* text, int length) {
        auto* self = static_cast<XmlReader*>(user);
        self->flush();
        if (!self->in_cdata_) {
            self->deliver([&] {
                self->handler_.text(std::string_view(text, static_cast<std::size_t>(length)));
            });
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
    bool stopped_ = false;
    bool too_large_ = false;
    std::size_t depth_ = 0;
    std::set<std::string, std::less<>> names_;  // qualified, of elements and attributes
};

// ---------------------------------------------------------------------------------------------
// The three kinds of part.

// One text of a row beside the size of its JSON literal, so that whether it fits is known
// before any of it is copied.
struct RowText {
    std::string_view text;
    std::size_t quoted = 2;
};

RowText row_text(std::string_view text) {
    return RowText{text, support::json::quoted_size(text)};
}

// The preview's compact JSON text, written as the parts are read and held to kTextCap bytes
// (the closing brackets aside): the first row or section that does not fit, and everything
// after it, is left out, and the preview is marked truncated.
class PreviewText {
  public:
    explicit PreviewText(std::string_view format) {
        text_ = R"({"format":)";
        support::json::append_quoted(text_, format);
        text_ += R"(,"sections":[)";
    }

    // The bytes of JSON text that may still be written.
    [[nodiscard]] std::size_t room() const {
        return cut_ || text_.size() >= kTextCap ? 0 : kTextCap - text_.size();
    }
    [[nodiscard]] bool cut() const { return cut_; }
    void mark_cut() { cut_ = true; }

    // Opens the next section; false when it does not fit.
    bool open_section(std::string_view title) {
        if (!fits(std::string_view(R"(,{"title":,"rows":[]})").size() +
                  support::json::quoted_size(title))) {
            return false;
        }
        if (sections_++ > 0) {
            text_ += ',';
        }
        text_ += R"({"title":)";
        support::json::append_quoted(text_, title);
        text_ += R"(,"rows":[)";
        rows_ = 0;
        return true;
    }
    void close_section() { text_ += "]}"; }

    // Appends a row to the open section; false when it does not fit.
    bool add_row(std::span<const RowText> row) {
        std::size_t size = 3 + (row.empty() ? 0 : row.size() - 1);
        for (const RowText& text : row) {
            size += text.quoted;
        }
        if (!fits(size)) {
            return false;
        }
        if (rows_++ > 0) {
            text_ += ',';
        }
        text_ += '[';
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) {
                text_ += ',';
            }
            support::json::append_quoted(text_, row[i].text);
        }
        text_ += ']';
        return true;
    }

    [[nodiscard]] std::string finish(bool truncated) && {
        text_ += R"(],"truncated":)";
        text_ += truncated || cut_ ? "true" : "false";
        text_ += '}';
        return std::move(text_);
    }

  private:
    bool fits(std::size_t size) {
        if (size > room()) {
            cut_ = true;
        }
        return !cut_;
    }

    std::string text_;
    std::size_t sections_ = 0;
    std::size_t rows_ = 0;
    bool cut_ = false;
};

// The paragraphs of a document or slide, each one row of one text; the reading ends at the
// 500th, since no later paragraph is kept.
class ParagraphRows final : public XmlHandler {
  public:
    std::vector<std::string> rows;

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
                rows.emplace_back(kept);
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
    [[nodiscard]] bool finished() const override { return rows.size() == kMaxParagraphs; }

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

// The shared strings of a workbook, each beside the size of its JSON literal: a cell names its
// string by index, and many cells may name one long string, so the size is taken once here.
struct SharedTexts {
    std::vector<std::string> texts;
    std::vector<std::size_t> quoted;

    void add(std::string text) {
        quoted.push_back(support::json::quoted_size(text));
        texts.push_back(std::move(text));
    }
};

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

// The cells of one worksheet. Their texts are kept within `allowance` bytes of JSON text (what
// the preview still has room for), counted before anything is copied: the first cell beyond it
// cuts the sheet, and the reading ends there. A shared cell keeps only the index of its string,
// which is copied once, into the preview's text, and only when it fits there.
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
        if (collecting_) {
            value_ += text;
        }
    }
    [[nodiscard]] bool finished() const override { return cut_; }

    // Writes every row from 1 to the last, with every column from A to the last and "" where
    // no cell was, as far as the preview has room.
    void write_grid(PreviewText& out) const {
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
            for (; cell != cells_.end() && cell->first.first == r; ++cell) {
                row[cell->first.second] = RowText{text_of(cell->second), cell->second.quoted};
            }
            if (!out.add_row(row)) {
                break;
            }
        }
        if (cut_) {
            out.mark_cut();
        }
    }

  private:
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

// ---------------------------------------------------------------------------------------------
// The previews, each written into `out`; the result tells whether the preview's own limits cut
// it (the text cap marks `out` itself).

std::expected<std::vector<std::string>, E> paragraph_rows(std::string_view text) {
    ParagraphRows handler;
    KESTRAVON_TRY(parsed, XmlReader(handler).read(text));
    return std::move(handler.rows);
}

// One section of paragraph rows, as far as it fits.
void write_paragraphs(PreviewText& out, std::string_view title,
                      const std::vector<std::string>& rows) {
    if (!out.open_section(title)) {
        return;
    }
    for (const std::string& row : rows) {
        const RowText text = row_text(row);
        if (!out.add_row({&text, 1})) {
            break;
        }
    }
    out.close_section();
}

std::expected<bool, E> word(Package& package, PreviewText& out) {
    KESTRAVON_TRY(text, package.read_text("word/document.xml"));
    KESTRAVON_TRY(rows, paragraph_rows(*text));
    write_paragraphs(out, "文档内容", *rows);
    return rows->size() == kMaxParagraphs;
}

std::expected<bool, E> powerpoint(Package& package, PreviewText& out) {
    const std::vector<std::string> slides = package.numbered_entries("ppt/slides/slide");
    std::size_t position = 0;
    for (const std::string& name : slides) {
        if (out.cut()) {
            break;
        }
        KESTRAVON_TRY(text, package.read_text(name));
        KESTRAVON_TRY(rows, paragraph_rows(*text));
        write_paragraphs(out, "第 " + std::to_string(++position) + " 页", *rows);
    }
    return slides.size() == kMaxSections;
}

std::expected<bool, E> excel(Package& package, PreviewText& out) {
    SharedStrings shared;
    auto strings = package.read_text("xl/sharedStrings.xml");
    if (strings) {
        KESTRAVON_TRY(strings_read, XmlReader(shared).read(*strings));
    } else if (strings.error() == E::CloudPreviewTooLarge) {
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
        if (out.open_section("工作表 " + std::to_string(++position))) {
            cells.write_grid(out);
            out.close_section();
        }
    }
    return sheets.size() == kMaxSections;
}

}  // namespace

std::expected<std::string, GitHubCloudError> office_preview(std::string_view name,
                                                            std::string_view bytes) {
    if (!bytes.starts_with("PK")) {
        return std::unexpected(E::CloudResponseInvalid);
    }
    KESTRAVON_TRY(package, Package::open(bytes));
    const std::string extension = file_extension(name);
    std::expected<bool, E> (*build)(Package&, PreviewText&) = nullptr;
    const char* format = nullptr;
    if (extension == "docx") {
        format = "word";
        build = word;
    } else if (extension == "xlsx") {
        format = "excel";
        build = excel;
    } else if (extension == "pptx") {
        format = "powerpoint";
        build = powerpoint;
    } else {
        return std::unexpected(E::CloudResponseInvalid);
    }
    PreviewText out(format);
    KESTRAVON_TRY(truncated, build(*package, out));
    return std::move(out).finish(*truncated);
}

}  // namespace kestravon::github_cloud
