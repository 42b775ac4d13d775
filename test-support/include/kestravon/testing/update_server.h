// The loopback update host (test-support/update-server/update_server.py) as a real child
// process, with a certificate authority of its own made by openssl when it starts.
//
// It serves the same routes over https (a certificate for 127.0.0.1 from that authority; the
// client under test trusts ca_file()) and plain http. Tests set each path's answer (status,
// body or body file, redirect, delay, announced length, a stall) and read back the requests.
// A host that cannot be started throws std::runtime_error; it is killed with its process group
// when the UpdateServer goes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestravon/support/process.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/testing/control_files.h"
#include "kestravon/testing/support_dir.h"

namespace kestravon::testing {

class UpdateServer {
  public:
    explicit UpdateServer(const std::filesystem::path& root) : root_(root) {
        std::filesystem::create_directories(root_);
        make_certificates();
        support::process::SpawnOptions o;
        o.program = "/usr/bin/python3";
        o.arguments = {(support_dir() / "update-server" / "update_server.py").string(),
                       "--root",
                       root_.string(),
                       "--cert",
                       (root_ / "server.pem").string(),
                       "--key",
                       (root_ / "server.key").string()};
        o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
        o.stderr_mode = support::process::Output::Null;
        auto child = support::process::Child::spawn(o);
        if (!child) {
            throw std::runtime_error("the update server did not start");
        }
        child_.emplace(std::move(*child));
        support::UniqueFd out = child_->take_stdout();
        std::string line = read_first_line(out.get());
        std::istringstream ports(line);
        if (!(ports >> tls_port_ >> plain_port_)) {
            stop();
            throw std::runtime_error("the update server printed no ports");
        }
        stdout_ = std::move(out);
    }
    ~UpdateServer() { stop(); }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // "https://127.0.0.1:<port>/" and "http://127.0.0.1:<port>/".
    [[nodiscard]] std::string base() const {
        return "https://127.0.0.1:" + std::to_string(tls_port_) + "/";
    }
    [[nodiscard]] std::string plain_base() const {
        return "http://127.0.0.1:" + std::to_string(plain_port_) + "/";
    }
    [[nodiscard]] std::filesystem::path ca_file() const { return root_ / "ca.pem"; }
    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // Sets the answer for `path` (see update_server.py for its keys).
    void route(const std::string& path, const nlohmann::json& answer) {
        routes_[path] = answer;
        write_control_file(root_ / "routes.json", routes_.dump());
    }
    // Answers `path` with the bytes of `file` (copied under the root), plus `extra` keys.
    void serve_file(const std::string& path, const std::filesystem::path& file,
                    nlohmann::json extra = nlohmann::json::object()) {
        std::string name = "served-" + std::to_string(served_++);
        std::filesystem::copy_file(file, root_ / name,
                                   std::filesystem::copy_options::overwrite_existing);
        extra["body_file"] = name;
        route(path, extra);
    }

    // Every request received so far, oldest first: {"path", "headers"}.
    [[nodiscard]] std::vector<nlohmann::json> requests() const {
        return read_json_lines(root_ / "requests.jsonl");
    }

    void stop() {
        if (child_) {
            child_->kill_group();
            child_->kill_child();
            (void)child_->wait();
            child_.reset();
        }
    }

  private:
    void run(std::vector<std::string> arguments) const {
        support::process::SpawnOptions o;
        o.program = "/usr/bin/openssl";
        o.arguments = std::move(arguments);
        o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"};
        o.stdout_mode = support::process::Output::Null;
        o.stderr_mode = support::process::Output::Null;
        auto child = support::process::Child::spawn(o);
        if (!child || !child->wait().success()) {
            throw std::runtime_error("openssl failed making the test certificates");
        }
    }
    void make_certificates() const {
        auto p = [this](const char* name) { return (root_ / name).string(); };
        write_control_file(root_ / "server.ext",
                           "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                           "extendedKeyUsage=serverAuth\n");
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj",
             "/CN=Kestravon test authority", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"});
        run({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile",
             p("server.ext")});
    }

    std::filesystem::path root_;
    nlohmann::json routes_ = nlohmann::json::object();
    int served_ = 0;
    int tls_port_ = 0;
    int plain_port_ = 0;
    std::optional<support::process::Child> child_;
    support::UniqueFd stdout_;
};

}  // namespace kestravon::testing
