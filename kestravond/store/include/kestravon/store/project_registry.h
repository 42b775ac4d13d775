// The project registry: "projects.json" in the data root lists the user's projects in the
// order the user sees them, and names the active one; each listed project keeps its record in
// "workspaces/<id>/workspace.json" (workspace_config_store.h).
//
// ProjectRegistryStore is the one way the rest of the system reaches a project's record. Every
// operation reads the list afresh and, when it changes it, writes it back whole: a private
// temporary ".projects-<6 characters>.tmp" is flushed, the previous list moves to
// "projects.json.backup", the temporary file takes its place, the data root is flushed, and the
// backup is written again to hold the same list (flushed too). A load that finds only the
// backup restores it first. The first load that finds no list adopts an older single-project
// layout (a "workspace.json" in the data root itself) once, leaving that file as it was.
//
// A list that cannot be used (not a regular file, over 32 KiB, not JSON, of another version,
// refused by the rules) is never the end of the user's projects: a load sets it aside whole as
// "projects.json.unreadable-<Unix ms>" (the newest few kept), takes the backup when that reads,
// or else rebuilds the list from the project folders whose record names them (in the order of
// their names, the first active), writes it, and leaves the notice "projects.json.restored"
// for the page to tell once what came back. Only a list that cannot be moved aside or written
// fails the load.
//
// Saving a project enforces what spans projects: at most 50 projects, one project per
// installation and repository, and no folder mapped by two projects. The record is written
// before the list, so a failed list write leaves the record in its folder and the list as it
// was. No lock is taken: callers run one writing operation at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/github_settings/github_settings.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/file_ops.h"

namespace kestravon::store {

inline constexpr std::size_t kMaxProjects = 50;
inline constexpr std::size_t kMaxRegistryFileBytes = 32768;

enum class ProjectRegistryErrorKind : std::uint8_t {
    InvalidRegistry,
    UnsafeFile,
    WorkspaceNotFound,
    RepositoryAlreadyConfigured,
    FolderMappingOverlapsProject,
    ProjectLimitReached,
    Workspace,  // `workspace` holds the record's error
    Io,         // `io` holds the failed system call
};

struct ProjectRegistryError {
    ProjectRegistryErrorKind kind = ProjectRegistryErrorKind::InvalidRegistry;
    WorkspaceConfigError workspace;
    support::OsError io;

    [[nodiscard]] static ProjectRegistryError of(ProjectRegistryErrorKind kind) {
        return {kind, {}, {}};
    }
    [[nodiscard]] static ProjectRegistryError from_workspace(WorkspaceConfigError error) {
        return {ProjectRegistryErrorKind::Workspace, std::move(error), {}};
    }
    [[nodiscard]] static ProjectRegistryError from_os(support::OsError error) {
        return {ProjectRegistryErrorKind::Io, {}, error};
    }

    friend bool operator==(const ProjectRegistryError&, const ProjectRegistryError&) = default;
};

template <typename T>
using RegistryResult = std::expected<T, ProjectRegistryError>;

// True for 36 bytes with '-' at the 9th, 14th, 19th and 24th place and a hexadecimal digit
// (either case) everywhere else.
[[nodiscard]] bool is_workspace_id_form(std::string_view id);

struct ProjectRegistry {
    std::uint8_t version = 1;
    std::optional<std::string> active_workspace_id;
    std::vector<std::string> ordered_workspace_ids;

    // Version 1, at most 50 ids of the UUID text form, no id twice (byte for byte), and the
    // active id (if any) listed. Every failure is InvalidRegistry.
    [[nodiscard]] RegistryResult<void> validate() const;

    friend bool operator==(const ProjectRegistry&, const ProjectRegistry&) = default;
};

// The stored form: strict JSON; "version" and "ordered_workspace_ids" required,
// "active_workspace_id" null or absent for none; unknown members ignored. InvalidRegistry on
// any failure. The rules are not applied here.
[[nodiscard]] RegistryResult<ProjectRegistry> parse_project_registry(std::string_view text);
// Pretty-printed with two spaces, "active_workspace_id" always present, no final newline.
// InvalidRegistry when an identifier is not UTF-8 (the rules refuse such identifiers anyway).
[[nodiscard]] RegistryResult<std::string> encode_project_registry(const ProjectRegistry& registry);

enum class MakeActive : std::uint8_t { No, Yes };

// What a load put back in place of a damaged list, told once to the user.
struct RegistryRestoration {
    enum class Source : std::uint8_t { Backup, ProjectFolders };
    Source source = Source::Backup;
    std::size_t projects = 0;  // how many the restored list holds

    friend bool operator==(const RegistryRestoration&, const RegistryRestoration&) = default;
};

class ProjectRegistryStore {
  public:
    explicit ProjectRegistryStore(
        std::filesystem::path data_root,
        github_settings::GitHubSettings settings = github_settings::GitHubSettings::production())
        : data_root_(std::move(data_root)), settings_(std::move(settings)) {}

    [[nodiscard]] const std::filesystem::path& data_root() const { return data_root_; }

    [[nodiscard]] RegistryResult<ProjectRegistry> load_or_migrate() const;
    // The records of all listed projects, in list order; the first failure ends the call.
    [[nodiscard]] RegistryResult<std::vector<WorkspaceConfig>> list_workspaces() const;
    // The active project, else the first listed one, else none.
    [[nodiscard]] RegistryResult<std::optional<WorkspaceConfig>> active_workspace() const;
    [[nodiscard]] RegistryResult<WorkspaceConfig> load_workspace(std::string_view id) const;
    [[nodiscard]] RegistryResult<WorkspaceConfig> load_registered_workspace(
        const ProjectRegistry& registry, std::string_view id) const;
    [[nodiscard]] RegistryResult<ProjectRegistry> save_workspace(const WorkspaceConfig& config,
                                                                 MakeActive make_active) const;
    [[nodiscard]] RegistryResult<ProjectRegistry> set_active(std::string_view id) const;
    // Unlists the project; its folder and everything in it stay on disk.
    [[nodiscard]] RegistryResult<ProjectRegistry> remove_workspace(std::string_view id) const;
    [[nodiscard]] RegistryResult<void> save_registry(const ProjectRegistry& registry) const;
    // What the last restoration of a damaged list put back, once: the notice is removed as it
    // is read. None when no list was restored since.
    [[nodiscard]] std::optional<RegistryRestoration> take_restoration_notice() const;

    // Routes the list's and the records' renames, removals and flushes through `ops`, so that
    // tests can interrupt a save at any step. `ops` must outlive the store.
    void set_file_ops_for_testing(support::FileOps& ops) { ops_ = &ops; }

  private:
    [[nodiscard]] support::FileOps& ops() const {
        return ops_ != nullptr ? *ops_ : support::FileOps::system();
    }
    [[nodiscard]] std::filesystem::path workspace_folder(std::string_view id) const;
    [[nodiscard]] RegistryResult<ProjectRegistry> adopt_legacy_layout() const;
    // Sets aside the damaged list (`damaged`: what stood under its name; null: none stands
    // there), takes the backup or else the project folders' list, writes it and leaves the
    // notice of what was restored.
    [[nodiscard]] RegistryResult<ProjectRegistry> restore_registry(
        int dir_fd, const struct stat* damaged) const;
    [[nodiscard]] RegistryResult<ProjectRegistry> registry_from_project_folders() const;

    std::filesystem::path data_root_;
    github_settings::GitHubSettings settings_;
    support::FileOps* ops_ = nullptr;
};

}  // namespace kestravon::store
