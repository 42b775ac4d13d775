#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "kestravon/platform/network_shares.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::platform {
namespace {

using testing::read_file;
using testing::write_file;

// A stand-in for the mount program: records its arguments and whether its input is closed,
// then behaves as $1 of its script says.
std::filesystem::path mount_program(const testing::TempDir& dir, std::string_view body) {
    const std::filesystem::path program = dir / "gio";
    write_file(program,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" >\"$(dirname \"$0\")/arguments\"\n"
               "if read -r line; then echo open >\"$(dirname \"$0\")/input\"; "
               "else echo closed >\"$(dirname \"$0\")/input\"; fi\n" +
                   std::string(body));
    ::chmod(program.c_str(), 0755);
    return program;
}

TEST(ShareMounter, HandsTheAddressAsOneArgumentWithItsInputClosed) {
    testing::TempDir dir;
    auto mounter = make_gio_share_mounter(mount_program(dir, "exit 0\n"));
    ASSERT_TRUE(mounter->mount("smb://nas/Team Docs;$(id)"));
    EXPECT_EQ(read_file(dir / "arguments"), "mount\nsmb://nas/Team Docs;$(id)\n");
    EXPECT_EQ(read_file(dir / "input"), "closed\n");
}

TEST(ShareMounter, AFailingProgramIsAFailedMount) {
    testing::TempDir dir;
    auto failing = make_gio_share_mounter(mount_program(dir, "exit 2\n"))->mount("smb://nas/x");
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().kind, MountErrorKind::MountFailed);
    auto absent = make_gio_share_mounter(dir / "no-such-program")->mount("smb://nas/x");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, MountErrorKind::MountFailed);
}

TEST(ShareMounter, AHungMountIsKilledWithEverythingItStartedAtItsLimit) {
    testing::TempDir dir;
    // The program leaves a helper behind in its group and then hangs. The limit leaves a
    // loaded machine time to start the shell and record the helper; the record is renamed into
    // place so that it is never read half-written.
    auto mounter = make_gio_share_mounter(
        mount_program(dir,
                      "sleep 600 & echo $! >\"$(dirname \"$0\")/helper.part\"\n"
                      "mv \"$(dirname \"$0\")/helper.part\" \"$(dirname \"$0\")/helper\"\n"
                      "sleep 600\n"),
        std::chrono::seconds(3));
    auto hung = mounter->mount("smb://nas/x");
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, MountErrorKind::MountTimedOut);
    const pid_t helper = std::stoi(read_file(dir / "helper"));
    EXPECT_TRUE(testing::eventually([&] { return ::kill(helper, 0) != 0; }));
}

}  // namespace
}  // namespace kestravon::platform
