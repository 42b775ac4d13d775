// kestravon-command-driver: the application's command surface without a window, for tests and
// for browser tests of the page. Never installed.
//
//   kestravon-command-driver --settings <file> [--serve]
//
// The settings file has the test host's form (GitHub addresses and the rest; see
// shell_settings.h); the data root comes from HOME. Start-up is the application's, less the
// window (driver_application.h); the main thread's work runs on the driver's own loop.
//
// Each line on standard input is routed as a call of the window "main" from its local page,
// through the bridge the window uses; the answers are written to standard output as they
// arrive, in the line protocol of driver_protocol.h, which also lists the control lines. The
// folder picker answers from the queue that control lines fill; the opener, file manager,
// clipboard and tray only record what they are asked, and a control line reads that back.
//
// With --serve the embedded web files are also served over HTTP on a free port of 127.0.0.1,
// and before anything else the first line on standard output reads {"port": <port>}.
//
// The program ends when its input ends and every call has been answered; background work (the
// automatic sync loop) ends with it. A fatal start-up failure prints "<step>: <cause>" on
// standard error and exits with status 101; a bad command line or settings file exits with 2.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "kestravon/command_driver/driver_application.h"
#include "kestravon/command_driver/driver_session.h"
#include "kestravon/command_driver/web_file_server.h"

namespace {

using namespace kestravon;

int usage() {
    std::fprintf(stderr, "usage: kestravon-command-driver --settings <file> [--serve]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> settings_file;
    bool serve = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--settings" && i + 1 < argc) {
            settings_file = argv[++i];
        } else if (argument == "--serve") {
            serve = true;
        } else {
            return usage();
        }
    }
    if (!settings_file) {
        return usage();
    }
    auto settings = shell::load_shell_settings(*settings_file);
    if (!settings) {
        std::fprintf(stderr, "kestravon-command-driver: %s: %s\n", settings_file->c_str(),
                     shell::settings_error_text(settings.error()).data());
        return 2;
    }
    // A reader that goes away must not end the program in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);

    command_driver::DriverFacilities facilities;
    auto started = command_driver::start_driver_application(*std::move(settings), facilities);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 101;
    }
    command_driver::DriverApplication& app = *started;
    command_driver::LineWriter writer(STDOUT_FILENO);
    std::unique_ptr<command_driver::WebFileServer> server;
    if (serve) {
        auto serving = command_driver::WebFileServer::start(
            app.context->assets, app.context->config.content_security_policy);
        if (!serving) {
            std::fprintf(stderr, "kestravon-command-driver: serve: %s\n", serving.error().c_str());
            return 1;
        }
        server = *std::move(serving);
        writer.write_line(nlohmann::json{{"port", server->port()}}.dump());
    }

    command_driver::DriverSession session(
        *app.main_loop, writer, facilities,
        [&](const shell::BridgeRequest& request, const shell::Answer& answer) {
            app.router->route(request, answer);
        });
    {
        command_driver::InputReader reader(STDIN_FILENO, *app.main_loop, session);
        (void)app.main_loop->run_until([&] { return session.finished(); },
                                       std::chrono::hours(24 * 365));
    }
    return 0;
}
