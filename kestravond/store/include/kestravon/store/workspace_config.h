// WorkspaceConfig: the record of one project (its repository binding, its mapped local folders
// and its further linked sources), with its JSON form, its rules and its forward migration.
//
// Records are plain values. Every constructor and editor below takes its input by value, applies
// the rules of the whole record (or of the one mapping or source) and returns either the valid
// result or a WorkspaceConfigError; a failed edit hands nothing back, so a caller that must keep
// the old state edits a copy. Reading a file (parse_workspace_config) does not apply the rules:
// the store migrates and validates every record it reads (workspace_config_store.h).
//
// The one error type of the record, its migration, its store and the sync-root checks is
// WorkspaceConfigError. It has no text form; callers turn its kinds into their own codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/github_settings/github_settings.h"
#include "kestravon/support/os_error.h"

namespace kestravon::store {

enum class WorkspaceConfigErrorKind : std::uint8_t {
    Invalid,
    UnsafeFile,
    UnsuitableSyncRoot,
    ConfirmationRequired,
    EntropyUnavailable,
    Io,
};

struct WorkspaceConfigError {
    WorkspaceConfigErrorKind kind = WorkspaceConfigErrorKind::Invalid;
    support::OsError io;  // the failed system call; set only for kind Io

    [[nodiscard]] static WorkspaceConfigError invalid() {
        return {WorkspaceConfigErrorKind::Invalid, {}};
    }
    [[nodiscard]] static WorkspaceConfigError unsafe_file() {
        return {WorkspaceConfigErrorKind::UnsafeFile, {}};
    }
    [[nodiscard]] static WorkspaceConfigError unsuitable_sync_root() {
        return {WorkspaceConfigErrorKind::UnsuitableSyncRoot, {}};
    }
    [[nodiscard]] static WorkspaceConfigError confirmation_required() {
        return {WorkspaceConfigErrorKind::ConfirmationRequired, {}};
    }
    [[nodiscard]] static WorkspaceConfigError entropy_unavailable() {
        return {WorkspaceConfigErrorKind::EntropyUnavailable, {}};
    }
    [[nodiscard]] static WorkspaceConfigError from_os(support::OsError error) {
        return {WorkspaceConfigErrorKind::Io, error};
    }

    friend bool operator==(const WorkspaceConfigError&, const WorkspaceConfigError&) = default;
};

template <typename T>
using WorkspaceResult = std::expected<T, WorkspaceConfigError>;

// Written in files and views as "remote_only" and "local_directories".
enum class WorkspaceSyncMode : std::uint8_t { RemoteOnly, LocalDirectories };
// "shared_files", "knowledge_base", "code_context" (the last only in files of version 2 or
// older; the migration turns such mappings into linked sources and the rules refuse it).
enum class WorkspaceMappingKind : std::uint8_t { SharedFiles, KnowledgeBase, CodeContext };
// "git_repository", "local_directory", "feishu_document", "website", "other".
enum class LinkedSourceKind : std::uint8_t {
    GitRepository,
    LocalDirectory,
    FeishuDocument,
    Website,
    Other,
};

[[nodiscard]] std::string_view to_word(WorkspaceSyncMode mode);
[[nodiscard]] std::string_view to_word(WorkspaceMappingKind kind);
[[nodiscard]] std::string_view to_word(LinkedSourceKind kind);
[[nodiscard]] std::optional<WorkspaceSyncMode> sync_mode_from_word(std::string_view word);
[[nodiscard]] std::optional<WorkspaceMappingKind> mapping_kind_from_word(std::string_view word);
[[nodiscard]] std::optional<LinkedSourceKind> linked_source_kind_from_word(std::string_view word);

// One local folder mapped to a part of the repository.
struct WorkspaceMapping {
    std::string id;
    WorkspaceMappingKind kind = WorkspaceMappingKind::SharedFiles;
    std::filesystem::path local_root;
    std::string remote_prefix;  // no leading or trailing '/'; empty: the whole repository
    std::optional<std::string> reconnect_url;  // "smb://" address of the share holding it

    // A mapping without reconnect address, validated.
    [[nodiscard]] static WorkspaceResult<WorkspaceMapping> create(std::string id,
                                                                  WorkspaceMappingKind kind,
                                                                  std::filesystem::path local_root,
                                                                  std::string remote_prefix);
    // Sets (or replaces) the reconnect address, then validates.
    [[nodiscard]] static WorkspaceResult<WorkspaceMapping> with_reconnect_url(
        WorkspaceMapping mapping, std::string address);

    [[nodiscard]] WorkspaceResult<void> validate() const;

    friend bool operator==(const WorkspaceMapping&, const WorkspaceMapping&) = default;
};

// A further source of the project that is not synchronised.
struct LinkedSource {
    std::string id;
    LinkedSourceKind kind = LinkedSourceKind::Other;
    std::string name;
    std::optional<std::string> url;
    std::optional<std::filesystem::path> local_root;
    std::optional<std::string> role;

    [[nodiscard]] static WorkspaceResult<LinkedSource> create(
        std::string id, LinkedSourceKind kind, std::string name, std::optional<std::string> url,
        std::optional<std::filesystem::path> local_root, std::optional<std::string> role);

    // The loopback host that allows plain http in `url` comes from `settings`.
    [[nodiscard]] WorkspaceResult<void> validate(
        const github_settings::GitHubSettings& settings =
            github_settings::GitHubSettings::production()) const;

    friend bool operator==(const LinkedSource&, const LinkedSource&) = default;
};

// A folder picked as a sync root (see sync_roots.h).
struct FolderCandidate {
    std::filesystem::path path;  // canonical absolute path
    bool empty = false;          // no entry at all, hidden ones included, when inspected

    friend bool operator==(const FolderCandidate&, const FolderCandidate&) = default;
};

// {"path":"...","empty":true}, without white space. A path that is not valid UTF-8 is Invalid.
[[nodiscard]] WorkspaceResult<std::string> folder_candidate_to_json(
    const FolderCandidate& candidate);

inline constexpr std::uint8_t kWorkspaceConfigVersion = 4;

struct WorkspaceConfig {
    std::uint8_t version = kWorkspaceConfigVersion;
    std::string workspace_id;
    std::string github_login;
    std::int64_t installation_id = 0;  // 0: no installation (remote-only projects only)
    std::int64_t repository_id = 0;
    std::string repository_full_name;  // "owner/name"
    std::optional<std::string> display_name;
    WorkspaceSyncMode sync_mode = WorkspaceSyncMode::LocalDirectories;
    // The first mapping's root; for a remote-only project <data root>/workspaces/<id>/repo.
    std::filesystem::path local_root;
    std::vector<WorkspaceMapping> mappings;
    std::vector<LinkedSource> linked_sources;

    // A new remote-only project with a fresh identifier.
    [[nodiscard]] static WorkspaceResult<WorkspaceConfig> new_remote_only(
        std::string github_login, std::int64_t installation_id, std::int64_t repository_id,
        std::string repository_full_name, const std::filesystem::path& data_root);
    // A new project with local folders; an empty list is Invalid and draws no identifier.
    [[nodiscard]] static WorkspaceResult<WorkspaceConfig> new_with_mappings(
        std::string github_login, std::int64_t installation_id, std::int64_t repository_id,
        std::string repository_full_name, std::vector<WorkspaceMapping> mappings);

    // Stores the name with Unicode white space removed from both ends; a blank name is Invalid.
    [[nodiscard]] static WorkspaceResult<WorkspaceConfig> replace_display_name(
        WorkspaceConfig config, std::string_view name);
    // Replaces the mappings (at least one), takes local_root from the first and switches the
    // project to local folders.
    [[nodiscard]] static WorkspaceResult<WorkspaceConfig> replace_mappings(
        WorkspaceConfig config, std::vector<WorkspaceMapping> mappings);
    [[nodiscard]] static WorkspaceResult<WorkspaceConfig> replace_linked_sources(
        WorkspaceConfig config, std::vector<LinkedSource> sources);

    // The display name when set, else the repository part of the full name.
    [[nodiscard]] std::string project_display_name() const;

    // The rules of the whole record; every failure is Invalid.
    [[nodiscard]] WorkspaceResult<void> validate(
        const github_settings::GitHubSettings& settings =
            github_settings::GitHubSettings::production()) const;

    // Brings a record read from a file of version 1 to 4 up to version 4 and validates it.
    // Reads the folders of old "code_context" mappings (looking for Git clones), writes nothing.
    // `settings` names the GitHub web host whose SSH remotes are rewritten to https.
    [[nodiscard]] static WorkspaceResult<WorkspaceConfig> migrate(
        WorkspaceConfig config, const github_settings::GitHubSettings& settings =
                                    github_settings::GitHubSettings::production());

    friend bool operator==(const WorkspaceConfig&, const WorkspaceConfig&) = default;
};

// The file form of "workspace.json". Parsing refuses duplicate keys, missing required keys,
// unknown enumeration words, out-of-range numbers and trailing text (all Invalid); it ignores
// unknown keys and does not apply the rules.
[[nodiscard]] WorkspaceResult<WorkspaceConfig> parse_workspace_config(std::string_view text);
// The pretty-printed file text, byte for byte as stored. A path that is not valid UTF-8 is
// Invalid; the size cap is the store's business.
[[nodiscard]] WorkspaceResult<std::string> encode_workspace_config(const WorkspaceConfig& config);

// A UUID version 4 text (36 lowercase characters), or EntropyUnavailable.
[[nodiscard]] WorkspaceResult<std::string> random_workspace_id();
// `byte_count` random bytes as 2 * byte_count lowercase hexadecimal digits.
[[nodiscard]] WorkspaceResult<std::string> random_hex(std::size_t byte_count);

// An acceptable web address of a linked source or Git remote: at most 2048 bytes, no control
// character, an absolute URL (parsed as browsers do) with a host and no user information, and
// the scheme https, or http to exactly `loopback_host`.
[[nodiscard]] bool valid_portable_url(std::string_view text, std::string_view loopback_host);
[[nodiscard]] inline bool valid_portable_url(std::string_view text) {
    return valid_portable_url(text, github_settings::GitHubSettings::production().loopback_host);
}

// Component-wise comparison of paths as written (nothing is resolved on disk; repeated or
// trailing separators and "." components do not count).
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `a` is a proper ancestor of `b`.
[[nodiscard]] bool path_is_ancestor(const std::filesystem::path& a, const std::filesystem::path& b);
// True when either prefix is empty, they are equal, or one is the other followed by '/'.
[[nodiscard]] bool remote_prefixes_overlap(std::string_view a, std::string_view b);

// An identifier that no source of `sources` has, built from `wanted` and never longer than the
// identifier rule allows (an over-long `wanted` is cut and ends in a short hash of itself).
[[nodiscard]] std::string unique_linked_source_id(std::string_view wanted,
                                                  const std::vector<LinkedSource>& sources);

}  // namespace kestravon::store
