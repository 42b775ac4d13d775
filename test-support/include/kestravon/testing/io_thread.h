// An executor on a thread of its own, so that a test can wait for outside events (a held
// answer, the keychain's calls, a parked waiter) while its tasks run. spawn() starts a task and
// gives a future of its result; run() waits for it.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "kestravon/support/asio.h"

namespace kestravon::testing {

class IoThread {
  public:
    IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // Waits until every task has ended.
    ~IoThread() {
        guard_.reset();
        thread_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    template <typename Make>
    auto spawn(Make make) {
        using Awaitable = std::invoke_result_t<Make&>;
        using T = typename Awaitable::value_type;
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(
            io_,
            [make = std::move(make), promise]() mutable -> asio::awaitable<void> {
                // A task that throws fails the test that waits for it, with its message,
                // instead of ending the whole test program from the executor's thread.
                try {
                    if constexpr (std::is_void_v<T>) {
                        co_await make();
                        promise->set_value();
                    } else {
                        promise->set_value(co_await make());
                    }
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            },
            asio::detached);
        return future;
    }
    template <typename Make>
    auto run(Make make) {
        return spawn(std::move(make)).get();
    }

    [[nodiscard]] asio::io_context& context() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace kestravon::testing
