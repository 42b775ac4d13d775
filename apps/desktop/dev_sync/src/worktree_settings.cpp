#include "kestravon/dev_sync/worktree_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestravon/dev_sync/worktree_config.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::dev_sync {
namespace {

using ConfigEntries = std::map<std::string, std::vector<std::string>>;

constexpr std::size_t config_file_limit = 65536;

// What Git strips around a name or value: ASCII blanks only.
std::string_view config_trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// A configuration text in the plain form Git writes for these settings ("[section]" or
// "[section \"sub\"]" headers, "key = value" lines whose value needs no quoting or escape).
struct PlainConfig {
    ConfigEntries entries;  // keys as Git lists them
    // Where Git's own write adds a key the section does not hold yet, per section as keyed in
    // `entries`: just past the last line, header or key, of the section's last occurrence.
    std::map<std::string, std::size_t> section_ends;
};

// Nothing for any other form, which Git reads instead.
std::optional<PlainConfig> parse_plain_config(std::string_view text) {
    PlainConfig parsed;
    std::optional<std::string> section;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto lf = text.find('\n', offset);
        const std::size_t line_end = lf == std::string_view::npos ? text.size() : lf + 1;
        std::string_view line = config_trimmed(
            text.substr(offset, (lf == std::string_view::npos ? line_end : lf) - offset));
        offset = line_end;
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') {
                return std::nullopt;
            }
            std::string_view inside = line.substr(1, line.size() - 2);
            const auto space = inside.find(' ');
            std::string_view name = inside.substr(0, space);
            if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
                                    std::string_view::npos) {
                return std::nullopt;
            }
            section = support::ascii_lower(name);
            if (space != std::string_view::npos) {
                std::string_view sub = inside.substr(space + 1);
                if (sub.size() < 2 || sub.front() != '"' || sub.back() != '"' ||
                    sub.substr(1, sub.size() - 2).find_first_of("\"\\") != std::string_view::npos) {
                    return std::nullopt;
                }
                *section += "." + std::string(sub.substr(1, sub.size() - 2));
            }
            parsed.section_ends[*section] = line_end;
            continue;
        }
        const auto eq = line.find('=');
        if (!section || eq == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view key = config_trimmed(line.substr(0, eq));
        std::string_view value = config_trimmed(line.substr(eq + 1));
        if (key.empty() ||
            key.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
                std::string_view::npos ||
            value.find_first_of("\"\\;#") != std::string_view::npos) {
            return std::nullopt;
        }
        parsed.entries[*section + "." + support::ascii_lower(key)].emplace_back(value);
        parsed.section_ends[*section] = line_end;
    }
    return parsed;
}

// The local configuration read from its file, when the file is in the plain form.
std::optional<ConfigEntries> plain_config_file(const std::filesystem::path& worktree) {
    auto text = support::read_regular_file(worktree / ".git" / "config", config_file_limit);
    if (!text) {
        return std::nullopt;
    }
    auto parsed = parse_plain_config(*text);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(parsed->entries);
}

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

// What is left to Git's own commands.
struct LeftToGit {
    std::vector<const WorktreeSetting*> settings;
    bool origin = false;
};

// Adds the `missing` settings the file does not hold, and `origin` when the file names no origin
// remote, in one write of the configuration file under Git's own lock: "config.lock" created
// exclusively beside it (a Git writer at the same time fails instead of being lost; one holding
// it leaves everything to Git's commands, which answer as they always did), the file's mode
// kept, the content flushed and renamed over the file. The file is read again under the lock,
// so what another writer finished before is kept. A setting that holds another value, a value
// Git would quote or escape, or a file in another form is left to Git's commands.
SyncExpected<LeftToGit> write_plain_settings(const std::filesystem::path& worktree,
                                             const std::vector<const WorktreeSetting*>& missing,
                                             const std::vector<WorktreeSetting>& origin) {
    const LeftToGit all{missing, !origin.empty()};
    auto git = support::open_directory(worktree / ".git", support::FollowLinks::Yes);
    if (!git) {
        return all;
    }
    constexpr const char* lock_name = "config.lock";
    support::UniqueFd fd(::openat(git->get(), lock_name,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return all;
    }
    // Ours from here: removed on every way out but the rename.
    support::TemporaryFile lock(git->get(), lock_name, std::move(fd), support::FileOps::system());
    struct stat st {};
    if (::fstatat(git->get(), "config", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return all;
    }
    auto text = support::read_regular_file_at(git->get(), "config", config_file_limit);
    if (!text) {
        return all;
    }
    auto parsed = parse_plain_config(*text);
    if (!parsed) {
        return all;
    }
    LeftToGit left;
    std::string updated = *text;
    auto add = [&](const WorktreeSetting& setting) {
        updated = with_setting(updated, *parsed, setting);
        parsed = parse_plain_config(updated);  // plain still: what Git's next write would read
    };
    for (const WorktreeSetting* setting : missing) {
        if (holds_exactly(parsed->entries, *setting)) {
            continue;
        }
        if (parsed->entries.contains(setting->key()) || !plain_config_value(setting->value)) {
            left.settings.push_back(setting);
            continue;
        }
        add(*setting);
    }
    if (!origin.empty()) {
        if (names_origin(parsed->entries) ||
            !std::all_of(origin.begin(), origin.end(), [](const WorktreeSetting& setting) {
                return plain_config_value(setting.value);
            })) {
            left.origin = true;
        } else {
            for (const WorktreeSetting& setting : origin) {
                add(setting);
            }
        }
    }
    if (updated == *text) {
        return left;
    }
    if (::fchmod(lock.fd(), st.st_mode & 07777) != 0) {
        return fail(own_write_failure(errno));
    }
    if (auto written = support::write_all(lock.fd(), updated); !written) {
        return fail(own_write_failure(written.error().errno_value));
    }
    if (int e = support::FileOps::system().flush(lock.fd()); e != 0) {
        return fail(own_write_failure(e));
    }
    lock.close();
    if (int e = support::FileOps::system().rename_at(git->get(), lock_name, git->get(), "config");
        e != 0) {
        return fail(own_write_failure(e));
    }
    lock.release();
    return left;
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
    LeftToGit left;
    for (const WorktreeSetting& setting : settings) {
        if (!holds_exactly(current->entries, setting)) {
            left.settings.push_back(&setting);
        }
    }
    left.origin = remote_url.has_value();
    std::vector<WorktreeSetting> origin;
    if (remote_url && !names_origin(current->entries)) {
        origin = origin_settings(worktree, *remote_url);
    }
    // Only what the file does not hold goes into the one write; a value in place of another is
    // Git's to replace.
    const bool addable =
        !origin.empty() || std::any_of(left.settings.begin(), left.settings.end(),
                                       [&](const WorktreeSetting* setting) {
                                           return !current->entries.contains(setting->key());
                                       });
    if (current->plain_file && addable) {
        KESTRAVON_TRY(rest, write_plain_settings(worktree, left.settings, origin));
        left.settings = std::move(rest->settings);
        left.origin = remote_url && (origin.empty() || rest->origin);
    }
    for (const WorktreeSetting* setting : left.settings) {
        KESTRAVON_TRY(runner.success(setting->args));
    }
    if (left.origin) {
        auto added = runner.success(git_args(worktree, {"remote", "add", "origin", *remote_url}));
        if (!added) {
            return std::unexpected(added.error());
        }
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
