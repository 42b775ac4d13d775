// Steps shared out to threads end as a loop over them in order would: the first failure in list
// order decides, whether a step returned false or threw, and on whichever thread it threw.
#include "../src/in_order_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestravon::mapped_sync::detail {
namespace {

// Holds step 0 back until some later step has started, so that the later steps run on helper
// threads whatever the scheduler does (bounded, so that a single thread still ends).
class HoldFirstStep {
  public:
    void hold(std::size_t step) {
        std::unique_lock lock(mutex_);
        if (step != 0) {
            later_started_ = true;
            wake_.notify_all();
            return;
        }
        wake_.wait_for(lock, std::chrono::seconds(20), [&] { return later_started_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool later_started_ = false;
};

enum class Does { Succeed, Fail, ThrowBadAlloc, ThrowRuntime };

TEST(RunInListOrder, AThrowOnAHelperThreadIsThrownToTheCallerInListOrder) {
    struct Case {
        const char* what;
        std::vector<Does> steps;
        const char* thrown;  // nullptr: nothing is thrown
    };
    using enum Does;
    const std::vector<Case> cases = {
        {"a later step throws", {Succeed, ThrowBadAlloc, Succeed, Succeed}, "bad_alloc"},
        {"the first of two throws",
         {Succeed, Succeed, ThrowRuntime, ThrowBadAlloc, ThrowBadAlloc},
         "runtime"},
        {"a failure before the throw", {Succeed, Fail, ThrowBadAlloc, ThrowBadAlloc}, nullptr},
        {"the first step throws", {ThrowBadAlloc, Fail, ThrowRuntime}, "bad_alloc"},
        {"every step succeeds", {Succeed, Succeed, Succeed}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HoldFirstStep first;
        std::vector<std::thread::id> ran_on(c.steps.size());
        auto step = [&](std::size_t i) {
            ran_on[i] = std::this_thread::get_id();
            first.hold(i);
            switch (c.steps[i]) {
                case Succeed:
                    return true;
                case Fail:
                    return false;
                case ThrowBadAlloc:
                    throw std::bad_alloc();
                case ThrowRuntime:
                    throw std::runtime_error("step failed");
            }
            return true;
        };
        std::string thrown;
        try {
            run_in_list_order(c.steps.size(), 1, step, c.steps.size());
        } catch (const std::bad_alloc&) {
            thrown = "bad_alloc";
        } catch (const std::runtime_error&) {
            thrown = "runtime";
        }
        EXPECT_EQ(thrown, c.thrown != nullptr ? c.thrown : "");
        // The steps after step 0 ran beside it, on helper threads.
        EXPECT_NE(ran_on[1], ran_on[0]);
    }
}

}  // namespace
}  // namespace kestravon::mapped_sync::detail
