// The command driver's line protocol: one JSON object per line on standard input, one per line
// on standard output.
//
// In:
//   {"id": <any JSON>, "cmd": "<command name>", "args": {...}}   a call, routed as the page's
//                                                               ("args" may be left out)
//   {"id": <any JSON>, "control": "<control>", ...}              a control line (below)
// Out, in the order the answers arrive:
//   {"id": <the call's id>, "value": <JSON>}      success (null for none)
//   {"id": <the call's id>, "error": "<text>"}   failure: a bare code or the bridge's text
// A line that is no such object answers {"id": <its id, or null>, "error": "driver: <why>"};
// a line the strict reader refuses (a repeated key, nesting deeper than its limit) has no id.
//
// Control lines, answered like calls:
//   "queue_folder", "path": "<folder>" | null
//       the folder picker's next answer: that folder, or a cancel for null; answers null
//   "recorded"
//       what the fake facilities were asked so far, answered as
//       {"openedUrls": [...], "openedPaths": [...], "revealedPaths": [...],
//        "clipboardTexts": [...], "pickerTitles": [<title or null>...], "queuedFolders": <n>,
//        "trayTexts": {"<icon id>": "<text>"}}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kestravon::command_driver {

struct CallLine {
    nlohmann::json id;
    std::string name;
    nlohmann::json args;
};

enum class ControlKind { QueueFolder, Recorded };

struct ControlLine {
    nlohmann::json id;
    ControlKind kind;
    std::optional<std::string> folder;  // QueueFolder: nothing for a cancel
};

struct BadLine {
    nlohmann::json id;  // null when the line held none
    std::string reason;
};

using DriverLine = std::variant<CallLine, ControlLine, BadLine>;

[[nodiscard]] DriverLine parse_driver_line(std::string_view line);

// The answer lines, without their line feed. Text that is not UTF-8 is written with U+FFFD in
// its place, so that every line stays readable JSON.
[[nodiscard]] std::string value_line(const nlohmann::json& id, const nlohmann::json& value);
[[nodiscard]] std::string error_line(const nlohmann::json& id, std::string_view text);

}  // namespace kestravon::command_driver
