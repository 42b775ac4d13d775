/*
 * Sends requests through HttpClient to local test servers and checks both what the caller gets
 * back and what the server recorded, with tables of addresses for the two URL helpers. The plain
 * HTTP tests queue an answer on the hub, perform a request, then read the hub's request log. The
 * HTTPS tests instead give each path a standing answer with route(). Both fixtures build clients
 * over a pool they share, and keep the server's files in a temporary directory that has to outlive
 * the server. A result has two layers throughout: an HttpError when no usable answer came,
 * otherwise an answer whose status may still be a refusal.
 */
#include "kestravon/http/client.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/update_server.h"

namespace kestravon::http {
namespace {

using kestravon::testing::FakeHub;
using kestravon::testing::TempDir;

class HttpClientTest : public ::testing::Test {
  protected:
    // Runs before each test, so every test begins with a fresh hub and an empty request log. The
    // access token "tok" written here is the one user_request() sends; changing one without the
    // other would make the hub see a different credential.
    void SetUp() override {
        hub_.emplace(dir_ / "hub");
        hub_->write_account({{"client_id", "client"},
                             {"user", {{"login", "octo"}, {"avatar_url", "https://a/o"}}},
                             {"access_tokens", {"tok"}},
                             {"refresh_tokens", nlohmann::json::array()},
                             {"installations", nlohmann::json::array()}});
    }

    // Overwrites whatever user agent the caller set, because the header test compares it exactly;
    // the other settings pass through unchanged. The check is an EXPECT since the ASSERT macros
    // return without a value and cannot be used in a function that returns one.
    HttpClient client(ClientSettings settings = {}) {
        settings.user_agent = "Kestravon/0.1.0";
        auto made = HttpClient::create(settings, pool_);
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
    Request user_request() const {
        // base() already ends in a slash, so the path is appended without one.
        Request r = Request::get(hub_->base() + "user");
        r.header("Accept", "application/vnd.github+json").bearer_token("tok");
        return r;
    }

    // Declared before hub_, and so destroyed after it: the hub's files lie in this directory.
    TempDir dir_;
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(2);
    // Optional because the hub is built in SetUp(), not together with the fixture.
    std::optional<FakeHub> hub_;
};

TEST_F(HttpClientTest, GetSendsItsHeadersAndTheUserAgentAndReadsA200Body) {
    // The client is a temporary that is gone when this statement ends, so the result has to stand
    // on its own afterwards.
    auto result = client().perform(user_request());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(nlohmann::json::parse(result->body.view()),
              (nlohmann::json{{"login", "octo"}, {"avatar_url", "https://a/o"}}));

    auto requests = hub_->requests();
    ASSERT_EQ(requests.size(), 1u);
    // A map makes the comparison independent of the order in which headers were sent. A name sent
    // twice would keep just its last value.
    std::map<std::string, std::string> headers;
    for (const auto& h : requests[0]["headers"]) {
        headers[h[0]] = h[1];
    }
    // Compares the whole set, so a header the client adds unasked fails the test just as a missing
    // one does.
    EXPECT_EQ(headers, (std::map<std::string, std::string>{
                           {"Host", "127.0.0.1:" + std::to_string(hub_->port())},
                           {"User-Agent", "Kestravon/0.1.0"},
                           {"Accept", "application/vnd.github+json"},
                           {"Authorization", "Bearer tok"}}));
}

TEST_F(HttpClientTest, PostFormEncodesFieldsInOrderAndSendsNoExpect) {
    Request r = Request::post_form(hub_->base() + "login/oauth/access_token");
    r.header("Accept", "application/json")
        .form_field("client_id", "Iv1.a-b_c*d")
        .form_field("note", "a b&c=d/e\xc3\xa9")
        .form_field("empty", "");
    auto result = client().perform(r);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200);
    auto requests = hub_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    // Traces the encoding of "a b&c=d/e\xc3\xa9": the space becomes "+", "&", "=" and "/" become
    // %26, %3D and %2F, and the two UTF-8 bytes become %C3%A9. The characters ".", "-", "_" and
    // "*" stay as they are, and an empty field keeps its name and "=".
    EXPECT_EQ(requests[0]["body"], "client_id=Iv1.a-b_c*d&note=a+b%26c%3Dd%2Fe%C3%A9&empty=");
    std::map<std::string, std::string> headers;
    for (const auto& h : requests[0]["headers"]) {
        headers[h[0]] = h[1];
    }
    EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded");
    // An Expect header would ask the server for an interim answer before the body is sent. count()
    // is used because operator[] would insert the missing name.
    EXPECT_EQ(headers.count("Expect"), 0u);
}

TEST_F(HttpClientTest, OutcomesAreToldApart) {
    // A row with an error expects no answer at all, so its status of 0 is not compared. A row
    // without one expects that status and an empty body.
    struct Case {
        const char* name;
        nlohmann::json script;
        std::optional<HttpError> error;
        std::uint16_t status;
    };
    // The two truncated rows differ by status: the body of a 500 is not read, so cutting it goes
    // unnoticed, while the same damage to a 200 is BodyFailed. The row over the cap is 65 bytes
    // against a cap of 64, one byte too many.
    const Case cases[] = {
        {"other status, body not read", {{"status", 404}}, std::nullopt, 404},
        {"a redirect is not followed", {{"status", 302}}, std::nullopt, 302},
        {"other status cut short", {{"status", 500}, {"cut_after", 3}}, std::nullopt, 500},
        {"200 cut short", {{"cut_after", 5}}, HttpError::BodyFailed, 0},
        {"200 over the cap", {{"body", std::string(65, 'x')}}, HttpError::BodyFailed, 0},
        {"no answer at all", {{"drop", true}}, HttpError::NoResponse, 0},
    };
    ClientSettings small;
    small.body_cap = 64;
    // One client serves all rows, so a failed transfer must leave it fit for the next request.
    HttpClient c = client(small);
    for (const Case& k : cases) {
        hub_->script_next_answer(k.script);
        auto result = c.perform(user_request());
        if (k.error) {
            ASSERT_FALSE(result.has_value()) << k.name;
            EXPECT_EQ(result.error(), *k.error) << k.name;
        } else {
            ASSERT_TRUE(result.has_value()) << k.name;
            EXPECT_EQ(result->status, k.status) << k.name;
            EXPECT_TRUE(result->body.empty()) << k.name;
        }
    }
    // Exactly at the cap is fine.
    hub_->script_next_answer({{"body", std::string(64, 'x')}});
    auto at_cap = c.perform(user_request());
    ASSERT_TRUE(at_cap.has_value());
    EXPECT_EQ(at_cap->body.size(), 64u);
    // Six rows and the request at the cap make seven. An exact count shows that nothing was sent
    // again after a dropped or truncated answer.
    EXPECT_EQ(hub_->requests().size(), std::size(cases) + 1);
}

// GitHub answers a request under the old name of a renamed repository with a redirect to the
// repository's address on the same host; only such redirects of a GET are followed.
TEST_F(HttpClientTest, SameOriginRedirectsOfAGetAreFollowedWithTheSameHeaders) {
    ClientSettings same_origin;
    same_origin.redirects = Redirects::SameOrigin;
    HttpClient c = client(same_origin);
    hub_->create_repository("octo/old");
    hub_->rename_repository("octo/old", "octo/new");
    Request renamed = Request::get(hub_->base() + "repos/octo/old");
    renamed.header("Accept", "application/vnd.github+json").bearer_token("tok");

    auto moved = c.perform(renamed);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(nlohmann::json::parse(moved->body.view())["full_name"], "octo/new");
    auto requests = hub_->requests();
    // Two requests: the old name, answered with a redirect, and then its target.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_TRUE(requests[1]["path"].get<std::string>().starts_with("/repositories/"));
    // The bearer token is among these headers; repeating it is acceptable because the target has
    // the same scheme, host and port.
    EXPECT_EQ(requests[1]["headers"], requests[0]["headers"]);

    // Not followed: another host name or port, a sixth redirect, a POST, and a client that
    // follows none.
    const std::string port = std::to_string(hub_->port());
    enum class Method { Get, Post };
    struct Case {
        const char* name;
        std::vector<nlohmann::json> scripts;
        Method method;
        std::uint16_t status;
        std::size_t requests;
    };
    auto redirect = [](int status, const std::string& to) {
        return nlohmann::json{
            {"path", "/user"}, {"status", status}, {"headers", {{"Location", to}}}};
    };
    std::vector<nlohmann::json> loop;
    // Queues six redirects to the same address, 302 at even and 307 at odd positions. The first
    // request and five followed redirects use up all six, so the last one, i = 5 with status 307,
    // is handed back as the result after six requests.
    for (int i = 0; i < 6; ++i) {
        loop.push_back(redirect(i % 2 == 0 ? 302 : 307, hub_->base() + "user"));
    }
    const Case cases[] = {
        {"another host",
         {redirect(301, "http://localhost:" + port + "/user")},
         Method::Get,
         301,
         1},
        {"another port", {redirect(308, "http://127.0.0.1:1/user")}, Method::Get, 308, 1},
        {"five redirects, then the sixth is the answer", loop, Method::Get, 307, 6},
        {"a POST", {redirect(307, hub_->base() + "user")}, Method::Post, 307, 1},
    };
    for (const Case& k : cases) {
        // Empties the request log so that the count below covers this row alone; the two requests
        // made above would otherwise be included. Removing a file that does not exist is not an
        // error.
        std::filesystem::remove(hub_->root() / "requests.jsonl");
        for (const auto& script : k.scripts) {
            hub_->script_next_answer(script);
        }
        Request post = Request::post_form(hub_->base() + "user");
        post.form_field("a", "b");
        // The POST is built for every row but moved from only when the row asks for it.
        auto result = c.perform(k.method == Method::Get ? user_request() : std::move(post));
        ASSERT_TRUE(result.has_value()) << k.name;
        EXPECT_EQ(result->status, k.status) << k.name;
        EXPECT_EQ(hub_->requests().size(), k.requests) << k.name;
        // Drops answers that were queued but not used, so that they cannot be served to the next
        // row.
        std::filesystem::remove(hub_->root() / ".next-answers.json");
    }
    // The same request through a client with default settings gets the 301 itself, which shows
    // that following has to be asked for.
    auto refused = client().perform(renamed);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 301);
}

// Checks is_rate_limited() on answers that look alike. In these rows a limit needs a 403 or 429
// together with a sign of it, in a header or in the message; the status alone is not enough, nor
// is a sign on a 404.
TEST_F(HttpClientTest, ASpentRateLimitIsToldFromOtherRefusals) {
    struct Case {
        const char* name;
        nlohmann::json script;
        std::uint16_t status;
        bool limited;
    };
    const Case cases[] = {
        {"primary limit", {{"rate_limited", "primary"}}, 403, true},
        {"secondary limit", {{"rate_limited", "secondary"}}, 403, true},
        {"secondary limit as 429", {{"rate_limited", "secondary"}, {"status", 429}}, 429, true},
        {"secondary limit said only in the body",
         {{"rate_limited", "secondary_unannounced"}},
         403,
         true},
        {"secondary limit said only in the body, as 429",
         {{"rate_limited", "secondary_unannounced"}, {"status", 429}},
         429,
         true},
        {"refused with requests left", {{"status", 403}}, 403, false},
        {"refused for another reason",
         {{"status", 403}, {"body", R"({"message":"Resource not accessible by integration"})"}},
         403,
         false},
        {"a rate limit text in a 404",
         {{"status", 404}, {"body", "secondary rate limit"}},
         404,
         false},
        {"429 without a sign", {{"status", 429}}, 429, false},
        {"not found with none left",
         {{"status", 404}, {"headers", {{"x-ratelimit-remaining", "0"}}}},
         404,
         false},
        {"a success", nlohmann::json::object(), 200, false},
    };
    HttpClient c = client();
    for (const Case& k : cases) {
        hub_->script_next_answer(k.script);
        auto result = c.perform(user_request());
        ASSERT_TRUE(result.has_value()) << k.name;
        EXPECT_EQ(result->status, k.status) << k.name;
        EXPECT_EQ(is_rate_limited(*result), k.limited) << k.name;
        // value() gives "" when the key is absent but throws on anything other than an object,
        // which is why the success row holds an empty object and not null.
        if (k.script.value("rate_limited", "") == "secondary_unannounced") {
            // The third form carries neither header: only its message says it.
            EXPECT_FALSE(result->retry_after.has_value()) << k.name;
            EXPECT_NE(result->rate_limit_remaining, "0") << k.name;
            // The message is found in refusal, since the body is left empty for a status whose
            // body is not read.
            EXPECT_NE(result->refusal.find("secondary rate limit"), std::string::npos) << k.name;
        }
    }
}

// The stand-in sends a body at the rate asked; a body that does not arrive within the total
// time-out is told from one cut short.
TEST_F(HttpClientTest, ABodyThatArrivesTooSlowlyIsATimeOutOfItsBody) {
    // 3000 bytes at 10000 bytes a second take a noticeable time but stay within the default
    // time-out. The lower bound of 150 ms lies under the last slice at 200 ms, leaving room for
    // timer jitter while still proving that the body was paced.
    const std::string body(3000, 'x');
    hub_->script_next_answer({{"body", body}, {"bytes_per_second", 10000}});
    const auto start = std::chrono::steady_clock::now();
    auto paced = client().perform(user_request());
    ASSERT_TRUE(paced.has_value());
    EXPECT_EQ(paced->body.view(), body);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(150));  // its last slice at 0.2 s

    ClientSettings quick;
    // 20000 bytes at 1000 bytes a second need about 20 s, far past the 500 ms allowed, so the time
    // runs out during the body and not before the answer begins.
    quick.total_timeout = std::chrono::milliseconds(500);
    hub_->script_next_answer({{"body", std::string(20000, 'x')}, {"bytes_per_second", 1000}});
    auto slow = client(quick).perform(user_request());
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error(), HttpError::BodyTimedOut);
}

TEST_F(HttpClientTest, TheTotalTimeOutBeforeAnyAnswerIsNoResponse) {
    ClientSettings quick;
    quick.total_timeout = std::chrono::milliseconds(300);
    hub_->script_next_answer({{"hold", true}});
    auto result = client(quick).perform(user_request());
    // Comes before the assertions because a failed ASSERT leaves the test at once, and the answer
    // would then still be held.
    hub_->release();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), HttpError::NoResponse);
}

TEST_F(HttpClientTest, NobodyListeningIsNoResponse) {
    // The address is taken while the hub runs, since it carries the hub's port; after stop()
    // nothing listens there.
    std::string url = hub_->base() + "user";
    hub_->stop();
    auto result = client().perform(Request::get(url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), HttpError::NoResponse);
}

TEST_F(HttpClientTest, FetchRunsOnThePoolAndResumesTheCaller) {
    asio::io_context io;
    HttpClient c = client();
    // The outer optional tells whether the coroutine got as far as storing a result, the inner one
    // whether the request succeeded. They are asserted in that order below.
    std::optional<Result> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // A named local lives in the coroutine's frame, so the request stays valid while
            // fetch() is suspended.
            Request r = user_request();
            got = co_await c.fetch(r);
        },
        asio::detached);
    // Runs the coroutine on this thread and returns once no work is left. The lambda captures by
    // reference, which holds because run() ends before c and got leave scope.
    io.run();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->status, 200);
}

TEST(NormalizedBase, KeepsSchemeHostAndPortOnly) {
    struct Case {
        const char* address;
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"https://api.github.com/", "https://api.github.com/"},
        {"https://API.github.com", "https://api.github.com/"},
        {"https://ghe.example:8443/api/v3?x=1#frag", "https://ghe.example:8443/"},
        {"https://github.com:443/", "https://github.com/"},
        {"http://127.0.0.1:9000/prefix/", "http://127.0.0.1:9000/"},
        {"http://[::1]:9000/", "http://[::1]:9000/"},
        {"http://github.com/", std::nullopt},
        {"https:///", std::nullopt},
        {"github.com", std::nullopt},
        {"ftp://github.com/", std::nullopt},
        {"https://user@github.com/", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = normalized_base(c.address);
        EXPECT_EQ(got.has_value(), c.base.has_value()) << c.address;
        if (got && c.base) {
            EXPECT_EQ(*got, *c.base) << c.address;
        }
    }
    // The table tells only that an address is refused; this pins the reason for a plain http
    // address outside loopback.
    EXPECT_EQ(normalized_base("http://github.com/").error(), BaseError::InsecureScheme);
}

// Unlike normalized_base(), this applies no policy on schemes: http and ftp are accepted. The
// scheme is given in lower case, and a missing port is filled in from the scheme, 443, 80 or 21.
TEST(ParseAbsoluteUrl, GivesSchemeHostAndPortOfAbsoluteUrlsOnly) {
    struct Case {
        const char* text;
        std::optional<std::array<std::string, 3>> parts;
    };
    using Parts = std::array<std::string, 3>;
    const Case cases[] = {
        {"https://github.com/login/device", Parts{"https", "github.com", "443"}},
        {"HTTPS://github.com:8443/x?y#z", Parts{"https", "github.com", "8443"}},
        {"http://github.com/login/device", Parts{"http", "github.com", "80"}},
        {"http://127.0.0.1:9000/", Parts{"http", "127.0.0.1", "9000"}},
        {"ftp://files.example/", Parts{"ftp", "files.example", "21"}},
        {"github.com/login/device", std::nullopt},
        {"/login/device", std::nullopt},
        {"https:///", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = parse_absolute_url(c.text);
        // Has to be an ASSERT: the lines below read c.parts on the strength of got alone.
        ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->scheme, (*c.parts)[0]) << c.text;
            EXPECT_EQ(got->host, (*c.parts)[1]) << c.text;
            EXPECT_EQ(got->port, (*c.parts)[2]) << c.text;
        }
    }
    // The length is given because a view made from the literal alone would end at the NUL and hold
    // the valid 19-byte address. With 21 bytes the NUL and the "x" after it are part of the text,
    // and it must be refused.
    EXPECT_FALSE(parse_absolute_url(std::string_view("https://github.com/\0x", 21)).has_value());
}

class HttpsClientTest : public ::testing::Test {
  protected:
    // Whether the client trusts the authority that signed the test server's certificate.
    enum class TestAuthority { Trusted, Untrusted };
    HttpClient client(Schemes schemes, Redirects redirects, BodyStatuses statuses,
                      TestAuthority authority = TestAuthority::Trusted) {
        ClientSettings s;
        s.user_agent = "Kestravon/0.1.0";
        s.schemes = schemes;
        s.redirects = redirects;
        s.body_statuses = statuses;
        // Without a ca_file the client does not know the authority behind the test server's
        // certificate, which is all that Untrusted changes.
        if (authority == TestAuthority::Trusted) {
            s.ca_file = server_.ca_file();
        }
        auto made = HttpClient::create(s, pool_);
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
    // Follows redirects on purpose, so that in the downgrade test the limit to https is what stops
    // the client, not a refusal to follow.
    HttpClient strict() {
        return client(Schemes::HttpsOnly, Redirects::Follow, BodyStatuses::Any2xx);
    }
    // A private file for a download and what ended up in it.
    support::UniqueFd open_file(const char* name) {
        // O_EXCL makes a name used twice in one test fail here, so a file never starts with the
        // bytes of an earlier download.
        support::UniqueFd fd(::open((dir_ / name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        EXPECT_TRUE(fd.valid());
        return fd;
    }

    TempDir dir_;
    // Initialised from dir_, so it must stay declared after it.
    kestravon::testing::UpdateServer server_{dir_ / "server"};
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(1);
};

TEST_F(HttpsClientTest, TrustsOnlyTheGivenAuthorityAndReadsAny2xxBodyWhenAsked) {
    server_.route("/feed", {{"status", 203}, {"body", "hello"}});
    auto any = strict().perform(Request::get(server_.base() + "feed"));
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(any->status, 203);
    EXPECT_EQ(any->body.view(), "hello");

    auto only200 = client(Schemes::HttpsOnly, Redirects::Follow, BodyStatuses::Only200)
                       .perform(Request::get(server_.base() + "feed"));
    // The 203 is still a successful result; only its body is withheld.
    ASSERT_TRUE(only200.has_value());
    EXPECT_TRUE(only200->body.empty());

    auto untrusted = client(Schemes::HttpsOnly, Redirects::Follow, BodyStatuses::Any2xx,
                            TestAuthority::Untrusted)
                         .perform(Request::get(server_.base() + "feed"));
    ASSERT_FALSE(untrusted.has_value());
    // The connection fails while the certificate is checked, before any HTTP status exists, so it
    // counts as no response.
    EXPECT_EQ(untrusted.error(), HttpError::NoResponse);
}

TEST_F(HttpsClientTest, HttpsOnlyRefusesPlainAddressesAlsoAsRedirectTargets) {
    server_.route("/plain", {{"body", "plain"}});
    server_.route("/hop", {{"redirect", server_.base() + "final"}});
    server_.route("/final", {{"body", "reached"}});
    server_.route("/down", {{"redirect", server_.plain_base() + "plain"}});

    auto plain = strict().perform(Request::get(server_.plain_base() + "plain"));
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), HttpError::NoResponse);

    auto followed = strict().perform(Request::get(server_.base() + "hop"));
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body.view(), "reached");

    auto downgraded = strict().perform(Request::get(server_.base() + "down"));
    // Accepts either an error or the redirect itself as the outcome. A 200 is ruled out because it
    // would mean the plain page had been reached.
    EXPECT_FALSE(downgraded.has_value() && downgraded->status == 200);
    support::UniqueFd fd = open_file("down");
    auto download = strict().download(Request::get(server_.base() + "down"), fd.get(),
                                      DownloadLimits{1024, 1, std::chrono::seconds(30)});
    EXPECT_FALSE(download.has_value() && download->status == 200);
    // The plain server never saw a request.
    for (const auto& r : server_.requests()) {
        EXPECT_NE(r["path"], "/plain");
    }
    // Not following is the default.
    auto kept = client(Schemes::HttpsOnly, Redirects::Refuse, BodyStatuses::Any2xx)
                    .perform(Request::get(server_.base() + "hop"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, 302);
}

// The cap is 8192 bytes: a body of exactly that size passes and 8193 fails, whether the size is
// announced or only found while reading. A body of 5000 bytes announced as 6000 fails as cut
// short. A stalled one gives BodyFailed, not the BodyTimedOut that the total time-out gives.
TEST_F(HttpsClientTest, DownloadStreamsToTheFileWithinItsLimits) {
    const std::string body(5000, 'z');
    struct Case {
        const char* name;
        nlohmann::json answer;
        std::optional<HttpError> error;
        std::uint16_t status;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {"whole body", {{"body", body}}, std::nullopt, 200, 5000},
        {"at the cap", {{"body", std::string(8192, 'y')}}, std::nullopt, 200, 8192},
        {"announced over the cap",
         {{"body", body}, {"content_length", 8193}},
         HttpError::BodyFailed,
         0,
         0},
        {"over the cap unannounced",
         {{"body", std::string(8193, 'y')}, {"omit_length", true}},
         HttpError::BodyFailed,
         0,
         0},
        {"cut short",
         {{"body", body}, {"content_length", 6000}, {"omit_length", false}},
         HttpError::BodyFailed,
         0,
         0},
        {"stalled", {{"body", body}, {"stall_after", 10}}, HttpError::BodyFailed, 0, 0},
        {"other status", {{"status", 404}, {"body", body}}, std::nullopt, 404, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new number for each row gives it its own route and its own file, which open_file()
        // requires.
        std::string path = "/archive-" + std::to_string(n++);
        server_.route(path, c.answer);
        // Skips the leading slash: joining an absolute path to dir_ would discard dir_ and name a
        // file in the root directory.
        support::UniqueFd fd = open_file(path.c_str() + 1);
        auto got = strict().download(Request::get(server_.base() + path.substr(1)), fd.get(),
                                     DownloadLimits{8192, 1000, std::chrono::seconds(1)});
        struct stat st {};
        // Measured through the open descriptor and before the branches, since both a finished and
        // a refused download look at the size.
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(got->status, c.status) << c.name;
            EXPECT_EQ(got->bytes, c.bytes) << c.name;
            // For the 404 row this is 0: the error page's body is not written to the file.
            EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.bytes) << c.name;
        }
        // BodyFailed alone would not prove the point, as 5000 bytes sent under an announced 8193
        // would also fail for being short. The empty file shows that the length was refused before
        // any byte was written. The name is made a string because comparing two char pointers
        // would compare addresses.
        if (std::string(c.name) == "announced over the cap") {
            EXPECT_EQ(st.st_size, 0) << "nothing is read past an announced length over the cap";
        }
    }
}

}  // namespace
}  // namespace kestravon::http
