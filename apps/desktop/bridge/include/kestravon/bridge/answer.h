// A command's answer as the page receives it, and the handle through which it is given.
//
// Answers may be given from any thread; Answer delivers only the first and drops the rest, so a
// call is answered once even when a task finishes after the page that asked has gone. Copies of
// one Answer share that state.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kestravon::bridge {

// Its JSON value (null for none), or a failure text (a bare code, or the shell's own message).
using BridgeAnswer = std::expected<nlohmann::json, std::string>;

class Answer {
  public:
    using Sink = std::function<void(BridgeAnswer)>;
    explicit Answer(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    // Delivers the answer unless one was delivered already; true when this one went out.
    bool operator()(BridgeAnswer answer) const;
    [[nodiscard]] bool answered() const { return state_->done.load(); }

  private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        std::atomic<bool> done{false};
        Sink sink;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kestravon::bridge
