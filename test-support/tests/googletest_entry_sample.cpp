// A GoogleTest program whose suites end each way a test can: passed, skipped, failed, and a
// program that exits by itself with the status a CTest entry keeps for a skip. The entry tests
// pick among them with filters.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Passes, One) {
    SUCCEED();
}

TEST(Skips, One) {
    GTEST_SKIP() << "skipped on purpose";
}

TEST(Skips, Two) {
    GTEST_SKIP() << "skipped on purpose";
}

TEST(Fails, One) {
    ADD_FAILURE() << "failed on purpose";
}

TEST(ExitsWithTheSkipStatus, One) {
    std::exit(77);
}

}  // namespace
