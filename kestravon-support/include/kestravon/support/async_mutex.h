// An asynchronous mutex for coroutines.
//
// try_lock() answers at once: the guard when the mutex was free, nothing while it is held.
// lock() suspends the caller until the mutex is its own; waiters are served strictly in the
// order in which they arrived, and a release hands the mutex straight to the first waiter, so
// no try_lock() can slip in between. The guard releases on destruction, also when its holder
// leaves by an exception.
//
// The mutex must outlive every guard and must not be destroyed while coroutines wait on it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "kestravon/support/asio.h"
#include "kestravon/support/resumption.h"

namespace kestravon::support {

class AsyncMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        // Releases early; the destructor then does nothing.
        void unlock() {
            if (mutex_ != nullptr) {
                std::exchange(mutex_, nullptr)->release();
            }
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex() = default;

    [[nodiscard]] std::optional<Guard> try_lock();
    [[nodiscard]] asio::awaitable<Guard> lock();

    // How many coroutines wait; for tests that must know a waiter is parked.
    [[nodiscard]] std::size_t waiting() const;

  private:
    void release();

    mutable std::mutex state_;
    bool held_ = false;
    std::deque<Resumption> waiters_;
};

}  // namespace kestravon::support
