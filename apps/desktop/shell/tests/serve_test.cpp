/*
 * Checks how a request path becomes an answer: the path is percent-decoded, matched to a row of
 * the embedded table or sent to the page, and an HTML answer gets a policy extended with hashes.
 * The fixture builds a small table from brotli-compressed texts, one of them cut short so that it
 * cannot be decoded. Requests run against that table through serve_embedded, while the decoding
 * and the policy merge are also tested alone with plain strings.
 */
#include "kestravon/shell/serve.h"

#include <gtest/gtest.h>

#include "kestravon/shell/shell_context.h"
#include "kestravon/testing/brotli.h"

namespace kestravon::shell {
namespace {

using testing::brotli;

// The single quotes are part of the value, because a hash is put into the policy exactly as
// written.
constexpr std::string_view kHash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

class ServeTest : public ::testing::Test {
  protected:
    ServeTest()
        : page_(brotli("<!doctype html><p>page")),
          script_(brotli("export {};")),
          docs_(brotli("<p>docs")),
          guide_(brotli("<p>guide")),
          damaged_(brotli("<p>never served")) {
        // Half a brotli stream cannot be decoded in full. The cut comes before the rows are built,
        // so the row describes the shortened bytes.
        damaged_.resize(damaged_.size() / 2);
        files_ = {EmbeddedFile{"/assets/app.js", script_}, EmbeddedFile{"/docs.html", docs_},
                  EmbeddedFile{"/guide/index.html", guide_}, EmbeddedFile{"/broken.html", damaged_},
                  EmbeddedFile{"/index.html", page_}};
    }

    [[nodiscard]] EmbeddedAssetTable table() const {
        return EmbeddedAssetTable(files_, global_, pages_);
    }

    std::vector<std::uint8_t> page_, script_, docs_, guide_, damaged_;
    std::vector<EmbeddedFile> files_;
    // The page's own hash list below is empty, so the hash found in its policy has to come from
    // this global list.
    std::vector<CspHash> global_ = {CspHash{CspHash::Kind::Script, kHash}};
    std::vector<PageHashes> pages_ = {PageHashes{"/index.html", {}}};
};

TEST_F(ServeTest, PathsFindTheirRowOrFallBackToThePage) {
    struct Case {
        std::string_view request;
        std::string_view key;
        std::string_view content_type;
    };
    // Besides the exact key, a path may name a row without its .html ending or name a folder that
    // holds an index.html. With no usable row the page answers, so /settings and /projects/x can
    // be opened directly. /broken reaches /broken.html by the ending, fails to decode and falls
    // back as well.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index%2Ehtml", "/index.html", "text/html"},
        {"/assets/app.js", "/assets/app.js", "text/javascript"},
        {"/docs", "/docs.html", "text/html"},
        {"/guide", "/guide/index.html", "text/html"},
        {"/settings", "/index.html", "text/html"},
        {"/projects/x", "/index.html", "text/html"},
        {"/Index.html", "/index.html", "text/html"},
        // A row that does not decode counts as missing.
        {"/broken.html", "/index.html", "text/html"},
        {"/broken", "/index.html", "text/html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto served = serve_embedded(table(), c.request, kContentSecurityPolicy);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->content_type, c.content_type);
        // The body is the decoded text, not the compressed bytes of the row.
        EXPECT_EQ(served->body, table().get(c.key).value());
    }
}

TEST_F(ServeTest, OnlyHtmlCarriesThePolicyWithThePageHashesInScriptSrc) {
    const auto page = serve_embedded(table(), "/index.html", kContentSecurityPolicy);
    ASSERT_TRUE(page && page->content_security_policy);
    const std::string& policy = *page->content_security_policy;
    // The semicolon in the searched text shows that the hash ends the directive and that 'self'
    // stands before it once, not twice.
    EXPECT_NE(policy.find("script-src 'self' " + std::string(kHash) + ";"), std::string::npos)
        << policy;
    for (std::string_view directive :
         {"default-src 'self'", "connect-src 'self' ipc: http://ipc.localhost",
          "img-src 'self' data: asset: http://asset.localhost",
          "frame-src data:", "style-src 'self'", "font-src 'self'", "object-src 'none'",
          "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'"}) {
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    }
    const auto script = serve_embedded(table(), "/assets/app.js", kContentSecurityPolicy);
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->content_security_policy);
    // A fallback to the page is an HTML answer as well.
    EXPECT_TRUE(serve_embedded(table(), "/settings", kContentSecurityPolicy)
                    ->content_security_policy.has_value());
}

TEST_F(ServeTest, NoAnswerWhenThePageItselfIsMissing) {
    // The table is not empty, but the fallback has no row to land on, so the result is empty.
    const std::vector<EmbeddedFile> only_script = {EmbeddedFile{"/assets/app.js", script_}};
    EXPECT_FALSE(serve_embedded(EmbeddedAssetTable(only_script, {}, {}), "/settings",
                                kContentSecurityPolicy));
}

TEST(PercentDecode, EscapesAndBrokenText) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // An escape without two hex digits stays as typed. The last three rows differ in how bytes
    // group: e4 b8 is the start of a valid three-byte sequence and gives one replacement; c0 can
    // never start one and af cannot stand alone, giving two; ed may not be followed by a0, so ed,
    // a0 and 80 give three.
    const Case cases[] = {
        {"/index%2Ehtml", "/index.html"},
        {"/%e4%b8%ad", "/\xe4\xb8\xad"},
        {"/%zz%4", "/%zz%4"},
        {"/a%2Fb", "/a/b"},
        // Invalid UTF-8 becomes U+FFFD, one per ill-formed part.
        {"/%ff", "/\xEF\xBF\xBD"},
        {"/%e4%b8", "/\xEF\xBF\xBD"},
        {"/%c0%af", "/\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"/%ed%a0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    }
}

TEST(PolicyWithHashes, HashesGoToTheirDirectiveBesideSelf) {
    const std::vector<CspHash> hashes = {{CspHash::Kind::Script, "'sha256-a'"},
                                         {CspHash::Kind::Style, "'sha256-b'"}};
    // The existing script-src gains 'self' in front and its hash at the end. There is no
    // style-src, so one is appended; it needs 'self' because a directive of its own replaces
    // default-src for styles, and the app's own sheet would otherwise be blocked.
    EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src https://x", hashes),
              "default-src 'self'; script-src 'self' https://x 'sha256-a'; "
              "style-src 'self' 'sha256-b'");
    EXPECT_EQ(policy_with_hashes("script-src 'self'", {}), "script-src 'self'");
}

}  // namespace
}  // namespace kestravon::shell
