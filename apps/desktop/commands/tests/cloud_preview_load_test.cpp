// Previews of crafted Office files through the dispatcher while other commands are called: the
// application as start-up builds it, signed in, over fakehub.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestravon/testing/cloud_project_surface.h"
#include "kestravon/testing/office_packages.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::commands {
namespace {

using namespace std::chrono_literals;
using bridge::BridgeAnswer;
using Clock = std::chrono::steady_clock;

// Eight previews of the two workbooks that once took minutes of CPU each, on the threads that
// answer commands: setup_status, asked again and again while they run, must keep answering.
// The bounds are generous (a sanitizer build on a busy machine): the fault is a stall of
// minutes. Two threads of each kind, so that eight previews are more than either holds.
TEST(CloudPreviewLoad, CommandsKeepAnsweringWhileCraftedPreviewsRun) {
    testing::TempDir dir;
    testing::ScopedEnv home("HOME", (dir.path() / "home").string());
    testing::CloudProjectSurface surface(
        dir.path() / "home", dir.path(),
        {{"every-cell.xlsx", testing::workbook_with_the_long_string_in_every_cell()},
         {"one-cell.xlsx", testing::workbook_with_one_cell_named_again_and_again()}},
        runtime::ApplicationParts{.executor_threads = 2, .blocking_threads = 2});

    std::vector<std::future<BridgeAnswer>> previews;
    for (int i = 0; i < 8; ++i) {
        previews.push_back(surface.cloud_file(i % 2 == 0 ? "every-cell.xlsx" : "one-cell.xlsx"));
    }
    const auto all_answered = [&] {
        for (const auto& preview : previews) {
            if (preview.wait_for(0s) != std::future_status::ready) {
                return false;
            }
        }
        return true;
    };
    const auto deadline = Clock::now() + 300s;
    int asked = 0;
    do {
        std::future<BridgeAnswer> status = surface.call("setup_status");
        ASSERT_EQ(status.wait_for(20s), std::future_status::ready)
            << "setup_status unanswered while previews run, call " << asked;
        const BridgeAnswer answer = status.get();
        ASSERT_TRUE(answer) << answer.error();
        ++asked;
        std::this_thread::sleep_for(20ms);
    } while (!all_answered() && Clock::now() < deadline);
    ASSERT_TRUE(all_answered());

    for (std::size_t i = 0; i < previews.size(); ++i) {
        const BridgeAnswer answer = previews[i].get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["previewKind"], "office");
        const auto content = nlohmann::json::parse((*answer)["content"].get<std::string>());
        EXPECT_EQ(content["sections"][0]["rows"],
                  nlohmann::json::array({nlohmann::json::array({testing::long_shared_string()})}));
        EXPECT_EQ(content["truncated"], i % 2 == 0);
    }
}

}  // namespace
}  // namespace kestravon::commands
