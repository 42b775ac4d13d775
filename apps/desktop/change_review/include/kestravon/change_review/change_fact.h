// One planned change of one file, as the three-way plan hands it to the change review.
//
// These are plain values: the plan fills them in from its inventories, the review reads them
// and never changes the caller's list. The operation and origin enumerations also have a JSON
// form (a lowercase word) because evidence items that carry them are stored in the activity
// journal; see change_review.h for the readers and writers of those stored forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/store/workspace_config.h"

namespace kestravon::change_review {

// What happened to a file. The values give the declared order.
enum class ChangeOperation : std::uint8_t {
    Added = 0,
    Modified = 1,
    Deleted = 2,
    Conflicted = 3,
    Renamed = 4,  // a deletion and an addition with the same content, paired by the review
};

// Where the change came from.
enum class ChangeOrigin : std::uint8_t {
    Local = 0,   // the user's folder
    Github = 1,  // the repository
    Both = 2,
    Unknown = 3,
};

// One side of a change.
struct FileVersion {
    std::filesystem::path file_path;  // absolute path of this version's file on disk
    std::string hash;                 // SHA-256, 64 lowercase hexadecimal digits
    std::uint64_t size = 0;           // bytes

    friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct ChangeFact {
    std::string mapping_id;  // the id of the workspace mapping
    // The repository path: "<remote prefix>/<relative path>", or the relative path alone when
    // the mapping has no remote prefix.
    std::string path;
    // Empty as the plan delivers it; the review sets it to the old path of a detected move.
    std::optional<std::string> previous_path;
    store::WorkspaceMappingKind area =
        store::WorkspaceMappingKind::SharedFiles;  // the mapping's kind
    ChangeOperation operation = ChangeOperation::Modified;
    ChangeOrigin origin = ChangeOrigin::Unknown;
    std::optional<FileVersion> before;
    std::optional<FileVersion> after;

    friend bool operator==(const ChangeFact&, const ChangeFact&) = default;
};

// The JSON words: "added", "modified", "deleted", "conflicted", "renamed".
[[nodiscard]] std::string_view change_operation_word(ChangeOperation operation);
// The two-character label used in titles and commit-message lines ("新增", "更新", ...).
[[nodiscard]] std::string_view change_operation_label(ChangeOperation operation);
// The JSON words: "local", "github", "both", "unknown".
[[nodiscard]] std::string_view change_origin_word(ChangeOrigin origin);

}  // namespace kestravon::change_review
