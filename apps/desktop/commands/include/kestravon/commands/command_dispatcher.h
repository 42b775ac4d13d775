// The backend's command surface: the 42 application commands the page calls, the arguments each
// takes, the thread each runs on, and how answers and failures reach the page.
//
// Names are matched whole and byte for byte; a name that is not one of them is not handled and
// the bridge answers it. Arguments are decoded in the command's order, the first failure
// answering "invalid args `<key>` for command `<name>`: <reason>" before any body runs. Eleven
// commands run on the main thread and answer before the dispatcher returns, unless another
// main-thread command is still running (a folder picker is open), when they are answered in
// turn once it has returned; the others run as tasks on the shared executor. A body's answer
// goes to the page as its JSON value (null for none), a failure as the bare code. Every call
// is answered once: a body that ends in an exception answers its command's code for an
// internal failure ("setup_unavailable", "sync_failed", "cloud_unavailable" and so on).
//
// Bodies reach the shared objects through the application: SyncEnablement, SyncPreferenceStore
// and SetupRuntime, registered at start-up, and the facilities.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "kestravon/mapped_sync/run.h"
#include "kestravon/runtime/application.h"
#include "kestravon/shell/bridge.h"
#include "kestravon/sync/sync_context.h"

namespace kestravon::commands {

enum class CommandThread { Main, Task };

// The 42 names with the thread each runs on, in the surface's order.
struct CommandEntry {
    std::string_view name;
    CommandThread thread;
};
[[nodiscard]] std::span<const CommandEntry> command_table();

// The sync context over the application's shared objects and executor; the setup hook and the
// sync commands share it. Null when a shared object is missing.
[[nodiscard]] std::shared_ptr<sync::SyncContext> make_sync_context(
    runtime::Application& app, mapped_sync::MappedSyncSettings settings);

// Called with the command's name where its body begins, on the body's thread; a test seam
// through which tests make a body fail as an unexpected exception would.
using BodyProbe = std::function<void(std::string_view command)>;

// The handler for the bridge. `app` must hold SyncEnablement, SyncPreferenceStore and
// SetupRuntime; `sync` comes from make_sync_context over the same application.
[[nodiscard]] shell::CommandDispatcher command_dispatcher(std::shared_ptr<runtime::Application> app,
                                                          std::shared_ptr<sync::SyncContext> sync,
                                                          BodyProbe probe = {});

}  // namespace kestravon::commands
