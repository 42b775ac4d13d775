/*
 * Checks the fixed data the shell starts from: the built context, version parsing, the window
 * icon's pixels and the settings with their test-file overrides. The context is built from the
 * real embedded files and production settings, so its test pins release values that have to change
 * together with the product. The settings tests write a JSON file, load it and compare the outcome
 * with production values, then check the script that passes two of the settings to the page.
 */
#include "kestravon/shell/shell_context.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kestravon/shell/window_icon.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::shell {
namespace {

TEST(ShellContext, ConfigurationAndPackage) {
    const ShellContext context =
        build_shell_context(embedded_web_files(), ShellSettings::production()).value();
    EXPECT_EQ(context.config.product_name, "Kestravon");
    EXPECT_EQ(context.config.version, "0.3.30");
    ASSERT_EQ(context.config.windows.size(), 1U);
    const WindowConfig& window = context.config.windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.address, "index.html");
    EXPECT_EQ(window.title, "Kestravon");
    EXPECT_EQ(window.width, 1024.0);
    EXPECT_EQ(window.height, 768.0);
    // The policy is compared as one string, so the order of directives counts as well as their
    // content.
    EXPECT_EQ(context.config.content_security_policy,
              "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' "
              "data: asset: http://asset.localhost; frame-src data:; style-src 'self'; "
              "script-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
              "form-action 'none'; frame-ancestors 'none'");
    // The two empty strings are the pre-release and build parts; the parsing test below shows them
    // filled as beta.1 and 7.
    EXPECT_EQ(context.package.version, (SemanticVersion{0, 3, 30, "", ""}));
    EXPECT_EQ(context.package.package_name, "kestravon-desktop");
    ASSERT_EQ(context.config.updater.endpoints.size(), 1U);
    // The scheme and the end of the path are pinned here, not the host.
    EXPECT_TRUE(context.config.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(context.config.updater.endpoints[0].ends_with("/updates/latest.json"));
    EXPECT_EQ(context.config.updater.pubkey.size(), 152U);
    // The number of allowed permissions is fixed, so granting or removing one has to be matched
    // here.
    EXPECT_EQ(context.permissions.allowed.size(), 94U);
}

TEST(SemanticVersion, Parsing) {
    EXPECT_EQ(parse_semantic_version("0.3.31-beta.1+7"),
              (SemanticVersion{0, 3, 31, "beta.1", "7"}));
    // Refused in turn: too few and too many numbers, a leading zero, a letter for a number, an
    // empty pre-release, a numeric pre-release part with a leading zero, an empty build part, a v
    // prefix and empty text.
    for (std::string_view bad : {"0.3", "0.3.30.1", "01.3.30", "0.3.x", "0.3.30-", "0.3.30-01",
                                 "0.3.30+", "v0.3.30", ""}) {
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
    }
}

TEST(WindowIcon, NavySquareWithRimAndTwoBarsOnTransparency) {
    const auto icon = default_window_icon();
    ASSERT_EQ(icon.size(), 512U * 512U * 4U);
    const auto pixel = [&](int x, int y) {
        // Rows follow each other from the top, four bytes to a pixel. Pixel (30, 256) starts at
        // (256 * 512 + 30) * 4 = 524408.
        const std::size_t at =
            (static_cast<std::size_t>(y) * 512 + static_cast<std::size_t>(x)) * 4;
        return std::array<int, 4>{icon[at], icon[at + 1], icon[at + 2], icon[at + 3]};
    };
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(511, 511)[3], 0);
    // The rim lies between x = 24 and x = 40 at mid-height, clear of the rounded corners. The next
    // point is navy because it lies below both bars.
    EXPECT_EQ(pixel(30, 256), (std::array<int, 4>{0x66, 0x84, 0xb6, 255}));
    EXPECT_EQ(pixel(256, 420), (std::array<int, 4>{0x17, 0x25, 0x3d, 255}));
    EXPECT_EQ(pixel(350, 220), (std::array<int, 4>{0x8e, 0xb4, 0xf5, 255}));  // upper bar
    EXPECT_EQ(pixel(280, 292), (std::array<int, 4>{0x8e, 0xb4, 0xf5, 255}));  // lower bar
    // The lower bar ends at x = 296 and the upper one at 376, so x = 350 is bar colour in the
    // upper row and navy here.
    EXPECT_EQ(pixel(350, 292), (std::array<int, 4>{0x17, 0x25, 0x3d, 255}));  // shorter
}

TEST(ShellSettings, ATestFileOverridesAddressesAndRefusesInsecureOnes) {
    const testing::TempDir dir;
    const auto write = [&](const std::string& text) {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before it is loaded. Each call replaces the previous file.
        std::ofstream(dir.path() / "settings.json") << text;
        return load_shell_settings(dir.path() / "settings.json");
    };
    const auto loaded = write(
        R"({"github": {"web_base": "http://127.0.0.1:9000/", "api_base": "http://127.0.0.1:9000/api/"},
            "update_endpoint": "https://127.0.0.1:9001/updates/latest.json",
            "update_ca_file": "/tmp/test-authority.pem", "github_ca_file": "/tmp/hub-authority.pem"})");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->github.web_base, "http://127.0.0.1:9000/");
    EXPECT_EQ(loaded->github.api_base, "http://127.0.0.1:9000/api/");
    // A setting the file leaves out keeps its production value, here inside the github group and
    // below for the public key.
    EXPECT_EQ(loaded->github.lfs_pointer_host, "git-lfs.github.com");
    EXPECT_EQ(loaded->update_endpoint, "https://127.0.0.1:9001/updates/latest.json");
    EXPECT_EQ(loaded->update_pubkey, ShellSettings::production().update_pubkey);
    EXPECT_EQ(loaded->update_ca_file, "/tmp/test-authority.pem");
    EXPECT_TRUE(ShellSettings::production().update_ca_file.empty());
    EXPECT_EQ(loaded->github_ca_file, "/tmp/hub-authority.pem");
    EXPECT_TRUE(ShellSettings::production().github_ca_file.empty());

    EXPECT_EQ(write(R"({"github": {"web_base": "http://example.com/"}})").error(),
              SettingsError::InsecureAddress);
    // A value of the wrong type refuses the whole file, as does a top level that is not an object.
    // A file that cannot be opened has its own error.
    EXPECT_EQ(write(R"({"download_page": 4})").error(), SettingsError::Malformed);
    EXPECT_EQ(write(R"({"update_ca_file": ["a"]})").error(), SettingsError::Malformed);
    EXPECT_EQ(write("[]").error(), SettingsError::Malformed);
    EXPECT_EQ(load_shell_settings(dir.path() / "missing.json").error(), SettingsError::Unreadable);
}

TEST(ShellSettings, ThePageSettingsScriptCarriesTheWebBaseAndDownloadPage) {
    ShellSettings settings = ShellSettings::production();
    settings.github.web_base = "http://127.0.0.1:9000/";
    // The script is compared as whole text, so key order and spacing count. The object is frozen,
    // which keeps page code from changing its settings.
    EXPECT_EQ(
        page_settings_script(settings),
        R"(window.kestravonSettings = Object.freeze({"downloadPage":"https://kestravon.app","githubWebBase":"http://127.0.0.1:9000/"});)");
}

}  // namespace
}  // namespace kestravon::shell
