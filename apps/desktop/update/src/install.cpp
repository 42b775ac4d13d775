/*
 * Installs a release folder beside the running one and switches the install link to it.
 * install_release picks the way: install_beside when the parent folder is writable, or
 * install_elevated, which stages the files and starts the helper. install_beside works under the
 * release lock and unpacks, checks, flushes and names the new folder before one rename moves the
 * link; until then Made objects undo the work on failure, and afterwards only tidying is left.
 * Names carry fixed prefixes, by which a later install finds what a killed one left. The file also
 * holds the locks, capped copying and the restart.
 */
#include "kestravon/update/install.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"
#include "kestravon/support/owned_folder.h"
#include "kestravon/support/process.h"
#include "kestravon/support/try.h"
#include "kestravon/update/archive.h"

namespace kestravon::update {
namespace {

namespace fs = std::filesystem;
using support::LockFile;
using support::LockFileCreation;
using support::LockFileOwner;
using support::OsError;
using support::UniqueFd;

// Linux adds this to the target of /proc/self/exe once the running program's file has been
// removed.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Bounds the tries for a free random name, so that a folder in which every name fails cannot keep
// an install looping.
constexpr int kNameAttempts = 8;
// What the helper is handed, in the private folder under the data root.
constexpr std::string_view kStagedArchive = "release.tar.gz";
constexpr std::string_view kStagedSignature = "release.minisig";

// The errors by which a kernel or file system says it does not know the call or its flag. Other
// errors are real failures and must not lead to the fallback rename.
bool unsupported(const OsError& error) {
    const int e = error.errno_value;
    return e == EINVAL || e == ENOSYS || e == ENOTSUP;
}

// Both install locks are taken without waiting: another installer at work makes this one Busy.
std::expected<void, InstallError> held_exclusively(LockFile& lock) {
    if (auto held = lock.hold(support::LockMode::Exclusive); !held) {
        return std::unexpected(held.error().errno_value == EWOULDBLOCK ? InstallError::Busy
                                                                       : InstallError::LockFailed);
    }
    return {};
}

// Does not follow links, so a link whose target is gone still counts as existing.
bool exists_at(int dir_fd, const char* name) {
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Renames within `dir_fd` without replacing `to`. Where the file system lacks RENAME_NOREPLACE
// the check and the rename are two calls; only an installer holding the release lock makes
// these names, so nothing of ours comes between them.
StepResult rename_without_replacing(InstallOps& ops, int dir_fd, const char* from, const char* to) {
    auto renamed = ops.rename_noreplace(dir_fd, from, to);
    if (renamed || !unsupported(renamed.error())) {
        return renamed;
    }
    // Gives the same error as the kernel would, so that is_taken works for either way of renaming.
    if (exists_at(dir_fd, to)) {
        return std::unexpected(OsError{EEXIST, "renameat"});
    }
    return ops.rename(dir_fd, from, to);
}

// Names made by an install: `prefix` + 12 random hexadecimal digits.
constexpr support::RandomPart kRandomPart = support::RandomPart::Hex12;

std::expected<std::string, OsError> random_name(std::string_view prefix) {
    KESTRAVON_TRY(random, support::random_part(kRandomPart));
    return std::string(prefix) + *random;
}

bool is_taken(const StepResult& renamed) {
    return !renamed && renamed.error().errno_value == EEXIST;
}

// Renames `from` to `name`, or, when that is taken, to `name` + "-" + random hex: the name given.
std::expected<std::string, OsError> rename_to_free_name(InstallOps& ops, int dir_fd,
                                                        const char* from, const std::string& name) {
    StepResult renamed = rename_without_replacing(ops, dir_fd, from, name.c_str());
    // Only a taken name leads to another try; other errors end the loop at once. The plain name is
    // tried before the loop, so there are up to nine renames in all.
    for (int attempt = 0; is_taken(renamed) && attempt < kNameAttempts; ++attempt) {
        KESTRAVON_TRY(other, random_name(name + "-"));
        renamed = rename_without_replacing(ops, dir_fd, from, other->c_str());
        if (renamed) {
            return std::move(*other);
        }
    }
    if (!renamed) {
        return std::unexpected(renamed.error());
    }
    return name;
}

// The name must be longer than the prefix: one that consists of the prefix alone was not made by
// random_name and is left alone.
bool has_prefix(std::string_view name, std::string_view prefix) {
    return name.size() > prefix.size() && name.starts_with(prefix);
}

// Removes what an install made. A release folder is first renamed to a leftover name, so that a
// kill on the way leaves a name the next install removes, never a half-removed folder under a
// release name that it would no longer recognise as ours.
void discard(InstallOps& ops, int dir_fd, const std::string& name) {
    std::string doomed = name;
    // Names that already carry a leftover prefix need no renaming. If the renaming fails, the
    // folder is removed under the name it has.
    if (!has_prefix(name, kLeftoverPrefix) && !has_prefix(name, kLinkLeftoverPrefix)) {
        auto retired = random_name(kLeftoverPrefix);
        if (retired && rename_without_replacing(ops, dir_fd, name.c_str(), retired->c_str())) {
            doomed = *retired;
        }
    }
    (void)support::remove_tree_at(dir_fd, doomed.c_str());
}

// Flushes every file and folder below and including the folder `dir_fd`, children first.
StepResult flush_tree(int dir_fd, InstallOps& ops, std::size_t depth) {
    // The root counts as depth 0, so folders down to kReleaseDepthCap levels below it are flushed.
    // That is the depth extract_release allows, so a tree it unpacked fits.
    if (depth > kReleaseDepthCap) {
        return std::unexpected(OsError{ELOOP, "openat"});
    }
    KESTRAVON_TRY(names, support::list_names(dir_fd));
    for (const std::string& name : *names) {
        KESTRAVON_TRY(st, support::lstat_at(dir_fd, name.c_str()));
        if (S_ISDIR(st->st_mode)) {
            KESTRAVON_TRY(sub, support::open_subdirectory(dir_fd, name.c_str()));
            KESTRAVON_TRY(flushed, flush_tree(sub->get(), ops, depth + 1));
        } else if (S_ISREG(st->st_mode)) {
            UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!file) {
                return std::unexpected(OsError::last("openat"));
            }
            KESTRAVON_TRY(flushed, ops.flush_file(file.get()));
        }
        // A symbolic link lives in its folder's entries, which the folder's flush writes.
    }
    // The folder comes last, so its entries reach the disk after the files they name.
    return ops.flush_folder(dir_fd);
}

// What killed installs left: their fresh folders and links, and releases of ours that no link
// names any more (an old one whose removal never began, a new one whose switch never came).
void remove_leftovers(int parent_fd, const std::string& current) {
    // Must run under the release lock, as another installer's fresh folders carry the same
    // prefixes. Failures are passed over, because a later install gets another chance at the same
    // names.
    auto names = support::list_names(parent_fd);
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        auto st = support::lstat_at(parent_fd, name.c_str());
        if (!st) {
            continue;
        }
        if (has_prefix(name, kLeftoverPrefix)) {
            (void)support::remove_tree_at(parent_fd, name.c_str());
        } else if (has_prefix(name, kLinkLeftoverPrefix) && S_ISLNK(st->st_mode)) {
            (void)::unlinkat(parent_fd, name.c_str(), 0);
        } else if (has_prefix(name, kReleasePrefix) && name != current && S_ISDIR(st->st_mode)) {
            // The release prefix alone is no proof, since a user may have a folder with such a
            // name. Only one that is_our_release accepts is removed.
            auto release = support::open_subdirectory(parent_fd, name.c_str());
            if (release && is_our_release(release->get())) {
                (void)support::remove_tree_at(parent_fd, name.c_str());
            }
        }
    }
}

// Permission bits of a real folder. A link gives nothing, and the set-ID and sticky bits are
// masked off.
std::optional<mode_t> folder_mode(int parent_fd, const std::string& name) {
    auto st = support::lstat_at(parent_fd, name.c_str());
    if (!st || !S_ISDIR(st->st_mode)) {
        return std::nullopt;
    }
    return static_cast<mode_t>(st->st_mode & 0777);
}

// A name made by an install, removed on failure unless the install let go of it.
class Made {
  public:
    // Starts with no name, so the destructor does nothing until hold is called. Copying is ruled
    // out because two owners would remove the same name twice. `ops` is kept by reference and must
    // outlive the object.
    Made(int dir_fd, InstallOps& ops) : dir_fd_(dir_fd), ops_(ops) {}
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    ~Made() {
        if (!name_.empty()) {
            discard(ops_, dir_fd_, name_);
        }
    }
    // Replaces the name without removing anything under the old one, which suits a folder that has
    // just been renamed.
    void hold(std::string name) { name_ = std::move(name); }
    [[nodiscard]] const std::string& name() const { return name_; }
    void let_go() { name_.clear(); }

  private:
    int dir_fd_;
    InstallOps& ops_;
    std::string name_;
};

// O_EXCL refuses an existing name. The result is then an empty UniqueFd, which the caller has to
// test for.
UniqueFd create_private_file(int dir_fd, std::string_view name) {
    return UniqueFd(::openat(dir_fd, std::string(name).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Hands the installation to the helper through the elevation runner and waits for it. The helper
// cannot use this process's descriptors, so archive and signature are copied to files and passed
// by path.
std::expected<void, InstallError> install_elevated(const InstallPaths& paths, int archive_fd,
                                                   std::string_view signature) {
    const Installation& at = paths.installation;
    // Asked before the user sees a prompt, since the helper would refuse a broken installation
    // anyway.
    if (!is_intact(at)) {
        return std::unexpected(InstallError::NotOurs);
    }
    // Removed with what it holds once the helper is done with it.
    auto staged = support::OwnedFolder::create(
        paths.data_root, kHelperStagingPrefix,
        {.random = kRandomPart, .parent_links = support::FollowLinks::No});
    if (!staged) {
        return std::unexpected(InstallError::StagingFailed);
    }
    // The helper takes only paths with no link on the way, and the data root lies under HOME,
    // which may well be reached through one.
    std::error_code resolve_error;
    const fs::path staged_path = fs::canonical(staged->path(), resolve_error);
    if (resolve_error) {
        return std::unexpected(InstallError::StagingFailed);
    }
    UniqueFd archive_copy = create_private_file(staged->fd(), kStagedArchive);
    UniqueFd signature_copy = create_private_file(staged->fd(), kStagedSignature);
    // The largest value stands for no cap here; the helper applies its own download cap to what it
    // is given.
    const bool copied =
        archive_copy && copy_capped(archive_fd, ~std::uint64_t{0}, archive_copy.get());
    if (!copied || !signature_copy || !support::write_all(signature_copy.get(), signature)) {
        return std::unexpected(InstallError::StagingFailed);
    }

    support::process::SpawnOptions run;
    run.program = paths.elevation_runner;
    // The first argument is the program for the runner to start; the other four are what
    // run_helper expects, in its order. The helper is taken from the current release folder, from
    // which it works out the installation.
    run.arguments = {(at.release_folder() / kHelperName).string(), "install", at.link.string(),
                     (staged_path / kStagedArchive).string(),
                     (staged_path / kStagedSignature).string()};
    // The helper's output is dropped, so its exit status and the state of the link are all that is
    // learned from it.
    run.stdout_mode = support::process::Output::Null;
    run.stderr_mode = support::process::Output::Null;
    run.group = support::process::Group::Inherit;
    auto child = support::process::Child::spawn(run);
    if (!child) {
        return std::unexpected(InstallError::ElevationFailed);
    }
    support::process::ExitStatus status = child->wait();
    // pkexec answers 126 when the prompt was dismissed and 127 when it was refused.
    if (status.exited && (status.code == 126 || status.code == 127)) {
        return std::unexpected(InstallError::ElevationRefused);
    }
    if (!status.success()) {
        return std::unexpected(InstallError::ElevationFailed);
    }
    // A helper that claims success must have switched the link to another release of ours.
    auto parent = support::open_directory(at.parent(), support::FollowLinks::No);
    // The link is read again instead of trusting the exit status. An unreadable link, an unchanged
    // one, or one to a release that is not intact counts as failure.
    auto now = parent ? linked_release(parent->get()) : std::nullopt;
    if (!now || *now == at.release || !is_intact(Installation{at.link, *now})) {
        return std::unexpected(InstallError::ElevationFailed);
    }
    return {};
}

}  // namespace

// HelperUsage is the one text that gives instructions, as it is meant for someone who started the
// helper by hand. A value outside the enumeration gives "?".
std::string_view describe(InstallError error) {
    switch (error) {
        case InstallError::InstallFolderUnknown:
            return "the install folder is unknown";
        case InstallError::NotOurs:
            return "the program does not run from an installation of its own";
        case InstallError::Busy:
            return "another installation is running";
        case InstallError::LockFailed:
            return "the installation lock cannot be taken";
        case InstallError::StagingFailed:
            return "no folder for the new release";
        case InstallError::Extract:
            return "the archive cannot be unpacked";
        case InstallError::NotARelease:
            return "the archive holds no release of ours";
        case InstallError::SwitchFailed:
            return "the install link cannot be switched";
        case InstallError::ElevationRefused:
            return "administrator rights were refused";
        case InstallError::ElevationFailed:
            return "the elevated installation failed";
        case InstallError::HelperUsage:
            return "usage: kestravon-update-helper install <install path> <archive file> "
                   "<signature file> "
                   "(a file holding the release signature's Base64 text, as the feed gives it)";
        case InstallError::HelperRefused:
            return "the paths given to the helper are not acceptable";
        case InstallError::Unsigned:
            return "the archive is not signed as a newer release of this build";
    }
    return "?";
}

// Lets every step go ahead. install_beside asks this before its named steps: up to the switch an
// error ends the install, except for the removal of leftovers, which is skipped like the steps
// after the switch.
StepResult InstallOps::before(InstallStep) {
    return {};
}

// The check for `to` and the rename are one step in the kernel, so no other process can create the
// name in between. An existing `to` gives EEXIST.
StepResult InstallOps::rename_noreplace(int dir_fd, const char* from, const char* to) {
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) != 0) {
        return std::unexpected(OsError::last("renameat2"));
    }
    return {};
}

StepResult InstallOps::rename(int dir_fd, const char* from, const char* to) {
    return support::FileOps::system().rename_at(dir_fd, from, dir_fd, to);
}

StepResult InstallOps::flush_file(int fd) {
    return support::FileOps::system().flush(fd);
}

StepResult InstallOps::flush_folder(int fd) {
    return support::FileOps::system().flush_directory(fd);
}

// One shared object, made on the first call, that acts on the real file system.
InstallOps& InstallOps::system() {
    static InstallOps ops;
    return ops;
}

// The kernel gives the program's resolved path, so the result is the release folder itself and not
// the install link: a program at /opt/x/r1/app gives /opt/x/r1.
std::expected<fs::path, InstallError> running_install_folder() {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
    // shortened path and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    // A removed program has no folder to install beside. The path has at least one character here,
    // so front() may be read.
    if (path.ends_with(kDeletedSuffix) || path.front() != '/') {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    return fs::path(path).parent_path();
}

// Keeps installers that share a data root apart, while ReleaseLock does so for those that share an
// install folder. The held lock moves into the result, so the caller must keep that for as long as
// it works.
std::expected<InstallLock, InstallError> InstallLock::acquire(const fs::path& data_root) {
    // An update can be the first thing a fresh installation does, before anything else has
    // written to the data root.
    auto root = support::prepare_private_folder(data_root);
    if (!root) {
        return std::unexpected(InstallError::LockFailed);
    }
    auto lock = LockFile::open_at(root->get(), std::string(kLockFileName).c_str(),
                                  LockFileCreation::IfMissing, LockFileOwner::ThisUser);
    if (!lock) {
        return std::unexpected(InstallError::LockFailed);
    }
    KESTRAVON_TRY(held_exclusively(*lock));
    return InstallLock(std::move(*lock));
}

// Locks the marker inside the release that the link names, so users with different data roots
// still meet at the same lock. The link is read before and after locking, and both readings must
// give `release`.
std::expected<ReleaseLock, InstallError> ReleaseLock::take(int parent_fd,
                                                           const std::string& release) {
    // A link that cannot be read gives no name, which also differs from `release` and ends here.
    if (linked_release(parent_fd) != release) {
        return std::unexpected(InstallError::NotOurs);
    }
    auto folder = support::open_subdirectory(parent_fd, release.c_str());
    if (!folder) {
        return std::unexpected(InstallError::NotOurs);
    }
    // The marker is never written; an admin install's belongs to whoever installed it.
    auto lock = LockFile::open_at(folder->get(), std::string(kMarkerName).c_str(),
                                  LockFileCreation::No, LockFileOwner::Anyone);
    if (!lock) {
        return std::unexpected(InstallError::NotOurs);
    }
    KESTRAVON_TRY(held_exclusively(*lock));
    // Another installer may have switched the link between the reading and the lock.
    if (linked_release(parent_fd) != release || !is_our_release(folder->get())) {
        return std::unexpected(InstallError::NotOurs);
    }
    return ReleaseLock(std::move(*lock));
}

// Removes downloads and helper staging folders by prefix, without asking whether they are still in
// use. The caller must make sure that no other update is at work in this data root.
void remove_data_root_leftovers(int data_root_fd) {
    auto names = support::list_names(data_root_fd);
    if (!names) {
        return;
    }
    for (const std::string& name : *names) {
        if (has_prefix(name, kDownloadPrefix) || has_prefix(name, kHelperStagingPrefix)) {
            (void)support::remove_tree_at(data_root_fd, name.c_str());
        }
    }
}

// The program must be a regular file, not a link to one, and its owner must be allowed to execute
// it.
bool is_release(int folder_fd) {
    struct stat st {};
    return ::fstatat(folder_fd, std::string(kExecutableName).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           S_ISREG(st.st_mode) && (st.st_mode & 0100) != 0;
}

// Everything before the switch can fail without touching the running installation. The lock is
// taken first and so destroyed last, which means that the cleanup by the Made objects below still
// happens under it.
std::expected<void, InstallError> install_beside(int parent_fd, const Installation& installation,
                                                 int archive_fd, const Version& version,
                                                 InstallOps& ops) {
    KESTRAVON_TRY(lock, ReleaseLock::take(parent_fd, installation.release));
    if (ops.before(InstallStep::RemoveLeftovers)) {
        remove_leftovers(parent_fd, installation.release);
    }

    // Declared before `staged`, so on a failure the folder's descriptor is closed before the
    // folder is removed.
    Made release(parent_fd, ops);
    if (!ops.before(InstallStep::CreateStaging)) {
        return std::unexpected(InstallError::StagingFailed);
    }
    // Staged in the same parent, so that naming it later is a rename within one file system. The
    // leftover prefix marks it for removal should this process be killed.
    auto staged = support::create_fresh_folder_at(parent_fd, kLeftoverPrefix, kRandomPart);
    if (!staged) {
        return std::unexpected(InstallError::StagingFailed);
    }
    release.hold(staged->name);
    const int staged_fd = staged->fd.get();
    // The cap on the unpacked size follows from the archive's size on disk, so a small archive
    // cannot fill the disk.
    struct stat archive {};
    if (!ops.before(InstallStep::Extract) || ::fstat(archive_fd, &archive) != 0 ||
        !extract_release(archive_fd, staged_fd,
                         unpacked_size_cap(static_cast<std::uint64_t>(archive.st_size)))) {
        return std::unexpected(InstallError::Extract);
    }
    if (!ops.before(InstallStep::CheckRelease) || !is_our_release(staged_fd)) {
        return std::unexpected(InstallError::NotARelease);
    }
    // The new folder takes over the permissions of the current one, so the same users can reach
    // it. This comes before the flush, which then writes the mode too.
    auto mode = folder_mode(parent_fd, installation.release);
    if (!mode || ::fchmod(staged_fd, *mode) != 0) {
        return std::unexpected(InstallError::StagingFailed);
    }
    // Everything of the new release is on disk before any name leads to it.
    if (!ops.before(InstallStep::FlushRelease) || !flush_tree(staged_fd, ops, 0)) {
        return std::unexpected(InstallError::StagingFailed);
    }
    if (!ops.before(InstallStep::NameRelease)) {
        return std::unexpected(InstallError::StagingFailed);
    }
    // The plain name can be taken, for instance by a folder remove_leftovers did not recognise.
    // The name in use is therefore the returned one.
    auto named = rename_to_free_name(ops, parent_fd, staged->name.c_str(),
                                     std::string(kReleasePrefix) + version.text());
    if (!named) {
        return std::unexpected(InstallError::StagingFailed);
    }
    // The folder now has another name, and a failure from here on must remove it under that one.
    release.hold(*named);
    // The folder's new name has to be on disk before a link to it is, or a power cut could leave
    // the link pointing at nothing.
    if (!ops.flush_folder(parent_fd)) {
        return std::unexpected(InstallError::StagingFailed);
    }

    // Declared after `release` and so destroyed first: on failure the link goes before the folder
    // it points to.
    Made link(parent_fd, ops);
    if (!ops.before(InstallStep::LinkRelease)) {
        return std::unexpected(InstallError::SwitchFailed);
    }
    for (int attempt = 0; attempt < kNameAttempts && link.name().empty(); ++attempt) {
        auto name = random_name(kLinkLeftoverPrefix);
        if (!name) {
            break;
        }
        // The target is a bare name, so it resolves beside the link, and the parent folder can be
        // moved without breaking it.
        if (::symlinkat(named->c_str(), parent_fd, name->c_str()) == 0) {
            link.hold(*name);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (link.name().empty()) {
        return std::unexpected(InstallError::SwitchFailed);
    }
    // The point of no return. This rename is meant to replace: the install link leads to the old
    // release or to the new one, and at no moment is it missing.
    if (!ops.before(InstallStep::Switch) ||
        !ops.rename(parent_fd, link.name().c_str(), std::string(kInstallLinkName).c_str())) {
        return std::unexpected(InstallError::SwitchFailed);
    }
    // Both names now belong to the installation. Without this the destructors would remove the
    // release just installed.
    link.let_go();
    release.let_go();

    // The new release is in place; what follows cannot undo that, and its failures are left
    // for the next install to tidy.
    if (ops.before(InstallStep::FlushParent)) {
        (void)ops.flush_folder(parent_fd);
    }
    if (ops.before(InstallStep::RetireOld)) {
        auto retired = random_name(kLeftoverPrefix);
        // Renaming first means that a removal cut short leaves a name the next install clears
        // away. If the rename itself fails, the old release keeps its name and remove_leftovers
        // finds it later, as the link no longer names it.
        if (retired && rename_without_replacing(ops, parent_fd, installation.release.c_str(),
                                                retired->c_str())) {
            // The marker is the one file of the old release this install holds open; the next
            // installer locks the new release's marker, so nothing is left to guard here.
            lock->let_go();
            if (ops.before(InstallStep::RemoveOld)) {
                (void)support::remove_tree_at(parent_fd, retired->c_str());
            }
        }
    }
    // Tells file managers and desktop caches that the installation changed.
    if (ops.before(InstallStep::Touch)) {
        (void)::utimensat(parent_fd, std::string(kInstallLinkName).c_str(), nullptr,
                          AT_SYMLINK_NOFOLLOW);
    }
    return {};
}

// Chooses between a direct and an elevated install. `signature` matters only for the elevated way
// and `version` only for the direct one, where the caller must have verified the archive already;
// the helper verifies again and takes the version from the signature.
std::expected<void, InstallError> install_release(const InstallPaths& paths, int archive_fd,
                                                  std::string_view signature,
                                                  const Version& version, InstallOps& ops) {
    const Installation& at = paths.installation;
    // Only the install link's own name is accepted, because install_beside switches that fixed
    // name in the parent folder, whatever the path said.
    if (at.link.empty() || !at.link.is_absolute() || at.link.filename() != kInstallLinkName) {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    auto parent = support::open_directory(at.parent(), support::FollowLinks::No);
    if (!parent) {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    // AT_EACCESS asks for the effective user, whose rights the later calls use. Only a lack of
    // permission leads to elevation; with other errors, such as a read-only file system, the
    // direct install runs and reports its own failure.
    if (::faccessat(parent->get(), ".", W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM)) {
        return install_elevated(paths, archive_fd, signature);
    }
    return install_beside(parent->get(), at, archive_fd, version, ops);
}

// Passes the file to `sink` in blocks, reading by offset from the start, so the descriptor's own
// position does not matter. Exactly `cap` bytes are still accepted.
std::expected<void, OsError> read_capped(
    int fd, std::uint64_t cap,
    const std::function<std::expected<void, OsError>(std::string_view)>& sink) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t read = 0;
    for (;;) {
        KESTRAVON_TRY(n, support::read_some_at(fd, buffer, read));
        if (*n == 0) {
            return {};
        }
        read += *n;
        // The block that crosses the cap is not passed on, but earlier ones were: with a cap of
        // 100000 and full blocks of 65536, the sink gets one block before EFBIG. Callers must drop
        // what they collected when this fails.
        if (read > cap) {
            return std::unexpected(OsError{EFBIG, "pread"});
        }
        KESTRAVON_TRY(taken, sink(std::string_view(buffer.data(), *n)));
    }
}

// Writes from the current position of `out_fd` and leaves it at the end of the copy. On failure a
// partial copy remains.
std::expected<void, OsError> copy_capped(int fd, std::uint64_t cap, int out_fd) {
    return read_capped(fd, cap, [&](std::string_view bytes) -> std::expected<void, OsError> {
        return support::write_all(out_fd, bytes);
    });
}

// A file without a name cannot be opened by path and vanishes with its last descriptor, so there
// is nothing to clean up after a kill.
std::expected<UniqueFd, OsError> nameless_file(int dir_fd, std::string_view prefix) {
    UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) {
        return fd;
    }
    // These errors mean that the file system or the kernel has no O_TMPFILE. A named file is then
    // made and unlinked at once; the prefix covers a kill between the two calls.
    if (errno != EOPNOTSUPP && errno != EISDIR) {
        return std::unexpected(OsError::last("openat"));
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        KESTRAVON_TRY(name, random_name(prefix));
        UniqueFd named(::openat(dir_fd, name->c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (named) {
            // Someone tidying leftovers may have beaten us to it.
            if (::unlinkat(dir_fd, name->c_str(), 0) != 0 && errno != ENOENT) {
                return std::unexpected(OsError::last("unlinkat"));
            }
            return named;
        }
        if (errno != EEXIST) {
            return std::unexpected(OsError::last("openat"));
        }
    }
    return std::unexpected(OsError{EEXIST, "openat"});
}

// Returns only when the program could not be started, as a successful execv replaces this process.
// `arguments` is the whole argument list including the program name; when it is empty, the
// program's path stands in for that name.
OsError restart_into(const fs::path& install_folder, std::span<const std::string> arguments) {
    const fs::path program = install_folder / kExecutableName;
    std::vector<char*> argv;
    std::string argv0 = program.string();
    if (arguments.empty()) {
        argv.push_back(argv0.data());
    }
    for (const std::string& a : arguments) {
        // execv wants pointers to non-const characters but does not change the text. The pointers
        // borrow from `arguments` and `argv0`, which both last until the call.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return OsError::last("execv");
}

}  // namespace kestravon::update
