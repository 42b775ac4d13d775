// JSON benchmark: a baseline of N entries (default 10,000) in one mapping, loaded and saved the
// way a mapped sync does it, beside nlohmann's own std::map document on the same data:
//
//   load   ours: load_baseline_file of the stored text   plain: nlohmann::json::parse
//   save   ours: baseline_to_json + write_pretty          plain: nlohmann::json built by
//                                                                operator[] + dump(2)
//
// Usage: json_bench [entries] [rounds]   (default: 10000 9). Each figure is the median of the
// rounds. The stored text is written to a file under $TMPDIR (or /tmp), removed at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestravon/mapped_sync/baseline.h"
#include "kestravon/support/json.h"

namespace {

namespace fs = std::filesystem;
using namespace kestravon;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "json_bench: {}\n", what);
    std::exit(1);
}

// Paths spread over folders the way a project's files are, each with a SHA-256 in hex.
mapped_sync::Baseline make_baseline(long entries) {
    mapped_sync::Baseline baseline;
    auto& files = baseline.mappings["mapping-1"];
    for (long i = 0; i < entries; ++i) {
        std::string path =
            fmt::format("docs/section-{:03}/chapter-{:02}/notes-{:06}.md", i % 97, i % 13, i);
        files.emplace(std::move(path), fmt::format("{:016x}{:016x}{:016x}{:016x}", i * 7919,
                                                   i * 104729, i ^ 0x5bd1e995, i + 1));
    }
    return baseline;
}

double median_ms(long rounds, const std::function<void()>& work) {
    std::vector<double> times;
    for (long r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

long argument(int argc, char** argv, int index, long fallback) {
    return argc > index ? std::max(1L, std::strtol(argv[index], nullptr, 10)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    long entries = argument(argc, argv, 1, 10000);
    long rounds = argument(argc, argv, 2, 9);

    const mapped_sync::Baseline baseline = make_baseline(entries);
    const std::string text = support::json::write_pretty(mapped_sync::baseline_to_json(baseline),
                                                         support::json::FinalNewline::Yes)
                                 .value();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "json-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        die("cannot make a work folder");
    }
    const fs::path work = pattern;
    const fs::path stored = work / "baseline.json";
    std::ofstream(stored, std::ios::binary) << text;

    // Results are checked after the timing, so the figures hold only the work itself.
    mapped_sync::MappedSyncResultOf<std::optional<mapped_sync::Baseline>> loaded;
    double ours_load = median_ms(rounds, [&] { loaded = mapped_sync::load_baseline_file(stored); });
    if (!loaded || !*loaded || **loaded != baseline) {
        die("the stored baseline did not load back unchanged");
    }
    nlohmann::json parsed;
    double plain_load = median_ms(rounds, [&] { parsed = nlohmann::json::parse(text); });
    if (parsed["mappings"]["mapping-1"].size() != static_cast<std::size_t>(entries)) {
        die("nlohmann parsed another object");
    }
    std::string written;
    double ours_save = median_ms(rounds, [&] {
        written = support::json::write_pretty(mapped_sync::baseline_to_json(baseline),
                                              support::json::FinalNewline::Yes)
                      .value();
    });
    if (written != text) {
        die("the baseline was written differently");
    }
    double plain_save = median_ms(rounds, [&] {
        nlohmann::json root;
        root["version"] = baseline.version;
        for (const auto& [id, files] : baseline.mappings) {
            nlohmann::json& object = root["mappings"][id];
            for (const auto& [path, hash] : files) {
                object[path] = hash;
            }
        }
        written = root.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    });
    // std::map puts "mappings" before "version"; the length is the same.
    if (written.size() + 1 != text.size()) {
        die("nlohmann wrote another text");
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);

    fmt::print("entries: {}, text: {} bytes, median of {} rounds\n", entries, text.size(), rounds);
    fmt::print("{:<6} {:>12} {:>12} {:>8}\n", "step", "ours ms", "plain ms", "ratio");
    fmt::print("{:<6} {:>12.2f} {:>12.2f} {:>8.2f}\n", "load", ours_load, plain_load,
               ours_load / plain_load);
    fmt::print("{:<6} {:>12.2f} {:>12.2f} {:>8.2f}\n", "save", ours_save, plain_save,
               ours_save / plain_save);
    return 0;
}
