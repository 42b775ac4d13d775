/*
 * Keeps an ordered list of projects, with at most one marked active, in projects.json under the
 * data root, next to a backup copy of the same list. Operations on projects start with
 * load_or_migrate, which reads the list or brings one back from the backup, the project folders or
 * a single record in the data root itself. Changes are made to the loaded copy and written by
 * save_registry, always after the project record that the list will name. Files on disk are the
 * only state shared between calls, so each operation reads the list anew. A restoration also
 * leaves a small notice, which take_restoration_notice hands over and deletes.
 */
#include "kestravon/store/project_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>

#include "backup_swap.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/store/workspace_config_store.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"
#include "kestravon/support/set_aside.h"
#include "kestravon/support/try.h"

namespace kestravon::store {
namespace {

constexpr const char* kRegistryFileName = "projects.json";
constexpr const char* kRegistryBackupName = "projects.json.backup";
constexpr const char* kRestorationNoticeName = "projects.json.restored";
constexpr std::size_t kMaxNoticeBytes = 1024;

using Kind = ProjectRegistryErrorKind;

std::unexpected<ProjectRegistryError> fail(Kind kind) {
    return std::unexpected(ProjectRegistryError::of(kind));
}
std::unexpected<ProjectRegistryError> io(support::OsError e) {
    return std::unexpected(ProjectRegistryError::from_os(e));
}
std::unexpected<ProjectRegistryError> workspace(WorkspaceConfigError e) {
    return std::unexpected(ProjectRegistryError::from_workspace(std::move(e)));
}

// Compares byte for byte, so an id that differs only in letter case counts as not listed.
bool listed(const ProjectRegistry& registry, std::string_view id) {
    return std::find(registry.ordered_workspace_ids.begin(), registry.ordered_workspace_ids.end(),
                     id) != registry.ordered_workspace_ids.end();
}

// Containment is asked in both directions, so the order of the arguments does not matter. /work
// and /work/docs overlap whichever comes first, while /work/docs and /work/code do not.
bool roots_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
    return same_path(a, b) || path_is_ancestor(a, b) || path_is_ancestor(b, a);
}

// Version 1 with no ids and no active id is a list that validate accepts, so it can be returned or
// filled without further setup.
ProjectRegistry empty_registry() {
    return ProjectRegistry{1, std::nullopt, {}};
}

// How reading one stored list ended: the list, nothing there, a list that cannot be used (then
// `seen` is what stood under its name), or a read the system refused.
enum class ListRead : std::uint8_t { Read, Absent, Damaged, Failed };

// The outcome decides which members mean anything: `registry` is filled only for Read and
// `failure` only for Failed. `seen` comes from fstatat and is not set when that call itself
// failed.
struct ListReading {
    ListRead outcome = ListRead::Absent;
    ProjectRegistry registry;
    struct stat seen {};
    support::OsError failure;
};

// Reads the list named `name` in the open data root, never through a link. Damaged is anything
// but a regular file of at most 32 KiB holding a list the rules accept.
ListReading read_list_at(int dir_fd, const char* name) {
    ListReading reading;
    // The link itself is examined, not its target, so a link under this name fails the regular
    // file test below and ends as Damaged.
    if (::fstatat(dir_fd, name, &reading.seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return reading;
        }
        reading.outcome = ListRead::Failed;
        reading.failure = support::OsError::last("fstatat");
        return reading;
    }
    // Damaged is assumed from here on, so each plain return below reports it. Only the paths that
    // know better overwrite the outcome.
    reading.outcome = ListRead::Damaged;
    if (!S_ISREG(reading.seen.st_mode) ||
        static_cast<std::uint64_t>(reading.seen.st_size) > kMaxRegistryFileBytes) {
        return reading;
    }
    // The name is looked up a second time here, and the file may have changed since fstatat. The
    // size limit is therefore applied again, and a file that vanished in between is reported as
    // Absent.
    auto text = support::read_regular_file_at(dir_fd, name, kMaxRegistryFileBytes);
    if (!text) {
        switch (text.error().kind) {
            case support::ReadErrorKind::NotRegularFile:
            case support::ReadErrorKind::TooLarge:
                return reading;
            case support::ReadErrorKind::NotFound:
                reading.outcome = ListRead::Absent;
                return reading;
            // A refused read says nothing about the content. It must become Failed and not
            // Damaged, because load_or_migrate moves a damaged list aside and replaces it.
            case support::ReadErrorKind::Io:
                break;
        }
        reading.outcome = ListRead::Failed;
        reading.failure = text.error().os;
        return reading;
    }
    auto parsed = parse_project_registry(*text);
    // Parsing checks only the shape of the JSON. Duplicate ids, a foreign version or an unlisted
    // active id are caught by validate.
    if (!parsed || !parsed->validate()) {
        return reading;
    }
    reading.outcome = ListRead::Read;
    reading.registry = std::move(*parsed);
    return reading;
}

// These words are stored in the notice, and take_restoration_notice compares against this same
// function, so writer and reader cannot drift apart.
std::string_view source_word(RegistryRestoration::Source source) {
    return source == RegistryRestoration::Source::Backup ? "backup" : "project_folders";
}

}  // namespace

// Accepts 36 characters in groups of 8, 4, 4, 4 and 12 hex digits, such as
// 123e4567-e89b-12d3-a456-426614174000. What passes holds no slash or dot and can serve as a
// single folder name. The version and variant digits of the UUID are not examined.
bool is_workspace_id_form(std::string_view id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        // The groups put the dashes at 8, then 8+1+4 = 13, 13+1+4 = 18 and 18+1+4 = 23.
        bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? id[i] != '-' : !support::is_hex_digit(id[i])) {
            return false;
        }
    }
    return true;
}

// An empty list is valid, and so is a list without an active id. save_registry runs this before
// writing and read_list_at after parsing, so the same rules hold on both sides of the disk.
RegistryResult<void> ProjectRegistry::validate() const {
    if (version != 1 || ordered_workspace_ids.size() > kMaxProjects) {
        return fail(Kind::InvalidRegistry);
    }
    // The views point into ordered_workspace_ids, which stays unchanged while the set lives.
    std::set<std::string_view> seen;
    for (const auto& id : ordered_workspace_ids) {
        if (!is_workspace_id_form(id) || !seen.insert(id).second) {
            return fail(Kind::InvalidRegistry);
        }
    }
    // `seen` holds the complete list by now, so this asks whether the active id is one of the
    // listed projects.
    if (active_workspace_id && !seen.contains(*active_workspace_id)) {
        return fail(Kind::InvalidRegistry);
    }
    return {};
}

// Requires an object with a numeric version and an array of strings, but accepts values the rules
// forbid. Callers must run validate on the result before relying on it.
RegistryResult<ProjectRegistry> parse_project_registry(std::string_view text) {
    auto parsed = support::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) {
        return fail(Kind::InvalidRegistry);
    }
    ProjectRegistry registry;
    auto version_number = support::json::read_member<std::uint64_t>(*parsed, "version");
    // The bound must come before the cast to eight bits. Without it a version of 257 would narrow
    // to 1 and pass validate as the supported one.
    if (!version_number || *version_number > 255) {
        return fail(Kind::InvalidRegistry);
    }
    registry.version = static_cast<std::uint8_t>(*version_number);
    auto active = support::json::read_optional_member<std::string>(*parsed, "active_workspace_id");
    // The outer result tells whether the member could be read. Its value is itself optional, so a
    // list with no active project is not an error.
    if (!active) {
        return fail(Kind::InvalidRegistry);
    }
    registry.active_workspace_id = std::move(*active);
    const support::json::Value* ids = support::json::find_member(*parsed, "ordered_workspace_ids");
    if (ids == nullptr || !ids->is_array()) {
        return fail(Kind::InvalidRegistry);
    }
    for (const auto& item : *ids) {
        auto id = support::json::as_string(item);
        if (!id) {
            return fail(Kind::InvalidRegistry);
        }
        registry.ordered_workspace_ids.emplace_back(*id);
    }
    return registry;
}

// Does not check the list itself: save_registry validates before calling this and compares the
// size of the text with the read limit afterwards.
RegistryResult<std::string> encode_project_registry(const ProjectRegistry& registry) {
    support::json::Value v = support::json::Value::object();
    v["version"] = registry.version;
    v["active_workspace_id"] = support::json::value_or_null(registry.active_workspace_id);
    support::json::Value ids = support::json::Value::array();
    for (const auto& id : registry.ordered_workspace_ids) {
        ids.push_back(id);
    }
    v["ordered_workspace_ids"] = std::move(ids);
    auto text = support::json::write_pretty(v, support::json::FinalNewline::No);
    if (!text) {
        return fail(Kind::InvalidRegistry);
    }
    return std::move(*text);
}

// Only builds the path and does not check the id. Callers test is_workspace_id_form first, since
// the id becomes part of the path.
std::filesystem::path ProjectRegistryStore::workspace_folder(std::string_view id) const {
    return data_root::ProjectFolder(data_root_, id).path();
}

// Although const, this may write: it can promote the backup, restore a damaged list or adopt an
// older layout. A read the system refuses ends in an error and never in an empty list, which a
// later save would put in place of the real one.
RegistryResult<ProjectRegistry> ProjectRegistryStore::load_or_migrate() const {
    struct stat st {};
    // lstat succeeds on a link even when its target is gone. Such a data root is therefore not
    // taken for a missing one, and goes on to open_directory.
    if (::lstat(data_root_.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return io(support::OsError::last("lstat"));
        }
        // No data root yet: no list, and nothing to adopt but what load_legacy finds.
        return adopt_legacy_layout();
    }
    auto dir = support::open_directory(data_root_, support::FollowLinks::Yes);
    if (!dir) {
        return io(dir.error());
    }
    ListReading list = read_list_at(dir->get(), kRegistryFileName);
    if (list.outcome == ListRead::Absent) {
        // A save interrupted between its two renames left the previous list as the backup.
        ListReading backup = read_list_at(dir->get(), kRegistryBackupName);
        // Without this stop an unreadable backup would pass for no backup, and the load would go
        // on to adopt_legacy_layout as if no list had ever been saved.
        if (backup.outcome == ListRead::Failed) {
            return io(backup.failure);
        }
        // A damaged regular file is promoted as well: the second read then finds it Damaged under
        // the list's name, and restore_registry sets it aside and goes on to the project folders.
        // A folder or link is not moved to that name.
        if (backup.outcome == ListRead::Read ||
            (backup.outcome == ListRead::Damaged && S_ISREG(backup.seen.st_mode))) {
            if (auto renamed =
                    ops().rename_at(dir->get(), kRegistryBackupName, dir->get(), kRegistryFileName);
                !renamed) {
                return io(renamed.error());
            }
            // Read again so that both the outcome and `seen` describe what now stands under the
            // list's name.
            list = read_list_at(dir->get(), kRegistryFileName);
        } else if (backup.outcome == ListRead::Damaged) {
            // No list stands under its own name, so there is nothing to set aside but the backup,
            // which restore_registry handles itself.
            return restore_registry(dir->get(), nullptr);
        }
    }
    switch (list.outcome) {
        case ListRead::Read:
            return std::move(list.registry);
        case ListRead::Failed:
            return io(list.failure);
        case ListRead::Damaged:
            return restore_registry(dir->get(), &list.seen);
        // Neither a list nor a backup exists, so this data root may still hold the single-project
        // layout.
        case ListRead::Absent:
            break;
    }
    return adopt_legacy_layout();
}

// Brings back a usable list, preferring the backup and otherwise rebuilding from the project
// folders, then saves it and leaves a notice. `damaged` describes the file under the list's name,
// or is null when none stands there.
RegistryResult<ProjectRegistry> ProjectRegistryStore::restore_registry(
    int dir_fd, const struct stat* damaged) const {
    // The damaged list goes aside whole, for whoever wants to look at it; a list that cannot
    // even be moved cannot be replaced either, and the load fails as the list does.
    if (damaged != nullptr &&
        !support::set_aside_unusable(dir_fd, kRegistryFileName, *damaged, ops())) {
        return fail(Kind::InvalidRegistry);
    }
    std::optional<ProjectRegistry> restored;
    RegistryRestoration::Source source = RegistryRestoration::Source::Backup;
    // The backup keeps the order and the active project as last saved. The folders know neither,
    // so they are used only when the backup gives no list.
    ListReading backup = read_list_at(dir_fd, kRegistryBackupName);
    if (backup.outcome == ListRead::Read) {
        restored = std::move(backup.registry);
    } else {
        // The result is ignored because the rebuild below does not need the backup.
        if (backup.outcome == ListRead::Damaged) {
            (void)support::set_aside_unusable(dir_fd, kRegistryBackupName, backup.seen, ops());
        }
        KESTRAVON_TRY(found, registry_from_project_folders());
        restored = std::move(*found);
        source = RegistryRestoration::Source::ProjectFolders;
    }
    // This writes the list and its backup anew. If it fails, the load fails too and no notice
    // claims a restoration.
    KESTRAVON_TRY(save_registry(*restored));
    // The list is back whatever becomes of the notice: without it the user is only not told.
    support::json::Value notice = support::json::Value::object();
    notice["version"] = 1;
    notice["source"] = std::string(source_word(source));
    // Counts the projects in the restored list, which can be fewer than were listed before the
    // damage.
    notice["projects"] = restored->ordered_workspace_ids.size();
    if (auto text = support::json::write_compact(notice)) {
        support::AtomicWriteOptions options;
        options.temp_name = {".projects-", ".tmp", support::RandomPart::SixCharacters};
        options.ops = &ops();
        (void)support::write_atomically_at(dir_fd, kRestorationNoticeName, *text, options);
    }
    return std::move(*restored);
}

// Builds a list from the records on disk without writing anything. The caller saves the result.
RegistryResult<ProjectRegistry> ProjectRegistryStore::registry_from_project_folders() const {
    ProjectRegistry registry = empty_registry();
    auto dir = support::open_directory(data_root_ / data_root::ProjectFolder::kWorkspacesFolder,
                                       support::FollowLinks::No);
    if (!dir) {
        // No folder of projects means none were saved, so the empty list is the right answer. Any
        // other error is passed on, or an unreadable folder would look the same as no projects.
        if (dir.error().errno_value == ENOENT) {
            return registry;
        }
        return io(dir.error());
    }
    auto names = support::list_names(dir->get());
    if (!names) {
        return io(names.error());
    }
    // Each record names its project: a folder counts only when its record reads and names the
    // folder's own id. The order the user saw is lost; the names' order is at least stable.
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& name : *names) {
        // Checked before the name is used to build a path. Other entries in the folder are passed
        // over.
        if (!is_workspace_id_form(name)) {
            continue;
        }
        WorkspaceConfigStore store(workspace_folder(name), settings_);
        // File operations injected for tests are handed on to the record store, so that its file
        // access goes through them as well. The other methods that open a store do the same.
        if (ops_ != nullptr) {
            store.set_file_ops_for_testing(*ops_);
        }
        auto record = store.load();
        // One bad record costs only its own project here, unlike in list_workspaces, where it
        // fails the whole call. A folder copied under another id is left out too, because its
        // record still names the old one.
        if (record && *record && (*record)->workspace_id == name) {
            found.emplace_back((*record)->project_display_name(), name);
        }
    }
    // Pairs compare by display name first and by id second, so two projects both called Notes
    // still come out in a fixed order.
    std::ranges::sort(found);
    for (auto& [display_name, id] : found) {
        // validate refuses a longer list, and the save in restore_registry would fail with it.
        // Projects that sort after the limit are left off the list, but their folders stay
        // untouched.
        if (registry.ordered_workspace_ids.size() == kMaxProjects) {
            break;
        }
        registry.ordered_workspace_ids.push_back(std::move(id));
    }
    // Which project was active is not recorded in the folders, so the first in the new order takes
    // its place.
    if (!registry.ordered_workspace_ids.empty()) {
        registry.active_workspace_id = registry.ordered_workspace_ids.front();
    }
    return registry;
}

// Returns the notice left by restore_registry and removes it. The answer is empty when there is no
// notice or when it cannot be understood.
std::optional<RegistryRestoration> ProjectRegistryStore::take_restoration_notice() const {
    auto dir = support::open_directory(data_root_, support::FollowLinks::Yes);
    if (!dir) {
        return std::nullopt;
    }
    auto text = support::read_regular_file_at(dir->get(), kRestorationNoticeName, kMaxNoticeBytes);
    // With no notice there is nothing to remove. Other read errors, such as a file over the size
    // limit, go on to the unlink so that a bad notice does not stay around.
    if (!text && text.error().kind == support::ReadErrorKind::NotFound) {
        return std::nullopt;
    }
    // Told once: whatever it held, it goes.
    (void)ops().unlink_at(dir->get(), kRestorationNoticeName, 0);
    if (!text) {
        return std::nullopt;
    }
    auto parsed = support::json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    auto version = support::json::read_member<std::uint64_t>(*parsed, "version");
    auto source = support::json::read_member<std::string>(*parsed, "source");
    auto projects = support::json::read_member<std::uint64_t>(*parsed, "projects");
    // The upper bound on the count is the one every saved list obeys, and it keeps the cast to
    // size_t below from losing anything.
    if (!version || *version != 1 || !source || !projects || *projects > kMaxProjects) {
        return std::nullopt;
    }
    RegistryRestoration restoration;
    if (*source == source_word(RegistryRestoration::Source::Backup)) {
        restoration.source = RegistryRestoration::Source::Backup;
    } else if (*source == source_word(RegistryRestoration::Source::ProjectFolders)) {
        restoration.source = RegistryRestoration::Source::ProjectFolders;
    } else {
        return std::nullopt;
    }
    restoration.projects = static_cast<std::size_t>(*projects);
    return restoration;
}

// Copies a record found directly in the data root into its own project folder and saves a list
// that names it. The old record is left where it is. Once the list exists, load_or_migrate finds
// it and no longer comes here.
RegistryResult<ProjectRegistry> ProjectRegistryStore::adopt_legacy_layout() const {
    // No list yet: adopt the single-project layout of older versions, once.
    WorkspaceConfigStore legacy(data_root_, settings_);
    if (ops_ != nullptr) {
        legacy.set_file_ops_for_testing(*ops_);
    }
    auto record = legacy.load();
    if (!record) {
        return workspace(record.error());
    }
    // The empty list is returned without being saved, so loads keep coming this way until
    // something is stored.
    if (!*record) {
        return empty_registry();
    }
    const std::string id = (*record)->workspace_id;
    // The identifier names a folder; only the UUID form may reach the file system.
    if (!is_workspace_id_form(id)) {
        return fail(Kind::InvalidRegistry);
    }
    WorkspaceConfigStore target(workspace_folder(id), settings_);
    if (ops_ != nullptr) {
        target.set_file_ops_for_testing(*ops_);
    }
    // The record goes in before the list. If the work stops between the two, there is still no
    // list and the next load starts the adoption again.
    if (auto saved = target.save(**record); !saved) {
        return workspace(saved.error());
    }
    // The single project is both the only entry and the active one, which satisfies validate.
    ProjectRegistry adopted{1, id, {id}};
    KESTRAVON_TRY(save_registry(adopted));
    return adopted;
}

// Takes a list the caller has already loaded, so loops over many ids do not read it again each
// time. A malformed id, an unlisted id and a listed id without a record all give
// WorkspaceNotFound.
RegistryResult<WorkspaceConfig> ProjectRegistryStore::load_registered_workspace(
    const ProjectRegistry& registry, std::string_view id) const {
    if (!is_workspace_id_form(id) || !listed(registry, id)) {
        return fail(Kind::WorkspaceNotFound);
    }
    WorkspaceConfigStore store(workspace_folder(id), settings_);
    if (ops_ != nullptr) {
        store.set_file_ops_for_testing(*ops_);
    }
    auto record = store.load();
    if (!record) {
        return workspace(record.error());
    }
    if (!*record) {
        return fail(Kind::WorkspaceNotFound);
    }
    // The folder holds a record of some other project. Returning it would show that project under
    // the wrong id.
    if ((*record)->workspace_id != id) {
        return fail(Kind::InvalidRegistry);
    }
    return std::move(**record);
}

// Records come back in list order. The first one that fails to load ends the call with its error,
// so a caller never gets a partial list.
RegistryResult<std::vector<WorkspaceConfig>> ProjectRegistryStore::list_workspaces() const {
    KESTRAVON_TRY(registry, load_or_migrate());
    std::vector<WorkspaceConfig> records;
    for (const auto& id : registry->ordered_workspace_ids) {
        KESTRAVON_TRY(record, load_registered_workspace(*registry, id));
        records.push_back(std::move(*record));
    }
    return records;
}

RegistryResult<std::optional<WorkspaceConfig>> ProjectRegistryStore::active_workspace() const {
    KESTRAVON_TRY(registry, load_or_migrate());
    std::optional<std::string> id = registry->active_workspace_id;
    // A list may have projects but no active id. The first one then stands in for this call only,
    // and the choice is not saved.
    if (!id && !registry->ordered_workspace_ids.empty()) {
        id = registry->ordered_workspace_ids.front();
    }
    if (!id) {
        return std::optional<WorkspaceConfig>();
    }
    KESTRAVON_TRY(record, load_registered_workspace(*registry, *id));
    return std::optional<WorkspaceConfig>(std::move(*record));
}

RegistryResult<WorkspaceConfig> ProjectRegistryStore::load_workspace(std::string_view id) const {
    KESTRAVON_TRY(registry, load_or_migrate());
    return load_registered_workspace(*registry, id);
}

// Serves both for adding a project and for updating one, told apart by whether the id is listed.
// All checks against the other projects run before the record is written, so a refused config
// leaves the stored record and list as loaded.
RegistryResult<ProjectRegistry> ProjectRegistryStore::save_workspace(const WorkspaceConfig& config,
                                                                     MakeActive make_active) const {
    KESTRAVON_TRY(registry, load_or_migrate());
    // The limit applies only to additions, so a project can still be updated when the list is
    // full.
    const bool is_new = !listed(*registry, config.workspace_id);
    if (is_new && registry->ordered_workspace_ids.size() >= kMaxProjects) {
        return fail(Kind::ProjectLimitReached);
    }
    // The identifier names the project's folder; a record whose identifier is not in the UUID
    // form could place it anywhere, and the list would refuse it afterwards anyway.
    if (!is_workspace_id_form(config.workspace_id)) {
        return fail(Kind::InvalidRegistry);
    }
    // Every other project must load for the comparison to be complete, so one unreadable record
    // refuses the save.
    for (const auto& id : registry->ordered_workspace_ids) {
        // An updated project would otherwise collide with its own stored repository and folders.
        if (id == config.workspace_id) {
            continue;
        }
        KESTRAVON_TRY(other, load_registered_workspace(*registry, id));
        // Both ids must match. The same repository id under another installation is not a
        // duplicate.
        if (other->installation_id == config.installation_id &&
            other->repository_id == config.repository_id) {
            return fail(Kind::RepositoryAlreadyConfigured);
        }
        // Each folder of the other project is compared with each folder of this one. Overlaps
        // among the folders within `config` are not examined here.
        for (const auto& theirs : other->mappings) {
            for (const auto& ours : config.mappings) {
                if (roots_overlap(theirs.local_root, ours.local_root)) {
                    return fail(Kind::FolderMappingOverlapsProject);
                }
            }
        }
    }
    WorkspaceConfigStore store(workspace_folder(config.workspace_id), settings_);
    if (ops_ != nullptr) {
        store.set_file_ops_for_testing(*ops_);
    }
    // The record is written before the list names it. In the other order a failure in between
    // would leave a listed project without a record, and list_workspaces would then fail for all
    // projects.
    if (auto saved = store.save(config); !saved) {
        return workspace(saved.error());
    }
    if (is_new) {
        registry->ordered_workspace_ids.push_back(config.workspace_id);
    }
    // The first project saved becomes active even with MakeActive::No, because nothing is active
    // yet.
    if (make_active == MakeActive::Yes || !registry->active_workspace_id) {
        registry->active_workspace_id = config.workspace_id;
    }
    KESTRAVON_TRY(save_registry(*registry));
    return registry;
}

// Checks only that the id is listed. The project's record is not opened.
RegistryResult<ProjectRegistry> ProjectRegistryStore::set_active(std::string_view id) const {
    KESTRAVON_TRY(registry, load_or_migrate());
    if (!listed(*registry, id)) {
        return fail(Kind::WorkspaceNotFound);
    }
    registry->active_workspace_id = std::string(id);
    KESTRAVON_TRY(save_registry(*registry));
    return registry;
}

// Takes the project off the list only and leaves its folder and record on disk.
RegistryResult<ProjectRegistry> ProjectRegistryStore::remove_workspace(std::string_view id) const {
    KESTRAVON_TRY(registry, load_or_migrate());
    auto& ids = registry->ordered_workspace_ids;
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) {
        return fail(Kind::WorkspaceNotFound);
    }
    ids.erase(it);
    // Runs after the erase, so front() is a project that remains. With A, B, C listed and B
    // active, removing B makes A active, and removing the last project leaves none active. Keeping
    // the removed id would make validate refuse the save.
    if (registry->active_workspace_id == id) {
        registry->active_workspace_id =
            ids.empty() ? std::nullopt : std::optional<std::string>(ids.front());
    }
    KESTRAVON_TRY(save_registry(*registry));
    return registry;
}

// Writes the text to a temporary file, flushes it, swaps it in while the old list becomes the
// backup, then overwrites the backup with the new text. At each stage a complete list stands under
// one of the two names if one did before.
RegistryResult<void> ProjectRegistryStore::save_registry(const ProjectRegistry& registry) const {
    KESTRAVON_TRY(registry.validate());
    auto dir = support::prepare_private_folder(data_root_);
    if (!dir) {
        if (dir.error().not_real_directory()) {
            return fail(Kind::UnsafeFile);
        }
        return io(dir.error().os);
    }
    KESTRAVON_TRY(text, encode_project_registry(registry));
    // The same limit that read_list_at applies. A larger file would be written without complaint
    // and then be treated as damaged by the next load.
    if (text->size() > kMaxRegistryFileBytes) {
        return fail(Kind::InvalidRegistry);
    }
    // A backup that is no list (a folder, a link) would refuse every save from now on.
    if (ListReading backup = read_list_at(dir->get(), kRegistryBackupName);
        backup.outcome == ListRead::Damaged && !S_ISREG(backup.seen.st_mode)) {
        (void)support::set_aside_unusable(dir->get(), kRegistryBackupName, backup.seen, ops());
    }
    support::TempNameForm form{".projects-", ".tmp", support::RandomPart::SixCharacters};
    // The temporary file is created in the data root itself, so the swap is a rename within one
    // directory. Mode 0600 gives access to the owner alone.
    auto temp = support::create_temporary_at(dir->get(), form, 0600, ops());
    if (!temp) {
        return io(temp.error().os);
    }
    if (auto written = support::write_all(temp->fd(), *text); !written) {
        return io(written.error());
    }
    // The content must reach the disk before the rename. Otherwise a crash could leave the new
    // name on a file whose data was never written.
    if (auto flushed = ops().flush(temp->fd()); !flushed) {
        return io(flushed.error());
    }
    temp->close();
    // Between its two renames no file stands under the list's name. load_or_migrate covers that
    // gap by promoting the backup.
    auto swapped = detail::swap_in_with_backup(
        dir->get(), *temp, {kRegistryFileName, kRegistryBackupName},
        detail::TargetPresence::NoFollow, detail::BackupCheck::MustBeRegular, ops());
    if (!swapped) {
        if (swapped.error().failure == detail::SwapFailure::UnsafeFile) {
            return fail(Kind::UnsafeFile);
        }
        return io(swapped.error().os);
    }
    // The same list once more as the backup, so that a list damaged later (a disk, a hand, a
    // program that wrote over it) comes back as it was last saved.
    support::AtomicWriteOptions options;
    options.temp_name = form;
    options.directory_flush = support::DirectoryFlush::Yes;
    options.ops = &ops();
    // The new list is already in place at this point. An error from here reaches the caller even
    // though the next load will see the change.
    if (auto kept = support::write_atomically_at(dir->get(), kRegistryBackupName, *text, options);
        !kept) {
        return io(kept.error().os);
    }
    return {};
}

}  // namespace kestravon::store
