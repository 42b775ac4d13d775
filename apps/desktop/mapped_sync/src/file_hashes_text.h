// The content of the file-hashes record (file_hashes.h) as text: the one place that knows its
// layout, which FileHashes::save() writes and FileHashes::load() reads back without building a
// document:
//   {"written_ns":N,"pointer_line":"…","folders":[{"folder":"…","files":[["…",device,inode,
//   size,modified,changed,opened,"…"(,begins)],…]},…]}
// The same content in any other layout (laid out again by an editor, an escape in a path) is
// read as a document, which takes whatever JSON allows; the text's own reading gives up on it.
// Neither reading decides whether an entry is one the record may hold: the Sink does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/support/json.h"

namespace kestravon::mapped_sync::detail {

inline constexpr std::string_view kFileHashesKind = "file-hashes";

// One file's entry as the record states it.
struct StatedFile {
    std::string_view relative;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::int64_t opened_ns = 0;
    std::string_view sha256;
    std::optional<std::uint64_t> begins;  // 1: with the pointer line, 0: otherwise

    friend bool operator==(const StatedFile&, const StatedFile&) = default;
};

class FileHashesText {
  public:
    // Writing: the head, then each folder followed by its files. Every text handed in is valid
    // UTF-8 (a path or a line that is not cannot be written).
    FileHashesText(std::int64_t written_ns, std::string_view pointer_line);
    void folder(std::string_view base);
    void file(const StatedFile& f);
    [[nodiscard]] std::string finish() &&;

    // What a reading finds, in the text's order; any answer of false ends the reading, which
    // then gives false too. Strings are handed over as they stand, not checked as UTF-8.
    class Sink {
      public:
        virtual ~Sink() = default;
        // `pointer_line` is nothing for a record from before it was kept (a document only).
        [[nodiscard]] virtual bool head(std::int64_t written_ns,
                                        std::optional<std::string_view> pointer_line) = 0;
        [[nodiscard]] virtual bool folder(std::string_view base) = 0;
        [[nodiscard]] virtual bool file(const StatedFile& f) = 0;
    };
    // The text exactly as written above; false for any other text and wherever `sink` refuses
    // (what it was handed until then is its own to drop).
    [[nodiscard]] static bool read_written(std::string_view content, Sink& sink);
    // The content as a document, its members in any order.
    [[nodiscard]] static bool read_document(const support::json::Value& content, Sink& sink);

  private:
    std::string text_;
    bool first_folder_ = true;
    bool first_file_ = true;
};

}  // namespace kestravon::mapped_sync::detail
