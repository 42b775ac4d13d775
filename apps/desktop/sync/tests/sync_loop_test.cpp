/*
 * Tests the automatic sync loop on a clock that the test moves by hand. A test registers projects,
 * turns the switch on, starts the loop and waits until it sleeps; advancing the clock by 30
 * seconds then causes one pass. Cycles end in a scripted mapped sync that records each visit, so
 * the order and the number of visits show what a pass did. The clock may only be advanced once the
 * loop sleeps, or there is no sleeper to wake.
 */
#include "kestravon/sync/sync_loop.h"

#include <gtest/gtest.h>

#include "kestravon/sync/sync_commands.h"
#include "sync_cycle_test_support.h"

namespace kestravon::sync {
namespace {

using namespace std::chrono_literals;
using kestravon::testing::eventually;
using mapped_sync::MappedSyncError;
using mapped_sync::MappedSyncOutcome;
using testing::id_of;
using testing::result_of;

class SyncLoopTest : public testing::SyncWorld, public ::testing::Test {
  protected:
    // One pass: the loop wakes, visits, and goes back to sleep.
    void pass() {
        clock_->advance(30s);
        ASSERT_TRUE(sleeping());
    }
    // Everything the loop started has reached the mapped sync.
    [[nodiscard]] bool visited(std::size_t n) const {
        // The count runs over the whole test, so callers give the total so far, not the visits of
        // the latest pass.
        return eventually([&] { return script_.count() == n; });
    }
};

TEST_F(SyncLoopTest, PassesComeEvery30SecondsAndVisitTheProjectsInListOrder) {
    add_project(3);
    add_project(1);
    add_project(2);
    // This entry keeps project 1 out of the pass: three projects give two visits, 3 and then 2, in
    // the order they were added and not in the order of their numbers.
    set_entry(
        1, ProjectSyncSnapshot{std::nullopt, SyncState::Attention, "sync_conflicts_staged", true});
    context_->enablement->enabled.store(true);
    ASSERT_TRUE(spawn_automatic_sync_loop_once(context_));
    ASSERT_TRUE(sleeping());

    // At 29 seconds the loop must still be asleep; the last second completes the 30 and wakes it.
    clock_->advance(29s);
    EXPECT_EQ(clock_->sleepers(), 1u);
    clock_->advance(1s);
    ASSERT_TRUE(visited(2));
    ASSERT_TRUE(sleeping());
    EXPECT_EQ(script_.visited(), (std::vector<std::string>{id_of(3), id_of(2)}));
    // The loop's cycles show no project as "syncing" and leave no progress behind.
    EXPECT_EQ(entry(3), ProjectSyncSnapshot{});
    EXPECT_EQ(progress(), std::nullopt);

    // Off: the passes go on, empty.
    context_->enablement->enabled.store(false);
    pass();
    EXPECT_EQ(script_.count(), 2u);
}

TEST_F(SyncLoopTest, AFileTooLargePausesTheProjectUntilAUsersCycleSucceeds) {
    add_project(1);
    add_project(2);
    // The single scripted result goes to the first cycle of the pass, which is project 1's.
    script_.script(testing::too_large("video.mov"));
    context_->enablement->enabled.store(true);
    ASSERT_TRUE(spawn_automatic_sync_loop_once(context_));
    ASSERT_TRUE(sleeping());

    pass();
    ASSERT_TRUE(visited(2));
    EXPECT_EQ(entry(1)->code, "sync_file_too_large");
    EXPECT_TRUE(entry(1)->paused);
    ASSERT_TRUE(entry(1)->issue);

    pass();
    // The total grows from 2 to 3, because the paused project 1 is passed over and only project 2
    // is visited.
    ASSERT_TRUE(visited(3));
    EXPECT_EQ(script_.visited().back(), id_of(2));

    // A pause holds back the loop but not a cycle the user asks for; its success resets the entry,
    // which lets the next pass visit project 1 again.
    auto now = io_.run([this] { return daemon_sync_now(context_, id_of(1)); });
    ASSERT_TRUE(now) << now.error().code;
    EXPECT_EQ(entry(1), ProjectSyncSnapshot{});

    pass();
    // 2 visits, then 1, then the user's 1, then 2 again make 6.
    ASSERT_TRUE(visited(6));
    EXPECT_EQ(script_.visited(), (std::vector<std::string>{id_of(1), id_of(2), id_of(2), id_of(1),
                                                           id_of(1), id_of(2)}));
}

TEST_F(SyncLoopTest, AProjectWhoseCycleFindsTheGateHeldKeepsItsEntry) {
    add_project(1);
    const ProjectSyncSnapshot before{std::nullopt, SyncState::Attention, "sync_timed_out", false};
    set_entry(1, before);
    context_->enablement->enabled.store(true);
    ASSERT_TRUE(spawn_automatic_sync_loop_once(context_));
    ASSERT_TRUE(sleeping());
    {
        // The gate must stay held for the whole pass, so pass() runs inside this scope. The cycle
        // then never reaches the mapped sync, and the earlier error stays instead of being
        // replaced by a busy one.
        auto held = context_->setup->try_sync_gate();
        ASSERT_TRUE(held);
        pass();
    }
    EXPECT_EQ(script_.count(), 0u);
    EXPECT_EQ(entry(1), before);
}

TEST_F(SyncLoopTest, AtStartUpAnOnPreferenceStartsTheLoopOnceAndOneSyncOfTheActiveProject) {
    add_project(1);
    add_project(2, store::MakeActive::Yes);
    // Off starts nothing.
    ASSERT_TRUE(start_sync_at_startup(context_));
    EXPECT_FALSE(context_->enablement->enabled.load());
    EXPECT_FALSE(context_->enablement->loop_started.load());

    ASSERT_EQ(context_->preferences->save_enabled(true),
              sync_preference::SyncPreferenceSave::Saved);
    script_.script(result_of(MappedSyncOutcome::Downloaded));
    ASSERT_TRUE(start_sync_at_startup(context_));
    EXPECT_TRUE(context_->enablement->enabled.load());
    EXPECT_TRUE(context_->enablement->loop_started.load());
    // Without any advance of the clock there is one visit, to the active project 2; the pass below
    // adds both projects and makes 3.
    ASSERT_TRUE(visited(1));
    EXPECT_EQ(script_.visited(), std::vector<std::string>{id_of(2)});
    // The snapshots were rebuilt before anything ran.
    ASSERT_TRUE(sleeping());
    EXPECT_TRUE(entry(1));

    pass();
    ASSERT_TRUE(visited(3));
}

TEST_F(SyncLoopTest, EnablingDisablingAndEnablingAgainStartsOneLoop) {
    add_project(1, store::MakeActive::Yes);
    auto first = io_.run([this] { return enable_automatic_sync(context_); });
    ASSERT_TRUE(first) << first.error().code;
    ASSERT_TRUE(disable_automatic_sync(*context_));
    auto again = io_.run([this] { return enable_automatic_sync(context_); });
    ASSERT_TRUE(again) << again.error().code;
    ASSERT_TRUE(sleeping(1));
    // Each of the two enable calls ran one cycle itself, before any pass.
    EXPECT_EQ(script_.count(), 2u);

    // One loop: one cycle per pass.
    pass();
    // A second loop would show here as a fourth visit and a second sleeper.
    ASSERT_TRUE(visited(3));
    EXPECT_EQ(clock_->sleepers(), 1u);
}

}  // namespace
}  // namespace kestravon::sync
