// Recording stand-ins for the desktop facilities: what the code under test asked for is kept
// in order, and the folder picker answers from a queue.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestravon/platform/facilities.h"

namespace kestravon::testing {

class FakeClipboard final : public platform::Clipboard {
  public:
    platform::PlatformResult<> write_text(std::string_view text) override {
        texts.emplace_back(text);
        return {};
    }
    std::vector<std::string> texts;
};

class FakeOpener final : public platform::Opener {
  public:
    platform::PlatformResult<> open_url(std::string_view url) override {
        urls.emplace_back(url);
        return {};
    }
    platform::PlatformResult<> open_path(const std::filesystem::path& path) override {
        paths.push_back(path);
        return {};
    }
    std::vector<std::string> urls;
    std::vector<std::filesystem::path> paths;
};

class FakeFolderPicker final : public platform::FolderPicker {
  public:
    platform::PlatformResult<std::optional<std::filesystem::path>> pick_folder(
        std::optional<std::string> title) override {
        titles.push_back(std::move(title));
        if (answers.empty()) {
            return std::optional<std::filesystem::path>();
        }
        std::optional<std::filesystem::path> answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<std::optional<std::filesystem::path>> answers;  // nullopt: the user cancels
    std::vector<std::optional<std::string>> titles;
};

class FakeTray final : public platform::Tray {
  public:
    platform::PlatformResult<> create(std::string_view id, std::string_view text) override {
        if (fail_create) {
            return std::unexpected(
                platform::PlatformError{platform::PlatformErrorKind::TrayFailed, "refused"});
        }
        texts[std::string(id)] = std::string(text);
        return {};
    }
    platform::PlatformResult<> set_text(std::string_view id, std::string_view text) override {
        const auto found = texts.find(std::string(id));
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

}  // namespace kestravon::testing
