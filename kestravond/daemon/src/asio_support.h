// Asio pieces shared by the two listeners, private to the daemon.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include "kestravon/support/asio.h"

namespace kestravon::daemon::detail {

// Completion token that hands back (error_code, results...) instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Cancels a stream's pending operations when a deadline passes, unless disarmed first. The
// stream and the timer share one strand with the coroutine that uses them, so the flags need no
// lock; a timer handler already queued when the deadline is disarmed sees `armed` false.
template <typename Stream>
class Deadline {
  public:
    Deadline(const std::shared_ptr<Stream>& stream, std::chrono::steady_clock::duration limit)
        : timer_(stream->get_executor()), state_(std::make_shared<State>()) {
        timer_.expires_after(limit);
        timer_.async_wait([stream, state = state_](std::error_code ec) {
            if (!ec && state->armed) {
                state->expired = true;
                std::error_code ignored;
                stream->cancel(ignored);
            }
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { disarm(); }

    void disarm() {
        state_->armed = false;
        timer_.cancel();
    }
    [[nodiscard]] bool expired() const { return state_->expired; }

  private:
    struct State {
        bool armed = true;
        bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

// Completion of a connection task: whatever ended it, an escaping exception included, ends only
// that connection and never reaches the executor's threads.
struct EndsOnlyThisConnection {
    void operator()(const std::exception_ptr&) const noexcept {}
};

// After the answer: shut down our sending direction, then read and discard what the client
// still sends, for a moment. Closing over unread input would reset the connection, and a reset
// can destroy an answer the client has not read yet.
inline constexpr std::chrono::milliseconds kDrainTimeLimit{1000};
inline constexpr std::size_t kMaxDrainBytes = 1 << 20;

template <typename Stream>
asio::awaitable<void> finish_and_drain(std::shared_ptr<Stream> stream) {
    std::error_code ignored;
    stream->shutdown(Stream::shutdown_send, ignored);
    Deadline<Stream> deadline(stream, kDrainTimeLimit);
    std::array<char, 8192> chunk{};
    std::size_t drained = 0;
    while (drained < kMaxDrainBytes) {
        auto [ec, count] = co_await stream->async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            break;
        }
        drained += count;
    }
    deadline.disarm();
    stream->close(ignored);
}

}  // namespace kestravon::daemon::detail
