/*
 * Pins down the JSON layer: what the strict parser refuses, how exactly numbers are read, how
 * members are appended and read, and what the writers put out. Most checks parse or build a value
 * and compare its compact text, which shows both content and member order. Parsing, writing and
 * member reading report failure in their results, so bad input is tested by looking at the error
 * and not by catching exceptions. The depth and memory tests run for both document types, as the
 * limit must hold whichever one is built.
 */
#include "kestravon/support/json.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestravon::support::json {
namespace {

// Equal values do not excuse a repeat, as the second text shows, and neither do values of
// different types, as the last one does.
TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
    const char* refused[] = {
        R"({"a":1,"a":2})",
        R"({"x":{"a":1,"b":{"c":1,"c":1}}})",
        R"([{"k":1},{"k":1,"k":2}])",
        R"({"a":{},"a":[]})",
    };
    for (const char* text : refused) {
        auto parsed = parse_strict(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_NE(parsed.error().message.find("duplicate key"), std::string::npos) << text;
    }
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_strict(R"([{"k":1},{"k":2}])"));
}

// Large objects check keys by hash, small ones by a scan; both must see every repeat, at
// either side of the size where one gives way to the other.
TEST(StrictJson, RefusesDuplicateKeysInObjectsOfAnySize) {
    // 15 to 18 surround the change of method; 1 and 2 are the smallest objects that can hold a
    // repeat, and 1000 lies well on the hashed side.
    for (int members : {1, 2, 15, 16, 17, 18, 40, 1000}) {
        std::string text = "{";
        for (int i = 0; i < members; ++i) {
            text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        }
        // The text still ends in a comma. Here it becomes the closing brace; below, the comma is
        // kept and one more member follows it.
        std::string unique = text;
        unique.back() = '}';
        auto parsed = parse_strict(unique);
        ASSERT_TRUE(parsed) << members;
        EXPECT_EQ(write_compact(*parsed), unique) << members;
        // Repeats the first, a middle and the last key, so a check that looked only at neighbours
        // or only at the start would be caught. With one member all three are k0.
        for (int repeated : {0, members / 2, members - 1}) {
            std::string twice = text + "\"k" + std::to_string(repeated) + "\":null}";
            auto refused = parse_strict(twice);
            ASSERT_FALSE(refused) << members << " " << repeated;
            EXPECT_EQ(refused.error().message,
                      "duplicate key \"k" + std::to_string(repeated) + "\"");
        }
    }
    // A large object inside another keeps its own keys; the outer key check is not disturbed.
    std::string nested = R"({"a":{)";
    // Twenty members put the inner object above the sizes around the change of method. Its closing
    // brace replaces the last comma, while the outer object stays open for the endings added
    // below.
    for (int i = 0; i < 20; ++i) {
        nested += "\"a" + std::to_string(i) + "\":{},";
    }
    nested.back() = '}';
    EXPECT_TRUE(parse_strict(nested + R"(,"b":1})"));
    // The outer "a" comes back after the inner object has ended, so the outer keys must still be
    // known by then.
    EXPECT_FALSE(parse_strict(nested + R"(,"a":1})"));
}

TEST(StrictJson, RefusesMalformedText) {
    // In turn: no value at all, an unclosed object, text after the value, a trailing comma, single
    // quotes, a cut-off literal and an unknown escape.
    for (const char* text : {"", "{", "{\"a\":1} x", "[1,]", "{'a':1}", "nul", "\"\\x\""}) {
        EXPECT_FALSE(parse_strict(text)) << text;
    }
    // White space around the one value is allowed, a line feed at the end included.
    EXPECT_TRUE(parse_strict("  {\"a\": [1, 2]}\n"));
}

// Arrays or objects `levels` deep, innermost empty.
std::string nested(std::size_t levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
}
// Each level is the only member of the one around it, with null innermost: two levels give
// {"k":{"k":null}}.
std::string nested_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += "{\"k\":";
    }
    return text + "null" + std::string(levels, '}');
}

// Takes the document type as a parameter because each kind is built separately, while the limit
// and its message must be the same for both.
template <typename Document>
void expect_depth_limit() {
    // Exactly kMaxDepth levels still parse, so the limit is inclusive.
    for (const std::string& text : {nested(kMaxDepth, '[', ']'), nested_objects(kMaxDepth)}) {
        EXPECT_TRUE(parse_strict<Document>(text)) << text.size();
    }
    // Arrays and objects count together: one array around kMaxDepth objects is one level too many.
    // The last text also has a stray x after its brackets, and the depth error must win because it
    // is met first.
    for (const std::string& text :
         {nested(kMaxDepth + 1, '[', ']'), nested_objects(kMaxDepth + 1),
          "[" + nested_objects(kMaxDepth) + "]", nested(kMaxDepth + 1, '[', ']') + " x"}) {
        auto refused = parse_strict<Document>(text);
        ASSERT_FALSE(refused) << text.size();
        // The number is spelled out in the message, so a change of kMaxDepth has to change this
        // text too.
        EXPECT_EQ(refused.error().message, "nesting deeper than 256 levels");
    }
}

TEST(StrictJson, NestsAtMostTheDepthLimitInEitherDocument) {
    expect_depth_limit<Value>();
    expect_depth_limit<nlohmann::json>();
}

// On Linux ru_maxrss is in KiB. It is a high-water mark that never falls, so a difference of two
// readings shows how far the process grew beyond its earlier peak, even if the memory was freed
// since.
std::size_t peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss);
}

// Eight megabytes of brackets once cost a frame and a node per level: over a gigabyte.
TEST(StrictJson, HostileNestingIsRefusedWithoutBuildingIt) {
    // One level per byte, so 8388608 levels.
    const std::string arrays(8 << 20, '[');
    const std::string objects = [] {
        std::string text;
        while (text.size() < (8U << 20)) {
            // Five bytes a level, which makes about 1.68 million levels before the text reaches 8
            // MiB.
            text += "{\"a\":";
        }
        return text;
    }();
    // Read after both texts are built, so their own 16 MiB do not count against the limit.
    const std::size_t before = peak_resident_kib();
    for (const std::string* text : {&arrays, &objects}) {
        EXPECT_FALSE(parse_strict(*text));
        EXPECT_FALSE(parse_strict<nlohmann::json>(*text));
    }
    // The bound is 64 MiB for all four parses together.
    EXPECT_LT(peak_resident_kib() - before, 64U * 1024);
}

// The keys are out of alphabetical order on purpose: a sorting container would write a, m, z.
TEST(StrictJson, KeepsDocumentOrder) {
    auto parsed = parse_strict(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(write_compact(*parsed), R"({"z":1,"a":2,"m":3})");
}

// An accessor gives a value only if the number was written as an integer and fits the type.
// 4294967295 is the largest 32-bit value, so one more is lost to as_u32 alone;
// 18446744073709551615 is the largest 64-bit one and too big for as_i64. Floats are refused even
// when whole, such as 1.0 and 1e2, and strings and booleans are not converted.
TEST(StrictJson, IntegerAccessorsAreExact) {
    struct Case {
        const char* text;
        bool i64_ok;
        bool u64_ok;
        bool u32_ok;
    };
    const Case cases[] = {
        {"0", true, true, true},
        {"-1", true, false, false},
        {"4294967295", true, true, true},
        {"4294967296", true, true, false},
        {"18446744073709551615", false, true, false},
        {"18446744073709551616", false, false, false},  // parsed as a float
        {"1.0", false, false, false},
        {"1e2", false, false, false},
        {"-0.0", false, false, false},
        {"\"1\"", false, false, false},
        {"true", false, false, false},
    };
    for (const Case& c : cases) {
        auto v = parse_strict(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(as_i64(*v).has_value(), c.i64_ok) << c.text;
        EXPECT_EQ(as_u64(*v).has_value(), c.u64_ok) << c.text;
        EXPECT_EQ(as_u32(*v).has_value(), c.u32_ok) << c.text;
    }
}

// Whatever order the keys come in, the object ends as operator[] would leave it.
TEST(JsonObjects, AppendMemberMatchesAssignmentByKey) {
    // A repeated key must take the later value: in the third list "a" gets 1 and then 3. The empty
    // list leaves both values as they were constructed, so they are compared without any member.
    const std::vector<std::vector<std::string>> orders = {{"a", "b", "c"},
                                                          {"c", "b", "a"},
                                                          {"b", "a", "c", "a"},
                                                          {"a", "a"},
                                                          {"", "a", "\xc3\xa9", "z"},
                                                          {"\xc3\xa9", "z", "A"},
                                                          {"ab", "a", "b"},
                                                          {}};
    for (const auto& keys : orders) {
        // Starts without a type, so the first append has to make an object of it, as operator[]
        // does on a null value.
        Value appended;
        Value assigned;
        int n = 0;
        for (const auto& key : keys) {
            append_member(appended, key, Value(n));
            assigned[key] = n;
            ++n;
        }
        EXPECT_EQ(write_compact(appended), write_compact(assigned)) << keys.size();
    }
    // The second way in: a value that is an object already, given an array and a string as
    // members.
    Value object = Value::object();
    append_member(object, "x", Value::array({1}));
    append_member(object, "y", Value("two"));
    EXPECT_EQ(write_compact(object), R"({"x":[1],"y":"two"})");
}

// Empty arrays and objects stay on one line even in the pretty layout, while any that has content
// puts each element on its own line, two spaces deeper per level.
TEST(JsonWriters, PrettyAndCompactLayouts) {
    Value v = Value::object();
    v["version"] = 1;
    v["name"] = "caf\xc3\xa9 \"q\"\n";
    v["list"] = Value::array();
    v["map"] = Value::object();
    v["nested"] = Value::object();
    v["nested"]["k"] = Value::array({1, 2});
    const std::string pretty =
        "{\n"
        "  \"version\": 1,\n"
        "  \"name\": \"caf\xc3\xa9 \\\"q\\\"\\n\",\n"
        "  \"list\": [],\n"
        "  \"map\": {},\n"
        "  \"nested\": {\n"
        "    \"k\": [\n"
        "      1,\n"
        "      2\n"
        "    ]\n"
        "  }\n"
        "}";
    // The final newline is the caller's choice and the only difference between the two texts.
    EXPECT_EQ(write_pretty(v, FinalNewline::No), pretty);
    EXPECT_EQ(write_pretty(v, FinalNewline::Yes), pretty + "\n");
    EXPECT_EQ(write_compact(v),
              "{\"version\":1,\"name\":\"caf\xc3\xa9 \\\"q\\\"\\n\",\"list\":[],\"map\":{},"
              "\"nested\":{\"k\":[1,2]}}");
    EXPECT_EQ(write_compact(Value("\x01")), "\"\\u0001\"");
}

// Ties three functions together: the text append_quoted adds, the compact writer's text for the
// same string, and the length quoted_size gives without writing. A change to the escaping in one
// must be made in all of them.
TEST(JsonWriters, QuotedTextIsWhatTheCompactWriterWrites) {
    // The view of the zero byte is given its length, since one made from the bare literal would
    // end before that byte and be empty.
    for (std::string_view text :
         {std::string_view(""), std::string_view("plain"), std::string_view("q\"b\\s/"),
          std::string_view("\b\f\n\r\t\x01\x1f\x7f"), std::string_view("\0", 1),
          std::string_view("中文 é")}) {
        // A non-empty start shows that the text is appended and does not replace what is there.
        std::string quoted = "x";
        append_quoted(quoted, text);
        EXPECT_EQ(quoted, "x" + write_compact(Value(std::string(text))).value());
        // The size includes both quotes but not the leading x: "plain" gives 7.
        EXPECT_EQ(quoted_size(text), quoted.size() - 1);
    }
}

TEST(JsonWrite, TextThatIsNotUtf8IsAnErrorNotAnException) {
    Value in_value = Value::object();
    // A lead byte that promises one more byte, at the end of the text.
    in_value["name"] = "caf\xc3";
    Value in_key = Value::object();
    // 0xff cannot occur anywhere in UTF-8, and here it stands in a key, so keys must be checked
    // like values.
    in_key["\xff"] = 1;
    Value nested = Value::array();
    nested.push_back(Value::object());
    // An overlong form of the zero byte, two levels down, which a check of the top level alone
    // would miss.
    nested[0]["deep"] = std::string("\xc0\x80");
    for (const Value* v : {&in_value, &in_key, &nested}) {
        auto compact = write_compact(*v);
        ASSERT_FALSE(compact);
        EXPECT_FALSE(compact.error().message.empty());
        EXPECT_FALSE(write_pretty(*v, FinalNewline::Yes));
    }
}

// Each member of one record read the way a reader of stored files reads it: required or
// optional, as text, flag or number.
TEST(JsonMembers, TypedReadersTellAbsentNullAndWrongTypesApart) {
    // The count is 2 to the power 32, one more than a 32-bit number holds, so one member serves
    // both the 64-bit read and the 32-bit refusal.
    auto record = parse_strict(
        R"({"text":"t","flag":true,"count":4294967296,"small":7,"negative":-1,"none":null,)"
        R"("list":[]})");
    ASSERT_TRUE(record);
    const Value& r = *record;

    EXPECT_EQ(read_member<std::string>(r, "text").value(), "t");
    EXPECT_EQ(read_member<std::string_view>(r, "text").value(), "t");
    EXPECT_EQ(read_member<bool>(r, "flag").value(), true);
    EXPECT_EQ(read_member<std::uint64_t>(r, "count").value(), 4294967296U);
    EXPECT_EQ(read_member<std::uint32_t>(r, "small").value(), 7U);
    EXPECT_EQ(read_member<std::int64_t>(r, "negative").value(), -1);

    struct Refusal {
        const char* key;
        MemberError error;
    };
    // A required member that is null counts as the wrong type, not as missing; only an absent key
    // is Missing.
    for (const Refusal& c :
         {Refusal{"absent", MemberError::Missing}, Refusal{"none", MemberError::WrongType},
          Refusal{"flag", MemberError::WrongType}, Refusal{"list", MemberError::WrongType}}) {
        EXPECT_EQ(read_member<std::string>(r, c.key).error(), c.error) << c.key;
    }
    // A number out of the asked range is the wrong type as well: nothing is cut down or wrapped,
    // and 7 is not taken for true.
    EXPECT_EQ(read_member<std::uint32_t>(r, "count").error(), MemberError::WrongType);
    EXPECT_EQ(read_member<std::uint64_t>(r, "negative").error(), MemberError::WrongType);
    EXPECT_EQ(read_member<bool>(r, "small").error(), MemberError::WrongType);
    // Not an object at all: nothing is there.
    EXPECT_EQ(read_member<std::string>(r["list"], "text").error(), MemberError::Missing);

    // Optional members: absent and null are both none, any other type is still refused.
    EXPECT_EQ(read_optional_member<std::string>(r, "text").value(),
              std::optional<std::string>("t"));
    EXPECT_EQ(read_optional_member<std::string>(r, "absent").value(), std::nullopt);
    EXPECT_EQ(read_optional_member<std::string>(r, "none").value(), std::nullopt);
    EXPECT_EQ(read_optional_member<std::string>(r, "flag").error(), MemberError::WrongType);
    EXPECT_EQ(read_optional_member<std::uint64_t>(r, "none").value(), std::nullopt);
    EXPECT_EQ(read_optional_member<std::uint64_t>(r, "negative").error(), MemberError::WrongType);

    // Both return a pointer to the member itself, so equal pointers mean the same place. They
    // differ for a null member, which find_member still finds and find_present_member takes for
    // nothing.
    EXPECT_EQ(find_present_member(r, "text"), find_member(r, "text"));
    EXPECT_EQ(find_present_member(r, "none"), nullptr);
    EXPECT_NE(find_member(r, "none"), nullptr);
    EXPECT_EQ(find_present_member(r, "absent"), nullptr);

    // Written back, none is null and reads as none again.
    Value written = Value::object();
    written["text"] = value_or_null(std::optional<std::string>("t"));
    written["none"] = value_or_null(std::optional<std::string>());
    written["count"] = value_or_null(std::optional<std::uint64_t>(4294967296U));
    EXPECT_EQ(write_compact(written).value(), R"({"text":"t","none":null,"count":4294967296})");
    EXPECT_EQ(read_optional_member<std::string>(written, "none").value(), std::nullopt);
}

}  // namespace
}  // namespace kestravon::support::json
