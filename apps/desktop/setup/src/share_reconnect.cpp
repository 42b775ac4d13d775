/*
 * Brings a mapped network folder back by mounting its SMB share again. plan_reconnect takes the
 * sync gate, loads the config, finds the mapping and settles on an address: the stored one, or one
 * detected from the mount table. restore_network_mapping mounts it on the blocking pool and waits
 * for the folder to appear, and finish_reconnect saves a detected address for next time. Detected
 * addresses come from either a kernel mount's source or a desktop share's folder name, and both
 * pass through normalized_smb_url. The gate stays held from the plan to the final answer.
 */
#include "kestravon/setup/share_reconnect.h"

#include <system_error>
#include <utility>

#include "command_answers.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/store/workspace_config.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/blocking_pool.h"

namespace kestravon::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScheme = "smb://";
constexpr std::size_t kMaxAddressBytes = 500;

// Two characters read as an unsigned byte in base 16, with an optional leading "+".
std::optional<char> escaped_byte(char first, char second) {
    const int low = support::hex_digit_value(second);
    if (first == '+') {
        return low >= 0 ? std::optional<char>(static_cast<char>(low)) : std::nullopt;
    }
    const int high = support::hex_digit_value(first);
    if (high < 0 || low < 0) {
        return std::nullopt;
    }
    return static_cast<char>(high * 16 + low);
}

bool directory_exists(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The mount whose mount point is the folder or its nearest ancestor; of two at one place the
// later one, which covers the earlier.
std::optional<platform::MountEntry> holding_mount(const fs::path& folder,
                                                  const std::vector<platform::MountEntry>& all) {
    std::optional<platform::MountEntry> best;
    std::size_t best_depth = 0;
    for (const platform::MountEntry& entry : all) {
        if (!store::same_path(entry.mount_point, folder) &&
            !store::path_is_ancestor(entry.mount_point, folder)) {
            continue;
        }
        // Depth is the number of path components: for a folder /mnt/a/b, a mount at / has depth 1
        // and one at /mnt/a has 3, so the second wins. Using >= rather than > lets the later of
        // two equal mount points win.
        const auto depth = static_cast<std::size_t>(
            std::distance(entry.mount_point.begin(), entry.mount_point.end()));
        if (!best || depth >= best_depth) {
            best = entry;
            best_depth = depth;
        }
    }
    return best;
}

// "//server/share[/...]": the share name.
std::optional<std::string> kernel_share_name(std::string_view source) {
    if (!source.starts_with("//")) {
        return std::nullopt;
    }
    // For "//nas/media/films" rest is "nas/media/films" and the share is "media". Both "//nas" and
    // "//nas/" name no share and give nullopt.
    const std::string_view rest = source.substr(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view share = rest.substr(slash + 1);
    share = share.substr(0, share.find('/'));
    if (share.empty()) {
        return std::nullopt;
    }
    return std::string(share);
}

// The candidate address and share name of "smb-share:server=S,share=T,...".
std::optional<std::pair<std::string, std::string>> desktop_share(std::string_view name) {
    constexpr std::string_view kPrefix = "smb-share:";
    if (!name.starts_with(kPrefix)) {
        return std::nullopt;
    }
    std::string_view rest = name.substr(kPrefix.size());
    std::optional<std::string_view> server;
    std::optional<std::string_view> share;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        // Without a further comma rest becomes empty, which ends the loop. Pairs may come in any
        // order, ones without "=" are skipped, and a repeated key keeps its last value.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = pair.substr(0, equals);
        if (key == "server") {
            server = pair.substr(equals + 1);
        } else if (key == "share") {
            share = pair.substr(equals + 1);
        }
    }
    if (!server || !share) {
        return std::nullopt;
    }
    // The name is decoded for comparing, while the address keeps the escaped form:
    // "server=nas,share=my%20docs" gives "nas/my%20docs" after the scheme, and the name "my docs".
    auto volume = percent_decode(*share);
    if (!volume) {
        return std::nullopt;
    }
    return std::pair{std::string(kScheme) + std::string(*server) + "/" + std::string(*share),
                     std::move(*volume)};
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two characters after the "%", so "%4" at the end is refused and the
        // reads below stay within the text.
        if (text.size() - i < 3) {
            return std::nullopt;
        }
        auto byte = escaped_byte(text[i + 1], text[i + 2]);
        if (!byte) {
            return std::nullopt;
        }
        out.push_back(*byte);
        i += 2;
    }
    // Checked on the whole result because one character may span several escapes: "%C3%A9" is two
    // bytes that form a single letter only together.
    if (!domain::utf8::is_valid(out)) {
        return std::nullopt;
    }
    return out;
}

// Returns the address without user name and closing slashes, or nullopt when it is malformed or
// its share is not volume_name. For "//user@nas/media/" and "media" the result is the scheme
// followed by "nas/media".
std::optional<std::string> normalized_smb_url(std::string_view candidate,
                                              std::string_view volume_name) {
    std::string address = candidate.size() >= 2 && candidate.starts_with("//")
                              ? std::string(kScheme) + std::string(candidate.substr(2))
                              : std::string(candidate);
    if (!std::string_view(address).starts_with(kScheme)) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(address).substr(kScheme.size());
    while (rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    if (rest.size() > kMaxAddressBytes) {
        return std::nullopt;
    }
    for (char c : rest) {
        // Without the cast, bytes of non-ASCII letters could be negative where char is signed and
        // be refused as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '#' || c == '?' || c == '\\') {
            return std::nullopt;
        }
    }
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view server = rest.substr(0, slash);
    const std::string_view path = rest.substr(slash + 1);
    // Only the part before the first slash is searched, so an "@" in the path stays. rfind takes
    // the last one, which also drops a user name that itself contains "@".
    if (const std::size_t at = server.rfind('@'); at != std::string_view::npos) {
        server = server.substr(at + 1);
    }
    if (server.empty() || path.empty()) {
        return std::nullopt;
    }
    // Only the first path segment is decoded and compared; the whole path goes back out as it
    // came, escapes included.
    auto share = percent_decode(path.substr(0, path.find('/')));
    if (!share || *share != volume_name) {
        return std::nullopt;
    }
    return std::string(kScheme) + std::string(server) + "/" + std::string(path);
}

std::optional<std::string> detect_mapping_reconnect_url(const fs::path& folder,
                                                        const platform::MountTable& mounts) {
    auto entries = mounts.mounts();
    if (!entries) {
        return std::nullopt;
    }
    auto mount = holding_mount(folder, *entries);
    if (!mount) {
        return std::nullopt;
    }
    if (mount->fs_type == "cifs" || mount->fs_type == "smb3") {
        auto share = kernel_share_name(mount->source);
        return share ? normalized_smb_url(mount->source, *share) : std::nullopt;
    }
    if (mount->fs_type == "fuse.gvfsd-fuse") {
        // Under this mount a share is a folder named after its server and share, so the first
        // component below the mount point identifies it. A folder equal to the mount point gives
        // ".", which desktop_share refuses for lack of the prefix.
        const fs::path inside = folder.lexically_relative(mount->mount_point);
        if (inside.empty() || inside.begin() == inside.end()) {
            return std::nullopt;
        }
        auto share = desktop_share(inside.begin()->native());
        return share ? normalized_smb_url(share->first, share->second) : std::nullopt;
    }
    return std::nullopt;
}

asio::awaitable<SetupResult<void>> restore_network_mapping(SetupRuntime& runtime,
                                                           platform::ShareMounter& mounter,
                                                           fs::path folder, std::string url) {
    const github_account::ConnectorRuntime& shared = runtime.connector().runtime();
    // A mounter that throws counts as a failed mount, as a task that never finished would.
    auto mount = [&mounter, &url]() -> platform::MountResult<> {
        try {
            return mounter.mount(url);
        } catch (const std::exception& error) {
            return std::unexpected(
                platform::MountError{platform::MountErrorKind::MountFailed, error.what()});
        }
    };
    // The lambda refers to url and mounter: url lives in this coroutine's frame, which lasts
    // through the await, and mounter must be kept alive by the caller.
    const platform::MountResult<> mounted = co_await support::run_blocking(*shared.pool, mount);
    if (!mounted) {
        co_return std::unexpected(SetupError::Kind::MappingReconnectFailed);
    }
    for (int poll = 0; poll < kReconnectPolls; ++poll) {
        // A successful mount may come before the folder is visible, so it is polled. The test
        // precedes the sleep, so a folder that is already there returns without delay.
        if (directory_exists(folder)) {
            co_return SetupResult<void>{};
        }
        co_await shared.clock->sleep_for(kReconnectPollInterval);
    }
    co_return std::unexpected(SetupError::Kind::MappingReconnectFailed);
}

namespace {

// The mapping to reconnect and what it needs, while the caller holds the gate.
struct ReconnectPlan {
    // Declared first and so destroyed last: the gate is released after the registry and config are
    // gone.
    support::AsyncMutex::Guard gate;
    store::ProjectRegistryStore registry;
    store::WorkspaceConfig config;
    std::size_t index = 0;
    std::string url;
    bool stored = false;
};

// Steps before the mount; a finished command (reachable share, or a failure) is its answer.
std::expected<ReconnectPlan, command_result::CommandResult> plan_reconnect(
    SetupRuntime& runtime, const platform::MountTable& mounts,
    const std::optional<std::string>& workspace_id, const std::string& mapping_id) {
    // Taken before the config is read, so the version that finish_reconnect edits and saves was
    // loaded under the same hold of the gate.
    auto gate = runtime.try_sync_gate();
    if (!gate) {
        return std::unexpected(detail::failure(gate.error()));
    }
    auto registry = runtime.registry_store();
    if (!registry) {
        return std::unexpected(
            command_result::failure<kReconnectCodes>("mapping_reconnect_unavailable"));
    }
    auto config = load_configured_workspace(runtime, detail::id_view(workspace_id));
    if (!config) {
        return std::unexpected(detail::failure(config.error()));
    }
    std::size_t index = 0;
    while (index < config->mappings.size() && config->mappings[index].id != mapping_id) {
        ++index;
    }
    if (index == config->mappings.size()) {
        return std::unexpected(
            command_result::failure<kReconnectCodes>("configured_mapping_not_found"));
    }
    const store::WorkspaceMapping& mapping = config->mappings[index];
    if (directory_exists(mapping.local_root)) {
        // The share is reachable, so nothing is mounted. This answer travels in the error slot,
        // because unexpected here means "already answered", not "failed".
        return std::unexpected(detail::status_answer(runtime));
    }
    const bool stored = mapping.reconnect_url.has_value();
    // Detection runs only for a mapping with no stored address.
    std::optional<std::string> url =
        stored ? mapping.reconnect_url : detect_mapping_reconnect_url(mapping.local_root, mounts);
    if (!url) {
        return std::unexpected(
            command_result::failure<kReconnectCodes>("mapping_reconnect_target_missing"));
    }
    // mapping refers into config, so it must not be used once config is moved here.
    return ReconnectPlan{
        std::move(*gate), std::move(*registry), std::move(*config), index, std::move(*url), stored};
}

// Steps after a successful mount: a detected address is remembered.
command_result::CommandResult finish_reconnect(SetupRuntime& runtime, ReconnectPlan& plan) {
    if (plan.stored) {
        return detail::status_answer(runtime);
    }
    auto remembered =
        store::WorkspaceMapping::with_reconnect_url(plan.config.mappings[plan.index], plan.url);
    if (!remembered) {
        return command_result::failure<kReconnectCodes>("mapping_reconnect_unavailable");
    }
    std::vector<store::WorkspaceMapping> mappings = plan.config.mappings;
    mappings[plan.index] = std::move(*remembered);
    auto updated = store::WorkspaceConfig::replace_mappings(plan.config, std::move(mappings));
    if (!updated) {
        return command_result::failure<kReconnectCodes>("mapping_reconnect_unavailable");
    }
    // Saved without asking for this workspace to become active, since the command only reconnects
    // a mapping.
    if (auto saved = plan.registry.save_workspace(*updated, store::MakeActive::No); !saved) {
        return detail::failure(project_registry_error(saved.error()));
    }
    return detail::status_answer(runtime);
}

}  // namespace

asio::awaitable<command_result::CommandResult> reconnect_configured_mapping(
    SetupRuntime& runtime, NetworkShares shares, std::optional<std::string> workspace_id,
    std::string mapping_id) {
    auto plan = plan_reconnect(runtime, shares.mounts, workspace_id, mapping_id);
    if (!plan) {
        co_return std::move(plan.error());
    }
    // Both are copied, not moved, because finish_reconnect still reads them from the plan.
    fs::path folder = plan->config.mappings[plan->index].local_root;
    std::string url = plan->url;
    const SetupResult<void> restored = co_await restore_network_mapping(
        runtime, shares.mounter, std::move(folder), std::move(url));
    if (!restored) {
        co_return detail::failure(restored.error());
    }
    co_return finish_reconnect(runtime, *plan);
}

}  // namespace kestravon::setup
