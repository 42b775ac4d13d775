// Installing a verified release archive into an installation of our own (installation.h).
//
// install_beside() does the work in the install path's parent folder, under an exclusive flock
// on the current release's marker (so that two installers of one installation, in any process
// and for any user, never meet):
//   1. check that the link still names the release and that it is ours; remove what killed
//      installs left in the parent (".kestravon.update-*", ".kestravon.link-*" and release
//      folders of ours that no link names);
//   2. unpack the archive into a fresh folder ".kestravon.update-XXXXXX" (at most 16 times the
//      archive's size, 2 GiB at most) and check that it is a release of ours;
//   3. flush every file and folder of it, rename it to "kestravon-<version>" and flush the
//      parent;
//   4. make a link ".kestravon.link-XXXXXX" to it and rename that over the install path (the
//      switch), then flush the parent;
//   5. rename the old release to a fresh ".kestravon.update-XXXXXX" name, let go of its marker's
//      lock and remove it, and set the install link's times. (A FUSE file system keeps a file
//      that is removed while open under a hidden name in its folder, so the folder would stay.)
// Until the switch the install path names the old release; from it on, the new one. A failure
// before the switch removes what the install made; a kill leaves only names that the next
// install removes first.
//
// install_release() is what the application calls, under the InstallLock of its data root.
// When the install path's parent is writable it runs install_beside() itself. Otherwise it puts
// a copy of the archive and its signature text into a private folder under the data root and
// runs the helper of the running release, "kestravon-update-helper", through the elevation
// program (pkexec) with an argument vector, never a shell:
//   <runner> <release folder>/kestravon-update-helper install <install path> <archive file>
//       <signature file>
// The helper (helper.h) trusts none of it: it copies the archive, verifies the copy against its
// own release key and installs it with install_beside().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestravon/support/lock_file.h"
#include "kestravon/support/os_error.h"
#include "kestravon/support/unique_fd.h"
#include "kestravon/update/installation.h"
#include "kestravon/update/version.h"

namespace kestravon::update {

inline constexpr std::string_view kExecutableName = kProductName;
inline constexpr std::string_view kHelperName = "kestravon-update-helper";
inline constexpr std::string_view kLockFileName = "update.lock";
// What an install keeps for a moment in the data root: the download (where the file system
// cannot make a file without a name) and the copy handed to the helper.
inline constexpr std::string_view kDownloadPrefix = ".update-download-";
inline constexpr std::string_view kHelperStagingPrefix = ".update-staged-";

enum class InstallError {
    InstallFolderUnknown,
    NotOurs,
    Busy,
    LockFailed,
    StagingFailed,
    Extract,
    NotARelease,
    SwitchFailed,
    ElevationRefused,
    ElevationFailed,
    HelperUsage,
    HelperRefused,
    Unsigned,
};

[[nodiscard]] std::string_view describe(InstallError error);

// The steps at which InstallOps::before is asked whether to go on, in the order they run.
enum class InstallStep {
    RemoveLeftovers,
    CreateStaging,
    Extract,
    CheckRelease,
    FlushRelease,
    NameRelease,
    LinkRelease,
    Switch,
    FlushParent,
    RetireOld,
    RemoveOld,
    Touch,
};

// What a step of an install answers: nothing, or the failed call.
using StepResult = std::expected<void, support::OsError>;

// The calls that change or flush the install path's parent, behind one interface so that tests
// can fail or stop any step.
class InstallOps {
  public:
    virtual ~InstallOps() = default;
    // Asked before each step; a failure fails the step as its call would.
    virtual StepResult before(InstallStep step);
    // renameat2 with RENAME_NOREPLACE; file systems without it (FUSE, NFS, sshfs) answer
    // EINVAL, and the install then checks that `to` is free and renames plainly.
    virtual StepResult rename_noreplace(int dir_fd, const char* from, const char* to);
    // renameat, replacing `to`.
    virtual StepResult rename(int dir_fd, const char* from, const char* to);
    virtual StepResult flush_file(int fd);
    // A file system that cannot flush folders counts as done.
    virtual StepResult flush_folder(int fd);

    static InstallOps& system();
};

// The running executable's folder, resolved (after a switch it still names the old release).
[[nodiscard]] std::expected<std::filesystem::path, InstallError> running_install_folder();

// An exclusive, non-blocking flock on <data root>/update.lock, held while the object lives. A
// missing data root is made (private to its owner); one that is a symbolic link is refused.
class InstallLock {
  public:
    [[nodiscard]] static std::expected<InstallLock, InstallError> acquire(
        const std::filesystem::path& data_root);

  private:
    explicit InstallLock(support::LockFile lock) : lock_(std::move(lock)) {}
    support::LockFile lock_;
};

// An exclusive, non-blocking flock on the marker of the release that the install link in
// `parent_fd` names, taken only while that release is `release` and ours (Busy when another
// installer holds it, NotOurs otherwise). Held until the object goes or let_go() closes the
// marker.
class ReleaseLock {
  public:
    [[nodiscard]] static std::expected<ReleaseLock, InstallError> take(int parent_fd,
                                                                       const std::string& release);
    void let_go() { lock_.reset(); }

  private:
    explicit ReleaseLock(support::LockFile lock) : lock_(std::move(lock)) {}
    std::optional<support::LockFile> lock_;
};

// Removes from the data root open as `data_root_fd` what killed installs left there. The caller
// holds the InstallLock.
void remove_data_root_leftovers(int data_root_fd);

// Whether `folder` (opened by the caller) holds the application.
[[nodiscard]] bool is_release(int folder_fd);

// Steps 1 to 5 above for the archive read from `archive_fd`, a release of `version`, in the
// install path's parent `parent_fd`.
[[nodiscard]] std::expected<void, InstallError> install_beside(int parent_fd,
                                                               const Installation& installation,
                                                               int archive_fd,
                                                               const Version& version,
                                                               InstallOps& ops);

struct InstallPaths {
    Installation installation;
    std::filesystem::path data_root;
    std::filesystem::path elevation_runner;  // "/usr/bin/pkexec" in the product
};

// The whole installation of the verified archive read from `archive_fd`, a release of
// `version` whose signature text is `signature` (handed to the helper). The caller holds the
// InstallLock.
[[nodiscard]] std::expected<void, InstallError> install_release(const InstallPaths& paths,
                                                                int archive_fd,
                                                                std::string_view signature,
                                                                const Version& version,
                                                                InstallOps& ops);

// Hands everything `fd` holds, read from its start, to `sink` in pieces. Fails with the failed
// read, with EFBIG past `cap` bytes, or with what `sink` answers.
[[nodiscard]] std::expected<void, support::OsError> read_capped(
    int fd, std::uint64_t cap,
    const std::function<std::expected<void, support::OsError>(std::string_view)>& sink);

// The same, writing every piece to `out_fd` (the write's failure, if it fails).
[[nodiscard]] std::expected<void, support::OsError> copy_capped(int fd, std::uint64_t cap,
                                                                int out_fd);

// A file in `dir_fd` that has no name (or loses its fresh name `prefix` + random at once where
// the file system cannot make one without), readable and writable through the descriptor only.
[[nodiscard]] std::expected<support::UniqueFd, support::OsError> nameless_file(
    int dir_fd, std::string_view prefix);

// Replaces this process with <install folder>/kestravon-desktop, handing it `arguments` as its
// whole argument vector (argv[0] included). Returns only when the exec failed, with its failure.
[[nodiscard]] support::OsError restart_into(const std::filesystem::path& install_folder,
                                            std::span<const std::string> arguments);

}  // namespace kestravon::update
