/*
 * Runs the setup hook, starts the web server when asked, then wires input to output: the reader
 * feeds lines to the session, the session routes calls through the router, and answers leave
 * through the shared writer. The calling thread serves the main loop meanwhile. A failure in the
 * first two steps returns before any input is read.
 */
#include "kestravon/command_driver/driver_host.h"

#include <cstdio>

#include "kestravon/command_driver/web_file_server.h"

namespace kestravon::command_driver {

int DriverHost::run(const shell::ShellContext& context, program::ShellStartup startup) {
    // As the window shell does once its window exists.
    if (startup.setup_hook) {
        if (auto hooked = startup.setup_hook(); !hooked) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         hooked.error().c_str());
            return 101;
        }
    }
    std::unique_ptr<WebFileServer> server;
    if (serve_) {
        auto serving = WebFileServer::start(context.assets, context.config.content_security_policy);
        if (!serving) {
            std::fprintf(stderr, "kestravon-command-driver: serve: %s\n", serving.error().c_str());
            return 1;
        }
        server = *std::move(serving);
        // Written before the reader exists, so no answer can come ahead of the port line.
        writer_.write_line(nlohmann::json{{"port", server->port()}}.dump());
    }
    const shell::BridgeRouter router(
        context, shell::BridgeFacilities{&facilities_.clipboard, &facilities_.opener},
        std::move(startup.dispatcher));
    DriverSession session(
        *main_loop_, writer_, facilities_,
        [&router](const shell::BridgeRequest& request, const bridge::Answer& answer) {
            router.route(request, answer);
        });
    // Declared last, so it is destroyed first, while the session it refers to still exists.
    InputReader reader(input_fd_, *main_loop_, session);
    (void)main_loop_->run_until([&] { return session.finished(); }, std::chrono::hours(24 * 365));
    return 0;
}

}  // namespace kestravon::command_driver
