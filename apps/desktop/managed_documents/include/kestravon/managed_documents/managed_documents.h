// The four managed documents at the root of every project repository: an agent guide
// (AGENTS.md), a readme (README.md), a machine-readable manifest (PROJECT.yaml) and a context
// index (CONTEXT_INDEX.md).
//
// Each is built afresh from the project record and carries a version marker. A file at one of
// these paths that lacks its marker belongs to the user and is never overwritten; a managed one
// is rewritten whenever its content differs from what the record gives. Every written file is
// read back, and a difference (another writer got in between) is refused.
//
// The mapped sync writes them at every run and reports a failure as its own error; the
// project view reads them and lets the user take over the readme.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/github_settings/github_settings.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/os_error.h"

namespace kestravon::managed_documents {

enum class ManagedDocumentErrorKind : std::uint8_t {
    // A document or its folder is not what it must be (a link, a folder in a file's place, not
    // a folder), or the file read back differs from what was written.
    Unsafe,
    // A file operation failed; `os` says which.
    Io,
};

struct ManagedDocumentError {
    ManagedDocumentErrorKind kind = ManagedDocumentErrorKind::Io;
    support::OsError os;  // Io only

    friend bool operator==(const ManagedDocumentError&, const ManagedDocumentError&) = default;
};

template <typename T>
using ManagedDocumentResult = std::expected<T, ManagedDocumentError>;

struct ManagedDocument {
    std::string_view file_name;
    std::string_view marker;
};

inline constexpr ManagedDocument kAgentsDocument{"AGENTS.md",
                                                 "<!-- kestravon-project-harness:v1 -->"};
inline constexpr ManagedDocument kReadmeDocument{"README.md",
                                                 "<!-- kestravon-project-readme:v1 -->"};
inline constexpr ManagedDocument kManifestDocument{"PROJECT.yaml",
                                                   "# kestravon-project-manifest:v1"};
inline constexpr ManagedDocument kContextIndexDocument{"CONTEXT_INDEX.md",
                                                       "<!-- kestravon-context-index:v1 -->"};

// In the order in which they are reconciled.
inline constexpr std::array<ManagedDocument, 4> kManagedDocuments = {
    kAgentsDocument, kReadmeDocument, kManifestDocument, kContextIndexDocument};

// The texts of the four documents for a record, in the order of kManagedDocuments.
[[nodiscard]] std::array<std::string, 4> build_managed_documents(
    const store::WorkspaceConfig& config, const github_settings::GitHubSettings& settings =
                                              github_settings::GitHubSettings::production());

// Writes the documents into the worktree root; returns how many were written (0 to 4). The
// first failure ends the call; documents written before it stay written.
[[nodiscard]] ManagedDocumentResult<int> ensure_project_harness(
    const store::WorkspaceConfig& config, const std::filesystem::path& worktree_root,
    const github_settings::GitHubSettings& settings =
        github_settings::GitHubSettings::production());

// Writes `content` to `path` unless the file already holds exactly it or lacks the marker.
// Returns whether it wrote.
[[nodiscard]] ManagedDocumentResult<bool> reconcile_managed_text_file(
    const std::filesystem::path& path, std::string_view marker, std::string_view content);

// "<prefix>/" (or "./") of the first mapping of that kind, or "（未配置）".
[[nodiscard]] std::string mapping_directory(const std::vector<store::WorkspaceMapping>& mappings,
                                            store::WorkspaceMappingKind kind);

// The text as a JSON string literal.
[[nodiscard]] std::string yaml_string(std::string_view text);

}  // namespace kestravon::managed_documents
