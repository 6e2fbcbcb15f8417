// Script verification of one P2WPKH and one P2TR key-path input per call, on
// one thread, beside the bare libsecp256k1 verification of the same
// signature (ref_ rows): the difference is the script engine's overhead
// (signature hash with precomputed data, interpreter, witness handling).
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <script/interpreter.h>

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <vector>

namespace {

using valtype = std::vector<unsigned char>;
// Signs a single-input spend for each of two output types, then times its verification. MakeP2WPKH
// and MakeP2TR return a Fixture with the spent script, signature hash, signature and finished
// witness; RunVerify passes it through the interpreter, while the ref_ functions hand the hash and
// signature straight to libsecp256k1. Each benchmark builds its own fixture before its timed loop,
// so key generation and signing are not timed. Signer and checker must agree on kAmount, input 0
// and the script, or verification fails.
constexpr CAmount kAmount = 100000;
// WITNESS and TAPROOT must stay set: without its flag a witness program passes with no signature
// check, and the row would not time one. CLEANSTACK in turn requires P2SH and WITNESS.
constexpr script_verify_flags kFlags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT |
                                       SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC |
                                       SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_CLEANSTACK |
                                       SCRIPT_VERIFY_WITNESS_PUBKEYTYPE;

struct Fixture {
    CKey key;
    CMutableTransaction tx;
    CScript spk;
    uint256 sighash;
    valtype sig; // without hash type for the ECDSA reference
};

void EnsureContext()
{
    if (secp256k1_context_sign == nullptr) InitSigningContext();
}

CMutableTransaction SpendingTx()
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    // A default outpoint is the null one that marks a coinbase; setting the index makes this an
    // ordinary input.
    tx.vin[0].prevout.n = 1;
    tx.vout.emplace_back(kAmount - 1000, CScript() << OP_1);
    return tx;
}

Fixture MakeP2WPKH()
{
    EnsureContext();
    Fixture f;
    f.key.MakeNewKey(true);
    const CPubKey pk = f.key.GetPubKey();
    const uint160 kh = Hash160(std::span{pk.begin(), pk.size()});
    f.spk = CScript() << OP_0 << valtype(kh.begin(), kh.end());
    // Version 0 witness signing hashes the pay-to-pubkey-hash form of the program, not spk itself.
    const CScript code = CScript() << OP_DUP << OP_HASH160 << valtype(kh.begin(), kh.end()) << OP_EQUALVERIFY
                                   << OP_CHECKSIG;
    f.tx = SpendingTx();
    f.sighash = SignatureHash(code, f.tx, 0, SIGHASH_ALL, kAmount, SigVersion::WITNESS_V0);
    f.key.Sign(f.sighash, f.sig);
    // The witness signature carries its hash type as a last byte, while f.sig stays plain DER for
    // the reference's parser.
    valtype with_type = f.sig;
    with_type.push_back(SIGHASH_ALL);
    f.tx.vin[0].scriptWitness.stack = {with_type, valtype(pk.begin(), pk.end())};
    return f;
}

Fixture MakeP2TR()
{
    EnsureContext();
    Fixture f;
    f.key.MakeNewKey(true);
    const auto tweaked = XOnlyPubKey{f.key.GetPubKey()}.CreateTapTweak(nullptr);
    f.spk = CScript() << OP_1 << valtype(tweaked->first.begin(), tweaked->first.end());
    f.tx = SpendingTx();
    PrecomputedTransactionData txdata;
    // Forced, because the transaction has no witness yet from which Init could tell that the
    // Taproot hashes are needed; RunVerify passes the finished transaction and needs no force.
    txdata.Init(f.tx, {CTxOut(kAmount, f.spk)}, true);
    ScriptExecutionData e;
    e.m_annex_init = true;
    e.m_annex_present = false;
    SignatureHashSchnorr(f.sighash, e, f.tx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata,
                         MissingDataBehavior::FAIL);
    f.sig.resize(64);
    // A pointer to a null root applies the same script-less tweak as CreateTapTweak(nullptr)
    // above; a null pointer would sign with the untweaked key, which does not match spk.
    const uint256 no_tree{};
    f.key.SignSchnorr(f.sighash, f.sig, &no_tree, uint256{});
    f.tx.vin[0].scriptWitness.stack = {f.sig};
    return f;
}

void RunVerify(benchmark::State& state, const Fixture& f)
{
    const CTransaction tx{f.tx};
    // Computed once outside the loop, so the cost of these shared hashes is not timed.
    PrecomputedTransactionData txdata;
    txdata.Init(tx, {CTxOut(kAmount, f.spk)});
    for (auto _ : state) {
        const TransactionSignatureChecker checker(&tx, 0, kAmount, txdata, MissingDataBehavior::ASSERT_FAIL);
        ScriptError_t err;
        const bool ok = VerifyScript(tx.vin[0].scriptSig, f.spk, &tx.vin[0].scriptWitness, kFlags, checker, &err);
        if (!ok) {
            state.SkipWithError("verification failed");
            break;
        }
        benchmark::DoNotOptimize(ok);
    }
}

void VerifyScriptP2WPKH(benchmark::State& state) { RunVerify(state, MakeP2WPKH()); }
void VerifyScriptP2TRKeyPath(benchmark::State& state) { RunVerify(state, MakeP2TR()); }

void ref_VerifyScriptP2WPKH(benchmark::State& state)
{
    const Fixture f = MakeP2WPKH();
    const CPubKey pk = f.key.GetPubKey();
    for (auto _ : state) {
        // The same parse-and-verify the key type does, without the script engine.
        secp256k1_pubkey pubkey;
        secp256k1_ecdsa_signature sig;
        bool ok = secp256k1_ec_pubkey_parse(secp256k1_context_static, &pubkey, pk.begin(), pk.size()) &&
                  secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, f.sig.data(), f.sig.size()) &&
                  secp256k1_ecdsa_verify(secp256k1_context_static, &sig, f.sighash.begin(), &pubkey);
        benchmark::DoNotOptimize(ok);
    }
}

void ref_VerifyScriptP2TRKeyPath(benchmark::State& state)
{
    const Fixture f = MakeP2TR();
    // Skips OP_1 and the push length: of the 34 bytes, the last 32 are the x-only output key.
    const valtype prog(f.spk.begin() + 2, f.spk.end());
    for (auto _ : state) {
        secp256k1_xonly_pubkey pubkey;
        bool ok = secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pubkey, prog.data()) &&
                  secp256k1_schnorrsig_verify(secp256k1_context_static, f.sig.data(), f.sighash.begin(), 32, &pubkey);
        benchmark::DoNotOptimize(ok);
    }
}

} // namespace

BENCHMARK(VerifyScriptP2WPKH);
BENCHMARK(ref_VerifyScriptP2WPKH);
BENCHMARK(VerifyScriptP2TRKeyPath);
BENCHMARK(ref_VerifyScriptP2TRKeyPath);
