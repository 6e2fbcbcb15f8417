/*
 * Checks the guards that let one scan at a time run on each of two global slots, one for block
 * filters and one for the coins view. A guard takes its slot with reserve() and gives it back in
 * its destructor, and a second guard uses a refused reserve() to learn that a scan is running.
 * Stopping a scan goes through a separate global flag that the scanning thread polls. Typed tests
 * run the shared rules against both guards through a small trait, and plain tests cover progress
 * values and action names.
 */
#include <rpc/protocol.h>
#include <rpc/scan_reservers.h>
#include <util/check.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Maps a guard type to its global flags. The general template has no definition, so a guard type
// added to the list without a specialization fails to compile.
template <typename Reserver>
struct Slot;
template <>
struct Slot<BlockFiltersScanReserver> {
    static std::atomic<bool>& running() { return g_filter_scan_running; }
    static std::atomic<bool>& abort() { return g_filter_scan_abort_requested; }
};
template <>
struct Slot<CoinsViewScanReserver> {
    static std::atomic<bool>& running() { return g_scan_running; }
    static std::atomic<bool>& abort() { return g_scan_abort_requested; }
};

// Empty because the state under test is global; typed tests need a fixture template to hang on.
template <typename Reserver>
class ScanReserverTest : public ::testing::Test
{
};
using Reservers = ::testing::Types<BlockFiltersScanReserver, CoinsViewScanReserver>;
TYPED_TEST_SUITE(ScanReserverTest, Reservers);

TYPED_TEST(ScanReserverTest, OneHolderAndTheSlotComesBackOnEveryExit)
{
    using S = Slot<TypeParam>;
    {
        TypeParam status;
        EXPECT_TRUE(status.reserve()); // a probe of a free slot holds it for its moment
        TypeParam start;
        EXPECT_FALSE(start.reserve());
        // Reserving twice through the same guard is a programming error and throws, whereas a slot
        // held by another guard merely returns false.
        EXPECT_THROW(status.reserve(), NonFatalCheckError);
    }
    EXPECT_FALSE(S::running());
    {
        // A guard that was refused gives nothing back.
        TypeParam holder;
        ASSERT_TRUE(holder.reserve());
        {
            // If the destructor of a refused guard cleared the flag, a further scan could start
            // beside the holder's.
            TypeParam refused;
            EXPECT_FALSE(refused.reserve());
        }
        EXPECT_TRUE(S::running());
    }
    try {
        // The exception leaves the scope by stack unwinding, which runs the guard's destructor
        // just as a normal exit does.
        TypeParam holder;
        ASSERT_TRUE(holder.reserve());
        throw std::runtime_error("scan failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(S::running());
    TypeParam again;
    EXPECT_TRUE(again.reserve());
}

TYPED_TEST(ScanReserverTest, AbortAfterReservationStopsTheScan)
{
    using S = Slot<TypeParam>;
    S::abort() = true; // left over from an earlier scan: must not stop the next one
    std::atomic<bool> reserved{false};
    std::atomic<bool> aborted{false};
    std::thread scan([&] {
        TypeParam guard;
        ASSERT_TRUE(guard.reserve());
        // reserve() has cleared the stale request set above.
        EXPECT_FALSE(S::abort());
        // Set after the check above. The main thread requests the abort once it sees this flag, so
        // the two cannot race.
        reserved = true;
        while (!S::abort()) std::this_thread::yield();
        aborted = true;
    });
    while (!reserved) std::this_thread::yield();
    {
        // The "abort" action: a fresh guard finds the slot held.
        TypeParam guard;
        EXPECT_FALSE(guard.reserve());
        // The request is written without holding the slot, since the scan that holds it is the one
        // that has to see it.
        S::abort() = true;
    }
    // The guard lives inside the thread, so the slot is known to be free only after the join.
    scan.join();
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(S::running());
}

TEST(ScanReservers, TheTwoSlotsAreIndependentAndTheCoinsSlotResetsProgress)
{
    BlockFiltersScanReserver filters;
    ASSERT_TRUE(filters.reserve());
    {
        CoinsViewScanReserver coins;
        ASSERT_TRUE(coins.reserve());
        g_scan_progress = 42;
        g_filter_scan_progress = 17;
        g_filter_scan_height = 5;
    }
    // No new reservation has happened yet, so it is the release of the coins guard that set 42
    // back to 0.
    EXPECT_EQ(g_scan_progress, 0);
    CoinsViewScanReserver coins;
    EXPECT_TRUE(coins.reserve());
    // The filter slot's progress stays for a later "status".
    {
        // A guard that did not reserve leaves the values alone when destroyed, while the outer
        // guard still holds the slot.
        BlockFiltersScanReserver f;
        (void)f;
    }
    EXPECT_EQ(g_filter_scan_progress, 17);
    EXPECT_EQ(g_filter_scan_height, 5);
}

TEST(ScanReservers, ActionsAreComparedExactly)
{
    for (const std::string ok : {"start", "status", "abort"}) EXPECT_NO_THROW(CheckScanAction(ok)) << ok;
    // Covers other case, a trailing space and a mere prefix. The error must quote the text exactly
    // as given, trailing space included.
    for (const std::string bad : {"Status", "start ", "", "ABORT", "stat"}) {
        try {
            CheckScanAction(bad);
            ADD_FAILURE() << bad;
        } catch (const UniValue& e) {
            EXPECT_EQ(e.find_value("code").get_int<int>(), RPC_ERR_PARAMETER);
            EXPECT_EQ(e.find_value("message").get_str(), "Invalid action '" + bad + "'");
        }
    }
    try {
        ThrowScanInProgress();
    } catch (const UniValue& e) {
        EXPECT_EQ(e.find_value("code").get_int<int>(), -8);
        EXPECT_EQ(e.find_value("message").get_str(), "Scan already in progress, use action \"abort\" or \"status\"");
    }
}

} // namespace
