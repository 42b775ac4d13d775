// The daemon's shared state and its four operations.
//
// The service only records: sync_now adds a job in the state detected to the journal and hands
// it to the recovery queue (whose one implementation does nothing); a restore request adds an
// activity item and restores nothing. The activity log lives in memory (newest first, at most
// 1000 items) and starts empty at every start. Operations are synchronous and may run on any
// thread at once: the journal sits behind one mutex held for each journal call, the log behind
// another, and no operation holds both. When a holder of either fails, later operations that
// need it fail with Unavailable. No ServiceError text ever reaches a peer.
//
// A sync_now adds its job and reads it back while it holds the journal mutex once. Jobs of
// sync_now calls that arrive while another call is adding jobs wait, and the first of them to
// find no call adding takes them all and adds them together under one commit; each call
// returns only after the commit that stored its own job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/daemon/bootstrap.h"
#include "kestravon/ipc/protocol.h"
#include "kestravon/journal/repository.h"
#include "kestravon/support/poison_mutex.h"

namespace kestravon::daemon {

inline constexpr std::size_t kActivityLogCapacity = 1000;
inline constexpr const char* kDaemonVersion = "0.1.0";

class ServiceError {
  public:
    enum class Kind { Unavailable, InvalidRestoreRequest, Journal, Bootstrap };

    [[nodiscard]] static ServiceError unavailable() { return ServiceError(Kind::Unavailable); }
    [[nodiscard]] static ServiceError invalid_restore_request() {
        return ServiceError(Kind::InvalidRestoreRequest);
    }
    [[nodiscard]] static ServiceError journal(journal::Error error);
    [[nodiscard]] static ServiceError bootstrap(BootstrapError error);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::optional<journal::Error>& journal_error() const { return journal_; }
    [[nodiscard]] std::optional<BootstrapError> bootstrap_error() const { return bootstrap_; }
    [[nodiscard]] std::string message() const;
    [[nodiscard]] std::string debug() const;

  private:
    explicit ServiceError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<journal::Error> journal_;
    std::optional<BootstrapError> bootstrap_;
};

class RecoveryQueue {
  public:
    virtual ~RecoveryQueue() = default;
    [[nodiscard]] virtual std::expected<void, ServiceError> resume(const journal::SyncJob& job) = 0;
};

class NoopRecoveryQueue final : public RecoveryQueue {
  public:
    [[nodiscard]] std::expected<void, ServiceError> resume(const journal::SyncJob&) override {
        return {};
    }
};

class Service {
  public:
    Service(journal::Journal journal, std::shared_ptr<RecoveryQueue> recovery, LocalToken token,
            RandomSource random = system_random_source());

    [[nodiscard]] const LocalToken& token() const { return token_; }

    // Hands every unfinished job, oldest first, to the recovery queue; the first refusal stops.
    [[nodiscard]] std::expected<void, ServiceError> recover_before_serving();
    [[nodiscard]] std::expected<ipc::DaemonStatus, ServiceError> status(
        const std::optional<std::string>& workspace_id);
    [[nodiscard]] std::expected<journal::SyncJobId, ServiceError> sync_now(
        const std::string& workspace_id);
    [[nodiscard]] std::expected<std::vector<ipc::ActivityItem>, ServiceError> activity(
        std::uint16_t limit);
    // Never fails: an entropy failure gives the identifier "unavailable", and an unusable log
    // loses the item but still answers its identifier.
    std::string record_activity(std::string kind, std::optional<std::string> workspace_id);

  private:
    // A sync_now waiting for its job to be added, by itself or by another call. The adding call
    // fills `added`, then sets `done` under pending_mutex_; done without added: the journal was
    // unusable.
    struct PendingJob {
        journal::NewSyncJob job;
        bool done = false;
        std::optional<journal::EnqueuedJob> added;
    };
    class AddingTurn;

    // The journal's unfinished jobs, read under the journal's lock.
    [[nodiscard]] std::expected<std::vector<journal::SyncJob>, ServiceError> unfinished_jobs();
    // Adds the job with every other one waiting, or waits while another call adds it.
    [[nodiscard]] std::expected<journal::SyncJob, ServiceError> add_job(journal::NewSyncJob job);
    // Adds the jobs of `batch` (taken from pending_) under the journal mutex.
    void add_batch(const std::vector<PendingJob*>& batch);

    LocalToken token_;
    std::shared_ptr<support::PoisonMutex<journal::Journal>> journal_;
    // Jobs waiting to be added, oldest first, and whether a call is adding a batch now. Never
    // held while the journal mutex is waited for.
    std::mutex pending_mutex_;
    std::condition_variable batch_done_;
    std::vector<PendingJob*> pending_;
    bool adding_ = false;
    std::shared_ptr<RecoveryQueue> recovery_;
    support::PoisonMutex<std::deque<ipc::ActivityItem>> activity_;
    RandomSource random_;
};

// 1 to 128 ASCII hexadecimal digits.
[[nodiscard]] bool is_valid_restore_commit(std::string_view commit);

// Carries out one operation; a 200 reply or the service's error.
[[nodiscard]] std::expected<ipc::RpcResponse, ServiceError> dispatch(
    Service& service, const ipc::Operation& operation);

}  // namespace kestravon::daemon
