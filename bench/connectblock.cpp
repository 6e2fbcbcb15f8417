// Block connection of one block of 4000 inputs, half P2WPKH and half P2TR
// key path, each a real signature, on a regtest chain state: ConnectBlock on
// a scratch view over the coins cache with the script checks run by the
// master alone (threads:1, as -par=1) or with 3 and 14 workers (threads:4
// and threads:15). Connecting for real consults but never fills the caches,
// so every run verifies every signature. ref_ row: the bare libsecp256k1
// verification of the same 4000 signatures on one thread.
#include <chain.h>
#include <consensus/merkle.h>
#include <crypto/common.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <pow.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include "raw_sig.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using valtype = std::vector<unsigned char>;
// 400 transactions of 10 inputs give the 4000 signatures. Each transaction takes in 500000 and
// pays out 499000, which leaves a fee of 1000 that Mine claims in the coinbase.
constexpr CAmount kAmount = 50000;
constexpr size_t kTxs = 400;
constexpr size_t kInputsPerTx = 10;

// Signed spends of coins that do not exist yet; each chain state gets them.
struct Spends {
    std::vector<std::pair<COutPoint, Coin>> coins;
    std::vector<CTransactionRef> txs;
    // Hash, key and signature of each input in block order, for the reference row to verify
    // without any script or transaction code.
    std::vector<RawSig> raw;

    // One key signs everything. Each transaction is built in two passes: first all inputs and
    // outputs, then the signatures, because the signature hashes commit to the whole transaction
    // and to the coins it spends.
    Spends()
    {
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        CKey key;
        key.MakeNewKey(true);
        const CPubKey pub = key.GetPubKey();
        const uint160 kh = Hash160(std::span{pub.begin(), pub.size()});
        const CScript p2wpkh = CScript() << OP_0 << valtype(kh.begin(), kh.end());
        const CScript code = CScript() << OP_DUP << OP_HASH160 << valtype(kh.begin(), kh.end()) << OP_EQUALVERIFY << OP_CHECKSIG;
        // The output key is tweaked without a script tree, so only the key path can spend it. The
        // signing call below has to apply the same tweak.
        const XOnlyPubKey output_key = XOnlyPubKey{pub}.CreateTapTweak(nullptr)->first;
        const CScript p2tr = CScript() << OP_1 << valtype(output_key.begin(), output_key.end());
        uint32_t serial = 0;
        for (size_t t = 0; t < kTxs; ++t) {
            CMutableTransaction mtx;
            std::vector<CTxOut> spent;
            for (size_t i = 0; i < kInputsPerTx; ++i) {
                uint256 prev;
                // The counter makes each made-up txid unique. It starts at 1, and odd values get
                // P2WPKH while even ones get P2TR, so each transaction has five of both.
                WriteLE32(prev.begin(), ++serial);
                mtx.vin.emplace_back(COutPoint(Txid::FromUint256(prev), 0));
                spent.emplace_back(kAmount, (serial % 2) ? p2wpkh : p2tr);
                // The coins are marked as not coming from a coinbase, so no maturity rule delays
                // their spending.
                coins.emplace_back(mtx.vin.back().prevout, Coin(spent.back(), 1, false));
            }
            mtx.vout.emplace_back(kAmount * kInputsPerTx - 1000, CScript() << OP_1);
            PrecomputedTransactionData txdata;
            // The inputs have no witness yet from which the needed hashes could be told, so true
            // forces all of them to be computed. The spent outputs are passed because a taproot
            // signature commits to the amounts and scripts of all inputs.
            txdata.Init(mtx, std::vector<CTxOut>(spent), true);
            for (size_t i = 0; i < kInputsPerTx; ++i) {
                RawSig r;
                r.schnorr = spent[i].scriptPubKey == p2tr;
                if (!r.schnorr) {
                    // A P2WPKH input is signed over the matching P2PKH script, not over its own
                    // scriptPubKey.
                    r.hash = SignatureHash(code, mtx, i, SIGHASH_ALL, kAmount, SigVersion::WITNESS_V0, &txdata);
                    key.Sign(r.hash, r.sig);
                    r.key.assign(pub.begin(), pub.end());
                    // The witness form ends in the hash type byte, while r.sig stays without it
                    // for the bare verification.
                    valtype with_type = r.sig;
                    with_type.push_back(SIGHASH_ALL);
                    mtx.vin[i].scriptWitness.stack = {with_type, r.key};
                } else {
                    ScriptExecutionData execdata;
                    // The taproot hash commits to whether an annex is present, so this must be
                    // settled before hashing.
                    execdata.m_annex_init = true;
                    execdata.m_annex_present = false;
                    SignatureHashSchnorr(r.hash, execdata, mtx, i, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata, MissingDataBehavior::FAIL);
                    // SignSchnorr writes into the buffer it is given, so the 64 bytes must exist
                    // beforehand.
                    r.sig.resize(64);
                    // Passing a merkle root, even an empty one, makes SignSchnorr sign with the
                    // tweaked key. With a null pointer the signature would be for the untweaked
                    // key and fail against output_key.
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

// Built on first use and then shared, so both rows verify the same signatures and signing stays
// out of the timed loops.
const Spends& TheSpends()
{
    static const Spends spends;
    return spends;
}

const CChainParams& Regtest()
{
    static const auto params{CChainParams::RegTest({})};
    return *params;
}

// A regtest chain state at height 1 holding the spent coins, with the
// block of spends stored at height 2 but not connected.
struct Setup {
    fs::path dir;
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    std::shared_ptr<CBlock> block;
    // Set by AcceptBlock and owned by the chainstate manager, so it is valid only as long as
    // chainman is.
    CBlockIndex* index{nullptr};

    explicit Setup(int workers)
    {
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        dir = fs::PathFromUtf8(mkdtemp(templ.data()));
        SetMockTime(int64_t{Regtest().GetGenesisBlock().nTime} + 100'000);
        chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = Regtest(), .datadir = dir, .check_block_index = 0,
                                       .notifications = notifications, .worker_threads_num = workers},
            node::BlockManager::Options{.chainparams = Regtest(), .blocks_dir = dir / "blocks", .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "index", .cache_bytes = 1 << 20, .in_memory = true}});
        Chainstate* cs;
        {
            LOCK(cs_main);
            cs = &chainman->InitializeChainstate(nullptr);
            cs->InitCoinsDB(1 << 20, true, false);
            cs->InitCoinsCache(64 << 20);
            cs->LoadGenesisBlock();
        }
        BlockValidationState state;
        // This connects the genesis block. Without it there would be no active tip for Mine to
        // build on.
        cs->ActivateBestChain(state);
        chainman->ProcessNewBlock(Mine(chainman->ActiveTip(), {}), true, true, nullptr);
        // The lock is taken only now because ProcessNewBlock must be called without cs_main held.
        LOCK(cs_main);
        // The shared coins are copied, since later setups need them again. They go straight into
        // the coins cache, as no block ever created them.
        for (const auto& [out, coin] : TheSpends().coins) cs->CoinsTip().AddCoin(out, Coin(coin), false);
        block = Mine(chainman->ActiveTip(), TheSpends().txs);
        if (!chainman->AcceptBlock(block, state, &index, true, nullptr, nullptr, true)) std::abort();
    }
    // The manager goes first, while the notifications and the directory it uses still exist. The
    // error code overload keeps a failed removal from throwing out of the destructor.
    ~Setup()
    {
        chainman.reset();
        SetMockTime(0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The order of the last steps matters: the commitment changes the coinbase, the merkle root
    // covers the coinbase, and the proof of work covers the root. For the block of spends the
    // coinbase claims the subsidy plus 400 * 1000 in fees.
    std::shared_ptr<CBlock> Mine(const CBlockIndex* prev, const std::vector<CTransactionRef>& txs)
    {
        auto b = std::make_shared<CBlock>();
        b->nVersion = 4;
        b->hashPrevBlock = prev->GetBlockHash();
        b->nTime = prev->nTime + 1;
        CMutableTransaction cb;
        cb.vin.resize(1);
        // The height alone can be a single byte at these low heights, and a coinbase script must
        // have at least two, hence the second push.
        cb.vin[0].scriptSig = CScript().PushInt64(prev->nHeight + 1).PushInt64(7);
        cb.vout.emplace_back(GetBlockSubsidy(prev->nHeight + 1, Regtest().GetConsensus()) + 1000 * CAmount(txs.size()), CScript() << OP_1);
        b->vtx.push_back(std::make_shared<const CTransaction>(std::move(cb)));
        b->vtx.insert(b->vtx.end(), txs.begin(), txs.end());
        chainman->GenerateCoinbaseCommitment(*b, prev);
        b->nBits = GetNextWorkRequired(prev, *b, Regtest().GetConsensus());
        b->hashMerkleRoot = BlockMerkleRoot(*b);
        while (!CheckProofOfWork(b->GetHash(), b->nBits, Regtest().GetConsensus())) ++b->nNonce;
        return b;
    }
};

void ConnectBlockSignatures(benchmark::State& state)
{
    // The calling thread checks scripts too, so the manager gets one worker fewer than the row's
    // thread count, and none for threads:1.
    const int threads = static_cast<int>(state.range(0));
    Setup setup{threads - 1};
    LOCK(cs_main);
    Chainstate& cs = setup.chainman->ActiveChainstate();
    for (auto _ : state) {
        // Spends are recorded in this view, which is dropped unflushed. The coins below it stay
        // unspent, so the next pass can connect the same block.
        CCoinsViewCache view{&cs.CoinsTip()};
        BlockValidationState bstate;
        if (!cs.ConnectBlock(*setup.block, bstate, setup.index, view, false)) {
            state.SkipWithError(bstate.ToString().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * TheSpends().raw.size());
}
// Wall time is used because the CPU time of the calling thread leaves out the work of the others.
BENCHMARK(ConnectBlockSignatures)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void ref_ConnectBlockSignatures(benchmark::State& state)
{
    const Spends& spends = TheSpends();
    for (auto _ : state) {
        bool ok{true};
        // VerifyRaw stands before ok so that it runs for each signature, even after one has
        // failed.
        for (const RawSig& r : spends.raw) ok = VerifyRaw(r) && ok;
        if (!ok) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * spends.raw.size());
}
BENCHMARK(ref_ConnectBlockSignatures)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
