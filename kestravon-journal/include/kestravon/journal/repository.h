// The job journal: one SQLite database that records which projects need a synchronisation.
//
// Jobs only ever enter the table; nothing here changes or removes one. A Journal owns one
// connection opened without SQLite's own connection mutex, so the owner must serialise every
// call (the daemon's service holds it behind one mutex). Its statements are prepared once and
// kept with the connection. Opening switches the file to WAL with synchronous FULL, foreign keys
// on and a 5,000 ms busy time-out, and migrates the schema inside one immediate transaction; a
// database of a newer schema is left untouched. Rows read back are validated and never
// repaired: one invalid row fails the whole read. Every value reaches SQL as a bound parameter.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/domain/path.h"

namespace kestravon::journal {

class Error {
  public:
    enum class Kind {
        Database,
        Serialization,
        InvalidStoredValue,
        WalUnavailable,
        UnsupportedSchemaVersion
    };

    [[nodiscard]] static Error database(int code, std::string detail);
    [[nodiscard]] static Error serialization() { return Error(Kind::Serialization); }
    // `what` is "sync job state" or "sync job attempt".
    [[nodiscard]] static Error invalid_stored_value(std::string what);
    [[nodiscard]] static Error wal_unavailable() { return Error(Kind::WalUnavailable); }
    [[nodiscard]] static Error unsupported_schema_version(std::uint32_t version);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] int database_code() const { return database_code_; }
    // The database library's message (Database) or the value named (InvalidStoredValue).
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] std::uint32_t schema_version() const { return version_; }

    // The fixed English message of the kind.
    [[nodiscard]] std::string message() const;
    // The kind's name with what it carries, for the one line a dying daemon prints.
    [[nodiscard]] std::string debug() const;

  private:
    explicit Error(Kind kind) : kind_(kind) {}
    Kind kind_;
    int database_code_ = 0;
    std::string detail_;
    std::uint32_t version_ = 0;
};

enum class SyncJobState {
    Detected,
    Stabilized,
    SnapshotSaved,
    RemoteFetched,
    PlanBuilt,
    ReviewReady,
    ReviewFallback,
    CommitBuilt,
    Pushed,
    Projected,
    Verified,
};

[[nodiscard]] std::string_view state_name(SyncJobState state);
// Exact match only: same letter case, no surrounding spaces.
[[nodiscard]] std::optional<SyncJobState> state_from_name(std::string_view name);

using SyncJobId = std::string;

struct NewSyncJob {
    std::string workspace_id;
    std::string idempotency_key;
    std::vector<domain::RelativePath> paths;
    SyncJobState state = SyncJobState::Detected;
};

// One row as stored, before validation.
struct StoredJob {
    std::string id;
    std::string workspace_id;
    std::string idempotency_key;
    std::string state;
    std::string payload_json;
    std::int64_t attempt = 0;
    std::optional<std::string> next_retry_at;
};

struct SyncJob {
    SyncJobId id;
    std::string workspace_id;
    std::string idempotency_key;
    SyncJobState state = SyncJobState::Detected;
    std::vector<domain::RelativePath> paths;
    std::uint32_t attempt = 0;
    std::optional<std::string> next_retry_at;
    friend bool operator==(const SyncJob&, const SyncJob&) = default;
};

// Validates a row: state name, attempt range, then the payload (in that order).
[[nodiscard]] std::expected<SyncJob, Error> validate(const StoredJob& row);

// One job of Journal::enqueue_all: what enqueue gave and, when it gave an id, what job gave
// for that id (an empty read-back otherwise).
struct EnqueuedJob {
    std::expected<SyncJobId, Error> id;
    std::expected<std::optional<SyncJob>, Error> read_back;
};

namespace detail {
struct PreparedStatements;
}

class Journal {
  public:
    // Opens or creates the database at `path`, by plain path: a name beginning with "file:" is
    // never read as a URI, whatever SQLite's global configuration says.
    [[nodiscard]] static std::expected<Journal, Error> open(const std::filesystem::path& path);

    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&& other) noexcept;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    [[nodiscard]] std::expected<SyncJobId, Error> enqueue(const NewSyncJob& job);
    // Enqueues each job and reads it back, in order, under one durable commit for them all:
    // each result is what enqueue and then job would have given it, and every job is stored
    // once the call returns. Should anything fail inside the shared transaction, it is rolled
    // back and the jobs are run again one at a time, so a failure stays with its own job.
    [[nodiscard]] std::vector<EnqueuedJob> enqueue_all(std::span<const NewSyncJob> jobs);
    [[nodiscard]] std::expected<std::optional<SyncJob>, Error> job(const SyncJobId& id);
    // Every job not in the state verified, by created_at and then id.
    [[nodiscard]] std::expected<std::vector<SyncJob>, Error> recoverable_jobs();

  private:
    explicit Journal(sqlite3* db);
    [[nodiscard]] EnqueuedJob enqueue_and_read_back(const NewSyncJob& job);
    void close();

    sqlite3* db_ = nullptr;
    // Finalized before the connection closes.
    std::unique_ptr<detail::PreparedStatements> prepared_;
};

}  // namespace kestravon::journal
