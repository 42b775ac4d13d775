// Times the mapped sync run on projects of 1,000 and 10,000 files of mixed sizes against a
// loopback Git host, and beside each step the same work done by plain tools on the same data:
//
//   first sync          ours: first run of device a      plain: git add -A && git commit && git
//   push nothing changed     ours: second run of device a     plain: sha256sum over the tree 1%
//   changed          ours: run after editing 1%       plain: the same edits, add, commit, push
//   second device       ours: first run of device b      plain: git init && git pull; rsync of the
//   tree
//
// Two floors stand beside ours as well: for nothing changed, what any tool must at least do
// (sha256sum of the mapped folders and of the worktree, git status --porcelain, git ls-remote);
// for the second device, git pull followed by rsync -a --checksum. The "git" column counts the
// Git processes our step started (through a counting wrapper, which adds a shell start to each);
// the "review s" column is the part of ours spent in the review worker, here the tests' stand-in.
//
// Usage: mapped_sync_bench [--trace] [file counts...]   (default: 10 100 1000 10000)
// --trace prints the arguments of every Git process our steps start, on stderr.
// A count is the number of files in the repository: the four managed project documents and
// count - 4 files in the two mapped folders.
// The work folder is made under $TMPDIR (or /tmp) and removed at the end.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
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

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "mapped_sync_bench: {}\n", what);
    std::exit(1);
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
    double review = 0;  // of `ours`, the seconds spent in the review stand-in
};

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
    auto ours = [&](const Device& d) {
        support::SecretBuffer secret(token);
        std::size_t before = counting.starts().size();
        review_seconds = 0;
        auto r = mapped_sync::sync_mapped_workspace(d.data_root, d.config, secret, settings);
        if (!r) {
            die(fmt::format("mapped sync failed: {}", r.error().code()));
        }
        auto starts = counting.starts();
        last_git_processes = starts.size() - before;
        last_review = review_seconds;
        if (trace) {
            for (std::size_t i = before; i < starts.size(); ++i) {
                fmt::print(stderr, "  git {}\n", starts[i]);
            }
        }
    };

    fmt::print(stderr, "first sync...\n");
    double first = seconds([&] { ours(a); });
    double plain_first = seconds([&] {
        sh("git init -q -b main . && git add -A && git commit -qm first && git push -q " +
               shell_quoted(hub.authenticated_url(plain_repo)) + " HEAD:main",
           plain);
    });
    rows.push_back({count, "first sync", first, "git add+commit+push", plain_first,
                    last_git_processes, last_review});

    fmt::print(stderr, "no-change sync...\n");
    double unchanged = seconds([&] { ours(a); });
    double hashed = seconds([&] {
        sh("find project-files knowledge -type f -print0 | xargs -0 sha256sum > /dev/null", plain);
    });
    rows.push_back({count, "nothing changed", unchanged, "sha256sum of tree", hashed,
                    last_git_processes, last_review});
    const fs::path worktree = data_root::ProjectFolder(a.data_root, a.config.workspace_id).repo();
    double floor = seconds([&] {
        sh("find project-files knowledge -type f -print0 | xargs -0 sha256sum > /dev/null", plain);
        sh("find . -path ./.git -prune -o -type f -print0 | xargs -0 sha256sum > /dev/null",
           worktree);
        sh("git status --porcelain > /dev/null", plain);
        sh("git ls-remote " + shell_quoted(hub.authenticated_url(plain_repo)) + " > /dev/null");
    });
    rows.push_back({count, "nothing changed", unchanged, "floor (hash+status+ls)", floor,
                    last_git_processes, last_review});

    fmt::print(stderr, "1% changed sync...\n");
    std::mt19937_64 rng(count + 1);
    std::size_t step = 100;
    for (std::size_t i = 0; i < project.files.size(); i += step) {
        std::string extra = "\nedited line " + std::to_string(i) + "\n";
        std::ofstream(a.tree / project.files[i], std::ios::app) << extra;
        std::ofstream(plain / project.files[i], std::ios::app) << extra;
    }
    double changed = seconds([&] { ours(a); });
    double plain_changed = seconds([&] {
        sh("git add -A && git commit -qm edit && git push -q " +
               shell_quoted(hub.authenticated_url(plain_repo)) + " HEAD:main",
           plain);
    });
    rows.push_back({count, "1% changed", changed, "git add+commit+push", plain_changed,
                    last_git_processes, last_review});

    fmt::print(stderr, "second device...\n");
    double second = seconds([&] { ours(b); });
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trace") {
            trace = true;
        } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos &&
                   arg.size() <= 6) {
            sizes.push_back(static_cast<std::size_t>(std::stoul(arg)));
        } else {
            die("usage: mapped_sync_bench [--trace] [file counts...]");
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
        try {
            run_size(n, work, trace, rows);
        } catch (const std::exception& e) {
            die(e.what());
        }
    }
    std::error_code ec;
    fs::remove_all(work, ec);

    fmt::print("{:>6}  {:<16} {:>9}  {:>8}  {:>5}  {:<24} {:>9}  {:>7}\n", "files", "step",
               "ours s", "review s", "git", "baseline", "base s", "ratio");
    for (const Row& r : rows) {
        fmt::print("{:>6}  {:<16} {:>9.3f}  {:>8.3f}  {:>5}  {:<24} {:>9.3f}  {:>7.2f}\n", r.files,
                   r.step, r.ours, r.review,
                   r.git_processes ? std::to_string(*r.git_processes) : std::string("-"),
                   r.baseline_name, r.baseline, r.baseline > 0 ? r.ours / r.baseline : 0.0);
    }
    return 0;
}
