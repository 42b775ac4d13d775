/*
 * Selects, removes, renames and rebinds saved projects. The first three share one frame that takes
 * the sync gate, opens the registry, makes a single change and answers with the new status.
 * Rebinding moves a project to two empty folders: it inspects the folders picked earlier, builds
 * the new record, moves the old synchronised state aside and then saves, moving that state back if
 * the save fails. The exported coroutines for these commands pass straight to plain functions, so
 * the gate is never held across a suspension here.
 */
#include "kestravon/setup/project_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "command_answers.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/setup/share_reconnect.h"
#include "kestravon/store/sync_roots.h"
#include "kestravon/support/directory.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;

enum class EntryKind { File, Directory };

// One item of the project folder and the name it gets in the recovery folder: prefix, time stamp,
// suffix. The kind is what must be found on disk for the item to be moved.
struct ArchivedEntry {
    std::string_view name;
    EntryKind kind;
    std::string_view archived_prefix;
    std::string_view archived_suffix;
};

using data_root::ProjectFolder;

// Everything that counts as the last synchronised state: left in place, the records of a push
// not yet confirmed or of files received would still count as that state in the new folders,
// and a pending upload would read as its local deletion.
constexpr ArchivedEntry kArchivedEntries[] = {
    {ProjectFolder::kBaselineFile, EntryKind::File, "baseline-before-rebind-", ".json"},
    {ProjectFolder::kPreviousBaselineFile, EntryKind::File, "baseline.previous-before-rebind-",
     ".json"},
    {ProjectFolder::kPendingBaselineFile, EntryKind::File, "baseline.pending-before-rebind-",
     ".json"},
    {ProjectFolder::kReceivedBaselineFile, EntryKind::File, "baseline.received-before-rebind-",
     ".json"},
    {ProjectFolder::kConvertedBaselineFile, EntryKind::File, "baseline.converted-before-rebind-",
     ".json"},
    {ProjectFolder::kIncomingFolder, EntryKind::Directory, "incoming-before-rebind-", ""},
};

// The pointer refers into the given config and is valid only while that config's mappings stay
// unchanged. It is null if no mapping has this kind.
const store::WorkspaceMapping* first_of_kind(const store::WorkspaceConfig& config,
                                             store::WorkspaceMappingKind kind) {
    for (const store::WorkspaceMapping& mapping : config.mappings) {
        if (mapping.kind == kind) {
            return &mapping;
        }
    }
    return nullptr;
}

// The frame of select, remove and rename: the gate tried, the project list opened, `change`
// made (a failure is its answer), and the status view built while the gate is still held.
template <typename Change>
CommandResult changed_under_gate(SetupRuntime& runtime, Change change) {
    auto gate = runtime.try_sync_gate();
    if (!gate) {
        return detail::failure(gate.error());
    }
    auto registry = runtime.registry_store();
    if (!registry) {
        return detail::failure(registry.error());
    }
    // An empty optional from the change means success; a filled one is already the final answer.
    if (std::optional<CommandResult> refused = change(*registry)) {
        return std::move(*refused);
    }
    return detail::status_answer(runtime);
}

// Turns a registry result into what changed_under_gate expects: nothing on success, the command's
// failure otherwise. The success value is dropped, so a caller that needs it must keep the result
// itself, as the rename does.
template <typename T>
std::optional<CommandResult> registry_refusal(const store::RegistryResult<T>& result) {
    if (result) {
        return std::nullopt;
    }
    return detail::failure(project_registry_error(result.error()));
}

CommandResult select_project_now(SetupRuntime& runtime, const std::string& workspace_id) {
    return changed_under_gate(runtime, [&](const store::ProjectRegistryStore& registry) {
        return registry_refusal(registry.set_active(workspace_id));
    });
}

CommandResult remove_project_now(SetupRuntime& runtime, const std::string& workspace_id) {
    return changed_under_gate(runtime, [&](const store::ProjectRegistryStore& registry) {
        return registry_refusal(registry.remove_workspace(workspace_id));
    });
}

CommandResult rename_project_now(SetupRuntime& runtime, const std::string& workspace_id,
                                 const std::string& display_name) {
    // The return type is spelled out because the lambda returns both an optional and a plain
    // command result, from which no common type could be deduced.
    return changed_under_gate(
        runtime, [&](const store::ProjectRegistryStore& registry) -> std::optional<CommandResult> {
            auto config = registry.load_workspace(workspace_id);
            if (!config) {
                // The load has failed at this point, so the refusal is sure to be filled and the
                // change stops.
                return registry_refusal(config);
            }
            auto renamed =
                store::WorkspaceConfig::replace_display_name(std::move(*config), display_name);
            if (!renamed) {
                return command_result::failure<kRenameCodes>("project_name_invalid");
            }
            // MakeActive::No, so that renaming a project in the background does not switch to it.
            return registry_refusal(registry.save_workspace(*renamed, store::MakeActive::No));
        });
}

}  // namespace

// The id is taken by value, here and in the coroutines below, so that the coroutine owns it even
// if it first runs after the caller's string is gone.
asio::awaitable<CommandResult> select_project(SetupRuntime& runtime, std::string workspace_id) {
    co_return select_project_now(runtime, workspace_id);
}

asio::awaitable<CommandResult> remove_project(SetupRuntime& runtime, std::string workspace_id) {
    co_return remove_project_now(runtime, workspace_id);
}

asio::awaitable<CommandResult> rename_project(SetupRuntime& runtime, std::string workspace_id,
                                              std::string display_name) {
    co_return rename_project_now(runtime, workspace_id, display_name);
}

// Gives a project new local folders while its remote side stays the same. Each new mapping takes
// the id and remote prefix of the first old one of its kind: an old mapping with prefix "docs"
// keeps "docs" and gets only a new path. A config lacking either kind is refused.
SetupResult<std::vector<store::WorkspaceMapping>> rebound_project_folders(
    const store::WorkspaceConfig& config, const store::FolderCandidate& shared_files,
    const store::FolderCandidate& knowledge, const platform::MountTable& mounts) {
    std::vector<store::WorkspaceMapping> rebound;
    const std::pair<store::WorkspaceMappingKind, const store::FolderCandidate*> wanted[] = {
        {store::WorkspaceMappingKind::SharedFiles, &shared_files},
        {store::WorkspaceMappingKind::KnowledgeBase, &knowledge},
    };
    for (const auto& [kind, candidate] : wanted) {
        const store::WorkspaceMapping* old = first_of_kind(config, kind);
        if (old == nullptr) {
            return std::unexpected(SetupError::Kind::Unavailable);
        }
        // Detected afresh from the new path, because the old URL belonged to the old folder's
        // location.
        const std::optional<std::string> url =
            detect_mapping_reconnect_url(candidate->path, mounts);
        auto mapping =
            store::WorkspaceMapping::create(old->id, kind, candidate->path, old->remote_prefix);
        if (mapping && url) {
            mapping = store::WorkspaceMapping::with_reconnect_url(std::move(*mapping), *url);
        }
        if (!mapping) {
            return std::unexpected(SetupError::Kind::Unavailable);
        }
        rebound.push_back(std::move(*mapping));
    }
    return rebound;
}

// Undoes the moves in reverse order. Errors are ignored so that one entry that cannot be moved
// back does not keep the others from being tried.
void restore_rebind_archive(const RebindArchive& archive) {
    for (auto it = archive.moved.rbegin(); it != archive.moved.rend(); ++it) {
        std::error_code ignored;
        fs::rename(it->second, it->first, ignored);
    }
}

// Works in two passes: the first only looks, so an unexpected item is noticed before anything has
// moved; the second renames. On failure the entries already moved are put back. The returned list
// of moves is what the caller needs to undo the archive later.
SetupResult<RebindArchive> archive_baseline_for_rebind(const fs::path& data_root,
                                                       std::string_view workspace_id,
                                                       support::Clock::Unix::time_point now) {
    const ProjectFolder folder(data_root, workspace_id);
    const fs::path& workspace = folder.path();
    std::vector<const ArchivedEntry*> present;
    for (const ArchivedEntry& entry : kArchivedEntries) {
        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of a baseline counts as neither
        // file nor directory and is refused.
        if (::lstat((workspace / entry.name).c_str(), &st) != 0) {
            // Absence is normal, as a project need not have all of these items. With any other
            // error it is unknown whether the item exists, so the archive is refused.
            if (errno == ENOENT) {
                continue;
            }
            return std::unexpected(SetupError::Kind::RebindStateUnavailable);
        }
        const bool right_kind =
            entry.kind == EntryKind::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
        if (!right_kind) {
            return std::unexpected(SetupError::Kind::RebindStateUnavailable);
        }
        present.push_back(&entry);
    }
    // With nothing to keep, the recovery folder is not created, and restoring the empty archive
    // does nothing.
    if (present.empty()) {
        return RebindArchive{};
    }

    const fs::path recovery = folder.recovery();
    if (!support::prepare_private_folder(recovery)) {
        return std::unexpected(SetupError::Kind::RebindStateUnavailable);
    }
    const auto since_epoch = now.time_since_epoch();
    // A time before 1970 would put a minus sign into the file names.
    if (since_epoch.count() < 0) {
        return std::unexpected(SetupError::Kind::RebindStateUnavailable);
    }
    // One stamp is shared by all entries of a rebind, so they can be matched up later. With
    // 1700000000000000000 the baseline becomes "baseline-before-rebind-1700000000000000000.json".
    const std::string nanoseconds =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());

    RebindArchive archive;
    for (const ArchivedEntry* entry : present) {
        const fs::path from = workspace / entry->name;
        const fs::path to = recovery / (std::string(entry->archived_prefix) + nanoseconds +
                                        std::string(entry->archived_suffix));
        // rename(2) would silently replace an empty directory of the archived name.
        if (fs::exists(fs::symlink_status(to)) || ::rename(from.c_str(), to.c_str()) != 0) {
            // If the third entry fails, the first two go back, so the project folder is not left
            // half archived.
            restore_rebind_archive(archive);
            return std::unexpected(SetupError::Kind::RebindStateUnavailable);
        }
        // Noted only after the rename has succeeded, so a restore touches nothing that was not
        // moved.
        archive.moved.emplace_back(from, to);
    }
    return archive;
}

namespace {

// The checks and the building of the new record come before the archive, so a refusal there leaves
// the project as it was. Once the archive is made, the save is the one step left that can fail and
// need undoing.
CommandResult rebind_existing_project_now(SetupRuntime& runtime, const platform::MountTable& mounts,
                                          const std::string& workspace_id) {
    auto gate = runtime.try_sync_gate();
    if (!gate) {
        return detail::failure(gate.error());
    }
    store::FolderCandidate shared_choice;
    store::FolderCandidate knowledge_choice;
    {
        auto selection = runtime.selection().lock();
        if (!selection) {
            return detail::failure(SetupError::Kind::Unavailable);
        }
        if (!(*selection)->shared_folder) {
            return command_result::failure<kRebindCodes>("shared_folder_selection_required");
        }
        if (!(*selection)->knowledge_folder) {
            return command_result::failure<kRebindCodes>("knowledge_folder_selection_required");
        }
        // Copied so that the lock is released before the file system work below.
        shared_choice = *(*selection)->shared_folder;
        knowledge_choice = *(*selection)->knowledge_folder;
    }
    auto registry = runtime.registry_store();
    if (!registry) {
        return detail::failure(registry.error());
    }
    // The folders may have changed since they were picked, so they are inspected again, and the
    // fresh results are used from here on.
    auto shared = store::inspect_sync_root(shared_choice.path, registry->data_root());
    if (!shared) {
        return command_result::failure<kRebindCodes>("folder_selection_rejected");
    }
    auto knowledge = store::inspect_sync_root(knowledge_choice.path, registry->data_root());
    if (!knowledge) {
        return command_result::failure<kRebindCodes>("folder_selection_rejected");
    }
    // Unlike in setup, no flag lets existing files through: both folders must be empty.
    if (!shared->empty || !knowledge->empty) {
        return command_result::failure<kRebindCodes>("join_requires_empty_directories");
    }
    if (!store::confirm_sync_root(*shared, store::NonEmptyConfirmed::No) ||
        !store::confirm_sync_root(*knowledge, store::NonEmptyConfirmed::No)) {
        return command_result::failure<kRebindCodes>("folder_selection_rejected");
    }
    auto loaded = registry->load_workspace(workspace_id);
    if (!loaded) {
        return detail::failure(project_registry_error(loaded.error()));
    }
    auto mappings = rebound_project_folders(*loaded, *shared, *knowledge, mounts);
    if (!mappings) {
        return detail::failure(mappings.error());
    }
    // The loaded config is copied and not moved, because its workspace id is needed for the
    // archive below.
    auto rebound = store::WorkspaceConfig::replace_mappings(*loaded, std::move(*mappings));
    if (!rebound) {
        return detail::failure(SetupError::Kind::Unavailable);
    }
    // Archiving has to come before saving. In the other order, a stop in between would leave the
    // new, empty folders paired with the old baseline, whose files would then look locally
    // deleted.
    auto archive = archive_baseline_for_rebind(registry->data_root(), loaded->workspace_id,
                                               runtime.connector().runtime().clock->unix_now());
    if (!archive) {
        return detail::failure(archive.error());
    }
    if (auto saved = registry->save_workspace(*rebound, store::MakeActive::Yes); !saved) {
        // The old record is still meant to apply after a failed save, so its synchronised state
        // goes back beside it.
        restore_rebind_archive(*archive);
        return detail::failure(project_registry_error(saved.error()));
    }
    return detail::status_answer(runtime);
}

}  // namespace

asio::awaitable<CommandResult> rebind_existing_project(SetupRuntime& runtime,
                                                       const platform::MountTable& mounts,
                                                       std::string workspace_id) {
    co_return rebind_existing_project_now(runtime, mounts, workspace_id);
}

asio::awaitable<CommandResult> development_sync_now(SetupRuntime& /*runtime*/,
                                                    std::optional<std::string> /*workspace_id*/) {
    co_return command_result::failure<kDevelopmentSyncNowCodes>("development_sync_unavailable");
}

asio::awaitable<CommandResult> enable_development_credential_mode(SetupRuntime& /*runtime*/) {
    co_return command_result::failure<kDevelopmentCredentialModeCodes>(
        "development_credential_mode_unavailable");
}

}  // namespace kestravon::setup
