// Runs under test-support/keyring/run-with-keyring: a private D-Bus session with an unlocked
// gnome-keyring and a temporary HOME (the NoSecretService cases run on a bus without one).
#include "kestravon/github_account/secret_service_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestravon/github_account/connector.h"
#include "kestravon/github_account/keychain_store.h"
#include "kestravon/support/entropy.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::github_account {
namespace {

namespace fs = std::filesystem;
using Kind = GitHubAccountError::Kind;

std::optional<Kind> outcome(const std::expected<void, GitHubAccountError>& r) {
    return r ? std::nullopt : std::optional(r.error().kind());
}

TEST(SecretServiceStore, SavesReplacesLoadsClearsAndProbes) {
    PlatformGitHubCredentialStore store(make_secret_service_backend());
    // The tests share the session's real keyring, so an item left by another one is removed first.
    ASSERT_TRUE(store.clear());
    EXPECT_EQ(store.load().error(), Kind::SignInRequired);

    ASSERT_TRUE(store.save(R"({"version":1,"login":"octo","access_token":"first"})"));
    ASSERT_TRUE(store.save(R"({"version":1,"login":"octo","access_token":"second"})"));
    EXPECT_EQ(store.load().value().view(),
              R"({"version":1,"login":"octo","access_token":"second"})");

    ASSERT_TRUE(store.clear());
    EXPECT_EQ(store.load().error(), Kind::SignInRequired);
    EXPECT_TRUE(store.clear());  // an absent item counts as cleared

    EXPECT_EQ(outcome(store.probe()), std::nullopt);
    EXPECT_EQ(outcome(store.probe()), std::nullopt);
}

TEST(SecretServiceStore, BytesRoundTripExactlyAndItemsAreKeptApart) {
    auto backend = make_secret_service_backend();
    std::string bytes(32, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first byte is 0 and the fifth is 4 * 37 = 148, so storage that stops at a NUL or
        // insists on UTF-8 text would fail this round trip.
        bytes[i] = static_cast<char>(i * 37);  // NUL and high bytes included
    }
    ASSERT_EQ(backend->add_or_update("org.kestravon.test", "one", bytes), KeychainStatus::Success);
    // Same service, other account: removing one must leave two in place, so the account has to
    // take part in the look-up.
    ASSERT_EQ(backend->add_or_update("org.kestravon.test", "two", "other"),
              KeychainStatus::Success);
    support::SecretBuffer read;
    ASSERT_EQ(backend->copy("org.kestravon.test", "one", read), KeychainStatus::Success);
    EXPECT_EQ(read.view(), bytes);
    EXPECT_EQ(backend->remove("org.kestravon.test", "one"), KeychainStatus::Success);
    EXPECT_EQ(backend->remove("org.kestravon.test", "one"), KeychainStatus::ItemNotFound);
    support::SecretBuffer gone;
    EXPECT_EQ(backend->copy("org.kestravon.test", "one", gone), KeychainStatus::ItemNotFound);
    support::SecretBuffer kept;
    EXPECT_EQ(backend->copy("org.kestravon.test", "two", kept), KeychainStatus::Success);
    EXPECT_EQ(kept.view(), "other");
    EXPECT_EQ(backend->remove("org.kestravon.test", "two"), KeychainStatus::Success);
}

// Locks the default collection the way the keyring's own lock does.
void lock_default_collection() {
    GError* error = nullptr;
    // Gives a reference this function owns, as does the collection call below; both are released
    // at the end.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    // The list only points at the collection, so freeing it leaves the collection to its own
    // unref.
    GList* objects = g_list_append(nullptr, collection);
    EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
    EXPECT_EQ(error, nullptr);
    EXPECT_NE(secret_collection_get_locked(collection), FALSE);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
}

// Runs in a keyring session of its own: nothing here can unlock the keyring again. The unlock
// prompt a look-up asks for cannot be shown in this session, which ends it as a dismissed one.
TEST(LockedKeyring, AnswersThatTheKeyringNeedsItsUserNotASignIn) {
    PlatformGitHubCredentialStore store(make_secret_service_backend());
    // Saved while the keyring is open, so the item exists and the failing load is due to the lock.
    ASSERT_TRUE(store.save(R"({"version":1,"login":"octo","access_token":"kept"})"));
    lock_default_collection();

    auto loaded = store.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), Kind::StorageInteractionRequired);
    EXPECT_EQ(loaded.error().code(), "credential_storage_interaction_required");
    // Clear does not count as done here, unlike with an absent item: a locked keyring cannot tell
    // whether the item is there.
    EXPECT_EQ(outcome(store.clear()), Kind::StorageInteractionRequired);
    EXPECT_EQ(outcome(store.save("{}")), Kind::StorageInteractionRequired);
    EXPECT_EQ(outcome(store.probe()), Kind::StorageInteractionRequired);
    // An item that is not there at all, in a locked keyring, may be hidden by the lock.
    auto backend = make_secret_service_backend();
    // ItemNotFound would become SignInRequired in the store and send the user to a needless
    // sign-in, so the lock is reported instead.
    support::SecretBuffer none;
    EXPECT_EQ(backend->copy("org.kestravon.test", "absent", none),
              KeychainStatus::InteractionNotAllowed);
}

TEST(NoSecretService, EveryOperationIsStorageUnavailable) {
    PlatformGitHubCredentialStore store(make_secret_service_backend());
    EXPECT_EQ(outcome(store.save("{}")), Kind::StorageUnavailable);
    EXPECT_EQ(store.load().error(), Kind::StorageUnavailable);
    // Without a service even clear fails, as an unreachable store gives no proof that the item is
    // absent.
    EXPECT_EQ(outcome(store.clear()), Kind::StorageUnavailable);
    EXPECT_EQ(outcome(store.probe()), Kind::StorageUnavailable);
}

// Captures what this process writes to its standard output and error.
class OutputCapture {
  public:
    // Points descriptors 1 and 2 at the file, so writes that bypass stdio are caught as well as
    // those of the C and C++ streams. The copies made by dup2 lack O_CLOEXEC, so a child process
    // started meanwhile writes there too.
    explicit OutputCapture(const fs::path& file) : file_(file) {
        // Text buffered so far belongs to the old output and would otherwise end up in the file.
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Puts the output back when a test leaves before calling finish; after finish it does nothing,
    // since restore has reset the saved descriptors to -1.
    ~OutputCapture() { restore(); }
    // A copy would hold the same saved descriptors and close them a second time.
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    std::string finish() {
        // Restoring first flushes the last buffered text into the file before it is read.
        restore();
        return kestravon::testing::read_file(file_);
    }

  private:
    void restore() {
        if (saved_out_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(saved_out_, 1);
            ::dup2(saved_err_, 2);
            ::close(saved_out_);
            ::close(saved_err_);
            saved_out_ = saved_err_ = -1;
        }
    }
    fs::path file_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

std::string read_whole(const fs::path& path) {
    // Reads to the end instead of asking for a size, since files under /proc report a size of 0. A
    // file that cannot be opened gives an empty string, as when a process has ended or belongs to
    // another user.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every place a token must never reach: the arguments and environments of all processes, and
// the files under `roots` except those under `except`.
std::vector<std::string> places_holding(const std::vector<std::string>& secrets,
                                        const std::vector<fs::path>& roots,
                                        const std::vector<fs::path>& except) {
    std::vector<std::string> found;
    auto check = [&](const std::string& where, const std::string& content) {
        for (const std::string& s : secrets) {
            if (content.find(s) != std::string::npos) {
                found.push_back(where);
            }
        }
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // Both files separate their entries with NUL bytes, which a std::string carries along, so
        // the search goes on past the first entry.
        check(entry.path() / "cmdline", read_whole(entry.path() / "cmdline"));
        check(entry.path() / "environ", read_whole(entry.path() / "environ"));
    }
    for (const fs::path& root : roots) {
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            bool skipped = false;
            for (const fs::path& e : except) {
                if (it->path() == e) {
                    skipped = true;
                }
            }
            if (skipped) {
                // The continue alone would skip just this entry; without this call the walk would
                // still go down into an excluded directory.
                it.disable_recursion_pending();
                continue;
            }
            // is_regular_file follows links, hence the second test. Sockets and pipes, which a
            // runtime directory may hold, are left out because reading a pipe could block.
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
                check(it->path(), read_whole(it->path()));
            }
        }
    }
    return found;
}

TEST(Sentinel, TokensReachNoArgumentEnvironmentOutputOrFileOutsideTheKeyring) {
    // The random part ties the tokens to this run, so a hit cannot be left over from an earlier
    // one.
    const std::string access = "gho_sentinel" + support::entropy::hex_id(12).value();
    const std::string refresh = "ghr_sentinel" + support::entropy::hex_id(12).value();
    kestravon::testing::TempDir dir;
    kestravon::testing::FakeHub hub(dir / "hub");
    hub.write_account(
        {{"client_id", "Iv1.kestravon-test"},
         {"user", {{"login", "octo"}, {"avatar_url", "https://a/o"}}},
         {"access_tokens", {access}},
         {"refresh_tokens", {refresh}},
         {"installations", {{{"id", 3}, {"repositories", nlohmann::json::array()}}}}});
    hub.create_repository("octo/notes");

    const std::uint64_t now = 1'800'000'000;
    auto pool = std::make_shared<support::BlockingPool>(2);
    auto clock = std::make_shared<support::ManualClock>(
        support::Clock::Unix::time_point(std::chrono::seconds(now)));
    auto store = std::make_shared<PlatformGitHubCredentialStore>(make_secret_service_backend());
    auto connector = GitHubAccountConnector::create("Iv1.kestravon-test", hub.base(), hub.base(),
                                                    store, {pool, clock})
                         .value();
    StoredCredential credential;
    credential.login = "octo";
    credential.access_token = support::SecretBuffer(access);
    credential.refresh_token = support::SecretBuffer(refresh);
    // With 60 seconds of life left, validated_access_token does not hand this token out: it
    // refreshes, and issued then differs from access.
    credential.access_token_expires_at_unix = now + 60;

    OutputCapture capture(dir / "output");
    asio::io_context io;
    std::string issued;
    std::vector<std::string> leaks;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto saved = co_await connector->store_credential(credential);
            EXPECT_TRUE(saved.has_value());
            auto token = co_await connector->validated_access_token();  // refreshes first
            EXPECT_TRUE(token.has_value());
            if (!token) {
                co_return;
            }
            issued = std::string(token->text());
            auto listing = co_await connector->load_account(token->text());
            EXPECT_TRUE(listing.has_value());
            // While fakehub and the keyring still run.
            leaks = places_holding({access, refresh, issued}, {}, {});
        },
        [](std::exception_ptr e) {
            // co_spawn hands an exception of the coroutine to this handler; thrown again, it
            // leaves io.run() and fails the test.
            if (e) {
                std::rethrow_exception(e);
            }
        });
    io.run();
    // Output is put back before the checks, so that their failure messages reach the real output
    // and not the file.
    const std::string output = capture.finish();
    ASSERT_FALSE(issued.empty());
    EXPECT_NE(issued, access);
    const std::string new_refresh = hub.account()["refresh_tokens"][0];

    const std::vector<std::string> secrets = {access, refresh, issued, new_refresh};
    for (const std::string& s : secrets) {
        EXPECT_EQ(output.find(s), std::string::npos);
    }
    // The message is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    // Both variables have to be set, since a path cannot be built from a null pointer.
    const fs::path home = std::getenv("HOME");
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    // fakehub is GitHub's side: its account file and request log hold the tokens by design
    // (which also shows that the search finds them where they are).
    EXPECT_FALSE(places_holding(secrets, {hub.root()}, {}).empty());
    // Two places are left out: the keyring's own directory, where the tokens belong, and the
    // hub's. The captured output lies in dir and is searched here as well.
    auto files = places_holding(secrets, {home, runtime, dir.path()},
                                {home / ".local/share/keyrings", hub.root()});
    EXPECT_TRUE(files.empty()) << files.front();
    // The credential is in the keyring, and it is the refreshed one.
    auto stored = parse_stored_credential(store->load().value().view()).value();
    EXPECT_EQ(stored.access_token.view(), issued);
    EXPECT_TRUE(store->clear());
}

}  // namespace
}  // namespace kestravon::github_account
