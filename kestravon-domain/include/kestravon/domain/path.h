// RelativePath: the one form in which the system names a file inside a synchronised tree.
//
// A RelativePath is a "/"-separated relative text that every file system the project's files
// may meet can store: no empty, "."-leading or space-leading segment, no trailing dot or space,
// no control or Windows-reserved character, no reserved device name. The accepted text is kept
// exactly as given (no case change, no normalisation); equality and order are those of its
// UTF-8 bytes. Detecting names that differ only in case or normal form is PortableNamespace's
// job, not this type's.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestravon::domain {

class PathError {
  public:
    explicit PathError(std::string refused) : refused_(std::move(refused)) {}
    [[nodiscard]] const std::string& refused() const { return refused_; }
    // "unsafe relative path: " followed by the refused text, quoted and escaped.
    [[nodiscard]] std::string message() const;

  private:
    std::string refused_;
};

class RelativePath {
  public:
    [[nodiscard]] static std::expected<RelativePath, PathError> parse(std::string_view text);
    // This path with the one segment `name` added: refused where parsing the joined text would
    // refuse it, and where `name` holds a "/", without checking this path's segments again.
    [[nodiscard]] std::expected<RelativePath, PathError> child(std::string_view name) const;

    [[nodiscard]] std::string_view as_str() const { return text_; }
    [[nodiscard]] const std::string& str() const { return text_; }

    friend bool operator==(const RelativePath&, const RelativePath&) = default;
    // Byte order of the UTF-8 text (std::string compares chars as unsigned via char_traits).
    friend std::strong_ordering operator<=>(const RelativePath& a, const RelativePath& b) {
        int c = a.text_.compare(b.text_);
        return c < 0 ? std::strong_ordering::less
                     : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }

  private:
    explicit RelativePath(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Reads a RelativePath from a JSON string value; the error is the reader's message.
[[nodiscard]] std::expected<RelativePath, std::string> relative_path_from_json(
    const nlohmann::ordered_json& value);

// Quotes and escapes a text the way error messages show it: double quotes around it, with
// quotes, backslashes and control characters escaped.
[[nodiscard]] std::string quote_escaped(std::string_view text);

}  // namespace kestravon::domain
