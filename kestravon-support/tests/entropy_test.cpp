#include "kestravon/support/entropy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

namespace kestravon::support::entropy {
namespace {

TEST(Entropy, FillsBuffersLargerThanOneRequest) {
    std::vector<unsigned char> big(1000, 0);
    ASSERT_TRUE(fill(big));
    // 1000 zero bytes from a working source is practically impossible; a chunking bug that
    // filled only the first 256 would leave the tail zero.
    EXPECT_TRUE(std::any_of(big.begin() + 900, big.end(), [](unsigned char b) { return b != 0; }));
}

TEST(Entropy, IdentifierForms) {
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::regex hex24("^[0-9a-f]{24}$");
    const std::regex six("^[A-Za-z0-9]{6}$");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto u = uuid_v4();
        auto h = hex_id(12);
        auto s = six_characters();
        ASSERT_TRUE(u && h && s);
        EXPECT_TRUE(std::regex_match(*u, uuid)) << *u;
        EXPECT_TRUE(std::regex_match(*h, hex24)) << *h;
        EXPECT_TRUE(std::regex_match(*s, six)) << *s;
        EXPECT_TRUE(seen.insert(*u).second);
    }
}

TEST(Entropy, HexOfKnownBytes) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
}

}  // namespace
}  // namespace kestravon::support::entropy
