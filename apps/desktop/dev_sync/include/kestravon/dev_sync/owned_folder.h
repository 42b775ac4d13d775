// A private folder created under a random name and removed, with everything in it, when its
// owner drops it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestravon::dev_sync {

class OwnedFolder {
  public:
    // Creates <parent>/<prefix><6 random letters and digits> exclusively and sets mode 0700.
    // Nothing when the name cannot be drawn, the folder cannot be created or its mode set.
    [[nodiscard]] static std::optional<OwnedFolder> create(const std::filesystem::path& parent,
                                                           std::string_view prefix);

    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;
    OwnedFolder(OwnedFolder&& other) noexcept;
    OwnedFolder& operator=(OwnedFolder&& other) = delete;
    ~OwnedFolder();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Removes the folder now (errors ignored); the destructor then does nothing.
    void remove();

  private:
    explicit OwnedFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace kestravon::dev_sync
