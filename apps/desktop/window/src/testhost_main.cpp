// kestravon-desktop-testhost: the desktop application with its addresses taken from a settings
// file, so that tests can point it at loopback fixtures. Never installed.
//
//   kestravon-desktop-testhost --settings <file> [--empty-page] [arguments...]
//
// With --empty-page the window shows a page with a title and nothing else instead of the
// interface, everything else starting as usual: the start-up benchmark's baseline.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/shell/shell_settings.h"
#include "kestravon/testing/brotli.h"
#include "kestravon/window/gtk_host.h"

namespace {

constexpr std::string_view kEmptyPageTitle = "Kestravon 空白页";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::string_view(argv[1]) != "--settings") {
        std::fprintf(stderr,
                     "usage: kestravon-desktop-testhost --settings <file> [--empty-page]\n");
        return 2;
    }
    auto settings = kestravon::shell::load_shell_settings(argv[2]);
    if (!settings) {
        std::fprintf(stderr, "kestravon-desktop-testhost: %s: %s\n", argv[2],
                     kestravon::shell::settings_error_text(settings.error()).data());
        return 2;
    }
    if (argc < 4 || std::string_view(argv[3]) != "--empty-page") {
        return kestravon::window::run_program(argc, argv, *std::move(settings));
    }
    const std::vector<std::uint8_t> page = kestravon::testing::brotli(
        "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" +
        std::string(kEmptyPageTitle) + "</title></head><body></body></html>");
    const std::array files{kestravon::shell::EmbeddedFile{"/index.html", page}};
    return kestravon::window::run_program(argc, argv, *std::move(settings),
                                          kestravon::shell::EmbeddedAssetTable(files, {}, {}));
}
