// A private folder created under a random name and removed, with everything in it, when its
// owner drops it.
//
// A folder made with an owner lock also says, for as long as its owner lives, that it is in
// use: it holds the file "owner.lock", which the owner keeps locked (flock, exclusively) until
// the folder is gone. The lock goes with the owner's process, so a folder whose lock anyone
// can take was left by a process that was killed; remove_abandoned() clears such folders. The
// lock file is locked before it takes its name, so no one ever finds it free while its owner
// still lives.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "kestravon/support/unique_fd.h"

namespace kestravon::dev_sync {

enum class OwnerLock : bool { No, Yes };

class OwnedFolder {
  public:
    // Creates <parent>/<prefix><6 random letters and digits> exclusively and sets mode 0700,
    // with the owner lock when asked. Nothing when the name cannot be drawn, the folder cannot
    // be created or its mode set, or the lock cannot be made.
    [[nodiscard]] static std::optional<OwnedFolder> create(const std::filesystem::path& parent,
                                                           std::string_view prefix,
                                                           OwnerLock lock = OwnerLock::No);

    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;
    OwnedFolder(OwnedFolder&& other) noexcept;
    OwnedFolder& operator=(OwnedFolder&& other) = delete;
    ~OwnedFolder();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Removes the folder now (errors ignored), then lets the lock go; the destructor then does
    // nothing.
    void remove();

  private:
    OwnedFolder(std::filesystem::path path, support::UniqueFd lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    support::UniqueFd lock_;
};

// Whether `name` is <prefix> followed by six letters and digits, as create() names folders.
[[nodiscard]] bool has_owned_folder_name(std::string_view name, std::string_view prefix);

// Removes the folders <parent>/<prefix><6 letters and digits> of this user that were made with
// an owner lock whose owner is gone: each is handed to `before_removal` while this call holds
// its lock, then removed with everything in it. Links, other users' folders and folders without
// an owner lock (made without one, or by another version) are left alone, as are the folders
// of living owners.
void remove_abandoned(const std::filesystem::path& parent, std::string_view prefix,
                      const std::function<void(const std::filesystem::path&)>& before_removal);

}  // namespace kestravon::dev_sync
