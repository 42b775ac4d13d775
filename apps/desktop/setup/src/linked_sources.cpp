/*
 * Saves, removes and opens a project's linked sources, and lets the user pick a folder for one.
 * The two changing commands take the sync gate without waiting, load the project, build a complete
 * new list of sources and hand it to one shared helper that validates, saves and answers with the
 * fresh status view. Opening and choosing change no record and take no gate here. A new source
 * without an identifier gets the lowest free numbered one.
 */
#include "kestravon/setup/linked_sources.h"

#include <system_error>
#include <utility>

#include "command_answers.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/store/sync_roots.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;

bool blank(std::string_view text) {
    return domain::utf8::trim_white_space(text).empty();
}

// Absent, or blank after trimming: nothing; otherwise the text exactly as received.
std::optional<std::string> present(std::optional<std::string> text) {
    if (!text || blank(*text)) {
        return std::nullopt;
    }
    return text;
}

// Keeps the store together with the record read from it, so that the change is saved through the
// same store.
struct LoadedProject {
    store::ProjectRegistryStore registry;
    store::WorkspaceConfig config;
};

// The named project, or the active one; the codes of the two changing commands.
std::expected<LoadedProject, CommandResult> load_project(
    const SetupRuntime& runtime, const std::optional<std::string>& workspace_id) {
    auto registry = runtime.registry_store();
    if (!registry) {
        return std::unexpected(
            command_result::failure<kLinkedSourceChangeCodes>("linked_source_unavailable"));
    }
    // A given identifier is looked up directly, and the active project is not consulted, even if
    // the lookup fails.
    if (workspace_id) {
        auto config = registry->load_workspace(*workspace_id);
        if (!config) {
            return std::unexpected(detail::failure(project_registry_error(config.error())));
        }
        return LoadedProject{std::move(*registry), std::move(*config)};
    }
    auto active = registry->active_workspace();
    if (!active) {
        return std::unexpected(detail::failure(project_registry_error(active.error())));
    }
    // The outer result tells whether the lookup worked; the inner one is empty when there is no
    // active project.
    if (!*active) {
        return std::unexpected(detail::failure(SetupError::Kind::WorkspaceNotConfigured));
    }
    return LoadedProject{std::move(*registry), std::move(**active)};
}

// Replaces the whole list of sources and answers with the status view. It moves the record out of
// the project, which must not be read afterwards, and relies on the caller holding the sync gate.
CommandResult save_sources(SetupRuntime& runtime, LoadedProject& project,
                           std::vector<store::LinkedSource> sources) {
    auto updated = store::WorkspaceConfig::replace_linked_sources(std::move(project.config),
                                                                  std::move(sources));
    // The complete record is validated before the save, so a rejected list leaves the stored
    // project as it was.
    if (!updated || !updated->validate(runtime.settings())) {
        return command_result::failure<kLinkedSourceChangeCodes>("linked_source_invalid");
    }
    // Changing a source of a project also makes that project the active one, which the status view
    // in the answer then shows.
    if (auto saved = project.registry.save_workspace(*updated, store::MakeActive::Yes); !saved) {
        return detail::failure(project_registry_error(saved.error()));
    }
    return detail::status_answer(runtime);
}

}  // namespace

std::string next_linked_source_id(const std::vector<store::LinkedSource>& sources) {
    // Takes the first gap: with "source-1" and "source-3" in use the answer is "source-2", so the
    // number of a removed source is used again.
    for (int n = 1; n <= 64; ++n) {
        std::string id = "source-" + std::to_string(n);
        bool taken = false;
        for (const store::LinkedSource& source : sources) {
            taken = taken || source.id == id;
        }
        if (!taken) {
            return id;
        }
    }
    return "source-65";
}

std::optional<store::LinkedSourceKind> parse_linked_source_kind(std::string_view text) {
    return store::linked_source_kind_from_word(text);
}

namespace {

// Checks run from the gate to the project, the kind, the folder and the assembled source, and the
// first that fails decides the code. Nothing is stored before the final save.
CommandResult save_linked_source_now(SetupRuntime& runtime, LinkedSourceInput input) {
    auto gate = runtime.try_sync_gate();
    if (!gate) {
        return detail::failure(gate.error());
    }
    auto project = load_project(runtime, input.workspace_id);
    if (!project) {
        return std::move(project.error());
    }
    auto kind = parse_linked_source_kind(input.kind);
    if (!kind) {
        return command_result::failure<kSaveLinkedSourceCodes>("linked_source_kind_invalid");
    }
    std::optional<fs::path> local_root;
    // A blank folder text counts as no folder and is not inspected; a given one must pass the same
    // inspection as a picked folder.
    if (input.local_root && !blank(*input.local_root)) {
        auto candidate = store::inspect_sync_root(*input.local_root, project->registry.data_root());
        if (!candidate) {
            return command_result::failure<kSaveLinkedSourceCodes>("linked_source_folder_invalid");
        }
        // The path is taken from the inspection's result, not from the text as received.
        local_root = candidate->path;
    }
    const std::vector<store::LinkedSource>& current = project->config.linked_sources;
    // A given identifier that matches no source is kept and leads to a new entry below; it is not
    // an error.
    std::string id = input.source_id ? *input.source_id : next_linked_source_id(current);
    auto source = store::LinkedSource::create(std::move(id), *kind, std::move(input.name),
                                              present(std::move(input.url)), std::move(local_root),
                                              present(std::move(input.role)));
    if (!source || !source->validate(runtime.settings())) {
        return command_result::failure<kSaveLinkedSourceCodes>("linked_source_invalid");
    }
    // The list is copied because save_sources moves the record that the reference points into.
    std::vector<store::LinkedSource> sources = current;
    bool replaced = false;
    for (store::LinkedSource& existing : sources) {
        if (existing.id == source->id) {
            // Overwriting in place keeps the source's position in the list; a new one goes to the
            // end.
            existing = *source;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        sources.push_back(std::move(*source));
    }
    return save_sources(runtime, *project, std::move(sources));
}

}  // namespace

asio::awaitable<CommandResult> save_linked_source(SetupRuntime& runtime, LinkedSourceInput input) {
    co_return save_linked_source_now(runtime, std::move(input));
}

namespace {

CommandResult remove_linked_source_now(SetupRuntime& runtime,
                                       const std::optional<std::string>& workspace_id,
                                       const std::string& source_id) {
    auto gate = runtime.try_sync_gate();
    if (!gate) {
        return detail::failure(gate.error());
    }
    auto project = load_project(runtime, workspace_id);
    if (!project) {
        return std::move(project.error());
    }
    std::vector<store::LinkedSource> sources;
    for (const store::LinkedSource& source : project->config.linked_sources) {
        if (source.id != source_id) {
            sources.push_back(source);
        }
    }
    // Equal sizes mean that the filter dropped nothing, so the identifier is unknown and the
    // record is not saved again.
    if (sources.size() == project->config.linked_sources.size()) {
        return command_result::failure<kRemoveLinkedSourceCodes>("linked_source_not_found");
    }
    return save_sources(runtime, *project, std::move(sources));
}

}  // namespace

asio::awaitable<CommandResult> remove_linked_source(SetupRuntime& runtime,
                                                    std::optional<std::string> workspace_id,
                                                    std::string source_id) {
    co_return remove_linked_source_now(runtime, workspace_id, source_id);
}

CommandResult open_linked_source(SetupRuntime& runtime, platform::Opener& opener,
                                 std::optional<std::string> workspace_id, std::string source_id) {
    auto config = load_configured_workspace(runtime, detail::id_view(workspace_id));
    if (!config) {
        return detail::failure(config.error());
    }
    // Points into the loaded record, which lives until the end of the function.
    const store::LinkedSource* found = nullptr;
    for (const store::LinkedSource& source : config->linked_sources) {
        if (source.id == source_id) {
            found = &source;
            break;
        }
    }
    if (found == nullptr) {
        return command_result::failure<kOpenLinkedSourceCodes>("linked_source_not_found");
    }
    std::error_code error;
    platform::PlatformResult<> opened;
    // An existing folder is preferred to the address. If it is missing or cannot be examined, the
    // address is opened instead, and without one the source is unavailable. The error argument
    // keeps a failed test from throwing.
    if (found->local_root && fs::is_directory(*found->local_root, error)) {
        opened = opener.open_path(fs::path(domain::utf8::to_lossy(found->local_root->native())));
    } else if (found->url) {
        opened = opener.open_url(*found->url);
    } else {
        return command_result::failure<kOpenLinkedSourceCodes>("linked_source_unavailable");
    }
    if (!opened) {
        return command_result::failure<kOpenLinkedSourceCodes>("linked_source_open_failed");
    }
    return support::json::Value();
}

CommandResult choose_linked_source_folder(const SetupRuntime& runtime,
                                          platform::FolderPicker& picker) {
    // Two levels of result: a picker that failed is an error, while one that returned no folder
    // gives an empty value as a normal answer.
    auto picked = picker.pick_folder("选择关联目录或 Git 工作区");
    if (!picked) {
        return command_result::failure<kFolderChoiceCodes>("folder_selection_failed");
    }
    if (!*picked) {
        return support::json::Value();
    }
    // The folder is inspected against the data root now, so an unsuitable choice is refused before
    // the user tries to save it. The answer just describes the folder; storing it is left to
    // save_linked_source.
    auto candidate = store::inspect_sync_root(**picked, runtime.data_root());
    if (!candidate) {
        return command_result::failure<kFolderChoiceCodes>("folder_selection_rejected");
    }
    return detail::candidate_json(*candidate);
}

}  // namespace kestravon::setup
