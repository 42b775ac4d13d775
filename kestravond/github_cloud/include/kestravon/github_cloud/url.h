// An absolute http(s) address built one piece at a time: a base, then path segments each
// percent-encoded as one segment, then form-encoded query pairs.
//
// The base must pass github_settings::parse_base_url (https anywhere, plain http only for a
// loopback host; no user name, query or fragment). Its scheme and host are lower-cased, a
// default port is dropped and its path is kept as given.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kestravon/github_cloud/cloud_error.h"

namespace kestravon::github_cloud {

class CloudUrl {
  public:
    // CloudClientInvalid when the text is no such base.
    [[nodiscard]] static std::expected<CloudUrl, GitHubCloudError> parse_base(
        std::string_view text);

    // Removes one trailing empty segment, so that a base ending in '/' gets no double slash.
    void pop_empty_segment();
    // Appends `segment` as exactly one path segment: a '/', '%' or '\' inside it is encoded
    // like every byte outside the URL path set, so it never splits or escapes the segment.
    void push_segment(std::string_view segment);
    // Appends "name=value" to the query, both form-encoded.
    void append_query_pair(std::string_view name, std::string_view value);

    [[nodiscard]] const std::string& origin() const { return origin_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string text() const;

  private:
    CloudUrl(std::string origin, std::string path)
        : origin_(std::move(origin)), path_(std::move(path)) {}

    std::string origin_;  // "scheme://host[:port]"
    std::string path_;    // "/..." (at least "/")
    std::string query_;   // without '?'
};

}  // namespace kestravon::github_cloud
