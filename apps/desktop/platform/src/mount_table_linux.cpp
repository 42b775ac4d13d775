/*
 * Turns the kernel's mountinfo text into entries of mount point, type and source. mounts() reads
 * the whole table at path_ into memory and hands it to parse_mountinfo, which cuts it into lines,
 * splits them with fields_of and decodes the mount point and the source with unescape_octal. A
 * table that cannot be read is an error, while a malformed line is only left out.
 */
#include <fstream>
#include <sstream>

#include "kestravon/platform/network_shares.h"

namespace kestravon::platform {
namespace {

// Undoes the kernel's \ooo escapes (space, tab, line feed and backslash are written so).
std::string unescape_octal(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() + 1) {
            const std::string_view digits = field.substr(i + 1, 3);
            // With just two characters after the backslash the test above still passes, so the
            // length is checked here before digits[2] is read.
            bool octal = digits.size() == 3;
            for (char c : digits) {
                octal = octal && c >= '0' && c <= '7';
            }
            if (octal) {
                // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
                const int value =
                    (digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0');
                // Three octal digits reach 0777 = 511, more than a byte holds; such a sequence is
                // copied as written.
                if (value <= 0xff) {
                    out.push_back(static_cast<char>(value));
                    i += 3;
                    continue;
                }
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// A run of spaces counts as one separator, so no field is empty. The views borrow from `line`.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = line.find(' ', start);
        fields.push_back(
            line.substr(start, end == std::string_view::npos ? line.size() - start : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        at = end;
    }
    return fields;
}

class ProcMountTable final : public MountTable {
  public:
    explicit ProcMountTable(std::filesystem::path path) : path_(std::move(path)) {}

    MountResult<std::vector<MountEntry>> mounts() const override {
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            return std::unexpected(MountError{MountErrorKind::TableUnavailable, path_.string()});
        }
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) {
            return std::unexpected(MountError{MountErrorKind::TableUnavailable, path_.string()});
        }
        return parse_mountinfo(text.view());
    }

  private:
    std::filesystem::path path_;
};

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::vector<std::string_view> fields = fields_of(text.substr(at, end - at));
        at = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super
        std::size_t separator = 6;
        // The number of optional fields varies, so the rest is found from the "-", searched for
        // after the six fixed fields.
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        // Type and source must both follow the separator: with "-" at index 6, at least nine
        // fields are needed.
        if (fields.size() < 7 || separator + 2 >= fields.size()) {
            continue;
        }
        entries.push_back(MountEntry{unescape_octal(fields[4]), std::string(fields[separator + 1]),
                                     unescape_octal(fields[separator + 2])});
    }
    return entries;
}

std::unique_ptr<MountTable> make_proc_mount_table(std::filesystem::path path) {
    return std::make_unique<ProcMountTable>(std::move(path));
}

}  // namespace kestravon::platform
