// Transaction signing end to end: SignTransaction of a 2-input P2WPKH and a
// 2-input P2TR (key path) spend, which classify, hash, sign, verify each
// signature and run the interpreter over the result. The ref_ rows sign the
// same two digests with bare libsecp256k1 calls (ECDSA with DER output;
// BIP340 with the taproot tweak of the key), so the ratio shows the cost of
// everything around the curve arithmetic.
#include <addresstype.h>
#include <coins.h>
#include <key.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/signingprovider.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <map>
#include <vector>

namespace {

// Times the signing of a two-input transaction, P2WPKH or P2TR, through SignTransaction and
// through bare libsecp256k1 calls. A SignFixture prepares the key, provider, coins, unsigned
// transaction and digests; P2wpkh() and P2tr() each keep one that the rows only read. Sign works
// on a copy of the transaction, while the ref_ rows sign the stored digests with the same key. The
// constructor also creates the signing context if there is none, so a ref_ row has to fetch its
// fixture before it uses secp256k1_context_sign.
struct SignFixture {
    CKey key;
    FlatSigningProvider provider;
    CScript spk;
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;
    // One digest per input, in input order.
    std::vector<uint256> digests;
    // Set only for taproot, and read only by the P2TR reference row.
    uint256 tweak;

    explicit SignFixture(bool taproot)
    {
        // Either fixture may be built first, and the second must not create the context again.
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        std::vector<unsigned char> secret(32, 0x37);
        // The true asks for a compressed public key, which P2WPKH needs.
        key.Set(secret, true);
        const CPubKey pub = key.GetPubKey();
        provider.keys[pub.GetID()] = key;
        provider.pubkeys[pub.GetID()] = pub;
        const XOnlyPubKey internal{pub};
        if (taproot) {
            TaprootBuilder builder;
            // No leaf was added, so the output key commits to no script tree and only the key path
            // can spend it.
            builder.Finalize(internal);
            // Lets the signer get from the output key in the script back to the internal key and
            // its tweak.
            provider.taproot_trees[builder.GetOutput()] = builder;
            spk = GetScriptForDestination(builder.GetOutput());
            // The null merkle root matches the builder without leaves, so this tweak leads to the
            // same output key.
            tweak = internal.ComputeTapTweakHash(nullptr);
        } else {
            spk = GetScriptForDestination(WitnessV0KeyHash(pub));
        }
        std::vector<CTxOut> spent;
        for (uint32_t i = 0; i < 2; ++i) {
            // Makes two distinct outpoints: txid bytes all 1 with index 0, then txid bytes all 2
            // with index 1.
            const COutPoint op{Txid::FromUint256(uint256{std::vector<unsigned char>(32, (unsigned char)(i + 1))}), i};
            tx.vin.emplace_back(op);
            coins.emplace(op, Coin(CTxOut(50000, spk), 1, false));
            spent.emplace_back(50000, spk);
        }
        // Spends 90000 of the 100000 coming in. The output must be in place before the digests
        // below, which commit to it.
        tx.vout.emplace_back(90000, CScript() << OP_1);

        // The digests SignTransaction signs, for the reference rows.
        PrecomputedTransactionData txdata;
        // The true forces the precomputation. The inputs have no witness yet, and Init would
        // otherwise take that as a sign that no segwit or taproot hashes are needed.
        txdata.Init(tx, std::move(spent), true);
        // The script code hashed for a P2WPKH input is the P2PKH script of the same key, not the
        // output script itself.
        const CScript code = GetScriptForDestination(PKHash(pub));
        for (unsigned int i = 0; i < 2; ++i) {
            if (taproot) {
                ScriptExecutionData execdata;
                // SignatureHashSchnorr requires the annex state to be settled, even when there is
                // no annex.
                execdata.m_annex_init = true;
                execdata.m_annex_present = false;
                uint256 h;
                SignatureHashSchnorr(h, execdata, tx, i, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata,
                                     MissingDataBehavior::FAIL);
                digests.push_back(h);
            } else {
                // Sign passes SIGHASH_DEFAULT, which ECDSA signing treats as SIGHASH_ALL, so the
                // digests agree.
                digests.push_back(SignatureHash(code, tx, i, SIGHASH_ALL, 50000, SigVersion::WITNESS_V0, &txdata));
            }
        }
    }
};

const SignFixture& P2wpkh()
{
    // Built on first use, which is before the timed loop of the row that asks for it.
    static const SignFixture f{false};
    return f;
}
const SignFixture& P2tr()
{
    static const SignFixture f{true};
    return f;
}

void Sign(benchmark::State& state, const SignFixture& f)
{
    for (auto _ : state) {
        // Signing fills in the witnesses, so each round starts from an unsigned copy. The copy is
        // part of the measured time.
        CMutableTransaction tx = f.tx;
        std::map<int, bilingual_str> errors;
        const bool ok = SignTransaction(tx, &f.provider, f.coins, SIGHASH_DEFAULT, errors);
        benchmark::DoNotOptimize(tx);
        if (!ok) {
            state.SkipWithError("signing failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void SIGN_TX_P2WPKH_2IN(benchmark::State& state) { Sign(state, P2wpkh()); }
void SIGN_TX_P2TR_2IN(benchmark::State& state) { Sign(state, P2tr()); }

void ref_SIGN_TX_P2WPKH_2IN(benchmark::State& state)
{
    const SignFixture& f = P2wpkh();
    for (auto _ : state) {
        bool signed_all{true};
        for (const uint256& digest : f.digests) {
            secp256k1_ecdsa_signature sig;
            unsigned char der[72];
            // Goes in as the buffer's capacity and comes back as the length written, so it is
            // reset for each digest. 72 bytes hold the longest DER signature: 2 + 2 × (2 + 33).
            size_t der_len = sizeof(der);
            bool ok = secp256k1_ecdsa_sign(secp256k1_context_sign, &sig, digest.begin(), f.key.begin(),
                                           secp256k1_nonce_function_rfc6979, nullptr);
            ok = ok && secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der, &der_len, &sig);
            benchmark::DoNotOptimize(der);
            signed_all = signed_all && ok;
        }
        if (!signed_all) {
            state.SkipWithError("signing failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void ref_SIGN_TX_P2TR_2IN(benchmark::State& state)
{
    const SignFixture& f = P2tr();
    for (auto _ : state) {
        bool signed_all{true};
        for (const uint256& digest : f.digests) {
            // The tweak below changes the keypair in place, so reusing one would apply the tweak
            // twice.
            secp256k1_keypair keypair;
            std::array<unsigned char, 64> sig;
            const std::array<unsigned char, 32> aux{};
            bool ok = secp256k1_keypair_create(secp256k1_context_sign, &keypair, f.key.begin());
            ok = ok && secp256k1_keypair_xonly_tweak_add(secp256k1_context_static, &keypair, f.tweak.begin());
            ok = ok && secp256k1_schnorrsig_sign32(secp256k1_context_sign, sig.data(), digest.begin(), &keypair,
                                                   aux.data());
            benchmark::DoNotOptimize(sig);
            signed_all = signed_all && ok;
        }
        if (!signed_all) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("signing failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

} // namespace

BENCHMARK(SIGN_TX_P2WPKH_2IN);
BENCHMARK(ref_SIGN_TX_P2WPKH_2IN);
BENCHMARK(SIGN_TX_P2TR_2IN);
BENCHMARK(ref_SIGN_TX_P2TR_2IN);
