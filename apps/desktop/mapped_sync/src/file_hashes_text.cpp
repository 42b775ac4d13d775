// The file-hashes record's content: written and read in one layout.
#include "file_hashes_text.h"

#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace kestravon::mapped_sync::detail {

namespace json = support::json;

namespace {

// The layout's fixed texts, written and expected in this order.
constexpr std::string_view kHashesHead = "{\"written_ns\":";
constexpr std::string_view kHashesLine = ",\"pointer_line\":";
constexpr std::string_view kHashesFolders = ",\"folders\":[";
constexpr std::string_view kHashesFolderHead = "{\"folder\":";
constexpr std::string_view kHashesFiles = ",\"files\":[";
// Closes the folder's list of files and then the folder itself. kHashesEnd has the same characters
// but closes the list of folders and then the record, so the two are told apart only by where they
// are expected.
constexpr std::string_view kHashesFolderEnd = "]}";
constexpr std::string_view kHashesEnd = "]}";
// Of an entry: the path, the numbers each_number() visits, the hash and how the file began.
constexpr std::size_t kHashesEntryMembers = 8;
// The ninth member is how the file began. It is left out, not written as null, when that is not
// known.
constexpr std::size_t kHashesEntryMembersWithStart = 9;

// An entry's numbers in the order they stand between its path and its hash: the writer and
// both readings go through this one list.
template <typename File, typename Visit>
bool each_number(File& f, Visit&& visit) {
    // The chain stops at the first number `visit` refuses, so the fields after it keep their zeros
    // and the caller must drop the whole entry. Changing this order changes the record's layout.
    return visit(f.device) && visit(f.inode) && visit(f.size) && visit(f.modified_ns) &&
           visit(f.changed_ns) && visit(f.opened_ns);
}

// The text as written, read in order without building a document. A string holding an escape
// or a control character, a number with a sign, fraction or exponent where none belongs, or
// out of range, white space, another order of members, and anything after the content make it
// give up.
class WrittenContent {
  public:
    // Only a view is kept, and the strings handed out are views into the same text, so the text
    // must outlive all of them.
    explicit WrittenContent(std::string_view text) : text_(text) {}

    // Moves on only when the whole of `expected` stands here. After a false nothing has been
    // consumed, so a caller can try an optional piece, such as the minus sign in i64() or the
    // comma before `begins`, and carry on from the same place.
    [[nodiscard]] bool literal(std::string_view expected) {
        if (!text_.substr(at_).starts_with(expected)) {
            return false;
        }
        at_ += expected.size();
        return true;
    }
    [[nodiscard]] bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }
    [[nodiscard]] bool at_end() const { return at_ == text_.size(); }

    [[nodiscard]] std::optional<std::string_view> string() {
        if (!literal("\"")) {
            return std::nullopt;
        }
        const std::size_t begin = at_;
        for (; at_ < text_.size(); ++at_) {
            // Unsigned, so that the bytes of a non-ASCII character (0x80 and above) are not taken
            // for negative values and refused as control characters.
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                // The length is taken from the old `at_`, which then steps past the closing quote.
                // For `"ab",` read from 0, `begin` is 1 and the quote is at 3: the result is the
                // two characters `ab` and `at_` is left at 4, on the comma.
                return text_.substr(begin, at_++ - begin);
            }
            if (c == '\\' || c < 0x20) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    [[nodiscard]] std::optional<std::uint64_t> u64() {
        const std::size_t begin = at_;
        std::uint64_t value = 0;
        for (; at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; ++at_) {
            const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
            // Checked before multiplying, since an unsigned overflow would wrap without notice.
            // With 1844674407370955161 read so far, a next digit of 5 gives exactly the largest
            // value and passes; for a 6 the bound drops to 1844674407370955160 and the number is
            // refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                return std::nullopt;
            }
            value = value * 10 + digit;
        }
        // Refuses an empty run of digits and a leading zero, which JSON does not allow either: "0"
        // passes, "007" does not.
        if (at_ == begin || (text_[begin] == '0' && at_ - begin > 1)) {
            return std::nullopt;
        }
        return value;
    }
    [[nodiscard]] std::optional<std::int64_t> i64() {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (literal("-")) {
            auto magnitude = u64();
            // "-0" and the most negative value are left to the document's reading.
            if (!magnitude || *magnitude == 0 || *magnitude > kMax) {
                return std::nullopt;
            }
            // The magnitude is at most the largest positive value here, so neither the cast nor
            // the negation can overflow.
            return -static_cast<std::int64_t>(*magnitude);
        }
        auto value = u64();
        if (!value || *value > kMax) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(*value);
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Reads one entry from just after its "[", which the caller has consumed, through its "]". The
// strings in the result point into the text being read.
std::optional<StatedFile> written_file(WrittenContent& in) {
    StatedFile f;
    auto relative = in.string();
    if (!relative) {
        return std::nullopt;
    }
    f.relative = *relative;
    const bool numbers = each_number(f, [&in]<typename N>(N& field) {
        if (!in.literal(",")) {
            return false;
        }
        std::optional<N> value;
        // The field's own type picks the reading: device, inode and size are unsigned, while the
        // three times may be negative (before 1970).
        if constexpr (std::is_same_v<N, std::uint64_t>) {
            value = in.u64();
        } else {
            value = in.i64();
        }
        if (value) {
            field = *value;
        }
        return value.has_value();
    });
    if (!numbers || !in.literal(",")) {
        return std::nullopt;
    }
    auto sha256 = in.string();
    if (!sha256) {
        return std::nullopt;
    }
    f.sha256 = *sha256;
    // A comma after the hash is the only sign that a ninth member follows; without it `begins`
    // stays empty. Any unsigned number is passed on as it is, for the sink to judge.
    if (in.literal(",")) {
        auto begins = in.u64();
        if (!begins) {
            return std::nullopt;
        }
        f.begins = *begins;
    }
    if (!in.literal("]")) {
        return std::nullopt;
    }
    return f;
}

std::optional<StatedFile> document_file(const json::Value& f) {
    // The size is settled first because the members below are taken by index: 0 the path, 1 to 6
    // the numbers, 7 the hash and, in an entry of nine, 8 how the file began.
    if (!f.is_array() ||
        (f.size() != kHashesEntryMembers && f.size() != kHashesEntryMembersWithStart)) {
        return std::nullopt;
    }
    StatedFile out;
    auto relative = json::as_string(f[0]);
    if (!relative) {
        return std::nullopt;
    }
    out.relative = *relative;
    std::size_t at = 1;
    const bool numbers = each_number(out, [&]<typename N>(N& field) {
        std::optional<N> value;
        if constexpr (std::is_same_v<N, std::uint64_t>) {
            value = json::as_u64(f[at++]);
        } else {
            value = json::as_i64(f[at++]);
        }
        if (value) {
            field = *value;
        }
        return value.has_value();
    });
    // When a number was refused, `at` has stopped early and this reads some other member: after a
    // bad device at 1 it reads index 2. That is still within the array, and the result is dropped
    // because `numbers` is false.
    auto sha256 = json::as_string(f[at++]);
    if (!numbers || !sha256) {
        return std::nullopt;
    }
    out.sha256 = *sha256;
    if (f.size() == kHashesEntryMembersWithStart) {
        out.begins = json::as_u64(f[at]);
        if (!out.begins) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

FileHashesText::FileHashesText(std::int64_t written_ns, std::string_view pointer_line) {
    text_ += kHashesHead;
    text_ += fmt::format("{}", written_ns);
    text_ += kHashesLine;
    json::append_quoted(text_, pointer_line);
    text_ += kHashesFolders;
}

// A folder is closed only when the next one begins or finish() runs, as more files may follow
// until then. Resetting `first_file_` keeps the new folder's first entry from starting with a
// comma.
void FileHashesText::folder(std::string_view base) {
    if (!first_folder_) {
        text_ += kHashesFolderEnd;
        text_ += ',';
    }
    first_folder_ = false;
    first_file_ = true;
    text_ += kHashesFolderHead;
    json::append_quoted(text_, base);
    text_ += kHashesFiles;
}

// Needs a folder() before it, which opens the list this entry goes into.
void FileHashesText::file(const StatedFile& f) {
    if (!first_file_) {
        text_ += ',';
    }
    first_file_ = false;
    text_ += '[';
    json::append_quoted(text_, f.relative);
    (void)each_number(f, [this](auto field) {
        fmt::format_to(std::back_inserter(text_), ",{}", field);
        return true;
    });
    text_ += ',';
    json::append_quoted(text_, f.sha256);
    if (f.begins) {
        fmt::format_to(std::back_inserter(text_), ",{}", *f.begins);
    }
    text_ += ']';
}

// Moves the text out, so the writer is spent afterwards. With no folder written there is none to
// close, and the record ends in `"folders":[]}`.
std::string FileHashesText::finish() && {
    if (!first_folder_) {
        text_ += kHashesFolderEnd;
    }
    text_ += kHashesEnd;
    return std::move(text_);
}

bool FileHashesText::read_written(std::string_view content, Sink& sink) {
    WrittenContent in(content);
    if (!in.literal(kHashesHead)) {
        return false;
    }
    auto written = in.i64();
    if (!written || !in.literal(kHashesLine)) {
        return false;
    }
    auto line = in.string();
    // The sink is asked last, so it sees a head only once everything up to the list of folders has
    // matched.
    if (!line || !in.literal(kHashesFolders) || !sink.head(*written, *line)) {
        return false;
    }
    // The "]" is only looked at here and left for the closing text after the loop. A trailing
    // comma is refused, because once a comma is taken another folder must follow.
    for (bool first = true; !in.next_is(']'); first = false) {
        if ((!first && !in.literal(",")) || !in.literal(kHashesFolderHead)) {
            return false;
        }
        auto base = in.string();
        if (!base || !in.literal(kHashesFiles) || !sink.folder(*base)) {
            return false;
        }
        for (bool first_file = true; !in.next_is(']'); first_file = false) {
            if ((!first_file && !in.literal(",")) || !in.literal("[")) {
                return false;
            }
            auto file = written_file(in);
            if (!file || !sink.file(*file)) {
                return false;
            }
        }
        if (!in.literal(kHashesFolderEnd)) {
            return false;
        }
    }
    // Even a single newline after the closing brace makes this false.
    return in.literal(kHashesEnd) && in.at_end();
}

bool FileHashesText::read_document(const json::Value& content, Sink& sink) {
    const json::Value* at =
        content.is_object() ? json::find_member(content, "written_ns") : nullptr;
    const json::Value* folders =
        content.is_object() ? json::find_member(content, "folders") : nullptr;
    const json::Value* line =
        content.is_object() ? json::find_member(content, "pointer_line") : nullptr;
    // The order of the tests matters: the pointers are checked before they are followed, and the
    // sink is called only when all else holds. A missing pointer line is accepted and handed on as
    // nothing, but one that is not a string refuses the record. Members with other names are
    // ignored.
    if (at == nullptr || folders == nullptr || !json::as_i64(*at) || !folders->is_array() ||
        (line != nullptr && !json::as_string(*line)) ||
        !sink.head(*json::as_i64(*at),
                   line != nullptr ? json::as_string(*line) : std::optional<std::string_view>())) {
        return false;
    }
    for (const json::Value& folder : *folders) {
        const json::Value* base =
            folder.is_object() ? json::find_member(folder, "folder") : nullptr;
        const json::Value* files =
            folder.is_object() ? json::find_member(folder, "files") : nullptr;
        if (base == nullptr || files == nullptr || !json::as_string(*base) || !files->is_array() ||
            !sink.folder(*json::as_string(*base))) {
            return false;
        }
        for (const json::Value& f : *files) {
            auto file = document_file(f);
            if (!file || !sink.file(*file)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace kestravon::mapped_sync::detail
