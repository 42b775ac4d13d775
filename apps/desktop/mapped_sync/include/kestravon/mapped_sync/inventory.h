// The folder inventory: every file of one folder that takes part in one mapping's sync, keyed
// by where it belongs in the mapping's part of the repository.
//
// inventory() walks either the mapping's local folder or its part of the worktree. It decides
// what is never carried (hidden names, editor and system debris, compiled bytecode, links and
// special files, hard-linked files, files over 5 GiB, and in a code-context mapping build and
// dependency folders and anything that is not text), validates every path as a portable
// relative path, refuses names a case-insensitive, normalising file system would confuse, gives
// the binary documents of a project-files local folder their dated names, and adds the
// attachments the notes of an Obsidian vault embed. It never writes; it returns the whole
// inventory or the first failure met.
//
// The walk and the hashing open every folder and file relative to the descriptor of its parent
// without following links, so a link swapped in during the walk is refused, not followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/domain/path.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/store/workspace_config.h"

namespace kestravon::mapped_sync {

// Where and as what the inventory met a file: the folder its walk opened (the walked root or the
// vault's attachment folder), its "/"-separated path below that folder, and the identity and
// modification time of the file it hashed. Later steps reopen the file from `base` without
// following links and compare against this, so a file replaced after the inventory is noticed.
struct FileSeen {
    std::filesystem::path base;
    std::string relative;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;

    // A path-only source (identity unknown): nothing to compare against.
    [[nodiscard]] bool has_identity() const { return device != 0 || inode != 0; }
    friend bool operator==(const FileSeen&, const FileSeen&) = default;
};

struct FileRecord {
    std::string sha256;          // 64 lowercase hexadecimal digits
    std::filesystem::path path;  // absolute path on disk (an attachment's canonical path)
    // Only for a dated binary: its own relative path under the local folder, "/"-separated.
    std::optional<std::string> local_path;
    std::uint64_t size = 0;  // as the walk saw it
    bool binary = false;     // a dated binary of a project-files local folder
    FileSeen seen = {};
    // The hash is the last run's, recorded beside this identity, not read from the file now.
    bool hash_recorded = false;

    friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// Repository path -> record, in byte order of the path.
using Inventory = std::map<domain::RelativePath, FileRecord>;

inline constexpr std::size_t kMaxInventoryRecords = 10000;
inline constexpr std::uint64_t kMaxFileSize = 5368709120ULL;          // 5 GiB
inline constexpr std::uint64_t kMaxCodeContextFileSize = 2097152ULL;  // 2 MiB
inline constexpr std::size_t kTextProbeBytes = 8192;
// Repository folder under which vault attachments travel.
inline constexpr std::string_view kAttachmentPrefix = "assets/";

// `root` is the mapping's local_root or its part of the worktree; the mapping's local root is
// validated first whichever folder is walked.
[[nodiscard]] MappedSyncResultOf<Inventory> inventory(const store::WorkspaceMapping& mapping,
                                                      const std::filesystem::path& root);

// Whether the file's first single read of up to 8,192 bytes holds no 0 byte and is valid UTF-8
// (a multi-byte sequence cut off by the end of the read counts as valid).
[[nodiscard]] MappedSyncResultOf<bool> looks_like_utf8_text(const std::filesystem::path& file);
// The same test on bytes already read.
[[nodiscard]] bool bytes_look_like_utf8_text(std::string_view bytes);

// SHA-256 of the file's content, 64 lowercase hexadecimal digits.
[[nodiscard]] MappedSyncResultOf<std::string> hash_file(const std::filesystem::path& file);

// The path under the root as a RelativePath: WorkspaceStateUnsafe when it does not lie under the
// root, PortablePathUnsupported when a component is not a plain UTF-8 name or the text is not a
// portable relative path.
[[nodiscard]] MappedSyncResultOf<domain::RelativePath> relative_path(
    const std::filesystem::path& root, const std::filesystem::path& path);

// Resolves one embed target of a note (in `note_folder`) to an attachment file: nothing when the
// target is skipped, else the canonical candidate inside the attachment folder. `mapped_root`
// and `attachment_folder` are canonical.
[[nodiscard]] MappedSyncResultOf<std::optional<std::filesystem::path>> resolve_obsidian_asset(
    const std::filesystem::path& note_folder, std::string_view target,
    const std::filesystem::path& mapped_root, const std::filesystem::path& attachment_folder);

// The embed targets of a note's text, sorted by bytes, without repeats or empty ones.
[[nodiscard]] std::vector<std::string> obsidian_embed_targets(std::string_view note);

// When `record` under `repository_path` is a vault attachment (its file does not lie at
// local_root/repository_path), the attachment folder it was found in; otherwise nothing.
[[nodiscard]] std::optional<std::filesystem::path> attachment_folder_of(
    const store::WorkspaceMapping& mapping, const domain::RelativePath& repository_path,
    const FileRecord& record);

}  // namespace kestravon::mapped_sync
