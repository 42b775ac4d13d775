/*
 * Checks the JSON reader and string writer that work with SecretBuffer. Reading is tested for what
 * it keeps of each member and for the input it refuses; writing is compared with write_compact(),
 * so both writers have to agree byte for byte.
 */
#include "kestravon/support/secret_json.h"

#include <gtest/gtest.h>

#include <string>

#include "kestravon/support/json.h"

namespace kestravon::support::json {
namespace {

TEST(SecretJson, ReadsTopLevelMembersAndKeepsOnlyTheKindOfNestedOnes) {
    auto object = read_secret_object(
        R"({"a":"x\u00e9\"y","n":null,"u":18446744073709551615,"neg":-3,"f":1.5,"b":true,)"
        R"("arr":[1,{"s":"inner"}],"obj":{"k":["v"]}})");
    ASSERT_TRUE(object.has_value()) << object.error().message;
    const SecretMember* a = object->find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, SecretMember::Kind::String);
    EXPECT_EQ(a->text.view(), "x\xc3\xa9\"y");
    EXPECT_EQ(object->find("n")->kind, SecretMember::Kind::Null);
    // 2^64 - 1 does not fit a signed 64-bit number, so it is read from a field of its own, apart
    // from negative ones.
    EXPECT_EQ(object->find("u")->unsigned_value, 18446744073709551615u);
    EXPECT_EQ(object->find("neg")->negative_value, -3);
    EXPECT_EQ(object->find("f")->kind, SecretMember::Kind::Float);
    EXPECT_TRUE(object->find("b")->boolean);
    EXPECT_EQ(object->find("arr")->kind, SecretMember::Kind::Array);
    EXPECT_EQ(object->find("obj")->kind, SecretMember::Kind::Object);
    EXPECT_EQ(object->find("s"), nullptr);  // inner members stay inner
    EXPECT_EQ(object->find("k"), nullptr);
    EXPECT_EQ(object->find("missing"), nullptr);
}

TEST(SecretJson, RefusesWhatTheStrictReaderRefuses) {
    // Duplicate names are refused at each depth tried, as are a top level that is no object,
    // trailing text, a lone surrogate, invalid UTF-8 and empty input.
    for (const char* text : {
             R"({"a":"1","a":"2"})",
             R"({"o":{"k":1,"k":2}})",
             R"({"o":[{"k":1,"k":2}]})",
             R"(["a"])",
             R"("text")",
             R"({"a":"1"} x)",
             R"({"a":"\ud800"})",
             "{\"a\":\"\xff\"}",
             "",
         }) {
        EXPECT_FALSE(read_secret_object(text).has_value()) << text;
    }
    // The same name in two sibling objects is no duplicate.
    EXPECT_TRUE(read_secret_object(R"( {"a":{"k":1},"b":{"k":2}} )").has_value());

    // The depth limit, counting the object itself as the first level.
    const std::string deep_array =
        std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
    // The object plus kMaxDepth - 1 arrays is exactly the limit; one array more goes over it.
    EXPECT_TRUE(read_secret_object(R"({"a":)" + deep_array + "}").has_value());
    EXPECT_FALSE(read_secret_object(R"({"a":[)" + deep_array + "]}").has_value());
    // Eight million open brackets must end in a refusal, not in a stack that grows with the input.
    EXPECT_FALSE(read_secret_object(R"({"a":)" + std::string(8 << 20, '[')).has_value());
}

TEST(SecretJson, WritesStringsAsTheCompactWriterDoes) {
    const std::string samples[] = {
        "plain",      "quote\" back\\slash",      std::string("nul\0ctl\x01\x1f\x7f", 10),
        "\b\f\n\r\t", "caf\xc3\xa9 \xe4\xb8\xad", "",
    };
    for (const std::string& s : samples) {
        SecretBuffer out;
        ASSERT_TRUE(append_string(out, s));
        EXPECT_EQ(out.view(), write_compact(Value(s)));
    }
    // Text ending in half a UTF-8 sequence is refused, and what the buffer held before stays as it
    // was.
    SecretBuffer out("keep");
    EXPECT_FALSE(append_string(out, "bad \xc3"));
    EXPECT_EQ(out.view(), "keep");
}

}  // namespace
}  // namespace kestravon::support::json
