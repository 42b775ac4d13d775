/*
 * Starts child processes with posix_spawn, waits for or kills them through a pidfd, and reads
 * their output on threads up to a byte cap. run_captured ties these together: it spawns the child,
 * starts the readers, feeds stdin, waits for the child and then for its streams to end. Child
 * keeps the outcome in status_, and a set status_ ends all further waiting. A reader's thread
 * fills its State and sets done last, which is what lets other threads read the results. Smaller
 * helpers search a PATH value, find the running program's folder and split output into records.
 */
#include "kestravon/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <span>
#include <system_error>
#include <utility>

#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

extern char** environ;

namespace kestravon::support::process {
namespace {

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec. The child gets an end only through the copy that a dup2 file action
// makes, because dup2 leaves that flag off on the copy.
std::expected<Pipe, OsError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(OsError::last("pipe2"));
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }
    bool ok() const { return ok_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) {
            ::posix_spawnattr_destroy(&attr_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }
    bool ok() const { return ok_; }

  private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// si_status holds the exit code for CLD_EXITED and otherwise the signal number: exit(3) gives code
// 3, a SIGKILL gives signal 9.
ExitStatus decode(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.exited = true;
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

}  // namespace

// The child's own pipe ends (in.read, out.write, err.write) stay in the local Pipes and close here
// on return. If out.write stayed open in the parent, a reader of stdout would not see the end of
// the stream.
std::expected<Child, SpawnError> Child::spawn(const SpawnOptions& options) {
    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) {
        return std::unexpected(SpawnError{ENOMEM, "posix_spawn_file_actions_init"});
    }
    Pipe in, out, err;
    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) {
        return std::unexpected(SpawnError::last("open"));
    }
    constexpr std::string_view kDup = "posix_spawn_file_actions_adddup2";
    enum class Stream { DevNull, Pipe };
    enum class ChildEnd { Reads, Writes };
    // Puts /dev/null or one end of a new pipe on target. For DevNull the Pipe stays empty, so the
    // stdin_, stdout_ or stderr_ later moved out of it is empty too.
    auto connect = [&](Stream stream, Pipe& pipe, ChildEnd child_end_does,
                       int target) -> std::expected<void, OsError> {
        if (stream == Stream::DevNull) {
            if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), null_fd.get(), target);
                e != 0) {
                return std::unexpected(OsError{e, kDup});
            }
            return {};
        }
        KESTRAVON_TRY(made, make_pipe());
        pipe = std::move(*made);
        int child_end = child_end_does == ChildEnd::Reads ? pipe.read.get() : pipe.write.get();
        if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), child_end, target); e != 0) {
            return std::unexpected(OsError{e, kDup});
        }
        return {};
    };
    auto stream = [](bool piped) { return piped ? Stream::Pipe : Stream::DevNull; };
    // File actions run in the child in the order they were added. Descriptors 0, 1 and 2 must be
    // connected before everything from 3 up is closed, or the pipe ends would be gone before they
    // are copied.
    KESTRAVON_TRY(stdin_connected,
                  connect(stream(options.stdin_mode == Stdin::Pipe), in, ChildEnd::Reads, 0));
    KESTRAVON_TRY(stdout_connected,
                  connect(stream(options.stdout_mode == Output::Pipe), out, ChildEnd::Writes, 1));
    KESTRAVON_TRY(stderr_connected,
                  connect(stream(options.stderr_mode == Output::Pipe), err, ChildEnd::Writes, 2));
    // Descriptors that some library opened without close-on-exec must not leak either.
    if (int e = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); e != 0) {
        return std::unexpected(SpawnError{e, "posix_spawn_file_actions_addclosefrom_np"});
    }
    // The child changes directory before it executes the program, so a relative options.program is
    // resolved from the new directory.
    if (!options.working_directory.empty()) {
        if (int e = ::posix_spawn_file_actions_addchdir_np(actions.get(),
                                                           options.working_directory.c_str());
            e != 0) {
            return std::unexpected(SpawnError{e, "posix_spawn_file_actions_addchdir_np"});
        }
    }

    // Ignored signals and the signal mask survive exec. Both are reset so that the child does not
    // inherit, say, a SIGPIPE that the calling thread has blocked.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    bool own_group = options.group == Group::OwnGroup;
    // Group 0 means a new group whose id is the child's own pid, which is why kill_group() can
    // address it as -pid_.
    if (own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    ::posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<std::string> argv_storage;
    argv_storage.push_back(options.argv0.value_or(options.program.string()));
    argv_storage.insert(argv_storage.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_storage is complete. A later push_back could move the
    // strings and leave argv dangling.
    for (auto& a : argv_storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    // With no options.environment the child gets the parent's environment; a list that is given
    // but empty yields an empty one.
    char** env = environ;
    if (options.environment) {
        env_storage = *options.environment;
        for (auto& e : env_storage) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, options.program.c_str(), actions.get(), attributes.get(),
                           argv.data(), env);
    if (rc != 0) {
        return std::unexpected(SpawnError{rc, "posix_spawn"});
    }
    UniqueFd pidfd(pidfd_open(pid));
    if (!pidfd && errno == ESRCH) {
        // The child has ended already and another reaper took it (SIGCHLD ignored): it did
        // start, and how it ended is unknown. Its pipes still hold what it wrote.
        Child reaped(pid, UniqueFd(), own_group);
        // A set status_ makes wait_for() return at once, and without a pidfd_ neither kill_child()
        // nor the destructor does anything.
        reaped.status_ = ExitStatus{};
        reaped.stdin_ = std::move(in.write);
        reaped.stdout_ = std::move(out.read);
        reaped.stderr_ = std::move(err.read);
        return reaped;
    }
    if (!pidfd) {
        // Saved first, because kill and waitpid may overwrite errno. The child is then killed and
        // reaped here, as no Child will exist to do it.
        OsError e = OsError::last("pidfd_open");
        if (own_group) {
            ::kill(-pid, SIGKILL);
        } else {
            ::kill(pid, SIGKILL);
        }
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(e);
    }
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
    Child child(pid, std::move(pidfd), own_group);
    child.stdin_ = std::move(in.write);
    child.stdout_ = std::move(out.read);
    child.stderr_ = std::move(err.read);
    return child;
}

// The moved-from object gets pid -1 and a set status, so its destructor leaves the child alone and
// a wait on it returns at once.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, ExitStatus{})),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

// A child that has not been waited for is killed and reaped, so dropping a Child leaves no zombie.
// The group is signalled first, while the unreaped child still keeps its pid, and so the group id,
// from being reused.
Child::~Child() {
    if (pid_ < 0 || !pidfd_) {
        return;
    }
    if (!status_) {
        if (own_group_) {
            kill_group();
        }
        kill_child();
        (void)wait();
    }
}

// Returns nullopt if the child still runs at the limit. The pidfd turns readable when the process
// ends, and waitid then reaps it and status_ keeps the result for later calls.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    if (status_) {
        return status_;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out anew each turn, so an interruption does not lengthen the wait: with a limit
        // of 500 ms and a signal after 200, the next poll gets about 300.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without end.
        if (left.count() < 0) {
            left = std::chrono::milliseconds(0);
        }
        pollfd p{pidfd_.get(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            return std::nullopt;
        }
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) {
            status_ = decode(info);
            return status_;
        }
        // The outcome can no longer be learned, for instance because the child was reaped
        // elsewhere. An empty status is stored so that wait() does not loop forever.
        if (errno != EINTR) {
            status_ = ExitStatus{};
            return status_;
        }
    }
}

ExitStatus Child::wait() {
    for (;;) {
        if (auto s = wait_for(std::chrono::hours(24))) {
            return *s;
        }
    }
}

// The pidfd stands for this very process, so the signal cannot hit another one that was later
// given the same pid.
void Child::kill_child() {
    if (!status_ && pidfd_) {
        (void)pidfd_send_signal(pidfd_.get(), SIGKILL);
    }
}

// Without own_group_ the number -pid_ would name a group the child did not create, and a pid_ of 0
// would mean the caller's own group.
void Child::kill_group() {
    if (own_group_ && pid_ > 0) {
        (void)::kill(-pid_, SIGKILL);
    }
}

// The thread works on a heap-allocated State through a raw pointer, so the address stays valid
// when the CappedReader itself is moved.
std::expected<CappedReader, OsError> CappedReader::start(UniqueFd fd, std::size_t cap,
                                                         OnCap on_cap) {
    auto state = std::make_unique<State>();
    state->fd = std::move(fd);
    state->cap = cap;
    state->on_cap = on_cap;
    state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake) {
        return std::unexpected(OsError::last("eventfd"));
    }
    state->done_event = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->done_event) {
        return std::unexpected(OsError::last("eventfd"));
    }
    try {
        State* running = state.get();
        state->thread = std::thread([running] { running->run_and_signal(); });
    } catch (const std::system_error& error) {
        return std::unexpected(OsError{error.code().value(), "pthread_create"});
    }
    return CappedReader(std::move(state));
}

CappedReader::~CappedReader() {
    cancel();
    join_thread();
}

void CappedReader::cancel() {
    if (state_ && state_->wake) {
        std::uint64_t one = 1;
        (void)!::write(state_->wake.get(), &one, sizeof one);
    }
}

// Hands on an exception from the thread once, as the exchange clears it. The destructor calls
// join_thread() instead because it must not throw.
void CappedReader::join() {
    join_thread();
    if (state_ && state_->thrown) {
        std::rethrow_exception(std::exchange(state_->thrown, nullptr));
    }
}

void CappedReader::join_thread() noexcept {
    if (state_ && state_->thread.joinable()) {
        state_->thread.join();
    }
}

// False covers a timeout and also a reading that ended through cancel() or an error. The thread
// writes the result fields before it sets done, so they may be read only after done is seen true.
bool CappedReader::wait_for_end(std::chrono::milliseconds limit) {
    State& s = *state_;
    // A reading that threw has ended too: join() hands on what it threw.
    if (s.done.load()) {
        return s.reached_end || s.stopped_at_cap || s.thrown;
    }
    pollfd p{s.done_event.get(), POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!s.done.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
    }
    return s.done.load() && (s.reached_end || s.stopped_at_cap || s.thrown);
}

void CappedReader::State::run() {
    char buffer[65536];
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
        // With Close, a cap of 0 stops before a byte is read. The test also keeps want below at 1
        // or more; a read of 0 bytes would look like the end of the stream.
        if (on_cap == OnCap::Close && data.size() >= cap) {
            stopped_at_cap = true;
            break;
        }
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = OsError::last("poll");
            break;
        }
        if (fds[0].revents != 0) {
            // Past the cap nothing more is read when the stream is to be closed there.
            std::size_t want = sizeof buffer;
            if (on_cap == OnCap::Close) {
                want = std::min(want, cap - data.size());
            }
            auto got = read_some(fd.get(), std::span<char>(buffer, want));
            if (!got) {
                if (got.error().errno_value == EAGAIN) {
                    continue;
                }
                error = std::move(got).error();
                break;
            }
            if (*got == 0) {
                reached_end = true;
                break;
            }
            // Without Close, reading goes on past the cap and drops the excess, so the writer does
            // not block on a full pipe. With cap 10, 8 bytes held and 5 read, room is 2: two bytes
            // are kept and truncated is set.
            std::size_t room = cap - std::min(cap, data.size());
            std::size_t take = std::min(room, *got);
            data.append(buffer, take);
            if (take < *got) {
                truncated = true;
            }
            continue;
        }
        if (fds[1].revents != 0) {
            break;
        }
    }
}

void CappedReader::State::run_and_signal() noexcept {
    try {
        run();
    } catch (...) {
        thrown = std::current_exception();
    }
    // The order matters. Closing the stream lets a writer past the cap fail instead of block, done
    // is set after all results are in place, and the event comes last so that a woken waiter finds
    // done set.
    fd.reset();
    done.store(true);
    std::uint64_t one = 1;
    (void)!::write(done_event.get(), &one, sizeof one);
}

// Overrides the caller's stdin and stdout modes, but captures stderr only if the caller asked for
// a pipe. On an early return the readers are cancelled and joined before the Child is destroyed.
std::expected<CapturedRun, CaptureError> run_captured(SpawnOptions options,
                                                      const CaptureOptions& capture) {
    options.stdin_mode = capture.input ? Stdin::Pipe : Stdin::Null;
    options.stdout_mode = Output::Pipe;
    const bool read_stderr = options.stderr_mode == Output::Pipe;
    auto child = Child::spawn(options);
    if (!child) {
        return std::unexpected(CaptureError{CaptureFailure::Spawn, child.error()});
    }
    // Only for a child that was not reaped: the pid is then still ours, and the kill goes
    // through the pidfd anyway.
    auto terminate = [&] {
        child->kill_group();
        child->kill_child();
        (void)child->wait();
    };
    // The readers start before the input is written. Otherwise a child that prints while it reads
    // could fill its output pipe and stall, with the parent blocked on writing to it.
    auto out = CappedReader::start(child->take_stdout(), capture.stdout_cap, capture.stdout_on_cap);
    if (!out) {
        terminate();
        return std::unexpected(CaptureError{CaptureFailure::Reader, out.error()});
    }
    std::optional<CappedReader> err;
    if (read_stderr) {
        auto started = CappedReader::start(child->take_stderr(), capture.stderr_cap);
        if (!started) {
            terminate();
            return std::unexpected(CaptureError{CaptureFailure::Reader, started.error()});
        }
        err.emplace(std::move(*started));
    }
    if (capture.input) {
        // The descriptor closes at the end of this block, which gives the child the end of its
        // input. The time limit starts to count only after that.
        UniqueFd in = child->take_stdin();
        if (auto wrote = write_to_pipe(in.get(), *capture.input); !wrote) {
            terminate();
            return std::unexpected(CaptureError{CaptureFailure::Input, wrote.error()});
        }
    }

    auto ended = child->wait_for(capture.time_limit);
    if (!ended) {
        terminate();
        return std::unexpected(CaptureError{CaptureFailure::TimedOut, {}});
    }
    if (!ended->known()) {
        // Whatever the child started may still run and hold the streams.
        child->kill_group();
    }
    // A descendant that inherited a stream can keep it open after the child ends. Both streams
    // share one deadline: with a grace of 500 ms, a stdout that takes 300 leaves 200 for stderr.
    auto grace_deadline = std::chrono::steady_clock::now() + capture.output_grace;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            grace_deadline - std::chrono::steady_clock::now());
        return ms.count() > 0 ? ms : std::chrono::milliseconds(0);
    };
    bool out_done = out->wait_for_end(left());
    bool err_done = out_done && (!err || err->wait_for_end(left()));
    if (!out_done || !err_done) {
        // The child is reaped: its pid may be reused, so only the group (kept alive by the
        // descendant that holds the stream) is signalled.
        child->kill_group();
        return std::unexpected(CaptureError{CaptureFailure::OutputUnfinished, {}});
    }
    out->join();
    if (err) {
        err->join();
    }
    CapturedRun run;
    run.status = *ended;
    run.truncated = out->truncated() || (err && err->truncated());
    run.stdout_stopped_at_cap = out->stopped_at_cap();
    run.stdout_bytes = out->data();
    if (err) {
        run.stderr_bytes = err->data();
    }
    return run;
}

std::optional<std::filesystem::path> executable_folder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) {
        return std::nullopt;
    }
    return exe.parent_path();
}

// SIGPIPE is blocked in this thread during the write, so a closed read end comes back as EPIPE
// instead of killing the process. A SIGPIPE that was already pending is not from this write and is
// left pending.
std::expected<void, OsError> write_to_pipe(int fd, std::string_view bytes) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending_before;
    sigpending(&pending_before);
    bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const auto result = write_all(fd, bytes);
    if (!result && result.error().errno_value == EPIPE && !was_pending) {
        // Consume the SIGPIPE this thread raised before unblocking it.
        timespec zero{0, 0};
        // The zero timeout makes this return at once when no SIGPIPE is pending, as when the
        // signal is ignored.
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

// Returns the first regular file that may be executed, in path order. Empty and relative entries
// are skipped, so nothing is looked up from the current folder: "/usr/bin::bin:/opt" tries only
// /usr/bin and /opt.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_value) {
    if (name.empty() || name.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    while (true) {
        auto colon = path_value.find(':');
        std::string_view dir = path_value.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        path_value.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

namespace {

// The records are views into output, which must outlive them. A final end character adds no empty
// record: "a\n\nb\n" gives "a", "", "b" with keep_empty and "a", "b" without.
std::vector<std::string_view> split_at(std::string_view output, char end, bool keep_empty) {
    std::vector<std::string_view> records;
    while (!output.empty()) {
        const std::size_t at = output.find(end);
        const std::string_view record = output.substr(0, at);
        if (keep_empty || !record.empty()) {
            records.push_back(record);
        }
        if (at == std::string_view::npos) {
            break;
        }
        output.remove_prefix(at + 1);
    }
    return records;
}

}  // namespace

std::vector<std::string_view> nul_records(std::string_view output) {
    return split_at(output, '\0', false);
}

std::vector<std::string_view> output_lines(std::string_view output) {
    return split_at(output, '\n', true);
}

}  // namespace kestravon::support::process
