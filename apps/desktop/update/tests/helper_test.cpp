// The install into a parent the user cannot write: the updater's side, run as "nobody", and the
// helper, run as root as pkexec would run it.
#include "kestravon/update/helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/unprivileged.h"
#include "kestravon/update/feed.h"
#include "release_kit.h"

namespace kestravon::update {
namespace {

using kestravon::testing::kNobody;
using kestravon::testing::TempDir;
using namespace kestravon::update::testing;

// Plays pkexec without its prompt. The runner script, started by the unprivileged caller, hands
// its argument vector (the program first) to this process through a FIFO and exits with the
// status that this process, root, answers on another once `serve` ran the helper for it.
class StandInElevation {
  public:
    using Serve = std::function<int(const std::vector<std::string>&)>;

    // The thread is started last, because serve_once() at once uses the FIFOs and the cancel pipe
    // that are set up before it.
    StandInElevation(const fs::path& dir, Serve serve) : dir_(dir), serve_(std::move(serve)) {
        // The folder is opened to others because the script in it is started by "nobody".
        fs::create_directories(dir_);
        ::chmod(dir_.c_str(), 0755);
        for (const char* name : {"request", "answer"}) {
            const fs::path fifo = dir_ / name;
            // The mode given to mkfifo is cut down by the umask, so chmod sets 0666 afterwards:
            // the script, not run as root, must write one FIFO and read the other.
            if (::mkfifo(fifo.c_str(), 0600) != 0 || ::chmod(fifo.c_str(), 0666) != 0) {
                throw std::runtime_error("mkfifo failed");
            }
        }
        // Open for both ends, so that neither this side nor the script ever waits in open().
        request_ =
            support::UniqueFd(::open((dir_ / "request").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        // Keeping this end open also keeps an answer buffered until the script reads it, even if
        // the script has not yet opened the FIFO.
        answer_ = support::UniqueFd(::open((dir_ / "answer").c_str(), O_RDWR | O_CLOEXEC));
        if (!request_ || !answer_ || ::pipe2(cancel_, O_CLOEXEC) != 0) {
            throw std::runtime_error("the stand-in's FIFOs cannot be opened");
        }
        // The script sends the argument count and then one argument per line, so that the reader
        // can tell when a request is whole: two arguments a and b arrive as "2", "a", "b". This
        // framing needs arguments without newlines. The script then blocks until a line with its
        // exit status comes back.
        write_file(runner(), "#!/bin/sh\n{ echo $#; printf '%s\\n' \"$@\"; } > " +
                                 quoted(dir_ / "request") + "\nread -r code < " +
                                 quoted(dir_ / "answer") + "\nexit \"$code\"\n");
        ::chmod(runner().c_str(), 0755);
        thread_ = std::thread([this] { serve_once(); });
    }
    // The thread holds a pointer to this object, so it must stay where it is.
    StandInElevation(const StandInElevation&) = delete;
    StandInElevation& operator=(const StandInElevation&) = delete;
    // The byte wakes a thread still waiting in poll(), which would otherwise hold up the join for
    // as long as two minutes. The pipe is closed after the join because the thread polls it until
    // then.
    ~StandInElevation() {
        (void)!::write(cancel_[1], "x", 1);
        thread_.join();
        ::close(cancel_[0]);
        ::close(cancel_[1]);
    }

    [[nodiscard]] fs::path runner() const { return dir_ / "runner"; }
    // The arguments are stored before the helper runs, so they are complete once the install has
    // returned. Before any request the list is empty.
    [[nodiscard]] std::vector<std::string> request() {
        const std::lock_guard lock(mutex_);
        return request_args_;
    }

  private:
    // Serves a single request and ends; a second start of the same runner would find nobody to
    // answer it.
    void serve_once() {
        std::string text;
        std::vector<std::string> lines;
        for (;;) {
            pollfd fds[] = {{request_.get(), POLLIN, 0}, {cancel_[0], POLLIN, 0}};
            // A timeout, a failed poll and a cancel all leave the loop for the refusing answer.
            // The cancel is looked at before the request is read, so it wins when both are ready.
            if (::poll(fds, 2, 120'000) <= 0 || (fds[1].revents & POLLIN) != 0) {
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(request_.get(), buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
            // A read may bring just part of the request, so the lines are cut anew from all the
            // text so far. A line counts only once its newline has come, which keeps half an
            // argument from being taken for a whole one.
            lines.clear();
            for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                lines.push_back(text.substr(start, end - start));
            }
            // lines[0] is the count, so a request with 5 arguments is whole when there are 6
            // lines.
            if (!lines.empty() && lines.size() > std::stoul(lines[0])) {
                std::vector<std::string> args(lines.begin() + 1,
                                              lines.begin() + 1 + std::stol(lines[0]));
                {
                    const std::lock_guard lock(mutex_);
                    request_args_ = args;
                }
                // The helper runs here without the lock, while the script waits in its read. Its
                // result becomes the script's exit status, and so what the updater sees.
                answer(serve_(args));
                return;
            }
        }
        answer(1);  // nobody asked in time, or the test is over
    }
    void answer(int code) {
        const std::string line = std::to_string(code) + "\n";
        (void)!::write(answer_.get(), line.data(), line.size());
    }

    fs::path dir_;
    Serve serve_;
    support::UniqueFd request_;
    support::UniqueFd answer_;
    int cancel_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::string> request_args_;
    std::thread thread_;
};

// Runs a callback before the chosen step.
class HookedOps final : public InstallOps {
  public:
    std::optional<InstallStep> at;
    std::function<void()> hook;
    // With `at` unset no step matches, so a default HookedOps never calls a hook.
    StepResult before(InstallStep step) override {
        if (step == at && hook) {
            hook();
        }
        return {};
    }
};

// Each test starts from an installed 0.3.30, a signed archive of 0.3.31 and a second archive,
// 6.6.6, that has no signature yet. Outcomes are judged by whole-tree snapshots: before_ is what a
// refusal must leave, after_ what an install must produce. The fixture has to run as root, since
// it gives the data root to "nobody" and runs the helper in this process.
class HelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(parent_);
        install_ = write_installation(parent_, "0.3.30");
        // The same release written straight to disk, without any installer, gives the tree that an
        // install is compared with.
        write_release_folder(dir_ / "reference-new", "0.3.31");
        after_ = snapshot(dir_ / "reference-new");
        make_archive(archive_, release_entries("0.3.31"));
        signature_ = sign(archive_, "0.3.31");
        make_archive(evil_, release_entries("6.6.6"));
        // "nobody" must reach the folders, own the data root and nothing else.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        fs::create_directories(data_);
        ASSERT_EQ(::chown(data_.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);
        // Taken last, once the installation is in place; anything a test adds to the parent later
        // makes this snapshot stale.
        before_ = snapshot(parent_);
    }

    // The signed text ties the archive to a product, a version and a platform. Tests vary it to
    // get signatures that are genuine but belong to another version, or pass `signer` for a key
    // the helper does not know.
    std::string sign(const fs::path& archive, const std::string& version,
                     const SigningKey* signer = nullptr) const {
        return (signer != nullptr ? *signer : key_)
            .sign(archive, "kestravon-desktop " + version + " " + build_platform_keys()[0]);
    }
    // With 0.3.30 as the running version, the helper must take 0.3.31 and refuse both 0.3.30 and
    // 0.3.29.
    UpdateSettings helper_settings() const {
        UpdateSettings s;
        s.public_key = key_.public_key();
        s.current_version = "0.3.30";
        return s;
    }
    // Follows the install link at the time of the call, so it names the 0.3.30 folder before an
    // install and the 0.3.31 folder after it.
    fs::path release_folder() const { return linked_folder(install_); }

    // The updater's side of an install into the unwritable parent, as "nobody": what
    // install_release answered (0 for success, else 10 + the error).
    // The data root is the fixture's unless given.
    int install_as_nobody(const fs::path& runner, const fs::path& data_root = {}) {
        // Opened here, before the switch to "nobody"; the callback uses just the descriptor.
        support::UniqueFd fd(::open(archive_.c_str(), O_RDONLY | O_CLOEXEC));
        const InstallPaths paths{Installation{install_, fs::read_symlink(install_).string()},
                                 data_root.empty() ? data_ : data_root, runner};
        return kestravon::testing::run_unprivileged([&] {
            auto got = install_release(paths, fd.get(), signature_, *Version::parse("0.3.31"),
                                       InstallOps::system());
            // Adding 10 keeps an error whose value is 0 apart from success.
            return got ? 0 : 10 + static_cast<int>(got.error());
        });
    }
    // pkexec's part: the helper the request names, run as root for "nobody".
    StandInElevation::Serve helper_as_root(
        InstallOps& ops, std::function<void(const std::vector<std::string>&)> meanwhile = nullptr) {
        return [this, &ops, meanwhile](const std::vector<std::string>& argv) {
            // This is the gap between the updater's check and the helper's own, where tests swap
            // files.
            if (meanwhile) {
                meanwhile(argv);
            }
            // The first argument is the helper's own path, and the folder it lies in tells
            // run_helper which release it belongs to. The remaining arguments are the command line
            // proper.
            const std::vector<std::string> rest(argv.begin() + 1, argv.end());
            auto done =
                run_helper(rest, fs::path(argv[0]).parent_path(), kNobody, helper_settings(), ops);
            const std::lock_guard lock(mutex_);
            helper_result_ = done;
            return done ? 0 : 1;
        };
    }
    // A recording runner that answers `code` without running anything.
    fs::path recording_runner(int code) {
        // The exit code is part of the name, so two runners in one test do not overwrite each
        // other.
        fs::path script = dir_ / ("runner-" + std::to_string(code));
        write_file(script, "#!/bin/sh\nexit " + std::to_string(code) + "\n");
        ::chmod(script.c_str(), 0755);
        return script;
    }
    std::expected<void, InstallError> helper_result() {
        const std::lock_guard lock(mutex_);
        return helper_result_;
    }

    // Must stay the first member: the key and the paths below are initialised from it, in order of
    // declaration.
    TempDir dir_;
    SigningKey key_{dir_ / "key"};
    fs::path parent_ = dir_ / "opt";
    fs::path install_;
    fs::path data_ = dir_ / "data";
    fs::path archive_ = dir_ / "new.tar.gz";
    fs::path evil_ = dir_ / "evil.tar.gz";
    std::string signature_;
    TreeSnapshot before_;
    TreeSnapshot after_;
    std::mutex mutex_;
    // Starts as an error so that a helper that never ran is not mistaken for one that succeeded.
    std::expected<void, InstallError> helper_result_ = std::unexpected(InstallError::HelperUsage);
};

TEST_F(HelperTest, TheHelperVerifiesTheArchiveItselfAndUnpacksItAsRootBesideTheInstallation) {
    // What a killed helper left, as root, beside the installation.
    fs::create_directories(parent_ / ".kestravon.update-0a1b2c" / "lib");
    fs::create_directory_symlink("kestravon-0.3.30", parent_ / ".kestravon.link-0a1b2c");
    // Read before the install, because the link leads to the new release afterwards, while the
    // request must name the old release's helper.
    const fs::path old_release = release_folder();
    HookedOps ops;
    StandInElevation pkexec(dir_ / "pkexec", helper_as_root(ops));
    ASSERT_EQ(install_as_nobody(pkexec.runner()), 0);
    ASSERT_TRUE(helper_result().has_value()) << describe(helper_result().error());

    const std::vector<std::string> asked = pkexec.request();
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(asked[0], (old_release / "kestravon-update-helper").string());
    EXPECT_EQ(asked[1], "install");
    EXPECT_EQ(asked[2], install_.string());
    // The archive's path is the data root, a private folder, then the file, so two steps up give
    // the data root. The signature file must lie in that same private folder.
    EXPECT_EQ(fs::path(asked[3]).parent_path().parent_path(), data_);
    EXPECT_EQ(fs::path(asked[4]).parent_path(), fs::path(asked[3]).parent_path());

    EXPECT_EQ(fs::read_symlink(install_), "kestravon-0.3.31");
    EXPECT_EQ(snapshot(install_), after_);
    // The exact list also shows that the planted leftovers and the 0.3.30 folder were removed.
    EXPECT_EQ(names_in(parent_), (std::vector<std::string>{"kestravon", "kestravon-0.3.31"}));
    struct stat st {};
    ASSERT_EQ(::stat(release_folder().c_str(), &st), 0);
    // Root must own the new files although "nobody" asked for the install; the folder and a file
    // in it are checked separately.
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::lstat((release_folder() / "kestravon-desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The private copy for the helper is gone with the install.
    EXPECT_TRUE(names_in(data_).empty());
}

// A HOME reached through a symbolic link (say, a home folder moved to another disk and linked
// back) puts a link on the way to the data root, where the helper's copy is made; the helper,
// which takes only exact paths, is handed the folder the link leads to.
TEST_F(HelperTest, ADataRootReachedThroughALinkIsHandedToTheHelperResolved) {
    // The link leads back to the fixture's own folder, so dir_/home/data and data_ are one folder
    // under two paths. The request must use the second.
    fs::create_directory_symlink(dir_.path(), dir_ / "home");
    HookedOps ops;
    StandInElevation pkexec(dir_ / "pkexec", helper_as_root(ops));
    ASSERT_EQ(install_as_nobody(pkexec.runner(), dir_ / "home" / "data"), 0);
    ASSERT_TRUE(helper_result().has_value()) << describe(helper_result().error());
    const std::vector<std::string> asked = pkexec.request();
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(fs::path(asked[3]).parent_path().parent_path(), data_);
    EXPECT_EQ(fs::read_symlink(install_), "kestravon-0.3.31");
    EXPECT_EQ(snapshot(install_), after_);
    EXPECT_TRUE(names_in(data_).empty());
}

TEST_F(HelperTest, TheHelperRefusesWhatChangedAfterTheUpdaterCheckedIt) {
    SigningKey stranger(dir_ / "stranger");
    const std::string strangers = sign(evil_, "6.6.6", &stranger);
    struct Case {
        const char* name;
        std::function<void(const std::vector<std::string>&)> change;
        InstallError error;
    };
    // In the first case the signature no longer matches the archive. In the second the two match
    // each other, but the key is a stranger's. In the third the path itself is refused, hence
    // HelperRefused and not Unsigned.
    const Case cases[] = {
        {"the archive replaced",
         [&](const std::vector<std::string>& argv) { write_file(argv[3], read_file(evil_)); },
         InstallError::Unsigned},
        {"archive and signature replaced by a stranger's",
         [&](const std::vector<std::string>& argv) {
             write_file(argv[3], read_file(evil_));
             write_file(argv[4], strangers);
         },
         InstallError::Unsigned},
        {"the archive replaced by a link",
         [&](const std::vector<std::string>& argv) {
             fs::remove(argv[3]);
             fs::create_symlink(evil_, argv[3]);
         },
         InstallError::HelperRefused},
    };
    int n = 0;
    for (const Case& c : cases) {
        HookedOps ops;
        // Each case gets its own folder because mkfifo fails on a name that already exists.
        StandInElevation pkexec(dir_ / ("pkexec-" + std::to_string(n++)),
                                helper_as_root(ops, c.change));
        // The updater sees no more than a failing exit status, so it reports the same error for
        // each case. The precise reason comes from helper_result().
        EXPECT_EQ(install_as_nobody(pkexec.runner()),
                  10 + static_cast<int>(InstallError::ElevationFailed))
            << c.name;
        ASSERT_FALSE(helper_result().has_value()) << c.name;
        EXPECT_EQ(helper_result().error(), c.error) << c.name;
        // As a refusal must change nothing, the next case can start from the same installation.
        EXPECT_EQ(snapshot(parent_), before_) << c.name;
        EXPECT_TRUE(names_in(data_).empty()) << c.name;
    }
}

TEST_F(HelperTest, WhatChangesAfterTheHelpersOwnCheckIsNotWhatItInstalls) {
    HookedOps ops;
    // The path of the staged archive becomes known with the request, so the callback notes it
    // before the helper starts and the hook uses it later.
    std::string staged_archive;
    // The hook fires before the extract step, when the helper has already checked the archive.
    // Replacing the caller's file with 6.6.6 at that point must not matter: the tree still has to
    // match 0.3.31.
    ops.at = InstallStep::Extract;
    ops.hook = [&] { write_file(staged_archive, read_file(evil_)); };
    StandInElevation pkexec(dir_ / "pkexec",
                            helper_as_root(ops, [&](const std::vector<std::string>& argv) {
                                staged_archive = argv[3];
                            }));
    ASSERT_EQ(install_as_nobody(pkexec.runner()), 0);
    EXPECT_EQ(snapshot(install_), after_);
}

TEST_F(HelperTest, ARefusedPromptOrAnIdleRunnerInstallsNothing) {
    // pkexec exits with 126 when the user dismisses its prompt, and the updater reports that apart
    // from other failures.
    EXPECT_EQ(install_as_nobody(recording_runner(126)),
              10 + static_cast<int>(InstallError::ElevationRefused));
    EXPECT_EQ(snapshot(parent_), before_);
    // A runner that claims success without the release in place is not believed.
    EXPECT_EQ(install_as_nobody(recording_runner(0)),
              10 + static_cast<int>(InstallError::ElevationFailed));
    EXPECT_EQ(snapshot(parent_), before_);
    EXPECT_TRUE(names_in(data_).empty());
}

TEST_F(HelperTest, TheHelperRefusesWhatItCannotTrust) {
    // The caller's files, as the updater stages them.
    const fs::path staged = dir_ / "staged";
    fs::create_directories(staged);
    // Staged files are handed to "nobody" because the helper takes an archive only if its caller
    // owns it.
    auto stage = [&](const std::string& name, const std::string& text) {
        write_file(staged / name, text);
        EXPECT_EQ(::chown((staged / name).c_str(), kNobody, kNobody), 0);
        return (staged / name).string();
    };
    const std::string archive = stage("release.tar.gz", read_file(archive_));
    const std::string signature = stage("release.minisig", signature_);
    SigningKey stranger(dir_ / "stranger");
    const std::string by_stranger = stage("stranger.minisig", sign(archive_, "0.3.31", &stranger));
    // This and the next two signatures are made with the right key over the right archive; just
    // the version or platform in the signed text makes them unfit.
    const std::string older = stage("older.minisig", sign(archive_, "0.3.29"));
    const std::string same = stage("same.minisig", sign(archive_, "0.3.30"));
    const std::string other_platform =
        stage("other.minisig", key_.sign(archive_, "kestravon-desktop 0.3.31 darwin-x86_64-app"));
    // These links lead to the real folders, so paths through them reach the right files and can be
    // refused only for not being exact.
    fs::create_directories(dir_ / "links");
    fs::create_directory_symlink(staged, dir_ / "links" / "staged");
    fs::create_directory_symlink(parent_, dir_ / "links" / "opt");
    // The same bytes as the staged archive, but left in root's ownership, so that the owner is the
    // one difference.
    write_file(dir_ / "roots.tar.gz", read_file(archive_));
    const std::string link = install_.string();
    using Args = std::vector<std::string>;
    struct Case {
        const char* name;
        Args args;
        InstallError error;
    };
    // Bad arguments give HelperUsage and unacceptable paths or owners give HelperRefused. Where
    // the paths are in order but the signature does not vouch for a newer release for this
    // platform, the answer is Unsigned.
    const Case cases[] = {
        {"no command", {}, InstallError::HelperUsage},
        {"another command", {"remove", link, archive, signature}, InstallError::HelperUsage},
        {"a missing argument", {"install", link, archive}, InstallError::HelperUsage},
        {"another install path",
         {"install", (dir_ / "kestravon").string(), archive, signature},
         InstallError::HelperRefused},
        {"the install path through a link",
         {"install", (dir_ / "links" / "opt" / "kestravon").string(), archive, signature},
         InstallError::HelperRefused},
        {"the archive through a link",
         {"install", link, (dir_ / "links" / "staged" / "release.tar.gz").string(), signature},
         InstallError::HelperRefused},
        {"the archive with ..",
         {"install", link, (dir_ / "links" / ".." / "staged" / "release.tar.gz").string(),
          signature},
         InstallError::HelperRefused},
        {"a relative archive",
         {"install", link, "release.tar.gz", signature},
         InstallError::HelperRefused},
        {"an archive of another user",
         {"install", link, (dir_ / "roots.tar.gz").string(), signature},
         InstallError::HelperRefused},
        {"a signature by another key",
         {"install", link, archive, by_stranger},
         InstallError::Unsigned},
        {"a signature that is no signature",
         {"install", link, archive, archive},
         InstallError::Unsigned},
        {"an older release, signed", {"install", link, archive, older}, InstallError::Unsigned},
        {"the running release, signed", {"install", link, archive, same}, InstallError::Unsigned},
        {"another platform's release",
         {"install", link, archive, other_platform},
         InstallError::Unsigned},
    };
    const fs::path own = release_folder();
    for (const Case& c : cases) {
        auto got = run_helper(c.args, own, kNobody, helper_settings(), InstallOps::system());
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
        EXPECT_EQ(snapshot(parent_), before_) << c.name;
    }
    // Past the download cap the archive is not even read.
    UpdateSettings capped = helper_settings();
    // The arguments are those of the successful install at the end of the test, so the cap of 100
    // bytes alone accounts for the refusal.
    capped.download_cap = 100;
    auto got = run_helper(Args{"install", link, archive, signature}, own, kNobody, capped,
                          InstallOps::system());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), InstallError::HelperRefused);
    // A helper whose release the install link does not name is not the installation's.
    write_release_folder(parent_ / "kestravon-0.3.29", "0.3.29");
    got = run_helper(Args{"install", link, archive, signature}, parent_ / "kestravon-0.3.29",
                     kNobody, helper_settings(), InstallOps::system());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), InstallError::NotOurs);

    fs::remove_all(parent_ / "kestravon-0.3.29");
    // The good arguments must still work after all the refusals, which shows that each one came
    // from the detail it changed and that the installation stayed usable.
    ASSERT_TRUE(run_helper(Args{"install", link, archive, signature}, own, kNobody,
                           helper_settings(), InstallOps::system())
                    .has_value());
    EXPECT_EQ(snapshot(install_), after_);
}

// The program itself: its key is the product's release key, whatever it is handed.
TEST_F(HelperTest, TheProgramTrustsOnlyTheKeyItWasBuiltWith) {
    // Puts the real program in place of the fixture's file, so before_ has to be taken again to
    // include it.
    fs::copy_file(KESTRAVON_UPDATE_HELPER, release_folder() / "kestravon-update-helper",
                  fs::copy_options::overwrite_existing);
    before_ = snapshot(parent_);
    const fs::path helper = release_folder() / "kestravon-update-helper";
    write_file(dir_ / "release.minisig", signature_);
    // pkexec passes the caller's user ID in PKEXEC_UID, so setting it plays that part here. Error
    // output is merged into the captured text, where the expected messages are looked for.
    auto run = [&](const std::string& caller, const std::vector<std::string>& args) {
        std::string command = "PKEXEC_UID=" + caller + " " + quoted(helper);
        for (const std::string& a : args) {
            command += " " + word(a);
        }
        return sh(command + " 2>&1");
    };
    const std::vector<std::string> install = {"install", install_.string(), archive_.string(),
                                              (dir_ / "release.minisig").string()};
    struct Case {
        const char* name;
        std::string caller;
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    // Wrong usage exits with 2, a refusal with 1. In the last case the caller is 0, which matches
    // the archive's owner because the fixture wrote it as root; the run therefore gets as far as
    // the signature, and the test key fails there.
    const Case cases[] = {
        // The signature is handed over as a file, not as the feed's text itself.
        {"no command",
         "0",
         {},
         2,
         "usage: kestravon-update-helper install <install path> <archive file> <signature file> "
         "(a file holding the release signature's Base64 text"},
        {"a caller that is no number", "root", install, 1, "cannot tell the caller"},
        {"an archive signed by a test key", "0", install, 1, "not signed"},
    };
    for (const Case& c : cases) {
        auto r = run(c.caller, c.args);
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << ": " << r.out;
        // Compared for each case, since a message and an exit code do not prove that the
        // installation was left alone.
        EXPECT_EQ(snapshot(parent_), before_) << c.name;
    }
}

}  // namespace
}  // namespace kestravon::update
