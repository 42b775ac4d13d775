// The settings of the update check and installation. The product's values are compiled in;
// tests build their own (a loopback feed, a test certificate authority, a key made for the test).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestravon::update {

struct UpdateSettings {
    // The feed: an https address whose path is "/updates/latest.json".
    std::string feed_address;
    // The Base64 text of the release signer's minisign public-key file.
    std::string public_key;
    std::string current_version;
    // Covers connection, request and the whole feed response.
    std::chrono::milliseconds check_timeout{std::chrono::seconds(12)};
    std::size_t feed_cap = 1024 * 1024;
    // The archive is refused past this size, announced or not.
    std::uint64_t download_cap = std::uint64_t{1} << 30;
    // A download slower than this many bytes per second for `low_speed_time` is given up.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    // Certificate authorities to trust instead of the system's (tests only).
    std::filesystem::path ca_file;
    // The program that runs the install helper with administrator rights.
    std::filesystem::path elevation_runner = "/usr/bin/pkexec";
};

// The product's settings: its feed, its release key and its version.
[[nodiscard]] UpdateSettings product_update_settings();

}  // namespace kestravon::update
