// Children of this test crash on purpose in folders of their own, with core files allowed;
// their cores are looked through for the token they held.
#include "kestravon/support/core_dumps.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kestravon/testing/core_files.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::support {
namespace {

namespace fs = std::filesystem;

enum class Guard { None, Forbidden };
enum class Crasher { Itself, ProgramItStarts };

// Forks a child in `folder` that holds `secret`, forbids core dumps when told to, and then
// either crashes itself or starts a shell that reads the secret on its standard input (as Git
// reads the token) and crashes. The signal that ended the child.
int crash(const fs::path& folder, const std::string& secret, Guard guard, Crasher crasher) {
    int input[2];
    if (::pipe(input) != 0) {
        return -1;
    }
    const std::string where = folder.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (::chdir(where.c_str()) != 0) {
            ::_exit(100);
        }
        if (guard == Guard::Forbidden && !forbid_core_dumps()) {
            ::_exit(101);
        }
        if (crasher == Crasher::ProgramItStarts) {
            ::dup2(input[0], 0);
            ::close(input[0]);
            ::close(input[1]);
            ::execl("/bin/sh", "sh", "-c", "read token; kill -SEGV $$",
                    static_cast<char*>(nullptr));
            ::_exit(102);
        }
        volatile char held[64] = {};
        for (std::size_t i = 0; i < secret.size() && i < sizeof held; ++i) {
            held[i] = secret[i];
        }
        ::raise(SIGQUIT);
        ::_exit(103);
    }
    ::close(input[0]);
    const std::string line = secret + "\n";
    if (pid > 0 && crasher == Crasher::ProgramItStarts) {
        (void)!::write(input[1], line.data(), line.size());
    }
    ::close(input[1]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status)) {
        return -1;
    }
    return WTERMSIG(status);
}

TEST(CoreDumps, AProcessThatForbidsThemLeavesNoCoreNorDoesAProgramItStarts) {
    if (auto why = kestravon::testing::core_files_unavailable()) {
        GTEST_SKIP() << *why;
    }
    kestravon::testing::TempDir dir;
    const kestravon::testing::CoreFilesAllowed allowed;
    const std::string secret = "gho_coresentinel0123456789";
    struct Case {
        const char* name;
        Guard guard;
        Crasher crasher;
        int signal;
    };
    const Case cases[] = {
        {"itself", Guard::None, Crasher::Itself, SIGQUIT},
        {"program", Guard::None, Crasher::ProgramItStarts, SIGSEGV},
        {"itself-guarded", Guard::Forbidden, Crasher::Itself, SIGQUIT},
        {"program-guarded", Guard::Forbidden, Crasher::ProgramItStarts, SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / c.name;
        fs::create_directories(folder);
        ASSERT_EQ(crash(folder, secret, c.guard, c.crasher), c.signal);
        const auto cores = kestravon::testing::cores_in(folder, secret);
        if (c.guard == Guard::None) {
            // Without the guard the crash writes a core with the secret in it: the setup works.
            if (cores.all.empty()) {
                GTEST_SKIP() << "no core file was written for an unguarded crash";
            }
            EXPECT_FALSE(cores.holding_secret.empty());
        } else {
            EXPECT_TRUE(cores.all.empty());
        }
    }
}

// Only the soft limit is lowered: a program the process starts may raise its own again up to
// the hard limit the process found (as the user's editor or file manager, started through the
// opener, may), while one that does not (Git and the helpers it hands the token to) keeps zero.
TEST(CoreDumps, TheGuardMarksTheProcessAndLowersOnlyTheSoftLimit) {
    kestravon::testing::TempDir dir;
    struct Case {
        const char* name;
        std::string script;
        std::string reported;
    };
    const Case cases[] = {
        {"a program raises its soft limit",
         R"sh({ ulimit -S -c; ulimit -S -c "$(ulimit -H -c)" && echo raised; } >"$OUT")sh",
         "0\nraised\n"},
        {"git hands the token to a credential helper",
         R"(printf 'protocol=https\nhost=github.invalid\nusername=x-access-token\n)"
         R"(password=gho_coresentinel0123456789\n\n' |)"
         R"( git -c credential.helper='!f() { cat >/dev/null; ulimit -S -c >"$OUT"; }; f')"
         R"( credential approve)",
         "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / (std::string(c.name) + ".out");
        const std::string out_entry = "OUT=" + out.string();
        const std::string home_entry = "HOME=" + dir.path().string();
        const char* const environment[] = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
                                           home_entry.c_str(), out_entry.c_str(), nullptr};
        rlimit found{};
        ASSERT_EQ(::getrlimit(RLIMIT_CORE, &found), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            if (!forbid_core_dumps()) {
                ::_exit(101);
            }
            rlimit now{};
            if (::prctl(PR_GET_DUMPABLE) != 0 || ::getrlimit(RLIMIT_CORE, &now) != 0 ||
                now.rlim_cur != 0 || now.rlim_max != found.rlim_max) {
                ::_exit(102);
            }
            ::execle("/bin/sh", "sh", "-c", c.script.c_str(), static_cast<char*>(nullptr),
                     environment);
            ::_exit(103);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(kestravon::testing::read_file(out), c.reported);
    }
}

}  // namespace
}  // namespace kestravon::support
