// The test host run from a temporary installation of its own (the install link and the release
// folder that `cmake --install` lays out) and updated through its real window: the loopback feed
// offers a release built and signed for the test, the version chip is read and
// pressed through the accessibility tree (test-support/desktop/accessible_window.py), the page asks
// the bridge to install, and the process is replaced by the new release's executable. Runs under
// `run-desktop-session --accessibility`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestravon/support/process.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/proc_files.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/time_scale.h"
#include "kestravon/testing/update_server.h"
#include "kestravon/update/feed.h"
#include "release_kit.h"

extern char** environ;

namespace kestravon::shell {
namespace {

using kestravon::testing::eventually;
using kestravon::testing::TempDir;
using kestravon::testing::UpdateServer;
using namespace kestravon::update::testing;
namespace process = support::process;

constexpr const char* kOffered = "0.3.31";
// Where the page would reach GitHub: a loopback port nothing listens on, so that nothing the
// page does at start can leave the machine.
constexpr const char* kNoGitHub = "http://127.0.0.1:9/";

std::vector<std::string> environment_with(const std::string& extra) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.push_back(extra);
    return environment;
}

// The inode behind a path (following links, as /proc/<pid>/exe is followed); 0 when absent.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> command_line_of(pid_t pid) {
    const std::string raw =
        kestravon::testing::read_proc_file(fs::path("/proc") / std::to_string(pid) / "cmdline")
            .value_or(std::string());
    std::vector<std::string> words;
    for (std::size_t start = 0; start < raw.size();) {
        const std::size_t end = raw.find('\0', start);
        words.push_back(raw.substr(start, end - start));
        start = end == std::string::npos ? raw.size() : end + 1;
    }
    return words;
}

class TestHostUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path release = install_.parent_path() / "kestravon-0.3.30";
        lay_out_release(release, {});
        fs::create_directory_symlink(release.filename(), install_);
        const nlohmann::json settings = {
            {"github",
             {{"web_base", kNoGitHub},
              {"api_base", std::string(kNoGitHub) + "api/"},
              {"git_remote_base", kNoGitHub},
              {"oauth_client_id", "kestravon-test-client"}}},
            {"update_endpoint", server_.base() + "updates/latest.json"},
            {"update_pubkey", key_.public_key()},
            {"update_ca_file", server_.ca_file().string()},
        };
        write_file(settings_, settings.dump());
    }

    // The test host and the update helper in `folder`, with `more` files and the marker that
    // lists them all.
    static void lay_out_release(const fs::path& folder,
                                const std::map<std::string, std::string>& more) {
        fs::create_directories(folder);
        fs::copy_file(KESTRAVON_TESTHOST, folder / "kestravon-desktop");
        fs::copy_file(KESTRAVON_UPDATE_HELPER, folder / "kestravon-update-helper");
        std::vector<std::string> listed = {"kestravon-desktop", "kestravon-update-helper"};
        for (const auto& [name, text] : more) {
            write_file(folder / name, text);
            listed.push_back(name);
        }
        write_file(folder / "kestravon-release.json", marker_listing(listed));
    }

    // Offers `archive` as release 0.3.31 for this build, signed as the updater requires.
    void publish(const fs::path& archive) {
        const std::string platform = update::build_platform_keys()[0];
        const std::string signature =
            key_.sign(archive, std::string("kestravon-desktop ") + kOffered + " " + platform);
        server_.serve_file("/release.tar.gz", archive);
        const nlohmann::json feed = {
            {"version", kOffered},
            {"platforms",
             {{platform, {{"url", server_.base() + "release.tar.gz"}, {"signature", signature}}}}},
        };
        server_.route("/updates/latest.json", {{"body", feed.dump()}});
    }

    // Starts the installed test host as a user would, from its install folder.
    process::Child start_host() {
        process::SpawnOptions options;
        options.program = install_ / "kestravon-desktop";
        options.arguments = {"--settings", settings_.string()};
        options.environment = environment_with("KESTRAVON_RESTART_RECORD=" + record_.string());
        options.stdout_mode = process::Output::Null;
        auto child = process::Child::spawn(options);
        if (!child) {
            throw std::runtime_error("the test host did not start");
        }
        auto errors = process::CappedReader::start(child->take_stderr(), 1 << 16);
        if (!errors) {
            throw std::runtime_error("the test host's standard error cannot be read");
        }
        errors_.emplace(std::move(*errors));
        return std::move(*child);
    }

    // accessible_window.py on the window of `pid` (in this session's environment, which names
    // the display and the bus): "find" prints the control's text, "press" clicks it.
    struct Driven {
        int code = -1;
        std::string out;
        std::string err;
    };
    static Driven drive(pid_t pid, const std::string& command, const std::string& role,
                        const std::string& name) {
        process::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.arguments = {
            (kestravon::testing::support_dir() / "desktop" / "accessible_window.py").string(),
            "--pid",
            std::to_string(pid),
            "--timeout",
            "60",
            command,
            role,
            name};
        options.stderr_mode = process::Output::Pipe;
        process::CaptureOptions capture;
        capture.stdout_cap = 1 << 20;
        capture.stderr_cap = 1 << 20;
        capture.time_limit = std::chrono::seconds(90);
        capture.output_grace = std::chrono::seconds(5);
        const auto run = process::run_captured(options, capture);
        if (!run) {
            return {.code = -1,
                    .out = "",
                    .err = "accessible_window.py did not run to its end: " +
                           std::to_string(static_cast<int>(run.error().failure))};
        }
        return {.code = run->status.exited ? run->status.code : 128 + run->status.signal,
                .out = run->stdout_bytes,
                .err = run->stderr_bytes};
    }

    // What the host wrote on standard error, for a failure's message.
    std::string host_errors() {
        if (!errors_) {
            return "";
        }
        errors_->cancel();
        errors_->join();
        return errors_->data();
    }

    TempDir dir_;
    UpdateServer server_{dir_ / "server"};
    SigningKey key_{dir_ / "key"};
    fs::path install_ = dir_ / "opt" / "kestravon";
    fs::path settings_ = dir_ / "settings.json";
    fs::path record_ = dir_ / "restart-record";
    std::optional<process::CappedReader> errors_;
};

TEST_F(TestHostUpdate, InstallsAReleaseThroughTheBridgeAndIsReplacedByItsExecutable) {
    const fs::path archive = dir_ / "release.tar.gz";
    make_archive(archive, release_entries(kOffered));
    publish(archive);
    process::Child host = start_host();

    auto pressed =
        drive(host.pid(), "press", "button", std::string("更新到 Kestravon ") + kOffered);
    ASSERT_EQ(pressed.code, 0) << pressed.err << host_errors();

    // The new release's executable records what it was started with, then ends.
    const auto ended = host.wait_for(kestravon::testing::scaled(std::chrono::seconds(60)));
    ASSERT_TRUE(ended.has_value()) << host_errors();
    EXPECT_TRUE(ended->success()) << host_errors();
    const std::vector<std::string> recorded = {kOffered, (install_ / "kestravon-desktop").string(),
                                               "--settings", settings_.string()};
    std::vector<std::string> lines;
    for (std::string text = read_file(record_); !text.empty();) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.erase(0, end == std::string::npos ? text.size() : end + 1);
    }
    EXPECT_EQ(lines, recorded) << host_errors();

    // The install link names the new release alone, and nothing was left beside it.
    EXPECT_EQ(names_in(install_),
              (std::vector<std::string>{"kestravon-desktop", "kestravon-release.json",
                                        "kestravon-update-helper", "lib"}));
    EXPECT_EQ(read_file(install_ / "lib" / "data.txt"), std::string("data of ") + kOffered);
    EXPECT_EQ(names_in(install_.parent_path()),
              (std::vector<std::string>{"kestravon", std::string("kestravon-") + kOffered}));
    std::vector<std::string> paths;
    for (const nlohmann::json& request : server_.requests()) {
        paths.push_back(request["path"]);
    }
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/release.tar.gz"), 1);
}

TEST_F(TestHostUpdate, AnOfferedReleaseRestartsTheHostIntoItFromTheInstallFolder) {
    // The new release is the test host again, with a file of its own to tell it apart.
    const fs::path stage = dir_ / "stage" / "kestravon";
    lay_out_release(stage, {{"release.txt", kOffered}});
    const fs::path archive = dir_ / "release.tar.gz";
    auto packed =
        sh("tar -czf " + quoted(archive) + " -C " + quoted(stage.parent_path()) + " kestravon");
    ASSERT_EQ(packed.code, 0) << packed.err;
    publish(archive);
    process::Child host = start_host();
    const fs::path executable = fs::path("/proc") / std::to_string(host.pid()) / "exe";
    const ino_t before = inode_of(executable);
    ASSERT_EQ(before, inode_of(install_ / "kestravon-desktop"));

    const std::string chip = std::string("更新到 Kestravon ") + kOffered;
    auto offered = drive(host.pid(), "find", "button", chip);
    ASSERT_EQ(offered.code, 0) << offered.err << host_errors();
    auto pressed = drive(host.pid(), "press", "button", chip);
    ASSERT_EQ(pressed.code, 0) << pressed.err << host_errors();

    // The same process now runs the new release's executable, through the install link, with
    // the arguments it was started with. The kernel names the new executable a moment before
    // it has laid out the new arguments, so both are waited for.
    ASSERT_TRUE(eventually(
        [&] {
            const ino_t now = inode_of(executable);
            return now != 0 && now != before && now == inode_of(install_ / "kestravon-desktop") &&
                   !command_line_of(host.pid()).empty();
        },
        std::chrono::seconds(60)))
        << host_errors();
    EXPECT_FALSE(host.wait_for(std::chrono::milliseconds(0)).has_value()) << host_errors();
    const fs::path release = install_.parent_path() / (std::string("kestravon-") + kOffered);
    EXPECT_EQ(fs::read_symlink(executable), release / "kestravon-desktop");
    EXPECT_EQ(command_line_of(host.pid()),
              (std::vector<std::string>{(install_ / "kestravon-desktop").string(), "--settings",
                                        settings_.string()}));
    EXPECT_EQ(read_file(install_ / "release.txt"), kOffered);
    EXPECT_EQ(names_in(install_.parent_path()),
              (std::vector<std::string>{"kestravon", release.filename().string()}));

    // Its window shows the page again, read as the user sees it.
    auto heading = drive(host.pid(), "find", "heading", "连接第一个项目");
    EXPECT_EQ(heading.code, 0) << heading.err << host_errors();
    EXPECT_EQ(heading.out, "连接第一个项目\n");
}

}  // namespace
}  // namespace kestravon::shell
