/*
 * Decides whether opening a file could run it, going from cheap checks to costlier ones and
 * stopping at the first yes. Mode bits and name come first, then the leading bytes, then GIO's
 * content types. Failures on the way also answer yes, so a no means that the sample was read and
 * nothing matched.
 */
#include "kestravon/platform/launch_check.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <span>

#include <memory>
#include <string>
#include <string_view>

#include "kestravon/support/ascii.h"
#include "kestravon/support/files.h"
#include "kestravon/support/unique_fd.h"

namespace kestravon::platform {
namespace {

constexpr std::size_t kSampleBytes = 4096;

struct GFreeContentType {
    void operator()(gchar* type) const { g_free(type); }
};
using ContentType = std::unique_ptr<gchar, GFreeContentType>;

// Types the default handler may run; their subtypes (shell, Python, Perl scripts, PIE
// executables) count too.
constexpr std::array<const char*, 4> kProgramTypes = {
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-desktop",
    "application/x-ms-dos-executable",
};

// GIO's subtype test lets one entry cover its descendants; a null type matches nothing.
bool is_program_type(const char* type) {
    if (type == nullptr) {
        return false;
    }
    for (const char* program : kProgramTypes) {
        if (g_content_type_is_a(type, program)) {
            return true;
        }
    }
    return false;
}

// Only `text` is lowered, so `suffix` must be given in lower case; "App.DESKTOP" matches
// ".desktop".
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) {
        return false;
    }
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (support::ascii_lower(text[i]) != suffix[i]) {
            return false;
        }
    }
    return true;
}

// The ELF literal is split because "\x7fE" would be read as one longer hex escape.
bool starts_like_program(std::string_view sample) {
    return sample.starts_with("#!") ||
           sample.starts_with(
               "\x7f"
               "ELF") ||
           sample.starts_with("MZ");
}

}  // namespace

bool may_run_as_program(const std::filesystem::path& file) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang. The later checks use this
    // descriptor, so mode and content belong to the same file.
    support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return true;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
        return true;
    }
    const std::string name = file.filename().string();
    if (ends_with_ascii_nocase(name, ".desktop")) {
        return true;
    }
    std::string sample(kSampleBytes, '\0');
    const auto filled = support::read_full(fd.get(), std::span<char>(sample.data(), sample.size()));
    if (!filled) {
        return true;
    }
    // Shorter files drop the zero padding, which would otherwise be judged as content.
    sample.resize(*filled);
    if (starts_like_program(sample)) {
        return true;
    }
    const auto* data = reinterpret_cast<const guchar*>(sample.data());
    // Guessed twice: with the name, which can outweigh the bytes, and from the bytes alone.
    ContentType by_name(g_content_type_guess(name.c_str(), data, sample.size(), nullptr));
    ContentType by_content(g_content_type_guess(nullptr, data, sample.size(), nullptr));
    return is_program_type(by_name.get()) || is_program_type(by_content.get());
}

}  // namespace kestravon::platform
