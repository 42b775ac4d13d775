// kestravon-update-helper: the one program the update runs with administrator rights, when the
// install path's parent is not writable for the user. It takes an argument vector only:
//
//   kestravon-update-helper install <install path> <archive file> <signature file>
//
// and installs the archive, once it verified it against the release key built into it, for the
// installation it itself belongs to (see kestravon/update/helper.h). The caller is the user
// pkexec names in PKEXEC_UID (or, run without it, the real user). Exit status 0 on success, 1 on
// refusal or failure, 2 on a wrong call.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kestravon/update/helper.h"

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
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    uid_t caller = 0;
    auto own_folder = update::running_install_folder();
    if (!caller_uid(caller) || !own_folder) {
        std::fputs("kestravon-update-helper: cannot tell the caller or its own folder\n", stderr);
        return 1;
    }
    auto installed =
        update::run_helper(arguments, *own_folder, caller, update::product_update_settings(),
                           update::InstallOps::system());
    if (!installed) {
        const std::string_view why = update::describe(installed.error());
        std::fprintf(stderr, "kestravon-update-helper: %.*s\n", static_cast<int>(why.size()),
                     why.data());
        return installed.error() == update::InstallError::HelperUsage ? 2 : 1;
    }
    return 0;
}
