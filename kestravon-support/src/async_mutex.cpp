#include "kestravon/support/async_mutex.h"

#include <utility>

namespace kestravon::support {

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_);
    if (held_) {
        return std::nullopt;
    }
    held_ = true;
    return Guard(*this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) {
        co_return std::move(*guard);
    }
    auto park = [this](Resumption waiter) {
        std::unique_lock lock(state_);
        if (!held_) {
            // Released while this coroutine was being suspended.
            held_ = true;
            lock.unlock();
            waiter.resume();
            return;
        }
        waiters_.push_back(std::move(waiter));
    };
    co_await suspend_into(park);
    // Ownership was handed over by release() (or taken above): held_ is already true for us.
    co_return Guard(*this);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(state_);
    return waiters_.size();
}

void AsyncMutex::release() {
    std::unique_lock lock(state_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    Resumption next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    next.resume();
}

}  // namespace kestravon::support
