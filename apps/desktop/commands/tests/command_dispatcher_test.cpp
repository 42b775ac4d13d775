#include "kestravon/commands/command_dispatcher.h"

#include <gtest/gtest.h>

namespace kestravon::commands {
namespace {

TEST(CommandTable, ElevenOnTheMainThreadAndThirtyOneTasks) {
    std::size_t main = 0;
    for (const CommandEntry& entry : command_table()) {
        main += entry.thread == CommandThread::Main ? 1 : 0;
    }
    EXPECT_EQ(command_table().size(), 42U);
    EXPECT_EQ(main, 11U);
}

}  // namespace
}  // namespace kestravon::commands
