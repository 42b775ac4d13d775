/*
 * Feeds single lines of text to parse_driver_line and checks which alternative comes back: a
 * CallLine, a ControlLine, or a BadLine that holds an id and a reason. The last test goes the
 * other way and compares the exact text that value_line and error_line produce. The tests share no
 * state, so they can run in any order.
 */
#include "kestravon/command_driver/driver_protocol.h"

#include <gtest/gtest.h>

namespace kestravon::command_driver {
namespace {

TEST(DriverProtocol, CallsKeepTheirIdNameAndArguments) {
    auto line = parse_driver_line(R"({"id":7,"cmd":"select_project","args":{"workspaceId":"w"}})");
    // Has to hold before the std::get below, which throws std::bad_variant_access on another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<CallLine>(line));
    const auto& call = std::get<CallLine>(line);
    EXPECT_EQ(call.id, 7);
    EXPECT_EQ(call.name, "select_project");
    EXPECT_EQ(call.args, nlohmann::json({{"workspaceId", "w"}}));

    // Arguments left out are an empty object; arguments of another type reach the bridge as
    // they are, which treats them as the window does.
    auto bare = std::get<CallLine>(parse_driver_line(R"({"id":"a","cmd":"setup_status"})"));
    EXPECT_EQ(bare.args, nlohmann::json::object());
    auto odd = std::get<CallLine>(parse_driver_line(R"({"id":"b","cmd":"x","args":[1]})"));
    EXPECT_EQ(odd.args, nlohmann::json::array({1}));
}

TEST(DriverProtocol, ControlLines) {
    auto queued = std::get<ControlLine>(
        parse_driver_line(R"({"id":1,"control":"queue_folder","path":"/f"})"));
    EXPECT_EQ(queued.kind, ControlKind::QueueFolder);
    EXPECT_EQ(queued.folder, "/f");
    auto cancel = std::get<ControlLine>(
        parse_driver_line(R"({"id":2,"control":"queue_folder","path":null})"));
    // A null path is a valid line and gives an empty folder; leaving "path" out is refused, as the
    // id 8 row below shows.
    EXPECT_EQ(cancel.folder, std::nullopt);
    auto recorded = std::get<ControlLine>(parse_driver_line(R"({"id":3,"control":"recorded"})"));
    EXPECT_EQ(recorded.kind, ControlKind::Recorded);
}

TEST(DriverProtocol, LinesThatAreNeitherAreRefusedWithTheirId) {
    const struct {
        const char* line;
        // Null where the line is not a JSON object; the other rows expect their own id back
        // although the line is refused.
        nlohmann::json id;
        const char* reason;
    } cases[] = {
        {"not json", nullptr, "driver: a line must be one JSON object"},
        {"[1,2]", nullptr, "driver: a line must be one JSON object"},
        {R"({"id":4})", 4, "driver: a line needs exactly one of \"cmd\" and \"control\""},
        {R"({"id":5,"cmd":"a","control":"recorded"})", 5,
         "driver: a line needs exactly one of \"cmd\" and \"control\""},
        {R"({"id":6,"cmd":3})", 6, "driver: \"cmd\" is not a string"},
        {R"({"id":7,"control":"reboot"})", 7, "driver: unknown control reboot"},
        {R"({"id":8,"control":"queue_folder"})", 8,
         "driver: queue_folder needs \"path\", a string or null"},
        {R"({"id":9,"control":"queue_folder","path":1})", 9,
         "driver: queue_folder needs \"path\", a string or null"},
    };
    for (const auto& c : cases) {
        auto line = parse_driver_line(c.line);
        // A failure here ends the whole test, so later rows are not tried; the streamed line tells
        // which row failed.
        ASSERT_TRUE(std::holds_alternative<BadLine>(line)) << c.line;
        EXPECT_EQ(std::get<BadLine>(line).id, c.id) << c.line;
        EXPECT_EQ(std::get<BadLine>(line).reason, c.reason) << c.line;
    }
    // What the strict reader refuses never becomes a call: arguments nested past its limit, a
    // key given twice.
    for (const std::string& text : {R"({"id":10,"cmd":"a","args":{"k":)" + std::string(300, '[') +
                                        std::string(300, ']') + "}}",
                                    std::string(R"({"id":11,"cmd":"a","cmd":"b"})")}) {
        auto line = parse_driver_line(text);
        // Prints the length rather than the text, which is enough to tell the two apart: 633
        // characters for the nested one, 29 for the repeated key.
        ASSERT_TRUE(std::holds_alternative<BadLine>(line)) << text.size();
        EXPECT_EQ(std::get<BadLine>(line).reason, "driver: a line must be one JSON object");
    }
}

TEST(DriverProtocol, AnswerLinesNameTheIdFirstAndStayValidJson) {
    EXPECT_EQ(value_line("c1", {{"b", 1}, {"a", nullptr}}),
              R"({"id":"c1","value":{"a":null,"b":1}})");
    EXPECT_EQ(value_line(nullptr, nullptr), R"({"id":null,"value":null})");
    // A default nlohmann::json object sorts its keys and would put "error" before "id", so this
    // pins the id-first order.
    EXPECT_EQ(error_line(3, "sync_in_progress"), R"({"id":3,"error":"sync_in_progress"})");
    // Text that is not UTF-8 cannot stop the answer from being written.
    const std::string broken = error_line(4, "bad \xff byte");
    // The stray byte ff becomes U+FFFD, bytes ef bf bd. The literal is not raw because it needs
    // those escapes.
    EXPECT_EQ(broken, "{\"id\":4,\"error\":\"bad \xef\xbf\xbd byte\"}");
    EXPECT_EQ(value_line(5, "中文"), R"({"id":5,"value":"中文"})");
}

}  // namespace
}  // namespace kestravon::command_driver
