/*
 * Pins down how split_authority cuts a text into user information, host, port and rest, and which
 * port texts parse_port accepts. The two are tested apart: splitting passes on whatever follows
 * the host's colon, even "1:2" or "80]", while parse_port decides whether such text is a number.
 */
#include "kestravon/support/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kestravon::support::url {
namespace {

TEST(SplitAuthority, PartsOfTheAuthority) {
    // An absent part differs from an empty one: "example.com" has no port, "example.com:" has an
    // empty one, and "@host" has empty user information.
    struct Case {
        std::string_view text;
        std::optional<std::string_view> user_info;
        std::string_view host;
        std::optional<std::string_view> port;
        std::string_view rest;
    };
    const Case cases[] = {
        {"example.com", std::nullopt, "example.com", std::nullopt, ""},
        {"example.com/a/b?q#f", std::nullopt, "example.com", std::nullopt, "/a/b?q#f"},
        {"example.com:8443/x", std::nullopt, "example.com", "8443", "/x"},
        {"example.com:", std::nullopt, "example.com", "", ""},
        {"host\\path", std::nullopt, "host", std::nullopt, "\\path"},
        {"host?query", std::nullopt, "host", std::nullopt, "?query"},
        {"host#part", std::nullopt, "host", std::nullopt, "#part"},
        // The last '@' ends the user information; an earlier one belongs to it.
        {"a@b@host:1", "a@b", "host", "1", ""},
        {"@host", "", "host", std::nullopt, ""},
        {"user:secret@host", "user:secret", "host", std::nullopt, ""},
        // An IPv6 literal keeps its brackets and its colons.
        {"[::1]", std::nullopt, "[::1]", std::nullopt, ""},
        {"[::1]:8080/p", std::nullopt, "[::1]", "8080", "/p"},
        // Outside a leading bracket the first ':' ends the host.
        {"a[b:80]", std::nullopt, "a[b", "80]", ""},
        {"h:1:2", std::nullopt, "h", "1:2", ""},
        {"", std::nullopt, "", std::nullopt, ""},
        {":80", std::nullopt, "", "80", ""},
    };
    for (const Case& c : cases) {
        auto parts = split_authority(c.text);
        // Stops the test at a refused text, since the lines below dereference the result.
        ASSERT_TRUE(parts) << c.text;
        EXPECT_EQ(parts->user_info, c.user_info) << c.text;
        EXPECT_EQ(parts->host, c.host) << c.text;
        EXPECT_EQ(parts->port, c.port) << c.text;
        EXPECT_EQ(parts->rest, c.rest) << c.text;
    }
}

// After the closing bracket "x", "]" and "b" are all refused. The last text shows that the bracket
// rule also holds behind user information.
TEST(SplitAuthority, RefusesABracketedHostThatIsNotClosedOrIsFollowedByMore) {
    for (std::string_view text : {"[::1", "[::1]x", "[::1]]:80", "[a]b:80", "u@[::1"}) {
        EXPECT_FALSE(split_authority(text)) << text;
    }
}

// Zero is a valid port, and leading zeros do not count against the range: "000080" is 80.
TEST(ParsePort, DecimalDigitsUpTo65535) {
    EXPECT_EQ(parse_port("0"), 0);
    EXPECT_EQ(parse_port("443"), 443);
    EXPECT_EQ(parse_port("000080"), 80);
    EXPECT_EQ(parse_port("65535"), 65535);
    // 65536 is one past the top, and the twenty nines exceed even 64 bits, so overflow must not
    // wrap into range. Signs, inner spaces and a hexadecimal prefix are refused as well.
    for (std::string_view text :
         {"", "65536", "99999999999999999999", "+80", "-1", "8 0", "0x50"}) {
        EXPECT_FALSE(parse_port(text)) << text;
    }
}

}  // namespace
}  // namespace kestravon::support::url
