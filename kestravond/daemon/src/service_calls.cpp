#include "service_calls.h"

#include <string>
#include <utility>
#include <variant>

#include "kestravon/support/try.h"

namespace kestravon::daemon::detail {
namespace {

using SyncNowResult = Service::SyncNowResult;

// The posted turn keeps the service alive. Members go in reverse order, so an unrun turn drops
// its jobs while the service still stands.
struct PostedTurn {
    std::shared_ptr<Service> service;
    Service::AddingTurn turn;
    void operator()() { std::move(turn).run(); }
};

// Strands serialise a connection's handlers: a turn posted to one would hold back the very
// connection whose answer it brings, for as long as it keeps adding. Its inner executor runs
// the turn on any thread.
asio::any_io_executor unserialised(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

asio::awaitable<SyncNowResult> sync_now_in_turn(std::shared_ptr<Service> service,
                                                std::string workspace_id) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    Service::StartAdding start_adding =
        [service, adding_executor = unserialised(executor)](Service::AddingTurn turn) {
            asio::post(adding_executor, PostedTurn{service, std::move(turn)});
        };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(SyncNowResult)>(
        [&](auto handler) {
            auto resume_on = asio::get_associated_executor(handler);
            service->sync_now(
                workspace_id,
                [handler = std::move(handler), resume_on](SyncNowResult result) mutable {
                    // Never resumed inline: the turn that tells it may be another connection's.
                    asio::post(resume_on, [handler = std::move(handler),
                                           result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                },
                start_adding);
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<ipc::RpcResponse, ServiceError>> dispatch_in_turn(
    std::shared_ptr<Service> service, ipc::Operation operation) {
    if (const auto* sync = std::get_if<ipc::SyncNowOperation>(&operation)) {
        KESTRAVON_CO_TRY(id, co_await sync_now_in_turn(service, sync->workspace_id));
        co_return ipc::RpcResponse::ok(ipc::SyncStartedBody{std::move(*id)});
    }
    co_return dispatch(*service, operation);
}

}  // namespace kestravon::daemon::detail
