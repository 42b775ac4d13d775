/*
 * Checks that a SecretBuffer keeps its content through growth and moves, and that
 * constant_time_equal compares both length and bytes.
 */
#include "kestravon/support/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestravon::support {
namespace {

TEST(SecretBuffer, HoldsAppendsAndMoves) {
    SecretBuffer s("ghs_");
    // Grows one byte at a time, from 4 to 104, so the prefix has to survive whatever enlarging the
    // buffer takes.
    for (int i = 0; i < 100; ++i) {
        s.append('x');
    }
    EXPECT_EQ(s.size(), 104u);
    EXPECT_EQ(s.view().substr(0, 5), "ghs_x");
    SecretBuffer moved = std::move(s);
    EXPECT_EQ(moved.size(), 104u);
    EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    moved.clear();
    EXPECT_TRUE(moved.empty());
}

TEST(SecretBuffer, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    // A matching prefix is not enough when the lengths differ.
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace kestravon::support
