// The commands that manage a project's linked sources: further sources of context that are
// listed in the project record but never synchronised.
//
// save and remove are configuration changes: they try the sync gate (SyncInProgress at once
// when it is held), rewrite the project record, make that project the active one and answer
// the fresh status view. open and choose run on the main thread and take no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/command_result/command_result.h"
#include "kestravon/platform/facilities.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/asio.h"

namespace kestravon::setup {

// The arguments of "save_linked_source"; optional ones may have been missing or null.
struct LinkedSourceInput {
    std::optional<std::string> workspace_id;
    std::optional<std::string> source_id;
    std::string kind;
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> local_root;
    std::optional<std::string> role;
};

// "source-N" for the smallest N from 1 to 64 that no source has, else "source-65".
[[nodiscard]] std::string next_linked_source_id(const std::vector<store::LinkedSource>& sources);

// The kind of its exact stored text; anything else is nothing ("linked_source_kind_invalid").
[[nodiscard]] std::optional<store::LinkedSourceKind> parse_linked_source_kind(
    std::string_view text);

// "save_linked_source": adds the source, or replaces the one with its id in place.
[[nodiscard]] asio::awaitable<command_result::CommandResult> save_linked_source(
    SetupRuntime& runtime, LinkedSourceInput input);
// "remove_linked_source"
[[nodiscard]] asio::awaitable<command_result::CommandResult> remove_linked_source(
    SetupRuntime& runtime, std::optional<std::string> workspace_id, std::string source_id);
// "open_linked_source": its folder when that exists, else its address; null.
[[nodiscard]] command_result::CommandResult open_linked_source(
    SetupRuntime& runtime, platform::Opener& opener, std::optional<std::string> workspace_id,
    std::string source_id);
// "choose_linked_source_folder": the checked folder, or null when the user cancels. The choice
// is not kept; save_linked_source checks the folder again.
[[nodiscard]] command_result::CommandResult choose_linked_source_folder(
    const SetupRuntime& runtime, platform::FolderPicker& picker);

}  // namespace kestravon::setup
