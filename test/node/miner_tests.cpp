// Block assembly and the mining waits over a real regtest chain and mempool.
#include "mining_fixture.h"

#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <interfaces/chain.h>
#include <node/miner.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

namespace {

using miningtest::MiningSetup;
using node::BlockAssembler;

// gtest builds a new fixture object for each TEST_F, so what one test leaves in its pool or chain
// does not reach the next. The m_last_block_* values read below are static members of
// BlockAssembler and describe the latest assembly, so each check on them must come before another
// Assemble call.
class BlockAssemblerTest : public ::testing::Test, public MiningSetup
{
protected:
    BlockAssemblerTest() : MiningSetup(110) {}

    // Enters tx without the acceptance checks (as a non-final or invalid
    // transaction could not otherwise reach the pool).
    void Stage(const CTransactionRef& tx, CAmount fee, int64_t sigops = 0)
    {
        // cs_main comes before the pool mutex, the node's usual lock order; taking them the other
        // way round risks a deadlock with code that holds cs_main and waits for the pool.
        LOCK(cs_main);
        LOCK(pool->m_pool_mutex);
        auto changeset{pool->OpenChangeSet()};
        // Fee and sigop cost are stored as given, not worked out from tx. That lets a filler whose
        // input does not exist carry a fee of 1'000'000. Nothing reaches the pool until Commit.
        changeset->StageNewEntry(tx, fee, GetTime(), Height(), pool->GetSequenceNumber(), false, sigops, LockPoints{});
        changeset->Commit();
    }
    // The transaction must be in the pool, as the lookup result is dereferenced unchecked. The
    // lock ends on return, so the reference is good only while the entry stays in the pool.
    const CTxMemPoolEntry& Entry(const CTransactionRef& tx)
    {
        LOCK(pool->m_pool_mutex);
        return *pool->GetEntry(tx->GetHash());
    }
    static bool Holds(const node::CBlockTemplate& t, const CTransactionRef& tx)
    {
        for (const auto& in_block : t.block.vtx) {
            if (in_block->GetHash() == tx->GetHash()) return true;
        }
        return false;
    }
    // A made-up transaction of about vbytes virtual bytes.
    static CTransactionRef Filler(uint32_t n, size_t vbytes)
    {
        CMutableTransaction tx;
        // The output index n gives each filler its own input, and so its own txid, which keeps
        // many of them from conflicting in one pool.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(*uint256::FromHex(std::string(63, '0') + "1")), n});
        // Parentheses matter here: they make vbytes copies of OP_1, where braces would make a list
        // of two bytes. The other fields add about sixty bytes, so 1100 gives 1162 vbytes, or a
        // weight of 4648 with no witness.
        const std::vector<unsigned char> script(vbytes, OP_1);
        tx.vout.emplace_back(1000, CScript(script.begin(), script.end()));
        return std::make_shared<const CTransaction>(std::move(tx));
    }
};

TEST_F(BlockAssemblerTest, CoinbaseOnlyTemplate)
{
    // A paying transaction waits in the pool, so a template without it shows that use_mempool =
    // false was obeyed and not that there was nothing to take.
    ASSERT_EQ(Submit(PayFrom(1, 5000)).m_result_type, MempoolAcceptResult::ResultType::VALID);
    struct Case {
        std::string name;
        bool use_mempool;
        bool dummy_extranonce;
    };
    for (const Case& c : {Case{"no mempool", false, false}, Case{"dummy extranonce", false, true}}) {
        auto options{AssemblerOptions()};
        options.use_mempool = c.use_mempool;
        options.include_dummy_extranonce = c.dummy_extranonce;
        const auto t{Assemble(options)};
        const int height{Height() + 1};
        ASSERT_EQ(t->block.vtx.size(), 1u) << c.name;
        EXPECT_TRUE(t->tx_fees.empty());
        EXPECT_TRUE(t->tx_sigops_costs.empty());
        EXPECT_TRUE(t->package_feerates.empty());
        EXPECT_EQ(BlockAssembler::m_last_block_tx_count, 0);
        // With no transactions taken, the weight is just the default reserve of 8000, which is
        // counted before selection starts.
        EXPECT_EQ(BlockAssembler::m_last_block_weight, 8000);
        const CTransaction& cb{*t->block.vtx[0]};
        const CAmount subsidy{GetBlockSubsidy(height, chainman->GetConsensus())};
        EXPECT_EQ(cb.vout[0].nValue, subsidy);
        EXPECT_EQ(cb.vout[0].scriptPubKey, CScript() << OP_1);
        CScript prefix{CScript().PushInt64(height)};
        if (c.dummy_extranonce) prefix << OP_0;
        EXPECT_EQ(cb.vin[0].scriptSig, prefix) << c.name;
        const node::CoinbaseTx& desc{t->coinbase_tx};
        EXPECT_EQ(desc.version, 2u);
        EXPECT_EQ(desc.sequence, 0xFFFFFFFEu);
        EXPECT_EQ(desc.script_sig_prefix, prefix);
        EXPECT_EQ(desc.value_remaining, subsidy);
        // A lock time of height - 1 is first met at height itself, so this coinbase cannot go into
        // an earlier block. The lock holds only because the sequence is below 0xFFFFFFFF.
        EXPECT_EQ(desc.lock_time, static_cast<uint32_t>(height - 1));
        ASSERT_TRUE(desc.witness.has_value());
        EXPECT_EQ(*desc.witness, uint256{});
        ASSERT_EQ(desc.required_outputs.size(), 1u);
        EXPECT_EQ(desc.required_outputs[0], cb.vout.back());
        EXPECT_EQ(t->block.hashPrevBlock, Tip()->GetBlockHash());
        // Root and nonce stay zero in a template, since the root depends on the final coinbase.
        // AddMerkleRootAndCoinbase, tested further down, fills in both.
        EXPECT_EQ(t->block.hashMerkleRoot, uint256{});
        EXPECT_EQ(t->block.nNonce, 0u);
    }
}

TEST_F(BlockAssemblerTest, TakesChunksInMiningOrderWithRealFees)
{
    const auto cheap{PayFrom(1, 1000)};
    const auto parent{PayFrom(2, 500)};
    // The child lifts its parent: together they form one chunk paying 20500, which would outbid
    // the 1000 of cheap if cheap were not prioritised.
    const auto child{Pay(Out(parent, 0), 20000)};
    for (const auto& tx : {cheap, parent, child}) {
        ASSERT_EQ(Submit(tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
    }
    // A prioritisation reorders, but the fees stay the real ones.
    pool->PrioritiseTransaction(cheap->GetHash(), 1'000'000);
    const auto t{Assemble()};
    ASSERT_EQ(t->block.vtx.size(), 4u);
    EXPECT_EQ(t->block.vtx[1]->GetHash(), cheap->GetHash());
    EXPECT_EQ(t->block.vtx[2]->GetHash(), parent->GetHash());
    EXPECT_EQ(t->block.vtx[3]->GetHash(), child->GetHash());
    // The fees follow the order of vtx with the coinbase left out, so entry i belongs to vtx[i +
    // 1].
    EXPECT_EQ(t->tx_fees, (std::vector<CAmount>{1000, 500, 20000}));
    // One rate for each chunk, not for each transaction: three transactions give two entries.
    // These rates use the modified fee, hence 1000 + 1'000'000 for the first, while tx_fees keeps
    // the real 1000.
    ASSERT_EQ(t->package_feerates.size(), 2u);
    EXPECT_EQ(t->package_feerates[0].first, 1'001'000);
    // Weight becomes virtual size by rounding up: 561 gives (561 + 3) / 4 = 141, where plain
    // division would give 140.
    EXPECT_EQ(t->package_feerates[0].second, (Entry(cheap).GetAdjustedWeight() + 3) / 4);
    EXPECT_EQ(t->package_feerates[1].first, 20500);
    const CAmount subsidy{GetBlockSubsidy(Height() + 1, chainman->GetConsensus())};
    // The coinbase may claim only fees that are really paid: 1000 + 500 + 20000 = 21500. Counting
    // the prioritised million would make the block pay out too much.
    EXPECT_EQ(t->coinbase_tx.value_remaining, subsidy + 21500);
    EXPECT_EQ(BlockAssembler::m_last_block_tx_count, 3);
    int64_t weight{8000};
    for (const auto& tx : {cheap, parent, child}) weight += GetTransactionWeight(*tx);
    EXPECT_EQ(BlockAssembler::m_last_block_weight, weight);
    EXPECT_EQ(t->tx_sigops_costs, (std::vector<int64_t>{1, 1, 1}));
}

// Pins which side of each limit is open. The fee floor is inclusive, so a rate equal to it is
// taken; weight and sigops must stay strictly below their maximum, so a total equal to it is
// refused.
TEST_F(BlockAssemblerTest, SelectionLimits)
{
    const auto tx{PayFrom(1, 3000)};
    ASSERT_EQ(Submit(tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
    const int32_t weight{Entry(tx).GetAdjustedWeight()};
    const int32_t vsize{(weight + 3) / 4};
    // With a cost of 1, a coinbase reserve of 79999 brings the total to 80000 and shuts the
    // transaction out, while 79998 gives 79999 and lets it in. A reserve of 100000 is cut to
    // 80000, which leaves no room at all.
    const int64_t sigops{Entry(tx).GetSigOpCost()};
    ASSERT_EQ(sigops, 1);
    struct Case {
        std::string name;
        std::function<void(BlockAssembler::Options&)> set;
        bool taken;
    };
    const Case cases[] = {
        {"rate exactly at the floor", [&](auto& o) { o.block_min_fee_rate = CFeeRate{3000, vsize}; }, true},
        {"rate a hair below the floor", [&](auto& o) { o.block_min_fee_rate = CFeeRate{3001, vsize}; }, false},
        {"weight exactly at the limit",
         [&](auto& o) {
             // 2000 is the lowest reserve that clamping leaves alone, so the count starts exactly
             // there and the maximum below leaves room for the transaction's own weight and no
             // more.
             o.block_reserved_weight = 2000;
             o.block_max_weight = 2000 + weight;
         },
         false},
        {"weight one below the limit",
         [&](auto& o) {
             o.block_reserved_weight = 2000;
             o.block_max_weight = 2000 + weight + 1;
         },
         true},
        {"sigops exactly at the limit", [&](auto& o) { o.coinbase_output_max_additional_sigops = 80000 - sigops; }, false},
        {"sigops one below the limit", [&](auto& o) { o.coinbase_output_max_additional_sigops = 80000 - sigops - 1; }, true},
        {"sigop reserve capped at the limit", [&](auto& o) { o.coinbase_output_max_additional_sigops = 100000; }, false},
        {"reserve above the maximum",
         [&](auto& o) {
             // The maximum is raised to the reserve, 9000, rather than the reserve being lowered
             // to 5000. The block then counts as full from the start.
             o.block_reserved_weight = 9000;
             o.block_max_weight = 5000;
         },
         false},
    };
    for (const auto& c : cases) {
        auto options{AssemblerOptions()};
        c.set(options);
        const auto t{Assemble(options)};
        EXPECT_EQ(Holds(*t, tx), c.taken) << c.name;
    }
}

// The expected values fit a fixed order: the reserve is first held between 2000 and 4'000'000,
// then serves as the lower bound of the maximum weight. So 9000 with a maximum of 5000 yields 9000
// for both. An unset reserve becomes 8000, and the sigop reserve is capped at 80'000.
TEST_F(BlockAssemblerTest, OptionClamps)
{
    struct Case {
        std::optional<size_t> reserved;
        size_t max_weight;
        size_t sigops;
        size_t want_reserved;
        size_t want_max;
        size_t want_sigops;
    };
    const Case cases[] = {
        {std::nullopt, 4'000'000, 400, 8000, 4'000'000, 400},
        {1000, 4'000'000, 400, 2000, 4'000'000, 400},
        {9000, 5000, 400, 9000, 9000, 400},
        {5'000'000, 4'000'000, 100'000, 4'000'000, 4'000'000, 80'000},
        {2000, 5'000'000, 0, 2000, 4'000'000, 0},
    };
    for (const auto& c : cases) {
        auto options{AssemblerOptions()};
        options.block_reserved_weight = c.reserved;
        options.block_max_weight = c.max_weight;
        options.coinbase_output_max_additional_sigops = c.sigops;
        const BlockAssembler assembler{Active(), pool.get(), options};
        EXPECT_EQ(assembler.GetOptions().block_reserved_weight, c.want_reserved);
        EXPECT_EQ(assembler.GetOptions().block_max_weight, c.want_max);
        EXPECT_EQ(assembler.GetOptions().coinbase_output_max_additional_sigops, c.want_sigops);
    }
    // The clamped reserve is where the weight count starts.
    auto options{AssemblerOptions()};
    options.block_reserved_weight = 1000;
    (void)Assemble(options);
    EXPECT_EQ(BlockAssembler::m_last_block_weight, 2000);
}

TEST_F(BlockAssemblerTest, NonFinalChunkSkipsItsClusterOnly)
{
    // Final only two blocks on; its child pays more but comes in a later
    // chunk of the same cluster.
    const auto locked{PayFrom(1, 20000, testlib::TxSpec{.locktime = static_cast<uint32_t>(Height() + 2)})};
    Stage(locked, 20000, 1);
    // At a fee of 300 the child has a lower rate than its parent, so the two do not merge into one
    // chunk. The child has no lock of its own, but a block with it and without its parent would
    // spend a missing output, so skipping the parent must skip it too.
    const auto child{Pay(Out(locked, 0), 300)};
    Stage(child, 300, 1);
    const auto other{PayFrom(2, 1000)};
    ASSERT_EQ(Submit(other).m_result_type, MempoolAcceptResult::ResultType::VALID);
    const auto t{Assemble()};
    EXPECT_FALSE(Holds(*t, locked));
    EXPECT_FALSE(Holds(*t, child));
    EXPECT_TRUE(Holds(*t, other));
}

TEST_F(BlockAssemblerTest, GiveUpOnlyNearTheWeightLimit)
{
    const auto small{PayFrom(1, 1000)};
    ASSERT_EQ(Submit(small).m_result_type, MempoolAcceptResult::ResultType::VALID);
    // 1001 chunks that never fit, at a higher rate than the one that does
    // (made up: the pool's own check would refuse them).
    for (uint32_t n = 0; n < 1001; ++n) Stage(Filler(n, 1100), 1'000'000);
    struct Case {
        size_t room;
        bool taken;
    };
    // Each filler weighs 4648 and fits neither room, while small would fit both but comes last
    // because of its lower rate. With 3999 left the block counts as nearly full, and 1001 failures
    // in a row end the selection before small is tried. With 4001 left the selection goes on and
    // reaches it.
    for (const Case c : {Case{3999, false}, Case{4001, true}}) {
        auto options{AssemblerOptions()};
        options.block_reserved_weight = 2000;
        options.block_max_weight = 2000 + c.room;
        const auto t{Assemble(options)};
        EXPECT_EQ(Holds(*t, small), c.taken) << c.room;
    }
}

TEST_F(BlockAssemblerTest, ModifiedFeesAtTheLimitsCompareExactly)
{
    const auto high{PayFrom(1, 1000)};
    const auto low{PayFrom(2, 1000)};
    for (const auto& tx : {high, low}) ASSERT_EQ(Submit(tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
    // The largest delta on top of a real fee of 1000 does not fit in 64 bits, so the modified fee
    // must not wrap to a negative value. The smallest delta plus 1000 stays far below zero.
    pool->PrioritiseTransaction(high->GetHash(), std::numeric_limits<CAmount>::max());
    pool->PrioritiseTransaction(low->GetHash(), std::numeric_limits<CAmount>::min());
    auto options{AssemblerOptions()};
    options.block_min_fee_rate = CFeeRate{CAmount{0}};
    const auto t{Assemble(options)};
    EXPECT_TRUE(Holds(*t, high));
    // A negative chunk is below even a zero floor.
    EXPECT_FALSE(Holds(*t, low));
    EXPECT_EQ(t->tx_fees, std::vector<CAmount>{1000});
}

TEST_F(BlockAssemblerTest, InvalidTemplateThrowsAndClosesTheBuilder)
{
    // Spends a coin that does not exist.
    Stage(Filler(0, 100), 50'000);
    try {
        (void)Assemble();
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
        // the rest of the message free.
        EXPECT_EQ(std::string{e.what()}.rfind("TestBlockValidity failed: bad-txns-inputs-missingorspent", 0), 0u)
            << e.what();
    }
    // A second builder opens (an open one would abort).
    auto options{AssemblerOptions()};
    options.test_block_validity = false;
    // The filler is still in the pool. With the validity check off it is taken, which gives the
    // coinbase plus one transaction.
    EXPECT_EQ(Assemble(options)->block.vtx.size(), 2u);
}

TEST_F(BlockAssemblerTest, RegeneratedCommitmentCoversAddedTransactions)
{
    const auto tx{PayFrom(1, 1000)};
    auto options{AssemblerOptions()};
    options.use_mempool = false;
    auto t{Assemble(options)};
    // Added by hand after assembly, so the witness commitment in the coinbase and the merkle root
    // no longer match the block until both are regenerated.
    t->block.vtx.push_back(tx);
    node::RegenerateCommitments(t->block, *chainman);
    EXPECT_EQ(t->block.hashMerkleRoot, BlockMerkleRoot(t->block));
    // A commitment output has at least 38 bytes: OP_RETURN, a push byte, a 4-byte header and a
    // 32-byte hash. Finding exactly one shows that the old commitment was replaced and not joined
    // by a second.
    EXPECT_EQ(std::count_if(t->block.vtx[0]->vout.begin(), t->block.vtx[0]->vout.end(),
                            [](const CTxOut& out) { return out.scriptPubKey.size() >= 38 && out.scriptPubKey[0] == OP_RETURN; }),
              1);
    LOCK(cs_main);
    // The block has not been mined, so proof of work is left out, but the merkle root is checked
    // because regeneration should have set it.
    const BlockValidationState state{TestBlockValidity(Active(), t->block, /*check_pow=*/false, /*check_merkle_root=*/true)};
    EXPECT_TRUE(state.IsValid()) << state.ToString();
}

TEST_F(BlockAssemblerTest, ArgsManOptions)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> args;
        std::optional<size_t> preset_reserved;
        size_t max_weight;
        CAmount min_fee_per_kvb;
        bool print;
        std::optional<size_t> reserved;
    };
    const Case cases[] = {
        {{}, std::nullopt, 4'000'000, 1, false, std::nullopt},
        {{{"-blockmaxweight", "5000"}, {"-printpriority", "1"}}, std::nullopt, 5000, 1, true, std::nullopt},
        {{{"-blockmintxfee", "0.00001"}}, std::nullopt, 4'000'000, 1000, false, std::nullopt},
        {{{"-blockmintxfee", "abc"}}, std::nullopt, 4'000'000, 1, false, std::nullopt},
        {{{"-blockreservedweight", "3000"}}, std::nullopt, 4'000'000, 1, false, 3000},
        {{{"-blockreservedweight", "3000"}}, 4000, 4'000'000, 1, false, 4000},
    };
    // Arguments change only what they name. A fee of 0.00001 coins per kvB becomes 1000, the
    // unreadable "abc" leaves the default of 1, and a reserve already set in the options (4000)
    // wins over the argument (3000).
    for (const auto& c : cases) {
        ArgsManager local;
        for (const auto& [name, value] : c.args) local.ForceSetArg(name, value);
        BlockAssembler::Options options;
        options.block_reserved_weight = c.preset_reserved;
        node::ApplyArgsManOptions(local, options);
        EXPECT_EQ(options.block_max_weight, c.max_weight);
        EXPECT_EQ(options.block_min_fee_rate, CFeeRate{c.min_fee_per_kvb});
        EXPECT_EQ(options.print_modified_fee, c.print);
        EXPECT_EQ(options.block_reserved_weight, c.reserved);
    }
}

TEST(BlockAssembly, CoinbaseHeightPushes)
{
    MiningSetup f{0};
    struct Case {
        int height;
        std::vector<unsigned char> prefix;
    };
    // Heights 1 to 16 have one-byte opcodes; 17 is the first that needs a length byte and a data
    // byte (0x01, 0x11). The cases must go up in height, because they share one chain that is only
    // extended.
    const Case cases[] = {{1, {OP_1}}, {16, {OP_16}}, {17, {0x01, 0x11}}};
    for (const auto& c : cases) {
        while (f.Height() + 1 < c.height) f.MineBlock();
        auto options{f.AssemblerOptions()};
        options.use_mempool = false;
        options.include_dummy_extranonce = true;
        const auto t{f.Assemble(options)};
        std::vector<unsigned char> want{c.prefix};
        // The dummy extranonce is a single zero byte. At heights 1 to 16 it also brings the script
        // to two bytes, the least that consensus allows for a coinbase.
        want.push_back(0x00);
        const CScript& sig{t->block.vtx[0]->vin[0].scriptSig};
        EXPECT_EQ(std::vector<unsigned char>(sig.begin(), sig.end()), want) << c.height;
    }
}

TEST(BlockAssembly, AddMerkleRootAndCoinbase)
{
    CMutableTransaction mcb;
    mcb.vin.resize(1);
    mcb.vout.emplace_back(50, CScript() << OP_1);
    const auto coinbase{std::make_shared<const CTransaction>(mcb)};
    // The lock time is the only difference, and it is enough to give the second transaction
    // another txid.
    mcb.nLockTime = 7;
    const auto other{std::make_shared<const CTransaction>(mcb)};

    CBlock empty;
    // The flags cache earlier checks of the block. They start as true so that the test can see
    // them cleared; a flag left set would let a changed block skip its checks.
    empty.m_checked = empty.m_checked_merkle_root = empty.m_checked_witness_commitment = true;
    node::AddMerkleRootAndCoinbase(empty, coinbase, 0x20000000, 1234, 99);
    ASSERT_EQ(empty.vtx.size(), 1u);
    EXPECT_EQ(empty.vtx[0], coinbase);
    EXPECT_EQ(empty.nVersion, 0x20000000);
    EXPECT_EQ(empty.nTime, 1234u);
    EXPECT_EQ(empty.nNonce, 99u);
    // With a single transaction the merkle root is that transaction's txid.
    EXPECT_EQ(empty.hashMerkleRoot, coinbase->GetHash().ToUint256());
    EXPECT_FALSE(empty.m_checked || empty.m_checked_merkle_root || empty.m_checked_witness_commitment);

    CBlock two;
    two.vtx = {coinbase, other};
    // A block that already has transactions gets its first one replaced, not a new one put in
    // front, so the size stays two.
    node::AddMerkleRootAndCoinbase(two, other, 1, 2, 3);
    ASSERT_EQ(two.vtx.size(), 2u);
    EXPECT_EQ(two.vtx[0], other);
    EXPECT_EQ(two.hashMerkleRoot, BlockMerkleRoot(two));
}

// ---- Waits ----------------------------------------------------------------

class MiningWaitTest : public ::testing::Test, public MiningSetup
{
protected:
    node::KernelNotifications& Notifications() { return *node.notifications; }
    uint256 TipHash() { return Tip()->GetBlockHash(); }

    // Moves the mock steady clock on and wakes the waiters until done ends:
    // the wait reads its deadline on that clock.
    template <typename T>
    T AdvanceUntil(std::future<T>& done, std::chrono::milliseconds step)
    {
        auto now{std::chrono::duration_cast<std::chrono::milliseconds>(MockableSteadyClock::now().time_since_epoch())};
        // Only polls, without blocking, since the waiter may depend on the next clock step made in
        // this loop.
        while (done.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            now += step;
            MockableSteadyClock::SetMockTime(now);
            {
                // The empty locked section closes a gap. A waiter that has read the old time but
                // is not yet asleep still holds the mutex, so passing through it means the notify
                // below cannot fall between its check and its sleep.
                std::lock_guard lock{Notifications().m_tip_mutex};
            }
            Notifications().m_tip_cv.notify_all();
            std::this_thread::yield();
        }
        return done.get();
    }
    // The mock clock is shared by the whole process. Clearing it here also covers tests that stop
    // early at a failed ASSERT.
    ~MiningWaitTest() override { MockableSteadyClock::ClearMockTime(); }
};

TEST_F(MiningWaitTest, WaitTipChangedTimeouts)
{
    struct Case {
        double timeout;
        double clamped;
    };
    for (const Case c : {Case{0, 0}, Case{-5, 0}, Case{std::nan(""), 0}}) {
        bool interrupt{false};
        // A copy, because the call writes the clamped timeout back. Negative and NaN timeouts both
        // become 0, and a timeout that runs out returns the unchanged tip, not an empty result.
        double timeout{c.timeout};
        const auto tip{node::WaitTipChanged(*chainman, Notifications(), TipHash(), timeout, interrupt)};
        ASSERT_TRUE(tip) << c.timeout;
        EXPECT_EQ(tip->hash, TipHash());
        EXPECT_EQ(tip->height, Height());
        EXPECT_EQ(timeout, c.clamped);
    }
    // The huge timeout is cut to 100 years; a raised flag ends it at once.
    bool interrupt{false};
    node::InterruptWait(Notifications(), interrupt);
    double timeout{1e300};
    EXPECT_FALSE(node::WaitTipChanged(*chainman, Notifications(), TipHash(), timeout, interrupt));
    // In milliseconds: 100 years of 365.2425 days are 3,155,695,200 seconds.
    EXPECT_EQ(timeout, 3.1556952e12);
    EXPECT_FALSE(interrupt);
    // The flag cancelled exactly one wait.
    timeout = 0;
    EXPECT_TRUE(node::WaitTipChanged(*chainman, Notifications(), TipHash(), timeout, interrupt));
}

TEST_F(MiningWaitTest, WaitTipChangedWakesOnANewBlock)
{
    // Read before the thread starts. If the block is mined before the waiter runs, the tip already
    // differs from old_tip and the wait ends at once; a hash read inside the thread could be the
    // new one, and the wait would go on.
    const uint256 old_tip{TipHash()};
    auto waiter{std::async(std::launch::async, [&] {
        bool interrupt{false};
        double timeout{1e300};
        return node::WaitTipChanged(*chainman, Notifications(), old_tip, timeout, interrupt);
    })};
    MineBlock();
    const auto tip{waiter.get()};
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, TipHash());
    EXPECT_EQ(tip->height, Height());
}

TEST_F(MiningWaitTest, ShutdownEndsTheWaits)
{
    auto tip_wait{std::async(std::launch::async, [&] {
        bool flag{false};
        double timeout{1e300};
        return node::WaitTipChanged(*chainman, Notifications(), TipHash(), timeout, flag);
    })};
    const auto previous{Assemble()};
    auto template_wait{std::async(std::launch::async, [&] {
        bool flag{false};
        // MAX_MONEY turns the fee test off, so with the huge timeout and no new block the shutdown
        // is what ends this wait.
        return node::WaitAndCreateNewBlock(*chainman, Notifications(), pool.get(), previous,
                                           {.timeout = 1e300, .fee_threshold = MAX_MONEY}, AssemblerOptions(), flag);
    })};
    // What the node's shutdown request does: raise, then wake the tip waiters.
    ASSERT_TRUE(this->interrupt());
    {
        std::lock_guard lock{Notifications().m_tip_mutex};
    }
    Notifications().m_tip_cv.notify_all();
    EXPECT_FALSE(tip_wait.get());
    EXPECT_FALSE(template_wait.get());
    ASSERT_TRUE(this->interrupt.reset());
}

TEST_F(MiningWaitTest, WaitTipChangedWaitsForAFirstTip)
{
    {
        std::lock_guard lock{Notifications().m_tip_mutex};
        // Puts the notifications in the state of a node that has not connected a tip yet.
        Notifications().m_tip_hash.reset();
    }
    auto waiter{std::async(std::launch::async, [&] {
        bool interrupt{false};
        // The zero timeout does not cover the wait for a first tip: the call blocks until
        // m_tip_hash is set and starts counting after that.
        double timeout{0};
        return node::WaitTipChanged(*chainman, Notifications(), uint256{}, timeout, interrupt);
    })};
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds{0}), std::future_status::timeout);
    const uint256 tip_hash{TipHash()};
    {
        std::lock_guard lock{Notifications().m_tip_mutex};
        Notifications().m_tip_hash = tip_hash;
    }
    Notifications().m_tip_cv.notify_all();
    const auto tip{waiter.get()};
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, TipHash());
}

TEST_F(MiningWaitTest, TimedWaitsEndOnTheMockClockAndOnAFrozenOne)
{
    const auto start{std::chrono::duration_cast<std::chrono::milliseconds>(MockableSteadyClock::now().time_since_epoch())};
    MockableSteadyClock::SetMockTime(start);
    // An hour on the mock clock passes as the test moves it.
    auto hour{std::async(std::launch::async, [&] {
        bool interrupt{false};
        double timeout{3'600'000};
        return node::WaitTipChanged(*chainman, Notifications(), TipHash(), timeout, interrupt);
    })};
    // Steps of ten minutes reach the hour after six, or a few more if the thread reads the clock
    // for its deadline only after some steps have been made.
    const auto tip{AdvanceUntil(hour, std::chrono::minutes{10})};
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->hash, TipHash());
    // A frozen clock: the wait still ends after its real length.
    MockableSteadyClock::SetMockTime(start);
    bool interrupt{false};
    double timeout{20};
    EXPECT_TRUE(node::WaitTipChanged(*chainman, Notifications(), TipHash(), timeout, interrupt));
    SetMockTime(GetTime());
    node::BlockWaitOptions wait{.timeout = 20, .fee_threshold = MAX_MONEY};
    auto previous{Assemble()};
    // A timeout gives null here, unlike WaitTipChanged, which hands back the current tip.
    EXPECT_FALSE(node::WaitAndCreateNewBlock(*chainman, Notifications(), pool.get(), previous, wait, AssemblerOptions(),
                                             interrupt));
}

TEST_F(MiningWaitTest, HeadersAhead)
{
    struct Case {
        int ahead;
        int seconds;
    };
    // The three points fit one second for each block ahead, held between 3 and 20 seconds: 1 is
    // raised to 3, 10 stays 10 and 50 is cut to 20.
    for (const Case c : {Case{1, 3}, Case{10, 10}, Case{50, 20}}) {
        EXPECT_EQ(node::HeadersAheadWait(c.ahead), std::chrono::seconds{c.seconds}) << c.ahead;
    }
    bool interrupt{false};
    EXPECT_TRUE(node::WaitWhileHeadersAhead(*chainman, Notifications(), TipHash(), interrupt));

    // One header ahead of the tip: a wait of three seconds on the mock clock.
    const auto header{Build(Tip())};
    Finish(*header);
    BlockValidationState state;
    // Only the header is handed over, so the tip stays where it is and the node knows of one block
    // more than it has connected.
    ASSERT_TRUE(chainman->ProcessNewBlockHeaders(std::vector<CBlockHeader>{*header}, true, state));
    ASSERT_EQ(chainman->BlocksAheadOfTip(), 1);
    MockableSteadyClock::SetMockTime(std::chrono::milliseconds{1'000'000});
    auto waiter{std::async(std::launch::async, [&] {
        bool flag{false};
        return node::WaitWhileHeadersAhead(*chainman, Notifications(), TipHash(), flag);
    })};
    EXPECT_TRUE(AdvanceUntil(waiter, std::chrono::seconds{1}));

    node::InterruptWait(Notifications(), interrupt);
    // False means interrupted, while a wait that runs its course returns true. The flag is used
    // up, as in the other waits.
    EXPECT_FALSE(node::WaitWhileHeadersAhead(*chainman, Notifications(), TipHash(), interrupt));
    EXPECT_FALSE(interrupt);
}

TEST_F(MiningWaitTest, WaitAndCreateNewBlock)
{
    ASSERT_EQ(Submit(PayFrom(1, 2000)).m_result_type, MempoolAcceptResult::ResultType::VALID);
    const auto previous{Assemble()};
    ASSERT_EQ(previous->tx_fees, std::vector<CAmount>{2000});
    // Submitted after previous was built, so a fresh template earns 2700 against 2000. The gain of
    // 700 is what the thresholds below are measured against.
    const auto added{PayFrom(2, 700)};
    ASSERT_EQ(Submit(added).m_result_type, MempoolAcceptResult::ResultType::VALID);

    // One cycle each (no timeout), no tip change.
    struct Case {
        std::string name;
        CAmount threshold;
        int64_t clock_past_tip;
        bool returns;
    };
    const Case cases[] = {
        {"threshold met exactly", 700, 60, true},
        {"one tovin short", 701, 60, false},
        {"threshold 0", 0, 60, true},
        {"fee test off", MAX_MONEY, 60, false},
        {"twenty minutes old tip on a test network", MAX_MONEY, 1201, true},
        {"exactly twenty minutes", MAX_MONEY, 1200, false},
    };
    for (const auto& c : cases) {
        // Sets the clock relative to the tip's own time. The old-tip rule is strict: 1200 seconds
        // after it is not enough, 1201 is, and then a template comes back although the fee test is
        // off.
        SetMockTime(int64_t{Tip()->nTime} + c.clock_past_tip);
        bool interrupt{false};
        const node::BlockWaitOptions wait{.timeout = 0, .fee_threshold = c.threshold};
        const auto next{node::WaitAndCreateNewBlock(*chainman, Notifications(), pool.get(), previous, wait,
                                                    AssemblerOptions(), interrupt)};
        EXPECT_EQ(next != nullptr, c.returns) << c.name;
    }
    FreshClock();

    bool interrupt{false};
    node::InterruptWait(Notifications(), interrupt);
    const node::BlockWaitOptions forever{.timeout = 1e300, .fee_threshold = MAX_MONEY};
    EXPECT_FALSE(node::WaitAndCreateNewBlock(*chainman, Notifications(), pool.get(), previous, forever,
                                             AssemblerOptions(), interrupt));
    EXPECT_FALSE(interrupt);

    // A new tip ends even an endless wait, whatever the fees.
    auto waiter{std::async(std::launch::async, [&] {
        bool flag{false};
        return node::WaitAndCreateNewBlock(*chainman, Notifications(), pool.get(), previous, forever,
                                           AssemblerOptions(), flag);
    })};
    MineBlock();
    const auto next{waiter.get()};
    ASSERT_TRUE(next);
    EXPECT_EQ(next->block.hashPrevBlock, TipHash());
}

} // namespace
