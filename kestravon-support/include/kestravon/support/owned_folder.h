// Private folders made under a fresh random name.
//
// create_fresh_folder_at is the one way such a folder is made: below a folder open as a
// descriptor, exclusively (a name that is taken makes a new one be drawn, a handful of times),
// opened without following a link and set to mode 0700 through that descriptor.
//
// OwnedFolder holds such a folder and removes it, with everything in it, when its owner drops it
// (or lets it stay, once released). A folder made with an owner lock also says, for as long as
// its owner lives, that it is in use: it holds the file "owner.lock", which the owner keeps
// locked (flock, exclusively) until the folder is gone. The lock goes with the owner's process,
// so a folder whose lock anyone can take was left by a process that was killed;
// remove_abandoned() clears such folders. The lock file is locked before it takes its name, so
// no one ever finds it free while its owner still lives.
//
// Such a folder is without its lock twice: from its creation until its lock file takes its name,
// and while it is removed (the lock file goes before the folder); and a process that dies there
// leaves a folder that no lock marks as abandoned. A kind of folder may therefore be given a
// sweep lock, a file in a private folder of the caller's: its makers and removers hold it shared
// across those two moments, and remove_abandoned() takes it exclusively, so that a folder of that
// kind without an owner lock that it finds then was left by a process that died, and goes too.
// Every holder opens the file for itself, since an flock belongs to one open file, not to a
// process; and nobody waits for it without end (makers and removers up to ten seconds, a sweep
// two).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestravon/support/directory.h"
#include "kestravon/support/file_ops.h"
#include "kestravon/support/files.h"
#include "kestravon/support/lock_file.h"
#include "kestravon/support/os_error.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::support {

struct FreshFolder {
    std::string name;
    UniqueFd fd;
};

// Makes <dir_fd>/<prefix><random part> (RandomPart::None is refused with EINVAL).
[[nodiscard]] std::expected<FreshFolder, OsError> create_fresh_folder_at(int dir_fd,
                                                                         std::string_view prefix,
                                                                         RandomPart random);

enum class OwnerLock { No, Yes };

struct OwnedFolderOptions {
    OwnerLock lock = OwnerLock::No;
    RandomPart random = RandomPart::SixCharacters;
    // Whether the parent path may end in a symbolic link.
    FollowLinks parent_links = FollowLinks::Yes;
    // The sweep lock of this kind of folder, held shared while the folder is made and while it
    // is removed (none when empty). A folder that cannot have it is not made.
    std::filesystem::path sweep_lock{};
    // The renaming of the owner lock and the removals go through it (the system's when none).
    FileOps* ops = nullptr;
};

class OwnedFolder {
  public:
    // Makes <parent>/<prefix><random part>, with the owner lock when asked.
    [[nodiscard]] static std::expected<OwnedFolder, OsError> create(
        const std::filesystem::path& parent, std::string_view prefix,
        const OwnedFolderOptions& options = {});

    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;
    OwnedFolder(OwnedFolder&& other) noexcept = default;
    OwnedFolder& operator=(OwnedFolder&& other) = delete;
    ~OwnedFolder();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The folder itself, open, a base for *at() calls on its entries.
    [[nodiscard]] int fd() const { return folder_.get(); }
    // Removes the folder now (errors ignored), then lets the lock go; the destructor then does
    // nothing.
    void remove();
    // From here on the folder stays on disk whatever happens; its path.
    [[nodiscard]] std::filesystem::path release();

  private:
    OwnedFolder(std::filesystem::path path, UniqueFd parent, FreshFolder folder,
                const OwnedFolderOptions& options)
        : path_(std::move(path)),
          parent_(std::move(parent)),
          name_(std::move(folder.name)),
          folder_(std::move(folder.fd)),
          sweep_lock_(options.sweep_lock),
          ops_(options.ops != nullptr ? options.ops : &FileOps::system()) {}
    std::filesystem::path path_;
    UniqueFd parent_;
    std::string name_;
    UniqueFd folder_;
    std::optional<LockFile> lock_;
    std::filesystem::path sweep_lock_;
    FileOps* ops_;
};

// Whether `name` is <prefix> followed by six letters and digits, as RandomPart::SixCharacters
// names folders.
[[nodiscard]] bool has_owned_folder_name(std::string_view name, std::string_view prefix);

// Removes the folders <parent>/<prefix><6 letters and digits> of this user whose owner is gone:
// those with an owner lock that this call can take and, while it holds the kind's sweep lock
// (`sweep_lock`, taken exclusively; none when empty or not to be had within two seconds), those
// without an owner lock. Each is handed to `before_removal` while this call holds its owner lock
// (one of its own in a folder that had none), then removed with everything in it; by then the sweep
// lock is held shared only, so that makers of new folders need not wait for `before_removal`.
// Links, anything else that is not a directory, other users' folders and the folders of living
// owners are left alone, and so are folders without an owner lock when the sweep lock is not held.
void remove_abandoned(const std::filesystem::path& parent, std::string_view prefix,
                      const std::filesystem::path& sweep_lock,
                      const std::function<void(const std::filesystem::path&)>& before_removal);

}  // namespace kestravon::support
