/*
 * Runs the checks and the configuration of a worktree's .git folder on real repositories in
 * temporary folders, and compares the outcome with a fixed verdict or with Git's own answer. One
 * fixture builds an accepted worktree; a table of mutations then makes one alteration per test and
 * names the error kind to expect, or none. Later tests count the Git commands a call starts, which
 * shows whether an answer came from the files or from Git. Reading that count also sets it back to
 * zero, so each expected number covers the calls since the previous reading.
 */
#include "kestravon/dev_sync/git_metadata.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "counted_git.h"
#include "kestravon/dev_sync/local_changes.h"
#include "kestravon/dev_sync/steady_state.h"
#include "kestravon/dev_sync/worktree_git_files.h"
#include "kestravon/dev_sync/worktree_settings.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/support_dir.h"
#include "kestravon/testing/temp_dir.h"
#include "kestravon/testing/unprivileged.h"

namespace kestravon::dev_sync {
namespace {

using testing::quoted;
using testing::read_file;
using testing::sh_ok;
using testing::TempDir;
using testing::write_file;
using K = DevelopmentSyncErrorKind;
namespace fs = std::filesystem;

// These constants are initialised from top to bottom, so remote_url has to stay below the two it
// is joined from. web_base ends in a slash, which lets full_name follow it directly.
const std::string web_base = "https://github.com/";
const std::string full_name = "octo/repo";
const std::string remote_url = web_base + full_name;

// The values are matched by position and are all strings, so a swap would still compile and would
// show up as refused worktrees.
WorktreeIdentity identity() {
    return {full_name, remote_url, web_base};
}

// A worktree built the way the engine builds one, with one commit on main.
class FreshWorktree : public ::testing::Test {
  public:
    // An ASSERT that fails inside build leaves build alone, but GoogleTest sees the fatal failure
    // after SetUp and skips the test body, so no test runs on a half-built worktree.
    void SetUp() override { build(testing::shim_folder()); }

    // The folder passed in decides whether git-lfs is found. With the shim folder the LFS filter
    // settings are written, which a later test checks; with a folder that does not exist they are
    // left out.
    void build(const fs::path& program_folder) {
        runner_.emplace(
            GitRunner::create(nullptr, ProgramLocation{program_folder, "/usr/bin/git"}));
        wt_ = scratch_ / "wt";
        // git init creates wt_ itself. Naming the first branch keeps the fixture independent of
        // the machine's init.defaultBranch setting, and main is the branch the check asks for.
        ASSERT_TRUE(runner_->success(
            std::vector<std::string>{"init", "-q", "--initial-branch=main", wt_.string()}));
        ASSERT_TRUE(configure_worktree(*runner_, wt_, "octo", "users.noreply.github.com"));
        ASSERT_TRUE(runner_->success(git_args(wt_, {"remote", "add", "origin", remote_url})));
        // Must come before the check at the end of build: without this marker the worktree is
        // refused as WorkspaceStateUnsafe.
        ASSERT_TRUE(write_owner_marker_at(git(), full_name));
        write_file(wt_ / "a.txt", "a\n");
        sh_ok("git add a.txt && git commit -qm one", wt_);
        // Proves the starting point is accepted, so that a refusal after a mutation can be put
        // down to that mutation.
        auto ok = validate_initialized_worktree(*runner_, wt_, identity());
        ASSERT_TRUE(ok) << kind_name(ok.error().kind());
    }
    fs::path git() const { return wt_ / ".git"; }
    // Turns acceptance into nullopt, the same form as Mutation::expected, so a verdict and an
    // expectation compare with a plain equality.
    std::optional<K> check() const {
        auto result = validate_initialized_worktree(*runner_, wt_, identity());
        if (result) {
            return std::nullopt;
        }
        return result.error().kind();
    }
    // Rewrites the whole file with the text at its end. Git merges repeated sections, so an
    // appended [core] adds to the one already there and need not replace it.
    void append_config(const std::string& text) const {
        write_file(git() / "config", read_file(git() / "config") + text);
    }

    // Declared first and therefore destroyed last, after the runner and the path that refer to
    // places inside it. The runner is optional because it can be created only once build knows the
    // program folder.
    TempDir scratch_;
    std::optional<GitRunner> runner_;
    fs::path wt_;
};

// One row of the table. The rows are made before any fixture exists, so apply is handed the
// fixture and its .git folder when the test runs; it reaches wt_ and append_config because the
// fixture keeps them public.
struct Mutation {
    std::string name;
    std::function<void(FreshWorktree&, const fs::path& git)> apply;
    std::optional<K> expected;  // nothing: still accepted
};

class MetadataMutation : public FreshWorktree, public ::testing::WithParamInterface<Mutation> {};

// An ASSERT inside apply returns from that lambda alone, so check still runs afterwards and may
// report a second failure for the same row.
TEST_P(MetadataMutation, IsJudgedAsExpected) {
    const Mutation& m = GetParam();
    m.apply(*this, git());
    EXPECT_EQ(check(), m.expected) << m.name;
}

// Unlike the shell command of the same name, this empties a file that already exists.
void touch(const fs::path& p) {
    write_file(p, "");
}

// The lambdas outlive this function, so they capture names and texts by copy; a reference to a
// loop variable or parameter would dangle by the time a test runs.
std::vector<Mutation> mutations() {
    std::vector<Mutation> list;
    // Mostly files that do not exist in a fresh worktree, where an empty one is enough for a
    // refusal. info/attributes is there already, so touch empties it: an empty file is refused,
    // although a missing one is accepted further down.
    for (const char* name :
         {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "BISECT_LOG", "AUTO_MERGE", "shallow",
          "index.lock", "HEAD.lock", "packed-refs.lock", "objects/info/alternates",
          "objects/info/http-alternates", "info/grafts", "info/attributes", "commondir", "gitdir",
          "config.worktree"}) {
        list.push_back({std::string("present ") + name,
                        [name](FreshWorktree&, const fs::path& g) { touch(g / name); },
                        K::WorkspaceStateUnsafe});
    }
    // The folder's presence is what counts; nothing needs to be inside it for the state to be
    // refused.
    for (const char* name : {"rebase-apply", "rebase-merge", "sequencer"}) {
        list.push_back(
            {std::string("empty folder ") + name,
             [name](FreshWorktree&, const fs::path& g) { fs::create_directories(g / name); },
             K::WorkspaceStateUnsafe});
    }
    // The engine's own attributes file outranks the repository's; nothing else may.
    list.push_back({"info/attributes as the engine writes it",
                    [](FreshWorktree&, const fs::path&) {}, std::nullopt});
    // Absence has to stay acceptable, otherwise worktrees made before the file was written would
    // be refused.
    list.push_back(
        {"no info/attributes (an older worktree)",
         [](FreshWorktree&, const fs::path& g) { fs::remove(g / "info" / "attributes"); },
         std::nullopt});
    // Starts with the engine's exact text, so this fails if the comparison looks at a prefix and
    // not at the whole file.
    list.push_back({"info/attributes with a further rule",
                    [](FreshWorktree&, const fs::path& g) {
                        write_file(g / "info" / "attributes",
                                   std::string(worktree_attributes_text) + "*.md filter=x\n");
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back({"info/attributes a symbolic link to the engine's text",
                    [](FreshWorktree& w, const fs::path& g) {
                        // Moves the file out of .git and links back to it. The bytes read through
                        // the link are still the right ones, so the refusal rests on the link
                        // itself.
                        fs::rename(g / "info" / "attributes", w.wt_.parent_path() / "attributes");
                        fs::create_symlink(w.wt_.parent_path() / "attributes",
                                           g / "info" / "attributes");
                    },
                    K::WorkspaceStateUnsafe});
    // Builds a mutation that replaces HEAD with the given text. The texts carry their own line
    // feed, since a missing one is among the refused forms.
    auto head = [](std::string text) {
        return [text](FreshWorktree&, const fs::path& g) { write_file(g / "HEAD", text); };
    };
    list.push_back(
        {"HEAD without line feed", head("ref: refs/heads/main"), K::WorkspaceStateUnsafe});
    list.push_back(
        {"HEAD branch ending .lock", head("ref: refs/heads/main.lock\n"), K::WorkspaceStateUnsafe});
    list.push_back({"HEAD empty part", head("ref: refs/heads/a//b\n"), K::WorkspaceStateUnsafe});
    // Well formed, so it passes the check of HEAD's form and is refused for naming a branch other
    // than main. That is why the error kind differs from the rows around it.
    list.push_back({"HEAD on another branch", head("ref: refs/heads/dev\n"), K::MainBranchMissing});
    list.push_back({"HEAD a symbolic link",
                    [](FreshWorktree&, const fs::path& g) {
                        // The link's target holds exactly what a good HEAD holds, which leaves the
                        // symbolic link as the reason for the refusal.
                        write_file(g / "HEAD.real", "ref: refs/heads/main\n");
                        fs::remove(g / "HEAD");
                        fs::create_symlink("HEAD.real", g / "HEAD");
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back({"ORIG_HEAD of 257 bytes",
                    [](FreshWorktree&, const fs::path& g) {
                        write_file(g / "ORIG_HEAD", std::string(257, 'a'));
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back({"packed-refs of exactly 8 MiB",
                    [](FreshWorktree& w, const fs::path& g) {
                        // Valid references of 64 bytes each, the last one longer to land on
                        // the limit exactly.
                        std::string id = testing::sh("git rev-parse HEAD", w.wt_).out.substr(0, 40);
                        // The header line is 46 bytes. With 131070 lines of 64 bytes (8388480) and
                        // a last line of 82, the total is 8388608, which is 8 MiB.
                        std::string text = "# pack-refs with: peeled fully-peeled sorted \n";
                        char name[32];
                        // Zero-padded numbers rise in byte order too, which keeps the list sorted
                        // as its header promises; Git may rely on that for a binary search.
                        for (int i = 0; i < 131070; ++i) {
                            std::snprintf(name, sizeof name, "t%011d", i);
                            text += id + " refs/tags/" + name + "\n";
                        }
                        // Starts with "u" so that it sorts after the "t" names. Its length is 40 +
                        // 12 + 29 + 1 = 82 bytes.
                        text += id + " refs/tags/u" + std::string(29, 'x') + "\n";
                        // Guards the sum: if an edit changed a line's length, the row would no
                        // longer test the limit but some size beside it.
                        ASSERT_EQ(text.size(), 8u * 1024 * 1024);
                        write_file(g / "packed-refs", text);
                    },
                    std::nullopt});
    list.push_back({"packed-refs over 8 MiB",
                    [](FreshWorktree&, const fs::path& g) {
                        // One byte more than the accepted row above, so the two rows together pin
                        // the limit as inclusive.
                        write_file(g / "packed-refs", std::string(8 * 1024 * 1024 + 1, '#'));
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back({"packed-refs with a second link",
                    [](FreshWorktree&, const fs::path& g) {
                        touch(g / "packed-refs");
                        // The other name lies in the worktree, outside .git. Through it the same
                        // file could be changed without touching .git, as both names share one
                        // inode.
                        fs::create_hard_link(g / "packed-refs", g.parent_path() / "x");
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back({"symbolic link in objects",
                    [](FreshWorktree&, const fs::path& g) {
                        fs::create_symlink("/tmp", g / "objects" / "elsewhere");
                    },
                    K::WorkspaceStateUnsafe});
    // Missing refs are refused while missing logs, below, are accepted: Git does not recognise a
    // folder without refs as a repository, but it works without reflogs.
    list.push_back({"refs missing",
                    [](FreshWorktree&, const fs::path& g) { fs::remove_all(g / "refs"); },
                    K::WorkspaceStateUnsafe});
    list.push_back({"logs missing",
                    [](FreshWorktree&, const fs::path& g) { fs::remove_all(g / "logs"); },
                    std::nullopt});
    // Appends to a configuration that is already accepted, so just the added lines are on trial.
    auto config = [](std::string text) {
        return [text](FreshWorktree& w, const fs::path&) { w.append_config(text); };
    };
    list.push_back(
        {"core hooksPath", config("[core]\n\thooksPath = /tmp/hooks\n"), K::WorkspaceStateUnsafe});
    // Git ignores case in section names and keys, so the check has to treat these as core and
    // filemode.
    list.push_back({"core in capitals, FileMode mixed case", config("[CORE]\n\tFileMode = true\n"),
                    std::nullopt});
    // The word remote is matched without regard to case, but the quoted part is case-sensitive to
    // Git. ORIGIN is thus a remote of its own and the url of origin stays as it was.
    list.push_back({"remote header in capitals",
                    config("[REMOTE \"ORIGIN\"]\n\tURL = " + remote_url + "\n"), std::nullopt});
    list.push_back({"another remote", config("[remote \"mirror\"]\n\turl = /tmp/x\n"),
                    K::WorkspaceStateUnsafe});
    list.push_back({"branch main rebase", config("[branch \"main\"]\n\trebase = true\n"),
                    K::WorkspaceStateUnsafe});
    // Git would drop the quotes and read the same filter command. The row shows that the written
    // form matters here, not just the value Git would arrive at.
    list.push_back({"filter value quoted",
                    config("[filter \"lfs\"]\n\tclean = \"git-lfs clean -- %f\"\n"),
                    K::WorkspaceStateUnsafe});
    list.push_back({"comment lines", config("; anywhere\n# too\n"), std::nullopt});
    // Git reads a key without a sign as true, so this line would declare the repository bare.
    list.push_back({"key without =", config("[core]\n\tbare\n"), K::WorkspaceStateUnsafe});
    // Git itself rejects a key outside any section. The line has to go in front of the file, which
    // append_config cannot do.
    list.push_back({"key before any header",
                    [](FreshWorktree& w, const fs::path& g) {
                        write_file(g / "config", "bare = false\n" + read_file(g / "config"));
                        (void)w;
                    },
                    K::WorkspaceStateUnsafe});
    // The next two rows each change one detail of this text, the case of the host or the access
    // value, and both are refused, so the match is exact.
    list.push_back(
        {"lfs endpoint exactly",
         config("[lfs \"https://github.com/octo/repo.git/info/lfs\"]\n\taccess = basic\n"),
         std::nullopt});
    list.push_back(
        {"lfs endpoint host in capitals",
         config("[lfs \"https://GITHUB.com/octo/repo.git/info/lfs\"]\n\taccess = basic\n"),
         K::WorkspaceStateUnsafe});
    list.push_back(
        {"lfs endpoint other access",
         config("[lfs \"https://github.com/octo/repo.git/info/lfs\"]\n\taccess = none\n"),
         K::WorkspaceStateUnsafe});
    // A reference under refs/replace makes Git show another object in place of the named one. Here
    // the content of a.txt would silently read as "other".
    list.push_back({"replacement reference",
                    [](FreshWorktree& w, const fs::path&) {
                        sh_ok(
                            "b=$(echo other | git hash-object -w --stdin) && "
                            "git update-ref refs/replace/$(git rev-parse HEAD:a.txt) $b",
                            w.wt_);
                    },
                    K::WorkspaceStateUnsafe});
    // pack-refs moves the reference into packed-refs and removes the loose file, so a look at the
    // refs/replace folder alone would miss it.
    list.push_back({"packed replacement reference",
                    [](FreshWorktree& w, const fs::path&) {
                        sh_ok(
                            "b=$(echo other | git hash-object -w --stdin) && "
                            "git update-ref refs/replace/$(git rev-parse HEAD:a.txt) $b && "
                            "git pack-refs --all",
                            w.wt_);
                    },
                    K::WorkspaceStateUnsafe});
    // Replacement needs a reference, and Git can leave empty folders behind when references go
    // away, so folders alone must not cause a refusal.
    list.push_back({"empty folder of replacement references",
                    [](FreshWorktree&, const fs::path& g) {
                        fs::create_directories(g / "refs" / "replace" / "empty");
                    },
                    std::nullopt});
    list.push_back({"index a symbolic link",
                    [](FreshWorktree&, const fs::path& g) {
                        // The index keeps its content under another name in the same folder, so
                        // Git would still read it; the check does not accept the link.
                        fs::rename(g / "index", g / "index.real");
                        fs::create_symlink("index.real", g / "index");
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back({"index with a second link",
                    [](FreshWorktree&, const fs::path& g) {
                        fs::create_hard_link(g / "index", g.parent_path() / "index-copy");
                    },
                    K::WorkspaceStateUnsafe});
    // This bit and the assume-unchanged bit in the next row make Git stop reporting edits to the
    // file, so local changes could go unnoticed.
    list.push_back({"skip-worktree entry",
                    [](FreshWorktree& w, const fs::path&) {
                        sh_ok("git update-index --skip-worktree a.txt", w.wt_);
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back({"assume-unchanged entry",
                    [](FreshWorktree& w, const fs::path&) {
                        sh_ok("git update-index --assume-unchanged a.txt", w.wt_);
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back({"unmerged entry",
                    [](FreshWorktree& w, const fs::path&) {
                        // Feeds lines of mode, id, stage and path straight into the index. Stages
                        // 1 and 2 of b.txt without a stage 0 are how Git records an unresolved
                        // conflict, and no merge has to be run for it.
                        sh_ok(
                            "b=$(git rev-parse HEAD:a.txt) && printf '100644 %s 1\\tb.txt\\n"
                            "100644 %s 2\\tb.txt\\n' $b $b | git update-index --index-info",
                            w.wt_);
                    },
                    K::WorkspaceStateUnsafe});
    // Replaces the marker's text. The refused texts differ from the accepted one by a line feed,
    // by carriage returns or by the repository name, so near matches do not count.
    auto marker = [](std::string text) {
        return [text](FreshWorktree&, const fs::path& g) {
            write_file(g / "kestravon-dev-owner", text);
        };
    };
    list.push_back({"marker with one more line feed", marker("version=1\nrepository=octo/repo\n\n"),
                    K::WorkspaceStateUnsafe});
    list.push_back({"marker with carriage return", marker("version=1\r\nrepository=octo/repo\r\n"),
                    K::WorkspaceStateUnsafe});
    list.push_back({"marker of another repository", marker("version=1\nrepository=octo/other\n"),
                    K::WorkspaceStateUnsafe});
    // Reading by the group (0640) or by others (0604) is refused, while an owner-only file passes
    // even when it is not writable (0400). The empty optional stands for acceptance.
    for (auto [mode, expected] : {std::pair{0640, std::optional<K>(K::WorkspaceStateUnsafe)},
                                  std::pair{0604, std::optional<K>(K::WorkspaceStateUnsafe)},
                                  std::pair{0400, std::optional<K>()}}) {
        // to_string prints the mode in decimal, so the octal 0640, 0604 and 0400 appear in the
        // test names as 416, 388 and 256.
        list.push_back(
            {"marker mode " + std::to_string(mode),
             [mode](FreshWorktree&, const fs::path& g) {
                 ASSERT_EQ(::chmod((g / "kestravon-dev-owner").c_str(), static_cast<mode_t>(mode)),
                           0);
             },
             expected});
    }
    list.push_back({"marker a symbolic link to a correct file",
                    [](FreshWorktree&, const fs::path& g) {
                        // Keeps the genuine marker, content and mode included, and changes just
                        // how it is reached.
                        fs::rename(g / "kestravon-dev-owner", g.parent_path() / "m");
                        fs::create_symlink(g.parent_path() / "m", g / "kestravon-dev-owner");
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back({"marker with a second link",
                    [](FreshWorktree&, const fs::path& g) {
                        fs::create_hard_link(g / "kestravon-dev-owner", g.parent_path() / "m");
                    },
                    K::WorkspaceStateUnsafe});
    list.push_back(
        {"marker missing",
         [](FreshWorktree&, const fs::path& g) { fs::remove(g / "kestravon-dev-owner"); },
         K::WorkspaceStateUnsafe});
    // The configuration passes its own check with this url, and the comparison with the expected
    // url then fails. That gives RemoteOriginMismatch and not WorkspaceStateUnsafe.
    list.push_back({"origin with .git suffix",
                    [](FreshWorktree& w, const fs::path&) {
                        sh_ok("git remote set-url origin " + remote_url + ".git", w.wt_);
                    },
                    K::RemoteOriginMismatch});
    return list;
}

// GoogleTest takes letters, digits and underscores in these names and requires them to be unique,
// so two rows must still differ once other characters are replaced: "key without =" becomes
// "key_without__".
INSTANTIATE_TEST_SUITE_P(All, MetadataMutation, ::testing::ValuesIn(mutations()),
                         [](const ::testing::TestParamInfo<Mutation>& param) {
                             std::string name;
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             for (char c : param.param.name) {
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST_F(FreshWorktree, ReachedThroughASymbolicLinkStillMatchesItsTopLevel) {
    // Git reports the resolved path as the top level, which differs from the path passed in; the
    // check has to compare the places and not the spelling.
    fs::create_symlink(wt_, scratch_ / "via-link");
    EXPECT_TRUE(validate_initialized_worktree(*runner_, scratch_ / "via-link", identity()));
}

TEST_F(FreshWorktree, ConfigurationCarriesIdentityAndLfsFilters) {
    auto name = runner_->success(git_args(wt_, {"config", "user.name"}));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->stdout_bytes, "Kestravon (@octo)\n");
    auto email = runner_->success(git_args(wt_, {"config", "user.email"}));
    ASSERT_TRUE(email);
    EXPECT_EQ(email->stdout_bytes, "octo@users.noreply.github.com\n");
    auto process = runner_->success(git_args(wt_, {"config", "filter.lfs.process"}));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->stdout_bytes, "git-lfs filter-process --skip\n");
}

TEST_F(FreshWorktree, WithoutLfsOnlyTheFourPlainSettingsAreWritten) {
    // The folder "none" is never created, so this runner finds no git-lfs and the four filter
    // settings are skipped.
    auto plain = GitRunner::create(nullptr, ProgramLocation{scratch_ / "none", "/usr/bin/git"});
    sh_ok("git init -q -b main second", scratch_.path());
    ASSERT_TRUE(configure_worktree(plain, scratch_ / "second", "octo", "users.noreply.github.com"));
    std::string cfg = read_file(scratch_ / "second" / ".git" / "config");
    EXPECT_EQ(cfg.find("filter"), std::string::npos);
    // A search by exact case works because the key is kept in the file as it was spelled when
    // written, although Git ignores its case on reading.
    EXPECT_NE(cfg.find("precomposeUnicode = true"), std::string::npos);
}

// Settings already in place are read from the configuration file and not written again; a
// value changed by hand, or a file in a form the plain reading leaves to Git, still gets its
// setting back.
TEST_F(FreshWorktree, SettingsInPlaceAreReadFromTheFileAndNotWrittenAgain) {
    // Just the commands started through this runner are counted. The shell commands below reach
    // Git another way and do not add to the numbers.
    const CountedGit counting(scratch_.path());
    auto counted = counting.runner();
    auto starts = [&] { return counting.starts(); };
    ASSERT_TRUE(configure_worktree(counted, wt_, "octo", "users.noreply.github.com"));
    EXPECT_EQ(starts(), 0u);

    // One value now differs while the file keeps its plain form, so the difference is seen by
    // reading the file and a single command puts it back.
    sh_ok("git config user.email other@example.com", wt_);
    ASSERT_TRUE(configure_worktree(counted, wt_, "octo", "users.noreply.github.com"));
    EXPECT_EQ(starts(), 1u);
    EXPECT_EQ(testing::sh("git config user.email", wt_).out, "octo@users.noreply.github.com\n");

    // The comment is what takes the file out of the plain form. From then on a Git listing is
    // needed before the one wrong value can be found.
    append_config("# a comment\n");
    sh_ok("git config core.autocrlf true", wt_);
    ASSERT_TRUE(configure_worktree(counted, wt_, "octo", "users.noreply.github.com"));
    EXPECT_EQ(starts(), 2u);  // the listing, then the one write
    EXPECT_EQ(testing::sh("git config core.autocrlf", wt_).out, "false\n");
}

// The local configuration as Git lists it, entries sorted: the same settings whatever order
// they were written in.
std::vector<std::string> listed_config(const fs::path& worktree) {
    // With -z each entry is the key, a line feed, the value and a NUL, so values containing line
    // feeds stay whole.
    auto listed = testing::sh("git config --local --list -z", worktree);
    EXPECT_EQ(listed.code, 0) << listed.err;
    std::vector<std::string> entries;
    // For "a\n1\0b\n2\0" the first NUL is at 3, giving "a\n1" and begin 4; the second is at 7,
    // giving "b\n2" and begin 8, the size, which ends the loop. A last entry without a NUL is
    // taken to the end of the text.
    for (std::size_t begin = 0; begin < listed.out.size();) {
        const auto nul = listed.out.find('\0', begin);
        entries.push_back(listed.out.substr(begin, nul - begin));
        begin = nul == std::string::npos ? listed.out.size() : nul + 1;
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

struct NewConfigCase {
    std::string name;
    std::string login;
    std::string prepare;  // a shell script run in both repositories first
    std::size_t starts;   // Git commands the configuration starts
};

// A new repository's settings and origin remote are one write of its configuration file when
// the file and the values are plain, and leave the settings Git lists after one "git config"
// per setting and "git remote add" do; what the write cannot add is left to those commands.
TEST(NewWorktreeConfiguration, OneWriteListsAsGitsOwnCommandsDo) {
    // The eight settings are two for the identity, two under core and four LFS filter settings.
    // The remote is the extra one in the sums.
    const std::vector<NewConfigCase> cases = {
        {"plain file", "octo", "", 0},
        {"one setting in place", "octo", "git config core.autocrlf false", 0},
        {"one setting with another value", "octo", "git config core.autocrlf true", 1},
        // user.name is Git's to write, and once Git has written it quoted the file is in
        // another form: each later setting and the remote are Git's too.
        {"a name Git quotes", "o;cto", "", 8 + 1},
        {"a file in another form", "octo", "echo '# a comment' >> .git/config",
         1 + 8 + 1},  // the listing, each setting, the remote
    };
    for (const NewConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const CountedGit counting(scratch.path());
        const GitRunner counted = counting.runner();
        // The expected counts include the four filter settings, so they hold only when the runner
        // has found git-lfs.
        ASSERT_TRUE(counted.git_lfs());
        // Two equal repositories: "ours" gets the call under test and "old" gets one Git command
        // per setting. The mode 0640 is set so that the end of the loop can tell whether rewriting
        // the file kept it.
        for (const char* name : {"ours", "old"}) {
            sh_ok("git init -q --initial-branch=main " + std::string(name) + " && cd " + name +
                      " && chmod 0640 .git/config" + (c.prepare.empty() ? "" : " && ") + c.prepare,
                  scratch.path());
        }
        const fs::path ours = scratch / "ours";
        const fs::path old = scratch / "old";
        ASSERT_TRUE(
            configure_new_worktree(counted, ours, c.login, "users.noreply.github.com", remote_url));
        EXPECT_EQ(counting.starts(), c.starts);

        const std::string name = "Kestravon (@" + c.login + ")";
        const std::string email = c.login + "@users.noreply.github.com";
        // The order matters for the byte comparison below, since Git adds new keys and sections in
        // the order it is given them. The views point into strings that live until the loop has
        // finished.
        for (const auto& args : std::vector<std::vector<std::string_view>>{
                 {"config", "user.name", name},
                 {"config", "user.email", email},
                 {"config", "core.autocrlf", "false"},
                 {"config", "core.precomposeUnicode", "true"},
                 {"config", "--local", "filter.lfs.clean", "git-lfs clean -- %f"},
                 {"config", "--local", "filter.lfs.smudge", "git-lfs smudge --skip -- %f"},
                 {"config", "--local", "filter.lfs.process", "git-lfs filter-process --skip"},
                 {"config", "--local", "filter.lfs.required", "true"},
                 {"remote", "add", "origin", remote_url}}) {
            std::vector<std::string> command = git_args(old, {});
            command.insert(command.end(), args.begin(), args.end());
            ASSERT_TRUE(counted.success(command));
        }
        counting.starts();
        EXPECT_EQ(listed_config(ours), listed_config(old));
        // When Git wrote part of "ours", the lines may stand in another order or form, so those
        // cases are held to the sorted listing alone.
        if (c.starts == 0) {  // all in the one write, where Git's commands put each line
            EXPECT_EQ(read_file(ours / ".git" / "config"), read_file(old / ".git" / "config"));
        }
        EXPECT_TRUE(validate_local_git_config(ours, remote_url, web_base));
        struct stat st {};
        ASSERT_EQ(::stat((ours / ".git" / "config").c_str(), &st), 0);
        // The mask keeps the permission and special bits and drops the file type, so a replacement
        // file created with default permissions would be noticed.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_FALSE(fs::exists(ours / ".git" / "config.lock"));
    }
}

// The write takes Git's lock as Git does: held by another writer, the file stays as it was and
// the other writer's lock stays; Git's own command, tried then, is refused as well.
TEST(NewWorktreeConfiguration, AHeldLockLeavesTheFileAndTheLockAsTheyWere) {
    TempDir scratch;
    const CountedGit counting(scratch.path());
    const GitRunner counted = counting.runner();
    sh_ok("git init -q --initial-branch=main wt", scratch.path());
    const fs::path git = scratch / "wt" / ".git";
    // Git takes its lock by creating config.lock, and the creation fails if the file exists. An
    // ordinary file by that name therefore stands in for another writer.
    write_file(git / "config.lock", "another writer\n");
    // The snapshot includes config.lock, so the comparison after the call covers both the
    // configuration and the foreign lock.
    const auto before = testing::files_below(git);
    auto configured = configure_new_worktree(counted, scratch / "wt", "octo",
                                             "users.noreply.github.com", remote_url);
    EXPECT_FALSE(configured);
    EXPECT_EQ(testing::files_below(git), before);
    EXPECT_EQ(counting.starts(), 1u);  // "git config user.name", refused by the held lock
}

// A setting left to Git's command that fails stops the configuration there, as one command per
// setting did: what comes after it, the origin remote included, is not written ahead of it.
TEST(NewWorktreeConfiguration, ASettingGitFailsToWriteStopsTheLaterOnes) {
    TempDir scratch;
    const fs::path git = scratch / "git";
    // A wrapper around the real Git: it exits with 1 when its arguments contain "core.autocrlf
    // false" and passes other calls on unchanged.
    write_file(git,
               "#!/bin/sh\ncase \"$*\" in *\"core.autocrlf false\"*) exit 1;; esac\n"
               "exec /usr/bin/git \"$@\"\n");
    fs::permissions(git, fs::perms::owner_all);
    const GitRunner failing =
        GitRunner::create(nullptr, ProgramLocation{testing::shim_folder(), git});
    // The value already there is what sends this setting to Git's command, as in the table above.
    // Without it the setting would go into the file directly and the wrapper would never be asked.
    sh_ok("git init -q --initial-branch=main wt && git -C wt config core.autocrlf true",
          scratch.path());
    EXPECT_FALSE(configure_new_worktree(failing, scratch / "wt", "octo", "users.noreply.github.com",
                                        remote_url));
    // Reads through the ordinary Git, not the wrapper. A key that is not set prints nothing, which
    // is why the settings after the failure are compared with an empty string.
    const auto config = [&](const std::string& key) {
        return testing::sh("git config --get-all " + key, scratch / "wt").out;
    };
    EXPECT_EQ(config("user.email"), "octo@users.noreply.github.com\n");
    EXPECT_EQ(config("core.autocrlf"), "true\n");
    for (const char* later :
         {"core.precomposeunicode", "filter.lfs.required", "remote.origin.url"}) {
        EXPECT_EQ(config(later), "") << later;
    }
}

// An existing origin remote, in any form, is left to "git remote add", which refuses it as
// before; the settings are still written in the one write.
TEST(NewWorktreeConfiguration, AnExistingOriginIsLeftToGit) {
    TempDir scratch;
    const CountedGit counting(scratch.path());
    const GitRunner counted = counting.runner();
    // A fetch key without a url is enough for an origin to exist, which shows that the section
    // itself is looked for and not just its url.
    sh_ok("git init -q --initial-branch=main wt && git -C wt config remote.origin.fetch x",
          scratch.path());
    EXPECT_FALSE(configure_new_worktree(counted, scratch / "wt", "octo", "users.noreply.github.com",
                                        remote_url));
    // The single start is the refused "git remote add"; the eight settings cost none.
    EXPECT_EQ(counting.starts(), 1u);
    EXPECT_EQ(testing::sh("git config user.email", scratch / "wt").out,
              "octo@users.noreply.github.com\n");
    EXPECT_EQ(testing::sh("git config --get-all remote.origin.url", scratch / "wt").out, "");
}

// The origin's url is read from the configuration file when the file leaves no doubt about
// what "git remote get-url origin" answers, and Git is asked otherwise; either way the answer,
// and with it the worktree check's verdict, is Git's.
TEST_F(FreshWorktree, OriginUrlIsReadFromThePlainFileAndElseAskedOfGit) {
    const std::string fetch = "\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
    const std::string other = web_base + "octo/other";
    struct Case {
        std::string name;
        std::string origin;  // the text that takes the origin section's place
        std::size_t starts;
    };
    // The counts follow from whether the text can be read in one way: spacing and the case of the
    // section name leave no doubt, while a second url, quotes, comments or a tab do. In the last
    // row insteadOf turns the written url into the github.com one, so the file's own text would be
    // the wrong answer.
    const std::vector<Case> cases = {
        {"one plain url", "[remote \"origin\"]\n\turl = " + remote_url + "\n" + fetch, 0},
        {"another url", "[remote \"origin\"]\n\turl = " + other + "\n" + fetch, 0},
        {"no blanks around the sign", "[remote \"origin\"]\n\turl=" + remote_url + "\n", 0},
        {"section name in capitals", "[Remote \"origin\"]\n\turl = " + remote_url + "\n", 0},
        {"ORIGIN beside origin",
         "[remote \"ORIGIN\"]\n\turl = " + other + "\n[remote \"origin\"]\n\turl = " + remote_url +
             "\n",
         0},
        {"only ORIGIN", "[remote \"ORIGIN\"]\n\turl = " + remote_url + "\n", 1},
        {"two urls",
         "[remote \"origin\"]\n\turl = " + remote_url + "\n\turl = " + other + "\n" + fetch, 1},
        {"quoted value", "[remote \"origin\"]\n\turl = \"" + remote_url + "\"\n", 1},
        {"comment after the value", "[remote \"origin\"]\n\turl = " + remote_url + " # a mirror\n",
         1},
        {"tab inside the value", "[remote \"origin\"]\n\turl = " + web_base + "octo/\trepo\n", 1},
        {"empty value", "[remote \"origin\"]\n\turl =\n", 1},
        {"dotted header", "[remote.origin]\n\turl = " + remote_url + "\n", 1},
        // Lines and settings Git refuses, or reads with a meaning of its own.
        {"a key that begins with a digit",
         "[remote \"origin\"]\n\turl = " + remote_url + "\n\t1st = x\n", 1},
        {"a key that begins with a dash",
         "[remote \"origin\"]\n\turl = " + remote_url + "\n\t-x = y\n", 1},
        {"another repository format",
         "[core]\n\trepositoryformatversion = 2\n[remote \"origin\"]\n\turl = " + remote_url + "\n",
         1},
        {"an extension",
         "[extensions]\n\tnoop = true\n[remote \"origin\"]\n\turl = " + remote_url + "\n", 1},
        {"url rewritten",
         "[url \"" + web_base +
             "\"]\n\tinsteadOf = https://example.com/\n[remote "
             "\"origin\"]\n\turl = https://example.com/octo/repo\n",
         1},
    };
    const std::string config = read_file(git() / "config");
    // The section runs from its header to the next "[" or the end of the file. Its own lines
    // contain no bracket, so the rest of the configuration is kept as it was.
    const auto section = config.find("[remote \"origin\"]");
    ASSERT_NE(section, std::string::npos);
    const auto next = config.find('[', section + 1);
    const CountedGit counting(scratch_.path());
    const GitRunner counted = counting.runner();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(git() / "config", config.substr(0, section) + c.origin +
                                         (next == std::string::npos ? "" : config.substr(next)));
        // Asked through the shell, so it does not count towards the starts expected below.
        auto git_answer = testing::sh("git remote get-url origin", wt_);
        auto answer = origin_url(counted, wt_);
        EXPECT_EQ(counting.starts(), c.starts);
        // Settles first whether there is an answer at all. Where Git fails, as it does for an
        // unknown repository format, the function has to fail too.
        ASSERT_EQ(answer.has_value(), git_answer.code == 0);
        if (answer) {
            EXPECT_EQ(trim_ascii(*answer), trim_ascii(git_answer.out));
        }
        // Rebuilds the verdict in the order the check has to follow: the form of the configuration
        // first, then Git's failure to answer, then a different url. With another order, a text
        // that is wrong in two ways would be expected to give the wrong kind.
        std::optional<K> verdict;
        if (!validate_local_git_config(wt_, remote_url, web_base)) {
            verdict = K::WorkspaceStateUnsafe;
        } else if (git_answer.code != 0) {
            verdict = K::GitTransportFailed;
        } else if (trim_ascii(git_answer.out) != remote_url) {
            verdict = K::RemoteOriginMismatch;
        }
        EXPECT_EQ(check(), verdict);
    }
}

// The check of the index reads a plain index file itself; Git lists only an index that the file
// cannot vouch for (here a split one, whose entries live in a second file).
TEST_F(FreshWorktree, PlainIndexIsReadWithoutStartingGit) {
    const CountedGit git(scratch_.path());
    const GitRunner counted = git.runner();
    auto entries = validate_repository_operation_state(counted, wt_);
    ASSERT_TRUE(entries) << kind_name(entries.error().kind());
    // The value returned is the number of index entries, here the one committed file a.txt.
    EXPECT_EQ(*entries, 1u);
    EXPECT_EQ(git.starts(), 0u);

    // Moves the entries into a shared index file, so .git/index no longer lists them itself. The
    // result has to stay 1, now at the cost of one Git command.
    sh_ok("git update-index --split-index", wt_);
    entries = validate_repository_operation_state(counted, wt_);
    ASSERT_TRUE(entries) << kind_name(entries.error().kind());
    EXPECT_EQ(*entries, 1u);
    EXPECT_EQ(git.starts(), 1u);
}

TEST_F(FreshWorktree, MarkerIsNeverOverwritten) {
    std::string before = read_file(git() / "kestravon-dev-owner");
    auto again = write_owner_marker_at(git(), "octo/other");
    // The existing marker names another repository than the one asked for; the call has to fail
    // without touching it, which the text and the mode below confirm.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), K::WorkspaceStateUnsafe);
    EXPECT_EQ(read_file(git() / "kestravon-dev-owner"), before);
    struct stat st {};
    ASSERT_EQ(::stat((git() / "kestravon-dev-owner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FreshWorktree, InstallRefusesAWorktreeThatHasGitAlready) {
    auto prepared = scratch_ / "prepared";
    sh_ok("git init -q -b main " + quoted(prepared));
    auto result = install_prepared_git(prepared, wt_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), K::WorkspaceStateUnsafe);
    // A refused installation leaves both sides as they were: the prepared repository can still be
    // used, and the worktree still passes its check.
    EXPECT_TRUE(fs::is_directory(prepared / ".git"));
    EXPECT_TRUE(validate_initialized_worktree(*runner_, wt_, identity()));
}

TEST(InstallPreparedGit, MovesTheWholeRepositoryInOneStep) {
    TempDir scratch;
    auto prepared = scratch / "prepared";
    sh_ok("git init -q -b main " + quoted(prepared));
    // The target folder exists but has no .git. That is the state the installation accepts, in
    // contrast to the test above.
    fs::create_directories(scratch / "wt");
    // The steps have an order: the marker is written first, then the metadata is synced, then the
    // folder is moved. Syncing before the marker exists is refused.
    ASSERT_TRUE(sync_prepared_git_metadata(prepared / ".git").error() ==
                DevelopmentSyncError(K::WorkspaceStateUnsafe));  // no marker yet
    ASSERT_TRUE(write_owner_marker_at(prepared / ".git", full_name));
    ASSERT_TRUE(sync_prepared_git_metadata(prepared / ".git"));
    ASSERT_TRUE(install_prepared_git(prepared, scratch / "wt"));
    EXPECT_FALSE(fs::exists(prepared / ".git"));
    EXPECT_TRUE(fs::is_regular_file(scratch / "wt" / ".git" / "kestravon-dev-owner"));
}

TEST(HeadStorage, AcceptedForms) {
    struct Case {
        std::string text;
        bool valid;
    };
    // A branch name may have 128 characters but not 129, and a detached id needs 40 hexadecimal
    // digits of either case. No part of a name may start or end with a dot, and exactly one line
    // feed closes the text.
    const Case cases[] = {
        {"ref: refs/heads/main\n", true},
        {"ref: refs/heads/feature/x-1_2.3\n", true},
        {"ref: refs/heads/" + std::string(128, 'a') + "\n", true},
        {"ref: refs/heads/" + std::string(129, 'a') + "\n", false},
        {std::string(40, 'A') + "\n", true},
        {std::string(39, 'a') + "\n", false},
        {"ref: refs/heads/main\n\n", false},
        {"ref: refs/heads/.hidden\n", false},
        {"ref: refs/heads/a./b\n", false},
        {"ref: refs/heads/a b\n", false},
        {"ref: refs/heads/\n", false},
        {"ref: refs/tags/v1\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_head_storage(c.text), c.valid) << c.text;
    }
}

TEST(LfsEndpointHeader, OnlyForAPlainFullName) {
    EXPECT_EQ(lfs_endpoint_header("https://github.com/o/r", web_base),
              "[lfs \"https://github.com/o/r.git/info/lfs\"]");
    // A suffix already present is not doubled, so both spellings of the remote lead to the same
    // header.
    EXPECT_EQ(lfs_endpoint_header("https://github.com/o/r.git", web_base),
              "[lfs \"https://github.com/o/r.git/info/lfs\"]");
    // An extra path part, a query, an empty name and another host each give no header, so no
    // endpoint is made up from a url that is not exactly owner and repository.
    EXPECT_FALSE(lfs_endpoint_header("https://github.com/o/r/x", web_base));
    EXPECT_FALSE(lfs_endpoint_header("https://github.com/o/r?x", web_base));
    EXPECT_FALSE(lfs_endpoint_header("https://github.com/", web_base));
    EXPECT_FALSE(lfs_endpoint_header("https://example.com/o/r", web_base));
}

TEST(MetadataIfPresent, AbsentOnlyWhenNotFound) {
    TempDir scratch;
    auto missing = metadata_if_present(scratch / "missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    write_file(scratch / "closed" / "f", "x");
    // The temporary folder is opened for passing through, so that the refusal comes from "closed"
    // and not from a folder above it.
    fs::permissions(scratch.path(), fs::perms(0755));
    fs::permissions(scratch / "closed", fs::perms::none);
    // Root ignores permission bits, so the lookup has to run as another user. The result comes
    // back as a status, 0 for the expected error; "not found" here would wrongly treat a file that
    // cannot be seen as absent.
    int status = testing::run_unprivileged([&] {
        auto r = metadata_if_present(scratch / "closed" / "f");
        return !r && r.error().kind() == K::WorkspaceStateUnsafe ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(RefQueries, OptionalRefAndMainBranch) {
    TempDir scratch;
    // Counts its starts: the branch of a new repository has no commit, which its files say.
    const CountedGit counting(scratch.path());
    auto runner = counting.runner();
    sh_ok("git init -q -b main wt", scratch.path());
    auto wt = scratch / "wt";
    // HEAD names main, but no commit exists, so the call succeeds with an empty value. That is
    // different from an error.
    auto absent = optional_ref(runner, wt, "HEAD");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    EXPECT_EQ(counting.starts(), 0u);
    // The branch's name is what is checked, so main passes even before its first commit.
    EXPECT_TRUE(ensure_main_branch(runner, wt));
    write_file(wt / "f", "x");
    sh_ok("git add f && git commit -qm c && git checkout -q -b dev", wt);
    auto head = optional_ref(runner, wt, "HEAD");
    ASSERT_TRUE(head && head->has_value());
    EXPECT_TRUE(is_object_id(**head));
    auto not_main = ensure_main_branch(runner, wt);
    ASSERT_FALSE(not_main);
    EXPECT_EQ(not_main.error().kind(), K::MainBranchMissing);
}

// What the run reads from the Git folder itself must be what Git answers, in every form the
// files may take; forms it does not read (packed, upper-case, symbolic, odd spacing) are left
// to Git, so the answer is the same either way.
TEST(RefQueries, ReferencesReadFromTheFilesAnswerAsGitDoes) {
    TempDir scratch;
    auto runner = GitRunner::create(nullptr, ProgramLocation{scratch / "none", "/usr/bin/git"});
    sh_ok("git init -q -b main wt", scratch.path());
    auto wt = scratch / "wt";
    write_file(wt / "f", "x");
    sh_ok("git add f && git commit -qm c", wt);
    // Keeps the 40 hexadecimal digits and drops the line feed that follows them in Git's output.
    const std::string id = testing::sh("git rev-parse HEAD", wt).out.substr(0, 40);
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    const auto git = wt / ".git";
    struct Case {
        const char* what;
        std::string head;                  // written to HEAD
        std::optional<std::string> loose;  // written to refs/heads/main, or removed
        bool packed;                       // refs/heads/main also in packed-refs
    };
    // No expected results are listed, because Git supplies them in the loop. In "other branch",
    // for instance, HEAD points to the missing dev and has no value, while refs/heads/main still
    // resolves.
    const Case cases[] = {
        {"loose branch", "ref: refs/heads/main\n", id + "\n", false},
        {"packed branch", "ref: refs/heads/main\n", std::nullopt, true},
        {"unborn branch", "ref: refs/heads/main\n", std::nullopt, false},
        {"upper-case loose id", "ref: refs/heads/main\n", upper + "\n", false},
        {"loose id without a line feed", "ref: refs/heads/main\n", id, false},
        {"other branch", "ref: refs/heads/dev\n", id + "\n", false},
        {"no space after ref:", "ref:refs/heads/main\n", id + "\n", false},
        {"detached", id + "\n", id + "\n", false},
        {"detached upper-case", upper + "\n", id + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both places are cleared first. A loose file outranks a packed entry, so one left by the
        // previous case would hide what this case sets up.
        std::filesystem::remove(git / "packed-refs");
        std::filesystem::remove(git / "refs/heads/main");
        if (c.packed) {
            write_file(git / "packed-refs", "# pack-refs with: peeled fully-peeled sorted \n" + id +
                                                " refs/heads/main\n");
        }
        if (c.loose) {
            write_file(git / "refs/heads/main", *c.loose);
        }
        write_file(git / "HEAD", c.head);
        auto git_head = testing::sh("git rev-parse --verify HEAD", wt);
        auto ours = optional_ref(runner, wt, "HEAD");
        ASSERT_TRUE(ours);
        if (git_head.code == 0) {
            // value_or keeps a missing value from being dereferenced: it turns into a plain
            // mismatch against Git's output. The line feed is added because Git prints one.
            EXPECT_EQ(ours->value_or("none") + "\n", git_head.out);
        } else {
            EXPECT_FALSE(ours->has_value());
        }
        auto git_main = testing::sh("git rev-parse --verify refs/heads/main", wt);
        auto ours_main = optional_ref(runner, wt, "refs/heads/main");
        ASSERT_TRUE(ours_main);
        EXPECT_EQ(ours_main->has_value(), git_main.code == 0);
        if (git_main.code == 0) {
            EXPECT_EQ(ours_main->value_or("none") + "\n", git_main.out);
        }
        // symbolic-ref fails for a detached HEAD, so such a HEAD must be refused even when its
        // commit is the one main points to.
        auto git_branch = testing::sh("git symbolic-ref --quiet --short HEAD", wt);
        EXPECT_EQ(ensure_main_branch(runner, wt).has_value(),
                  git_branch.code == 0 && git_branch.out == "main\n");
    }
}

// A reference found in no file is answered as absent only when Git would find none under any
// name it tries for it either.
TEST(RefQueries, AbsentReferencesAnswerAsGitDoes) {
    TempDir scratch;
    auto runner = GitRunner::create(nullptr, ProgramLocation{scratch / "none", "/usr/bin/git"});
    sh_ok("git init -q -b main wt", scratch.path());
    auto wt = scratch / "wt";
    write_file(wt / "f", "x");
    sh_ok("git add f && git commit -qm c", wt);
    const std::string id = testing::sh("git rev-parse HEAD", wt).out.substr(0, 40);
    const auto git = wt / ".git";
    const std::string name = "refs/kestravon/dev/pending";
    const std::string header = "# pack-refs with: peeled fully-peeled sorted \n";
    struct Case {
        const char* what;
        std::optional<std::string> packed;  // the packed list, or none
        std::optional<std::string> alias;   // a loose file under another name Git tries
    };
    // Git tries a name as given and then under prefixes such as refs/ and refs/heads/. So
    // refs/heads/refs/kestravon/dev/pending answers for the short name too, and finding nothing at
    // the exact path does not prove absence.
    const Case cases[] = {
        {"nowhere", std::nullopt, std::nullopt},
        {"packed list without it", header + id + " refs/heads/main\n", std::nullopt},
        {"packed", header + id + " " + name + "\n", std::nullopt},
        {"packed under another name", header + id + " refs/heads/" + name + "\n", std::nullopt},
        {"loose under another name", std::nullopt, "refs/heads/" + name},
        {"loose under refs/refs", std::nullopt, "refs/" + name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what an earlier case may have left under each place used here, so that "nowhere"
        // style lookups stay meaningful if the cases are reordered.
        std::filesystem::remove(git / "packed-refs");
        std::filesystem::remove_all(git / "refs" / "refs");
        std::filesystem::remove_all(git / "refs" / "heads" / "refs");
        if (c.packed) {
            write_file(git / "packed-refs", *c.packed);
        }
        if (c.alias) {
            // The alias lies several folders deep, none of which Git has made, so the parents are
            // created before the file.
            std::filesystem::create_directories((git / *c.alias).parent_path());
            write_file(git / *c.alias, id + "\n");
        }
        auto by_git = testing::sh("git rev-parse --verify --quiet " + name, wt);
        auto ours = optional_ref(runner, wt, name);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->has_value(), by_git.code == 0);
        if (by_git.code == 0) {
            EXPECT_EQ(ours->value_or("none") + "\n", by_git.out);
        }
    }
}

// The one status that counts the local changes refuses exactly what the listing of ignored
// files names, and counts what the status without ignored files counts.
TEST(LocalChanges, OneStatusAnswersAsTheListingAndTheCountDo) {
    struct Case {
        const char* what;
        const char* script;  // run in a worktree with a.txt and b.txt committed
    };
    // The exclusions go into .git/info/exclude, which is not part of the worktree, so they add no
    // untracked file to the count. The last case shows that a rule alone is no reason to refuse:
    // an ignored file has to exist.
    const Case cases[] = {
        {"clean", "true"},
        {"modified and untracked", "echo more >> a.txt && echo new > c.txt"},
        {"staged rename", "git mv b.txt d.txt"},
        {"rename and untracked in a folder", "git mv a.txt e.txt && mkdir n && echo x > n/y"},
        {"ignored by info/exclude",
         "printf 'cache.tmp\\n' > .git/info/exclude && echo x > cache.tmp"},
        {"ignored folder", "printf 'out/\\n' > .git/info/exclude && mkdir out && echo x > out/z"},
        {"exclusion that matches nothing", "printf '*.bak\\n' > .git/info/exclude"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        auto runner = GitRunner::create(nullptr, ProgramLocation{scratch / "none", "/usr/bin/git"});
        sh_ok("git init -q -b main wt", scratch.path());
        auto wt = scratch / "wt";
        write_file(wt / "a.txt", "a\n");
        write_file(wt / "b.txt", "b\n");
        sh_ok("git add . && git -c user.name=t -c user.email=t@t commit -qm c", wt);
        sh_ok(c.script, wt);
        RunContext run{runner, wt, "version https://git-lfs.github.com/spec/v1"};
        // The two separate calls serve as the reference: this one decides whether ignored files
        // cause a refusal, and the next one counts the changes without regard to them.
        auto listed = ensure_no_ignored_files(run);
        auto counted = local_change_count_refusing_nothing(run);
        ASSERT_TRUE(counted);
        auto ours = local_change_count_refusing_ignored(run);
        // If the listing passes, the combined call must give the same count. If it refuses, the
        // combined call must refuse with the same error kind and return no count.
        if (listed) {
            ASSERT_TRUE(ours);
            EXPECT_EQ(*ours, *counted);
        } else {
            ASSERT_FALSE(ours);
            EXPECT_EQ(ours.error().kind(), listed.error().kind());
        }
    }
}

}  // namespace
}  // namespace kestravon::dev_sync
