#include "kestravon/shell/program.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "kestravon/data_root/data_root.h"
#include "kestravon/shell/desktop_shell.h"
#include "kestravon/shell/setup_hook.h"
#include "kestravon/sync/sync_state.h"
#include "kestravon/sync_preference/sync_preference.h"

namespace kestravon::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextBuild {
    EmbeddedAssetTable assets;
    ShellSettings settings;
    std::optional<ShellContext> context;
};

void* build_context(void* data) {
    auto* build = static_cast<ContextBuild*>(data);
    build->context = build_shell_context(build->assets, std::move(build->settings));
    if (!build->context) {
        std::fprintf(stderr, "creating the Kestravon application context failed\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return nullptr;
}

// The context is built on a thread of its own with a stack of 8 MiB; the caller waits.
std::optional<ShellContext> build_context_on_large_stack(EmbeddedAssetTable assets,
                                                         ShellSettings settings) {
    ContextBuild build{assets, std::move(settings), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread{};
    if (error == 0) {
        error = pthread_create(&thread, &attributes, build_context, &build);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    return std::move(build.context);
}

}  // namespace

int run_program(int argc, char** argv, ShellSettings settings, EmbeddedAssetTable assets) {
    auto data_root = data_root::platform_data_root();
    if (!data_root) {
        std::fprintf(stderr, "resolve Kestravon application data: %s\n",
                     data_root.error().message.c_str());
        return 101;
    }
    sync::SyncEnablement enablement;
    const auto preferences = sync_preference::SyncPreferenceStore::for_data_root(*data_root);
    const std::optional<ShellContext> context =
        build_context_on_large_stack(assets, std::move(settings));
    if (!context) {
        return 101;
    }
    ShellStartup startup;
    startup.setup_hook = [&](DesktopShell& shell) {
        return app_setup_hook(shell.tray(), enablement, preferences, BackgroundStarts{});
    };
    return run_desktop_shell(argc, argv, *context, std::move(startup));
}

}  // namespace kestravon::shell
