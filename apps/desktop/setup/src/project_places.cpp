/*
 * Builds a repository's web address and opens a workspace's outside places: its repository page, a
 * mapped local folder or the staged incoming folder. The three open commands share one path:
 * load_configured_workspace picks the workspace, the target is worked out and, for folders,
 * checked on disk, and only then is the Opener called. A failure at any step ends the command with
 * an error code, and success returns a default-constructed JSON value.
 */
#include "kestravon/setup/project_places.h"

#include <sys/stat.h>

#include <system_error>

#include "command_answers.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/domain/utf8.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;

// Paths reach the opener as text; bytes that are not UTF-8 become U+FFFD.
fs::path path_as_text(const fs::path& path) {
    return fs::path(domain::utf8::to_lossy(path.native()));
}

}  // namespace

std::string repository_web_address(const github_settings::GitHubSettings& settings,
                                   std::string_view full_name) {
    std::string address = settings.web_base;
    // A base without a closing slash gets one and a base that has one is left alone, so "w" and
    // "w/" joined with "a/b" both give "w/a/b".
    if (!address.ends_with('/')) {
        address.push_back('/');
    }
    address.append(full_name);
    return address;
}

command_result::CommandResult open_configured_repository(SetupRuntime& runtime,
                                                         platform::Opener& opener,
                                                         std::optional<std::string> workspace_id) {
    auto config = load_configured_workspace(runtime, detail::id_view(workspace_id));
    if (!config) {
        return detail::failure(config.error());
    }
    if (!opener.open_url(
            repository_web_address(runtime.settings(), config->repository_full_name))) {
        return command_result::failure<kOpenRepositoryCodes>("configured_repository_open_failed");
    }
    return support::json::Value();
}

command_result::CommandResult open_configured_mapping(SetupRuntime& runtime,
                                                      platform::Opener& opener,
                                                      std::optional<std::string> workspace_id,
                                                      std::string mapping_id) {
    auto config = load_configured_workspace(runtime, detail::id_view(workspace_id));
    if (!config) {
        return detail::failure(config.error());
    }
    const store::WorkspaceMapping* found = nullptr;
    for (const store::WorkspaceMapping& mapping : config->mappings) {
        if (mapping.id == mapping_id) {
            found = &mapping;
            break;
        }
    }
    if (found == nullptr) {
        return command_result::failure<kOpenMappingCodes>("configured_mapping_not_found");
    }
    // The error_code overload does not throw: a missing folder or a failed lookup comes back as
    // false and is answered as unavailable. It follows symbolic links, so a mapping that is a link
    // to a directory passes.
    std::error_code error;
    if (!fs::is_directory(found->local_root, error)) {
        return command_result::failure<kOpenMappingCodes>("configured_mapping_unavailable");
    }
    if (!opener.open_path(path_as_text(found->local_root))) {
        return command_result::failure<kOpenMappingCodes>("configured_mapping_open_failed");
    }
    return support::json::Value();
}

command_result::CommandResult open_staged_incoming(SetupRuntime& runtime, platform::Opener& opener,
                                                   std::string workspace_id) {
    auto config = load_configured_workspace(runtime, std::string_view(workspace_id));
    if (!config) {
        return detail::failure(config.error());
    }
    const fs::path incoming =
        data_root::ProjectFolder(runtime.data_root(), config->workspace_id).incoming();
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in place of the incoming folder is
    // refused here, even one that leads to a directory.
    if (::lstat(incoming.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return command_result::failure<kOpenIncomingCodes>("incoming_unavailable");
    }
    if (!opener.open_path(path_as_text(incoming))) {
        return command_result::failure<kOpenIncomingCodes>("incoming_open_failed");
    }
    return support::json::Value();
}

}  // namespace kestravon::setup
