// The driver's clock when a test asks for a faster pace (--clock-rate): every sleep lasts a
// `rate`-th of what is asked and the monotonic time runs `rate` times as fast, so the program's
// timed work (the automatic sync loop's pause between passes, the retries of a cycle, the
// sign-in's polls) comes round that much sooner, in the same order. Unix time stays the wall
// clock's, so that what the program records carries real times.
#pragma once

#include <cstdint>

#include "kestravon/support/clock.h"

namespace kestravon::command_driver {

inline constexpr std::uint32_t kLargestClockRate = 1000;

class PacedClock final : public support::Clock {
  public:
    // `rate` from 1 to kLargestClockRate.
    explicit PacedClock(std::uint32_t rate) : rate_(rate), start_(Monotonic::now()) {}

    [[nodiscard]] Monotonic::time_point monotonic_now() const override {
        return start_ + (Monotonic::now() - start_) * rate_;
    }
    [[nodiscard]] Unix::time_point unix_now() const override { return Unix::now(); }
    [[nodiscard]] asio::awaitable<void> sleep_for(Monotonic::duration duration) override {
        co_await system_.sleep_for(duration / rate_);
    }

  private:
    std::uint32_t rate_;
    Monotonic::time_point start_;
    support::SystemClock system_;
};

}  // namespace kestravon::command_driver
