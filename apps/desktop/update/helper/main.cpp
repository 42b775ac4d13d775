// kestravon-update-helper: the one program the update runs with administrator rights, when the
// install folder's parent is not writable for the user. It takes an argument vector only:
//
//   kestravon-update-helper install <install folder> <staged release folder>
//
// and swaps the staged release in for the install folder it itself lives in. The caller is the
// user pkexec names in PKEXEC_UID (or, run without it, the real user). Exit status 0 on
// success, 1 on refusal or failure, 2 on a wrong call.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kestravon/update/install.h"

namespace {

namespace update = kestravon::update;

bool caller_uid(uid_t& out) {
    const char* named = std::getenv("PKEXEC_UID");
    if (named == nullptr) {
        out = ::getuid();
        return true;
    }
    std::string_view text = named;
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return false;
    }
    out = static_cast<uid_t>(value);
    return static_cast<unsigned long>(out) == value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string_view(argv[1]) != "install") {
        std::fputs("usage: kestravon-update-helper install <install folder> <staged folder>\n",
                   stderr);
        return 2;
    }
    uid_t caller = 0;
    auto own_folder = update::running_install_folder();
    if (!caller_uid(caller) || !own_folder) {
        std::fputs("kestravon-update-helper: cannot tell the caller or its own folder\n", stderr);
        return 1;
    }
    auto installed =
        update::helper_install(*own_folder, argv[2], argv[3], caller, update::InstallOps::system());
    if (!installed) {
        std::fprintf(stderr, "kestravon-update-helper: %.*s\n",
                     static_cast<int>(update::describe(installed.error()).size()),
                     update::describe(installed.error()).data());
        return 1;
    }
    return 0;
}
