/*
 * Tests how the code of a failed sync decides what happens to a project. Errors of the Git engine,
 * the mapped sync and account setup are reduced to a string code; failure_course() sorts that code
 * into a course, and record_sync_failure() writes it with a state and a pause flag into the
 * project's entry in SyncEnablement::snapshot. record_mapped_sync_issue() works from the error
 * itself and changes just the issue of an entry that already exists. The tables check
 * classification and recording against each other, since a code that is retried but not recorded,
 * or retried and paused, would contradict itself. The snapshot is reached through a lock that
 * tests false once poisoned, so its result is checked before use.
 */
#include "kestravon/sync/sync_failure.h"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "kestravon/setup/setup_error.h"
#include "sync_test_support.h"

namespace kestravon::sync {
namespace {

using dev_sync::DevelopmentSyncError;
using dev_sync::DevelopmentSyncErrorKind;
using mapped_sync::MappedSyncError;
using testing::poison;
using testing::project_id;

// Planted in an entry to show whether recording a failure keeps the earlier issue: ordinary codes
// keep it, while sync_remote_only drops it.
const SyncIssueSnapshot kIssue{"a.bin", "files", "项目资料", 9, std::nullopt, std::nullopt};

// Returns a copy, so callers can compare the entry after the lock is gone. A missing entry fails
// the test without ending it and yields a default entry, because the fatal ASSERT macros cannot be
// used in a function that returns a value.
ProjectSyncSnapshot entry_of(SyncEnablement& enablement, const std::string& id) {
    auto state = enablement.snapshot.lock();
    EXPECT_TRUE(state);
    // The lock result comes first in the condition, so a failed lock is never dereferenced.
    if (!state || !(*state)->projects.contains(id)) {
        ADD_FAILURE() << "no entry for " << id;
        return {};
    }
    return (*state)->projects.at(id);
}

// Inserts or overwrites the entry directly, bypassing the recording functions, so a test can start
// from any combination of fields. A failed assertion here leaves this helper but not the calling
// test.
void set_entry(SyncEnablement& enablement, const std::string& id, ProjectSyncSnapshot entry) {
    auto state = enablement.snapshot.lock();
    ASSERT_TRUE(state);
    (*state)->projects[id] = std::move(entry);
}

TEST(SyncFailureCourse, ExactlyTheSixRetriedCodes) {
    for (std::string_view code :
         {"sync_timed_out", "sync_io_failed", "sync_remote_changed", "sync_network_unavailable",
          "sync_git_transport_failed", "sync_remote_response_invalid"}) {
        EXPECT_EQ(failure_course(code), FailureCourse::Retried) << code;
    }
    // The last three strings are near misses of a retried code: a trailing space, upper case and
    // nothing at all. They pin that the match is exact, with no trimming or case folding.
    for (std::string_view code :
         {"sync_in_progress", "sync_unavailable", "sync_failed", "github_provider_unavailable",
          "sync_credential_transport_failed", "sync_timed_out ", "SYNC_TIMED_OUT", ""}) {
        // Checks merely that the code is not retried, because the codes in this list differ in
        // course: sync_in_progress is ignored, sync_unavailable reported and sync_failed paused.
        EXPECT_NE(failure_course(code), FailureCourse::Retried) << code;
    }
}

// The code is all a rebuilt entry and the retries know: kinds that report one code must agree on
// its course.
TEST(SyncFailureCourse, KindsSharingACodeShareItsCourse) {
    // The table may hold one code in several rows, while failure_course() sees the code alone and
    // gives one answer. If two rows with the same code disagreed, at least one of them would fail
    // here, whichever answer the lookup gives.
    for (const CourseOfCode& row : courses_of_codes()) {
        EXPECT_EQ(failure_course(row.code), row.course) << row.code;
    }
    for (std::string_view shared :
         {"sync_io_failed", "sync_in_progress", "github_connection_failed",
          "sync_workspace_state_unsafe", "sync_repository_unsupported"}) {
        // Keeps the loop above meaningful: these codes must really occur in more than one row,
        // otherwise agreement between sharing kinds would hold without being tested.
        EXPECT_GT(std::ranges::count(courses_of_codes(), shared, &CourseOfCode::code), 1) << shared;
    }
}

// The mapped sync's own failures have their codes checked beside MappedSyncError::code(); the
// Git engine's twenty-one pass through it unchanged.
TEST(MappedSyncErrorCode, EveryGitEngineFailureByItsNumber) {
    // Indexed by the engine's variant number.
    const std::string_view codes[] = {
        "sync_git_unavailable",
        "sync_repository_unsupported",
        "sync_repository_unsupported",
        "sync_workspace_state_unsafe",
        "sync_in_progress",
        "sync_unsafe_file",
        "sync_portable_path_unsupported",
        "sync_file_too_large",
        "sync_lfs_unavailable",
        "sync_deletion_unsupported",
        "sync_initial_divergence",
        "sync_repository_unsupported",
        "sync_reauthorization_required",
        "sync_network_unavailable",
        "sync_timed_out",
        "sync_remote_changed",
        "sync_credential_transport_failed",
        "sync_remote_response_invalid",
        "sync_git_transport_failed",
        "sync_git_internal_failed",
        "sync_io_failed",
    };
    // The array takes its length from its initializer, so a dropped or doubled row would compile
    // and shift the rows after it. Fixing the count stops that at compile time.
    static_assert(std::size(codes) == 21);
    // The index is cast straight to the enum, so the table must follow the order of the
    // enumerators. Number 13, for example, has to be the kind that reports
    // sync_network_unavailable; an enumerator inserted before it would shift the later kinds and
    // fail here.
    for (std::size_t number = 0; number < std::size(codes); ++number) {
        const auto kind = static_cast<DevelopmentSyncErrorKind>(number);
        // FileTooLarge is built by its factory because it carries the oversized file; the other
        // kinds in this range are built from the kind alone.
        DevelopmentSyncError error =
            kind == DevelopmentSyncErrorKind::FileTooLarge
                ? DevelopmentSyncError::file_too_large(dev_sync::OversizedFile{"x", {}, 1})
                : DevelopmentSyncError(kind);
        EXPECT_EQ(mapped_sync_error_code(MappedSyncError::Git{error}), codes[number])
            << dev_sync::kind_name(kind);
    }
}

using Course = FailureCourse;

// Indexes the names by the enum's value, so their order must follow the declaration of
// FailureCourse, and a new course needs a name here or the index runs past the array. The result
// is a pointer, which callers must wrap before comparing text.
const char* course_name(Course course) {
    constexpr const char* kNames[] = {"retried", "reported", "paused", "ignored"};
    return kNames[static_cast<int>(course)];
}

// The course as the failure's two readers see it: the retries and the recorded entry.
Course course_of(std::string_view code) {
    // Starting from an empty snapshot means that the entry and its pause flag can come only from
    // this one code.
    SyncEnablement enablement;
    record_sync_failure(enablement, project_id(1), code);
    auto state = enablement.snapshot.lock();
    EXPECT_TRUE(state);
    const auto& projects = (*state)->projects;
    const auto entry = projects.find(project_id(1));
    // Retried and reported failures both leave an unpaused entry, so the entry alone cannot tell
    // them apart and the classification has to be asked as well.
    const bool retried = failure_course(code) == FailureCourse::Retried;
    // No entry is how an ignored code shows itself. For a retried code it is a contradiction,
    // because the failure would be tried again without the status ever showing it.
    if (entry == projects.end()) {
        EXPECT_FALSE(retried) << code << " is retried but never recorded";
        return Course::Ignored;
    }
    if (retried) {
        // Retrying and pausing exclude each other: a paused project is not left to the automatic
        // loop.
        EXPECT_FALSE(entry->second.paused) << code << " is retried and also pauses";
        return Course::Retried;
    }
    // With retrying ruled out, the pause flag decides between the last two courses.
    return entry->second.paused ? Course::Paused : Course::Reported;
}

// Wraps the engine's error in a MappedSyncError before asking for the code, so the wrapper's own
// mapping is tested too. The code is copied into a string because the error is gone once the
// function returns.
std::string engine(DevelopmentSyncErrorKind kind) {
    const DevelopmentSyncError error =
        kind == DevelopmentSyncErrorKind::FileTooLarge
            ? DevelopmentSyncError::file_too_large(dev_sync::OversizedFile{"x", {}, 1})
            : DevelopmentSyncError(kind);
    return std::string(MappedSyncError(MappedSyncError::Git{error}).code());
}

std::string mapped(const MappedSyncError& error) {
    return std::string(error.code());
}

// Takes a SetupError by value, so a bare setup kind or a GitHubAccountError converts at the call
// and its code is read through the same type.
std::string token(setup::SetupError error) {
    return std::string(error.code());
}

std::string account(github_account::GitHubAccountError::Kind kind) {
    using github_account::GitHubAccountError;
    // ProviderRejected needs its factory because it carries a number. The account error then
    // converts to a SetupError, so the code checked is the one setup passes on, not the one read
    // from the account error directly.
    return token(kind == GitHubAccountError::Kind::ProviderRejected
                     ? GitHubAccountError::provider_rejected(502)
                     : GitHubAccountError(kind));
}

TEST(SyncFailureCourse, EveryFailureACycleCanEndWith) {
    using K = DevelopmentSyncErrorKind;
    using A = github_account::GitHubAccountError::Kind;
    using S = setup::SetupError::Kind;
    using store::WorkspaceMappingKind;
    // Owns its text, because most codes in the table are computed from temporary errors and a view
    // could dangle.
    struct Case {
        std::string failure;
        Course course;
    };
    // Most rows name an error, not a code, so a renamed code still has to land on the course
    // expected for its failure. The course can depend on the error's contents: RootUnavailable is
    // reported for shared files and the knowledge base but pauses for the code context.
    const Case cases[] = {
        // The cycle's own refusals.
        {"sync_in_progress", Course::Ignored},
        {"workspace_not_found", Course::Reported},
        {"sync_configuration_invalid", Course::Paused},
        {"sync_not_configured", Course::Paused},
        {"sync_remote_only", Course::Paused},
        {"sync_unavailable", Course::Reported},
        {"sync_failed", Course::Paused},
        {"sync_conflicts_staged", Course::Paused},
        // The Git engine's failures.
        {engine(K::GitUnavailable), Course::Paused},
        {engine(K::RepositoryNameInvalid), Course::Paused},
        {engine(K::RemoteOriginMismatch), Course::Paused},
        {engine(K::WorkspaceStateUnsafe), Course::Paused},
        {engine(K::SyncInProgress), Course::Ignored},
        {engine(K::UnsafeFile), Course::Paused},
        {engine(K::PortablePathUnsupported), Course::Paused},
        {engine(K::FileTooLarge), Course::Paused},
        {engine(K::LfsUnavailable), Course::Paused},
        {engine(K::DeletionUnsupported), Course::Paused},
        {engine(K::InitialDivergence), Course::Paused},
        {engine(K::MainBranchMissing), Course::Paused},
        {engine(K::ReauthorizationRequired), Course::Paused},
        {engine(K::NetworkUnavailable), Course::Retried},
        {engine(K::ProcessTimedOut), Course::Retried},
        {engine(K::RemoteChanged), Course::Retried},
        {engine(K::CredentialTransportFailed), Course::Paused},
        {engine(K::RemoteResponseInvalid), Course::Retried},
        {engine(K::GitTransportFailed), Course::Retried},
        {engine(K::GitInternalFailed), Course::Paused},
        {engine(K::LocalDiskFull), Course::Retried},
        {engine(K::RepositoryMoved), Course::Paused},
        {engine(K::PushRefused), Course::Paused},
        {engine(K::RepositoryReadOnly), Course::Paused},
        {engine(K::RepositoryNotFound), Course::Paused},
        // The mapped sync's own failures.
        {mapped(MappedSyncError::RootUnavailable{WorkspaceMappingKind::SharedFiles}),
         Course::Reported},
        {mapped(MappedSyncError::RootUnavailable{WorkspaceMappingKind::KnowledgeBase}),
         Course::Reported},
        {mapped(MappedSyncError::RootUnavailable{WorkspaceMappingKind::CodeContext}),
         Course::Paused},
        {mapped(MappedSyncError::WorkspaceStateUnsafe{}), Course::Paused},
        {mapped(MappedSyncError::UnsafeFile{}), Course::Paused},
        {mapped(MappedSyncError::FileTooLarge{"f", "x", {}, 1, "项目资料"}), Course::Paused},
        {mapped(MappedSyncError::PortablePathUnsupported{}), Course::Paused},
        {mapped(MappedSyncError::BaselineCorrupt{}), Course::Paused},
        {mapped(MappedSyncError::Io{{EIO, "read"}}), Course::Retried},
        // The access token's failures.
        {token(S::Unavailable), Course::Reported},
        {token(S::GitHubNotConfigured), Course::Reported},
        {token(S::WorkspaceNotConfigured), Course::Reported},
        {token(S::SyncInProgress), Course::Ignored},
        {token(S::CredentialStorageUnavailable), Course::Reported},
        {account(A::EndpointInvalid), Course::Paused},
        {account(A::ProviderUnavailable), Course::Reported},
        {account(A::ProviderRejected), Course::Reported},
        {account(A::ResponseInvalid), Course::Paused},
        {account(A::AccountTooLarge), Course::Reported},
        {account(A::ConnectionNotStarted), Course::Reported},
        {account(A::AuthorizationExpired), Course::Reported},
        {account(A::AuthorizationDenied), Course::Reported},
        {account(A::AuthorizationFailed), Course::Paused},
        {account(A::StorageUnavailable), Course::Reported},
        {account(A::StorageAuthenticationFailed), Course::Paused},
        {account(A::StorageEntitlementMissing), Course::Paused},
        {account(A::StorageInteractionRequired), Course::Paused},
        {account(A::StorageUserCancelled), Course::Paused},
        {account(A::StorageRetryAvailable), Course::Reported},
        {account(A::StorageRetryExpired), Course::Reported},
        {account(A::StorageRetryMissing), Course::Reported},
        {account(A::StoredCredentialInvalid), Course::Paused},
        {account(A::SignInRequired), Course::Paused},
    };
    for (const Case& c : cases) {
        // One side becomes a string_view so that the names are compared as text; two plain char
        // pointers would be compared by address. This check goes through the recorded entry.
        EXPECT_EQ(course_name(course_of(c.failure)), std::string_view(course_name(c.course)))
            << c.failure;
        // Repeats the comparison on the classification alone, so a mismatch tells whether the
        // table of courses or the recording is at fault.
        EXPECT_EQ(course_name(failure_course(c.failure)), std::string_view(course_name(c.course)))
            << c.failure;
    }
}

// The pause flag written must depend on the code alone, not on the flag the entry had before or on
// whether there was an entry.
TEST(RecordSyncFailure, EveryCodeOfACycle) {
    struct Case {
        std::string_view code;
        bool paused;
    };
    // True stands for the paused course. False covers two courses: the first six unpaused rows are
    // the retried codes, the rest are merely reported.
    const Case cases[] = {
        // Failures that retrying on a timer cannot mend pause the project.
        {"credential_missing", true},
        {"github_connection_required", true},
        {"sync_failed", true},
        {"sync_unsafe_file", true},
        {"sync_not_configured", true},
        {"sync_file_too_large", true},
        {"sync_lfs_unavailable", true},
        {"sync_git_unavailable", true},
        {"sync_baseline_corrupt", true},
        {"sync_conflicts_staged", true},
        {"sync_initial_divergence", true},
        {"sync_git_internal_failed", true},
        {"sync_deletion_unsupported", true},
        {"sync_configuration_invalid", true},
        {"sync_workspace_state_unsafe", true},
        {"sync_repository_unsupported", true},
        {"sync_repository_out_of_reach", true},
        {"sync_reauthorization_required", true},
        {"sync_push_refused", true},
        {"sync_repository_read_only", true},
        {"sync_repository_unavailable", true},
        {"sync_code_context_unavailable", true},
        {"sync_portable_path_unsupported", true},
        {"sync_credential_transport_failed", true},
        {"github_connection_failed", true},
        {"credential_storage_interaction_required", true},
        {"credential_storage_user_cancelled", true},
        {"credential_storage_authentication_failed", true},
        {"credential_storage_entitlement_missing", true},
        // Everything else leaves it to the automatic loop.
        {"sync_timed_out", false},
        {"sync_io_failed", false},
        {"sync_remote_changed", false},
        {"sync_network_unavailable", false},
        {"sync_git_transport_failed", false},
        {"sync_remote_response_invalid", false},
        {"sync_unavailable", false},
        {"workspace_not_found", false},
        {"sync_shared_files_unavailable", false},
        {"sync_knowledge_base_unavailable", false},
        {"github_provider_unavailable", false},
        {"github_provider_rejected", false},
        {"github_account_too_large", false},
        {"github_connection_not_started", false},
        {"github_authorization_expired", false},
        {"github_authorization_denied", false},
        {"credential_storage_unavailable", false},
        {"credential_storage_retry_available", false},
        {"credential_storage_retry_expired", false},
        {"credential_storage_retry_missing", false},
    };
    const std::string id = project_id(1);
    for (const Case& c : cases) {
        // Both earlier flags are tried because recording overwrites the flag in either direction:
        // sync_timed_out on a paused project leaves it unpaused, and sync_unsafe_file on a running
        // one pauses it.
        for (bool was_paused : {false, true}) {
            SyncEnablement enablement;
            // The entry starts as Syncing with an issue, so the comparison below shows that the
            // state moves to Attention while the issue survives.
            set_entry(enablement, id,
                      ProjectSyncSnapshot{kIssue, SyncState::Syncing, std::nullopt, was_paused});
            record_sync_failure(enablement, id, c.code);
            EXPECT_EQ(
                entry_of(enablement, id),
                (ProjectSyncSnapshot{kIssue, SyncState::Attention, std::string(c.code), c.paused}))
                << c.code << (was_paused ? " on a paused project" : "");
        }

        // A project without an entry gets one with the same state, code and flag, but with no
        // issue, since there is none to carry over.
        SyncEnablement without_entry;
        record_sync_failure(without_entry, id, c.code);
        EXPECT_EQ(entry_of(without_entry, id),
                  (ProjectSyncSnapshot{std::nullopt, SyncState::Attention, std::string(c.code),
                                       c.paused}))
            << c.code << " creates the entry";
    }
}

TEST(RecordSyncFailure, SyncInProgressIsNeverRecorded) {
    SyncEnablement enablement;
    // Each field differs from what recording an ordinary failure would leave or from its default,
    // so a partial write would show in the comparison at the end.
    const ProjectSyncSnapshot before{kIssue, SyncState::Verified, "sync_timed_out", true};
    set_entry(enablement, project_id(1), before);
    record_sync_failure(enablement, project_id(1), "sync_in_progress");
    // The second project has no entry, which checks that the ignored code does not create one
    // either.
    record_sync_failure(enablement, project_id(2), "sync_in_progress");
    auto state = enablement.snapshot.lock();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->projects.size(), 1u) << "no entry is created";
    EXPECT_EQ((*state)->projects.at(project_id(1)), before);
}

TEST(RecordSyncFailure, RemoteOnlyReplacesTheEntryWhole) {
    SyncEnablement enablement;
    // The hardest entry to overwrite: staged conflicts survive other failures, yet
    // sync_remote_only must remove them together with the issue.
    set_entry(enablement, project_id(1),
              ProjectSyncSnapshot{kIssue, SyncState::Attention, "sync_conflicts_staged", false});
    record_sync_failure(enablement, project_id(1), "sync_remote_only");
    record_sync_failure(enablement, project_id(2), "sync_remote_only");
    // The code stays empty because the RemoteOnly state itself carries the meaning; the project is
    // paused as well. The same entry results whether or not one existed before.
    const ProjectSyncSnapshot remote_only{std::nullopt, SyncState::RemoteOnly, std::nullopt, true};
    EXPECT_EQ(entry_of(enablement, project_id(1)), remote_only);
    EXPECT_EQ(entry_of(enablement, project_id(2)), remote_only);
}

TEST(RecordSyncFailure, StagedConflictsOutrankTheNewFailure) {
    // One code from each recorded course: retried, reported and paused.
    for (std::string_view code :
         {"sync_network_unavailable", "sync_shared_files_unavailable", "sync_unsafe_file"}) {
        SyncEnablement enablement;
        // Verified and unpaused at the start, so both changes are visible. The stored code stays,
        // the state becomes Attention, and the flag follows the staged conflicts, not the new
        // failure: sync_network_unavailable alone would leave the project unpaused.
        set_entry(enablement, project_id(1),
                  ProjectSyncSnapshot{kIssue, SyncState::Verified, "sync_conflicts_staged", false});
        record_sync_failure(enablement, project_id(1), code);
        EXPECT_EQ(
            entry_of(enablement, project_id(1)),
            (ProjectSyncSnapshot{kIssue, SyncState::Attention, "sync_conflicts_staged", true}))
            << code;
    }
}

TEST(RecordSyncFailure, WithoutAProjectNothingIsRecorded) {
    SyncEnablement enablement;
    const ProjectSyncSnapshot before{};
    set_entry(enablement, project_id(1), before);
    record_sync_failure(enablement, std::nullopt, "sync_timed_out");
    // This code replaces entries whole instead of updating them, so the missing project is checked
    // on that path too.
    record_sync_failure(enablement, std::nullopt, "sync_remote_only");
    auto state = enablement.snapshot.lock();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->projects.size(), 1u);
    EXPECT_EQ((*state)->projects.at(project_id(1)), before)
        << "the smallest identifier is not a stand-in for the active project";
}

// A refused path names its file or folder in the status: one of a mapped folder with its
// area, one of the worktree as the repository's, bytes that are no UTF-8 shown replaced.
TEST(RecordMappedSyncIssue, ARefusedPathIsTheIssue) {
    const std::string id = project_id(1);
    SyncEnablement enablement;
    set_entry(enablement, id,
              ProjectSyncSnapshot{std::nullopt, SyncState::Attention, std::nullopt, true});

    // The byte 0xff cannot occur in UTF-8, so the issue must show U+FFFD in its place, encoded as
    // the three bytes ef bf bd. The rest of the path stays as it is.
    record_mapped_sync_issue(
        enablement, id,
        MappedSyncError::PortablePathUnsupported{"docs/a\xff.pdf", "files", "项目资料"});
    EXPECT_EQ(entry_of(enablement, id).issue,
              (SyncIssueSnapshot{"docs/a\xef\xbf\xbd.pdf", "files", "项目资料", 0, std::nullopt,
                                 std::nullopt, "sync_portable_path_unsupported"}));

    // A path refused by the Git engine belongs to no mapped folder, so the folder is empty and the
    // area is the fixed repository label. The new issue replaces the one from the step before.
    record_mapped_sync_issue(enablement, id,
                             MappedSyncError::Git{DevelopmentSyncError::refused_at(
                                 DevelopmentSyncErrorKind::UnsafeFile, "project-files/empty")});
    const auto issue = entry_of(enablement, id).issue;
    EXPECT_EQ(issue, (SyncIssueSnapshot{"project-files/empty", std::nullopt, "GitHub 仓库", 0,
                                        std::nullopt, std::nullopt, "sync_unsafe_file"}));
    ASSERT_TRUE(issue);
    // The refusal carries just a relative path, so the issue has no location on disk to open.
    EXPECT_FALSE(issue->can_reveal());

    // The issue of the previous step is still in the entry here, so this checks that it is
    // removed, not just that none is added.
    record_mapped_sync_issue(enablement, id, MappedSyncError::PortablePathUnsupported{});
    EXPECT_FALSE(entry_of(enablement, id).issue) << "a refusal that names nothing has no issue";
}

TEST(RecordMappedSyncIssue, SizeFailuresSetTheIssueAndOtherFailuresClearIt) {
    const std::string id = project_id(1);
    SyncEnablement enablement;
    // Gives code and flag values that are not the defaults, so the checks after the first call can
    // tell that fields other than the issue were left alone.
    const ProjectSyncSnapshot failing{std::nullopt, SyncState::Attention, "sync_timed_out", true};
    set_entry(enablement, id, failing);

    record_mapped_sync_issue(
        enablement, id,
        MappedSyncError::FileTooLarge{"notes", "大文件.pdf", std::filesystem::path("/k/大文件.pdf"),
                                      7, "项目知识"});
    ProjectSyncSnapshot entry = entry_of(enablement, id);
    ASSERT_TRUE(entry.issue);
    // The error lists the folder before the file name, the issue the other way round: notes and
    // 大文件.pdf swap places. The size 7 and the full path are carried over, and the path is what
    // makes the file revealable.
    EXPECT_EQ(*entry.issue,
              (SyncIssueSnapshot{"大文件.pdf", "notes", "项目知识", 7,
                                 std::filesystem::path("/k/大文件.pdf"), std::nullopt}));
    EXPECT_TRUE(entry.issue->can_reveal());
    EXPECT_EQ(entry.state, failing.state) << "the rest of the entry stays";
    EXPECT_EQ(entry.code, failing.code);
    EXPECT_EQ(entry.paused, failing.paused);

    record_mapped_sync_issue(
        enablement, id,
        MappedSyncError::Git{DevelopmentSyncError::file_too_large(dev_sync::OversizedFile{
            "big/model.bin", std::filesystem::path("/r/big/model.bin"), 8})});
    // The same size failure from the Git engine has no folder and takes the repository label as
    // its area, but keeps its size of 8 and its path.
    EXPECT_EQ(entry_of(enablement, id).issue,
              (SyncIssueSnapshot{"big/model.bin", std::nullopt, "GitHub 仓库", 8,
                                 std::filesystem::path("/r/big/model.bin"), std::nullopt}));

    // A project over the file limit keeps its count, whether a mapped folder alone holds too
    // many or the worktree with the project documents does.
    for (const MappedSyncError& many :
         {MappedSyncError(MappedSyncError::TooManyFiles{10'001}),
          MappedSyncError(MappedSyncError::Git{DevelopmentSyncError::too_many_files(10'001)})}) {
        // Both sources must give the same code and count, so the status does not depend on which
        // side hit the limit. No single file is to blame, hence nothing can be revealed.
        record_mapped_sync_issue(enablement, id, many);
        const auto issue = entry_of(enablement, id).issue;
        ASSERT_TRUE(issue);
        EXPECT_EQ(issue->code(), "sync_too_many_files");
        EXPECT_EQ(issue->file_count, 10'001U);
        EXPECT_FALSE(issue->can_reveal());
        EXPECT_EQ(many.code(), "sync_too_many_files");
    }

    record_mapped_sync_issue(enablement, id, MappedSyncError::Io{{EIO, "read"}});
    EXPECT_FALSE(entry_of(enablement, id).issue) << "an I/O failure clears the issue";

    // Sets an issue again first, because the I/O failure has already cleared it and the next check
    // would otherwise pass without anything being removed.
    record_mapped_sync_issue(enablement, id,
                             MappedSyncError::FileTooLarge{"f", "x", {}, 1, "项目资料"});
    record_mapped_sync_issue(enablement, id,
                             MappedSyncError::Git{DevelopmentSyncErrorKind::NetworkUnavailable});
    EXPECT_FALSE(entry_of(enablement, id).issue) << "so does another Git failure";

    record_mapped_sync_issue(enablement, project_id(2),
                             MappedSyncError::FileTooLarge{"f", "x", {}, 1, "项目资料"});
    // Looks into the map directly, because entry_of() would fail the test for the missing entry
    // that is expected here. Recording an issue differs in this from recording a failure code,
    // which creates the entry.
    auto state = enablement.snapshot.lock();
    ASSERT_TRUE(state);
    EXPECT_FALSE((*state)->projects.contains(project_id(2)))
        << "a project without entry stores nothing";
}

TEST(SyncFailureRecords, PoisonedStateTakesNothing) {
    SyncEnablement enablement;
    // From here on locking gives no access to the state, so the three calls below must return
    // quietly. They cover the ordinary update, the whole replacement and the issue.
    poison(enablement);
    record_sync_failure(enablement, project_id(1), "sync_timed_out");
    record_sync_failure(enablement, project_id(1), "sync_remote_only");
    record_mapped_sync_issue(enablement, project_id(1),
                             MappedSyncError::FileTooLarge{"f", "x", {}, 1, "项目资料"});
    // The recording calls must not clear the poisoning either; the state stays unavailable after
    // them.
    EXPECT_FALSE(enablement.snapshot.lock());
}

}  // namespace
}  // namespace kestravon::sync
