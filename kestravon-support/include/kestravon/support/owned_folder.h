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
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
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
    OwnedFolder(std::filesystem::path path, UniqueFd parent, FreshFolder folder)
        : path_(std::move(path)),
          parent_(std::move(parent)),
          name_(std::move(folder.name)),
          folder_(std::move(folder.fd)) {}
    std::filesystem::path path_;
    UniqueFd parent_;
    std::string name_;
    UniqueFd folder_;
    UniqueFd lock_;
};

// Whether `name` is <prefix> followed by six letters and digits, as RandomPart::SixCharacters
// names folders.
[[nodiscard]] bool has_owned_folder_name(std::string_view name, std::string_view prefix);

// Removes the folders <parent>/<prefix><6 letters and digits> of this user that were made with
// an owner lock whose owner is gone: each is handed to `before_removal` while this call holds
// its lock, then removed with everything in it. Links, other users' folders and folders without
// an owner lock (made without one, or by another version) are left alone, as are the folders
// of living owners.
void remove_abandoned(const std::filesystem::path& parent, std::string_view prefix,
                      const std::function<void(const std::filesystem::path&)>& before_removal);

}  // namespace kestravon::support
