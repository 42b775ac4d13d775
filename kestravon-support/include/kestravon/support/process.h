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
//
// run_captured puts the usual pieces together: start a child, read its output on threads of
// their own under a cap, write its input, wait for it with a deadline and give its streams a
// short grace to end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestravon/support/os_error.h"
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
    // False when the end could not be queried (another reaper took the child, or SIGCHLD is
    // ignored): nothing is known about how it ended.
    [[nodiscard]] bool known() const { return exited || signal != 0; }
};

// The step of starting the child that failed.
using SpawnError = OsError;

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
// at most `cap` bytes; what happens past the cap is chosen by OnCap. Starting one can fail
// (no event descriptor, no thread); destroying one cancels and joins it.
class CappedReader {
  public:
    [[nodiscard]] static std::expected<CappedReader, OsError> start(UniqueFd fd, std::size_t cap,
                                                                    OnCap on_cap = OnCap::Drain);
    CappedReader(const CappedReader&) = delete;
    CappedReader& operator=(const CappedReader&) = delete;
    CappedReader(CappedReader&&) noexcept = default;
    CappedReader& operator=(CappedReader&&) = delete;
    ~CappedReader();

    // Makes the reader stop soon even if the stream stays open (a grandchild holding it).
    void cancel();
    // Waits for the thread; afterwards the results below are final. What the reading threw
    // (memory for the kept bytes that ran out) is thrown here, once.
    void join();
    // Waits at most `limit` for end of file (with OnCap::Close, or for the cap to be reached);
    // false when it did not come in time or reading failed.
    [[nodiscard]] bool wait_for_end(std::chrono::milliseconds limit);

    [[nodiscard]] const std::string& data() const { return state_->data; }
    [[nodiscard]] bool truncated() const { return state_->truncated; }  // bytes drained unkept
    [[nodiscard]] bool reached_end() const { return state_->reached_end; }
    [[nodiscard]] bool stopped_at_cap() const { return state_->stopped_at_cap; }  // Close only
    // The failure that ended the reading, if one did.
    [[nodiscard]] const std::optional<OsError>& error() const { return state_->error; }

  private:
    // What the thread works on; it stays in place however the reader is moved.
    struct State {
        UniqueFd fd;
        UniqueFd wake;        // eventfd that cancel() signals
        UniqueFd done_event;  // eventfd signalled when the thread finishes
        std::size_t cap = 0;
        OnCap on_cap = OnCap::Drain;
        std::string data;
        bool truncated = false;
        bool reached_end = false;
        bool stopped_at_cap = false;
        std::optional<OsError> error;
        std::exception_ptr thrown;  // what run() threw, handed to join()
        std::atomic<bool> done{false};
        std::thread thread;

        void run();
        // The thread's body: run(), keeping what it throws, then the end signalled.
        void run_and_signal() noexcept;
    };

    void join_thread() noexcept;

    explicit CappedReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

    std::unique_ptr<State> state_;
};

// How run_captured feeds, reads and waits for a child.
struct CaptureOptions {
    // Written to standard input, which is then closed; nothing: standard input is /dev/null.
    std::optional<std::string_view> input;
    std::size_t stdout_cap = 0;
    OnCap stdout_on_cap = OnCap::Drain;
    std::size_t stderr_cap = 0;  // read only when the spawn options pipe standard error
    std::chrono::milliseconds time_limit{0};
    // After the child ended, how long its streams may stay open (a descendant may hold them).
    std::chrono::milliseconds output_grace{0};
};

struct CapturedRun {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool truncated = false;  // a stream went past its cap and the rest was drained unkept
    bool stdout_stopped_at_cap = false;  // OnCap::Close reached its cap
};

enum class CaptureFailure {
    Spawn,             // the child did not start
    Reader,            // a reader could not be started
    Input,             // the input could not be written
    TimedOut,          // still running at the time limit; it (and its own group) was killed
    OutputUnfinished,  // a stream did not end within the grace, or reading it failed
};

struct CaptureError {
    CaptureFailure failure = CaptureFailure::Spawn;
    OsError os;  // for Spawn, Reader and Input
};

// Starts the child (standard output always piped, standard input piped only for input), starts
// the readers before anything is written so that a child answering early never blocks, writes
// the input, and waits. On a time-out the child's group (when it has its own) and the child
// are killed and reaped; a child whose end could not be queried has its group killed too, and
// its status says so (ExitStatus::known). Once the child is reaped only its group is ever
// signalled, never the bare pid, which may already name another process.
[[nodiscard]] std::expected<CapturedRun, CaptureError> run_captured(SpawnOptions options,
                                                                    const CaptureOptions& capture);

// The folder of the running executable, or nothing when the system does not say.
[[nodiscard]] std::optional<std::filesystem::path> executable_folder();

// Writes everything to a pipe without letting SIGPIPE end this process: a reader that went
// away yields EPIPE.
[[nodiscard]] std::expected<void, OsError> write_to_pipe(int fd, std::string_view bytes);

// The first regular, executable file named `name` in the colon-separated `path_value`.
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                                std::string_view path_value);

// A child's answer read as records, views into `output`. The non-empty NUL-ended records of a
// "-z" listing (a last record without its NUL counts too):
[[nodiscard]] std::vector<std::string_view> nul_records(std::string_view output);
// Its lines: each ends at a "\n", a last line without one counts too, empty lines between stay.
[[nodiscard]] std::vector<std::string_view> output_lines(std::string_view output);

}  // namespace kestravon::support::process
