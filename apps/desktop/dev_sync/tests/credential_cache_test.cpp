#include "kestravon/dev_sync/credential_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kestravon/dev_sync/sync.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/proc_files.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"
#include "scenario.h"

namespace kestravon::dev_sync {
namespace {

using support::OwnedFolder;
using testing::FakeHub;
using testing::quoted;
using testing::TempDir;
using testing::write_file;
using K = DevelopmentSyncErrorKind;
using namespace std::chrono_literals;

const char* const test_token = "ghs_KestravonTestTokenNeverInArgv123";

github_settings::GitHubSettings hub_settings(const FakeHub& hub) {
    github_settings::GitHubSettings s;
    s.web_base = hub.base();
    s.git_remote_base = hub.base();
    return s;
}

// What a process's file under /proc holds; nothing once it has ended.
std::string proc_file(const std::filesystem::path& p) {
    return testing::read_proc_file(p).value_or(std::string());
}

// Every process's argv and environment that we can read, searched for the text.
std::vector<std::string> processes_exposing(std::string_view secret) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        for (const char* part : {"cmdline", "environ"}) {
            if (proc_file(entry.path() / part).find(secret) != std::string::npos) {
                found.push_back(name + "/" + part);
            }
        }
    }
    return found;
}

// Live cache daemons listening on the given socket.
bool daemon_running(const std::filesystem::path& socket) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string cmd = proc_file(entry.path() / "cmdline");
        if (cmd.find("credential-cache--daemon") == std::string::npos ||
            cmd.find(socket.string()) == std::string::npos) {
            continue;
        }
        std::string stat = proc_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') {
            return true;
        }
    }
    return false;
}

TEST(CredentialLines, ProtocolAndHostComeFromTheRemoteBase) {
    github_settings::GitHubSettings production;
    EXPECT_EQ(credential_lines(production, "octo/repo").value(),
              "protocol=https\nhost=github.com\npath=octo/repo\nusername=x-access-token\n");
    github_settings::GitHubSettings loopback;
    loopback.git_remote_base = "http://127.0.0.1:8123/";
    EXPECT_EQ(credential_lines(loopback, "o/r").value(),
              "protocol=http\nhost=127.0.0.1:8123\npath=o/r\nusername=x-access-token\n");
    github_settings::GitHubSettings default_port;
    default_port.git_remote_base = "https://git.example.test:443/";
    EXPECT_EQ(credential_lines(default_port, "o/r").value(),
              "protocol=https\nhost=git.example.test\npath=o/r\nusername=x-access-token\n");
}

TEST(CredentialCache, ServesTheTokenToGitForOneRunAndLeavesNothing) {
    TempDir scratch;
    FakeHub hub(scratch / "hub", test_token);
    hub.create_repository("octo/repo");
    auto settings = hub_settings(hub);
    ProgramLocation location{testing::shim_folder(), "/usr/bin/git"};

    // Where a run makes it: a folder of that name without its owner lock would be another
    // run's to clear away.
    auto run_folder = make_run_folder({.programs = location});
    ASSERT_TRUE(run_folder);
    std::filesystem::path folder = run_folder->path();
    support::SecretBuffer token(test_token);
    auto guard = CredentialCacheGuard::start(
        std::move(*run_folder), credential_lines(settings, "octo/repo").value(), token, location);
    ASSERT_TRUE(guard) << kind_name(guard.error().kind());
    std::filesystem::path socket = (*guard)->socket_path();
    EXPECT_EQ(socket, folder / "credential.sock");
    EXPECT_EQ(std::filesystem::status(socket).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700));
    EXPECT_TRUE(daemon_running(socket));

    auto runner = GitRunner::create(guard->get(), location);
    auto filled = runner.run_credential("credential", "fill", (*guard)->lines() + "\n");
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->status, 0) << filled->stderr_bytes;
    EXPECT_NE(filled->stdout_bytes.find(std::string("password=") + test_token + "\n"),
              std::string::npos);

    auto clone = scratch / "clone";
    auto cloned = runner.success(
        std::vector<std::string>{"clone", "-q", hub.base() + "octo/repo", clone.string()});
    EXPECT_TRUE(cloned) << kind_name(cloned.error().kind());
    EXPECT_TRUE(std::filesystem::is_directory(clone / ".git"));
    EXPECT_EQ(processes_exposing(test_token), std::vector<std::string>{});

    guard->reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(testing::eventually([&] { return !daemon_running(socket); }));
    EXPECT_EQ(processes_exposing(test_token), std::vector<std::string>{});

    // Without the cache, the host refuses: the token really came from it.
    auto bare_runner = GitRunner::create(nullptr, location);
    auto refused = bare_runner.success(std::vector<std::string>{
        "clone", "-q", hub.base() + "octo/repo", (scratch / "clone2").string()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::ReauthorizationRequired);
}

// Storing the credential costs a Git process; a store a moment old is not repeated, and the
// credential still reaches Git.
TEST(CredentialCache, AStoreThatIsStillFreshIsNotRepeated) {
    TempDir scratch;
    FakeHub hub(scratch / "hub", test_token);
    hub.create_repository("octo/repo");
    auto settings = hub_settings(hub);
    const auto calls = scratch / "calls";
    const auto git = scratch / "git";
    write_file(git, "#!/bin/sh\necho \"$*\" >> " + quoted(calls) + "\nexec /usr/bin/git \"$@\"\n");
    std::filesystem::permissions(git, std::filesystem::perms(0755));
    ProgramLocation location{testing::shim_folder(), git};

    auto run_folder = make_run_folder({.programs = location});
    ASSERT_TRUE(run_folder);
    support::SecretBuffer token(test_token);
    auto guard = CredentialCacheGuard::start(
        std::move(*run_folder), credential_lines(settings, "octo/repo").value(), token, location);
    ASSERT_TRUE(guard) << kind_name(guard.error().kind());
    auto approvals = [&] {
        std::string text = testing::read_file(calls);
        std::size_t count = 0;
        for (auto at = text.find("credential approve"); at != std::string::npos;
             at = text.find("credential approve", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(approvals(), 1u);
    EXPECT_TRUE((*guard)->approve());
    EXPECT_TRUE((*guard)->approve());
    EXPECT_EQ(approvals(), 1u);
    auto runner = GitRunner::create(guard->get(), location);
    auto listed =
        runner.success(std::vector<std::string>{"ls-remote", "--heads", hub.base() + "octo/repo"});
    EXPECT_TRUE(listed) << kind_name(listed.error().kind());
}

// A run killed before its tear-down leaves its folder under the temporary folder, and in it
// Git's cache daemon holding the token for up to 30 s. The next run, of any worktree, removes
// the folder and tells the daemon to exit; the folders of living runs stay.
TEST_F(Scenario, TheNextRunClearsWhatAKilledRunLeft) {
    upload_first();
    device_commit("echo remote > notes.md");  // so that the next run fetches
    const auto told = scratch_ / "at-fetch";
    settings_.programs.system_git = git_stopping_at("fetch", told);

    // A living run's folder, which must stay.
    auto living = make_run_folder(settings_);
    ASSERT_TRUE(living);

    // The killed run's owner lock passes to this test as the run dies, so that the runs of
    // tests beside this one leave its folder alone until this test's next run. A sweep of
    // theirs can still take the lock in the instant between the run's end and this test's
    // wait; it then clears the folder itself, and the run is held and killed again.
    std::filesystem::path socket;
    support::UniqueFd held;
    for (int attempt = 0; attempt < 5 && !held; ++attempt) {
        std::filesystem::remove(told);
        const auto [run, stopped_git, at] = run_held_at(told);
        ASSERT_GT(stopped_git, 0);
        const auto lock_file = at.parent_path() / "owner.lock";
        support::UniqueFd lock(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(lock);
        ::kill(run, SIGKILL);
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        ::waitpid(run, nullptr, 0);
        ::kill(-stopped_git, SIGKILL);  // the git child leads a process group of its own
        struct stat locked {};
        struct stat named {};
        if (::fstat(lock.get(), &locked) == 0 && ::stat(lock_file.c_str(), &named) == 0 &&
            locked.st_ino == named.st_ino && locked.st_dev == named.st_dev) {
            held = std::move(lock);
            socket = at;
        }
    }
    ASSERT_TRUE(held);
    const std::filesystem::path left = socket.parent_path();

    ASSERT_EQ(left.parent_path(), temporary_base());
    ASSERT_TRUE(std::filesystem::is_directory(left));
    ASSERT_TRUE(daemon_running(socket));
    held.reset();

    settings_.programs.system_git = "/usr/bin/git";
    const auto next = std::chrono::steady_clock::now();
    sync_ok();
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(testing::eventually([&] { return !daemon_running(socket); }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - next, 20s) << "before its own 30 s were up";
    EXPECT_TRUE(std::filesystem::is_directory(living->path()));
}

// Stops its process for good at one step of the run folder's own life, once it has told the
// test which folder it is.
class StopInRunFolder final : public support::FileOps {
  public:
    enum class At {
        NamingTheOwnerLock,  // the folder is made, its lock not yet named
        RemovingTheFolder,   // the folder is empty, its lock already gone
    };
    StopInRunFolder(At at, int report) : at_(at), report_(report) {}

    std::expected<void, support::OsError> rename_at(int old_dir, const char* old_name, int new_dir,
                                                    const char* new_name) override {
        if (at_ == At::NamingTheOwnerLock && std::string_view(new_name) == "owner.lock") {
            stop(path_of(new_dir));
        }
        return FileOps::rename_at(old_dir, old_name, new_dir, new_name);
    }
    std::expected<void, support::OsError> unlink_at(int dir, const char* name, int flags) override {
        if (at_ == At::RemovingTheFolder && (flags & AT_REMOVEDIR) != 0 &&
            std::string_view(name).starts_with("kestravon-git-")) {
            stop(path_of(dir) / name);
        }
        return FileOps::unlink_at(dir, name, flags);
    }

  private:
    static std::filesystem::path path_of(int fd) {
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd));
    }
    [[noreturn]] void stop(const std::filesystem::path& folder) const {
        const std::string text = folder.string();
        (void)!::write(report_, text.data(), text.size());
        ::close(report_);
        for (;;) {
            ::pause();
        }
    }
    At at_;
    int report_;
};

// Holds the run folders' sweep lock shared, as a run does while it makes or removes its folder:
// no run's sweep, of this test or of the tests beside it, takes a folder without its owner lock
// for abandoned meanwhile.
support::UniqueFd hold_run_folders_as_a_maker() {
    support::UniqueFd fd(
        ::open(run_folder_sweep_lock().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.get(), LOCK_SH), 0);
    return fd;
}

// Whether process `pid` holds a flock() lock on `file`, as the kernel lists it in /proc/locks.
bool holds_flock(pid_t pid, const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return false;
    }
    char where[64];
    std::snprintf(where, sizeof where, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, advisory, mode, owner, place;
        fields >> id >> kind >> advisory >> mode >> owner >> place;  // a waiter's kind is "->"
        if (kind == "FLOCK" && owner == std::to_string(pid) && place == where) {
            return true;
        }
    }
    return false;
}

// A run killed while its folder has no owner lock (just made, or being removed) leaves a
// folder that no free lock marks as abandoned; the next run removes it all the same.
TEST_F(Scenario, ARunKilledWhileItsFolderHadNoOwnerLockLeavesNothingToTheNext) {
    using At = StopInRunFolder::At;
    for (At at : {At::NamingTheOwnerLock, At::RemovingTheFolder}) {
        SCOPED_TRACE(at == At::NamingTheOwnerLock ? "naming the lock" : "removing the folder");
        int report[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        const pid_t run = ::fork();
        ASSERT_GE(run, 0);
        if (run == 0) {
            ::close(report[0]);
            StopInRunFolder stop(at, report[1]);
            settings_.run_folder_ops = &stop;
            ::_exit(sync() ? 0 : 1);
        }
        ::close(report[1]);
        std::string told(256, '\0');
        const ssize_t n = ::read(report[0], told.data(), told.size());
        ::close(report[0]);
        const support::UniqueFd maker = hold_run_folders_as_a_maker();
        // While its folder has no owner lock, the run holds the sweep lock, so that no other
        // run's sweep takes the folder for abandoned meanwhile.
        const bool held_the_sweep_lock = holds_flock(run, run_folder_sweep_lock());
        ::kill(run, SIGKILL);
        ::waitpid(run, nullptr, 0);
        ASSERT_GT(n, 0) << "the run never reached that step";
        EXPECT_TRUE(held_the_sweep_lock);
        const std::filesystem::path left = told.substr(0, static_cast<std::size_t>(n));
        ASSERT_EQ(left.parent_path(), temporary_base());
        ASSERT_TRUE(std::filesystem::is_directory(left));
        ASSERT_FALSE(std::filesystem::exists(left / "owner.lock"));

        ::flock(maker.get(), LOCK_UN);
        sync_ok();
        EXPECT_FALSE(std::filesystem::exists(left));
    }
}

// A Git command that outlives its killed run and then stores the credential, as a fetch or push
// does once it is through, starts a cache daemon again in a run folder it makes anew, without an
// owner lock: the daemon holds the token for 30 s and the folder stays for good. The next run
// tells that daemon to exit and removes the folder.
TEST_F(Scenario, ACacheThatAGitCommandOfAKilledRunStartedAgainGoesWithTheNextRun) {
    upload_first();
    device_commit("echo remote > notes.md");  // so that the next run fetches
    const auto told = scratch_ / "at-fetch";
    const auto release = scratch_ / "release";
    const auto stored = scratch_ / "stored";
    const auto request = scratch_ / "request";
    write_file(request, credential_lines(settings_.github, full_name).value() + "\n");
    // At the fetch, the credential is taken from the cache as Git takes it; once released, it
    // is stored again as Git stores it after a transfer, and the fetch ends there.
    const auto git = scratch_ / "git-outliving";
    write_file(git, "#!/bin/sh\nrequest=" + quoted(request) + "\ntold=" + quoted(told) +
                        "\nrelease=" + quoted(release) + "\nstored=" + quoted(stored) + "\n" +
                        R"sh(fetch=no
for a in "$@"; do
  case "$a" in *--socket=*) socket="${a##*--socket=}";; esac
  [ "$a" = fetch ] && fetch=yes
done
[ $fetch = yes ] || exec /usr/bin/git "$@"
cache() {
  GIT_TERMINAL_PROMPT=0 /usr/bin/git -c credential.helper= \
    -c "credential.helper=cache --timeout=30 --socket=$socket" credential "$1"
}
credential=$(cache fill < "$request") || exit 1
echo "$$ $socket" > "$told.new" && mv "$told.new" "$told"
while [ ! -e "$release" ]; do sleep 0.05; done
printf '%s\n\n' "$credential" | cache approve
echo $? > "$stored"
)sh");
    std::filesystem::permissions(git, std::filesystem::perms(0755));
    settings_.programs.system_git = git;

    const auto [run, outliving, socket] = run_held_at(told);
    ASSERT_GT(outliving, 0);
    const std::filesystem::path left = socket.parent_path();
    ::kill(run, SIGKILL);  // the run alone: its git leads a process group of its own
    ::waitpid(run, nullptr, 0);

    settings_.programs.system_git = "/usr/bin/git";
    sync_ok();
    ASSERT_FALSE(std::filesystem::exists(left));
    {
        const support::UniqueFd maker = hold_run_folders_as_a_maker();
        write_file(release, "");
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(stored); }, 60s));
        ASSERT_EQ(testing::read_file(stored), "0\n");
        ASSERT_TRUE(std::filesystem::is_directory(left));
        ASSERT_FALSE(std::filesystem::exists(left / "owner.lock"));
        ASSERT_TRUE(daemon_running(socket));
    }

    sync_ok();
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(testing::eventually([&] { return !daemon_running(socket); }, 10s));
    ::kill(-outliving, SIGKILL);
    ask_cache_daemon_to_exit(socket, settings_.programs);
}

// A git that records its calls and never starts a daemon.
class SilentGit : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = scratch_ / "calls";
        git_ = scratch_ / "git";
        write_file(git_, "#!/bin/sh\necho \"$*\" >> " + quoted(log_) + "\ncat > /dev/null\n" +
                             body_ + "\n");
        std::filesystem::permissions(git_, std::filesystem::perms(0755));
    }
    std::string body_ = "exit 0";
    TempDir scratch_;
    std::filesystem::path log_;
    std::filesystem::path git_;
};

TEST_F(SilentGit, MissingSocketFailsTheSetUpAndStillTearsDown) {
    auto run_folder = OwnedFolder::create(scratch_.path(), "kestravon-git-");
    ASSERT_TRUE(run_folder);
    std::filesystem::path folder = run_folder->path();
    support::SecretBuffer token("t0ken");
    auto started = std::chrono::steady_clock::now();
    auto guard = CredentialCacheGuard::start(std::move(*run_folder), "protocol=https\n", token,
                                             ProgramLocation{scratch_ / "none", git_});
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().kind(), K::CredentialTransportFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    std::string calls = testing::read_file(log_);
    EXPECT_NE(calls.find("credential approve"), std::string::npos);
    EXPECT_NE(calls.find("credential reject"), std::string::npos);
    EXPECT_NE(
        calls.find("credential-cache --socket=" + (folder / "credential.sock").string() + " exit"),
        std::string::npos);
    EXPECT_EQ(calls.find("t0ken"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(SilentGit, FailedApprovalIsClassifiedNotMaskedAsTransport) {
    write_file(git_,
               "#!/bin/sh\ncat > /dev/null\necho 'fatal: Authentication failed' >&2\n"
               "exit 1\n");
    auto run_folder = OwnedFolder::create(scratch_.path(), "kestravon-git-");
    ASSERT_TRUE(run_folder);
    support::SecretBuffer token("t");
    auto guard = CredentialCacheGuard::start(std::move(*run_folder), "", token,
                                             ProgramLocation{scratch_ / "none", git_});
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().kind(), K::ReauthorizationRequired);
}

TEST_F(SilentGit, GitThatCannotStartIsGitUnavailable) {
    std::filesystem::permissions(git_, std::filesystem::perms(0644));
    auto run_folder = OwnedFolder::create(scratch_.path(), "kestravon-git-");
    ASSERT_TRUE(run_folder);
    support::SecretBuffer token("t");
    auto guard = CredentialCacheGuard::start(std::move(*run_folder), "", token,
                                             ProgramLocation{scratch_ / "none", git_});
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().kind(), K::GitUnavailable);
}

}  // namespace
}  // namespace kestravon::dev_sync
