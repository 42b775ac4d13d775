/*
 * Runs the journal against real files in temporary directories and checks both what its calls
 * return and what ends up in the database. Most tests open a Journal and a RawDb on the same path:
 * the journal acts, and the raw connection reads the committed rows or plants ones that the
 * journal itself would not write. The tests go from opening and migration through enqueueing,
 * alone and in batches, to look-up and the recoverable list, where invalid stored rows must fail
 * the read.
 */
#include "kestravon/journal/repository.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestravon/testing/temp_dir.h"

namespace kestravon::journal {
namespace {

namespace fs = std::filesystem;

using kestravon::testing::TempDir;

// A second, plain connection for looking at and tampering with the file.
class RawDb {
  public:
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and gtest does
    // not allow that in a constructor.
    explicit RawDb(const fs::path& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    ~RawDb() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* error = nullptr;
        // A failure here leaves exec but not the test that called it, which runs on.
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << " in " << sql;
    }
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        // The two markers keep a missing row and a NULL apart from each other and from empty text.
        std::string out = "<no row>";
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(stmt, 0);
            out = t == nullptr ? "<null>" : reinterpret_cast<const char*>(t);
        }
        sqlite3_finalize(stmt);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Each path is parsed and dereferenced without a check, so callers must pass valid relative paths.
NewSyncJob new_job(std::string workspace, std::string key, std::vector<std::string> paths = {},
                   SyncJobState state = SyncJobState::Detected) {
    NewSyncJob job{std::move(workspace), std::move(key), {}, state};
    for (const auto& p : paths) {
        job.paths.push_back(*domain::RelativePath::parse(p));
    }
    return job;
}

TEST(JournalOpen, CreatesMigratesAndReopensUnchanged) {
    TempDir dir;
    auto path = dir.path() / "state.sqlite3";
    {
        // The inner scope closes the journal, so what follows looks at what a finished run leaves
        // on disk.
        auto journal = Journal::open(path);
        ASSERT_TRUE(journal) << journal.error().debug();
        ASSERT_TRUE(journal->enqueue(new_job("w", "k1")));
    }
    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.text("PRAGMA user_version"), "1");
    std::string schema = raw.text("SELECT sql FROM sqlite_master WHERE name='sync_job'");
    EXPECT_NE(schema.find("idempotency_key TEXT NOT NULL UNIQUE"), std::string::npos);
    // SQLite creates indexes for PRIMARY KEY and UNIQUE by itself and lists them with a NULL sql;
    // a count of 0 means no index was created by a statement of its own.
    EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master WHERE type='index' AND sql NOT NULL"),
              "0");
    {
        auto again = Journal::open(path);
        ASSERT_TRUE(again) << again.error().debug();
        auto jobs = again->recoverable_jobs();
        ASSERT_TRUE(jobs);
        // The job from the first opening is still there, so opening again did not recreate the
        // table.
        EXPECT_EQ(jobs->size(), 1u);
    }
    EXPECT_EQ(raw.text("PRAGMA user_version"), "1");
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='sync_job'"), schema);
}

TEST(JournalOpen, NewerSchemaIsRefusedAndLeftUntouched) {
    TempDir dir;
    auto path = dir.path() / "state.sqlite3";
    {
        RawDb raw(path);
        raw.exec("PRAGMA user_version=7");
    }
    auto journal = Journal::open(path);
    ASSERT_FALSE(journal);
    EXPECT_EQ(journal.error().kind(), Error::Kind::UnsupportedSchemaVersion);
    EXPECT_EQ(journal.error().schema_version(), 7u);
    EXPECT_EQ(journal.error().message(), "journal schema version 7 is newer than supported");
    RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA user_version"), "7");
    // Still no table: the refusal came before the schema script could run.
    EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_master"), "0");
}

TEST(JournalOpen, RefusesWhatCannotBeAPlainWalFile) {
    // An in-memory database opens without trouble but stays in journal mode "memory", so it is the
    // WAL check that refuses it.
    auto memory = Journal::open(":memory:");
    ASSERT_FALSE(memory);
    EXPECT_EQ(memory.error().kind(), Error::Kind::WalUnavailable);
    EXPECT_EQ(memory.error().message(), "journal database does not support WAL mode");

    // The length of 14 counts 5 letters, the NUL and the 8 characters after it; without it the
    // string would end at "state" and the test would open an ordinary file.
    auto nul = Journal::open(std::string("state\0.sqlite3", 14));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), Error::Kind::Database);

    TempDir dir;
    // SQLite creates a missing file but not a missing directory.
    auto missing_parent = Journal::open(dir.path() / "missing" / "state.sqlite3");
    ASSERT_FALSE(missing_parent);
    EXPECT_EQ(missing_parent.error().kind(), Error::Kind::Database);
}

// A HOME that begins with "file:" yields a relative path that SQLite would read as a URI
// (here asking for an in-memory database) if URI names were allowed.
TEST(JournalOpen, FileColonNameIsAPlainPath) {
    TempDir dir;
    auto old = fs::current_path();
    fs::current_path(dir.path());
    // As if SQLite had been built with URI names on; configuration needs a shut-down library.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    // This setting holds for the whole process, so it is switched off again below before other
    // tests open databases.
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_URI, 1), SQLITE_OK);
    std::string outcome;
    {
        auto journal = Journal::open("file:x?mode=memory");
        // Kept as text and checked later, so that a failed open does not leave the test before the
        // working directory and the URI setting are restored.
        outcome = journal ? "opened" : journal.error().debug();
    }
    fs::current_path(old);
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_URI, 0), SQLITE_OK);
    EXPECT_EQ(outcome, "opened");
    // The file exists under the full name, question mark included, which shows that no part of it
    // was taken as a URI query.
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "file:x?mode=memory"));
}

TEST(JournalEnqueue, StoresTheNewJobAndReadsItBack) {
    TempDir dir;
    auto path = dir.path() / "state.sqlite3";
    auto journal = Journal::open(path);
    ASSERT_TRUE(journal);
    auto id = journal->enqueue(new_job("w1", "key-1"));
    ASSERT_TRUE(id) << id.error().debug();
    // 16 random bytes give 32 hex digits.
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}")));

    RawDb raw(path);
    // Reads one column of the new row through the raw connection, past the journal's own
    // conversions.
    auto column = [&](const char* name) {
        return raw.text(fmt::format("SELECT {} FROM sync_job WHERE id='{}'", name, *id));
    };
    // No paths are stored as an empty array, not as NULL, which the payload column would refuse.
    EXPECT_EQ(column("payload_json"), "[]");
    EXPECT_EQ(column("state"), "detected");
    EXPECT_EQ(column("attempt"), "0");
    EXPECT_EQ(column("next_retry_at"), "<null>");
    EXPECT_EQ(column("created_at"), column("updated_at"));
    EXPECT_TRUE(std::regex_match(column("created_at"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    auto job = journal->job(*id);
    ASSERT_TRUE(job);
    ASSERT_TRUE(job->has_value());
    // The defaulted comparison covers every field, including attempt 0 and the absent retry time
    // that the insert left to the table.
    EXPECT_EQ(**job, (SyncJob{*id, "w1", "key-1", SyncJobState::Detected, {}, 0, std::nullopt}));

    auto with_paths = journal->enqueue(new_job("w1", "key-2", {"a/b.md", "ü"}));
    ASSERT_TRUE(with_paths);
    EXPECT_EQ(raw.text(fmt::format("SELECT payload_json FROM sync_job WHERE id='{}'", *with_paths)),
              R"(["a/b.md","ü"])");
    auto read = journal->job(*with_paths);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((**read).paths.size(), 2u);
    EXPECT_EQ((**read).paths[1].str(), "ü");
}

TEST(JournalEnqueue, RepeatedIdempotencyKeyIsADatabaseErrorAndAddsNothing) {
    TempDir dir;
    auto path = dir.path() / "state.sqlite3";
    auto journal = Journal::open(path);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->enqueue(new_job("w", "same")));
    // The other workspace makes no difference: the key is unique across the whole table.
    auto second = journal->enqueue(new_job("other", "same"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Error::Kind::Database);
    RawDb raw(path);
    EXPECT_EQ(raw.text("SELECT count(*) FROM sync_job"), "1");
}

TEST(JournalEnqueueAll, StoresEveryJobAndReadsEachBack) {
    TempDir dir;
    auto path = dir.path() / "state.sqlite3";
    auto journal = Journal::open(path);
    ASSERT_TRUE(journal);
    // Three jobs, so the shared transaction is used; they differ in workspace, paths and starting
    // state, to show that each result belongs to the job at its own index.
    std::vector<NewSyncJob> jobs{new_job("w1", "k1"), new_job("w2", "k2", {"a/b.md"}),
                                 new_job("w1", "k3", {}, SyncJobState::Pushed)};
    auto added = journal->enqueue_all(jobs);
    ASSERT_EQ(added.size(), jobs.size());
    RawDb raw(path);
    // Another connection sees committed rows only, so 3 shows that the batch was committed before
    // the call returned.
    EXPECT_EQ(raw.text("SELECT count(*) FROM sync_job"), "3");
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_TRUE(added[i].id) << added[i].id.error().debug();
        ASSERT_TRUE(added[i].read_back && added[i].read_back->has_value());
        const SyncJob& job = **added[i].read_back;
        EXPECT_EQ(job.id, *added[i].id);
        EXPECT_EQ(job.workspace_id, jobs[i].workspace_id);
        EXPECT_EQ(job.idempotency_key, jobs[i].idempotency_key);
        EXPECT_EQ(job.state, jobs[i].state);
        EXPECT_EQ(job.paths, jobs[i].paths);
        // What a later look-up finds is what the call handed back.
        EXPECT_EQ(**journal->job(job.id), job);
    }
    // An empty batch opens no transaction and gives no results.
    EXPECT_TRUE(journal->enqueue_all({}).empty());
    // One job skips the shared transaction and is committed by its own insert.
    auto one = journal->enqueue_all(std::vector<NewSyncJob>{new_job("w", "k4")});
    ASSERT_EQ(one.size(), 1u);
    ASSERT_TRUE(one[0].id);
    EXPECT_EQ(raw.text("SELECT count(*) FROM sync_job"), "4");
}

// A refused job among others fails alone, as if each had been enqueued by itself in order.
TEST(JournalEnqueueAll, ARefusedJobFailsAloneAndTheOthersAreStored) {
    TempDir dir;
    auto path = dir.path() / "state.sqlite3";
    auto journal = Journal::open(path);
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->enqueue(new_job("w", "taken")));
    // In the shared transaction "a" is added, "taken" is refused and everything is rolled back.
    // Run again one by one, "a" is stored, "taken" fails, the first "b" is stored and the second
    // "b" then fails against it.
    std::vector<NewSyncJob> jobs{new_job("w", "a"), new_job("w", "taken"), new_job("w", "b"),
                                 new_job("w", "b")};
    auto added = journal->enqueue_all(jobs);
    ASSERT_EQ(added.size(), 4u);
    EXPECT_TRUE(added[0].id && added[0].read_back && added[0].read_back->has_value());
    ASSERT_FALSE(added[1].id);
    EXPECT_EQ(added[1].id.error().kind(), Error::Kind::Database);
    // Without an id there is nothing to read back, so read_back is a success that holds no job,
    // not a second error.
    EXPECT_TRUE(added[1].read_back && !added[1].read_back->has_value());
    EXPECT_TRUE(added[2].id && added[2].read_back && added[2].read_back->has_value());
    ASSERT_FALSE(added[3].id);
    EXPECT_EQ(added[3].id.error().kind(), Error::Kind::Database);
    RawDb raw(path);
    // The inner query sorts the keys before they are joined. Each stored key appears once, so the
    // rolled-back first attempt left nothing behind.
    EXPECT_EQ(raw.text("SELECT group_concat(idempotency_key, ',') FROM "
                       "(SELECT idempotency_key FROM sync_job ORDER BY idempotency_key)"),
              "a,b,taken");
    // The connection is left outside any transaction: another connection can write at once.
    raw.exec(
        "INSERT INTO sync_job (id, workspace_id, idempotency_key, state, payload_json, "
        "created_at, updated_at) VALUES ('x','w','x','detected','[]','t','t')");
}

TEST(JournalJob, UnknownIdentifierIsNothing) {
    TempDir dir;
    auto journal = Journal::open(dir.path() / "state.sqlite3");
    ASSERT_TRUE(journal);
    // Has the shape of a real id but matches no row.
    auto job = journal->job("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->has_value());
    // The id is bound as a value. Pasted into the SQL text, these quotes would make the condition
    // true for every row; the table is empty here, so the test shows that the text is accepted as
    // an id that is simply not found.
    auto quoted = journal->job("' OR '1'='1");
    ASSERT_TRUE(quoted);
    EXPECT_FALSE(quoted->has_value());
}

TEST(JournalRecoverable, OldestFirstWithoutVerifiedAndTiesById) {
    TempDir dir;
    auto path = dir.path() / "state.sqlite3";
    auto journal = Journal::open(path);
    ASSERT_TRUE(journal);
    RawDb raw(path);
    // Written past the journal, because enqueue makes its own ids and times and the test needs
    // chosen ones.
    auto insert = [&](const char* id, const char* state, const char* created) {
        raw.exec(
            fmt::format("INSERT INTO sync_job (id, workspace_id, idempotency_key, state, "
                        "payload_json, created_at, updated_at) VALUES "
                        "('{0}','w','k{0}','{1}','[]','{2}','{2}')",
                        id, state, created));
    };
    // Inserted neither in id order nor in time order, so the expected result cannot come from
    // insertion order.
    insert("c", "detected", "2024-01-02T00:00:00.000Z");
    insert("b", "pushed", "2024-01-01T00:00:00.000Z");
    insert("a", "verified", "2023-01-01T00:00:00.000Z");
    insert("e", "plan_built", "2024-01-01T00:00:00.000Z");
    insert("d", "detected", "2024-01-01T00:00:00.000Z");
    auto jobs = journal->recoverable_jobs();
    ASSERT_TRUE(jobs) << jobs.error().debug();
    std::string order;
    for (const auto& job : *jobs) {
        order += job.id;
    }
    // b, d and e share the first of January and follow their ids, c is a day later, and a is left
    // out as verified although it is the oldest.
    EXPECT_EQ(order, "bdec");
    EXPECT_EQ((*jobs)[0].state, SyncJobState::Pushed);
}

// state, payload and attempt are SQL expressions, with their quotes, so a case can give a blob, a
// cast or a number. detail is compared only for InvalidStoredValue.
struct InvalidRow {
    const char* state;
    const char* payload;
    const char* attempt;
    Error::Kind kind;
    const char* detail;
};

TEST(JournalRecoverable, InvalidStoredRowsFailTheWholeRead) {
    // Some cases pin the order of the checks: the row with a bad state, payload and attempt
    // reports the state. 4294967296 is one more than a 32-bit attempt can hold. The Database cases
    // fail earlier, in read_row: a BLOB payload, an attempt stored as text or as a fraction, and a
    // state that ends in a byte that UTF-8 does not allow.
    const InvalidRow cases[] = {
        {"'Detected'", "'[]'", "0", Error::Kind::InvalidStoredValue, "sync job state"},
        {"' detected'", "'[]'", "0", Error::Kind::InvalidStoredValue, "sync job state"},
        {"'detected'", "'[]'", "-1", Error::Kind::InvalidStoredValue, "sync job attempt"},
        {"'detected'", "'[]'", "4294967296", Error::Kind::InvalidStoredValue, "sync job attempt"},
        {"'Detected'", "'null'", "-1", Error::Kind::InvalidStoredValue, "sync job state"},
        {"'detected'", "'null'", "0", Error::Kind::Serialization, ""},
        {"'detected'", "'{}'", "0", Error::Kind::Serialization, ""},
        {"'detected'", "'[1]'", "0", Error::Kind::Serialization, ""},
        {"'detected'", "'[\"../up\"]'", "0", Error::Kind::Serialization, ""},
        {"'detected'", "'[] x'", "0", Error::Kind::Serialization, ""},
        {"'detected'", "'[\"a\",\"a\"'", "0", Error::Kind::Serialization, ""},
        {"'detected'", "X'5B5D'", "0", Error::Kind::Database, ""},
        {"'detected'", "'[]'", "'zero'", Error::Kind::Database, ""},
        {"'detected'", "'[]'", "1.5", Error::Kind::Database, ""},
        {"CAST(X'64657465637465FF' AS TEXT)", "'[]'", "0", Error::Kind::Database, ""},
    };
    for (const auto& c : cases) {
        // A fresh database for each case, so one bad row cannot hide the effect of another.
        TempDir dir;
        auto path = dir.path() / "state.sqlite3";
        auto journal = Journal::open(path);
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->enqueue(new_job("w", "good-1")));
        RawDb raw(path);
        // The created_at of '9999' sorts after any current timestamp, so the bad row is reached
        // when both good jobs have already been read.
        raw.exec(
            fmt::format("INSERT INTO sync_job (id, workspace_id, idempotency_key, state, "
                        "payload_json, attempt, created_at, updated_at) VALUES "
                        "('bad','w','bad',{},{},{},'9999','9999')",
                        c.state, c.payload, c.attempt));
        // Enqueueing still works with the bad row in place, since it does not read other rows
        // back.
        ASSERT_TRUE(journal->enqueue(new_job("w", "good-2")));
        auto jobs = journal->recoverable_jobs();
        // No partial list: the two valid jobs are not returned either.
        ASSERT_FALSE(jobs) << c.state << " " << c.payload << " " << c.attempt;
        EXPECT_EQ(jobs.error().kind(), c.kind) << jobs.error().debug();
        if (c.kind == Error::Kind::InvalidStoredValue) {
            EXPECT_EQ(jobs.error().message(),
                      std::string("journal contains an invalid ") + c.detail);
        }
        // A look-up by id goes through the same checks and gives the same kind of error.
        auto one = journal->job("bad");
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error().kind(), c.kind);
    }
}

}  // namespace
}  // namespace kestravon::journal
