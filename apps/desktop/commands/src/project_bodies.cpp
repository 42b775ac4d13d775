// The bodies of the project view's main-thread commands, which reach the opener, the file
// manager or the tray, and of the stored preference's read.
#include "bodies.h"
#include "kestravon/project_commands/opening.h"
#include "kestravon/project_commands/project_documents.h"
#include "kestravon/sync/command_codes.h"

namespace kestravon::commands::detail {
namespace {

// The view points into the caller's string, so that string must outlive it; passing a temporary is
// only sound within the same full expression. An absent value stays absent, while an empty string
// becomes a present, empty view.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// The view refers to this function's own parameter, which lives until the synchronous call has
// returned its result. The same pattern in a task body would need the string to live as long as
// the task.
CommandResult project_documents(Surface& s, std::optional<std::string> workspace_id) {
    return project_commands::project_documents(s.setup, view_of(workspace_id));
}

CommandResult open_cloud_file(Surface& s, std::optional<std::string> workspace_id, std::string path,
                              std::string revision) {
    return project_commands::open_cloud_file(s.setup, *s.facilities().opener, view_of(workspace_id),
                                             path, revision);
}

CommandResult open_local_cloud_file(Surface& s, std::optional<std::string> workspace_id,
                                    std::string path) {
    return project_commands::open_local_cloud_file(
        s.setup, *s.facilities().opener, *s.facilities().revealer, view_of(workspace_id), path);
}

// Works from the SyncEnablement that every holder of the SyncContext shares, not from the setup
// runtime, and its row accordingly lists neither the setup nor the account errors.
CommandResult reveal_sync_issue_file(Surface& s, std::string workspace_id) {
    return project_commands::reveal_sync_issue_file(s.enablement, *s.facilities().revealer,
                                                    workspace_id);
}

CommandResult set_tray_status(Surface& s, std::string label) {
    return project_commands::set_tray_status(*s.facilities().tray, label);
}

// Answers a bare JSON boolean, so it returns a BridgeAnswer, which answer_of passes on unchanged.
BridgeAnswer automatic_sync_preference(Surface& s) {
    switch (s.preferences.load_enabled()) {
        case sync_preference::SyncPreferenceState::On:
            return nlohmann::json(true);
        case sync_preference::SyncPreferenceState::Off:
            return nlohmann::json(false);
        // A preference that could not be read leaves the switch and becomes an error; answering
        // false here would make it look the same as one that is switched off.
        case sync_preference::SyncPreferenceState::Unavailable:
            break;
    }
    // The group is a template argument so that the compiler can check the code against it; a code
    // missing from kSyncPreferenceCodes would not build.
    return std::unexpected(std::string(
        command_result::listed_code<sync::kSyncPreferenceCodes>("sync_preference_unavailable")));
}

}  // namespace kestravon::commands::detail
