// The refusals the stand-in makes of a push, as a plain git client meets them: GitHub's texts on
// "remote:" lines, the ref rejected by the host, and fetches that go on. Each is off again once
// its marker is taken away.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::testing {
namespace {

// Gives each test its own hub in a scratch folder, with one repository and a clone whose main has
// already been pushed once, so a later push updates an existing branch. A test switches a refusal
// on, commits in the clone, pushes and searches git's error text. It also compares the hub's main
// before and after, since a refused push must leave the ref where it was.
class FakeHubRefusals : public ::testing::Test {
  protected:
    static inline const std::string token = "ghs_refusalsToken0123456789";
    static inline const std::string full_name = "octo/refused";

    void SetUp() override {
        hub_.emplace(scratch_ / "hub", token);
        hub_->create_repository(full_name);
        // The branch is named explicitly because the pushes and remote_main() rely on main,
        // whatever default git is configured with.
        sh_ok("git init -q -b main " + quoted(clone_) + " && git -C " + quoted(clone_) +
              " remote add origin " + hub_->authenticated_url(full_name));
        commit("notes.md", "first\n");
        sh_ok("git push -q origin main 2>&1", clone_);
    }
    void commit(const std::string& name, const std::string& text) {
        write_file(clone_ / name, text);
        // The identity is passed on the command line, so no configured git user is needed. Git
        // refuses an empty commit, so each call must really change the file.
        sh_ok("git add -A && git -c user.name=o -c user.email=o@example.com commit -qm edit",
              clone_);
    }
    // Stderr is not merged into stdout here, because the tests look for git's "remote:" lines in
    // err.
    ShellResult push() { return sh("git push origin main", clone_); }
    // Reads the ref straight from the bare repository on disk, so the answer does not depend on
    // what the client was told.
    std::string remote_main() const {
        return sh("git --git-dir=" + quoted(hub_->bare(full_name)) + " rev-parse main").out;
    }

    // Order matters: clone_ is initialised from scratch_, and hub_, declared last, is destroyed
    // before the folder it was given.
    TempDir scratch_;
    std::filesystem::path clone_ = scratch_ / "clone";
    std::optional<FakeHub> hub_;
};

TEST_F(FakeHubRefusals, AProtectedMainRefusesEveryPushWithGH006) {
    hub_->protect_main(full_name, true);
    const std::string before = remote_main();
    commit("notes.md", "second\n");
    ShellResult refused = push();
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.err.find("remote: error: GH006: Protected branch update failed for "
                               "refs/heads/main."),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("! [remote rejected] main -> main (pre-receive hook declined)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(remote_main(), before);

    hub_->protect_main(full_name, false);
    // The refused commit is still in the clone, so pushing again is enough. An exit code of 0
    // could also mean nothing to push, hence the check that main moved.
    EXPECT_EQ(push().code, 0);
    EXPECT_NE(remote_main(), before);
}

TEST_F(FakeHubRefusals, PushProtectionRefusesACommitThatAddsAToken) {
    hub_->protect_from_secrets(full_name, true);
    const std::string secret = "ghp_" + std::string(36, 'A');
    // Has the ghp_ prefix but only five characters after it, against 36 in the secret, and must
    // pass.
    commit("plain.md", "nothing secret here, only ghp_short\n");
    ASSERT_EQ(push().code, 0);

    const std::string before = remote_main();
    // The token sits on the second line, which the expected "config.md:2" names.
    commit("config.md", "line one\ntoken " + secret + "\n");
    ShellResult refused = push();
    EXPECT_NE(refused.code, 0);
    for (const char* text : {"remote: error: GH013: Repository rule violations found for "
                             "refs/heads/main.",
                             "remote:     - Push cannot contain secrets", "path: config.md:2",
                             "! [remote rejected] main -> main (pre-receive hook declined)"}) {
        EXPECT_NE(refused.err.find(text), std::string::npos) << text << "\n" << refused.err;
    }
    EXPECT_EQ(refused.err.find(secret), std::string::npos) << "the secret is never echoed";
    EXPECT_EQ(remote_main(), before);

    // Taken out again in a later commit, it still travels in the history and is refused.
    commit("config.md", "line one\n");
    // The refused commit never reached the hub, so this push carries both it and the removal.
    EXPECT_NE(push().code, 0);
    EXPECT_EQ(remote_main(), before);
}

TEST_F(FakeHubRefusals, AnArchivedRepositoryRefusesPushesAndServesFetches) {
    hub_->archive(full_name, true);
    const std::string before = remote_main();
    commit("notes.md", "second\n");
    ShellResult refused = push();
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.err.find("remote: This repository was archived so it is read-only."),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("The requested URL returned error: 403"), std::string::npos)
        << refused.err;
    EXPECT_EQ(remote_main(), before);
    // Must run before the archive is lifted to show that reads go on.
    EXPECT_EQ(sh("git fetch -q origin 2>&1", clone_).code, 0);

    hub_->archive(full_name, false);
    EXPECT_EQ(push().code, 0);
}

// A repository that went away, or out of the token's reach, answers Git "Repository not
// found." while the same token still answers for its user.
TEST_F(FakeHubRefusals, AMissingRepositoryForGitWhileTheTokenStillWorks) {
    hub_->write_account(
        {{"user", {{"login", "octo"}, {"avatar_url", "https://a/1"}}}, {"access_tokens", {token}}});
    hub_->revoke_access(full_name);
    ShellResult missing = sh("git fetch origin", clone_);
    EXPECT_NE(missing.code, 0);
    EXPECT_NE(missing.err.find("Repository not found."), std::string::npos) << missing.err;
    // urlopen raises on an HTTP error status, which leaves stdout empty and the traceback in err.
    ShellResult user =
        sh("python3 -c 'import sys, urllib.request as u; print(u.urlopen(u.Request(sys.argv[1], "
           "headers={\"Authorization\": \"Bearer \" + sys.argv[2]})).status)' " +
           hub_->base() + "user " + token);
    EXPECT_EQ(user.out, "200\n") << user.err;
}

}  // namespace
}  // namespace kestravon::testing
