/*
 * Runs the service in process on a real SQLite journal in a temporary folder and checks what it
 * stores, reports and hands to its recovery queue. A test picks the queue and the random source
 * when it builds the service, calls it, and then reads the outcome from the service's status and
 * activity, from a second journal opened on the same file, or from the ids a recording queue kept.
 * The last tests go through dispatch and compare the rendered JSON or the kind of refusal.
 */
#include "kestravon/daemon/service.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace kestravon::daemon {
namespace {

using testing::open_test_journal;
using testing::TempDir;

class RecordingQueue final : public RecoveryQueue {
  public:
    std::expected<void, ServiceError> resume(const journal::SyncJob& job) override {
        seen.push_back(job.workspace_id);
        // The id is already in seen when the refusal is decided, so refuse_at counts from one and
        // a refused job is still listed: with refuse_at = 2 the second call fails and seen holds
        // two ids.
        if (refuse_at && seen.size() == *refuse_at) {
            return std::unexpected(ServiceError::unavailable());
        }
        return {};
    }
    std::vector<std::string> seen;
    std::optional<std::size_t> refuse_at;
};

struct ServiceFixture {
    explicit ServiceFixture(
        std::shared_ptr<RecoveryQueue> queue = std::make_shared<NoopRecoveryQueue>(),
        RandomSource random = system_random_source())
        : service(open_test_journal(dir.path()), std::move(queue), LocalToken(testing::kKnownToken),
                  std::move(random)) {}
    // Declared before service because members are built in this order and the service's journal is
    // opened inside dir. Destruction runs in reverse, so the service is gone before the folder is.
    TempDir dir;
    Service service;
};

// Flattens the list to text such as "a=2;ab=1;" so that one comparison covers the ids, their
// counts and their order.
std::string workspaces_of(const ipc::DaemonStatus& status) {
    std::string out;
    for (const auto& w : status.workspaces) {
        out += w.workspace_id + "=" + std::to_string(w.recoverable_jobs) + ";";
    }
    return out;
}

TEST(ServiceStatus, CountsUnfinishedJobsPerWorkspaceInByteOrder) {
    ServiceFixture f;
    auto empty = f.service.status(std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->workspaces.empty());
    EXPECT_EQ(empty->daemon_version, "0.1.0");

    // The two calls for "a" make its count 2. In byte order "Z" (0x5a) comes before "a" (0x61),
    // "a" before its extension "ab", and the last id, whose first byte is 0xc3, after all ASCII
    // text.
    for (const char* w : {"b", "a", "ab", "a", "\xc3\xa9", "Z"}) {
        ASSERT_TRUE(f.service.sync_now(w));
    }
    EXPECT_EQ(workspaces_of(*f.service.status(std::nullopt)), "Z=1;a=2;ab=1;b=1;\xc3\xa9=1;");
    // The filter matches the whole id, so "a" leaves out "ab"; an id without jobs gives an empty
    // list, not an error.
    EXPECT_EQ(workspaces_of(*f.service.status("a")), "a=2;");
    EXPECT_EQ(workspaces_of(*f.service.status("none")), "");
}

TEST(ServiceSyncNow, RecordsADetectedJobAndAnActivityItem) {
    ServiceFixture f;
    auto id = f.service.sync_now("w");
    ASSERT_TRUE(id) << id.error().debug();
    auto second = f.service.sync_now("w");
    ASSERT_TRUE(second);
    EXPECT_NE(*id, *second);

    auto journal = journal::Journal::open(f.dir.path() / "state.sqlite3");
    ASSERT_TRUE(journal);
    auto job = journal->job(*id);
    // Two layers are tested: the outer one says whether the read worked, the inner one whether a
    // job with this id exists.
    ASSERT_TRUE(job && job->has_value());
    EXPECT_EQ((*job)->state, journal::SyncJobState::Detected);
    EXPECT_TRUE((*job)->paths.empty());
    EXPECT_TRUE(std::regex_match((*job)->idempotency_key, std::regex("[0-9a-f]{32}")));
    EXPECT_NE((*job)->idempotency_key, (**journal->job(*second)).idempotency_key);

    auto items = f.service.activity(10);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].kind, "sync_started");
    EXPECT_EQ((*items)[0].workspace_id, "w");
    EXPECT_TRUE(std::regex_match((*items)[0].id, std::regex("[0-9a-f]{32}")));
}

TEST(ServiceSyncNow, RefusingQueueKeepsTheJobButRecordsNoActivity) {
    auto queue = std::make_shared<RecordingQueue>();
    queue->refuse_at = 1;
    ServiceFixture f(queue);
    auto id = f.service.sync_now("w");
    ASSERT_FALSE(id);
    // By the time the queue refuses, the job is in the journal, so it still counts as unfinished
    // and a later recovery can hand it on again.
    EXPECT_EQ(f.service.status(std::nullopt)->workspaces.size(), 1u);
    EXPECT_TRUE(f.service.activity(10)->empty());
}

TEST(ServiceSyncNow, EntropyFailureTouchesNothing) {
    ServiceFixture f(std::make_shared<NoopRecoveryQueue>(),
                     [](std::span<unsigned char>) { return false; });
    auto id = f.service.sync_now("w");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), ServiceError::Kind::Bootstrap);
    EXPECT_EQ(id.error().debug(), "Bootstrap(RandomnessUnavailable)");
    EXPECT_TRUE(f.service.status(std::nullopt)->workspaces.empty());
    // Recording an activity does not fail for want of randomness: the item is stored under the
    // fixed id "unavailable" in place of a random one.
    EXPECT_EQ(f.service.record_activity("restore_requested", std::nullopt), "unavailable");
    EXPECT_EQ(f.service.activity(5)->size(), 1u);
}

// Records every job handed on, from any thread.
class LockedRecordingQueue final : public RecoveryQueue {
  public:
    std::expected<void, ServiceError> resume(const journal::SyncJob& job) override {
        std::lock_guard lock(mutex);
        seen.emplace(job.id, job.workspace_id);
        return {};
    }
    std::mutex mutex;
    std::map<std::string, std::string> seen;  // job id -> workspace
};

// Calls that meet while the journal is busy are added together; each must still get, store
// and hand on its own job.
TEST(ServiceSyncNow, ConcurrentCallsEachGetTheirOwnStoredJob) {
    auto queue = std::make_shared<LockedRecordingQueue>();
    ServiceFixture f(queue);
    constexpr int kThreads = 8;
    constexpr int kCallsEach = 20;
    // Sized before the threads start. Each thread appends to its own inner vector, so they need no
    // lock.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&f, &ids, t] {
            for (int i = 0; i < kCallsEach; ++i) {
                auto id = f.service.sync_now("w" + std::to_string(t));
                // A failed ASSERT would leave just this lambda and not the test, so a failure is
                // noted as text and checked after the threads are joined.
                ids[static_cast<std::size_t>(t)].push_back(id ? *id : "failed");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto journal = journal::Journal::open(f.dir.path() / "state.sqlite3");
    ASSERT_TRUE(journal);
    std::set<std::string> distinct;
    for (int t = 0; t < kThreads; ++t) {
        std::string workspace = "w" + std::to_string(t);
        for (const auto& id : ids[static_cast<std::size_t>(t)]) {
            ASSERT_NE(id, "failed");
            distinct.insert(id);
            auto job = journal->job(id);
            ASSERT_TRUE(job && job->has_value()) << id;
            EXPECT_EQ((*job)->workspace_id, workspace);
            // The joins above allow seen to be read without its mutex. For an id the queue never
            // received, operator[] adds an empty workspace and the comparison fails.
            EXPECT_EQ(queue->seen[id], workspace);
        }
    }
    EXPECT_EQ(distinct.size(), std::size_t{kThreads * kCallsEach});
    EXPECT_EQ(queue->seen.size(), distinct.size());
    auto status = f.service.status(std::nullopt);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->workspaces.size(), std::size_t{kThreads});
    for (const auto& workspace : status->workspaces) {
        EXPECT_EQ(workspace.recoverable_jobs, std::uint32_t{kCallsEach}) << workspace.workspace_id;
    }
    EXPECT_EQ(f.service.activity(65535)->size(), distinct.size());
}

// Calls of the asynchronous form that meet share one adding turn: the turn adds every waiting
// job and tells each caller its own, and a turn dropped unrun releases its callers (their
// callbacks destroyed uncalled) so that the next call gets a turn of its own.
TEST(ServiceSyncNow, OneTurnAddsEveryWaitingCallAndAnUnrunTurnReleasesThem) {
    ServiceFixture f;
    std::vector<Service::AddingTurn> turns;
    // Stores the turn in place of running it, so that the test decides when it runs, or whether it
    // does.
    const Service::StartAdding keep = [&turns](Service::AddingTurn turn) {
        turns.push_back(std::move(turn));
    };
    std::vector<std::pair<std::string, Service::SyncNowResult>> told;
    auto tell = [&told](std::string workspace) {
        return [&told, workspace](Service::SyncNowResult result) {
            told.emplace_back(workspace, std::move(result));
        };
    };
    for (const char* workspace : {"a", "b", "c"}) {
        f.service.sync_now(workspace, tell(workspace), keep);
    }
    // Only the first call asked for a turn; "b" and "c" joined it, and no caller is told anything
    // before it runs.
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_TRUE(told.empty());
    std::move(turns.front()).run();
    turns.clear();
    ASSERT_EQ(told.size(), 3u);
    std::set<std::string> ids;
    for (const auto& [workspace, result] : told) {
        ASSERT_TRUE(result) << result.error().debug();
        auto stored = journal::Journal::open(f.dir.path() / "state.sqlite3")->job(*result);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->workspace_id, workspace);
        ids.insert(*result);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(told[0].first + told[1].first + told[2].first, "abc");

    auto held = std::make_shared<int>(0);
    for (int i = 0; i < 2; ++i) {
        f.service.sync_now(
            "d", [held](Service::SyncNowResult) { ++*held; }, keep);
    }
    ASSERT_EQ(turns.size(), 1u);
    // One owner is held itself and two are the waiting callbacks. Dropping the turn must bring the
    // count back to 1, which shows the callbacks destroyed, while *held staying 0 shows that
    // neither was called.
    EXPECT_EQ(held.use_count(), 3);
    turns.clear();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
    EXPECT_EQ(told.size(), 3u);
    auto next = f.service.sync_now("e");
    ASSERT_TRUE(next) << next.error().debug();
    // "d" is absent: its two calls went with the dropped turn and stored nothing.
    EXPECT_EQ(workspaces_of(*f.service.status(std::nullopt)), "a=1;b=1;c=1;e=1;");
}

TEST(ServiceRecover, HandsJobsOldestFirstAndStopsAtTheFirstRefusal) {
    TempDir dir;
    {
        Service seed(open_test_journal(dir.path()), std::make_shared<NoopRecoveryQueue>(),
                     LocalToken(testing::kKnownToken));
        for (const char* w : {"one", "two", "three"}) {
            ASSERT_TRUE(seed.sync_now(w));
        }
    }
    // Jobs made within one millisecond tie on created_at; spread them so the order is known.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "state.sqlite3").c_str(), &db), SQLITE_OK);
    // These dates sort as text in the same order as in time.
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE sync_job SET created_at = CASE workspace_id "
                           "WHEN 'one' THEN '2024-01-01' WHEN 'two' THEN '2024-01-02' "
                           "ELSE '2024-01-03' END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto queue = std::make_shared<RecordingQueue>();
    Service all(open_test_journal(dir.path()), queue, LocalToken(testing::kKnownToken));
    ASSERT_TRUE(all.recover_before_serving());
    EXPECT_EQ(queue->seen, (std::vector<std::string>{"one", "two", "three"}));

    auto refusing = std::make_shared<RecordingQueue>();
    refusing->refuse_at = 2;
    // The recording queue changes no job, so all three are still unfinished and this service finds
    // the same list. It is refused at "two", which was noted before the refusal, and "three" is
    // never offered.
    Service stopped(open_test_journal(dir.path()), refusing, LocalToken(testing::kKnownToken));
    EXPECT_FALSE(stopped.recover_before_serving());
    EXPECT_EQ(refusing->seen, (std::vector<std::string>{"one", "two"}));
}

TEST(ServiceActivity, KeepsTheNewestThousandNewestFirst) {
    ServiceFixture f;
    std::vector<std::string> ids;
    // One more than the thousand kept, so ids[0] falls out. The newest item comes first: index 0
    // is ids[1000], index 4 is ids[1000 - 4] = ids[996], and the last of the thousand is ids[1].
    for (int i = 0; i < 1001; ++i) {
        ids.push_back(f.service.record_activity("restore_requested", std::nullopt));
    }
    auto five = f.service.activity(5);
    ASSERT_TRUE(five);
    ASSERT_EQ(five->size(), 5u);
    EXPECT_EQ((*five)[0].id, ids[1000]);
    EXPECT_EQ((*five)[4].id, ids[996]);
    EXPECT_TRUE(f.service.activity(0)->empty());
    auto all = f.service.activity(65535);
    ASSERT_EQ(all->size(), 1000u);
    EXPECT_EQ(all->back().id, ids[1]);
}

TEST(Dispatch, AnswersEachOperation) {
    ServiceFixture f;
    auto status = dispatch(f.service, ipc::StatusOperation{});
    ASSERT_TRUE(status);
    EXPECT_EQ(
        *ipc::write_response(*status),
        R"({"status":200,"body":{"kind":"status","workspaces":[],"daemon_version":"0.1.0"},"error":null})");

    auto started = dispatch(f.service, ipc::SyncNowOperation{"w"});
    ASSERT_TRUE(started);
    const auto& job_id = std::get<ipc::SyncStartedBody>(*started->body).job_id;
    EXPECT_TRUE(std::regex_match(job_id, std::regex("[0-9a-f]{32}")));

    auto path = *domain::RelativePath::parse("a.md");
    auto restored = dispatch(f.service, ipc::RestoreOperation{"A1b2", path});
    ASSERT_TRUE(restored);
    const auto& activity_id = std::get<ipc::RestoredBody>(*restored->body).activity_id;

    // With a limit of 1 the newest item alone comes back: the restore, not the sync_started
    // recorded before it. Its workspace_id is null because the restore operation names no
    // workspace.
    auto activity = dispatch(f.service, ipc::ActivityOperation{1});
    ASSERT_TRUE(activity);
    EXPECT_EQ(*ipc::write_response(*activity),
              R"({"status":200,"body":{"kind":"activity","items":[{"id":")" + activity_id +
                  R"(","kind":"restore_requested","workspace_id":null}]},"error":null})");
}

TEST(Dispatch, RefusesBadRestoreCommitsAndRecordsNothing) {
    ServiceFixture f;
    auto path = *domain::RelativePath::parse("a.md");
    // In turn: empty, one character over the limit of 128, a letter that is not a hexadecimal
    // digit, and a space inside. The accepted commit at the end sits exactly on the limit and uses
    // upper-case digits.
    for (const std::string& commit :
         {std::string(), std::string(129, 'a'), std::string("abcg"), std::string("ab cd")}) {
        auto refused = dispatch(f.service, ipc::RestoreOperation{commit, path});
        ASSERT_FALSE(refused) << commit;
        EXPECT_EQ(refused.error().kind(), ServiceError::Kind::InvalidRestoreRequest);
    }
    EXPECT_TRUE(f.service.activity(10)->empty());
    EXPECT_TRUE(dispatch(f.service, ipc::RestoreOperation{std::string(128, 'F'), path}));
}

}  // namespace
}  // namespace kestravon::daemon
