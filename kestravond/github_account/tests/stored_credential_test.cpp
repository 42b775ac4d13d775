/*
 * Pins the stored form of a GitHub credential and the reading of account records, by exact text
 * and by error kind. A shared sample credential is written to JSON and compared byte for byte, and
 * validation runs on altered copies of it. Parsing gets its own literals: some must yield a
 * credential, the others one error kind. The last two tests cover the JSON keys of accounts and
 * repositories and the decoding of token answers. The tests share no mutable state, so they can
 * run in any order.
 */
#include "kestravon/github_account/stored_credential.h"

#include <gtest/gtest.h>

#include <string>

#include "kestravon/github_account/records.h"

namespace kestravon::github_account {
namespace {

using Kind = GitHubAccountError::Kind;

// Sets every optional field and leaves the version at its default, which the first test expects to
// be 1. Both expiries count from 1,800,000,000: plus 28,800 for the access token and plus
// 15,811,200 for the refresh token, the same lifetimes the token answer below carries.
StoredCredential sample() {
    StoredCredential c;
    c.login = "octo";
    c.access_token = support::SecretBuffer("ghu_access");
    c.refresh_token = support::SecretBuffer("ghr_refresh");
    c.access_token_expires_at_unix = 1'800'028'800;
    c.refresh_token_expires_at_unix = 1'815'811'200;
    return c;
}

TEST(StoredCredential, IsWrittenCompactWithAllSixKeysInOrder) {
    // Comparing the whole text pins key order and the absence of spaces, which a comparison of
    // parsed values would miss.
    EXPECT_EQ(serialize_stored_credential(sample()).value().view(),
              R"({"version":1,"login":"octo","access_token":"ghu_access",)"
              R"("refresh_token":"ghr_refresh","access_token_expires_at_unix":1800028800,)"
              R"("refresh_token_expires_at_unix":1815811200})");
    // Unset optionals must appear as null rather than be dropped. The quote and backslash in the
    // login come out escaped, while the two UTF-8 bytes of the accented letter pass through
    // unchanged.
    StoredCredential bare;
    bare.login = "o\"\\";
    bare.access_token = support::SecretBuffer("t\xc3\xa9");
    EXPECT_EQ(serialize_stored_credential(bare).value().view(),
              "{\"version\":1,\"login\":\"o\\\"\\\\\",\"access_token\":\"t\xc3\xa9\","
              "\"refresh_token\":null,\"access_token_expires_at_unix\":null,"
              "\"refresh_token_expires_at_unix\":null}");
    // The byte 0xff occurs in no UTF-8 text, so writing fails instead of producing broken JSON.
    // The kind is ResponseInvalid here, not the StoredCredentialInvalid that parsing and
    // validation give.
    bare.access_token = support::SecretBuffer("not utf-8 \xff");
    EXPECT_EQ(serialize_stored_credential(bare).error(), Kind::ResponseInvalid);
}

TEST(StoredCredential, ReadingRules) {
    // A credential with a null refresh token and no expiry keys reads without them and is
    // written back with all three as null.
    auto minimal = parse_stored_credential(
        R"({"version":1,"login":"octo","access_token":"ghu_a","refresh_token":null})");
    // ASSERT ends the test here on failure, so the dereferences below never touch an empty result.
    ASSERT_TRUE(minimal.has_value());
    EXPECT_FALSE(minimal->refresh_token.has_value());
    EXPECT_FALSE(minimal->access_token_expires_at_unix.has_value());
    EXPECT_FALSE(minimal->refresh_token_expires_at_unix.has_value());
    EXPECT_EQ(serialize_stored_credential(*minimal).value().view(),
              R"({"version":1,"login":"octo","access_token":"ghu_a","refresh_token":null,)"
              R"("access_token_expires_at_unix":null,"refresh_token_expires_at_unix":null})");

    // Any order, unknown keys ignored.
    auto shuffled = parse_stored_credential(
        R"({"refresh_token_expires_at_unix":7,"extra":{"x":[1]},"access_token":"a",)"
        R"("refresh_token":"r","login":"l","version":1,"access_token_expires_at_unix":5})");
    ASSERT_TRUE(shuffled.has_value());
    EXPECT_EQ(shuffled->refresh_token->view(), "r");
    EXPECT_EQ(*shuffled->access_token_expires_at_unix, 5u);
    EXPECT_EQ(*shuffled->refresh_token_expires_at_unix, 7u);

    // Left out, an expiry is accepted, but present with a wrong type it is refused. The version
    // must be written as an integer: 1.0 fails although it equals 1. A repeated key fails rather
    // than letting one of the two values win.
    const char* refused[] = {
        R"({"login":"l","access_token":"a"})",
        R"({"version":1,"access_token":"a"})",
        R"({"version":1,"login":"l"})",
        R"({"version":256,"login":"l","access_token":"a"})",
        R"({"version":-1,"login":"l","access_token":"a"})",
        R"({"version":1.0,"login":"l","access_token":"a"})",
        R"({"version":"1","login":"l","access_token":"a"})",
        R"({"version":1,"login":null,"access_token":"a"})",
        R"({"version":1,"login":"l","access_token":7})",
        R"({"version":1,"login":"l","access_token":"a","refresh_token":false})",
        R"({"version":1,"login":"l","access_token":"a","access_token_expires_at_unix":-5})",
        R"({"version":1,"login":"l","access_token":"a","refresh_token_expires_at_unix":"9"})",
        R"({"version":1,"login":"l","access_token":"a","access_token":"b"})",
        R"([1])",
        "not json",
    };
    for (const char* text : refused) {
        EXPECT_EQ(parse_stored_credential(text).error(), Kind::StoredCredentialInvalid) << text;
    }
}

TEST(StoredCredential, ValidationRules) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas below capture nothing.
        void (*change)(StoredCredential&);
        bool valid;
    };
    const Case cases[] = {
        {"sample", [](StoredCredential&) {}, true},
        {"version 2", [](StoredCredential& c) { c.version = 2; }, false},
        {"empty login", [](StoredCredential& c) { c.login.clear(); }, false},
        {"login of 100 bytes", [](StoredCredential& c) { c.login = std::string(100, 'l'); }, true},
        {"login of 101 bytes", [](StoredCredential& c) { c.login = std::string(101, 'l'); }, false},
        {"access token with a space",
         [](StoredCredential& c) { c.access_token = support::SecretBuffer("gh u"); }, false},
        {"empty refresh token",
         [](StoredCredential& c) { c.refresh_token = support::SecretBuffer(); }, false},
        {"no refresh token", [](StoredCredential& c) { c.refresh_token.reset(); }, true},
        {"expiries are never checked",
         [](StoredCredential& c) {
             // Both extremes pass, so a credential that has long expired still validates; whoever
             // uses it has to compare the times.
             c.access_token_expires_at_unix = 0;
             c.refresh_token_expires_at_unix = UINT64_MAX;
         },
         true},
    };
    for (const Case& k : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        StoredCredential c = sample();
        k.change(c);
        auto result = validate_stored_credential(c);
        EXPECT_EQ(result.has_value(), k.valid) << k.name;
        // error() may be read only when no value is held. If a case that should fail passes, the
        // check above has already reported it.
        if (!k.valid && !result) {
            EXPECT_EQ(result.error(), Kind::StoredCredentialInvalid) << k.name;
        }
    }
}

TEST(AccountRecords, InterfaceJsonKeysInOrder) {
    EXPECT_EQ(support::json::write_compact(to_json(GitHubAccount{"octo", "https://a/o.png"})),
              R"({"login":"octo","avatarUrl":"https://a/o.png"})");
    // The two numbers differ so that swapped id fields would show.
    EXPECT_EQ(support::json::write_compact(to_json(GitHubRepository{42, 7, "o/r", true})),
              R"({"id":42,"installationId":7,"fullName":"o/r","private":true})");
}

TEST(AccountRecords, TokenResponseReading) {
    auto full = TokenResponse::decode(
        R"({"access_token":"a","refresh_token":"r","expires_in":28800,)"
        R"("refresh_token_expires_in":15811200,"scope":"","token_type":"bearer"})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->access_token->view(), "a");
    EXPECT_EQ(*full->expires_in, 28800u);
    EXPECT_FALSE(full->error.has_value());
    // An error answer decodes successfully, and its null token reads as absent. A caller must
    // therefore look at the error field before relying on a token.
    auto error = TokenResponse::decode(R"({"error":"bad_refresh_token","access_token":null})");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error->error, "bad_refresh_token");
    EXPECT_FALSE(error->access_token.has_value());
    // Negative and fractional lifetimes, wrongly typed values and a top-level string each make the
    // whole answer undecodable.
    for (const char* bad : {R"({"expires_in":-1})", R"({"expires_in":1.5})",
                            R"({"access_token":1})", R"({"error":{}})", R"("x")"}) {
        EXPECT_FALSE(TokenResponse::decode(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace kestravon::github_account
