// Waiting for an outside process that offers no signal to get somewhere.
#pragma once

#include <chrono>
#include <thread>

namespace kestravon::testing {

// Waits up to `limit` for `done()` to hold, polling; returns whether it did.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace kestravon::testing
