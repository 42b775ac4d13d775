/*
 * Checks which files may_run_as_program takes for programs. A table of cases gives each file its
 * name, content and mode in a temporary folder and compares the answer; a second test covers a
 * missing file and a folder.
 */
#include "kestravon/platform/launch_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kestravon/testing/shell.h"
#include "kestravon/testing/temp_dir.h"

namespace kestravon::platform {
namespace {

struct Case {
    std::string name;
    std::string content;
    mode_t mode;
    bool runs;
};

TEST(LaunchCheck, ProgramsAreToldApartFromDocumentsByBitsNameAndContent) {
    testing::TempDir dir;
    // "\x7f" stands apart because the E of "ELF" would be read as another hex digit. The zeros
    // bring the length to 4 + 3 + 57 = 64 bytes.
    std::string elf = std::string("\x7f") + "ELF\x02\x01\x01" + std::string(57, '\0');
    // In the true cases one sign is enough: mode 0614 has just the group's execute bit, and run.sh
    // has only its name.
    const std::vector<Case> cases = {
        {"notes.md", "# Notes\n\nplain text\n", 0644, false},
        {"report.txt", "quarterly figures\n", 0644, false},
        {"table.csv", "a,b\n1,2\n", 0644, false},
        {"page.html", "<html><body>hi</body></html>\n", 0644, false},
        {"picture.png", "\x89PNG\r\n\x1a\n", 0644, false},
        {"tool.md", "# any text\n", 0755, true},
        {"group-exec.txt", "text\n", 0614, true},
        {"run.sh", "echo hi\n", 0644, true},
        {"script", "#!/bin/sh\necho hi\n", 0644, true},
        {"hidden.pdf", "#!/usr/bin/env python3\nprint(1)\n", 0644, true},
        {"launcher.desktop", "[Desktop Entry]\nType=Application\nExec=xterm\n", 0644, true},
        {"LAUNCHER.DESKTOP", "anything\n", 0644, true},
        {"binary.pdf", elf, 0644, true},
        {"setup.exe", "MZ\x90", 0644, true},
        {"tool.py", "print(1)\n", 0644, true},
    };
    for (const Case& c : cases) {
        const auto path = dir.path() / c.name;
        testing::write_file(path, c.content);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        EXPECT_EQ(may_run_as_program(path), c.runs) << c.name;
    }
}

TEST(LaunchCheck, WhatCannotBeReadCountsAsAProgram) {
    testing::TempDir dir;
    EXPECT_TRUE(may_run_as_program(dir.path() / "missing.md"));
    EXPECT_TRUE(may_run_as_program(dir.path()));
}

}  // namespace
}  // namespace kestravon::platform
