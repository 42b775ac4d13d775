// The command driver's moving parts besides the application: the one writer of answer lines,
// the fake facilities with their control lines, the reader of input lines and the session that
// turns them into routed calls and answers.
//
// Calls are routed on the driver's main thread, as the window routes the page's calls on its
// main thread; their answers may come from any thread and are written as they come. Once the
// input has ended and every call it routed has been answered, the session is finished.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestravon/bridge/answer.h"
#include "kestravon/command_driver/driver_protocol.h"
#include "kestravon/platform/network_shares.h"
#include "kestravon/runtime/application.h"
#include "kestravon/shell/bridge_router.h"
#include "kestravon/testing/fake_facilities.h"

namespace kestravon::command_driver {

// Writes whole lines to a descriptor, one writer at a time; a line is never interleaved with
// another. Writing stops quietly once the reader has gone.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}
    void write_line(std::string_view line);

  private:
    std::mutex mutex_;
    int fd_;
    bool broken_ = false;
};

// The facilities the driver's application uses, touched only on the main thread: fakes, but
// the system's own mount table, which is only read. There is no update feed.
struct DriverFacilities {
    testing::FakeClipboard clipboard;
    testing::FakeOpener opener;
    testing::FakeRevealer revealer;
    testing::FakeFolderPicker folder_picker;
    testing::FakeTray tray;
    testing::FakeRestarter restarter;
    testing::FakeShareMounter share_mounter;
    std::unique_ptr<platform::MountTable> mounts = platform::make_proc_mount_table();

    // All of them, for the application; they must outlive it.
    [[nodiscard]] runtime::Facilities desktop();
    // The answer of the control line "recorded".
    [[nodiscard]] nlohmann::json recorded() const;
};

class DriverSession {
  public:
    // `route` hands one call to the bridge; everything given must outlive the session's last
    // answer.
    using Route = std::function<void(const shell::BridgeRequest&, const bridge::Answer&)>;
    DriverSession(runtime::MainThread& main, LineWriter& writer, DriverFacilities& facilities,
                  Route route)
        : main_(main), writer_(writer), facilities_(facilities), route_(std::move(route)) {}

    // On the main thread: one input line, without its line feed.
    void take_line(std::string_view line);
    // On the main thread: no more lines will come.
    void input_ended() { input_ended_ = true; }
    // On the main thread: the input has ended and every call was answered. The last answer
    // posts to the main thread, so that a loop waiting for this looks again.
    [[nodiscard]] bool finished() const { return input_ended_ && unanswered_ == 0; }

  private:
    void answered();

    runtime::MainThread& main_;
    LineWriter& writer_;
    DriverFacilities& facilities_;
    Route route_;
    std::atomic<std::size_t> unanswered_{0};
    bool input_ended_ = false;
};

// Reads lines from `fd` on a thread of its own and hands each to the session on the main
// thread; the end of input (or a read failure) ends the session's input. A line is kept up to
// kMaxLineBytes: the rest of a longer one is dropped, so that it reaches the session cut, as
// the malformed line it then is.
class InputReader {
  public:
    static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

    InputReader(int fd, runtime::MainThread& main, DriverSession& session);
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

  private:
    static void read_lines(int fd, runtime::MainThread& main, DriverSession& session);

    std::thread thread_;
};

}  // namespace kestravon::command_driver
