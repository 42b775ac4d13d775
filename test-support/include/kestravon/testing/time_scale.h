// How much longer than on an idle machine a test may wait for something outside its control
// (a child process, a server, a window, a sync run against the loopback host).
//
// Every time limit of the tests states what it bounds on a machine at ordinary load; the one
// setting KESTRAVON_TEST_TIME_SCALE (a number, at least 1; 1 when unset or unreadable)
// stretches them all at once, for a machine that is slower or busier. The test runner, CTest's
// own limits and the page's test configurations read the same variable.
#pragma once

#include <chrono>
#include <cstdlib>

namespace kestravon::testing {

// KESTRAVON_TEST_TIME_SCALE, as read when first asked.
inline double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("KESTRAVON_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0') {
            return 1.0;
        }
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        return end != nullptr && *end == '\0' && value >= 1.0 && value <= 1000.0 ? value : 1.0;
    }();
    return scale;
}

// `limit` stretched by the time scale.
template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
    const auto base = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(limit);
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(base.count() * time_scale()));
}

}  // namespace kestravon::testing
