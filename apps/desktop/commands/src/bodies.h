// The command bodies: each takes the surface and the values its row's specs decoded, in order,
// and calls the module that does the work with what that needs of the surface (the setup
// runtime, the sync context, a facility).
//
// Most bodies only hand their arguments on to a module's command with the setup runtime or the
// sync context in front: with_setup, with_sync and with_shared_sync make those. The others are
// named below; they build a module's request, reach a facility or answer in a form of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "command_table.h"

namespace kestravon::commands::detail {

using command_result::CommandResult;

template <auto F>
inline constexpr auto with_setup =
    [](Surface& s, auto... arguments) { return F(s.setup, std::move(arguments)...); };
template <auto F>
inline constexpr auto with_sync =
    [](Surface& s, auto... arguments) { return F(s.sync, std::move(arguments)...); };
// For the bodies that keep the context while they wait (a cycle, the automatic loop).
template <auto F>
inline constexpr auto with_shared_sync =
    [](Surface& s, auto... arguments) { return F(s.context.sync, std::move(arguments)...); };

// setup_bodies.cpp
asio::awaitable<CommandResult> choose_sync_folder(Surface& s, std::string mapping_kind);
asio::awaitable<CommandResult> complete_workspace_setup(Surface& s, std::int64_t repository_id,
                                                        bool local_directory_sync,
                                                        bool allow_existing_shared_files,
                                                        bool allow_existing_knowledge_files);
asio::awaitable<CommandResult> save_linked_source(
    Surface& s, std::optional<std::string> workspace_id, std::optional<std::string> source_id,
    std::string kind, std::string name, std::optional<std::string> url,
    std::optional<std::string> local_root, std::optional<std::string> role);
asio::awaitable<CommandResult> reconnect_configured_mapping(Surface& s,
                                                            std::optional<std::string> workspace_id,
                                                            std::string mapping_id);
asio::awaitable<CommandResult> rebind_existing_project(Surface& s, std::string workspace_id);
asio::awaitable<CommandResult> upgrade_repository_layout(Surface& s, std::string workspace_id);
CommandResult open_configured_repository(Surface& s, std::optional<std::string> workspace_id);
CommandResult open_configured_mapping(Surface& s, std::optional<std::string> workspace_id,
                                      std::string mapping_id);
CommandResult open_linked_source(Surface& s, std::optional<std::string> workspace_id,
                                 std::string source_id);
CommandResult choose_linked_source_folder(Surface& s);
CommandResult open_staged_incoming(Surface& s, std::string workspace_id);

// project_bodies.cpp
CommandResult project_documents(Surface& s, std::optional<std::string> workspace_id);
CommandResult open_cloud_file(Surface& s, std::optional<std::string> workspace_id, std::string path,
                              std::string revision);
CommandResult open_local_cloud_file(Surface& s, std::optional<std::string> workspace_id,
                                    std::string path);
CommandResult reveal_sync_issue_file(Surface& s, std::string workspace_id);
CommandResult set_tray_status(Surface& s, std::string label);
// The stored preference as true or false; "sync_preference_unavailable" when it cannot be read.
BridgeAnswer automatic_sync_preference(Surface& s);

// update_bodies.cpp
asio::awaitable<BridgeAnswer> update_status(Surface& s);
// Answers only when nothing is installed or something failed: after an installation the
// application restarts into the new release.
asio::awaitable<std::optional<BridgeAnswer>> install_available_update(Surface& s);

}  // namespace kestravon::commands::detail
