// Raw-transaction and descriptor RPC.
// GETRAWTRANSACTION_V2 looks up the last transaction of a stored block of
// 2000 transactions (with its undo data) at verbosity 2 through the command
// table; its ref_ row reads and decodes that block and its undo data.
// DERIVEADDRESSES_1000 derives 1000 positions of wpkh(xpub/0/*); its ref_
// row is the bare public derivation of the same 1000 keys. SIGNRAWTX_100
// signs a 100-input P2WPKH transaction with signrawtransactionwithkey; its
// ref_ row signs and verifies the same 100 signature hashes directly.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <key_io.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <pubkey.h>
#include <rpc/output_script.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <streams.h>
#include <txmempool.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct QuietNotifications : kernel::Notifications {
};

// The signing context for one row, unless another row left one behind.
struct SigningContext {
    const bool own{secp256k1_context_sign == nullptr};
    SigningContext()
    {
        if (own) InitSigningContext();
    }
    ~SigningContext()
    {
        if (own) ReleaseSigningContext();
    }
};

// A regtest node with one stored block (with undo data) on genesis; the
// block is never connected, so its spends need not be valid.
struct Env {
    SigningContext signing;
    fs::path dir;
    QuietNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    node::NodeContext node;
    CRPCTable table;
    CBlock block;
    CBlockIndex* index{nullptr};

    Env()
    {
        SelectParams(ChainType::REGTEST);
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        if (!mkdtemp(templ.data())) std::abort();
        dir = fs::PathFromUtf8(templ);
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = *params, .datadir = dir, .notifications = notifications},
            node::BlockManager::Options{.chainparams = *params,
                                        .blocks_dir = dir / "blocks",
                                        .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "bt", .cache_bytes = 1 << 20, .in_memory = true}});
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        {
            LOCK(cs_main);
            Chainstate& cs = node.chainman->InitializeChainstate(node.mempool.get());
            cs.InitCoinsDB(1 << 20, true, false);
            cs.InitCoinsCache(1 << 20);
            if (!cs.LoadGenesisBlock()) std::abort();
        }
        BlockValidationState state;
        if (!node.chainman->ActiveChainstate().ActivateBestChain(state)) std::abort();
        RegisterRawTransactionRPCCommands(table);
        RegisterOutputScriptRPCCommands(table);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    ~Env()
    {
        node.chainman.reset();
        node.mempool.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void StoreBlock()
    {
        const CBlockIndex* genesis{WITH_LOCK(cs_main, return node.chainman->ActiveTip())};
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].scriptSig = CScript() << OP_1 << OP_0;
        cb.vout.emplace_back(50 * COIN, CScript() << OP_1);
        block.vtx.push_back(std::make_shared<const CTransaction>(cb));
        CBlockUndo undo;
        for (uint32_t t = 0; t < 2000; ++t) {
            CMutableTransaction tx;
            CTxUndo txundo;
            for (uint32_t i = 0; i < 2; ++i) {
                uint256 h;
                std::memcpy(h.data(), &t, sizeof(t));
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(h), i});
                tx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 2)};
                txundo.vprevout.emplace_back(CTxOut(3000, CScript() << OP_0 << std::vector<unsigned char>(20, 9)), 1, false);
            }
            for (uint32_t o = 0; o < 2; ++o) tx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, o));
            block.vtx.push_back(std::make_shared<const CTransaction>(tx));
            undo.vtxundo.push_back(std::move(txundo));
        }
        block.nVersion = 4;
        block.hashPrevBlock = genesis->GetBlockHash();
        block.nTime = genesis->nTime + 1;
        block.nBits = GetNextWorkRequired(genesis, block, node.chainman->GetConsensus());
        block.hashMerkleRoot = BlockMerkleRoot(block);
        while (!CheckProofOfWork(block.GetHash(), block.nBits, node.chainman->GetConsensus())) ++block.nNonce;
        const CBlockHeader header{block};
        BlockValidationState state;
        if (!node.chainman->ProcessNewBlockHeaders({&header, 1}, true, state)) std::abort();
        const FlatFilePos pos = node.chainman->m_blockman.WriteBlock(block, 1);
        if (pos.IsNull()) std::abort();
        LOCK(cs_main);
        index = node.chainman->m_blockman.LookupBlockIndex(block.GetHash());
        index->nFile = pos.nFile;
        index->nDataPos = pos.nPos;
        index->nStatus |= BLOCK_HAVE_DATA;
        if (!node.chainman->m_blockman.WriteBlockUndo(undo, state, *index)) std::abort();
    }

    UniValue Call(const std::string& method, const std::string& params) const
    {
        JSONRPCRequest req;
        req.method = method;
        req.params.read(params);
        req.context = const_cast<node::NodeContext*>(&node);
        try {
            return table.execute(req);
        } catch (const UniValue& e) {
            fprintf(stderr, "%s\n", e.write().c_str());
            std::abort();
        }
    }
};

void GETRAWTRANSACTION_V2(benchmark::State& state)
{
    Env env;
    env.StoreBlock();
    const std::string params = "[\"" + env.block.vtx.back()->GetHash().GetHex() + "\",2,\"" + env.block.GetHash().GetHex() + "\"]";
    for (auto _ : state) {
        UniValue v{env.Call("getrawtransaction", params)};
        if (v.find_value("fee").is_null()) std::abort();
        benchmark::DoNotOptimize(v);
    }
}

void ref_GETRAWTRANSACTION_V2(benchmark::State& state)
{
    Env env;
    env.StoreBlock();
    for (auto _ : state) {
        CBlock block;
        CBlockUndo undo;
        if (!env.node.chainman->m_blockman.ReadBlock(block, *env.index)) std::abort();
        if (!env.node.chainman->m_blockman.ReadBlockUndo(undo, *env.index)) std::abort();
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(undo);
    }
}

CExtKey Master()
{
    CExtKey master;
    std::vector<std::byte> seed(32, std::byte{7});
    master.SetSeed(seed);
    return master;
}

void DERIVEADDRESSES_1000(benchmark::State& state)
{
    Env env;
    const std::string desc = "wpkh(" + EncodeExtPubKey(Master().Neuter()) + "/0/*)";
    const std::string params = "[\"" + desc + "#" + GetDescriptorChecksum(desc) + "\",[0,999]]";
    for (auto _ : state) {
        UniValue v{env.Call("deriveaddresses", params)};
        if (v.size() != 1000) std::abort();
        benchmark::DoNotOptimize(v);
    }
}

void ref_DERIVEADDRESSES_1000(benchmark::State& state)
{
    SigningContext signing;
    CExtPubKey branch;
    if (!Master().Neuter().Derive(branch, 0)) std::abort();
    for (auto _ : state) {
        for (unsigned int i = 0; i < 1000; ++i) {
            CExtPubKey child;
            if (!branch.Derive(child, i)) std::abort();
            benchmark::DoNotOptimize(child);
        }
    }
}

// 100 inputs spending P2WPKH outputs of one key, one output.
struct SignSetup {
    CKey key;
    CScript spk;
    CMutableTransaction mtx;
    std::string params;
    std::vector<CTxOut> spent;

    SignSetup()
    {
        std::vector<unsigned char> secret(32, 5);
        key.Set(secret.begin(), secret.end(), true);
        spk = GetScriptForDestination(WitnessV0KeyHash(key.GetPubKey()));
        std::string prevtxs = "[";
        for (uint32_t i = 0; i < 100; ++i) {
            uint256 h;
            std::memcpy(h.data(), &i, sizeof(i));
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(h), 0});
            spent.emplace_back(100000, spk);
            prevtxs += std::string(i ? "," : "") + "{\"txid\":\"" + h.GetHex() + "\",\"vout\":0,\"scriptPubKey\":\"" +
                       HexStr(spk) + "\",\"amount\":0.001}";
        }
        prevtxs += "]";
        mtx.vout.emplace_back(100 * 99000, spk);
        params = "[\"" + EncodeHexTx(CTransaction(mtx)) + "\",[\"" + EncodeSecret(key) + "\"]," + prevtxs + "]";
    }
};

void SIGNRAWTX_100(benchmark::State& state)
{
    Env env;
    const SignSetup s;
    for (auto _ : state) {
        UniValue v{env.Call("signrawtransactionwithkey", s.params)};
        if (!v["complete"].get_bool()) std::abort();
        benchmark::DoNotOptimize(v);
    }
}

void ref_SIGNRAWTX_100(benchmark::State& state)
{
    SigningContext signing;
    const SignSetup s;
    PrecomputedTransactionData txdata;
    txdata.Init(s.mtx, std::vector<CTxOut>(s.spent), true);
    const CScript code = GetScriptForDestination(PKHash(s.key.GetPubKey()));
    std::vector<uint256> hashes;
    for (unsigned int i = 0; i < 100; ++i) {
        hashes.push_back(SignatureHash(code, s.mtx, i, SIGHASH_ALL, 100000, SigVersion::WITNESS_V0, &txdata));
    }
    const CPubKey pub = s.key.GetPubKey();
    for (auto _ : state) {
        for (const uint256& h : hashes) {
            std::vector<unsigned char> sig;
            if (!s.key.Sign(h, sig) || !pub.Verify(h, sig)) std::abort();
            benchmark::DoNotOptimize(sig);
        }
    }
}

} // namespace

BENCHMARK(GETRAWTRANSACTION_V2);
BENCHMARK(ref_GETRAWTRANSACTION_V2);
BENCHMARK(DERIVEADDRESSES_1000);
BENCHMARK(ref_DERIVEADDRESSES_1000);
BENCHMARK(SIGNRAWTX_100);
BENCHMARK(ref_SIGNRAWTX_100);
