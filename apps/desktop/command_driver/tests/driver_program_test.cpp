// The driver as a test or the browser tests start it: a real process, lines in and out.
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "driver_process.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/store/project_registry.h"
#include "kestravon/testing/core_files.h"
#include "kestravon/testing/sample_projects.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::command_driver {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder with an empty home and a settings file. The settings name a local
// port on which the fixture starts nothing; the tests use that address only as the configured
// base.
class DriverProgramTest : public ::testing::Test {
  protected:
    DriverProgramTest() {
        fs::create_directories(home_);
        kestravon::testing::write_file(settings_,
                                       R"({"github": {"web_base": "http://127.0.0.1:8123/",
                                      "api_base": "http://127.0.0.1:8123/",
                                      "git_remote_base": "http://127.0.0.1:8123/",
                                      "oauth_client_id": "Iv1.kestravon-driver"}})");
    }
    [[nodiscard]] std::vector<std::string> arguments() const {
        return {"--settings", settings_.string()};
    }

    // The two paths below are built from this folder, so it has to be declared ahead of them.
    kestravon::testing::TempDir dir_;
    fs::path home_ = dir_ / "home";
    fs::path settings_ = dir_ / "settings.json";
};

TEST_F(DriverProgramTest, RoutesAsTheMainWindowsLocalPage) {
    DriverProcess driver(home_, arguments());
    EXPECT_EQ(driver.call("plugin:app|version")["value"], "0.3.30");
    EXPECT_EQ(driver.call("plugin:app|name")["value"], "Kestravon");
    // A command that exists but is not permitted and one that does not exist get different errors,
    // and both are checked.
    EXPECT_EQ(driver.call("plugin:window|set_title", {{"title", "x"}})["error"],
              "Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(driver.call("no_such_command")["error"], "Command no_such_command not found");
    // The whole answer line is compared here. This is the fifth request of this process, so
    // DriverProcess numbered it t5; another call added above would change the id.
    EXPECT_EQ(driver.call("plugin:clipboard-manager|write_text", {{"text", "复制"}}),
              nlohmann::json({{"id", "t5"}, {"value", nullptr}}));
    // The default tells a null value from a missing one: a refused call has no "value" key and
    // would give "missing" instead of null.
    EXPECT_EQ(driver.call("plugin:opener|open_url", {{"url", "http://127.0.0.1:8123/octo/x"}})
                  .value("value", nlohmann::json("missing")),
              nullptr);
    EXPECT_EQ(driver.call("plugin:opener|open_url", {{"url", "https://example.com/"}})["error"],
              "Not allowed to open url https://example.com/");

    const nlohmann::json recorded = driver.control({{"control", "recorded"}})["value"];
    // Two addresses were requested, but only the one under the configured web base reached the
    // opener; the refused one left no record.
    EXPECT_EQ(recorded["openedUrls"], nlohmann::json::array({"http://127.0.0.1:8123/octo/x"}));
    EXPECT_EQ(recorded["clipboardTexts"], nlohmann::json::array({"复制"}));
    // No call in this test sets a tray text, so this one was set by the program itself while
    // starting.
    EXPECT_EQ(recorded["trayTexts"], nlohmann::json({{"kestravon-status", "Kestravon：正在连接"}}));
    EXPECT_EQ(recorded["queuedFolders"], 0);
    EXPECT_EQ(driver.finish(std::chrono::seconds(30)).code, 0);
}

TEST_F(DriverProgramTest, ControlAndMalformedLinesAreAnsweredInOrder) {
    DriverProcess driver(home_, arguments());
    EXPECT_EQ(driver.control({{"control", "queue_folder"}, {"path", "/srv/a"}})["value"], nullptr);
    // A null path is an entry of its own, which is why the count below is 2 and not 1.
    EXPECT_EQ(driver.control({{"control", "queue_folder"}, {"path", nullptr}})["value"], nullptr);
    EXPECT_EQ(driver.control({{"control", "recorded"}})["value"]["queuedFolders"], 2);
    // The error carries the id of its line, otherwise control() would wait for it until its limit
    // and throw.
    EXPECT_EQ(driver.control({{"control", "eject"}})["error"], "driver: unknown control eject");
    driver.send_line("");
    driver.send_line("{not json");
    // Arguments a million levels deep once ended the driver in a recursive copy.
    const std::size_t deep = 1'000'000;
    // The brackets are balanced, so the text is well formed and the depth alone is what gets it
    // refused.
    driver.send_line(R"({"id":"deep","cmd":"setup_status","args":{"a":)" + std::string(deep, '[') +
                     std::string(deep, ']') + "}}");
    // A line past the driver's bound (64 MiB) reaches it cut, and is refused as the broken line
    // it is.
    driver.send_line(R"({"id":"long","cmd":"setup_status","args":{"a":")" +
                     std::string(std::size_t{64} << 20, 'x') + R"("}})");
    // Serves as a marker: lines are handled in order, so once this answer is in, the refusals of
    // the lines before it have been collected too.
    driver.send_line(R"({"id":"last","cmd":"plugin:app|version"})");
    // Reading 64 MiB and a million levels takes seconds alone and far longer on a loaded machine.
    EXPECT_EQ(driver.answer("last", std::chrono::seconds(180))["value"], "0.3.30");
    // The blank line is not answered; the broken ones are, without an id.
    const nlohmann::json refused = {{"id", nullptr},
                                    {"error", "driver: a line must be one JSON object"}};
    // The three refusals belong to the broken text, the deep one and the cut one. Their id is
    // null, not a string, so DriverProcess keeps them among the other lines instead of the
    // answers.
    EXPECT_EQ(driver.other_lines(), std::vector<nlohmann::json>({refused, refused, refused}));
}

// The driver starts as the desktop program does, so a crash of it, with core files allowed,
// must leave no core; a shell that held the same text leaves one in the same setup.
TEST_F(DriverProgramTest, ACrashLeavesNoCoreWithWhatTheProgramHeld) {
    if (auto why = kestravon::testing::core_files_unavailable()) {
        GTEST_SKIP() << *why;
    }
    // Held to the end of the test, so that it covers the shell's crash and the driver's alike.
    const kestravon::testing::CoreFilesAllowed allowed;
    const std::string secret = "gho_drivercoresentinel0123456789";
    const fs::path shell_folder = dir_ / "shell";
    const fs::path driver_folder = dir_ / "driver";
    fs::create_directories(shell_folder);
    fs::create_directories(driver_folder);

    // The shell is the counter-check. It crashes while holding the same text, which shows whether
    // this machine writes a core file that the search below can find.
    support::process::SpawnOptions o;
    o.program = "/bin/sh";
    // "read token" brings the text into the shell's memory, and "$$" is the shell's own process
    // id, so it ends itself with the signal.
    o.arguments = {"-c", "read token; kill -SEGV $$"};
    o.working_directory = shell_folder;
    o.stdin_mode = support::process::Stdin::Pipe;
    auto shell = support::process::Child::spawn(o);
    ASSERT_TRUE(shell.has_value());
    {
        const support::UniqueFd input = shell->take_stdin();
        // The newline completes the line that "read" waits for, so the shell goes on to its crash.
        const std::string line = secret + "\n";
        ASSERT_EQ(::write(input.get(), line.data(), line.size()),
                  static_cast<ssize_t>(line.size()));
    }
    EXPECT_EQ(shell->wait().signal, SIGSEGV);
    // Without a core from the shell, finding none from the driver would prove nothing, so the test
    // is skipped rather than passed.
    if (kestravon::testing::cores_in(shell_folder, secret).holding_secret.empty()) {
        GTEST_SKIP() << "no core file was written for a crash that allows one";
    }

    // The driver gets a working folder of its own, and the last check searches that folder for
    // cores.
    DriverProcess driver(home_, arguments(), driver_folder);
    // The recording clipboard keeps every text it is given, so the driver holds this one from here
    // on. Waiting for the answer makes sure of that before the signal is sent.
    EXPECT_EQ(driver.call("plugin:clipboard-manager|write_text", {{"text", secret}})["value"],
              nullptr);
    // The default action of SIGQUIT is to end the process with a core dump, so it stands in for a
    // crash sent from outside.
    ASSERT_EQ(::kill(driver.pid(), SIGQUIT), 0);
    // Ending by this very signal shows that the driver did not catch it and leave in an orderly
    // way, which would make the next check empty.
    EXPECT_EQ(driver.finish(std::chrono::seconds(30)).signal, SIGQUIT);
    // Asks for no core at all, which is stricter than asking for none that holds the text.
    EXPECT_TRUE(kestravon::testing::cores_in(driver_folder, secret).all.empty());
}

TEST_F(DriverProgramTest, ServesTheWebFilesOnTheAnnouncedPort) {
    std::vector<std::string> args = arguments();
    args.emplace_back("--serve");
    DriverProcess driver(home_, args);
    // The announcement has no id, so it arrives as a line that answers no call.
    const std::optional<nlohmann::json> announced =
        driver.first_other_line(std::chrono::seconds(30));
    ASSERT_TRUE(announced && announced->contains("port")) << (announced ? announced->dump() : "");
    const int port = (*announced)["port"];
    // "-D -" prints the response headers to the standard output ahead of the body, so both
    // searches below can use the same text.
    const auto page = kestravon::testing::sh(
        "curl -sS -D - http://127.0.0.1:" + std::to_string(port) + "/settings");
    ASSERT_EQ(page.code, 0) << page.err;
    EXPECT_NE(page.out.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
    EXPECT_NE(page.out.find("<!doctype html>"), std::string::npos);
    // Serving goes on while calls are answered, and ends with the input.
    EXPECT_EQ(driver.call("plugin:app|version")["value"], "0.3.30");
    EXPECT_EQ(driver.finish(std::chrono::seconds(30)).code, 0);
}

TEST_F(DriverProgramTest, ApplicationCommandsReachTheDispatcher) {
    DriverProcess driver(home_, arguments());
    // The home is fresh, so this is the preference before anything was saved.
    EXPECT_EQ(driver.call("automatic_sync_preference")["value"], false);
    const nlohmann::json status = driver.call("setup_status")["value"];
    EXPECT_EQ(status["configured"], false);
    EXPECT_EQ(status["syncMode"], "remote_only");
    EXPECT_EQ(driver.call("select_project")["error"],
              "invalid args `workspaceId` for command `select_project`: command select_project "
              "missing required key workspaceId");
    EXPECT_EQ(driver.call("enable_development_credential_mode")["error"],
              "development_credential_mode_unavailable");
    // Command names are matched with their case: "setup_status" was answered above, while the
    // capital letter makes it unknown.
    EXPECT_EQ(driver.call("Setup_status")["error"], "Command Setup_status not found");
    // The picker's queue answers the folder commands; an empty queue is a cancel.
    const fs::path folder = dir_ / "来源";
    // The folder must exist and stay empty, as the answer below reports its canonical path and
    // "empty": true.
    fs::create_directories(folder);
    driver.control({{"control", "queue_folder"}, {"path", folder.string()}});
    EXPECT_EQ(driver.call("choose_linked_source_folder")["value"],
              nlohmann::json({{"path", fs::canonical(folder).string()}, {"empty", true}}));
    // The one queued folder was used up by the call before, so this pick finds the queue empty and
    // gives null, not an error.
    EXPECT_EQ(driver.call("choose_linked_source_folder")["value"], nullptr);
    EXPECT_EQ(driver.call("set_tray_status", {{"label", "全部已同步"}})["value"], nullptr);
    const nlohmann::json recorded = driver.control({{"control", "recorded"}})["value"];
    // The cancelled pick is recorded as well, hence two titles for one folder chosen.
    EXPECT_EQ(recorded["pickerTitles"].size(), 2U);
    // The label is shown behind the program's name and replaces the text set at start-up, as there
    // is one entry per tray id.
    EXPECT_EQ(recorded["trayTexts"],
              nlohmann::json({{"kestravon-status", "Kestravon：全部已同步"}}));
    EXPECT_EQ(driver.finish(std::chrono::seconds(30)).code, 0);
}

TEST_F(DriverProgramTest, WithoutHomeStartUpStopsAndWritesNothing) {
    // An empty working folder makes a file written to a relative path visible, which is where
    // output could land without a home.
    const fs::path empty = dir_ / "cwd";
    fs::create_directories(empty);
    // Run through the shell because DriverProcess always sets HOME. The input is empty, so a
    // driver that did start would end by itself instead of hanging the test.
    const auto run = kestravon::testing::sh(
        "env -u HOME " + kestravon::testing::quoted(KESTRAVON_COMMAND_DRIVER) + " --settings " +
            kestravon::testing::quoted(settings_) + " </dev/null",
        empty);
    EXPECT_EQ(run.code, 101);
    EXPECT_EQ(run.err, "resolve Kestravon application data: HOME is unavailable\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(fs::is_empty(empty));
    // The fixture's home is checked too, although the driver was never told of it.
    EXPECT_FALSE(fs::exists(home_ / "Library"));
}

// With automatic sync on, start-up rebuilds every project's status. A project whose record
// cannot be read shows its failure, like any failed project, and can be removed.
TEST_F(DriverProgramTest, ADamagedProjectRecordShowsItsFailureAndCanBeRemoved) {
    const store::WorkspaceConfig healthy = kestravon::testing::sample_project(1);
    const store::WorkspaceConfig damaged = kestravon::testing::sample_project(2);
    using Damage = std::function<void(const fs::path& record)>;
    // Each case breaks the record in another way, and the expectations below are the same for them
    // all.
    const std::vector<std::pair<const char*, Damage>> cases = {
        {"a symbolic link",
         [](const fs::path& record) {
             // The link leads to the untouched record, so its content is still good and only the
             // link is there to be refused.
             fs::rename(record, record.parent_path() / "elsewhere.json");
             fs::create_symlink("elsewhere.json", record);
         }},
        {"a local root the rules refuse",
         [](const fs::path& record) {
             auto text = nlohmann::json::parse(kestravon::testing::read_file(record));
             // One field is replaced and the rest of the record stays as it was saved, so the
             // refusal can only come from this value.
             text["local_root"] = "etc";
             kestravon::testing::write_file(record, text.dump());
         }},
        {"100,000 repeated keys",
         [](const fs::path& record) {
             std::string text = "{";
             // The text stays well formed: 100,000 copies and the closing one make 100,001 keys of
             // the same name.
             for (int i = 0; i < 100'000; ++i) {
                 text += R"("version":4,)";
             }
             text += R"("version":4})";
             kestravon::testing::write_file(record, text);
         }},
    };
    int n = 0;
    for (const auto& [what, damage] : cases) {
        SCOPED_TRACE(what);
        // A new home for each case, so that neither the damage nor the removal carries over to the
        // next.
        const fs::path home = dir_ / ("home-" + std::to_string(++n));
        const fs::path root = data_root::data_root_for_home(home.string());
        const store::ProjectRegistryStore registry(root);
        ASSERT_TRUE(registry.save_workspace(healthy, store::MakeActive::No));
        // The damaged project is the active one, so start-up and the setup status have to deal
        // with it directly.
        ASSERT_TRUE(registry.save_workspace(damaged, store::MakeActive::Yes));
        kestravon::testing::write_file(root / "sync-preference.json",
                                       R"({"version":1,"enabled":true})");
        // Done after both saves and before the driver starts: the store writes good records first,
        // and the driver meets the damage at start-up.
        damage(root / "workspaces" / damaged.workspace_id / "workspace.json");

        DriverProcess driver(home, arguments());
        const std::chrono::seconds limit(30);
        const nlohmann::json status = driver.call("daemon_status", {}, limit)["value"];
        // The overall code is that of the damaged project, while the healthy one below still
        // stands as verified.
        EXPECT_EQ(status["errorCode"], "sync_configuration_invalid");
        EXPECT_EQ(status["workspaces"],
                  nlohmann::json::parse(
                      R"([{"id":")" + healthy.workspace_id +
                      R"(","state":"verified","errorCode":null,"issue":null,"refusal":null},)" +
                      R"({"id":")" + damaged.workspace_id + R"(","state":"attention",)" +
                      R"("errorCode":"sync_configuration_invalid",)" +
                      R"("issue":null,"refusal":null}])"));
        const nlohmann::json setup = driver.call("setup_status", {}, limit)["value"];
        EXPECT_EQ(setup["configured"], true);
        EXPECT_EQ(setup["workspaceId"], damaged.workspace_id);
        // The name and repository would come from the record, so the damaged project shows a fixed
        // text and an empty repository, yet keeps its id and can be picked for removal.
        EXPECT_EQ(setup["projects"],
                  nlohmann::json::parse(
                      R"([{"workspaceId":")" + healthy.workspace_id +
                      R"(","displayName":"repo1",)" + R"("repositoryFullName":"acme/repo1"},)" +
                      R"({"workspaceId":")" + damaged.workspace_id +
                      R"(","displayName":"项目配置无法读取",)" + R"("repositoryFullName":""}])"));

        // Removing the active project makes the remaining one active, which the answer shows
        // without another call.
        const nlohmann::json removed =
            driver.call("remove_project", {{"workspaceId", damaged.workspace_id}}, limit)["value"];
        EXPECT_EQ(removed["workspaceId"], healthy.workspace_id);
        EXPECT_EQ(removed["projects"].size(), 1U);
        // The daemon has to let go of the project too, not only the setup answer.
        EXPECT_EQ(driver.call("daemon_status", {}, limit)["value"]["workspaces"].size(), 1U);
        EXPECT_EQ(driver.finish(limit).code, 0);
    }
}

// A damaged project list leaves no one stuck: with automatic sync on or off, start-up sets it
// aside, takes the list back from its backup (as last saved) or, without one, from the project
// folders, and goes on; the page's first setup answer tells what came back, once.
TEST_F(DriverProgramTest, ADamagedProjectListComesBackAndStartUpGoesOn) {
    const store::WorkspaceConfig first = kestravon::testing::sample_project(1);
    const store::WorkspaceConfig second = kestravon::testing::sample_project(2);
    using Damage = std::function<void(const fs::path& list)>;
    const std::vector<std::pair<const char*, Damage>> damages = {
        {"garbage", [](const fs::path& list) { kestravon::testing::write_file(list, "{broken"); }},
        {"empty", [](const fs::path& list) { kestravon::testing::write_file(list, ""); }},
        {"truncated",
         [](const fs::path& list) {
             // Cutting the last 5 bytes takes the closing brace away, so the text begins like a
             // good list but never ends.
             const std::string text = kestravon::testing::read_file(list);
             kestravon::testing::write_file(list, text.substr(0, text.size() - 5));
         }},
        {"another version",
         [](const fs::path& list) {
             // This is valid JSON with an empty list. Taking it at its word would lose both
             // projects, so it has to be refused for its version.
             kestravon::testing::write_file(list, R"({"version":2,"ordered_workspace_ids":[]})");
         }},
        {"a link",
         [](const fs::path& list) {
             fs::rename(list, list.parent_path() / "elsewhere.json");
             fs::create_symlink("elsewhere.json", list);
         }},
    };
    // Five kinds of damage with sync on or off and with or without the backup make 20 runs, each
    // in a home of its own.
    int n = 0;
    for (const auto& [what, damage] : damages) {
        for (const bool automatic : {true, false}) {
            for (const bool with_backup : {true, false}) {
                SCOPED_TRACE(std::string(what) + (automatic ? ", sync on" : ", sync off") +
                             (with_backup ? ", with the backup" : ", without it"));
                const fs::path home = dir_ / ("home-list-" + std::to_string(++n));
                const fs::path root = data_root::data_root_for_home(home.string());
                const store::ProjectRegistryStore registry(root);
                // The second project is saved first and made active, so the saved order (second,
                // first) differs from the order of the names (first, second). With equal orders
                // the test could not tell which source the list came from.
                ASSERT_TRUE(registry.save_workspace(second, store::MakeActive::No));
                ASSERT_TRUE(registry.save_workspace(first, store::MakeActive::No));
                ASSERT_TRUE(registry.set_active(second.workspace_id));
                kestravon::testing::write_file(root / "sync-preference.json",
                                               automatic ? R"({"version":1,"enabled":true})"
                                                         : R"({"version":1,"enabled":false})");
                // The saves above leave the backup beside the list; removing it leaves the project
                // folders as the only source.
                if (!with_backup) {
                    fs::remove(root / "projects.json.backup");
                }
                // The list is damaged last, since another save would write it anew.
                damage(root / "projects.json");

                DriverProcess driver(home, arguments());
                const std::chrono::seconds limit(30);
                // The preference has its own file and must come through the repair of the list
                // unchanged.
                EXPECT_EQ(driver.call("automatic_sync_preference", {}, limit)["value"], automatic);
                // This has to be the first setup_status of the process, because only the first
                // answer tells of the restored list.
                const nlohmann::json setup = driver.call("setup_status", {}, limit)["value"];
                EXPECT_EQ(setup["configured"], true);
                // The backup keeps the user's order and choice; the folders give the order of
                // the projects' names, the first active.
                const store::WorkspaceConfig& active = with_backup ? second : first;
                EXPECT_EQ(setup["workspaceId"], active.workspace_id);
                std::vector<std::string> listed;
                for (const auto& project : setup["projects"]) {
                    listed.push_back(project["workspaceId"]);
                }
                const std::vector<std::string> in_order =
                    with_backup ? std::vector<std::string>{second.workspace_id, first.workspace_id}
                                : std::vector<std::string>{first.workspace_id, second.workspace_id};
                EXPECT_EQ(listed, in_order);
                EXPECT_EQ(setup["restoredProjectList"],
                          (nlohmann::json{{"source", with_backup ? "backup" : "project_folders"},
                                          {"projects", 2}}));
                // The same call again must not repeat the notice.
                EXPECT_FALSE(driver.call("setup_status", {}, limit)["value"].contains(
                    "restoredProjectList"));
                // Both projects have to reach the daemon as well, whether automatic sync is on or
                // off.
                EXPECT_EQ(driver.call("daemon_status", {}, limit)["value"]["workspaces"].size(),
                          2U);
                EXPECT_EQ(driver.finish(limit).code, 0);
            }
        }
    }
}

// Two programs on one data root (two desktop programs, or one and a driver) would rewrite the
// project list and journals behind each other's backs: a second start ends at once. A driver
// has no window to bring forward, so the second one here ends with the notice.
TEST_F(DriverProgramTest, ASecondProgramOnTheSameDataRootEndsAtOnce) {
    // The empty input lets a second program that does start end by itself with 0, so the same
    // command serves for the refusal and for the run after it.
    const std::string second = "HOME=" + kestravon::testing::quoted(home_) + " " +
                               kestravon::testing::quoted(KESTRAVON_COMMAND_DRIVER) +
                               " --settings " + kestravon::testing::quoted(settings_) +
                               " </dev/null";
    const fs::path data_root = home_ / "Library" / "Application Support" / "Kestravon";
    {
        DriverProcess first(home_, arguments());
        // The answer proves that the first program is up and holds the data root. Without this
        // wait the two would race for it, and either could be refused.
        EXPECT_EQ(first.call("plugin:app|version")["value"], "0.3.30");
        const auto refused = kestravon::testing::sh(second);
        EXPECT_EQ(refused.code, 101);
        EXPECT_EQ(refused.err, "start Kestravon: another Kestravon program is running on " +
                                   data_root.string() + "\n");
        // The refused start must leave the running program able to answer.
        EXPECT_EQ(first.call("automatic_sync_preference")["value"], false);
        EXPECT_EQ(first.finish(std::chrono::seconds(30)).code, 0);
    }
    // The lock went with the first program.
    EXPECT_EQ(kestravon::testing::sh(second).code, 0);
}

TEST_F(DriverProgramTest, RefusesABadCommandLineOrSettingsFile) {
    // Each list has one fault: no settings, a settings file that does not exist, an unknown
    // option, a rate of 0 or 1001 outside the range, a number with text behind it, and an option
    // without its value.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--settings", "/nonexistent"},
          std::vector<std::string>{"--settings", settings_.string(), "--window"},
          std::vector<std::string>{"--settings", settings_.string(), "--clock-rate", "0"},
          std::vector<std::string>{"--settings", settings_.string(), "--clock-rate", "1001"},
          std::vector<std::string>{"--settings", settings_.string(), "--clock-rate", "2x"},
          std::vector<std::string>{"--settings", settings_.string(), "--clock-rate"}}) {
        DriverProcess driver(home_, args);
        // finish closes the input, on which a driver that accepted its arguments would end with 0.
        // A bad command line gives 2, apart from the 101 of a failed start-up.
        EXPECT_EQ(driver.finish(std::chrono::seconds(30)).code, 2);
    }
}

}  // namespace
}  // namespace kestravon::command_driver
