/*
 * Decides whether a running program sits in the release folder that the install link names, and
 * whether that folder holds exactly what its marker lists. locate_installation compares the link's
 * target with the program's folder name and returns the pair; is_intact later reads the link again
 * and passes the folder to is_our_release. The checks work from directory descriptors, so entries
 * are looked up relative to a folder already opened. Failure comes back as nullopt or false,
 * without a reason.
 */
#include "kestravon/update/installation.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/json.h"

namespace kestravon::update {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;

// The explicit length of 2 keeps the NUL in the searched set; without it the set would end at the
// slash.
bool is_plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A listed path: plain names joined by single slashes.
bool is_relative_path(std::string_view path) {
    while (true) {
        const std::size_t slash = path.find('/');
        // With no slash left, substr takes the whole rest, so the last name is checked before the
        // loop returns true. "a//b" gives an empty middle name and "a/" an empty last one, and
        // both are refused.
        if (!is_plain_name(path.substr(0, slash))) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

// The marker's list, when the marker is well formed and names the product.
std::optional<std::set<std::string>> listed_entries(int folder_fd) {
    auto text =
        support::read_regular_file_at(folder_fd, std::string(kMarkerName).c_str(), kMarkerCap);
    if (!text) {
        return std::nullopt;
    }
    auto marker = json::parse_strict(*text);
    if (!marker || !marker->is_object()) {
        return std::nullopt;
    }
    auto product = json::read_member<std::string_view>(*marker, "product");
    const json::Value* files = json::find_member(*marker, "files");
    if (!product || *product != kProductName || files == nullptr || !files->is_array() ||
        files->size() > kReleaseEntryCap) {
        return std::nullopt;
    }
    std::set<std::string> listed;
    for (const json::Value& file : *files) {
        auto path = json::as_string(file);
        // A repeated path makes emplace report false and voids the whole list. The marker may not
        // list itself, because is_our_release takes it out of the found set before comparing.
        if (!path || !is_relative_path(*path) || *path == kMarkerName ||
            !listed.emplace(*path).second) {
            return std::nullopt;
        }
    }
    return listed;
}

// Adds every entry below `dir_fd` as `prefix` + its relative path, without following links;
// false when the folder cannot be read or holds more than the caps allow.
bool collect_entries(int dir_fd, const std::string& prefix, std::size_t depth,
                     std::set<std::string>& found) {
    if (depth > kReleaseDepthCap) {
        return false;
    }
    auto names = support::list_names(dir_fd);
    if (!names) {
        return false;
    }
    for (const std::string& name : *names) {
        // The extra one makes room for the marker, which is on disk but not in the list. The test
        // runs before the insert, so the set can reach the cap plus one and the next entry fails.
        if (found.size() >= kReleaseEntryCap + 1) {
            return false;
        }
        const std::string path = prefix + name;
        found.insert(path);
        auto st = support::lstat_at(dir_fd, name.c_str());
        if (!st) {
            return false;
        }
        if (S_ISDIR(st->st_mode)) {
            auto sub = support::open_subdirectory(dir_fd, name.c_str());
            if (!sub || !collect_entries(sub->get(), path + "/", depth + 1, found)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> linked_release(int parent_fd) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(parent_fd, std::string(kInstallLinkName).c_str(), target.data(),
                                   target.size());
    // readlinkat neither ends the text with a NUL nor reports truncation, so a result that fills
    // the buffer may be cut short and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        return std::nullopt;
    }
    std::string name(target.data(), static_cast<std::size_t>(n));
    if (!is_plain_name(name)) {
        return std::nullopt;
    }
    return name;
}

std::optional<Installation> locate_installation(const fs::path& executable_folder) {
    // A path with a trailing slash has no filename, so it is refused here instead of being
    // compared as an empty name.
    if (!executable_folder.is_absolute() || !executable_folder.has_filename() ||
        !executable_folder.has_parent_path()) {
        return std::nullopt;
    }
    auto parent =
        support::open_directory(executable_folder.parent_path(), support::FollowLinks::No);
    if (!parent) {
        return std::nullopt;
    }
    auto linked = linked_release(parent->get());
    if (!linked || *linked != executable_folder.filename().string()) {
        return std::nullopt;
    }
    return Installation{executable_folder.parent_path() / kInstallLinkName, *linked};
}

bool is_our_release(int folder_fd) {
    auto listed = listed_entries(folder_fd);
    if (!listed || !listed->contains(std::string(kProductName))) {
        return false;
    }
    std::set<std::string> found;
    // Folders are collected as entries too, so a marker that lists "lib/a.so" must also list "lib"
    // or the sets differ.
    if (!collect_entries(folder_fd, "", 0, found) || found.erase(std::string(kMarkerName)) != 1 ||
        found != *listed) {
        return false;
    }
    auto program = support::lstat_at(folder_fd, std::string(kProductName).c_str());
    // The mode comes from lstat, so a symbolic link in the program's place fails the regular file
    // test; 0100 is the owner's execute bit.
    return program && S_ISREG(program->st_mode) && (program->st_mode & 0100) != 0;
}

bool is_intact(const Installation& installation) {
    auto parent = support::open_directory(installation.parent(), support::FollowLinks::No);
    // An empty optional compares unequal to a string, so an unreadable link fails here as well as
    // a link that now names another release.
    if (!parent || linked_release(parent->get()) != installation.release) {
        return false;
    }
    auto release = support::open_subdirectory(parent->get(), installation.release.c_str());
    return release && is_our_release(release->get());
}

}  // namespace kestravon::update
