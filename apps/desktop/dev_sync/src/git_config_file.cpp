/*
 * Reads a Git config file without starting Git, for the plain part of the syntax where the text
 * has one clear meaning. parse_plain_config() works line by line and returns nothing as soon as it
 * meets something outside that part, such as a comment, a quoted value or a key without "=".
 * Nothing therefore means doubt, not a broken file, and a caller needs another way to its answer.
 */
#include "kestravon/dev_sync/git_config_file.h"

#include "kestravon/support/ascii.h"
#include "kestravon/support/files.h"

namespace kestravon::dev_sync {
namespace {

constexpr std::string_view name_characters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";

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

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A key Git takes: a letter first, then letters, digits and dashes.
bool config_key_name(std::string_view key) {
    return !key.empty() && ascii_letter(key.front()) &&
           key.find_first_not_of(name_characters) == std::string_view::npos;
}

// What Git reads with a meaning beyond its text: it refuses a repository of another format, and
// an extension changes how it reads the repository (or refuses it when it knows none of it).
bool read_by_git_alone(const ConfigEntries& entries) {
    // A missing version is accepted, but one given twice is not, even with equal values.
    const auto version = entries.find("core.repositoryformatversion");
    if (version != entries.end() &&
        (version->second.size() != 1 ||
         (version->second.front() != "0" && version->second.front() != "1"))) {
        return true;
    }
    // Keys are visited in sorted order, so if any key has this prefix, the first one not below it
    // has it too, and one look is enough.
    const auto extension = entries.lower_bound("extensions.");
    return extension != entries.end() && extension->first.starts_with("extensions.");
}

}  // namespace

std::optional<PlainConfig> parse_plain_config(std::string_view text) {
    PlainConfig parsed;
    std::optional<std::string> section;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto lf = text.find('\n', offset);
        // One past the line feed, and recorded in section_ends as the place just after a section's
        // last header or entry. For "[core]\n\tbare = false\n" the end of "core" is first 7, then
        // 21; blank lines after it don't move it.
        const std::size_t line_end = lf == std::string_view::npos ? text.size() : lf + 1;
        std::string_view line = config_trimmed(
            text.substr(offset, (lf == std::string_view::npos ? line_end : lf) - offset));
        offset = line_end;
        if (line.empty()) {
            continue;
        }
        if (line.front() == '[') {
            // Also refuses a lone "[", so the line has at least two characters when the brackets
            // are cut off.
            if (line.back() != ']') {
                return std::nullopt;
            }
            std::string_view inside = line.substr(1, line.size() - 2);
            const auto space = inside.find(' ');
            std::string_view name = inside.substr(0, space);
            if (name.empty() || name.find_first_not_of(name_characters) != std::string_view::npos) {
                return std::nullopt;
            }
            // Only the section name is lower-cased; the quoted part keeps its case, so [Remote
            // "Origin"] becomes "remote.Origin".
            section = support::ascii_lower(name);
            if (space != std::string_view::npos) {
                std::string_view sub = inside.substr(space + 1);
                // The size test keeps a single quote mark from passing as both the opening and the
                // closing one.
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
        // Quotes, backslashes and comment signs make Git read a value as something other than its
        // text, so they count as doubt. An empty value is accepted.
        if (!config_key_name(key) || value.find_first_of("\"\\;#") != std::string_view::npos) {
            return std::nullopt;
        }
        // A repeated key keeps all its values in file order, also when its section is opened a
        // second time.
        parsed.entries[*section + "." + support::ascii_lower(key)].emplace_back(value);
        parsed.section_ends[*section] = line_end;
    }
    if (read_by_git_alone(parsed.entries)) {
        return std::nullopt;
    }
    return parsed;
}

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

}  // namespace kestravon::dev_sync
