// Simulated devices for the scenario tests of the command surface: each a
// kestravon-command-driver with its own HOME and its two mapped folders, signed in through the
// device flow against one fakehub and set up through the picker's queue, as the page does it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver_process.h"
#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/hub_repository.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::command_driver {

namespace fs = std::filesystem;
using kestravon::testing::write_file;

constexpr const char* kClientId = "Iv1.kestravon-devices";
constexpr std::int64_t kRepositoryId = 42;

// One device: its driver, its HOME and the two folders it syncs.
struct Device {
    fs::path home;
    fs::path files;
    fs::path knowledge;
    std::unique_ptr<DriverProcess> driver;
    std::string workspace_id;

    DriverProcess& operator*() const { return *driver; }
    DriverProcess* operator->() const { return driver.get(); }
};

// The value of a successful answer; the test stops at a failure.
inline nlohmann::json value_of(const nlohmann::json& answer) {
    if (!answer.contains("value")) {
        throw std::runtime_error("the call failed: " + answer.dump());
    }
    return answer["value"];
}

class DriverDevices : public ::testing::Test {
  protected:
    DriverDevices() {
        hub_.emplace(scratch_ / "hub");
        hub_->create_repository("octo/project");
        hub_->write_account(
            {{"client_id", kClientId},
             {"user", {{"login", "octo"}, {"avatar_url", "https://avatars.example/o"}}},
             {"access_tokens", nlohmann::json::array()},
             {"refresh_tokens", nlohmann::json::array()},
             {"access_token_lifetime", nullptr},
             {"refresh_token_lifetime", nullptr},
             {"device", {{"interval", 1}}},
             {"device_answers", {"authorization_pending", "token"}},
             {"installations",
              {{{"id", 7},
                {"repositories",
                 {{{"id", kRepositoryId}, {"full_name", "octo/project"}, {"private", true}}}}}}}});
        write_file(settings_, nlohmann::json{{"github",
                                              {{"web_base", hub_->base()},
                                               {"api_base", hub_->base()},
                                               {"git_remote_base", hub_->base()},
                                               {"oauth_client_id", kClientId}}}}
                                  .dump());
    }

    // `extra` is added to the driver's arguments.
    Device start_device(const std::string& name, const std::vector<std::string>& extra = {}) {
        Device d;
        d.home = scratch_ / name;
        d.files = d.home / "资料";
        d.knowledge = d.home / "知识库";
        fs::create_directories(d.files);
        fs::create_directories(d.knowledge);
        std::vector<std::string> arguments{"--settings", settings_.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        d.driver = std::make_unique<DriverProcess>(d.home, std::move(arguments));
        return d;
    }

    // The page's sign-in: the device code, the login page through the opener, polls at the
    // interval answered until the account is connected. The backend takes only an https
    // verification address on the web host, while the page opens the login page of the web
    // base, which here is plain http with a port; so the page's address is opened.
    void sign_in(Device& d) {
        const nlohmann::json prompt = value_of(d->call("begin_github_connection"));
        EXPECT_EQ(prompt["userCode"], "WDJB-MJHT");
        EXPECT_EQ(prompt["verificationUri"], "https://127.0.0.1/login/device");
        value_of(d->call("plugin:opener|open_url", {{"url", hub_->base() + "login/device"}}));
        for (int poll = 0; poll < 10; ++poll) {
            const nlohmann::json answer = value_of(d->call("poll_github_connection"));
            if (answer["status"] == "connected") {
                EXPECT_EQ(answer["account"]["login"], "octo");
                ASSERT_EQ(answer["repositories"].size(), 1U);
                EXPECT_EQ(answer["repositories"][0]["id"], kRepositoryId);
                return;
            }
            ASSERT_EQ(answer["status"], "pending");
            std::this_thread::sleep_for(std::chrono::seconds(answer["retry_after_seconds"]));
        }
        FAIL() << "the sign-in never connected";
    }

    // Both folders through the picker, then the project with local sync.
    void set_up(Device& d) {
        for (const auto& [kind, folder] :
             {std::pair{"shared_files", d.files}, std::pair{"knowledge_base", d.knowledge}}) {
            value_of(d->control({{"control", "queue_folder"}, {"path", folder.string()}}));
            const nlohmann::json candidate =
                value_of(d->call("choose_sync_folder", {{"mappingKind", kind}}));
            EXPECT_EQ(candidate,
                      nlohmann::json({{"path", fs::canonical(folder).string()}, {"empty", true}}));
        }
        const nlohmann::json status =
            value_of(d->call("complete_workspace_setup", {{"repositoryId", kRepositoryId},
                                                          {"localDirectorySync", true},
                                                          {"allowExistingSharedFiles", false},
                                                          {"allowExistingKnowledgeFiles", false}}));
        EXPECT_EQ(status["configured"], true);
        EXPECT_EQ(status["repositoryFullName"], "octo/project");
        EXPECT_EQ(status["syncMode"], "local_directories");
        d.workspace_id = status["workspaceId"];
        EXPECT_EQ(value_of(d->call("setup_status")), status);
    }

    [[nodiscard]] kestravon::testing::ShellResult remote_file(const std::string& path) const {
        return kestravon::testing::hub_file(*hub_, "octo/project", path);
    }
    [[nodiscard]] std::string remote_main() const {
        return kestravon::testing::hub_main(*hub_, "octo/project");
    }
    static bool is_commit(const nlohmann::json& value) {
        static const std::regex commit("[0-9a-f]{40}");
        return value.is_string() && std::regex_match(value.get<std::string>(), commit);
    }
    static nlohmann::json workspace_status(Device& d) {
        const nlohmann::json status = value_of(d->call("daemon_status"));
        for (const auto& workspace : status["workspaces"]) {
            if (workspace["id"] == d.workspace_id) {
                return workspace;
            }
        }
        throw std::runtime_error("no status of the project: " + status.dump());
    }

    kestravon::testing::TempDir scratch_;
    fs::path settings_ = scratch_ / "settings.json";
    std::optional<kestravon::testing::FakeHub> hub_;
};

}  // namespace kestravon::command_driver
