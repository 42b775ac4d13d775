#include "kestravon/update/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/unprivileged.h"
#include "release_kit.h"

namespace kestravon::update {
namespace {

using kestravon::testing::TempDir;
using namespace kestravon::update::testing;

// Fails the chosen step (or makes the exchange report a file system without it) and records
// the steps it was asked about.
class ScriptedOps final : public InstallOps {
  public:
    std::optional<InstallStep> fail_before;
    int exchange_error = 0;
    std::vector<InstallStep> seen;

    int before(InstallStep step) override {
        seen.push_back(step);
        return fail_before == step ? EIO : 0;
    }
    int exchange(int dir_fd, const char* a, const char* b) override {
        return exchange_error != 0 ? exchange_error : InstallOps::exchange(dir_fd, a, b);
    }
};

// Stops the process before the chosen step, after telling the parent through a pipe.
class StoppingOps final : public InstallOps {
  public:
    StoppingOps(InstallStep stop, int report_fd, bool exchange_unsupported)
        : stop_(stop), report_fd_(report_fd), exchange_unsupported_(exchange_unsupported) {}
    int before(InstallStep step) override {
        if (step == stop_) {
            char byte = 's';
            (void)!::write(report_fd_, &byte, 1);
            for (;;) {
                ::pause();
            }
        }
        return 0;
    }
    int exchange(int dir_fd, const char* a, const char* b) override {
        return exchange_unsupported_ ? EINVAL : InstallOps::exchange(dir_fd, a, b);
    }

  private:
    InstallStep stop_;
    int report_fd_;
    bool exchange_unsupported_;
};

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_release_folder(install_, "0.3.30");
        write_release_folder(dir_ / "reference-new", "0.3.31");
        fs::create_directories(data_);
        make_archive(archive_, release_entries("0.3.31"));
        before_ = snapshot(install_);
        after_ = snapshot(dir_ / "reference-new");
        ASSERT_NE(before_, after_);
    }

    support::UniqueFd open_archive(const fs::path& path) const {
        support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        return fd;
    }
    std::expected<void, InstallError> install(InstallOps& ops) {
        support::UniqueFd fd = open_archive(archive_);
        return install_release(paths(), fd.get(), ops);
    }
    InstallPaths paths() const { return InstallPaths{install_, data_, dir_ / "no-runner"}; }
    // What the release at the install path answers when run.
    std::string run_installed() const {
        auto r = sh(quoted(install_ / "kestravon-desktop"));
        return r.code == 0 ? r.out : "not runnable";
    }

    TempDir dir_;
    fs::path parent_ = dir_ / "opt";
    fs::path install_ = parent_ / "kestravon";
    fs::path data_ = dir_ / "data";
    fs::path archive_ = dir_ / "new.tar.gz";
    TreeSnapshot before_;
    TreeSnapshot after_;
};

TEST_F(InstallTest, SwapsInTheNewReleaseByExchangeOrByTwoRenames) {
    for (int unsupported : {0, EINVAL}) {
        fs::remove_all(install_);
        write_release_folder(install_, "0.3.30");
        ScriptedOps ops;
        ops.exchange_error = unsupported;
        ASSERT_TRUE(install(ops).has_value()) << unsupported;
        EXPECT_EQ(snapshot(install_), after_) << unsupported;
        EXPECT_EQ(names_in(parent_), std::vector<std::string>{"kestravon"}) << unsupported;
        EXPECT_EQ(run_installed(), "0.3.31\n");
        bool fell_back =
            std::find(ops.seen.begin(), ops.seen.end(), InstallStep::MoveAside) != ops.seen.end();
        EXPECT_EQ(fell_back, unsupported != 0);
    }
}

TEST_F(InstallTest, AFailureAtAnyStepLeavesTheOldReleaseWhole) {
    struct Case {
        InstallStep step;
        int exchange_error;
    };
    const Case cases[] = {
        {InstallStep::CreateStaging, 0},  {InstallStep::Extract, 0},
        {InstallStep::CheckRelease, 0},   {InstallStep::Exchange, 0},
        {InstallStep::MoveAside, EINVAL}, {InstallStep::MoveIn, EINVAL},
    };
    for (const Case& c : cases) {
        ScriptedOps ops;
        ops.fail_before = c.step;
        ops.exchange_error = c.exchange_error;
        auto got = install(ops);
        ASSERT_FALSE(got.has_value()) << static_cast<int>(c.step);
        EXPECT_EQ(snapshot(install_), before_) << static_cast<int>(c.step);
        EXPECT_EQ(names_in(parent_), std::vector<std::string>{"kestravon"})
            << static_cast<int>(c.step);
    }
    // An exchange that fails for a reason other than lacking support is not retried by renames.
    ScriptedOps failing;
    failing.exchange_error = EIO;
    ASSERT_FALSE(install(failing).has_value());
    EXPECT_EQ(std::count(failing.seen.begin(), failing.seen.end(), InstallStep::MoveAside), 0);
    EXPECT_EQ(snapshot(install_), before_);
}

TEST_F(InstallTest, StepsAfterTheSwapCannotUndoIt) {
    for (InstallStep step : {InstallStep::RemoveOld, InstallStep::Touch}) {
        fs::remove_all(install_);
        write_release_folder(install_, "0.3.30");
        ScriptedOps ops;
        ops.fail_before = step;
        ASSERT_TRUE(install(ops).has_value());
        EXPECT_EQ(snapshot(install_), after_);
    }
}

TEST_F(InstallTest, AKillBetweenStepsLeavesARunnableRelease) {
    const InstallStep steps[] = {InstallStep::CreateStaging, InstallStep::Extract,
                                 InstallStep::CheckRelease,  InstallStep::Exchange,
                                 InstallStep::RemoveOld,     InstallStep::Touch};
    for (InstallStep step : steps) {
        fs::remove_all(install_);
        write_release_folder(install_, "0.3.30");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto lock = InstallLock::acquire(data_);
            StoppingOps ops(step, fds[1], false);
            support::UniqueFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
            (void)install_release(paths(), fd.get(), ops);
            ::_exit(0);
        }
        ::close(fds[1]);
        char byte = 0;
        ASSERT_EQ(::read(fds[0], &byte, 1), 1) << static_cast<int>(step);
        ::close(fds[0]);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        TreeSnapshot now = snapshot(install_);
        bool old_or_new = now == before_ || now == after_;
        EXPECT_TRUE(old_or_new) << static_cast<int>(step);
        EXPECT_EQ(now == after_, step == InstallStep::RemoveOld || step == InstallStep::Touch)
            << static_cast<int>(step);
        EXPECT_NE(run_installed(), "not runnable");

        // The lock died with the process, and what it left behind does not stop the next one.
        auto lock = InstallLock::acquire(data_);
        ASSERT_TRUE(lock.has_value());
        ScriptedOps ops;
        ASSERT_TRUE(install(ops).has_value()) << static_cast<int>(step);
        EXPECT_EQ(snapshot(install_), after_);
        EXPECT_EQ(run_installed(), "0.3.31\n");
    }
}

TEST_F(InstallTest, AnArchiveWithoutTheApplicationIsNoRelease) {
    make_archive(archive_, nlohmann::json::array({{{"name", "app/readme"}, {"data", "x"}}}));
    ScriptedOps ops;
    auto got = install(ops);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), InstallError::NotARelease);
    EXPECT_EQ(snapshot(install_), before_);
    EXPECT_EQ(names_in(parent_), std::vector<std::string>{"kestravon"});

    make_archive(archive_, nlohmann::json::array({{{"name", "app/"}, {"type", "dir"}},
                                                  {{"name", "/abs"}, {"data", "x"}}}));
    got = install(ops);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), InstallError::Extract);
    EXPECT_EQ(snapshot(install_), before_);
    EXPECT_EQ(names_in(parent_), std::vector<std::string>{"kestravon"});
}

TEST_F(InstallTest, OneInstallationAtATimeAlsoAcrossProcesses) {
    auto first = InstallLock::acquire(data_);
    ASSERT_TRUE(first.has_value());
    auto second = InstallLock::acquire(data_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), InstallError::Busy);

    pid_t pid = ::fork();
    if (pid == 0) {
        auto other = InstallLock::acquire(data_);
        ::_exit(!other && other.error() == InstallError::Busy ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    first = std::unexpected(InstallError::Busy);  // releases the lock
    EXPECT_TRUE(InstallLock::acquire(data_).has_value());
}

TEST_F(InstallTest, TheLockMakesAMissingDataRootAndRefusesALinkedOne) {
    const fs::path fresh = dir_ / "fresh" / "data";
    EXPECT_TRUE(InstallLock::acquire(fresh).has_value());
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_regular_file(fresh / kLockFileName));

    const fs::path linked = dir_ / "linked";
    fs::create_directory_symlink(fresh, linked);
    auto refused = InstallLock::acquire(linked);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), InstallError::LockFailed);
}

class ElevatedInstallTest : public InstallTest {
  protected:
    void SetUp() override {
        InstallTest::SetUp();
        // "nobody" must reach the folders, own the data root and nothing else.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(data_.c_str(), kestravon::testing::kNobody, kestravon::testing::kNobody),
                  0);
        ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);
    }
    // A stand-in for pkexec that records its argument vector and answers `code`.
    fs::path runner(int code) {
        fs::path script = dir_ / ("runner-" + std::to_string(code));
        write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                               quoted(data_ / "runner-args") + "\nexit " + std::to_string(code) +
                               "\n");
        ::chmod(script.c_str(), 0755);
        return script;
    }
    int install_as_nobody(const fs::path& runner_path) {
        support::UniqueFd fd = open_archive(archive_);
        InstallPaths p{install_, data_, runner_path};
        return kestravon::testing::run_unprivileged([&] {
            auto got = install_release(p, fd.get(), InstallOps::system());
            return got ? 0 : 10 + static_cast<int>(got.error());
        });
    }
};

TEST_F(ElevatedInstallTest, AnUnwritableParentTakesTheHelperPathWithAnArgumentVector) {
    EXPECT_EQ(install_as_nobody(runner(126)),
              10 + static_cast<int>(InstallError::ElevationRefused));
    auto args = sh("cat " + quoted(data_ / "runner-args")).out;
    std::vector<std::string> lines;
    std::istringstream in(args);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 4u) << args;
    EXPECT_EQ(lines[0], (install_ / "kestravon-update-helper").string());
    EXPECT_EQ(lines[1], "install");
    EXPECT_EQ(lines[2], install_.string());
    EXPECT_EQ(fs::path(lines[3]).parent_path(), data_);
    EXPECT_TRUE(fs::path(lines[3]).filename().string().starts_with(".update-staged-"));
    // The staged copy is gone and nothing changed.
    EXPECT_EQ(names_in(data_), (std::vector<std::string>{"runner-args"}));
    EXPECT_EQ(snapshot(install_), before_);

    // A runner that claims success without the release in place is not believed.
    EXPECT_EQ(install_as_nobody(runner(0)), 10 + static_cast<int>(InstallError::ElevationFailed));
    EXPECT_EQ(snapshot(install_), before_);
    EXPECT_EQ(names_in(parent_), std::vector<std::string>{"kestravon"});
}

class HelperTest : public InstallTest {
  protected:
    void SetUp() override {
        InstallTest::SetUp();
        fs::copy_file(KESTRAVON_UPDATE_HELPER, install_ / "kestravon-update-helper",
                      fs::copy_options::overwrite_existing);
        before_ = snapshot(install_);
        write_release_folder(staged_, "0.3.31");
    }
    int run_helper(const std::vector<std::string>& args, const std::string& uid = "0") {
        std::string command =
            "PKEXEC_UID=" + uid + " " + quoted(install_ / "kestravon-update-helper");
        for (const std::string& a : args) {
            command += " " + word(a);
        }
        return sh(command + " 2>/dev/null").code;
    }

    fs::path staged_ = dir_ / "staged";
};

TEST_F(HelperTest, ReChecksBothPathsBeforeItSwaps) {
    fs::create_directories(dir_ / "links");
    fs::create_directory_symlink(staged_, dir_ / "links" / "staged");
    fs::create_directory_symlink(parent_, dir_ / "links" / "opt");
    write_release_folder(dir_ / "elsewhere", "0.3.29");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string uid;
        int code;
    };
    const Case cases[] = {
        {"no command", {}, "0", 2},
        {"another command", {"remove", install_, staged_}, "0", 2},
        {"another install folder", {"install", dir_ / "elsewhere", staged_}, "0", 1},
        {"install folder through a link",
         {"install", dir_ / "links" / "opt" / "kestravon", staged_},
         "0",
         1},
        {"staged folder through a link", {"install", install_, dir_ / "links" / "staged"}, "0", 1},
        {"staged folder with ..",
         {"install", install_, (dir_ / "links" / ".." / "staged").string()},
         "0",
         1},
        {"relative staged folder", {"install", install_, "staged"}, "0", 1},
        {"staged folder of another user", {"install", install_, staged_}, "65534", 1},
        {"caller not a number", {"install", install_, staged_}, "root", 1},
        {"staged folder without the application", {"install", install_, dir_ / "links"}, "0", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_helper(c.args, c.uid), c.code) << c.name;
        EXPECT_EQ(snapshot(install_), before_) << c.name;
        EXPECT_EQ(names_in(parent_), std::vector<std::string>{"kestravon"}) << c.name;
    }
    EXPECT_EQ(run_helper({"install", install_, staged_}), 0);
    EXPECT_EQ(snapshot(install_), after_);
    EXPECT_EQ(names_in(parent_), std::vector<std::string>{"kestravon"});
    EXPECT_TRUE(fs::exists(staged_ / "kestravon-desktop")) << "the staged folder is the caller's";
}

TEST_F(InstallTest, RestartExecsTheInstalledApplicationWithTheSameArguments) {
    fs::path record = dir_ / "restart-record";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KESTRAVON_RESTART_RECORD", record.c_str(), 1);
        std::vector<std::string> args = {"kestravon-desktop", "--flag", "two words", ""};
        (void)restart_into(install_, args);
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(record),
              "0.3.30\n" + (install_ / "kestravon-desktop").string() + "\n--flag\ntwo words\n\n");

    std::vector<std::string> args = {"x"};
    EXPECT_EQ(restart_into(dir_ / "nowhere", args), ENOENT);
}

}  // namespace
}  // namespace kestravon::update
