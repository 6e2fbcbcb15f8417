// Raw-transaction and descriptor RPC.
// GETRAWTRANSACTION_V2 looks up the last transaction of a stored block of
// 2000 transactions (with its undo data) at verbosity 2 through the command
// table; its ref_ row reads and decodes that block and its undo data.
// DERIVEADDRESSES_1000 derives 1000 positions of wpkh(xpub/0/*); its ref_
// row is the bare public derivation of the same 1000 keys. SIGNRAWTX_100
// signs a 100-input P2WPKH transaction with signrawtransactionwithkey; its
// ref_ row signs and verifies the same 100 signature hashes directly.
// DESCRIPTORPROCESSPSBT_100 signs a PSBT of the same 100 inputs (witness
// UTXOs given) with descriptorprocesspsbt, finalize false; its ref_ row is
// that of SIGNRAWTX_100.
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
#include <psbt.h>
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
#include <util/strencodings.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include "regtest_node.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The signing context for one row, unless another row left one behind.
struct SigningContext {
    // Initialised before the constructor body runs, so it records whether the global context was
    // still unset. The destructor releases the context only if this object created it; an object
    // made while another one's context is alive leaves it alone.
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

// The node with the command groups of these rows registered.
struct Env : benchnode::RegtestNode {
    // Members are destroyed before the base class, so the signing context is released while the
    // node still exists.
    SigningContext signing;
    CRPCTable table;
    CBlock block;
    // Points to an entry held by the node's block manager; null until StoreBlock has run.
    CBlockIndex* index{nullptr};

    Env() : RegtestNode(/*with_mempool=*/true)
    {
        RegisterRawTransactionRPCCommands(table);
        RegisterOutputScriptRPCCommands(table);
        // Warm-up is a process-wide state, and an Env is built each time a row function is
        // entered, so only the first one has to end it. The table refuses commands during warm-up.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }

    // Call this once per Env: StoreFullBlock appends to the block it is given, so a second call
    // would add a second coinbase.
    void StoreBlock()
    {
        FlatFilePos pos;
        CBlockUndo undo;
        index = StoreFullBlock(block, pos, &undo);
    }

    // Takes the arguments as the text of a JSON array and parses it on each call, so the parsing
    // is part of the timed work.
    UniValue Call(const std::string& method, const std::string& params) const
    {
        JSONRPCRequest req;
        req.method = method;
        req.params.read(params);
        // The method is const, but the context has to carry a pointer to a non-const NodeContext,
        // hence the cast.
        req.context = const_cast<node::NodeContext*>(&node);
        try {
            return table.execute(req);
        } catch (const UniValue& e) {
            // RPC errors are thrown as UniValue objects. Aborting keeps a failing call from being
            // timed as if it had worked.
            fprintf(stderr, "%s\n", e.write().c_str());
            std::abort();
        }
    }
};

void GETRAWTRANSACTION_V2(benchmark::State& state)
{
    Env env;
    env.StoreBlock();
    // The block hash is passed because the block is stored but never connected, so the transaction
    // has to be looked up in that named block.
    const std::string params = "[\"" + env.block.vtx.back()->GetHash().GetHex() + "\",2,\"" + env.block.GetHash().GetHex() + "\"]";
    for (auto _ : state) {
        UniValue v{env.Call("getrawtransaction", params)};
        // The fee needs the spent amounts, which come from the undo data, so a missing fee means
        // that data was not used. Here it is 2 * 3000 - 2 * 1000 = 4000 units.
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

// The fixed seed gives both derivation rows the same keys. Neuter needs the public key, so a
// signing context must exist before this is called.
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
    // The command wants the descriptor with its checksum after "#". The range includes both ends,
    // so [0,999] gives the 1000 addresses checked below.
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
    // The fixed step /0 is derived once outside the loop, leaving one public derivation per
    // position to be timed.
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

    // Computing the public key needs the signing context, so the rows declare an Env or a
    // SigningContext before their SignSetup.
    SignSetup()
    {
        std::vector<unsigned char> secret(32, 5);
        key.Set(secret.begin(), secret.end(), true);
        spk = GetScriptForDestination(WitnessV0KeyHash(key.GetPubKey()));
        std::string prevtxs = "[";
        for (uint32_t i = 0; i < 100; ++i) {
            uint256 h;
            // The counter goes into the first four bytes of the otherwise zero hash, which gives
            // each input a different outpoint.
            std::memcpy(h.data(), &i, sizeof(i));
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(h), 0});
            spent.emplace_back(100000, spk);
            // The amount 0.001 is the same value as the 100000 units in spent. The two must agree,
            // since a witness v0 signature commits to the amount. GetHex prints the bytes
            // reversed, the form in which RPC takes a txid.
            prevtxs += std::string(i ? "," : "") + "{\"txid\":\"" + h.GetHex() + "\",\"vout\":0,\"scriptPubKey\":\"" +
                       HexStr(spk) + "\",\"amount\":0.001}";
        }
        prevtxs += "]";
        // The inputs total 10,000,000 units and the output takes 9,900,000, leaving a fee of
        // 100,000.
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

void DESCRIPTORPROCESSPSBT_100(benchmark::State& state)
{
    Env env;
    const SignSetup s;
    PartiallySignedTransaction psbt{s.mtx};
    // spent was filled in the order of the transaction's inputs, so the same index fits both.
    for (size_t i = 0; i < psbt.inputs.size(); ++i) psbt.inputs[i].witness_utxo = s.spent[i];
    DataStream ss;
    psbt.Serialize(ss);
    const std::string params = "[\"" + EncodeBase64(MakeUCharSpan(ss)) + "\",[\"wpkh(" + EncodeSecret(s.key) +
                               ")\"],\"ALL\",true,false]";
    // With finalize false the reply is not complete even after signing, so that flag can't show
    // that the signing worked. One untimed call therefore decodes the result and looks for exactly
    // one partial signature on the last input.
    PartiallySignedTransaction signed_once;
    std::string error;
    if (!DecodeBase64PSBT(signed_once, env.Call("descriptorprocesspsbt", params)["psbt"].get_str(), error) ||
        signed_once.inputs.back().partial_signatures.size() != 1) {
        std::abort();
    }
    for (auto _ : state) {
        UniValue v{env.Call("descriptorprocesspsbt", params)};
        if (v["complete"].get_bool()) std::abort();
        benchmark::DoNotOptimize(v);
    }
}

void ref_SIGNRAWTX_100(benchmark::State& state)
{
    SigningContext signing;
    const SignSetup s;
    PrecomputedTransactionData txdata;
    // Computes the hash parts that all inputs share, so that each SignatureHash call below can
    // reuse them. Init gets its own copy of the spent outputs because s is const.
    txdata.Init(s.mtx, std::vector<CTxOut>(s.spent), true);
    // For P2WPKH the script that enters the signature hash is the P2PKH script of the same key
    // hash, not the witness program itself.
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
BENCHMARK(DESCRIPTORPROCESSPSBT_100);
// Registers the same function under a second name, so that the PSBT row has a reference row of its
// own.
BENCHMARK(ref_SIGNRAWTX_100)->Name("ref_DESCRIPTORPROCESSPSBT_100");
