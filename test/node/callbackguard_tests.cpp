// The guard between other threads' callbacks and an object the owner may
// delete: after Clear returns no callback is inside and none gets in.
#include <qt/callbackguard.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Target {
    int visits{0};
    bool dead{false};
};

TEST(CallbackGuardTest, NoVisitRunsAfterClearReturns)
{
    for (int round{0}; round < 50; ++round) {
        auto target{std::make_unique<Target>()};
        auto guard{std::make_shared<CallbackGuard<Target>>(target.get())};
        std::atomic<int> started{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int t{0}; t < 8; ++t) {
            threads.emplace_back([guard, &started, &refused] {
                ++started;
                for (int i{0}; i < 2000; ++i) {
                    // A visit after the owner's teardown would read freed
                    // memory; the flag makes it a plain failure first.
                    if (!guard->Visit([](Target& t) {
                            EXPECT_FALSE(t.dead);
                            ++t.visits;
                        })) {
                        ++refused;
                    }
                }
            });
        }
        while (started < 8) std::this_thread::yield();
        guard->Clear();
        // Unlocked writes: a data race for ThreadSanitizer if a visit could
        // still run.
        target->dead = true;
        const int seen{target->visits};
        target.reset();
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(seen + refused, 8 * 2000);
    }
}

TEST(CallbackGuardTest, VisitsReachTheTargetUntilCleared)
{
    Target target;
    CallbackGuard<Target> guard{&target};
    EXPECT_TRUE(guard.Visit([](Target& t) { ++t.visits; }));
    EXPECT_EQ(target.visits, 1);
    guard.Clear();
    EXPECT_FALSE(guard.Visit([](Target& t) { ++t.visits; }));
    guard.Clear();
    EXPECT_EQ(target.visits, 1);
}

} // namespace
