// Mempool acceptance on a regtest chain state whose coins cache holds the
// spent P2WPKH coins:
// - MempoolAcceptP2WPKH: AcceptToMemoryPool of 1-input 2-output P2WPKH
//   transactions, each fresh (no cache helps the first signature check).
//   ref_ row: the bare libsecp256k1 verification of their signatures.
// - MempoolPackageChain25: ProcessNewPackage (test-accept, the path that
//   takes a chain) of a fresh 25-transaction chain per iteration.
// - BroadcastTransaction and BroadcastTransactionFeeLimit: the node's
//   broadcast (relay to all, no peer manager) of fresh 1-input 2-output
//   P2WPKH transactions, without and with a fee limit (which test-accepts
//   first). ref_ row: one bare ProcessTransaction of each.
// - TestMempoolAcceptRPC: testmempoolaccept of one 1-input 2-output P2WPKH
//   transaction through the command table. ref_ row: the test-only
//   ProcessTransaction of the same, already decoded transaction.
// - GetRawMempoolVerbose: verbose getrawmempool over a pool of 50000
//   transactions in chains of ten, each chain one cluster. ref_ row: the graph figures every record
//   needs (ancestor and descendant sums, chunk, children, replaceability),
//   read under the pool lock without JSON. The command holds the pool lock
//   for its whole loop, so its time is the lock hold time.
#include <chain.h>
#include <consensus/merkle.h>
#include <crypto/common.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/context.h>
#include <node/transaction.h>
#include <key.h>
#include <policy/packages.h>
#include <policy/rbf.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <core_io.h>
#include <pow.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <txmempool.h>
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
// The value in satoshis of each made-up coin. A spend takes 2000 off the amount that goes on, so a
// chain of 25 ends with a first output of 950,000, far from running dry.
constexpr CAmount kCoinValue = 1'000'000;
// Transactions per iteration of the batch rows. Times are per iteration, so one transaction costs
// a 200th of the time shown.
constexpr int kBatch = 200;
// Used both for the number of batches or packages prepared and for the Iterations() of the rows
// that consume them. The two must agree, because a prepared transaction is submitted once and at()
// throws past the last batch.
constexpr int kIterations = 10;

const CChainParams& Regtest()
{
    static const auto params{CChainParams::RegTest({})};
    return *params;
}

// Holds the one key that all coins of this file pay to, with the two scripts made from it: the
// output script and the script code that its signatures commit to.
struct Signer {
    CKey key;
    CPubKey pub;
    CScript p2wpkh;
    CScript code;
    uint32_t serial{0};

    Signer()
    {
        // Made only if no other code has set it up, and left in place because the shared signer
        // lives until the process ends.
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        // True asks for a compressed public key, the only kind that standardness rules accept in a
        // version 0 witness.
        key.MakeNewKey(true);
        pub = key.GetPubKey();
        const uint160 kh = Hash160(std::span{pub.begin(), pub.size()});
        p2wpkh = CScript() << OP_0 << valtype(kh.begin(), kh.end());
        // BIP143 signs a P2WPKH input with the P2PKH script of the same key hash as its script
        // code, not with the output script itself.
        code = CScript() << OP_DUP << OP_HASH160 << valtype(kh.begin(), kh.end()) << OP_EQUALVERIFY << OP_CHECKSIG;
    }

    // Spends prevout (value in) to two P2WPKH outputs, the second small,
    // fee 1000.
    CTransactionRef Spend(const COutPoint& prevout, CAmount in, RawSig* raw)
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        // The sequence 0xfffffffd signals replaceability under BIP125. Its top bit is set, so it
        // puts no relative lock time on the input.
        mtx.vin.emplace_back(prevout, CScript(), CTxIn::SEQUENCE_FINAL - 2);
        // A coin of 1,000,000 gives 998,000 here and 1000 in the next output, leaving the fee of
        // 1000. Output 0 is the one that chains spend further.
        mtx.vout.emplace_back(in - 1000 - 1000, p2wpkh);
        mtx.vout.emplace_back(1000, p2wpkh);
        PrecomputedTransactionData txdata;
        // The last argument forces the precomputation. The witness is still empty at this point,
        // so the transaction does not yet show that it needs the segwit hashes.
        txdata.Init(mtx, {CTxOut(in, p2wpkh)}, true);
        RawSig r;
        r.schnorr = false;
        // A version 0 signature commits to the amount spent, so the value passed in must equal
        // that of the coin or the signature fails.
        r.hash = SignatureHash(code, mtx, 0, SIGHASH_ALL, in, SigVersion::WITNESS_V0, &txdata);
        key.Sign(r.hash, r.sig);
        r.key.assign(pub.begin(), pub.end());
        // The hash type byte goes on a copy: the witness needs it at the end, while the raw record
        // keeps the bare DER signature.
        valtype with_type = r.sig;
        with_type.push_back(SIGHASH_ALL);
        mtx.vin[0].scriptWitness.stack = {with_type, r.key};
        // Must come after the witness is filled, since the move empties the key and signature that
        // the witness copies from.
        if (raw) *raw = std::move(r);
        return std::make_shared<const CTransaction>(std::move(mtx));
    }
};

// One signer serves every setup, so a coin from any NewCoin call can be spent with the same key.
Signer& TheSigner()
{
    static Signer signer;
    return signer;
}

// A regtest chain state at height 1 with a pool attached and made-up coins.
struct Setup {
    fs::path dir;
    // This and the interrupt are declared before the manager that is built with them, so they are
    // destroyed after it.
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<CTxMemPool> pool;

    Setup()
    {
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        // mkdtemp replaces the X characters in the buffer itself, which is why the template is a
        // modifiable string.
        dir = fs::PathFromUtf8(mkdtemp(templ.data()));
        // Stops the clock 100,000 seconds, almost 28 hours, after the genesis block, so entry
        // times do not depend on when the program runs.
        SetMockTime(int64_t{Regtest().GetGenesisBlock().nTime} + 100'000);
        // With no worker threads, script checks run on the calling thread, which suits a
        // comparison with a single-threaded reference. The block index lives in memory; block
        // files go to the temporary directory.
        chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = Regtest(), .datadir = dir, .check_block_index = 0,
                                       .notifications = notifications, .worker_threads_num = 0},
            node::BlockManager::Options{.chainparams = Regtest(), .blocks_dir = dir / "blocks", .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "index", .cache_bytes = 1 << 20, .in_memory = true}});
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        Chainstate* cs;
        {
            // The lock covers only the steps that need it and is gone before ActivateBestChain,
            // which takes cs_main itself and must not be entered with it held.
            LOCK(cs_main);
            cs = &chainman->InitializeChainstate(pool.get());
            cs->InitCoinsDB(1 << 20, true, false);
            cs->InitCoinsCache(64 << 20);
            cs->LoadGenesisBlock();
        }
        BlockValidationState state;
        // LoadGenesisBlock only stores the genesis block; this call connects it and gives the
        // chain its tip.
        cs->ActivateBestChain(state);
    }
    ~Setup()
    {
        {
            LOCK(cs_main);
            // The chain state keeps a plain pointer to the pool. It is cleared before either
            // object goes, so the teardown of the manager cannot reach the pool through it.
            chainman->ActiveChainstate().m_mempool = nullptr;
        }
        chainman.reset();
        pool.reset();
        // Zero turns the mock clock off, so rows that run later see real time again.
        SetMockTime(0);
        std::error_code ec;
        // The error_code overload reports failure without throwing, as a destructor must not let
        // an exception out.
        fs::remove_all(dir, ec);
    }

    // Puts an unspent output straight into the coins cache, with no transaction or block behind
    // it. The id is made from the serial, so coin 1 starts with the bytes 01 00 00 00, then a
    // fixed word; no two coins of a setup share an outpoint.
    COutPoint NewCoin()
    {
        uint256 h;
        WriteLE32(h.begin(), ++coin_serial);
        WriteLE32(h.begin() + 4, 0x6d656d70);
        const COutPoint out{Txid::FromUint256(h), 0};
        LOCK(cs_main);
        // The coin is entered as a non-coinbase output, so coinbase maturity does not hold up its
        // spending. The final false says that no unspent coin may already sit at this outpoint,
        // which the rising serial ensures.
        chainman->ActiveChainstate().CoinsTip().AddCoin(out, Coin(CTxOut(kCoinValue, TheSigner().p2wpkh), 1, false), false);
        return out;
    }
    uint32_t coin_serial{0};
};

// Runs submit over kIterations batches of fresh spends.
template <typename Submit>
void RunSpends(benchmark::State& state, Setup& setup, Submit submit)
{
    // All signing happens here, before the timed loop: 10 batches of 200 make 2000 transactions,
    // each with a coin of its own. None can be used twice, because a second submission would meet
    // itself in the pool.
    Signer& signer = TheSigner();
    std::vector<std::vector<CTransactionRef>> batches(kIterations);
    for (auto& batch : batches) {
        for (int i = 0; i < kBatch; ++i) batch.push_back(signer.Spend(setup.NewCoin(), kCoinValue, nullptr));
    }
    size_t next = 0;
    for (auto _ : state) {
        bool ok{true};
        // submit stands left of &&, so it runs for every transaction even after one has failed and
        // a batch does the same number of calls either way.
        for (const auto& tx : batches.at(next)) ok = submit(tx) && ok;
        if (!ok) {
            state.SkipWithError("a transaction was refused");
            break;
        }
        ++next;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void MempoolAcceptP2WPKH(benchmark::State& state)
{
    Setup setup;
    Chainstate& cs = setup.chainman->ActiveChainstate();
    RunSpends(state, setup, [&](const CTransactionRef& tx) {
        LOCK(cs_main);
        // The two false arguments keep the pool limits on and make this a real entry, not a test.
        // The pool therefore grows through the run, from empty to 2000 transactions.
        const auto r = AcceptToMemoryPool(cs, tx, GetTime(), false, false);
        return r.m_result_type == MempoolAcceptResult::ResultType::VALID;
    });
}
// The count is fixed because the library would otherwise choose its own and run past the prepared
// batches.
BENCHMARK(MempoolAcceptP2WPKH)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ref_MempoolAcceptP2WPKH(benchmark::State& state)
{
    Signer& signer = TheSigner();
    std::vector<RawSig> raw(kBatch);
    // These outpoints are never added to a coins cache. Only the hash, signature and key are
    // wanted, and making those needs no chain state.
    for (int i = 0; i < kBatch; ++i) {
        uint256 h;
        WriteLE32(h.begin(), i + 1);
        signer.Spend(COutPoint{Txid::FromUint256(h), 0}, kCoinValue, &raw[i]);
    }
    // The same 200 signatures are verified in every iteration, unlike the acceptance row, which
    // needs new transactions each time.
    for (auto _ : state) {
        bool ok{true};
        for (const RawSig& r : raw) ok = VerifyRaw(r) && ok;
        if (!ok) {
            state.SkipWithError("a signature failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(ref_MempoolAcceptP2WPKH)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void MempoolPackageChain25(benchmark::State& state)
{
    Setup setup;
    Signer& signer = TheSigner();
    std::vector<Package> packages(kIterations);
    // Each package is one chain on one coin: the first transaction spends 1,000,000, the second
    // 998,000, and the 25th 952,000.
    for (auto& package : packages) {
        COutPoint prev = setup.NewCoin();
        CAmount value = kCoinValue;
        for (int i = 0; i < 25; ++i) {
            package.push_back(signer.Spend(prev, value, nullptr));
            // The next link spends output 0 of the transaction just added, at the value that
            // output really has, since the signature commits to it.
            prev = COutPoint{package.back()->GetHash(), 0};
            value = package.back()->vout[0].nValue;
        }
    }
    Chainstate& cs = setup.chainman->ActiveChainstate();
    size_t next = 0;
    for (auto _ : state) {
        LOCK(cs_main);
        // A test leaves the pool as it was, so each parent must be found in the package itself.
        // Every iteration takes a new package, so no signature in it has been checked before.
        const auto r = ProcessNewPackage(cs, *setup.pool, packages.at(next++), /*test_accept=*/true, std::nullopt);
        if (!r.m_state.IsValid()) {
            state.SkipWithError(r.m_state.ToString().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 25);
}
BENCHMARK(MempoolPackageChain25)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);

void Broadcast(benchmark::State& state, CAmount fee_limit)
{
    Setup setup;
    node::NodeContext node;
    // From here to the release calls at the end, two unique_ptrs hold the same object. Control
    // must reach those calls, so do not return early in between.
    node.chainman.reset(setup.chainman.get());
    node.mempool.reset(setup.pool.get());
    // A limit of 0 means none.
    RunSpends(state, setup, [&](const CTransactionRef& tx) {
        std::string error;
        return node::BroadcastTransaction(node, tx, error, fee_limit, node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL,
                                          /*wait_for_listeners=*/true) == common::TransactionError::OK;
    });
    // Owned by the setup.
    (void)node.chainman.release();
    (void)node.mempool.release();
}

void BroadcastTransaction(benchmark::State& state) { Broadcast(state, 0); }
// One coin is 100,000,000 satoshis against a fee of 1000, so the limit never refuses a transaction
// but does bring in the extra test acceptance.
void BroadcastTransactionFeeLimit(benchmark::State& state) { Broadcast(state, 1 * COIN); }

void ref_BroadcastTransaction(benchmark::State& state)
{
    Setup setup;
    RunSpends(state, setup, [&](const CTransactionRef& tx) {
        LOCK(cs_main);
        return setup.chainman->ProcessTransaction(tx).m_result_type == MempoolAcceptResult::ResultType::VALID;
    });
}
BENCHMARK(BroadcastTransaction)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BroadcastTransactionFeeLimit)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_BroadcastTransaction)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMicrosecond);


// A node context over a setup's chain-state manager and pool.
struct LentNode {
    Setup& setup;
    node::NodeContext node;
    // Scoped form of the lending done in Broadcast. A LentNode must be declared after its setup,
    // so that it lets go of the two objects before the setup destroys them.
    explicit LentNode(Setup& s) : setup{s}
    {
        node.chainman.reset(setup.chainman.get());
        node.mempool.reset(setup.pool.get());
    }
    ~LentNode()
    {
        (void)node.chainman.release();
        (void)node.mempool.release();
    }
};

// The table is filled once and then shared by the command rows, so registration is not part of
// their timing.
CRPCTable& MempoolTable()
{
    static CRPCTable table{[] {
        CRPCTable t;
        RegisterMempoolRPCCommands(t);
        return t;
    }()};
    // The table refuses commands during warm-up. The state is global and may already have been
    // ended by another row, hence the check first.
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    return table;
}

// params comes by value, so each call copies the caller's array, and that copy counts in the
// measured time. The context carries a pointer to the node, from which the commands reach the pool
// and the chain state.
UniValue Execute(node::NodeContext& node, const std::string& method, UniValue params)
{
    JSONRPCRequest req;
    req.method = method;
    req.params = std::move(params);
    req.context = &node;
    return MempoolTable().execute(req);
}

void TestMempoolAcceptRPC(benchmark::State& state)
{
    Setup setup;
    LentNode lent{setup};
    // One transaction serves all iterations, since a test acceptance never puts it in the pool.
    // The ref_ row repeats one transaction in the same way.
    const CTransactionRef tx = TheSigner().Spend(setup.NewCoin(), kCoinValue, nullptr);
    UniValue params{UniValue::VType::Array};
    UniValue txs{UniValue::VType::Array};
    txs.push_back(EncodeHexTx(*tx));
    // The command takes an array of transactions as its first parameter, so the parameters nest:
    // [[hex]].
    params.push_back(std::move(txs));
    for (auto _ : state) {
        const UniValue r = Execute(lent.node, "testmempoolaccept", params);
        if (!r[0]["allowed"].get_bool()) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(TestMempoolAcceptRPC)->UseRealTime()->Unit(benchmark::kMicrosecond);

void ref_TestMempoolAcceptRPC(benchmark::State& state)
{
    Setup setup;
    const CTransactionRef tx = TheSigner().Spend(setup.NewCoin(), kCoinValue, nullptr);
    for (auto _ : state) {
        LOCK(cs_main);
        const auto r = setup.chainman->ProcessTransaction(tx, /*test_accept=*/true);
        if (r.m_result_type != MempoolAcceptResult::ResultType::VALID) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(ref_TestMempoolAcceptRPC)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Makes 5000 chains of ten. The tenth transaction of a chain spends 982,000.
constexpr int kPoolTxs = 50'000;

// kPoolTxs transactions in chains of ten.
Setup& BigPool()
{
    // Destroyed at exit, which removes its directory.
    static const std::unique_ptr<Setup> setup = [] {
        auto s = std::make_unique<Setup>();
        Signer& signer = TheSigner();
        Chainstate& cs = s->chainman->ActiveChainstate();
        // Filling happens inside a static initializer with no benchmark state at hand to report
        // to, so a refused transaction ends the program.
        const auto accept = [&](const CTransactionRef& tx) {
            LOCK(cs_main);
            const auto r = AcceptToMemoryPool(cs, tx, GetTime(), false, false);
            if (r.m_result_type != MempoolAcceptResult::ResultType::VALID) std::abort();
        };
        // n advances only in the inner loop. Both loops test it, so a total that is not a multiple
        // of ten would just leave the last chain shorter.
        for (int n = 0; n < kPoolTxs;) {
            COutPoint prev = s->NewCoin();
            CAmount value = kCoinValue;
            for (int i = 0; i < 10 && n < kPoolTxs; ++i, ++n) {
                const CTransactionRef tx = signer.Spend(prev, value, nullptr);
                accept(tx);
                prev = COutPoint{tx->GetHash(), 0};
                value = tx->vout[0].nValue;
            }
        }
        // The pool stays for the process, its set-up's clock does not: later
        // rows run on their own.
        SetMockTime(0);
        return s;
    }();
    return *setup;
}

void GetRawMempoolVerbose(benchmark::State& state)
{
    // The first call fills the pool, which is slow, and must stay ahead of the loop. The ref_ row
    // reads the same pool.
    Setup& setup = BigPool();
    LentNode lent{setup};
    UniValue params{UniValue::VType::Array};
    params.push_back(true);
    for (auto _ : state) {
        const UniValue r = Execute(lent.node, "getrawmempool", params);
        // The verbose reply is an object with one record per transaction, so its size shows that
        // the whole pool was covered.
        if (r.size() != size_t{kPoolTxs}) {
            state.SkipWithError("wrong size");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * kPoolTxs);
}
BENCHMARK(GetRawMempoolVerbose)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void ref_GetRawMempoolVerbose(benchmark::State& state)
{
    const CTxMemPool& pool = *BigPool().pool;
    for (auto _ : state) {
        // Held for the whole pass, as the command does, so both rows measure one long hold of the
        // lock.
        LOCK(pool.m_pool_mutex);
        // Each figure read below is added to this sum, which keeps the compiler from dropping a
        // read whose result is otherwise unused.
        int64_t sum{0};
        for (const CTxMemPoolEntry& e : pool.GetSortedEntries()) {
            const auto anc = pool.CalculateAncestorData(e);
            const auto desc = pool.CalculateDescendantData(e);
            const FeePerWeight chunk = pool.Graph().MainChunkFeerate(e);
            size_t children{0};
            // Adds each child's input count. Every transaction in this pool has one input, so the
            // result here equals the number of children.
            for (const CTxMemPoolEntry& child : pool.GetPoolChildren(e)) children += child.GetTx().vin.size();
            size_t parents{0};
            // Counts the inputs whose previous transaction is in the pool: 0 for the first of a
            // chain, whose coin was made up, and 1 for the other nine.
            for (const CTxIn& in : e.GetTx().vin) parents += pool.exists(in.prevout.hash);
            sum += anc.count + anc.size + anc.fees + desc.count + desc.size + desc.fees + chunk.fee + chunk.size +
                   children + parents + e.GetVirtualSize() + e.GetModifiedFee() +
                   (IsRBFOptIn(e.GetTx(), pool) == RBFTransactionState::REPLACEABLE) +
                   pool.IsUnbroadcastTx(e.GetTx().GetHash());
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kPoolTxs);
}
BENCHMARK(ref_GetRawMempoolVerbose)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
