/*
 * Turns one input line into a call, a control or a described error, and results back into answer
 * lines. Checks run from the outside in: the object, its id, the choice between cmd and control,
 * then the fields of that kind. Malformed input comes back as a BadLine value.
 */
#include "kestravon/command_driver/driver_protocol.h"

#include "kestravon/support/json.h"

namespace kestravon::command_driver {
namespace {

std::string dump_line(const nlohmann::json& line) {
    // An indent of -1 keeps the JSON on one line, and line feeds inside strings come out escaped.
    // Without the replace handler, dump would throw on invalid UTF-8.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

BadLine bad(nlohmann::json id, std::string reason) {
    return BadLine{std::move(id), "driver: " + std::move(reason)};
}

DriverLine parse_control(nlohmann::json id, const nlohmann::json& line) {
    // The const operator[] needs the key to be present; parse_driver_line has checked that.
    const nlohmann::json& control = line["control"];
    if (!control.is_string()) {
        return bad(std::move(id), "\"control\" is not a string");
    }
    if (control == "recorded") {
        return ControlLine{std::move(id), ControlKind::Recorded, std::nullopt};
    }
    if (control == "queue_folder") {
        const auto path = line.find("path");
        // A missing path is refused, while an explicit null passes and leaves the folder empty.
        if (path == line.end() || !(path->is_string() || path->is_null())) {
            return bad(std::move(id), "queue_folder needs \"path\", a string or null");
        }
        std::optional<std::string> folder;
        if (path->is_string()) {
            folder = path->get<std::string>();
        }
        return ControlLine{std::move(id), ControlKind::QueueFolder, std::move(folder)};
    }
    return bad(std::move(id), "unknown control " + control.get<std::string>());
}

}  // namespace

DriverLine parse_driver_line(std::string_view text) {
    auto parsed = support::json::parse_strict<nlohmann::json>(text);
    if (!parsed || !parsed->is_object()) {
        return bad(nullptr, "a line must be one JSON object");
    }
    const nlohmann::json& line = *parsed;
    nlohmann::json id = line.contains("id") ? line["id"] : nlohmann::json(nullptr);
    const bool has_cmd = line.contains("cmd");
    const bool has_control = line.contains("control");
    // Equal flags mean neither or both: {"id":1} is refused just like a line holding both keys.
    if (has_cmd == has_control) {
        return bad(std::move(id), "a line needs exactly one of \"cmd\" and \"control\"");
    }
    if (has_control) {
        return parse_control(std::move(id), line);
    }
    if (!line["cmd"].is_string()) {
        return bad(std::move(id), "\"cmd\" is not a string");
    }
    // Args of any JSON type pass as they are, even an explicit null; absence gives {}.
    nlohmann::json args = line.contains("args") ? line["args"] : nlohmann::json::object();
    return CallLine{std::move(id), line["cmd"].get<std::string>(), std::move(args)};
}

// The id goes first, so that a reader of the raw lines sees which call is answered.
std::string value_line(const nlohmann::json& id, const nlohmann::json& value) {
    return "{\"id\":" + dump_line(id) + ",\"value\":" + dump_line(value) + "}";
}

std::string error_line(const nlohmann::json& id, std::string_view text) {
    // Joined by hand because a json object sorts its keys and would put "error" ahead of "id".
    return "{\"id\":" + dump_line(id) + ",\"error\":" + dump_line(nlohmann::json(text)) + "}";
}

}  // namespace kestravon::command_driver
