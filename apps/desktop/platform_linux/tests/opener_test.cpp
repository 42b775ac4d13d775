/*
 * Runs the GIO opener against a handler registered for this test alone and checks the address it
 * is given. A desktop entry and a mimeapps.list in a temporary folder name a recording script as
 * the default, and the XDG variables point GIO at them before the opener is used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestravon/platform_linux/facilities.h"
#include "kestravon/testing/eventually.h"
#include "kestravon/testing/scoped_env.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::platform_linux {
namespace {

using testing::read_file;
using testing::write_file;

// The desktop's default handler, registered for web addresses and folders in a private data
// folder, records what it was started with.
TEST(GioOpener, StartsTheRegisteredDefaultHandlerWithTheAddressAsItsArgument) {
    testing::TempDir dir;
    const std::filesystem::path handler = dir / "recorder";
    // The script writes under another name and then renames, so "opened" is complete as soon as it
    // exists.
    write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"" + (dir / "opened.tmp").string() +
                            "\"\nmv \"" + (dir / "opened.tmp").string() + "\" \"" +
                            (dir / "opened").string() + "\"\n");
    ::chmod(handler.c_str(), 0755);
    write_file(dir / "data/applications/kestravon-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + handler.string() +
                   " %u\nMimeType=x-scheme-handler/https;inode/directory;\nNoDisplay=true\n");
    write_file(dir / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=kestravon-recorder.desktop\n"
               "inode/directory=kestravon-recorder.desktop\n");
    testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    // "none" is never created, so handlers installed on the machine are not found.
    testing::ScopedEnv data_dirs("XDG_DATA_DIRS", (dir / "none").string());
    testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    testing::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (dir / "none").string());

    // A shell would act on the ;, & and $( ) here.
    const std::string address = "https://example.invalid/octo/notes?q=a;b&$(id)";
    ASSERT_TRUE(make_gio_opener()->open_url(address));
    // The launch does not wait for the handler to finish, so its record may come later.
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "opened"); }));
    EXPECT_EQ(read_file(dir / "opened"), address + "\n");
}

}  // namespace
}  // namespace kestravon::platform_linux
