/*
 * Builds spends of several standard output types, signs them with freshly generated keys and runs
 * each through VerifyScript under a broad set of policy flags. The fixture holds three keys and
 * one transaction that stays unsigned: the sign helpers hash it, and Verify puts the finished
 * scripts into a copy. A test builds an output script, signs for it and hands both to
 * ExpectSoundSpend, which checks that the spend passes and that one-bit changes to it fail.
 * Signing and verifying have to agree on the transaction, on the script and, for witness spends,
 * on the amount, because the digests commit to them.
 */
#include <script/interpreter.h>

#include <hash.h>
#include <key.h>
#include <pubkey.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using valtype = std::vector<unsigned char>;

// VerifyScript asserts that P2SH and WITNESS are set whenever CLEANSTACK is, so these three have
// to stay together. NULLFAIL gives a failed check of a non-empty signature its own error, which
// the out-of-order multisig case expects.
constexpr script_verify_flags kStandard =
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S |
    SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_MINIMALDATA | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS |
    SCRIPT_VERIFY_CLEANSTACK | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
    SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM | SCRIPT_VERIFY_MINIMALIF |
    SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE | SCRIPT_VERIFY_CONST_SCRIPTCODE |
    SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION |
    SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE;

// Value of the spent output, shared by signing and checking. The transaction pays out 1000 less,
// but script verification does not compare the two sums.
constexpr CAmount kAmount = 123456789;

// As a byte vector, a script streamed into another CScript becomes one pushed data element, which
// is what a redeem script or nested witness program needs.
valtype ToBytes(const CScript& s) { return valtype(s.begin(), s.end()); }
valtype KeyBytes(const CPubKey& k) { return valtype(k.begin(), k.end()); }

class InterpreterSpends : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The signing context is global to the process and InitSigningContext asserts that none
        // exists yet, so the check lets this suite share a binary with others that create it.
        if (secp256k1_context_sign == nullptr) InitSigningContext();
    }

    void SetUp() override
    {
        // Compressed keys are required here: WITNESS_PUBKEYTYPE rejects uncompressed ones in v0
        // witness spends.
        for (auto& k : keys) k.MakeNewKey(true);
        tx.vin.resize(1);
        // The outpoint is not looked up anywhere; the spent script and amount are passed to the
        // helpers directly. It takes 64 hex digits for FromHex to return a value.
        tx.vin[0].prevout = COutPoint(Txid::FromUint256(uint256::FromHex(std::string(64, '1')).value()), 0);
        tx.vout.emplace_back(kAmount - 1000, CScript() << OP_1);
    }

    // ECDSA signature with its hash-type byte.
    valtype SignEcdsa(const CKey& key, const CScript& code, SigVersion sv, int ht = SIGHASH_ALL) const
    {
        // The code argument is the script that runs the signature check, not necessarily the
        // scriptPubKey: the redeem script for P2SH, the witness script for P2WSH. The amount
        // enters the digest only for WITNESS_V0 and is ignored for BASE.
        const uint256 h = SignatureHash(code, tx, 0, ht, kAmount, sv);
        valtype sig;
        EXPECT_TRUE(key.Sign(h, sig));
        sig.push_back(static_cast<unsigned char>(ht));
        return sig;
    }

    // Key path callers pass a merkle root and no leaf hash, script path callers the reverse. A
    // null merkle_root signs with the plain key; a pointer to a zero root applies the tweak of an
    // output without a script tree.
    valtype SignSchnorr(const CKey& key, const CScript& spk, SigVersion sv, const uint256* merkle_root,
                        const uint256* leaf_hash, uint8_t ht = SIGHASH_DEFAULT) const
    {
        PrecomputedTransactionData txdata;
        // Forced, because the unsigned transaction has no witness from which Init could tell that
        // the taproot hashes are needed. Without them SignatureHashSchnorr would fail under
        // MissingDataBehavior::FAIL.
        txdata.Init(tx, {CTxOut(kAmount, spk)}, true);
        ScriptExecutionData e;
        e.m_annex_init = true;
        e.m_annex_present = false;
        if (leaf_hash) {
            e.m_tapleaf_hash_init = true;
            e.m_tapleaf_hash = *leaf_hash;
            e.m_codeseparator_pos_init = true;
            // This position means that no OP_CODESEPARATOR has been executed, which holds for the
            // leaf script used here.
            e.m_codeseparator_pos = 0xffffffff;
        }
        uint256 h;
        EXPECT_TRUE(SignatureHashSchnorr(h, e, tx, 0, ht, sv, txdata, MissingDataBehavior::FAIL));
        valtype sig(64);
        EXPECT_TRUE(key.SignSchnorr(h, sig, merkle_root, uint256{}));
        // A 64-byte signature implies the default hash type, so only other types get a 65th byte.
        // It has to equal the type already hashed above.
        if (ht != SIGHASH_DEFAULT) sig.push_back(ht);
        return sig;
    }

    ScriptError_t Verify(const CScript& sig, const CScript& spk, const CScriptWitness& wit,
                         CAmount amount = kAmount) const
    {
        CMutableTransaction spend = tx;
        spend.vin[0].scriptSig = sig;
        spend.vin[0].scriptWitness = wit;
        const CTransaction ctx{spend};
        PrecomputedTransactionData txdata;
        // No forcing is needed here, since the copy now carries its witness. The amount goes into
        // both txdata and the checker because taproot digests read it from the former and v0
        // digests from the latter.
        txdata.Init(ctx, {CTxOut(amount, spk)});
        const TransactionSignatureChecker checker(&ctx, 0, amount, txdata, MissingDataBehavior::ASSERT_FAIL);
        ScriptError_t err;
        const bool ok = VerifyScript(sig, spk, &wit, kStandard, checker, &err);
        EXPECT_EQ(ok, err == SCRIPT_ERROR_NONE);
        return err;
    }

    // The spend verifies; a flipped byte in a signature, key, script or the
    // amount makes it fail.
    void ExpectSoundSpend(const std::string& name, const CScript& sig, const CScript& spk, const CScriptWitness& wit,
                          const std::vector<std::pair<int, size_t>>& sig_spots, bool signs_amount = true)
    {
        SCOPED_TRACE(name);
        // Fatal, because the failures expected below would prove nothing if the untouched spend
        // did not pass.
        ASSERT_EQ(Verify(sig, spk, wit), SCRIPT_ERROR_NONE);
        // Legacy digests do not commit to the spent amount.
        EXPECT_EQ(Verify(sig, spk, wit, kAmount + 1) != SCRIPT_ERROR_NONE, signs_amount) << "amount";
        CScript spk2 = spk;
        // The middle byte lies inside a hash or key for each script used here, not on an opcode or
        // push length. A 25-byte P2PKH script has it at 12, within the hash at 3 to 22; the
        // 105-byte multisig at 52, within the second key.
        spk2[spk2.size() / 2] ^= 0x01;
        EXPECT_NE(Verify(sig, spk2, wit), SCRIPT_ERROR_NONE) << "scriptPubKey";
        // sig_spots: (witness index or -1 for scriptSig, byte offset) of a
        // signature byte and of a key or script byte.
        for (const auto& [where, offset] : sig_spots) {
            CScript s = sig;
            CScriptWitness w = wit;
            if (where < 0) {
                s[offset] ^= 0x01;
            } else {
                w.stack[where][offset] ^= 0x01;
            }
            EXPECT_NE(Verify(s, spk, w), SCRIPT_ERROR_NONE) << where << ":" << offset;
        }
    }

    CKey keys[3];
    CMutableTransaction tx;
};

TEST_F(InterpreterSpends, LegacyForms)
{
    const CPubKey pk = keys[0].GetPubKey();
    const CScriptWitness none;
    {
        const CScript spk = CScript() << KeyBytes(pk) << OP_CHECKSIG;
        const CScript sig = CScript() << SignEcdsa(keys[0], spk, SigVersion::BASE);
        ExpectSoundSpend("P2PK", sig, spk, none, {{-1, 10}}, false);
    }
    {
        const uint160 h = Hash160(KeyBytes(pk));
        const CScript p2pkh = CScript() << OP_DUP << OP_HASH160 << valtype(h.begin(), h.end()) << OP_EQUALVERIFY
                                        << OP_CHECKSIG;
        const valtype s = SignEcdsa(keys[0], p2pkh, SigVersion::BASE);
        const CScript sig = CScript() << s << KeyBytes(pk);
        // With a 71-byte s, its push opcode is at 0, the signature at 1 to 71, the key's push
        // opcode at 72 and the key from 73 on, so s.size() + 5 = 76 is a key byte.
        ExpectSoundSpend("P2PKH", sig, p2pkh, none, {{-1, 10}, {-1, s.size() + 5}}, false);
    }
    const CScript multisig = CScript() << OP_2 << KeyBytes(keys[0].GetPubKey()) << KeyBytes(keys[1].GetPubKey())
                                       << KeyBytes(keys[2].GetPubKey()) << OP_3 << OP_CHECKMULTISIG;
    {
        const valtype s0 = SignEcdsa(keys[0], multisig, SigVersion::BASE);
        const valtype s2 = SignEcdsa(keys[2], multisig, SigVersion::BASE);
        // OP_CHECKMULTISIG pops one element more than it uses, and NULLDUMMY requires that element
        // to be empty, hence the leading OP_0.
        const CScript sig = CScript() << OP_0 << s0 << s2;
        ExpectSoundSpend("bare multisig", sig, multisig, none, {{-1, 10}, {-1, 1 + s0.size() + 10}}, false);
        // Out of order signatures fail.
        EXPECT_EQ(Verify(CScript() << OP_0 << s2 << s0, multisig, none), SCRIPT_ERROR_FAILED_SIG_NOT_EMPTY);
    }
    {
        const uint160 h = Hash160(ToBytes(multisig));
        const CScript p2sh = CScript() << OP_HASH160 << valtype(h.begin(), h.end()) << OP_EQUAL;
        const valtype s0 = SignEcdsa(keys[0], multisig, SigVersion::BASE);
        const valtype s1 = SignEcdsa(keys[1], multisig, SigVersion::BASE);
        const CScript sig = CScript() << OP_0 << s0 << s1 << ToBytes(multisig);
        // The 105-byte redeem script is too long for a one-byte push, so OP_PUSHDATA1 and a length
        // precede it. It begins at s0.size() + s1.size() + 5, which puts the second offset at its
        // byte 10, inside the first key.
        ExpectSoundSpend("P2SH multisig", sig, p2sh, none,
                         {{-1, 10}, {-1, 1 + s0.size() + 1 + s1.size() + 3 + 10}}, false);
    }
}

TEST_F(InterpreterSpends, WitnessV0Forms)
{
    const CPubKey pk = keys[0].GetPubKey();
    const uint160 kh = Hash160(KeyBytes(pk));
    // The v0 key-hash digest covers this P2PKH-shaped script, although the output itself holds
    // just a version and the hash.
    const CScript code = CScript() << OP_DUP << OP_HASH160 << valtype(kh.begin(), kh.end()) << OP_EQUALVERIFY
                                   << OP_CHECKSIG;
    const CScript p2wpkh = CScript() << OP_0 << valtype(kh.begin(), kh.end());
    {
        CScriptWitness wit;
        wit.stack = {SignEcdsa(keys[0], code, SigVersion::WITNESS_V0), KeyBytes(pk)};
        ExpectSoundSpend("P2WPKH", CScript(), p2wpkh, wit, {{0, 10}, {1, 10}});
        // A legacy-hashed signature does not satisfy the v0 rules.
        CScriptWitness legacy = wit;
        legacy.stack[0] = SignEcdsa(keys[0], code, SigVersion::BASE);
        EXPECT_NE(Verify(CScript(), p2wpkh, legacy), SCRIPT_ERROR_NONE);
    }
    {
        const uint160 sh = Hash160(ToBytes(p2wpkh));
        const CScript p2sh = CScript() << OP_HASH160 << valtype(sh.begin(), sh.end()) << OP_EQUAL;
        CScriptWitness wit;
        wit.stack = {SignEcdsa(keys[0], code, SigVersion::WITNESS_V0), KeyBytes(pk)};
        // The scriptSig has to be exactly one push of the witness program; the signature and key
        // stay in the witness.
        ExpectSoundSpend("P2SH-P2WPKH", CScript() << ToBytes(p2wpkh), p2sh, wit, {{0, 10}, {1, 10}});
    }
    {
        const CScript ws = CScript() << OP_1 << KeyBytes(keys[0].GetPubKey()) << KeyBytes(keys[1].GetPubKey())
                                     << OP_2 << OP_CHECKMULTISIG;
        uint256 wsh;
        CSHA256().Write(ws.data(), ws.size()).Finalize(wsh.begin());
        const CScript p2wsh = CScript() << OP_0 << valtype(wsh.begin(), wsh.end());
        CScriptWitness wit;
        // The empty element is the multisig dummy, and the last is the script whose single SHA256
        // must equal the program. One signature is enough, from either key.
        wit.stack = {{}, SignEcdsa(keys[1], ws, SigVersion::WITNESS_V0), ToBytes(ws)};
        ExpectSoundSpend("P2WSH", CScript(), p2wsh, wit, {{1, 10}, {2, 10}});
    }
}

TEST_F(InterpreterSpends, TaprootKeyAndScriptPath)
{
    const XOnlyPubKey internal{keys[0].GetPubKey()};
    {
        const auto tweaked = internal.CreateTapTweak(nullptr);
        ASSERT_TRUE(tweaked.has_value());
        const CScript spk = CScript() << OP_1 << valtype(tweaked->first.begin(), tweaked->first.end());
        const uint256 no_tree{};
        CScriptWitness wit;
        wit.stack = {SignSchnorr(keys[0], spk, SigVersion::TAPROOT, &no_tree, nullptr)};
        ExpectSoundSpend("P2TR key path", CScript(), spk, wit, {{0, 10}});
        // Explicit hash type byte: ALL signs another digest than DEFAULT.
        CScriptWitness all;
        all.stack = {SignSchnorr(keys[0], spk, SigVersion::TAPROOT, &no_tree, nullptr, SIGHASH_ALL)};
        EXPECT_EQ(Verify(CScript(), spk, all), SCRIPT_ERROR_NONE);
        CScriptWitness relabelled = wit;
        relabelled.stack[0].push_back(SIGHASH_ALL);
        EXPECT_EQ(Verify(CScript(), spk, relabelled), SCRIPT_ERROR_SCHNORR_INVALID);
        // A 65-byte signature may not name the default type explicitly, so this fails on the hash
        // type before the signature is checked.
        relabelled.stack[0].back() = 0x00;
        EXPECT_EQ(Verify(CScript(), spk, relabelled), SCRIPT_ERROR_SCHNORR_BAD_HASHTYPE);
    }
    {
        const XOnlyPubKey leaf_key{keys[1].GetPubKey()};
        const CScript leaf = CScript() << valtype(leaf_key.begin(), leaf_key.end()) << OP_CHECKSIG;
        const uint256 leaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, leaf);
        const uint256 other_leaf = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, CScript() << OP_RETURN);
        // The branch hash sorts its two children, so the control block needs no left or right
        // marker for the sibling.
        const uint256 root = ComputeTapbranchHash(leaf_hash, other_leaf);
        const auto tweaked = internal.CreateTapTweak(&root);
        ASSERT_TRUE(tweaked.has_value());
        const CScript spk = CScript() << OP_1 << valtype(tweaked->first.begin(), tweaked->first.end());
        // Layout: one byte with the leaf version and the parity of the output key, 32 bytes of
        // internal key, 32 bytes of sibling hash, 65 in all. Offset 40, flipped below, thus falls
        // in the sibling hash.
        valtype control{static_cast<unsigned char>(TAPROOT_LEAF_TAPSCRIPT | (tweaked->second ? 1 : 0))};
        control.insert(control.end(), internal.begin(), internal.end());
        control.insert(control.end(), other_leaf.begin(), other_leaf.end());
        CScriptWitness wit;
        wit.stack = {SignSchnorr(keys[1], spk, SigVersion::TAPSCRIPT, nullptr, &leaf_hash), ToBytes(leaf), control};
        ExpectSoundSpend("P2TR script path", CScript(), spk, wit, {{0, 10}, {1, 10}, {2, 40}});
        CScriptWitness flipped = wit;
        flipped.stack[2][0] ^= 1; // wrong parity
        EXPECT_EQ(Verify(CScript(), spk, flipped), SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH);
        // An annex changes the digest the signature must commit to.
        CScriptWitness annexed = wit;
        // A last element starting with ANNEX_TAG is removed before the control block and leaf are
        // read, so the leaf is still found and it is the signature check that fails.
        annexed.stack.push_back({ANNEX_TAG, 0x01});
        EXPECT_EQ(Verify(CScript(), spk, annexed), SCRIPT_ERROR_SCHNORR_INVALID);
    }
}

} // namespace
