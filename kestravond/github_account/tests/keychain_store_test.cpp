/*
 * Checks PlatformGitHubCredentialStore against a FakeKeychain that can be told to fail or to
 * answer with other data. The status table is tested twice, on keychain_result itself and through
 * the store's save, load and clear, so that both agree on what a keychain status means. The other
 * tests cover replacing, reading and deleting the one credential item, and the probe, which
 * writes, reads back and deletes an item of its own. The fake's call log shows which operations
 * ran, in which order and under which names.
 */
#include "kestravon/github_account/keychain_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kestravon/testing/fake_keychain.h"

namespace kestravon::github_account {
namespace {

using kestravon::testing::FakeKeychain;
using Kind = GitHubAccountError::Kind;
using Op = FakeKeychain::Operation;
using Status = KeychainStatus;

// Made anew for each table row or case, so neither scripted failures nor logged calls carry over.
// The store is built from keychain, which therefore has to be declared first.
struct Fixture {
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    PlatformGitHubCredentialStore store{keychain};
};

// Turns a result into a table cell: no value means success, anything else is the kind of error.
std::optional<Kind> outcome(const std::expected<void, GitHubAccountError>& r) {
    return r ? std::nullopt : std::optional(r.error().kind());
}
template <typename T>
std::optional<Kind> outcome(const std::expected<T, GitHubAccountError>& r) {
    return r ? std::nullopt : std::optional(r.error().kind());
}

TEST(KeychainStore, StatusTablePerOperation) {
    struct Row {
        Status status;
        std::optional<Kind> save, load, clear, probe;
    };
    const std::optional<Kind> ok;
    // ItemNotFound is the one status whose meaning depends on the operation: a load needs a
    // sign-in, a clear is already done, and a save or probe reports the storage as unavailable.
    const Row table[] = {
        {Status::Success, ok, ok, ok, ok},
        {Status::ItemNotFound, Kind::StorageUnavailable, Kind::SignInRequired, ok,
         Kind::StorageUnavailable},
        {Status::MissingEntitlement, Kind::StorageEntitlementMissing,
         Kind::StorageEntitlementMissing, Kind::StorageEntitlementMissing,
         Kind::StorageEntitlementMissing},
        {Status::InteractionNotAllowed, Kind::StorageInteractionRequired,
         Kind::StorageInteractionRequired, Kind::StorageInteractionRequired,
         Kind::StorageInteractionRequired},
        {Status::AuthenticationFailed, Kind::StorageAuthenticationFailed,
         Kind::StorageAuthenticationFailed, Kind::StorageAuthenticationFailed,
         Kind::StorageAuthenticationFailed},
        {Status::UserCancelled, Kind::StorageUserCancelled, Kind::StorageUserCancelled,
         Kind::StorageUserCancelled, Kind::StorageUserCancelled},
        {Status::Other, Kind::StorageUnavailable, Kind::StorageUnavailable,
         Kind::StorageUnavailable, Kind::StorageUnavailable},
    };
    for (const Row& row : table) {
        const int n = static_cast<int>(row.status);
        EXPECT_EQ(outcome(keychain_result(KeychainOperation::Save, row.status)), row.save) << n;
        EXPECT_EQ(outcome(keychain_result(KeychainOperation::Load, row.status)), row.load) << n;
        EXPECT_EQ(outcome(keychain_result(KeychainOperation::Clear, row.status)), row.clear) << n;
        EXPECT_EQ(outcome(keychain_result(KeychainOperation::Probe, row.status)), row.probe) << n;

        // The store answers what the table says for what its backend answered.
        if (row.status == Status::Success) {
            continue;
        }
        Fixture f;
        // With an item present, a load or clear would succeed by itself, so the results below come
        // from the scripted status and not from an empty keychain.
        f.keychain->put(kCredentialService, kCredentialAccount, "{}");
        f.keychain->fail_next(Op::AddOrUpdate, row.status);
        EXPECT_EQ(outcome(f.store.save("x")), row.save) << n;
        f.keychain->fail_next(Op::Copy, row.status);
        EXPECT_EQ(outcome(f.store.load()), row.load) << n;
        f.keychain->fail_next(Op::Remove, row.status);
        EXPECT_EQ(outcome(f.store.clear()), row.clear) << n;
    }
}

TEST(KeychainStore, SaveReplacesLoadReadsClearDeletes) {
    Fixture f;
    EXPECT_EQ(outcome(f.store.load()), Kind::SignInRequired);
    EXPECT_EQ(outcome(f.store.clear()), std::nullopt);  // absent counts as cleared
    ASSERT_TRUE(f.store.save("first"));
    ASSERT_TRUE(f.store.save("second"));
    EXPECT_EQ(f.keychain->item_count(), 1u);
    EXPECT_EQ(f.keychain->item(kCredentialService, kCredentialAccount), "second");
    EXPECT_EQ(f.store.load().value().view(), "second");
    ASSERT_TRUE(f.store.clear());
    EXPECT_EQ(f.keychain->item_count(), 0u);
    // The whole log is checked, including the calls made on an empty keychain, since a changed
    // service or account name would leave stored credentials unfindable.
    for (const auto& call : f.keychain->calls()) {
        EXPECT_EQ(call.service, "org.kestravon.github-account");
        EXPECT_EQ(call.account, "active-user");
    }
}

TEST(KeychainStore, AValueThatIsNotUtf8IsAnInvalidCredential) {
    Fixture f;
    // The byte c3 opens a two-byte UTF-8 sequence, but a quotation mark follows it instead of a
    // continuation byte.
    f.keychain->put(kCredentialService, kCredentialAccount, "{\"login\":\"\xc3\"}");
    EXPECT_EQ(outcome(f.store.load()), Kind::StoredCredentialInvalid);
}

TEST(KeychainStore, ProbeWritesReadsBackAndDeletesARandomItem) {
    Fixture f;
    ASSERT_TRUE(f.store.probe());
    EXPECT_EQ(f.keychain->item_count(), 0u);
    auto calls = f.keychain->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].operation, Op::AddOrUpdate);
    EXPECT_EQ(calls[1].operation, Op::Copy);
    EXPECT_EQ(calls[2].operation, Op::Remove);
    for (const auto& call : calls) {
        EXPECT_EQ(call.service, "org.kestravon.credential-storage-probe");
        EXPECT_EQ(call.account, calls[0].account);
    }
    // The name is the 10 characters of the prefix and 16 hexadecimal digits, 26 in all; the digit
    // search below starts at index 10, behind the prefix.
    ASSERT_EQ(calls[0].account.size(), 26u);
    EXPECT_EQ(calls[0].account.substr(0, 10), "preflight-");
    EXPECT_EQ(calls[0].account.find_first_not_of("0123456789abcdef", 10), std::string::npos);

    ASSERT_TRUE(f.store.probe());
    EXPECT_NE(f.keychain->calls()[3].account, calls[0].account);  // a new name every time
}

TEST(KeychainStore, ProbeFailures) {
    struct Case {
        const char* name;
        void (*script)(FakeKeychain&);
        Kind expected;
        std::size_t calls;  // how far the probe went
    };
    // Once the write has succeeded the probe makes all three calls, so the delete is still tried
    // after a bad read; a refused write stops it after one. A failing delete decides the result
    // over whatever the read gave. Unlike in clear, a delete that finds nothing is an error here,
    // since the item was just written.
    const Case cases[] = {
        {"31 bytes read back", [](FakeKeychain& k) { k.answer_next_copy(std::string(31, 'x')); },
         Kind::StorageUnavailable, 3},
        {"33 bytes read back", [](FakeKeychain& k) { k.answer_next_copy(std::string(33, 'x')); },
         Kind::StorageUnavailable, 3},
        {"other 32 bytes", [](FakeKeychain& k) { k.answer_next_copy(std::string(32, 'x')); },
         Kind::StorageUnavailable, 3},
        {"write refused: nothing deleted",
         [](FakeKeychain& k) { k.fail_next(Op::AddOrUpdate, Status::MissingEntitlement); },
         Kind::StorageEntitlementMissing, 1},
        {"read fails: its code after the delete",
         [](FakeKeychain& k) { k.fail_next(Op::Copy, Status::UserCancelled); },
         Kind::StorageUserCancelled, 3},
        {"read finds nothing", [](FakeKeychain& k) { k.fail_next(Op::Copy, Status::ItemNotFound); },
         Kind::StorageUnavailable, 3},
        {"failed delete overrides a failed read",
         [](FakeKeychain& k) {
             k.fail_next(Op::Copy, Status::UserCancelled);
             k.fail_next(Op::Remove, Status::AuthenticationFailed);
         },
         Kind::StorageAuthenticationFailed, 3},
        {"failed delete overrides a good read",
         [](FakeKeychain& k) { k.fail_next(Op::Remove, Status::InteractionNotAllowed); },
         Kind::StorageInteractionRequired, 3},
        {"delete finds nothing",
         [](FakeKeychain& k) { k.fail_next(Op::Remove, Status::ItemNotFound); },
         Kind::StorageUnavailable, 3},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.script(*f.keychain);
        EXPECT_EQ(outcome(f.store.probe()), c.expected) << c.name;
        EXPECT_EQ(f.keychain->calls().size(), c.calls) << c.name;
    }
}

}  // namespace
}  // namespace kestravon::github_account
