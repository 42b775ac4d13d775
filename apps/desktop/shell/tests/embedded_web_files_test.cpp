// The web build as the executable carries it.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "kestravon/shell/embedded_assets.h"
#include "kestravon/shell/serve.h"
#include "kestravon/shell/shell_context.h"

namespace kestravon::shell {
namespace {

// Three checks work together here: the count of three keys, the one pattern each key has to fit,
// and the references in the page. A fourth file, a renamed one or a page that points at an older
// bundle name makes one of them fail.
TEST(EmbeddedWebFiles, ThePageNamesExactlyTheTableKeysAndHoldsNothingInline) {
    const EmbeddedAssetTable table = embedded_web_files();
    std::vector<std::string> keys;
    for (const EmbeddedFile& file : table.list()) {
        keys.emplace_back(file.key);
        EXPECT_TRUE(table.get(file.key).has_value()) << file.key;
    }
    ASSERT_EQ(keys.size(), 3U);
    // The pattern has to fit the whole key, not a part of it. An empty string stands for no match,
    // which the assertions on the sheet and the bundle rely on.
    const auto key_matching = [&](const char* pattern) {
        const auto found = std::find_if(keys.begin(), keys.end(), [&](const std::string& key) {
            return std::regex_match(key, std::regex(pattern));
        });
        return found == keys.end() ? std::string() : *found;
    };
    const std::string sheet = key_matching(R"(/assets/index-[A-Za-z0-9_-]+\.css)");
    const std::string bundle = key_matching(R"(/assets/index-[A-Za-z0-9_-]+\.js)");
    ASSERT_FALSE(sheet.empty());
    ASSERT_FALSE(bundle.empty());
    EXPECT_EQ(key_matching("/index\\.html"), "/index.html");

    const std::string page = table.get("/index.html").value();
    EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(page.find("<script type=\"module\" crossorigin src=\"" + bundle + "\"></script>"),
              std::string::npos);
    EXPECT_NE(page.find("<link rel=\"stylesheet\" crossorigin href=\"" + sheet + "\">"),
              std::string::npos);
    EXPECT_NE(page.find("<div id=\"app\"></div>"), std::string::npos);
    EXPECT_EQ(page.find("<style"), std::string::npos);
    EXPECT_EQ(page.find("<title"), std::string::npos);
    // One script element, and it only names the bundle.
    const std::regex script(R"(<script\b[^>]*>([\s\S]*?)</script>)");
    // A default-constructed iterator marks the end, so the distance is the number of matches. The
    // body is matched lazily and stops at the first closing tag; a greedy match would join two
    // script elements into one and hide the second.
    EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), script),
                            std::sregex_iterator()),
              1);
}

TEST(EmbeddedWebFiles, ThePageIsServedUnderTheConfiguredPolicy) {
    const EmbeddedAssetTable table = embedded_web_files();
    // With no hashes for the page there is nothing to add to the policy, which is why the served
    // text can be compared with the constant unchanged.
    EXPECT_TRUE(table.hashes("/index.html").empty());
    const auto page = serve_embedded(table, "/index.html", kContentSecurityPolicy);
    ASSERT_TRUE(page && page->content_security_policy);
    EXPECT_EQ(*page->content_security_policy, kContentSecurityPolicy);
    std::string bundle;
    // The bundle's name varies with the build, so its key is found by suffix.
    for (const EmbeddedFile& file : table.list()) {
        if (file.key.ends_with(".js")) {
            bundle = file.key;
        }
    }
    const auto script = serve_embedded(table, bundle, kContentSecurityPolicy);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->content_type, "text/javascript");
    EXPECT_FALSE(script->content_security_policy);
}

}  // namespace
}  // namespace kestravon::shell
