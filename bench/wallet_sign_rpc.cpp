// signrawtransactionwithwallet and walletprocesspsbt ("finalize" false) of
// a 100-input P2WPKH transaction spending the wallet's first receive
// script, through the wallet's command table; the ref_ row signs and
// verifies the same 100 signature hashes directly with a key.
#include <chainparams.h>
#include <common/args.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <key.h>
#include <node/context.h>
#include <psbt.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/interpreter.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/task_runner.h>
#include <validationinterface.h>
#include <wallet/context.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <lib/tempdir.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_skip.h"
#include "wallet_bench.h"
#include "wallet_rpc_env.h"

namespace {

using namespace wallet;

// Measures two wallet RPC calls on requests prepared once as text. Env first writes a wallet to
// disk and builds the unsigned transaction and both parameter strings, then loads that wallet
// through the RPC, and the rows replay the same strings against it. The coins are made up and
// never added to the wallet, so each request carries the scripts and amounts being spent.
constexpr int KEYPOOL{10};

struct Env : benchutil::WalletRpcEnv {
    bool ok{false};

    // Write must come first and lets go of its wallet on return, because Load opens the same
    // wallet again by name.
    Env() : WalletRpcEnv(KEYPOOL) { ok = Write() && Load(); }

    // A wallet of the default descriptors; 100 made-up P2WPKH coins of its
    // first receive script, given as prevtxs.
    bool Write()
    {
        auto w{benchutil::SetUpBenchWallet(wallet_dir / "w", benchutil::WalletMasterKey(), KEYPOOL)};
        if (!w) return false;
        spk = benchutil::FirstReceiveScript(*w);
        std::string prevtxs{"["};
        for (uint32_t i = 0; i < 100; ++i) {
            uint256 h;
            // The counter fills the first four bytes, so each coin has its own id. GetHex prints
            // the bytes in reverse: on a little-endian host i = 1 reads as zeros ending in 01.
            std::memcpy(h.data(), &i, sizeof(i));
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(h), 0});
            // These 100000 satoshis and the 0.001 in the request text must stay equal, because the
            // signature commits to the amount.
            spent.emplace_back(100000, spk);
            prevtxs += std::string(i ? "," : "") + "{\"txid\":\"" + h.GetHex() + "\",\"vout\":0,\"scriptPubKey\":\"" +
                       HexStr(spk) + "\",\"amount\":0.001}";
        }
        prevtxs += "]";
        // The inputs hold 100 * 100000, so 100000 satoshis are left as the fee.
        mtx.vout.emplace_back(100 * 99000, spk);
        raw_params = "[\"" + EncodeHexTx(CTransaction(mtx)) + "\"," + prevtxs + "]";
        PartiallySignedTransaction psbt{mtx};
        // Without witness_utxo the wallet would have no script or amount to sign these coins with.
        for (size_t i = 0; i < psbt.inputs.size(); ++i) psbt.inputs[i].witness_utxo = spent[i];
        DataStream ss;
        psbt.Serialize(ss);
        psbt_params = "[\"" + EncodeBase64(MakeUCharSpan(ss)) + "\",true,\"ALL\",true,false]";
        return !spk.empty();
    }
    bool Load()
    {
        try {
            // An RPC error arrives as a thrown UniValue; here it only makes ok false.
            Call("loadwallet", "[\"w\"]");
        } catch (const UniValue&) {
            return false;
        }
        return true;
    }
    CScript spk;
    CMutableTransaction mtx;
    std::vector<CTxOut> spent;
    std::string raw_params;
    std::string psbt_params;

};

Env& TheEnv()
{
    // Other rows select other chains: use the one this was built on.
    SelectParams(ChainType::REGTEST);
    static Env env;
    return env;
}

void WALLET_SIGNRAWTX_100(benchmark::State& state)
{
    Env& env{TheEnv()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        const UniValue v{env.Call("signrawtransactionwithwallet", env.raw_params)};
        if (!v["complete"].get_bool()) std::abort();
        benchmark::DoNotOptimize(v);
    }
}

void WALLET_PROCESSPSBT_100(benchmark::State& state)
{
    Env& env{TheEnv()};
    if (!env.ok) return benchutil::SkipRow(state, "set-up failed");
    for (auto _ : state) {
        const UniValue v{env.Call("walletprocesspsbt", env.psbt_params)};
        // With finalize off the inputs get partial signatures but no final witness, so complete is
        // expected to be false even when signing worked.
        if (v["complete"].get_bool()) std::abort();
        benchmark::DoNotOptimize(v);
    }
}

void ref_WALLET_SIGNRAWTX_100(benchmark::State& state)
{
    Env& env{TheEnv()};
    std::vector<unsigned char> secret(32, 5);
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    PrecomputedTransactionData txdata;
    txdata.Init(env.mtx, std::vector<CTxOut>(env.spent), true);
    // The key is a fixed one and not derived from the wallet, so the script code comes from its
    // own public key. The hashes are made before the loop, which leaves signing and verifying as
    // the timed work.
    const CScript code{GetScriptForDestination(PKHash(key.GetPubKey()))};
    std::vector<uint256> hashes;
    for (unsigned int i = 0; i < 100; ++i) {
        hashes.push_back(SignatureHash(code, env.mtx, i, SIGHASH_ALL, 100000, SigVersion::WITNESS_V0, &txdata));
    }
    const CPubKey pub{key.GetPubKey()};
    for (auto _ : state) {
        for (const uint256& h : hashes) {
            std::vector<unsigned char> sig;
            if (!key.Sign(h, sig) || !pub.Verify(h, sig)) std::abort();
            benchmark::DoNotOptimize(sig);
        }
    }
}

} // namespace

BENCHMARK(WALLET_SIGNRAWTX_100);
BENCHMARK(ref_WALLET_SIGNRAWTX_100);
BENCHMARK(WALLET_PROCESSPSBT_100);
// The same function under a second name, so that the PSBT row has a ref_ partner too.
BENCHMARK(ref_WALLET_SIGNRAWTX_100)->Name("ref_WALLET_PROCESSPSBT_100");
