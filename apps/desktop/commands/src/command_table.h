// The command table's row and what a row is made of: the surface the bodies reach, a body's
// shape on each thread, and the adapters that read a row's arguments and turn a body's result
// into the page's answer.
//
// A main-thread body is called as body(surface, arguments...) and answers a CommandResult or a
// BridgeAnswer; a task body the same, or an awaitable of one, or an awaitable of an optional
// answer when it may end without one (an installed update restarts the application instead).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "argument_specs.h"
#include "kestravon/bridge/command_call.h"
#include "kestravon/command_result/command_result.h"
#include "kestravon/commands/command_context.h"
#include "kestravon/commands/command_dispatcher.h"

namespace kestravon::commands::detail {

using bridge::BridgeAnswer;

// What every body reaches: the context start-up built, its shared objects named once.
struct Surface {
    explicit Surface(CommandContext built)
        : context(std::move(built)),
          app(*context.app),
          sync(*context.sync),
          setup(*context.sync->setup),
          enablement(*context.sync->enablement),
          preferences(*context.sync->preferences) {}

    [[nodiscard]] const runtime::Facilities& facilities() const { return app.facilities(); }

    CommandContext context;
    runtime::Application& app;
    sync::SyncContext& sync;
    setup::SetupRuntime& setup;
    sync::SyncEnablement& enablement;
    const sync_preference::SyncPreferenceStore& preferences;
};

// How a row's command runs: on which thread, and its body with its arguments behind the adapter
// of that thread.
struct CommandRun {
    using OnMain = BridgeAnswer (*)(Surface&, const bridge::CommandCall&);
    using AsTask = asio::awaitable<std::optional<BridgeAnswer>> (*)(std::shared_ptr<Surface>,
                                                                    bridge::CommandCall);
    CommandThread thread;
    OnMain main = nullptr;
    AsTask task = nullptr;
};

// One row: the command's name, the code it answers when its body ends in an exception instead
// of an answer (the code its own failures give for an internal fault), every code it can answer
// (failure_codes.h), and how it runs.
struct Command {
    std::string_view name;
    std::string_view failure;
    std::span<const std::string_view> codes;
    CommandRun run;
};

// The 42 rows, in the surface's order.
[[nodiscard]] std::span<const Command> commands();

inline BridgeAnswer answer_of(command_result::CommandResult result) {
    if (!result) {
        return std::unexpected(std::move(result.error().code));
    }
    return nlohmann::json(std::move(*result));
}
inline BridgeAnswer answer_of(BridgeAnswer answer) {
    return answer;
}

template <typename T>
struct IsAwaitable : std::false_type {};
template <typename T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

template <auto Body, typename... Specs>
BridgeAnswer run_on_main(Surface& surface, const bridge::CommandCall& call) {
    auto arguments = read_arguments<Specs...>(bridge::ArgumentReader(call.name, call.args));
    if (!arguments) {
        return std::unexpected(std::move(arguments.error()));
    }
    return answer_of(
        std::apply([&surface](auto&&... values) { return Body(surface, std::move(values)...); },
                   std::move(*arguments)));
}

// The call is taken by value: the task runs after the dispatcher returned.
template <auto Body, typename... Specs>
asio::awaitable<std::optional<BridgeAnswer>> run_as_task(std::shared_ptr<Surface> surface,
                                                         bridge::CommandCall call) {
    auto arguments = read_arguments<Specs...>(bridge::ArgumentReader(call.name, call.args));
    if (!arguments) {
        co_return BridgeAnswer(std::unexpected(std::move(arguments.error())));
    }
    auto body = [&surface](auto&&... values) { return Body(*surface, std::move(values)...); };
    using Result = decltype(std::apply(body, std::move(*arguments)));
    if constexpr (!IsAwaitable<Result>::value) {
        co_return answer_of(std::apply(body, std::move(*arguments)));
    } else if constexpr (std::is_same_v<Result, asio::awaitable<std::optional<BridgeAnswer>>>) {
        co_return co_await std::apply(body, std::move(*arguments));
    } else {
        co_return answer_of(co_await std::apply(body, std::move(*arguments)));
    }
}

// The rows' two ways to run: on_main<body, specs...> and as_task<body, specs...>.
template <auto Body, typename... Specs>
inline constexpr CommandRun on_main{CommandThread::Main, &run_on_main<Body, Specs...>, nullptr};
template <auto Body, typename... Specs>
inline constexpr CommandRun as_task{CommandThread::Task, nullptr, &run_as_task<Body, Specs...>};

}  // namespace kestravon::commands::detail
