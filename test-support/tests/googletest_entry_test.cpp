// A whole GoogleTest program as one CTest entry (test-support/googletest/run-as-one-entry): the
// status it answers CTest, which counts 0 as passed and 77 (the entry's skip status) as skipped.
#include <gtest/gtest.h>

#include <string>

#include "kestravon/testing/shell.h"
#include "kestravon/testing/support_dir.h"

namespace kestravon::testing {
namespace {

TEST(GoogleTestEntry, AnswersEachRunAsCTestShouldCountIt) {
    struct Case {
        const char* filter;
        int status;
        const char* what;
    };
    const Case cases[] = {
        {"Passes.*", 0, "a passed test"},
        {"Passes.*:Skips.*", 0, "passed and skipped tests"},
        {"Skips.*", 77, "only skipped tests: skipped"},
        {"Nothing.*", 1, "a filter that matches nothing: failed"},
        {"Passes.*:Fails.*", 1, "a failed test"},
        {"Skips.*:Fails.*", 1, "a failed test beside skipped ones: failed, not skipped"},
        {"Passes.*:ExitsWithTheSkipStatus.*", 1, "a program's own 77: failed, not skipped"},
    };
    const std::string entry = quoted(support_dir() / "googletest" / "run-as-one-entry");
    for (const Case& c : cases) {
        const ShellResult run = sh(entry + " " + quoted(KESTRAVON_GOOGLETEST_ENTRY_SAMPLE) +
                                   " --gtest_filter='" + c.filter + "'");
        EXPECT_EQ(run.code, c.status) << c.what << "\n" << run.out << run.err;
    }
}

}  // namespace
}  // namespace kestravon::testing
