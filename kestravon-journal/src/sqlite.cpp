/*
 * Wraps SQLite calls so that each failure becomes an Error and each statement has one owner. A
 * kept statement goes through prepared, bind_text, step until false, and rewind, which makes it
 * ready for the next use; one-off SQL goes through execute.
 */
#include "sqlite.h"

#include <limits>
#include <utility>

#include "kestravon/support/try.h"

namespace kestravon::journal::detail {

// Must be called right after the failure, since the next call on the connection replaces its code
// and message.
Error database_error(sqlite3* db) {
    return Error::database(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

std::expected<Statement, Error> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Given a length, so the text needs no terminator. Only the first statement in it is compiled.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(database_error(db));
    }
    return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
    if (stmt_ != nullptr) {
        sqlite3_finalize(stmt_);
    }
}

void Statement::rewind() {
    // A failed step reports its error again here; the step already returned it.
    (void)sqlite3_reset(stmt_);
    (void)sqlite3_clear_bindings(stmt_);
}

// The pointer refers into the slot and is good as long as the slot keeps its statement. Once
// filled, the slot wins and sql is not looked at, so each slot must be used with one fixed text.
std::expected<Statement*, Error> prepared(sqlite3* db, std::optional<Statement>& slot,
                                          std::string_view sql) {
    if (!slot) {
        KESTRAVON_TRY(statement, Statement::prepare(db, sql));
        slot.emplace(std::move(*statement));
    }
    return &*slot;
}

std::expected<void, Error> Statement::bind_text(int index, std::string_view text) {
    // SQLite takes the length as an int; a larger size would be cut by the cast.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::unexpected(Error::database(SQLITE_TOOBIG, "bound text too large"));
    }
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not live until the
    // step. Indexes start at 1.
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        return std::unexpected(database_error(db_));
    }
    return {};
}

std::expected<bool, Error> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    return std::unexpected(database_error(db_));
}

std::expected<void, Error> execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // Copied into a string before the next line frees SQLite's buffer.
        std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(Error::database(rc, std::move(detail)));
    }
    return {};
}

}  // namespace kestravon::journal::detail
