/*
 * Mounts a network share by running a program with "mount" and the address as arguments, then
 * waiting for it up to a time limit. The child gets a process group of its own, so that on an
 * overrun whatever it started in that group can be ended with it. A program that does not start
 * and one that exits without success both give MountFailed; an overrun gives MountTimedOut.
 */
#include "kestravon/platform/network_shares.h"
#include "kestravon/support/process.h"

namespace kestravon::platform {
namespace {

class GioShareMounter final : public ShareMounter {
  public:
    GioShareMounter(std::filesystem::path program, std::chrono::milliseconds time_limit)
        : program_(std::move(program)), time_limit_(time_limit) {}

    MountResult<> mount(std::string_view address) override {
        namespace process = support::process;
        process::SpawnOptions options;
        options.program = program_;
        // The address is a single element, so spaces in it do not split it.
        options.arguments = {"mount", std::string(address)};
        // Closed input: a mount that would ask for a password fails instead of waiting.
        options.stdin_mode = process::Stdin::Null;
        options.stdout_mode = process::Output::Null;
        options.stderr_mode = process::Output::Null;
        options.group = process::Group::OwnGroup;
        auto child = process::Child::spawn(options);
        if (!child) {
            return std::unexpected(MountError{MountErrorKind::MountFailed, program_.string()});
        }
        const std::optional<process::ExitStatus> status = child->wait_for(time_limit_);
        if (!status) {
            // Helpers in the group would otherwise outlive the timeout; wait() then collects the
            // killed child.
            child->kill_group();
            child->kill_child();
            child->wait();
            return std::unexpected(MountError{MountErrorKind::MountTimedOut, program_.string()});
        }
        if (!status->success()) {
            return std::unexpected(MountError{MountErrorKind::MountFailed, program_.string()});
        }
        return {};
    }

  private:
    std::filesystem::path program_;
    std::chrono::milliseconds time_limit_;
};

}  // namespace

std::unique_ptr<ShareMounter> make_gio_share_mounter(std::filesystem::path program,
                                                     std::chrono::milliseconds time_limit) {
    return std::make_unique<GioShareMounter>(std::move(program), time_limit);
}

}  // namespace kestravon::platform
