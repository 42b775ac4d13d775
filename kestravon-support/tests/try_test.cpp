/*
 * Drives the macros from try.h through small two-step functions, plain and coroutine, and checks
 * the returned value or error together with the steps that ran. The step helper writes its name to
 * a log before it hands back a prepared result, so the log shows where a function stopped. One
 * case table feeds both the plain functions and the coroutines, and the coroutines run on an
 * io_context. A last test uses a move-only error type.
 */
#include "kestravon/support/try.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "kestravon/support/asio.h"

namespace kestravon::support {
namespace {

enum class StepError { First, Second };

// The error converts to the caller's: a step's narrower error widens on the way out.
struct WideError {
    // Implicit, so that a StepError is accepted where a WideError is wanted without a cast.
    WideError(StepError e) : step(e) {}  // NOLINT(google-explicit-constructor)
    StepError step;
};

// Logs before returning, so a failing step is recorded too: when the second step fails, the log
// still holds both names.
std::expected<int, StepError> step(std::vector<std::string>& log, std::string name,
                                   std::expected<int, StepError> result) {
    log.push_back(std::move(name));
    return result;
}

std::expected<int, WideError> two_steps(std::vector<std::string>& log,
                                        std::expected<int, StepError> first,
                                        std::expected<int, StepError> second) {
    KESTRAVON_TRY(a, step(log, "first", first));
    KESTRAVON_TRY(b, step(log, "second", second));
    // The names given to the macro are dereferenced to reach the values: 2 and 3 give 5.
    return *a + *b;
}

// A step without a value: its effect is the sum it adds to.
std::expected<void, StepError> add(std::vector<std::string>& log, std::string name,
                                   std::expected<int, StepError> result, int& sum) {
    KESTRAVON_TRY(value, step(log, std::move(name), result));
    // Reached only when the step succeeded, so a failure leaves the sum as it was.
    sum += *value;
    return {};
}

std::expected<int, WideError> two_steps_without_values(std::vector<std::string>& log,
                                                       std::expected<int, StepError> first,
                                                       std::expected<int, StepError> second) {
    int sum = 0;
    // The one-argument form, for a step with no value to name. The error is still a StepError here
    // and widens as it leaves this function.
    KESTRAVON_TRY(add(log, "first", first, sum));
    KESTRAVON_TRY(add(log, "second", second, sum));
    return sum;
}

asio::awaitable<std::expected<int, WideError>> two_awaited_steps(
    std::vector<std::string>& log, std::expected<int, StepError> first,
    std::expected<int, StepError> second) {
    // The captures live in this closure, not in the frame of the coroutine it starts, so the
    // closure must outlast each call; it does, being a local of the awaiting coroutine. The name
    // and result are taken by value and live in the inner frame.
    auto awaited = [&](std::string name, std::expected<int, StepError> result)
        -> asio::awaitable<std::expected<int, StepError>> {
        co_return step(log, std::move(name), result);
    };
    KESTRAVON_CO_TRY(a, co_await awaited("first", first));
    KESTRAVON_CO_TRY(b, co_await awaited("second", second));
    co_return *a + *b;
}

asio::awaitable<std::expected<int, WideError>> two_awaited_steps_without_values(
    std::vector<std::string>& log, std::expected<int, StepError> first,
    std::expected<int, StepError> second) {
    int sum = 0;
    auto awaited = [&](std::string name, std::expected<int, StepError> result)
        -> asio::awaitable<std::expected<void, StepError>> {
        co_return add(log, std::move(name), result, sum);
    };
    KESTRAVON_CO_TRY(co_await awaited("first", first));
    KESTRAVON_CO_TRY(co_await awaited("second", second));
    co_return sum;
}

// The expected error is kept as a StepError and compared with the step inside the WideError; ran
// is the exact log, in order.
struct TryCase {
    const char* name;
    std::expected<int, StepError> first;
    std::expected<int, StepError> second;
    std::expected<int, StepError> result;
    std::vector<std::string> ran;
};

// Where the first step fails, the second is given a success (3), so only the log can show whether
// it ran.
std::vector<TryCase> try_cases() {
    return {
        {"both succeed", 2, 3, 5, {"first", "second"}},
        {"the first fails",
         std::unexpected(StepError::First),
         3,
         std::unexpected(StepError::First),
         {"first"}},
        {"the second fails",
         2,
         std::unexpected(StepError::Second),
         std::unexpected(StepError::Second),
         {"first", "second"}},
    };
}

void expect_result(const std::expected<int, WideError>& got, const TryCase& c) {
    // Checked first because the branches below read the value or the error according to c.result.
    // A failed assertion leaves only this helper; the calling test goes on to compare the log.
    ASSERT_EQ(got.has_value(), c.result.has_value()) << c.name;
    if (c.result) {
        EXPECT_EQ(*got, *c.result) << c.name;
    } else {
        EXPECT_EQ(got.error().step, c.result.error()) << c.name;
    }
}

using TwoSteps = std::expected<int, WideError> (*)(std::vector<std::string>&,
                                                   std::expected<int, StepError>,
                                                   std::expected<int, StepError>);
using TwoAwaitedSteps = asio::awaitable<std::expected<int, WideError>> (*)(
    std::vector<std::string>&, std::expected<int, StepError>, std::expected<int, StepError>);

TEST(Try, ReturnsTheFirstErrorAndRunsNothingAfterIt) {
    for (TwoSteps steps : {&two_steps, &two_steps_without_values}) {
        for (const TryCase& c : try_cases()) {
            std::vector<std::string> log;
            expect_result(steps(log, c.first, c.second), c);
            EXPECT_EQ(log, c.ran) << c.name;
        }
    }
}

TEST(Try, TheCoroutineFormReturnsTheFirstErrorAndAwaitsNothingAfterIt) {
    for (TwoAwaitedSteps steps : {&two_awaited_steps, &two_awaited_steps_without_values}) {
        for (const TryCase& c : try_cases()) {
            // A new context for each case, because one whose run() has come to its end is stopped
            // and would need a restart before running again.
            asio::io_context io;
            std::vector<std::string> log;
            // Stays empty until the coroutine finishes, which tells a coroutine that never
            // completed from one that returned an error.
            std::optional<std::expected<int, WideError>> got;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> { got = co_await steps(log, c.first, c.second); },
                asio::detached);
            io.run();
            ASSERT_TRUE(got.has_value()) << c.name;
            expect_result(*got, c);
            EXPECT_EQ(log, c.ran) << c.name;
        }
    }
}

// A unique_ptr cannot be copied, so both macro forms must move the error for this test even to
// compile.
TEST(Try, AnErrorThatOwnsAResourceIsMovedOut) {
    auto failing = []() -> std::expected<void, std::unique_ptr<int>> {
        return std::unexpected(std::make_unique<int>(7));
    };
    auto kept = [&]() -> std::expected<int, std::unique_ptr<int>> {
        KESTRAVON_TRY(done, failing());
        return 0;
    };
    auto stepped = [&]() -> std::expected<int, std::unique_ptr<int>> {
        KESTRAVON_TRY(failing());
        return 0;
    };
    std::expected<int, std::unique_ptr<int>> results[] = {kept(), stepped()};
    for (const auto& got : results) {
        ASSERT_FALSE(got);
        // A moved-from unique_ptr is null, so this catches an error whose content was lost on the
        // way, before it is dereferenced.
        ASSERT_NE(got.error(), nullptr);
        EXPECT_EQ(*got.error(), 7);
    }
}

}  // namespace
}  // namespace kestravon::support
