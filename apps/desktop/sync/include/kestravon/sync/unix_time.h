// The Unix clocks of the sync code: activity record identifiers and times, and the fallback
// result name "kestravon-<Unix seconds>".
//
// Both read the system clock and answer 0 when it stands before 1970. The milliseconds are the
// whole seconds times 1000 plus the milliseconds of the fraction (never rounded up).
#pragma once

#include <chrono>
#include <cstdint>

namespace kestravon::sync {

[[nodiscard]] std::uint64_t unix_timestamp();
[[nodiscard]] std::uint64_t unix_timestamp_millis();

// The same rules for a given moment.
[[nodiscard]] std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point moment);
[[nodiscard]] std::uint64_t unix_millis_at(std::chrono::system_clock::time_point moment);

}  // namespace kestravon::sync
