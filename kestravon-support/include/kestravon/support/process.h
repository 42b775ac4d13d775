// Child processes, owned.
//
// A Child is started with posix_spawn: only descriptors 0, 1 and 2 reach the program (every
// other descriptor is closed in the child), signal dispositions are reset to their defaults,
// and the child can be made the leader of a process group of its own so that one signal
// reaches everything it starts. The process is tracked through a pidfd, so waiting honours a
// deadline without polling and signalling the child itself can never hit a recycled pid.
//
// Destroying a Child that was not waited for kills it (its whole group, when it has one) and
// reaps it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestravon/support/unique_fd.h"

namespace kestravon::support::process {

enum class Stdin { Null, Pipe };
enum class Output { Null, Pipe };
enum class Group { Inherit, OwnGroup };

struct SpawnOptions {
    std::filesystem::path program;                        // started exactly as given: no search
    std::vector<std::string> arguments;                   // argv[1..]
    std::optional<std::vector<std::string>> environment;  // "KEY=value"; nullopt inherits ours
    std::filesystem::path working_directory;              // empty: ours
    std::optional<std::string> argv0;                     // argv[0]; defaults to the program path
    Stdin stdin_mode = Stdin::Null;
    Output stdout_mode = Output::Pipe;
    Output stderr_mode = Output::Pipe;
    Group group = Group::OwnGroup;
};

struct ExitStatus {
    bool exited = false;  // false: ended by a signal
    int code = -1;        // exit code when exited
    int signal = 0;       // signal number otherwise
    [[nodiscard]] bool success() const { return exited && code == 0; }
};

struct SpawnError {
    int errno_value = 0;
};

class Child {
  public:
    [[nodiscard]] static std::expected<Child, SpawnError> spawn(const SpawnOptions& options);

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool has_own_group() const { return own_group_; }
    [[nodiscard]] bool reaped() const { return status_.has_value(); }

    // The pipes, when requested; each can be taken once.
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Waits for the child to end, at most `limit`. Nothing when the limit passed first.
    [[nodiscard]] std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    ExitStatus wait();

    // SIGKILL to the child alone; a no-op once the child was reaped.
    void kill_child();
    // SIGKILL to the child's process group (only when it has its own). Safe after reaping:
    // it never names the bare pid, only the group, which lives on while any member does.
    void kill_group();

  private:
    Child(pid_t pid, UniqueFd pidfd, bool own_group)
        : pid_(pid), pidfd_(std::move(pidfd)), own_group_(own_group) {}

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool own_group_ = false;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// What a CappedReader does once it holds `cap` bytes: keep draining (discarding) the rest so
// the writer never blocks, or stop reading and close its end, so that a writer that goes on
// meets a closed pipe.
enum class OnCap { Drain, Close };

// Reads one output stream on a thread of its own until end of file or cancellation, keeping
// at most `cap` bytes; what happens past the cap is chosen by OnCap.
class CappedReader {
  public:
    CappedReader(UniqueFd fd, std::size_t cap, OnCap on_cap = OnCap::Drain);
    CappedReader(const CappedReader&) = delete;
    CappedReader& operator=(const CappedReader&) = delete;
    ~CappedReader();

    // Makes the reader stop soon even if the stream stays open (a grandchild holding it).
    void cancel();
    // Waits for the thread; afterwards the results below are final.
    void join();
    // Waits at most `limit` for end of file (with OnCap::Close, or for the cap to be reached);
    // false when it did not come in time or reading failed.
    [[nodiscard]] bool wait_for_end(std::chrono::milliseconds limit);

    [[nodiscard]] const std::string& data() const { return data_; }
    [[nodiscard]] bool truncated() const { return truncated_; }  // bytes were drained unkept
    [[nodiscard]] bool reached_end() const { return reached_end_; }
    [[nodiscard]] bool stopped_at_cap() const { return stopped_at_cap_; }  // OnCap::Close only
    [[nodiscard]] int error() const { return error_; }

  private:
    void run();

    UniqueFd fd_;
    UniqueFd wake_;  // eventfd that cancel() signals
    std::size_t cap_;
    OnCap on_cap_;
    std::string data_;
    bool truncated_ = false;
    bool reached_end_ = false;
    bool stopped_at_cap_ = false;
    int error_ = 0;
    std::atomic<bool> done_{false};
    UniqueFd done_event_;  // eventfd signalled when the thread finishes
    std::thread thread_;
};

// Writes everything to a pipe without letting SIGPIPE end this process: a reader that went
// away yields EPIPE. Returns 0 or errno.
[[nodiscard]] int write_to_pipe(int fd, std::string_view bytes);

// The first regular, executable file named `name` in the colon-separated `path_value`.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                                std::string_view path_value);

}  // namespace kestravon::support::process
