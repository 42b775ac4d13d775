// The GitHub connection commands and the hand-over of a connected account to the setup.
//
// Each command is a coroutine on the shared executor over the one SetupRuntime: it runs its
// connector operation through the runtime (which holds the credential mode's read side around
// it) and answers JSON or one code. A connected answer of poll, resume or retry is then handed
// to remember_connected_selection, after that lock is released.
#pragma once

#include "kestravon/command_result/command_result.h"
#include "kestravon/github_account/device_flow.h"
#include "kestravon/setup/setup_runtime.h"
#include "kestravon/support/asio.h"

namespace kestravon::setup {

// For a connected answer: the selection takes the account and its repositories (the chosen
// folders stay), and every registered project on one of those repositories (same repository
// id, installation id and full name) takes the account's login, saved without becoming
// active. The project list has no lock of its own, so the rewrite waits for the sync gate and
// holds it, lest it overwrite a rename, a linked-source change or a rebind made meanwhile.
// A pending answer changes nothing. A stop leaves the projects saved before it saved.
[[nodiscard]] asio::awaitable<SetupResult<void>> remember_connected_selection(
    SetupRuntime& runtime, const github_account::DeviceFlowPoll& answer);

// "begin_github_connection": the prompt.
[[nodiscard]] asio::awaitable<command_result::CommandResult> begin_github_connection(
    SetupRuntime& runtime);
// "poll_github_connection": pending, or connected once the account is remembered.
[[nodiscard]] asio::awaitable<command_result::CommandResult> poll_github_connection(
    SetupRuntime& runtime);
// "resume_github_connection": the stored credential's account, remembered.
[[nodiscard]] asio::awaitable<command_result::CommandResult> resume_github_connection(
    SetupRuntime& runtime);
// "retry_github_credential_storage": the held credential saved, its account remembered.
[[nodiscard]] asio::awaitable<command_result::CommandResult> retry_github_credential_storage(
    SetupRuntime& runtime);
// "cancel_github_connection": null; never fails.
[[nodiscard]] asio::awaitable<command_result::CommandResult> cancel_github_connection(
    SetupRuntime& runtime);
// "disconnect_github_account": null once the keychain item is gone and the selection empty.
[[nodiscard]] asio::awaitable<command_result::CommandResult> disconnect_github_account(
    SetupRuntime& runtime);

}  // namespace kestravon::setup
