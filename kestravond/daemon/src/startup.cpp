#include "kestravon/daemon/startup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestravon/daemon/endpoint.h"
#include "kestravon/daemon/unix_broker.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/support/asio.h"
#include "kestravon/support/try.h"

namespace kestravon::daemon {
namespace {

[[noreturn]] void fail(const StartupError& error) {
    std::string line = "Error: " + debug(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Worker threads may be inside a journal call; nothing is cleaned up, by design.
    std::_Exit(1);
}

// The executor's work is short socket handlers and service calls, and the calls that reach the
// journal run one at a time. Three threads cover it: one may be inside a journal commit (the
// adding turn of sync_now jobs, which wait for it without a thread of their own), one may be a
// status request waiting for that commit, and one serves sockets meanwhile. More threads only
// add wake-ups and context switches, which lengthened status requests.
constexpr unsigned kWorkerThreads = 3;

// How the daemon's run ends: the first of the accept loop's failure and a worker thread's
// throw, handed to the main thread that waits for it.
class DaemonEnd {
  public:
    void end(DaemonError error) {
        if (!ended_.exchange(true)) {
            promise_.set_value(std::move(error));
        }
    }
    void end_with(const std::exception_ptr& thrown, std::string_view where) {
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        end(DaemonError(IoError::custom(IoKind::Other, fmt::format("{}: {}", where, what))));
    }
    [[nodiscard]] std::future<DaemonError> future() { return promise_.get_future(); }

  private:
    std::promise<DaemonError> promise_;
    std::atomic<bool> ended_{false};
};

// Runs the executor on worker threads until the process ends. A handler that throws ends the
// daemon through `end`, on the thread that waits for it, instead of in the worker.
class WorkerThreads {
  public:
    WorkerThreads(asio::io_context& context, DaemonEnd& end)
        : guard_(asio::make_work_guard(context)) {
        unsigned count =
            std::min(kWorkerThreads, std::max(2u, std::thread::hardware_concurrency()));
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([&context, &end] {
                try {
                    context.run();
                } catch (...) {
                    end.end_with(std::current_exception(), "a worker thread failed");
                }
            });
        }
    }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() {
        guard_.reset();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

asio::awaitable<void> serve_until_failure(DaemonServer server, DaemonEnd& ended) {
    ended.end(co_await DaemonServer::serve_forever(std::move(server)));
}

}  // namespace

std::expected<journal::Journal, DaemonError> open_journal(const std::filesystem::path& path) {
    auto journal = journal::Journal::open(path);
    if (!journal) {
        return std::unexpected(DaemonError(std::move(journal.error())));
    }
    return std::move(*journal);
}

std::expected<StartedDaemon, DaemonError> start_daemon(asio::io_context& context,
                                                       journal::Journal journal,
                                                       std::shared_ptr<RecoveryQueue> recovery,
                                                       CredentialStore& store) {
    auto token = load_or_create_token(store);
    if (!token) {
        return std::unexpected(DaemonError(token.error()));
    }
    auto service =
        std::make_shared<Service>(std::move(journal), std::move(recovery), token->copy());
    if (auto recovered = service->recover_before_serving(); !recovered) {
        return std::unexpected(DaemonError(std::move(recovered.error())));
    }
    KESTRAVON_TRY(server, DaemonServer::bind_loopback_only(
                              context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                              service));
    return StartedDaemon{std::move(*server), std::move(*token)};
}

std::expected<DaemonServer, DaemonError> start_desktop_daemon(
    asio::io_context& context, journal::Journal journal, std::shared_ptr<RecoveryQueue> recovery) {
    std::optional<StartedDaemon> started;
    {
        MemoryCredentialStore store;
        KESTRAVON_TRY(result,
                      start_daemon(context, std::move(journal), std::move(recovery), store));
        started.emplace(std::move(*result));
    }
    return std::move(started->server);
}

std::string debug(const StartupError& error) {
    return std::visit([](const auto& e) { return e.debug(); }, error);
}

int run_daemon() {
    std::optional<asio::io_context> context;
    try {
        context.emplace();
    } catch (...) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::abort();
    }

    auto root = data_root::platform_data_root();
    if (!root) {
        fail(IoError::custom(IoKind::Other, root.error().message));
    }
    if (auto secured = EndpointPublisher::ensure_private_root(*root); !secured) {
        fail(secured.error());
    }
    if (auto removed = EndpointPublisher::remove(*root); !removed) {
        fail(removed.error());
    }
    auto journal = open_journal(*root / kJournalFileName);
    if (!journal) {
        fail(journal.error());
    }
    auto recovery = std::make_shared<NoopRecoveryQueue>();
    auto server = start_desktop_daemon(*context, std::move(*journal), recovery);
    if (!server) {
        fail(server.error());
    }

    DaemonEnd ended;
    auto ended_future = ended.future();
    WorkerThreads workers(*context, ended);
    auto broker = unix_broker::bind_owner_only(*context, *root, server->service_for_broker());
    if (!broker) {
        fail(broker.error());
    }
    auto address = server->endpoint();
    if (!address) {
        fail(address.error());
    }
    if (auto published = EndpointPublisher::publish(*root, *address); !published) {
        fail(published.error());
    }

    asio::co_spawn(*context, serve_until_failure(std::move(*server), ended),
                   [&ended](const std::exception_ptr& thrown) {
                       if (thrown) {
                           ended.end_with(thrown, "the accept loop failed");
                       }
                   });
    fail(ended_future.get());
}

}  // namespace kestravon::daemon
