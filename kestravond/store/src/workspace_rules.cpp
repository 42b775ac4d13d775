// The rules of a record, a mapping and a linked source. Pure checks on values: nothing here
// reads a file or resolves a path.
#include "kestravon/store/workspace_config.h"

#include <set>

#include "kestravon/support/try.h"
#include "text_rules.h"

namespace kestravon::store {
namespace {

constexpr std::size_t kWorkspaceIdBytes = 36;
constexpr std::size_t kMaxLoginBytes = 100;
constexpr std::size_t kMaxRepositorySegmentBytes = 100;
// Counted in characters through detail::character_count, unlike the neighbouring limits, which are
// compared with size() in bytes.
constexpr std::size_t kMaxDisplayNameCharacters = 60;
constexpr std::size_t kMaxMappings = 16;
constexpr std::size_t kMaxRemotePrefixBytes = 240;
constexpr std::size_t kMaxRemoteSegmentBytes = 100;
constexpr std::size_t kMaxReconnectUrlBytes = 512;
constexpr std::size_t kMaxRoleBytes = 240;

// Every broken rule gives this same error, so a caller learns that a record is invalid but not
// which rule refused it.
WorkspaceResult<void> refuse() {
    return std::unexpected(WorkspaceConfigError::invalid());
}

// Looks at the first byte of the text only. The empty test comes first because front() on an empty
// string is undefined.
bool is_absolute(const std::filesystem::path& p) {
    return !p.native().empty() && p.native().front() == '/';
}

// Gives one part more than there are separators and keeps empty parts: "a//b" becomes "a", "",
// "b", and an empty text becomes one empty part. Callers rely on this to notice leading, doubled
// and trailing separators. The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// The components that identify a path: a leading "/" for an absolute path, then every
// segment except empty ones and ".".
std::vector<std::string_view> components(const std::filesystem::path& p) {
    // The views point into the path's own string, so the result is valid only while p lives and is
    // unchanged.
    std::string_view text = p.native();
    std::vector<std::string_view> out;
    if (!text.empty() && text.front() == '/') {
        out.emplace_back("/");
    }
    for (auto segment : split(text, '/')) {
        // "/Users//a/./Docs/" becomes "/", "Users", "a", "Docs". A ".." segment is kept as an
        // ordinary component and not resolved.
        if (!segment.empty() && segment != ".") {
            out.push_back(segment);
        }
    }
    return out;
}

bool valid_repository_segment(std::string_view segment) {
    if (segment.empty() || segment.size() > kMaxRepositorySegmentBytes) {
        return false;
    }
    // "." and ".." would name the owner's parent or the host itself once they reach a remote
    // address or a credential path.
    if (segment == "." || segment == "..") {
        return false;
    }
    for (char c : segment) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool valid_repository_full_name(std::string_view full_name) {
    auto parts = split(full_name, '/');
    // "acme/site" gives two parts, "acme" one and "acme/site/x" three. The count is tested first
    // because the indexing after it needs two parts.
    return parts.size() == 2 && valid_repository_segment(parts[0]) &&
           valid_repository_segment(parts[1]);
}

bool valid_display_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    auto trimmed = detail::trim_white_space(name);
    // Trimming can only shorten the text, so an equal size means there was no white space at
    // either end.
    if (!trimmed || trimmed->size() != name.size()) {
        return false;
    }
    auto count = detail::character_count(name);
    return count && *count <= kMaxDisplayNameCharacters && detail::free_of_controls(name);
}

bool valid_remote_prefix(std::string_view prefix) {
    // An empty prefix is valid for one mapping on its own; WorkspaceConfig::validate refuses it
    // beside a second mapping.
    if (prefix.empty()) {
        return true;
    }
    if (prefix.size() > kMaxRemotePrefixBytes || prefix.front() == '/' || prefix.back() == '/') {
        return false;
    }
    for (auto segment : split(prefix, '/')) {
        if (segment.empty() || segment.size() > kMaxRemoteSegmentBytes) {
            return false;
        }
        for (char c : segment) {
            // Upper case and "." are not accepted, which also rules out the segments "." and "..".
            bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}

bool valid_reconnect_url(std::string_view url) {
    if (url.size() > kMaxReconnectUrlBytes) {
        return false;
    }
    auto trimmed = detail::trim_white_space(url);
    if (!trimmed || trimmed->size() != url.size() || !detail::free_of_controls(url)) {
        return false;
    }
    if (url.find_first_of("#?\\") != std::string_view::npos) {
        return false;
    }
    constexpr std::string_view kScheme = "smb://";
    if (!url.starts_with(kScheme)) {
        return false;
    }
    std::string_view rest = url.substr(kScheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) {
        return false;
    }
    // Only the host part is searched, so user information before the host is refused while an "@"
    // in a share or folder name is accepted.
    if (rest.substr(0, slash).find('@') != std::string_view::npos) {
        return false;
    }
    std::string_view path = rest.substr(slash + 1);
    if (path.empty()) {
        return false;
    }
    for (auto segment : split(path, '/')) {
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
    }
    return true;
}

// Not empty, not white space only, no control character; white space at the ends is allowed.
bool valid_free_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() > max_bytes || !detail::free_of_controls(text)) {
        return false;
    }
    auto trimmed = detail::trim_white_space(text);
    return trimmed && !trimmed->empty();
}

}  // namespace

// Compares the written components, with case, and does not look at the disk: two names for one
// folder through a link count as different.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a) == components(b);
}

// True only for a strict ancestor; equal paths give false. Whole components are compared, so
// "/Users/a/Docs" is above "/Users/a/Docs/Plans" but not above "/Users/a/Docs2". A caller that
// wants either direction must ask twice.
bool path_is_ancestor(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ca = components(a);
    auto cb = components(b);
    if (cb.size() <= ca.size()) {
        return false;
    }
    for (std::size_t i = 0; i < ca.size(); ++i) {
        if (ca[i] != cb[i]) {
            return false;
        }
    }
    return true;
}

// An empty prefix overlaps everything. Otherwise one prefix must equal the other or continue it
// after a "/": "files" overlaps "files/plans" but not "files2". The size comparison in the lambda
// must come first, since it keeps the index within the longer text.
bool remote_prefixes_overlap(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty() || a == b) {
        return true;
    }
    auto extends = [](std::string_view longer, std::string_view shorter) {
        return longer.size() > shorter.size() && longer.starts_with(shorter) &&
               longer[shorter.size()] == '/';
    };
    return extends(a, b) || extends(b, a);
}

WorkspaceResult<void> WorkspaceMapping::validate() const {
    if (!detail::valid_record_id(id) || !is_absolute(local_root) ||
        !valid_remote_prefix(remote_prefix)) {
        return refuse();
    }
    if (reconnect_url && !valid_reconnect_url(*reconnect_url)) {
        return refuse();
    }
    return {};
}

WorkspaceResult<void> LinkedSource::validate(
    const github_settings::GitHubSettings& settings) const {
    if (!detail::valid_record_id(id) || !valid_free_text(name, detail::kMaxSourceNameBytes)) {
        return refuse();
    }
    if (url && !valid_portable_url(*url, settings.loopback_host)) {
        return refuse();
    }
    if (local_root && !is_absolute(*local_root)) {
        return refuse();
    }
    if (role && !valid_free_text(*role, kMaxRoleBytes)) {
        return refuse();
    }
    // A source may have an address, a folder or both, but one of them has to be present.
    if (!url && !local_root) {
        return refuse();
    }
    return {};
}

WorkspaceResult<void> WorkspaceConfig::validate(
    const github_settings::GitHubSettings& settings) const {
    const bool remote_only = sync_mode == WorkspaceSyncMode::RemoteOnly;
    if (version != kWorkspaceConfigVersion || workspace_id.size() != kWorkspaceIdBytes ||
        github_login.empty() || github_login.size() > kMaxLoginBytes) {
        return refuse();
    }
    // Installation id 0 is accepted only in RemoteOnly mode, and a negative one in no mode.
    if (installation_id < 0 || (installation_id == 0 && !remote_only) || repository_id <= 0) {
        return refuse();
    }
    if (!valid_repository_full_name(repository_full_name)) {
        return refuse();
    }
    if (display_name && !valid_display_name(*display_name)) {
        return refuse();
    }
    if (!is_absolute(local_root)) {
        return refuse();
    }
    // Bounding the count here also bounds the pairwise comparison below, at 16 mappings to 120
    // pairs.
    if (mappings.size() > kMaxMappings || linked_sources.size() > detail::kMaxLinkedSources) {
        return refuse();
    }
    // Holds in both directions: a RemoteOnly record must have no mapping, and a record in another
    // mode must have at least one.
    if (mappings.empty() != remote_only) {
        return refuse();
    }
    // The set holds views into the ids of linked_sources, which stay unchanged during this call.
    // An insert that adds nothing reveals a repeated id.
    std::set<std::string_view> source_ids;
    for (const auto& source : linked_sources) {
        KESTRAVON_TRY(source.validate(settings));
    }
    for (const auto& source : linked_sources) {
        if (!source_ids.insert(source.id).second) {
            return refuse();
        }
    }
    for (const auto& mapping : mappings) {
        if (mapping.kind == WorkspaceMappingKind::CodeContext) {
            return refuse();
        }
        KESTRAVON_TRY(mapping.validate());
    }
    // Each unordered pair is visited once, which is why path_is_ancestor is asked both ways. Two
    // mappings must differ in id and be separate both on the local and on the remote side.
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        for (std::size_t j = i + 1; j < mappings.size(); ++j) {
            const auto& a = mappings[i];
            const auto& b = mappings[j];
            if (a.id == b.id || same_path(a.local_root, b.local_root) ||
                path_is_ancestor(a.local_root, b.local_root) ||
                path_is_ancestor(b.local_root, a.local_root) ||
                remote_prefixes_overlap(a.remote_prefix, b.remote_prefix)) {
                return refuse();
            }
        }
    }
    if (mappings.size() >= 2) {
        for (const auto& mapping : mappings) {
            if (mapping.remote_prefix.empty()) {
                return refuse();
            }
        }
    }
    return {};
}

}  // namespace kestravon::store
