// Small RAII helpers over the SQLite C interface, private to the journal.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/journal/repository.h"

namespace kestravon::journal::detail {

[[nodiscard]] Error database_error(sqlite3* db);

// A prepared statement finalized on destruction.
class Statement {
  public:
    [[nodiscard]] static std::expected<Statement, Error> prepare(sqlite3* db, std::string_view sql);
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    [[nodiscard]] std::expected<void, Error> bind_text(int index, std::string_view text);
    // true: a row is ready; false: done.
    [[nodiscard]] std::expected<bool, Error> step();
    [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }
    // Back to the start with no values bound, so a kept statement holds no lock between uses.
    void rewind();

  private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Rewinds a kept statement when its use ends, however it ends.
class Rewind {
  public:
    explicit Rewind(Statement& statement) : statement_(statement) {}
    Rewind(const Rewind&) = delete;
    Rewind& operator=(const Rewind&) = delete;
    ~Rewind() { statement_.rewind(); }

  private:
    Statement& statement_;
};

// The statements a Journal keeps prepared for the life of its connection, each prepared on its
// first use.
struct PreparedStatements {
    std::optional<Statement> insert;
    std::optional<Statement> job_by_id;
    std::optional<Statement> recoverable;
};

// The kept statement in `slot`, prepared from `sql` when it is not there yet.
[[nodiscard]] std::expected<Statement*, Error> prepared(sqlite3* db, std::optional<Statement>& slot,
                                                        std::string_view sql);

// Runs statements that return no rows worth reading.
[[nodiscard]] std::expected<void, Error> execute(sqlite3* db, const char* sql);

}  // namespace kestravon::journal::detail
