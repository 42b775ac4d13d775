// The daemon's shared state and its four operations.
//
// The service only records: sync_now adds a job in the state detected to the journal and hands
// it to the recovery queue (whose one implementation does nothing); a restore request adds an
// activity item and restores nothing. The activity log lives in memory (newest first, at most
// 1000 items) and starts empty at every start. Operations may run on any thread at once (each
// is synchronous; sync_now also has an asynchronous form): the journal sits behind one mutex
// held for each journal call, the log behind another, and no operation holds both. When a holder of
// either fails, later operations that need it fail with Unavailable. No ServiceError text ever
// reaches a peer.
//
// A sync_now adds its job and reads it back while it holds the journal mutex once. Jobs of
// sync_now calls that arrive while jobs are being added wait, and are then added together
// under one commit; each call learns its outcome only after the commit that stored its own
// job. One adding turn at a time adds batch after batch until no job waits. The synchronous
// sync_now takes that turn on its own thread when no turn runs; the asynchronous one hands the
// turn to the caller's `start_adding`, so a server's thread need not wait for a commit.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
    using SyncNowResult = std::expected<journal::SyncJobId, ServiceError>;
    using SyncNowDone = std::move_only_function<void(SyncNowResult)>;

    // The one turn of adding waiting jobs. Run, it adds them batch after batch and tells each
    // caller, until no job waits. Destroyed unrun (its server stopped first), it drops them,
    // each `done` destroyed unused, so that a later call can take a turn of its own.
    class AddingTurn {
      public:
        AddingTurn(AddingTurn&& other) noexcept
            : service_(std::exchange(other.service_, nullptr)) {}
        AddingTurn& operator=(AddingTurn&&) = delete;
        AddingTurn(const AddingTurn&) = delete;
        AddingTurn& operator=(const AddingTurn&) = delete;
        ~AddingTurn();
        void run() &&;

      private:
        friend class Service;
        explicit AddingTurn(Service& service) : service_(&service) {}
        Service* service_;
    };
    // Runs the turn it is handed, once, on a thread that may wait for the journal.
    using StartAdding = std::function<void(AddingTurn)>;

    [[nodiscard]] SyncNowResult sync_now(const std::string& workspace_id);
    // The same outcome handed to `done`, called once: at once when no key can be drawn,
    // otherwise by the adding turn that stores the job (which may run inside this call, when
    // `start_adding` runs it at once). A `done` that is never called is destroyed unused.
    void sync_now(const std::string& workspace_id, SyncNowDone done,
                  const StartAdding& start_adding);
    [[nodiscard]] std::expected<std::vector<ipc::ActivityItem>, ServiceError> activity(
        std::uint16_t limit);
    // Never fails: an entropy failure gives the identifier "unavailable", and an unusable log
    // loses the item but still answers its identifier.
    std::string record_activity(std::string kind, std::optional<std::string> workspace_id);

  private:
    // A sync_now job waiting to be added, with what to tell its caller.
    struct PendingJob {
        journal::NewSyncJob job;
        SyncNowDone done;
    };

    // The journal's unfinished jobs, read under the journal's lock.
    [[nodiscard]] std::expected<std::vector<journal::SyncJob>, ServiceError> unfinished_jobs();
    void add_waiting_jobs() noexcept;
    void drop_waiting_jobs() noexcept;
    // What each job of `batch` tells its caller: the journal's outcome, the recovery queue's
    // answer and the activity item; Unavailable for all when the journal is unusable.
    [[nodiscard]] std::vector<SyncNowResult> add_batch(std::vector<PendingJob>& batch);
    [[nodiscard]] SyncNowResult finish_sync_now(journal::EnqueuedJob added);

    LocalToken token_;
    std::shared_ptr<support::PoisonMutex<journal::Journal>> journal_;
    // Jobs waiting to be added, oldest first, and whether an adding turn runs. Never held while
    // the journal mutex is waited for or a caller is told.
    std::mutex pending_mutex_;
    std::vector<PendingJob> pending_;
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
