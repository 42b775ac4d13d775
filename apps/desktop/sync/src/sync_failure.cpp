#include "kestravon/sync/sync_failure.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "kestravon/domain/utf8.h"

namespace kestravon::sync {

namespace {

struct CourseOfCode {
    std::string_view code;
    FailureCourse course;
};

constexpr std::array<CourseOfCode, 38> kCourses = {{
    {"sync_in_progress", FailureCourse::Ignored},

    {"sync_timed_out", FailureCourse::Retried},
    {"sync_io_failed", FailureCourse::Retried},
    {"sync_remote_changed", FailureCourse::Retried},
    {"sync_network_unavailable", FailureCourse::Retried},
    {"sync_git_transport_failed", FailureCourse::Retried},
    {"sync_remote_response_invalid", FailureCourse::Retried},

    {"credential_missing", FailureCourse::Paused},
    {"github_connection_required", FailureCourse::Paused},
    {"sync_failed", FailureCourse::Paused},
    {"sync_unsafe_file", FailureCourse::Paused},
    {"sync_too_many_files", FailureCourse::Paused},
    {"sync_not_configured", FailureCourse::Paused},
    {"sync_file_too_large", FailureCourse::Paused},
    {"sync_lfs_unavailable", FailureCourse::Paused},
    {"sync_git_unavailable", FailureCourse::Paused},
    {"sync_baseline_corrupt", FailureCourse::Paused},
    {"sync_conflicts_staged", FailureCourse::Paused},
    {"sync_initial_divergence", FailureCourse::Paused},
    {"sync_git_internal_failed", FailureCourse::Paused},
    {"sync_deletion_unsupported", FailureCourse::Paused},
    {"sync_configuration_invalid", FailureCourse::Paused},
    {"sync_workspace_state_unsafe", FailureCourse::Paused},
    {"sync_repository_unsupported", FailureCourse::Paused},
    // Only the user can install the App where the repository went.
    {"sync_repository_out_of_reach", FailureCourse::Paused},
    {"sync_reauthorization_required", FailureCourse::Paused},
    {"sync_code_context_unavailable", FailureCourse::Paused},
    {"sync_portable_path_unsupported", FailureCourse::Paused},
    {"sync_credential_transport_failed", FailureCourse::Paused},
    {"sync_remote_only", FailureCourse::Paused},
    // The repository refuses on purpose (a rule, archiving, a repository gone or out of reach):
    // the same work tried again meets the same answer until the user or the owner changes
    // something.
    {"sync_push_refused", FailureCourse::Paused},
    {"sync_repository_read_only", FailureCourse::Paused},
    {"sync_repository_unavailable", FailureCourse::Paused},
    // The signed-out account and a keyring that needs the user: asking again every pass would
    // only prompt the user again and again.
    {"github_connection_failed", FailureCourse::Paused},
    {"credential_storage_interaction_required", FailureCourse::Paused},
    {"credential_storage_user_cancelled", FailureCourse::Paused},
    {"credential_storage_authentication_failed", FailureCourse::Paused},
    {"credential_storage_entitlement_missing", FailureCourse::Paused},
}};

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

FailureCourse failure_course(std::string_view code) {
    const auto* found = std::ranges::find(kCourses, code, &CourseOfCode::code);
    return found == kCourses.end() ? FailureCourse::Reported : found->course;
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
