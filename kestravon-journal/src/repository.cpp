/*
 * Stores sync jobs as rows of one table and turns rows back into checked values. On the way in,
 * enqueue writes the paths as a JSON array and lets SQLite make the id and the timestamps. On the
 * way out, each_job steps a statement and passes each row through read_row, which checks column
 * types and UTF-8, and then validate, which checks meaning. The kept statements live in prepared_
 * and share the connection in db_, so each use must rewind its statement before the next one.
 * enqueue_all wraps the same single-job calls in one transaction.
 */
#include "kestravon/journal/repository.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kestravon/domain/utf8.h"
#include "kestravon/journal/migrations.h"
#include "kestravon/support/json.h"
#include "kestravon/support/try.h"
#include "sqlite.h"

namespace kestravon::journal {
namespace {

using detail::database_error;
using detail::execute;
using detail::Statement;

// Indexed by the value of SyncJobState, in both directions, so the order must match the enum:
// Pushed is 8 and kStateNames[8] is "pushed". The names are what the table holds, so changing one
// makes rows already stored under it unreadable.
constexpr std::array<std::string_view, 11> kStateNames{
    "detected",   "stabilized",   "snapshot_saved",  "remote_fetched",
    "plan_built", "review_ready", "review_fallback", "commit_built",
    "pushed",     "projected",    "verified",
};

// The id is 16 random bytes written as 32 lowercase hex digits. SQLite keeps 'now' fixed within
// one step, so both timestamps are equal. attempt and next_retry_at are not named and take their
// defaults, 0 and NULL.
constexpr const char* kInsert =
    "INSERT INTO sync_job (id, workspace_id, idempotency_key, state, payload_json, created_at, "
    "updated_at)\n"
    "    VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, ?4,\n"
    "            strftime('%Y-%m-%dT%H:%M:%fZ','now'),\n"
    "            strftime('%Y-%m-%dT%H:%M:%fZ','now'))\n"
    "    RETURNING id";

// read_row fetches these by position, so a change of order here needs the same change there.
constexpr const char* kSelectColumns =
    "SELECT id, workspace_id, idempotency_key, state, payload_json, attempt, next_retry_at\n";

std::expected<std::string, Error> text_column(sqlite3_stmt* stmt, int column) {
    // The type is asked for first because sqlite3_column_text may convert the value, after which
    // the reported type no longer tells what was stored.
    if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) {
        return std::unexpected(
            Error::database(SQLITE_MISMATCH, fmt::format("column {} is not text", column)));
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    // Asked for after the text call, so that it counts the bytes of the UTF-8 form just returned.
    // Using this size rather than a terminator keeps any NUL inside the value.
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
    std::string text(bytes == nullptr ? "" : std::string_view(bytes, size));
    // SQLite does not check that stored text is well-formed UTF-8, so it is checked here before
    // the text goes any further.
    if (!domain::utf8::is_valid(text)) {
        return std::unexpected(
            Error::database(SQLITE_MISMATCH, fmt::format("column {} is not valid UTF-8", column)));
    }
    return text;
}

std::expected<StoredJob, Error> read_row(sqlite3_stmt* stmt) {
    StoredJob row;
    std::string* texts[] = {&row.id, &row.workspace_id, &row.idempotency_key, &row.state,
                            &row.payload_json};
    for (int column = 0; column < 5; ++column) {
        KESTRAVON_TRY(text, text_column(stmt, column));
        *texts[column] = std::move(*text);
    }
    // INTEGER affinity does not force a type: 1.5 stays a REAL and 'zero' stays TEXT, and
    // sqlite3_column_int64 would quietly turn them into 1 and 0.
    if (sqlite3_column_type(stmt, 5) != SQLITE_INTEGER) {
        return std::unexpected(Error::database(SQLITE_MISMATCH, "column 5 is not an integer"));
    }
    row.attempt = sqlite3_column_int64(stmt, 5);
    // The one column where NULL is accepted; it becomes an empty optional. Anything else must be
    // valid text, but its content is not read as a time.
    if (sqlite3_column_type(stmt, 6) != SQLITE_NULL) {
        KESTRAVON_TRY(retry, text_column(stmt, 6));
        row.next_retry_at = std::move(*retry);
    }
    return row;
}

std::expected<std::vector<domain::RelativePath>, Error> paths_from_payload(
    std::string_view payload) {
    auto document = support::json::parse_strict(payload);
    // Valid JSON of another shape, such as null or {}, is refused just like text that does not
    // parse.
    if (!document || !document->is_array()) {
        return std::unexpected(Error::serialization());
    }
    std::vector<domain::RelativePath> paths;
    paths.reserve(document->size());
    for (const auto& element : *document) {
        // Each element must convert to a RelativePath again; one that does not, such as 1 or
        // "../up", fails the whole payload instead of being dropped.
        auto path = domain::relative_path_from_json(element);
        if (!path) {
            return std::unexpected(Error::serialization());
        }
        paths.push_back(std::move(*path));
    }
    return paths;
}

std::expected<std::string, Error> payload_from_paths(
    const std::vector<domain::RelativePath>& paths) {
    support::json::Value array = support::json::Value::array();
    for (const auto& path : paths) {
        array.push_back(path.str());
    }
    auto text = support::json::write_compact(array);
    if (!text) {
        return std::unexpected(Error::serialization());
    }
    return std::move(*text);
}

// Feeds validated jobs to on_job until the rows run out or on_job returns false. A step, read or
// validation error ends the loop and is returned, but jobs already handed over stay with the
// callback, so the caller must discard them.
template <typename OnJob>
std::expected<void, Error> each_job(Statement& statement, OnJob&& on_job) {
    while (true) {
        KESTRAVON_TRY(row, statement.step());
        if (!*row) {
            return {};
        }
        KESTRAVON_TRY(stored, read_row(statement.get()));
        KESTRAVON_TRY(job, validate(*stored));
        if (!on_job(std::move(*job))) {
            return {};
        }
    }
}

// A relative path that begins with "file:" would be read as a URI if SQLite had URI names
// enabled globally; "./" in front keeps it a plain path naming the same file.
std::string plain_path(const std::filesystem::path& path) {
    std::string text = path.native();
    if (text.starts_with("file:")) {
        text.insert(0, "./");
    }
    return text;
}

}  // namespace

Error Error::database(int code, std::string detail) {
    Error error(Kind::Database);
    error.database_code_ = code;
    error.detail_ = std::move(detail);
    return error;
}

Error Error::invalid_stored_value(std::string what) {
    Error error(Kind::InvalidStoredValue);
    error.detail_ = std::move(what);
    return error;
}

Error Error::unsupported_schema_version(std::uint32_t version) {
    Error error(Kind::UnsupportedSchemaVersion);
    error.version_ = version;
    return error;
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::Database:
            return "journal database operation failed";
        case Kind::Serialization:
            return "journal payload is invalid";
        case Kind::InvalidStoredValue:
            return "journal contains an invalid " + detail_;
        case Kind::WalUnavailable:
            return "journal database does not support WAL mode";
        case Kind::UnsupportedSchemaVersion:
            return fmt::format("journal schema version {} is newer than supported", version_);
    }
    return "journal database operation failed";
}

std::string Error::debug() const {
    switch (kind_) {
        case Kind::Database:
            return fmt::format("Database(SqliteError {{ code: {}, message: \"{}\" }})",
                               database_code_, detail_);
        case Kind::Serialization:
            return "Serialization";
        case Kind::InvalidStoredValue:
            return fmt::format("InvalidStoredValue(\"{}\")", detail_);
        case Kind::WalUnavailable:
            return "WalUnavailable";
        case Kind::UnsupportedSchemaVersion:
            return fmt::format("UnsupportedSchemaVersion({})", version_);
    }
    return "Database";
}

std::string_view state_name(SyncJobState state) {
    return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<SyncJobState> state_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == name) {
            return static_cast<SyncJobState>(i);
        }
    }
    return std::nullopt;
}

std::expected<SyncJob, Error> validate(const StoredJob& row) {
    auto state = state_from_name(row.state);
    if (!state) {
        return std::unexpected(Error::invalid_stored_value("sync job state"));
    }
    // Compared as 64-bit values before the cast; 4294967296 is refused here, where the cast alone
    // would make it 0.
    if (row.attempt < 0 || row.attempt > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Error::invalid_stored_value("sync job attempt"));
    }
    KESTRAVON_TRY(paths, paths_from_payload(row.payload_json));
    return SyncJob{row.id,           row.workspace_id,  row.idempotency_key,
                   *state,           std::move(*paths), static_cast<std::uint32_t>(row.attempt),
                   row.next_retry_at};
}

std::expected<Journal, Error> Journal::open(const std::filesystem::path& path) {
    std::string name = plain_path(path);
    // c_str() would end at the NUL, so "state\0.sqlite3" would open a file named "state".
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(Error::database(SQLITE_CANTOPEN, "path holds a NUL byte"));
    }
    // The Journal exists before the handle does and owns it from the moment it is returned
    // (sqlite3_open_v2 may return one even on failure), so every early return closes it.
    Journal journal(nullptr);
    int rc =
        sqlite3_open_v2(name.c_str(), &journal.db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3* db = journal.db_;
    if (rc != SQLITE_OK) {
        // SQLite gives no handle when it cannot allocate one; there is then no connection to ask
        // for a message, so the text comes from the code alone.
        if (db == nullptr) {
            return std::unexpected(Error::database(rc, sqlite3_errstr(rc)));
        }
        return std::unexpected(database_error(db));
    }
    {
        KESTRAVON_TRY(statement, Statement::prepare(db, "PRAGMA journal_mode=WAL"));
        KESTRAVON_TRY(row, statement->step());
        const unsigned char* mode = *row ? sqlite3_column_text(statement->get(), 0) : nullptr;
        if (mode == nullptr || std::string_view(reinterpret_cast<const char*>(mode)) != "wal") {
            return std::unexpected(Error::wal_unavailable());
        }
    }
    // These come before migrate because SQLite ignores a foreign_keys change inside a transaction,
    // and because the time-out lets migrate's BEGIN IMMEDIATE wait for another opener's write
    // lock.
    KESTRAVON_TRY(execute(db,
                          "PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON;"
                          "PRAGMA busy_timeout=5000;"));
    KESTRAVON_TRY(journal::migrate(db));
    return journal;
}

Journal::Journal(sqlite3* db)
    : db_(db), prepared_(std::make_unique<detail::PreparedStatements>()) {}

// The source is left with a null connection and no statements, so it may only be destroyed or
// assigned to.
Journal::Journal(Journal&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), prepared_(std::move(other.prepared_)) {}

Journal& Journal::operator=(Journal&& other) noexcept {
    if (this != &other) {
        // The old connection is released before its members are overwritten, or its handle would
        // be lost. The check above keeps self-assignment from closing the connection it is meant
        // to keep.
        close();
        db_ = std::exchange(other.db_, nullptr);
        prepared_ = std::move(other.prepared_);
    }
    return *this;
}

Journal::~Journal() {
    close();
}

void Journal::close() {
    // sqlite3_close_v2 keeps a connection alive while statements on it remain, so the statements
    // go first and the close takes effect at once.
    prepared_.reset();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

std::expected<SyncJobId, Error> Journal::enqueue(const NewSyncJob& job) {
    // Built before the statement is touched, so paths that cannot be written as JSON fail without
    // reaching the database.
    KESTRAVON_TRY(payload, payload_from_paths(job.paths));
    KESTRAVON_TRY(statement, detail::prepared(db_, prepared_->insert, kInsert));
    // Runs on every return below, the early error returns included, so the next enqueue finds the
    // statement reset and without old values.
    detail::Rewind rewind(**statement);
    for (auto [index, text] : {std::pair<int, std::string_view>{1, job.workspace_id},
                               {2, job.idempotency_key},
                               {3, state_name(job.state)},
                               {4, *payload}}) {
        KESTRAVON_TRY((*statement)->bind_text(index, text));
    }
    // A repeated idempotency_key breaks the UNIQUE constraint and comes back as a Database error
    // from this step.
    KESTRAVON_TRY(row, (*statement)->step());
    if (!*row) {
        return std::unexpected(Error::database(SQLITE_ERROR, "insert returned no row"));
    }
    // Copied out before the next step, which invalidates the column's memory.
    KESTRAVON_TRY(id, text_column((*statement)->get(), 0));
    // Stepping to the end finishes the statement so the insert is committed now, not when
    // the statement is rewound.
    KESTRAVON_TRY((*statement)->step());
    return std::move(*id);
}

std::expected<std::optional<SyncJob>, Error> Journal::job(const SyncJobId& id) {
    KESTRAVON_TRY(statement,
                  detail::prepared(db_, prepared_->job_by_id,
                                   std::string(kSelectColumns) + "FROM sync_job WHERE id = ?1"));
    detail::Rewind rewind(**statement);
    KESTRAVON_TRY((*statement)->bind_text(1, id));
    // Stays empty when no row matches: an unknown id is a success without a job, not an error.
    std::optional<SyncJob> found;
    KESTRAVON_TRY(each_job(**statement, [&found](SyncJob job) {
        found = std::move(job);
        // id is the primary key, so there is no second row to look for.
        return false;
    }));
    return found;
}

EnqueuedJob Journal::enqueue_and_read_back(const NewSyncJob& job) {
    EnqueuedJob result{enqueue(job), std::optional<SyncJob>{}};
    if (result.id) {
        result.read_back = this->job(*result.id);
    }
    return result;
}

std::vector<EnqueuedJob> Journal::enqueue_all(std::span<const NewSyncJob> jobs) {
    std::vector<EnqueuedJob> results;
    results.reserve(jobs.size());
    // Rows added inside the transaction are read back through the same connection, which sees
    // them before the commit exactly as they are stored by it.
    bool together = jobs.size() > 1 && execute(db_, "BEGIN IMMEDIATE").has_value();
    if (together) {
        for (const auto& job : jobs) {
            results.push_back(enqueue_and_read_back(job));
            const EnqueuedJob& added = results.back();
            // A read-back that finds no row counts as a failure too, although job reports it as a
            // success.
            if (!added.id || !added.read_back || !*added.read_back) {
                together = false;
                break;
            }
        }
        together = together && execute(db_, "COMMIT").has_value();
        if (!together) {
            // SQLite may already have ended the transaction by itself, in which case there is
            // nothing to roll back.
            if (sqlite3_get_autocommit(db_) == 0) {
                (void)execute(db_, "ROLLBACK");
            }
            // The ids gathered so far belong to rows that were rolled back. The second pass
            // inserts those jobs again under new random ids.
            results.clear();
        }
    }
    // Also the way for an empty span, a single job and a BEGIN that failed. Outside a transaction
    // each enqueue commits by itself: with keys a, taken, b, where taken is already stored, a and
    // b are stored and the middle one carries the error.
    if (!together) {
        for (const auto& job : jobs) {
            results.push_back(enqueue_and_read_back(job));
        }
    }
    return results;
}

std::expected<std::vector<SyncJob>, Error> Journal::recoverable_jobs() {
    // created_at sorts correctly as text because the insert writes it in UTC at fixed width,
    // largest unit first; id settles equal times.
    KESTRAVON_TRY(statement, detail::prepared(
                                 db_, prepared_->recoverable,
                                 std::string(kSelectColumns) +
                                     "FROM sync_job\nWHERE state <> ?1\nORDER BY created_at, id"));
    detail::Rewind rewind(**statement);
    KESTRAVON_TRY((*statement)->bind_text(1, state_name(SyncJobState::Verified)));
    std::vector<SyncJob> jobs;
    // An invalid row returns its error from here, and the valid jobs collected before it are
    // dropped with the vector.
    KESTRAVON_TRY(each_job(**statement, [&jobs](SyncJob job) {
        jobs.push_back(std::move(job));
        return true;
    }));
    return jobs;
}

}  // namespace kestravon::journal
