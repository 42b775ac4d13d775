/*
 * Runs project syncs in the background: one coroutine wakes every thirty seconds and takes the
 * listed projects one after another, another runs a single cycle at launch. start_sync_at_startup
 * sets the enabled flag and builds the snapshots before it spawns either of them. Both work on the
 * same SyncContext, whose enablement carries the flags and the entries that say which projects are
 * paused, and both pass a failed cycle to record_sync_failure.
 */
#include "kestravon/sync/sync_loop.h"

#include <chrono>
#include <string>
#include <vector>

#include "kestravon/store/project_registry.h"
#include "kestravon/support/try.h"
#include "kestravon/sync/project_snapshots.h"
#include "kestravon/sync/sync_cycle.h"
#include "kestravon/sync/sync_failure.h"

namespace kestravon::sync {

namespace {

constexpr std::chrono::seconds kPassInterval{30};

// The project's entry says the loop leaves it alone. A poisoned state skips nobody.
bool paused(SyncEnablement& enablement, const std::string& workspace_id) {
    auto state = enablement.snapshot.lock();
    if (!state) {
        return false;
    }
    const auto& projects = (*state)->projects;
    auto entry = projects.find(workspace_id);
    return entry != projects.end() && entry->second.paused;
}

}  // namespace

asio::awaitable<void> start_automatic_sync_loop(std::shared_ptr<SyncContext> context) {
    for (;;) {
        // The sleep comes first, so the early continues below cannot turn the loop into a busy
        // spin.
        co_await context->clock->sleep_for(kPassInterval);
        if (!context->enablement->enabled.load()) {
            continue;
        }
        // Loaded anew on every pass, so the loop follows projects that come and go while it runs.
        auto list = store::ProjectRegistryStore(context->data_root(), context->setup->settings())
                        .load_or_migrate();
        if (!list) {
            continue;
        }
        for (const std::string& id : list->ordered_workspace_ids) {
            if (paused(*context->enablement, id)) {
                continue;
            }
            auto result = co_await run_sync_cycle(*context, id, Interactive::No);
            if (!result) {
                // Recording the failure and going on keeps one failing project from holding up
                // those after it.
                record_sync_failure(*context->enablement, id, result.error().code);
            }
        }
    }
}

asio::awaitable<void> startup_sync_task(std::shared_ptr<SyncContext> context) {
    auto result = co_await run_sync_cycle(*context, std::nullopt, Interactive::Yes);
    if (!result) {
        record_sync_failure(*context->enablement, result.error().workspace_id, result.error().code);
    }
}

bool spawn_automatic_sync_loop_once(const std::shared_ptr<SyncContext>& context) {
    bool expected = false;
    // The exchange turns false into true for one caller alone, so callers that race cannot start
    // two loops.
    if (!context->enablement->loop_started.compare_exchange_strong(expected, true)) {
        return false;
    }
    asio::co_spawn(context->executor, start_automatic_sync_loop(context), asio::detached);
    return true;
}

std::expected<void, SyncStateError> start_sync_at_startup(
    const std::shared_ptr<SyncContext>& context) {
    if (context->preferences->load_enabled() != sync_preference::SyncPreferenceState::On) {
        return {};
    }
    context->enablement->enabled.store(true);
    KESTRAVON_TRY(initialize_project_snapshots(*context->enablement, context->data_root()));
    spawn_automatic_sync_loop_once(context);
    asio::co_spawn(context->executor, startup_sync_task(context), asio::detached);
    return {};
}

}  // namespace kestravon::sync
