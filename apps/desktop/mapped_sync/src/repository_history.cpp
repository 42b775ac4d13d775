// The repository's own versions of a path since the baseline, read with Git's plumbing.
#include "repository_history.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "kestravon/support/ascii.h"
#include "kestravon/support/process.h"

namespace kestravon::mapped_sync::detail {

namespace fs = std::filesystem;

namespace {

// A Git LFS pointer is at most this long; a larger blob is no pointer.
constexpr std::size_t kLargestPointer = 1024;

bool is_object_id_text(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) &&
           support::is_hex_text(text, support::HexLetters::LowerOnly);
}

// A size as Git prints it; nothing for anything else.
std::optional<std::size_t> size_text(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Whether the pointer text names the content whose SHA-256 is `sha256`.
bool points_to(std::string_view pointer, std::string_view pointer_line, std::string_view sha256) {
    if (pointer_line.empty() || !pointer.starts_with(pointer_line)) {
        return false;
    }
    const std::vector<std::string_view> lines = support::process::output_lines(pointer);
    const std::string wanted = "oid sha256:" + std::string(sha256);
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

}  // namespace

RepositoryHistory::RepositoryHistory(fs::path worktree, dev_sync::ProgramLocation programs,
                                     std::optional<std::string> since, std::string pointer_line)
    : worktree_(std::move(worktree)),
      programs_(std::move(programs)),
      since_(std::move(since)),
      pointer_line_(std::move(pointer_line)) {}

std::optional<std::string> RepositoryHistory::git(std::initializer_list<std::string_view> args,
                                                  std::optional<std::string_view> input,
                                                  std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        deadline - std::chrono::steady_clock::now());
    if (left < std::chrono::seconds(1)) {
        return std::nullopt;
    }
    if (!runner_) {
        runner_.emplace(dev_sync::GitRunner::create(nullptr, programs_));
    }
    const std::vector<std::string> command = dev_sync::git_args(worktree_, args);
    auto out = runner_->run_with_input(command, input, left);
    if (!out || out->truncated || out->status != 0) {
        return std::nullopt;
    }
    return std::move(out->stdout_bytes);
}

bool RepositoryHistory::held_since(const std::string& path, const fs::path& local_file,
                                   std::uint64_t size, std::string_view sha256) {
    if (!since_ || asked_ >= kMostPaths || path.empty() ||
        path.find_first_of("\n\r") != std::string::npos) {
        return false;
    }
    ++asked_;
    if (!deadline_) {
        deadline_ = std::chrono::steady_clock::now() + kTimeForAll;
    }
    const auto deadline = *deadline_;
    // The commits since the baseline's that changed the path, newest first: each holds a
    // version the repository had there since.
    const std::string range = *since_ + "..HEAD";
    const std::string most = "--max-count=" + std::to_string(kMostCommits);
    auto commits =
        git({"--literal-pathspecs", "rev-list", most, range, "--", path}, std::nullopt, deadline);
    if (!commits) {
        return false;
    }
    std::string wanted;
    for (std::string_view commit : support::process::output_lines(*commits)) {
        if (!is_object_id_text(commit)) {
            return false;
        }
        wanted += std::string(commit) + ":" + path + "\n";
    }
    if (wanted.empty()) {
        return false;
    }
    auto found = git({"cat-file", "--batch-check"}, wanted, deadline);
    if (!found) {
        return false;
    }
    // "<object id> <type> <size>", or "<name> missing" where a commit removed the path.
    std::vector<std::string> blobs;  // those of the local file's size
    std::string pointers;
    for (std::string_view line : support::process::output_lines(*found)) {
        const std::size_t first = line.find(' ');
        const std::size_t second = line.find(' ', first == std::string_view::npos ? 0 : first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos ||
            line.substr(first + 1, second - first - 1) != "blob" ||
            !is_object_id_text(line.substr(0, first))) {
            continue;
        }
        const std::string id(line.substr(0, first));
        const auto blob_size = size_text(line.substr(second + 1));
        if (blob_size == size) {
            blobs.push_back(id);
        }
        if (blob_size && *blob_size <= kLargestPointer) {
            pointers += id + "\n";
        }
    }
    // The local file as a blob of this repository, its bytes as they are (the worktree's
    // checkouts convert nothing).
    auto local = blobs.empty() ? std::nullopt
                               : git({"hash-object", "--no-filters", "--", local_file.native()},
                                     std::nullopt, deadline);
    if (local) {
        const std::string_view id = support::process::output_lines(*local).empty()
                                        ? ""
                                        : support::process::output_lines(*local).front();
        if (std::find(blobs.begin(), blobs.end(), id) != blobs.end()) {
            return true;
        }
    }
    if (pointers.empty() || pointer_line_.empty()) {
        return false;
    }
    // A large file travels as a pointer that names its content's SHA-256.
    auto texts = git({"cat-file", "--batch"}, pointers, deadline);
    if (!texts) {
        return false;
    }
    std::string_view rest = *texts;
    while (!rest.empty()) {
        const std::size_t header_end = rest.find('\n');
        if (header_end == std::string_view::npos) {
            return false;
        }
        const std::string_view header = rest.substr(0, header_end);
        const std::size_t space = header.rfind(' ');
        auto length =
            space == std::string_view::npos ? std::nullopt : size_text(header.substr(space + 1));
        rest.remove_prefix(header_end + 1);
        if (!length || rest.size() < *length + 1) {
            return false;
        }
        if (points_to(rest.substr(0, *length), pointer_line_, sha256)) {
            return true;
        }
        rest.remove_prefix(*length + 1);
    }
    return false;
}

}  // namespace kestravon::mapped_sync::detail
