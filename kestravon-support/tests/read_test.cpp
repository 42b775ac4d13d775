/*
 * Checks the read helpers on real descriptors: pipes for waiting, interrupted and short reads,
 * files for offsets and lengths, and a folder for failures. In the interruption tests the test
 * thread blocks in a read while a second thread signals it several times and only then writes.
 * InterruptingSignal must be in place before that thread starts and outlive it, because SIGUSR1
 * would otherwise end the whole process.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kestravon/support/files.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::support {
namespace {

using namespace std::chrono_literals;

// Each end closes on its own, so a test can reset `write` to let the reader see the end of the
// stream.
struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

PipeEnds make_pipe() {
    int fds[2];
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function has
    // to return one.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The file name is the same on each call, so a later call replaces the text of an earlier one in
// the same folder. The new descriptor starts at offset 0.
UniqueFd file_with(const testing::TempDir& dir, const std::string& text) {
    testing::write_file(dir / "f", text);
    return UniqueFd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
}

// A handler installed without SA_RESTART: a read it interrupts fails with EINTR instead of
// being restarted by the system.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction action {};
        // The handler does nothing but must exist: an ignored signal would not interrupt the read.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &previous_);
    }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

  private:
    struct sigaction previous_ {};
};

// For each piece in turn: signals the reading thread while it waits on the pipe, then writes
// the piece into it.
std::jthread interrupt_then_write(int write_fd, std::vector<std::string> pieces) {
    // pthread_self() is evaluated while the capture is built, on the calling thread, so `reader`
    // names the thread that will read. Inside the body it would name the writer.
    return std::jthread([reader = ::pthread_self(), write_fd, pieces = std::move(pieces)] {
        for (const std::string& piece : pieces) {
            // Five signals, each after a 20 ms pause that lets the reader get back into its read,
            // so a piece arrives about 100 ms after the previous one.
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(20ms);
                ::pthread_kill(reader, SIGUSR1);
            }
            (void)!::write(write_fd, piece.data(), piece.size());
        }
    });
}

TEST(ReadSome, AReadThatASignalInterruptsIsRepeated) {
    // Declared before the writer, so the handler is still installed while signals can arrive.
    InterruptingSignal signal;
    PipeEnds pipe = make_pipe();
    std::array<char, 16> buffer{};
    std::expected<std::size_t, OsError> got;
    {
        // The end of this block joins the writer, so no signal is sent after it.
        auto writer = interrupt_then_write(pipe.write.get(), {"after"});
        got = read_some(pipe.read.get(), buffer);
    }
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(std::string(buffer.data(), *got), "after");
}

TEST(ReadFull, FillsAcrossInterruptionsAndShortReadsUntilTheEnd) {
    InterruptingSignal signal;
    PipeEnds pipe = make_pipe();
    // Exactly as long as both pieces together, 3 + 5 bytes. The read has to return once it is
    // full, because the write end is still open and no end of stream would come.
    std::array<char, 8> buffer{};
    std::expected<std::size_t, OsError> got;
    {
        auto writer = interrupt_then_write(pipe.write.get(), {"abc", "defgh"});
        got = read_full(pipe.read.get(), buffer);
    }
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(std::string(buffer.data(), *got), "abcdefgh");

    // Shorter than the buffer only at the end.
    (void)!::write(pipe.write.get(), "xy", 2);
    // With the write end closed, the two bytes are followed by the end, which is a short count and
    // not an error.
    pipe.write.reset();
    got = read_full(pipe.read.get(), buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer.data(), *got), "xy");
}

TEST(ReadAll, ReadsToTheEndFromTheOffsetAtAnyLength) {
    testing::TempDir dir;
    // Around the size of one read, where the end and the next read meet.
    for (std::size_t size : {0UL, 1UL, 65535UL, 65536UL, 65537UL, 200000UL}) {
        std::string text(size, 'x');
        // A running alphabet shows lost or swapped blocks that equal bytes would hide: 65536 % 26
        // is 16, so the second 64 KiB begin with 'q', not 'a'.
        for (std::size_t i = 0; i < size; ++i) {
            text[i] = static_cast<char>('a' + i % 26);
        }
        UniqueFd fd = file_with(dir, text);
        auto got = read_all(fd.get());
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, text) << size;
        // At the end already: nothing more.
        auto again = read_all(fd.get());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, "");
    }
    UniqueFd fd = file_with(dir, "0123456789");
    // Reading starts where the descriptor stands, so the first four digits are left out.
    ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
    EXPECT_EQ(read_all(fd.get()).value(), "456789");
}

TEST(ReadSomeAt, ReadsAtTheOffsetAndLeavesTheDescriptorsOwn) {
    testing::TempDir dir;
    UniqueFd fd = file_with(dir, "0123456789");
    std::array<char, 4> buffer{};
    auto got = read_some_at(fd.get(), buffer, 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer.data(), *got), "3456");
    // Only two bytes lie between offset 8 and the end at 10, so the count is short; at 10 itself
    // it is 0, still without an error.
    got = read_some_at(fd.get(), buffer, 8);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer.data(), *got), "89");
    got = read_some_at(fd.get(), buffer, 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0U);
    // Seeking by 0 from the current position reports it: the three reads did not move it.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST(Reads, AFailedReadNamesItsCallAndNumber) {
    testing::TempDir dir;
    // A folder can be opened for reading, but reading bytes from it fails with EISDIR, which gives
    // a dependable error.
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::array<char, 4> buffer{};
    EXPECT_EQ(read_some(folder.get(), buffer).error(), (OsError{EISDIR, "read"}));
    EXPECT_EQ(read_full(folder.get(), buffer).error(), (OsError{EISDIR, "read"}));
    EXPECT_EQ(read_all(folder.get()).error(), (OsError{EISDIR, "read"}));
    EXPECT_EQ(read_some_at(folder.get(), buffer, 0).error(), (OsError{EISDIR, "pread"}));
    EXPECT_EQ(read_some(-1, buffer).error(), (OsError{EBADF, "read"}));
    PipeEnds pipe = make_pipe();
    // A pipe has no offsets to read at, so pread refuses it with ESPIPE.
    EXPECT_EQ(read_some_at(pipe.read.get(), buffer, 0).error(), (OsError{ESPIPE, "pread"}));
}

}  // namespace
}  // namespace kestravon::support
