// The clock seam: monotonic time, Unix time and asynchronous sleeping behind one interface, so
// that code which waits or compares instants can be driven by a manual clock in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "kestravon/support/asio.h"
#include "kestravon/support/resumption.h"

namespace kestravon::support {

class Clock {
  public:
    using Monotonic = std::chrono::steady_clock;
    using Unix = std::chrono::system_clock;

    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock() = default;

    [[nodiscard]] virtual Monotonic::time_point monotonic_now() const = 0;
    [[nodiscard]] virtual Unix::time_point unix_now() const = 0;
    // Completes once the monotonic time has moved on by at least `duration`.
    [[nodiscard]] virtual asio::awaitable<void> sleep_for(Monotonic::duration duration) = 0;
};

// The system's clocks and a steady timer on the sleeper's own executor.
class SystemClock final : public Clock {
  public:
    [[nodiscard]] Monotonic::time_point monotonic_now() const override { return Monotonic::now(); }
    [[nodiscard]] Unix::time_point unix_now() const override { return Unix::now(); }
    [[nodiscard]] asio::awaitable<void> sleep_for(Monotonic::duration duration) override;
};

// A clock that moves only when told. advance() moves both times and resumes every sleeper whose
// deadline it reached; set_unix_time() moves the Unix time alone, as a wall-clock change would.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(Unix::time_point unix_start,
                         Monotonic::time_point monotonic_start = Monotonic::time_point{})
        : monotonic_(monotonic_start), unix_(unix_start) {}

    [[nodiscard]] Monotonic::time_point monotonic_now() const override;
    [[nodiscard]] Unix::time_point unix_now() const override;
    [[nodiscard]] asio::awaitable<void> sleep_for(Monotonic::duration duration) override;

    void advance(Monotonic::duration step);
    void set_unix_time(Unix::time_point now);
    // How many sleepers are parked; lets a test wait until a task went to sleep.
    [[nodiscard]] std::size_t sleepers() const;

  private:
    struct Sleeper {
        Monotonic::time_point deadline;
        Resumption waiter;
    };

    mutable std::mutex state_;
    Monotonic::time_point monotonic_;
    Unix::time_point unix_;
    std::vector<Sleeper> sleepers_;
};

}  // namespace kestravon::support
