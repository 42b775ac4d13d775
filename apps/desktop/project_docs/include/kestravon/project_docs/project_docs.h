// The four repository-root documents of a project as the project view shows them, and the
// saving of the readme the user edits there.
//
// Reading never follows a symbolic link and refuses anything but a regular UTF-8 file of at
// most 128 KiB. A saved readme carries no version marker, so from then on it is the user's
// and the managed-document writer leaves it alone. Nothing here takes a lock: the caller holds
// the sync gate while saving.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestravon/store/workspace_config.h"

namespace kestravon::project_docs {

enum class ProjectDocumentError {
    Unavailable,  // "project_document_unavailable": a file or folder operation failed
    Unsafe,       // "project_document_unsafe": not a regular file / folder, or over 128 KiB
    Invalid,      // "project_document_invalid": not UTF-8, too large to save, or holds NUL
    Empty,        // "project_document_empty": nothing left to save after normalisation
};

[[nodiscard]] std::string_view code(ProjectDocumentError error);

inline constexpr std::size_t kMaxDocumentBytes = 131072;

struct ProjectDocumentView {
    std::string name;
    std::string content;
    bool exists = false;
    bool managed = false;
    bool editable = false;

    friend bool operator==(const ProjectDocumentView&, const ProjectDocumentView&) = default;
};

struct ProjectDocumentsView {
    std::string project_name;
    ProjectDocumentView readme;
    ProjectDocumentView agents;
    ProjectDocumentView project;
    ProjectDocumentView context_index;
};

template <typename T>
using DocumentResult = std::expected<T, ProjectDocumentError>;

// <data root>/workspaces/<workspace id>/repo; nothing on disk is examined.
[[nodiscard]] std::filesystem::path repository_root(const std::filesystem::path& data_root,
                                                    std::string_view workspace_id);

// Whether the interface may edit the document (only the README is).
enum class Editable { No, Yes };

[[nodiscard]] DocumentResult<ProjectDocumentView> read_document(const std::filesystem::path& path,
                                                                std::string_view name,
                                                                std::string_view marker,
                                                                Editable editable);

[[nodiscard]] DocumentResult<ProjectDocumentsView> load_project_documents(
    const store::WorkspaceConfig& config, const std::filesystem::path& data_root);

// Normalises the text (line ends, marker lines, surrounding white space), stores it as the
// worktree's README.md and answers with the fresh view.
[[nodiscard]] DocumentResult<ProjectDocumentsView> save_project_readme(
    const store::WorkspaceConfig& config, const std::filesystem::path& data_root,
    std::string_view text);

// Creates the folder with its parents when missing, checks it is a real folder, sets 0700.
[[nodiscard]] DocumentResult<void> ensure_private_directory(const std::filesystem::path& folder);

// Replaces the file atomically, flushes it and reads it back.
[[nodiscard]] DocumentResult<void> write_text_atomic(const std::filesystem::path& path,
                                                     std::string_view content);

// The view's JSON forms, members in the order the interface expects.
[[nodiscard]] nlohmann::ordered_json to_json(const ProjectDocumentView& view);
[[nodiscard]] nlohmann::ordered_json to_json(const ProjectDocumentsView& view);

}  // namespace kestravon::project_docs
