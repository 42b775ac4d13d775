// The bodies of the two update commands, over the self-update facility when start-up made one.
#include "bodies.h"
#include "kestravon/update/install.h"
#include "kestravon/update/updater.h"

namespace kestravon::commands::detail {
namespace {

BridgeAnswer update_failure(update::UpdateFailure failure) {
    return std::unexpected(std::string(update::failure_code(failure)));
}

}  // namespace

asio::awaitable<BridgeAnswer> update_status(Surface& s) {
    const update::Updater* updater = s.context.updater;
    if (updater == nullptr) {
        co_return update_failure(update::UpdateFailure::CheckUnavailable);
    }
    auto status = co_await updater->update_status();
    if (!status) {
        co_return update_failure(status.error());
    }
    co_return nlohmann::json(update::to_json(*status));
}

// An engaged result is what the page is answered: a failure code, or null when there was nothing
// to install. nullopt comes back once the restart call has succeeded, so a caller must not take it
// for a failure.
asio::awaitable<std::optional<BridgeAnswer>> install_available_update(Surface& s) {
    const update::Updater* updater = s.context.updater;
    if (updater == nullptr) {
        co_return update_failure(update::UpdateFailure::CheckUnavailable);
    }
    auto outcome = co_await updater->install_available_update();
    if (!outcome) {
        co_return update_failure(outcome.error());
    }
    if (*outcome == update::InstallOutcome::NoUpdate) {
        co_return nlohmann::json(nullptr);
    }
    // A failed install or an absent update has returned by now, so neither leads to a restart. The
    // null test comes first so that restart() is not called through a null pointer; a missing or
    // refusing restarter gives the same code as a failed install.
    platform::Restarter* restarter = s.facilities().restarter;
    if (restarter == nullptr ||
        !restarter->restart(updater->install_folder() / "kestravon-desktop")) {
        co_return update_failure(update::UpdateFailure::InstallFailed);
    }
    co_return std::nullopt;
}

}  // namespace kestravon::commands::detail
