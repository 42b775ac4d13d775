#include "kestravon/sync/sync_failure.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestravon/domain/utf8.h"
#include "kestravon/sync/command_codes.h"

namespace kestravon::sync {

namespace {

using enum FailureCourse;
using dev_sync::DevelopmentSyncErrorKind;
using github_account::GitHubAccountError;
using mapped_sync::MappedSyncError;

// Each course switch below answers nothing only for a number no kind has (and for the one kind
// whose course is another's): the walk over every kind (every_kind) reads the kinds from the
// switches the compiler checks.

std::optional<FailureCourse> engine_course(DevelopmentSyncErrorKind kind) {
    using K = DevelopmentSyncErrorKind;
    switch (kind) {
        case K::SyncInProgress:
            return Ignored;
        case K::ProcessTimedOut:
        case K::LocalDiskFull:
        case K::RemoteChanged:
        case K::NetworkUnavailable:
        case K::GitTransportFailed:
        case K::RemoteResponseInvalid:
            return Retried;
        case K::GitUnavailable:
        case K::RepositoryNameInvalid:
        case K::RemoteOriginMismatch:
        case K::MainBranchMissing:
        case K::RepositoryMoved:
        case K::WorkspaceStateUnsafe:
        case K::UnsafeFile:
        case K::PortablePathUnsupported:
        case K::FileTooLarge:
        case K::LfsUnavailable:
        case K::DeletionUnsupported:
        case K::InitialDivergence:
        case K::ReauthorizationRequired:
        case K::CredentialTransportFailed:
        case K::GitInternalFailed:
        case K::TooManyFiles:
        // The repository refuses on purpose (a rule, archiving, a repository gone or out of
        // reach): the same work tried again meets the same answer until the user or the owner
        // changes something.
        case K::PushRefused:
        case K::RepositoryReadOnly:
        case K::RepositoryNotFound:
            return Paused;
    }
    return std::nullopt;
}

std::optional<FailureCourse> account_course(GitHubAccountError::Kind kind) {
    using K = GitHubAccountError::Kind;
    switch (kind) {
        case K::ProviderUnavailable:
        case K::ProviderRejected:
        case K::AccountTooLarge:
        case K::ConnectionNotStarted:
        case K::AuthorizationExpired:
        case K::AuthorizationDenied:
        case K::StorageUnavailable:
        case K::StorageRetryAvailable:
        case K::StorageRetryExpired:
        case K::StorageRetryMissing:
            return Reported;
        // The signed-out account and a keyring that needs the user: asking again every pass
        // would only prompt the user again and again.
        case K::EndpointInvalid:
        case K::ResponseInvalid:
        case K::AuthorizationFailed:
        case K::StoredCredentialInvalid:
        case K::SignInRequired:
        case K::StorageAuthenticationFailed:
        case K::StorageEntitlementMissing:
        case K::StorageInteractionRequired:
        case K::StorageUserCancelled:
            return Paused;
    }
    return std::nullopt;
}

std::optional<FailureCourse> setup_course(setup::SetupError::Kind kind) {
    using K = setup::SetupError::Kind;
    switch (kind) {
        case K::SyncInProgress:
            return Ignored;
        case K::Unavailable:
        case K::GitHubNotConfigured:
        case K::WorkspaceNotConfigured:
        case K::RepositoryAlreadyConfigured:
        case K::FolderMappingOverlapsProject:
        case K::ProjectLimitReached:
        case K::CredentialStorageUnavailable:
        case K::MappingReconnectFailed:
        case K::RebindStateUnavailable:
            return Reported;
        // The account failure it carries decides (account_course).
        case K::Account:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FailureCourse> root_course(store::WorkspaceMappingKind kind) {
    using K = store::WorkspaceMappingKind;
    switch (kind) {
        case K::SharedFiles:
        case K::KnowledgeBase:
            return Reported;
        // Only a project record of an older layout still names the code context folder.
        case K::CodeContext:
            return Paused;
    }
    return std::nullopt;
}

std::optional<FailureCourse> state_course(SyncStateError failure) {
    switch (failure) {
        case SyncStateError::Unavailable:
            return Reported;
        case SyncStateError::ConfigurationInvalid:
            return Paused;
    }
    return std::nullopt;
}

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

// Every alternative needs its own handler: a new one without a course does not compile.
FailureCourse mapped_course(const MappedSyncError& failure) {
    return std::visit(
        Overloaded{
            [](const MappedSyncError::RootUnavailable& e) { return *root_course(e.kind); },
            [](const MappedSyncError::WorkspaceStateUnsafe&) { return Paused; },
            [](const MappedSyncError::UnsafeFile&) { return Paused; },
            [](const MappedSyncError::FileTooLarge&) { return Paused; },
            [](const MappedSyncError::PortablePathUnsupported&) { return Paused; },
            [](const MappedSyncError::BaselineCorrupt&) { return Paused; },
            [](const MappedSyncError::TooManyFiles&) { return Paused; },
            [](const MappedSyncError::Io&) { return Retried; },
            [](const MappedSyncError::Git& e) { return course_of(e.error); },
        },
        failure.variant());
}

// The codes the cycle answers by itself (command_codes.h) with their courses. Each code of the
// two groups has exactly one row and each row names a code of them, or this does not compile.
constexpr std::array<CourseOfCode, 9> kCycleCourses = {{
    {"sync_in_progress", Ignored},
    {"workspace_not_found", Reported},
    {"sync_unavailable", Reported},
    {"sync_failed", Paused},
    {"sync_remote_only", Paused},
    {"sync_not_configured", Paused},
    {"sync_configuration_invalid", Paused},
    // Only the user can install the App where the repository went.
    {"sync_repository_out_of_reach", Paused},
    {"sync_conflicts_staged", Paused},
}};

template <const auto&... Groups>
constexpr bool names_each_code_once(std::span<const CourseOfCode> rows) {
    auto listed = [](std::string_view code) {
        return (std::ranges::count(Groups, code) + ... + 0) > 0;
    };
    auto rows_of = [&](std::string_view code) {
        return std::ranges::count(rows, code, &CourseOfCode::code);
    };
    const bool every_code_once =
        ((std::ranges::all_of(Groups, [&](std::string_view code) { return rows_of(code) == 1; })) &&
         ...);
    return every_code_once &&
           std::ranges::all_of(rows, [&](const CourseOfCode& row) { return listed(row.code); });
}
static_assert(names_each_code_once<kSyncCycleCodes, kStagedWaitCodes>(kCycleCourses),
              "a code the cycle answers by itself has no course, or two");

// Codes the pausing rule names that no failure of a cycle reports: a missing credential reaches
// the cycle as the account's failure, and the connection a setup command requires is asked for
// before any cycle runs.
constexpr std::array<CourseOfCode, 2> kCodesOfNoKind = {{
    {"credential_missing", Paused},
    {"github_connection_required", Paused},
}};

// Every kind of an enumeration whose underlying type is small, as its course switch knows them.
template <typename Kind, typename Course, typename Code>
void every_kind(std::vector<CourseOfCode>& rows, Course course, Code code) {
    using Number = std::underlying_type_t<Kind>;
    static_assert(sizeof(Number) == 1, "the walk tries every number of the kind");
    for (unsigned number = 0; number <= std::numeric_limits<Number>::max(); ++number) {
        const auto kind = static_cast<Kind>(number);
        if (const std::optional<FailureCourse> found = course(kind)) {
            rows.push_back({code(kind), *found});
        }
    }
}

// One value of every alternative but Git (the engine's kinds are walked on their own), and of
// RootUnavailable one for each mapping kind.
template <std::size_t... Index>
void every_mapped_failure(std::vector<CourseOfCode>& rows, std::index_sequence<Index...>) {
    auto add = [&rows]<typename Alternative>(std::type_identity<Alternative>) {
        if constexpr (std::is_same_v<Alternative, MappedSyncError::RootUnavailable>) {
            every_kind<store::WorkspaceMappingKind>(
                rows, root_course, [](store::WorkspaceMappingKind kind) {
                    return MappedSyncError(MappedSyncError::RootUnavailable{kind}).code();
                });
        } else if constexpr (!std::is_same_v<Alternative, MappedSyncError::Git>) {
            const MappedSyncError failure(Alternative{});
            rows.push_back({failure.code(), mapped_course(failure)});
        }
    };
    (add(std::type_identity<std::variant_alternative_t<Index, MappedSyncError::Variant>>{}), ...);
}

std::vector<CourseOfCode> gather_courses() {
    std::vector<CourseOfCode> rows(kCycleCourses.begin(), kCycleCourses.end());
    rows.insert(rows.end(), kCodesOfNoKind.begin(), kCodesOfNoKind.end());
    every_kind<DevelopmentSyncErrorKind>(rows, engine_course, [](DevelopmentSyncErrorKind kind) {
        return dev_sync::error_code(kind);
    });
    every_kind<GitHubAccountError::Kind>(rows, account_course, [](GitHubAccountError::Kind kind) {
        return GitHubAccountError(kind).code();
    });
    // An Account failure reports the account failure's code, walked above.
    every_kind<setup::SetupError::Kind>(rows, setup_course, [](setup::SetupError::Kind kind) {
        return setup::SetupError(kind).code();
    });
    every_mapped_failure(rows,
                         std::make_index_sequence<std::variant_size_v<MappedSyncError::Variant>>{});
    every_kind<SyncStateError>(rows, state_course,
                               [](SyncStateError failure) { return error_code(failure); });
    return rows;
}

constexpr std::string_view kRepositoryLocation = "GitHub 仓库";

// The file a size failure names, the count of a project over the file limit, or the file or
// folder a refused path names (shown as text whatever its bytes); nothing for every other
// failure.
std::optional<SyncIssueSnapshot> issue_of(const mapped_sync::MappedSyncError& failure) {
    using mapped_sync::MappedSyncError;
    if (const auto* many = failure.get_if<MappedSyncError::TooManyFiles>()) {
        return SyncIssueSnapshot::too_many_files(many->count);
    }
    if (const auto* file = failure.get_if<MappedSyncError::FileTooLarge>()) {
        return SyncIssueSnapshot{
            file->relative_path, file->mapping_id,    std::string(file->location_label),
            file->size,          file->absolute_path, std::nullopt};
    }
    if (const auto* unportable = failure.get_if<MappedSyncError::PortablePathUnsupported>();
        unportable != nullptr && !unportable->path.empty()) {
        std::optional<std::string> mapping;
        if (!unportable->mapping_id.empty()) {
            mapping = unportable->mapping_id;
        }
        return SyncIssueSnapshot{domain::utf8::to_lossy(unportable->path),
                                 std::move(mapping),
                                 std::string(unportable->location_label),
                                 0,
                                 std::nullopt,
                                 std::nullopt,
                                 std::string(failure.code())};
    }
    if (const auto* git = failure.get_if<MappedSyncError::Git>()) {
        if (const auto& file = git->error.oversized()) {
            return SyncIssueSnapshot{
                file->path, std::nullopt,        std::string(kRepositoryLocation),
                file->size, file->absolute_path, std::nullopt};
        }
        if (const auto count = git->error.file_count()) {
            return SyncIssueSnapshot::too_many_files(*count);
        }
        if (const auto& refused = git->error.refused_path()) {
            return SyncIssueSnapshot{domain::utf8::to_lossy(*refused),
                                     std::nullopt,
                                     std::string(kRepositoryLocation),
                                     0,
                                     std::nullopt,
                                     std::nullopt,
                                     std::string(failure.code())};
        }
    }
    return std::nullopt;
}

// What the repository said when it refused the push, or nothing for every other failure.
std::optional<std::string> refusal_of(const mapped_sync::MappedSyncError& failure) {
    const auto* git = failure.get_if<mapped_sync::MappedSyncError::Git>();
    if (git == nullptr || git->error.refusal().empty()) {
        return std::nullopt;
    }
    return git->error.refusal();
}

}  // namespace

FailureCourse course_of(DevelopmentSyncErrorKind kind) {
    return engine_course(kind).value_or(Paused);
}

FailureCourse course_of(const dev_sync::DevelopmentSyncError& failure) {
    return course_of(failure.kind());
}

FailureCourse course_of(GitHubAccountError::Kind kind) {
    return account_course(kind).value_or(Paused);
}

FailureCourse course_of(const GitHubAccountError& failure) {
    return course_of(failure.kind());
}

FailureCourse course_of(const setup::SetupError& failure) {
    if (failure.kind() == setup::SetupError::Kind::Account) {
        return course_of(failure.account());
    }
    return setup_course(failure.kind()).value_or(Reported);
}

FailureCourse course_of(const MappedSyncError& failure) {
    return mapped_course(failure);
}

FailureCourse course_of(SyncStateError failure) {
    return state_course(failure).value_or(Reported);
}

std::span<const CourseOfCode> courses_of_codes() {
    static const std::vector<CourseOfCode> rows = gather_courses();
    return rows;
}

FailureCourse failure_course(std::string_view code) {
    const std::span<const CourseOfCode> rows = courses_of_codes();
    const auto found = std::ranges::find(rows, code, &CourseOfCode::code);
    return found == rows.end() ? Reported : found->course;
}

std::string_view mapped_sync_error_code(mapped_sync::MappedSyncError failure) {
    return failure.code();
}

void record_mapped_sync_issue(SyncEnablement& enablement, std::string_view workspace_id,
                              const mapped_sync::MappedSyncError& failure) {
    std::optional<SyncIssueSnapshot> issue = issue_of(failure);
    std::optional<std::string> refusal = refusal_of(failure);
    auto state = enablement.snapshot.lock();
    if (!state) {
        return;
    }
    auto& projects = (*state)->projects;
    auto entry = projects.find(workspace_id);
    if (entry == projects.end()) {
        return;
    }
    entry->second.issue = std::move(issue);
    auto& refusals = (*state)->refusals;
    if (refusal) {
        refusals.insert_or_assign(std::string(workspace_id), std::move(*refusal));
    } else if (auto found = refusals.find(workspace_id); found != refusals.end()) {
        refusals.erase(found);
    }
}

void record_sync_failure(SyncEnablement& enablement, std::optional<std::string_view> workspace_id,
                         std::string_view code) {
    if (failure_course(code) == FailureCourse::Ignored || !workspace_id) {
        return;
    }
    auto state = enablement.snapshot.lock();
    if (!state) {
        return;
    }
    auto& projects = (*state)->projects;
    if (code == "sync_remote_only") {
        projects.insert_or_assign(std::string(*workspace_id), ProjectSyncSnapshot::remote_only());
        return;
    }
    apply_sync_failure(projects
                           .try_emplace(std::string(*workspace_id),
                                        ProjectSyncSnapshot{std::nullopt, SyncState::Attention,
                                                            std::nullopt, false})
                           .first->second,
                       code);
}

void apply_sync_failure(ProjectSyncSnapshot& entry, std::string_view code) {
    entry.state = SyncState::Attention;
    if (entry.code == kConflictsStagedCode && code != kConflictsStagedCode) {
        entry.paused = true;
        return;
    }
    entry.code = std::string(code);
    entry.paused = failure_course(code) == FailureCourse::Paused;
}

}  // namespace kestravon::sync
