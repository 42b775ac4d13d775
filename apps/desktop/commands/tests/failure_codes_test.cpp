// The codes the command table lists against the codes the modules' error types really answer:
// each group of an error type is exactly the image of that type's code() over every value the
// type can hold, so a code renamed, added or dropped in a module fails here until its group
// follows, and with it the page's generated command surface.
#include "failure_codes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "command_table.h"
#include "kestravon/command_result/command_result.h"
#include "kestravon/dev_sync/outcome.h"
#include "kestravon/github_account/account_error.h"
#include "kestravon/github_cloud/cloud_error.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/project_docs/project_docs.h"
#include "kestravon/setup/layout_upgrade.h"
#include "kestravon/setup/setup_error.h"
#include "kestravon/sync/sync_cycle.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/update/updater.h"

namespace kestravon::commands::detail {
namespace {

using Codes = std::set<std::string, std::less<>>;

Codes set_of(std::span<const std::string_view> codes) {
    return {codes.begin(), codes.end()};
}

// Every value of a one-byte enumeration, named or not: a value no case names answers the code
// table's fallback, which a caller can meet too.
template <typename Enum, typename Code>
Codes over_every_byte(Code code) {
    static_assert(std::is_same_v<std::underlying_type_t<Enum>, std::uint8_t>);
    Codes codes;
    for (unsigned value = 0; value <= 0xff; ++value) {
        if (auto answered = code(static_cast<Enum>(value))) {
            codes.emplace(*answered);
        }
    }
    return codes;
}

Codes setup_error_codes() {
    using Kind = setup::SetupError::Kind;
    return over_every_byte<Kind>([](Kind kind) -> std::optional<std::string_view> {
        if (kind == Kind::Account) {
            return std::nullopt;  // the account error's own codes, kAccountErrors
        }
        return setup::SetupError(kind).code();
    });
}

Codes account_error_codes() {
    using github_account::GitHubAccountError;
    Codes codes;
    for (int value = 0; value < GitHubAccountError::kKindCount; ++value) {
        const auto kind = static_cast<GitHubAccountError::Kind>(value);
        codes.emplace(kind == GitHubAccountError::Kind::ProviderRejected
                          ? GitHubAccountError::provider_rejected(403).code()
                          : GitHubAccountError(kind).code());
    }
    return codes;
}

Codes cloud_error_codes() {
    Codes codes;
    for (int value = 0; value < github_cloud::kCloudErrorCount; ++value) {
        codes.emplace(github_cloud::code(static_cast<github_cloud::GitHubCloudError>(value)));
    }
    return codes;
}

// Every alternative but Git, whose codes are the Git engine's (kDevelopmentSyncErrors).
Codes mapped_sync_error_codes() {
    using mapped_sync::MappedSyncError;
    Codes codes;
    auto add = [&codes]<typename Alternative>(std::in_place_type_t<Alternative>) {
        if constexpr (std::is_same_v<Alternative, MappedSyncError::RootUnavailable>) {
            codes.merge(over_every_byte<store::WorkspaceMappingKind>(
                [](store::WorkspaceMappingKind kind) -> std::optional<std::string_view> {
                    return MappedSyncError(MappedSyncError::RootUnavailable{kind}).code();
                }));
        } else if constexpr (!std::is_same_v<Alternative, MappedSyncError::Git>) {
            codes.emplace(MappedSyncError(Alternative{}).code());
        }
    };
    [&add]<std::size_t... I>(std::index_sequence<I...>) {
        (add(std::in_place_type<std::variant_alternative_t<I, MappedSyncError::Variant>>), ...);
    }
    (std::make_index_sequence<std::variant_size_v<MappedSyncError::Variant>>());
    return codes;
}

template <typename Code>
auto always(Code code) {
    return [code](auto value) -> std::optional<std::string_view> { return code(value); };
}

TEST(FailureCodes, EachErrorTypesGroupIsExactlyWhatItsCodeTableAnswers) {
    using project_docs::ProjectDocumentError;
    using update::UpdateFailure;
    const struct {
        const char* type;
        Codes answered;
        std::span<const std::string_view> listed;
    } cases[] = {
        {"SetupError", setup_error_codes(), kSetupErrors},
        {"GitHubAccountError", account_error_codes(), kAccountErrors},
        {"SyncStateError", over_every_byte<sync::SyncStateError>(always([](sync::SyncStateError e) {
             return sync::error_code(e);
         })),
         kSyncStateErrors},
        {"DevelopmentSyncError",
         over_every_byte<dev_sync::DevelopmentSyncErrorKind>(
             always([](dev_sync::DevelopmentSyncErrorKind e) { return dev_sync::error_code(e); })),
         kDevelopmentSyncErrors},
        {"MappedSyncError", mapped_sync_error_codes(), kMappedSyncErrors},
        {"GitHubCloudError", cloud_error_codes(), kCloudErrors},
        {"LayoutUpgradeError",
         over_every_byte<setup::LayoutUpgradeError>(
             always([](setup::LayoutUpgradeError e) { return setup::code(e); })),
         kLayoutUpgradeErrors},
        // Two enumerations without a fixed width: their named kinds.
        {"ProjectDocumentError",
         {std::string(project_docs::code(ProjectDocumentError::Unavailable)),
          std::string(project_docs::code(ProjectDocumentError::Unsafe)),
          std::string(project_docs::code(ProjectDocumentError::Invalid)),
          std::string(project_docs::code(ProjectDocumentError::Empty))},
         kProjectDocumentErrors},
        {"UpdateFailure",
         {std::string(update::failure_code(UpdateFailure::CheckUnavailable)),
          std::string(update::failure_code(UpdateFailure::InstallFailed))},
         kUpdateFailures},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(set_of(c.listed), c.answered);
        EXPECT_EQ(c.listed.size(), set_of(c.listed).size()) << "a code listed twice";
    }
}

// The code a row answers for an internal fault is one of the codes the page is told it answers.
TEST(FailureCodes, EachRowListsTheCodeOfItsInternalFailure) {
    for (const Command& row : commands()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_TRUE(set_of(row.codes).contains(row.failure));
        for (std::string_view code : row.codes) {
            EXPECT_FALSE(code.empty());
            EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos)
                << code;
        }
    }
}

// A body answers a code only through a module's error value (whose group is checked above) or a
// ListedCode of its own group: text of any kind, which no group check sees, does not compile.
template <typename T>
concept AnswerableAsFailure = requires(const T& answer) {
    command_result::failure(answer);
};
static_assert(!AnswerableAsFailure<std::string>);
static_assert(!AnswerableAsFailure<std::string_view>);
static_assert(!AnswerableAsFailure<const char*>);
static_assert(!AnswerableAsFailure<char[12]>);
static_assert(AnswerableAsFailure<setup::SetupError>);               // its code() member
static_assert(AnswerableAsFailure<github_cloud::GitHubCloudError>);  // code() beside it
static_assert(AnswerableAsFailure<sync::SyncStateError>);            // error_code() beside it
static_assert(AnswerableAsFailure<sync::SyncCycleError>);
static_assert(AnswerableAsFailure<command_result::ListedCode<sync::kSyncPreferenceCodes>>);
// Nor is text made into an answer, or into a cycle's failure that is answered, some other way.
static_assert(!std::is_constructible_v<command_result::CommandError, std::string>);
static_assert(!std::is_constructible_v<command_result::CommandError, const char*>);
static_assert(!std::is_constructible_v<sync::SyncCycleError, std::string, std::nullopt_t>);
static_assert(!std::is_constructible_v<sync::SyncCycleError, std::string_view, std::nullopt_t>);
static_assert(!std::is_constructible_v<sync::SyncCycleError, const char*, std::nullopt_t>);
static_assert(std::is_constructible_v<sync::SyncCycleError, setup::SetupError, std::nullopt_t>);

TEST(FailureCodes, AModuleErrorIsAnsweredWithItsOwnTablesCode) {
    EXPECT_EQ(
        command_result::failure(github_cloud::GitHubCloudError::CloudPreviewTooLarge).error().code,
        github_cloud::code(github_cloud::GitHubCloudError::CloudPreviewTooLarge));
    EXPECT_EQ(command_result::failure(sync::SyncStateError::Unavailable).error().code,
              sync::error_code(sync::SyncStateError::Unavailable));
    EXPECT_EQ(
        command_result::failure(
            sync::SyncCycleError(command_result::ListedCode<sync::kSyncCycleCodes>("sync_failed"),
                                 std::nullopt))
            .error()
            .code,
        "sync_failed");
    const command_result::ListedCode<sync::kSyncPreferenceCodes> listed =
        "sync_preference_unavailable";
    EXPECT_EQ(command_result::failure(listed).error().code, "sync_preference_unavailable");
}

}  // namespace
}  // namespace kestravon::commands::detail
