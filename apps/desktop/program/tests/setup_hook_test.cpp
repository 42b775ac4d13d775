/*
 * Runs the setup hook against a fake tray, a real preference file in a temporary home, and
 * counters in place of the background work. Each hook test writes the files it needs, calls the
 * hook and then reads the counters, the flags in the shared SyncEnablement or the tray's texts.
 * The loop-started flag lasts as long as that object, so a test that expects a second start has to
 * clear it first. The last test covers the tray's status text alone.
 */
#include "kestravon/program/setup_hook.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kestravon/store/project_registry.h"
#include "kestravon/testing/fake_facilities.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/unprivileged.h"

namespace kestravon::program {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order they are declared: `home_` has to come before `home_env_`
// and `data_root_`, and `data_root_` before `preferences_`, as each is built from an earlier one.
class SetupHookTest : public ::testing::Test {
  protected:
    SetupHookTest()
        : home_env_("HOME", home_.path().string()),
          data_root_(home_.path() / "Library" / "Application Support" / "Kestravon"),
          preferences_(sync_preference::SyncPreferenceStore::for_data_root(data_root_)) {
        fs::create_directories(data_root_);
    }

    // The stream is a temporary, so the text is flushed and the file closed before the next
    // statement reads it. It creates no folders, which is why the constructor makes the data root.
    void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    // The two starts only count and return at once on the calling thread, so the counters can be
    // read as soon as the hook is back.
    std::expected<void, std::string> hook() {
        return app_setup_hook(tray_, enablement_, preferences_, data_root_,
                              BackgroundStarts{[this] { ++loops_; }, [this] { ++startup_syncs_; }});
    }

    testing::TempDir home_;
    testing::ScopedEnv home_env_;
    fs::path data_root_;
    sync_preference::SyncPreferenceStore preferences_;
    testing::FakeTray tray_;
    sync::SyncEnablement enablement_;
    int loops_ = 0;
    int startup_syncs_ = 0;
};

TEST_F(SetupHookTest, APreferenceThatIsNotOnStartsNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> preference;
    };
    // The last case is a valid "on" text of 28 bytes followed by 4096 spaces, 4124 in all. JSON
    // allows trailing spaces, so only its size can make it count as not on.
    const Case cases[] = {
        {"no preference", std::nullopt},
        {"off", R"({"version":1,"enabled":false})"},
        {"damaged", "{not json"},
        {"another version", R"({"version":2,"enabled":true})"},
        {"too large", R"({"version":1,"enabled":true})" + std::string(4096, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that is not there is no error, so the first case passes here too.
        fs::remove(preferences_.path());
        if (c.preference) {
            write(preferences_.path(), *c.preference);
        }
        // Without this, the icon left by the case before would satisfy the check even if the hook
        // created none.
        tray_.texts.clear();
        ASSERT_TRUE(hook().has_value());
        EXPECT_EQ(
            tray_.texts,
            (std::map<std::string, std::string>{{"kestravon-status", "Kestravon：正在连接"}}));
        EXPECT_FALSE(enablement_.enabled.load());
        EXPECT_FALSE(enablement_.loop_started.load());
    }
    EXPECT_EQ(loops_, 0);
    EXPECT_EQ(startup_syncs_, 0);
}

TEST_F(SetupHookTest, OnWithoutProjectsStartsTheLoopAndTheStartupSync) {
    write(preferences_.path(), R"({"version":1,"enabled":true})");
    ASSERT_TRUE(hook().has_value());
    EXPECT_TRUE(enablement_.enabled.load());
    EXPECT_TRUE(enablement_.loop_started.load());
    EXPECT_EQ(loops_, 1);
    EXPECT_EQ(startup_syncs_, 1);
}

// A damaged project list is put back and start-up goes on; one that cannot be put back (a data
// root this user may not write) still opens the window, where the page says so.
TEST_F(SetupHookTest, OnWithADamagedProjectListStartsAllTheSame) {
    write(preferences_.path(), R"({"version":1,"enabled":true})");
    write(data_root_ / "projects.json", "{broken");
    EXPECT_TRUE(hook().has_value());
    EXPECT_EQ(loops_, 1);
    EXPECT_EQ(startup_syncs_, 1);
    EXPECT_TRUE(store::ProjectRegistryStore(data_root_).load_or_migrate().has_value());

    // From here on the test needs a user who may not write the data root. Root can write
    // regardless of mode bits, so the test must start as root and then drop to another user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "dropping privileges needs root";
    }
    write(data_root_ / "projects.json", "{broken");
    // Gives mode 0755 to each folder from the data root up to and including the home, so another
    // user can reach and read the files but cannot replace the project list.
    for (fs::path p = data_root_; p != home_.path().parent_path(); p = p.parent_path()) {
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    // The preference must stay readable (0644): if it were not, the hook would return early, both
    // counters would stay 0 and the status would be 2.
    fs::permissions(preferences_.path(), fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
    loops_ = 0;
    startup_syncs_ = 0;
    // The first hook call left the flag true; unless it is cleared, the second call would not
    // start the loop and `loops_` would stay 0.
    enablement_.loop_started.store(false);
    // The status tells the outcomes apart: 1 when the list could be restored, so the case was not
    // set up, 2 when the hook failed or a start was missing or repeated, and 0 when all held.
    const int status = testing::run_unprivileged([&] {
        if (store::ProjectRegistryStore(data_root_).load_or_migrate().has_value()) {
            return 1;  // the list could be put back after all
        }
        return hook().has_value() && loops_ == 1 && startup_syncs_ == 1 ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

// The tray comes before the preference in the hook, and its error text is passed on as the hook's
// own.
TEST_F(SetupHookTest, ATrayThatCannotBeCreatedFailsTheHook) {
    tray_.fail_create = true;
    const auto result = hook();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the tray icon could not be changed: refused");
}

// Either side may win the exchange on the loop-started flag, so only the sum is fixed. The
// start-up sync is not tied to that flag and runs once whoever wins.
TEST_F(SetupHookTest, TheLoopStartsOnceWhenTheHookAndTheEnablingRace) {
    write(preferences_.path(), R"({"version":1,"enabled":true})");
    std::atomic<int> enabling_loops{0};
    {
        // The jthread joins at the end of this block, so both counters are final when they are
        // read below.
        std::jthread enabling(
            [&] { start_automatic_sync_loop_once(enablement_, [&] { ++enabling_loops; }); });
        ASSERT_TRUE(hook().has_value());
    }
    EXPECT_EQ(loops_ + enabling_loops.load(), 1);
    EXPECT_EQ(startup_syncs_, 1);
}

TEST(TrayStatus, TheLabelFollowsTheProductName) {
    testing::FakeTray tray;
    // The icon has to exist first: set_tray_status changes the text under kTrayId and creates
    // nothing.
    ASSERT_TRUE(tray.create(kTrayId, kTrayConnectingText).has_value());
    ASSERT_TRUE(set_tray_status(tray, "全部已同步").has_value());
    EXPECT_EQ(tray.texts.at("kestravon-status"), "Kestravon：全部已同步");
}

}  // namespace
}  // namespace kestravon::program
