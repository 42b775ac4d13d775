/*
 * Checks how the daemon's token is created, stored, read back and compared. Most tests run
 * load_or_create_token against a store in memory and then look into that store, since what it
 * holds afterwards matters as much as the result; a store that cannot save and a random source
 * that fails cover the error paths. The last test compares a LocalToken directly.
 */
#include "kestravon/daemon/bootstrap.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace kestravon::daemon {
namespace {

class FailingSaveStore final : public CredentialStore {
  public:
    // An optional without a value means that no token is stored yet, which is not an error, so
    // load_or_create_token goes on to create one and reaches save.
    std::expected<std::optional<support::SecretBuffer>, BootstrapError> load() override {
        return std::optional<support::SecretBuffer>();
    }
    std::expected<void, BootstrapError> save(std::string_view) override {
        ++saves;
        return std::unexpected(BootstrapError::CredentialStorageUnavailable);
    }
    int saves = 0;
};

TEST(LoadOrCreateToken, FreshTokensAreDistinctLowerHexAndSaved) {
    MemoryCredentialStore first_store;
    MemoryCredentialStore second_store;
    auto first = load_or_create_token(first_store);
    auto second = load_or_create_token(second_store);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::regex_match(std::string(first->reveal()), std::regex("[0-9a-f]{64}")));
    EXPECT_NE(first->reveal(), second->reveal());
    auto stored = first_store.load();
    ASSERT_TRUE(stored && *stored);
    // The caller's token and the stored one have to be the same, or the next load would give a
    // different token.
    EXPECT_EQ((*stored)->view(), first->reveal());
}

TEST(LoadOrCreateToken, StoredTokenIsTakenUnchanged) {
    MemoryCredentialStore store;
    // Upper-case digits are valid in a stored token though fresh ones are lower case. They are not
    // converted, so the lower-case spelling does not match below.
    const std::string upper = std::string(32, 'A') + std::string(32, '7');
    ASSERT_TRUE(store.save(upper));
    auto token = load_or_create_token(store);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->reveal(), upper);
    EXPECT_TRUE(token->matches(upper));
    EXPECT_FALSE(token->matches(std::string(32, 'a') + std::string(32, '7')));
}

TEST(LoadOrCreateToken, InvalidStoredTokensAreRefusedAndKept) {
    // One digit short, one too many, and two of the right length whose last character is no hex
    // digit; the trailing space is not trimmed away.
    const std::string cases[] = {std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", std::string(63, 'a') + " ", ""};
    for (const auto& stored : cases) {
        MemoryCredentialStore store;
        ASSERT_TRUE(store.save(stored));
        auto token = load_or_create_token(store);
        ASSERT_FALSE(token) << stored;
        EXPECT_EQ(token.error(), BootstrapError::InvalidStoredToken);
        // A bad token is left as it was, not replaced by a fresh one.
        EXPECT_EQ((*store.load())->view(), stored);
    }
}

TEST(LoadOrCreateToken, FailuresReturnNoToken) {
    FailingSaveStore failing;
    auto unsaved = load_or_create_token(failing);
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), BootstrapError::CredentialStorageUnavailable);
    // The save is tried once, and the unsaved token is not handed out.
    EXPECT_EQ(failing.saves, 1);

    MemoryCredentialStore store;
    auto no_randomness =
        load_or_create_token(store, [](std::span<unsigned char>) { return false; });
    ASSERT_FALSE(no_randomness);
    EXPECT_EQ(no_randomness.error(), BootstrapError::RandomnessUnavailable);
    // The random source fails before anything is saved, so the store stays empty.
    EXPECT_FALSE(*store.load());
    EXPECT_STREQ(message(BootstrapError::RandomnessUnavailable),
                 "secure random source is unavailable");
}

TEST(LocalToken, MatchesOnlyTheIdenticalSixtyFourBytes) {
    const std::string held = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    LocalToken token(held);
    // Changing the last and then the first character shows that both ends are compared; index 10
    // holds 'a', so the upper-case variant differs in letter case alone.
    std::string last_differs = held;
    last_differs.back() = '0';
    std::string first_differs = held;
    first_differs.front() = '1';
    std::string upper = held;
    upper[10] = 'A';
    struct Case {
        std::optional<std::string> presented;
        bool matches;
    };
    const Case cases[] = {
        {std::nullopt, false},       {"", false},    {last_differs, false},
        {first_differs, false},      {upper, false}, {held + held, false},
        {held.substr(0, 63), false}, {held, true},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> view;
        if (c.presented) {
            view = *c.presented;
        }
        EXPECT_EQ(token.matches(view), c.matches) << c.presented.value_or("<absent>");
    }
    // A held token of the wrong length matches nothing, not even its own text.
    LocalToken short_held("abc");
    EXPECT_FALSE(short_held.matches(std::string_view("abc")));
}

}  // namespace
}  // namespace kestravon::daemon
