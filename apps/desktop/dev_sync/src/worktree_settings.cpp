#include "kestravon/dev_sync/worktree_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestravon/dev_sync/git_config_file.h"
#include "kestravon/dev_sync/worktree_git_files.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::dev_sync {
namespace {

struct LocalConfig {
    ConfigEntries entries;
    bool plain_file = false;  // read from a file in the plain form
};

// Each key of the local configuration with its values, keys as Git prints them (section and
// name in lower case).
SyncExpected<LocalConfig> local_config(const GitRunner& runner,
                                       const std::filesystem::path& worktree) {
    if (auto plain = plain_config_file(worktree)) {
        return LocalConfig{std::move(*plain), true};
    }
    KESTRAVON_TRY(out,
                  runner.run_with_input(git_args(worktree, {"config", "--local", "--list", "-z"}),
                                        std::nullopt, git_time_limit));
    LocalConfig config;
    if (out->status != 0 || out->truncated) {
        return config;  // read as empty: every setting is written, as without this read
    }
    std::string_view rest = out->stdout_bytes;
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string_view entry = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
        auto lf = entry.find('\n');
        std::string key(entry.substr(0, lf));
        std::string value =
            lf == std::string_view::npos ? std::string() : std::string(entry.substr(lf + 1));
        config.entries[key].push_back(std::move(value));
    }
    return config;
}

// One setting: where Git's own write stores it, and the command that writes it otherwise.
struct WorktreeSetting {
    std::string section;  // as Git lists it: "core", "filter.lfs"
    std::string name;     // as Git writes it: "precomposeUnicode"
    std::string value;
    std::vector<std::string> args;

    [[nodiscard]] std::string key() const { return section + "." + support::ascii_lower(name); }
    // The header Git writes for a section it creates.
    [[nodiscard]] std::string header() const {
        const auto dot = section.find('.');
        if (dot == std::string::npos) {
            return "[" + section + "]";
        }
        return "[" + section.substr(0, dot) + " \"" + section.substr(dot + 1) + "\"]";
    }
};

enum class ConfigScope { Default, Local };

WorktreeSetting worktree_setting(const std::filesystem::path& worktree, std::string section,
                                 std::string name, std::string value, ConfigScope scope) {
    const std::string key = section + "." + name;
    std::vector<std::string> args = scope == ConfigScope::Local
                                        ? git_args(worktree, {"config", "--local", key, value})
                                        : git_args(worktree, {"config", key, value});
    return {std::move(section), std::move(name), std::move(value), std::move(args)};
}

bool holds_exactly(const ConfigEntries& entries, const WorktreeSetting& setting) {
    auto found = entries.find(setting.key());
    return found != entries.end() && found->second.size() == 1 &&
           found->second.front() == setting.value;
}

bool config_control_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// Whether Git writes `value` as it stands, without quotes or escapes, and reads it back the same.
bool plain_config_value(std::string_view value) {
    return !value.empty() && value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
           value.back() != '\t' && value.find_first_of("\"\\;#") == std::string_view::npos &&
           std::none_of(value.begin(), value.end(), config_control_byte);
}

// `text` with `setting` added where Git's own write adds a key it does not find: after the last
// line of its section's last occurrence, else in a new section at the end.
std::string with_setting(std::string_view text, const PlainConfig& parsed,
                         const WorktreeSetting& setting) {
    const auto end = parsed.section_ends.find(setting.section);
    const bool new_section = end == parsed.section_ends.end();
    const std::size_t at = new_section ? text.size() : end->second;
    std::string out(text.substr(0, at));
    if (!out.empty() && out.back() != '\n') {
        out += '\n';
    }
    if (new_section) {
        out += setting.header() + "\n";
    }
    out += "\t" + setting.name + " = " + setting.value + "\n";
    out += text.substr(at);
    return out;
}

// The origin remote as "git remote add origin <url>" writes it.
std::vector<WorktreeSetting> origin_settings(const std::filesystem::path& worktree,
                                             std::string_view url) {
    std::vector<WorktreeSetting> settings;
    settings.push_back(
        worktree_setting(worktree, "remote.origin", "url", std::string(url), ConfigScope::Local));
    settings.push_back(worktree_setting(worktree, "remote.origin", "fetch",
                                        "+refs/heads/*:refs/remotes/origin/*", ConfigScope::Local));
    return settings;
}

// Any key of the origin remote, which "git remote add" then refuses to add again.
bool names_origin(const ConfigEntries& entries) {
    const auto after = entries.lower_bound("remote.origin.");
    return after != entries.end() && after->first.starts_with("remote.origin.");
}

// How far one write of the configuration file came.
struct PlainProgress {
    std::size_t settings = 0;  // of the front of the pending settings: added or in place
    bool origin = false;       // the origin remote added
};

// Adds the front of the `pending` settings that the file can take, up to the first it cannot,
// and `origin` when it took them all and names no origin remote, in one write of the
// configuration file under Git's own lock: "config.lock" created exclusively beside it (a Git
// writer at the same time fails instead of being lost; one holding it leaves everything to Git's
// commands, which answer as they always did), the file's mode kept, the content flushed and
// renamed over the file. The file is read again under the lock, so what another writer finished
// before is kept. A setting that holds another value, a value Git would quote or escape, or a
// file in another form is left to Git's commands.
SyncExpected<PlainProgress> write_plain_settings(const std::filesystem::path& worktree,
                                                 std::span<const WorktreeSetting* const> pending,
                                                 const std::vector<WorktreeSetting>& origin) {
    if (pending.empty() && origin.empty()) {
        return PlainProgress{};
    }
    auto git = support::open_directory(worktree / ".git", support::FollowLinks::Yes);
    if (!git) {
        return PlainProgress{};
    }
    constexpr const char* lock_name = "config.lock";
    support::UniqueFd fd(::openat(git->get(), lock_name,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return PlainProgress{};
    }
    // Ours from here: removed on every way out but the rename.
    support::TemporaryFile lock(git->get(), lock_name, std::move(fd), support::FileOps::system());
    struct stat st {};
    if (::fstatat(git->get(), "config", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return PlainProgress{};
    }
    auto text = support::read_regular_file_at(git->get(), "config", config_file_limit);
    if (!text) {
        return PlainProgress{};
    }
    auto parsed = parse_plain_config(*text);
    if (!parsed) {
        return PlainProgress{};
    }
    PlainProgress progress;
    std::string updated = *text;
    auto add = [&](const WorktreeSetting& setting) {
        updated = with_setting(updated, *parsed, setting);
        parsed = parse_plain_config(updated);  // plain still: what Git's next write would read
    };
    for (const WorktreeSetting* setting : pending) {
        if (!holds_exactly(parsed->entries, *setting)) {
            if (parsed->entries.contains(setting->key()) || !plain_config_value(setting->value)) {
                break;
            }
            add(*setting);
        }
        ++progress.settings;
    }
    if (progress.settings == pending.size() && !origin.empty() && !names_origin(parsed->entries) &&
        std::all_of(origin.begin(), origin.end(), [](const WorktreeSetting& setting) {
            return plain_config_value(setting.value);
        })) {
        for (const WorktreeSetting& setting : origin) {
            add(setting);
        }
        progress.origin = true;
    }
    if (updated == *text) {
        return progress;
    }
    if (::fchmod(lock.fd(), st.st_mode & 07777) != 0) {
        return fail(own_write_failure(errno));
    }
    if (auto written = support::write_all(lock.fd(), updated); !written) {
        return fail(own_write_failure(written.error().errno_value));
    }
    if (auto flushed = support::FileOps::system().flush(lock.fd()); !flushed) {
        return fail(own_write_failure(flushed.error().errno_value));
    }
    lock.close();
    if (auto renamed =
            support::FileOps::system().rename_at(git->get(), lock_name, git->get(), "config");
        !renamed) {
        return fail(own_write_failure(renamed.error().errno_value));
    }
    lock.release();
    return progress;
}

SyncExpected<void> configure_settings(const GitRunner& runner,
                                      const std::filesystem::path& worktree, std::string_view login,
                                      std::string_view noreply_mail_domain,
                                      std::optional<std::string_view> remote_url) {
    using S = ConfigScope;
    std::vector<WorktreeSetting> settings;
    settings.push_back(worktree_setting(worktree, "user", "name",
                                        fmt::format("Kestravon (@{})", login), S::Default));
    settings.push_back(worktree_setting(
        worktree, "user", "email", fmt::format("{}@{}", login, noreply_mail_domain), S::Default));
    settings.push_back(worktree_setting(worktree, "core", "autocrlf", "false", S::Default));
    settings.push_back(worktree_setting(worktree, "core", "precomposeUnicode", "true", S::Default));
    if (runner.git_lfs()) {
        settings.push_back(
            worktree_setting(worktree, "filter.lfs", "clean", "git-lfs clean -- %f", S::Local));
        settings.push_back(worktree_setting(worktree, "filter.lfs", "smudge",
                                            "git-lfs smudge --skip -- %f", S::Local));
        settings.push_back(worktree_setting(worktree, "filter.lfs", "process",
                                            "git-lfs filter-process --skip", S::Local));
        settings.push_back(worktree_setting(worktree, "filter.lfs", "required", "true", S::Local));
    }
    // Read once; a setting that already holds exactly its value is not written again, since
    // writing it would leave the same file.
    KESTRAVON_TRY(current, local_config(runner, worktree));
    std::vector<const WorktreeSetting*> missing;
    for (const WorktreeSetting& setting : settings) {
        if (!holds_exactly(current->entries, setting)) {
            missing.push_back(&setting);
        }
    }
    std::vector<WorktreeSetting> origin;
    if (remote_url && !names_origin(current->entries)) {
        origin = origin_settings(worktree, *remote_url);
    }
    bool origin_added = false;
    std::size_t next = 0;
    // Only what the file does not hold goes into a write; a value in place of another is Git's
    // to replace.
    const bool addable =
        !origin.empty() ||
        std::any_of(missing.begin(), missing.end(), [&](const WorktreeSetting* setting) {
            return !current->entries.contains(setting->key());
        });
    if (current->plain_file && addable) {
        for (;;) {
            KESTRAVON_TRY(progress,
                          write_plain_settings(worktree, std::span(missing).subspan(next), origin));
            next += progress->settings;
            origin_added = origin_added || progress->origin;
            if (next == missing.size()) {
                break;
            }
            // The first setting the file cannot take is Git's to write, and a failure stops
            // here, before any later setting is written: as with one command per setting.
            KESTRAVON_TRY(runner.success(missing[next]->args));
            ++next;
        }
    }
    for (; next < missing.size(); ++next) {
        KESTRAVON_TRY(runner.success(missing[next]->args));
    }
    if (remote_url && !origin_added) {
        KESTRAVON_TRY(runner.success(git_args(worktree, {"remote", "add", "origin", *remote_url})));
    }
    return write_worktree_attributes(worktree / ".git");
}

}  // namespace

SyncExpected<void> configure_worktree(const GitRunner& runner,
                                      const std::filesystem::path& worktree, std::string_view login,
                                      std::string_view noreply_mail_domain) {
    return configure_settings(runner, worktree, login, noreply_mail_domain, std::nullopt);
}

SyncExpected<void> configure_new_worktree(const GitRunner& runner,
                                          const std::filesystem::path& worktree,
                                          std::string_view login,
                                          std::string_view noreply_mail_domain,
                                          std::string_view remote_url) {
    return configure_settings(runner, worktree, login, noreply_mail_domain, remote_url);
}

SyncExpected<std::string> origin_url(const GitRunner& runner,
                                     const std::filesystem::path& worktree) {
    if (auto entries = plain_config_file(worktree)) {
        // A rewrite or an include would change Git's answer. The configuration check before
        // refuses both; this reading does not count on having come after it.
        const bool rewritten = std::any_of(entries->begin(), entries->end(), [](const auto& entry) {
            return entry.first.starts_with("url.") || entry.first.starts_with("include.") ||
                   entry.first.starts_with("includeif.");
        });
        const auto url = entries->find("remote.origin.url");
        if (!rewritten && url != entries->end() && url->second.size() == 1) {
            const std::string& value = url->second.front();
            // Git reads a blank inside as a space and stops at a NUL byte.
            if (!value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
                    return c == ' ' || config_control_byte(c);
                })) {
                return value;
            }
        }
    }
    KESTRAVON_TRY(out, runner.success(git_args(worktree, {"remote", "get-url", "origin"})));
    return std::move(out->stdout_bytes);
}

}  // namespace kestravon::dev_sync
