/*
 * Runs the mapped sync of one project, either accepting one-sided changes or as an ordinary pass,
 * and returns its result or error unchanged; the call blocks, so the cycle runs it on the blocking
 * pool.
 */
#include "kestravon/sync/sync_context.h"

namespace kestravon::sync {

mapped_sync::MappedSyncResultOf<mapped_sync::MappedSyncResult> run_mapped_sync(
    const std::filesystem::path& data_root, const store::WorkspaceConfig& config,
    const support::SecretBuffer& access_token, const mapped_sync::MappedSyncSettings& settings,
    AcceptOneSided accept) {
    if (accept == AcceptOneSided::Yes) {
        return mapped_sync::accept_one_sided_changes(data_root, config, access_token, settings);
    }
    return mapped_sync::sync_mapped_workspace(data_root, config, access_token, settings);
}

}  // namespace kestravon::sync
