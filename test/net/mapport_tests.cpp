// The "mapport" thread's start and stop, and the renewal delay. With no
// default gateway known, a run ends at once and the thread sits in its
// five-minute pause, which an interrupt must end.
#include <mapport.h>

#include <chainparams.h>
#include <random.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <chrono>

TEST(MapPort, StartInterruptStopAndStartAgain)
{
    SelectParams(ChainType::REGTEST); // the thread reads the listening port
    // Stopping without a thread does nothing.
    StartMapPort(false);
    InterruptMapPort();
    StopMapPort();
    for (int round = 0; round < 2; ++round) {
        StartMapPort(true);
        StartMapPort(true); // still one thread: a second would trip the interrupt assertion
        InterruptMapPort();
        StopMapPort(); // joins: the pause ended on the interrupt
    }
    StartMapPort(true);
    StartMapPort(false);
    StartMapPort(true);
    InterruptMapPort();
    StopMapPort();
}

TEST(MapPort, RenewalDelay)
{
    FastRandomContext rng{/*fDeterministic=*/true};
    using std::chrono::milliseconds;
    // The shortest granted lifetime of a pass decides: 3600 s and 1800 s give 1800.
    for (int i = 0; i < 1000; ++i) {
        const auto d{PortMapRenewalDelay(std::min<uint32_t>(3600, 1800), rng)};
        EXPECT_GE(d, milliseconds{900'000});
        EXPECT_LT(d, milliseconds{1'125'000});
    }
    for (int i = 0; i < 1000; ++i) {
        const auto d{PortMapRenewalDelay(2400, rng)};
        EXPECT_GE(d, milliseconds{1'200'000});
        EXPECT_LT(d, milliseconds{1'500'000});
    }
    // Integer halves and five eighths: 31 s gives [15 s, 19 s).
    for (int i = 0; i < 200; ++i) {
        const auto d{PortMapRenewalDelay(31, rng)};
        EXPECT_GE(d, milliseconds{15'000});
        EXPECT_LT(d, milliseconds{19'000});
    }
}
