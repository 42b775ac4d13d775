// A main thread without a window: work posted from any thread waits in a queue until the
// thread that owns the loop serves it. The command driver and the tests run their main thread
// on it; the desktop window posts to GTK's loop instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "kestravon/runtime/application.h"

namespace kestravon::runtime {

class QueuedMainLoop final : public MainThread {
  public:
    void post(std::function<void()> work) override;

    // Runs the work queued now and what it queues meanwhile, without waiting; how many ran.
    std::size_t run_pending();
    // Serves the queue until `done` holds (checked after each piece of work) or `limit`
    // passes; whether `done` held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace kestravon::runtime
