// File operations that fail or stop at a chosen call, to interrupt a save at every step.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"

namespace kestravon::testing {

enum class Op { Rename, Unlink, Flush, FlushDirectory, Read, MakeDirectory };
// The calls a save makes.
inline constexpr std::array<Op, 4> kAllOps = {Op::Rename, Op::Unlink, Op::Flush,
                                              Op::FlushDirectory};

inline const char* op_name(Op op) {
    switch (op) {
        case Op::Rename:
            return "rename";
        case Op::Unlink:
            return "unlink";
        case Op::Flush:
            return "flush";
        case Op::FlushDirectory:
            return "flush_directory";
        case Op::Read:
            return "read";
        case Op::MakeDirectory:
            return "make_directory";
    }
    return "?";
}

// For `times`: every call of the kind from `first` on fails.
inline constexpr int kEveryCall = std::numeric_limits<int>::max();

// What a failed call of these answers: EIO, under the name of the call it stands for.
inline std::unexpected<support::OsError> injected_failure(std::string_view call) {
    return std::unexpected(support::OsError{EIO, call});
}

// Fails the calls of one kind whose number (from 0) lies in [first, first + times), with EIO.
class FaultOps final : public support::FileOps {
  public:
    FaultOps(Op op, int first, int times = 1) : op_(op), first_(first), times_(times) {}

    std::expected<void, support::OsError> rename_at(int a, const char* b, int c,
                                                    const char* d) override {
        if (fails(Op::Rename)) {
            return injected_failure("renameat");
        }
        return FileOps::rename_at(a, b, c, d);
    }
    std::expected<void, support::OsError> unlink_at(int a, const char* b, int c) override {
        if (fails(Op::Unlink)) {
            return injected_failure("unlinkat");
        }
        return FileOps::unlink_at(a, b, c);
    }
    std::expected<void, support::OsError> flush(int fd) override {
        if (fails(Op::Flush)) {
            return injected_failure("fsync");
        }
        return FileOps::flush(fd);
    }
    std::expected<void, support::OsError> flush_directory(int fd) override {
        if (fails(Op::FlushDirectory)) {
            return injected_failure("fsync");
        }
        return FileOps::flush_directory(fd);
    }
    std::expected<std::size_t, support::OsError> read(int fd, std::span<char> buffer) override {
        if (fails(Op::Read)) {
            return injected_failure("read");
        }
        return FileOps::read(fd, buffer);
    }

    // How many calls of the chosen kind were made.
    [[nodiscard]] int calls() const { return seen_.load(); }
    [[nodiscard]] bool injected() const { return injected_.load(); }

  private:
    bool fails(Op op) {
        if (op != op_) {
            return false;
        }
        int n = seen_++;
        bool fail = n >= first_ && n - first_ < times_;
        if (fail) {
            injected_ = true;
        }
        return fail;
    }

    Op op_;
    int first_;
    int times_;
    // Flushes may come from several threads at once.
    std::atomic<int> seen_ = 0;
    std::atomic<bool> injected_ = false;
};

// Where around its chosen call a process is stopped.
enum class Stop { BeforeCall, AfterCall };

// Tells the parent through `report_fd` that the chosen call was reached, then waits to be killed.
[[noreturn]] inline void report_and_wait(int report_fd) {
    char byte = 's';
    (void)!::write(report_fd, &byte, 1);
    for (;;) {
        ::pause();
    }
}

// Counts every call; just before (or just after) the call numbered `stop_at` it tells the
// parent through `report_fd` and waits to be killed, so the process dies between two steps of a
// save.
class StoppingOps final : public support::FileOps {
  public:
    StoppingOps(int stop_at, int report_fd, Stop stop = Stop::BeforeCall)
        : stop_at_(stop_at), report_fd_(report_fd), stop_(stop) {}

    std::expected<void, support::OsError> rename_at(int a, const char* b, int c,
                                                    const char* d) override {
        return step([&] { return FileOps::rename_at(a, b, c, d); });
    }
    std::expected<void, support::OsError> unlink_at(int a, const char* b, int c) override {
        return step([&] { return FileOps::unlink_at(a, b, c); });
    }
    std::expected<void, support::OsError> flush(int fd) override {
        return step([&] { return FileOps::flush(fd); });
    }
    std::expected<void, support::OsError> flush_directory(int fd) override {
        return step([&] { return FileOps::flush_directory(fd); });
    }

  private:
    template <typename Call>
    std::expected<void, support::OsError> step(Call call) {
        if (count_++ != stop_at_) {
            return call();
        }
        if (stop_ == Stop::AfterCall) {
            (void)call();
        }
        report_and_wait(report_fd_);
    }

    int stop_at_;
    int report_fd_;
    Stop stop_;
    std::atomic<int> count_ = 0;  // flushes may come from several threads at once
};

// Stops, as StoppingOps does, at the first call that `chosen` picks by its kind and the name it
// touches (the new name of a rename, the name unlinked or made; empty for a flush).
class StoppingWhenOps final : public support::FileOps {
  public:
    using Choice = std::function<bool(Op op, std::string_view name)>;
    StoppingWhenOps(Choice chosen, int report_fd, Stop stop)
        : chosen_(std::move(chosen)), report_fd_(report_fd), stop_(stop) {}

    std::expected<void, support::OsError> rename_at(int a, const char* b, int c,
                                                    const char* d) override {
        return step(Op::Rename, d, [&] { return FileOps::rename_at(a, b, c, d); });
    }
    std::expected<void, support::OsError> unlink_at(int a, const char* b, int c) override {
        return step(Op::Unlink, b, [&] { return FileOps::unlink_at(a, b, c); });
    }
    std::expected<void, support::OsError> make_directory_at(int a, const char* b,
                                                            mode_t c) override {
        return step(Op::MakeDirectory, b, [&] { return FileOps::make_directory_at(a, b, c); });
    }
    std::expected<void, support::OsError> flush(int fd) override {
        return step(Op::Flush, "", [&] { return FileOps::flush(fd); });
    }
    std::expected<void, support::OsError> flush_directory(int fd) override {
        return step(Op::FlushDirectory, "", [&] { return FileOps::flush_directory(fd); });
    }

  private:
    template <typename Call>
    std::expected<void, support::OsError> step(Op op, std::string_view name, Call call) {
        bool chosen = false;
        {
            // Flushes may come from several threads at once.
            std::lock_guard lock(mutex_);
            chosen = !stopped_ && chosen_(op, name);
            stopped_ = stopped_ || chosen;
        }
        if (!chosen) {
            return call();
        }
        if (stop_ == Stop::AfterCall) {
            (void)call();
        }
        report_and_wait(report_fd_);
    }

    Choice chosen_;
    int report_fd_;
    Stop stop_;
    std::mutex mutex_;
    bool stopped_ = false;
};

// Runs `child(report_fd)` in a forked child; once it writes a byte to `report_fd` it is killed
// with SIGKILL. True when that happened, false when the child ran to its end.
inline bool run_in_killed_child(const std::function<void(int report_fd)>& child) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    char byte = 0;
    auto n = support::read_some(fds[0], std::span<char>(&byte, 1));
    ::close(fds[0]);
    bool stopped = n && *n == 1;
    if (stopped) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return stopped;
}

// Runs `body(ops)` in a child that is killed with SIGKILL just before (or just after) the call
// `chosen` picks; true when the child was stopped there.
inline bool run_killed_when(const StoppingWhenOps::Choice& chosen, Stop stop,
                            const std::function<void(support::FileOps&)>& body) {
    return run_in_killed_child([&](int report_fd) {
        StoppingWhenOps ops(chosen, report_fd, stop);
        body(ops);
    });
}

// Runs `body(ops)` in a child that is killed with SIGKILL just before (or just after) its file
// operation number `stop_at`. Returns true when the child was stopped there, false when it ran
// to the end (so `stop_at` lies past the last operation).
inline bool run_killed_at(int stop_at, const std::function<void(support::FileOps&)>& body,
                          Stop stop = Stop::BeforeCall) {
    return run_in_killed_child([&](int report_fd) {
        StoppingOps ops(stop_at, report_fd, stop);
        body(ops);
    });
}

}  // namespace kestravon::testing
