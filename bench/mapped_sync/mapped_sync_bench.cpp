// Times the mapped sync run on projects of 10 to 10,000 files of mixed sizes against a loopback
// Git host, and beside each step the same work done by plain tools on the same data:
//
//   first sync       ours: first run of device a      plain: git add -A && git commit && git push
//   after a sync     ours: second run of device a     plain: the floor below
//   nothing changed  ours: third run of device a      plain: the floor below (the pass the
//                                                     automatic loop repeats)
//   no record        ours: the same run without the last run's file hashes (a cold start)
//   1% changed       ours: run after editing 1%       plain: the same edits, add, commit, push
//   second device    ours: first run of device b      plain: git init && git pull; rsync of the
//                                                     tree
//
// Two floors stand beside ours as well: for nothing changed, what any tool must at least do
// (sha256sum of the mapped folders and of the worktree, git status --porcelain, git ls-remote);
// for the second device, git pull followed by rsync -a --checksum. The "git" figures count the
// Git processes our step started (through a counting wrapper, which adds a shell start to each);
// "cpu s" is the processor time of the idle pass, ours and our Git processes' together.
//
// Each of our steps must have done its work, or the program stops with an error instead of
// printing a figure: the outcome and counts of each run as expected, a new commit where files
// went up and none where nothing changed, and the second device's mapped folders equal to the
// first's, file by file.
//
// Usage: mapped_sync_bench [--trace] [--detail] [file counts...]   (default: 10 100 1000 10000)
// --trace prints the arguments of every Git process our steps start, on stderr; --detail adds
// a row for each baseline apart, with the part of each step spent in the review worker (here
// the tests' stand-in).
// A count is the number of files in the repository: the four managed project documents and
// count - 4 files in the two mapped folders.
// The work folder is made under $TMPDIR (or /tmp) and removed at the end.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/document_review/document_review.h"
#include "kestravon/mapped_sync/run.h"
#include "kestravon/support/entropy.h"
#include "kestravon/support/process.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/git_environment.h"
#include "kestravon/testing/support_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace kestravon;
using Clock = std::chrono::steady_clock;

const std::string token = "ghs_benchToken0123456789";
constexpr std::size_t kManagedDocuments = 4;

// A step that did not do its work. It is thrown, never answered by exiting on the spot, so that
// what the run started (the loopback host above all) is ended on the way out.
struct BenchFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string& what) {
    throw BenchFailed(what);
}

std::string shell_quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs a shell script with the plain Git environment of the tests; output goes to /dev/null.
void sh(const std::string& script, const fs::path& cwd = {}) {
    support::process::SpawnOptions o;
    o.program = "/bin/sh";
    o.arguments = {"-c", script};
    o.environment = testing::plain_git_environment();
    o.working_directory = cwd;
    o.stdout_mode = support::process::Output::Null;
    o.stderr_mode = support::process::Output::Pipe;
    auto child = support::process::Child::spawn(o);
    if (!child) {
        die("cannot start /bin/sh");
    }
    auto err = support::process::CappedReader::start(child->take_stderr(), 64 * 1024);
    if (!err) {
        die("cannot read the output of /bin/sh");
    }
    auto status = child->wait();
    err->join();
    if (!status.success()) {
        die(fmt::format("command failed: {}\n{}", script, err->data()));
    }
}

double seconds(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mixed sizes: mostly small notes, some mid-sized documents, a few large ones.
std::size_t pick_size(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> bucket(0, 99);
    int b = bucket(rng);
    auto in = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    if (b < 60)
        return in(512, 4096);
    if (b < 90)
        return in(4096, 32768);
    if (b < 99)
        return in(32768, 131072);
    return in(262144, 1048576);
}

std::string text_of(std::size_t size, std::mt19937_64& rng) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz      \n";
    std::string out(size, ' ');
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    for (auto& c : out) {
        c = alphabet[pick(rng)];
    }
    return out;
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct Project {
    std::vector<fs::path> files;  // relative to the project's tree, both mappings
};

// The tree holds "project-files/..." (70%) and "knowledge/..." (30%) in folders of 50 files.
Project generate(const fs::path& tree, std::size_t count) {
    std::mt19937_64 rng(count);
    Project p;
    for (std::size_t i = 0; i < count; ++i) {
        bool knowledge = i % 10 >= 7;
        fs::path rel = fs::path(knowledge ? "knowledge" : "project-files") /
                       fmt::format("area-{:03}", i / 50) / fmt::format("doc-{:05}.md", i);
        write_file(tree / rel, text_of(pick_size(rng), rng));
        p.files.push_back(rel);
    }
    return p;
}

struct Device {
    fs::path data_root;
    fs::path tree;  // holds the two mapped folders
    store::WorkspaceConfig config;
};

Device make_device(const fs::path& home, const std::string& full_name) {
    Device d;
    d.data_root = home / "data";
    d.tree = home / "tree";
    fs::create_directories(d.tree / "project-files");
    fs::create_directories(d.tree / "knowledge");
    auto files = store::WorkspaceMapping::create("files", store::WorkspaceMappingKind::SharedFiles,
                                                 d.tree / "project-files", "project-files");
    auto knowledge = store::WorkspaceMapping::create(
        "knowledge", store::WorkspaceMappingKind::KnowledgeBase, d.tree / "knowledge", "knowledge");
    if (!files || !knowledge) {
        die("mapping refused");
    }
    auto config =
        store::WorkspaceConfig::new_with_mappings("octo", 7, 42, full_name, {*files, *knowledge});
    if (!config) {
        die("project refused");
    }
    d.config = *config;
    return d;
}

struct Row {
    std::size_t files;
    std::string step;
    double ours;
    std::string baseline_name;
    double baseline;
    std::optional<std::size_t> git_processes;
    double review = 0;               // of `ours`, the seconds spent in the review stand-in
    std::optional<double> cpu = {};  // processor seconds of `ours`, Git processes included
};

// Processor seconds used so far by this process and by its children that were waited for (the
// Git processes and theirs; the loopback host runs until the end and is not among them).
double cpu_seconds() {
    auto total = [](int who) {
        struct rusage usage {};
        ::getrusage(who, &usage);
        auto of = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return of(usage.ru_utime) + of(usage.ru_stime);
    };
    return total(RUSAGE_SELF) + total(RUSAGE_CHILDREN);
}

[[noreturn]] void step_failed(const std::string& step, const std::string& what) {
    die(fmt::format("the step \"{}\" did not do its work: {}", step, what));
}

std::string_view outcome_name(mapped_sync::MappedSyncOutcome outcome) {
    switch (outcome) {
        case mapped_sync::MappedSyncOutcome::Unchanged:
            return "Unchanged";
        case mapped_sync::MappedSyncOutcome::Uploaded:
            return "Uploaded";
        case mapped_sync::MappedSyncOutcome::Downloaded:
            return "Downloaded";
        case mapped_sync::MappedSyncOutcome::UploadedAndDownloaded:
            return "UploadedAndDownloaded";
        case mapped_sync::MappedSyncOutcome::IncomingStaged:
            return "IncomingStaged";
    }
    return "?";
}

// What one of our runs must have done for its figure to count.
struct Expected {
    mapped_sync::MappedSyncOutcome outcome;
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    // The head commit the run must report, or (nothing) one that differs from `not_commit`.
    std::optional<std::string> commit = {};
    std::optional<std::string> not_commit = {};
};

void check_result(const std::string& step, const mapped_sync::MappedSyncResult& r,
                  const Expected& e) {
    if (r.outcome != e.outcome) {
        step_failed(step, fmt::format("outcome {} instead of {} ({})", outcome_name(r.outcome),
                                      outcome_name(e.outcome), r.message));
    }
    if (r.uploaded != e.uploaded || r.downloaded != e.downloaded || r.staged != 0 ||
        r.conflicts != 0) {
        step_failed(step, fmt::format("{} up, {} down, {} staged, {} conflicts instead of {} up "
                                      "and {} down",
                                      r.uploaded, r.downloaded, r.staged, r.conflicts, e.uploaded,
                                      e.downloaded));
    }
    if (!r.commit) {
        step_failed(step, "no head commit");
    }
    if (e.commit && *r.commit != *e.commit) {
        step_failed(step, fmt::format("head {} instead of {}", *r.commit, *e.commit));
    }
    if (e.not_commit && *r.commit == *e.not_commit) {
        step_failed(step, fmt::format("head {} did not move", *r.commit));
    }
}

// Every regular file below `root` by its path relative to it; any other kind of entry fails.
std::vector<fs::path> files_below(const fs::path& root, const std::string& step) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) {
            continue;
        }
        if (!entry.is_regular_file()) {
            step_failed(step, fmt::format("{} is not a regular file", entry.path().string()));
        }
        out.push_back(fs::relative(entry.path(), root));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both trees hold the same files with the same bytes.
void check_same_tree(const std::string& step, const fs::path& expected, const fs::path& actual,
                     std::size_t count) {
    const std::vector<fs::path> want = files_below(expected, step);
    const std::vector<fs::path> have = files_below(actual, step);
    if (want.size() != count) {
        step_failed(step, fmt::format("{} holds {} files instead of {}", expected.string(),
                                      want.size(), count));
    }
    if (want != have) {
        step_failed(step, fmt::format("{} holds {} files, {} another set of {}", actual.string(),
                                      have.size(), expected.string(), want.size()));
    }
    for (const fs::path& rel : want) {
        if (content_of(expected / rel) != content_of(actual / rel)) {
            step_failed(step, fmt::format("{} differs from {}", (actual / rel).string(),
                                          (expected / rel).string()));
        }
    }
}

// A git that notes each start in a log before it becomes the system's git.
struct CountingGit {
    fs::path program;
    fs::path log;

    static CountingGit make(const fs::path& folder) {
        CountingGit g{folder / "git", folder / "git-starts.log"};
        fs::create_directories(folder);
        // Each start is a record that opens with \001 and holds its arguments (a commit
        // message may span lines), for --trace.
        std::ofstream(g.program) << "#!/bin/sh\nprintf '\\001%s\\n' \"$*\" >> "
                                 << shell_quoted(g.log) << "\nexec /usr/bin/git \"$@\"\n";
        fs::permissions(g.program, fs::perms::owner_all);
        std::ofstream(g.log, std::ios::trunc).flush();
        return g;
    }
    // The argument lines of every start so far.
    [[nodiscard]] std::vector<std::string> starts() const {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with('\001')) {
                out.push_back(line.substr(1));
            } else if (!out.empty()) {
                out.back() += "\\n" + line;
            }
        }
        return out;
    }
};

void run_size(std::size_t count, const fs::path& work, bool trace, std::vector<Row>& rows) {
    const fs::path base = work / fmt::format("n{}", count);
    // The loopback host of the tests; it throws when it cannot be started or set up.
    testing::FakeHub hub(base / "hub", token);
    const std::string ours_repo = "octo/ours";
    const std::string plain_repo = "octo/plain";
    hub.create_repository(ours_repo);
    hub.create_repository(plain_repo);

    mapped_sync::MappedSyncSettings settings;
    settings.engine.github.web_base = hub.base();
    settings.engine.github.git_remote_base = hub.base();
    settings.engine.programs.program_folder = testing::shim_folder();
    const CountingGit counting = CountingGit::make(base / "counting-git");
    settings.engine.programs.system_git = counting.program;
    const fs::path worker = testing::fake_review_worker();
    // The tests' stand-in for the review worker is a Python program whose every start costs
    // tens of milliseconds; its share of each step is measured apart.
    double review_seconds = 0;
    settings.review_worker = [&worker, &review_seconds](const fs::path& before,
                                                        const fs::path& after,
                                                        std::string_view path) {
        document_review::ExtractResult answer;
        review_seconds += seconds([&] {
            answer = document_review::extract_with_executable(worker, before, after, path);
        });
        return answer;
    };

    Device a = make_device(base / "a", ours_repo);
    Device b = make_device(base / "b", ours_repo);
    fmt::print(stderr, "generating {} files...\n", count);
    // With the four managed documents the repository holds exactly `count` files (the Git
    // engine takes at most 10,000 files in a worktree).
    Project project = generate(a.tree, count > kManagedDocuments ? count - kManagedDocuments : 0);
    // The plain tools get a copy of the same tree.
    const fs::path plain = base / "plain";
    sh("cp -a " + shell_quoted(a.tree) + " " + shell_quoted(plain));

    std::size_t last_git_processes = 0;
    double last_review = 0;
    double last_cpu = 0;
    mapped_sync::MappedSyncResult last;
    auto ours = [&](const Device& d) {
        support::SecretBuffer secret(token);
        std::size_t before = counting.starts().size();
        review_seconds = 0;
        const double cpu_before = cpu_seconds();
        auto r = mapped_sync::sync_mapped_workspace(d.data_root, d.config, secret, settings);
        last_cpu = cpu_seconds() - cpu_before;
        if (!r) {
            die(fmt::format("mapped sync failed: {}", r.error().code()));
        }
        last = std::move(*r);
        auto starts = counting.starts();
        last_git_processes = starts.size() - before;
        last_review = review_seconds;
        if (trace) {
            for (std::size_t i = before; i < starts.size(); ++i) {
                fmt::print(stderr, "  git {}\n", starts[i]);
            }
        }
    };
    const std::size_t mapped = project.files.size();

    fmt::print(stderr, "first sync...\n");
    double first = seconds([&] { ours(a); });
    // The mapped files and the managed project documents.
    check_result("first sync", last,
                 {mapped_sync::MappedSyncOutcome::Uploaded, mapped + kManagedDocuments});
    const std::string first_commit = *last.commit;
    double plain_first = seconds([&] {
        sh("git init -q -b main . && git add -A && git commit -qm first && git push -q " +
               shell_quoted(hub.authenticated_url(plain_repo)) + " HEAD:main",
           plain);
    });
    rows.push_back({count, "first sync", first, "git add+commit+push", plain_first,
                    last_git_processes, last_review});

    fmt::print(stderr, "no-change sync...\n");
    // The first pass after a sync reads again the files the sync wrote or read within the
    // racy window of its own reading; the passes after it, the one the automatic loop repeats
    // every 30 seconds while nothing changes, read none.
    double after_sync = seconds([&] { ours(a); });
    check_result("nothing changed, right after a sync", last,
                 {mapped_sync::MappedSyncOutcome::Unchanged, 0, 0, first_commit});
    const double after_sync_cpu = last_cpu;
    const std::size_t after_sync_git = last_git_processes;
    const double after_sync_review = last_review;
    double unchanged = seconds([&] { ours(a); });
    check_result("nothing changed", last,
                 {mapped_sync::MappedSyncOutcome::Unchanged, 0, 0, first_commit});
    const double unchanged_cpu = last_cpu;
    const std::size_t unchanged_git = last_git_processes;
    const double unchanged_review = last_review;
    double hashed = seconds([&] {
        sh("find project-files knowledge -type f -print0 | xargs -0 sha256sum > /dev/null", plain);
    });
    rows.push_back({count, "nothing changed", unchanged, "sha256sum of tree", hashed, unchanged_git,
                    unchanged_review, unchanged_cpu});
    const fs::path worktree = data_root::ProjectFolder(a.data_root, a.config.workspace_id).repo();
    double floor = seconds([&] {
        sh("find project-files knowledge -type f -print0 | xargs -0 sha256sum > /dev/null", plain);
        sh("find . -path ./.git -prune -o -type f -print0 | xargs -0 sha256sum > /dev/null",
           worktree);
        sh("git status --porcelain > /dev/null", plain);
        sh("git ls-remote " + shell_quoted(hub.authenticated_url(plain_repo)) + " > /dev/null");
    });
    rows.push_back({count, "nothing changed", unchanged, "floor (hash+status+ls)", floor,
                    unchanged_git, unchanged_review, unchanged_cpu});
    rows.push_back({count, "after a sync", after_sync, "floor (hash+status+ls)", floor,
                    after_sync_git, after_sync_review, after_sync_cpu});

    // The same pass without the last run's hashes: every file read again, as on a first start.
    fs::remove(data_root::ProjectFolder(a.data_root, a.config.workspace_id).file_hashes_file());
    double cold = seconds([&] { ours(a); });
    check_result("nothing changed, no record", last,
                 {mapped_sync::MappedSyncOutcome::Unchanged, 0, 0, first_commit});
    rows.push_back({count, "no record", cold, "floor (hash+status+ls)", floor, last_git_processes,
                    last_review, last_cpu});

    fmt::print(stderr, "1% changed sync...\n");
    std::size_t step = 100;
    for (std::size_t i = 0; i < project.files.size(); i += step) {
        std::string extra = "\nedited line " + std::to_string(i) + "\n";
        std::ofstream(a.tree / project.files[i], std::ios::app) << extra;
        std::ofstream(plain / project.files[i], std::ios::app) << extra;
    }
    const std::size_t edited = (project.files.size() + step - 1) / step;
    double changed = seconds([&] { ours(a); });
    check_result("1% changed", last,
                 {mapped_sync::MappedSyncOutcome::Uploaded, edited, 0, std::nullopt, first_commit});
    const std::string edited_commit = *last.commit;
    double plain_changed = seconds([&] {
        sh("git add -A && git commit -qm edit && git push -q " +
               shell_quoted(hub.authenticated_url(plain_repo)) + " HEAD:main",
           plain);
    });
    rows.push_back({count, "1% changed", changed, "git add+commit+push", plain_changed,
                    last_git_processes, last_review});

    fmt::print(stderr, "second device...\n");
    double second = seconds([&] { ours(b); });
    check_result("second device", last,
                 {mapped_sync::MappedSyncOutcome::Downloaded, 0, mapped, edited_commit});
    check_same_tree("second device", a.tree, b.tree, mapped);
    const fs::path pulled = base / "pulled";
    double plain_pull = seconds([&] {
        sh("mkdir -p " + shell_quoted(pulled) + " && cd " + shell_quoted(pulled) +
           " && git init -q -b main . && git pull -q " +
           shell_quoted(hub.authenticated_url(plain_repo)) + " main");
    });
    rows.push_back({count, "second device", second, "git init+pull", plain_pull, last_git_processes,
                    last_review});
    const fs::path copied = base / "rsynced";
    double rsynced = seconds([&] {
        sh("rsync -a --checksum " + shell_quoted(plain / "project-files") + " " +
           shell_quoted(plain / "knowledge") + " " + shell_quoted(copied));
    });
    rows.push_back({count, "second device", second, "rsync -a --checksum", rsynced,
                    last_git_processes, last_review});
    rows.push_back({count, "second device", second, "floor (pull+rsync)", plain_pull + rsynced,
                    last_git_processes, last_review});
}

// The figure of one step of one size against one baseline, as "seconds s, ratio, git processes".
std::string summary_cell(const std::vector<Row>& rows, std::size_t files, std::string_view step,
                         std::string_view baseline) {
    for (const Row& r : rows) {
        if (r.files == files && r.step == step && r.baseline_name == baseline) {
            return fmt::format("{:.3f} s, {:.2f}, {}", r.ours,
                               r.baseline > 0 ? r.ours / r.baseline : 0.0,
                               r.git_processes ? std::to_string(*r.git_processes) : "-");
        }
    }
    return "-";
}

std::string cpu_cell(const std::vector<Row>& rows, std::size_t files, std::string_view step) {
    for (const Row& r : rows) {
        if (r.files == files && r.step == step && r.cpu) {
            return fmt::format("{:.3f} s", *r.cpu);
        }
    }
    return "-";
}

void print_summary(const std::vector<Row>& rows, const std::vector<std::size_t>& sizes) {
    fmt::print(
        "| files | first sync (vs add+commit+push) | nothing changed (vs floor) | idle cpu "
        "| nothing changed, no record (vs floor) | 1% changed (vs add+commit+push) | second device "
        "(vs pull+rsync) |\n");
    fmt::print("|---|---|---|---|---|---|---|\n");
    for (std::size_t n : sizes) {
        fmt::print("| {} | {} | {} | {} | {} | {} | {} |\n", n,
                   summary_cell(rows, n, "first sync", "git add+commit+push"),
                   summary_cell(rows, n, "nothing changed", "floor (hash+status+ls)"),
                   cpu_cell(rows, n, "nothing changed"),
                   summary_cell(rows, n, "no record", "floor (hash+status+ls)"),
                   summary_cell(rows, n, "1% changed", "git add+commit+push"),
                   summary_cell(rows, n, "second device", "floor (pull+rsync)"));
    }
}

void print_detail(const std::vector<Row>& rows) {
    fmt::print("\n{:>6}  {:<16} {:>9}  {:>8}  {:>7}  {:>5}  {:<24} {:>9}  {:>7}\n", "files", "step",
               "ours s", "review s", "cpu s", "git", "baseline", "base s", "ratio");
    for (const Row& r : rows) {
        fmt::print("{:>6}  {:<16} {:>9.3f}  {:>8.3f}  {:>7}  {:>5}  {:<24} {:>9.3f}  {:>7.2f}\n",
                   r.files, r.step, r.ours, r.review,
                   r.cpu ? fmt::format("{:.3f}", *r.cpu) : std::string("-"),
                   r.git_processes ? std::to_string(*r.git_processes) : std::string("-"),
                   r.baseline_name, r.baseline, r.baseline > 0 ? r.ours / r.baseline : 0.0);
    }
}

int run(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    bool trace = false;
    bool detail = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trace") {
            trace = true;
        } else if (arg == "--detail") {
            detail = true;
        } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos &&
                   arg.size() <= 6) {
            sizes.push_back(static_cast<std::size_t>(std::stoul(arg)));
        } else {
            die("usage: mapped_sync_bench [--trace] [--detail] [file counts...]");
        }
    }
    if (sizes.empty()) {
        sizes = {10, 100, 1000, 10000};
    }
    const char* tmp = std::getenv("TMPDIR");
    auto id = support::entropy::hex_id(6);
    if (!id) {
        die("no entropy");
    }
    const fs::path work =
        fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / ("kestravon-bench-" + *id);
    fs::create_directories(work);

    std::vector<Row> rows;
    for (std::size_t n : sizes) {
        run_size(n, work, trace, rows);
    }
    std::error_code ec;
    fs::remove_all(work, ec);

    print_summary(rows, sizes);
    if (detail) {
        print_detail(rows);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fmt::print(stderr, "mapped_sync_bench: {}\n", e.what());
        return 1;
    }
}
