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
// internal failure ("setup_unavailable", "sync_failed", "cloud_unavailable" and so on). The one
// exception to answering is an installed update: the application restarts into it instead.
//
// Bodies reach what start-up built through the command context (command_context.h) and the
// facilities installed in its application.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "kestravon/bridge/command_call.h"
#include "kestravon/commands/command_context.h"

namespace kestravon::commands {

enum class CommandThread { Main, Task };

// The 42 names with the thread each runs on and the code each answers when its body ends in an
// exception, in the surface's order.
struct CommandEntry {
    std::string_view name;
    CommandThread thread;
    std::string_view failure;
};
[[nodiscard]] std::span<const CommandEntry> command_table();

// Called with the command's name where its body begins, on the body's thread; a test seam
// through which tests make a body fail as an unexpected exception would.
using BodyProbe = std::function<void(std::string_view command)>;

// The handler for the bridge; `context` holds the application and a sync context made over it.
[[nodiscard]] bridge::CommandDispatcher command_dispatcher(CommandContext context,
                                                           BodyProbe probe = {});

}  // namespace kestravon::commands
