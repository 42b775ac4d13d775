// Dated versions of a binary document travelling between two devices: an edit on either side
// becomes a version of its own beside the others, and a device that changed nothing only ever
// receives.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_tree.h"
#include "two_devices.h"

namespace kestravon::mapped_sync {
namespace {

using namespace scenario;  // NOLINT(google-build-using-namespace)
using Files = std::map<std::string, std::string>;

// The dated names below are those of a fixed zone, whatever zone the machine runs in.
class DatedVersionsOnTwoDevices : public TwoDevices {
  protected:
    void SetUp() override {
        if (const char* zone = std::getenv("TZ")) {
            saved_zone_ = zone;
        }
        testing::use_fixed_time_zone();
        TwoDevices::SetUp();
    }
    void TearDown() override {
        if (saved_zone_) {
            ::setenv("TZ", saved_zone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // Device a adds report.pdf last saved at 14:07 and device b receives it under its dated
    // name.
    void report_on_both(const std::string& content) {
        write_file(a_.files / "report.pdf", content);
        testing::set_mtime(a_.files / "report.pdf", testing::local_time(2024, 3, 5, 14, 7));
        ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
        ASSERT_EQ(remote_file("project-files/report_20240305-1407.pdf"), content);
        ASSERT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
        ASSERT_EQ(files_below(b_.files), (Files{{"report_20240305-1407.pdf", content}}));
    }

    std::optional<std::string> saved_zone_;
};

const std::string kFirst = "%PDF-1.4 first version\n";
const std::string kSecond = "%PDF-1.4 second version, saved on device b\n";

// Device b edits the version it received. The repository keeps the received version under its
// name and gains the edit as the next free one; device a, which changed nothing, keeps its
// report.pdf and receives b's version beside it, with nothing staged on either device.
TEST_F(DatedVersionsOnTwoDevices, AnEditOfAReceivedVersionBecomesTheNextVersion) {
    report_on_both(kFirst);

    write_file(b_.files / "report_20240305-1407.pdf", kSecond);
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Uploaded);
    EXPECT_EQ(remote_file("project-files/report_20240305-1407.pdf"), kFirst);
    EXPECT_EQ(remote_file("project-files/report_20240305-1408.pdf"), kSecond);

    auto received = sync_ok(a_);
    EXPECT_EQ(received.outcome, Outcome::Downloaded);
    EXPECT_EQ(received.staged, 0u);
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(files_below(a_.files),
              (Files{{"report.pdf", kFirst}, {"report_20240305-1408.pdf", kSecond}}));

    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Unchanged);
    EXPECT_TRUE(b_.batches().empty());
    EXPECT_EQ(files_below(b_.files), (Files{{"report_20240305-1407.pdf", kSecond}}));
    const Files both_versions{{"report_20240305-1407.pdf", kFirst},
                              {"report_20240305-1408.pdf", kSecond}};
    EXPECT_EQ(files_below(a_.worktree() / "project-files"), both_versions);
    EXPECT_EQ(files_below(b_.worktree() / "project-files"), both_versions);
}

// A colleague on plain Git overwrites the dated version in place. The device that holds the
// original report.pdf, unchanged, receives the new content into that file itself: no twin
// under the dated name appears beside it, and the runs after it have nothing left to do.
TEST_F(DatedVersionsOnTwoDevices, AVersionOverwrittenInPlaceReplacesTheUnchangedOriginal) {
    report_on_both(kFirst);
    push_from_elsewhere(
        "echo '%PDF-1.4 overwritten in place' > "
        "project-files/report_20240305-1407.pdf");
    const std::string overwritten = "%PDF-1.4 overwritten in place\n";

    auto received = sync_ok(a_);
    EXPECT_EQ(received.outcome, Outcome::Downloaded);
    EXPECT_TRUE(a_.batches().empty());
    EXPECT_EQ(files_below(a_.files), (Files{{"report.pdf", overwritten}}));
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);

    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);
    EXPECT_EQ(files_below(b_.files), (Files{{"report_20240305-1407.pdf", overwritten}}));
    EXPECT_EQ(sync_ok(b_).outcome, Outcome::Unchanged);
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    EXPECT_EQ(files_below(a_.worktree() / "project-files"),
              (Files{{"report_20240305-1407.pdf", overwritten}}));
}

// Both devices add a report.pdf of their own, saved in the same minute. Device b receives a's
// under the dated name its own would take: its own moves on to the next free minute, on this
// run and every later one, and both versions end up on both devices.
TEST_F(DatedVersionsOnTwoDevices, TwoNewFilesOfOneNameInOneMinuteBothTravel) {
    const std::time_t minute = testing::local_time(2024, 3, 5, 14, 7);
    write_file(a_.files / "report.pdf", kFirst);
    testing::set_mtime(a_.files / "report.pdf", minute);
    write_file(b_.files / "report.pdf", kSecond);
    testing::set_mtime(b_.files / "report.pdf", minute + 30);
    ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);

    auto first = sync(b_);
    ASSERT_TRUE(first) << error_code(first);
    EXPECT_EQ(first->outcome, Outcome::UploadedAndDownloaded) << first->message;
    EXPECT_EQ(files_below(b_.files),
              (Files{{"report.pdf", kSecond}, {"report_20240305-1407.pdf", kFirst}}));
    EXPECT_EQ(remote_file("project-files/report_20240305-1408.pdf"), kSecond);
    for (int run = 0; run < 2; ++run) {
        auto again = sync(b_);
        ASSERT_TRUE(again) << error_code(again);
        EXPECT_EQ(again->outcome, Outcome::Unchanged) << again->message;
    }
    EXPECT_TRUE(b_.batches().empty());

    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Downloaded);
    EXPECT_EQ(files_below(a_.files),
              (Files{{"report.pdf", kFirst}, {"report_20240305-1408.pdf", kSecond}}));
    EXPECT_EQ(sync_ok(a_).outcome, Outcome::Unchanged);
    const Files both_versions{{"report_20240305-1407.pdf", kFirst},
                              {"report_20240305-1408.pdf", kSecond}};
    EXPECT_EQ(files_below(a_.worktree() / "project-files"), both_versions);
    EXPECT_EQ(files_below(b_.worktree() / "project-files"), both_versions);
}

}  // namespace
}  // namespace kestravon::mapped_sync
