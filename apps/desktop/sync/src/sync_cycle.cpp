#include "kestravon/sync/sync_cycle.h"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/data_root/project_folder.h"
#include "kestravon/dev_sync/sync.h"
#include "kestravon/github_cloud/browser.h"
#include "kestravon/mapped_sync/errors.h"
#include "kestravon/setup/layout_upgrade.h"
#include "kestravon/setup/setup_error.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/support/try.h"
#include "kestravon/sync/command_codes.h"
#include "kestravon/sync/sync_failure.h"

namespace kestravon::sync {

namespace {

using mapped_sync::MappedSyncOutcome;
using mapped_sync::MappedSyncResult;

using command_result::ListedCode;

constexpr ListedCode<kSyncCycleCodes> kInProgress = "sync_in_progress";

// A failure of an error type below the cycle, by the code it reports.
template <typename Failure>
std::unexpected<SyncCycleError> passed_on_failure(const Failure& failure,
                                                  std::optional<std::string> workspace_id) {
    return std::unexpected(SyncCycleError(failure, std::move(workspace_id)));
}

// A failure the cycle tells by itself.
std::unexpected<SyncCycleError> cycle_failure(ListedCode<kSyncCycleCodes> code,
                                              std::optional<std::string> workspace_id) {
    return std::unexpected(SyncCycleError(code, std::move(workspace_id)));
}

void clear_progress(SyncEnablement& enablement) {
    if (auto state = enablement.snapshot.lock()) {
        (*state)->progress.reset();
    }
}

// The project of an attempt: the one named, else the active one. Read under the gate.
std::expected<store::WorkspaceConfig, SyncCycleError> find_project(
    const SyncContext& context, const std::optional<std::string>& workspace) {
    const store::ProjectRegistryStore registry(context.data_root(), context.setup->settings());
    if (workspace) {
        auto loaded = registry.load_workspace(*workspace);
        if (!loaded) {
            return cycle_failure("workspace_not_found", workspace);
        }
        return std::move(*loaded);
    }
    auto active = registry.active_workspace();
    if (!active) {
        return cycle_failure("sync_configuration_invalid", std::nullopt);
    }
    if (!*active) {
        return cycle_failure("sync_not_configured", std::nullopt);
    }
    return std::move(**active);
}

// The blocking part of an attempt. Under the gate no layout upgrade runs, so a copy of one in
// the project's folder is what a killed upgrade left.
mapped_sync::MappedSyncResultOf<MappedSyncResult> run_mapped_sync_task(
    const SyncContext& context, const std::filesystem::path& data_root,
    const store::WorkspaceConfig& record, const support::SecretBuffer& access_token,
    AcceptOneSided accept) {
    setup::remove_layout_leftovers(data_root::ProjectFolder(data_root, record.workspace_id).path());
    return context.mapped_sync(data_root, record, access_token, context.mapped_sync_settings,
                               accept);
}

// A success in the status entry and the feed; the journal follows the feed, and a failed save
// leaves the cycle's success standing.
SyncCycleResult record_success(const SyncContext& context, const ProjectStatusEntry& entry,
                               MappedSyncResult result) {
    auto journal = result.outcome == MappedSyncOutcome::IncomingStaged
                       ? entry.staged(result, *context.clock)
                       : entry.verified(result, *context.clock);
    if (!journal) {
        return passed_on_failure(journal.error(), entry.workspace_id());
    }
    if (*journal) {
        static_cast<void>(
            activity_journal::save(context.data_root(), entry.workspace_id(), **journal));
    }
    return result;
}

// GitHub answered Git for the project's repository with a redirect: renamed or transferred.
bool repository_moved(const mapped_sync::MappedSyncError& failure) {
    const auto* git = failure.get_if<mapped_sync::MappedSyncError::Git>();
    return git != nullptr &&
           git->error.kind() == dev_sync::DevelopmentSyncErrorKind::RepositoryMoved;
}

// The project record after it followed its repository to a new full name, and whether the
// App's installation reaches the repository there.
struct FollowedRepository {
    store::WorkspaceConfig record;
    bool reachable = false;
};

// Whether a second run may follow a move again: one move per cycle, so that a redirect that
// keeps answering cannot keep the cycle going.
enum class FollowMoves : bool { No, Yes };

// GCC 12 sees the frames' allocation inlined into these coroutines: Asio's frame operator new
// takes memory from aligned_alloc and its operator delete hands it back to free, which the
// warning cannot follow through the recycling allocator in between. A false positive on the
// frames of the cycle.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The full names the project's worktree is bound to besides its record's: what a follow cut
// short left (a kill, or a save that failed, between the worktree's retarget and the record's
// save). None while the worktree is the record's alone, or not there.
asio::awaitable<std::vector<std::string>> names_left_in_worktree(
    SyncContext& context, const store::WorkspaceConfig& record) {
    const std::filesystem::path worktree =
        data_root::ProjectFolder(context.data_root(), record.workspace_id).repo();
    const dev_sync::EngineSettings& engine = context.mapped_sync_settings.engine;
    auto read = [&] { return dev_sync::worktree_bound_names(worktree, engine); };
    std::vector<std::string> names = co_await support::run_blocking(*context.blocking_pool, read);
    std::erase(names, record.repository_full_name);
    co_return names;
}

// A repository is known by its id: the full name GitHub answers for it now is followed, in the
// stored record (with the installation that reaches it there) and in the worktree, and the
// change goes into the feed. The worktree may hold what a follow cut short left (`left`, the
// names it is bound to besides the record's): it is brought to the name of the id as well, and
// back to the record's own when GitHub answers that. Nothing when the id does not explain the
// move (GitHub does not answer it, or answers the stored name of a worktree that is the
// record's): the failure stays the one it was. A name the worktree holds is never followed for
// itself: only the name GitHub answers for the record's id is.
asio::awaitable<std::expected<std::optional<FollowedRepository>, SyncCycleError>>
follow_moved_repository(SyncContext& context, const store::WorkspaceConfig& record,
                        const github_account::GitHubAccessToken& token,
                        const ProjectStatusEntry& entry, const std::vector<std::string>& left) {
    using Answer = std::expected<std::optional<FollowedRepository>, SyncCycleError>;
    setup::SetupRuntime& runtime = *context.setup;
    const std::string& id = record.workspace_id;
    auto browser = github_cloud::GitHubCloudBrowser::github(runtime.settings(),
                                                            runtime.connector().runtime().pool);
    if (!browser) {
        co_return Answer{std::nullopt};
    }
    auto current = co_await browser->repository_by_id(token, record.repository_id);
    // GitHub out of reach for now says nothing about the move: the next pass asks again.
    if (!current && (current.error() == github_cloud::GitHubCloudError::CloudUnavailable ||
                     current.error() == github_cloud::GitHubCloudError::CloudTooSlow)) {
        co_return passed_on_failure(dev_sync::DevelopmentSyncErrorKind::NetworkUnavailable, id);
    }
    if (!current) {
        co_return Answer{std::nullopt};
    }
    const bool renamed = current->full_name != record.repository_full_name;
    if (!renamed && left.empty()) {
        co_return Answer{std::nullopt};
    }
    FollowedRepository followed{record, true};
    if (renamed) {
        auto listing = co_await runtime.connector().load_account(token.text());
        if (!listing) {
            co_return passed_on_failure(listing.error(), id);
        }
        followed.reachable = false;
        followed.record.repository_full_name = current->full_name;
        for (const github_account::GitHubRepository& listed : listing->second) {
            if (listed.id == record.repository_id) {
                followed.reachable = true;
                followed.record.installation_id = listed.installation_id;
            }
        }
        if (!followed.record.validate(runtime.settings())) {
            co_return Answer{std::nullopt};
        }
    }
    const std::filesystem::path worktree = data_root::ProjectFolder(context.data_root(), id).repo();
    const std::string old_name = record.repository_full_name;
    const std::string new_name = current->full_name;
    std::vector<std::string_view> bound{old_name};
    bound.insert(bound.end(), left.begin(), left.end());
    const dev_sync::EngineSettings& engine = context.mapped_sync_settings.engine;
    auto retarget = [&] { return dev_sync::retarget_worktree(worktree, bound, new_name, engine); };
    auto retargeted = co_await support::run_blocking(*context.blocking_pool, retarget);
    if (!retargeted) {
        co_return passed_on_failure(retargeted.error(), id);
    }
    if (!renamed) {
        co_return Answer{std::move(followed)};
    }
    const store::ProjectRegistryStore registry(context.data_root(), runtime.settings());
    if (auto saved = registry.save_workspace(followed.record, store::MakeActive::No); !saved) {
        co_return cycle_failure("sync_configuration_invalid", id);
    }
    if (auto journal = entry.repository_followed(old_name, new_name, *context.clock);
        journal && *journal) {
        static_cast<void>(activity_journal::save(context.data_root(), id, **journal));
    }
    co_return Answer{std::move(followed)};
}

// The mapped sync of the project from its folder check to its result: on the blocking pool,
// from copies the task owns, with the access token (confirmed with GitHub when one-sided changes
// are accepted).
asio::awaitable<SyncCycleResult> synchronize(SyncContext& context,
                                             const store::WorkspaceConfig& record,
                                             const ProjectStatusEntry& entry, AcceptOneSided accept,
                                             FollowMoves follow = FollowMoves::Yes) {
    const std::string& id = record.workspace_id;
    if (auto checked = mapped_sync::validate_mapped_roots(record); !checked) {
        co_return passed_on_failure(checked.error(), id);
    }

    entry.publish(SyncStage::AuthorizingGithub);
    setup::SetupRuntime& runtime = *context.setup;
    // Made before it is awaited: GCC 12 crashes destroying an awaitable made in a conditional
    // inside the co_await expression.
    auto obtained =
        accept == AcceptOneSided::Yes ? runtime.validated_access_token() : runtime.access_token();
    auto token = co_await std::move(obtained);
    if (!token) {
        co_return passed_on_failure(token.error(), id);
    }

    entry.publish(SyncStage::SynchronizingFiles);
    std::optional<mapped_sync::MappedSyncResultOf<MappedSyncResult>> ran;
    {
        const support::SecretBuffer secret(token->text());
        const std::filesystem::path task_root = context.data_root();
        const store::WorkspaceConfig task_record = record;
        auto work = [&context, &task_root, &task_record, &secret, accept] {
            return run_mapped_sync_task(context, task_root, task_record, secret, accept);
        };
        try {
            auto result = co_await support::run_blocking(*context.blocking_pool, work);
            ran.emplace(std::move(result));
        } catch (...) {
            ran.reset();
        }
    }
    if (!ran) {
        co_return cycle_failure("sync_failed", id);
    }
    // A follow is asked for by Git's redirect, and by a worktree that a follow cut short left
    // bound elsewhere than its record (which Git may meet as a redirect, a repository not
    // found, another repository at the old name, or a worktree that fails its checks).
    std::vector<std::string> left;
    if (!*ran && follow == FollowMoves::Yes &&
        mapped_sync_error_code(ran->error()) != kInProgress.view()) {
        left = co_await names_left_in_worktree(context, record);
    }
    if (!*ran && follow == FollowMoves::Yes && (repository_moved(ran->error()) || !left.empty())) {
        auto followed = co_await follow_moved_repository(context, record, *token, entry, left);
        if (!followed) {
            co_return std::unexpected(std::move(followed.error()));
        }
        if (*followed && !(*followed)->reachable) {
            co_return cycle_failure("sync_repository_out_of_reach", id);
        }
        if (*followed) {
            const store::WorkspaceConfig moved = std::move((*followed)->record);
            co_return co_await synchronize(context, moved, entry, accept, FollowMoves::No);
        }
    }
    if (!*ran) {
        const mapped_sync::MappedSyncError& failure = ran->error();
        const std::string_view code = mapped_sync_error_code(failure);
        if (code == kInProgress.view()) {
            entry.restored();
            co_return passed_on_failure(failure, id);
        }
        entry.failed(failure);
        if (code == dev_sync::error_code(dev_sync::DevelopmentSyncErrorKind::RepositoryNotFound)) {
            // Git hears "Repository not found." both for a repository that is gone or out of the
            // App's reach and for a token GitHub no longer takes: the signed-in user, asked for
            // once, tells the two apart. A token GitHub refuses wants a sign-in; a user that
            // cannot be asked now (GitHub unavailable, the keyring locked) keeps that code.
            auto confirmation = runtime.validated_access_token();
            auto confirmed = co_await std::move(confirmation);
            if (!confirmed) {
                const setup::SetupError& why = confirmed.error();
                const bool token_refused =
                    why.kind() == setup::SetupError::Kind::Account &&
                    why.account().kind() ==
                        github_account::GitHubAccountError::Kind::ProviderRejected &&
                    why.account().status() == 401;
                if (token_refused) {
                    co_return passed_on_failure(
                        dev_sync::DevelopmentSyncErrorKind::ReauthorizationRequired, id);
                }
                co_return passed_on_failure(why, id);
            }
        }
        co_return passed_on_failure(failure, id);
    }
    co_return record_success(context, entry, std::move(**ran));
}

// One attempt, from the gate to the journal.
asio::awaitable<SyncAttempts> attempt_sync(SyncContext& context,
                                           const std::optional<std::string>& workspace,
                                           Interactive interactive, AcceptOneSided accept) {
    SyncEnablement& enablement = *context.enablement;
    setup::SetupRuntime& runtime = *context.setup;

    // The sync gate, held until the attempt ends, whichever way it ends: an interactive sync
    // waits for it, an automatic one gives way to the sync that holds it and reads nothing but
    // the named project's own entry.
    std::optional<support::AsyncMutex::Guard> gate;
    if (interactive == Interactive::Yes) {
        gate.emplace(co_await runtime.wait_sync_gate());
    } else if (auto tried = runtime.try_sync_gate()) {
        gate.emplace(std::move(*tried));
    } else {
        co_return SyncAttempts{cycle_failure(kInProgress, workspace),
                               staged_conflict_pending(enablement, workspace)};
    }

    // The project, read once; whether it waits for the user, read before the attempt touches
    // its entry.
    auto found = find_project(context, workspace);
    const std::optional<std::string> project = found ? found->workspace_id : workspace;
    const bool waited = staged_conflict_pending(enablement, project);
    if (!found) {
        co_return SyncAttempts{std::unexpected(std::move(found.error())), waited};
    }
    const store::WorkspaceConfig record = std::move(*found);

    // A remote-only project has nothing to synchronise.
    if (record.sync_mode == store::WorkspaceSyncMode::RemoteOnly) {
        ProjectStatusEntry::remote_only(enablement, record.workspace_id);
        co_return SyncAttempts{cycle_failure("sync_remote_only", project), waited};
    }
    auto entry = ProjectStatusEntry::begin(enablement, record.workspace_id, interactive);
    if (!entry) {
        co_return SyncAttempts{passed_on_failure(entry.error(), project), waited};
    }
    SyncCycleResult result = co_await synchronize(context, record, *entry, accept);
    co_return SyncAttempts{std::move(result), waited};
}

}  // namespace

asio::awaitable<SyncAttempts> attempt_sync_with_retries(SyncContext& context,
                                                        std::optional<std::string> workspace,
                                                        Interactive interactive,
                                                        AcceptOneSided accept) {
    using namespace std::chrono_literals;
    struct Retry {
        SyncLabel label;
        support::Clock::Monotonic::duration wait;
    };
    const std::array<Retry, 2> retries = {Retry{SyncLabel::FirstRetry, 350ms},
                                          Retry{SyncLabel::LastRetry, 1s + 200ms}};
    SyncAttempts attempts = co_await attempt_sync(context, workspace, interactive, accept);
    for (const Retry& retry : retries) {
        if (attempts.result ||
            failure_course(attempts.result.error().code) != FailureCourse::Retried) {
            break;
        }
        if (workspace) {
            set_sync_progress(*context.enablement, *workspace, SyncStage::AuthorizingGithub,
                              retry.label);
        } else {
            clear_progress(*context.enablement);
        }
        co_await context.clock->sleep_for(retry.wait);
        SyncAttempts next = co_await attempt_sync(context, workspace, interactive, accept);
        // The earlier attempt of the same project cleared the marker it found.
        if (!next.result &&
            next.result.error().workspace_id == attempts.result.error().workspace_id) {
            next.waited_for_user = next.waited_for_user || attempts.waited_for_user;
        }
        attempts = std::move(next);
    }
    co_return attempts;
}

asio::awaitable<SyncCycleResult> run_sync_cycle(SyncContext& context,
                                                std::optional<std::string> workspace,
                                                Interactive interactive) {
    SyncAttempts attempts = co_await attempt_sync_with_retries(context, std::move(workspace),
                                                               interactive, AcceptOneSided::No);
    SyncCycleResult& result = attempts.result;
    // After "sync_in_progress" the progress is left to the run that holds the gate or the
    // worktree.
    if (result || result.error().code != kInProgress.view()) {
        clear_progress(*context.enablement);
    }
    if (!result && attempts.waited_for_user) {
        result = std::unexpected(SyncCycleError(ListedCode<kStagedWaitCodes>(kConflictsStagedCode),
                                                std::move(result.error().workspace_id)));
    }
    co_return std::move(result);
}
#pragma GCC diagnostic pop

}  // namespace kestravon::sync
