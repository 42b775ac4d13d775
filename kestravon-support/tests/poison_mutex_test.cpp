#include "kestravon/support/poison_mutex.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace kestravon::support {
namespace {

TEST(PoisonMutex, AHolderThatFailsMakesTheLockUnusable) {
    PoisonMutex<int> guarded(1);
    {
        auto held = guarded.lock();
        ASSERT_TRUE(held);
        **held = 2;
    }
    try {
        auto held = guarded.lock();
        **held = 3;
        throw std::runtime_error("failed half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(guarded.lock());

    // An exception already in flight when the lock is taken is not the holder's failure.
    PoisonMutex<int> other(0);
    struct LocksWhileUnwinding {
        PoisonMutex<int>& m;
        ~LocksWhileUnwinding() { (void)m.lock(); }
    };
    try {
        LocksWhileUnwinding unwinding{other};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(other.lock());
}

}  // namespace
}  // namespace kestravon::support
