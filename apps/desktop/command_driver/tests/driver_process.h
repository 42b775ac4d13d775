// One kestravon-command-driver as a child process, as a test drives it: lines in on its
// standard input, answers read on a thread of its own and matched to their calls by id.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestravon/support/process.h"
#include "kestravon/support/unique_fd.h"

extern char** environ;

namespace kestravon::command_driver {

class DriverProcess {
  public:
    // Starts the driver with `home` as HOME (the rest of the environment is the test's), the
    // given arguments and, when given, that working folder.
    DriverProcess(const std::filesystem::path& home, std::vector<std::string> arguments,
                  const std::filesystem::path& working_directory = {}) {
        support::process::SpawnOptions o;
        o.program = KESTRAVON_COMMAND_DRIVER;
        o.arguments = std::move(arguments);
        o.working_directory = working_directory;
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("HOME=")) {
                environment.emplace_back(*entry);
            }
        }
        environment.push_back("HOME=" + home.string());
        o.environment = std::move(environment);
        o.stdin_mode = support::process::Stdin::Pipe;
        o.stderr_mode = support::process::Output::Null;
        auto child = support::process::Child::spawn(o);
        if (!child) {
            throw std::runtime_error("the driver did not start");
        }
        child_.emplace(std::move(*child));
        input_ = child_->take_stdin();
        reader_ = std::thread([this, out = child_->take_stdout()] { read_lines(out.get()); });
    }
    ~DriverProcess() {
        (void)finish(std::chrono::seconds(60));
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Sends one line as written.
    void send_line(std::string line) {
        line += '\n';
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(input_.get(), line.data() + done, line.size() - done);
            if (n <= 0) {
                throw std::runtime_error("the driver's input is closed");
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // Sends {"id", "cmd", "args"} and waits for its answer line.
    nlohmann::json call(const std::string& name,
                        const nlohmann::json& args = nlohmann::json::object(),
                        std::chrono::seconds limit = std::chrono::seconds(120)) {
        const std::string id = next_id();
        send_line(nlohmann::json{{"id", id}, {"cmd", name}, {"args", args}}.dump());
        return answer(id, limit);
    }
    // Sends a control line (the id is added) and waits for its answer line.
    nlohmann::json control(nlohmann::json line) {
        const std::string id = next_id();
        line["id"] = id;
        send_line(line.dump());
        return answer(id, std::chrono::seconds(30));
    }
    // The answer line of `id`; throws when none comes in time.
    nlohmann::json answer(const std::string& id, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, limit, [&] { return answers_.contains(id) || ended_; }) ||
            !answers_.contains(id)) {
            throw std::runtime_error("no answer for " + id);
        }
        return answers_.at(id);
    }
    // Every line that answered no call of ours (in order), up to now.
    std::vector<nlohmann::json> other_lines() {
        std::lock_guard lock(mutex_);
        return others_;
    }
    // Waits until some line that answers no call has arrived.
    std::optional<nlohmann::json> first_other_line(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, limit, [&] { return !others_.empty() || ended_; });
        return others_.empty() ? std::nullopt : std::optional(others_.front());
    }
    [[nodiscard]] pid_t pid() const { return child_->pid(); }

    // Closes the input and waits for the driver to end (killed when it does not in time).
    support::process::ExitStatus finish(std::chrono::seconds limit) {
        if (status_) {
            return *status_;
        }
        input_.reset();
        std::optional<support::process::ExitStatus> ended = child_->wait_for(limit);
        if (!ended) {
            std::fprintf(stderr, "the driver did not end in time; its threads:\n%s",
                         threads_of(child_->pid()).c_str());
            child_->kill_group();
            ended = child_->wait();
        }
        status_ = ended;
        return *status_;
    }

  private:
    std::string next_id() { return "t" + std::to_string(++calls_); }

    // What each thread of a process is waiting in, as the kernel shows it, for a report.
    static std::string threads_of(pid_t pid) {
        const auto first_line = [](const std::filesystem::path& file) {
            std::ifstream in(file);
            std::string line;
            std::getline(in, line);
            return line;
        };
        std::string out;
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            out += "  " + task.path().filename().string() + " " + first_line(task.path() / "comm") +
                   ": in " + first_line(task.path() / "wchan") + ", system call " +
                   first_line(task.path() / "syscall") + "\n";
        }
        return out;
    }

    void read_lines(int fd) {
        std::string pending;
        char chunk[8192];
        ssize_t n = 0;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                take(pending.substr(start, end - start));
            }
            pending.erase(0, start);
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        arrived_.notify_all();
    }
    void take(const std::string& text) {
        nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        std::lock_guard lock(mutex_);
        if (line.is_object() && line.contains("id") && line["id"].is_string()) {
            answers_[line["id"].get<std::string>()] = line;
        } else {
            others_.push_back(line.is_discarded() ? nlohmann::json(text) : line);
        }
        arrived_.notify_all();
    }

    std::optional<support::process::Child> child_;
    support::UniqueFd input_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::string, nlohmann::json> answers_;
    std::vector<nlohmann::json> others_;
    bool ended_ = false;
    int calls_ = 0;
    std::optional<support::process::ExitStatus> status_;
};

}  // namespace kestravon::command_driver
