// What a test reads back from a repository on fakehub: plain Git run in its bare repository,
// so that what the code under test pushed is seen as any other clone would see it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "kestravon/testing/fakehub.h"
#include "kestravon/testing/shell.h"

namespace kestravon::testing {

// `git <arguments>` in the bare repository of `full_name`.
inline ShellResult hub_git(const FakeHub& hub, const std::string& full_name,
                           const std::string& arguments) {
    return sh("git --git-dir=" + kestravon::testing::quoted(hub.bare(full_name)) + " " + arguments);
}

// The commit "main" names, or empty while it names none.
inline std::string hub_main(const FakeHub& hub, const std::string& full_name) {
    auto r = hub_git(hub, full_name, "rev-parse main");
    return r.code == 0 ? r.out.substr(0, 40) : std::string();
}

// The file at `path` on "main"; a code other than 0 when main has none.
inline ShellResult hub_file(const FakeHub& hub, const std::string& full_name,
                            const std::string& path) {
    return hub_git(hub, full_name, "show " + kestravon::testing::quoted("main:" + path));
}

// Every file on "main", by path.
inline std::map<std::string, std::string> hub_files(const FakeHub& hub,
                                                    const std::string& full_name) {
    std::map<std::string, std::string> out;
    const std::string names = hub_git(hub, full_name, "ls-tree -r --name-only main").out;
    std::size_t start = 0;
    while (start < names.size()) {
        const std::size_t end = names.find('\n', start);
        const std::string path = names.substr(start, end - start);
        out[path] = hub_file(hub, full_name, path).out;
        start = end == std::string::npos ? names.size() : end + 1;
    }
    return out;
}

}  // namespace kestravon::testing
