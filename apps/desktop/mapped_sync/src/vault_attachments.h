// The attachments of an Obsidian vault: when a knowledge-base mapping's folder lies in a vault
// (a folder from the mapping's root upwards holds ".obsidian/app.json") whose configuration
// names an attachment folder, every attachment its notes embed travels under "assets/" with
// the mapping's files, also when it lies outside the mapped folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/domain/path.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/store/workspace_config.h"

namespace kestravon::mapped_sync::detail {

// One file the walk carries, as the attachment search reads it.
// The walk's own entry, for as long as the search runs.
struct WalkedFile {
    const std::filesystem::path& full;
    const std::string& open_relative;  // beneath the walked root
};

struct VaultAttachment {
    std::filesystem::path candidate;  // canonical
    std::uint64_t size = 0;
    std::string relative;  // under the attachment folder
};

struct VaultAttachments {
    std::filesystem::path folder;                           // canonical
    std::map<domain::RelativePath, VaultAttachment> found;  // by repository path
};

// The attachments that the notes among `files` embed; nothing when `root` lies in no vault or
// the vault names no attachment folder. `root_fd` is the walked root, opened without following
// a link.
[[nodiscard]] MappedSyncResultOf<std::optional<VaultAttachments>> find_vault_attachments(
    const store::WorkspaceMapping& mapping, const std::filesystem::path& root, int root_fd,
    const std::vector<WalkedFile>& files);

}  // namespace kestravon::mapped_sync::detail
