/*
 * Resolves what the project view points at, a repository path, a recorded issue or a status label,
 * and hands it to the opener, the revealer or the tray. For a local copy the path is first matched
 * to a mapping as text, then checked as text, and only then resolved on disk, where the result
 * must still lie below the mapped folder. The issue file takes a shorter way: its path is copied
 * out of the locked sync snapshot and checked on disk after the lock is gone. A refusal by the
 * desktop becomes a code of the command's own group.
 */
#include "kestravon/project_commands/opening.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "kestravon/domain/utf8.h"
#include "kestravon/github_cloud/browser.h"
#include "kestravon/platform/launch_check.h"
#include "kestravon/project_commands/command_codes.h"

namespace kestravon::project_commands {
namespace {

namespace fs = std::filesystem;
using command_result::CommandResult;
using command_result::ListedCode;

// These codes are answered from more than one place; a code used once is spelled at its return.
constexpr ListedCode<kOpenLocalCloudFileCodes> kPathInvalid = "cloud_path_invalid";
constexpr ListedCode<kOpenLocalCloudFileCodes> kLocalOpenFailed = "cloud_local_file_open_failed";
constexpr ListedCode<kRevealIssueFileCodes> kIssueFileUnavailable = "sync_issue_file_unavailable";

// The part of `path` inside the mapping's repository folder, or nothing when the mapping does
// not hold the path.
std::optional<std::string_view> rest_under(std::string_view prefix, std::string_view path) {
    if (prefix.empty()) {
        return path;
    }
    // The size test comes first so that path[prefix.size()] is in range. With prefix "docs",
    // "docs/a.md" gives "a.md", while "docs2/a.md" fails on the character after the prefix.
    // "docs/" gives an empty rest, which plain_relative refuses.
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
        return path.substr(prefix.size() + 1);
    }
    return std::nullopt;
}

// Only plain names: no leading "/", no leading "." component and no ".." anywhere; repeated
// "/" and inner "." components are the platform's to ignore.
bool plain_relative(std::string_view rest) {
    if (rest.empty() || rest.front() == '/') {
        return false;
    }
    bool first = true;
    std::size_t start = 0;
    while (start <= rest.size()) {
        // With no further "/", find gives npos and end becomes the size, so start passes the size
        // and the loop ends. Whole components are compared: "a/.." is refused at its second
        // component, "a..b" passes.
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        const std::string_view component = rest.substr(start, end - start);
        if (component == ".." || (first && component == ".")) {
            return false;
        }
        first = false;
        start = end + 1;
    }
    return true;
}

// Compares component by component, so /x/Files2/a is not taken to be inside /x/Files, as a plain
// string prefix would have it. The root itself does not count as inside. Both paths must already
// be canonical.
bool inside(const fs::path& root, const fs::path& file) {
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f) {
        if (f == file.end() || *r != *f) {
            return false;
        }
    }
    return f != file.end();
}

}  // namespace

CommandResult open_cloud_file(const setup::SetupRuntime& runtime, platform::Opener& opener,
                              std::optional<std::string_view> workspace_id, std::string_view path,
                              std::string_view revision) {
    auto config = setup::load_configured_workspace(runtime, workspace_id);
    if (!config) {
        return command_result::failure(config.error());
    }
    auto url = github_cloud::GitHubCloudBrowser::html_url(
        runtime.settings(), config->repository_full_name, path, revision);
    if (!url) {
        return command_result::failure(url.error());
    }
    if (!opener.open_url(*url)) {
        return command_result::failure<kOpenCloudFileCodes>("cloud_file_open_failed");
    }
    return support::json::Value();
}

CommandResult open_local_cloud_file(const setup::SetupRuntime& runtime, platform::Opener& opener,
                                    platform::Revealer& revealer,
                                    std::optional<std::string_view> workspace_id,
                                    std::string_view path) {
    auto config = setup::load_configured_workspace(runtime, workspace_id);
    if (!config) {
        return command_result::failure(config.error());
    }
    const store::WorkspaceMapping* mapping = nullptr;
    std::string_view rest;
    // The first match is final: if the copy is missing there, later mappings are not tried.
    for (const store::WorkspaceMapping& candidate : config->mappings) {
        if (auto found = rest_under(candidate.remote_prefix, path)) {
            mapping = &candidate;
            rest = *found;
            break;
        }
    }
    if (mapping == nullptr) {
        return support::json::Value(false);
    }
    // This must precede the join below: appending an absolute path with fs::path's "/" discards
    // the left side, so a rest of "/etc/x" would replace local_root.
    if (!plain_relative(rest)) {
        return command_result::failure(kPathInvalid);
    }

    std::error_code error;
    // The root is resolved too, because a mapped folder reached through a link would otherwise not
    // match the resolved file in inside(). Its failure has a code of its own, so a missing folder
    // is not mistaken for a missing copy.
    const fs::path root = fs::canonical(mapping->local_root, error);
    if (error) {
        return command_result::failure<kOpenLocalCloudFileCodes>("configured_mapping_unavailable");
    }
    const fs::path file = fs::canonical(mapping->local_root / fs::path(std::string(rest)), error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) {
            return support::json::Value(false);
        }
        return command_result::failure(kLocalOpenFailed);
    }
    // A link inside the mapped folder that leads elsewhere is caught here, since file is already
    // the link's target. Directories are refused as well.
    if (!inside(root, file) || !fs::is_regular_file(file, error)) {
        return command_result::failure(kPathInvalid);
    }

    // The resolved file is judged, not the name of a link to it, and the same resolved path is
    // then handed over.
    if (platform::may_run_as_program(file)) {
        if (!revealer.reveal(file)) {
            return command_result::failure(kLocalOpenFailed);
        }
        return support::json::Value(true);
    }
    if (!opener.open_path(file)) {
        return command_result::failure(kLocalOpenFailed);
    }
    return support::json::Value(true);
}

CommandResult reveal_sync_issue_file(sync::SyncEnablement& enablement, platform::Revealer& revealer,
                                     std::string_view workspace_id) {
    fs::path local_path;
    {
        auto snapshot = enablement.snapshot.lock();
        if (!snapshot) {
            return command_result::failure<kRevealIssueFileCodes>("sync_unavailable");
        }
        const auto entry = (*snapshot)->projects.find(workspace_id);
        if (entry == (*snapshot)->projects.end() || !entry->second.issue ||
            !entry->second.issue->local_path) {
            return command_result::failure(kIssueFileUnavailable);
        }
        // Copied out because entry points into the snapshot and must not be used once the lock is
        // released.
        local_path = *entry->second.issue->local_path;
    }
    struct stat st {};
    // lstat does not follow links, so an issue path that is now a link, a directory or gone is
    // answered as unavailable.
    if (::lstat(local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return command_result::failure(kIssueFileUnavailable);
    }
    if (!revealer.reveal(local_path)) {
        return command_result::failure<kRevealIssueFileCodes>("sync_issue_file_open_failed");
    }
    return support::json::Value();
}

CommandResult set_tray_status(platform::Tray& tray, std::string_view label) {
    // The limit counts code points of the label alone, not bytes: 300 Chinese characters are cut
    // to 256, and the text with its prefix has at most 266.
    const std::string text =
        std::string("Kestravon：") +
        std::string(domain::utf8::leading_code_points(label, kMaxTrayLabelCharacters));
    if (!tray.set_text(kTrayIconId, text)) {
        return command_result::failure<kTrayCodes>("tray_unavailable");
    }
    return support::json::Value();
}

}  // namespace kestravon::project_commands
