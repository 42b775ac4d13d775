// Recording stand-ins for the desktop facilities: what the code under test asked for is kept
// in order, and the folder picker answers from a queue.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/platform/facilities.h"
#include "kestravon/platform/network_shares.h"

namespace kestravon::testing {

// Every write succeeds and is kept, so the last entry is what a real clipboard would hold.
class FakeClipboard final : public platform::Clipboard {
  public:
    platform::PlatformResult<> write_text(std::string_view text) override {
        // The view is copied into a string, because the caller's buffer may be gone when the test
        // looks.
        texts.emplace_back(text);
        return {};
    }
    std::vector<std::string> texts;
};

// Addresses and paths go to separate lists, so the order between an open_url and an open_path call
// cannot be read back.
class FakeOpener final : public platform::Opener {
  public:
    platform::PlatformResult<> open_url(std::string_view url) override {
        urls.emplace_back(url);
        return answer();
    }
    platform::PlatformResult<> open_path(const std::filesystem::path& path) override {
        paths.push_back(path);
        return answer();
    }
    std::vector<std::string> urls;
    std::vector<std::filesystem::path> paths;
    bool fail = false;  // every call is recorded, then refused

  private:
    // Called after the request has been recorded, so a test that sets fail can still check what
    // was asked for.
    [[nodiscard]] platform::PlatformResult<> answer() const {
        if (fail) {
            return std::unexpected(
                platform::PlatformError{platform::PlatformErrorKind::OpenFailed, "refused"});
        }
        return {};
    }
};

// Succeeds for any path, whether or not it exists.
class FakeRevealer final : public platform::Revealer {
  public:
    platform::PlatformResult<> reveal(const std::filesystem::path& path) override {
        paths.push_back(path);
        return {};
    }
    std::vector<std::filesystem::path> paths;
};

// Returns normally instead of replacing the process, so the code after a restart request goes on
// running in the test.
class FakeRestarter final : public platform::Restarter {
  public:
    platform::PlatformResult<> restart(const std::filesystem::path& program) override {
        programs.push_back(program);
        return {};
    }
    std::vector<std::filesystem::path> programs;
};

class FakeFolderPicker final : public platform::FolderPicker {
  public:
    platform::PlatformResult<std::optional<std::filesystem::path>> pick_folder(
        std::optional<std::string> title) override {
        // Recorded before the queue is looked at, so the number of titles is the number of calls,
        // cancelled ones included.
        titles.push_back(std::move(title));
        // An empty queue counts as a cancel, not an error.
        if (answers.empty()) {
            return std::optional<std::filesystem::path>();
        }
        std::optional<std::filesystem::path> answer = answers.front();
        // An answer serves one call: with a folder and then nullopt queued, the first pick gives
        // the folder and the second is cancelled, as is any later one.
        answers.pop_front();
        return answer;
    }
    std::deque<std::optional<std::filesystem::path>> answers;  // nullopt: the user cancels
    std::vector<std::optional<std::string>> titles;
};

class FakeTray final : public platform::Tray {
  public:
    platform::PlatformResult<> create(std::string_view id, std::string_view text) override {
        // A refused creation stores nothing, so set_text for a new id fails afterwards too.
        if (fail_create) {
            return std::unexpected(
                platform::PlatformError{platform::PlatformErrorKind::TrayFailed, "refused"});
        }
        // Only the current text of an icon is kept. Creating an id again replaces its text without
        // an error.
        texts[std::string(id)] = std::string(text);
        return {};
    }
    platform::PlatformResult<> set_text(std::string_view id, std::string_view text) override {
        const auto found = texts.find(std::string(id));
        // Text can be set only for an icon that was created, so code that updates too early gets
        // an error.
        if (found == texts.end()) {
            return std::unexpected(
                platform::PlatformError{platform::PlatformErrorKind::TrayFailed, "no such icon"});
        }
        found->second = std::string(text);
        return {};
    }
    bool fail_create = false;
    std::map<std::string, std::string> texts;
};

// A mount table that answers what the test put in it, or fails when told to.
class FakeMountTable final : public platform::MountTable {
  public:
    platform::MountResult<std::vector<platform::MountEntry>> mounts() const override {
        // Counted before the failure check, so failed reads are included. The counter is mutable
        // because mounts is const.
        ++reads;
        if (fail) {
            return std::unexpected(
                platform::MountError{platform::MountErrorKind::TableUnavailable, "refused"});
        }
        return entries;
    }
    std::vector<platform::MountEntry> entries;
    bool fail = false;
    mutable int reads = 0;
};

// Records the addresses it was asked to mount; runs `on_mount` (say, creating the share's
// folder) and then answers `outcome`.
class FakeShareMounter final : public platform::ShareMounter {
  public:
    platform::MountResult<> mount(std::string_view address) override {
        addresses.emplace_back(address);
        // Calling an empty std::function throws, so a test that sets no callback skips this step.
        if (on_mount) {
            on_mount();
        }
        // Read after the callback has run, so a scripted failure can still leave changes on disk,
        // and the callback may itself set the outcome.
        if (outcome) {
            return std::unexpected(platform::MountError{*outcome, "scripted"});
        }
        return {};
    }
    std::vector<std::string> addresses;
    std::function<void()> on_mount;
    std::optional<platform::MountErrorKind> outcome;  // nothing: the mount succeeds
};

}  // namespace kestravon::testing
