// The records of the device-flow sign-in (OAuth 2.0 device authorization grant, RFC 8628):
// GitHub's answer to "login/device/code", its check, and the two answers the sign-in hands to
// the interface. The sign-in itself is the connector's (connector.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestravon/github_account/account_error.h"
#include "kestravon/github_account/records.h"
#include "kestravon/support/json.h"
#include "kestravon/support/secret.h"

namespace kestravon::github_account {

// The answer of "login/device/code". Other keys are ignored; a key given twice, a missing
// required key or a value of the wrong type makes decode() give nothing. Both codes stay in
// wiped buffers.
struct DeviceCodeResponse {
    support::SecretBuffer device_code;
    support::SecretBuffer user_code;
    std::string verification_uri;
    std::uint64_t expires_in = 0;
    std::optional<std::uint64_t> interval;  // absent or null: none

    [[nodiscard]] static std::optional<DeviceCodeResponse> decode(std::string_view body);
};

// In this order, each failure ResponseInvalid: the verification address is an absolute URL,
// both codes are non-empty, "expires_in" is at least 60 s, and the address is "https" on
// exactly `web_host`, the host of the GitHub web base.
[[nodiscard]] std::expected<void, GitHubAccountError> validate_device_response(
    const DeviceCodeResponse& response, std::string_view web_host);

// The interval GitHub asked for (5 s when it gave none), kept within 5 to 60 s.
[[nodiscard]] std::chrono::seconds clamped_poll_interval(std::optional<std::uint64_t> interval);

// What begin answers: {"userCode", "verificationUri", "expiresInSeconds",
// "pollIntervalSeconds"}. The user code is wiped when the prompt is dropped.
struct DeviceFlowPrompt {
    support::SecretBuffer user_code;
    std::string verification_uri;
    std::uint64_t expires_in_seconds = 0;
    std::uint64_t poll_interval_seconds = 0;
};
[[nodiscard]] support::json::Value to_json(const DeviceFlowPrompt& prompt);

// What poll, resume and retry answer: {"status": "pending", "retry_after_seconds": n} or
// {"status": "connected", "account": {...}, "repositories": [...]}. The snake_case key is the
// one the interface reads.
struct DeviceFlowPoll {
    struct Pending {
        std::uint64_t retry_after_seconds = 0;
    };
    struct Connected {
        GitHubAccount account;
        std::vector<GitHubRepository> repositories;
    };
    std::variant<Pending, Connected> state;

    [[nodiscard]] static DeviceFlowPoll pending(std::uint64_t retry_after_seconds) {
        return DeviceFlowPoll{Pending{retry_after_seconds}};
    }
    [[nodiscard]] static DeviceFlowPoll connected(GitHubAccount account,
                                                  std::vector<GitHubRepository> repositories) {
        return DeviceFlowPoll{Connected{std::move(account), std::move(repositories)}};
    }
    // The connected answer, or nullptr for a pending one.
    [[nodiscard]] const Connected* connected_answer() const {
        return std::get_if<Connected>(&state);
    }
    [[nodiscard]] const Pending* pending_answer() const { return std::get_if<Pending>(&state); }
};
[[nodiscard]] support::json::Value to_json(const DeviceFlowPoll& poll);

}  // namespace kestravon::github_account
