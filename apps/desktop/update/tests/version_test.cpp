/*
 * Checks version parsing, printing and ordering against tables of literal strings. Both tests turn
 * text into versions through one helper, which records a failure for unparsable text and carries
 * on with a default Version, so one bad row does not hide the rest.
 */
#include "kestravon/update/version.h"

#include <gtest/gtest.h>

namespace kestravon::update {
namespace {

Version v(const char* text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Version{});
}

TEST(Version, ParsesTheStrictGrammarAndPrintsItBack) {
    // 18446744073709551615 is 2^64 - 1, the largest value an unsigned 64-bit number holds; the
    // refused list below has the next number up, so overflow must fail rather than wrap to 0.
    for (const char* text : {"0.3.30", "1.2.3-alpha.1", "1.2.3+build.007", "1.2.3-rc-1.x+b-2",
                             "18446744073709551615.0.0"}) {
        EXPECT_EQ(v(text).text(), text);
    }
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                            "1.2.3+", "1.2.3-a..b", "1.2.3-01", "1.2.3-a_b", "v1.2.3", " 1.2.3",
                            "1.2.3 ", "1.2.-3", "18446744073709551616.0.0", "1.2.3-a+"}) {
        EXPECT_FALSE(Version::parse(bad).has_value()) << bad;
    }
}

TEST(Version, PrecedenceWithBuildMetadataBreakingTheTie) {
    // Each row ranks strictly below the next.
    const char* ascending[] = {
        "0.3.29",
        "0.3.30-1",
        "0.3.30-2",
        "0.3.30-10",       // numeric identifiers by value
        "0.3.30-alpha",    // numeric below alphanumeric
        "0.3.30-alpha.1",  // a prefix ranks lower
        "0.3.30-alpha.beta",
        "0.3.30-beta",
        "0.3.30-beta.2",
        "0.3.30-beta.11",
        "0.3.30-rc.1",
        "0.3.30",     // no pre-release ranks above any
        "0.3.30+1",   // no build metadata ranks lowest
        "0.3.30+01",  // equal value: the longer text higher
        "0.3.30+2",
        "0.3.30+10",
        "0.3.30+a",
        "0.3.30+a.1",
        "0.3.31-beta.1",
        "0.3.31",
        "0.4.0",
        "1.0.0",
    };
    // Only neighbours are compared, in both directions, so a new row must be inserted at its exact
    // rank.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1]))
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i])) << ascending[i + 1];
    }
    EXPECT_EQ(v("0.3.30+b.5"), v("0.3.30+b.5"));
    // Both build numbers have the value 5, yet the differing text must keep the versions unequal.
    EXPECT_NE(v("0.3.30+05"), v("0.3.30+5"));
}

}  // namespace
}  // namespace kestravon::update
