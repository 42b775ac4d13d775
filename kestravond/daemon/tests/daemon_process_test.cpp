// The real kestravond, started under a temporary HOME and talked to over its socket and TCP.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestravon/daemon/unix_broker.h"
#include "kestravon/support/process.h"
#include "kestravon/testing/unprivileged.h"
#include "socket_client.h"
#include "test_support.h"

namespace kestravon::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestravon::testing::read_file;
using testing::CloseSending;
using testing::connect_tcp;
using testing::connect_unix;
using testing::exchange;
using testing::since;
using testing::TempDir;

// An upper bound for starting and for ending, not a delay: the waits return as soon as the event
// happens.
constexpr auto kStartTimeout = 30s;

// Has to name the same directory that the daemon derives from HOME, since tests put files there
// before it starts.
fs::path data_root_of(const fs::path& home) {
    return home / "Library/Application Support/Kestravon";
}

// Uses lstat, so a symlink would report its own mode and not its target's. The file type bits are
// included; callers mask with 07777 to compare permissions.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

struct Ended {
    support::process::ExitStatus status;
    std::string standard_error;
};

// One kestravond process; killed when dropped.
class Daemon {
  public:
    explicit Daemon(std::optional<fs::path> home, fs::path working_directory = {}) {
        support::process::SpawnOptions options;
        options.program = KESTRAVOND_PATH;
        // An empty list, not an absent one, so the test's own environment does not leak in.
        // Without a home the child has no HOME at all, and root_ stays empty.
        options.environment = std::vector<std::string>{};
        if (home) {
            options.environment->push_back("HOME=" + home->string());
            root_ = data_root_of(*home);
        }
        options.working_directory = std::move(working_directory);
        // Taken before the spawn; later, a quick daemon's new file could be mistaken for the old
        // one and wait_until_serving would time out.
        stale_ = identity_of_endpoint_file();
        options.stdout_mode = support::process::Output::Pipe;
        options.stderr_mode = support::process::Output::Pipe;
        auto child = support::process::Child::spawn(options);
        EXPECT_TRUE(child);
        child_.emplace(std::move(*child));
        // Both pipes are read from the start, so the child does not block on a full pipe while the
        // test is busy elsewhere.
        auto out = support::process::CappedReader::start(child_->take_stdout(), 1 << 16);
        auto err = support::process::CappedReader::start(child_->take_stderr(), 1 << 16);
        EXPECT_TRUE(out && err);
        stdout_.emplace(std::move(*out));
        stderr_.emplace(std::move(*err));
    }
    ~Daemon() {
        // A child that was already reaped must not be signalled, because its process id may belong
        // to another process by now.
        if (child_ && !child_->reaped()) {
            child_->kill_group();
            child_->wait();
        }
    }

    // Waits for the endpoint file; false when the process ended first or time ran out.
    bool wait_until_serving() {
        auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // The file of an earlier run may still be there until this one replaces it.
            auto now = identity_of_endpoint_file();
            if (now && now != stale_) {
                return true;
            }
            // Serves as the pause between two looks at the file and notices at once when the
            // process ends.
            if (child_->wait_for(10ms)) {
                return false;
            }
        }
        return false;
    }

    // For a daemon that is expected to end by itself. One that does not is killed, so the test
    // fails instead of hanging. Joining the reader before taking its data makes sure the text is
    // complete.
    Ended wait_for_end() {
        auto status = child_->wait_for(kStartTimeout);
        EXPECT_TRUE(status) << "kestravond did not end";
        if (!status) {
            child_->kill_group();
            status = child_->wait();
        }
        stderr_->join();
        return {*status, stderr_->data()};
    }

    [[nodiscard]] bool running() { return !child_->wait_for(0ms).has_value(); }
    void kill_now() {
        ::kill(child_->pid(), SIGKILL);
        // Waits for the process to be gone, so that a daemon started next on the same home does
        // not overlap with it.
        child_->wait();
    }
    [[nodiscard]] pid_t pid() const { return child_->pid(); }
    [[nodiscard]] std::string standard_output() {
        // Returns once the pipe has ended, so call this after the daemon has ended; with a live
        // one it would block.
        stdout_->join();
        return stdout_->data();
    }

    // Reads the port from the published file and at the same time checks the file's whole text,
    // since regex_match leaves no room for extra bytes. A mismatch fails the test and gives 0.
    [[nodiscard]] std::uint16_t port() const {
        std::smatch match;
        std::string text = read_file(root_ / "daemon-endpoint.json");
        EXPECT_TRUE(std::regex_match(
            text, match, std::regex(R"re(\{"version":1,"endpoint":"127\.0\.0\.1:(\d+)"\})re")))
            << text;
        return match.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(match[1].str()));
    }
    // Sends one request on a new connection. exchange also closes its sending side here, which the
    // broker needs, as it answers after the end of the request.
    [[nodiscard]] std::string broker(std::string_view request) const {
        return exchange(connect_unix(root_ / "desktop-broker.sock"), request).bytes;
    }
    [[nodiscard]] const fs::path& root() const { return root_; }

  private:
    fs::path root_;
    // Inode and change time: a rename over the name changes the latter even when the inode
    // number of the unlinked earlier file is reused.
    using Identity = std::optional<std::tuple<ino_t, long, long>>;
    [[nodiscard]] Identity identity_of_endpoint_file() const {
        struct stat st {};
        if (::stat((root_ / "daemon-endpoint.json").c_str(), &st) != 0) {
            return std::nullopt;
        }
        // Both parts of the change time are kept, because two runs may replace the file within the
        // same second.
        return std::tuple<ino_t, long, long>(st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    }
    Identity stale_;
    std::optional<support::process::Child> child_;
    std::optional<support::process::CappedReader> stdout_;
    std::optional<support::process::CappedReader> stderr_;
};

// The broker's answer is the bare body, without a newline. The version is part of the text, so it
// has to change with the daemon's.
constexpr const char* kEmptyStatus =
    R"({"kind":"status","workspaces":[],"daemon_version":"0.1.0"})";
// TCP replies wrap the body in an envelope with status and error, and end with a newline.
constexpr const char* kUnauthorized =
    "{\"status\":401,\"body\":null,\"error\":{\"code\":\"unauthorized\"}}\n";
constexpr const char* kInvalidRequest =
    "{\"status\":400,\"body\":null,\"error\":{\"code\":\"invalid_request\"}}\n";

std::string job_id_of(const std::string& answer) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(
        answer, match, std::regex(R"re(\{"kind":"sync_started","job_id":"([0-9a-f]{32})"\})re")))
        << answer;
    return match.empty() ? "" : match[1].str();
}

TEST(Kestravond, StartsPrivatelyAndPublishesItsEndpoint) {
    TempDir home;
    // The child inherits this mask. Under 022 a new socket would get 0777 less 022, which is 0755,
    // so the 0600 expected below shows that the daemon sets the mode itself.
    mode_t old_mask = ::umask(022);
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_until_serving());
    ::umask(old_mask);

    EXPECT_EQ(mode_of(daemon.root()) & 07777, 0700u);
    auto socket_mode = mode_of(daemon.root() / "desktop-broker.sock");
    EXPECT_TRUE(S_ISSOCK(socket_mode));
    EXPECT_EQ(socket_mode & 07777, 0600u);
    EXPECT_EQ(mode_of(daemon.root() / "daemon-endpoint.json") & 07777, 0644u);
    EXPECT_NE(daemon.port(), 0);

    // The token is published nowhere, so every request read on TCP is refused.
    EXPECT_EQ(
        exchange(connect_tcp(daemon.port()), R"({"version":1,"operation":{"method":"status"}})"
                                             "\n")
            .bytes,
        kUnauthorized);
    EXPECT_EQ(daemon.broker(R"({"method":"status"})"), kEmptyStatus);

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(daemon.root())) {
        names.insert(entry.path().filename().string());
    }
    // The exact set shows that neither a temporary file nor a token file stays behind. The last
    // two names are SQLite's write-ahead log files, present because the daemon still has the
    // journal open.
    EXPECT_EQ(names,
              (std::set<std::string>{"daemon-endpoint.json", "desktop-broker.sock", "state.sqlite3",
                                     "state.sqlite3-shm", "state.sqlite3-wal"}));
    // Killed first, because standard_output waits for the end of the pipe.
    daemon.kill_now();
    EXPECT_EQ(daemon.standard_output(), "");
}

TEST(Kestravond, BrokerAnswersBodiesOrNull) {
    TempDir home;
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_until_serving());

    auto job = job_id_of(daemon.broker(R"({"workspace_id":"w","method":"sync_now"})"));
    EXPECT_EQ(
        daemon.broker(R"({"method":"status"})"),
        R"({"kind":"status","workspaces":[{"workspace_id":"w","recoverable_jobs":1}],"daemon_version":"0.1.0"})");
    // The newline at the end is accepted: the broker takes everything up to the close as one JSON
    // text, where trailing whitespace is allowed.
    auto activity = daemon.broker("{\"method\":\"activity\",\"limit\":5}\n");
    EXPECT_TRUE(std::regex_match(
        activity,
        std::regex(
            R"re(\{"kind":"activity","items":\[\{"id":"[0-9a-f]{32}","kind":"sync_started","workspace_id":"w"\}\]\})re")))
        << activity;

    // Among them are a restore, unknown members beside a valid method, the envelope that TCP uses,
    // text after the object, a missing workspace_id, one containing NUL, and bytes that are not
    // UTF-8.
    const char* null_cases[] = {
        R"({"method":"restore","commit":"ab","path":"a.md"})",
        "",
        R"({"method":"status","version":1})",
        R"({"method":"status","token":null})",
        R"({"version":1,"token":null,"operation":{"method":"status"}})",
        R"({"method":"status"} x)",
        R"({"method":"sync_now"})",
        R"({"method":"sync_now","workspace_id":"w\u0000x"})",
        "\xff\xfe",
    };
    for (const char* request : null_cases) {
        EXPECT_EQ(daemon.broker(request), "null") << request;
    }
    // Restore recorded nothing; null answers changed nothing.
    EXPECT_EQ(daemon.broker(R"({"method":"activity","limit":10})"), activity);
    EXPECT_FALSE(job.empty());
    EXPECT_TRUE(daemon.running());
}

TEST(Kestravond, BrokerBoundsRequestSizeAndTime) {
    TempDir home;
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_until_serving());
    auto socket_path = daemon.root() / "desktop-broker.sock";

    // Past 65,536 bytes the answer is null at once, without waiting for the end.
    std::string padded = R"({"method":"status","workspace_id":")";
    // The 2 taken off make room for the closing quote and brace, so the request comes to exactly
    // 65,536 bytes, the largest size accepted.
    padded += std::string(65536 - padded.size() - 2, 'w') + "\"}";
    ASSERT_EQ(padded.size(), 65536u);
    EXPECT_EQ(daemon.broker(padded),
              R"({"kind":"status","workspaces":[],"daemon_version":"0.1.0"})");
    auto start = std::chrono::steady_clock::now();
    // One space makes it 65,537 bytes. The sending side stays open, so the answer has to come from
    // the size limit, and the bound of 4 seconds tells it from the time limit, tested next.
    EXPECT_EQ(exchange(connect_unix(socket_path), padded + " ", CloseSending::No).bytes, "null");
    EXPECT_LT(since(start), 4s);

    // A client that never closes its side gets null when the time is up.
    start = std::chrono::steady_clock::now();
    // The text is a complete request, yet it is not carried out: without the close the broker
    // cannot know that nothing follows.
    EXPECT_EQ(exchange(connect_unix(socket_path), R"({"method":"status"})", CloseSending::No).bytes,
              "null");
    EXPECT_GE(since(start), 4500ms);
    EXPECT_TRUE(daemon.running());
}

// Without a bound every silent client would cost the daemon a descriptor for as long as it
// likes; past the bound a connection is closed at once.
TEST(Kestravond, BrokerServesABoundedNumberOfConnectionsAtOnce) {
    TempDir home;
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_until_serving());
    auto socket_path = daemon.root() / "desktop-broker.sock";
    std::vector<support::UniqueFd> held;
    // These clients connect and send nothing, so each holds one permit. The daemon is started with
    // the default limits, which is why the default object gives the right number.
    for (std::size_t i = 0; i < BrokerLimits{}.max_connections; ++i) {
        held.push_back(connect_unix(socket_path));
        ASSERT_TRUE(held.back());
    }
    auto start = std::chrono::steady_clock::now();
    auto surplus = exchange(connect_unix(socket_path), R"({"method":"status"})");
    // Empty, not "null": the connection is closed before a coroutine is started for it.
    EXPECT_EQ(surplus.bytes, "");
    // Soon enough that none of the held connections can have timed out and given its permit back.
    EXPECT_LT(since(start), 4s);
    held.clear();
    std::string status;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The permits come back when the daemon notices the closed connections, a moment after
    // clear(), so early attempts may still be turned away.
    while (status != kEmptyStatus && std::chrono::steady_clock::now() < deadline) {
        status = daemon.broker(R"({"method":"status"})");
    }
    EXPECT_EQ(status, kEmptyStatus);
}

// The socket's mode and the root's mode keep other users out; the peer's uid is checked as
// well, so a loosened mode alone does not open the broker.
TEST(Kestravond, BrokerRefusesAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    TempDir home;
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_until_serving());
    // Gives other users passage through every directory from the root up to, but not including,
    // "/", so that the modes no longer keep the other user out and the uid check is what remains.
    for (fs::path p = daemon.root(); p != p.parent_path(); p = p.parent_path()) {
        ::chmod(p.c_str(), mode_of(p) | 0711);
    }
    auto socket_path = daemon.root() / "desktop-broker.sock";
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);

    int answer_pipe[2];
    ASSERT_EQ(::pipe(answer_pipe), 0);
    support::UniqueFd reader(answer_pipe[0]);
    support::UniqueFd writer(answer_pipe[1]);
    // The report is a few bytes, so the child never blocks on the pipe while we wait for it.
    int status = kestravon::testing::run_unprivileged([&] {
        reader.reset();
        auto received = exchange(connect_unix(socket_path), R"({"method":"status"})");
        // A failed connection is reported as an error number, so it cannot be mistaken for an
        // answer from the broker.
        std::string report =
            received.error == 0 ? received.bytes : fmt::format("error {}", received.error);
        (void)::write(writer.get(), report.data(), report.size());
        return 0;
    });
    // While the parent holds a write end open, read_to_end would not see the end of the pipe.
    writer.reset();
    auto answer = testing::read_to_end(reader.get());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(answer.bytes, "null");
    EXPECT_EQ(daemon.broker(R"({"method":"status"})"), kEmptyStatus);
}

// Starts four daemons on one home, each killed right after it answers a sync_now. The reply must
// therefore come after the commit, or the next start would count too few jobs.
TEST(Kestravond, JournalSurvivesKillRightAfterEachReply) {
    TempDir home;
    std::vector<std::string> jobs;
    for (int i = 0; i < 4; ++i) {
        Daemon daemon(home.path());
        ASSERT_TRUE(daemon.wait_until_serving()) << "start " << i;
        // Start i finds the i jobs of the starts before it: none at 0, three at 3.
        EXPECT_EQ(
            daemon.broker(R"({"method":"status"})"),
            i == 0
                ? std::string(kEmptyStatus)
                : fmt::format(
                      R"({{"kind":"status","workspaces":[{{"workspace_id":"w","recoverable_jobs":{}}}],"daemon_version":"0.1.0"}})",
                      i));
        jobs.push_back(job_id_of(daemon.broker(R"({"method":"sync_now","workspace_id":"w"})")));
        daemon.kill_now();
    }
    // The fourth job has no later start to count it, so the journal is opened directly and asked
    // for each id.
    auto journal = journal::Journal::open(data_root_of(home.path()) / "state.sqlite3");
    ASSERT_TRUE(journal);
    for (const auto& id : jobs) {
        auto job = journal->job(id);
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->has_value()) << id;
    }
}

TEST(Kestravond, SeventeenthTcpClientIsClosedUnanswered) {
    TempDir home;
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_until_serving());
    std::vector<support::UniqueFd> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(connect_tcp(daemon.port()));
        ASSERT_TRUE(held.back());
    }
    // A client that was served would get the invalid_request reply for this line, so an empty
    // answer means that it was turned away.
    auto surplus = exchange(connect_tcp(daemon.port()), "{}\n");
    EXPECT_EQ(surplus.bytes, "");
    // Each held client, silent so far, still gets its answer when its time is up.
    std::vector<std::string> answers(held.size());
    // One thread per client, each writing to its own element of a vector that has its full size
    // already, so no lock is needed.
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < held.size(); ++i) {
        readers.emplace_back([&, i] { answers[i] = testing::read_to_end(held[i].get()).bytes; });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (const auto& answer : answers) {
        // A request that ran out of time is treated as unreadable, hence 400 and not a silent
        // close.
        EXPECT_EQ(answer, kInvalidRequest);
    }
    EXPECT_TRUE(daemon.running());
}

TEST(Kestravond, BadInputsLeaveItRunning) {
    TempDir home;
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_until_serving());
    auto port = daemon.port();
    auto socket_path = daemon.root() / "desktop-broker.sock";
    // Includes deep nesting, a number beyond the range of a double, and 100,000 bytes without a
    // newline, which is also past the broker's limit of 65,536.
    const std::string junk[] = {
        "",
        "\n",
        "\0\0\0\n",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n",
        std::string(100000, '{'),
        "{\"version\":1e999}\n",
        "\xc0\x80\n",
        "{\"version\":1,\"operation\":{\"method\":\"activity\",\"limit\":-0}}\n"};
    std::vector<std::thread> clients;
    for (int round = 0; round < 3; ++round) {
        for (const auto& bytes : junk) {
            // Each thread takes its own copy of the bytes. Three rounds over eight inputs make 24
            // clients at once, each going to TCP first and then to the broker.
            clients.emplace_back([&, bytes] {
                (void)exchange(connect_tcp(port), bytes);
                (void)exchange(connect_unix(socket_path), bytes);
            });
        }
    }
    // More broker connections at once than it serves, most of them closed at once.
    std::vector<support::UniqueFd> crowd;
    for (int i = 0; i < 100; ++i) {
        crowd.push_back(connect_unix(socket_path));
    }
    for (auto& client : clients) {
        client.join();
    }
    crowd.clear();
    EXPECT_TRUE(daemon.running());
    std::string status;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Right after the crowd leaves, the permits may not all be back, so the request is repeated
    // until it is served.
    while (status != kEmptyStatus && std::chrono::steady_clock::now() < deadline) {
        status = daemon.broker(R"({"method":"status"})");
    }
    EXPECT_EQ(status, kEmptyStatus);
    EXPECT_EQ(exchange(connect_tcp(port), "{}\n").bytes, kInvalidRequest);
}

// Counts the entries of the process's fd directory under /proc. The directory is opened by the
// test, so the look itself does not add to the daemon's count.
std::size_t open_descriptors(pid_t pid) {
    auto dir = fs::path("/proc") / std::to_string(pid) / "fd";
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Any local process can make accepting fail for want of descriptors by holding connections.
// That must cost it its own connections, not end the daemon or its broker.
TEST(Kestravond, DescriptorExhaustionDoesNotEndEitherListener) {
#ifdef KESTRAVON_SANITIZED_BUILD
    // The sanitizer runtime probes memory through a pipe of its own; without descriptors it
    // reports errors that are not there.
    GTEST_SKIP() << "descriptor exhaustion confuses the sanitizer runtime";
#endif
    TempDir home;
    Daemon daemon(home.path());
    ASSERT_TRUE(daemon.wait_until_serving());
    auto socket_path = daemon.root() / "desktop-broker.sock";
    ASSERT_EQ(daemon.broker(R"({"method":"status"})"), kEmptyStatus);

    rlimit original{};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit tight = original;
    // The limit bounds descriptor numbers: with 20 open and no gaps it becomes 22, which leaves
    // room for two more. Only the soft limit is lowered, so it can be raised again afterwards.
    tight.rlim_cur = open_descriptors(daemon.pid()) + 2;
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<support::UniqueFd> held;
    for (int i = 0; i < 8; ++i) {
        // These connects can succeed although the daemon cannot accept them, because the kernel
        // completes them in the listen queue. Sixteen connections compete for the room left for
        // two.
        held.push_back(connect_tcp(daemon.port()));
        held.push_back(connect_unix(socket_path));
    }
    // Let the accept loops meet the limit a few times over.
    std::this_thread::sleep_for(500ms);
    // Checked before anything else is asked of the daemon, so that a failure shows its exit status
    // and error text and not just a refused connection.
    if (!daemon.running()) {
        auto ended = daemon.wait_for_end();
        FAIL() << "kestravond ended: exited " << ended.status.exited << " code "
               << ended.status.code << " signal " << ended.status.signal << ": "
               << ended.standard_error;
    }
    held.clear();
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &original, nullptr), 0);

    std::string broker_answer;
    std::string tcp_answer;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Both listeners have to answer in the same round. They may still be pausing after a failed
    // accept when the limit is raised, so the first rounds may fail.
    while ((broker_answer != kEmptyStatus || tcp_answer != kInvalidRequest) &&
           std::chrono::steady_clock::now() < deadline) {
        broker_answer = daemon.broker(R"({"method":"status"})");
        tcp_answer = exchange(connect_tcp(daemon.port()), "{}\n").bytes;
    }
    EXPECT_EQ(broker_answer, kEmptyStatus);
    EXPECT_EQ(tcp_answer, kInvalidRequest);
    EXPECT_TRUE(daemon.running());
}

struct FailedStart {
    std::string name;
    // Sets up the fault inside a fresh directory and returns the HOME to use; no value means that
    // the daemon is started without one.
    std::function<std::optional<fs::path>(const fs::path& dir)> prepare;  // gives HOME
    std::string expected_error;  // a regular expression over standard error
};

TEST(Kestravond, StartupFailuresPrintOneLineAndExitWithStatus1) {
    const FailedStart cases[] = {
        {"HOME unset", [](const fs::path&) { return std::optional<fs::path>(); },
         R"re(Error: IoError \{ kind: Other, message: "HOME is unavailable" \}\n)re"},
        {"symlinked root",
         [](const fs::path& dir) {
             // The target exists and is a directory, so the link itself is the sole reason for the
             // refusal.
             fs::create_directories(dir / "target");
             ::chmod((dir / "target").c_str(), 0755);
             fs::create_directories(dir / "Library/Application Support");
             fs::create_directory_symlink(dir / "target",
                                          dir / "Library/Application Support/Kestravon");
             return std::optional<fs::path>(dir);
         },
         R"re(Error: IoError \{ kind: InvalidInput, message: "symlinked daemon root" \}\n)re"},
        {"endpoint name is a directory",
         [](const fs::path& dir) {
             fs::create_directories(data_root_of(dir) / "daemon-endpoint.json");
             return std::optional<fs::path>(dir);
         },
         R"re(Error: IoError \{ kind: \w+, code: 21, message: "[^"]+" \}\n)re"},
        {"newer journal",
         [](const fs::path& dir) {
             fs::create_directories(data_root_of(dir));
             sqlite3* db = nullptr;
             sqlite3_open((data_root_of(dir) / "state.sqlite3").c_str(), &db);
             // Leaves a valid database with a schema version the daemon does not know; the number
             // 7 comes back in the expected error.
             sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return std::optional<fs::path>(dir);
         },
         R"re(Error: Journal\(UnsupportedSchemaVersion\(7\)\)\n)re"},
        {"socket path too long",
         [](const fs::path& dir) {
             // The 100 letters and the 58 bytes from "/Library" to the socket's name make 158
             // before the temporary directory is added, and a Linux socket address holds 108. This
             // start fails after the worker threads have begun, so it also shows that they do not
             // keep the process alive.
             auto home = dir / std::string(100, 'h');
             fs::create_directories(home);
             return std::optional<fs::path>(home);
         },
         R"re(Error: IoError \{ kind: InvalidInput, message: "[^"]+" \}\n)re"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto home = c.prepare(dir.path());
        Daemon daemon(home);
        auto ended = daemon.wait_for_end();
        EXPECT_TRUE(ended.status.exited) << c.name;
        EXPECT_EQ(ended.status.code, 1) << c.name;
        // The whole of standard error has to match, so a second line or a missing newline fails
        // the test.
        EXPECT_TRUE(std::regex_match(ended.standard_error, std::regex(c.expected_error)))
            << c.name << ": " << ended.standard_error;
        if (home) {
            // The test for a regular file is needed for the case in which a directory was put
            // under that name and is still there.
            EXPECT_FALSE(fs::exists(data_root_of(*home) / "daemon-endpoint.json") &&
                         fs::is_regular_file(data_root_of(*home) / "daemon-endpoint.json"))
                << c.name;
        }
    }
    // Repeats the symlink case to look at the target: a refused start must neither tighten its
    // mode nor create a journal in it.
    TempDir dir;
    auto target = dir.path() / "target";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0755);
    fs::create_directories(dir.path() / "Library/Application Support");
    fs::create_directory_symlink(target, dir.path() / "Library/Application Support/Kestravon");
    Daemon refused(dir.path());
    (void)refused.wait_for_end();
    EXPECT_EQ(mode_of(target) & 07777, 0755u);
    EXPECT_FALSE(fs::exists(target / "state.sqlite3"));
}

// A crash can leave the temporary endpoint file behind; a later daemon that is given the same
// process id must not be locked out by it. The child writes that file under its own id just
// before it becomes kestravond.
TEST(Kestravond, StaleTemporaryEndpointOfItsOwnIdDoesNotBlockStart) {
    TempDir home;
    auto root = data_root_of(home.path());
    fs::create_directories(root);
    std::string home_variable = "HOME=" + home.path().string();
    // Forks by hand instead of using Daemon, because the file's name needs the child's process id,
    // which is known only between fork and execve; execve keeps it.
    pid_t child = ::fork();
    if (child == 0) {
        std::string stale =
            fmt::format("{}/.daemon-endpoint.json.{}.tmp", root.string(), ::getpid());
        // O_EXCL makes sure that the child creates the file itself. The exit codes 3 and 4 tell a
        // failed setup from a failed execve.
        int fd = ::open(stale.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::write(fd, "half", 4) != 4) {
            ::_exit(3);
        }
        ::close(fd);
        char* argv[] = {const_cast<char*>(KESTRAVOND_PATH), nullptr};
        char* envp[] = {home_variable.data(), nullptr};
        ::execve(KESTRAVOND_PATH, argv, envp);
        ::_exit(4);
    }
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!fs::exists(root / "daemon-endpoint.json") &&
           std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The status printed is the raw wait value, in which exit code 3 appears as 768 and 4 as
        // 1024.
        if (::waitpid(child, &status, WNOHANG) == child) {
            FAIL() << "kestravond ended with status " << status;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fs::exists(root / "daemon-endpoint.json"));
    // The child's id is the one in the stale name, so this shows that the leftover did not outlast
    // the start.
    EXPECT_FALSE(fs::exists(root / fmt::format(".daemon-endpoint.json.{}.tmp", child)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// SQLite reads a name that begins with "file:" as a URI where URI names are enabled; the
// journal must land in the data root whatever HOME looks like.
TEST(Kestravond, HomeBeginningWithFileColonIsAPlainPath) {
    TempDir dir;
    // HOME is relative here, so it resolves against the working directory given to the child, not
    // the test's own. The helpers that use root_ would look in the wrong place, hence the separate
    // root and the polling loop below.
    Daemon daemon(fs::path("file:home?mode=memory"), dir.path());
    fs::path root = dir.path() / data_root_of("file:home?mode=memory");
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!fs::exists(root / "daemon-endpoint.json") &&
           std::chrono::steady_clock::now() < deadline && daemon.running()) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(daemon.running());
    // Read as a URI, mode=memory would ask for a database without a file, so a regular file at
    // this path shows that the name was taken literally.
    EXPECT_TRUE(fs::is_regular_file(root / "state.sqlite3"));
}

}  // namespace
}  // namespace kestravon::daemon
