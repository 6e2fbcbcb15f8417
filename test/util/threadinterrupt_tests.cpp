#include <util/signalinterrupt.h>
#include <util/threadinterrupt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(ThreadInterruptTests, InterruptWakesSleeperAndResetRearms)
{
    CThreadInterrupt interrupt;
    EXPECT_FALSE(interrupt.interrupted());

    // Without the wake-up this sleep would last five minutes.
    auto sleeper{std::async(std::launch::async, [&] { return interrupt.sleep_for(300s); })};
    interrupt();
    EXPECT_FALSE(sleeper.get());
    EXPECT_TRUE(interrupt.interrupted());
    EXPECT_TRUE(static_cast<bool>(interrupt));

    // Interrupted: every sleep returns false at once, however long.
    EXPECT_FALSE(interrupt.sleep_for(300s));
    EXPECT_FALSE(interrupt.sleep_for(CThreadInterrupt::Clock::duration::max()));
    EXPECT_FALSE(interrupt.sleep_for(0s));
    EXPECT_FALSE(interrupt.sleep_for(-5s));

    interrupt.reset();
    EXPECT_FALSE(interrupt.interrupted());
    EXPECT_TRUE(interrupt.sleep_for(1ns));
    EXPECT_TRUE(interrupt.sleep_for(0s));
    EXPECT_TRUE(interrupt.sleep_for(CThreadInterrupt::Clock::duration::min()));

    // The longest duration must not overflow into a past deadline.
    auto forever{std::async(std::launch::async, [&] { return interrupt.sleep_for(CThreadInterrupt::Clock::duration::max()); })};
    EXPECT_EQ(forever.wait_for(0s), std::future_status::timeout);
    interrupt();
    EXPECT_FALSE(forever.get());
}

TEST(ThreadInterruptTests, OperatorBoolGoesThroughInterrupted)
{
    struct AlwaysInterrupted : CThreadInterrupt {
        bool interrupted() const override { return true; }
    };
    const AlwaysInterrupted derived;
    const CThreadInterrupt& base{derived};
    EXPECT_TRUE(static_cast<bool>(base));
}

TEST(SignalInterruptTests, WaitResetAndRaiseAgain)
{
    util::SignalInterrupt signal;
    EXPECT_FALSE(signal);
    EXPECT_TRUE(signal());
    EXPECT_TRUE(signal()); // raising twice is harmless
    EXPECT_TRUE(signal);
    // Raised before: wait returns at once, and again, as it does not clear.
    EXPECT_TRUE(signal.wait());
    EXPECT_TRUE(signal.wait());

    EXPECT_TRUE(signal.reset());
    EXPECT_FALSE(signal);
    EXPECT_TRUE(signal.reset()); // resetting a clear signal is harmless

    // After the reset a waiter blocks until the next raise.
    auto waiter{std::async(std::launch::async, [&] { return signal.wait(); })};
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(signal());
    EXPECT_TRUE(waiter.get());
}

TEST(SignalInterruptTests, WaiterSurvivesAWithdrawnRaise)
{
    // A raise that reset() withdrew leaves no stale wake-up behind that would
    // let the next wait return unraised.
    util::SignalInterrupt signal;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(signal());
        EXPECT_TRUE(signal.reset());
    }
    std::atomic<bool> returned{false};
    std::thread waiter{[&] {
        EXPECT_TRUE(signal.wait());
        EXPECT_TRUE(signal) << "wait() returned before the raise";
        returned = true;
    }};
    EXPECT_FALSE(returned);
    EXPECT_TRUE(signal());
    waiter.join();
    EXPECT_TRUE(returned);
}

util::SignalInterrupt* g_signal{nullptr};
extern "C" void RaiseFromHandler(int)
{
    (void)(*g_signal)();
}

TEST(SignalInterruptTests, RaisedFromSigintHandlerWakesWaiter)
{
    util::SignalInterrupt signal;
    g_signal = &signal;
    struct sigaction sa{};
    sa.sa_handler = RaiseFromHandler;
    sigemptyset(&sa.sa_mask);
    struct sigaction old{};
    ASSERT_EQ(sigaction(SIGINT, &sa, &old), 0);

    auto waiter{std::async(std::launch::async, [&] { return signal.wait(); })};
    // raise() runs the handler on this thread; the waiter sits in poll().
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(signal);

    ASSERT_EQ(sigaction(SIGINT, &old, nullptr), 0);
    g_signal = nullptr;
}

} // namespace
