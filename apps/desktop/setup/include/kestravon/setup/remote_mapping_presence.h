// Which repository folder names a project's two mapped kinds use, read from the repository's
// file tree: the current names "project-files" and "project-knowledge", or the older
// "shared-files" and "knowledge-base".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestravon/github_cloud/records.h"

namespace kestravon::setup {

inline constexpr const char* kProjectFilesFolder = "project-files";
inline constexpr const char* kSharedFilesFolder = "shared-files";
inline constexpr const char* kProjectKnowledgeFolder = "project-knowledge";
inline constexpr const char* kKnowledgeBaseFolder = "knowledge-base";

struct RemoteMappingPresence {
    // "project-files" when the repository has it, else "shared-files" when it has that.
    std::optional<std::string> shared_files_dir;
    // "project-knowledge" when the repository has it, else "knowledge-base" when it has that.
    std::optional<std::string> knowledge_base_dir;
    // Both the current and the older folder of one kind at once.
    bool ambiguous = false;

    friend bool operator==(const RemoteMappingPresence&, const RemoteMappingPresence&) = default;
};

// A repository has a folder name when an entry's path equals it or begins with it and "/";
// exact, case-sensitive comparisons. Only the entries' paths are read.
[[nodiscard]] RemoteMappingPresence remote_mapping_presence(
    const std::vector<github_cloud::CloudEntryView>& entries);

}  // namespace kestravon::setup
