// Header and block acceptance: one row per consensus rule, in the order the
// checks run, with the exact reject reason and result code; connecting and
// disconnecting keeps the coins and the undo data in step.
#include "chain_fixture.h"

#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <primitives/block.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

using namespace testlib;

namespace {

using R = BlockValidationResult;
// Stands in as an unknown parent, a wrong Merkle root and a transaction id that no coin of the
// chain has.
const uint256 kOne{*uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001")};

// One rejected header. The change is applied to a header already mined on the tip, so whatever it
// leaves alone still obeys the rules.
struct HeaderCase {
    const char* name;
    std::function<void(CBlockHeader&, ChainSetup&)> mutate;
    bool resolve; // re-grind the nonce after the change
    // False means the caller has not vouched for the total work of the chain the header belongs
    // to; a new header is then refused.
    bool min_pow_checked;
    R result;
    std::string reason;
};

// A refused header must leave no index entry. That also keeps the rows independent, since they all
// build on the same tip.
TEST(ValidationHeaderTest, EachRuleRejectsWithItsReasonAndCode)
{
    ChainSetup setup;
    setup.Extend(setup.Tip(), 3);
    const CBlockIndex* tip = setup.Tip();
    // Values sit just past each limit. A time equal to the median is already too old, and the
    // future row is one second over the allowance. 0x207ffffe is one step harder than the easiest
    // regtest target, so it is quick to solve yet not the expected value. The first row raises the
    // nonce until the hash fails, which takes about two tries at the easiest target. Version -1 is
    // printed as its unsigned bit pattern, 0xffffffff.
    const std::vector<HeaderCase> cases{
        {"proof of work", [](CBlockHeader& h, ChainSetup&) { while (CheckProofOfWork(h.GetHash(), h.nBits, RegtestParams().GetConsensus())) ++h.nNonce; }, false, true, R::BLOCK_INVALID_HEADER, "high-hash"},
        {"unknown parent", [](CBlockHeader& h, ChainSetup&) { h.hashPrevBlock = kOne; }, true, true, R::BLOCK_MISSING_PREV, "prev-blk-not-found"},
        {"difficulty", [](CBlockHeader& h, ChainSetup&) { h.nBits = 0x207ffffe; }, true, true, R::BLOCK_INVALID_HEADER, "bad-diffbits"},
        {"median time", [](CBlockHeader& h, ChainSetup& s) { h.nTime = s.Tip()->GetMedianTimePast(); }, true, true, R::BLOCK_INVALID_HEADER, "time-too-old"},
        {"future", [](CBlockHeader& h, ChainSetup&) { h.nTime = GetTime() + MAX_FUTURE_BLOCK_TIME + 1; }, true, true, R::BLOCK_TIME_FUTURE, "time-too-new"},
        {"version", [](CBlockHeader& h, ChainSetup&) { h.nVersion = 3; }, true, true, R::BLOCK_INVALID_HEADER, "bad-version(0x00000003)"},
        {"negative version", [](CBlockHeader& h, ChainSetup&) { h.nVersion = -1; }, true, true, R::BLOCK_INVALID_HEADER, "bad-version(0xffffffff)"},
        {"anti-dos work", [](CBlockHeader&, ChainSetup&) {}, true, false, R::BLOCK_HEADER_LOW_WORK, "too-little-chainwork"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mined anew for each row, so that one row's change does not carry over into the next.
        CBlockHeader header = setup.Mine(tip)->GetBlockHeader();
        c.mutate(header, setup);
        // Changing a field changes the hash. Without a new nonce a row could stop at high-hash
        // before its own rule is reached. The proof of work row must not be solved again, as that
        // would undo it.
        if (c.resolve) Solve(header, RegtestParams().GetConsensus());
        BlockValidationState state;
        const CBlockIndex* last{nullptr};
        EXPECT_FALSE(setup.chainman->ProcessNewBlockHeaders({&header, 1}, c.min_pow_checked, state, &last));
        EXPECT_TRUE(state.IsInvalid());
        EXPECT_EQ(state.GetResult(), c.result);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(setup.Lookup(header.GetHash()), nullptr);
    }
    // Exactly 7200 s ahead passes the future rule.
    CBlockHeader header = setup.Mine(tip)->GetBlockHeader();
    header.nTime = GetTime() + MAX_FUTURE_BLOCK_TIME;
    Solve(header, RegtestParams().GetConsensus());
    BlockValidationState state;
    EXPECT_TRUE(setup.chainman->ProcessNewBlockHeaders({&header, 1}, true, state));
}

// The first block of a retarget period may be at most 600 s earlier than the block before it: 601
// s back is refused, 600 s passes.
TEST(ValidationHeaderTest, TimewarpRuleAtRetargetHeights)
{
    static const auto params{CChainParams::RegTest({.enforce_bip94 = true})};
    ChainSetup setup(0, nullptr, *params);
    // Wide spacing keeps the median time well below the tip's time, so a header 601 s back does
    // not fail as too old instead.
    setup.time_step = 700;
    const int64_t interval = params->GetConsensus().RetargetInterval();
    // Leaves the tip at height interval - 1, which puts the next header on the retarget height.
    setup.Extend(setup.Tip(), interval - 1);
    const CBlockIndex* tip = setup.Tip();
    for (const auto& [back, ok] : std::vector<std::pair<int64_t, bool>>{{601, false}, {600, true}}) {
        CBlockHeader header = setup.Mine(tip)->GetBlockHeader();
        header.nTime = tip->nTime - back;
        Solve(header, params->GetConsensus());
        BlockValidationState state;
        EXPECT_EQ(setup.chainman->ProcessNewBlockHeaders({&header, 1}, true, state), ok) << back;
        if (!ok) {
            EXPECT_EQ(state.GetResult(), R::BLOCK_INVALID_HEADER);
            EXPECT_EQ(state.GetRejectReason(), "time-timewarp-attack");
        }
    }
    // Off the retarget height the rule does not apply.
    setup.Extend(tip, 1);
    // The tip is now at the retarget height itself, so the header below is one above it, and the
    // same 601 s step back passes.
    const CBlockIndex* next = setup.Tip();
    CBlockHeader header = setup.Mine(next)->GetBlockHeader();
    header.nTime = next->nTime - 601;
    Solve(header, params->GetConsensus());
    BlockValidationState state;
    EXPECT_TRUE(setup.chainman->ProcessNewBlockHeaders({&header, 1}, true, state)) << state.ToString();
}

TEST(ValidationHeaderTest, KnownHeadersFailedParentsAndBatches)
{
    ChainSetup setup;
    const CBlockIndex* genesis = setup.Tip();
    // The genesis header comes back as its entry, but only with the work rule met.
    const CBlockHeader genesis_header = RegtestParams().GetGenesisBlock().GetBlockHeader();
    BlockValidationState state;
    // Genesis is refused here although it is already in the index. Any other known valid header
    // passes without the work rule, as shown further down.
    EXPECT_FALSE(setup.chainman->ProcessNewBlockHeaders({&genesis_header, 1}, false, state));
    EXPECT_EQ(state.GetRejectReason(), "too-little-chainwork");

    // A batch whose second header fails keeps the first and names it.
    auto a = setup.Mine(genesis);
    CBlockHeader bad = setup.Build(genesis)->GetBlockHeader();
    bad.hashPrevBlock = kOne;
    // Solved after the parent was changed, so the unknown parent is the only thing wrong with it.
    Solve(bad, RegtestParams().GetConsensus());
    // A good header placed behind the bad one. That it gets no index entry shows the batch stops
    // at the first failure.
    auto c = setup.Mine(genesis);
    std::vector<CBlockHeader> batch{a->GetBlockHeader(), bad, c->GetBlockHeader()};
    const CBlockIndex* last{nullptr};
    state = {};
    EXPECT_FALSE(setup.chainman->ProcessNewBlockHeaders(batch, true, state, &last));
    // The out pointer is set although the call failed; it gives the last header accepted before
    // the failure.
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetBlockHash(), a->GetHash());
    EXPECT_EQ(setup.Lookup(c->GetHash()), nullptr);

    // A known valid header passes without the work rule; a failed one is
    // refused even with it, and so are its children.
    state = {};
    EXPECT_TRUE(setup.chainman->ProcessNewBlockHeaders({&batch[0], 1}, false, state));
    // Connected first and then invalidated, which leaves the failure mark on the index entry that
    // the same header meets again below.
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(a, true, true, nullptr));
    state = {};
    ASSERT_TRUE(setup.Active().InvalidateBlock(state, setup.Lookup(a->GetHash())));
    EXPECT_FALSE(setup.chainman->ProcessNewBlockHeaders({&batch[0], 1}, true, state));
    EXPECT_EQ(state.GetResult(), R::BLOCK_CACHED_INVALID);
    EXPECT_EQ(state.GetRejectReason(), "duplicate-invalid");
    // A new header with valid work of its own, so it can only be refused for its parent. The code
    // differs from that of the failed header itself: BLOCK_INVALID_PREV against
    // BLOCK_CACHED_INVALID.
    CBlockHeader child = setup.Mine(setup.Lookup(a->GetHash()))->GetBlockHeader();
    state = {};
    EXPECT_FALSE(setup.chainman->ProcessNewBlockHeaders({&child, 1}, true, state));
    EXPECT_EQ(state.GetResult(), R::BLOCK_INVALID_PREV);
    EXPECT_EQ(state.GetRejectReason(), "bad-prevblk");
}

// One rejected block. The expected result is compared twice: as the mark left in the block index
// by normal processing, and as the reason given when the checks are called directly.
struct BlockCase {
    const char* name;
    // Changes the unsolved block; the builder then sets the root and solves
    // unless keep_root.
    std::function<void(CBlock&, ChainSetup&)> mutate;
    // Set only by the Merkle root row: setting the root again would repair the very thing it
    // tests.
    bool keep_root;
    R result;
    std::string reason;
    // Failures of the context-free checks leave no mark, and neither do mutated blocks: a header
    // can belong to a valid block whose body was altered on the way, and a mark would shut out the
    // good copy too. Contextual and connection failures of the consensus kind are marked.
    bool marks_failed; // stored as BLOCK_FAILED_VALID
    // Coins only the rule's own check sees (amounts no regtest chain can hold).
    std::function<void(CCoinsViewCache&)> seed{};
};

// The coinbase's witness commitment, made again after the transactions changed.
void Recommit(CBlock& b, ChainSetup& s)
{
    // Expects the commitment to be the coinbase's last output. Old commitment and witness nonce go
    // first, so the new commitment covers the current transactions and is the only one. The parent
    // is taken to be the tip, so this has to run before the block is connected.
    CMutableTransaction cb{*b.vtx[0]};
    cb.vout.pop_back();
    cb.vin[0].scriptWitness.stack.clear();
    b.vtx[0] = std::make_shared<const CTransaction>(std::move(cb));
    s.chainman->GenerateCoinbaseCommitment(b, s.Tip());
}

// A finished transaction is immutable and carries its hash. The edit is made on a mutable copy,
// and building a new transaction from it gives a matching hash.
CTransactionRef Mutated(const CTransaction& tx, const std::function<void(CMutableTransaction&)>& f)
{
    CMutableTransaction m{tx};
    f(m);
    return std::make_shared<const CTransaction>(std::move(m));
}

// ConnectBlock of the block on tip in a throw-away view, seeded first.
bool CheckConnect(ChainSetup& setup, const CBlock& block, const CBlockIndex* tip, BlockValidationState& state,
                  const std::function<void(CCoinsViewCache&)>& seed = {})
{
    // A temporary index entry that never enters the block index. It holds a pointer to the local
    // hash, so both have to live until ConnectBlock returns. Callers hold cs_main.
    CBlockIndex index{block.GetBlockHeader()};
    const uint256 hash = block.GetHash();
    index.phashBlock = &hash;
    index.pprev = const_cast<CBlockIndex*>(tip);
    index.nHeight = tip->nHeight + 1;
    // Spends and new coins land in this view only. It is never flushed, so the chain's own coins
    // stay as they were and the same tip can be used again.
    CCoinsViewCache view{&setup.Active().CoinsTip()};
    if (seed) seed(view);
    // The last argument asks for a check only, so connecting records nothing for the temporary
    // entry.
    return setup.Active().ConnectBlock(block, state, &index, view, true);
}

// The work a batch claims, summed over runs of equal targets, equals the
// per-header sum: 2^256 / (target + 1) for each.
TEST(ValidationHeaderTest, ClaimedWorkOverRunsOfTargets)
{
    std::vector<CBlockHeader> headers;
    arith_uint256 expected{0};
    // Runs of 2, 1, 1, 2 and 1 headers. Targets come back after a different one, and the list ends
    // with a run of one, so a total that reuses a stale value or drops the last run would differ.
    for (const uint32_t bits : {0x207fffffu, 0x207fffffu, 0x1d00ffffu, 0x207fffffu, 0x1d00ffffu, 0x1d00ffffu,
                                0x1b0404cbu}) {
        CBlockHeader h;
        h.nBits = bits;
        headers.push_back(h);
        arith_uint256 target;
        target.SetCompact(bits);
        // 2^256 does not fit in 256 bits, so the quotient is taken as (2^256 - target - 1) /
        // (target + 1) + 1, where the numerator is ~target. For 0x207fffff the target is just
        // under 2^255: the division gives 1, and adding 1 makes 2.
        expected += (~target / (target + 1)) + 1;
    }
    EXPECT_EQ(CalculateClaimedHeadersWork(headers), expected);
    EXPECT_EQ(CalculateClaimedHeadersWork(std::span<const CBlockHeader>{}), arith_uint256{0});
    // Regtest's easiest target is worth 2 per header.
    EXPECT_EQ(CalculateClaimedHeadersWork(std::span{headers}.first(2)), arith_uint256{4});
}

// Each block goes through ProcessNewBlock first, to see what the node keeps of it. That call hands
// back no reason, so the checks are then run directly to read the reason and code.
TEST(ValidationBlockTest, EachRuleRejectsWithItsReasonAndCode)
{
    ChainSetup setup;
    // The tip is at height 101, so the blocks under test are at height 102 and the coinbase of
    // height 1 is 101 blocks deep, past the 100 that maturity asks for.
    const auto mature = setup.Extend(setup.Tip(), 101);
    const CTransaction& first_cb = *mature[0]->vtx[0];
    const COutPoint coin1{first_cb.GetHash(), 0};
    const CAmount value1 = first_cb.vout[0].nValue;
    // The coinbase of height 101, only one block deep when spent at height 102.
    const COutPoint young{mature[100]->vtx[0]->GetHash(), 0};
    // Two coins of the whole money supply each: either fee alone is in range,
    // their sum is not.
    const COutPoint rich1{Txid::FromUint256(kOne), 7}, rich2{Txid::FromUint256(kOne), 8};
    const auto seed_rich = [&](CCoinsViewCache& view) {
        // Added as ordinary coins, not coinbases, so maturity does not stand in the way of the fee
        // rule.
        for (const auto& out : {rich1, rich2}) view.AddCoin(out, Coin{CTxOut{MAX_MONEY, kTrue}, 1, false}, false);
    };

    // Rows that change other transactions call Recommit; those that touch only the coinbase need
    // not, because its own hash counts as zero in the witness root. The duplicate pair row relies
    // on how odd Merkle levels are filled: coinbase, A, B hashes like coinbase, A, B, B. Listing
    // the last transaction twice therefore leaves the root as it would be without the repeat, and
    // the block counts as mutated.
    const std::vector<BlockCase> cases{
        {"merkle root", [](CBlock& b, ChainSetup&) { b.hashMerkleRoot = kOne; Solve(b, RegtestParams().GetConsensus()); }, true, R::BLOCK_MUTATED, "bad-txnmrklroot", false},
        {"duplicate pair", [&](CBlock& b, ChainSetup& s) { auto tx = SpendTrue(coin1, value1); b.vtx.push_back(SpendTrue(coin1, 5)); b.vtx.push_back(tx); b.vtx.push_back(tx); Recommit(b, s); }, false, R::BLOCK_MUTATED, "bad-txns-duplicate", false},
        {"no transactions", [](CBlock& b, ChainSetup&) { b.vtx.clear(); }, false, R::BLOCK_CONSENSUS, "bad-blk-length", false},
        {"coinbase missing", [&](CBlock& b, ChainSetup&) { b.vtx[0] = SpendTrue(coin1, value1); }, false, R::BLOCK_CONSENSUS, "bad-cb-missing", false},
        {"two coinbases", [](CBlock& b, ChainSetup&) { b.vtx.push_back(Mutated(*b.vtx[0], [](CMutableTransaction& m) { m.vin[0].scriptSig << OP_1; })); }, false, R::BLOCK_CONSENSUS, "bad-cb-multiple", false},
        {"transaction check", [&](CBlock& b, ChainSetup& s) { b.vtx.push_back(SpendTrue(coin1, -1)); Recommit(b, s); }, false, R::BLOCK_CONSENSUS, "bad-txns-vout-negative", false},
        {"legacy sigops", [&](CBlock& b, ChainSetup& s) {
             // 20001 signature checks in an output script, which are counted though never run. At
             // a cost of 4 each they come to 80004, over the limit of 80000.
             b.vtx.push_back(Mutated(*SpendTrue(coin1, value1), [](CMutableTransaction& m) {
                 m.vout[0].scriptPubKey = CScript();
                 for (int i = 0; i < 20001; ++i) m.vout[0].scriptPubKey << OP_CHECKSIG;
             }));
             Recommit(b, s);
         }, false, R::BLOCK_CONSENSUS, "bad-blk-sigops", false},
        {"non-final", [&](CBlock& b, ChainSetup& s) {
             // A lock time of 1000 is a height, far above 102. It only counts because the sequence
             // number is not the final one.
             b.vtx.push_back(Mutated(*SpendTrue(coin1, value1), [](CMutableTransaction& m) { m.nLockTime = 1000; m.vin[0].nSequence = 0; }));
             Recommit(b, s);
         }, false, R::BLOCK_CONSENSUS, "bad-txns-nonfinal", true},
        {"coinbase height", [](CBlock& b, ChainSetup&) {
             // Claims height 7 in a block at height 102. One small push is a single byte, and a
             // coinbase script needs at least two, so the second push keeps the length rule from
             // answering first.
             b.vtx[0] = Mutated(*b.vtx[0], [](CMutableTransaction& m) { m.vin[0].scriptSig = CScript().PushInt64(7).PushInt64(7); });
         }, false, R::BLOCK_CONSENSUS, "bad-cb-height", true},
        {"witness nonce size", [](CBlock& b, ChainSetup&) {
             // Adds a one-byte item, while the rule wants exactly one item of 32 bytes.
             b.vtx[0] = Mutated(*b.vtx[0], [](CMutableTransaction& m) { m.vin[0].scriptWitness.stack.emplace_back(1, 0); });
         }, false, R::BLOCK_MUTATED, "bad-witness-nonce-size", false},
        {"witness commitment", [](CBlock& b, ChainSetup&) {
             // Flips a bit in the last byte of the committed hash. The output's prefix is
             // untouched, so it is still recognized as a commitment but no longer matches.
             b.vtx[0] = Mutated(*b.vtx[0], [](CMutableTransaction& m) { m.vout.back().scriptPubKey.back() ^= 1; });
         }, false, R::BLOCK_MUTATED, "bad-witness-merkle-match", false},
        {"unexpected witness", [&](CBlock& b, ChainSetup&) {
             // With the commitment output gone, the block may not carry witness data at all.
             b.vtx[0] = Mutated(*b.vtx[0], [](CMutableTransaction& m) { m.vout.pop_back(); });
             b.vtx.push_back(Mutated(*SpendTrue(coin1, value1), [](CMutableTransaction& m) { m.vin[0].scriptWitness.stack = {{1}}; }));
         }, false, R::BLOCK_MUTATED, "unexpected-witness", false},
        {"weight", [&](CBlock& b, ChainSetup& s) {
             // Witness bytes weigh 1 each, so this item alone uses up the whole limit and the rest
             // of the block goes over it. The size rule in CheckBlock leaves witness data out, so
             // the block gets as far as the contextual check.
             b.vtx.push_back(Mutated(*SpendTrue(coin1, value1), [](CMutableTransaction& m) { m.vin[0].scriptWitness.stack.assign(1, std::vector<unsigned char>(MAX_BLOCK_WEIGHT, 1)); }));
             Recommit(b, s);
         }, false, R::BLOCK_CONSENSUS, "bad-blk-weight", true},
        {"missing input", [&](CBlock& b, ChainSetup& s) { b.vtx.push_back(SpendTrue(COutPoint{Txid::FromUint256(kOne), 0}, 1)); Recommit(b, s); }, false, R::BLOCK_CONSENSUS, "bad-txns-inputs-missingorspent", true},
        {"immature coinbase", [&](CBlock& b, ChainSetup& s) { b.vtx.push_back(SpendTrue(young, 1)); Recommit(b, s); }, false, R::BLOCK_CONSENSUS, "bad-txns-premature-spend-of-coinbase", true},
        {"accumulated fees", [&](CBlock& b, ChainSetup& s) {
             // Each spend pays out 0, making its fee MAX_MONEY. The real chain has no such coins:
             // ProcessNewBlock fails the block for missing inputs, and only the seeded view below
             // reaches the fee rule.
             for (const auto& out : {rich1, rich2}) b.vtx.push_back(SpendTrue(out, 0));
             Recommit(b, s);
         }, false, R::BLOCK_CONSENSUS, "bad-txns-accumulated-fee-outofrange", true, seed_rich},
        {"relative lock", [&](CBlock& b, ChainSetup& s) {
             // Version 2 turns relative locks on, and sequence 200 asks for 200 blocks. The coin
             // is 101 deep. The reason text is the same as for the absolute lock time, but this
             // one is found while connecting.
             b.vtx.push_back(Mutated(*SpendTrue(coin1, value1), [](CMutableTransaction& m) { m.version = 2; m.vin[0].nSequence = 200; }));
             Recommit(b, s);
         }, false, R::BLOCK_CONSENSUS, "bad-txns-nonfinal", true},
        {"coinbase amount", [](CBlock& b, ChainSetup&) { b.vtx[0] = Mutated(*b.vtx[0], [](CMutableTransaction& m) { m.vout[0].nValue += 1; }); }, false, R::BLOCK_CONSENSUS, "bad-cb-amount", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlockIndex* tip = setup.Tip();
        auto block = setup.Build(tip);
        c.mutate(*block, setup);
        if (!c.keep_root) {
            // Changed transactions need a fresh commitment (except where the
            // commitment itself is the subject).
            ChainSetup::Finish(*block);
        }
        // The return value is left alone because it does not tell whether the block connected: a
        // stored block that fails to connect still returns true. The tip and the index entry tell.
        setup.chainman->ProcessNewBlock(block, true, true, nullptr);
        // The block is either refused before storage or rejected while connecting.
        EXPECT_EQ(setup.Tip(), tip);
        CBlockIndex* entry = setup.Lookup(block->GetHash());
        if (c.marks_failed) {
            ASSERT_NE(entry, nullptr);
            EXPECT_TRUE(entry->nStatus & BLOCK_FAILED_VALID);
        } else if (entry) {
            EXPECT_FALSE(entry->nStatus & BLOCK_FAILED_VALID);
        }
        // The rule's own check gives its reason and code.
        BlockValidationState state;
        LOCK(cs_main);
        // The block object remembers which checks it has passed. Clearing the flags makes the
        // calls below do the work again instead of answering from the earlier run.
        block->m_checked = block->m_checked_merkle_root = block->m_checked_witness_commitment = false;
        // The order matters: state keeps the first failure, and connecting is tried only when both
        // earlier checks pass.
        if (CheckBlock(*block, state, RegtestParams().GetConsensus()) &&
            ContextualCheckBlock(*block, state, *setup.chainman, tip)) {
            EXPECT_FALSE(CheckConnect(setup, *block, tip, state, c.seed));
        }
        EXPECT_EQ(state.GetResult(), c.result);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
    }
    // A coinbase that claims exactly fees plus subsidy connects.
    auto spend = SpendTrue(coin1, value1 - 1000);
    auto good = setup.Mine(setup.Tip(), {spend}, 1000);
    EXPECT_TRUE(setup.chainman->ProcessNewBlock(good, true, true, nullptr));
    EXPECT_EQ(setup.Tip()->GetBlockHash(), good->GetHash());
}

// Two blocks with an identical coinbase would create the same outpoint twice. The second is
// refused while the first coin is unspent and accepted once it is spent.
TEST(ValidationBlockTest, Bip30RefusesARecreatedUnspentCoinbase)
{
    // Without the height in the coinbase two blocks can carry the same one.
    static const auto params{CChainParams::RegTest({.buried_heights = {{Consensus::BIP34, 1000}}})};
    ChainSetup setup(0, nullptr, *params);
    // Height 1 has a subsidy of its own. Past it, the blocks below pay the same amount, and equal
    // amounts are needed for equal coinbase hashes.
    setup.Extend(setup.Tip(), 1);
    const auto same_coinbase = [&](const CBlockIndex* prev, std::vector<CTransactionRef> txs = {}) {
        auto block = setup.Build(prev, std::move(txs));
        // The fixed script replaces whatever made the coinbase differ from block to block.
        block->vtx[0] = Mutated(*block->vtx[0], [](CMutableTransaction& m) { m.vin[0].scriptSig = CScript() << OP_1 << OP_2; });
        ChainSetup::Finish(*block);
        return block;
    };
    auto first = same_coinbase(setup.Tip());
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(first, true, true, nullptr));
    ASSERT_EQ(setup.Tip()->GetBlockHash(), first->GetHash());

    auto repeat = same_coinbase(setup.Tip());
    // Without equal hashes there would be no recreated coin, and the rest would prove nothing.
    ASSERT_EQ(repeat->vtx[0]->GetHash(), first->vtx[0]->GetHash());
    {
        LOCK(cs_main);
        const BlockValidationState s = TestBlockValidity(setup.Active(), *repeat, true, true);
        EXPECT_EQ(s.GetResult(), R::BLOCK_CONSENSUS);
        EXPECT_EQ(s.GetRejectReason(), "bad-txns-BIP30");
    }
    const CBlockIndex* tip = setup.Tip();
    // True although the block is not connected: it was stored, and the failure shows in its index
    // entry.
    EXPECT_TRUE(setup.chainman->ProcessNewBlock(repeat, true, true, nullptr));
    EXPECT_EQ(setup.Tip(), tip);
    ASSERT_NE(setup.Lookup(repeat->GetHash()), nullptr);
    EXPECT_TRUE(setup.Lookup(repeat->GetHash())->nStatus & BLOCK_FAILED_VALID);

    // Once the coin is spent the same coinbase may come again.
    setup.Extend(tip, COINBASE_MATURITY - 1);
    const COutPoint coin{first->vtx[0]->GetHash(), 0};
    // The first coinbase is at height 2 and the tip now at 101, so this spend at height 102 is
    // exactly 100 deep, the earliest allowed.
    auto spend = setup.Mine(setup.Tip(), {SpendTrue(coin, first->vtx[0]->vout[0].nValue)});
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(spend, true, true, nullptr));
    ASSERT_EQ(setup.Tip()->GetBlockHash(), spend->GetHash());
    auto again = same_coinbase(setup.Tip());
    ASSERT_EQ(again->vtx[0]->GetHash(), first->vtx[0]->GetHash());
    EXPECT_TRUE(setup.chainman->ProcessNewBlock(again, true, true, nullptr));
    EXPECT_EQ(setup.Tip()->GetBlockHash(), again->GetHash());
}

// Regtest with the pre-ASERT difficulty all the way, so a few hundred
// headers cost nothing to mine.
struct NoAsertParams : CChainParams {
    explicit NoAsertParams(const CChainParams& base) : CChainParams(base)
    {
        // No chain reaches this anchor height, so the switch to the other difficulty rule never
        // comes.
        consensus.nAsertAnchorHeight = std::numeric_limits<int>::max();
    }
};

// A block nobody asked for is kept only up to 288 blocks above the tip. Both sides of the limit
// are tried while the tip is still genesis.
TEST(ValidationBlockTest, UnrequestedBlocksAtMost288AboveTheTip)
{
    static const NoAsertParams params{RegtestParams()};
    ChainSetup setup(0, nullptr, params);
    std::vector<std::shared_ptr<CBlock>> blocks;
    const CBlockIndex* prev = setup.Tip();
    // Only headers are handed over, so the tip stays at height 0. blocks[i] has height i + 1.
    for (int i = 0; i < 289; ++i) {
        blocks.push_back(setup.Mine(prev));
        const CBlockHeader header = blocks.back()->GetBlockHeader();
        BlockValidationState state;
        ASSERT_TRUE(setup.chainman->ProcessNewBlockHeaders({&header, 1}, true, state)) << state.ToString();
        prev = setup.Lookup(header.GetHash());
    }
    ASSERT_EQ(setup.Height(), 0);
    bool new_block = true;
    // Height 289 is one too far. The call still returns true; that nothing was stored shows in
    // new_block and in the missing data flag.
    EXPECT_TRUE(setup.chainman->ProcessNewBlock(blocks[288], false, true, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_FALSE(setup.Lookup(blocks[288]->GetHash())->nStatus & BLOCK_HAVE_DATA);
    // Height 288 is the last one kept. It cannot connect, as the blocks below it have no data, so
    // the height stays 0.
    EXPECT_TRUE(setup.chainman->ProcessNewBlock(blocks[287], false, true, &new_block));
    EXPECT_TRUE(new_block);
    EXPECT_TRUE(setup.Lookup(blocks[287]->GetHash())->nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(setup.Height(), 0);
}

// Takes a hash of the coin set after every block, then undoes the blocks one by one and expects
// the same hashes in reverse order.
TEST(ValidationBlockTest, ConnectThenDisconnectRestoresTheCoins)
{
    ChainSetup setup;
    const auto mature = setup.Extend(setup.Tip(), 110);
    // hashes and tips run in parallel: entry 0 is the state before the first test block, entry i
    // the state after the i-th.
    std::vector<uint256> hashes{setup.UtxoHash()};
    std::vector<const CBlockIndex*> tips{setup.Tip()};
    // Spend chains of outputs across blocks, splitting and merging coins.
    std::vector<std::pair<COutPoint, CAmount>> spendable;
    // The coinbases of heights 1 to 8, all at least 100 deep when the first test block spends them
    // at height 111.
    for (int i = 0; i < 8; ++i) spendable.emplace_back(COutPoint{mature[i]->vtx[0]->GetHash(), 0}, mature[i]->vtx[0]->vout[0].nValue);
    for (int b = 0; b < 8; ++b) {
        std::vector<CTransactionRef> txs;
        std::vector<std::pair<COutPoint, CAmount>> next;
        CAmount fees = 0;
        for (const auto& [out, value] : spendable) {
            auto tx = SpendTrue(out, value - 100, 2);
            // Taken from the real outputs, so whatever the split into two leaves over goes to the
            // fee and the coinbase claims the exact sum.
            fees += value - tx->GetValueOut();
            for (uint32_t n = 0; n < 2; ++n) next.emplace_back(COutPoint{tx->GetHash(), n}, tx->vout[n].nValue);
            txs.push_back(tx);
        }
        // A transaction spending an output created earlier in the same block.
        auto inner = SpendTrue(next.back().first, next.back().second - 100);
        fees += 100;
        next.pop_back();
        next.emplace_back(COutPoint{inner->GetHash(), 0}, inner->vout[0].nValue);
        txs.push_back(inner);
        auto block = setup.Mine(setup.Tip(), txs, fees);
        {
            LOCK(cs_main);
            // A dry run: it must accept the block and change nothing, or connecting the same block
            // right after would fail.
            const auto s = TestBlockValidity(setup.Active(), *block, true, true);
            EXPECT_TRUE(s.IsValid()) << s.ToString();
        }
        ASSERT_TRUE(setup.chainman->ProcessNewBlock(block, true, true, nullptr));
        ASSERT_EQ(setup.Tip()->GetBlockHash(), block->GetHash());
        hashes.push_back(setup.UtxoHash());
        tips.push_back(setup.Tip());
        // 8 coins become 16 outputs per block. Only the first 8 are spent again; the others, the
        // inner transaction's output among them, stay in the set and have to survive the later
        // undos.
        spendable.assign(next.begin(), next.begin() + 8);
    }
    // Walk back one block at a time: each step gives the coins of the block below.
    for (size_t i = tips.size() - 1; i > 0; --i) {
        BlockValidationState state;
        {
            LOCK(cs_main);
            // Unlike InvalidateBlock this puts no failure mark on the block, so it can be
            // connected again afterwards.
            ASSERT_TRUE(setup.Active().DisconnectTip(state, nullptr));
        }
        EXPECT_EQ(setup.Tip(), tips[i - 1]);
        EXPECT_EQ(setup.UtxoHash(), hashes[i - 1]);
    }
    // And forward again on the same undo-free path: the coins come back.
    BlockValidationState state;
    // No block is passed in: all eight are still stored and unmarked, so their chain has the most
    // work and is connected in a single call.
    ASSERT_TRUE(setup.Active().ActivateBestChain(state));
    EXPECT_EQ(setup.Tip(), tips.back());
    EXPECT_EQ(setup.UtxoHash(), hashes.back());
}

TEST(ValidationBlockIndexDeathTest, CheckCatchesBrokenInvariants)
{
    // EXPECT_DEATH runs its statement in a child process. The threadsafe style starts the test
    // program afresh for that, since a plain fork is unreliable once other threads run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ChainSetup setup;
    const auto blocks = setup.Extend(setup.Tip(), 3);
    BlockValidationState state;
    // Marks the second block and, through it, its child as failed. Clearing the mark on the child
    // alone then breaks the rule that descendants of a failed block are failed too.
    ASSERT_TRUE(setup.Active().InvalidateBlock(state, setup.Lookup(blocks[1]->GetHash())));
    CBlockIndex* child = setup.Lookup(blocks[2]->GetHash());
    EXPECT_DEATH(
        {
            child->nStatus &= ~BLOCK_FAILED_VALID;
            setup.chainman->CheckBlockIndex();
        },
        "pindex->nStatus & BLOCK_FAILED_VALID");
    CBlockIndex* first = setup.Lookup(blocks[0]->GetHash());
    // Undo data without block data is a combination the index check does not allow here.
    EXPECT_DEATH(
        {
            first->nStatus = (first->nStatus & ~BLOCK_HAVE_DATA) | BLOCK_HAVE_UNDO;
            setup.chainman->CheckBlockIndex();
        },
        "BLOCK_HAVE_DATA");
    // The edits above happened in child processes only, so the index in this process is still
    // consistent and the check passes.
    setup.chainman->CheckBlockIndex();
}

// A stored block that cannot connect for want of an ancestor's data must be listed as unlinked, or
// it would be forgotten when that data arrives.
TEST(ValidationBlockIndexDeathTest, StoredBlockAbovePrunedGapMustWait)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ChainSetup setup;
    const auto blocks = setup.Extend(setup.Tip(), 3);
    // Stored with more work than the tip, but not connected yet.
    auto next = setup.Mine(setup.Tip());
    CBlockIndex* entry{nullptr};
    {
        LOCK(cs_main);
        BlockValidationState state;
        bool new_block{false};
        // Stores the block without activating the best chain, so it stays a candidate above the
        // tip.
        ASSERT_TRUE(setup.chainman->AcceptBlock(next, state, &entry, true, nullptr, &new_block, true));
    }
    CBlockIndex* first = setup.Lookup(blocks[0]->GetHash());
    CBlockIndex* tip = setup.Tip();
    // The first block's data pruned, the new one taken out of the
    // candidates: it has to wait among the unlinked blocks.
    const auto break_it = [&] {
        LOCK(cs_main);
        // Missing data below the tip is only plausible on a node that has pruned, so this flag has
        // to go with the cleared status bits.
        setup.chainman->m_blockman.m_have_pruned = true;
        first->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
        setup.Active().setBlockIndexCandidates.erase(entry);
    };
    EXPECT_DEATH(
        {
            break_it();
            setup.chainman->CheckBlockIndex();
        },
        "foundInUnlinked");
    // The call in the death test changed only the child process, so the damage is done again here,
    // this time to be mended.
    break_it();
    // The key is the parent, the value the block that waits for it. With this entry the same state
    // passes the check.
    WITH_LOCK(cs_main, setup.chainman->m_blockman.m_blocks_unlinked.emplace(tip, entry));
    setup.chainman->CheckBlockIndex();
}

// First the subsidy at its turning points, then what becomes of a block on a weaker branch when it
// is unrequested, requested and repeated.
TEST(ValidationBlockTest, SubsidyScheduleAndUnrequestedBlocks)
{
    const auto& consensus = RegtestParams().GetConsensus();
    // Height 1 pays a special amount, and the regular schedule starts at height 2.
    EXPECT_EQ(GetBlockSubsidy(1, consensus), 5'000'000'000'000);
    EXPECT_EQ(GetBlockSubsidy(2, consensus), 2'000'000'000);
    EXPECT_EQ(GetBlockSubsidy(consensus.nHalvingInterval - 1, consensus), 2'000'000'000);
    // The first halving falls on the interval height itself; the block before it still pays in
    // full.
    EXPECT_EQ(GetBlockSubsidy(consensus.nHalvingInterval, consensus), 1'000'000'000);
    // 64 halvings is where shifting a 64-bit amount would have no defined result; the subsidy must
    // simply be 0.
    EXPECT_EQ(GetBlockSubsidy(consensus.nHalvingInterval * 64, consensus), 0);

    ChainSetup setup;
    // An unrequested block with less work than the tip is not stored.
    const CBlockIndex* genesis = setup.Tip();
    setup.Extend(genesis, 2);
    // A block at height 1 beside a tip at height 2, so its chain has less work.
    auto side = setup.Mine(genesis);
    bool new_block = true;
    // True with new_block false: ignoring the block is not an error. Its header is kept all the
    // same, without data.
    EXPECT_TRUE(setup.chainman->ProcessNewBlock(side, false, true, &new_block));
    EXPECT_FALSE(new_block);
    const CBlockIndex* entry = setup.Lookup(side->GetHash());
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->nStatus & BLOCK_HAVE_DATA);
    // Requested, it is stored; offered again, nothing new happens.
    EXPECT_TRUE(setup.chainman->ProcessNewBlock(side, true, true, &new_block));
    EXPECT_TRUE(new_block);
    EXPECT_TRUE(setup.chainman->ProcessNewBlock(side, true, true, &new_block));
    EXPECT_FALSE(new_block);
    // TestBlockValidity of a block not on the tip.
    LOCK(cs_main);
    const BlockValidationState s = TestBlockValidity(setup.Active(), *side, true, true);
    // The state is invalid but the result code stays unset: the block does not build on the tip,
    // so nothing was decided about its rules. Callers have to look at the reason to tell this from
    // a real rejection.
    EXPECT_EQ(s.GetResult(), R::BLOCK_RESULT_UNSET);
    EXPECT_EQ(s.GetRejectReason(), "inconclusive-not-best-prevblk");
    EXPECT_TRUE(s.IsInvalid());
}


// A block's sigop cost may reach 80000 and no more. Legacy sigops alone stay
// under the limit that the block check sees, so the witness sigops make
// ConnectBlock the rule that refuses.
TEST(ValidationBlockTest, BlockSigopCostOf80000ConnectsAnd80001DoesNot)
{
    ChainSetup setup;
    const auto mature = setup.Extend(setup.Tip(), 101);
    // One signature check that is counted but never runs: one witness sigop
    // for each spend.
    const CScript witness_script = CScript() << OP_0 << OP_IF << OP_CHECKSIG << OP_ENDIF << OP_1;
    uint256 script_hash;
    // A version 0 witness output with a 32-byte program commits to the SHA256 of the script, which
    // the spend then reveals.
    CSHA256().Write(witness_script.data(), witness_script.size()).Finalize(script_hash.begin());
    CMutableTransaction fan;
    fan.vin.emplace_back(COutPoint{mature[0]->vtx[0]->GetHash(), 0});
    // Five coins: the block over the limit spends all of them, the block at the limit the first
    // four.
    for (int i = 0; i < 5; ++i) {
        fan.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(script_hash.begin(), script_hash.end()));
    }
    const CTransactionRef fan_tx{std::make_shared<const CTransaction>(std::move(fan))};
    auto fan_block = setup.Mine(setup.Tip(), {fan_tx});
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(fan_block, true, true, nullptr));
    ASSERT_EQ(setup.Tip()->GetBlockHash(), fan_block->GetHash());
    // 999 multisig checks at 20 each and 19 single ones: 19999 legacy
    // sigops, a cost of 79996.
    CScript heavy;
    // A bare multisig check counts as 20 signature checks whatever its keys. The script sits in an
    // output and is never run, yet its checks count for the block that creates it.
    for (int i = 0; i < 999; ++i) heavy << OP_CHECKMULTISIG;
    for (int i = 0; i < 19; ++i) heavy << OP_CHECKSIG;
    // The cost is 79996 plus one per spend: 4 spends give exactly 80000, 5 give 80001.
    const auto with_spends{[&](uint32_t spends) {
        CMutableTransaction m;
        for (uint32_t i = 0; i < spends; ++i) {
            m.vin.emplace_back(COutPoint{fan_tx->GetHash(), i});
            // The script is the only witness item. It needs no arguments, since the branch with
            // the signature check is skipped and OP_1 leaves true.
            m.vin.back().scriptWitness.stack = {std::vector<unsigned char>(witness_script.begin(), witness_script.end())};
        }
        m.vout.emplace_back(0, heavy);
        return setup.Mine(setup.Tip(), {std::make_shared<const CTransaction>(std::move(m))});
    }};
    const CBlockIndex* tip = setup.Tip();
    // Tried first. Being refused, it spends nothing, so the next block can use the same coins on
    // the same tip.
    auto over = with_spends(5);
    {
        LOCK(cs_main);
        BlockValidationState state;
        // Both earlier checks must pass, otherwise the bad-blk-sigops below could come from the
        // legacy count in CheckBlock.
        ASSERT_TRUE(CheckBlock(*over, state, RegtestParams().GetConsensus()));
        ASSERT_TRUE(ContextualCheckBlock(*over, state, *setup.chainman, tip));
        EXPECT_FALSE(CheckConnect(setup, *over, tip, state));
        EXPECT_EQ(state.GetResult(), R::BLOCK_CONSENSUS);
        EXPECT_EQ(state.GetRejectReason(), "bad-blk-sigops");
    }
    setup.chainman->ProcessNewBlock(over, true, true, nullptr);
    EXPECT_EQ(setup.Tip(), tip);
    auto at = with_spends(4);
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(at, true, true, nullptr));
    EXPECT_EQ(setup.Tip()->GetBlockHash(), at->GetHash());
}

// A view that does not match the block is reported as UNCLEAN, but the undo is still carried
// through to the end.
TEST(ValidationBlockTest, DisconnectIsUncleanForAChangedCoinbaseFlagOrAnUnspentRestoredCoin)
{
    ChainSetup setup;
    const auto mature = setup.Extend(setup.Tip(), 101);
    const COutPoint spent{mature[0]->vtx[0]->GetHash(), 0};
    // What the undo data has to bring back: the output together with its height 1 and its coinbase
    // flag.
    const Coin spent_coin{mature[0]->vtx[0]->vout[0], 1, true};
    const CTransactionRef tx{SpendTrue(spent, spent_coin.out.nValue)};
    const COutPoint created{tx->GetHash(), 0};
    auto block = setup.Mine(setup.Tip(), {tx});
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(block, true, true, nullptr));
    const CBlockIndex* tip = setup.Tip();
    ASSERT_EQ(tip->GetBlockHash(), block->GetHash());
    struct Row {
        const char* name;
        std::function<void(CCoinsViewCache&)> change;
        DisconnectResult result;
    };
    const Row rows[]{
        {"as connected", [](CCoinsViewCache&) {}, DisconnectResult::OK},
        {"output marked coinbase", [&](CCoinsViewCache& view) {
             // The coin is still unspent in the view, so writing it back needs the overwrite
             // argument set to true; AddCoin throws on an unspent coin otherwise.
             Coin coin{view.AccessCoin(created)};
             coin.fCoinBase = true;
             view.AddCoin(created, std::move(coin), true);
         }, DisconnectResult::UNCLEAN},
        {"spent coin already back", [&](CCoinsViewCache& view) { view.AddCoin(spent, Coin{spent_coin}, false); },
         DisconnectResult::UNCLEAN},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LOCK(cs_main);
        // A new view for each row, never flushed, so the block stays connected in the chain and
        // each row starts from the same coins.
        CCoinsViewCache view{&setup.Active().CoinsTip()};
        r.change(view);
        EXPECT_EQ(setup.Active().DisconnectBlock(*block, tip, view), r.result);
        // Either way the undo data is applied.
        EXPECT_FALSE(view.HaveCoin(created));
        const Coin& back{view.AccessCoin(spent)};
        EXPECT_EQ(back.out, spent_coin.out);
        EXPECT_EQ(back.nHeight, spent_coin.nHeight);
        EXPECT_EQ(back.IsCoinBase(), spent_coin.IsCoinBase());
        // The view now stands at the parent block, also in the unclean rows.
        EXPECT_EQ(view.GetBestBlock(), tip->pprev->GetBlockHash());
    }
}

// Chain parameters that bury CSV and segwit well above the first spendable
// coinbases: the rules apply from their heights, not a block earlier.
TEST(ValidationBlockTest, SequenceLocksAndNulldummyStartAtTheirActivationHeights)
{
    // Both heights leave room for the coinbases to mature first, so maturity cannot be the reason
    // for a refusal.
    constexpr int kCsv{130}, kSegwit{140};
    static const auto params{CChainParams::RegTest({.buried_heights = {{Consensus::CSV, kCsv}, {Consensus::SEGWIT, kSegwit}}})};
    ChainSetup setup(0, nullptr, *params);
    const auto mature = setup.Extend(setup.Tip(), 101);
    // Bare 0-of-0 multisig outputs: the spend's dummy argument is all a
    // rule can object to.
    const CScript zero_of_zero = CScript() << OP_0 << OP_0 << OP_CHECKMULTISIG;
    CMutableTransaction fan;
    fan.vin.emplace_back(COutPoint{mature[0]->vtx[0]->GetHash(), 0});
    // Two outputs: one is spent just below the activation height, the other is used for the
    // refused block.
    for (int i = 0; i < 2; ++i) fan.vout.emplace_back(1000, zero_of_zero);
    const CTransactionRef fan_tx{std::make_shared<const CTransaction>(std::move(fan))};
    ASSERT_TRUE(setup.chainman->ProcessNewBlock(setup.Mine(setup.Tip(), {fan_tx}), true, true, nullptr));
    // Relative lock of 200 blocks on a coinbase from the start of the chain.
    const auto locked{[&](int n) {
        // Index n + 1 skips the first coinbase, which the fan transaction spent. The coin of
        // height 2 goes into block 129 and that of height 3 into block 130; both are then 127
        // deep, which is mature but short of the 200 the lock asks for.
        const CTransaction& coinbase{*mature[n + 1]->vtx[0]};
        return Mutated(*SpendTrue(COutPoint{coinbase.GetHash(), 0}, coinbase.vout[0].nValue),
                       [](CMutableTransaction& m) {
                           m.version = 2;
                           m.vin[0].nSequence = 200;
                       });
    }};
    const auto non_null_dummy{[&](uint32_t n) {
        CMutableTransaction m;
        // The multisig opcode takes one stack item more than its keys and signatures need. With 0
        // of 0 the check succeeds by itself, and OP_1 as that extra item is what the later rule
        // refuses.
        m.vin.emplace_back(COutPoint{fan_tx->GetHash(), n}, CScript() << OP_1);
        m.vout.emplace_back(1000, kTrue);
        return std::make_shared<const CTransaction>(std::move(m));
    }};
    struct Row {
        const char* name;
        int height;
        std::function<CTransactionRef(int)> tx;
        std::string reason;
    };
    const Row rows[]{
        {"sequence lock", kCsv, locked, "bad-txns-nonfinal"},
        {"dummy argument", kSegwit, [&](int i) { return non_null_dummy(i); }, "block-script-verify-flag-failed (Dummy CHECKMULTISIG argument must be zero)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Stops two below the activation height, so the next block is the last under the old
        // rules. For 130 that means a tip at 128, one block at 129 that connects and one at 130
        // that is refused. The second row continues from 129.
        setup.Extend(setup.Tip(), r.height - 2 - setup.Height());
        ASSERT_EQ(setup.Height(), r.height - 2);
        // One block below the height the transaction still connects ...
        auto before = setup.Mine(setup.Tip(), {r.tx(0)});
        ASSERT_TRUE(setup.chainman->ProcessNewBlock(before, true, true, nullptr));
        EXPECT_EQ(setup.Tip()->GetBlockHash(), before->GetHash());
        // ... at the height the same kind of transaction is refused.
        const CBlockIndex* tip = setup.Tip();
        auto at = setup.Mine(tip, {r.tx(1)});
        {
            LOCK(cs_main);
            // Gives the reason, which ProcessNewBlock on the same block would not return. The tip
            // staying put afterwards shows that normal processing agrees.
            const BlockValidationState state = TestBlockValidity(setup.Active(), *at, true, true);
            EXPECT_EQ(state.GetResult(), R::BLOCK_CONSENSUS);
            EXPECT_EQ(state.GetRejectReason(), r.reason);
        }
        setup.chainman->ProcessNewBlock(at, true, true, nullptr);
        EXPECT_EQ(setup.Tip(), tip);
    }
}

} // namespace

namespace {

TEST(ValidationChainstateTest, InitialDownloadLatchAndCandidateOrder)
{
    ChainSetup setup;
    setup.Extend(setup.Tip(), 1);
    // Time of the block at height 1. Blocks follow one second apart, so the ages below count from
    // here.
    const int64_t t = setup.Tip()->nTime;
    // The next tip is one second too old: still in initial download.
    SetMockTime(t + 1 + DEFAULT_MAX_TIP_AGE + 1);
    setup.Extend(setup.Tip(), 1);
    EXPECT_TRUE(setup.chainman->IsInitialBlockDownload());
    // Exactly the maximum age ends it, for good.
    setup.Extend(setup.Tip(), 1);
    EXPECT_FALSE(setup.chainman->IsInitialBlockDownload());
    // By age alone the tip would be far too old again. The answer must not go back once initial
    // download has ended.
    SetMockTime(t + 10 * DEFAULT_MAX_TIP_AGE);
    setup.Extend(setup.Tip(), 1);
    EXPECT_FALSE(setup.chainman->IsInitialBlockDownload());

    // Candidate order: less work first, then the later sequence id, then
    // the higher address.
    CBlockIndex a, b;
    // With equal work the smaller sequence id wins. The set is sorted from worst to best, so the
    // later one compares as less.
    a.nChainWork = b.nChainWork = 5;
    a.nSequenceId = 3;
    b.nSequenceId = 4;
    EXPECT_TRUE(CBlockIndexWorkComparator()(&b, &a));
    EXPECT_FALSE(CBlockIndexWorkComparator()(&a, &b));
    b.nSequenceId = 3;
    // With work and sequence id equal, only the addresses decide. The expected value is computed
    // because the order of two locals in memory is not fixed.
    EXPECT_EQ(CBlockIndexWorkComparator()(&a, &b), &a > &b);
    // More work outweighs everything else, whatever the addresses are.
    b.nChainWork = 6;
    EXPECT_TRUE(CBlockIndexWorkComparator()(&a, &b));

    LOCK(cs_main);
    // The label is still [ibd] although initial download has ended, so it does not follow the
    // latch tested above. Four blocks were added, hence height 4.
    EXPECT_EQ(setup.Active().ToString(), tinyformat::format("Chainstate [ibd] @ height 4 (%s)", setup.Tip()->GetBlockHash().ToString()));
}

} // namespace
