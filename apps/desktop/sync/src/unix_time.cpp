/*
 * Converts system clock moments to whole seconds or milliseconds since the epoch; the timestamp
 * functions read the clock, while the others take the moment as an argument and so give repeatable
 * results.
 */
#include "kestravon/sync/unix_time.h"

namespace kestravon::sync {

namespace {

template <typename Unit>
std::uint64_t since_epoch(std::chrono::system_clock::time_point moment) {
    const auto elapsed = moment.time_since_epoch();
    // Without this, one second before the epoch would wrap to a huge unsigned number instead of
    // giving 0.
    if (elapsed < std::chrono::system_clock::duration::zero()) {
        return 0;
    }
    // duration_cast truncates, so a fraction never rounds up to the next unit.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(elapsed).count());
}

}  // namespace

std::uint64_t unix_seconds_at(std::chrono::system_clock::time_point moment) {
    return since_epoch<std::chrono::seconds>(moment);
}

std::uint64_t unix_millis_at(std::chrono::system_clock::time_point moment) {
    return since_epoch<std::chrono::milliseconds>(moment);
}

std::uint64_t unix_timestamp() {
    return unix_seconds_at(std::chrono::system_clock::now());
}

std::uint64_t unix_timestamp_millis() {
    return unix_millis_at(std::chrono::system_clock::now());
}

}  // namespace kestravon::sync
