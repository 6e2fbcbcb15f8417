// The start-up split of the -dbcache budget.
#include <common/args.h>
#include <common/system.h>
#include <node/interface_ui.h>
#include <util/translation.h>
#include <node/caches.h>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Pins down how a budget given in MiB becomes a byte count and how those bytes are shared out.
// Each test fills local ArgsManager objects through ForceSetArg and hands them to a node function:
// first the conversion to bytes, then the division among index and kernel caches, last the warning
// about physical memory. The division is checked field by field and again as a sum, so bytes can
// be neither lost nor counted twice.
constexpr size_t MiB{1 << 20};

TEST(CacheSizesTest, DbCacheOptionClampsAndSaturates)
{
    // Values under 4 MiB, negatives included, rise to 4 MiB. The long numbers straddle the 64-bit
    // limit: 17592186044415 is 2^44 - 1, and times 2^20 it gives 2^64 - 2^20, which still fits.
    // One more would reach 2^64, so the result stays at the maximum instead of wrapping to 0.
    const std::vector<std::pair<std::string, size_t>> cases{
        {"0", 4 * MiB},
        {"-5", 4 * MiB},
        {"3", 4 * MiB},
        {"4", 4 * MiB},
        {"5", 5 * MiB},
        {"450", 450 * MiB},
        {"17592186044415", size_t{17592186044415} * MiB},
        {"17592186044416", std::numeric_limits<size_t>::max()},
        {"9223372036854775807", std::numeric_limits<size_t>::max()},
    };
    for (const auto& [value, bytes] : cases) {
        ArgsManager args;
        args.ForceSetArg("-dbcache", value);
        EXPECT_EQ(node::GetDbCacheBytes(args), bytes) << value;
    }
    ArgsManager unset;
    EXPECT_EQ(node::GetDbCacheBytes(unset), node::GetDefaultDbCacheBytes());
    const size_t def = node::GetDefaultDbCacheBytes();
    EXPECT_TRUE(def == 450 * MiB || def == 1024 * MiB);
}

struct SplitCase {
    std::vector<std::pair<std::string, std::string>> args;
    size_t n_filter_indexes;
    // Filled by position: tx_index, filter_index, txospender_index, then block_tree_db, coins_db,
    // coins. filter_index is the share of a single filter index.
    node::CacheSizes want;
};

TEST(CacheSizesTest, BudgetSplitInOrder)
{
    const size_t total = 450 * MiB;
    const size_t tx = total / 8; // 56.25 MiB
    // Taken from what the transaction index left: 450 - 56.25 = 393.75 MiB, an eighth of which is
    // about 49.22 MiB. Three filter indexes divide such an eighth, about 16.41 MiB each.
    const size_t spender = (total - tx) / 8;
    const size_t filters_each = (total - tx) / 8 / 3;
    // With 4 MiB (4096 KiB) the block tree gets an eighth, 512 KiB; the coins database gets half
    // of the remaining 3584, 1792 KiB; coins takes the rest. At 450 MiB the first two stop at 2
    // and 8 MiB.
    const std::vector<SplitCase> cases{
        {{{"-dbcache", "450"}}, 0, {{0, 0, 0}, {2 * MiB, 8 * MiB, 440 * MiB}}},
        {{{"-dbcache", "450"}, {"-txindex", "1"}}, 0, {{tx, 0, 0}, {2 * MiB, 8 * MiB, total - tx - 10 * MiB}}},
        {{{"-dbcache", "450"}, {"-txindex", "1"}, {"-txospenderindex", "1"}}, 0,
         {{tx, 0, spender}, {2 * MiB, 8 * MiB, total - tx - spender - 10 * MiB}}},
        {{{"-dbcache", "450"}, {"-txindex", "1"}}, 3,
         {{tx, filters_each, 0}, {2 * MiB, 8 * MiB, total - tx - 3 * filters_each - 10 * MiB}}},
        // Small budgets: each share is its fraction of what is left.
        {{{"-dbcache", "4"}}, 0, {{0, 0, 0}, {512 * 1024, 1792 * 1024, 1792 * 1024}}},
        // Index caches stop at 1 GiB.
        {{{"-dbcache", "65536"}, {"-txindex", "1"}}, 1, {{1024 * MiB, 1024 * MiB, 0}, {2 * MiB, 8 * MiB, (65536 - 2048 - 10) * MiB}}},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        for (const auto& [k, v] : c.args) args.ForceSetArg(k, v);
        const node::CacheSizes got = node::CalculateCacheSizes(args, c.n_filter_indexes);
        SCOPED_TRACE(c.args.size() * 10 + c.n_filter_indexes);
        EXPECT_EQ(got.index.tx_index, c.want.index.tx_index);
        EXPECT_EQ(got.index.filter_index, c.want.index.filter_index);
        EXPECT_EQ(got.index.txospender_index, c.want.index.txospender_index);
        EXPECT_EQ(got.kernel.block_tree_db, c.want.kernel.block_tree_db);
        EXPECT_EQ(got.kernel.coins_db, c.want.kernel.coins_db);
        EXPECT_EQ(got.kernel.coins, c.want.kernel.coins);
        const uint64_t sum = got.index.tx_index + got.index.txospender_index + got.index.filter_index * c.n_filter_indexes +
                             got.kernel.block_tree_db + got.kernel.coins_db + got.kernel.coins;
        EXPECT_EQ(sum, node::GetDbCacheBytes(args));
    }
}

TEST(CacheSizesTest, WarnsWhenDbCacheExceedsMemory)
{
    const auto ram = GetTotalRAM();
    if (!ram) GTEST_SKIP() << "physical memory unknown";
    std::vector<std::string> warnings;
    auto conn = g_ui_interface.ThreadSafeMessageBox_connect([&](const bilingual_str& msg, unsigned int) {
        warnings.push_back(msg.original);
        return false;
    });
    ArgsManager small;
    small.ForceSetArg("-dbcache", "4");
    node::WarnIfDbCacheTooLarge(small);
    EXPECT_TRUE(warnings.empty());
    ArgsManager huge;
    huge.ForceSetArg("-dbcache", std::to_string(*ram >> 20));
    node::WarnIfDbCacheTooLarge(huge);
    // Must come before the ASSERT, which returns on failure: the global interface would otherwise
    // keep a slot that refers to the dead warnings vector.
    conn.disconnect();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], tinyformat::format("A %zu MiB dbcache may be too large for a system memory of only %zu MiB.",
                                              size_t(*ram >> 20), size_t(*ram >> 20)));
}

} // namespace
