// Small RAII helpers over the SQLite C interface, private to the journal.
#pragma once

#include <sqlite3.h>

#include <expected>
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

  private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Runs statements that return no rows worth reading.
[[nodiscard]] std::expected<void, Error> execute(sqlite3* db, const char* sql);

}  // namespace kestravon::journal::detail
