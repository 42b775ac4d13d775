// A run killed at steps spread over its whole length, each time once with the sync child alone
// and once with every process it started, then run again without a kill.
//
// The steps are what the run does outside its own memory: each Git process it starts (through
// a wrapper in front of the system's git), each flush, rename and removal of its copies, and
// each call of the review worker. An unkilled run is counted once; the points are taken evenly
// from its steps, just before or just after each, so every point recurs exactly on every kill
// whatever the machine's load.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/proc_files.h"
#include "two_devices.h"

namespace kestravon::mapped_sync {
namespace {

using namespace scenario;  // NOLINT(google-build-using-namespace)
using testing::read_proc_file;

// Each point costs a killed run and two more in both kill modes, so the test run takes a
// spread of the 128 points that a two-core machine gets through in a few minutes, fewer under
// the sanitizers, where every run is slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kPoints = 6;
#else
constexpr std::size_t kPoints = 16;
#endif
// The points are dealt out to this many tests, each a slice spread over the whole run, so that
// a parallel test run shares them out and no single test runs long.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlices = 6;
#else
constexpr int kSlices = 8;
#endif

constexpr auto kRunLimit = std::chrono::seconds(180);

// KESTRAVON_CRASH_SWEEP_POINTS (the wide sweep) and KESTRAVON_FINE_SWEEP_POINTS (the fine one)
// take a wider spread (up to every point) for a run outside the test suite's time limits;
// anything but a whole number from 1 is refused.
std::size_t points_to_take(const char* variable = "KESTRAVON_CRASH_SWEEP_POINTS",
                           std::size_t in_the_suite = kPoints) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return in_the_suite;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0 || text[0] == '-') {
        throw std::invalid_argument(std::string(variable) + " is not a whole number from 1");
    }
    return static_cast<std::size_t>(value);
}

enum class Kill { ChildAlone, WithItsProcesses };

const char* kill_name(Kill kill) {
    return kill == Kill::ChildAlone ? "the child alone" : "the child and its processes";
}

// The control folder shared by the test, the sync child and the git wrapper: "stop" names the
// point ("git 3 before", "op 2 after", or "none"), "steps" logs each step as it starts, a FIFO
// "report" carries one byte when the point is reached, and "release" lets a stopped git wrapper
// go on once the child was killed without it.
class StepControl {
  public:
    explicit StepControl(fs::path folder) : folder_(std::move(folder)) {
        fs::create_directories(folder_);
        EXPECT_EQ(::mkfifo((folder_ / "report").c_str(), 0600), 0);
        // Held open for the whole test, so that a reporter never blocks on a FIFO nobody reads.
        report_.reset(::open((folder_ / "report").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(report_);
        // Git processes run one after another, so the wrapper counts without a lock; it uses
        // only the shell's own commands, apart from sleep while it is stopped.
        const std::string c = quoted(folder_);
        write_file(git(),
                   "#!/bin/sh\n"
                   "c=" +
                       c +
                       "\n"
                       "read n < \"$c/git-count\"; n=$((n + 1)); echo $n > \"$c/git-count\"\n"
                       "echo \"git $n\" >> \"$c/steps\"\n"
                       "read stop < \"$c/stop\"\n"
                       "halt() {\n"
                       "  echo $$ > \"$c/report\"\n"
                       "  while [ ! -e \"$c/release\" ]; do sleep 0.05; done\n"
                       "}\n"
                       "[ \"$stop\" = \"git $n before\" ] && halt\n"
                       "[ \"$stop\" = \"git $n after\" ] || exec /usr/bin/git \"$@\"\n"
                       "/usr/bin/git \"$@\"; rc=$?\n"
                       "halt\n"
                       "exit $rc\n");
        fs::permissions(git(), fs::perms::owner_all);
        arm("none");
    }

    [[nodiscard]] fs::path git() const { return folder_ / "git"; }
    [[nodiscard]] const fs::path& folder() const { return folder_; }
    [[nodiscard]] int report_fd() const { return report_.get(); }

    // A fresh count, with the run to stop at `stop`.
    void arm(const std::string& stop) const {
        fs::remove(folder_ / "release");
        write_file(folder_ / "git-count", "0\n");
        write_file(folder_ / "steps", "");
        write_file(folder_ / "stop", stop + "\n");
    }
    void release() const { write_file(folder_ / "release", ""); }

    [[nodiscard]] std::vector<std::string> steps() const {
        std::vector<std::string> out;
        std::istringstream lines(read_file(folder_ / "steps"));
        for (std::string line; std::getline(lines, line);) {
            out.push_back(line);
        }
        return out;
    }

  private:
    fs::path folder_;
    support::UniqueFd report_;
};

// The steps of the run's own process: the file operations of its copies and the review
// worker's calls, logged, and at the armed point reported before the process waits to die.
class ChildSteps final : public support::FileOps {
  public:
    explicit ChildSteps(const StepControl& control) : control_(control) {
        stop_ = read_file(control.folder() / "stop");
        while (stop_.ends_with('\n')) {
            stop_.pop_back();
        }
    }

    std::expected<void, support::OsError> rename_at(int a, const char* b, int c,
                                                    const char* d) override {
        return step("op", ops_, [&] { return FileOps::rename_at(a, b, c, d); });
    }
    std::expected<void, support::OsError> unlink_at(int a, const char* b, int c) override {
        return step("op", ops_, [&] { return FileOps::unlink_at(a, b, c); });
    }
    std::expected<void, support::OsError> flush(int fd) override {
        return step("op", ops_, [&] { return FileOps::flush(fd); });
    }
    std::expected<void, support::OsError> flush_directory(int fd) override {
        return step("op", ops_, [&] { return FileOps::flush_directory(fd); });
    }
    std::expected<void, support::OsError> make_directory_at(int a, const char* b,
                                                            mode_t c) override {
        return step("op", ops_, [&] { return FileOps::make_directory_at(a, b, c); });
    }

    // Answers like the fixture's review worker.
    document_review::ExtractResult review() {
        return step("review", reviews_,
                    [] { return document_review::ExtractResult(document_review::DocumentDiff{}); });
    }

  private:
    template <typename Call>
    auto step(const char* kind, int& counter, Call call) -> decltype(call()) {
        const std::string name = std::string(kind) + " " + std::to_string(++counter);
        {
            std::ofstream log(control_.folder() / "steps", std::ios::app);
            log << name << '\n';
        }
        if (stop_ == name + " before") {
            halt();
        }
        auto result = call();
        if (stop_ == name + " after") {
            halt();
        }
        return result;
    }

    [[noreturn]] void halt() const {
        support::UniqueFd report(
            ::open((control_.folder() / "report").c_str(), O_WRONLY | O_CLOEXEC));
        (void)!::write(report.get(), "0\n", 2);
        for (;;) {
            ::pause();
        }
    }

    const StepControl& control_;
    std::string stop_;
    int ops_ = 0;
    int reviews_ = 0;
};

// The processes whose parent is `parent`, each with its command line, from /proc. A process
// that ends while the list is taken is left out.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::optional<std::string> stat = read_proc_file(it->path() / "stat");
        if (!stat) {
            continue;
        }
        auto close = stat->rfind(')');
        std::istringstream fields(close == std::string::npos ? "" : stat->substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (!(fields >> state >> ppid) || ppid != parent) {
            continue;
        }
        std::optional<std::string> cmdline = read_proc_file(it->path() / "cmdline");
        if (!cmdline) {
            continue;
        }
        out.emplace_back(std::stoi(name), std::move(*cmdline));
    }
    return out;
}

class CrashSweep : public TwoDevices, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        TwoDevices::SetUp();
        // The review worker's answers play no part here; an empty one spares each run the
        // worker's processes.
        settings_.review_worker = [](const fs::path&, const fs::path&, std::string_view) {
            return document_review::ExtractResult(document_review::DocumentDiff{});
        };
        control_.emplace(scratch_ / "control");
    }

    // Both devices in step with seven files; then each changes, adds and removes some. Device
    // b's run carries its changes to the repository; device a's run stages both removals,
    // which the killed run (an accept) then carries out along with everything else.
    void prepare() {
        const std::map<std::string, std::string> first = {
            {"keep.md", "kept\n"},     {"edit-a.md", "a0\n"},     {"edit-b.md", "b0\n"},
            {"gone-a.md", "gone a\n"}, {"gone-b.md", "gone b\n"}, {"deep/keep.md", "deep\n"},
        };
        for (const auto& [path, text] : first) {
            write_file(a_.files / path, text);
        }
        write_file(a_.knowledge / "glossary.md", "term\n");
        ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
        ASSERT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);

        write_file(b_.files / "edit-b.md", "b1 from device b\n");
        write_file(b_.files / "sub" / "new-b.md", "new on b\n");
        fs::remove(b_.files / "gone-b.md");
        ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
        auto b_done = accept(b_);
        ASSERT_TRUE(b_done) << error_code(b_done);
        ASSERT_EQ(b_done->outcome, Outcome::Uploaded);

        write_file(a_.files / "edit-a.md", "a1 from device a\n");
        write_file(a_.files / "new-a.md", "new on a\n");
        write_file(a_.knowledge / "idea.md", "an idea\n");
        fs::remove(a_.files / "gone-a.md");
        ASSERT_EQ(sync_ok(a_).outcome, Outcome::IncomingStaged);

        old_tree_ = remote_tree();
        // What the killed run may leave in a's folders: every edit of a's stays; b's changes
        // either arrived or not yet.
        const std::optional<std::string> absent;
        allowed_ = {
            {"files/keep.md", {"kept\n"}},
            {"files/deep/keep.md", {"deep\n"}},
            {"files/edit-a.md", {"a1 from device a\n"}},
            {"files/new-a.md", {"new on a\n"}},
            {"files/edit-b.md", {"b0\n", "b1 from device b\n"}},
            {"files/sub/new-b.md", {absent, "new on b\n"}},
            {"files/gone-b.md", {absent, "gone b\n"}},
            {"files/gone-a.md", {absent}},
            {"knowledge/glossary.md", {"term\n"}},
            {"knowledge/idea.md", {"an idea\n"}},
        };
        final_files_ = {
            {"keep.md", "kept\n"},
            {"deep/keep.md", "deep\n"},
            {"edit-a.md", kLaterEdit},
            {"new-a.md", "new on a\n"},
            {"edit-b.md", "b1 from device b\n"},
            {"sub/new-b.md", "new on b\n"},
        };
        final_knowledge_ = {{"glossary.md", "term\n"}, {"idea.md", "an idea\n"}};

        snapshot_ = scratch_ / "snapshot";
        sh_ok("mkdir -p " + quoted(snapshot_) + " && cp -a " + quoted(a_.home) + " " +
              quoted(snapshot_ / "home") + " && cp -a " + quoted(hub_->bare(full_name)) + " " +
              quoted(snapshot_ / "bare"));
    }

    void restore() {
        sh_ok("rm -rf " + quoted(a_.home) + " " + quoted(hub_->bare(full_name)) + " && cp -a " +
              quoted(snapshot_ / "home") + " " + quoted(a_.home) + " && cp -a " +
              quoted(snapshot_ / "bare") + " " + quoted(hub_->bare(full_name)));
    }

    // The mapped parts of the repository's main, as Git lists them (blob ids stand for the
    // contents).
    [[nodiscard]] std::string remote_tree() const {
        return sh("git --git-dir=" + quoted(hub_->bare(full_name)) +
                  " ls-tree -r main -- project-files knowledge")
            .out;
    }

    [[nodiscard]] MappedSyncSettings settings_for(ChildSteps& steps) const {
        MappedSyncSettings settings = settings_;
        settings.engine.programs.system_git = control_->git();
        settings.file_ops = &steps;
        settings.review_worker = [&steps](const fs::path&, const fs::path&, std::string_view) {
            return steps.review();
        };
        return settings;
    }

    // The accept run of device a, unkilled, with its steps logged.
    std::vector<std::string> count_steps() {
        control_->arm("none");
        ChildSteps steps(*control_);
        auto settings = settings_for(steps);
        support::SecretBuffer secret(token);
        auto r = accept_one_sided_changes(a_.data_root, a_.config, secret, settings);
        EXPECT_TRUE(r) << error_code(r);
        if (r) {
            EXPECT_EQ(r->outcome, Outcome::UploadedAndDownloaded);
            EXPECT_EQ(r->uploaded, 4u);
            EXPECT_EQ(r->downloaded, 3u);
        }
        return control_->steps();
    }

    // Runs device a's accept in a child of a reaper process and kills it at the armed point.
    // The reaper adopts whatever the child leaves running and ends once all of it has, so no
    // Git process of a killed run outlives the point. False when the run never got there.
    bool run_killed(Kill kill) {
        int pids[2];
        if (::pipe2(pids, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return false;
        }
        const pid_t reaper = ::fork();
        if (reaper == 0) {
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            const pid_t child = ::fork();
            if (child == 0) {
                ::setpgid(0, 0);
                ChildSteps steps(*control_);
                auto settings = settings_for(steps);
                support::SecretBuffer secret(token);
                (void)accept_one_sided_changes(a_.data_root, a_.config, secret, settings);
                ::_exit(0);
            }
            ::setpgid(child, child);
            (void)!::write(pids[1], &child, sizeof child);
            while (::wait(nullptr) > 0 || errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(pids[1]);
        pid_t child = 0;
        const bool known = ::read(pids[0], &child, sizeof child) == sizeof child;
        ::close(pids[0]);

        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        bool stopped = false;
        bool ended = false;
        // The stopped step's process: 0 for the child itself, else the git wrapper's.
        pid_t step_process = 0;
        while (!stopped && !ended) {
            pollfd p{control_->report_fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) == 1 && (p.revents & POLLIN) != 0) {
                char text[32] = {};
                ssize_t n = ::read(control_->report_fd(), text, sizeof text - 1);
                stopped = n > 0;
                step_process = stopped ? static_cast<pid_t>(std::atoi(text)) : 0;
            }
            int status = 0;
            ended = !stopped && ::waitpid(reaper, &status, WNOHANG) == reaper;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the run neither stopped nor ended";
                kill = Kill::WithItsProcesses;
                stopped = true;
            }
        }
        if (ended) {
            return false;
        }
        if (known) {
            if (kill == Kill::ChildAlone) {
                ::kill(child, SIGKILL);
                control_->release();
            } else {
                // Each Git process runs in a process group of its own, so the child's group
                // alone would leave it running; the runs start one at a time, so the stopped
                // one is the only one there is.
                ::kill(-child, SIGKILL);
                if (step_process > 0) {
                    ::kill(-step_process, SIGKILL);
                }
            }
        }
        // Git's credential cache daemon outlives a killed run until its own expiry; once it is
        // all that is left, it goes at once rather than after that wait.
        int status = 0;
        while (::waitpid(reaper, &status, WNOHANG) == 0) {
            auto left = children_of(reaper);
            if (!left.empty() && std::all_of(left.begin(), left.end(), [](const auto& c) {
                    return c.second.find("credential-cache--daemon") != std::string::npos;
                })) {
                for (const auto& c : left) {
                    ::kill(c.first, SIGKILL);
                }
            }
            ::usleep(20000);
        }
        return true;
    }

    // What a's folders hold right after the kill: each file as the run found it or as it was
    // to be made, never lost, never part-written, and nothing else but the run's temporaries.
    void expect_old_or_new() const {
        std::map<std::string, std::string> now;
        for (const auto& [prefix, folder] :
             {std::pair{"files/", a_.files}, std::pair{"knowledge/", a_.knowledge}}) {
            for (auto& [path, text] : files_below(folder)) {
                if (fs::path(path).filename().string().starts_with('.')) {
                    continue;
                }
                now[prefix + path] = text;
            }
        }
        for (const auto& [path, options] : allowed_) {
            auto found = now.find(path);
            std::optional<std::string> seen;
            if (found != now.end()) {
                seen = found->second;
                now.erase(found);
            }
            EXPECT_TRUE(options.count(seen) == 1) << path << ": " << seen.value_or("(absent)");
        }
        EXPECT_TRUE(now.empty()) << now.begin()->first;
        const std::string tree = remote_tree();
        EXPECT_TRUE(tree == old_tree_ || tree == new_tree_) << tree;
    }

    static constexpr const char* kLaterEdit = "a2, saved after the crash\n";

    std::optional<StepControl> control_;
    fs::path snapshot_;
    std::string old_tree_;
    std::string new_tree_;
    std::map<std::string, std::set<std::optional<std::string>>> allowed_;
    std::map<std::string, std::string> final_files_;
    std::map<std::string, std::string> final_knowledge_;
};

TEST_P(CrashSweep, ARunKilledAnywhereLosesNoEditAndSyncsAgainWithinTwoRuns) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    const std::vector<std::string> steps = count_steps();
    new_tree_ = remote_tree();
    ASSERT_NE(new_tree_, old_tree_);
    // Each step gives two points, just before and just after it.
    const std::size_t points = points_to_take();
    ASSERT_GE(2 * steps.size(), points) << "too few steps to spread the points over";

    for (auto k = static_cast<std::size_t>(GetParam()); k < points; k += kSlices) {
        const std::size_t index = k * 2 * steps.size() / points;
        const std::string point = steps[index / 2] + (index % 2 == 0 ? " before" : " after");
        for (Kill kill : {Kill::ChildAlone, Kill::WithItsProcesses}) {
            SCOPED_TRACE(point + ", " + kill_name(kill));
            restore();
            control_->arm(point);
            ASSERT_TRUE(run_killed(kill)) << "the run no longer reaches its counted step";
            expect_old_or_new();

            // The user saves again before the next run; the run must carry that edit up, not
            // take it for a conflict with what the killed run already committed.
            write_file(a_.files / "edit-a.md", kLaterEdit);
            auto again = accept(a_);
            ASSERT_TRUE(again) << error_code(again);
            EXPECT_NE(again->outcome, Outcome::IncomingStaged) << again->message;
            auto settled = sync(a_);
            ASSERT_TRUE(settled) << error_code(settled);
            EXPECT_EQ(settled->outcome, Outcome::Unchanged) << settled->message;

            EXPECT_EQ(files_below(a_.files), final_files_);
            EXPECT_EQ(files_below(a_.knowledge), final_knowledge_);
            EXPECT_EQ(files_below(a_.worktree() / "project-files"), final_files_);
            EXPECT_EQ(files_below(a_.worktree() / "knowledge"), final_knowledge_);
            EXPECT_EQ(sh("git rev-parse HEAD", a_.worktree()).out.substr(0, 40), remote_main());
            EXPECT_EQ(hidden_names(a_.folder() / "scratch"), std::vector<std::string>{});
            EXPECT_EQ(hidden_names(a_.worktree()), std::vector<std::string>{});
            EXPECT_TRUE(a_.batches().empty());
            if (HasFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Slices, CrashSweep, ::testing::Range(0, kSlices));

// The fine sweep: every step of a run that downloads (into a new folder), uploads (into nested
// new folders), removes on both sides and writes every record, each folder it makes a step of
// its own; after the kill the other device changes a file the run was bringing down, and the
// user edits one it was taking up. For every point the next two runs must reach exactly what
// they reach after the same run without the kill.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFinePoints = 2;
#else
constexpr std::size_t kFinePoints = 4;
#endif
constexpr int kFineSlices = 2;

class FineCrashSweep : public CrashSweep {
  protected:
    // What both devices, the repository and a's folders hold once the runs after the kill are
    // done, and how each of those runs ended.
    struct Reached {
        std::map<std::string, std::string> files;
        std::map<std::string, std::string> knowledge;
        std::map<std::string, std::string> worktree_files;
        std::map<std::string, std::string> worktree_knowledge;
        std::vector<std::string> folders;  // below a's mapped folders and their parts
        std::string remote;
        std::vector<std::string> hidden;
        bool operator==(const Reached&) const = default;

        friend void PrintTo(const Reached& r, std::ostream* out) {
            auto names = [out](const char* title, const std::map<std::string, std::string>& m) {
                *out << "\n  " << title << ":";
                for (const auto& [path, text] : m) {
                    *out << " " << path << "=" << ::testing::PrintToString(text);
                }
            };
            names("files", r.files);
            names("knowledge", r.knowledge);
            names("worktree files", r.worktree_files);
            names("worktree knowledge", r.worktree_knowledge);
            *out << "\n  folders: " << ::testing::PrintToString(r.folders)
                 << "\n  hidden: " << ::testing::PrintToString(r.hidden) << "\n  remote:\n"
                 << r.remote;
        }
    };

    static std::vector<std::string> folders_below(const fs::path& root, const std::string& as) {
        std::vector<std::string> out;
        if (!fs::is_directory(root)) {
            return out;
        }
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_directory() && !entry.is_symlink()) {
                out.push_back(as + "/" + fs::relative(entry.path(), root).generic_string());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    void prepare_fine() {
        const std::map<std::string, std::string> first = {
            {"keep.md", "kept\n"},         {"edit-a.md", "a0\n"},     {"edit-b.md", "b0\n"},
            {"gone-a.md", "gone a\n"},     {"gone-b.md", "gone b\n"}, {"deep/keep.md", "deep\n"},
            {"old/only-a.md", "only a\n"},
        };
        for (const auto& [path, text] : first) {
            write_file(a_.files / path, text);
        }
        write_file(a_.knowledge / "glossary.md", "term\n");
        ASSERT_EQ(sync_ok(a_).outcome, Outcome::Uploaded);
        ASSERT_EQ(sync_ok(b_).outcome, Outcome::Downloaded);

        write_file(b_.files / "edit-b.md", "b1 from device b\n");
        write_file(b_.files / "sub" / "way" / "new-b.md", "new on b\n");
        fs::remove(b_.files / "gone-b.md");
        ASSERT_EQ(sync_ok(b_).outcome, Outcome::IncomingStaged);
        auto b_done = accept(b_);
        ASSERT_TRUE(b_done) << error_code(b_done);

        write_file(a_.files / "edit-a.md", "a1 from device a\n");
        write_file(a_.files / "new" / "nested" / "deeper" / "new-a.md", "new on a\n");
        write_file(a_.files / "new" / "nested" / "beside.md", "beside\n");
        write_file(a_.knowledge / "ideas" / "idea.md", "an idea\n");
        fs::remove(a_.files / "gone-a.md");
        fs::remove(a_.files / "old" / "only-a.md");
        ASSERT_EQ(sync_ok(a_).outcome, Outcome::IncomingStaged);

        snapshot_ = scratch_ / "snapshot";
        sh_ok("mkdir -p " + quoted(snapshot_) + " && cp -a " + quoted(a_.home) + " " +
              quoted(snapshot_ / "a") + " && cp -a " + quoted(b_.home) + " " +
              quoted(snapshot_ / "b") + " && cp -a " + quoted(hub_->bare(full_name)) + " " +
              quoted(snapshot_ / "bare"));
    }

    void restore_all() {
        sh_ok("rm -rf " + quoted(a_.home) + " " + quoted(b_.home) + " " +
              quoted(hub_->bare(full_name)) + " && cp -a " + quoted(snapshot_ / "a") + " " +
              quoted(a_.home) + " && cp -a " + quoted(snapshot_ / "b") + " " + quoted(b_.home) +
              " && cp -a " + quoted(snapshot_ / "bare") + " " + quoted(hub_->bare(full_name)));
    }

    // The unkilled accept, with its steps logged.
    std::vector<std::string> count_fine_steps() {
        control_->arm("none");
        ChildSteps steps(*control_);
        auto settings = settings_for(steps);
        support::SecretBuffer secret(token);
        auto r = accept_one_sided_changes(a_.data_root, a_.config, secret, settings);
        EXPECT_TRUE(r) << error_code(r);
        if (r) {
            EXPECT_EQ(r->outcome, Outcome::UploadedAndDownloaded) << r->message;
        }
        return control_->steps();
    }

    // After the killed (or unkilled) run: device b changes the file a was receiving, a's user
    // edits the one a was sending, and a runs twice: the first run must settle everything
    // without staging anything, the second find nothing left to do.
    Reached after_the_run() {
        Reached reached;
        // b's user accepts a's deletions too, when they reached the repository, so that
        // nothing of b's waits behind them.
        write_file(b_.files / "edit-b.md", "b2, after the kill\n");
        auto b_run = sync(b_);
        EXPECT_TRUE(b_run) << error_code(b_run);
        if (b_run && b_run->outcome == Outcome::IncomingStaged) {
            b_run = accept(b_);
            EXPECT_TRUE(b_run) << error_code(b_run);
            EXPECT_TRUE(b_.batches().empty());
        }
        write_file(a_.files / "edit-a.md", "a2, saved after the kill\n");
        auto first = accept(a_);
        EXPECT_TRUE(first) << error_code(first);
        if (first) {
            EXPECT_NE(first->outcome, Outcome::IncomingStaged) << first->message;
        }
        auto second = sync(a_);
        EXPECT_TRUE(second) << error_code(second);
        if (second) {
            EXPECT_EQ(second->outcome, Outcome::Unchanged) << second->message;
        }
        EXPECT_TRUE(a_.batches().empty());
        for (const auto& [root, as] :
             {std::pair{a_.files, "files"}, std::pair{a_.knowledge, "knowledge"},
              std::pair{a_.worktree() / "project-files", "worktree files"},
              std::pair{a_.worktree() / "knowledge", "worktree knowledge"}}) {
            for (std::string& folder : folders_below(root, as)) {
                reached.folders.push_back(std::move(folder));
            }
        }
        reached.files = files_below(a_.files);
        reached.knowledge = files_below(a_.knowledge);
        reached.worktree_files = files_below(a_.worktree() / "project-files");
        reached.worktree_knowledge = files_below(a_.worktree() / "knowledge");
        reached.remote = remote_tree();
        for (const fs::path& folder : {a_.folder() / "scratch", a_.worktree()}) {
            for (const std::string& name : hidden_names(folder)) {
                reached.hidden.push_back(name);
            }
        }
        return reached;
    }
};

TEST_P(FineCrashSweep, EveryStepOfARunKilledEndsWhereTheRunWithoutTheKillEnds) {
    ASSERT_NO_FATAL_FAILURE(prepare_fine());
    const std::vector<std::string> steps = count_fine_steps();
    const Reached reference = after_the_run();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(reference.files, reference.worktree_files);
    ASSERT_EQ(reference.knowledge, reference.worktree_knowledge);

    const std::size_t all = 2 * steps.size();
    const std::size_t points =
        std::min(points_to_take("KESTRAVON_FINE_SWEEP_POINTS", kFinePoints), all);
    for (auto k = static_cast<std::size_t>(GetParam()); k < points; k += kFineSlices) {
        const std::size_t index = k * all / points;
        const std::string point = steps[index / 2] + (index % 2 == 0 ? " before" : " after");
        for (Kill kill : {Kill::ChildAlone, Kill::WithItsProcesses}) {
            SCOPED_TRACE(point + ", " + kill_name(kill));
            restore_all();
            control_->arm(point);
            ASSERT_TRUE(run_killed(kill)) << "the run no longer reaches its counted step";
            EXPECT_EQ(after_the_run(), reference);
            if (HasFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Slices, FineCrashSweep, ::testing::Range(0, kFineSlices));

}  // namespace
}  // namespace kestravon::mapped_sync
