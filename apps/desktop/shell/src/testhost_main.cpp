// kestravon-desktop-testhost: the desktop application with its addresses taken from a settings
// file, so that tests can point it at loopback fixtures. Never installed.
//
//   kestravon-desktop-testhost --settings <file> [arguments...]
#include <cstdio>
#include <string_view>

#include "kestravon/shell/program.h"

int main(int argc, char** argv) {
    if (argc < 3 || std::string_view(argv[1]) != "--settings") {
        std::fprintf(stderr, "usage: kestravon-desktop-testhost --settings <file>\n");
        return 2;
    }
    auto settings = kestravon::shell::load_shell_settings(argv[2]);
    if (!settings) {
        std::fprintf(stderr, "kestravon-desktop-testhost: %s: %s\n", argv[2],
                     kestravon::shell::settings_error_text(settings.error()).data());
        return 2;
    }
    return kestravon::shell::run_program(argc, argv, *std::move(settings));
}
