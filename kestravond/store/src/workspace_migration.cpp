// Forward migration of records read from old files. Version 2 and older records could map a
// "code_context" folder; such folders are not synchronised any more, so each becomes a linked
// "local_directory" source plus one "git_repository" source per Git clone found in it or
// directly under it. Looking for clones reads the disk but never fails the migration: anything
// unreadable is simply passed over.
#include "kestravon/store/workspace_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "kestravon/domain/utf8.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"
#include "text_rules.h"

namespace kestravon::store {
namespace {

constexpr std::size_t kMaxGitConfigBytes = 131072;
constexpr std::size_t kMaxSlugCharacters = 52;
constexpr int kMaxIdSuffix = 64;
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kIdHashDigits = 8;

constexpr std::string_view kCodeFolderFallbackName = "代码目录";
constexpr std::string_view kCodeFolderRole = "工程工作区与本地项目导航";
constexpr std::string_view kGitFallbackName = "Git 仓库";
constexpr std::string_view kGitRole = "工程实现与开发文档";

// The last component of a path as a file name ("." components and trailing separators do not
// count), or nothing for the root, a ".." ending, or a name that is not UTF-8.
std::optional<std::string> last_component_name(const std::filesystem::path& p) {
    std::string_view text = p.native();
    std::string_view last;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto slash = text.find('/', start);
        std::string_view segment = text.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!segment.empty() && segment != ".") {
            last = segment;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    if (last.empty() || last == ".." || !domain::utf8::is_valid(last)) {
        return std::nullopt;
    }
    return std::string(last);
}

// `text` cut to at most `max_bytes` without splitting a UTF-8 sequence.
std::string_view cut_at_character(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// FNV-1a over the bytes, as 8 hexadecimal digits: stable across runs and machines.
std::string short_hash(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(kIdHashDigits, '0');
    for (std::size_t i = kIdHashDigits; i-- > 0;) {
        out[i] = digits[hash & 0xf];
        hash >>= 4;
    }
    return out;
}

// An identifier within the length rule. An over-long one keeps its beginning and ends in a
// hash of the whole, so two long identifiers that begin alike stay apart.
std::string fit_id(std::string_view wanted) {
    if (wanted.size() <= kMaxIdBytes) {
        return std::string(wanted);
    }
    return std::string(cut_at_character(wanted, kMaxIdBytes - 1 - kIdHashDigits)) + "-" +
           short_hash(wanted);
}

// The name of a source derived from a folder: its last component, cut to the name rule's
// length; the fallback when there is none or what remains breaks the rule (a control
// character, only white space).
std::string derived_name(const std::filesystem::path& folder, std::string_view fallback) {
    auto last = last_component_name(folder);
    if (!last) {
        return std::string(fallback);
    }
    std::string_view name = cut_at_character(*last, detail::kMaxSourceNameBytes);
    auto trimmed = detail::trim_white_space(name);
    if (!detail::free_of_controls(name) || !trimmed || trimmed->empty()) {
        return std::string(fallback);
    }
    return std::string(name);
}

bool id_taken(std::string_view id, const std::vector<LinkedSource>& sources) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const LinkedSource& s) { return s.id == id; });
}

bool url_taken(std::string_view url, const std::vector<LinkedSource>& sources) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const LinkedSource& s) { return s.url && *s.url == url; });
}

std::string slug_of(std::string_view name) {
    std::string out;
    for (char raw : name) {
        const char c = support::ascii_lower(raw);
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        char next = keep ? c : '-';
        if (next == '-' && !out.empty() && out.back() == '-') {
            continue;  // runs of '-' collapse to one
        }
        out.push_back(next);
    }
    while (!out.empty() && out.front() == '-') {
        out.erase(out.begin());
    }
    while (!out.empty() && out.back() == '-') {
        out.pop_back();
    }
    if (out.size() > kMaxSlugCharacters) {
        out.resize(kMaxSlugCharacters);
    }
    if (out.empty()) {
        return "repository";
    }
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (support::ascii_lower(a[i]) != support::ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// The address of the "origin" remote in the text of a Git configuration file.
std::optional<std::string> origin_url(std::string_view text) {
    bool in_origin = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto newline = text.find('\n', start);
        std::string_view line = text.substr(
            start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        start = newline == std::string_view::npos ? text.size() : newline + 1;
        auto trimmed = detail::trim_white_space(line);
        if (!trimmed || trimmed->empty()) {
            continue;
        }
        line = *trimmed;
        if (line.front() == '[') {
            in_origin = equals_ignoring_ascii_case(line, "[remote \"origin\"]");
            continue;
        }
        if (!in_origin || !line.starts_with("url")) {
            continue;
        }
        std::string_view after = line.substr(3);
        auto rest = detail::trim_white_space(after);
        if (!rest || rest->empty() || rest->front() != '=') {
            continue;
        }
        auto value = detail::trim_white_space(rest->substr(1));
        return std::string(value ? *value : std::string_view());
    }
    return std::nullopt;
}

std::string rewrite_remote(std::string address, const std::optional<std::string>& web_host) {
    if (web_host) {
        const std::string short_form = "git@" + *web_host + ":";
        const std::string ssh_form = "ssh://git@" + *web_host + "/";
        const std::string https_form = "https://" + *web_host + "/";
        if (address.starts_with(short_form)) {
            address = https_form + address.substr(short_form.size());
        } else if (address.starts_with(ssh_form)) {
            address = https_form + address.substr(ssh_form.size());
        }
    }
    if (address.size() >= 4 && address.ends_with(".git")) {
        address.resize(address.size() - 4);
    }
    return address;
}

// The code folder itself, then its real sub-directories (not links), sorted by name bytes.
std::vector<std::filesystem::path> candidate_folders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> out{root};
    auto listing = support::DirectoryListing::open(root, support::FollowLinks::Yes);
    if (!listing) {
        return out;
    }
    std::vector<std::string> names;
    for (auto entry = listing->next(); entry && *entry; entry = listing->next()) {
        auto st = support::lstat_at(listing->fd(), (*entry)->c_str());
        if (st && S_ISDIR(st->st_mode)) {
            names.push_back(std::move(**entry));
        }
    }
    std::sort(names.begin(), names.end());
    for (auto& name : names) {
        out.push_back(root / name);
    }
    return out;
}

// The text of F/.git/config when .git is a real directory and config a small regular file.
std::optional<std::string> read_git_config(const std::filesystem::path& folder) {
    auto git_dir = support::open_directory(folder / ".git", support::FollowLinks::No);
    if (!git_dir) {
        return std::nullopt;
    }
    auto text = support::read_regular_file_at(git_dir->get(), "config", kMaxGitConfigBytes);
    if (!text || !domain::utf8::is_valid(*text)) {
        return std::nullopt;
    }
    return std::move(*text);
}

std::optional<std::string> web_host_of(const github_settings::GitHubSettings& settings) {
    auto base = github_settings::parse_base_url(settings.web_base);
    if (!base) {
        return std::nullopt;
    }
    return base->host;
}

// Appends the sources of one code folder to `sources`, keeping at most kMaxLinkedSources in
// all so that the migrated record stays valid however many clones the folder holds.
WorkspaceResult<void> convert_code_folder(const WorkspaceMapping& mapping,
                                          std::vector<LinkedSource>& sources,
                                          const github_settings::GitHubSettings& settings) {
    if (sources.size() >= detail::kMaxLinkedSources) {
        return {};
    }
    LinkedSource folder;
    folder.id = unique_linked_source_id("linked-" + mapping.id, sources);
    folder.kind = LinkedSourceKind::LocalDirectory;
    folder.name = derived_name(mapping.local_root, kCodeFolderFallbackName);
    folder.local_root = mapping.local_root;
    folder.role = std::string(kCodeFolderRole);
    KESTRAVON_TRY(folder.validate(settings));
    sources.push_back(std::move(folder));

    const auto web_host = web_host_of(settings);
    std::vector<LinkedSource> clones;
    for (const auto& candidate : candidate_folders(mapping.local_root)) {
        if (sources.size() + clones.size() >= detail::kMaxLinkedSources) {
            break;
        }
        auto config_text = read_git_config(candidate);
        if (!config_text) {
            continue;
        }
        auto address = origin_url(*config_text);
        if (!address) {
            continue;
        }
        std::string url = rewrite_remote(std::move(*address), web_host);
        if (!valid_portable_url(url, settings.loopback_host) || url_taken(url, sources) ||
            url_taken(url, clones)) {
            continue;
        }
        LinkedSource clone;
        clone.name = derived_name(candidate, kGitFallbackName);
        clone.id = unique_linked_source_id(
            unique_linked_source_id("git-" + slug_of(clone.name), sources), clones);
        clone.kind = LinkedSourceKind::GitRepository;
        clone.url = std::move(url);
        clone.local_root = candidate;
        clone.role = std::string(kGitRole);
        if (clone.validate(settings)) {
            clones.push_back(std::move(clone));
        }
    }
    for (auto& clone : clones) {
        sources.push_back(std::move(clone));
    }
    return {};
}

}  // namespace

std::string unique_linked_source_id(std::string_view wanted,
                                    const std::vector<LinkedSource>& sources) {
    const std::string base = fit_id(wanted);
    if (!id_taken(base, sources)) {
        return base;
    }
    for (int suffix = 2; suffix <= kMaxIdSuffix; ++suffix) {
        std::string tail = "-" + std::to_string(suffix);
        std::string candidate =
            std::string(cut_at_character(base, kMaxIdBytes - tail.size())) + tail;
        if (!id_taken(candidate, sources)) {
            return candidate;
        }
    }
    return "linked-source-" + std::to_string(sources.size() + 1);
}

WorkspaceResult<WorkspaceConfig> WorkspaceConfig::migrate(
    WorkspaceConfig config, const github_settings::GitHubSettings& settings) {
    if (config.version == 1) {
        if (config.mappings.empty()) {
            WorkspaceMapping files;
            files.id = "shared-files";
            files.kind = WorkspaceMappingKind::SharedFiles;
            files.local_root = config.local_root;
            KESTRAVON_TRY(files.validate());
            config.mappings.push_back(std::move(files));
        }
        config.version = 2;
    }
    if (config.version == 2) {
        std::vector<LinkedSource> sources = std::move(config.linked_sources);
        std::vector<WorkspaceMapping> kept;
        for (auto& mapping : config.mappings) {
            if (mapping.kind != WorkspaceMappingKind::CodeContext) {
                kept.push_back(std::move(mapping));
                continue;
            }
            KESTRAVON_TRY(convert_code_folder(mapping, sources, settings));
        }
        config.version = 3;
        config.mappings = std::move(kept);
        config.linked_sources = std::move(sources);
        if (config.mappings.empty()) {
            return std::unexpected(WorkspaceConfigError::invalid());
        }
        config.local_root = config.mappings.front().local_root;
    }
    if (config.version == 3) {
        config.sync_mode = WorkspaceSyncMode::LocalDirectories;
        config.version = 4;
    }
    KESTRAVON_TRY(config.validate(settings));
    return config;
}

}  // namespace kestravon::store
