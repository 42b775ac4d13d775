/*
 * Starts a whole daemon inside the test process and talks to it over loopback connections,
 * checking the bytes of its replies. A test builds an InProcessDaemon, whose two threads run the
 * server's coroutines, and sends it request lines, mostly framed by with_token with the token the
 * daemon was started with; the reply is read until the server closes the connection. Two tests
 * need no daemon and feed RequestLine and render_reply directly at the edges of their size limits.
 */
#include "kestravon/daemon/tcp_server.h"

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestravon/daemon/startup.h"
#include "kestravon/support/asio.h"
#include "socket_client.h"
#include "test_support.h"

namespace kestravon::daemon {
namespace {

using namespace std::chrono_literals;
using testing::CloseSending;
using testing::connect_tcp;
using testing::exchange;
using testing::kKnownToken;
using testing::since;

// The server is taken by value so that the coroutine's frame owns it while it runs, beyond the
// InProcessDaemon constructor that spawned it.
asio::awaitable<void> serve(DaemonServer server) {
    (void)co_await DaemonServer::serve_forever(std::move(server));
}

// A daemon in this process whose token the test knows.
class InProcessDaemon {
  public:
    explicit InProcessDaemon(
        std::shared_ptr<RecoveryQueue> recovery = std::make_shared<NoopRecoveryQueue>()) {
        // The known token must be in the store before start_daemon gets it, or the requests built
        // by with_token would not match.
        MemoryCredentialStore store;
        EXPECT_TRUE(store.save(kKnownToken));
        auto started = start_daemon(context_, testing::open_test_journal(dir_.path()),
                                    std::move(recovery), store);
        EXPECT_TRUE(started) << (started ? "" : started.error().debug());
        // The port and the service are taken from the server now, because it is moved into the
        // coroutine below.
        port_ = started->server.endpoint()->port();
        service_ = started->server.service_for_broker();
        // Spawned before the threads start: io_context::run returns at once when there is no work.
        asio::co_spawn(context_, serve(std::move(started->server)), asio::detached);
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { context_.run(); });
        }
    }
    ~InProcessDaemon() {
        // stop makes run return on both threads. They must be joined here, since destroying a
        // joinable std::thread ends the process.
        context_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] Service& service() { return *service_; }
    [[nodiscard]] testing::Received send(std::string_view request,
                                         CloseSending close = CloseSending::Yes) const {
        return exchange(connect_tcp(port_), request, close);
    }

  private:
    // Declared first, so destroyed last: the service and the context, whose coroutine frame holds
    // the server, are gone before the folder with their journal.
    testing::TempDir dir_;
    asio::io_context context_;
    std::shared_ptr<Service> service_;
    std::vector<std::thread> threads_;
    std::uint16_t port_ = 0;
};

// The doubled braces are fmt's escapes for single ones. operation is inserted as raw JSON, and the
// line feed is what completes the request line.
std::string with_token(std::string_view operation, int version = 1) {
    return fmt::format(R"({{"version":{},"token":"{}","operation":{}}})", version, kKnownToken,
                       operation) +
           "\n";
}

constexpr const char* kInvalidRequest =
    "{\"status\":400,\"body\":null,\"error\":{\"code\":\"invalid_request\"}}\n";
constexpr const char* kUnauthorized =
    "{\"status\":401,\"body\":null,\"error\":{\"code\":\"unauthorized\"}}\n";
constexpr const char* kUnsupportedVersion =
    "{\"status\":400,\"body\":null,\"error\":{\"code\":\"unsupported_version\"}}\n";

TEST(RequestLine, CompletesAtTheLineFeedAndRefusesLongLinesAtOnce) {
    RequestLine line;
    for (char c : std::string_view("{}\r")) {
        EXPECT_EQ(line.push(c), RequestLine::Progress::NeedMore);
    }
    EXPECT_EQ(line.push('\n'), RequestLine::Progress::Complete);
    EXPECT_EQ(line.bytes(), "{}\r\n");

    RequestLine exact;
    // Pushes one byte less than the limit. The byte that reaches it may be the line feed, which
    // completes the line; another byte there, as in too_long, is refused at once, as no line feed
    // could still fit.
    for (std::size_t i = 0; i + 1 < kMaxRequestLineBytes; ++i) {
        ASSERT_EQ(exact.push('x'), RequestLine::Progress::NeedMore);
    }
    EXPECT_EQ(exact.push('\n'), RequestLine::Progress::Complete);

    RequestLine too_long;
    for (std::size_t i = 0; i + 1 < kMaxRequestLineBytes; ++i) {
        ASSERT_EQ(too_long.push('x'), RequestLine::Progress::NeedMore);
    }
    EXPECT_EQ(too_long.push('x'), RequestLine::Progress::TooLong);
}

TEST(TcpServer, ServesTokenBearingRequests) {
    InProcessDaemon daemon;
    EXPECT_EQ(daemon.send(with_token(R"({"method":"status"})")).bytes,
              "{\"status\":200,\"body\":{\"kind\":\"status\",\"workspaces\":[],"
              "\"daemon_version\":\"0.1.0\"},\"error\":null}\n");

    auto started = daemon.send(with_token(R"({"method":"sync_now","workspace_id":"w"})"));
    EXPECT_TRUE(std::regex_match(
        started.bytes,
        std::regex(
            R"(\{"status":200,"body":\{"kind":"sync_started","job_id":"[0-9a-f]{32}"\},"error":null\}\n)")))
        << started.bytes;

    EXPECT_EQ(daemon.send(with_token(R"({"method":"status","workspace_id":"w"})")).bytes,
              "{\"status\":200,\"body\":{\"kind\":\"status\",\"workspaces\":[{\"workspace_id\":"
              "\"w\",\"recoverable_jobs\":1}],\"daemon_version\":\"0.1.0\"},\"error\":null}\n");
    // What cannot be a project's identifier records no job.
    for (const std::string& id : {std::string("w\\u0000"), std::string(60'000, 'w')}) {
        // The first id holds the JSON escape for a null character, which the parser decodes. The
        // second is long but keeps the line under 65,536 bytes, so it is the id that is refused
        // and not the line length.
        EXPECT_EQ(
            daemon.send(with_token(R"({"method":"sync_now","workspace_id":")" + id + "\"}")).bytes,
            kInvalidRequest);
    }

    auto restored =
        daemon.send(with_token(R"({"method":"restore","commit":"A1b2","path":"a.md"})"));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        restored.bytes, match,
        std::regex(
            R"re(\{"status":200,"body":\{"kind":"restored","activity_id":"([0-9a-f]{32})"\},"error":null\}\n)re")))
        << restored.bytes;
    EXPECT_EQ(daemon.send(with_token(R"({"method":"activity","limit":1})")).bytes,
              "{\"status\":200,\"body\":{\"kind\":\"activity\",\"items\":[{\"id\":\"" +
                  match[1].str() +
                  "\",\"kind\":\"restore_requested\",\"workspace_id\":null}]},\"error\":null}\n");
}

// Holds every job handed on until opened.
class GatedQueue final : public RecoveryQueue {
  public:
    // wait releases the mutex while it blocks, which lets wait_until_entered and open take it.
    // open_ stays true, so jobs that come after open pass straight through.
    std::expected<void, ServiceError> resume(const journal::SyncJob&) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        return {};
    }
    void wait_until_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// The daemon's two threads must stay free while sync_now calls wait for the journal: here one
// call's adding turn is held inside the recovery queue and two more wait behind it, and a
// status request is still answered.
TEST(TcpServer, SyncNowCallsWaitingForTheJournalHoldNoServerThread) {
    auto gate = std::make_shared<GatedQueue>();
    InProcessDaemon daemon(gate);
    constexpr std::size_t kCalls = 3;
    std::vector<std::string> answers(kCalls);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < kCalls; ++i) {
        clients.emplace_back([&daemon, &answers, i] {
            answers[i] =
                daemon.send(with_token(R"({"method":"sync_now","workspace_id":"w"})")).bytes;
        });
    }
    // Without this wait the status could be answered before a call was held, and the test would
    // prove nothing.
    gate->wait_until_entered();
    EXPECT_TRUE(daemon.send(with_token(R"({"method":"status"})"))
                    .bytes.starts_with("{\"status\":200,\"body\":{\"kind\":\"status\","));
    // Must come before the joins: the clients wait for replies that cannot come while the gate is
    // shut.
    gate->open();
    for (auto& client : clients) {
        client.join();
    }
    std::set<std::string> ids;
    const std::regex started(
        R"re(\{"status":200,"body":\{"kind":"sync_started","job_id":"([0-9a-f]{32})"\},"error":null\}\n)re");
    for (const auto& answer : answers) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(answer, match, started)) << answer;
        ids.insert(match[1].str());
    }
    EXPECT_EQ(ids.size(), kCalls);
    EXPECT_TRUE(daemon.send(with_token(R"({"method":"status","workspace_id":"w"})"))
                    .bytes.find("\"recoverable_jobs\":3") != std::string::npos);
}

TEST(TcpServer, AnswersRefusalsWithTheirCodes) {
    InProcessDaemon daemon;
    const std::string wrong_token = std::string(63, 'a') + "b";
    struct Case {
        std::string request;
        std::string reply;
    };
    // The version is judged before the token: version 2 without a token gives unsupported_version,
    // version 1 without one gives unauthorized. The wrong token differs from the known one in its
    // last character alone, and the doubled one begins with the right 64 characters; both are
    // refused. The last request is the third without its line feed, which turns unauthorized into
    // invalid_request.
    const Case cases[] = {
        {with_token(R"({"method":"status"})", 2), kUnsupportedVersion},
        {R"({"version":2,"operation":{"method":"status"}})"
         "\n",
         kUnsupportedVersion},
        {R"({"version":1,"operation":{"method":"status"}})"
         "\n",
         kUnauthorized},
        {R"({"version":1,"token":null,"operation":{"method":"status"}})"
         "\n",
         kUnauthorized},
        {R"({"version":1,"token":")" + wrong_token + R"(","operation":{"method":"status"}})" + "\n",
         kUnauthorized},
        {R"({"version":1,"token":")" + kKnownToken + kKnownToken +
             R"(","operation":{"method":"status"}})" + "\n",
         kUnauthorized},
        {with_token(R"({"method":"restore","commit":")" + std::string(129, 'a') +
                    R"(","path":"a.md"})"),
         kInvalidRequest},
        {with_token(R"({"method":"restore","commit":"ab","path":"../a"})"), kInvalidRequest},
        {with_token(R"({"method":"Status"})"), kInvalidRequest},
        {"not json\n", kInvalidRequest},
        {"\n", kInvalidRequest},
        {R"({"version":1,"operation":{"method":"status"}})", kInvalidRequest},
    };
    for (const auto& c : cases) {
        auto received = daemon.send(c.request);
        EXPECT_EQ(received.bytes, c.reply) << c.request;
        EXPECT_EQ(received.error, 0);
    }
    // A carriage return before the line feed is trailing white space.
    auto crlf = with_token(R"({"method":"status"})");
    crlf.insert(crlf.size() - 1, "\r");
    EXPECT_TRUE(daemon.send(crlf).bytes.starts_with("{\"status\":200,"));
}

TEST(TcpServer, OversizedReplyBecomes413) {
    InProcessDaemon daemon;
    // An item takes 88 bytes of JSON plus a comma, so 900 need about 80,100 bytes, over the 65,535
    // allowed, while the 100 asked for below need about 8,900. Calling the service directly spares
    // 900 connections.
    for (int i = 0; i < 900; ++i) {
        daemon.service().record_activity("restore_requested", std::nullopt);
    }
    EXPECT_EQ(daemon.send(with_token(R"({"method":"activity","limit":65535})")).bytes,
              "{\"status\":413,\"body\":null,\"error\":{\"code\":\"response_too_large\"}}\n");
    EXPECT_TRUE(daemon.send(with_token(R"({"method":"activity","limit":100})"))
                    .bytes.starts_with("{\"status\":200,"));
}

TEST(TcpServer, LineLengthLimit) {
    InProcessDaemon daemon;
    const std::string head = R"({"version":1,"token":")" + kKnownToken +
                             R"(","operation":{"method":"status","workspace_id":")";
    const std::string tail = "\"}}\n";
    // The padding fills what head and tail leave, so the line is 65,536 bytes with its line feed.
    // It goes into the status filter, which takes longer ids than sync_now does; one that matches
    // no job still gives status 200.
    std::string exact =
        head + std::string(kMaxRequestLineBytes - head.size() - tail.size(), 'w') + tail;
    ASSERT_EQ(exact.size(), kMaxRequestLineBytes);
    EXPECT_TRUE(daemon.send(exact).bytes.starts_with("{\"status\":200,")) << "exact";

    std::string one_more =
        head + std::string(exact.size() - head.size() - tail.size() + 1, 'w') + tail;
    EXPECT_EQ(daemon.send(one_more).bytes, kInvalidRequest);

    // 65,536 bytes without a line feed are refused without waiting for more or for the end.
    auto start = std::chrono::steady_clock::now();
    // The sending side stays open, so the end of input cannot be what causes this refusal.
    auto unterminated = daemon.send(std::string(kMaxRequestLineBytes, ' '), CloseSending::No);
    EXPECT_EQ(unterminated.bytes, kInvalidRequest);
    EXPECT_LT(since(start), 4s);
}

TEST(TcpServer, UnterminatedRequestEndedByTheClientIsRefusedAtOnce) {
    InProcessDaemon daemon;
    auto start = std::chrono::steady_clock::now();
    auto received = daemon.send(R"({"version":1,"operation":{"method":"status"}})");
    EXPECT_EQ(received.bytes, kInvalidRequest);
    EXPECT_LT(since(start), 4s);
}

TEST(TcpServer, SilentClientGets400AfterTheTimeLimit) {
    InProcessDaemon daemon;
    auto start = std::chrono::steady_clock::now();
    auto received = daemon.send("", CloseSending::No);
    EXPECT_EQ(received.bytes, kInvalidRequest);
    // start is read before the connection is made, so it covers the server's whole wait; the 100
    // ms allow for a timer that fires slightly early.
    EXPECT_GE(since(start), kRequestTimeLimit - 100ms);
}

// A client that sends more than its request line still reads its whole reply and a clean end of
// the stream: the server shuts down its side and drains the rest before it closes, rather than
// closing over unread input (which sends a reset in place of the end of the stream).
TEST(TcpServer, ReplySurvivesUnreadClientInput) {
    InProcessDaemon daemon;
    // A reset would make the read end in an error, so error must be 0 as well as the reply whole.
    // The rounds repeat a race between the surplus bytes and the server's close.
    for (int round = 0; round < 5; ++round) {
        auto fd = connect_tcp(daemon.port());
        ASSERT_TRUE(fd);
        std::string flood = with_token(R"({"method":"status"})") + std::string(200000, 'x');
        std::thread writer([&] { testing::send_all(fd.get(), flood); });
        std::this_thread::yield();
        writer.join();
        auto received = testing::read_to_end(fd.get());
        EXPECT_EQ(received.error, 0) << std::strerror(received.error);
        EXPECT_TRUE(received.bytes.starts_with("{\"status\":200,")) << received.bytes;
    }
}

TEST(TcpServer, SeventeenthConcurrentConnectionIsClosedUnanswered) {
    InProcessDaemon daemon;
    std::vector<support::UniqueFd> held;
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
        // These connections send nothing, so their tasks sit waiting for a request line and keep
        // their permits.
        held.push_back(connect_tcp(daemon.port()));
        ASSERT_TRUE(held.back());
    }
    // The accept loop takes connections in order, so once the seventeenth is closed, all
    // sixteen before it hold their permits.
    auto surplus = daemon.send(with_token(R"({"method":"status"})"));
    // Only the bytes are checked: closing over the unread request may reach the client as a reset,
    // not a clean end.
    EXPECT_EQ(surplus.bytes, "");

    // Ending one held request frees its permit; a new connection is then served again (the
    // permit returns when that task has finished, a moment after its reply).
    auto finished = exchange(std::move(held.front()), with_token(R"({"method":"status"})"));
    EXPECT_TRUE(finished.bytes.starts_with("{\"status\":200,"));
    held.erase(held.begin());
    std::string served;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // An empty reply means that the permit was not back yet, so the request is tried again until
    // the deadline.
    while (served.empty() && std::chrono::steady_clock::now() < deadline) {
        served = daemon.send(with_token(R"({"method":"status"})")).bytes;
    }
    EXPECT_TRUE(served.starts_with("{\"status\":200,")) << served;
}

TEST(RenderReply, FallsBackTo413AtTheSizeLimit) {
    // A body whose reply is exactly 65,535 bytes is sent; one byte more is not.
    auto reply_of_size = [](std::size_t size) {
        // prefix and suffix are the fixed text around the job id, so an id filling the remaining
        // length with letters of one byte each makes a reply of exactly size bytes.
        std::string prefix = R"({"status":200,"body":{"kind":"sync_started","job_id":")";
        std::string suffix = R"("},"error":null})";
        return ipc::RpcResponse::ok(
            ipc::SyncStartedBody{std::string(size - prefix.size() - suffix.size(), 'a')});
    };
    auto fits = render_reply(reply_of_size(kMaxReplyBytes));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), kMaxReplyBytes);
    auto too_big = render_reply(reply_of_size(kMaxReplyBytes + 1));
    ASSERT_TRUE(too_big);
    EXPECT_EQ(*too_big, R"({"status":413,"body":null,"error":{"code":"response_too_large"}})");
    // 0xff cannot occur in UTF-8, so this body cannot be written as JSON; that is an error and
    // gets no 413 fallback.
    auto broken = render_reply(ipc::RpcResponse::ok(ipc::SyncStartedBody{"\xff"}));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), DaemonError::Kind::Serialization);
}

}  // namespace
}  // namespace kestravon::daemon
