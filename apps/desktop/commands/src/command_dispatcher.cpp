/*
 * Turns a call from the page into a run of the matching row of the command table. The row is found
 * by name, its body goes to the main thread or to a spawned task, and its result comes back
 * through the call's own answer function. The value dispatch returns says only whether the name
 * was known. One Surface is built per dispatcher and shared by its calls, so the bodies work on
 * the same runtime objects.
 */
#include "kestravon/commands/command_dispatcher.h"

#include <vector>

#include "command_table.h"

namespace kestravon::commands {
namespace {

using bridge::BridgeAnswer;
using detail::Command;
using detail::Surface;

// Copies the code into a string of its own, so the answer does not depend on the storage behind
// the view.
BridgeAnswer failed(std::string_view code) {
    return std::unexpected(std::string(code));
}

// A linear scan for an exact, case-sensitive match; the first row wins, so a second row of the
// same name would never run. The pointer stays valid after the call because the rows have static
// storage, and dispatch relies on that when it hands the pointer to deferred work.
const Command* find_command(std::string_view name) {
    for (const Command& command : detail::commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// Every call is answered once, whatever its body does: an exception that escapes the body
// (memory exhausted, a library's throw) answers the command's failure code, and the process
// goes on. The probe runs where the body would begin.
bool dispatch(const std::shared_ptr<Surface>& surface, const BodyProbe& probe,
              const bridge::CommandCall& call) {
    const Command* command = find_command(call.name);
    if (command == nullptr) {
        // An unknown name is reported by false alone: neither the probe nor call.answer runs, so
        // the caller has to deal with it.
        return false;
    }
    if (command->run.thread == CommandThread::Main) {
        // The captures are copies because the body may run after dispatch has returned, when the
        // caller's call reference may be gone; the shared pointer keeps the Surface alive until
        // then.
        surface->app.run_on_main([surface, probe, command, call] {
            BridgeAnswer answer = failed(command->failure);
            try {
                // Inside the try block, so a probe that throws is answered like a body that
                // throws: for open_linked_source, with linked_source_open_failed.
                if (probe) {
                    probe(command->name);
                }
                answer = command->run.main(*surface, call);
            } catch (...) {
                answer = failed(command->failure);
            }
            // Outside the try block, so an exception from answering is not caught here and cannot
            // lead to a second answer.
            call.answer(std::move(answer));
        });
        return true;
    }
    // The coroutine reads its captures through the closure object, so the closure has to live
    // until the task ends.
    surface->app.spawn([surface, probe, command, call]() -> asio::awaitable<void> {
        std::optional<BridgeAnswer> answer = failed(command->failure);
        try {
            if (probe) {
                probe(command->name);
            }
            answer = co_await command->run.task(surface, call);
        } catch (...) {
            answer = failed(command->failure);
        }
        // Empty only when the body itself ended without an answer, as an installed update may; an
        // exception always leaves the failure code here.
        if (answer) {
            call.answer(std::move(*answer));
        }
    });
    return true;
}

std::vector<CommandEntry> entries() {
    std::vector<CommandEntry> table;
    for (const Command& command : detail::commands()) {
        table.push_back(CommandEntry{command.name, command.run.thread, command.failure});
    }
    return table;
}

}  // namespace

std::span<const CommandEntry> command_table() {
    // Built on the first call and kept for the rest of the program, so the returned span stays
    // valid; the language makes this initialization run once even when threads race for it.
    static const std::vector<CommandEntry> table = entries();
    return table;
}

// The Surface constructor dereferences the context's app and sync, and the setup, enablement and
// preferences inside sync, so all of these must be set before this call. The returned function
// shares ownership of the Surface with the work it starts, so a running task can outlast the
// dispatcher itself.
bridge::CommandDispatcher command_dispatcher(CommandContext context, BodyProbe probe) {
    auto surface = std::make_shared<Surface>(std::move(context));
    return [surface, probe = std::move(probe)](const bridge::CommandCall& call) {
        return dispatch(surface, probe, call);
    };
}

}  // namespace kestravon::commands
