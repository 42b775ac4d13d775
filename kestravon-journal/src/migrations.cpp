/*
 * Creates the job table on a fresh database and refuses one whose version it does not know, all in
 * one transaction. migrate opens that transaction and cleans up after a failure;
 * migrate_in_transaction decides from the version that read_user_version finds, and commits.
 */
#include "kestravon/journal/migrations.h"
#include "kestravon/support/try.h"

#include "sqlite.h"

namespace kestravon::journal {
namespace {

using journal::Error;
using journal::detail::execute;
using journal::detail::Statement;

constexpr const char* kVersion1 =
    "CREATE TABLE sync_job (\n"
    "    id TEXT PRIMARY KEY,\n"
    "    workspace_id TEXT NOT NULL,\n"
    "    idempotency_key TEXT NOT NULL UNIQUE,\n"
    "    state TEXT NOT NULL,\n"
    "    payload_json TEXT NOT NULL,\n"
    "    attempt INTEGER NOT NULL DEFAULT 0,\n"
    "    next_retry_at TEXT,\n"
    "    created_at TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL\n"
    ");\n"
    "PRAGMA user_version=1;";

std::expected<std::int64_t, Error> read_user_version(sqlite3* db) {
    KESTRAVON_TRY(statement, Statement::prepare(db, "PRAGMA user_version"));
    KESTRAVON_TRY(row, statement->step());
    if (!*row) {
        return std::unexpected(Error::database(SQLITE_ERROR, "user_version returned no row"));
    }
    return sqlite3_column_int64(statement->get(), 0);
}

std::expected<void, Error> migrate_in_transaction(sqlite3* db) {
    KESTRAVON_TRY(version, read_user_version(db));
    // user_version is signed; -1 would come out of the cast below as 4294967295.
    if (*version < 0) {
        return std::unexpected(Error::database(SQLITE_MISMATCH, "negative user_version"));
    }
    if (*version == 0) {
        // The script sets user_version as well, so the table and its version commit or roll back
        // together.
        KESTRAVON_TRY(execute(db, kVersion1));
    } else if (*version != kCurrentVersion) {
        return std::unexpected(
            Error::unsupported_schema_version(static_cast<std::uint32_t>(*version)));
    }
    return execute(db, "COMMIT");
}

}  // namespace

std::expected<void, Error> migrate(sqlite3* db) {
    KESTRAVON_TRY(execute(db, "BEGIN IMMEDIATE"));
    auto migrated = migrate_in_transaction(db);
    // A failed COMMIT can leave the transaction open, while some errors make SQLite roll back by
    // itself; autocommit 0 means there is still one to end.
    if (!migrated && sqlite3_get_autocommit(db) == 0) {
        (void)execute(db, "ROLLBACK");
    }
    return migrated;
}

}  // namespace kestravon::journal
