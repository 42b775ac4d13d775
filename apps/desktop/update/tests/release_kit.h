// Releases for the update tests, made at test time: minisign keys and signatures (by the real
// minisign program), archives from a list of entries, installations laid out as `cmake --install`
// lays them out, and snapshots of a folder tree to show that it was left byte for byte as it
// was.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/update/minisign.h"

namespace kestravon::update::testing {

namespace fs = std::filesystem;
using kestravon::testing::quoted;
using kestravon::testing::read_file;
using kestravon::testing::sh;
using kestravon::testing::write_file;

// A text as one shell word (std::quoted would be found for plain strings).
inline std::string word(const std::string& text) {
    return kestravon::testing::quoted(fs::path(text));
}

inline std::string base64_of(const fs::path& file) {
    auto r = sh("base64 -w0 " + quoted(file));
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

class SigningKey {
  public:
    explicit SigningKey(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        auto r = sh("minisign -G -W -f -p " + quoted(dir_ / "key.pub") + " -s " +
                    quoted(dir_ / "key.sec") + " </dev/null");
        EXPECT_EQ(r.code, 0) << r.err;
    }
    // The Base64 text of the public-key file, as the settings carry it.
    [[nodiscard]] std::string public_key() const { return base64_of(dir_ / "key.pub"); }

    // The Base64 text of the signature file of `file`.
    [[nodiscard]] std::string sign(
        const fs::path& file, const std::string& trusted_comment,
        SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed) const {
        fs::path sig = dir_ / (file.filename().string() + ".minisig");
        const bool legacy = algorithm == SignatureAlgorithm::Legacy;
        auto r = sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                    quoted(dir_ / "key.sec") + " -t " + word(trusted_comment) + " -x " +
                    quoted(sig) + " -m " + quoted(file) + " </dev/null");
        EXPECT_EQ(r.code, 0) << r.err;
        return base64_of(sig);
    }

  private:
    fs::path dir_;
};

// The signature text with its trusted comment line replaced (its global signature left).
inline std::string with_trusted_comment(const fs::path& work, const std::string& signature_b64,
                                        const std::string& comment) {
    fs::path raw = work / "edited.minisig";
    auto decoded = sh("printf %s " + word(signature_b64) + " | base64 -d");
    std::string text = decoded.out;
    std::size_t start = text.find("\ntrusted comment: ") + 1;
    std::size_t end = text.find('\n', start);
    text.replace(start, end - start, "trusted comment: " + comment);
    write_file(raw, text);
    return base64_of(raw);
}

// An archive from entries {"name", "type", "data", "target", "mode"} (see make_archive.py).
inline void make_archive(const fs::path& out, const nlohmann::json& entries) {
    fs::path list = out;
    list += ".json";
    write_file(list, entries.dump());
    auto r = sh("python3 " + quoted(KESTRAVON_UPDATE_TESTS_DIR "/make_archive.py") + " " +
                quoted(out) + " < " + quoted(list));
    ASSERT_EQ(r.code, 0) << r.err;
}

// The marker of a release folder listing `files`.
inline std::string marker_listing(const std::vector<std::string>& files) {
    return nlohmann::json{{"product", "kestravon-desktop"}, {"files", files}}.dump();
}

// A runnable release "<top>/kestravon-desktop" (a script that records its arguments in the
// file named by KESTRAVON_RESTART_RECORD and says which release it is), a library folder, a
// relative link and the marker listing them, all under `top`.
inline nlohmann::json release_entries(const std::string& version, const std::string& top = "app") {
    std::string script = "#!/bin/sh\n# release " + version +
                         "\n[ -n \"$KESTRAVON_RESTART_RECORD\" ] && printf '%s\\n' " + version +
                         " \"$0\" \"$@\" > \"$KESTRAVON_RESTART_RECORD\"\necho " + version + "\n";
    return nlohmann::json::array({
        {{"name", top + "/"}, {"type", "dir"}},
        {{"name", top + "/kestravon-desktop"}, {"data", script}, {"mode", 0755}},
        {{"name", top + "/kestravon-update-helper"},
         {"data", "#!/bin/sh\nexit 1\n"},
         {"mode", 0755}},
        {{"name", top + "/lib/"}, {"type", "dir"}},
        {{"name", top + "/lib/data.txt"}, {"data", "data of " + version}},
        {{"name", top + "/lib/current"}, {"type", "symlink"}, {"target", "../kestravon-desktop"}},
        {{"name", top + "/kestravon-release.json"},
         {"data", marker_listing({"kestravon-desktop", "kestravon-update-helper", "lib",
                                  "lib/data.txt", "lib/current"})}},
    });
}

// Lays the same release out as a folder, as an installation would hold it.
inline void write_release_folder(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder);
    fs::path archive = folder.parent_path() / (folder.filename().string() + ".seed.tar.gz");
    make_archive(archive, release_entries(version));
    auto r = sh("tar -xzf " + quoted(archive) + " -C " + quoted(folder) +
                " --strip-components=1 && rm " + quoted(archive) + " " +
                quoted(fs::path(archive.string() + ".json")));
    ASSERT_EQ(r.code, 0) << r.err;
}

// An installation as `cmake --install` lays it out: the release folder
// "<parent>/kestravon-<version>" and the install link "<parent>/kestravon" naming it. Returns the
// install link.
inline fs::path write_installation(const fs::path& parent, const std::string& version) {
    const std::string release = "kestravon-" + version;
    write_release_folder(parent / release, version);
    fs::create_directory_symlink(release, parent / "kestravon");
    return parent / "kestravon";
}

// The release folder that the install link names, as a path.
inline fs::path linked_folder(const fs::path& link) {
    return link.parent_path() / fs::read_symlink(link);
}

// Every entry below `root` with its type, mode and content (or link target).
using TreeSnapshot = std::map<std::string, std::string>;
inline TreeSnapshot snapshot(const fs::path& root) {
    TreeSnapshot out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) {
        return out;
    }
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string rel = fs::relative(it->path(), root).string();
        std::string mode = std::to_string(st.st_mode);
        if (it->is_symlink()) {
            out[rel] = "link " + mode + " " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "dir " + mode;
        } else {
            out[rel] = "file " + mode + " " + read_file(it->path());
        }
    }
    // The folder itself, also when `root` is the link that names it.
    struct stat st {};
    ::stat(root.c_str(), &st);
    out["."] = "root " + std::to_string(st.st_mode);
    return out;
}

// The names in `folder`, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kestravon::update::testing
