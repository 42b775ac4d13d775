// Project records for tests: valid by the record's rules unless a test changes them. A test
// that includes this also links kestravon_store.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "kestravon/store/workspace_config.h"

namespace kestravon::testing {

inline constexpr const char* kSampleWorkspaceId = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e34";

[[nodiscard]] inline store::WorkspaceMapping mapping(std::string id,
                                                     store::WorkspaceMappingKind kind,
                                                     std::filesystem::path root,
                                                     std::string remote_prefix = {}) {
    store::WorkspaceMapping m;
    m.id = std::move(id);
    m.kind = kind;
    m.local_root = std::move(root);
    m.remote_prefix = std::move(remote_prefix);
    return m;
}

// Login "mei", installation 7, repository 42 "acme/site", and one shared-files mapping "files"
// of "/Users/mei/Docs" onto the whole repository.
[[nodiscard]] inline store::WorkspaceConfig sample_project() {
    store::WorkspaceConfig c;
    c.workspace_id = kSampleWorkspaceId;
    c.github_login = "mei";
    c.installation_id = 7;
    c.repository_id = 42;
    c.repository_full_name = "acme/site";
    c.local_root = "/Users/mei/Docs";
    c.mappings = {mapping("files", store::WorkspaceMappingKind::SharedFiles, c.local_root)};
    return c;
}

// "00000000-0000-4000-8000-" followed by n in twelve digits.
[[nodiscard]] inline std::string sample_workspace_id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// Project n of a set that the limits across projects let live side by side: its own id,
// repository n "acme/repo<n>" under installation 1, and one mapping "files" of "/Users/a/p<n>".
[[nodiscard]] inline store::WorkspaceConfig sample_project(int n) {
    store::WorkspaceConfig c;
    c.workspace_id = sample_workspace_id(n);
    c.github_login = "mei";
    c.installation_id = 1;
    c.repository_id = n;
    c.repository_full_name = "acme/repo" + std::to_string(n);
    c.local_root = "/Users/a/p" + std::to_string(n);
    c.mappings = {mapping("files", store::WorkspaceMappingKind::SharedFiles, c.local_root)};
    return c;
}

}  // namespace kestravon::testing
