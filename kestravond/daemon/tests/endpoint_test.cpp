/*
 * Exercises the daemon's endpoint file on a real file system: preparing a private root directory,
 * publishing an address as JSON, removing it, and the error values that come back. Each test that
 * touches disk builds its own TempDir, so no files are shared between tests. Results are tested as
 * booleans first, and the error is read only after a failure has been asserted.
 */
#include "kestravon/daemon/endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace kestravon::daemon {
namespace {

namespace fs = std::filesystem;
using kestravon::testing::mode_of;
using kestravon::testing::read_file;
using testing::TempDir;

asio::ip::tcp::endpoint at(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

TEST(EnsurePrivateRoot, CreatesParentsAndTightensTheMode) {
    TempDir dir;
    auto root = dir.path() / "a" / "b" / "Kestravon";
    ASSERT_TRUE(EndpointPublisher::ensure_private_root(root));
    EXPECT_EQ(mode_of(root), 0700u);

    auto loose = dir.path() / "loose";
    // The mode given by create_directory depends on the umask, so the chmod pins 0755 as a known
    // loose starting point.
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    ASSERT_TRUE(EndpointPublisher::ensure_private_root(loose));
    EXPECT_EQ(mode_of(loose), 0700u);
}

TEST(EnsurePrivateRoot, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
    TempDir dir;
    auto target = dir.path() / "target";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0755);
    auto link = dir.path() / "link";
    fs::create_directory_symlink(target, link);
    auto refused = EndpointPublisher::ensure_private_root(link);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(refused.error().message(), "symlinked daemon root");
    // An unchanged 0755 proves the tightening to 0700 was not applied through the link.
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_FALSE(EndpointPublisher::publish(link, at("127.0.0.1", 5)));
    EXPECT_FALSE(fs::exists(target / kEndpointFileName));
}

TEST(RemoveEndpoint, MissingIsFineADirectoryIsNot) {
    TempDir dir;
    EXPECT_TRUE(EndpointPublisher::remove(dir.path()));
    std::ofstream(dir.path() / kEndpointFileName) << "stale";
    EXPECT_TRUE(EndpointPublisher::remove(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / kEndpointFileName));
    // The directory is empty, so a call such as std::filesystem::remove would delete it and
    // succeed. The test demands an error instead: only a missing entry counts as already removed.
    fs::create_directory(dir.path() / kEndpointFileName);
    EXPECT_FALSE(EndpointPublisher::remove(dir.path()));
}

TEST(PublishEndpoint, WritesTheCompactObjectAtomically) {
    TempDir dir;
    // The umask is pinned so the 0644 check below does not depend on the caller; under 077, for
    // instance, a file created with 0644 would end up as 0600.
    mode_t old_mask = ::umask(022);
    ASSERT_TRUE(EndpointPublisher::publish(dir.path(), at("127.0.0.1", 50123)));
    ::umask(old_mask);
    auto file = dir.path() / kEndpointFileName;
    EXPECT_EQ(read_file(file), R"({"version":1,"endpoint":"127.0.0.1:50123"})");
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(mode_of(dir.path()), 0700u);

    // IPv6 addresses need brackets to keep the port apart: ::1 with port 7 becomes [::1]:7. This
    // call also has to replace the file from the first publish.
    ASSERT_TRUE(EndpointPublisher::publish(dir.path(), at("::1", 7)));
    EXPECT_EQ(read_file(file), R"({"version":1,"endpoint":"[::1]:7"})");
    ASSERT_TRUE(EndpointPublisher::publish(dir.path(), at("127.1.2.3", 9)));
    EXPECT_EQ(read_file(file), R"({"version":1,"endpoint":"127.1.2.3:9"})");
    // After three publishes the endpoint file is the only entry, so no temporary file was left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PublishEndpoint, RefusesNonLoopbackAddressesBeforeWriting) {
    TempDir dir;
    auto root = dir.path() / "root";
    for (const auto& address : {at("10.0.0.5", 80), at("127.0.0.1", 0), at("::2", 80),
                                at("::ffff:127.0.0.1", 80), at("0.0.0.0", 80)}) {
        auto refused = EndpointPublisher::publish(root, address);
        ASSERT_FALSE(refused) << format_endpoint(address);
        EXPECT_EQ(refused.error().kind(), IoKind::InvalidData);
        EXPECT_EQ(refused.error().message(), "non-loopback daemon endpoint");
    }
    EXPECT_FALSE(fs::exists(root));
}

// A crash between creating and renaming the temporary file leaves it behind; a later process
// that happens to get the same id must still be able to publish.
TEST(PublishEndpoint, ReplacesAStaleTemporaryFileOfOurProcessId) {
    TempDir dir;
    // This name must match the one the publisher builds; otherwise the stale file would stay and
    // the check below would fail.
    auto stale = dir.path() / fmt::format(".daemon-endpoint.json.{}.tmp", ::getpid());
    std::ofstream(stale) << "half";
    ASSERT_TRUE(EndpointPublisher::publish(dir.path(), at("127.0.0.1", 4321)));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(read_file(dir.path() / kEndpointFileName),
              R"({"version":1,"endpoint":"127.0.0.1:4321"})");
}

TEST(SyncDirectory, FlushesOrReportsTheOpenFailure) {
    TempDir dir;
    EXPECT_TRUE(endpoint::sync_directory(dir.path()));
    auto missing = endpoint::sync_directory(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
    EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(IoErrorDebug, NamesKindNumberAndMessage) {
    EXPECT_EQ(IoError::custom(IoKind::InvalidInput, "symlinked daemon root").debug(),
              R"(IoError { kind: InvalidInput, message: "symlinked daemon root" })");
    // The text for an OS error comes from its number; the "open" label does not appear in it.
    EXPECT_EQ(IoError::from_os({ENOENT, "open"}).debug(),
              R"(IoError { kind: NotFound, code: 2, message: "No such file or directory" })");
}

}  // namespace
}  // namespace kestravon::daemon
