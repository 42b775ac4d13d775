/*
 * Checks how a JSON update feed is turned into one chosen entry, and the date and address syntax
 * checks that go with it. The parsing tests share one ordered list of two platform keys, whose
 * order decides which entry is taken. The accepting test compares the parsed fields, while the
 * refusing one pairs each body with an exact error and so also fixes how neighbouring faults are
 * told apart.
 */
#include "kestravon/update/feed.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace kestravon::update {
namespace {

// The preferred key comes first. The feed below lists the plain key before the folder one, so a
// parser that followed the feed's order would take the wrong entry.
const std::array<std::string, 2> kKeys = {"linux-x86_64-folder", "linux-x86_64"};

TEST(Feed, ReadsTheEntryOfTheFirstPlatformKeyPresent) {
    // With "platforms" present, the top-level url and signature must play no part. The v before
    // the version is dropped.
    auto both = parse_feed(R"({"version":"v0.3.31","notes":"n","pub_date":"2026-01-02T03:04:05Z",
        "url":"https://ignored/","signature":"ignored",
        "platforms":{"darwin-x86_64":{"url":"https://x/d","signature":"d"},
                     "linux-x86_64":{"url":"https://x/plain","signature":"p"},
                     "linux-x86_64-folder":{"url":"https://x/folder","signature":"f"}}})",
                           kKeys);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->version.text(), "0.3.31");
    EXPECT_EQ(both->url, "https://x/folder");
    EXPECT_EQ(both->signature, "f");
    EXPECT_EQ(both->platform_key, "linux-x86_64-folder");
    EXPECT_EQ(both->notes, "n");
    EXPECT_EQ(both->pub_date, "2026-01-02T03:04:05Z");

    // "name" stands in for a missing "version", and more than one leading v is dropped: vv1.0.0
    // reads as 1.0.0. The second key is used because the first has no entry.
    auto second = parse_feed(
        R"({"name":"vv1.0.0","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"p"}}})",
        kKeys);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->version.text(), "1.0.0");
    EXPECT_EQ(second->platform_key, "linux-x86_64");
    EXPECT_FALSE(second->pub_date.has_value());

    // Without "platforms" the top-level address and signature are taken, and the empty
    // platform_key tells that no key was matched. The unknown field x does no harm.
    auto top =
        parse_feed(R"({"version":"1.0.0","url":"https://x/all","signature":"s","x":1})", kKeys);
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(top->url, "https://x/all");
    EXPECT_EQ(top->platform_key, "");
}

TEST(Feed, RefusesMalformedFeeds) {
    struct Case {
        const char* body;
        FeedError error;
    };
    // Some answers are less obvious. A repeated key counts as NotJson, though many JSON parsers
    // would keep one of the two values. A lone "v" leaves an empty text, which is no version. A
    // pub_date of null is malformed, not absent. A missing url is reported as MalformedUrl,
    // whereas a missing signature has an error of its own.
    const Case cases[] = {
        {"{", FeedError::NotJson},
        {R"({"version":"1.0.0","version":"2.0.0","url":"https://x/","signature":"s"})",
         FeedError::NotJson},
        {"[]", FeedError::NotAnObject},
        {R"({"url":"https://x/","signature":"s"})", FeedError::MissingVersion},
        {R"({"version":1,"url":"https://x/","signature":"s"})", FeedError::MalformedVersion},
        {R"({"version":"0.3","url":"https://x/","signature":"s"})", FeedError::MalformedVersion},
        {R"({"version":"v","url":"https://x/","signature":"s"})", FeedError::MalformedVersion},
        {R"({"version":"1.0.0","notes":5,"url":"https://x/","signature":"s"})",
         FeedError::MalformedNotes},
        {R"({"version":"1.0.0","pub_date":"yesterday","url":"https://x/","signature":"s"})",
         FeedError::MalformedDate},
        {R"({"version":"1.0.0","pub_date":null,"url":"https://x/","signature":"s"})",
         FeedError::MalformedDate},
        {R"({"version":"1.0.0","url":"https://x/"})", FeedError::MissingSignature},
        {R"({"version":"1.0.0","signature":"s"})", FeedError::MalformedUrl},
        {R"({"version":"1.0.0","url":"/relative","signature":"s"})", FeedError::MalformedUrl},
        {R"({"version":"1.0.0","platforms":[]})", FeedError::MalformedPlatforms},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":"https://x/"}})",
         FeedError::MalformedPlatforms},
        // Entries of other platforms must be whole as well.
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x/","signature":"s"},
            "darwin-x86_64":{"url":"https://x/"}}})",
         FeedError::MissingSignature},
        // No entry for this build, whatever the version and the top-level address.
        {R"({"version":"0.0.1","url":"https://x/","signature":"s",
            "platforms":{"darwin-x86_64":{"url":"https://x/","signature":"s"}}})",
         FeedError::NoEntryForPlatform},
        {R"({"version":"9.0.0","platforms":{}})", FeedError::NoEntryForPlatform},
    };
    for (const Case& c : cases) {
        auto parsed = parse_feed(c.body, kKeys);
        ASSERT_FALSE(parsed.has_value()) << c.body;
        EXPECT_EQ(parsed.error(), c.error) << c.body;
    }
}

TEST(Feed, DateTimesFollowRfc3339) {
    // Lower-case t and z, a leap second, fractions of a second and the offset -00:00 are all
    // accepted. 29 February passes here because 2024 is a leap year.
    for (const char* good : {"2026-01-02T03:04:05Z", "2026-01-02t03:04:05z",
                             "2024-02-29T23:59:60.123456+05:30", "2026-12-31T00:00:00-00:00"}) {
        EXPECT_TRUE(is_rfc3339_date_time(good)) << good;
    }
    // Dates are checked against the calendar, not just for digits: 2025 has no 29 February and
    // April has no 31st. Hour 24 is out of range, a decimal point needs digits after it, and an
    // offset needs its colon.
    for (const char* bad :
         {"2026-01-02", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05", "2025-02-29T00:00:00Z",
          "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z", "2026-01-02T24:00:00Z",
          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0530", "2026-01-02T03:04:05Zjunk",
          "26-01-02T03:04:05Z"}) {
        EXPECT_FALSE(is_rfc3339_date_time(bad)) << bad;
    }
}

TEST(Feed, AbsoluteUrls) {
    // A scheme may hold plus, minus and dot after its first letter, and a host is enough without a
    // path.
    for (const char* good : {"https://h/", "http://h:1/p?q#f", "x+y-z.w://host"}) {
        EXPECT_TRUE(is_absolute_url(good)) << good;
    }
    for (const char* bad :
         {"", "h/p", "/p", "https:/h", "https:///p", "1x://h", "https://h /p", "://h"}) {
        EXPECT_FALSE(is_absolute_url(bad)) << bad;
    }
}

}  // namespace
}  // namespace kestravon::update
