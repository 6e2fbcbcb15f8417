/*
 * Checks signet block validation: a block carries a solution in a commitment output of its
 * coinbase, and that solution must satisfy the challenge script. MakeBlock builds a
 * two-transaction block, Commitment and Solution build the script bytes, and SetCommitment swaps
 * the coinbase and refreshes the merkle root. The first test uses a challenge that is true by
 * itself, so only parsing decides the verdict; the second inspects the two synthetic transactions
 * that stand for the signed data. The last signs for real through Solve, then edits the signed
 * block to show which parts the signature covers. Solve must run after the last edit to signed
 * data, since a later one makes the signature fail.
 */
#include <signet.h>

#include <consensus/merkle.h>
#include <consensus/params.h>
#include <key.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <uint256.h>

#include <lib/signing.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const uint256 kOne = uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001").value();
const Bytes kMarker(SIGNET_SOLUTION_MARKER.begin(), SIGNET_SOLUTION_MARKER.end());

// The first argument is taken by value, so appending to it leaves the caller's bytes, such as
// kMarker, unchanged.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// OP_RETURN, the 36-byte commitment push, then the given extra pushes.
CScript Commitment(const std::vector<Bytes>& pushes, unsigned char fill = 0x11)
{
    // The result is OP_RETURN, a one-byte length of 36, the 4 header bytes and 32 fill bytes: 38
    // bytes in all before any extra push.
    CScript s = CScript() << OP_RETURN << Cat({0xaa, 0x21, 0xa9, 0xed}, Bytes(32, fill));
    for (const auto& p : pushes) s << std::span<const unsigned char>{p};
    return s;
}

// A serialized solution: the scriptSig and an empty witness stack.
Bytes Solution(const CScript& script_sig)
{
    // One length byte is a valid CompactSize only up to 252. The scripts passed here hold OP_0 and
    // one signature push, far below that; a longer script would need the multi-byte form.
    Bytes out{static_cast<unsigned char>(script_sig.size())};
    out.insert(out.end(), script_sig.begin(), script_sig.end());
    out.push_back(0x00);
    return out;
}

// A block at height 1 with a coinbase whose outputs are the given scripts,
// and one more transaction.
CBlock MakeBlock(const std::vector<CScript>& coinbase_outputs)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = uint256::FromHex("00000008819873e925422c1ff0f99f7cc9bbb232af63a077a480a3633bee1ef6").value();
    block.nTime = 1700000000;
    block.nBits = 0x1e0377ae;
    block.nNonce = 7;
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint(), CScript() << OP_1 << OP_0);
    cb.vin[0].scriptWitness.stack = {Bytes(32, 0)};
    // The payout takes output 0, so the given scripts start at output 1. That is why the tests
    // call SetCommitment with index 1.
    cb.vout.emplace_back(5000000000, CScript() << OP_1);
    for (const auto& s : coinbase_outputs) cb.vout.emplace_back(0, s);
    block.vtx.push_back(std::make_shared<const CTransaction>(cb));
    CMutableTransaction other;
    other.vin.emplace_back(COutPoint(Txid::FromUint256(kOne), 3));
    other.vout.emplace_back(1000, CScript() << OP_1);
    block.vtx.push_back(std::make_shared<const CTransaction>(other));
    // The root is computed last because it depends on both transactions, and the header hash used
    // for the genesis comparison depends on it.
    block.hashMerkleRoot = BlockMerkleRoot(block);
    return block;
}

Consensus::Params Params(const Bytes& challenge)
{
    Consensus::Params p;
    p.fSignetBlocks = true;
    p.signet_challenge = challenge;
    p.hashGenesisBlock = uint256::FromHex("0000016934528b89c45c609f339fc0888819eb9767440a58f3bd04367d3ae2af").value();
    return p;
}

// CTransaction is immutable and caches its ids, so the coinbase is rebuilt from a mutable copy and
// the pointer replaced. The whole script of the output is overwritten, and out must name an
// existing output.
void SetCommitment(CBlock& block, size_t out, const CScript& script)
{
    CMutableTransaction cb{*block.vtx[0]};
    cb.vout[out].scriptPubKey = script;
    block.vtx[0] = std::make_shared<const CTransaction>(cb);
    block.hashMerkleRoot = BlockMerkleRoot(block);
}

} // namespace

TEST(Signet, TrueChallengeAndSolutionParsing)
{
    const Consensus::Params params = Params({0x51}); // OP_TRUE
    struct Case { const char* name; std::vector<CScript> outputs; bool valid; };
    // After the marker comes a CompactSize scriptSig length, the script, then the witness stack,
    // and all bytes must be used. In 00 00 00 the first two bytes are a full solution and the
    // third is left over; 05 51 promises five script bytes but has one; fd 01 00 spends three
    // bytes on the value 1, which must be written as one.
    const Case kCases[] = {
        {"no commitment output", {}, false},
        {"commitment without marker", {Commitment({})}, true},
        {"empty scriptSig and witness", {Commitment({Cat(kMarker, {0x00, 0x00})})}, true},
        {"trailing byte", {Commitment({Cat(kMarker, {0x00, 0x00, 0x00})})}, false},
        {"truncated", {Commitment({Cat(kMarker, {0x05, 0x51})})}, false},
        {"non-canonical size", {Commitment({Cat(kMarker, {0xfd, 0x01, 0x00, 0x00})})}, false},
        // A witness count above the serialization limit fails to parse.
        {"huge witness count", {Commitment({Cat(kMarker, {0x00, 0xfe, 0x00, 0x00, 0x00, 0x04})})}, false},
        {"marker alone is no solution", {Commitment({kMarker})}, true},
        // Only the first marker push counts; the later one stays whole.
        {"second marker push ignored", {Commitment({Cat(kMarker, {0x00, 0x00}), Cat(kMarker, {0x07})})}, true},
        // The later of two commitment outputs holds the solution.
        {"later commitment holds it", {Commitment({Cat(kMarker, {0x00, 0x00, 0x00})}), Commitment({})}, true},
        {"later commitment bad", {Commitment({}), Commitment({Cat(kMarker, {0x00, 0x00, 0x00})})}, false},
        {"short script is no commitment", {CScript() << OP_RETURN << Bytes{0xaa, 0x21, 0xa9, 0xed}}, false},
    };
    for (const auto& c : kCases) {
        const CBlock block = MakeBlock(c.outputs);
        EXPECT_EQ(CheckSignetBlockSolution(block, params), c.valid) << c.name;
        // Create runs no challenge script, so agreement with the full check shows that the
        // failures come from finding or parsing the solution, not from script evaluation.
        EXPECT_EQ(SignetSolutionTxs::Create(block, CScript() << OP_1).has_value(), c.valid) << c.name;
    }

    // The genesis block needs nothing, whatever the challenge.
    CBlock genesis = MakeBlock({});
    Consensus::Params p = Params({0x00}); // OP_FALSE: nothing else could pass
    // This block has no commitment output, which fails in the table above, so only the match with
    // the genesis hash can let it pass. The block checked last has a different coinbase, hence a
    // different header hash, and gets no such exemption.
    p.hashGenesisBlock = genesis.GetHash();
    EXPECT_TRUE(CheckSignetBlockSolution(genesis, p));
    EXPECT_FALSE(CheckSignetBlockSolution(MakeBlock({Commitment({})}), p));
}

TEST(Signet, SyntheticTransactions)
{
    // After the marker, 01 51 is a one-byte scriptSig holding OP_1, and 01 02 ab cd is a witness
    // stack of one two-byte item.
    CBlock block = MakeBlock({Commitment({Cat(kMarker, {0x01, 0x51, 0x01, 0x02, 0xab, 0xcd})})});
    const CScript challenge = CScript() << OP_1;
    const auto txs = SignetSolutionTxs::Create(block, challenge);
    ASSERT_TRUE(txs);

    EXPECT_EQ(txs->to_spend.version, 0u);
    EXPECT_EQ(txs->to_spend.nLockTime, 0u);
    ASSERT_EQ(txs->to_spend.vin.size(), 1u);
    EXPECT_TRUE(txs->to_spend.vin[0].prevout.IsNull());
    EXPECT_EQ(txs->to_spend.vin[0].nSequence, 0u);
    ASSERT_EQ(txs->to_spend.vout.size(), 1u);
    EXPECT_EQ(txs->to_spend.vout[0].nValue, 0);
    EXPECT_EQ(txs->to_spend.vout[0].scriptPubKey, challenge);

    // OP_0, then one push of version | prev hash | modified root | time.
    const CScript& ss = txs->to_spend.vin[0].scriptSig;
    // The pushed data is 4 + 32 + 32 + 4 = 72 bytes, short enough for a single length opcode; with
    // that opcode and the leading OP_0 the script has 74.
    ASSERT_EQ(ss.size(), 74u);
    EXPECT_EQ(ss[0], 0x00);
    EXPECT_EQ(ss[1], 72);
    EXPECT_EQ(Bytes(ss.begin() + 2, ss.begin() + 6), (Bytes{0x00, 0x00, 0x00, 0x20}));
    EXPECT_EQ(Bytes(ss.begin() + 6, ss.begin() + 38), Bytes(block.hashPrevBlock.begin(), block.hashPrevBlock.end()));
    // Integers are little-endian: 1700000000 is 0x6553f100, stored as 00 f1 53 65.
    EXPECT_EQ(Bytes(ss.begin() + 70, ss.end()), (Bytes{0x00, 0xf1, 0x53, 0x65}));
    // The root is not the block's: the solution was cut from the coinbase.
    const uint256 root = BlockMerkleRoot(block);
    EXPECT_NE(Bytes(ss.begin() + 38, ss.begin() + 70), Bytes(root.begin(), root.end()));

    EXPECT_EQ(txs->to_sign.version, 0u);
    ASSERT_EQ(txs->to_sign.vin.size(), 1u);
    // Spending to_spend by its txid ties a signature over to_sign to the block data held in the
    // scriptSig of to_spend.
    EXPECT_EQ(txs->to_sign.vin[0].prevout, COutPoint(txs->to_spend.GetHash(), 0));
    EXPECT_EQ(txs->to_sign.vin[0].nSequence, 0u);
    EXPECT_EQ(txs->to_sign.vin[0].scriptSig, CScript() << OP_1);
    EXPECT_EQ(txs->to_sign.vin[0].scriptWitness.stack, (std::vector<Bytes>{{0xab, 0xcd}}));
    ASSERT_EQ(txs->to_sign.vout.size(), 1u);
    EXPECT_EQ(txs->to_sign.vout[0].scriptPubKey, CScript() << OP_RETURN);

    // Only the solution bytes are cut: another solution signs the same data.
    SetCommitment(block, 1, Commitment({Cat(kMarker, {0x00, 0x00})}));
    const auto again = SignetSolutionTxs::Create(block, challenge);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_spend.GetHash(), txs->to_spend.GetHash());
    // A marker alone stays as it is: the same signed data as a cut solution.
    SetCommitment(block, 1, Commitment({kMarker}));
    EXPECT_EQ(SignetSolutionTxs::Create(block, challenge)->to_spend.GetHash(), txs->to_spend.GetHash());
    // Without the marker push the coinbase, and so the signed data, differs.
    SetCommitment(block, 1, Commitment({}));
    EXPECT_NE(SignetSolutionTxs::Create(block, challenge)->to_spend.GetHash(), txs->to_spend.GetHash());
}

class SignetSigned : public testlib::SigningContextTest
{
protected:
    // Puts a solution signed by key into block's commitment.
    static void Solve(CBlock& block, const CScript& challenge, const CKey& key)
    {
        // The marker has to be present before signing, because a coinbase without the marker push
        // yields different signed data.
        SetCommitment(block, 1, Commitment({Cat(kMarker, {0x00, 0x00})}));
        const auto txs = SignetSolutionTxs::Create(block, challenge);
        // A failed ASSERT returns from this helper only, not from the calling test.
        ASSERT_TRUE(txs);
        const uint256 sighash = SignatureHash(challenge, txs->to_sign, 0, SIGHASH_ALL, 0, SigVersion::BASE);
        Bytes sig;
        ASSERT_TRUE(key.Sign(sighash, sig));
        // Script signatures carry their hash type as a trailing byte, which key.Sign does not
        // append.
        sig.push_back(SIGHASH_ALL);
        // OP_0 is the extra stack element that OP_CHECKMULTISIG pops besides the signatures;
        // without it the script would run short of items.
        SetCommitment(block, 1, Commitment({Cat(kMarker, Solution(CScript() << OP_0 << sig))}));
    }
};

TEST_F(SignetSigned, OneOfTwoMultisig)
{
    CKey k1, k2, stranger;
    k1.MakeNewKey(true);
    k2.MakeNewKey(true);
    stranger.MakeNewKey(true);
    const CPubKey p1 = k1.GetPubKey(), p2 = k2.GetPubKey();
    const CScript challenge = CScript() << OP_1 << std::span<const unsigned char>{p1.data(), p1.size()}
                                        << std::span<const unsigned char>{p2.data(), p2.size()} << OP_2
                                        << OP_CHECKMULTISIG;
    const Consensus::Params params = Params(Bytes(challenge.begin(), challenge.end()));

    CBlock block = MakeBlock({Commitment({})});
    EXPECT_FALSE(CheckSignetBlockSolution(block, params)) << "no solution";

    // The same block can be solved repeatedly because Solve overwrites output 1 each time. Either
    // key alone meets the threshold of one.
    for (const CKey* key : {&k1, &k2}) {
        Solve(block, challenge, *key);
        EXPECT_TRUE(CheckSignetBlockSolution(block, params));
    }
    // The signature itself is well made, but its key is not among the two in the challenge.
    Solve(block, challenge, stranger);
    EXPECT_FALSE(CheckSignetBlockSolution(block, params));

    // nBits and nNonce are not signed; every other header field and every
    // transaction (through the modified merkle root) is.
    Solve(block, challenge, k1);
    // The unedited block must pass first, or the expected failures below would prove nothing about
    // the edits.
    ASSERT_TRUE(CheckSignetBlockSolution(block, params));
    struct Change { const char* name; void (*apply)(CBlock&); bool valid; };
    const Change kChanges[] = {
        {"nNonce", [](CBlock& b) { b.nNonce += 1; }, true},
        {"nBits", [](CBlock& b) { b.nBits = 0x207fffff; }, true},
        {"nTime", [](CBlock& b) { b.nTime += 1; }, false},
        {"nVersion", [](CBlock& b) { b.nVersion += 1; }, false},
        {"hashPrevBlock", [](CBlock& b) { b.hashPrevBlock = kOne; }, false},
        {"other transaction", [](CBlock& b) {
             // The header's hashMerkleRoot is left as it was, so the expected failure shows that
             // the check derives its root from the transactions.
             CMutableTransaction tx{*b.vtx[1]};
             tx.vout[0].nValue += 1;
             b.vtx[1] = std::make_shared<const CTransaction>(tx);
         }, false},
        {"coinbase output", [](CBlock& b) {
             CMutableTransaction tx{*b.vtx[0]};
             tx.vout[0].nValue -= 1;
             b.vtx[0] = std::make_shared<const CTransaction>(tx);
         }, false},
        // The witness does not enter the txid.
        {"coinbase witness", [](CBlock& b) {
             CMutableTransaction tx{*b.vtx[0]};
             tx.vin[0].scriptWitness.stack[0][0] = 1;
             b.vtx[0] = std::make_shared<const CTransaction>(tx);
         }, true},
    };
    for (const auto& c : kChanges) {
        // Copying a block copies pointers to shared, constant transactions. The edits therefore
        // install a new transaction in the copy, and the solved block stays intact for the next
        // case.
        CBlock changed = block;
        c.apply(changed);
        EXPECT_EQ(CheckSignetBlockSolution(changed, params), c.valid) << c.name;
    }
}
