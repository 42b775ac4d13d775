// kestravon-command-driver: the application's command surface without a window, for tests and
// for browser tests of the page. Never installed.
//
//   kestravon-command-driver --settings <file> [--serve] [--clock-rate <n>]
//
// The settings file has the test host's form (GitHub addresses and the rest; see
// shell_settings.h); the data root comes from HOME. Start-up is the desktop program's, with
// the driver in the window shell's place (driver_host.h); the main thread's work runs on the
// driver's own loop.
//
// Each line on standard input is routed as a call of the window "main" from its local page,
// through the bridge the window uses; the answers are written to standard output as they
// arrive, in the line protocol of driver_protocol.h, which also lists the control lines. The
// folder picker answers from the queue that control lines fill; the opener, file manager,
// clipboard and tray only record what they are asked, and a control line reads that back.
//
// With --serve the embedded web files are also served over HTTP on a free port of 127.0.0.1,
// and before anything else the first line on standard output reads {"port": <port>}. With
// --clock-rate n (1 to 1000) the application's timed work runs n times as fast (paced_clock.h):
// the automatic sync loop then passes every 30/n seconds.
//
// The program ends when its input ends and every call has been answered; background work (the
// automatic sync loop) ends with it. A fatal start-up failure prints "<step>: <cause>" on
// standard error and exits with status 101; a bad command line or settings file exits with 2.
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "kestravon/command_driver/driver_host.h"
#include "kestravon/command_driver/paced_clock.h"

namespace {

using namespace kestravon;

int usage() {
    std::fprintf(
        stderr, "usage: kestravon-command-driver --settings <file> [--serve] [--clock-rate <n>]\n");
    return 2;
}

// A whole number from 1 to kLargestClockRate, else nothing.
std::optional<std::uint32_t> clock_rate(std::string_view text) {
    std::uint32_t rate = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
    if (error != std::errc() || end != text.data() + text.size() || rate == 0 ||
        rate > command_driver::kLargestClockRate) {
        return std::nullopt;
    }
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> settings_file;
    bool serve = false;
    std::shared_ptr<support::Clock> clock;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--settings" && i + 1 < argc) {
            settings_file = argv[++i];
        } else if (argument == "--serve") {
            serve = true;
        } else if (argument == "--clock-rate" && i + 1 < argc) {
            const std::optional<std::uint32_t> rate = clock_rate(argv[++i]);
            if (!rate) {
                return usage();
            }
            clock = std::make_shared<command_driver::PacedClock>(*rate);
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

    command_driver::DriverHost host(STDIN_FILENO, STDOUT_FILENO, serve, std::move(clock));
    return program::run_program(host, *std::move(settings));
}
