/*
 * Tests BridgeRouter with a production shell context, a fake clipboard, a fake opener and a small
 * dispatcher that records the names it receives. Calls go through the fixture's helpers, which
 * collect the answers, and the tests compare both the answer and what reached the fakes. Together
 * they pin down two stages: a call is first checked against the permissions, and only then passed
 * to a handler or the dispatcher. The last test skips the router and asks the permission tables
 * directly.
 */
#include "kestravon/shell/bridge_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestravon/testing/fake_facilities.h"

namespace kestravon::shell {
namespace {

using bridge::Answer;
using bridge::BridgeAnswer;
using bridge::CommandCall;

// Member order matters: the router receives the context and pointers to the fakes, so those are
// declared first and destroyed last.
class BridgeTest : public ::testing::Test {
  protected:
    BridgeTest()
        : context_(build_shell_context(embedded_web_files(), ShellSettings::production()).value()),
          router_(context_, BridgeFacilities{&clipboard_, &opener_},
                  [this](const CommandCall& call) {
                      // Recorded before the name is checked, so a test can tell a command the
                      // dispatcher turned down from one that never got this far. Returning false
                      // leaves the answer to the router, which reports the command as not found.
                      dispatched_.push_back(call.name);
                      if (call.name != "setup_status") {
                          return false;
                      }
                      // Echoes the arguments, so a test can see that they arrived unchanged.
                      call.answer(nlohmann::json{{"configured", false}, {"args", call.args}});
                      return true;
                  }) {}

    // The answers a call received, in order (the router must give exactly one).
    std::vector<BridgeAnswer> call(std::string name, nlohmann::json args = nlohmann::json::object(),
                                   std::string window = "main",
                                   CallOrigin origin = CallOrigin::Local) {
        std::vector<BridgeAnswer> answers;
        // The callback writes to a local vector by reference, so it relies on the router answering
        // before route returns.
        router_.route(BridgeRequest{std::move(name), std::move(window), origin, std::move(args)},
                      Answer([&](BridgeAnswer answer) { answers.push_back(std::move(answer)); }));
        return answers;
    }

    // Reports a wrong number of answers without stopping the test. With no answer it returns a
    // recognisable error, so the caller's comparison fails cleanly instead of reading an empty
    // vector.
    BridgeAnswer one(std::string name, nlohmann::json args = nlohmann::json::object(),
                     std::string window = "main", CallOrigin origin = CallOrigin::Local) {
        auto answers = call(std::move(name), std::move(args), std::move(window), origin);
        EXPECT_EQ(answers.size(), 1U);
        return answers.empty() ? BridgeAnswer(std::unexpected("no answer")) : answers.front();
    }

    testing::FakeClipboard clipboard_;
    testing::FakeOpener opener_;
    std::vector<std::string> dispatched_;
    ShellContext context_;
    BridgeRouter router_;
};

TEST_F(BridgeTest, TheShellAnswersItsVersionAndName) {
    EXPECT_EQ(one("plugin:app|version"), BridgeAnswer(nlohmann::json("0.3.30")));
    EXPECT_EQ(one("plugin:app|name"), BridgeAnswer(nlohmann::json("Kestravon")));
}

// Each case changes one thing about an acceptable call: the command, the window, the origin or the
// letter case of the plugin name. The last case passes the permission check but has no handler,
// and its different message shows which of the two stages refused it.
TEST_F(BridgeTest, ShellCommandsOutsideTheTablesOrTheMainLocalPageAreRefused) {
    struct Case {
        std::string name;
        std::string window;
        CallOrigin origin;
        std::string failure;
    };
    const Case cases[] = {
        {"plugin:window|set_title", "main", CallOrigin::Local,
         "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:dialog|open", "main", CallOrigin::Local,
         "Command plugin:dialog|open not allowed by ACL"},
        {"plugin:app|version", "other", CallOrigin::Local,
         "Command plugin:app|version not allowed by ACL"},
        {"plugin:app|version", "main", CallOrigin::Remote,
         "Command plugin:app|version not allowed by ACL"},
        {"plugin:App|version", "main", CallOrigin::Local,
         "Command plugin:App|version not allowed by ACL"},
        // Allowed, but this shell has no handler for it.
        {"plugin:window|title", "main", CallOrigin::Local, "Command plugin:window|title not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " from " + c.window);
        EXPECT_EQ(one(c.name, nlohmann::json::object(), c.window, c.origin),
                  BridgeAnswer(std::unexpected(c.failure)));
    }
    // Plugin commands do not fall through to the application's dispatcher, whether they are
    // refused or merely have no handler.
    EXPECT_TRUE(dispatched_.empty());
}

TEST_F(BridgeTest, ApplicationCommandsReachTheDispatcherOnlyFromTheMainLocalPage) {
    EXPECT_EQ(one("setup_status", {{"x", 1}}),
              BridgeAnswer(nlohmann::json{{"configured", false}, {"args", {{"x", 1}}}}));
    // Letter case counts. This name passes the page check and reaches the dispatcher, which turns
    // it down, so it appears in the record below although the call failed.
    EXPECT_EQ(one("Setup_status"), BridgeAnswer(std::unexpected("Command Setup_status not found")));
    EXPECT_EQ(dispatched_, (std::vector<std::string>{"setup_status", "Setup_status"}));
    // Emptied so that the final check speaks only for the two calls below, which must be stopped
    // before the dispatcher.
    dispatched_.clear();
    EXPECT_EQ(one("setup_status", nlohmann::json::object(), "main", CallOrigin::Remote),
              BridgeAnswer(std::unexpected("Command setup_status not allowed by ACL")));
    EXPECT_EQ(one("setup_status", nlohmann::json::object(), "other"),
              BridgeAnswer(std::unexpected("Command setup_status not allowed by ACL")));
    EXPECT_TRUE(dispatched_.empty());
}

TEST_F(BridgeTest, WithoutADispatcherEveryApplicationCommandIsNotFound) {
    // The empty braces make an empty dispatcher function. The router has to notice this and answer
    // by itself, since calling an empty std::function throws.
    const BridgeRouter bare(context_, BridgeFacilities{&clipboard_, &opener_}, {});
    std::vector<BridgeAnswer> answers;
    bare.route(BridgeRequest{"setup_status", "main", CallOrigin::Local, nlohmann::json::object()},
               Answer([&](BridgeAnswer answer) { answers.push_back(std::move(answer)); }));
    // An assertion that stops the test, because the next line reads the first element.
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0], BridgeAnswer(std::unexpected("Command setup_status not found")));
}

TEST_F(BridgeTest, WriteTextReachesTheClipboard) {
    // Non-ASCII text checks that the UTF-8 bytes arrive as sent. A successful write answers with
    // JSON null.
    EXPECT_EQ(one("plugin:clipboard-manager|write_text", {{"text", "提示词"}}),
              BridgeAnswer(nlohmann::json(nullptr)));
    EXPECT_EQ(clipboard_.texts, (std::vector<std::string>{"提示词"}));
    // A missing key and a wrong type get different messages, and the page sees these texts exactly
    // as written here.
    EXPECT_EQ(one("plugin:clipboard-manager|write_text"),
              BridgeAnswer(std::unexpected(
                  "invalid args `text` for command `write_text`: command write_text missing "
                  "required key text")));
    EXPECT_EQ(one("plugin:clipboard-manager|write_text", {{"text", 3}}),
              BridgeAnswer(std::unexpected("invalid args `text` for command `write_text`: "
                                           "invalid type: number, expected a string")));
    // Still the one text from the first call: neither of the two rejected calls wrote to the
    // clipboard.
    EXPECT_EQ(clipboard_.texts.size(), 1U);
}

// Addresses are matched as exact text with no normalising, so a trailing slash, an added query or
// fragment, a default port or capitals in the host each turn an allowed page into a refused one.
// The new-repository page needs owner, name and visibility in that order with nothing after them.
// A repository page is exactly two path segments, so one segment or three are refused.
TEST_F(BridgeTest, TheOpenerOpensOnlyTheFourGitHubPagesAndTheDownloadPageAsSent) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://github.com/login/device", true},
        {"https://github.com/login/device/", false},
        {"https://github.com/login/device?x=1", false},
        {"https://github.com/login/device#top", false},
        {"http://github.com/login/device", false},
        {"https://github.com/Login/Device", true},  // a repository page of that name
        {"https://GitHub.com/login/device", false},
        {"https://github.com:443/login/device", false},
        {"https://github.com/apps/kestravon-sync/installations/new", true},
        {"https://github.com/apps/kestravon-sync/installations/new/", false},
        {"https://github.com/apps/other/installations/new", false},
        {"https://github.com/new?owner=team&name=plans.v2&visibility=private", true},
        {"https://github.com/new?owner=team&name=plans&visibility=private&x=1", false},
        {"https://github.com/new?name=plans&owner=team&visibility=private", false},
        {"https://github.com/new", false},
        {"https://github.com/team/plans", true},
        {"https://github.com/team/plans/", false},
        {"https://github.com/team/plans?tab=readme", false},
        {"https://github.com/team/plans/issues", false},
        {"https://github.com/team", false},
        {"https://github.com.evil.test/team/plans", false},
        {"https://gist.github.com/team/plans", false},
        {"https://example.com/team/plans", false},
        {"mailto:a@example.com", false},
        // The download page, for a run that cannot install an update itself.
        {"https://kestravon.app", true},
        {"https://kestravon.app/", false},
        {"https://kestravon.app/version.json", false},
        {"https://kestravon.app.evil.test", false},
        {"http://kestravon.app", false},
    };
    // Collects the allowed addresses in call order. The comparison after the loop then proves that
    // each was opened once and unchanged, and that no refused address reached the opener.
    std::vector<std::string> opened;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const BridgeAnswer answer = one("plugin:opener|open_url", {{"url", c.url}});
        if (c.allowed) {
            EXPECT_EQ(answer, BridgeAnswer(nlohmann::json(nullptr)));
            opened.push_back(c.url);
        } else {
            EXPECT_EQ(answer, BridgeAnswer(std::unexpected("Not allowed to open url " + c.url)));
        }
    }
    EXPECT_EQ(opener_.urls, opened);
}

// The address itself is allowed in the test above, so the refusal comes from the "with" argument
// alone. The message names the application too.
TEST_F(BridgeTest, AnOpenerRequestNamingAnApplicationIsRefused) {
    EXPECT_EQ(one("plugin:opener|open_url",
                  {{"url", "https://github.com/login/device"}, {"with", "firefox"}}),
              BridgeAnswer(std::unexpected(
                  "Not allowed to open url https://github.com/login/device with firefox")));
    EXPECT_TRUE(opener_.urls.empty());
}

// Permission tables are fixed when a context is built, so each change of settings needs a new
// context before it can be checked.
TEST(BridgeScope, TheScopeFollowsTheConfiguredWebBase) {
    ShellSettings settings = ShellSettings::production();
    // The trailing slash is deliberate: the first check expects the page address with a single
    // slash after the port, so the base and the path must not be joined into a double one.
    settings.github.web_base = "http://127.0.0.1:8123/";
    const ShellContext context = build_shell_context(embedded_web_files(), settings).value();
    EXPECT_TRUE(context.permissions.url_in_scope(1, "http://127.0.0.1:8123/login/device"));
    // The configured base replaces the production host instead of adding to it, and the port is
    // part of the match: 8123 is in scope and 8124 is not.
    EXPECT_FALSE(context.permissions.url_in_scope(1, "https://github.com/login/device"));
    EXPECT_FALSE(context.permissions.url_in_scope(1, "http://127.0.0.1:8124/login/device"));

    // The earlier call received a copy, so settings still holds the changed web base and only the
    // download page differs now. The production download page drops out of scope in the same way.
    settings.download_page = "http://127.0.0.1:8125/downloads";
    const ShellContext other = build_shell_context(embedded_web_files(), settings).value();
    EXPECT_TRUE(other.permissions.url_in_scope(1, "http://127.0.0.1:8125/downloads"));
    EXPECT_FALSE(other.permissions.url_in_scope(1, "https://kestravon.app"));
}

}  // namespace
}  // namespace kestravon::shell
