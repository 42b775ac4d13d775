// Two devices syncing one repository on their automatic loops while their users edit: each a
// kestravon-command-driver with its own HOME, its clock paced so that a loop pass comes every
// 3 s, and a user thread that edits files of its own (and now and then a file both users edit)
// and settles what its device staged by taking the repository's version, as a user does. The
// users' editors save in two ways: through a temporary renamed over the file, and in place
// keeping the file's size and putting its times back (as `cp -p`, `rsync -t` and editors that
// keep dates do), which leaves the file's inode, size and modification time as they were. Once
// the edits stop, both projects must come to rest "verified" with the same files as the
// repository; along the way every staged file must be one both users edited, each user's last
// edit of a file must reach the repository or have been staged as changed on both sides, and
// the repository's history must never take a file back to an earlier version or delete one,
// nor carry a change record that names a file its commit does not change.
//
// The users edit for KESTRAVON_SOAK_SECONDS seconds (60 when it is unset, for the suite; the
// long run takes 300 and is run on its own, see the README).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_devices.h"
#include "kestravon/data_root/data_root.h"
#include "kestravon/testing/eventually.h"

namespace kestravon::command_driver {
namespace {

using namespace std::chrono_literals;
using kestravon::testing::files_below;
using kestravon::testing::read_file;
using Clock = std::chrono::steady_clock;

// The drivers' pace: the loop's 30 s pause lasts 3 s.
constexpr const char* kClockRate = "10";

std::chrono::seconds editing_time() {
    const char* text = std::getenv("KESTRAVON_SOAK_SECONDS");
    if (text == nullptr || *text == '\0') {
        return 60s;
    }
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || seconds < 1) {
        throw std::invalid_argument("KESTRAVON_SOAK_SECONDS is not a whole number from 1");
    }
    return std::chrono::seconds(seconds);
}

// A file's path in the repository, and where a device keeps it.
struct Place {
    std::string mapping;  // "project-files" or "project-knowledge"
    std::string name;
    [[nodiscard]] std::string repository_path() const { return mapping + "/" + name; }
    [[nodiscard]] fs::path local(const Device& d) const {
        return (mapping == "project-files" ? d.files : d.knowledge) / name;
    }
};

// What one device's user did, and what its device staged.
struct UserLog {
    // The last content written to each repository path, and when.
    std::map<std::string, std::pair<std::string, Clock::time_point>> last_edit;
    std::uint64_t edits = 0;
    std::uint64_t kept_times = 0;  // of them saved in place, keeping size and times
    // Each staged entry ("mapping path reason") with the time it was first seen.
    std::vector<std::pair<std::string, Clock::time_point>> staged;
    std::set<std::string> batches_seen;
    std::uint64_t settled = 0;
    std::vector<std::string> problems;
};

class TwoDevicesSoak : public DriverDevices {
  protected:
    fs::path incoming(const Device& d) const {
        return data_root::data_root_for_home(d.home.string()) / "workspaces" / d.workspace_id /
               "incoming";
    }

    // The device's staged batches, oldest first.
    std::vector<fs::path> batches(const Device& d) const {
        std::vector<std::pair<fs::file_time_type, fs::path>> found;
        std::error_code ec;
        for (fs::directory_iterator it(incoming(d), ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path manifest = it->path() / "manifest.json";
            std::error_code missing;
            const fs::file_time_type written = fs::last_write_time(manifest, missing);
            if (it->path().filename().string().starts_with("batch-") && !missing) {
                found.emplace_back(written, it->path());
            }
        }
        std::sort(found.begin(), found.end());
        std::vector<fs::path> out;
        for (auto& [written, batch] : found) {
            out.push_back(std::move(batch));
        }
        return out;
    }

    // Records the batches this user has not seen yet. When any batch waits, takes the
    // repository's version of each file a new batch stages as changed on both sides (the
    // newest batch's where several hold one) and syncs, as a user settles such a change; the
    // cycle's answer does not matter, since another round follows when something is staged
    // again. A batch already settled is not copied from again: it stays until a run completes,
    // and while the device's runs lose the race to the other device's pushes it may download a
    // newer version of the file, which the old copy would then take back as the user's edit.
    void settle(Device& d, UserLog& log) {
        const std::vector<fs::path> waiting = batches(d);
        std::map<fs::path, std::string> versions;
        for (const fs::path& batch : waiting) {
            const bool first_look = log.batches_seen.insert(batch.filename().string()).second;
            const nlohmann::json manifest =
                nlohmann::json::parse(read_file(batch / "manifest.json"), nullptr, false);
            if (!manifest.is_array()) {
                log.problems.push_back("an unreadable manifest in " + batch.string());
                continue;
            }
            for (const auto& entry : manifest) {
                const std::string mapping = entry.value("mapping_id", "");
                const std::string path = entry.value("path", "");
                const std::string reason = entry.value("reason", "");
                if (first_look) {
                    log.staged.emplace_back(mapping + " " + path + " " + reason, Clock::now());
                }
                if (first_look && reason == "divergent_change") {
                    versions[Place{mapping, path}.local(d)] = read_file(batch / mapping / path);
                }
            }
        }
        if (waiting.empty()) {
            return;
        }
        for (const auto& [file, content] : versions) {
            save(file, content);
        }
        ++log.settled;
        (void)d->call("daemon_sync_now", {{"workspaceId", d.workspace_id}}, 300s);
    }

    // Saves as an editor does: a hidden temporary beside the file, renamed over it.
    static void save(const fs::path& file, const std::string& content) {
        const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".swp");
        write_file(temporary, content);
        fs::rename(temporary, file);
    }

    // Saves `content`, made as long as the file is (cut, or padded before its last line
    // break), over the file in place and puts its access and modification times back. False,
    // with nothing written, where the file is missing or too short to hold the text's first
    // line.
    static bool save_keeping_size_and_times(const fs::path& file, std::string content) {
        struct stat before {};
        if (::lstat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
            return false;
        }
        const auto size = static_cast<std::size_t>(before.st_size);
        const std::size_t first_line = content.find('\n') + 1;
        if (size < first_line + 1) {
            return false;
        }
        content.resize(size - 1, 'y');
        content.push_back('\n');
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool written =
            ::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
        ::close(fd);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
        EXPECT_TRUE(written) << file;
        return written;
    }

    // One user: edits its own files, now and then a shared one, and settles what is staged.
    void user(Device& d, const std::string& who, const std::vector<Place>& own,
              const std::vector<Place>& shared, Clock::time_point until, std::uint32_t seed,
              UserLog& log) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> pause_ms(300, 1200);
        std::uniform_int_distribution<int> percent(0, 99);
        std::vector<Place> places = own;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
            settle(d, log);
            const int roll = percent(random);
            Place place;
            if (roll < 12) {
                place = shared[static_cast<std::size_t>(roll) % shared.size()];
            } else if (roll < 17 && places.size() < 40) {
                place = Place{own[places.size() % own.size()].mapping,
                              who + "-new-" + std::to_string(places.size()) + ".md"};
                places.push_back(place);
            } else {
                place = places[static_cast<std::size_t>(roll) % places.size()];
            }
            ++log.edits;
            std::string content = who + " edit " + std::to_string(log.edits) + "\n";
            content.append(static_cast<std::size_t>(roll) * 13, 'x');
            content += "\n";
            // Every third edit keeps the file's size and times where the file allows it.
            const fs::path file = place.local(d);
            if (log.edits % 3 == 0 && save_keeping_size_and_times(file, content)) {
                ++log.kept_times;
                content = read_file(file);
            } else {
                save(file, content);
            }
            log.last_edit[place.repository_path()] = {content, Clock::now()};
        }
    }

    // Every version each path took on "main", oldest first, and what is wrong with the history:
    // a commit that takes a file back to a version it had before, deletes one, or whose change
    // record names a file it does not change.
    std::map<std::string, std::vector<std::string>> history(std::vector<std::string>& problems) {
        std::map<std::string, std::vector<std::string>> versions;
        std::istringstream commits(
            kestravon::testing::hub_git(*hub_, "octo/project", "rev-list --reverse main").out);
        for (std::string commit; std::getline(commits, commit);) {
            std::istringstream changes(
                kestravon::testing::hub_git(
                    *hub_, "octo/project",
                    "diff-tree -r --root --no-commit-id --no-renames " + commit)
                    .out);
            std::set<std::string> changed;
            for (std::string line; std::getline(changes, line);) {
                changed.insert(line.substr(line.find('\t') + 1));
                // ":<mode> <mode> <old blob> <new blob> <status>\t<path>"
                std::istringstream fields(line.substr(0, line.find('\t')));
                std::string old_mode, new_mode, old_blob, new_blob, status;
                fields >> old_mode >> new_mode >> old_blob >> new_blob >> status;
                const std::string path = line.substr(line.find('\t') + 1);
                if (status == "D") {
                    problems.push_back(commit + " deletes " + path);
                    continue;
                }
                std::vector<std::string>& seen = versions[path];
                if (std::find(seen.begin(), seen.end(), new_blob) != seen.end()) {
                    problems.push_back(commit + " takes " + path + " back to an earlier version");
                }
                seen.push_back(new_blob);
            }
            // Each evidence line of a change record ("- [<operation>][<format>] <path>...")
            // names a file this commit changes.
            std::istringstream message(
                kestravon::testing::hub_git(*hub_, "octo/project", "log -1 --format=%B " + commit)
                    .out);
            for (std::string line; std::getline(message, line);) {
                const auto close = line.find("] ", line.find("]["));
                if (!line.starts_with("- [") || close == std::string::npos) {
                    continue;
                }
                std::string path = line.substr(close + 2);
                for (const char* end : {" · ", ": ", "（"}) {
                    path = path.substr(0, path.find(end));
                }
                if (!changed.contains(path)) {
                    problems.push_back(commit + "'s message names " + path +
                                       ", which it does not change");
                }
            }
        }
        return versions;
    }

    // Whether the text is one of the versions the path took on "main".
    bool reached(const std::map<std::string, std::vector<std::string>>& versions,
                 const std::string& path, const std::string& content) {
        const auto found = versions.find(path);
        if (found == versions.end()) {
            return false;
        }
        const std::string blob =
            kestravon::testing::sh("printf %s " + kestravon::testing::quoted(content) +
                                   " | git hash-object --stdin")
                .out.substr(0, 40);
        return std::find(found->second.begin(), found->second.end(), blob) != found->second.end();
    }

    // The files of one mapped part of "main", by their path inside it.
    std::map<std::string, std::string> remote_part(const std::string& mapping) {
        std::map<std::string, std::string> out;
        for (const auto& [path, content] : kestravon::testing::hub_files(*hub_, "octo/project")) {
            if (path.starts_with(mapping + "/")) {
                out.emplace(path.substr(mapping.size() + 1), content);
            }
        }
        return out;
    }
};

TEST_F(TwoDevicesSoak, EditsOnBothDevicesConvergeWithoutFalseConflictsOrReverts) {
    const std::chrono::seconds editing = editing_time();
    Device a = start_device("a", {"--clock-rate", kClockRate});
    Device b = start_device("b", {"--clock-rate", kClockRate});
    sign_in(a);
    sign_in(b);
    set_up(a);
    set_up(b);
    ASSERT_FALSE(a.workspace_id.empty());
    ASSERT_FALSE(b.workspace_id.empty());

    const std::vector<Place> shared = {{"project-files", "shared.md"},
                                       {"project-knowledge", "shared-note.md"}};
    const auto own = [](const std::string& who) {
        return std::vector<Place>{{"project-files", who + "-1.md"},
                                  {"project-files", who + "-2.md"},
                                  {"project-files", "plans/" + who + "-3.md"},
                                  {"project-knowledge", who + "-note.md"}};
    };
    for (const Place& place : shared) {
        save(place.local(a), "shared start\n");
    }
    value_of(a->call("enable_automatic_sync", nlohmann::json::object(), 300s));
    value_of(b->call("enable_automatic_sync", nlohmann::json::object(), 300s));
    ASSERT_TRUE(kestravon::testing::eventually(
        [&] { return fs::exists(shared[0].local(b)) && fs::exists(shared[1].local(b)); }, 120s));

    UserLog log_a;
    UserLog log_b;
    const Clock::time_point until = Clock::now() + editing;
    std::thread user_a([&] { user(a, "a", own("a"), shared, until, 1, log_a); });
    std::thread user_b([&] { user(b, "b", own("b"), shared, until, 2, log_b); });
    user_a.join();
    user_b.join();

    // The edits have stopped: staged changes are settled until both devices come to rest.
    const auto at_rest = [&] {
        for (auto [d, log] : {std::pair{&a, &log_a}, std::pair{&b, &log_b}}) {
            settle(*d, *log);
        }
        const auto part_files = remote_part("project-files");
        const auto part_knowledge = remote_part("project-knowledge");
        return batches(a).empty() && batches(b).empty() &&
               workspace_status(a)["state"] == "verified" &&
               workspace_status(b)["state"] == "verified" && files_below(a.files) == part_files &&
               files_below(b.files) == part_files && files_below(a.knowledge) == part_knowledge &&
               files_below(b.knowledge) == part_knowledge;
    };
    bool rested = false;
    for (const auto give_up = Clock::now() + 300s; !rested && Clock::now() < give_up;) {
        std::this_thread::sleep_for(1s);
        rested = at_rest();
    }
    EXPECT_TRUE(rested) << "a: " << workspace_status(a).dump()
                        << "\nb: " << workspace_status(b).dump();

    std::vector<std::string> problems;
    const auto versions = history(problems);
    std::set<std::string> shared_paths;
    for (const Place& place : shared) {
        shared_paths.insert(place.repository_path());
    }
    for (auto [who, log] : {std::pair{"a", &log_a}, std::pair{"b", &log_b}}) {
        problems.insert(problems.end(), log->problems.begin(), log->problems.end());
        // Only a file both users edited may be staged, and only as changed on both sides.
        for (const auto& [entry, when] : log->staged) {
            std::istringstream fields(entry);
            std::string mapping, path, reason;
            fields >> mapping >> path >> reason;
            if (!shared_paths.contains(mapping + "/" + path) || reason != "divergent_change") {
                problems.push_back(std::string(who) + " staged " + entry);
            }
        }
        // Each last edit reached "main", or was staged on its device after it was made.
        for (const auto& [path, edit] : log->last_edit) {
            if (reached(versions, path, edit.first)) {
                continue;
            }
            const bool staged_after =
                std::any_of(log->staged.begin(), log->staged.end(), [&](const auto& staged) {
                    return staged.second > edit.second &&
                           staged.first.starts_with(path.substr(0, path.find('/')) + " " +
                                                    path.substr(path.find('/') + 1) + " ");
                });
            if (!staged_after || !shared_paths.contains(path)) {
                problems.push_back(std::string(who) + "'s last edit of " + path + " was lost");
            }
        }
    }
    EXPECT_EQ(problems, std::vector<std::string>{});
    const std::string commits =
        kestravon::testing::hub_git(*hub_, "octo/project", "rev-list main").out;
    std::printf(
        "soak of %llds: a made %llu edits (%llu keeping size and times) and settled %llu times, "
        "b made %llu (%llu) and settled %llu; %zu entries staged; %zu commits on main\n",
        static_cast<long long>(editing.count()), static_cast<unsigned long long>(log_a.edits),
        static_cast<unsigned long long>(log_a.kept_times),
        static_cast<unsigned long long>(log_a.settled),
        static_cast<unsigned long long>(log_b.edits),
        static_cast<unsigned long long>(log_b.kept_times),
        static_cast<unsigned long long>(log_b.settled), log_a.staged.size() + log_b.staged.size(),
        static_cast<std::size_t>(std::count(commits.begin(), commits.end(), '\n')));

    // A driver ends once the run its automatic loop may have started is over, which on a loaded
    // two-core machine can take a minute or more.
    for (Device* d : {&a, &b}) {
        const auto ended = (*d)->finish(240s);
        EXPECT_TRUE(ended.success()) << d->home << ": exited " << ended.exited << " with "
                                     << ended.code << ", signal " << ended.signal;
    }
}

}  // namespace
}  // namespace kestravon::command_driver
