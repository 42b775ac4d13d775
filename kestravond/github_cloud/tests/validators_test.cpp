/*
 * Tables of input and verdict fix what the GitHub cloud validators accept: repository names, file
 * paths, Git references and revisions. Each loop checks the verdict first and reads the error only
 * when there is one, so a wrongly accepted row fails without touching an absent error. The first
 * test fixes the numbering and the text codes of the errors themselves. The tests share no state
 * and can run in any order.
 */
#include "kestravon/github_cloud/validators.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestravon::github_cloud {
namespace {

using E = GitHubCloudError;

TEST(GitHubCloudError, EveryVariantHasItsCode) {
    const std::pair<E, const char*> table[] = {
        {E::CloudClientInvalid, "cloud_invalid_response"},
        {E::CloudRepositoryInvalid, "cloud_invalid_response"},
        {E::CloudPathInvalid, "cloud_path_invalid"},
        {E::CloudAccessDenied, "cloud_reauthorization_required"},
        {E::CloudNotFound, "cloud_file_not_found"},
        {E::CloudUnavailable, "cloud_unavailable"},
        {E::CloudResponseInvalid, "cloud_invalid_response"},
        {E::CloudTreeTooLarge, "cloud_tree_too_large"},
        {E::CloudPreviewTooLarge, "cloud_preview_too_large"},
        {E::CloudTooSlow, "cloud_network_too_slow"},
    };
    // A raised kCloudErrorCount stops the build here until the new variant has a row.
    static_assert(std::size(table) == kCloudErrorCount);
    // The rows must stand in the order of the enum's values: CloudClientInvalid is 0 and
    // CloudTooSlow, the tenth row, is 9.
    int number = 0;
    for (auto [error, text] : table) {
        EXPECT_EQ(static_cast<int>(error), number++);
        // The codes are not unique: three variants share "cloud_invalid_response", so a code
        // cannot be turned back into its variant.
        EXPECT_EQ(code(error), text);
    }
}

TEST(Validators, RepositoryNames) {
    // The length limit covers the whole name: 100 + 1 + 99 = 200 bytes pass, one more fails. Only
    // "." and ".." count as dot segments, so "..." is a valid name.
    const std::pair<std::string, bool> table[] = {
        {"owner/repo", true},
        {"Octo-Cat_1/my.repo-2", true},
        {std::string(100, 'a') + "/" + std::string(99, 'b'), true},  // 200 bytes
        {std::string(100, 'a') + "/" + std::string(100, 'b'), false},
        {"owner", false},
        {"/repo", false},
        {"owner/", false},
        {"a/b/c", false},
        {"own er/repo", false},
        {"owner/répo", false},
        {"owner/re%po", false},
        {"", false},
        // Either part as a dot segment would move a request to another path of the API.
        {"../repo", false},
        {"owner/..", false},
        {"./repo", false},
        {"owner/.", false},
        {"owner/...", true},
    };
    for (const auto& [name, valid] : table) {
        auto result = validate_repository(name);
        EXPECT_EQ(result.has_value(), valid) << name;
        if (!result) {
            EXPECT_EQ(result.error(), E::CloudRepositoryInvalid);
        }
    }
}

TEST(Validators, CloudPaths) {
    // Segments are judged whole, so "..hidden" passes where ".." does not. The row with a NUL
    // needs its explicit length 3; without it the string would end at the NUL and become "a",
    // which is valid.
    const std::pair<std::string, bool> table[] = {
        {"a", true},
        {"docs/My File.md", true},
        {"目录/文件 (1).txt", true},
        {"back\\slash", true},
        {"..hidden/.git-keep", true},
        {std::string(1024, 'x'), true},
        {std::string(1025, 'x'), false},
        {"", false},
        {"/a", false},
        {"a/", false},
        {"a//b", false},
        {"./a", false},
        {"a/./b", false},
        {"a/..", false},
        {"..", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [path, valid] : table) {
        auto result = validate_cloud_path(path);
        EXPECT_EQ(result.has_value(), valid) << path;
        if (!result) {
            EXPECT_EQ(result.error(), E::CloudPathInvalid);
        }
    }
}

TEST(Validators, GitReferences) {
    const std::pair<std::string, bool> table[] = {
        {"main", true},
        {"feature/x", true},
        {"功能", true},
        {"v1.0", true},
        {std::string(255, 'r'), true},
        {std::string(256, 'r'), false},
        {"", false},
        {"/main", false},
        {"main/", false},
        {"a..b", false},
        {"a b", false},
        {"a~b", false},
        {"a^b", false},
        {"a:b", false},
        {"a?b", false},
        {"a*b", false},
        {"a[b", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\x7f", false},
    };
    for (const auto& [ref, valid] : table) {
        auto result = validate_git_ref(ref);
        EXPECT_EQ(result.has_value(), valid) << ref;
        if (!result) {
            // A refused reference counts as a bad response, unlike a refused path or revision.
            EXPECT_EQ(result.error(), E::CloudResponseInvalid);
        }
    }
}

TEST(Validators, Revisions) {
    // The rows ending in "g" and in a space are 40 characters long, so only the check for hex
    // digits can refuse them.
    const std::pair<std::string, bool> table[] = {
        {std::string(40, 'a'), true},
        {"0123456789abcdefABCDEF0123456789abcdefAB", true},
        {std::string(39, 'a'), false},
        {std::string(41, 'a'), false},
        {std::string(39, 'a') + "g", false},
        {std::string(39, 'a') + " ", false},
        {"", false},
    };
    for (const auto& [revision, valid] : table) {
        auto result = validate_revision(revision);
        EXPECT_EQ(result.has_value(), valid) << revision;
        if (!result) {
            EXPECT_EQ(result.error(), E::CloudPathInvalid);
        }
    }
}

}  // namespace
}  // namespace kestravon::github_cloud
