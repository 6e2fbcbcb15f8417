/*
 * Checks the consensus rules that need context from outside the transaction: lock times, relative
 * sequence locks, signature operation costs, and input values against the coins they spend. The
 * first half builds an artificial chain whose median times follow a formula, so expected locks can
 * be written as arithmetic. The second half fills a coin cache and checks transactions against it.
 * The larger tests are tables whose rows hold the arguments and the exact result, and death tests
 * cover the preconditions that abort.
 */
#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/verify_flags.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

Txid TxidOf(uint8_t n)
{
    uint256 h;
    h.data()[0] = n;
    return Txid::FromUint256(h);
}

CMutableTransaction TxWithSequences(uint32_t version, uint32_t lock_time, const std::vector<uint32_t>& sequences)
{
    CMutableTransaction mtx;
    mtx.version = version;
    mtx.nLockTime = lock_time;
    for (size_t i = 0; i < sequences.size(); ++i) {
        mtx.vin.emplace_back(COutPoint(TxidOf(static_cast<uint8_t>(i + 1)), 0), CScript(), sequences[i]);
    }
    mtx.vout.emplace_back(1, CScript() << OP_1);
    return mtx;
}

// A chain of entries 0..n-1; block h has time 1000 + 600 h, so the median
// time past of h (median of the last 11 times) is the time of h - 5, or of
// (h + 1) / 2 below height 10.
class Chain
{
public:
    // The vector gets its full size before a pointer into it is taken and is not resized later, so
    // the pprev links stay valid.
    explicit Chain(int n) : m_blocks(n)
    {
        for (int h = 0; h < n; ++h) {
            m_blocks[h].nHeight = h;
            m_blocks[h].nTime = Time(h);
            m_blocks[h].pprev = h > 0 ? &m_blocks[h - 1] : nullptr;
            m_blocks[h].BuildSkip();
        }
    }
    const CBlockIndex& operator[](int h) const { return m_blocks[h]; }
    static int64_t Time(int h) { return 1000 + 600 * int64_t{h}; }
    // For h = 199 the window is blocks 189 to 199 and the middle one is 194. For h = 3 there are
    // four blocks, and index 4 / 2 = 2 picks the upper of the two middle ones.
    static int64_t Mtp(int h) { return Time(h >= 10 ? h - 5 : (h + 1) / 2); }

private:
    std::vector<CBlockIndex> m_blocks;
};

} // namespace

TEST(TxVerify, IsFinalTx)
{
    constexpr uint32_t F = CTxIn::SEQUENCE_FINAL;
    struct Case { uint32_t lock_time; int height; int64_t time; uint32_t seq; bool final; };
    // A lock below 500000000 is compared with the height, any other with the time, and must be
    // strictly smaller. In the four rows around that limit the other value would give the opposite
    // answer, so a mix-up shows: 499999999 is not below the equal height, but it is below the time
    // 1999999999.
    constexpr Case kCases[] = {
        {0, 0, 0, 0, true},
        {99, 100, 0, 0, true},                  // height lock below the block height
        {100, 100, 0, 0, false},                // equal is not below
        {100, 100, 0, F, true},                 // all inputs final: the lock is void
        {499999999, 499999999, 1999999999, 0, false}, // still a height
        {499999999, 500000000, 0, 0, true},
        {500000000, 1000000000, 500000000, 0, false}, // a time: compared with the time
        {500000000, 0, 500000001, 0, true},
        {0xffffffff, 0, int64_t{0xffffffff}, 0, false},
    };
    for (const auto& c : kCases) {
        const CTransaction tx{TxWithSequences(2, c.lock_time, {c.seq, c.seq})};
        EXPECT_EQ(IsFinalTx(tx, c.height, c.time), c.final) << c.lock_time << " at " << c.height << "/" << c.time;
    }
    // One non-final input keeps the lock.
    EXPECT_FALSE(IsFinalTx(CTransaction{TxWithSequences(2, 100, {F, 0})}, 100, 0));
}

TEST(TxVerify, SequenceLocks)
{
    const Chain chain{220};
    const CBlockIndex& tip = chain[219];
    // Bit 22 selects time units, bit 31 switches the lock off, and the low 16 bits hold the
    // amount. The value 0x7fbf0000 in the table sets all the upper bits except these two.
    constexpr uint32_t TIME = CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG;
    constexpr uint32_t OFF = CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG;

    struct Case {
        const char* name;
        // The version is compared as unsigned, so 0x80000000 is at least 2. Read as signed it
        // would be negative and relative locks would not apply.
        uint32_t version;
        int flags;
        std::vector<uint32_t> seqs;
        std::vector<int> heights;
        std::pair<int, int64_t> locks;
        // CalculateSequenceLocks writes to the height list: an input with the disable flag gets 0,
        // the others keep their height.
        std::vector<int> heights_after;
    };
    // A height lock gives coin height + sequence - 1, here 100 + 10 - 1 = 109. A time lock counts
    // units of 512 seconds from the median time past of the block before the coin's: for a coin at
    // 150 that is 87400 + 512 - 1 = 87911. With four inputs the time limits are 28423 and 33911,
    // so the younger coin wins despite its shorter lock. The rows for version 1 and without the
    // flag use a disabled input, whose unchanged height shows that the function returned early.
    const Case kCases[] = {
        {"height", 2, LOCKTIME_VERIFY_SEQUENCE, {10}, {100}, {109, -1}, {100}},
        {"time", 2, LOCKTIME_VERIFY_SEQUENCE, {TIME | 1}, {150}, {-1, Chain::Mtp(149) + 512 - 1}, {150}},
        {"time from genesis", 2, LOCKTIME_VERIFY_SEQUENCE, {TIME | 3}, {0}, {-1, Chain::Mtp(0) + 3 * 512 - 1}, {0}},
        {"bits outside the mask ignored", 2, LOCKTIME_VERIFY_SEQUENCE, {0x7fbf0000 | 10}, {100}, {109, -1}, {100}},
        {"disabled input zeroed", 2, LOCKTIME_VERIFY_SEQUENCE, {OFF | 10, 5}, {100, 200}, {204, -1}, {0, 200}},
        {"maximum of several", 2, LOCKTIME_VERIFY_SEQUENCE, {10, 3, TIME | 2, TIME | 1}, {100, 200, 50, 60},
         {202, std::max(Chain::Mtp(49) + 1023, Chain::Mtp(59) + 511)}, {100, 200, 50, 60}},
        {"version 1", 1, LOCKTIME_VERIFY_SEQUENCE, {OFF | 10}, {100}, {-1, -1}, {100}},
        {"flag off", 2, 0, {OFF | 10}, {100}, {-1, -1}, {100}},
        {"version above 2^31", 0x80000000, LOCKTIME_VERIFY_SEQUENCE, {10}, {100}, {109, -1}, {100}},
    };
    for (const auto& c : kCases) {
        const CTransaction tx{TxWithSequences(c.version, 0, c.seqs)};
        std::vector<int> heights = c.heights;
        EXPECT_EQ(CalculateSequenceLocks(tx, c.flags, heights, tip), c.locks) << c.name;
        EXPECT_EQ(heights, c.heights_after) << c.name;
    }

    // The minima are the last invalid values: height 109 allows block 110.
    EXPECT_FALSE(EvaluateSequenceLocks(chain[109], {109, -1}));
    // A minimum must be strictly below the block's own height: 109 < 110 passes, 109 < 109 does
    // not.
    EXPECT_TRUE(EvaluateSequenceLocks(chain[110], {109, -1}));
    EXPECT_TRUE(EvaluateSequenceLocks(chain[1], {-1, -1}));
    // Time is checked against the parent's median time past.
    EXPECT_FALSE(EvaluateSequenceLocks(chain[200], {-1, Chain::Mtp(199)}));
    EXPECT_TRUE(EvaluateSequenceLocks(chain[200], {-1, Chain::Mtp(199) - 1}));

    const CTransaction tx{TxWithSequences(2, 0, {10})};
    std::vector<int> heights{100};
    EXPECT_FALSE(SequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, heights, chain[109]));
    EXPECT_TRUE(SequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, heights, chain[110]));
}

TEST(TxVerifyDeathTest, SequenceLockPreconditions)
{
    const Chain chain{3};
    const CTransaction tx{TxWithSequences(2, 0, {1})};
    std::vector<int> wrong_size{1, 2};
    // EXPECT_DEATH runs the statement in a child process and matches its error output against the
    // pattern, so rewording the assertion also breaks this test.
    EXPECT_DEATH(CalculateSequenceLocks(tx, LOCKTIME_VERIFY_SEQUENCE, wrong_size, chain[2]),
                 "prevHeights.size\\(\\) == tx.vin.size\\(\\)");
    // Block 0 has no parent to take a median time from, so this aborts although neither minimum
    // sets a limit.
    EXPECT_DEATH(EvaluateSequenceLocks(chain[0], {-1, -1}), "block.pprev");
}

namespace {

// Coins for the inputs of a transaction: a cache over an empty view.
struct Coins {
    // Must be declared before view: members are built in order, and view keeps a pointer to this
    // one.
    CCoinsView base;
    CCoinsViewCache view{&base};
    void Add(const COutPoint& out, CAmount value, CScript spk, int height = 1, bool coinbase = false)
    {
        // The last argument forbids overwriting an unspent coin, so an outpoint can be added only
        // once.
        view.AddCoin(out, Coin(CTxOut(value, std::move(spk)), height, coinbase), false);
    }
};

// Counting does not execute the scripts, so for these pushes the length matters and not the
// content: 33 bytes for a key, 20 for a hash.
std::vector<unsigned char> Filler(size_t n, unsigned char b) { return std::vector<unsigned char>(n, b); }

} // namespace

TEST(TxVerify, SigOpCounts)
{
    // Legacy counting: CHECKSIG(VERIFY) 1, CHECKMULTISIG(VERIFY) always 20.
    CMutableTransaction legacy;
    legacy.vin.emplace_back(COutPoint(TxidOf(1), 0), CScript() << OP_CHECKSIG << OP_CHECKMULTISIGVERIFY);
    legacy.vout.emplace_back(1, CScript() << OP_2 << OP_CHECKMULTISIG);
    legacy.vout.emplace_back(1, CScript() << OP_CHECKSIGVERIFY);
    // The input script gives 1 + 20 and the outputs 20 + 1. The OP_2 before CHECKMULTISIG is not
    // read as a key count here.
    EXPECT_EQ(GetLegacySigOpCount(CTransaction{legacy}), 42u);

    // Spending a P2SH 2-of-3 (3 accurate sigops) and a P2WPKH output (1),
    // with one CHECKSIG output (1 legacy).
    const CScript redeem = CScript() << OP_2 << Filler(33, 2) << Filler(33, 3) << Filler(33, 4) << OP_3
                                     << OP_CHECKMULTISIG;
    // As a byte vector the script is appended as a single push. P2SH counting takes the last push
    // of the input script as the redeem script, where OP_3 before CHECKMULTISIG gives the count of
    // 3.
    const std::vector<unsigned char> redeem_bytes(redeem.begin(), redeem.end());
    const CScript p2sh = CScript() << OP_HASH160 << Filler(20, 9) << OP_EQUAL;
    const CScript p2wpkh = CScript() << OP_0 << Filler(20, 8);
    ASSERT_TRUE(p2sh.IsPayToScriptHash());

    Coins coins;
    coins.Add(COutPoint(TxidOf(1), 0), 5000, p2sh);
    coins.Add(COutPoint(TxidOf(2), 0), 5000, p2wpkh);
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(TxidOf(1), 0), CScript() << OP_0 << Filler(71, 1) << redeem_bytes);
    mtx.vin.emplace_back(COutPoint(TxidOf(2), 0));
    mtx.vin[1].scriptWitness.stack = {Filler(71, 1), Filler(33, 2)};
    mtx.vout.emplace_back(1, CScript() << OP_CHECKSIG);
    const CTransaction tx{mtx};

    EXPECT_EQ(GetLegacySigOpCount(tx), 1u);
    EXPECT_EQ(GetP2SHSigOpCount(tx, coins.view), 3u);
    struct Case { script_verify_flags flags; int64_t cost; };
    // Legacy and P2SH operations cost 4 each, witness operations 1: first 1 * 4, then 3 * 4 = 12
    // more, then 1 more. The witness flag requires the P2SH flag, so it has no row of its own.
    constexpr Case kCases[] = {
        {SCRIPT_VERIFY_NONE, 4},
        {SCRIPT_VERIFY_P2SH, 4 + 12},
        {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, 4 + 12 + 1},
    };
    for (const auto& c : kCases) EXPECT_EQ(GetTransactionSigOpCost(tx, coins.view, c.flags), c.cost) << c.flags;

    // A coinbase counts its legacy operations only and needs no coins.
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint(), CScript() << OP_CHECKSIG << OP_0);
    cb.vout.emplace_back(1, CScript() << OP_CHECKSIG);
    // This view stays empty, so the calls below must recognise the coinbase before they look up a
    // coin.
    Coins none;
    EXPECT_EQ(GetP2SHSigOpCount(CTransaction{cb}, none.view), 0u);
    EXPECT_EQ(GetTransactionSigOpCost(CTransaction{cb}, none.view, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS), 8);
}

TEST(TxVerify, CheckTxInputs)
{
    struct InCoin { CAmount value; int height; bool coinbase; bool present; };
    struct Case {
        const char* name;
        std::vector<InCoin> ins;
        std::vector<CAmount> outs;
        int spend_height;
        std::optional<CAmount> fee;
        TxValidationResult result;
        std::string reason;
        std::string debug;
    };
    const auto OK = TxValidationResult::TX_RESULT_UNSET;
    const auto CONSENSUS = TxValidationResult::TX_CONSENSUS;
    // A coinbase output needs 100 blocks: 200 - 100 = 100 passes and 199 - 100 = 99 does not. Each
    // input value and the running sum must lie between 0 and MAX_MONEY inclusive. The negative row
    // uses -5 because a coin with value -1 counts as spent.
    const Case kCases[] = {
        {"fee", {{700, 1, false, true}, {300, 1, false, true}}, {600}, 10, 400, OK, "", ""},
        {"exact: fee 0", {{700, 1, false, true}}, {700}, 10, 0, OK, "", ""},
        {"missing", {{700, 1, false, true}, {300, 1, false, false}}, {600}, 10, std::nullopt,
         TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent", "CheckTxInputs: inputs missing/spent"},
        {"mature coinbase", {{700, 100, true, true}}, {600}, 200, 100, OK, "", ""},
        {"immature coinbase", {{700, 100, true, true}}, {600}, 199, std::nullopt,
         TxValidationResult::TX_PREMATURE_SPEND, "bad-txns-premature-spend-of-coinbase",
         "tried to spend coinbase at depth 99"},
        {"input above MAX_MONEY", {{MAX_MONEY + 1, 1, false, true}}, {1}, 10, std::nullopt, CONSENSUS,
         "bad-txns-inputvalues-outofrange", ""},
        {"negative input", {{-5, 1, false, true}}, {0}, 10, std::nullopt, CONSENSUS,
         "bad-txns-inputvalues-outofrange", ""},
        {"input sum above MAX_MONEY", {{MAX_MONEY, 1, false, true}, {1, 1, false, true}}, {1}, 10, std::nullopt,
         CONSENSUS, "bad-txns-inputvalues-outofrange", ""},
        {"sum exactly MAX_MONEY", {{MAX_MONEY - 1, 1, false, true}, {1, 1, false, true}}, {MAX_MONEY}, 10, 0, OK, "", ""},
        {"in below out", {{100000000, 1, false, true}}, {150000000}, 10, std::nullopt, CONSENSUS,
         "bad-txns-in-belowout", "value in (1.00) < value out (1.50)"},
    };
    for (const auto& c : kCases) {
        Coins coins;
        CMutableTransaction mtx;
        for (size_t i = 0; i < c.ins.size(); ++i) {
            const COutPoint out(TxidOf(static_cast<uint8_t>(i + 1)), static_cast<uint32_t>(i));
            if (c.ins[i].present) coins.Add(out, c.ins[i].value, CScript() << OP_1, c.ins[i].height, c.ins[i].coinbase);
            mtx.vin.emplace_back(out);
        }
        for (CAmount v : c.outs) mtx.vout.emplace_back(v, CScript() << OP_1);
        const CTransaction tx{mtx};

        TxValidationState state;
        // No valid fee is negative, so a write on a failure path would show.
        CAmount fee = -12345;
        const bool ok = Consensus::CheckTxInputs(tx, state, coins.view, c.spend_height, fee);
        EXPECT_EQ(ok, c.fee.has_value()) << c.name;
        EXPECT_EQ(fee, c.fee.value_or(-12345)) << c.name << ": a failure leaves the fee alone";
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        EXPECT_EQ(state.GetDebugMessage(), c.debug) << c.name;
    }
}
