/*
 * Turns workspace records into JSON text and back, and builds or alters WorkspaceConfig values.
 * Both directions use the same word tables for enums. Parsing checks only the shape: member types,
 * known words and a version that fits one byte. Its result is not validated; the store's load
 * passes it on to migrate, which brings old versions forward and validates at the end. The factory
 * and replace methods work on their own copy and return it only when validate() accepts it.
 * Encoding does not validate either, so the store's save does that first.
 */
#include "kestravon/store/workspace_config.h"

#include <array>
#include <utility>

#include "kestravon/data_root/project_folder.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/store/mapping_kind_labels.h"
#include "kestravon/support/entropy.h"
#include "kestravon/support/json.h"
#include "kestravon/support/try.h"
#include "text_rules.h"

namespace kestravon::store {
namespace {

namespace json = support::json;
using json::Value;

// A word's index is its enumerator's underlying value: to_word indexes the table and from_word
// casts the index back, so "local_directories" stands for value 1. Reordering a table without its
// enum would change what stored records mean.
constexpr std::array<std::string_view, 2> kSyncModeWords = {"remote_only", "local_directories"};
constexpr std::array<std::string_view, 3> kMappingKindWords = {"shared_files", "knowledge_base",
                                                               "code_context"};
// The label rows are read by the kind's position, and the page's table by the row's word.
constexpr bool label_rows_follow_the_kinds() {
    // Comparing sizes first keeps the loop below within both tables.
    if (kMappingKindLabels.size() != kMappingKindWords.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kMappingKindWords.size(); ++i) {
        if (kMappingKindLabels[i].word != kMappingKindWords[i]) {
            return false;
        }
    }
    return true;
}
// A label row added, dropped or moved without its kind word stops the build here, instead of
// showing one kind under another's label.
static_assert(label_rows_follow_the_kinds());
constexpr std::array<std::string_view, 5> kLinkedSourceKindWords = {
    "git_repository", "local_directory", "feishu_document", "website", "other"};

// Exact, case-sensitive search: "website" in the linked source table gives index 3, while
// "Website" gives nothing. Callers must name Enum because it appears only in the return type; N is
// deduced.
template <typename Enum, std::size_t N>
std::optional<Enum> from_word(const std::array<std::string_view, N>& words, std::string_view w) {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == w) {
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

// Shape and rule failures in a record share this one error, so a caller learns that the record is
// bad but not which member caused it. Failures of the random source are reported separately.
WorkspaceConfigError invalid() {
    return WorkspaceConfigError::invalid();
}

// ---- reading ----------------------------------------------------------------------------

WorkspaceResult<WorkspaceMapping> read_mapping(const Value& v) {
    if (!v.is_object()) {
        return std::unexpected(invalid());
    }
    WorkspaceMapping m;
    auto id = json::read_member<std::string>(v, "id");
    auto kind_word = json::read_member<std::string>(v, "kind");
    auto root = json::read_member<std::string>(v, "local_root");
    auto prefix = json::read_member<std::string>(v, "remote_prefix");
    // Two layers come back here: a failed outer result rejects the mapping, while an empty inner
    // optional just leaves reconnect_url unset.
    auto reconnect = json::read_optional_member<std::string>(v, "reconnect_url");
    if (!id || !kind_word || !root || !prefix || !reconnect) {
        return std::unexpected(invalid());
    }
    // An unknown word fails the mapping, and through parse_workspace_config the whole record, so
    // no entry is silently dropped or given a default kind.
    auto kind = mapping_kind_from_word(*kind_word);
    if (!kind) {
        return std::unexpected(invalid());
    }
    m.id = std::move(*id);
    m.kind = *kind;
    m.local_root = std::move(*root);
    m.remote_prefix = std::move(*prefix);
    m.reconnect_url = std::move(*reconnect);
    return m;
}

// Follows the same pattern as read_mapping, with url, local_root and role optional. Whether the
// members present suit the kind is not looked at here; that is left to validation.
WorkspaceResult<LinkedSource> read_linked_source(const Value& v) {
    if (!v.is_object()) {
        return std::unexpected(invalid());
    }
    LinkedSource s;
    auto id = json::read_member<std::string>(v, "id");
    auto kind_word = json::read_member<std::string>(v, "kind");
    auto name = json::read_member<std::string>(v, "name");
    auto url = json::read_optional_member<std::string>(v, "url");
    auto root = json::read_optional_member<std::string>(v, "local_root");
    auto role = json::read_optional_member<std::string>(v, "role");
    if (!id || !kind_word || !name || !url || !root || !role) {
        return std::unexpected(invalid());
    }
    auto kind = linked_source_kind_from_word(*kind_word);
    if (!kind) {
        return std::unexpected(invalid());
    }
    s.id = std::move(*id);
    s.kind = *kind;
    s.name = std::move(*name);
    s.url = std::move(*url);
    // The first dereference reaches the inner optional, the second its string. An absent folder
    // must stay an empty optional, because an empty path would count as present and be written
    // back.
    if (*root) {
        s.local_root = std::filesystem::path(std::move(**root));
    }
    s.role = std::move(*role);
    return s;
}

// ---- writing ----------------------------------------------------------------------------

WorkspaceResult<std::string> path_text(const std::filesystem::path& p) {
    // A POSIX path may hold bytes that are not UTF-8, which JSON text cannot carry. Refusing them
    // ensures that a path which is written reads back as the same folder.
    if (!domain::utf8::is_valid(p.native())) {
        return std::unexpected(invalid());
    }
    return p.native();
}

// The path is converted first because it is the only step here that can fail; the macro then
// returns its error to the caller before any object is built.
WorkspaceResult<Value> mapping_value(const WorkspaceMapping& m) {
    KESTRAVON_TRY(root, path_text(m.local_root));
    Value v = Value::object();
    v["id"] = m.id;
    v["kind"] = std::string(to_word(m.kind));
    v["local_root"] = std::move(*root);
    v["remote_prefix"] = m.remote_prefix;
    // An unset address is left out rather than written as null, which matches the optional read in
    // read_mapping.
    if (m.reconnect_url) {
        v["reconnect_url"] = *m.reconnect_url;
    }
    return v;
}

// Each optional member is written only when set, so an absent one is still absent after a round
// trip through read_linked_source.
WorkspaceResult<Value> linked_source_value(const LinkedSource& s) {
    Value v = Value::object();
    v["id"] = s.id;
    v["kind"] = std::string(to_word(s.kind));
    v["name"] = s.name;
    if (s.url) {
        v["url"] = *s.url;
    }
    if (s.local_root) {
        KESTRAVON_TRY(root, path_text(*s.local_root));
        v["local_root"] = std::move(*root);
    }
    if (s.role) {
        v["role"] = *s.role;
    }
    return v;
}

// The writer refuses text that is not UTF-8; here that is an unencodable record.
WorkspaceResult<std::string> checked(std::expected<std::string, support::json::WriteError> text) {
    if (!text) {
        return std::unexpected(invalid());
    }
    return std::move(*text);
}

// ---- construction -----------------------------------------------------------------------

WorkspaceResult<WorkspaceConfig> validated(WorkspaceConfig config) {
    // The config arrives by value, so a broken rule discards only this copy. Callers that passed a
    // copy of their record keep the original unchanged.
    KESTRAVON_TRY(config.validate());
    return config;
}

}  // namespace

// The returned view points into a constant table and stays valid for the whole run. The index is
// not checked, so the value must be one of the declared enumerators.
std::string_view to_word(WorkspaceSyncMode mode) {
    return kSyncModeWords[static_cast<std::size_t>(mode)];
}
std::string_view to_word(WorkspaceMappingKind kind) {
    return kMappingKindWords[static_cast<std::size_t>(kind)];
}
std::string_view to_word(LinkedSourceKind kind) {
    return kLinkedSourceKindWords[static_cast<std::size_t>(kind)];
}
// Inverse of to_word: a word outside the table gives nothing, and the caller decides whether that
// is an error.
std::optional<WorkspaceSyncMode> sync_mode_from_word(std::string_view word) {
    return from_word<WorkspaceSyncMode>(kSyncModeWords, word);
}
std::optional<WorkspaceMappingKind> mapping_kind_from_word(std::string_view word) {
    return from_word<WorkspaceMappingKind>(kMappingKindWords, word);
}
std::optional<LinkedSourceKind> linked_source_kind_from_word(std::string_view word) {
    return from_word<LinkedSourceKind>(kLinkedSourceKindWords, word);
}

// Stops at the first problem and returns no partial record. A successful result may still be of an
// old version and must go through migrate before use.
WorkspaceResult<WorkspaceConfig> parse_workspace_config(std::string_view text) {
    auto parsed = support::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) {
        return std::unexpected(invalid());
    }
    const Value& v = *parsed;
    WorkspaceConfig c;

    // Read at full width and range-checked before narrowing: a direct cast would turn 257 into 1,
    // and migrate would then treat the record as version 1. Whether a version within 0 to 255 is
    // supported is not decided here.
    auto version_number = json::read_member<std::uint64_t>(v, "version");
    if (!version_number || *version_number > 255) {
        return std::unexpected(invalid());
    }
    c.version = static_cast<std::uint8_t>(*version_number);

    auto workspace_id = json::read_member<std::string>(v, "workspace_id");
    auto login = json::read_member<std::string>(v, "github_login");
    auto installation = json::read_member<std::int64_t>(v, "installation_id");
    auto repository = json::read_member<std::int64_t>(v, "repository_id");
    auto full_name = json::read_member<std::string>(v, "repository_full_name");
    auto root = json::read_member<std::string>(v, "local_root");
    auto display = json::read_optional_member<std::string>(v, "display_name");
    if (!workspace_id || !login || !installation || !repository || !full_name || !root ||
        !display) {
        return std::unexpected(invalid());
    }
    c.workspace_id = std::move(*workspace_id);
    c.github_login = std::move(*login);
    c.installation_id = *installation;
    c.repository_id = *repository;
    c.repository_full_name = std::move(*full_name);
    c.local_root = std::move(*root);
    c.display_name = std::move(*display);

    // Records without this member are taken as working on local directories. A member that is
    // present but has the wrong type or an unknown word is an error and does not fall back to that
    // default.
    if (const Value* mode = json::find_member(v, "sync_mode")) {
        // The view borrows from the parsed document, which lives until the function returns, so no
        // copy is needed for the lookup.
        auto word = json::value_as<std::string_view>(*mode);
        if (!word) {
            return std::unexpected(invalid());
        }
        auto parsed_mode = sync_mode_from_word(*word);
        if (!parsed_mode) {
            return std::unexpected(invalid());
        }
        c.sync_mode = *parsed_mode;
    } else {
        c.sync_mode = WorkspaceSyncMode::LocalDirectories;
    }

    // A missing list leaves the vector empty, which migrate relies on for version 1: it then makes
    // one mapping from local_root. Entry order is kept, and it matters, since migrating a version
    // 2 record takes local_root from the first mapping it keeps.
    if (const Value* list = json::find_member(v, "mappings")) {
        if (!list->is_array()) {
            return std::unexpected(invalid());
        }
        for (const Value& item : *list) {
            KESTRAVON_TRY(m, read_mapping(item));
            c.mappings.push_back(std::move(*m));
        }
    }
    // Missing is the same as empty here too, and one bad entry fails the record.
    if (const Value* list = json::find_member(v, "linked_sources")) {
        if (!list->is_array()) {
            return std::unexpected(invalid());
        }
        for (const Value& item : *list) {
            KESTRAVON_TRY(s, read_linked_source(item));
            c.linked_sources.push_back(std::move(*s));
        }
    }
    return c;
}

WorkspaceResult<std::string> encode_workspace_config(const WorkspaceConfig& c) {
    KESTRAVON_TRY(root, path_text(c.local_root));
    Value v = Value::object();
    // The version is written as it stands in the config; encoding never raises it.
    v["version"] = c.version;
    v["workspace_id"] = c.workspace_id;
    v["github_login"] = c.github_login;
    v["installation_id"] = c.installation_id;
    v["repository_id"] = c.repository_id;
    v["repository_full_name"] = c.repository_full_name;
    if (c.display_name) {
        v["display_name"] = *c.display_name;
    }
    v["sync_mode"] = std::string(to_word(c.sync_mode));
    v["local_root"] = std::move(*root);
    // Both lists are written even when empty, unlike the optional members, so the text always
    // shows them.
    Value mappings = Value::array();
    for (const auto& m : c.mappings) {
        KESTRAVON_TRY(mv, mapping_value(m));
        mappings.push_back(std::move(*mv));
    }
    v["mappings"] = std::move(mappings);
    Value sources = Value::array();
    for (const auto& s : c.linked_sources) {
        KESTRAVON_TRY(sv, linked_source_value(s));
        sources.push_back(std::move(*sv));
    }
    v["linked_sources"] = std::move(sources);
    // Only the paths were checked for UTF-8 above. Bad bytes in another string, such as the login
    // or a source name, surface here as a writer error and become the invalid error.
    return checked(support::json::write_pretty(v, support::json::FinalNewline::No));
}

// Compact one-line form, unlike the stored record. A folder whose path is not UTF-8 gives an error
// rather than an altered path.
WorkspaceResult<std::string> folder_candidate_to_json(const FolderCandidate& candidate) {
    KESTRAVON_TRY(path, path_text(candidate.path));
    Value v = Value::object();
    v["path"] = std::move(*path);
    v["empty"] = candidate.empty;
    return checked(support::json::write_compact(v));
}

// A failing random source gets its own error, so callers can tell it from a bad record.
WorkspaceResult<std::string> random_workspace_id() {
    auto id = support::entropy::uuid_v4();
    if (!id) {
        return std::unexpected(WorkspaceConfigError::entropy_unavailable());
    }
    return std::move(*id);
}

WorkspaceResult<std::string> random_hex(std::size_t byte_count) {
    auto hex = support::entropy::hex_id(byte_count);
    if (!hex) {
        return std::unexpected(WorkspaceConfigError::entropy_unavailable());
    }
    return std::move(*hex);
}

// Validation runs once all fields are filled, so the rules see the complete mapping. The reconnect
// address stays unset; with_reconnect_url adds it.
WorkspaceResult<WorkspaceMapping> WorkspaceMapping::create(std::string id,
                                                           WorkspaceMappingKind kind,
                                                           std::filesystem::path local_root,
                                                           std::string remote_prefix) {
    WorkspaceMapping m;
    m.id = std::move(id);
    m.kind = kind;
    m.local_root = std::move(local_root);
    m.remote_prefix = std::move(remote_prefix);
    KESTRAVON_TRY(m.validate());
    return m;
}

// The whole mapping is validated again, not just the address, so a mapping that was already bad
// fails here too.
WorkspaceResult<WorkspaceMapping> WorkspaceMapping::with_reconnect_url(WorkspaceMapping mapping,
                                                                       std::string address) {
    mapping.reconnect_url = std::move(address);
    KESTRAVON_TRY(mapping.validate());
    return mapping;
}

WorkspaceResult<LinkedSource> LinkedSource::create(std::string id, LinkedSourceKind kind,
                                                   std::string name, std::optional<std::string> url,
                                                   std::optional<std::filesystem::path> local_root,
                                                   std::optional<std::string> role) {
    LinkedSource s;
    s.id = std::move(id);
    s.kind = kind;
    s.name = std::move(name);
    s.url = std::move(url);
    s.local_root = std::move(local_root);
    s.role = std::move(role);
    KESTRAVON_TRY(s.validate());
    return s;
}

// The repository folder lies under the data root in a place derived from the new id, so the id has
// to exist first. Mappings and linked sources stay empty.
WorkspaceResult<WorkspaceConfig> WorkspaceConfig::new_remote_only(
    std::string github_login, std::int64_t installation_id, std::int64_t repository_id,
    std::string repository_full_name, const std::filesystem::path& data_root) {
    KESTRAVON_TRY(id, random_workspace_id());
    WorkspaceConfig c;
    c.version = kWorkspaceConfigVersion;
    // Must come before the next line, which moves the id away.
    c.local_root = data_root::ProjectFolder(data_root, *id).repo();
    c.workspace_id = std::move(*id);
    c.github_login = std::move(github_login);
    c.installation_id = installation_id;
    c.repository_id = repository_id;
    c.repository_full_name = std::move(repository_full_name);
    c.sync_mode = WorkspaceSyncMode::RemoteOnly;
    return validated(std::move(c));
}

WorkspaceResult<WorkspaceConfig> WorkspaceConfig::new_with_mappings(
    std::string github_login, std::int64_t installation_id, std::int64_t repository_id,
    std::string repository_full_name, std::vector<WorkspaceMapping> mappings) {
    // Tested before anything else because front() below needs an element; an empty list also fails
    // without drawing a random id.
    if (mappings.empty()) {
        return std::unexpected(invalid());
    }
    KESTRAVON_TRY(id, random_workspace_id());
    WorkspaceConfig c;
    c.version = kWorkspaceConfigVersion;
    c.workspace_id = std::move(*id);
    c.github_login = std::move(github_login);
    c.installation_id = installation_id;
    c.repository_id = repository_id;
    c.repository_full_name = std::move(repository_full_name);
    c.sync_mode = WorkspaceSyncMode::LocalDirectories;
    // The record's own root mirrors the first mapping: folders /a and /b give /a. It has to be
    // copied before the vector is moved on the next line.
    c.local_root = mappings.front().local_root;
    c.mappings = std::move(mappings);
    return validated(std::move(c));
}

WorkspaceResult<WorkspaceConfig> WorkspaceConfig::replace_display_name(WorkspaceConfig config,
                                                                       std::string_view name) {
    // Gives nothing only for text that is not UTF-8. A name of white space alone becomes an empty
    // but present name, which validate() then judges.
    auto trimmed = detail::trim_white_space(name);
    if (!trimmed) {
        return std::unexpected(invalid());
    }
    config.display_name = std::string(*trimmed);
    return validated(std::move(config));
}

WorkspaceResult<WorkspaceConfig> WorkspaceConfig::replace_mappings(
    WorkspaceConfig config, std::vector<WorkspaceMapping> mappings) {
    if (mappings.empty()) {
        return std::unexpected(invalid());
    }
    // Same rule as in new_with_mappings: local_root follows the first mapping and is read before
    // the move. Setting the mode as well means that a remote-only record becomes a local one.
    config.local_root = mappings.front().local_root;
    config.mappings = std::move(mappings);
    config.sync_mode = WorkspaceSyncMode::LocalDirectories;
    return validated(std::move(config));
}

// Replaces the full list and does not merge. Unlike replace_mappings, it does not turn away an
// empty list itself, so clearing the sources is left to validate().
WorkspaceResult<WorkspaceConfig> WorkspaceConfig::replace_linked_sources(
    WorkspaceConfig config, std::vector<LinkedSource> sources) {
    config.linked_sources = std::move(sources);
    return validated(std::move(config));
}

// Falls back to the part after the last slash, so "octo/tools" shows as "tools"; a name without a
// slash is returned whole.
std::string WorkspaceConfig::project_display_name() const {
    if (display_name) {
        return *display_name;
    }
    auto slash = repository_full_name.rfind('/');
    if (slash == std::string::npos) {
        return repository_full_name;
    }
    return repository_full_name.substr(slash + 1);
}

}  // namespace kestravon::store
