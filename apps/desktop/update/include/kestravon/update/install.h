// Replacing the install folder with a new release, so that the install path always holds a
// whole release.
//
// The install folder is the running executable's folder, resolved once at start (after a swap
// /proc/self/exe names a deleted file). A release is a folder holding an executable regular file
// "kestravon-desktop".
//
// Installing, under an exclusive flock on "update.lock" in the data root (a second install, in
// this process or another, fails at once):
//   1. unpack the verified archive into a fresh folder beside the install folder (same file
//      system), ".<install name>.update-XXXXXX", and check that it is a release;
//   2. exchange it with the install folder (renameat2 RENAME_EXCHANGE); where the file system
//      lacks the exchange, move the install folder aside and the new one in, moving the old
//      one back when the second move fails;
//   3. remove the old release (now under the fresh name) and set the install folder's times.
// A failure before step 2 completes removes the fresh folder and leaves the install folder as
// it was; a failure after it only leaves the old release behind under its hidden name.
//
// When the install folder's parent is not writable, the release is unpacked into a private
// folder under the data root instead and a fixed helper in the install folder,
// "kestravon-update-helper", is run through the elevation program (pkexec) with an argument
// vector, never a shell: <runner> <install>/kestravon-update-helper install <install> <staged>.
// The helper re-checks both paths and does steps 1 (by copying) to 3 itself.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kestravon/support/unique_fd.h"

namespace kestravon::update {

inline constexpr std::string_view kExecutableName = "kestravon-desktop";
inline constexpr std::string_view kHelperName = "kestravon-update-helper";
inline constexpr std::string_view kLockFileName = "update.lock";

enum class InstallError {
    InstallFolderUnknown,
    Busy,
    LockFailed,
    StagingFailed,
    Extract,
    NotARelease,
    SwapFailed,
    ElevationRefused,
    ElevationFailed,
    HelperRefused,
};

[[nodiscard]] std::string_view describe(InstallError error);

// The steps at which InstallOps::before is asked whether to go on.
enum class InstallStep {
    CreateStaging,
    Extract,
    CheckRelease,
    Exchange,
    MoveAside,
    MoveIn,
    MoveBack,
    RemoveOld,
    Touch
};

// The calls that change the install folder's parent, behind one interface so that tests can
// fail or stop any step. Each returns 0 or an errno value.
class InstallOps {
  public:
    virtual ~InstallOps() = default;
    // Asked before each step; a non-zero errno value fails the step as its call would.
    virtual int before(InstallStep step);
    virtual int exchange(int dir_fd, const char* a, const char* b);
    // Never replaces an existing `to`.
    virtual int rename(int dir_fd, const char* from, const char* to);

    static InstallOps& system();
};

// The running executable's folder.
[[nodiscard]] std::expected<std::filesystem::path, InstallError> running_install_folder();

// An exclusive, non-blocking flock on <data root>/update.lock, held while the object lives. A
// missing data root is made (private to its owner); one that is a symbolic link is refused.
class InstallLock {
  public:
    [[nodiscard]] static std::expected<InstallLock, InstallError> acquire(
        const std::filesystem::path& data_root);

  private:
    explicit InstallLock(support::UniqueFd fd) : fd_(std::move(fd)) {}
    support::UniqueFd fd_;
};

// Whether `folder` (opened by the caller) holds a release.
[[nodiscard]] bool is_release(int folder_fd);

// Step 2 and 3 for a release already unpacked as `staged_name` beside `install_name` in the
// parent folder `parent_fd`. On failure `staged_name` still holds the new release.
[[nodiscard]] std::expected<void, InstallError> swap_in(int parent_fd,
                                                        const std::string& install_name,
                                                        const std::string& staged_name,
                                                        InstallOps& ops);

// Removes a folder tree below `dir_fd` without following links. Returns 0 or errno.
int remove_tree_at(int dir_fd, const char* name);

struct InstallPaths {
    std::filesystem::path install_folder;
    std::filesystem::path data_root;
    std::filesystem::path elevation_runner;  // "/usr/bin/pkexec" in the product
};

// The whole installation of a verified archive read from `archive_fd`. The caller holds the
// InstallLock.
[[nodiscard]] std::expected<void, InstallError> install_release(const InstallPaths& paths,
                                                                int archive_fd, InstallOps& ops);

// What the helper does once started: checks that `install_folder` is the helper's own folder
// and that `staged_folder` is a real folder owned by `caller_uid` holding a release, copies it
// beside the install folder and swaps it in.
[[nodiscard]] std::expected<void, InstallError> helper_install(
    const std::filesystem::path& helper_folder, const std::filesystem::path& install_folder,
    const std::filesystem::path& staged_folder, uid_t caller_uid, InstallOps& ops);

// Replaces this process with <install folder>/kestravon-desktop, handing it `arguments` as its
// whole argument vector (argv[0] included). Returns only when the exec failed, with its errno.
[[nodiscard]] int restart_into(const std::filesystem::path& install_folder,
                               std::span<const std::string> arguments);

}  // namespace kestravon::update
