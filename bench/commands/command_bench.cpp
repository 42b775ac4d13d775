// Times the status reads the page makes every 3 s while automatic sync is on, daemon_status and
// daemon_activity, as the page calls them: through the bridge's router into the command
// dispatcher of the application as the command driver starts it, as tasks on the shared
// executor, each timed from the call until its answer is in. The data root holds registered
// projects whose activity journals are full (100 records each). Beside them, the same journal
// files read and parsed with the strict JSON reader alone, the floor a read cannot go below.
//
// Usage: command_bench [projects] [calls]   (default: 50 200)
// Prints the median and the 99th percentile of each and the ratio of the medians. The work
// folder is made under $TMPDIR (or /tmp), used as HOME, and removed at the end.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_setup.h"
#include "full_journals.h"
#include "kestravon/command_driver/driver_session.h"
#include "kestravon/program/program.h"
#include "kestravon/runtime/main_loop.h"

namespace {

using namespace kestravon;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "command_bench: {}\n", what);
    std::exit(1);
}

struct Figures {
    double median = 0;
    double p99 = 0;
};

Figures figures_of(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double fraction) {
        const auto index =
            static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(index, samples.size() - 1)];
    };
    return Figures{at(0.5), at(0.99)};
}

// One call through the router, as the page makes it; the milliseconds until its answer and
// the answer's size.
std::pair<double, std::size_t> timed_call(const shell::BridgeRouter& router,
                                          const std::string& name) {
    auto answered = std::make_shared<std::promise<bridge::BridgeAnswer>>();
    std::future<bridge::BridgeAnswer> answer = answered->get_future();
    const auto start = Clock::now();
    router.route(
        shell::BridgeRequest{name, "main", shell::CallOrigin::Local, nlohmann::json::object()},
        bridge::Answer([answered](bridge::BridgeAnswer a) { answered->set_value(std::move(a)); }));
    bridge::BridgeAnswer result = answer.get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!result) {
        die(name + " failed: " + result.error());
    }
    return {ms, result->dump().size()};
}

struct Samples {
    std::vector<double> status_ms, activity_ms;
    std::size_t status_bytes = 0, activity_bytes = 0;
};

// The desktop program's start-up with this in the window's place: its run makes the calls.
class BenchHost final : public program::ShellHost {
  public:
    BenchHost(int calls, Samples& samples) : calls_(calls), samples_(samples) {}
    std::shared_ptr<runtime::MainThread> main_thread() override { return main_loop_; }
    program::HostFacilities make_facilities(runtime::Application&, const shell::ShellSettings&,
                                            const std::filesystem::path&) override {
        return program::HostFacilities{.desktop = facilities_.desktop()};
    }
    int run(const shell::ShellContext& context, program::ShellStartup startup) override {
        const shell::BridgeRouter router(context, {&facilities_.clipboard, &facilities_.opener},
                                         std::move(startup.dispatcher));
        // The first read rebuilds the state from an empty one, as after start-up; it is left
        // out of the figures, which are the steady reads the page repeats.
        (void)timed_call(router, "daemon_status");
        for (int call = 0; call < calls_; ++call) {
            auto [ms, bytes] = timed_call(router, "daemon_status");
            samples_.status_ms.push_back(ms);
            samples_.status_bytes = bytes;
            std::tie(ms, bytes) = timed_call(router, "daemon_activity");
            samples_.activity_ms.push_back(ms);
            samples_.activity_bytes = bytes;
        }
        return 0;
    }
    bool present_running_instance(const std::string&) override { return false; }

  private:
    int calls_;
    Samples& samples_;
    std::shared_ptr<runtime::QueuedMainLoop> main_loop_ =
        std::make_shared<runtime::QueuedMainLoop>();
    command_driver::DriverFacilities facilities_;
};

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view kUsage = "command_bench [projects 1-50] [calls]";
    const int projects = bench::count_argument(argc, argv, 1, 50, 1, 50, kUsage);
    const int calls = bench::count_argument(argc, argv, 2, 200, 1, 1'000'000, kUsage);
    const bench::ScratchHome scratch("kestravon-command-bench");
    const std::filesystem::path& home = scratch.path();

    fmt::print(stderr, "writing {} projects with full journals...\n", projects);
    std::vector<std::string> ids;
    try {
        ids = bench::make_projects(home, projects);
    } catch (const std::exception& e) {
        die(e.what());
    }
    const std::filesystem::path data_root = data_root::data_root_for_home(home.string());

    Samples samples;
    std::vector<double> parse_ms;
    std::size_t records = 0;
    {
        // Loopback addresses that are never contacted: the status reads touch no network.
        shell::ShellSettings settings = shell::ShellSettings::production();
        settings.github.web_base = "http://127.0.0.1:9/";
        settings.github.api_base = "http://127.0.0.1:9/";
        settings.github.git_remote_base = "http://127.0.0.1:9/";
        settings.github.oauth_client_id = "Iv1.kestravon-bench";
        BenchHost host(calls, samples);
        if (program::run_program(host, std::move(settings)) != 0) {
            die("start-up failed");
        }
    }
    for (int call = 0; call < calls; ++call) {
        const auto start = Clock::now();
        records = bench::parse_journals(data_root, ids);
        parse_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    fmt::print("{} projects, {} records, {} calls each; status {} bytes, activity {} bytes\n",
               projects, records, calls, samples.status_bytes, samples.activity_bytes);
    const Figures parse = figures_of(parse_ms);
    fmt::print("{:<18} {:>10} {:>10}  {:<22} {:>10} {:>10}  {:>7}\n", "command", "median ms",
               "p99 ms", "baseline", "median ms", "p99 ms", "ratio");
    for (const auto& [name, timings] : {std::pair{"daemon_status", &samples.status_ms},
                                        std::pair{"daemon_activity", &samples.activity_ms}}) {
        const Figures ours = figures_of(*timings);
        fmt::print("{:<18} {:>10.2f} {:>10.2f}  {:<22} {:>10.2f} {:>10.2f}  {:>7.2f}\n", name,
                   ours.median, ours.p99, "strict parse of files", parse.median, parse.p99,
                   ours.median / parse.median);
    }
    return 0;
}
