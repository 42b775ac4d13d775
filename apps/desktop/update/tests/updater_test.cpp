/*
 * Runs the updater from end to end against a local server and an installation of 0.3.30 in a
 * temporary folder. A test sets what the server answers for the feed and for the archive, builds
 * an Updater on the installation, and runs a status check or an install to completion. The results
 * are read from the returned value, from the folders on disk and from the server's list of
 * requests. Failed installs are compared with a snapshot taken at the start, so a fault has to
 * leave the installation exactly as it was.
 */
#include "kestravon/update/updater.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "kestravon/testing/update_server.h"
#include "release_kit.h"

namespace kestravon::update {
namespace {

using kestravon::testing::TempDir;
using kestravon::testing::UpdateServer;
using namespace kestravon::update::testing;

// Runs a coroutine to its end on a private io_context, so that a plain test body can wait for it.
// The result goes through an optional because T may have no default constructor. The lambda's
// references stay valid, as io.run() returns only after the work is done.
template <typename T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
        asio::detached);
    io.run();
    return std::move(*out);
}

// Holds one installation, one data folder, one server and one signing key for a test. Tests
// describe a situation with feed() and publish(), act through updater() or install(), and compare
// with before_.
class UpdaterTest : public ::testing::Test {
  protected:
    // The snapshot comes last because it has to see the finished installation.
    void SetUp() override {
        reset();
        fs::create_directories(data_);
        before_ = snapshot(install_);
    }
    // Back to the installation of 0.3.30 alone.
    void reset() {
        // Clears the whole parent folder, so releases left by an earlier install disappear too.
        // The data folder and the server's routes are kept.
        fs::remove_all(parent_);
        fs::create_directories(parent_);
        install_ = write_installation(parent_, "0.3.30");
    }

    // An updater of the application as it runs from the installation.
    Updater updater(UpdateSettings settings) {
        // The link is read at the time of the call, so after an update this is the new release's
        // folder, as it would be for a restarted application.
        auto made = Updater::create(std::move(settings), linked_folder(install_), data_, pool_);
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
    // Settings for the test server: its certificate authority, the fixture's key, and limits short
    // enough for slow answers to fail quickly. The check gives up after 1.5 seconds, and the
    // download limit is set at 1000 bytes over 1 second.
    UpdateSettings settings() const {
        UpdateSettings s;
        s.feed_address = server_.base() + "updates/latest.json";
        s.public_key = key_.public_key();
        s.current_version = "0.3.30";
        s.ca_file = server_.ca_file();
        s.check_timeout = std::chrono::milliseconds(1500);
        s.low_speed_bytes = 1000;
        s.low_speed_time = std::chrono::seconds(1);
        return s;
    }
    // Replaces the feed's answer. Tests call it again after publish() to offer the same archive
    // with an altered signature.
    void feed(const nlohmann::json& body) {
        server_.route("/updates/latest.json", {{"body", body.dump()}});
    }
    // A feed offering `version` whose archive (built from `entries`) is served at /release.
    // The signature's trusted comment is `comment`, or the one the offer needs.
    void publish(const std::string& version, const nlohmann::json& entries,
                 std::optional<std::string> comment = std::nullopt,
                 SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed,
                 const SigningKey* signer = nullptr) {
        // A new number for each call keeps earlier archives from being overwritten.
        fs::path archive = dir_ / ("release-" + std::to_string(published_++) + ".tar.gz");
        make_archive(archive, entries);
        // For version 0.3.31 this gives "kestravon-desktop 0.3.31" followed by the first platform
        // key. An install compares it with the offer, so a test that passes another comment gets a
        // release that is properly signed but does not match.
        std::string trusted =
            comment.value_or("kestravon-desktop " + version + " " + build_platform_keys()[0]);
        // Without a signer the fixture's own key is used, the one settings() tells the updater to
        // accept. The signature and the archive path are kept so that a test can serve damaged
        // versions of them.
        signature_ = (signer != nullptr ? signer : &key_)->sign(archive, trusted, algorithm);
        server_.serve_file("/release", archive);
        archive_ = archive;
        feed({{"version", version},
              {"platforms",
               {{build_platform_keys()[0],
                 {{"url", server_.base() + "release"}, {"signature", signature_}}}}}});
    }
    std::expected<InstallOutcome, UpdateFailure> install(UpdateSettings s) {
        // The temporary Updater lives until the end of the full expression, which covers the whole
        // run of the coroutine.
        return run(updater(std::move(s)).install_available_update());
    }

    // Declared first because the server, the keys and the paths below are all built from it.
    TempDir dir_;
    UpdateServer server_{dir_ / "server"};
    SigningKey key_{dir_ / "key"};
    fs::path parent_ = dir_ / "opt";
    fs::path install_;
    fs::path data_ = dir_ / "data";
    std::shared_ptr<support::BlockingPool> pool_ = std::make_shared<support::BlockingPool>(1);
    // The untouched installation, seen through the install link. It includes modes and link
    // targets, so a changed permission shows up as well.
    TreeSnapshot before_;
    std::string signature_;
    fs::path archive_;
    int published_ = 0;
};

// Sends one kind of feed answer after another and checks that it leads to an offer, to no offer,
// or to a failed check. A feed that cannot be understood is a failure and not "no update".
TEST_F(UpdaterTest, StatusFollowsTheFeed) {
    const std::string url = "https://example.invalid/a.tar.gz";
    auto entry = [&](const char* key) {
        return nlohmann::json{{key, {{"url", url}, {"signature", "s"}}}};
    };
    // Uses the second platform key, whereas publish() uses the first, so between them the tests
    // show that a feed may name the platform either way.
    auto ours = entry(build_platform_keys()[1].c_str());
    struct Case {
        const char* name;
        nlohmann::json answer;  // a route, or a feed body under "feed"
        // The inner optional is the offered version, and empty means that the check succeeded with
        // nothing newer. For example, the 204 case expects an empty inner value and the 404 case
        // no value at all.
        std::optional<std::optional<std::string>> available;  // nullopt: the check fails
    };
    // The version cases pin this order: 0.3.30-rc.1, then 0.3.30 (also written v0.3.30), then
    // 0.3.30+1, then 0.3.31-beta.1. Only what comes after the running 0.3.30 is offered. The feed
    // without our platform fails although its version is older and it has a url and signature at
    // the top level: once platforms are given, ours has to be among them. The slow answer takes 3
    // seconds against a limit of 1.5.
    const Case cases[] = {
        {"204", {{"status", 204}}, std::optional<std::string>()},
        {"404", {{"status", 404}}, std::nullopt},
        {"too slow", {{"delay_ms", 3000}, {"body", "{}"}}, std::nullopt},
        {"bad JSON", {{"body", "{\"version\":"}}, std::nullopt},
        {"same version with a v",
         {{"feed", {{"version", "v0.3.30"}, {"platforms", ours}}}},
         std::optional<std::string>()},
        {"newer under name",
         {{"feed", {{"name", "0.3.31"}, {"platforms", ours}}}},
         std::optional<std::string>("0.3.31")},
        {"bad pub_date",
         {{"feed", {{"version", "0.3.31"}, {"pub_date", "soon"}, {"platforms", ours}}}},
         std::nullopt},
        {"pre-release of the next patch",
         {{"feed", {{"version", "0.3.31-beta.1"}, {"url", url}, {"signature", "s"}}}},
         std::optional<std::string>("0.3.31-beta.1")},
        {"build metadata breaks the tie",
         {{"feed", {{"version", "0.3.30+1"}, {"url", url}, {"signature", "s"}}}},
         std::optional<std::string>("0.3.30+1")},
        {"pre-release of this version",
         {{"feed", {{"version", "0.3.30-rc.1"}, {"url", url}, {"signature", "s"}}}},
         std::optional<std::string>()},
        {"older, without our platform",
         {{"feed",
           {{"version", "0.1.0"},
            {"url", url},
            {"signature", "s"},
            {"platforms", entry("darwin-x86_64")}}}},
         std::nullopt},
        {"without a signature", {{"feed", {{"version", "0.3.31"}, {"url", url}}}}, std::nullopt},
        {"redirected within https",
         {{"redirect", server_.base() + "elsewhere.json"}},
         std::optional<std::string>("9.0.0")},
        {"redirected to http",
         {{"redirect", server_.plain_base() + "elsewhere.json"}},
         std::nullopt},
    };
    // The version 9.0.0 is in no other answer here, so seeing it proves that the redirect was
    // followed.
    server_.route(
        "/elsewhere.json",
        {{"body", nlohmann::json{{"version", "9.0.0"}, {"url", url}, {"signature", "s"}}.dump()}});
    // One updater serves all the cases while the feed changes under it, so a check has to ask the
    // server again and not reuse an earlier answer.
    Updater u = updater(settings());
    for (const Case& c : cases) {
        // A value under "feed" is turned into the body of a normal answer; anything else is handed
        // to the server as the route itself, with its status, delay or redirect.
        if (c.answer.contains("feed")) {
            feed(c.answer["feed"]);
        } else {
            server_.route("/updates/latest.json", c.answer);
        }
        auto status = run(u.update_status());
        if (!c.available) {
            ASSERT_FALSE(status.has_value()) << c.name;
            EXPECT_EQ(failure_code(status.error()), "update_check_unavailable") << c.name;
            continue;
        }
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(status->current_version, "0.3.30");
        // Compares optionals, so an empty expected value requires that no version is offered.
        EXPECT_EQ(status->available_version, *c.available) << c.name;
    }
    // The first request of the test is the plain feed check. Its headers are a list of name and
    // value pairs, copied into a map for lookup by name.
    auto r = server_.requests().front();
    std::map<std::string, std::string> headers;
    for (const auto& h : r["headers"]) {
        headers[h[0]] = h[1];
    }
    EXPECT_EQ(headers["Accept"], "application/json");
    EXPECT_EQ(headers["User-Agent"], "kestravon-desktop/0.3.30");
}

// Compares the exact JSON text, so the key names, their order and a null for "no update" are all
// fixed. The second status is built by hand to cover an offered version and an installation that
// cannot be updated.
TEST_F(UpdaterTest, StatusAnswersInItsOwnShape) {
    server_.route("/updates/latest.json", {{"status", 204}});
    auto status = run(updater(settings()).update_status());
    ASSERT_TRUE(status.has_value());
    // Running from the installation, it can install.
    EXPECT_EQ(support::json::write_compact(to_json(*status)),
              R"({"currentVersion":"0.3.30","availableVersion":null,"canInstall":true})");
    EXPECT_EQ(support::json::write_compact(to_json(UpdateStatus{"0.3.30", "0.3.31", false})),
              R"({"currentVersion":"0.3.30","availableVersion":"0.3.31","canInstall":false})");
}

// A feed address without TLS is refused when the updater is created, while an unknown install
// folder is accepted there and makes the check fail later.
TEST_F(UpdaterTest, SettingUpRefusesAPlainFeedAndAnUnknownInstallFolder) {
    UpdateSettings plain = settings();
    plain.feed_address = server_.plain_base() + "updates/latest.json";
    EXPECT_FALSE(Updater::create(plain, linked_folder(install_), data_, pool_).has_value());
    EXPECT_TRUE(Updater::create(product_update_settings(), linked_folder(install_), data_, pool_)
                    .has_value());
    EXPECT_EQ(product_update_settings().public_key.size(), 152u);
    // The length alone would also pass a garbled text, so the built-in key has to parse too.
    EXPECT_TRUE(parse_public_key(product_update_settings().public_key).has_value());

    server_.route("/updates/latest.json", {{"status", 204}});
    // The feed answers 204, which is a success elsewhere, so the empty folder path is what makes
    // this check fail. A known folder that is merely not an installation of ours still gets its
    // status, as a later test shows.
    auto unknown = Updater::create(settings(), fs::path(), data_, pool_);
    ASSERT_TRUE(unknown.has_value());
    auto status = run(unknown->update_status());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), UpdateFailure::CheckUnavailable);
}

// Covers the whole successful path for both signature kinds: check, download, verification,
// unpacking, moving the link, and clearing up.
TEST_F(UpdaterTest, InstallsAVerifiedReleaseOfEitherSignatureKind) {
    for (SignatureAlgorithm algorithm :
         {SignatureAlgorithm::Prehashed, SignatureAlgorithm::Legacy}) {
        // The second round needs 0.3.30 back, since the first one left 0.3.31 installed.
        reset();
        // What an install killed while it downloaded or while the helper ran left behind.
        write_file(data_ / ".update-download-0a1b2c3d4e5f", "part of an archive");
        write_file(data_ / ".update-staged-0a1b2c" / "release.tar.gz", "an archive");
        publish("0.3.31", release_entries("0.3.31"), std::nullopt, algorithm);
        auto got = install(settings());
        ASSERT_TRUE(got.has_value()) << static_cast<int>(algorithm);
        EXPECT_EQ(*got, InstallOutcome::Installed);
        // The kit's application is a script that prints its version. Running it through the
        // install link shows both that the link moved and that the file is still executable.
        EXPECT_EQ(sh(quoted(install_ / "kestravon-desktop")).out, "0.3.31\n");
        // Both leftovers are gone, along with whatever this install put there itself. The lock
        // file stays.
        EXPECT_EQ(names_in(data_), std::vector<std::string>{"update.lock"});
        EXPECT_EQ(names_in(parent_), (std::vector<std::string>{"kestravon", "kestravon-0.3.31"}));
    }
    // The archive is requested after the feed, so the download is the last request.
    auto download = server_.requests().back();
    EXPECT_EQ(download["path"], "/release");
    std::map<std::string, std::string> headers;
    for (const auto& h : download["headers"]) {
        headers[h[0]] = h[1];
    }
    EXPECT_EQ(headers["Accept"], "application/octet-stream");

    // Having nothing to install is a success with its own outcome, not a failure.
    server_.route("/updates/latest.json", {{"status", 204}});
    auto none = install(settings());
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, InstallOutcome::NoUpdate);
}

// Each case starts from a release that would install, then spoils the signature, the transfer or
// the content of the archive. Whatever the cause, the caller gets the same failure code and the
// disk shows no trace of the attempt.
TEST_F(UpdaterTest, EveryFaultOfTheDownloadFailsAndLeavesTheInstallationAlone) {
    SigningKey stranger(dir_ / "stranger");
    const std::string key0 = build_platform_keys()[0];
    // Appends one bad entry to a complete release. publish() signs the result with the accepted
    // key, so the signature is good and the refusal has to come from examining the entries.
    auto unsafe = [](nlohmann::json extra) {
        nlohmann::json entries = release_entries("0.3.31");
        entries.push_back(std::move(extra));
        return entries;
    };
    struct Case {
        const char* name;
        // This prepares the server, and adjust then changes the settings of the one install. Both
        // run inside the loop, just before that install.
        std::function<void()> arrange;
        std::function<void(UpdateSettings&)> adjust;
    };
    auto none = [](UpdateSettings&) {};
    auto plain_publish = [&] { publish("0.3.31", release_entries("0.3.31")); };
    const Case cases[] = {
        {"tampered archive",
         [&] {
             // Publishing first restores a good feed and archive, so nothing from the preceding
             // case carries over.
             plain_publish();
             // One byte more than what was signed, while the feed still offers the original
             // signature.
             write_file(dir_ / "tampered", read_file(archive_) + "x");
             server_.serve_file("/release", dir_ / "tampered");
         },
         none},
        {"tampered trusted comment",
         [&] {
             plain_publish();
             // Adds nothing but a space at the end of the comment. The archive is intact, so this
             // fails only because the comment is itself covered by a signature.
             std::string relabelled = with_trusted_comment(
                 dir_.path(), signature_, "kestravon-desktop 0.3.31 " + key0 + " ");
             feed({{"version", "0.3.31"},
                   {"platforms",
                    {{key0, {{"url", server_.base() + "release"}, {"signature", relabelled}}}}}});
         },
         none},
        {"another key",
         [&] {
             publish("0.3.31", release_entries("0.3.31"), std::nullopt,
                     SignatureAlgorithm::Prehashed, &stranger);
         },
         none},
        {"an older release relabelled as newer",
         [&] { publish("0.3.31", release_entries("0.3.29"), "kestravon-desktop 0.3.29 " + key0); },
         none},
        {"another platform",
         [&] {
             // Signed with the accepted key, so the signature holds. The install fails because the
             // platform in the comment is not the one offered; the neighbouring cases do the same
             // with the version and with the form of the comment.
             publish("0.3.31", release_entries("0.3.31"),
                     "kestravon-desktop 0.3.31 darwin-x86_64-app");
         },
         none},
        {"a comment of another form",
         [&] { publish("0.3.31", release_entries("0.3.31"), "0.3.31"); }, none},
        {"download redirected to http",
         [&] {
             // The archive behind the redirect is the right one, so leaving https is the only
             // fault.
             plain_publish();
             server_.serve_file("/plain-release", archive_);
             server_.route("/release", {{"redirect", server_.plain_base() + "plain-release"}});
         },
         none},
        {"download missing",
         [&] {
             plain_publish();
             server_.route("/release", {{"status", 404}});
         },
         none},
        {"oversized", plain_publish, [](UpdateSettings& s) { s.download_cap = 100; }},
        {"oversized, unannounced",
         [&] {
             plain_publish();
             // Without an announced length the cap of 100 bytes cannot be checked up front and has
             // to be applied to the bytes as they arrive.
             server_.serve_file("/release", archive_, {{"omit_length", true}});
         },
         [](UpdateSettings& s) { s.download_cap = 100; }},
        {"stalled",
         [&] {
             plain_publish();
             // The transfer stops early without ending. The low-speed limit in settings() keeps
             // the install from waiting on it forever.
             server_.serve_file("/release", archive_, {{"stall_after", 20}});
         },
         none},
        {"absolute entry",
         [&] {
             publish("0.3.31", unsafe({{"name", "/tmp/x"}, {"data", "x"}}));
         },
         none},
        {"dot-dot entry",
         [&] {
             // The path begins with the top folder's name but steps out of it again, so looking at
             // the first part alone would let it through.
             publish("0.3.31", unsafe({{"name", "app/../x"}, {"data", "x"}}));
         },
         none},
        {"entry outside the top folder",
         [&] {
             publish("0.3.31", unsafe({{"name", "other/x"}, {"data", "x"}}));
         },
         none},
        {"hard link",
         [&] {
             // The target is a file of the release itself, so the entry is refused for being a
             // hard link and not for where it leads.
             publish("0.3.31", unsafe({{"name", "app/h"},
                                       {"type", "hardlink"},
                                       {"target", "app/kestravon-desktop"}}));
         },
         none},
        {"absolute link",
         [&] {
             publish("0.3.31", unsafe({{"name", "app/l"}, {"type", "symlink"}, {"target", "/"}}));
         },
         none},
        {"link leaving the folder",
         [&] {
             publish("0.3.31",
                     unsafe({{"name", "app/l"}, {"type", "symlink"}, {"target", "../../x"}}));
         },
         none},
        {"device",
         [&] {
             publish("0.3.31", unsafe({{"name", "app/d"}, {"type", "char"}}));
         },
         none},
        {"fifo",
         [&] {
             publish("0.3.31", unsafe({{"name", "app/f"}, {"type", "fifo"}}));
         },
         none},
    };
    // There is no reset between cases, because a failed install must leave the starting state for
    // the next one. The assertion ends the loop at the first install that succeeds, as the later
    // comparisons would then mean nothing.
    for (const Case& c : cases) {
        c.arrange();
        UpdateSettings s = settings();
        c.adjust(s);
        auto got = install(s);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(failure_code(got.error()), "update_install_failed") << c.name;
        EXPECT_EQ(snapshot(install_), before_) << c.name;
        // Catches a half-made release folder beside the installation, which the snapshot through
        // the link would not show.
        EXPECT_EQ(names_in(parent_), (std::vector<std::string>{"kestravon", "kestravon-0.3.30"}))
            << c.name;
        // The lock file is the one thing an attempt may leave in the data folder; partial
        // downloads and unpacked files must be gone.
        EXPECT_EQ(names_in(data_), std::vector<std::string>{"update.lock"}) << c.name;
    }
}

// The application kept where it is not in an installation of its own: it still learns of the
// release, and an install fails without downloading or touching anything.
TEST_F(UpdaterTest, OnlyAnInstallationOfOurOwnIsUpdated) {
    // A separate folder, so the fixture's proper installation plays no part in these cases.
    const fs::path place = dir_ / "place";
    struct Case {
        const char* name;
        std::function<fs::path()> lay_out;  // answers the folder the application runs from
    };
    const Case cases[] = {
        {"a folder shared with other files",
         [&] {
             write_release_folder(place / ".local" / "bin", "0.3.30");
             // Without its marker this is just a folder that happens to hold the application next
             // to someone's own file.
             fs::remove(place / ".local" / "bin" / "kestravon-release.json");
             write_file(place / ".local" / "bin" / "notes.txt", "mine");
             return place / ".local" / "bin";
         }},
        {"a release folder with a file added",
         [&] {
             const fs::path link = write_installation(place, "0.3.30");
             // The link and the marker are right here; the single unlisted file is enough to rule
             // the folder out.
             write_file(linked_folder(link) / "notes.txt", "mine");
             return linked_folder(link);
         }},
        {"a release folder that no link names",
         [&] {
             write_release_folder(place / "kestravon-0.3.30", "0.3.30");
             return place / "kestravon-0.3.30";
         }},
        {"a release folder at the install path itself",
         [&] {
             write_release_folder(place / "kestravon", "0.3.30");
             return place / "kestravon";
         }},
    };
    // Published once, since none of the cases may download it or change it.
    publish("0.3.31", release_entries("0.3.31"));
    for (const Case& c : cases) {
        fs::remove_all(place);
        fs::create_directories(place);
        const fs::path runs_from = c.lay_out();
        const TreeSnapshot laid_out = snapshot(place);
        // Remembers how many requests came before this case, so that only the ones it causes are
        // examined below.
        const std::size_t requests = server_.requests().size();
        auto made = Updater::create(settings(), runs_from, data_, pool_);
        ASSERT_TRUE(made.has_value());
        auto status = run(made->update_status());
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(status->available_version, "0.3.31") << c.name;
        // The status says so, for the page to offer the download page instead.
        EXPECT_FALSE(status->can_install) << c.name;

        // The same updater that just reported the new version has to refuse to install it.
        auto got = run(made->install_available_update());
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(failure_code(got.error()), "update_install_failed") << c.name;
        EXPECT_EQ(snapshot(place), laid_out) << c.name;
        for (std::size_t i = requests; i < server_.requests().size(); ++i) {
            EXPECT_NE(server_.requests()[i]["path"], "/release") << c.name;
        }
    }
}

TEST_F(UpdaterTest, ASecondInstallationFailsAtOnce) {
    publish("0.3.31", release_entries("0.3.31"));
    // Held until the end of the test, as a running install would hold it. The lock has to keep out
    // a second holder in the same process too, because the install below runs in this one.
    auto held = InstallLock::acquire(data_);
    ASSERT_TRUE(held.has_value());
    auto got = install(settings());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), UpdateFailure::InstallFailed);
    EXPECT_EQ(snapshot(install_), before_);
    // Asking for the feed is allowed; the archive must not be requested while the lock is taken.
    for (const auto& r : server_.requests()) {
        EXPECT_NE(r["path"], "/release") << "nothing is downloaded while another install runs";
    }
}

}  // namespace
}  // namespace kestravon::update
