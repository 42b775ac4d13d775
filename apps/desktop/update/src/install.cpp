#include "kestravon/update/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "kestravon/support/directory.h"
#include "kestravon/support/entropy.h"
#include "kestravon/support/files.h"
#include "kestravon/support/process.h"
#include "kestravon/update/archive.h"

namespace kestravon::update {
namespace {

namespace fs = std::filesystem;
using support::UniqueFd;

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Unpacks at most the cap for the archive's size.
bool extract_capped(int archive_fd, int destination_fd) {
    struct stat st {};
    return ::fstat(archive_fd, &st) == 0 &&
           extract_release(archive_fd, destination_fd,
                           unpacked_size_cap(static_cast<std::uint64_t>(st.st_size)));
}

bool unsupported(int e) {
    return e == EINVAL || e == ENOSYS || e == ENOTSUP;
}

// A fresh folder below `dir_fd` named `prefix` + random hex, of mode 0700.
std::optional<std::string> make_fresh_folder(int dir_fd, const std::string& prefix) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto random = support::entropy::hex_id(6);
        if (!random) {
            return std::nullopt;
        }
        std::string name = prefix + *random;
        if (::mkdirat(dir_fd, name.c_str(), 0700) == 0) {
            return name;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Copies a folder tree, refusing anything but folders, regular files and links that stay
// inside (the same rules as unpacking).
bool copy_tree(int from_fd, int to_fd, std::size_t depth) {
    UniqueFd listing(::fcntl(from_fd, F_DUPFD_CLOEXEC, 0));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr) {
        return false;
    }
    (void)listing.release();
    std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, &::closedir);
    ::rewinddir(dir);
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        if (::fstatat(from_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        const auto mode = static_cast<mode_t>(st.st_mode & 0777);
        if (S_ISDIR(st.st_mode)) {
            auto from = support::open_directory_at(from_fd, e->d_name, support::FollowLinks::No);
            if (!from || ::mkdirat(to_fd, e->d_name, 0700) != 0) {
                return false;
            }
            auto to = support::open_directory_at(to_fd, e->d_name, support::FollowLinks::No);
            if (!to || !copy_tree(from->get(), to->get(), depth + 1) ||
                ::fchmod(to->get(), mode | 0700) != 0) {
                return false;
            }
        } else if (S_ISREG(st.st_mode)) {
            UniqueFd in(::openat(from_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            UniqueFd out(::openat(to_fd, e->d_name,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!in || !out) {
                return false;
            }
            std::vector<char> buffer(1 << 16);
            for (;;) {
                ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    return false;
                }
                if (n == 0) {
                    break;
                }
                if (support::write_all(
                        out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))) !=
                    0) {
                    return false;
                }
            }
            if (::fchmod(out.get(), mode) != 0) {
                return false;
            }
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(PATH_MAX + 1);
            ssize_t n = ::readlinkat(from_fd, e->d_name, target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
                return false;
            }
            std::string text(target.data(), static_cast<std::size_t>(n));
            if (!symlink_stays_inside(text, depth) ||
                ::symlinkat(text.c_str(), to_fd, e->d_name) != 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

std::optional<mode_t> folder_mode(int parent_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<mode_t>(st.st_mode & 0777);
}

bool same_executable(int a_dir, int b_dir) {
    auto a = support::read_regular_file_at(a_dir, std::string(kExecutableName).c_str(),
                                           std::size_t{1} << 31);
    auto b = support::read_regular_file_at(b_dir, std::string(kExecutableName).c_str(),
                                           std::size_t{1} << 31);
    return a && b && *a == *b;
}

std::expected<void, InstallError> install_elevated(const InstallPaths& paths, int archive_fd,
                                                   InstallOps& ops) {
    auto root = support::open_directory(paths.data_root, support::FollowLinks::No);
    if (!root) {
        return std::unexpected(InstallError::StagingFailed);
    }
    if (ops.before(InstallStep::CreateStaging) != 0) {
        return std::unexpected(InstallError::StagingFailed);
    }
    auto staged = make_fresh_folder(root->get(), ".update-staged-");
    if (!staged) {
        return std::unexpected(InstallError::StagingFailed);
    }
    struct Cleanup {
        int dir;
        std::string name;
        ~Cleanup() { (void)remove_tree_at(dir, name.c_str()); }
    } cleanup{root->get(), *staged};
    auto staged_fd =
        support::open_directory_at(root->get(), staged->c_str(), support::FollowLinks::No);
    if (!staged_fd) {
        return std::unexpected(InstallError::StagingFailed);
    }
    if (ops.before(InstallStep::Extract) != 0 || !extract_capped(archive_fd, staged_fd->get())) {
        return std::unexpected(InstallError::Extract);
    }
    if (ops.before(InstallStep::CheckRelease) != 0 || !is_release(staged_fd->get())) {
        return std::unexpected(InstallError::NotARelease);
    }
    // The helper runs as another user and must be able to read what it copies.
    if (::fchmod(staged_fd->get(), 0755) != 0) {
        return std::unexpected(InstallError::StagingFailed);
    }

    const fs::path staged_path = paths.data_root / *staged;
    support::process::SpawnOptions run;
    run.program = paths.elevation_runner;
    run.arguments = {(paths.install_folder / kHelperName).string(), "install",
                     paths.install_folder.string(), staged_path.string()};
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
    // A helper that claims success must have put this release in place.
    auto installed = support::open_directory(paths.install_folder, support::FollowLinks::No);
    if (!installed || !same_executable(installed->get(), staged_fd->get())) {
        return std::unexpected(InstallError::ElevationFailed);
    }
    return {};
}

// Unpacked or copied release `staged` beside the install folder: check it, give it the install
// folder's mode and swap it in; on failure it is removed.
std::expected<void, InstallError> finish_beside(int parent_fd, const std::string& install_name,
                                                const std::string& staged, int staged_fd,
                                                InstallOps& ops) {
    auto fail = [&](InstallError error) -> std::expected<void, InstallError> {
        (void)remove_tree_at(parent_fd, staged.c_str());
        return std::unexpected(error);
    };
    if (ops.before(InstallStep::CheckRelease) != 0 || !is_release(staged_fd)) {
        return fail(InstallError::NotARelease);
    }
    auto mode = folder_mode(parent_fd, install_name);
    if (!mode || ::fchmod(staged_fd, *mode) != 0) {
        return fail(InstallError::StagingFailed);
    }
    if (auto swapped = swap_in(parent_fd, install_name, staged, ops); !swapped) {
        return fail(swapped.error());
    }
    return {};
}

struct Beside {
    UniqueFd parent;
    std::string install_name;
};

std::expected<Beside, InstallError> open_beside(const fs::path& install_folder) {
    if (install_folder.empty() || !install_folder.is_absolute() || !install_folder.has_filename()) {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    auto parent = support::open_directory(install_folder.parent_path(), support::FollowLinks::Yes);
    if (!parent) {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    return Beside{std::move(*parent), install_folder.filename().string()};
}

}  // namespace

std::string_view describe(InstallError error) {
    switch (error) {
        case InstallError::InstallFolderUnknown:
            return "the install folder is unknown";
        case InstallError::Busy:
            return "another installation is running";
        case InstallError::LockFailed:
            return "the installation lock cannot be taken";
        case InstallError::StagingFailed:
            return "no folder for the new release";
        case InstallError::Extract:
            return "the archive cannot be unpacked";
        case InstallError::NotARelease:
            return "the archive holds no release";
        case InstallError::SwapFailed:
            return "the release cannot be swapped in";
        case InstallError::ElevationRefused:
            return "administrator rights were refused";
        case InstallError::ElevationFailed:
            return "the elevated installation failed";
        case InstallError::HelperRefused:
            return "the paths given to the helper are not acceptable";
    }
    return "?";
}

int InstallOps::before(InstallStep) {
    return 0;
}

int InstallOps::exchange(int dir_fd, const char* a, const char* b) {
    return ::renameat2(dir_fd, a, dir_fd, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int InstallOps::rename(int dir_fd, const char* from, const char* to) {
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (!unsupported(errno)) {
        return errno;
    }
    struct stat st {};
    if (::fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return ::renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

InstallOps& InstallOps::system() {
    static InstallOps ops;
    return ops;
}

std::expected<fs::path, InstallError> running_install_folder() {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    if (path.ends_with(kDeletedSuffix) || path.front() != '/') {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    return fs::path(path).parent_path();
}

std::expected<InstallLock, InstallError> InstallLock::acquire(const fs::path& data_root) {
    // An update can be the first thing a fresh installation does, before anything else has
    // written to the data root.
    auto root = support::prepare_private_folder(data_root);
    if (!root) {
        return std::unexpected(InstallError::LockFailed);
    }
    UniqueFd fd(::openat(root->get(), std::string(kLockFileName).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return std::unexpected(InstallError::LockFailed);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(errno == EWOULDBLOCK ? InstallError::Busy
                                                    : InstallError::LockFailed);
    }
    return InstallLock(std::move(fd));
}

bool is_release(int folder_fd) {
    struct stat st {};
    return ::fstatat(folder_fd, std::string(kExecutableName).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           S_ISREG(st.st_mode) && (st.st_mode & 0100) != 0;
}

int remove_tree_at(int dir_fd, const char* name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ::unlinkat(dir_fd, name, 0) == 0 ? 0 : errno;
    }
    auto sub = support::open_directory_at(dir_fd, name, support::FollowLinks::No);
    if (!sub) {
        return sub.error().errno_value;
    }
    // Entries of a folder without write permission cannot be removed, even by its owner.
    (void)::fchmod(sub->get(), 0700);
    UniqueFd listing(::fcntl(sub->get(), F_DUPFD_CLOEXEC, 0));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr) {
        return errno;
    }
    (void)listing.release();
    std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, &::closedir);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view entry = e->d_name;
        if (entry != "." && entry != "..") {
            names.emplace_back(entry);
        }
    }
    int first_error = 0;
    for (const std::string& entry : names) {
        if (int e = remove_tree_at(sub->get(), entry.c_str()); e != 0 && first_error == 0) {
            first_error = e;
        }
    }
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && first_error == 0) {
        first_error = errno;
    }
    return first_error;
}

std::expected<void, InstallError> swap_in(int parent_fd, const std::string& install_name,
                                          const std::string& staged_name, InstallOps& ops) {
    // After the exchange the staged name holds the old release.
    std::string old_name = staged_name;
    int e = ops.before(InstallStep::Exchange);
    if (e == 0) {
        e = ops.exchange(parent_fd, staged_name.c_str(), install_name.c_str());
    }
    if (e != 0 && !unsupported(e)) {
        return std::unexpected(InstallError::SwapFailed);
    }
    if (e != 0) {
        old_name = staged_name + "-previous";
        e = ops.before(InstallStep::MoveAside);
        if (e == 0) {
            e = ops.rename(parent_fd, install_name.c_str(), old_name.c_str());
        }
        if (e != 0) {
            return std::unexpected(InstallError::SwapFailed);
        }
        e = ops.before(InstallStep::MoveIn);
        if (e == 0) {
            e = ops.rename(parent_fd, staged_name.c_str(), install_name.c_str());
        }
        if (e != 0) {
            if (ops.before(InstallStep::MoveBack) == 0) {
                (void)ops.rename(parent_fd, old_name.c_str(), install_name.c_str());
            }
            return std::unexpected(InstallError::SwapFailed);
        }
    }
    if (ops.before(InstallStep::RemoveOld) == 0) {
        (void)remove_tree_at(parent_fd, old_name.c_str());
    }
    // Tells file managers and desktop caches that the folder changed; nothing depends on it.
    if (ops.before(InstallStep::Touch) == 0) {
        (void)::utimensat(parent_fd, install_name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    }
    return {};
}

std::expected<void, InstallError> install_release(const InstallPaths& paths, int archive_fd,
                                                  InstallOps& ops) {
    auto beside = open_beside(paths.install_folder);
    if (!beside) {
        return std::unexpected(beside.error());
    }
    const int parent = beside->parent.get();
    if (!folder_mode(parent, beside->install_name)) {
        return std::unexpected(InstallError::InstallFolderUnknown);
    }
    if (::faccessat(parent, ".", W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM)) {
        return install_elevated(paths, archive_fd, ops);
    }
    if (ops.before(InstallStep::CreateStaging) != 0) {
        return std::unexpected(InstallError::StagingFailed);
    }
    auto staged = make_fresh_folder(parent, "." + beside->install_name + ".update-");
    if (!staged) {
        return std::unexpected(InstallError::StagingFailed);
    }
    auto staged_fd = support::open_directory_at(parent, staged->c_str(), support::FollowLinks::No);
    if (!staged_fd) {
        (void)remove_tree_at(parent, staged->c_str());
        return std::unexpected(InstallError::StagingFailed);
    }
    if (ops.before(InstallStep::Extract) != 0 || !extract_capped(archive_fd, staged_fd->get())) {
        (void)remove_tree_at(parent, staged->c_str());
        return std::unexpected(InstallError::Extract);
    }
    return finish_beside(parent, beside->install_name, *staged, staged_fd->get(), ops);
}

std::expected<void, InstallError> helper_install(const fs::path& helper_folder,
                                                 const fs::path& install_folder,
                                                 const fs::path& staged_folder, uid_t caller_uid,
                                                 InstallOps& ops) {
    auto canonical = [](const fs::path& p) {
        std::error_code ec;
        fs::path resolved = fs::canonical(p, ec);
        return !ec && p.is_absolute() && resolved == p;
    };
    // Both paths must be exactly what they name: no link, no "..", no trailing slash.
    if (install_folder != helper_folder || !canonical(install_folder) ||
        !canonical(staged_folder)) {
        return std::unexpected(InstallError::HelperRefused);
    }
    auto staged_fd = support::open_directory(staged_folder, support::FollowLinks::No);
    struct stat st {};
    if (!staged_fd || ::fstat(staged_fd->get(), &st) != 0 || st.st_uid != caller_uid ||
        !is_release(staged_fd->get())) {
        return std::unexpected(InstallError::HelperRefused);
    }
    auto beside = open_beside(install_folder);
    if (!beside) {
        return std::unexpected(beside.error());
    }
    const int parent = beside->parent.get();
    if (ops.before(InstallStep::CreateStaging) != 0) {
        return std::unexpected(InstallError::StagingFailed);
    }
    auto copy = make_fresh_folder(parent, "." + beside->install_name + ".update-");
    if (!copy) {
        return std::unexpected(InstallError::StagingFailed);
    }
    auto copy_fd = support::open_directory_at(parent, copy->c_str(), support::FollowLinks::No);
    if (!copy_fd || ops.before(InstallStep::Extract) != 0 ||
        !copy_tree(staged_fd->get(), copy_fd->get(), 0)) {
        (void)remove_tree_at(parent, copy->c_str());
        return std::unexpected(InstallError::Extract);
    }
    return finish_beside(parent, beside->install_name, *copy, copy_fd->get(), ops);
}

int restart_into(const fs::path& install_folder, std::span<const std::string> arguments) {
    const fs::path program = install_folder / kExecutableName;
    std::vector<char*> argv;
    std::string argv0 = program.string();
    if (arguments.empty()) {
        argv.push_back(argv0.data());
    }
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return errno;
}

}  // namespace kestravon::update
