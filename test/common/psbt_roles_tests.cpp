// PSBT roles end to end: a creator, an updater with public data only, two
// signers on copies, the combiner and the finalizer/extractor, over
// P2WPKH, P2SH-P2WSH 2-of-3, P2TR key-path and P2TR script-path inputs; the
// extracted transaction verifies input by input.
#include <psbt.h>
#include <node/psbt.h>

#include <addresstype.h>
#include <key.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <util/strencodings.h>

#include "fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds one funding transaction with four outputs of different script kinds and one unsigned
// transaction that spends them, then drives PSBTs of that spend through signing, combining,
// joining and finalizing. SetUp fills pub and spks first, then prev, then tx, because the
// outpoints in tx need the finished prev. Input i spends output i, whose script is spks[i], and
// the tests rely on this shared index throughout. pub carries no private key, and Signer returns a
// copy with chosen keys added, which is how a test decides what one party can sign.
CKey KeyFrom(unsigned char seed)
{
    Bytes secret(32, 0);
    // Byte 31 is the part that varies, so KeyFrom(1) to KeyFrom(7) give distinct secrets. With
    // byte 0 at 0x22 the value is nonzero and below the secp256k1 group order, so Set accepts it.
    secret[31] = seed;
    secret[0] = 0x22;
    CKey key;
    // The second argument asks for compressed public keys, the form that version 0 witness
    // programs expect under standard policy.
    key.Set(secret, true);
    return key;
}

// Gives the whole PSBT as bytes, so that tests can compare two states by value and pass a PSBT on
// as another party would receive it.
Bytes Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    Bytes out;
    for (auto b : s) out.push_back(static_cast<unsigned char>(b));
    return out;
}

// Keys are tied to inputs: k1 to input 0, k2 to k4 to the 2-of-3 of input 1, k5 to the key path of
// input 2, k6 to the internal key of input 3 and k7 to its leaf. No test gives a signer k4 or k6,
// so input 1 is signed by k2 and k3 and input 3 goes through its leaf. GoogleTest makes a new
// object for each test, so changes to these members do not carry over.
class PsbtRoles : public testlib::MainNetTest
{
protected:
    const CKey k1 = KeyFrom(1), k2 = KeyFrom(2), k3 = KeyFrom(3), k4 = KeyFrom(4), k5 = KeyFrom(5), k6 = KeyFrom(6),
               k7 = KeyFrom(7);
    FlatSigningProvider pub; // scripts, public keys and trees; no private key
    std::vector<CScript> spks;
    CMutableTransaction prev;
    CMutableTransaction tx;

    void SetUp() override
    {
        for (const CKey* k : {&k1, &k2, &k3, &k4, &k5, &k6, &k7}) {
            const CPubKey p = k->GetPubKey();
            pub.pubkeys[p.GetID()] = p;
            KeyOriginInfo origin;
            origin.fingerprint[0] = 0xf0;
            // 0x80000056 is hardened step 86 (0x56 is 86, with the top bit set). The second step
            // is the byte after the key's prefix, from 0 to 255 and not hardened.
            // UpdateFromDescriptorProviders writes the same path as text, so both places must
            // change together.
            origin.path = {0x80000056, static_cast<uint32_t>(p.data()[1])};
            pub.origins[p.GetID()] = {p, origin};
        }
        spks.push_back(GetScriptForDestination(WitnessV0KeyHash(k1.GetPubKey())));
        const CScript multi = GetScriptForMultisig(2, {k2.GetPubKey(), k3.GetPubKey(), k4.GetPubKey()});
        const CScript wsh = GetScriptForDestination(WitnessV0ScriptHash(multi));
        // Both scripts are needed, since the P2SH hash leads to wsh and the program in wsh leads
        // to multi. The key for multi is RIPEMD160 of its SHA256, and the program is that SHA256,
        // so the lookup key can be computed from wsh alone.
        pub.scripts[CScriptID(multi)] = multi;
        pub.scripts[CScriptID(wsh)] = wsh;
        spks.push_back(GetScriptForDestination(ScriptHash(wsh)));
        TaprootBuilder key_only;
        // Finalizing without adding a leaf commits to no script, so a signature for k5 is the one
        // way to spend. GetOutput must follow Finalize, because it returns the tweaked output key,
        // which is also the map key.
        key_only.Finalize(XOnlyPubKey{k5.GetPubKey()});
        pub.taproot_trees[key_only.GetOutput()] = key_only;
        spks.push_back(GetScriptForDestination(key_only.GetOutput()));
        TaprootBuilder tree;
        const XOnlyPubKey leaf_key{k7.GetPubKey()};
        const CScript leaf = CScript() << std::span<const unsigned char>(leaf_key.begin(), 32) << OP_CHECKSIG;
        // Depth 0 makes the single leaf the root of the tree, so its control block carries no
        // merkle path.
        tree.Add(0, Bytes(leaf.begin(), leaf.end()), TAPROOT_LEAF_TAPSCRIPT);
        tree.Finalize(XOnlyPubKey{k6.GetPubKey()});
        pub.taproot_trees[tree.GetOutput()] = tree;
        spks.push_back(GetScriptForDestination(tree.GetOutput()));

        prev.vin.emplace_back(COutPoint(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x01)}), 0));
        // Amounts run from 100000 to 100003, so an output taken from the wrong index also shows as
        // a wrong amount.
        for (size_t i = 0; i < spks.size(); ++i) prev.vout.emplace_back(100000 + i, spks[i]);
        // The txid covers the outputs, so prev must be complete before this loop; an output added
        // later would leave these outpoints naming a different transaction.
        for (uint32_t i = 0; i < spks.size(); ++i) tx.vin.emplace_back(COutPoint(prev.GetHash(), i));
        tx.vout.emplace_back(300000, GetScriptForDestination(WitnessV0KeyHash(k1.GetPubKey())));
    }

    // Copies pub, so scripts, origins and trees stay available to the signer, and files each
    // private key under its key ID. pub itself is unchanged, which the updater's checks for absent
    // signatures depend on.
    FlatSigningProvider Signer(std::initializer_list<const CKey*> keys) const
    {
        FlatSigningProvider p = pub;
        for (const CKey* k : keys) p.keys[k->GetPubKey().GetID()] = *k;
        return p;
    }
};

// Follows one PSBT through its stages, each working on the state the one before left behind, with
// expect_stage asking the analysis after each stage which role comes next.
TEST_F(PsbtRoles, CreateUpdateSignCombineFinalizeExtract)
{
    using node::PSBTRole;
    // The inputs sum to 400006, so the fee is 100006.
    const CAmount fee = 100000 + 100001 + 100002 + 100003 - 300000;
    // Checks the reported role, that there is no error, and that the size and feerate estimates
    // are both present or both absent. The analysis is returned so that the caller can look at
    // single inputs.
    auto expect_stage = [&](const PartiallySignedTransaction& p, PSBTRole role, bool estimate) {
        const Bytes before = Encode(p);
        const node::PSBTAnalysis an = node::AnalyzePSBT(p);
        EXPECT_EQ(node::PSBTRoleName(an.next), node::PSBTRoleName(role));
        EXPECT_TRUE(an.error.empty()) << an.error;
        EXPECT_EQ(an.estimated_vsize.has_value(), estimate);
        EXPECT_EQ(an.estimated_feerate.has_value(), estimate);
        // Relies on the order of the PSBTRole values. Stages that report UPDATER skip the
        // comparison, even those where the amounts are already known.
        if (role > PSBTRole::UPDATER) {
            EXPECT_EQ(an.fee, fee);
        }
        EXPECT_EQ(Encode(p), before); // the caller's PSBT is untouched
        return an;
    };

    // Creator: one input known by its whole previous transaction.
    PartiallySignedTransaction psbt(tx);
    EXPECT_FALSE(psbt.IsNull());
    const auto created = expect_stage(psbt, PSBTRole::UPDATER, false);
    EXPECT_FALSE(created.inputs[0].has_utxo);
    EXPECT_FALSE(created.fee);
    const auto prev_ref = std::make_shared<const CTransaction>(prev);
    // Input 1 gets the full transaction and no witness_utxo, so the check further down can show
    // that the signing pass fills in the latter.
    psbt.inputs[1].non_witness_utxo = prev_ref;
    for (int i : {0, 2, 3}) psbt.inputs[i].witness_utxo = prev.vout[i];
    EXPECT_EQ(CountUnsignedPSBTInputs(psbt), 4u);

    // Updater: public data only, no signature made.
    const PrecomputedTransactionData txdata = PrecomputePSBTData(psbt);
    // The signing function doubles as the updater: with no private key it returns Incomplete but
    // records the scripts, trees and key origins found in pub. txdata has to be computed after the
    // UTXOs are set, as a Taproot signature hash normally commits to the amounts and scripts of
    // all spent outputs.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(SignPSBTInput(pub, psbt, i, &txdata, std::nullopt, nullptr, false), common::PSBTError::Incomplete) << i;
    }
    UpdatePSBTOutput(pub, psbt, 0);
    EXPECT_FALSE(psbt.inputs[1].redeem_script.empty());
    EXPECT_FALSE(psbt.inputs[1].witness_script.empty());
    EXPECT_EQ(psbt.inputs[1].bip32_derivs.size(), 3u);
    EXPECT_EQ(psbt.inputs[1].witness_utxo, prev.vout[1]); // learnt from the witness spend
    EXPECT_EQ(psbt.inputs[2].taproot_internal_key, XOnlyPubKey{k5.GetPubKey()});
    EXPECT_EQ(psbt.inputs[3].taproot_scripts.size(), 1u);
    EXPECT_FALSE(psbt.inputs[3].taproot_merkle_root.IsNull());
    EXPECT_EQ(psbt.outputs[0].bip32_derivs.size(), 1u);
    for (const auto& in : psbt.inputs) EXPECT_TRUE(in.partial_signatures.empty() && in.taproot_key_path_sig.empty());
    // Everything but signatures is there: the signer is next for the ECDSA
    // inputs, and the placeholder signatures give a size. Taproot signing
    // does not list missing signatures, so those inputs name the updater.
    const auto updated = expect_stage(psbt, PSBTRole::UPDATER, true);
    EXPECT_EQ(updated.inputs[0].next, PSBTRole::SIGNER);
    EXPECT_EQ(updated.inputs[1].next, PSBTRole::SIGNER);
    EXPECT_EQ(updated.inputs[2].next, PSBTRole::UPDATER);
    EXPECT_EQ(updated.inputs[0].missing_signatures, std::vector<CKeyID>{k1.GetPubKey().GetID()});
    // All three multisig keys are listed because none has signed, although two signatures would be
    // enough.
    EXPECT_EQ(updated.inputs[1].missing_signatures.size(), 3u);
    // The parts outside the witness already exceed this bound: four inputs of 41 bytes, a 35-byte
    // P2SH push, a 31-byte output and 10 bytes of framing make 240.
    EXPECT_GT(*updated.estimated_vsize, 200u);

    // The updated PSBT travels as bytes.
    
    PartiallySignedTransaction sent;
    std::string error;
    const Bytes bytes = Encode(psbt);
    ASSERT_TRUE(DecodeRawPSBT(sent, std::span<const unsigned char>{bytes}, error)) << error;

    // Two signers on copies.
    PartiallySignedTransaction a = sent, b = sent;
    const FlatSigningProvider pa = Signer({&k1, &k2, &k5}), pb = Signer({&k3, &k7});
    const PrecomputedTransactionData ta = PrecomputePSBTData(a), tb = PrecomputePSBTData(b);
    // The last argument, false, keeps signatures as partial records instead of building final
    // scripts. Ok therefore means that the input has enough to be finalized, not that it is final.
    EXPECT_EQ(SignPSBTInput(pa, a, 0, &ta, std::nullopt, nullptr, false), common::PSBTError::Ok);
    EXPECT_EQ(SignPSBTInput(pa, a, 1, &ta, std::nullopt, nullptr, false), common::PSBTError::Incomplete);
    EXPECT_EQ(SignPSBTInput(pa, a, 2, &ta, std::nullopt, nullptr, false), common::PSBTError::Ok);
    EXPECT_EQ(SignPSBTInput(pa, a, 3, &ta, std::nullopt, nullptr, false), common::PSBTError::Incomplete);
    // This copy does not hold the signature k2 made on the other one, so a and b each have one of
    // the two that input 1 needs.
    EXPECT_EQ(SignPSBTInput(pb, b, 1, &tb, std::nullopt, nullptr, false), common::PSBTError::Incomplete);
    EXPECT_EQ(SignPSBTInput(pb, b, 3, &tb, std::nullopt, nullptr, false), common::PSBTError::Ok);
    EXPECT_EQ(a.inputs[0].partial_signatures.size(), 1u);
    EXPECT_TRUE(a.inputs[0].final_scriptwitness.IsNull()); // not finalized
    // The default hash type adds no type byte, which leaves the bare 64-byte signature.
    EXPECT_EQ(a.inputs[2].taproot_key_path_sig.size(), 64u);
    EXPECT_EQ(b.inputs[3].taproot_script_path_sigs.size(), 1u);

    // Neither copy alone finalizes the 2-of-3 input.
    PartiallySignedTransaction a_only = a;
    CMutableTransaction untouched;
    // 77 is a marker: a failed extraction must leave the result argument as it was.
    untouched.version = 77;
    EXPECT_FALSE(FinalizeAndExtractPSBT(a_only, untouched));
    EXPECT_EQ(untouched.version, 77u);

    // A finalizable Taproot input verifies only with the spent outputs, which
    // the size estimate's placeholder signing lacks: no estimate from here on.
    const auto after_a = expect_stage(a, PSBTRole::UPDATER, false);
    // The whole PSBT is at UPDATER although these inputs are further along, which leaves input 3,
    // still unsigned in this copy, as the one that holds it back.
    EXPECT_EQ(after_a.inputs[0].next, PSBTRole::FINALIZER);
    EXPECT_EQ(after_a.inputs[1].next, PSBTRole::SIGNER);
    EXPECT_EQ(after_a.inputs[2].next, PSBTRole::FINALIZER);

    PartiallySignedTransaction combined;
    ASSERT_TRUE(CombinePSBTs(combined, {a, b}));
    expect_stage(combined, PSBTRole::FINALIZER, false);
    // One signature comes from a (k2) and one from b (k3), which reaches the threshold of two.
    EXPECT_EQ(combined.inputs[1].partial_signatures.size(), 2u);
    DropNonWitnessUtxos(combined); // a version-0 input keeps the previous transaction
    EXPECT_TRUE(combined.inputs[1].non_witness_utxo);

    CMutableTransaction final_tx;
    ASSERT_TRUE(FinalizeAndExtractPSBT(combined, final_tx));
    EXPECT_EQ(CountUnsignedPSBTInputs(combined), 0u);
    EXPECT_TRUE(combined.inputs[1].partial_signatures.empty());
    const auto finished = expect_stage(combined, PSBTRole::EXTRACTOR, false);
    for (const auto& in : finished.inputs) EXPECT_TRUE(in.is_final);
    std::vector<CTxOut> spent(prev.vout.begin(), prev.vout.end());
    PrecomputedTransactionData vdata;
    // Init takes over the vector it is given, so it gets a copy; spent is read again in the loop
    // below. Its order must match the inputs.
    vdata.Init(final_tx, std::vector<CTxOut>(spent), true);
    for (unsigned i = 0; i < final_tx.vin.size(); ++i) {
        ScriptError_t err;
        // MissingDataBehavior::FAIL turns absent spent-output data into a failed check instead of
        // an assertion.
        EXPECT_TRUE(VerifyScript(final_tx.vin[i].scriptSig, spent[i].scriptPubKey, &final_tx.vin[i].scriptWitness,
                                 SIGNING_VERIFY_FLAGS,
                                 MutableTransactionSignatureChecker(&final_tx, i, spent[i].nValue, vdata,
                                                                    MissingDataBehavior::FAIL),
                                 &err))
            << i << " " << ScriptErrorString(err);
        EXPECT_TRUE(PSBTInputSignedAndVerified(combined, i, &vdata)) << i;
    }
}

// The updater fed from descriptors fills exactly what the hand-built
// provider does.
TEST_F(PsbtRoles, UpdateFromDescriptorProviders)
{
    // Writes the origin that SetUp builds by hand. A key whose second byte is 0x10 gets the prefix
    // [f0000000/86h/16].
    auto key = [](const CKey& k) {
        const CPubKey p = k.GetPubKey();
        return "[f0000000/86h/" + std::to_string(p.data()[1]) + "]" + HexStr(std::span{p.begin(), p.end()});
    };
    // The order must follow spks, since texts[i] is compared with spks[i] below.
    const std::vector<std::string> texts{
        "wpkh(" + key(k1) + ")",
        "sh(wsh(multi(2," + key(k2) + "," + key(k3) + "," + key(k4) + ")))",
        "tr(" + key(k5) + ")",
        "tr(" + key(k6) + ",pk(" + key(k7) + "))",
    };
    FlatSigningProvider from_desc;
    for (size_t i = 0; i < texts.size(); ++i) {
        FlatSigningProvider keys, out;
        std::string error;
        auto descs = ParseDescriptor(texts[i], keys, error);
        // A parse failure yields an empty vector, so the size check also catches bad text and
        // prints the parser's error.
        ASSERT_EQ(descs.size(), 1u) << texts[i] << ": " << error;
        std::vector<CScript> scripts;
        ASSERT_TRUE(descs[0]->Expand(0, keys, scripts, out)) << texts[i];
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_EQ(scripts[0], spks[i]) << texts[i];
        from_desc.Merge(std::move(out));
    }

    PartiallySignedTransaction by_desc(tx);
    for (int i = 0; i < 4; ++i) by_desc.inputs[i].witness_utxo = prev.vout[i];
    const PrecomputedTransactionData txdata = PrecomputePSBTData(by_desc);
    // These calls run for the public data they record, which the next lines check; from_desc holds
    // no private key to sign with.
    for (int i = 0; i < 4; ++i) SignPSBTInput(from_desc, by_desc, i, &txdata, std::nullopt, nullptr, false);
    EXPECT_FALSE(by_desc.inputs[1].witness_script.empty());
    EXPECT_EQ(by_desc.inputs[1].bip32_derivs.size(), 3u);
    EXPECT_EQ(by_desc.inputs[2].taproot_internal_key, XOnlyPubKey{k5.GetPubKey()});
    EXPECT_EQ(by_desc.inputs[3].taproot_scripts.size(), 1u);
    EXPECT_FALSE(by_desc.inputs[3].taproot_bip32_derivs.empty());
    for (const auto& in : by_desc.inputs) EXPECT_TRUE(in.partial_signatures.empty() && in.taproot_key_path_sig.empty());

    // Signers holding the private keys complete every input from there.
    PartiallySignedTransaction signed_psbt = by_desc;
    FlatSigningProvider all = from_desc;
    // k4 and k6 are left out on purpose: two of three keys satisfy the multisig, and k7 can spend
    // input 3 through its leaf.
    for (const CKey* k : {&k1, &k2, &k3, &k5, &k7}) all.keys[k->GetPubKey().GetID()] = *k;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(SignPSBTInput(all, signed_psbt, i, &txdata), common::PSBTError::Ok) << i;
    }
    CMutableTransaction final_tx;
    ASSERT_TRUE(FinalizeAndExtractPSBT(signed_psbt, final_tx));
    PrecomputedTransactionData vdata;
    vdata.Init(final_tx, std::vector<CTxOut>(prev.vout.begin(), prev.vout.end()), true);
    for (unsigned i = 0; i < final_tx.vin.size(); ++i) {
        EXPECT_TRUE(VerifyScript(final_tx.vin[i].scriptSig, prev.vout[i].scriptPubKey, &final_tx.vin[i].scriptWitness,
                                 SIGNING_VERIFY_FLAGS,
                                 MutableTransactionSignatureChecker(&final_tx, i, prev.vout[i].nValue, vdata,
                                                                    MissingDataBehavior::FAIL)))
            << i;
    }
}

// Pins what merging does on conflict: the first PSBT's signature for a key wins, an absent UTXO is
// taken over, the other's sighash type is not, and nonces under one aggregate key are united.
TEST_F(PsbtRoles, CombineAndJoinRules)
{
    PartiallySignedTransaction psbt(tx);
    PartiallySignedTransaction other = psbt;
    other.tx->vin[0].scriptWitness.stack = {Bytes{1}}; // witnesses do not change the txid
    other.inputs[0].sighash = 3;
    other.inputs[0].witness_utxo = prev.vout[0];
    psbt.inputs[0].partial_signatures[k1.GetPubKey().GetID()] = {k1.GetPubKey(), Bytes{0x30, 0x01}};
    other.inputs[0].partial_signatures[k1.GetPubKey().GetID()] = {k1.GetPubKey(), Bytes{0x30, 0x02}};
    // Both PSBTs use the same outer map key but different participants, so the inner maps must be
    // merged to reach two nonces.
    other.inputs[0].musig2_pubnonces[{k1.GetPubKey(), uint256{}}][k2.GetPubKey()] = Bytes(66, 2);
    psbt.inputs[0].musig2_pubnonces[{k1.GetPubKey(), uint256{}}][k3.GetPubKey()] = Bytes(66, 3);
    PartiallySignedTransaction different = psbt;
    // The lock time is part of the txid, so this PSBT describes another transaction and cannot be
    // combined.
    different.tx->nLockTime = 1;

    PartiallySignedTransaction out;
    ASSERT_TRUE(CombinePSBTs(out, {psbt, other}));
    EXPECT_EQ(out.inputs[0].partial_signatures.begin()->second.second, (Bytes{0x30, 0x01}));
    EXPECT_EQ(out.inputs[0].witness_utxo, prev.vout[0]);
    EXPECT_FALSE(out.inputs[0].sighash);
    EXPECT_EQ(out.inputs[0].musig2_pubnonces.begin()->second.size(), 2u);
    EXPECT_FALSE(CombinePSBTs(out, {psbt, other, different}));
    EXPECT_EQ(out.inputs[0].witness_utxo, prev.vout[0]); // the first two were merged

    // Joining refuses a second spend of an outpoint, whatever its sequence.
    PSBTInput in;
    in.partial_signatures[k1.GetPubKey().GetID()] = {k1.GetPubKey(), Bytes{1}};
    in.taproot_key_path_sig = Bytes(64, 1);
    CTxIn again = tx.vin[0];
    again.nSequence = 5;
    EXPECT_FALSE(psbt.AddInput(again, in));
    EXPECT_EQ(in.partial_signatures.size(), 1u);
    // Index 9 is not an output of prev, yet the input is accepted, so adding compares outpoints
    // and does not look up the output. The argument loses its ECDSA signature on success, while
    // the refused call above left it in place.
    EXPECT_TRUE(psbt.AddInput(CTxIn(COutPoint(prev.GetHash(), 9)), in));
    EXPECT_TRUE(in.partial_signatures.empty());
    EXPECT_EQ(in.taproot_key_path_sig.size(), 64u);
    EXPECT_EQ(psbt.inputs.size(), 5u);

    // The spent output: a previous transaction that is not the outpoint's
    // hides the witness UTXO.
    CTxOut utxo;
    PartiallySignedTransaction q(tx);
    q.inputs[0].witness_utxo = prev.vout[0];
    EXPECT_TRUE(q.GetInputUTXO(utxo, 0));
    CMutableTransaction wrong = prev;
    // The outputs stay identical and the txid changes, so the refusal below can come only from
    // comparing the hash.
    wrong.nLockTime = 9;
    q.inputs[0].non_witness_utxo = std::make_shared<const CTransaction>(wrong);
    EXPECT_FALSE(q.GetInputUTXO(utxo, 0));
    EXPECT_TRUE(PartiallySignedTransaction{}.IsNull());
}

// Covers how a recorded type, a requested type and the type inside an existing signature must
// agree before an input is signed.
TEST_F(PsbtRoles, SighashRules)
{
    PartiallySignedTransaction psbt(tx);
    for (int i = 0; i < 4; ++i) psbt.inputs[i].witness_utxo = prev.vout[i];
    const PrecomputedTransactionData txdata = PrecomputePSBTData(psbt);
    const FlatSigningProvider all = Signer({&k1, &k2, &k3, &k5, &k7});

    // 0x83 is SINGLE with ANYONECANPAY (0x03 and 0x80). The call below does not ask for it, so a
    // recorded type is not followed silently.
    psbt.inputs[0].sighash = 0x83;
    EXPECT_EQ(SignPSBTInput(all, psbt, 0, &txdata), common::PSBTError::SighashMismatch);
    psbt.inputs[0].sighash.reset();
    // For this version 0 input the default request signs as ALL, as the signature's last byte
    // shows, and records no type on the input.
    EXPECT_EQ(SignPSBTInput(all, psbt, 0, &txdata, SIGHASH_DEFAULT, nullptr, false), common::PSBTError::Ok);
    EXPECT_FALSE(psbt.inputs[0].sighash);
    EXPECT_EQ(psbt.inputs[0].partial_signatures.begin()->second.second.back(), SIGHASH_ALL);
    // The signature already held ends in type 1, which conflicts with the requested type 2.
    EXPECT_EQ(SignPSBTInput(all, psbt, 0, &txdata, 2), common::PSBTError::SighashMismatch);
    EXPECT_FALSE(psbt.inputs[0].sighash); // a refused call records nothing

    // On a Taproot input an explicit ALL differs from the default: it is recorded as 1 and adds a
    // type byte, making 64 + 1 = 65 bytes.
    EXPECT_EQ(SignPSBTInput(all, psbt, 2, &txdata, SIGHASH_ALL, nullptr, false), common::PSBTError::Ok);
    EXPECT_EQ(psbt.inputs[2].sighash, 1);
    EXPECT_EQ(psbt.inputs[2].taproot_key_path_sig.size(), 65u);
    // With the recorded type cleared, the 65-byte signature is what still conflicts with a default
    // request.
    psbt.inputs[2].sighash.reset();
    EXPECT_EQ(SignPSBTInput(all, psbt, 2, &txdata, SIGHASH_DEFAULT), common::PSBTError::SighashMismatch);

    EXPECT_THROW(SignPSBTInput(all, psbt, 4, &txdata), std::out_of_range);

    // Taproot-only inputs with witness UTXOs release previous transactions.
    PartiallySignedTransaction tr(tx);
    // Keeps two inputs and points them at outputs 2 and 3, the Taproot ones. tx->vin and inputs
    // are resized together because they are matched by index.
    tr.tx->vin.resize(2);
    tr.tx->vin[0].prevout.n = 2;
    tr.tx->vin[1].prevout.n = 3;
    tr.inputs.resize(2);
    for (int i = 0; i < 2; ++i) {
        tr.inputs[i].witness_utxo = prev.vout[2 + i];
        tr.inputs[i].non_witness_utxo = std::make_shared<const CTransaction>(prev);
    }
    PartiallySignedTransaction acp = tr;
    // 0x81 is ALL with ANYONECANPAY. One such input is enough to keep the previous transactions of
    // all inputs, which is why input 0 is the one checked.
    acp.inputs[1].sighash = 0x81;
    DropNonWitnessUtxos(acp);
    EXPECT_TRUE(acp.inputs[0].non_witness_utxo);
    DropNonWitnessUtxos(tr);
    EXPECT_FALSE(tr.inputs[0].non_witness_utxo);
    EXPECT_FALSE(tr.inputs[1].non_witness_utxo);
    EXPECT_EQ(tr.inputs[0].witness_utxo, prev.vout[2]);
}

} // namespace
