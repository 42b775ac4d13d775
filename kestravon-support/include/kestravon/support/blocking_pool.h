// Blocking work (file system, child processes, libcurl, the keyring) kept off the executor.
//
// run_blocking(pool, work) runs `work` on one of the pool's threads and resumes the awaiting
// coroutine on its own executor with the result; an exception thrown by `work` is thrown from
// the co_await. The awaiting executor counts the work as outstanding until it is resumed.
//
// `work` is taken by reference and must be a named object of the caller (see suspend_into for
// why no lambda is ever written inside a co_await expression); it stays the caller's and is
// called once, on the pool, while the caller waits.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kestravon/support/asio.h"
#include "kestravon/support/resumption.h"

namespace kestravon::support {

class BlockingPool {
  public:
    explicit BlockingPool(std::size_t threads)
        : pool_(std::make_unique<asio::thread_pool>(threads)) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool() { shut_down(); }

    // Waits for the work already started and drops the work not yet started, with whatever it
    // holds (the waiters it would have resumed among it). Nothing may be handed to the pool
    // afterwards; a second call does nothing.
    void shut_down() {
        if (pool_) {
            pool_->stop();
            pool_->join();
            pool_.reset();
        }
    }

    [[nodiscard]] asio::thread_pool::executor_type executor() { return pool_->get_executor(); }

  private:
    std::unique_ptr<asio::thread_pool> pool_;
};

template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(BlockingPool& pool, Work& work) {
    using Result = std::invoke_result_t<Work&>;
    struct Outcome {
        std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> value{};
        std::exception_ptr error;
    };
    Outcome outcome;
    auto park = [&pool, &work, &outcome](Resumption waiter) {
        asio::post(pool.executor(), [&work, &outcome, waiter = std::move(waiter)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                } else {
                    outcome.value.emplace(work());
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
            waiter.resume();
        });
    };
    co_await suspend_into(park);
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<Result>) {
        co_return std::move(*outcome.value);
    }
}

}  // namespace kestravon::support
