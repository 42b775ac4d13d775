// Waiting for an outside process that offers no signal to get somewhere.
#pragma once

#include <chrono>
#include <thread>

#include "kestravon/testing/time_scale.h"

namespace kestravon::testing {

// Waits for `done()` to hold, polling; returns whether it did. `limit` is what the wait takes
// at most on a machine at ordinary load (20 s unless told: a child process or the loopback host
// getting somewhere); the time scale stretches it.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace kestravon::testing
