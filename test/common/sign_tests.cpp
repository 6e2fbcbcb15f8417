// Transaction signing checked against the script interpreter: every output
// type under every hash type verifies, and stops verifying when one byte of
// the produced signature changes; partial multisig placeholders, the
// per-input error texts, the creators and the taproot leaf choice.
#include <script/sign.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <key.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <script/interpreter.h>
#include <script/miniscript.h>
#include <script/script.h>
#include <script/solver.h>

#include <lib/hex.h>

#include "fixture.h"
#include "miniscript_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testlib::FromHex;

namespace {

using Bytes = std::vector<unsigned char>;

// A deterministic key, so two calls with the same arguments give the same key and tests can
// rebuild one instead of storing it. The compressed flag changes the serialised public key (33 or
// 65 bytes) and with it the key ID, so one seed yields two distinct IDs.
CKey KeyFrom(unsigned char seed, bool compressed = true)
{
    Bytes secret(32, 0);
    secret[31] = seed;
    // With 0x11 in front the secret is non-zero even for seed 0 and stays below the curve order,
    // which begins with 0xff, so each seed gives a valid key.
    secret[0] = 0x11;
    CKey key;
    key.Set(secret, compressed);
    return key;
}

CScript Script(std::initializer_list<Bytes> pushes_then_op, OpcodeType op)
{
    CScript s;
    // The span makes each element a data push rather than an opcode: a 32-byte key becomes 33
    // script bytes, its length byte first.
    for (const auto& p : pushes_then_op) s << std::span<const unsigned char>(p);
    s << op;
    return s;
}

Bytes XBytes(const CKey& k)
{
    // The conversion drops the prefix byte that holds the parity of Y, so a key and its negation
    // give the same 32 bytes.
    const XOnlyPubKey x{k.GetPubKey()};
    return Bytes(x.begin(), x.end());
}

// The result is 34 bytes long: push length, 32 key bytes, OP_CHECKSIG. Leaves for different keys
// are therefore equal in size, which the tie-break in TaprootLeafChoiceAndCommitment depends on.
CScript PkLeaf(const CKey& k) { return Script({XBytes(k)}, OP_CHECKSIG); }

// multi_a(threshold, keys): k1 CHECKSIG k2 CHECKSIGADD ... t NUMEQUAL
CScript MultiALeaf(int threshold, const std::vector<CKey>& keys)
{
    CScript s;
    for (size_t i = 0; i < keys.size(); ++i) {
        // The first key uses CHECKSIG because there is no running count yet; its 0 or 1 becomes
        // the count that each CHECKSIGADD takes and raises. Since the script reads the witness
        // from the top, the signature for keys[0] has to be the last of the signature elements.
        s << std::span<const unsigned char>(XBytes(keys[i])) << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
    }
    // NUMEQUAL asks for exactly the threshold, so a surplus signature fails as surely as a missing
    // one; unused keys need an empty element.
    s.PushInt64(threshold);
    s << OP_NUMEQUAL;
    return s;
}

// Helpers shared by the tests: a test gives a provider just the keys its case should hold, builds
// a transaction and its coins with Spend, signs, and then checks the result with Verifies, which
// works from the transaction and the coins alone and knows nothing of the provider.
class SignTest : public testlib::MainNetTest
{
protected:
    // In the taproot outputs built from these keys k1 is the internal key and k2 to k4 sit in
    // leaves, so leaving k1 out of a provider forces the script path.
    const CKey k1 = KeyFrom(1), k2 = KeyFrom(2), k3 = KeyFrom(3), k4 = KeyFrom(4);

    // The public key is stored beside the private one because a P2PKH or P2WPKH output carries
    // just a hash; the signer has to get from that hash to the full key before it can fill the
    // input.
    static void AddKey(FlatSigningProvider& p, const CKey& k)
    {
        const CPubKey pub = k.GetPubKey();
        p.keys[pub.GetID()] = k;
        p.pubkeys[pub.GetID()] = pub;
    }
    // A script ID is the RIPEMD160 of the script's SHA256, and a P2WSH program is that SHA256, so
    // one entry can be found from either a P2SH or a P2WSH output.
    static void AddScript(FlatSigningProvider& p, const CScript& s) { p.scripts[CScriptID(s)] = s; }

    // A taproot output of internal with leaves at depth 1 (or 0 for one).
    static CScript AddTaproot(FlatSigningProvider& p, const CKey& internal, const std::vector<CScript>& leaves)
    {
        TaprootBuilder b;
        // A lone leaf is the root itself, at depth 0, while two leaves fill depth 1. An empty list
        // skips the loop and leaves a key-path output without a tree. Three or more leaves at
        // depth 1 would not form a tree, so callers pass two at most.
        const int depth = leaves.size() > 1 ? 1 : 0;
        for (const auto& leaf : leaves) b.Add(depth, Bytes(leaf.begin(), leaf.end()), TAPROOT_LEAF_TAPSCRIPT);
        EXPECT_TRUE(b.IsComplete());
        // Finalize has to follow the last Add and precede GetOutput, since the output key is the
        // internal key tweaked with the finished tree's root.
        b.Finalize(XOnlyPubKey{internal.GetPubKey()});
        const WitnessV1Taproot out = b.GetOutput();
        // The stored builder lets the signer recover the internal key, the root and the control
        // blocks from the output key. It holds no private key; the caller adds those it wants with
        // AddKey.
        p.taproot_trees[out] = b;
        return GetScriptForDestination(out);
    }

    // Two inputs spending spk, two outputs.
    static CMutableTransaction Spend(std::map<COutPoint, Coin>& coins, const CScript& spk, CAmount amount = 100000,
                                     int inputs = 2)
    {
        CMutableTransaction tx;
        for (int i = 0; i < inputs; ++i) {
            // Both the txid bytes and the index depend on i, so the outpoints differ: input 0
            // spends 0x40 repeated at index 0, input 1 spends 0x41 repeated at index 1.
            const COutPoint op{Txid::FromUint256(uint256{std::vector<unsigned char>(32, (unsigned char)(0x40 + i))}),
                               static_cast<uint32_t>(i)};
            tx.vin.emplace_back(op);
            // emplace leaves an existing entry as it is, and the outpoints are the same on each
            // call, so a map reused for another spk would keep the old coin. Tests pass a fresh
            // map for each transaction.
            coins.emplace(op, Coin(CTxOut(amount, spk), 1, false));
        }
        // With two outputs, inputs 0 and 1 have a partner under SIGHASH_SINGLE and a third input
        // has none. The values need not balance against the inputs, because script verification
        // does not compare the sums; some tests spend coins of 1000.
        tx.vout.emplace_back(40000, CScript() << OP_1);
        tx.vout.emplace_back(50000, CScript() << OP_2);
        return tx;
    }

    // Throws if the coin of any input is absent, because coins.at is used for all of them and not
    // just for input i.
    static bool Verifies(const CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, unsigned int i)
    {
        const CTransaction ctx(tx);
        std::vector<CTxOut> spent;
        // The spent outputs must be in input order: a taproot signature hash commits to the
        // amounts and scripts of all inputs unless ANYONECANPAY is set.
        for (const auto& in : tx.vin) spent.push_back(coins.at(in.prevout).out);
        PrecomputedTransactionData txdata;
        txdata.Init(ctx, std::move(spent), true);
        const CTxOut& out = coins.at(tx.vin[i].prevout).out;
        // With MissingDataBehavior::FAIL, absent precomputed data turns into a failed check
        // instead of an assertion.
        return VerifyScript(ctx.vin[i].scriptSig, out.scriptPubKey, &ctx.vin[i].scriptWitness, SIGNING_VERIFY_FLAGS,
                            TransactionSignatureChecker(&ctx, i, out.nValue, txdata, MissingDataBehavior::FAIL));
    }

    // Flips one byte inside the first signature the input carries.
    static void Corrupt(CMutableTransaction& tx, unsigned int i)
    {
        // Empty elements are skipped because a multisig witness starts with an empty dummy and an
        // unused key leaves an empty slot. The first non-empty element has to be at least 11 bytes
        // long for the index to be in range. In a DER signature byte 10 lies within r, which
        // starts at byte 4, so the encoding stays intact and the signature check itself has to
        // fail.
        for (auto& elem : tx.vin[i].scriptWitness.stack) {
            if (!elem.empty()) {
                elem[10] ^= 0x01;
                return;
            }
        }
        // Reached when the witness has no non-empty element. Pushes shift the position slightly:
        // byte 10 is signature byte 9 after a single length byte, and signature byte 8 when OP_0
        // comes first as in multisig. Both still fall within r.
        ASSERT_GT(tx.vin[i].scriptSig.size(), 10U);
        tx.vin[i].scriptSig[10] ^= 0x01;
    }
};

TEST_F(SignTest, EveryTypeUnderEveryHashType)
{
    // Each provider holds just enough to sign in one way, so a passing case shows which path was
    // taken. The schnorr flag selects the signature length checks below.
    struct Case {
        std::string name;
        CScript spk;
        FlatSigningProvider provider;
        bool schnorr;
    };
    std::vector<Case> cases;
    const CPubKey p1 = k1.GetPubKey(), p2 = k2.GetPubKey(), p3 = k3.GetPubKey();
    // This one 2-of-3 script is used bare, under P2SH and under P2WSH, with a different pair of
    // keys each time: first and third, second and third, first and second. Skipping a key at
    // either end or in the middle position is covered that way.
    const CScript multi = GetScriptForMultisig(2, {p1, p2, p3});
    {
        Case c{"p2pk", GetScriptForRawPubKey(p1), {}, false};
        AddKey(c.provider, k1);
        cases.push_back(std::move(c));
    }
    {
        // Uncompressed keys appear in a legacy output here, since witness v0 signing refuses them,
        // as CreatorRefusals checks.
        Case c{"p2pk uncompressed", GetScriptForRawPubKey(KeyFrom(9, false).GetPubKey()), {}, false};
        AddKey(c.provider, KeyFrom(9, false));
        cases.push_back(std::move(c));
    }
    {
        Case c{"p2pkh", GetScriptForDestination(PKHash(p1)), {}, false};
        AddKey(c.provider, k1);
        cases.push_back(std::move(c));
    }
    {
        Case c{"p2wpkh", GetScriptForDestination(WitnessV0KeyHash(p1)), {}, false};
        AddKey(c.provider, k1);
        cases.push_back(std::move(c));
    }
    {
        // The output holds just the hash of the inner script, so the provider needs that script to
        // find out that a witness key hash is being spent.
        const CScript inner = GetScriptForDestination(WitnessV0KeyHash(p1));
        Case c{"p2sh-p2wpkh", GetScriptForDestination(ScriptHash(inner)), {}, false};
        AddKey(c.provider, k1);
        AddScript(c.provider, inner);
        cases.push_back(std::move(c));
    }
    {
        // No AddScript call is needed, because the output itself contains the whole script.
        Case c{"bare multisig", multi, {}, false};
        AddKey(c.provider, k1);
        AddKey(c.provider, k3);
        cases.push_back(std::move(c));
    }
    {
        Case c{"p2sh multisig", GetScriptForDestination(ScriptHash(multi)), {}, false};
        AddKey(c.provider, k2);
        AddKey(c.provider, k3);
        AddScript(c.provider, multi);
        cases.push_back(std::move(c));
    }
    {
        Case c{"p2wsh multisig", GetScriptForDestination(WitnessV0ScriptHash(multi)), {}, false};
        AddKey(c.provider, k1);
        AddKey(c.provider, k2);
        AddScript(c.provider, multi);
        cases.push_back(std::move(c));
    }
    {
        // The output script is filled in afterwards, since AddTaproot has to record the tree in
        // this case's own provider.
        Case c{"p2tr key path, no tree", {}, {}, true};
        c.spk = AddTaproot(c.provider, k1, {});
        AddKey(c.provider, k1);
        cases.push_back(std::move(c));
    }
    {
        // None of the leaf keys is held, so the signature must come from the internal key, tweaked
        // with the root of this two-leaf tree and not as if there were no leaves.
        Case c{"p2tr key path, with tree", {}, {}, true};
        c.spk = AddTaproot(c.provider, k1, {PkLeaf(k2), MultiALeaf(2, {k3, k4})});
        AddKey(c.provider, k1);
        cases.push_back(std::move(c));
    }
    {
        // The internal key is withheld, which closes the key path, and k2 satisfies just the first
        // leaf.
        Case c{"p2tr script path, pk leaf", {}, {}, true};
        c.spk = AddTaproot(c.provider, k1, {PkLeaf(k2), MultiALeaf(2, {k3, k4})});
        AddKey(c.provider, k2);
        cases.push_back(std::move(c));
    }
    {
        // Holding k3 and k4 but neither k1 nor k2 leaves the multi_a leaf as the one way to spend.
        Case c{"p2tr script path, multi_a leaf", {}, {}, true};
        c.spk = AddTaproot(c.provider, k1, {PkLeaf(k2), MultiALeaf(2, {k3, k4})});
        AddKey(c.provider, k3);
        AddKey(c.provider, k4);
        cases.push_back(std::move(c));
    }

    // Twelve cases under seven hash types with two inputs each give 168 signed inputs. The SINGLE
    // types are usable throughout, because both inputs have an output at their own index.
    const int hash_types[] = {SIGHASH_DEFAULT, SIGHASH_ALL, SIGHASH_NONE, SIGHASH_SINGLE,
                              SIGHASH_ALL | SIGHASH_ANYONECANPAY, SIGHASH_NONE | SIGHASH_ANYONECANPAY,
                              SIGHASH_SINGLE | SIGHASH_ANYONECANPAY};
    for (const auto& c : cases) {
        for (int ht : hash_types) {
            SCOPED_TRACE(c.name + " hash type " + std::to_string(ht));
            std::map<COutPoint, Coin> coins;
            CMutableTransaction tx = Spend(coins, c.spk);
            std::map<int, bilingual_str> errors;
            ASSERT_TRUE(SignTransaction(tx, &c.provider, coins, ht, errors))
                << (errors.empty() ? "" : errors.begin()->second.original);
            for (unsigned int i = 0; i < tx.vin.size(); ++i) {
                EXPECT_TRUE(Verifies(tx, coins, i));
                // The hash type is the one asked for: ECDSA's trailing byte
                // (ALL for the default), Schnorr's 65th byte unless default.
                const Bytes& first_sig = !tx.vin[i].scriptWitness.stack.empty() && c.schnorr
                                             ? tx.vin[i].scriptWitness.stack[0]
                                             : Bytes{};
                // first_sig is left empty for ECDSA cases, whose trailing byte is tested in
                // EcdsaHashTypeByteAndDefault. For the multi_a leaf element 0 is k4's signature,
                // the deepest on the stack.
                if (c.schnorr) {
                    EXPECT_EQ(first_sig.size(), ht == SIGHASH_DEFAULT ? 64U : 65U);
                    if (ht != SIGHASH_DEFAULT) {
                        EXPECT_EQ(first_sig.back(), ht);
                    }
                }
                // The damage goes into a copy, so the next input is still checked against the
                // transaction as it was signed.
                CMutableTransaction bad = tx;
                Corrupt(bad, i);
                EXPECT_FALSE(Verifies(bad, coins, i));
            }
        }
    }
}

TEST_F(SignTest, EcdsaHashTypeByteAndDefault)
{
    FlatSigningProvider provider;
    AddKey(provider, k1);
    const CScript spk = GetScriptForDestination(WitnessV0KeyHash(k1.GetPubKey()));
    // Each pair is the requested type and the expected last signature byte. Type 0 has no ECDSA
    // encoding of its own and comes out as 0x01, whereas 0x83 and 2 are carried over unchanged.
    for (const auto& [ht, last] : std::vector<std::pair<int, unsigned char>>{{0, 0x01}, {0x83, 0x83}, {2, 0x02}}) {
        std::map<COutPoint, Coin> coins;
        CMutableTransaction tx = Spend(coins, spk);
        std::map<int, bilingual_str> errors;
        ASSERT_TRUE(SignTransaction(tx, &provider, coins, ht, errors));
        // A P2WPKH witness is the signature followed by the public key, so element 0 is the one
        // that ends in the hash type.
        ASSERT_EQ(tx.vin[0].scriptWitness.stack.size(), 2U);
        EXPECT_EQ(tx.vin[0].scriptWitness.stack[0].back(), last);
    }
}

TEST_F(SignTest, PartialMultisigPlaceholders)
{
    const CPubKey p1 = k1.GetPubKey(), p2 = k2.GetPubKey(), p3 = k3.GetPubKey();
    const CScript multi = GetScriptForMultisig(2, {p1, p2, p3});
    std::map<COutPoint, Coin> coins;
    // The same transaction serves the other scripts below too: ProduceSignature is handed the
    // script and the amount directly, so they need not match the coin being spent.
    CMutableTransaction tx = Spend(coins, multi, 100000, 1);
    // Left uninitialised on purpose of the P2WSH step: witness v0 hashes can be computed from the
    // transaction itself when no cached ones are ready.
    const PrecomputedTransactionData none;

    // One key: dummy, signature, one placeholder; not complete.
    FlatSigningProvider one;
    AddKey(one, k2);
    SignatureData sd1;
    EXPECT_FALSE(ProduceSignature(one, MutableTransactionSignatureCreator(tx, 0, 100000, SIGHASH_ALL), multi, sd1));
    std::vector<std::vector<unsigned char>> stack;
    // Running the scriptSig alone turns its pushes into a stack that can be inspected. It contains
    // no signature opcode, so a checker that rejects everything is enough.
    EXPECT_TRUE(EvalScript(stack, sd1.scriptSig, SCRIPT_VERIFY_NONE, BaseSignatureChecker(), SigVersion::BASE));
    ASSERT_EQ(stack.size(), 3U);
    EXPECT_TRUE(stack[0].empty());
    // k2 is the second key of the script, yet its signature comes directly after the dummy:
    // signatures are packed in key order, with the placeholder behind them, and do not sit at
    // their key's position.
    EXPECT_EQ(stack[1], sd1.partial_signatures.at(p2.GetID()).second);
    EXPECT_TRUE(stack[2].empty());
    EXPECT_EQ(sd1.scriptSig[0], OP_0);
    EXPECT_EQ(sd1.scriptSig.back(), OP_0);

    // No key of a 3-of-3: dummy and two placeholders.
    const CScript multi3 = GetScriptForMultisig(3, {p1, p2, p3});
    FlatSigningProvider nokeys;
    SignatureData sd0;
    EXPECT_FALSE(ProduceSignature(nokeys, MutableTransactionSignatureCreator(tx, 0, 100000, SIGHASH_ALL), multi3, sd0));
    // The partial script has three elements, dummy included, while a complete 3-of-3 would have
    // four. The number of elements in a partial scriptSig therefore does not tell how many
    // signatures are required.
    EXPECT_EQ(sd0.scriptSig, CScript() << OP_0 << OP_0 << OP_0);
    EXPECT_EQ(sd0.missing_signature_ids.size(), 3U);

    // All three keys: complete with two signatures in key order, three recorded.
    FlatSigningProvider all;
    AddKey(all, k1);
    AddKey(all, k2);
    AddKey(all, k3);
    SignatureData sd3;
    // Every held key signs and is recorded, but just the first two signatures go into the script,
    // because CHECKMULTISIG takes exactly the required number and a surplus element would be left
    // over.
    EXPECT_TRUE(ProduceSignature(all, MutableTransactionSignatureCreator(tx, 0, 100000, SIGHASH_ALL), multi, sd3));
    EXPECT_EQ(sd3.partial_signatures.size(), 3U);
    // EvalScript pushes onto the stack it is given, so the elements of the one-key run have to go
    // first.
    stack.clear();
    EvalScript(stack, sd3.scriptSig, SCRIPT_VERIFY_NONE, BaseSignatureChecker(), SigVersion::BASE);
    ASSERT_EQ(stack.size(), 3U);
    EXPECT_EQ(stack[1], sd3.partial_signatures.at(p1.GetID()).second);
    EXPECT_EQ(stack[2], sd3.partial_signatures.at(p2.GetID()).second);

    // The partial input, read back from the transaction, yields its signature
    // and completes with the second signer's key.
    UpdateInput(tx.vin[0], sd1);
    SignatureData back = SignatureDataFromTransaction(tx, 0, coins.begin()->second.out);
    EXPECT_FALSE(back.complete);
    ASSERT_EQ(back.partial_signatures.size(), 1U);
    EXPECT_TRUE(back.partial_signatures.contains(p2.GetID()));
    FlatSigningProvider other;
    AddKey(other, k3);
    // The provider holds k3 alone; k2's signature comes from the data read back, so this succeeds
    // just because the earlier partial signature is reused.
    EXPECT_TRUE(ProduceSignature(other, MutableTransactionSignatureCreator(tx, 0, 100000, SIGHASH_ALL), multi, back));

    // P2WSH 2-of-2 with one key: the template fails with placeholders,
    // witness (empty, sig, empty, script).
    const CScript multi22 = GetScriptForMultisig(2, {p1, p2});
    const CScript wsh = GetScriptForDestination(WitnessV0ScriptHash(multi22));
    FlatSigningProvider half;
    AddKey(half, k1);
    AddScript(half, multi22);
    SignatureData sdw;
    // The stack is dummy, k1's signature and one placeholder, followed by the witness script: four
    // elements. Being native segwit, the input leaves scriptSig empty even on failure.
    EXPECT_FALSE(ProduceSignature(half, MutableTransactionSignatureCreator(tx, 0, 100000, &none, SIGHASH_ALL), wsh, sdw));
    ASSERT_EQ(sdw.scriptWitness.stack.size(), 4U);
    EXPECT_TRUE(sdw.scriptWitness.stack[0].empty());
    EXPECT_FALSE(sdw.scriptWitness.stack[1].empty());
    EXPECT_TRUE(sdw.scriptWitness.stack[2].empty());
    EXPECT_EQ(sdw.scriptWitness.stack[3], Bytes(multi22.begin(), multi22.end()));
    EXPECT_TRUE(sdw.scriptSig.empty());
}

TEST_F(SignTest, PerInputErrors)
{
    const CPubKey p1 = k1.GetPubKey(), p2 = k2.GetPubKey(), p3 = k3.GetPubKey();
    FlatSigningProvider provider;
    AddKey(provider, k1);

    // Each case fails on one input, and the text compared is what SignTransaction reports for it.
    struct Case {
        std::string name;
        CScript spk;
        CAmount amount;
        std::string error;
    };
    // The provider holds k1 alone. The first case has no key for the hash, so the script runs on
    // an empty stack. In the second, k1 gives one of two signatures, and a non-empty signature in
    // a failing check selects the message. In the third, the key is known and MAX_MONEY stands for
    // an amount nobody supplied; the creator itself accepts that value, as CreatorRefusals shows.
    // In the last, the witness script was not given to the provider, so there is nothing to put in
    // the witness.
    const Case cases[] = {
        {"unknown key", GetScriptForDestination(PKHash(p2)), 1000,
         "Unable to sign input, invalid stack size (possibly missing key)"},
        {"need more signatures", GetScriptForMultisig(2, {p1, p2, p3}), 1000,
         "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)"},
        {"missing amount", GetScriptForDestination(WitnessV0KeyHash(p1)), MAX_MONEY, "Missing amount"},
        {"no witness script", GetScriptForDestination(WitnessV0ScriptHash(CScript() << OP_1)), 1000,
         "Witness program was passed an empty witness"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<COutPoint, Coin> coins;
        CMutableTransaction tx = Spend(coins, c.spk, c.amount, 1);
        std::map<int, bilingual_str> errors;
        EXPECT_FALSE(SignTransaction(tx, &provider, coins, SIGHASH_ALL, errors));
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors.at(0).original, c.error);
    }

    // A missing coin: its input reports it, and no taproot input can sign
    // without every spent output.
    FlatSigningProvider tr;
    const CScript trspk = AddTaproot(tr, k1, {});
    AddKey(tr, k1);
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = Spend(coins, trspk);
    // The coin is removed after Spend has built both inputs, so input 1 still refers to an
    // outpoint that the map no longer has.
    coins.erase(tx.vin[1].prevout);
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransaction(tx, &tr, coins, SIGHASH_DEFAULT, errors));
    // Input 0 fails as well although its own coin is present, because its signature hash would
    // have to commit to the amount and script of input 1.
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors.at(1).original, "Input not found or already spent");
    EXPECT_TRUE(tx.vin[0].scriptWitness.IsNull());

    // An error the caller put in is cleared once the input verifies.
    std::map<COutPoint, Coin> coins2;
    CMutableTransaction tx2 = Spend(coins2, GetScriptForDestination(PKHash(p1)), 1000, 1);
    // The entry is seeded for input 0, the one input of the transaction; if it outlived the
    // successful check, the call would report failure.
    std::map<int, bilingual_str> errors2{{0, Untranslated("old")}};
    EXPECT_TRUE(SignTransaction(tx2, &provider, coins2, SIGHASH_ALL, errors2));
}

TEST_F(SignTest, SingleWithoutMatchingOutput)
{
    FlatSigningProvider provider;
    AddKey(provider, k1);
    std::map<COutPoint, Coin> coins;
    // Three inputs face two outputs, so indexes 0 and 1 have a partner and index 2 does not.
    CMutableTransaction tx = Spend(coins, GetScriptForDestination(PKHash(k1.GetPubKey())), 1000, 3);
    std::map<int, bilingual_str> errors;
    EXPECT_FALSE(SignTransaction(tx, &provider, coins, SIGHASH_SINGLE, errors));
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors.contains(2));
    // The input is left unsigned. Legacy hashing yields the constant 1 for SINGLE without a
    // matching output, so a signature made there would commit to nothing in the transaction.
    EXPECT_TRUE(tx.vin[2].scriptSig.empty());
    // A failing input does not hold back the others: both earlier ones are signed and verify on
    // their own.
    EXPECT_TRUE(Verifies(tx, coins, 0));
    EXPECT_TRUE(Verifies(tx, coins, 1));
}

TEST_F(SignTest, DummyCreatorsAndChecker)
{
    Bytes sig;
    ASSERT_TRUE(STANDARD_DUMMY_CREATOR.CreateSig(EMPTY_PROVIDER, sig, CKeyID(), CScript(), SigVersion::BASE));
    // The expected bytes are a well-formed DER signature: 0x44 is 68, two integers of 2 header
    // bytes and 32 value bytes each. Each value is 0x01 followed by 31 zeros, so no extra padding
    // byte is needed. With the two outer bytes and the hash type at the end the total is 71.
    Bytes want{0x30, 0x44, 0x02, 0x20, 0x01};
    want.resize(5 + 31, 0);
    want.insert(want.end(), {0x02, 0x20, 0x01});
    want.resize(want.size() + 31, 0);
    want.push_back(0x01);
    EXPECT_EQ(sig, want);
    ASSERT_TRUE(MAXIMUM_DUMMY_CREATOR.CreateSig(EMPTY_PROVIDER, sig, CKeyID(), CScript(), SigVersion::BASE));
    // One byte more than the standard dummy, and still an encoding that the interpreter accepts.
    EXPECT_EQ(sig.size(), 72U);
    EXPECT_TRUE(IsValidSignatureEncoding(sig));
    ASSERT_TRUE(STANDARD_DUMMY_CREATOR.CreateSchnorrSig(EMPTY_PROVIDER, sig, XOnlyPubKey(), nullptr, nullptr,
                                                        SigVersion::TAPROOT));
    EXPECT_EQ(sig, Bytes(64, 0));

    // An empty signature must count as failing even for the dummy checker, because scripts use it
    // to mark a key that did not sign; any branch that relies on a skipped key would otherwise be
    // evaluated wrongly.
    EXPECT_FALSE(DUMMY_CHECKER.CheckECDSASignature({}, {}, CScript(), SigVersion::BASE));
    EXPECT_TRUE(DUMMY_CHECKER.CheckECDSASignature({0x01}, {}, CScript(), SigVersion::BASE));
    EXPECT_TRUE(DUMMY_CHECKER.CheckLockTime(CScriptNum(500000000)));

    // The dummy creator solves without any private key, and the 2-of-3
    // solution has its real shape.
    FlatSigningProvider pubs;
    const CPubKey p1 = k1.GetPubKey();
    // The public key goes in without its private key. It is still required, since the witness has
    // to contain it.
    pubs.pubkeys[p1.GetID()] = p1;
    SignatureData sd;
    EXPECT_TRUE(ProduceSignature(pubs, STANDARD_DUMMY_CREATOR, GetScriptForDestination(WitnessV0KeyHash(p1)), sd));
    ASSERT_EQ(sd.scriptWitness.stack.size(), 2U);
    // 71 bytes is the length of the standard dummy built above, so the placeholder went into the
    // witness unaltered.
    EXPECT_EQ(sd.scriptWitness.stack[0].size(), 71U);
}

TEST_F(SignTest, CreatorRefusals)
{
    FlatSigningProvider provider;
    AddKey(provider, k1);
    AddKey(provider, KeyFrom(9, false));
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = Spend(coins, CScript() << OP_1, 1000, 1);
    const CScript code = GetScriptForDestination(PKHash(k1.GetPubKey()));
    Bytes sig;
    // Witness v0 hashes commit to the amount, so one outside the money range is refused; MAX_MONEY
    // itself is the last value accepted.
    for (const auto& [amount, ok] : std::vector<std::pair<CAmount, bool>>{{-1, false}, {MAX_MONEY + 1, false}, {MAX_MONEY, true}}) {
        EXPECT_EQ(MutableTransactionSignatureCreator(tx, 0, amount, SIGHASH_ALL)
                      .CreateSig(provider, sig, k1.GetPubKey().GetID(), code, SigVersion::WITNESS_V0),
                  ok)
            << amount;
    }
    // Witness v0 needs a compressed key; legacy does not.
    const CKeyID uncompressed = KeyFrom(9, false).GetPubKey().GetID();
    // This creator is given no precomputed data, which is enough for both ECDSA calls but not for
    // the Schnorr call after them.
    const MutableTransactionSignatureCreator creator(tx, 0, 1000, SIGHASH_ALL);
    EXPECT_FALSE(creator.CreateSig(provider, sig, uncompressed, code, SigVersion::WITNESS_V0));
    EXPECT_TRUE(creator.CreateSig(provider, sig, uncompressed, code, SigVersion::BASE));
    // Schnorr needs the precomputed data, and tapscript a leaf hash.
    const XOnlyPubKey x1{k1.GetPubKey()};
    EXPECT_FALSE(creator.CreateSchnorrSig(provider, sig, x1, nullptr, nullptr, SigVersion::TAPROOT));
    PrecomputedTransactionData txdata;
    // The list of spent outputs has to match the inputs one for one; Spend made a single input
    // here, so the single coin is enough.
    txdata.Init(tx, {coins.begin()->second.out}, true);
    const MutableTransactionSignatureCreator with_data(tx, 0, 1000, &txdata, SIGHASH_DEFAULT);
    // A null merkle root means the key signs as it is, with no taproot tweak, and the leaf hash
    // may be null because this is not a script path.
    EXPECT_TRUE(with_data.CreateSchnorrSig(provider, sig, x1, nullptr, nullptr, SigVersion::TAPROOT));
    EXPECT_FALSE(with_data.CreateSchnorrSig(provider, sig, x1, nullptr, nullptr, SigVersion::TAPSCRIPT));

    // Known only as the odd-Y key: the second key id is tried.
    CKey odd;
    // The parity of Y cannot be chosen through the seed, so seeds are tried until a public key
    // starts with 0x03. If none did, the assertion after the loop would stop the test.
    for (unsigned char s = 1; s < 40; ++s) {
        odd = KeyFrom(s);
        if (odd.GetPubKey()[0] == 0x03) break;
    }
    ASSERT_EQ(odd.GetPubKey()[0], 0x03);
    FlatSigningProvider odd_only;
    AddKey(odd_only, odd);
    // An x-only key has lost its parity, while the provider files the key under the ID of its 0x03
    // form. A lookup that tried just the 0x02 form would miss it.
    EXPECT_TRUE(with_data.CreateSchnorrSig(odd_only, sig, XOnlyPubKey{odd.GetPubKey()}, nullptr, nullptr,
                                           SigVersion::TAPROOT));
}

TEST_F(SignTest, TaprootLeafChoiceAndCommitment)
{
    std::map<COutPoint, Coin> coins;
    // pk(k2) costs less than a 1-of-2 multi_a that k2 can also satisfy.
    FlatSigningProvider p;
    // k2 can satisfy both leaves with one signature. The pk leaf is 34 bytes; the 1-of-2 leaf is
    // 70 and also needs an empty element for k3, so it costs more.
    const CScript pk = PkLeaf(k2), ma = MultiALeaf(1, {k3, k2});
    // The costlier leaf is added first, so picking the first usable leaf would not pass.
    const CScript spk = AddTaproot(p, k1, {ma, pk});
    AddKey(p, k2);
    CMutableTransaction tx = Spend(coins, spk);
    std::map<int, bilingual_str> errors;
    ASSERT_TRUE(SignTransaction(tx, &p, coins, SIGHASH_DEFAULT, errors));
    const auto& w = tx.vin[0].scriptWitness.stack;
    // The elements are the signature, the leaf script and the control block; k1 is not held, so
    // there is no key path to prefer.
    ASSERT_EQ(w.size(), 3U);
    EXPECT_EQ(w[1], Bytes(pk.begin(), pk.end()));

    // Two equally sized leaves: the one whose script sorts first.
    FlatSigningProvider q;
    // Both witnesses have the same size and both keys are held, so cost cannot decide between
    // them. The choice has to be fixed by the script bytes to be repeatable.
    const CScript a = PkLeaf(k2), b = PkLeaf(k3);
    const CScript spk2 = AddTaproot(q, k1, {a, b});
    AddKey(q, k2);
    AddKey(q, k3);
    std::map<COutPoint, Coin> coins2;
    CMutableTransaction tx2 = Spend(coins2, spk2);
    ASSERT_TRUE(SignTransaction(tx2, &q, coins2, SIGHASH_DEFAULT, errors));
    EXPECT_EQ(tx2.vin[0].scriptWitness.stack[1], std::min(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end())));

    // Spend data from outside claims the internal key is ours with no tree,
    // but it does not tweak to this output: no key-path signature; a leaf
    // whose control block does not commit is not used either.
    FlatSigningProvider keys_only;
    // k1 and k4 would be able to sign both claims made below, so a refusal cannot be put down to a
    // missing key.
    AddKey(keys_only, k1);
    AddKey(keys_only, k4);
    const CMutableTransaction& ttx = tx;
    PrecomputedTransactionData txdata;
    std::vector<CTxOut> spent;
    for (const auto& in : ttx.vin) spent.push_back(coins.at(in.prevout).out);
    txdata.Init(ttx, std::move(spent), true);
    SignatureData sd;
    // No merkle root is set, so the claim amounts to k1 tweaked without a tree, whereas spk was
    // built from k1 with two leaves and has a different output key.
    sd.taproot_spend_data.internal_key = XOnlyPubKey{k1.GetPubKey()};
    const CScript forged = PkLeaf(k4);
    // 33 bytes are the leaf version and the internal key with no path behind them, which claims
    // that the forged leaf is the whole tree.
    Bytes cb(33);
    cb[0] = TAPROOT_LEAF_TAPSCRIPT;
    const Bytes xk1 = XBytes(k1);
    std::copy(xk1.begin(), xk1.end(), cb.begin() + 1);
    sd.taproot_spend_data.scripts[{Bytes(forged.begin(), forged.end()), TAPROOT_LEAF_TAPSCRIPT}].insert(cb);
    EXPECT_FALSE(ProduceSignature(keys_only, MutableTransactionSignatureCreator(ttx, 0, 100000, &txdata, 0), spk, sd));
    // Neither kind of signature may be recorded, not even as partial data, so the mismatch has to
    // be noticed before signing.
    EXPECT_TRUE(sd.taproot_key_path_sig.empty());
    EXPECT_TRUE(sd.taproot_script_path_sigs.empty());
}

TEST_F(SignTest, SignatureDataMergeAndLookups)
{
    const CPubKey p1 = k1.GetPubKey(), p2 = k2.GetPubKey();
    SignatureData a, b;
    a.partial_signatures[p1.GetID()] = {p1, Bytes{1}};
    b.partial_signatures[p1.GetID()] = {p1, Bytes{2}};
    b.partial_signatures[p2.GetID()] = {p2, Bytes{3}};
    b.witness_script = CScript() << OP_1;
    // On a shared key the receiving side keeps its own entry, here 1 rather than 2; the p2
    // signature and the witness script are taken over because a lacked them.
    a.Merge(b);
    EXPECT_EQ(a.partial_signatures.at(p1.GetID()).second, Bytes{1});
    EXPECT_EQ(a.partial_signatures.at(p2.GetID()).second, Bytes{3});
    EXPECT_EQ(a.witness_script, CScript() << OP_1);

    SignatureData complete;
    complete.complete = true;
    complete.taproot_key_path_sig = Bytes(64, 7);
    // Finished data replaces the receiver as a whole instead of being merged field by field, which
    // is why the partial signatures disappear.
    a.Merge(complete);
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(a.partial_signatures.empty());
    EXPECT_EQ(a.taproot_key_path_sig, Bytes(64, 7));

    SignatureData t;
    const XOnlyPubKey x{p1};
    // The ID is that of the even-Y form whatever the parity of p1, and the lookup rebuilds the
    // 33-byte key with prefix 0x02 to match it.
    const CKeyID id = x.GetEvenCPubKey().GetID();
    t.taproot_key_ids[id] = x;
    CPubKey found;
    ASSERT_TRUE(LookupPubKeyForSigning(EMPTY_PROVIDER, t, id, found));
    EXPECT_EQ(found.size(), 33U);
    EXPECT_EQ(found[0], 0x02);

    // The record's scripts answer when the provider does not.
    t.redeem_script = CScript() << OP_2;
    CScript s;
    EXPECT_TRUE(LookupScriptForSigning(EMPTY_PROVIDER, t, CScriptID(t.redeem_script), s));
    EXPECT_EQ(s, t.redeem_script);
    EXPECT_FALSE(LookupScriptForSigning(EMPTY_PROVIDER, t, CScriptID(CScript() << OP_3), s));

    // An anchor needs nothing; an unknown P2PKH key is recorded missing.
    SignatureData anchor;
    EXPECT_TRUE(ProduceSignature(EMPTY_PROVIDER, STANDARD_DUMMY_CREATOR, GetScriptForDestination(PayToAnchor()), anchor));
    EXPECT_TRUE(anchor.scriptSig.empty());
    EXPECT_TRUE(anchor.scriptWitness.IsNull());
    SignatureData missing;
    // The dummy creator would sign for any key, but a P2PKH input must also show the public key,
    // and nothing here can supply it from the hash.
    EXPECT_FALSE(ProduceSignature(EMPTY_PROVIDER, STANDARD_DUMMY_CREATOR, GetScriptForDestination(PKHash(p2)), missing));
    ASSERT_EQ(missing.missing_pubkey_ids.size(), 1U);
    EXPECT_EQ(missing.missing_pubkey_ids[0], p2.GetID());
    EXPECT_TRUE(missing.scriptSig.empty());
}

TEST_F(SignTest, IsSegWitOutput)
{
    FlatSigningProvider p;
    const CScript wpkh = GetScriptForDestination(WitnessV0KeyHash(k1.GetPubKey()));
    const CScript pkh = GetScriptForDestination(PKHash(k1.GetPubKey()));
    AddScript(p, wpkh);
    AddScript(p, pkh);
    EXPECT_TRUE(IsSegWitOutput(p, wpkh));
    EXPECT_TRUE(IsSegWitOutput(p, GetScriptForDestination(ScriptHash(wpkh))));
    EXPECT_FALSE(IsSegWitOutput(p, GetScriptForDestination(ScriptHash(pkh))));
    // A P2SH output reveals just a hash, so without the inner script from the provider the answer
    // is false, even when the hidden script is a witness program.
    EXPECT_FALSE(IsSegWitOutput(EMPTY_PROVIDER, GetScriptForDestination(ScriptHash(wpkh))));
    EXPECT_FALSE(IsSegWitOutput(p, pkh));
}


// Miniscript through SignTransaction: witness scripts and tapscript leaves
// that no template matches, with the keys of the shared test keyring.
class SignMiniscriptTest : public SignTest
{
protected:
    // K selects the key form: CPubKey for P2WSH scripts, XOnlyPubKey for tapscript leaves. The
    // same text therefore compiles to different bytes for each.
    template <typename K>
    static CScript Compile(const std::string& text)
    {
        const mstest::Context<K> ctx;
        auto node = miniscript::FromString(text, ctx);
        EXPECT_TRUE(node.has_value()) << text;
        // EXPECT_TRUE does not stop the function, so this return keeps the empty result from being
        // dereferenced.
        if (!node) return {};
        EXPECT_TRUE(node->IsSane()) << text;
        return node->ToScript(ctx);
    }
    static FlatSigningProvider Keys(const std::string& names)
    {
        FlatSigningProvider p;
        // Names are capital letters that index the keyring from 'A' as 0, and no range check is
        // made.
        for (char c : names) AddKey(p, mstest::Ring().keys[c - 'A']);
        return p;
    }
    // Two inputs with the given lock time and sequence, version 2.
    static CMutableTransaction LockedSpend(std::map<COutPoint, Coin>& coins, const CScript& spk, uint32_t locktime,
                                           uint32_t sequence)
    {
        CMutableTransaction tx = Spend(coins, spk);
        // Relative locks are enforced from version 2 on, so older() could not be satisfied with
        // version 1. Version, lock time and sequence are all covered by the signature and have to
        // be set before signing.
        tx.version = 2;
        tx.nLockTime = locktime;
        for (auto& in : tx.vin) in.nSequence = sequence;
        return tx;
    }
};

TEST_F(SignMiniscriptTest, WitnessScriptAndTapscriptSatisfactions)
{
    struct Case {
        std::string text;
        std::string keys;
        uint32_t locktime, sequence;
        bool signs;
    };
    // Sequence 0xfffffffe keeps the lock time in force, which after() needs, but has the relative
    // lock disabled, so older() fails. Lock time 99 against after(100) and sequence 9 against
    // older(10) each miss by one. In the andor row with key B, A cannot sign, so the last branch
    // is used. In the final row B's signature and the met lock time make two of three.
    const Case cases[] = {
        {"and_v(v:pk(A),after(100))", "A", 100, 0xfffffffe, true},
        {"and_v(v:pk(A),after(100))", "A", 99, 0xfffffffe, false},
        {"and_v(v:pk(A),after(100))", "B", 100, 0xfffffffe, false},
        {"or_d(pk(A),pk(B))", "B", 0, 0xffffffff, true},
        {"or_d(pk(A),pk(B))", "A", 0, 0xffffffff, true},
        {"thresh(2,pk(A),s:pk(B),s:pk(C))", "AC", 0, 0xffffffff, true},
        {"thresh(2,pk(A),s:pk(B),s:pk(C))", "C", 0, 0xffffffff, false},
        {"and_v(v:pk(A),older(10))", "A", 0, 10, true},
        {"and_v(v:pk(A),older(10))", "A", 0, 9, false},
        {"andor(pk(A),older(5),and_v(v:pk(B),after(100)))", "B", 100, 0xfffffffe, true},
        {"andor(pk(A),older(5),and_v(v:pk(B),after(100)))", "A", 0, 5, true},
        {"or_i(and_v(v:pkh(A),after(500000001)),and_v(v:pk(B),older(20)))", "A", 500000001, 0xfffffffe, true},
        {"thresh(2,pk(A),s:pk(B),sln:after(100))", "B", 100, 0xfffffffe, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " keys " + c.keys + " locktime " + std::to_string(c.locktime));
        // P2WSH.
        {
            const CScript ws = Compile<CPubKey>(c.text);
            FlatSigningProvider p = Keys(c.keys);
            AddScript(p, ws);
            const CScript spk = GetScriptForDestination(WitnessV0ScriptHash(ws));
            std::map<COutPoint, Coin> coins;
            CMutableTransaction tx = LockedSpend(coins, spk, c.locktime, c.sequence);
            std::map<int, bilingual_str> errors;
            EXPECT_EQ(SignTransaction(tx, &p, coins, SIGHASH_ALL, errors), c.signs);
            // Verification is expected to agree with the result of signing, so an input reported
            // as unsigned must not turn out to be spendable either.
            EXPECT_EQ(Verifies(tx, coins, 0), c.signs);
            if (c.signs) {
                EXPECT_EQ(tx.vin[0].scriptWitness.stack.back(), Bytes(ws.begin(), ws.end()));
                CMutableTransaction bad = tx;
                Corrupt(bad, 0);
                EXPECT_FALSE(Verifies(bad, coins, 0));
            }
        }
        // One tapscript leaf beside a key-path key nobody holds.
        if (c.text.find("pkh(") == std::string::npos) {
            const CScript leaf = Compile<XOnlyPubKey>(c.text);
            FlatSigningProvider p = Keys(c.keys);
            // No row holds Z, so the key path is closed and the leaf has to be satisfied.
            const CScript spk = AddTaproot(p, mstest::Ring().keys['Z' - 'A'], {leaf});
            std::map<COutPoint, Coin> coins;
            CMutableTransaction tx = LockedSpend(coins, spk, c.locktime, c.sequence);
            std::map<int, bilingual_str> errors;
            EXPECT_EQ(SignTransaction(tx, &p, coins, SIGHASH_DEFAULT, errors), c.signs);
            // Input 1 is examined here and input 0 in the P2WSH half.
            EXPECT_EQ(Verifies(tx, coins, 1), c.signs);
            if (c.signs) {
                const auto& w = tx.vin[1].scriptWitness.stack;
                ASSERT_GE(w.size(), 2U);
                // A script-path witness ends with the leaf script and then the control block,
                // hence the second element from the end.
                EXPECT_EQ(w[w.size() - 2], Bytes(leaf.begin(), leaf.end()));
                CMutableTransaction bad = tx;
                Corrupt(bad, 1);
                EXPECT_FALSE(Verifies(bad, coins, 1));
            }
        }
    }
}

TEST_F(SignMiniscriptTest, MultiAAndTheSmallerLeaf)
{
    // multi_a with two of three keys held.
    const CScript ma = Compile<XOnlyPubKey>("multi_a(2,A,B,C)");
    {
        FlatSigningProvider p = Keys("AC");
        const CScript spk = AddTaproot(p, mstest::Ring().keys['Z' - 'A'], {ma});
        std::map<COutPoint, Coin> coins;
        CMutableTransaction tx = Spend(coins, spk);
        std::map<int, bilingual_str> errors;
        ASSERT_TRUE(SignTransaction(tx, &p, coins, SIGHASH_ALL | SIGHASH_ANYONECANPAY, errors));
        EXPECT_TRUE(Verifies(tx, coins, 0));
        // The three elements are C's signature, an empty one for B and A's signature, since the
        // script consumes A's first.
        EXPECT_EQ(tx.vin[0].scriptWitness.stack.size(), 5U); // three elements, script, control block
    }
    // Two leaves both signable: the two-signature leaf loses to the
    // one-signature leaf even when that one sits deeper.
    const CScript two = Compile<XOnlyPubKey>("and_v(v:pk(A),pk(B))");
    const CScript one = Compile<XOnlyPubKey>("pk(B)");
    FlatSigningProvider p = Keys("AB");
    // The tree is built by hand because AddTaproot puts all its leaves at a single depth. Leaves
    // are added depth first: one at depth 1 takes half of the tree, and the two at depth 2 fill
    // the other half.
    TaprootBuilder b;
    b.Add(1, Bytes(two.begin(), two.end()), TAPROOT_LEAF_TAPSCRIPT)
        .Add(2, Bytes(ma.begin(), ma.end()), TAPROOT_LEAF_TAPSCRIPT)
        .Add(2, Bytes(one.begin(), one.end()), TAPROOT_LEAF_TAPSCRIPT);
    ASSERT_TRUE(b.IsComplete());
    b.Finalize(XOnlyPubKey{mstest::Ring().keys['Z' - 'A'].GetPubKey()});
    p.taproot_trees[b.GetOutput()] = b;
    const CScript spk = GetScriptForDestination(b.GetOutput());
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = Spend(coins, spk);
    std::map<int, bilingual_str> errors;
    ASSERT_TRUE(SignTransaction(tx, &p, coins, SIGHASH_DEFAULT, errors));
    const auto& w = tx.vin[0].scriptWitness.stack;
    ASSERT_EQ(w.size(), 3U);
    // Counting signatures, script and control block, the pk(B) leaf takes 64 + 34 + 97 = 195 bytes
    // and the two-signature leaf 128 + 68 + 65 = 261. A and B could also meet the multi_a leaf,
    // which is larger still.
    EXPECT_EQ(w[1], Bytes(one.begin(), one.end()));
    // The control block is one version byte and the 32-byte internal key, plus two 32-byte hashes
    // for a leaf at depth 2.
    EXPECT_EQ(w[2].size(), 33U + 64U);
    EXPECT_TRUE(Verifies(tx, coins, 0));
}

TEST_F(SignMiniscriptTest, PreimagesAndMissingKeys)
{
    // Miniscript's sha256() accepts a preimage of exactly 32 bytes, so the length matters here.
    const Bytes preimage(32, 0x42);
    Bytes hash(32);
    CSHA256().Write(preimage.data(), preimage.size()).Finalize(hash.data());
    const CScript ws = Compile<CPubKey>("and_v(v:pk(A),sha256(" + HexStr(hash) + "))");
    FlatSigningProvider p = Keys("A");
    AddScript(p, ws);
    const CScript spk = GetScriptForDestination(WitnessV0ScriptHash(ws));
    std::map<COutPoint, Coin> coins;
    CMutableTransaction tx = Spend(coins, spk, 100000, 1);
    PrecomputedTransactionData none;
    SignatureData without;
    // A can sign, so the missing preimage is what makes this fail.
    EXPECT_FALSE(ProduceSignature(p, MutableTransactionSignatureCreator(tx, 0, 100000, &none, SIGHASH_ALL), spk, without));
    SignatureData with;
    // The preimage is filed under its hash in the signature data, not in the provider; nothing
    // else differs from the failed attempt.
    with.sha256_preimages[hash] = preimage;
    EXPECT_TRUE(ProduceSignature(p, MutableTransactionSignatureCreator(tx, 0, 100000, &none, SIGHASH_ALL), spk, with));

    // A key hash nobody knows: recorded as missing, nothing signed.
    const CScript pkh = Compile<CPubKey>("and_v(v:pkh(B),after(100))");
    FlatSigningProvider q = Keys("A");
    AddScript(q, pkh);
    SignatureData sd;
    EXPECT_FALSE(ProduceSignature(q, MutableTransactionSignatureCreator(tx, 0, 100000, &none, SIGHASH_ALL),
                                  GetScriptForDestination(WitnessV0ScriptHash(pkh)), sd));
    // The transaction's lock time of 0 would not meet after(100) either, so the false result alone
    // proves little; the recorded ID shows that B's key was looked for and not found.
    ASSERT_EQ(sd.missing_pubkey_ids.size(), 1U);
    EXPECT_EQ(sd.missing_pubkey_ids[0], mstest::Ring().Pub('B').GetID());
}

} // namespace
