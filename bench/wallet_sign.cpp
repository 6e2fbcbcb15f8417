// Signing a 100-input P2WPKH transaction through the wallet, each input to
// its own receiving address: SignTransaction on a plain and on an encrypted,
// unlocked wallet, FillPSBT with the RPC's defaults, and the key derivation
// those spend alone; against ref_ signing the same 100 signature hashes with
// bare libsecp256k1 and the keys already derived.
#include <key.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/solver.h>
#include <support/allocators/secure.h>
#include <wallet/wallet.h>

#include <lib/tempdir.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <memory>
#include <vector>

#include "bench_skip.h"
#include "wallet_bench.h"

namespace {

using namespace wallet;

// Times signing on fixtures that are built once and shared. SignEnv makes a wallet, its confirmed
// coins and one unsigned transaction; Env hands out the plain or the encrypted instance; Raw
// reduces the plain one to bare hashes and keys for the ref_ row. A pass never sees signatures
// from an earlier one, because it copies the unsigned data or only reads its input. A failed
// set-up leaves ok false, which the rows test first.
constexpr int INPUTS{100};

// The wallet is destroyed before the directory holding its file, as members go in reverse order;
// spkm belongs to the wallet and must not be used after w is gone.
struct SignEnv {
    testlib::TempDir dir;
    std::shared_ptr<CWallet> w;
    DescriptorScriptPubKeyMan* spkm{nullptr};
    std::vector<CScript> scripts;
    CMutableTransaction unsigned_tx;
    bool ok{false};

    explicit SignEnv(bool encrypted)
    {
        w = benchutil::SetUpBenchWallet(dir.path(), benchutil::WalletMasterKey(), INPUTS);
        if (!w) return;
        // Signing needs the private keys, hence the unlock. Encrypting comes before the lookup
        // below, which must find the manager that is active afterwards.
        if (encrypted) {
            const SecureString pass{"bench passphrase"};
            if (!w->EncryptWallet(pass) || !w->Unlock(pass)) return;
        }
        LOCK(w->m_wallet_mutex);
        spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(w->FindActiveScriptPubKeyMan(OutputType::BECH32, false));
        if (!spkm) return;
        const WalletDescriptor desc{WITH_LOCK(spkm->m_desc_mutex, return spkm->GetWalletDescriptor())};
        uint256 block;
        block.data()[0] = 0x5e;
        for (int i = 0; i < INPUTS; ++i) {
            std::vector<CScript> out;
            FlatSigningProvider keys;
            // Expansion uses cached public data and no private key. A P2WPKH descriptor gives one
            // script per index; any other count stops the set-up before out[0] is read.
            if (!desc.descriptor->ExpandFromCache(i, desc.cache, out, keys) || out.size() != 1) return;
            scripts.push_back(out[0]);
            const CTransactionRef prev{benchutil::MadeUpPayment(i, 0x53, 100000 + 11 * i, out[0])};
            if (!w->AddToWallet(prev, TxStateConfirmed{block, 1, i})) return;
            unsigned_tx.vin.emplace_back(COutPoint{prev->GetHash(), 0});
        }
        unsigned_tx.vout.emplace_back(INPUTS * 100000, scripts[0]);
        // A trial signature on a copy decides ok, and unsigned_tx stays without witnesses for the
        // rows to copy.
        CMutableTransaction signed_tx{unsigned_tx};
        ok = w->SignTransaction(signed_tx);
    }
};

SignEnv& Env(bool encrypted)
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    if (encrypted) {
        // Built when this branch is first reached, so the encrypted wallet costs nothing unless
        // its row runs.
        static SignEnv enc{true};
        return enc;
    }
    static SignEnv plain{false};
    return plain;
}

void SignRow(benchmark::State& state, bool encrypted)
{
    SignEnv& env{Env(encrypted)};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        // The copy is timed too, but it is needed: signing fills in the witnesses, and a reused
        // transaction would enter the next pass already signed.
        CMutableTransaction tx{env.unsigned_tx};
        bool complete;
        {
            LOCK(env.w->m_wallet_mutex);
            complete = env.w->SignTransaction(tx);
        }
        if (!complete) {
            state.SkipWithError("incomplete");
            break;
        }
        benchmark::DoNotOptimize(tx.vin.back().scriptWitness.stack.data());
    }
}

void WALLET_SIGN_100_P2WPKH(benchmark::State& state) { SignRow(state, false); }
void WALLET_SIGN_100_P2WPKH_ENCRYPTED(benchmark::State& state) { SignRow(state, true); }

// What signing spends on the private keys of the spent scripts alone, the
// keys and derived paths shared over the call as signing shares them.
void WALLET_SIGN_100_P2WPKH_KEY_DERIVATION(benchmark::State& state)
{
    SignEnv& env{Env(false)};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        // Made anew in each pass; declared outside the loop, it would carry derived keys over and
        // later passes would skip the work being measured.
        DescriptorScriptPubKeyMan::SigningKeys shared;
        for (const CScript& script : env.scripts) {
            auto keys{env.spkm->GetScriptSigningProvider(script, /*include_private=*/true, &shared)};
            benchmark::DoNotOptimize(keys->keys.size());
        }
    }
}

void WALLET_FILL_PSBT_100_P2WPKH(benchmark::State& state)
{
    SignEnv& env{Env(false)};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    // Made from the bare transaction, this has no data on the outputs it spends; FillPSBT has to
    // find them in the wallet.
    const PartiallySignedTransaction unsigned_psbt{env.unsigned_tx};
    for (auto _ : state) {
        PartiallySignedTransaction psbt{unsigned_psbt};
        bool complete{false};
        const auto error{env.w->FillPSBT(psbt, complete, std::nullopt, /*sign=*/true, /*bip32derivs=*/true,
                                         /*n_signed=*/nullptr, /*finalize=*/true)};
        if (error || !complete) {
            state.SkipWithError("incomplete");
            break;
        }
        benchmark::DoNotOptimize(psbt.inputs.back().final_scriptwitness.stack.data());
    }
}

// hashes[i] is signed with keys[i]; after a failure part way ok stays false.
struct RawSign {
    std::vector<uint256> hashes;
    std::vector<CKey> keys;
    bool ok{false};
};

const RawSign& Raw()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static const RawSign raw{[] {
        RawSign r;
        SignEnv& env{Env(false)};
        if (!env.ok) return r;
        std::vector<CTxOut> spent;
        LOCK(env.w->m_wallet_mutex);
        for (const CTxIn& in : env.unsigned_tx.vin) spent.push_back(env.w->GetWalletTx(in.prevout.hash)->tx->vout[0]);
        PrecomputedTransactionData txdata;
        // The spent outputs must stand in input order. The last argument forces the shared hashes
        // to be computed although no input has a witness yet. A copy is passed because spent is
        // read again below.
        txdata.Init(env.unsigned_tx, std::vector<CTxOut>(spent), true);
        for (size_t i = 0; i < spent.size(); ++i) {
            auto provider{env.spkm->GetScriptSigningProvider(spent[i].scriptPubKey, /*include_private=*/true)};
            std::vector<std::vector<unsigned char>> solutions;
            if (!provider || ClassifyScript(spent[i].scriptPubKey, solutions) != TxoutType::WITNESS_V0_KEYHASH) return r;
            const CKeyID id{uint160{solutions[0]}};
            CKey key;
            if (!provider->GetKey(id, key)) return r;
            r.keys.push_back(key);
            // BIP143 takes the P2PKH script of the same key hash as the script code of a P2WPKH
            // input, and also commits to the amount spent.
            const CScript code{GetScriptForDestination(PKHash{id})};
            r.hashes.push_back(SignatureHash(code, env.unsigned_tx, static_cast<unsigned int>(i), SIGHASH_ALL,
                                             spent[i].nValue, SigVersion::WITNESS_V0, &txdata));
        }
        r.ok = true;
        return r;
    }()};
    return raw;
}

void ref_WALLET_SIGN_100_P2WPKH(benchmark::State& state)
{
    const RawSign& raw{Raw()};
    if (!raw.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        for (size_t i = 0; i < raw.hashes.size(); ++i) {
            secp256k1_ecdsa_signature sig;
            unsigned char der[72];
            // Serializing reads der_len as the room available and overwrites it with the length
            // used, so it is reset for each signature. 72 bytes are enough: 6 of DER framing plus
            // two numbers of up to 33.
            size_t der_len{sizeof(der)};
            // Signing needs a context made for it, while serializing works with the static one.
            // The signature is not verified here.
            if (!secp256k1_ecdsa_sign(secp256k1_context_sign, &sig, raw.hashes[i].begin(),
                                      raw.keys[i].begin(), secp256k1_nonce_function_rfc6979, nullptr) ||
                !secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der, &der_len, &sig)) {
                state.SkipWithError("sign failed");
                return;
            }
            benchmark::DoNotOptimize(der);
        }
    }
}

} // namespace

BENCHMARK(WALLET_SIGN_100_P2WPKH)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_SIGN_100_P2WPKH_ENCRYPTED)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_SIGN_100_P2WPKH_KEY_DERIVATION)->Unit(benchmark::kMillisecond);
BENCHMARK(WALLET_FILL_PSBT_100_P2WPKH)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_WALLET_SIGN_100_P2WPKH)->Unit(benchmark::kMillisecond);
