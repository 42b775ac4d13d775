// The command driver's moving parts that need no application: the loop that plays the main
// thread, the one writer of answer lines, the fake facilities with their control lines, and
// the session that turns input lines into routed calls and answers.
//
// Calls are routed on the loop's thread, as the window routes the page's calls on the main
// thread; their answers may come from any thread and are written as they come. When the input
// ends, the session waits for every call it routed to be answered and then ends the loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestravon/command_driver/driver_protocol.h"
#include "kestravon/shell/bridge.h"
#include "kestravon/testing/fake_facilities.h"

namespace kestravon::command_driver {

// A queue of work run one item at a time, in order, on the thread that calls run().
class MainLoop {
  public:
    // May be called from any thread, also before run() and after quit().
    void post(std::function<void()> work);
    // Serves the queue until quit() is called on the loop's thread.
    void run();
    void quit() { quit_ = true; }
    [[nodiscard]] bool on_loop_thread() const { return std::this_thread::get_id() == thread_; }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::thread::id thread_;
    bool quit_ = false;
};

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

// The fakes the driver's application uses, touched only on the loop's thread.
struct DriverFacilities {
    testing::FakeClipboard clipboard;
    testing::FakeOpener opener;
    testing::FakeRevealer revealer;
    testing::FakeFolderPicker folder_picker;
    testing::FakeTray tray;

    // The answer of the control line "recorded".
    [[nodiscard]] nlohmann::json recorded() const;
};

class DriverSession {
  public:
    // `route` hands one call to the bridge; everything given must outlive the session's last
    // answer.
    using Route = std::function<void(const shell::BridgeRequest&, const shell::Answer&)>;
    DriverSession(MainLoop& loop, LineWriter& writer, DriverFacilities& facilities, Route route)
        : loop_(loop), writer_(writer), facilities_(facilities), route_(std::move(route)) {}

    // On the loop's thread: one input line, without its line feed.
    void take_line(std::string_view line);
    // On the loop's thread: no more lines will come.
    void input_ended();

  private:
    void answered();
    void quit_when_done();

    MainLoop& loop_;
    LineWriter& writer_;
    DriverFacilities& facilities_;
    Route route_;
    std::atomic<std::size_t> unanswered_{0};
    bool input_ended_ = false;
};

// Reads lines from `fd` on a thread of its own and hands each to the session on the loop's
// thread; the end of input (or a read failure) ends the session's input.
class InputReader {
  public:
    InputReader(int fd, MainLoop& loop, DriverSession& session);
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

  private:
    std::thread thread_;
};

}  // namespace kestravon::command_driver
