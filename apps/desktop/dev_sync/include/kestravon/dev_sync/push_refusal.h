// A push the repository refused by a rule of its own, told apart from a failure to reach it, and
// what GitHub said about it, made fit to show.
//
// GitHub refuses a push on purpose with a protected branch ("GH006"), secret push protection
// ("GH013"), or any pre-receive hook: Git then reports "! [remote rejected] main -> main (...)"
// after the host's own "remote:" lines. That text comes from outside and reaches the page, so
// refusal_reason keeps only the host's lines and the rejected ref's reason, drops control
// characters and lines without a letter or digit, masks whatever looks like a credential
// (GitHub's token forms, the user part of an address, long runs of letters and digits) and
// bounds the whole in lines and bytes, cut between characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestravon::dev_sync {

inline constexpr std::size_t refusal_reason_lines = 12;
inline constexpr std::size_t refusal_reason_bytes = 600;

// Whether a failed push's standard error says that the host rejected the ref by a rule of its
// own. A ref the host could not update because another push moved it meanwhile is no refusal:
// classify_git_failure tells it as RemoteChanged.
[[nodiscard]] bool is_push_refusal(std::string_view stderr_bytes);
// The host's reason (one line per "remote:" line, "\n" between), at most refusal_reason_lines
// lines and refusal_reason_bytes bytes, "…" where it was cut.
[[nodiscard]] std::string refusal_reason(std::string_view stderr_bytes);
// The text with credential-looking words masked ("ghp_****", "****").
[[nodiscard]] std::string mask_credentials(std::string_view text);

}  // namespace kestravon::dev_sync
