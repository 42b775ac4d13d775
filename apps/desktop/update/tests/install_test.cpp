/*
 * Runs the update installer against real folders in a temporary directory and checks what is left
 * on disk. The fixture builds an installation of 0.3.30, an archive of 0.3.31 and an unpacked
 * reference copy, and tests compare tree snapshots with them. Subclasses of InstallOps hook into
 * the installer's steps to fail, record flushes, look at open descriptors or halt the process so
 * that it can be killed. The Switch step is the dividing line: up to it the install path must show
 * the old release, after it the new one. Further tests cover the locks and the restart, using
 * forked children where a second process or an exec is needed.
 */
#include "kestravon/update/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "kestravon/support/directory.h"
#include "kestravon/support/unique_fd.h"
#include "release_kit.h"

namespace kestravon::update {
namespace {

using kestravon::testing::TempDir;
using namespace kestravon::update::testing;

// The failure and kill tests loop over this list, so a step that is missing here goes untested
// without any sign.
constexpr InstallStep kAllSteps[] = {
    InstallStep::RemoveLeftovers, InstallStep::CreateStaging, InstallStep::Extract,
    InstallStep::CheckRelease,    InstallStep::FlushRelease,  InstallStep::NameRelease,
    InstallStep::LinkRelease,     InstallStep::Switch,        InstallStep::FlushParent,
    InstallStep::RetireOld,       InstallStep::RemoveOld,     InstallStep::Touch,
};

StepResult scripted_failure(int errno_value) {
    return std::unexpected(support::OsError{errno_value, "scripted"});
}

// Compares enumerator values, so it relies on InstallStep being declared in running order. Switch
// itself counts as not after: before(Switch) runs ahead of the link change, so a failure or kill
// there must still show 0.3.30.
bool after_switch(InstallStep step) {
    return static_cast<int>(step) > static_cast<int>(InstallStep::Switch);
}

// Fails the chosen step, makes RENAME_NOREPLACE answer as on a file system without it, and
// records the steps and the inodes flushed, in order.
class ScriptedOps final : public InstallOps {
  public:
    // While this is empty it equals no step, so a default ScriptedOps records and lets the install
    // run normally.
    std::optional<InstallStep> fail_before;
    // Zero passes the rename through to the real operation; another value is returned as the errno
    // without touching the disk.
    int noreplace_error = 0;
    struct Event {
        // Empty marks a flush event, and then flushed holds the device and inode. A step event
        // leaves flushed zeroed.
        std::optional<InstallStep> step;
        std::pair<dev_t, ino_t> flushed{};
    };
    std::vector<Event> events;

    StepResult before(InstallStep step) override {
        // Recorded ahead of the failure check, so the step that fails also appears in events.
        events.push_back({step, {}});
        return fail_before == step ? scripted_failure(EIO) : StepResult{};
    }
    StepResult rename_noreplace(int dir_fd, const char* from, const char* to) override {
        return noreplace_error != 0 ? scripted_failure(noreplace_error)
                                    : InstallOps::rename_noreplace(dir_fd, from, to);
    }
    StepResult flush_file(int fd) override {
        // Device and inode identify the target because a later rename does not change them. What
        // was flushed under a temporary name can still be found under its final path.
        record(fd);
        return InstallOps::flush_file(fd);
    }
    StepResult flush_folder(int fd) override {
        record(fd);
        return InstallOps::flush_folder(fd);
    }
    [[nodiscard]] bool saw(InstallStep step) const {
        return std::any_of(events.begin(), events.end(),
                           [&](const Event& e) { return e.step == step; });
    }

  private:
    void record(int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        events.push_back({std::nullopt, {st.st_dev, st.st_ino}});
    }
};

// Stops the process before the chosen step, after telling the parent through a pipe.
class StoppingOps final : public InstallOps {
  public:
    StoppingOps(InstallStep stop, int report_fd, int noreplace_error)
        : stop_(stop), report_fd_(report_fd), noreplace_error_(noreplace_error) {}
    StepResult before(InstallStep step) override {
        if (step == stop_) {
            // The byte tells the parent that the earlier steps are done and this one has not
            // begun.
            char byte = 's';
            (void)!::write(report_fd_, &byte, 1);
            // pause() returns after a handled signal, hence the loop. The process stays at this
            // exact point until the parent kills it.
            for (;;) {
                ::pause();
            }
        }
        return {};
    }
    StepResult rename_noreplace(int dir_fd, const char* from, const char* to) override {
        return noreplace_error_ != 0 ? scripted_failure(noreplace_error_)
                                     : InstallOps::rename_noreplace(dir_fd, from, to);
    }

  private:
    InstallStep stop_;
    int report_fd_;
    int noreplace_error_;
};

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(parent_);
        install_ = write_installation(parent_, "0.3.30");
        // Kept outside parent_, so that listings of parent_ show just the installation and what
        // the installer makes.
        write_release_folder(dir_ / "reference-new", "0.3.31");
        fs::create_directories(data_);
        make_archive(archive_, release_entries("0.3.31"));
        before_ = snapshot(install_);
        after_ = snapshot(dir_ / "reference-new");
        // If both releases looked the same, the later comparisons could not tell an old tree from
        // a new one.
        ASSERT_NE(before_, after_);
    }
    // Back to the installation of 0.3.30 alone.
    void reset() {
        // Clears leftovers and later releases too, but not data_ or the archive. before_ is not
        // taken again, so the rebuilt release must give the same snapshot as the first one.
        fs::remove_all(parent_);
        fs::create_directories(parent_);
        install_ = write_installation(parent_, "0.3.30");
    }

    // The installation as its link now names it.
    Installation installation() const {
        // The link is read at each call, so a second install in the same test starts from the
        // release that the first one put in place.
        return Installation{install_, fs::read_symlink(install_).string()};
    }
    InstallPaths paths() const { return InstallPaths{installation(), data_, dir_ / "no-runner"}; }
    std::expected<void, InstallError> install(InstallOps& ops) {
        // Opened anew for each install, so reading starts at offset zero again.
        support::UniqueFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd.valid());
        return install_release(paths(), fd.get(), "", *Version::parse("0.3.31"), ops);
    }
    // What the release at the install path answers when run.
    std::string run_installed() const {
        // Goes through the install link, so a dangling link or a missing program gives "not
        // runnable" instead of a version.
        auto r = sh(quoted(install_ / "kestravon-desktop"));
        return r.code == 0 ? r.out : "not runnable";
    }
    // The install link and the one release folder it names, and nothing else.
    std::vector<std::string> only_the_installation() const {
        // The comparison with names_in is ordered, so the shorter name, the link, stands first.
        return {"kestravon", fs::read_symlink(install_).string()};
    }

    // Must stay ahead of the paths below: members are initialised in order of declaration, and
    // those are built from dir_.
    TempDir dir_;
    fs::path parent_ = dir_ / "opt";
    fs::path install_;
    fs::path data_ = dir_ / "data";
    fs::path archive_ = dir_ / "new.tar.gz";
    TreeSnapshot before_;
    TreeSnapshot after_;
};

TEST_F(InstallTest, SwitchesTheInstallLinkToTheNewReleaseOnEveryFileSystem) {
    // EINVAL is what the kernel answers when a file system does not support the rename flag. The
    // fallback must end in the same tree as the direct way.
    for (int noreplace : {0, EINVAL}) {
        reset();
        ScriptedOps ops;
        ops.noreplace_error = noreplace;
        ASSERT_TRUE(install(ops).has_value()) << noreplace;
        EXPECT_EQ(fs::read_symlink(install_), "kestravon-0.3.31") << noreplace;
        EXPECT_EQ(snapshot(install_), after_) << noreplace;
        EXPECT_EQ(names_in(parent_), (std::vector<std::string>{"kestravon", "kestravon-0.3.31"}))
            << noreplace;
        EXPECT_EQ(run_installed(), "0.3.31\n");
    }
    // The same version again: its folder name is taken, so the new one gets a suffix.
    ScriptedOps again;
    ASSERT_TRUE(install(again).has_value());
    // The suffix is not fixed, so just the prefix is checked. Its trailing dash rules out the
    // plain name kestravon-0.3.31.
    EXPECT_TRUE(fs::read_symlink(install_).string().starts_with("kestravon-0.3.31-"));
    EXPECT_EQ(snapshot(install_), after_);
    EXPECT_EQ(names_in(parent_), only_the_installation());
}

TEST_F(InstallTest, AFailureAtAnyStepBeforeTheSwitchLeavesTheOldReleaseAlone) {
    const std::vector<std::string> untouched = {"kestravon", "kestravon-0.3.30"};
    for (int noreplace : {0, EINVAL}) {
        for (InstallStep step : kAllSteps) {
            // A failed RemoveLeftovers does not stop an install, so it belongs to the next test.
            // Switch is not skipped, since its hook fires while the link still names 0.3.30.
            if (after_switch(step) || step == InstallStep::RemoveLeftovers) {
                continue;
            }
            ScriptedOps ops;
            ops.fail_before = step;
            ops.noreplace_error = noreplace;
            // There is no reset between rounds: a refused install must leave the folder fit for
            // the next one, and anything it leaves behind shows up in names_in.
            ASSERT_FALSE(install(ops).has_value()) << static_cast<int>(step) << " " << noreplace;
            EXPECT_EQ(snapshot(install_), before_) << static_cast<int>(step);
            EXPECT_EQ(names_in(parent_), untouched) << static_cast<int>(step);
        }
    }
}

TEST_F(InstallTest, AFailureAtTidyingOrAfterTheSwitchStillInstallsAndTheNextInstallTidiesUp) {
    for (InstallStep step : kAllSteps) {
        if (!after_switch(step) && step != InstallStep::RemoveLeftovers) {
            continue;
        }
        reset();
        ScriptedOps ops;
        ops.fail_before = step;
        // The listing of parent_ is not checked yet, because a failed cleanup step may leave a
        // folder behind. It has to be tidy only after the second install.
        ASSERT_TRUE(install(ops).has_value()) << static_cast<int>(step);
        EXPECT_EQ(snapshot(install_), after_) << static_cast<int>(step);
        EXPECT_EQ(run_installed(), "0.3.31\n");

        // Runs on top of the first result without a reset, so its cleanup meets whatever the
        // failed step left.
        ScriptedOps next;
        ASSERT_TRUE(install(next).has_value()) << static_cast<int>(step);
        EXPECT_EQ(snapshot(install_), after_);
        EXPECT_EQ(names_in(parent_), only_the_installation()) << static_cast<int>(step);
    }
}

TEST_F(InstallTest, FlushesEveryNewFileAndFolderBeforeTheSwitchAndTheParentAfterIt) {
    ScriptedOps ops;
    ASSERT_TRUE(install(ops).has_value());
    std::map<std::pair<dev_t, ino_t>, std::vector<std::size_t>> flushes;
    // Zero also stands for "not seen". That works because other steps are recorded before Switch,
    // so its real index is above zero.
    std::size_t switched = 0;
    for (std::size_t i = 0; i < ops.events.size(); ++i) {
        if (ops.events[i].step == InstallStep::Switch) {
            switched = i;
        } else if (!ops.events[i].step) {
            // Indexes are added in rising order, so front() is the earliest flush of that inode.
            flushes[ops.events[i].flushed].push_back(i);
        }
    }
    ASSERT_GT(switched, 0u);
    // Uses lstat, so a path is looked up as itself and not as what a link points to.
    auto inode = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return std::make_pair(st.st_dev, st.st_ino);
    };
    const fs::path release = linked_folder(install_);
    std::vector<fs::path> entries = {release};
    for (const auto& e : fs::recursive_directory_iterator(release)) {
        // Opening a symlink normally reaches its target, so no flush is expected for the link
        // itself.
        if (!e.is_symlink()) {
            entries.push_back(e.path());
        }
    }
    for (const fs::path& entry : entries) {
        auto seen = flushes.find(inode(entry));
        ASSERT_NE(seen, flushes.end()) << entry << " was never flushed";
        EXPECT_LT(seen->second.front(), switched) << entry;
    }
    // The parent: once the new folder has its name, and again once the link names it.
    const auto& parent = flushes[inode(parent_)];
    // An index below switched means the flush came before the Switch hook, an index above it that
    // the flush came later. Both are needed, so a single flush of the parent fails one of the two
    // checks.
    EXPECT_TRUE(
        std::any_of(parent.begin(), parent.end(), [&](std::size_t i) { return i < switched; }));
    EXPECT_TRUE(
        std::any_of(parent.begin(), parent.end(), [&](std::size_t i) { return i > switched; }));
}

// A FUSE file system keeps a file that is removed while open under a hidden name in its folder,
// so the old release's folder would stay behind: when its removal begins, no descriptor of the
// installing process may name a file in it.
class OpenFilesAtRemoval final : public InstallOps {
  public:
    explicit OpenFilesAtRemoval(fs::path parent) : parent_(std::move(parent)) {}
    // Empty means that RemoveOld was never reached; an empty list means it was reached and nothing
    // was held open. The test tells the two apart.
    std::optional<std::vector<std::string>> held;

    StepResult before(InstallStep step) override {
        if (step != InstallStep::RemoveOld) {
            return {};
        }
        held.emplace();
        std::vector<fs::path> retired;
        for (const auto& e : fs::directory_iterator(parent_)) {
            // By this step the old release has been renamed to a leftover name, so it is found by
            // prefix. Exactly one such folder is expected.
            if (e.path().filename().string().starts_with(kLeftoverPrefix)) {
                retired.push_back(e.path());
            }
        }
        EXPECT_EQ(retired.size(), 1u);
        // These links show the current path of an open file, so a file opened before the folder
        // was renamed appears under the retired name.
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
            // A descriptor can vanish between listing and reading its link; the error code turns
            // that into a skipped entry instead of an exception.
            std::error_code ec;
            const std::string target = fs::read_symlink(fd.path(), ec).string();
            for (const fs::path& folder : retired) {
                // The added slash limits the match to entries inside the folder. The folder's own
                // descriptor does not count, nor does a sibling whose name merely starts the same.
                if (!ec && target.starts_with(folder.string() + "/")) {
                    held->push_back(target);
                }
            }
        }
        return {};
    }

  private:
    fs::path parent_;
};

TEST_F(InstallTest, LetsGoOfTheOldReleaseBeforeItRemovesIt) {
    OpenFilesAtRemoval ops(parent_);
    ASSERT_TRUE(install(ops).has_value());
    ASSERT_TRUE(ops.held.has_value()) << "the old release was never removed";
    EXPECT_EQ(*ops.held, std::vector<std::string>{});
    EXPECT_EQ(names_in(parent_), only_the_installation());
}

// A kill at every step, on a file system with RENAME_NOREPLACE and on one without it: the install
// path always runs a whole release, and the next install removes whatever the killed one left.
TEST_F(InstallTest, AKillAtAnyStepLeavesAWholeReleaseAndTheNextInstallRemovesTheRest) {
    for (int noreplace : {0, EINVAL}) {
        for (InstallStep step : kAllSteps) {
            reset();
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            pid_t pid = ::fork();
            // The child works on its copy of the fixture and leaves through _exit, so it neither
            // runs further tests nor deletes the temporary directory that the parent still uses.
            if (pid == 0) {
                ::close(fds[0]);
                // Held until the kill, as the local lives as long as the halted install.
                auto lock = InstallLock::acquire(data_);
                StoppingOps ops(step, fds[1], noreplace);
                support::UniqueFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
                (void)install_release(paths(), fd.get(), "", *Version::parse("0.3.31"), ops);
                ::_exit(0);
            }
            ::close(fds[1]);
            char byte = 0;
            // The parent has closed its own write end, so a child that ends without reaching the
            // step gives end of file. The read then returns 0 and the test fails instead of
            // hanging.
            ASSERT_EQ(::read(fds[0], &byte, 1), 1) << static_cast<int>(step);
            ::close(fds[0]);
            ::kill(pid, SIGKILL);
            // kill() only sends the signal. Waiting makes sure the child is gone, and its locks
            // with it, before the folder is examined.
            int status = 0;
            ::waitpid(pid, &status, 0);

            const std::string where =
                std::to_string(static_cast<int>(step)) + " " + std::to_string(noreplace);
            const TreeSnapshot now = snapshot(install_);
            // Stopped at Switch, the path must still show 0.3.30; stopped at FlushParent, it must
            // show 0.3.31.
            EXPECT_EQ(now, after_switch(step) ? after_ : before_) << where;
            EXPECT_EQ(run_installed(), after_switch(step) ? "0.3.31\n" : "0.3.30\n") << where;

            // Both locks died with the process.
            ASSERT_TRUE(InstallLock::acquire(data_).has_value());
            ScriptedOps next;
            ASSERT_TRUE(install(next).has_value()) << where;
            EXPECT_EQ(snapshot(install_), after_) << where;
            EXPECT_EQ(names_in(parent_), only_the_installation()) << where;
        }
    }
}

TEST_F(InstallTest, RefusesAnArchiveThatIsNoReleaseOfOursAndTouchesNothing) {
    // Adds an entry without changing the marker, so the archive holds something its own listing
    // does not name.
    auto with = [](nlohmann::json extra) {
        nlohmann::json entries = release_entries("0.3.31");
        entries.push_back(std::move(extra));
        return entries;
    };
    nlohmann::json without_marker = release_entries("0.3.31");
    // Relies on release_entries putting the marker last.
    without_marker.erase(without_marker.size() - 1);
    struct Case {
        const char* name;
        nlohmann::json entries;
        InstallError error;
    };
    // Archives rejected while unpacking give Extract; those that unpack but do not match a release
    // give NotARelease. For the size case, 40 << 20 is 41,943,040 bytes, while 16 times 40 kB is
    // about 640 kB.
    const Case cases[] = {
        {"no application",
         nlohmann::json::array(
             {{{"name", "app/kestravon-release.json"}, {"data", marker_listing({"readme"})}},
              {{"name", "app/readme"}, {"data", "x"}}}),
         InstallError::NotARelease},
        {"no marker", without_marker, InstallError::NotARelease},
        {"a file the marker does not list", with({{"name", "app/extra"}, {"data", "x"}}),
         InstallError::NotARelease},
        {"an unsafe entry", with({{"name", "/abs"}, {"data", "x"}}), InstallError::Extract},
        // 40 MiB of zeros pack into about 40 kB, far past 16 times that.
        {"past the unpacked-size cap", with({{"name", "app/zeros"}, {"zeros", 40 << 20}}),
         InstallError::Extract},
    };
    for (const Case& c : cases) {
        make_archive(archive_, c.entries);
        ScriptedOps ops;
        auto got = install(ops);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
        // The fixture is not reset between cases, so a trace left by one refusal would also fail
        // the later ones.
        EXPECT_EQ(snapshot(install_), before_) << c.name;
        EXPECT_EQ(names_in(parent_), (std::vector<std::string>{"kestravon", "kestravon-0.3.30"}))
            << c.name;
    }
}

TEST_F(InstallTest, TheInstallationIsCheckedAgainUnderItsOwnLock) {
    struct Case {
        const char* name;
        std::function<void()> change;
        InstallError error;
    };
    // Lives outside the lambda that fills it, so the lock is still held when the install runs.
    std::optional<ReleaseLock> held;
    const Case cases[] = {
        {"a file added to the release",
         [&] { write_file(linked_folder(install_) / "notes.txt", "mine"); }, InstallError::NotOurs},
        {"the link switched to another release",
         [&] {
             // The other release is complete in itself, so the refusal has to come from the link
             // no longer matching what was found earlier.
             write_release_folder(parent_ / "kestravon-0.3.29", "0.3.29");
             // Removes the link, not the folder it names.
             fs::remove(install_);
             fs::create_directory_symlink("kestravon-0.3.29", install_);
         },
         InstallError::NotOurs},
        {"another installer at work",
         [&] {
             auto parent = support::open_directory(parent_, support::FollowLinks::No);
             auto lock = ReleaseLock::take(parent->get(), "kestravon-0.3.30");
             ASSERT_TRUE(lock.has_value());
             held.emplace(std::move(*lock));
         },
         InstallError::Busy},
    };
    for (const Case& c : cases) {
        reset();
        // The installation as the updater found it, changed before the install began.
        const InstallPaths found = paths();
        c.change();
        // Taken after the change and over the whole parent, so it shows both that the added file
        // or link survives and that no staging folder remains.
        const TreeSnapshot changed = snapshot(parent_);
        support::UniqueFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
        ScriptedOps ops;
        auto got = install_release(found, fd.get(), "", *Version::parse("0.3.31"), ops);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
        EXPECT_EQ(snapshot(parent_), changed) << c.name;
        // Frees the lock before the next round rebuilds the folder.
        held.reset();
    }
}

TEST_F(InstallTest, OneInstallationAtATimeAlsoAcrossProcesses) {
    auto first = InstallLock::acquire(data_);
    ASSERT_TRUE(first.has_value());
    // The second attempt comes from the same process. Plain POSIX record locks do not conflict
    // within one process, so a lock built on them would fail here.
    auto second = InstallLock::acquire(data_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), InstallError::Busy);

    pid_t pid = ::fork();
    if (pid == 0) {
        // The child answers through its exit status, because a failed expectation in it would not
        // reach the parent's test result.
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
    // Both levels are missing, so the lock has to create the parent folder as well.
    const fs::path fresh = dir_ / "fresh" / "data";
    EXPECT_TRUE(InstallLock::acquire(fresh).has_value());
    // Mode 0700: other users can neither list nor enter the data root.
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_regular_file(fresh / kLockFileName));

    // The target has just been accepted under its real path and its lock released, so the link is
    // the only reason left to refuse.
    const fs::path linked = dir_ / "linked";
    fs::create_directory_symlink(fresh, linked);
    auto refused = InstallLock::acquire(linked);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), InstallError::LockFailed);
}

TEST_F(InstallTest, RestartExecsTheInstalledApplicationWithTheSameArguments) {
    fs::path record = dir_ / "restart-record";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KESTRAVON_RESTART_RECORD", record.c_str(), 1);
        // The argument with a space and the empty last one show that the list is passed on unsplit
        // and untrimmed; the empty one appears as the blank line that ends the record.
        std::vector<std::string> args = {"kestravon-desktop", "--flag", "two words", ""};
        (void)restart_into(install_, args);
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A successful exec replaces the child, so status 0 comes from the started application. Status
    // 99 would mean that restart_into returned.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(record),
              "0.3.30\n" + (install_ / "kestravon-desktop").string() + "\n--flag\ntwo words\n\n");

    std::vector<std::string> args = {"x"};
    // Called in the test process itself, which works because a failed exec returns. A path that
    // could be run would replace the test runner.
    EXPECT_EQ(restart_into(dir_ / "nowhere", args).errno_value, ENOENT);
}

}  // namespace
}  // namespace kestravon::update
