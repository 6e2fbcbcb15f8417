/*
 * Checks the pool that keeps transactions of disconnected blocks: its order, memory accounting,
 * byte limit and assertions, plus the texts of the mempool removal reasons. MakeBlock builds the
 * input, AddTransactionsFromBlock queues it and returns what was evicted, and removeForBlock, take
 * or clear drains the pool again. A pool has to be empty when it is destroyed, so the tests drain
 * theirs before the scope ends. Expected vectors compare shared pointers, not contents, so they
 * must reuse the very refs that were added.
 */
#include <kernel/disconnected_transactions.h>

#include <core_memusage.h>
#include <kernel/mempool_removal_reason.h>
#include <memusage.h>

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <vector>

namespace {

// OP_1 is a one-byte opcode, so the script is exactly n bytes long, though its capacity may be
// larger because it grows push by push.
CScript FilledScript(size_t n)
{
    CScript s;
    for (size_t i = 0; i < n; ++i) s << OP_1;
    return s;
}

// A block of n distinct transactions; `tag` keeps blocks apart.
std::vector<CTransactionRef> MakeBlock(int tag, int n, size_t script_bytes = 10)
{
    std::vector<CTransactionRef> vtx;
    for (int i = 0; i < n; ++i) {
        CMutableTransaction mtx;
        // The outpoint index alone makes a transaction unique: tag 2 with i 1 spends index 2001.
        // More than 1000 transactions in a block would run into the next tag's range.
        mtx.vin.emplace_back(COutPoint(Txid{}, static_cast<uint32_t>(tag * 1000 + i)));
        mtx.vout.emplace_back(1, FilledScript(script_bytes));
        vtx.push_back(std::make_shared<const CTransaction>(std::move(mtx)));
    }
    return vtx;
}

std::vector<CTransactionRef> AsVector(const std::list<CTransactionRef>& l) { return {l.begin(), l.end()}; }

// Sums the transactions alone, without the pool's own containers, so the usage a pool reports has
// to lie above this figure.
size_t Usage(const std::vector<CTransactionRef>& txs)
{
    size_t sum = 0;
    for (const auto& tx : txs) sum += RecursiveDynamicUsage(tx);
    return sum;
}

TEST(DisconnectedBlockTransactions, QueuesTipFirstEachBlockLastFirst)
{
    DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
    const auto tip = MakeBlock(1, 3);
    const auto below = MakeBlock(2, 2);
    EXPECT_TRUE(pool.AddTransactionsFromBlock(tip).empty());
    EXPECT_TRUE(pool.AddTransactionsFromBlock(below).empty());
    EXPECT_EQ(pool.size(), 5u);
    EXPECT_GT(pool.DynamicMemoryUsage(), Usage(tip) + Usage(below));

    // A block connected again takes its transactions out; unknown ones and
    // an empty pool change nothing.
    const size_t before = pool.DynamicMemoryUsage();
    pool.removeForBlock(MakeBlock(9, 4));
    EXPECT_EQ(pool.DynamicMemoryUsage(), before);
    pool.removeForBlock({tip[1]});
    EXPECT_EQ(pool.size(), 4u);

    // The two adds queued tip[2], tip[1], tip[0], below[1], below[0], and tip[1] has been taken
    // out since.
    const std::vector<CTransactionRef> want{tip[2], tip[0], below[1], below[0]};
    EXPECT_EQ(AsVector(pool.take()), want);
    EXPECT_EQ(pool.size(), 0u);
    // Nothing of the taken transactions is still counted.
    const size_t empty = pool.DynamicMemoryUsage();
    EXPECT_LT(empty, Usage(tip));
    EXPECT_TRUE(pool.AddTransactionsFromBlock(tip).empty());
    EXPECT_GT(pool.DynamicMemoryUsage(), empty + Usage(tip));
    // Drains through removeForBlock instead of take, so this path has to give the memory back as
    // well.
    pool.removeForBlock(tip);
    // Only the map's bucket array may have grown.
    EXPECT_LT(pool.DynamicMemoryUsage(), empty + RecursiveDynamicUsage(tip[0]));
    EXPECT_EQ(pool.size(), 0u);
    pool.clear();
}

TEST(DisconnectedBlockTransactions, EvictsOldestFirstToStayWithinTheLimit)
{
    const auto first = MakeBlock(1, 4, 200);
    const auto second = MakeBlock(2, 4, 200);
    // Measure a pool holding just the second block with no limit pressure.
    DisconnectedBlockTransactions probe{MAX_DISCONNECTED_TX_POOL_BYTES};
    (void)probe.AddTransactionsFromBlock(second);
    const size_t one_block = probe.DynamicMemoryUsage();
    probe.clear();

    // The spare 100 bytes are less than one more transaction, whose 200-byte script is a heap
    // allocation of its own. Eviction therefore cannot stop while any of the first block remains:
    // four transactions plus one are already over the limit.
    DisconnectedBlockTransactions pool{one_block + 100};
    EXPECT_TRUE(pool.AddTransactionsFromBlock(first).empty());
    const auto evicted = pool.AddTransactionsFromBlock(second);
    // The first block disconnected goes first, its last transaction first.
    const std::vector<CTransactionRef> want{first[3], first[2], first[1], first[0]};
    EXPECT_EQ(evicted, want);
    EXPECT_EQ(pool.size(), 4u);
    EXPECT_LE(pool.DynamicMemoryUsage(), one_block + 100);
    EXPECT_EQ(AsVector(pool.take()), (std::vector<CTransactionRef>{second[3], second[2], second[1], second[0]}));

    // A limit below one transaction evicts everything.
    DisconnectedBlockTransactions tiny{1};
    // The block being added is itself evicted here, in the same order as before, so the same
    // expected vector serves again.
    const auto all = tiny.AddTransactionsFromBlock(first);
    EXPECT_EQ(all, want);
    EXPECT_EQ(tiny.size(), 0u);
}

TEST(DisconnectedBlockTransactions, TransactionUsageCountsItsHeapParts)
{
    // Scripts of up to 28 bytes are inline; longer ones and witness items
    // are allocations of their own.
    CMutableTransaction mtx;
    mtx.vin.resize(2);
    mtx.vin[0].scriptSig = FilledScript(40);
    mtx.vin[1].scriptWitness.stack = {std::vector<unsigned char>(72), std::vector<unsigned char>(33)};
    // Twenty bytes stay inline, so the sum below has no term for this script.
    mtx.vout.emplace_back(1, FilledScript(20));
    const auto tx = std::make_shared<const CTransaction>(std::move(mtx));
    // Capacities are used because allocations follow them and not the sizes. They are read from
    // tx, as mtx has been moved from. The object and the shared pointer's counter are separate
    // terms, each passed through MallocUsage on its own.
    const size_t want = memusage::MallocUsage(sizeof(CTransaction)) + memusage::MallocUsage(sizeof(SharedCounterModel)) +
                        memusage::MallocUsage(tx->vin.capacity() * sizeof(CTxIn)) +
                        memusage::MallocUsage(tx->vout.capacity() * sizeof(CTxOut)) +
                        memusage::MallocUsage(tx->vin[0].scriptSig.capacity()) +
                        memusage::MallocUsage(2 * sizeof(std::vector<unsigned char>)) +
                        memusage::MallocUsage(tx->vin[1].scriptWitness.stack[0].capacity()) +
                        memusage::MallocUsage(tx->vin[1].scriptWitness.stack[1].capacity());
    EXPECT_EQ(RecursiveDynamicUsage(tx), want);
}

TEST(DisconnectedBlockTransactionsDeathTest, InvariantBreaksStopTheProgram)
{
    const auto block = MakeBlock(1, 2);
    // The statement runs in a child process, and the pattern is matched against what that process
    // writes to stderr. The second add brings transactions that are already in the pool, which
    // breaks the rule that an add never meets a duplicate.
    EXPECT_DEATH(
        {
            DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
            (void)pool.AddTransactionsFromBlock(block);
            (void)pool.AddTransactionsFromBlock(block);
        },
        "inserted");
    // Destroyed while still holding transactions.
    EXPECT_DEATH(
        {
            DisconnectedBlockTransactions pool{MAX_DISCONNECTED_TX_POOL_BYTES};
            (void)pool.AddTransactionsFromBlock(block);
        },
        "queuedTx.empty");
}

TEST(MemPoolRemovalReason, Texts)
{
    const std::pair<MemPoolRemovalReason, const char*> cases[] = {
        {MemPoolRemovalReason::EXPIRY, "expiry"},     {MemPoolRemovalReason::SIZELIMIT, "sizelimit"},
        {MemPoolRemovalReason::REORG, "reorg"},       {MemPoolRemovalReason::BLOCK, "block"},
        {MemPoolRemovalReason::CONFLICT, "conflict"}, {MemPoolRemovalReason::REPLACED, "replaced"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The row number must equal the enumerator's value, for instance 2 for REORG, so
        // reordering the enum fails here even while the texts still match.
        EXPECT_EQ(static_cast<size_t>(cases[i].first), i);
        EXPECT_EQ(RemovalReasonToString(cases[i].first), cases[i].second);
    }
}

} // namespace
