/*
 * Reads requests as lines of input, routes them as calls of the shell's main window, and writes
 * answer lines. A reader thread cuts the input into lines and posts each as a task to the main
 * thread, where the session parses it. Malformed and control lines are answered on the spot. A
 * call goes to the router with a callback that writes its answer whenever the result comes, so
 * answers carry the caller's id. The simulated facilities record what the calls did, and a control
 * line reads that record back.
 */
#include "kestravon/command_driver/driver_session.h"

#include <span>

#include "kestravon/support/files.h"

namespace kestravon::command_driver {

void LineWriter::write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    // The newline is already joined to the text, so one locked write keeps lines from different
    // threads whole. After the first failed write every later line is dropped silently.
    std::lock_guard lock(mutex_);
    if (!broken_ && !support::write_all(fd_, text)) {
        broken_ = true;
    }
}

// The result holds plain pointers into this object, which must stay in place and outlive whatever
// uses them.
runtime::Facilities DriverFacilities::desktop() {
    runtime::Facilities installed;
    installed.clipboard = &clipboard;
    installed.folder_picker = &folder_picker;
    installed.opener = &opener;
    installed.revealer = &revealer;
    installed.tray = &tray;
    installed.restarter = &restarter;
    installed.mounts = mounts.get();
    installed.share_mounter = &share_mounter;
    return installed;
}

nlohmann::json DriverFacilities::recorded() const {
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& path : opener.paths) {
        paths.push_back(path.string());
    }
    nlohmann::json revealed = nlohmann::json::array();
    for (const auto& path : revealer.paths) {
        revealed.push_back(path.string());
    }
    nlohmann::json titles = nlohmann::json::array();
    for (const auto& title : folder_picker.titles) {
        titles.push_back(title ? nlohmann::json(*title) : nlohmann::json(nullptr));
    }
    nlohmann::json tray_texts = nlohmann::json::object();
    for (const auto& [id, text] : tray.texts) {
        tray_texts[id] = text;
    }
    return {{"openedUrls", opener.urls},
            {"openedPaths", std::move(paths)},
            {"revealedPaths", std::move(revealed)},
            {"clipboardTexts", clipboard.texts},
            {"pickerTitles", std::move(titles)},
            {"queuedFolders", folder_picker.answers.size()},
            {"trayTexts", std::move(tray_texts)}};
}

void DriverSession::take_line(std::string_view text) {
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) {
        return;  // blank lines separate nothing and are not answered
    }
    DriverLine line = parse_driver_line(text);
    if (auto* bad = std::get_if<BadLine>(&line)) {
        writer_.write_line(error_line(bad->id, bad->reason));
        return;
    }
    if (auto* control = std::get_if<ControlLine>(&line)) {
        if (control->kind == ControlKind::QueueFolder) {
            // A control line without a folder still queues an entry, an empty optional, so it uses
            // up one pick.
            std::optional<std::filesystem::path> folder;
            if (control->folder) {
                folder = *control->folder;
            }
            facilities_.folder_picker.answers.push_back(std::move(folder));
            writer_.write_line(value_line(control->id, nullptr));
        } else {
            writer_.write_line(value_line(control->id, facilities_.recorded()));
        }
        return;
    }
    auto& call = std::get<CallLine>(line);
    // Counted before routing: an answer given inside route_ would otherwise lower the count first.
    ++unanswered_;
    bridge::Answer answer([this, id = std::move(call.id)](bridge::BridgeAnswer result) {
        writer_.write_line(result ? value_line(id, *result) : error_line(id, result.error()));
        answered();
    });
    route_(shell::BridgeRequest{std::move(call.name), std::string(shell::kMainWindowLabel),
                                shell::CallOrigin::Local, std::move(call.args)},
           answer);
}

void DriverSession::answered() {
    // With three calls open the count goes 2, 1, 0, and only the last answer posts the empty task
    // to the main thread.
    if (--unanswered_ == 0) {
        main_.post([] {});
    }
}

// The thread keeps references to main and session, so both must outlive this reader.
InputReader::InputReader(int fd, runtime::MainThread& main, DriverSession& session)
    : thread_([fd, &main, &session]() noexcept {
          // Nobody waits on this thread for a result but the session, through the end of its
          // input: memory that ran out (a 64 MiB line) ends the input as a read failure would.
          try {
              read_lines(fd, main, session);
          } catch (...) {
          }
          try {
              main.post([&session] { session.input_ended(); });
          } catch (...) {
          }
      }) {}

void InputReader::read_lines(int fd, runtime::MainThread& main, DriverSession& session) {
    std::string pending;
    char chunk[4096];
    while (true) {
        const auto n = support::read_some(fd, std::span<char>(chunk));
        if (!n || *n == 0) {
            break;
        }
        // Only the new bytes are searched, so a long line costs its length once.
        for (std::string_view rest(chunk, *n); !rest.empty();) {
            const std::size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            // Bytes past the limit are dropped while reading goes on to the newline. With room for
            // 10 bytes, a piece of 4096 adds 10 and the next adds none; pending never exceeds the
            // limit, so the subtraction cannot wrap.
            pending.append(piece.substr(0, kMaxLineBytes - pending.size()));
            if (end == std::string_view::npos) {
                break;
            }
            main.post([&session, line = std::move(pending)] { session.take_line(line); });
            // A moved-from string has no promised content, so it is emptied before the next line.
            pending.clear();
            rest.remove_prefix(end + 1);
        }
    }
    // A last line without a newline still counts.
    if (!pending.empty()) {
        main.post([&session, line = std::move(pending)] { session.take_line(line); });
    }
}

InputReader::~InputReader() {
    thread_.join();
}

}  // namespace kestravon::command_driver
