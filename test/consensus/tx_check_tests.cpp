// The context-free transaction check and the validation state it reports in.
#include <consensus/tx_check.h>

#include <consensus/amount.h>
#include <consensus/fixtures.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Only the first stored byte is set and the other 31 stay zero, so a nonzero argument gives a txid
// that cannot be part of a null outpoint.
Txid TxidOf(unsigned char b)
{
    uint256 h;
    h.data()[0] = b;
    return Txid::FromUint256(h);
}

// The zeros are the raw script itself, not a push of data, so the script is exactly n bytes long
// with no opcode overhead.
CScript Filler(size_t n)
{
    const std::vector<unsigned char> bytes(n, 0);
    return CScript(bytes.begin(), bytes.end());
}

// One input, one output: passes every rule.
CMutableTransaction Valid()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{TxidOf(1), 0});
    tx.vout.emplace_back(COIN, CScript() << OP_1);
    return tx;
}

// A single input with a null outpoint is what makes this a coinbase, leaving the scriptSig length
// as the one thing the cases vary.
CMutableTransaction Coinbase(size_t script_sig_size)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{}, Filler(script_sig_size));
    tx.vout.emplace_back(50 * COIN, CScript() << OP_1);
    return tx;
}

// Turns a verdict into one comparable string, "ok" or the reject reason. On the way it checks that
// the return value agrees with the state, and that a failure is a consensus failure without a
// debug message.
std::string Check(const CMutableTransaction& mtx)
{
    // A new state is needed per call, because a recorded failure would stay in it and spoil the
    // next verdict.
    TxValidationState state;
    const bool ok = CheckTransaction(CTransaction(mtx), state);
    EXPECT_EQ(ok, state.IsValid());
    if (ok) return "ok";
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS);
    EXPECT_EQ(state.GetDebugMessage(), "");
    return state.GetRejectReason();
}

// Each case breaks one rule (or, where named, several: the first in check
// order is reported).
TEST(TxCheckTests, RejectReasonsInOrder)
{
    struct Case {
        std::string name;
        std::function<void(CMutableTransaction&)> edit;
        std::string reason;
    };
    // The combined cases fix the order. Outputs are checked one by one, so an oversized first
    // output is reported before a negative second one, and the duplicate check comes before the
    // null one, so two null inputs count as duplicates. The size case reaches 4 + 1 + (36 + 5 +
    // 999936 + 4) + 1 + (8 + 1 + 1) + 4 = 1000001 bytes, the last 1 in the output being its OP_1
    // script.
    const Case kCases[] = {
        {"valid", [](auto&) {}, "ok"},
        {"no inputs", [](auto& tx) { tx.vin.clear(); }, "bad-txns-vin-empty"},
        {"no outputs", [](auto& tx) { tx.vout.clear(); }, "bad-txns-vout-empty"},
        {"no inputs and no outputs", [](auto& tx) { tx.vin.clear(); tx.vout.clear(); }, "bad-txns-vin-empty"},
        {"1000001 legacy bytes", [](auto& tx) { tx.vin[0].scriptSig = Filler(999936); }, "bad-txns-oversize"},
        {"negative output", [](auto& tx) { tx.vout[0].nValue = -1; }, "bad-txns-vout-negative"},
        {"output above MAX_MONEY", [](auto& tx) { tx.vout[0].nValue = MAX_MONEY + 1; }, "bad-txns-vout-toolarge"},
        {"outputs MAX_MONEY and 1",
         [](auto& tx) { tx.vout[0].nValue = MAX_MONEY; tx.vout.emplace_back(1, CScript()); }, "bad-txns-txouttotal-toolarge"},
        {"repeated input", [](auto& tx) { tx.vin.push_back(tx.vin[0]); }, "bad-txns-inputs-duplicate"},
        {"negative output and repeated input",
         [](auto& tx) { tx.vout[0].nValue = -1; tx.vin.push_back(tx.vin[0]); }, "bad-txns-vout-negative"},
        {"second input spends the null outpoint", [](auto& tx) { tx.vin.emplace_back(COutPoint{}); }, "bad-txns-prevout-null"},
        {"repeated null input",
         [](auto& tx) { tx.vin.emplace_back(COutPoint{}); tx.vin.emplace_back(COutPoint{}); }, "bad-txns-inputs-duplicate"},
        {"output above MAX_MONEY after a negative one",
         [](auto& tx) { tx.vout[0].nValue = MAX_MONEY + 1; tx.vout.emplace_back(-1, CScript()); }, "bad-txns-vout-toolarge"},
    };
    for (const auto& c : kCases) {
        CMutableTransaction tx = Valid();
        c.edit(tx);
        EXPECT_EQ(Check(tx), c.reason) << c.name;
    }
}

TEST(TxCheckTests, Boundaries)
{
    struct Case {
        std::string name;
        CMutableTransaction tx;
        std::string reason;
    };
    // Cases are stored by value, so a transaction can be pushed, edited further and pushed again
    // without changing the earlier case.
    std::vector<Case> cases;
    // A coinbase scriptSig may have 2 to 100 bytes, both ends included; the four cases sit on
    // either side of each end.
    cases.push_back({"coinbase scriptSig 1 byte", Coinbase(1), "bad-cb-length"});
    cases.push_back({"coinbase scriptSig 2 bytes", Coinbase(2), "ok"});
    cases.push_back({"coinbase scriptSig 100 bytes", Coinbase(100), "ok"});
    cases.push_back({"coinbase scriptSig 101 bytes", Coinbase(101), "bad-cb-length"});

    CMutableTransaction money = Valid();
    // The total may equal MAX_MONEY exactly, and an output of zero value is allowed.
    money.vout[0].nValue = MAX_MONEY;
    money.vout.emplace_back(0, CScript());
    cases.push_back({"outputs MAX_MONEY and 0", money, "ok"});

    // Zero hash with a real index: neither a coinbase nor a null prevout.
    CMutableTransaction zero_hash = Valid();
    // A null outpoint needs both a zero hash and the index 0xffffffff, so index 0 makes this an
    // ordinary input.
    zero_hash.vin[0].prevout = COutPoint{Txid{}, 0};
    cases.push_back({"zero txid, index 0", zero_hash, "ok"});

    // 4 + 1 + (36 + 5 + 999936 + 4) + 1 + (8 + 1) + 4 = 1000000 legacy bytes.
    CMutableTransaction big = Valid();
    big.vin[0].scriptSig = Filler(999936);
    // Clearing the one-byte OP_1 script saves the byte that would otherwise put the total at
    // 1000001.
    big.vout[0].scriptPubKey.clear();
    // Guards the arithmetic: if the serialized size were off by even one byte, the cases below
    // would no longer test the limit.
    ASSERT_EQ(GetSerializeSize(TX_SER_NO_WITNESS(big)), 1000000u);
    cases.push_back({"1000000 legacy bytes", big, "ok"});
    // The witness does not count: the same transaction with a large witness.
    big.vin[0].scriptWitness.stack.push_back(std::vector<unsigned char>(500000, 1));
    cases.push_back({"1000000 legacy bytes and a witness", big, "ok"});
    // The script length still takes a 5-byte CompactSize, so this adds exactly one byte. The large
    // witness is still attached, but the case above shows it is not what fails.
    big.vin[0].scriptSig.push_back(0);
    cases.push_back({"1000001 legacy bytes", big, "bad-txns-oversize"});

    for (const auto& c : cases) EXPECT_EQ(Check(c.tx), c.reason) << c.name;
}

TEST(TxCheckTests, FixtureTransactionsPass)
{
    for (const auto& raw : fixtures::kAllTxs) {
        // SpanReader reads from the buffer without owning it, so the decoded bytes are kept in a
        // named variable until parsing is done.
        const auto bytes = testlib::FromHex(raw.witness);
        CMutableTransaction mtx;
        SpanReader{bytes} >> TX_SER_WITH_WITNESS(mtx);
        EXPECT_EQ(Check(mtx), "ok") << raw.name;
    }
}

TEST(ValidationStateTests, ModesAndText)
{
    BlockValidationState fresh;
    EXPECT_TRUE(fresh.IsValid());
    EXPECT_EQ(fresh.GetResult(), BlockValidationResult::BLOCK_RESULT_UNSET);
    EXPECT_EQ(fresh.ToString(), "Valid");

    BlockValidationState with_message;
    // Invalid returns false, which lets a check record its failure and return in one statement.
    EXPECT_FALSE(with_message.Invalid(BlockValidationResult::BLOCK_INVALID_HEADER, "high-hash", "proof of work failed"));
    EXPECT_TRUE(with_message.IsInvalid());
    EXPECT_EQ(with_message.ToString(), "high-hash, proof of work failed");
    BlockValidationState copy = with_message;
    EXPECT_EQ(copy.GetResult(), BlockValidationResult::BLOCK_INVALID_HEADER);
    EXPECT_EQ(copy.ToString(), "high-hash, proof of work failed");

    TxValidationState reason_only;
    reason_only.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-vin-empty");
    EXPECT_EQ(reason_only.ToString(), "bad-txns-vin-empty");

    // An error is never downgraded by a later rule failure.
    TxValidationState error;
    EXPECT_FALSE(error.Error("disk failure"));
    EXPECT_EQ(error.GetRejectReason(), "disk failure");
    // The later call replaces the result, reason and message, yet the mode stays error. Code that
    // must tell a system failure from a broken rule should therefore ask IsError, not look at the
    // reason.
    EXPECT_FALSE(error.Invalid(TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent", "detail"));
    EXPECT_TRUE(error.IsError());
    EXPECT_EQ(error.GetResult(), TxValidationResult::TX_MISSING_INPUTS);
    EXPECT_EQ(error.ToString(), "bad-txns-inputs-missingorspent, detail");

    // An error after a rule failure keeps the failure's reason.
    PackageValidationState invalid_then_error;
    invalid_then_error.Invalid(PackageValidationResult::PCKG_POLICY, "conflict-in-package");
    // Error stores its text only if the state was still valid, so "late failure" is dropped here
    // although the mode changes to error.
    invalid_then_error.Error("late failure");
    EXPECT_TRUE(invalid_then_error.IsError());
    EXPECT_EQ(invalid_then_error.GetRejectReason(), "conflict-in-package");
}

// Pins the numeric values of selected enumerators, so inserting or reordering entries in a way
// that shifts one of them fails here.
TEST(ValidationStateTests, ResultValues)
{
    EXPECT_EQ(static_cast<int>(BlockValidationResult::BLOCK_MUTATED), 4);
    EXPECT_EQ(static_cast<int>(BlockValidationResult::BLOCK_HEADER_LOW_WORK), 8);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_MISSING_INPUTS), 4);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_WITNESS_STRIPPED), 7);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_RECONSIDERABLE), 11);
    EXPECT_EQ(static_cast<int>(PackageValidationResult::PCKG_MEMPOOL_ERROR), 3);
}

} // namespace
