/*
 * Races eight threads over copies of one Answer and checks that a single value reaches the sink.
 */
#include "kestravon/bridge/answer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kestravon::bridge {
namespace {

TEST(BridgeAnswer, OnlyTheFirstAnswerIsDeliveredWhicheverThreadGivesIt) {
    std::vector<BridgeAnswer> delivered;
    std::mutex lock;
    const Answer answer([&](BridgeAnswer value) {
        const std::lock_guard guard(lock);
        delivered.push_back(std::move(value));
    });
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([answer, i] { answer(nlohmann::json(i)); });
    }
    // Destroying the jthreads joins them, so the late answer is surely not the first and delivered
    // can be read without the lock.
    threads.clear();
    EXPECT_FALSE(answer(nlohmann::json("late")));
    EXPECT_TRUE(answer.answered());
    EXPECT_EQ(delivered.size(), 1U);
}

}  // namespace
}  // namespace kestravon::bridge
