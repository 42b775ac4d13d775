// A worktree's local Git configuration file, read by us only where Git would read it the same.
//
// The reader takes the plain form Git itself writes for the engine's settings: "[section]" and
// "[section \"sub\"]" headers, and "key = value" lines whose value needs no quoting or escape.
// Anything else, and anything Git would refuse or read with a meaning of its own (a key that
// does not begin with a letter, a repository format other than 0 or 1, an extension), is no
// plain file: callers then ask Git, so that reading the file and asking Git never answer
// differently.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestravon::dev_sync {

// Each key (section, subsection and name as "git config --list" prints them: the section and the
// name in lower case) with its values in the file's order.
using ConfigEntries = std::map<std::string, std::vector<std::string>>;

// Larger than any configuration the engine writes by far; a larger file is left to Git.
inline constexpr std::size_t config_file_limit = 65536;

struct PlainConfig {
    ConfigEntries entries;
    // Where Git's own write adds a key the section does not hold yet, per section as keyed in
    // `entries`: just past the last line, header or key, of the section's last occurrence.
    std::map<std::string, std::size_t> section_ends;
};

// The text read in the plain form; nothing for any other text, which Git reads instead.
[[nodiscard]] std::optional<PlainConfig> parse_plain_config(std::string_view text);

// The entries of `<worktree>/.git/config`, when it is a regular file of at most
// config_file_limit bytes in the plain form.
[[nodiscard]] std::optional<ConfigEntries> plain_config_file(const std::filesystem::path& worktree);

}  // namespace kestravon::dev_sync
