#include "kestravon/sync/sync_failure.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "sync_test_support.h"

namespace kestravon::sync {
namespace {

using dev_sync::DevelopmentSyncError;
using dev_sync::DevelopmentSyncErrorKind;
using mapped_sync::MappedSyncError;
using testing::poison;
using testing::project_id;

const SyncIssueSnapshot kIssue{"a.bin", "files", "项目资料", 9, std::nullopt};

ProjectSyncSnapshot entry_of(SyncEnablement& enablement, const std::string& id) {
    auto state = enablement.snapshot.lock();
    EXPECT_TRUE(state);
    if (!state || !(*state)->projects.contains(id)) {
        ADD_FAILURE() << "no entry for " << id;
        return {};
    }
    return (*state)->projects.at(id);
}

void set_entry(SyncEnablement& enablement, const std::string& id, ProjectSyncSnapshot entry) {
    auto state = enablement.snapshot.lock();
    ASSERT_TRUE(state);
    (*state)->projects[id] = std::move(entry);
}

TEST(TransientSyncError, ExactlyTheSixRetriedCodes) {
    for (std::string_view code :
         {"sync_timed_out", "sync_io_failed", "sync_remote_changed", "sync_network_unavailable",
          "sync_git_transport_failed", "sync_remote_response_invalid"}) {
        EXPECT_TRUE(transient_sync_error(code)) << code;
    }
    for (std::string_view code :
         {"sync_in_progress", "sync_unavailable", "sync_failed", "github_provider_unavailable",
          "sync_credential_transport_failed", "sync_timed_out ", "SYNC_TIMED_OUT", ""}) {
        EXPECT_FALSE(transient_sync_error(code)) << code;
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
    static_assert(std::size(codes) == 21);
    for (std::size_t number = 0; number < std::size(codes); ++number) {
        const auto kind = static_cast<DevelopmentSyncErrorKind>(number);
        DevelopmentSyncError error =
            kind == DevelopmentSyncErrorKind::FileTooLarge
                ? DevelopmentSyncError::file_too_large(dev_sync::OversizedFile{"x", {}, 1})
                : DevelopmentSyncError(kind);
        EXPECT_EQ(mapped_sync_error_code(MappedSyncError::Git{error}), codes[number])
            << dev_sync::kind_name(kind);
    }
}

TEST(RecordSyncFailure, EveryCodeOfACycle) {
    struct Case {
        std::string_view code;
        bool paused;
    };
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
        {"sync_reauthorization_required", true},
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
        for (bool was_paused : {false, true}) {
            SyncEnablement enablement;
            set_entry(enablement, id,
                      ProjectSyncSnapshot{kIssue, SyncState::Syncing, std::nullopt, was_paused});
            record_sync_failure(enablement, id, c.code);
            EXPECT_EQ(
                entry_of(enablement, id),
                (ProjectSyncSnapshot{kIssue, SyncState::Attention, std::string(c.code), c.paused}))
                << c.code << (was_paused ? " on a paused project" : "");
        }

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
    const ProjectSyncSnapshot before{kIssue, SyncState::Verified, "sync_timed_out", true};
    set_entry(enablement, project_id(1), before);
    record_sync_failure(enablement, project_id(1), "sync_in_progress");
    record_sync_failure(enablement, project_id(2), "sync_in_progress");
    auto state = enablement.snapshot.lock();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->projects.size(), 1u) << "no entry is created";
    EXPECT_EQ((*state)->projects.at(project_id(1)), before);
}

TEST(RecordSyncFailure, RemoteOnlyReplacesTheEntryWhole) {
    SyncEnablement enablement;
    set_entry(enablement, project_id(1),
              ProjectSyncSnapshot{kIssue, SyncState::Attention, "sync_conflicts_staged", false});
    record_sync_failure(enablement, project_id(1), "sync_remote_only");
    record_sync_failure(enablement, project_id(2), "sync_remote_only");
    const ProjectSyncSnapshot remote_only{std::nullopt, SyncState::RemoteOnly, std::nullopt, true};
    EXPECT_EQ(entry_of(enablement, project_id(1)), remote_only);
    EXPECT_EQ(entry_of(enablement, project_id(2)), remote_only);
}

TEST(RecordSyncFailure, StagedConflictsOutrankTheNewFailure) {
    for (std::string_view code :
         {"sync_network_unavailable", "sync_shared_files_unavailable", "sync_unsafe_file"}) {
        SyncEnablement enablement;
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
    record_sync_failure(enablement, std::nullopt, "sync_remote_only");
    auto state = enablement.snapshot.lock();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->projects.size(), 1u);
    EXPECT_EQ((*state)->projects.at(project_id(1)), before)
        << "the smallest identifier is not a stand-in for the active project";
}

TEST(RecordMappedSyncIssue, SizeFailuresSetTheIssueAndOtherFailuresClearIt) {
    const std::string id = project_id(1);
    SyncEnablement enablement;
    const ProjectSyncSnapshot failing{std::nullopt, SyncState::Attention, "sync_timed_out", true};
    set_entry(enablement, id, failing);

    record_mapped_sync_issue(
        enablement, id,
        MappedSyncError::FileTooLarge{"notes", "大文件.pdf", std::filesystem::path("/k/大文件.pdf"),
                                      7, "项目知识"});
    ProjectSyncSnapshot entry = entry_of(enablement, id);
    ASSERT_TRUE(entry.issue);
    EXPECT_EQ(*entry.issue, (SyncIssueSnapshot{"大文件.pdf", "notes", "项目知识", 7,
                                               std::filesystem::path("/k/大文件.pdf")}));
    EXPECT_TRUE(entry.issue->can_reveal());
    EXPECT_EQ(entry.state, failing.state) << "the rest of the entry stays";
    EXPECT_EQ(entry.code, failing.code);
    EXPECT_EQ(entry.paused, failing.paused);

    record_mapped_sync_issue(
        enablement, id,
        MappedSyncError::Git{DevelopmentSyncError::file_too_large(dev_sync::OversizedFile{
            "big/model.bin", std::filesystem::path("/r/big/model.bin"), 8})});
    EXPECT_EQ(entry_of(enablement, id).issue,
              (SyncIssueSnapshot{"big/model.bin", std::nullopt, "GitHub 仓库", 8,
                                 std::filesystem::path("/r/big/model.bin")}));

    record_mapped_sync_issue(enablement, id, MappedSyncError::Io{{EIO, "read"}});
    EXPECT_FALSE(entry_of(enablement, id).issue) << "an I/O failure clears the issue";

    record_mapped_sync_issue(enablement, id,
                             MappedSyncError::FileTooLarge{"f", "x", {}, 1, "项目资料"});
    record_mapped_sync_issue(enablement, id,
                             MappedSyncError::Git{DevelopmentSyncErrorKind::NetworkUnavailable});
    EXPECT_FALSE(entry_of(enablement, id).issue) << "so does another Git failure";

    record_mapped_sync_issue(enablement, project_id(2),
                             MappedSyncError::FileTooLarge{"f", "x", {}, 1, "项目资料"});
    auto state = enablement.snapshot.lock();
    ASSERT_TRUE(state);
    EXPECT_FALSE((*state)->projects.contains(project_id(2)))
        << "a project without entry stores nothing";
}

TEST(SyncFailureRecords, PoisonedStateTakesNothing) {
    SyncEnablement enablement;
    poison(enablement);
    record_sync_failure(enablement, project_id(1), "sync_timed_out");
    record_sync_failure(enablement, project_id(1), "sync_remote_only");
    record_mapped_sync_issue(enablement, project_id(1),
                             MappedSyncError::FileTooLarge{"f", "x", {}, 1, "项目资料"});
    EXPECT_FALSE(enablement.snapshot.lock());
}

}  // namespace
}  // namespace kestravon::sync
