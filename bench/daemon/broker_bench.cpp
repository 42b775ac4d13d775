// Broker benchmark: status latency and sync_now throughput of a real kestravond, beside a plain
// SQLite client doing the same inserts with the same pragmas on the same disk.
//
//   broker_bench [clients] [status requests per client] [sync_now requests per client] [rounds]
//
// The daemon runs under a temporary HOME in the current directory (so the journal and the
// baseline database share one file system) and is killed at the end. The disk's flush time
// drifts from second to second, so the sync_now phase and the plain client's take turns for
// `rounds` rounds, and the medians and the median of the rounds' ratios are printed.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestravon/support/files.h"
#include "kestravon/support/process.h"
#include "kestravon/support/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestravon::support::UniqueFd;

// Sends one request over a connection of its own and returns the whole answer. A failed connect,
// send or read gives an empty string, which callers notice because the text they look for is
// absent.
std::string ask_broker(const fs::path& socket_path, std::string_view request) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The address starts zeroed and the copy below stops one byte short of the field, so the path
    // always ends in a null byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    // send may take only part of the request, so the loop drops what was accepted and goes on with
    // the rest.
    for (std::string_view rest = request; !rest.empty();) {
        // MSG_NOSIGNAL turns a connection closed by the daemon into an error return; without it
        // SIGPIPE would end the benchmark.
        ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return {};
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd.get(), SHUT_WR);
    // The write side was shut down just above, so the daemon sees the end of the request while the
    // answer can still come back on the same socket.
    auto answer = kestravon::support::read_all(fd.get());
    return answer ? std::move(*answer) : std::string();
}

// Sorts its own copy, so the caller's order is kept, and rounds the position down: for 2000
// values, 0.99 gives 0.99 * 1999 = 1979.01 and so index 1979. The values must not be empty, or
// size() - 1 would wrap around.
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

// Runs SQL that needs no result rows. The false it answers on an error stops the && chain in the
// Baseline constructor.
bool exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "baseline: %s\n", error != nullptr ? error : "?");
        sqlite3_free(error);
        return false;
    }
    return true;
}

// The journal's schema, pragmas and insert, from one plain connection and one thread.
class Baseline {
  public:
    // A failure here does not throw: ready_ stays false, inserts_per_second then answers 0, and
    // main leaves the ratio out.
    explicit Baseline(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            return;
        }
        // In WAL mode, synchronous=FULL syncs the log at every commit, so each insert pays for a
        // disk flush. The table comes last and is made under these settings.
        bool ready =
            exec(db_, "PRAGMA journal_mode=WAL") &&
            exec(db_,
                 "PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON;"
                 "PRAGMA busy_timeout=5000;") &&
            exec(db_,
                 "CREATE TABLE sync_job (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, "
                 "idempotency_key TEXT NOT NULL UNIQUE, state TEXT NOT NULL, "
                 "payload_json TEXT NOT NULL, attempt INTEGER NOT NULL DEFAULT 0, "
                 "next_retry_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
        // Prepared once and reused for every insert, so the measured loop does not include parsing
        // SQL. Without a table the && skips this step.
        ready = ready && sqlite3_prepare_v2(
                             db_,
                             "INSERT INTO sync_job (id, workspace_id, idempotency_key, state, "
                             "payload_json, created_at, updated_at) VALUES "
                             "(lower(hex(randomblob(16))), ?1, ?2, 'detected', '[]', "
                             "strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
                             "strftime('%Y-%m-%dT%H:%M:%fZ','now')) RETURNING id",
                             -1, &insert_, nullptr) == SQLITE_OK;
        ready_ = ready;
    }
    Baseline(const Baseline&) = delete;
    Baseline& operator=(const Baseline&) = delete;
    ~Baseline() {
        // The statement goes first, because sqlite3_close refuses to close a connection that still
        // has one. Both calls accept null, which covers a constructor that stopped early.
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }

    // `count` more inserts, each its own transaction; 0 when the database is unusable.
    double inserts_per_second(long count) {
        if (!ready_) {
            return 0;
        }
        auto start = Clock::now();
        for (long i = 0; i < count; ++i) {
            // The counter runs on from round to round, since a repeated key would break the UNIQUE
            // constraint on idempotency_key.
            std::string key = fmt::format("{:032x}", next_key_++);
            sqlite3_bind_text(insert_, 1, "bench", -1, SQLITE_STATIC);
            // SQLITE_TRANSIENT makes SQLite copy the key, which is a local of this pass; the
            // literal above lives for the whole program and needs no copy.
            sqlite3_bind_text(insert_, 2, key.c_str(), -1, SQLITE_TRANSIENT);
            // RETURNING makes the first step yield a row. Stepping on until there is none finishes
            // the statement, and with no open transaction that is what commits the insert.
            while (sqlite3_step(insert_) == SQLITE_ROW) {
            }
            // A statement must be reset before new values can be bound to it.
            sqlite3_reset(insert_);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return static_cast<double>(count) / seconds;
    }

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    bool ready_ = false;
    // Number of the next key, kept for the life of the connection and not per call.
    long next_key_ = 0;
};

// For an even count this is the lower of the two middle values: four values give index 1. An empty
// list gives 0 and never reaches percentile.
double median(std::vector<double> values) {
    return values.empty() ? 0 : percentile(std::move(values), 0.5);
}

// A given value is raised to at least 1, and text that is no number reads as 0 and so becomes 1.
// That guarantees at least one client, request and round, so the latencies are never empty.
long argument(int argc, char** argv, int index, long fallback) {
    return argc > index ? std::max(1L, std::strtol(argv[index], nullptr, 10)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    long clients = argument(argc, argv, 1, 4);
    long status_each = argument(argc, argv, 2, 500);
    long sync_each = argument(argc, argv, 3, 100);
    long rounds = argument(argc, argv, 4, 5);

    // mkdtemp replaces the X's in place, so after the call `pattern` holds the name of the folder
    // it made.
    std::string pattern = (fs::current_path() / "broker-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path home = pattern;
    // These paths have to match where the daemon puts its files for the HOME it is given below.
    fs::path root = home / "Library/Application Support/Kestravon";
    fs::path socket_path = root / "desktop-broker.sock";

    kestravon::support::process::SpawnOptions options;
    options.program = KESTRAVOND_PATH;
    options.environment = std::vector<std::string>{"HOME=" + home.string()};
    // The daemon's output is dropped so that it does not mix with the printed figures.
    options.stdout_mode = kestravon::support::process::Output::Null;
    options.stderr_mode = kestravon::support::process::Output::Null;
    auto daemon = kestravon::support::process::Child::spawn(options);
    if (!daemon) {
        std::fprintf(stderr, "cannot start kestravond\n");
        return 1;
    }
    // The endpoint file is the sign that the daemon has started. wait_for serves as the 10 ms
    // pause between looks and also notices a daemon that has already ended, for up to 30 seconds.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(root / "daemon-endpoint.json") && Clock::now() < deadline) {
        if (daemon->wait_for(std::chrono::milliseconds(10))) {
            std::fprintf(stderr, "kestravond ended during start-up\n");
            return 1;
        }
    }

    // Status latency, all clients at once.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (long c = 0; c < clients; ++c) {
        // `c` is captured by value because the loop goes on changing it while the threads run.
        // Each thread writes only to its own list, and the outer vector has its full size
        // beforehand, so no lock is needed.
        threads.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            for (long i = 0; i < status_each; ++i) {
                auto start = Clock::now();
                std::string answer = ask_broker(socket_path, R"({"method":"status"})");
                // The time runs from before the connect until the answer is read; checking the
                // answer comes after and is not counted.
                mine.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                if (answer.find("\"kind\":\"status\"") == std::string::npos) {
                    std::fprintf(stderr, "unexpected status answer: %s\n", answer.c_str());
                    std::exit(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The joined threads must go before the next phase fills the vector again, as joining one a
    // second time would throw.
    threads.clear();
    std::vector<double> all;
    for (const auto& mine : latencies) {
        // The lists are merged so that the percentiles cover all requests, not an average of each
        // client's own: 2000 values with the defaults.
        all.insert(all.end(), mine.begin(), mine.end());
    }

    // sync_now throughput, all clients at once, in turns with the plain client.
    long jobs = clients * sync_each;
    std::vector<double> daemon_rates;
    std::vector<double> baseline_rates;
    std::vector<double> ratios;
    {
        // The block closes the database before its folder is removed.
        Baseline baseline(home / "baseline.sqlite3");
        for (long round = 0; round < rounds; ++round) {
            auto sync_start = Clock::now();
            for (long c = 0; c < clients; ++c) {
                threads.emplace_back([&, c] {
                    // Doubled braces are fmt's way to write a single one. Each client names a
                    // workspace of its own, from bench-0 upwards.
                    std::string request =
                        fmt::format(R"({{"method":"sync_now","workspace_id":"bench-{}"}})", c);
                    for (long i = 0; i < sync_each; ++i) {
                        if (ask_broker(socket_path, request).find("sync_started") ==
                            std::string::npos) {
                            std::fprintf(stderr, "sync_now failed\n");
                            std::exit(1);
                        }
                    }
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            threads.clear();
            // The clock stops once the slowest client is done, so the rate is that of all clients
            // together: 400 jobs in 2 seconds make 200 jobs/s.
            double seconds = std::chrono::duration<double>(Clock::now() - sync_start).count();
            daemon_rates.push_back(static_cast<double>(jobs) / seconds);
            baseline_rates.push_back(baseline.inserts_per_second(jobs));
            // An unusable database gives a rate of 0, and such a round adds no ratio, which avoids
            // a division by zero. Each ratio compares two phases run back to back, so slow drift
            // of the disk largely cancels out.
            if (baseline_rates.back() > 0) {
                ratios.push_back(daemon_rates.back() / baseline_rates.back());
            }
        }
    }
    // The daemon is killed and waited for before its HOME is removed, so it cannot write there
    // during the removal.
    daemon->kill_group();
    daemon->wait();
    std::error_code ignored;
    fs::remove_all(home, ignored);

    std::printf(
        "clients: %ld, status requests: %zu, sync_now requests: %ld per round, %ld rounds\n",
        clients, all.size(), jobs, rounds);
    std::printf("status latency over the broker: median %.1f us, p99 %.1f us\n",
                percentile(all, 0.5), percentile(all, 0.99));
    std::printf("sync_now through kestravond:      %10.1f jobs/s (median)\n", median(daemon_rates));
    std::printf("same inserts, plain SQLite client: %10.1f inserts/s (median)\n",
                median(baseline_rates));
    // Without a single usable round there is no smallest or largest ratio to dereference, so the
    // line is left out.
    if (!ratios.empty()) {
        std::printf("ratio kestravond / plain SQLite:  %10.2f (median of the rounds; %.2f-%.2f)\n",
                    median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
    }
    return 0;
}
