// Times the Office preview of the two crafted workbooks that once tied the program up for
// minutes (80 KB and 14 KB, whose cells name one shared string of nearly 4 MiB: every cell from
// A1 to BH500 once, or cell A1 149,000 times):
//
//   alone      ours: office_preview of the package      plain: the same two parts unzipped and
//                                                               read by expat with no handler,
//                                                               the floor of any preview
//   at once    ours: eight cloud_file calls of one workbook through the dispatcher of the
//                    application with its default threads, against the loopback Git host, each
//                    timed from the call to its answer
//   beside     ours: setup_status asked every 10 ms      plain: setup_status asked as often on
//                    while the eight run                         the idle application
//
// Usage: preview_bench [rounds]   (default 3). Alone: the median of the rounds; at once: the
// slowest answer of all rounds (seen to within the 10 ms between asks); beside: the median, the
// 99th percentile and the slowest of all calls. The work folder is made under $TMPDIR (or /tmp),
// used as HOME, and removed at the end.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_setup.h"
#include "kestravon/github_cloud/office_preview.h"
#include "kestravon/testing/cloud_project_surface.h"
#include "kestravon/testing/office_packages.h"

namespace {

using namespace kestravon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "preview_bench: {}\n", what);
    std::exit(1);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double at(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    const auto index =
        static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

double median_ms(int rounds, const std::function<void()>& work) {
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        work();
        samples.push_back(ms_since(start));
    }
    return at(samples, 0.5);
}

// Every part of the package unzipped whole and read by expat with no handler.
void plain_read(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        die("the package does not open");
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (file == nullptr ||
            zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
            die("a part does not open");
        }
        std::string text(stat.size, '\0');
        if (zip_fread(file, text.data(), text.size()) != static_cast<zip_int64_t>(text.size())) {
            die("a part does not read");
        }
        zip_fclose(file);
        XML_Parser parser = XML_ParserCreate("UTF-8");
        if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) !=
            XML_STATUS_OK) {
            die("a part is not XML");
        }
        XML_ParserFree(parser);
    }
    zip_discard(archive);
}

struct Workbook {
    std::string label;
    std::string file;
    std::string bytes;
};

struct UnderLoad {
    double slowest_preview_ms = 0;
    std::vector<double> status_ms;
};

// Eight previews of `file` at once; setup_status asked every 10 ms until all have answered.
void eight_at_once(testing::CloudProjectSurface& surface, const std::string& file,
                   UnderLoad& figures) {
    const auto start = Clock::now();
    std::vector<std::future<bridge::BridgeAnswer>> previews;
    for (int i = 0; i < 8; ++i) {
        previews.push_back(surface.cloud_file(file));
    }
    std::vector<bool> seen(previews.size(), false);
    std::size_t answered = 0;
    while (answered < previews.size()) {
        const auto asked = Clock::now();
        const bridge::BridgeAnswer status = surface.call("setup_status").get();
        figures.status_ms.push_back(ms_since(asked));
        if (!status) {
            die("setup_status failed: " + status.error());
        }
        for (std::size_t i = 0; i < previews.size(); ++i) {
            if (!seen[i] && previews[i].wait_for(0s) == std::future_status::ready) {
                seen[i] = true;
                ++answered;
                figures.slowest_preview_ms = std::max(figures.slowest_preview_ms, ms_since(start));
                const bridge::BridgeAnswer preview = previews[i].get();
                if (!preview || (*preview)["content"].is_null()) {
                    die("a preview failed: " + (preview ? preview->dump() : preview.error()));
                }
            }
        }
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = bench::count_argument(argc, argv, 1, 3, 1, 100, "preview_bench [rounds]");
    const bench::ScratchHome scratch("kestravon-preview-bench");
    const std::vector<Workbook> workbooks = {
        {"every cell names it", "every-cell.xlsx",
         testing::workbook_with_the_long_string_in_every_cell()},
        {"A1 named 149,000 times", "one-cell.xlsx",
         testing::workbook_with_one_cell_named_again_and_again()},
    };

    fmt::print("{:<24} {:>8} {:>12} {:>12} {:>7}\n", "preview alone", "bytes", "ours ms",
               "unzip+xml ms", "ratio");
    for (const Workbook& w : workbooks) {
        const double ours = median_ms(rounds, [&] {
            if (!github_cloud::office_preview(w.file, w.bytes)) {
                die("the preview of " + w.file + " failed");
            }
        });
        const double plain = median_ms(rounds, [&] { plain_read(w.bytes); });
        fmt::print("{:<24} {:>8} {:>12.1f} {:>12.1f} {:>7.2f}\n", w.label, w.bytes.size(), ours,
                   plain, ours / plain);
    }

    std::vector<double> idle_ms;
    std::vector<UnderLoad> loads(workbooks.size());
    try {
        std::map<std::string, std::string> files;
        for (const Workbook& w : workbooks) {
            files[w.file] = w.bytes;
        }
        testing::CloudProjectSurface surface(scratch.path(), scratch.path() / "work-area", files,
                                             runtime::ApplicationParts{});
        for (int call = 0; call < 20 * rounds; ++call) {
            const auto asked = Clock::now();
            if (!surface.call("setup_status").get()) {
                die("setup_status failed");
            }
            idle_ms.push_back(ms_since(asked));
            std::this_thread::sleep_for(10ms);
        }
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < workbooks.size(); ++i) {
                eight_at_once(surface, workbooks[i].file, loads[i]);
            }
        }
    } catch (const std::exception& e) {
        die(e.what());
    }

    fmt::print("\n{:<24} {:>16} {:>10} {:>10} {:>10}  {:>10} {:>10} {:>7}\n", "eight at once",
               "slowest answer", "status", "p99", "slowest", "idle", "p99", "ratio");
    fmt::print("{:<24} {:>16} {:>10} {:>10} {:>10}  {:>10} {:>10} {:>7}\n", "", "ms", "median ms",
               "ms", "ms", "median ms", "ms", "");
    const double idle_median = at(idle_ms, 0.5);
    for (std::size_t i = 0; i < workbooks.size(); ++i) {
        const UnderLoad& load = loads[i];
        const double median = at(load.status_ms, 0.5);
        fmt::print("{:<24} {:>16.1f} {:>10.2f} {:>10.2f} {:>10.2f}  {:>10.2f} {:>10.2f} {:>7.2f}\n",
                   workbooks[i].label, load.slowest_preview_ms, median, at(load.status_ms, 0.99),
                   at(load.status_ms, 1.0), idle_median, at(idle_ms, 0.99), median / idle_median);
    }
    fmt::print("({} rounds; {} setup_status calls under load, {} idle)\n", rounds,
               loads[0].status_ms.size() + loads[1].status_ms.size(), idle_ms.size());
    return 0;
}
