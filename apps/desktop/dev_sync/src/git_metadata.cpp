/*
 * Checks a worktree's ".git" folder against a narrow list of accepted settings, files and states,
 * and looks up references. Config, HEAD and the storage folders are read straight from disk; where
 * the files leave doubt about references or index flags, Git is asked through the runner.
 * validate_initialized_worktree() chains the checks, and the config check comes before those that
 * may start Git, because a config can name programs to run. Results are not remembered between
 * calls, so each call judges the disk as it is then.
 */
#include "kestravon/dev_sync/git_metadata.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <vector>

#include "kestravon/dev_sync/index_flags.h"
#include "kestravon/dev_sync/text_rules.h"
#include "kestravon/dev_sync/worktree_git_files.h"
#include "kestravon/dev_sync/worktree_settings.h"
#include "kestravon/domain/utf8.h"
#include "kestravon/support/ascii.h"
#include "kestravon/support/directory.h"
#include "kestravon/support/files.h"
#include "kestravon/support/try.h"

namespace kestravon::dev_sync {
namespace {

using K = DevelopmentSyncErrorKind;

constexpr std::uint64_t config_limit = 65536;
constexpr std::uint64_t eight_mib = 8ULL * 1024 * 1024;
// Also bounds ORIG_HEAD and loose reference files, which hold no more than a short line.
constexpr std::uint64_t head_limit = 256;

// No exact value means that any value passes. The key is written in lower case because the check
// lower-cases what it reads.
struct AllowedKey {
    std::string_view key;
    std::optional<std::string_view> exact_value;
};

struct Section {
    std::string_view header;  // lower-case form
    std::vector<AllowedKey> keys;
};

// The complete list of accepted settings apart from the LFS endpoint. A key missing here makes
// validate_local_git_config() refuse the repository, so a setting that is newly written to
// worktrees must be added here too. The filter commands are fixed to their exact text because Git
// runs them as programs.
const std::vector<Section>& fixed_sections() {
    static const std::vector<Section> sections = {
        {"[core]",
         {{"bare", {}},
          {"filemode", {}},
          {"autocrlf", {}},
          {"ignorecase", {}},
          {"logallrefupdates", {}},
          {"precomposeunicode", {}},
          {"repositoryformatversion", {}}}},
        {"[user]", {{"name", {}}, {"email", {}}}},
        {"[remote \"origin\"]", {{"url", {}}, {"fetch", {}}}},
        {"[branch \"main\"]", {{"remote", {}}, {"merge", {}}}},
        {"[filter \"lfs\"]",
         {{"clean", "git-lfs clean -- %f"},
          {"smudge", "git-lfs smudge --skip -- %f"},
          {"process", "git-lfs filter-process --skip"},
          {"required", "true"}}},
        {"[lfs]", {{"repositoryformatversion", "0"}}},
    };
    return sections;
}

// Kept apart from the fixed table because the header of this section depends on the remote;
// lfs_endpoint_header() builds it.
const std::vector<AllowedKey>& endpoint_keys() {
    static const std::vector<AllowedKey> keys = {{"access", "basic"}};
    return keys;
}

// A regular file with one link and at most `limit` bytes (no limit when 0).
SyncExpected<void> check_regular(const std::filesystem::path& path, std::uint64_t limit) {
    struct stat st {};
    // lstat() makes a symbolic link fail the regular-file test. The link count must be 1 because a
    // second hard link would let the same content be changed under another name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (limit != 0 && static_cast<std::uint64_t>(st.st_size) > limit)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

SyncExpected<void> check_optional_regular(const std::filesystem::path& path, std::uint64_t limit) {
    KESTRAVON_TRY(meta, metadata_if_present(path));
    if (!meta->has_value()) {
        return {};
    }
    return check_regular(path, limit);
}

SyncExpected<void> check_absent(const std::filesystem::path& path) {
    KESTRAVON_TRY(meta, metadata_if_present(path));
    if (meta->has_value()) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

bool valid_branch_name(std::string_view name) {
    // The 128 here and the 145 in valid_head_storage() belong together and have to change
    // together.
    if (name.empty() || name.size() > 128) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '/' || c == '_';
        if (!ok) {
            return false;
        }
    }
    std::size_t start = 0;
    // The "<=" lets the loop see the empty part after a trailing slash: for "feature/" the second
    // round starts at 8, the size of the name, finds nothing there and refuses it.
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        std::string_view part = name.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part.front() == '.' || part.back() == '.' || part.ends_with(".lock")) {
            return false;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> lfs_endpoint_header(std::string_view remote_url,
                                               std::string_view web_base) {
    // The remote must lie below the base, and a URL equal to the base names no repository.
    if (!remote_url.starts_with(web_base) || remote_url.size() == web_base.size()) {
        return std::nullopt;
    }
    std::string_view full_name = remote_url.substr(web_base.size());
    if (full_name.find_first_of("#?\\") != std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t slashes = 0;
    for (char c : full_name) {
        slashes += c == '/' ? 1 : 0;
    }
    // Exactly one slash may remain, as in "octo/app". The base therefore has to end with its own
    // slash; without it the rest would be "/octo/app" with two, and no header comes out.
    if (slashes != 1) {
        return std::nullopt;
    }
    // Removed here and added back below, so "octo/app" and "octo/app.git" both give a header
    // ending in "octo/app.git/info/lfs".
    if (full_name.ends_with(".git")) {
        full_name.remove_suffix(4);
    }
    return "[lfs \"" + std::string(web_base) + std::string(full_name) + ".git/info/lfs\"]";
}

SyncExpected<void> validate_local_git_config(const std::filesystem::path& worktree,
                                             std::string_view remote_url,
                                             std::string_view web_base) {
    std::filesystem::path git = worktree / ".git";
    KESTRAVON_TRY(check_regular(git / "config", config_limit));
    // Git can take further settings from this file, and the check below would not see them.
    KESTRAVON_TRY(check_absent(git / "config.worktree"));
    auto text = support::read_regular_file(git / "config", config_limit);
    if (!text || !domain::utf8::is_valid(*text)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // When the remote gives no header, no LFS endpoint section is accepted at all.
    std::optional<std::string> endpoint = lfs_endpoint_header(remote_url, web_base);
    const std::vector<AllowedKey>* current = nullptr;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::string_view raw = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (raw.ends_with('\r') && lf != std::string_view::npos) {
            raw.remove_suffix(1);
        }
        std::string_view line = trim_white_space(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) {
            continue;
        }
        if (line.starts_with('[') && line.ends_with(']')) {
            current = nullptr;
            std::string lower = support::ascii_lower(line);
            for (const auto& section : fixed_sections()) {
                if (lower == section.header) {
                    current = &section.keys;
                }
            }
            // Compared with the line as written, not in lower case, since case can matter in the
            // URL it quotes.
            if (current == nullptr && endpoint && line == *endpoint) {
                current = &endpoint_keys();
            }
            if (current == nullptr) {
                return fail(K::WorkspaceStateUnsafe);
            }
            continue;
        }
        auto eq = line.find('=');
        // Refuses a key above the first header and a key without "=", which Git would read as
        // true.
        if (eq == std::string_view::npos || current == nullptr) {
            return fail(K::WorkspaceStateUnsafe);
        }
        std::string key = support::ascii_lower(trim_white_space(line.substr(0, eq)));
        std::string_view value = trim_white_space(line.substr(eq + 1));
        bool allowed = false;
        for (const auto& k : *current) {
            // Each line is judged by itself, so a repeated key passes if each of its values does.
            // A "process" line without "--skip", for example, matches the key but not the exact
            // value and is refused.
            if (k.key == key && (!k.exact_value || *k.exact_value == value)) {
                allowed = true;
            }
        }
        if (!allowed) {
            return fail(K::WorkspaceStateUnsafe);
        }
    }
    return {};
}

// Accepts one line with its line feed, holding either a branch below "refs/heads/" or an object
// id. A detached HEAD thus passes here; ensure_main_branch() is what insists on main.
bool valid_head_storage(std::string_view head) {
    if (!head.ends_with('\n')) {
        return false;
    }
    std::string_view body = head.substr(0, head.size() - 1);
    if (body.find('\n') != std::string_view::npos) {
        return false;
    }
    constexpr std::string_view prefix = "ref: refs/heads/";
    if (body.starts_with(prefix)) {
        // The prefix has 16 characters: with a one-letter name and the line feed that makes 18,
        // with the longest name of 128 it makes 145.
        return head.size() >= 18 && head.size() <= 145 &&
               valid_branch_name(body.substr(prefix.size()));
    }
    return is_object_id(body);
}

// Returns the number of regular files below the folder, without counting folders. An absent folder
// gives 0 unless it is required.
SyncExpected<std::uint64_t> validate_storage_tree(const std::filesystem::path& folder,
                                                  Required required) {
    KESTRAVON_TRY(meta, metadata_if_present(folder));
    if (!meta->has_value()) {
        if (required == Required::Yes) {
            return fail(K::WorkspaceStateUnsafe);
        }
        return 0;
    }
    if (!S_ISDIR((*meta)->st_mode)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    std::uint64_t entries = 0;
    std::uint64_t files = 0;
    // Folders still to visit wait in this list, so a deeply nested tree does not use up the call
    // stack.
    std::vector<std::filesystem::path> stack{folder};
    while (!stack.empty()) {
        std::filesystem::path current = std::move(stack.back());
        stack.pop_back();
        auto listing = support::DirectoryListing::open(current, support::FollowLinks::No);
        if (!listing) {
            return fail(K::WorkspaceStateUnsafe);
        }
        for (;;) {
            auto next = listing->next();
            if (!next) {
                return fail(K::WorkspaceStateUnsafe);
            }
            if (!*next) {
                break;
            }
            // Files and folders both count towards the limit, which bounds the work on a huge
            // tree.
            if (++entries > storage_tree_entry_limit) {
                return fail(K::WorkspaceStateUnsafe);
            }
            std::filesystem::path full = current / **next;
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0) {
                return fail(K::WorkspaceStateUnsafe);
            }
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(std::move(full));
            } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
                ++files;
            } else {
                // Symbolic links, sockets, devices and files with several hard links all end here,
                // because lstat() describes the entry itself.
                return fail(K::WorkspaceStateUnsafe);
            }
        }
    }
    return files;
}

namespace {

// No replace references: read from the reference storage when neither the loose folder nor
// the packed list holds any (the configuration check admits no other storage); otherwise, as
// for any doubt, Git's own listing decides.
SyncExpected<void> no_replace_refs(const GitRunner& runner, const std::filesystem::path& worktree) {
    const std::filesystem::path git = worktree / ".git";
    // Folders and regular files only, as the check of "refs" just found.
    KESTRAVON_TRY(loose, validate_storage_tree(git / "refs" / "replace", Required::No));
    bool packed_clear = false;
    if (*loose == 0) {
        KESTRAVON_TRY(packed, metadata_if_present(git / "packed-refs"));
        if (!packed->has_value()) {
            packed_clear = true;
        } else if (auto text = support::read_regular_file(git / "packed-refs", eight_mib)) {
            // A plain text search that may hit too much, such as a branch whose name contains
            // these words. That only costs a call to Git; it can't hide a real entry.
            packed_clear = text->find("refs/replace") == std::string::npos;
        }
    }
    if (packed_clear) {
        return {};
    }
    // Any line of output is a replace reference. With one in place Git would show another object's
    // content under the replaced id.
    KESTRAVON_TRY(replace, runner.success(git_args(worktree, {"for-each-ref", "refs/replace"})));
    if (!replace->stdout_bytes.empty()) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

}  // namespace

SyncExpected<std::uint64_t> validate_repository_operation_state(
    const GitRunner& runner, const std::filesystem::path& worktree) {
    std::filesystem::path git = worktree / ".git";
    struct stat st {};
    if (::lstat(git.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // Either file would send Git to another folder for part of the repository, and the checks of
    // the files in this one would then prove little.
    for (const char* name : {"commondir", "gitdir"}) {
        KESTRAVON_TRY(check_absent(git / name));
    }
    KESTRAVON_TRY(check_regular(git / "HEAD", head_limit));
    auto head = support::read_regular_file(git / "HEAD", head_limit);
    if (!head || !valid_head_storage(*head)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    KESTRAVON_TRY(check_regular(git / "config", config_limit));
    struct Optional {
        const char* name;
        std::uint64_t limit;
    };
    // The index has a limit of 0, which means no limit, since it grows with the number of tracked
    // files.
    for (const Optional& entry :
         {Optional{"index", 0}, Optional{"packed-refs", eight_mib},
          Optional{"FETCH_HEAD", eight_mib}, Optional{"ORIG_HEAD", head_limit}}) {
        KESTRAVON_TRY(check_optional_regular(git / entry.name, entry.limit));
    }
    for (auto [name, required] :
         {std::pair{"objects", Required::Yes}, std::pair{"refs", Required::Yes},
          std::pair{"logs", Required::No}, std::pair{"info", Required::No}}) {
        KESTRAVON_TRY(validate_storage_tree(git / name, required));
    }
    // Each of these means an unfinished merge, rebase or similar operation, a lock, a cut-off
    // history, or objects and parents taken from elsewhere. One of them is enough to refuse the
    // worktree.
    static constexpr const char* operation_state[] = {
        "MERGE_HEAD",
        "CHERRY_PICK_HEAD",
        "REVERT_HEAD",
        "BISECT_LOG",
        "AUTO_MERGE",
        "shallow",
        "index.lock",
        "HEAD.lock",
        "packed-refs.lock",
        "objects/info/alternates",
        "objects/info/http-alternates",
        "info/grafts",
        "commondir",
        "gitdir",
        "rebase-apply",
        "rebase-merge",
        "sequencer",
    };
    for (const char* name : operation_state) {
        KESTRAVON_TRY(check_absent(git / name));
    }
    // Only the engine's own, which checks files out byte for byte, outranks the repository's.
    KESTRAVON_TRY(validate_worktree_attributes(git));
    // Has to come after the check of "refs" above, on which its reading of the loose folder
    // relies.
    KESTRAVON_TRY(no_replace_refs(runner, worktree));
    // The index file answers for itself when it leaves no doubt; otherwise Git lists it.
    std::optional<IndexFlagsVerdict> verdict = read_index_flags(git);
    if (!verdict) {
        // "-v" makes the letter before each name show the entry's flags, and "-z" ends names with
        // a zero byte, so unusual names arrive unquoted.
        KESTRAVON_TRY(tagged, runner.success(git_args(worktree, {"ls-files", "-v", "-z"})));
        verdict = index_flags_of_listing(tagged->stdout_bytes);
    }
    if (verdict->refused) {
        return fail(K::WorkspaceStateUnsafe);
    }
    // The caller gets the number of index entries, whichever of the two ways found it.
    return verdict->entries;
}

namespace {

// A reference name that names a file below the Git folder and nothing else.
bool plain_reference_path(std::string_view reference) {
    if (reference == "HEAD") {
        return true;
    }
    // ".." could climb out of the Git folder once the name is joined to a path. "refs/heads/main"
    // passes; a short "main" or an expression such as "refs/heads/main^" is left to Git.
    if (!reference.starts_with("refs/") || reference.find("..") != std::string_view::npos ||
        reference.find("//") != std::string_view::npos || reference.ends_with('/')) {
        return false;
    }
    return std::all_of(reference.begin(), reference.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '/' || c == '-' || c == '_' || c == '.';
    });
}

// An object id as Git prints it.
bool printed_object_id(std::string_view text) {
    return text.size() == 40 && support::is_hex_text(text, support::HexLetters::LowerOnly);
}

// The object id a reference resolves to, read from the Git folder when the files leave no doubt
// about what Git would answer: HEAD naming a branch or holding an id, and the reference a
// regular loose file of one id and a line feed (a loose file is what Git reads before any packed
// one). Nothing otherwise, and Git is asked; this spares a process for each of the many times a
// run looks at the same few references.
std::optional<std::string> loose_reference(const std::filesystem::path& worktree,
                                           std::string_view reference) {
    const std::filesystem::path git = worktree / ".git";
    std::string name(reference);
    if (reference == "HEAD") {
        auto head = support::read_regular_file(git / "HEAD", head_limit);
        if (!head || !valid_head_storage(*head)) {
            return std::nullopt;
        }
        std::string_view body(*head);
        body.remove_suffix(1);
        if (is_object_id(body)) {
            return printed_object_id(body) ? std::optional<std::string>(body) : std::nullopt;
        }
        // "ref: refs/heads/main" becomes "refs/heads/main", which is then read as the file of that
        // name below ".git".
        name = std::string(body.substr(std::string_view("ref: ").size()));
    }
    auto text = support::read_regular_file(git / name, head_limit);
    if (!text || !text->ends_with('\n')) {
        return std::nullopt;
    }
    std::string_view id(*text);
    id.remove_suffix(1);
    // A loose file that itself points to another reference is not an id, so it ends here and Git
    // follows it.
    if (!printed_object_id(id)) {
        return std::nullopt;
    }
    return std::string(id);
}

// The branch HEAD names ("refs/heads/..."), when its stored form leaves no doubt.
std::optional<std::string> head_branch(const std::filesystem::path& worktree) {
    auto head = support::read_regular_file(worktree / ".git" / "HEAD", head_limit);
    constexpr std::string_view prefix = "ref: ";
    if (!head || !valid_head_storage(*head) || !head->starts_with(prefix)) {
        return std::nullopt;
    }
    // Takes off the prefix and the line feed: "ref: refs/heads/main\n" has 21 characters, and 21 -
    // 5 - 1 leaves the 15 of "refs/heads/main".
    return head->substr(prefix.size(), head->size() - prefix.size() - 1);
}

// Whether Git would find no reference by the full name `reference`: no loose file under any of
// the names "rev-parse" tries for it, and a packed list that does not mention it. Any doubt
// (another error than a missing file, a packed list that cannot be read) says no, and Git is
// asked.
bool reference_surely_absent(const std::filesystem::path& worktree, std::string_view reference) {
    const std::filesystem::path git = worktree / ".git";
    const std::string name(reference);
    for (const std::string& candidate :
         {name, "refs/" + name, "refs/tags/" + name, "refs/heads/" + name, "refs/remotes/" + name,
          "refs/remotes/" + name + "/HEAD"}) {
        struct stat st {};
        // Anything found under a candidate name, even a folder, counts as doubt. errno is looked
        // at only after lstat() has failed, when it is meaningful.
        if (::lstat((git / candidate).c_str(), &st) == 0 || errno != ENOENT) {
            return false;
        }
    }
    struct stat packed {};
    if (::lstat((git / "packed-refs").c_str(), &packed) != 0) {
        // Without a packed list there is no other place to search, so a missing file settles the
        // answer.
        return errno == ENOENT;
    }
    auto text = support::read_regular_file(git / "packed-refs", eight_mib);
    // Searches for the bare text, so a packed "refs/heads/main-old" also stops "refs/heads/main"
    // from being called absent. The mistake goes only towards asking Git.
    return text && text->find(name) == std::string::npos;
}

}  // namespace

// Tries the loose file first, then proof of absence, and starts Git only when both leave doubt.
// Nothing as a value means that there is no such reference, which is not an error.
SyncExpected<std::optional<std::string>> optional_ref(const GitRunner& runner,
                                                      const std::filesystem::path& worktree,
                                                      std::string_view reference) {
    if (plain_reference_path(reference)) {
        if (auto id = loose_reference(worktree, reference)) {
            return std::optional<std::string>(std::move(*id));
        }
        // HEAD is left out because its own file exists even when its branch has no commit; the
        // step below looks for that branch instead.
        if (reference != "HEAD" && reference_surely_absent(worktree, reference)) {
            return std::optional<std::string>();
        }
        // HEAD on a branch that has no commit yet: what a new worktree's first snapshot asks.
        if (reference == "HEAD") {
            if (auto branch = head_branch(worktree);
                branch && reference_surely_absent(worktree, *branch)) {
                return std::optional<std::string>();
            }
        }
    }
    KESTRAVON_TRY(out,
                  runner.run_with_input(git_args(worktree, {"rev-parse", "--verify", reference}),
                                        std::nullopt, git_time_limit));
    // Any non-zero status is read as an absent reference, whereas success with output that is not
    // an id is an error.
    if (out->status != 0) {
        return std::optional<std::string>();
    }
    std::string_view id = trim_ascii(out->stdout_bytes);
    if (!is_object_id(id)) {
        return fail(K::GitInternalFailed);
    }
    return std::optional<std::string>(std::string(id));
}

SyncExpected<void> ensure_main_branch(const GitRunner& runner,
                                      const std::filesystem::path& worktree) {
    // The stored form Git itself writes for HEAD on main leaves no doubt; any other is asked of
    // Git, which also reads forms of its own that the check below would not.
    if (auto head = support::read_regular_file(worktree / ".git" / "HEAD", head_limit);
        head && *head == "ref: refs/heads/main\n") {
        return {};
    }
    KESTRAVON_TRY(out, runner.run_with_input(
                           git_args(worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"}),
                           std::nullopt, git_time_limit));
    // A detached HEAD ends here too, because "symbolic-ref" fails when HEAD holds an id.
    if (out->status != 0 || trim_ascii(out->stdout_bytes) != "main") {
        return fail(K::MainBranchMissing);
    }
    return {};
}

// Used on the prepared folder as well as on the installed worktree, so it takes the folder as an
// argument and compares with that folder, not with a recorded path.
SyncExpected<void> validate_initialized_worktree(const GitRunner& runner,
                                                 const std::filesystem::path& folder,
                                                 const WorktreeIdentity& identity) {
    KESTRAVON_TRY(validate_owner_marker_at(folder / ".git", identity.repository_full_name));
    KESTRAVON_TRY(validate_local_git_config(folder, identity.remote_url, identity.web_base));
    KESTRAVON_TRY(validate_repository_operation_state(runner, folder));
    KESTRAVON_TRY(ensure_main_branch(runner, folder));
    KESTRAVON_TRY(url, origin_url(runner, folder));
    if (trim_ascii(*url) != identity.remote_url) {
        return fail(K::RemoteOriginMismatch);
    }
    // Asks Git which folder it takes as the top of the worktree; another answer means that its
    // commands would act on different files.
    KESTRAVON_TRY(top, runner.success(git_args(folder, {"rev-parse", "--show-toplevel"})));
    std::string_view top_text = trim_ascii(top->stdout_bytes);
    if (!domain::utf8::is_valid(top_text)) {
        return fail(K::WorkspaceStateUnsafe);
    }
    std::error_code ec1, ec2;
    // Both sides are resolved first, because the same folder can be spelled in two ways, as with
    // "/tmp" and "/private/tmp" on macOS. If either can't be resolved, the check fails.
    auto a = std::filesystem::canonical(std::filesystem::path(std::string(top_text)), ec1);
    auto b = std::filesystem::canonical(folder, ec2);
    if (ec1 || ec2 || a != b) {
        return fail(K::WorkspaceStateUnsafe);
    }
    return {};
}

}  // namespace kestravon::dev_sync
