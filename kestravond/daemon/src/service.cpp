/*
 * Carries out the daemon's operations on a journal of sync jobs, a recovery queue and a short
 * activity log. Sync requests from several threads gather in one waiting list; the caller that
 * finds no turn at work starts one, and that turn stores the waiting jobs in batches, passes each
 * stored job to the recovery queue and reports each outcome through its callback. The list and the
 * adding_ flag share pending_mutex_, while the journal and the log have locks of their own.
 * Recovery of earlier jobs belongs before the first request.
 */
#include "kestravon/daemon/service.h"

#include <array>
#include <future>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "kestravon/support/ascii.h"
#include "kestravon/support/entropy.h"
#include "kestravon/support/try.h"

namespace kestravon::daemon {
namespace {

// Sixteen bytes become 32 hex digits. On failure each caller decides for itself: sync_now refuses
// the request, record_activity goes on with a fixed id.
std::optional<std::string> random_hex16(const RandomSource& random) {
    std::array<unsigned char, 16> bytes{};
    if (!random(bytes)) {
        return std::nullopt;
    }
    return support::entropy::to_hex(bytes);
}

}  // namespace

// Sets kind and cause together, as bootstrap() does; debug() prints empty parentheses for a cause
// that is not there.
ServiceError ServiceError::journal(journal::Error error) {
    ServiceError out(Kind::Journal);
    out.journal_ = std::move(error);
    return out;
}

ServiceError ServiceError::bootstrap(BootstrapError error) {
    ServiceError out(Kind::Bootstrap);
    out.bootstrap_ = error;
    return out;
}

std::string ServiceError::message() const {
    switch (kind_) {
        case Kind::Unavailable:
            return "daemon service is unavailable";
        case Kind::InvalidRestoreRequest:
            return "restore request is invalid";
        case Kind::Journal:
            return "daemon state could not be persisted";
        case Kind::Bootstrap:
            return "daemon bootstrap failed";
    }
    return "daemon service is unavailable";
}

std::string ServiceError::debug() const {
    switch (kind_) {
        case Kind::Unavailable:
            return "Unavailable";
        case Kind::InvalidRestoreRequest:
            return "InvalidRestoreRequest";
        case Kind::Journal:
            return fmt::format("Journal({})", journal_ ? journal_->debug() : "");
        case Kind::Bootstrap:
            return fmt::format("Bootstrap({})", bootstrap_ ? daemon::debug(*bootstrap_) : "");
    }
    return "Unavailable";
}

Service::Service(journal::Journal journal, std::shared_ptr<RecoveryQueue> recovery,
                 LocalToken token, RandomSource random)
    : token_(std::move(token)),
      journal_(std::make_shared<support::PoisonMutex<journal::Journal>>(std::move(journal))),
      recovery_(std::move(recovery)),
      random_(std::move(random)) {}

std::expected<std::vector<journal::SyncJob>, ServiceError> Service::unfinished_jobs() {
    // No guard is given once an exception has marked the journal unusable. The lock ends with this
    // function, so callers work on the returned list without holding it.
    auto journal = journal_->lock();
    if (!journal) {
        return std::unexpected(ServiceError::unavailable());
    }
    auto listed = (*journal)->recoverable_jobs();
    if (!listed) {
        return std::unexpected(ServiceError::journal(std::move(listed.error())));
    }
    return std::move(*listed);
}

// The first job that cannot be resumed ends the loop with its error, and those before it stay
// resumed. Run after requests have begun, this could list a job that sync_now has just added and
// resume it a second time.
std::expected<void, ServiceError> Service::recover_before_serving() {
    KESTRAVON_TRY(jobs, unfinished_jobs());
    for (const auto& job : *jobs) {
        KESTRAVON_TRY(recovery_->resume(job));
    }
    return {};
}

std::expected<ipc::DaemonStatus, ServiceError> Service::status(
    const std::optional<std::string>& workspace_id) {
    KESTRAVON_TRY(jobs, unfinished_jobs());
    // std::string compares through char_traits<char>, which orders bytes as unsigned values.
    std::map<std::string, std::uint32_t> counts;
    // Jobs for b, a, b give a: 1 and b: 2, in that order. A workspace without unfinished jobs does
    // not appear, even when it is the one asked for.
    for (const auto& job : *jobs) {
        if (!workspace_id || job.workspace_id == *workspace_id) {
            ++counts[job.workspace_id];
        }
    }
    ipc::DaemonStatus status;
    status.daemon_version = kDaemonVersion;
    for (auto& [workspace, count] : counts) {
        status.workspaces.push_back({workspace, count});
    }
    return status;
}

// Results match the batch by position: entry i answers caller i. Jobs are moved out of the batch,
// but the callbacks stay in it for add_waiting_jobs.
std::vector<Service::SyncNowResult> Service::add_batch(std::vector<PendingJob>& batch) {
    std::vector<SyncNowResult> results;
    results.reserve(batch.size());
    std::vector<journal::EnqueuedJob> added;
    try {
        // The guard ends with the try block, so the recovery queue and the activity log are used
        // below without the journal locked.
        auto journal = journal_->lock();
        if (journal) {
            std::vector<journal::NewSyncJob> jobs;
            jobs.reserve(batch.size());
            for (PendingJob& waiting : batch) {
                jobs.push_back(std::move(waiting.job));
            }
            added = (*journal)->enqueue_all(jobs);
        }
    } catch (...) {
        // The journal's guard has marked it unusable; the batch fails as Unavailable below.
        added.clear();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // An unusable journal or an exception leaves added empty, and each position without an
        // entry is answered as Unavailable.
        if (i < added.size()) {
            results.push_back(finish_sync_now(std::move(added[i])));
        } else {
            results.push_back(std::unexpected(ServiceError::unavailable()));
        }
    }
    return results;
}

// The checks run from the outside in, because each one allows the next dereference: the job was
// not added, it could not be read back, or reading back found nothing.
Service::SyncNowResult Service::finish_sync_now(journal::EnqueuedJob added) {
    if (!added.id) {
        return std::unexpected(ServiceError::journal(std::move(added.id.error())));
    }
    if (!added.read_back) {
        return std::unexpected(ServiceError::journal(std::move(added.read_back.error())));
    }
    if (!*added.read_back) {
        return std::unexpected(ServiceError::unavailable());
    }
    journal::SyncJob& job = **added.read_back;
    // Comes before the activity entry, so a job the queue refuses leaves no sync_started behind.
    KESTRAVON_TRY(recovery_->resume(job));
    record_activity("sync_started", job.workspace_id);
    return std::move(job.id);
}

void Service::add_waiting_jobs() noexcept {
    std::unique_lock pending(pending_mutex_);
    while (!pending_.empty()) {
        std::vector<PendingJob> batch;
        batch.swap(pending_);
        // Storing runs unlocked so that new callers can queue meanwhile. If three arrive while one
        // job is being stored, the next pass takes those three as one batch.
        pending.unlock();
        std::vector<SyncNowResult> results;
        try {
            results = add_batch(batch);
        } catch (...) {
            // Out of memory while telling the outcomes apart: each caller hears Unavailable.
            results.clear();
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            try {
                batch[i].done(i < results.size() ? std::move(results[i])
                                                 : std::unexpected(ServiceError::unavailable()));
            } catch (...) {
                // A caller that cannot be told loses only its own answer; its job is stored.
            }
        }
        // Destroys the callbacks while the mutex is free, so whatever they release cannot run
        // under it.
        batch.clear();
        pending.lock();
    }
    // Still under the lock that found the list empty: a caller has either queued before that check
    // or will see false and start a turn. Cleared after unlocking, the flag could leave a job
    // waiting with no turn to take it.
    adding_ = false;
}

void Service::sync_now(const std::string& workspace_id, SyncNowDone done,
                       const StartAdding& start_adding) {
    auto key = random_hex16(random_);
    if (!key) {
        // Nothing is queued yet, and done runs on the calling thread before this function returns.
        done(std::unexpected(ServiceError::bootstrap(BootstrapError::RandomnessUnavailable)));
        return;
    }
    {
        std::lock_guard pending(pending_mutex_);
        pending_.push_back({{workspace_id, std::move(*key), {}, journal::SyncJobState::Detected},
                            std::move(done)});
        // The turn at work checks the list again before it ends, so it will take this job too.
        if (adding_) {
            return;
        }
        adding_ = true;
    }
    // Called after the lock is released, because a starter may run the turn at once on this
    // thread, and the turn takes the same mutex.
    start_adding(AddingTurn(*this));
}

// A turn destroyed unrun would leave adding_ set, and later callers would queue behind a turn that
// never comes. After run() the pointer is null and nothing is dropped.
Service::AddingTurn::~AddingTurn() {
    if (service_ != nullptr) {
        service_->drop_waiting_jobs();
    }
}

void Service::AddingTurn::run() && {
    // The pointer is cleared first, so the destructor cannot later discard jobs that belong to a
    // newer turn.
    std::exchange(service_, nullptr)->add_waiting_jobs();
}

void Service::drop_waiting_jobs() noexcept {
    std::vector<PendingJob> dropped;
    {
        std::lock_guard pending(pending_mutex_);
        // Taking the list and clearing the flag under one lock lets the next caller start a fresh
        // turn on an empty list.
        dropped.swap(pending_);
        adding_ = false;
    }
    // Destroying a caller's `done` may release the last hold on this service: nothing here
    // touches a member after it.
    dropped.clear();
}

Service::SyncNowResult Service::sync_now(const std::string& workspace_id) {
    // Shared with the callback, which may still be running inside set_value when this thread
    // has woken and returned.
    auto promise = std::make_shared<std::promise<SyncNowResult>>();
    auto outcome = promise->get_future();
    // With no turn at work, this thread runs the turn itself and may store other callers' jobs as
    // well; otherwise it waits below for the running turn to deliver its result.
    sync_now(
        workspace_id, [promise](SyncNowResult result) { promise->set_value(std::move(result)); },
        [](AddingTurn turn) { std::move(turn).run(); });
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        // The turn that held the job was dropped unrun (its server stopped).
        return std::unexpected(ServiceError::unavailable());
    }
}

std::expected<std::vector<ipc::ActivityItem>, ServiceError> Service::activity(std::uint16_t limit) {
    auto log = activity_.lock();
    if (!log) {
        return std::unexpected(ServiceError::unavailable());
    }
    // Entries are added at the front, so this takes the newest ones. A limit of 10 with 3 entries
    // gives 3, and a limit of 0 gives an empty list.
    std::size_t count = std::min<std::size_t>(limit, (*log)->size());
    return std::vector<ipc::ActivityItem>((*log)->begin(),
                                          (*log)->begin() + static_cast<long>(count));
}

// Recording does not fail the operation it describes: without randomness the id is a fixed text,
// and if the log cannot be locked the entry is left out while the id is still returned.
std::string Service::record_activity(std::string kind, std::optional<std::string> workspace_id) {
    std::string id = random_hex16(random_).value_or("unavailable");
    ipc::ActivityItem item{id, std::move(kind), std::move(workspace_id)};
    if (auto log = activity_.lock()) {
        (*log)->push_front(std::move(item));
        // New entries go in at the front, so trimming at the back removes the oldest.
        while ((*log)->size() > kActivityLogCapacity) {
            (*log)->pop_back();
        }
    }
    return id;
}

// Judges form alone: 1 to 128 characters of hex text, so a shortened id passes like a full one.
// Whether such a commit exists is not asked.
bool is_valid_restore_commit(std::string_view commit) {
    if (commit.empty() || commit.size() > 128) {
        return false;
    }
    return support::is_hex_text(commit);
}

// Answers on the calling thread. Its sync branch blocks until the job's outcome is known, so a
// coroutine goes through dispatch_in_turn, which handles that operation itself and sends the
// others here.
std::expected<ipc::RpcResponse, ServiceError> dispatch(Service& service,
                                                       const ipc::Operation& operation) {
    using ipc::RpcResponse;
    return std::visit(
        [&service](const auto& op) -> std::expected<RpcResponse, ServiceError> {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, ipc::StatusOperation>) {
                KESTRAVON_TRY(status, service.status(op.workspace_id));
                return RpcResponse::ok(ipc::StatusBody{std::move(*status)});
            } else if constexpr (std::is_same_v<T, ipc::SyncNowOperation>) {
                KESTRAVON_TRY(id, service.sync_now(op.workspace_id));
                return RpcResponse::ok(ipc::SyncStartedBody{std::move(*id)});
            } else if constexpr (std::is_same_v<T, ipc::RestoreOperation>) {
                if (!is_valid_restore_commit(op.commit)) {
                    return std::unexpected(ServiceError::invalid_restore_request());
                }
                return RpcResponse::ok(
                    ipc::RestoredBody{service.record_activity("restore_requested", std::nullopt)});
            } else {
                KESTRAVON_TRY(items, service.activity(op.limit));
                return RpcResponse::ok(ipc::ActivityBody{std::move(*items)});
            }
        },
        operation);
}

}  // namespace kestravon::daemon
