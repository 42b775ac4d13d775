/*
 * Works out from a repository's entry list which folder name is in use for shared files and which
 * for knowledge, each having a current and an older name. Each name is looked up once, and the
 * results feed both the chosen names and the ambiguous flag.
 */
#include "kestravon/setup/remote_mapping_presence.h"

#include <string_view>

namespace kestravon::setup {
namespace {

// Matches whole path segments: for "docs", the entries "docs" and "docs/a" count but "docs2/a"
// does not. The size test comes first because path[name.size()] must exist.
bool has_folder(const std::vector<github_cloud::CloudEntryView>& entries, std::string_view name) {
    for (const auto& entry : entries) {
        const std::string_view path = entry.path;
        if (path == name ||
            (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/')) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> used_name(bool current, const char* current_name, bool older,
                                     const char* older_name) {
    if (current) {
        return std::string(current_name);
    }
    if (older) {
        return std::string(older_name);
    }
    return std::nullopt;
}

}  // namespace

RemoteMappingPresence remote_mapping_presence(
    const std::vector<github_cloud::CloudEntryView>& entries) {
    const bool project_files = has_folder(entries, kProjectFilesFolder);
    const bool shared_files = has_folder(entries, kSharedFilesFolder);
    const bool project_knowledge = has_folder(entries, kProjectKnowledgeFolder);
    const bool knowledge_base = has_folder(entries, kKnowledgeBaseFolder);
    RemoteMappingPresence presence;
    presence.shared_files_dir =
        used_name(project_files, kProjectFilesFolder, shared_files, kSharedFilesFolder);
    presence.knowledge_base_dir =
        used_name(project_knowledge, kProjectKnowledgeFolder, knowledge_base, kKnowledgeBaseFolder);
    // With both names of a pair present, used_name still returns the current one, so the clash
    // shows only in this flag.
    presence.ambiguous = (project_files && shared_files) || (project_knowledge && knowledge_base);
    return presence;
}

}  // namespace kestravon::setup
