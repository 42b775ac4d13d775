/*
 * Checks the pointer line built from the production settings, and runs a table of addresses
 * through parse_base_url() and credential_host().
 */
#include "kestravon/github_settings/github_settings.h"

#include <gtest/gtest.h>

namespace kestravon::github_settings {
namespace {

TEST(GitHubSettings, ProductionPointerLineIsFortyTwoBytes) {
    auto line = GitHubSettings::production().lfs_pointer_version_line();
    EXPECT_EQ(line, "version https://git-lfs.github.com/spec/v1");
    EXPECT_EQ(line.size(), 42u);
}

TEST(BaseUrl, AcceptsHttpsAnywhereAndHttpOnlyOnLoopback) {
    struct Case {
        const char* url;
        bool ok;
        const char* credential_host;
    };
    // An accepted row shows the normal form: GitHub.com:443 loses its capitals and its default
    // port, while [::1]:9000 gets its brackets back. The last field of a refused row is not read.
    const Case cases[] = {
        {"https://github.com/", true, "github.com"},
        {"https://GitHub.com:443/", true, "github.com"},
        {"https://git.example:8443/base/", true, "git.example:8443"},
        {"http://127.0.0.1:39111/", true, "127.0.0.1:39111"},
        {"http://localhost:8080/", true, "localhost:8080"},
        {"http://[::1]:9000/", true, "[::1]:9000"},
        {"http://github.com/", false, ""},
        {"http://127.0.0.1.evil.example/", false, ""},
        {"ftp://github.com/", false, ""},
        {"https://user@github.com/", false, ""},
        {"https://github.com:0/", false, ""},
        {"https://github.com:99999/", false, ""},
        {"https:///", false, ""},
    };
    for (const Case& c : cases) {
        auto parsed = parse_base_url(c.url);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.url;
        if (parsed) {
            EXPECT_EQ(parsed->credential_host(), c.credential_host) << c.url;
        }
    }
}

}  // namespace
}  // namespace kestravon::github_settings
