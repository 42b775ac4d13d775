// Times the rebuild of the sync state that every status request runs under the state's lock
// (initialize_project_snapshots, then status_from_runtime and its JSON), for a data root of
// registered projects whose activity journals are full: 100 records each, with as many evidence
// items (at most 24) as keep the journal under its 512 KiB cap. Beside it, the same journal files
// read and parsed with the strict JSON reader alone, which is the floor the rebuild cannot go
// below.
//
// Usage: sync_state_bench [projects] [rounds]   (default: 50 20)
// Both the first rebuild (from an empty state, as after start-up) and the steady rebuild (state
// already filled, as on every later request) are averaged over the rounds. The work folder is made
// under $TMPDIR (or /tmp), used as HOME, and removed at the end.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_setup.h"
#include "full_journals.h"
#include "kestravon/activity_journal/activity_journal.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"
#include "kestravon/sync/project_snapshots.h"
#include "kestravon/sync/status_view.h"

namespace {

using namespace kestravon;
using Clock = std::chrono::steady_clock;
using bench::make_projects;
using bench::parse_journals;

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "sync_state_bench: {}\n", what);
    std::exit(1);
}

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What one status request costs: the rebuild under the lock, then the view and its JSON.
std::size_t status_request(sync::SyncEnablement& enablement,
                           const std::filesystem::path& data_root) {
    if (!sync::initialize_project_snapshots(enablement, data_root)) {
        die("the rebuild failed");
    }
    auto view = sync::status_from_runtime(enablement);
    if (!view) {
        die("no status view");
    }
    return support::json::write_compact(sync::to_json(*view)).value().size();
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view kUsage = "sync_state_bench [projects 1-50] [rounds]";
    const int projects = bench::count_argument(argc, argv, 1, 50, 1, 50, kUsage);
    const int rounds = bench::count_argument(argc, argv, 2, 20, 1, 1'000'000, kUsage);
    const bench::ScratchHome scratch("kestravon-bench");
    const std::filesystem::path& home = scratch.path();

    fmt::print(stderr, "writing {} projects with full journals...\n", projects);
    const std::vector<std::string> ids = make_projects(home, projects);
    const std::filesystem::path data_root = data_root::data_root_for_home(home.string());
    std::uintmax_t journal_bytes = 0;
    for (const std::string& id : ids) {
        journal_bytes += std::filesystem::file_size(*activity_journal::journal_path(data_root, id));
    }

    // First rebuilds: each round starts from an empty state, as after start-up.
    std::size_t status_bytes = 0;
    auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        sync::SyncEnablement fresh;
        status_bytes = status_request(fresh, data_root);
    }
    const double first = milliseconds_since(start) / rounds;

    sync::SyncEnablement enablement;
    (void)status_request(enablement, data_root);
    start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        (void)status_request(enablement, data_root);
    }
    const double steady = milliseconds_since(start) / rounds;

    start = Clock::now();
    std::size_t records = 0;
    for (int round = 0; round < rounds; ++round) {
        records = parse_journals(data_root, ids);
    }
    const double parse = milliseconds_since(start) / rounds;

    fmt::print("{} projects, {} records, {:.1f} MiB of journals, status view {} bytes\n", projects,
               records, static_cast<double>(journal_bytes) / (1024.0 * 1024.0), status_bytes);
    if (records != static_cast<std::size_t>(projects) * activity_journal::kMaxJournalRecords) {
        die("the journals are not full");
    }
    fmt::print("{:<28} {:>10}  {:<22} {:>10}  {:>7}\n", "ours", "ms", "baseline", "ms", "ratio");
    fmt::print("{:<28} {:>10.2f}  {:<22} {:>10.2f}  {:>7.2f}\n", "first rebuild + status", first,
               "strict parse of files", parse, first / parse);
    fmt::print("{:<28} {:>10.2f}  {:<22} {:>10.2f}  {:>7.2f}\n", "steady rebuild + status", steady,
               "strict parse of files", parse, steady / parse);
    return 0;
}
