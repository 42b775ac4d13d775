/*
 * Pins the wire format from both sides: which texts the readers accept, and the exact bytes the
 * writers produce. The reader tests run tables of raw JSON through read_operation and read_request
 * and compare only acceptance, while separate tests check the decoded values and selected
 * messages. The writer tests compare whole strings, so a change in key order, spacing or null
 * handling fails them even where the JSON would mean the same.
 */
#include "kestravon/ipc/protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace kestravon::ipc {
namespace {

// Shared by the operation and envelope tables. It records acceptance only, so a row still passes
// if its text is refused for a different reason than the one intended.
struct OperationCase {
    std::string text;
    bool accepted;
};

TEST(ReadOperation, AcceptsAndRefusesByTheMessageRules) {
    const OperationCase cases[] = {
        {R"({"method":"status"})", true},
        {R"({"method":"status","workspace_id":null})", true},
        {R"({"method":"status","workspace_id":"w"})", true},
        {R"({"workspace_id":"w","method":"sync_now"})", true},
        {R"({"method":"activity","limit":0})", true},
        {R"({"method":"activity","limit":65535})", true},
        {R"({"method":"restore","commit":"zz","path":"docs/a.md"})", true},
        {"{\"method\":\"status\"}\n", true},
        {"{\"method\":\"status\"}\r\n", true},
        {"{\"method\":\"status\"} \t\r\n ", true},
        // Refused.
        {"", false},
        {"null", false},
        {"[]", false},
        {R"({})", false},
        {R"({"method":"Status"})", false},
        {R"({"method":"status","limit":5})", false},
        {R"({"method":"status","workspace_id":5})", false},
        {R"({"method":"status","method":"status"})", false},
        {R"({"method":"status","workspace_id":"a","workspace_id":"b"})", false},
        {R"({"method":"sync_now"})", false},
        {R"({"method":"sync_now","workspace_id":null})", false},
        {R"({"method":"activity"})", false},
        {R"({"method":"activity","limit":65536})", false},
        {R"({"method":"activity","limit":-1})", false},
        {R"({"method":"activity","limit":10.0})", false},
        {R"({"method":"activity","limit":1e1})", false},
        {R"({"method":"activity","limit":"10"})", false},
        {R"({"method":"restore","commit":"ab","path":"../etc/passwd"})", false},
        {R"({"method":"restore","commit":"ab","path":"a\\b"})", false},
        {R"({"method":"restore","commit":"ab"})", false},
        {R"({"method":"restore","path":"a"})", false},
        {R"({"method":"restore","commit":null,"path":"a"})", false},
        {R"({"method":"status","version":1})", false},
        {R"({"method":"status","token":null})", false},
        {R"({"method":"status"}x)", false},
        {R"({"method":"status"}{"method":"status"})", false},
        {"{\"method\":\"status\"}\f", false},
        {"{\"method\":\"status\",\"workspace_id\":\"\xff\"}", false},
        // A sync_now names a project identifier: 1 to 64 printable ASCII characters.
        {R"({"method":"sync_now","workspace_id":"0b6f9a52-3c1e-4d2a-9f0e-7a1b2c3d4e5f"})", true},
        {R"({"method":"sync_now","workspace_id":")" + std::string(64, 'w') + R"("})", true},
        {R"({"method":"sync_now","workspace_id":")" + std::string(65, 'w') + R"("})", false},
        {R"({"method":"sync_now","workspace_id":")" + std::string(60'000, 'w') + R"("})", false},
        {R"({"method":"sync_now","workspace_id":""})", false},
        {R"({"method":"sync_now","workspace_id":"w\u0000"})", false},
        {R"({"method":"sync_now","workspace_id":"w\n"})", false},
        {R"({"method":"sync_now","workspace_id":"w\u007f"})", false},
        {R"({"method":"sync_now","workspace_id":"wé"})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_operation(c.text).has_value(), c.accepted) << c.text;
    }
}

// The members come in a different order than the protocol declares them, which must not matter.
// Case, spaces and non-ASCII path characters have to survive unchanged.
TEST(ReadOperation, KeepsTheValuesAsSent) {
    auto sync = read_operation(R"({"workspace_id":"Work 1","method":"sync_now"})");
    // Stops the test before the dereference below, which is undefined on an expected that holds an
    // error.
    ASSERT_TRUE(sync);
    EXPECT_EQ(std::get<SyncNowOperation>(*sync).workspace_id, "Work 1");

    auto status = read_operation(R"({"method":"status","workspace_id":null})");
    ASSERT_TRUE(status);
    // An explicit null ends up as an empty optional, not as an empty string or the text "null".
    EXPECT_EQ(std::get<StatusOperation>(*status).workspace_id, std::nullopt);

    auto restore = read_operation(R"({"method":"restore","commit":"A1b2","path":"Docs/ü.md"})");
    ASSERT_TRUE(restore);
    EXPECT_EQ(std::get<RestoreOperation>(*restore).commit, "A1b2");
    EXPECT_EQ(std::get<RestoreOperation>(*restore).path.str(), "Docs/ü.md");

    auto activity = read_operation(R"({"limit":20,"method":"activity"})");
    ASSERT_TRUE(activity);
    EXPECT_EQ(std::get<ActivityOperation>(*activity).limit, 20);
}

TEST(ReadOperation, RefusedRestorePathCarriesThePathMessage) {
    // The JSON text decodes to a/../"b with a bare quote. The expected message shows that quote
    // escaped again, so the path is quoted in the diagnostic and not pasted in raw.
    auto refused = read_operation(R"({"method":"restore","commit":"ab","path":"a/../\"b"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, R"(unsafe relative path: "a/../\"b")");
}

// The object itself is level 1, so depth - 1 arrays are added: nested(3) puts [[]] in
// workspace_id. The depth must be at least 1, since 0 would wrap in the subtraction.
std::string nested(std::size_t depth) {
    // An operation whose workspace_id sits inside `depth` levels in total.
    std::string inner;
    for (std::size_t i = 1; i < depth; ++i) {
        inner += '[';
    }
    std::string closing(depth - 1, ']');
    return R"({"method":"status","workspace_id":)" + inner + closing + "}";
}

TEST(ReadOperation, LimitsNestingDepth) {
    // The value is refused either way (not a string); what matters is that 128 levels are
    // refused before parsing, and brackets inside strings do not count.
    EXPECT_EQ(read_operation(nested(128)).error().message, "nesting deeper than 127 levels");
    // 127 levels pass the depth scan, and the refusal then comes from the type check, because an
    // array is neither a string nor null. Together with the line above this fixes the limit
    // exactly.
    EXPECT_NE(read_operation(nested(127)).error().message, "nesting deeper than 127 levels");
    // 300 is well over the limit, so a scan that counted brackets inside the string would refuse
    // this text.
    std::string brackets(300, '[');
    EXPECT_TRUE(read_operation(R"({"method":"status","workspace_id":")" + brackets + "\"}"));
    // Here the string starts with an escaped quote. A scan that took it for the end of the string
    // would count the 300 brackets after it and refuse the message.
    std::string escaped = R"({"method":"status","workspace_id":"\")" + brackets + "\"}";
    EXPECT_TRUE(read_operation(escaped));
}

// The token may be null or left out, but version and operation are required. Versions 2 and 65535
// are accepted because reading checks the width and not whether the version is supported. An array
// with the same values in order is refused: members are found by name only.
TEST(ReadRequest, AcceptsAndRefusesTheEnvelope) {
    const OperationCase cases[] = {
        {R"({"version":1,"token":null,"operation":{"method":"status"}})", true},
        {R"({"version":1,"operation":{"method":"status"}})", true},
        {R"({"operation":{"method":"status"},"token":"t","version":2})", true},
        {"{\"version\":65535,\"operation\":{\"method\":\"status\"}}\r\n", true},
        {R"({"version":1})", false},
        {R"({"operation":{"method":"status"}})", false},
        {R"({"version":65536,"operation":{"method":"status"}})", false},
        {R"({"version":-1,"operation":{"method":"status"}})", false},
        {R"({"version":1.0,"operation":{"method":"status"}})", false},
        {R"({"version":1,"token":7,"operation":{"method":"status"}})", false},
        {R"({"version":1,"operation":{"method":"status"},"extra":1})", false},
        {R"({"version":1,"version":1,"operation":{"method":"status"}})", false},
        {R"({"version":1,"operation":{"method":"nope"}})", false},
        {R"({"version":1,"operation":"status"})", false},
        {R"([1,null,{"method":"status"}])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_request(c.text).has_value(), c.accepted) << c.text;
    }
    // Acceptance alone would not show that the fields land in the right place, so one request is
    // also checked value by value.
    auto request = read_request(R"({"operation":{"method":"status"},"token":"t","version":2})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->version, 2);
    EXPECT_EQ(request->token, "t");
    EXPECT_TRUE(std::holds_alternative<StatusOperation>(request->operation));
}

TEST(WriteResponse, ExactBytes) {
    struct Case {
        RpcResponse response;
        std::string expected;
    };
    // In the first row the inner empty braces are the list of workspaces, which must be written as
    // [] and not null. The two-workspace row shows that entries keep the order they were given,
    // and the activity row covers both a null identifier and one with a quote that needs escaping.
    // In the error rows the code is written as passed, with the body as null.
    const Case cases[] = {
        {RpcResponse::ok(StatusBody{{{}, "0.1.0"}}),
         R"({"status":200,"body":{"kind":"status","workspaces":[],"daemon_version":"0.1.0"},"error":null})"},
        {RpcResponse::ok(StatusBody{{{{"a", 2}, {"b", 1}}, "0.1.0"}}),
         R"({"status":200,"body":{"kind":"status","workspaces":[{"workspace_id":"a","recoverable_jobs":2},{"workspace_id":"b","recoverable_jobs":1}],"daemon_version":"0.1.0"},"error":null})"},
        {RpcResponse::ok(SyncStartedBody{"00ff"}),
         R"({"status":200,"body":{"kind":"sync_started","job_id":"00ff"},"error":null})"},
        {RpcResponse::ok(RestoredBody{"abc"}),
         R"({"status":200,"body":{"kind":"restored","activity_id":"abc"},"error":null})"},
        {RpcResponse::ok(ActivityBody{
             {{"i1", "restore_requested", std::nullopt}, {"i2", "sync_started", "w\"1"}}}),
         R"({"status":200,"body":{"kind":"activity","items":[{"id":"i1","kind":"restore_requested","workspace_id":null},{"id":"i2","kind":"sync_started","workspace_id":"w\"1"}]},"error":null})"},
        {RpcResponse::error_reply(400, "invalid_request"),
         R"({"status":400,"body":null,"error":{"code":"invalid_request"}})"},
        {RpcResponse::error_reply(400, "unsupported_version"),
         R"({"status":400,"body":null,"error":{"code":"unsupported_version"}})"},
        {RpcResponse::error_reply(401, "unauthorized"),
         R"({"status":401,"body":null,"error":{"code":"unauthorized"}})"},
        {RpcResponse::error_reply(413, "response_too_large"),
         R"({"status":413,"body":null,"error":{"code":"response_too_large"}})"},
    };
    for (const auto& c : cases) {
        auto text = write_response(c.response);
        // A failed write ends the whole test here, as there would be no text to compare.
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.expected);
    }
}

// The same bodies as above but without status and error, as the Unix socket sends them.
TEST(WriteBody, ExactBytesWithoutEnvelope) {
    EXPECT_EQ(*write_body(StatusBody{{{}, "0.1.0"}}),
              R"({"kind":"status","workspaces":[],"daemon_version":"0.1.0"})");
    // A body with nothing in it still writes its list, so readers always find "items".
    EXPECT_EQ(*write_body(ActivityBody{}), R"({"kind":"activity","items":[]})");
    EXPECT_EQ(*write_body(SyncStartedBody{"\xe4\xb8\xad\n"}),
              "{\"kind\":\"sync_started\",\"job_id\":\"\xe4\xb8\xad\\n\"}");
}

// By default nlohmann's dump throws on invalid UTF-8. The failure must arrive as a returned error,
// so that a caller handling only the expected does not meet an exception.
TEST(WriteBody, InvalidUtf8IsAWriteErrorNotACrash) {
    auto text = write_body(SyncStartedBody{"\xff"});
    EXPECT_FALSE(text);
}

}  // namespace
}  // namespace kestravon::ipc
