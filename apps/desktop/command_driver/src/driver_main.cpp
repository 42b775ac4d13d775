// kestravon-command-driver: the application's command surface without a window, for tests and
// for browser tests of the page. Never installed.
//
//   kestravon-command-driver --settings <file> [--serve]
//
// The settings file has the test host's form (GitHub addresses and the rest; see
// shell_settings.h); the data root comes from HOME. Each line on standard input is routed as
// a call of the window "main" from its local page, through the bridge the window uses; the
// answers are written to standard output as they arrive, in the line protocol of
// driver_protocol.h, which also lists the control lines. The folder picker answers from the
// queue that control lines fill; the opener, file manager, clipboard and tray only record what
// they are asked, and a control line reads that back.
//
// With --serve the embedded web files are also served over HTTP on a free port of 127.0.0.1,
// and before anything else the first line on standard output reads {"port": <port>}.
//
// The program ends when its input ends and every call has been answered.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "kestravon/command_driver/driver_session.h"
#include "kestravon/command_driver/web_file_server.h"
#include "kestravon/shell/setup_hook.h"
#include "kestravon/shell/shell_context.h"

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

    std::optional<shell::ShellContext> context =
        shell::build_shell_context(shell::embedded_web_files(), *std::move(settings));
    if (!context) {
        std::fprintf(stderr, "creating the Kestravon application context failed\n");
        return 101;
    }
    command_driver::LineWriter writer(STDOUT_FILENO);
    std::unique_ptr<command_driver::WebFileServer> server;
    if (serve) {
        auto started = command_driver::WebFileServer::start(
            context->assets, context->config.content_security_policy);
        if (!started) {
            std::fprintf(stderr, "kestravon-command-driver: serve: %s\n", started.error().c_str());
            return 1;
        }
        server = *std::move(started);
        writer.write_line(nlohmann::json{{"port", server->port()}}.dump());
    }

    command_driver::MainLoop loop;
    command_driver::DriverFacilities facilities;
    if (auto created = facilities.tray.create(shell::kTrayId, shell::kTrayConnectingText);
        !created) {
        return 101;
    }
    shell::BridgeRouter router(*context, {&facilities.clipboard, &facilities.opener}, {});
    command_driver::DriverSession session(
        loop, writer, facilities,
        [&](const shell::BridgeRequest& request, const shell::Answer& answer) {
            router.route(request, answer);
        });
    {
        command_driver::InputReader reader(STDIN_FILENO, loop, session);
        loop.run();
    }
    return 0;
}
