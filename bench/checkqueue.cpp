// The script check queue over one block's worth of signature checks: 4000
// inputs, half P2WPKH and half P2TR key path, each a real signature, queued
// through CheckInputScripts and run by the master alone (1 thread) or with
// 3 and 14 workers (4 and 15 threads). Nothing is cached, so every run
// verifies every signature. ref_ row: the bare libsecp256k1 verification of
// the same 4000 signatures (parse key and signature, verify) on one thread.
// Compare threads:1 with the ref_ row for the overhead; threads:4 and
// threads:15 with threads:1 for the speed-up (needs that many free cores,
// so run those rows unpinned).
#include <checkqueue.h>
#include <coins.h>
#include <crypto/common.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <validation.h>

#include "raw_sig.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using valtype = std::vector<unsigned char>;
constexpr CAmount kAmount = 50000;
constexpr size_t kTxs = 400;
constexpr size_t kInputsPerTx = 10;
constexpr script_verify_flags kFlags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
                                       SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_WITNESS |
                                       SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_TAPROOT;

// What the reference verifies: the digest, the key and the signature.
struct Block {
    CCoinsView base;
    CCoinsViewCache coins{&base};
    std::vector<CTransactionRef> txs;
    std::vector<RawSig> raw;

    Block()
    {
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        CKey key;
        key.MakeNewKey(true);
        const CPubKey pub = key.GetPubKey();
        const uint160 kh = Hash160(std::span{pub.begin(), pub.size()});
        const CScript p2wpkh = CScript() << OP_0 << valtype(kh.begin(), kh.end());
        const CScript code = CScript() << OP_DUP << OP_HASH160 << valtype(kh.begin(), kh.end()) << OP_EQUALVERIFY
                                       << OP_CHECKSIG;
        const XOnlyPubKey output_key = XOnlyPubKey{pub}.CreateTapTweak(nullptr)->first;
        const CScript p2tr = CScript() << OP_1 << valtype(output_key.begin(), output_key.end());
        uint32_t serial = 0;
        for (size_t t = 0; t < kTxs; ++t) {
            CMutableTransaction mtx;
            std::vector<CTxOut> spent;
            for (size_t i = 0; i < kInputsPerTx; ++i) {
                uint256 prev;
                WriteLE32(prev.begin(), ++serial);
                mtx.vin.emplace_back(COutPoint(Txid::FromUint256(prev), 0));
                spent.emplace_back(kAmount, (serial % 2) ? p2wpkh : p2tr);
                coins.AddCoin(mtx.vin.back().prevout, Coin(spent.back(), 1, false), false);
            }
            mtx.vout.emplace_back(kAmount * kInputsPerTx - 1000, CScript() << OP_1);
            PrecomputedTransactionData txdata;
            txdata.Init(mtx, std::vector<CTxOut>(spent), true);
            for (size_t i = 0; i < kInputsPerTx; ++i) {
                RawSig r;
                r.schnorr = spent[i].scriptPubKey == p2tr;
                if (!r.schnorr) {
                    r.hash = SignatureHash(code, mtx, i, SIGHASH_ALL, kAmount, SigVersion::WITNESS_V0, &txdata);
                    key.Sign(r.hash, r.sig);
                    r.key.assign(pub.begin(), pub.end());
                    valtype with_type = r.sig;
                    with_type.push_back(SIGHASH_ALL);
                    mtx.vin[i].scriptWitness.stack = {with_type, r.key};
                } else {
                    ScriptExecutionData execdata;
                    execdata.m_annex_init = true;
                    execdata.m_annex_present = false;
                    SignatureHashSchnorr(r.hash, execdata, mtx, i, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata,
                                         MissingDataBehavior::FAIL);
                    r.sig.resize(64);
                    const uint256 no_tree{};
                    key.SignSchnorr(r.hash, r.sig, &no_tree, uint256{});
                    r.key.assign(output_key.begin(), output_key.end());
                    mtx.vin[i].scriptWitness.stack = {r.sig};
                }
                raw.push_back(std::move(r));
            }
            txs.push_back(std::make_shared<const CTransaction>(std::move(mtx)));
        }
    }
};

const Block& TheBlock()
{
    static const Block block;
    return block;
}

void CheckQueueSignatures(benchmark::State& state)
{
    const Block& block = TheBlock();
    const int threads = static_cast<int>(state.range(0));
    CCheckQueue<CScriptCheck> queue{SCRIPT_CHECK_BATCH_SIZE, threads - 1};
    ValidationCache cache{1 << 20, 1 << 20};
    // Filled once, as block connection does before it queues the checks.
    std::vector<PrecomputedTransactionData> txdata(block.txs.size());
    for (auto _ : state) {
        CheckQueueScope scope{queue};
        for (size_t t = 0; t < block.txs.size(); ++t) {
            std::vector<CScriptCheck> checks;
            TxValidationState tx_state;
            CheckInputScripts(*block.txs[t], tx_state, block.coins, kFlags, /*cacheSigStore=*/false,
                              /*cacheFullScriptStore=*/false, txdata[t], cache, &checks);
            scope.Add(std::move(checks));
        }
        if (scope.Complete().has_value()) {
            state.SkipWithError("a check failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * block.raw.size());
}
BENCHMARK(CheckQueueSignatures)->ArgName("threads")->Arg(1)->Arg(4)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void ref_CheckQueueSignatures(benchmark::State& state)
{
    const Block& block = TheBlock();
    for (auto _ : state) {
        bool ok{true};
        for (const RawSig& r : block.raw) ok = VerifyRaw(r) && ok;
        if (!ok) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * block.raw.size());
}
BENCHMARK(ref_CheckQueueSignatures)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
