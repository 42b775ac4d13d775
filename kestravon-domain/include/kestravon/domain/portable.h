// PortableNamespace: refuses paths that a case-insensitive, normalisation-insensitive file
// system would confuse with a path already collected, and names that would have to be a file
// and a folder at once. One namespace serves one walk of one tree; entries are never removed.
//
// Names are compared by their folded form: NFC, then the full Unicode lowercase mapping of
// each code point on its own (no language or context rules), then NFC again.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestravon/domain/path.h"

namespace kestravon::domain {

enum class PortablePathKind { File, Directory };

struct PortableNamespaceError {
    std::string existing_path;
    std::string new_path;  // the prefix of the inserted path at which the collision was found
    PortablePathKind existing_kind;
    PortablePathKind new_kind;
};

// The folded form of a name, as used for comparisons.
[[nodiscard]] std::string portable_fold(std::string_view text);

namespace detail {
// The folded form by the Unicode steps alone, without portable_fold's short cut for plain
// ASCII; the two always agree.
[[nodiscard]] std::string portable_fold_unicode(std::string_view text);
}  // namespace detail

class PortableNamespace {
  public:
    PortableNamespace() = default;

    [[nodiscard]] std::expected<void, PortableNamespaceError> insert_file(const RelativePath& path);
    [[nodiscard]] std::expected<void, PortableNamespaceError> insert_directory(
        const RelativePath& path);
    // Inserts the text with every parent as a directory and the last segment as `kind`.
    // Either every candidate passes and all are inserted, or nothing changes.
    [[nodiscard]] std::expected<void, PortableNamespaceError> insert(std::string_view text,
                                                                     PortablePathKind kind);

    [[nodiscard]] std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        std::string text;
        PortablePathKind kind;
    };
    std::unordered_map<std::string, Entry> entries_;
    // A folder present as exactly this text, with every parent, and its folded form; empty
    // until the first path below a folder is inserted.
    std::string known_folder_;
    std::string known_folder_folded_;
};

}  // namespace kestravon::domain
