// Mempool acceptance on outside transactions: single transactions and
// packages built from fuzzer bytes over a regtest chain state whose coins
// cache holds a few confirmed P2WSH(OP_TRUE) coins, plus prioritisation.
// The pool's full consistency check runs after every submission; an accepted
// transaction must be in the pool, a refused one must not have changed it.
#include <chain.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <policy/packages.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz.h"

namespace {

// Runs fuzzer-built transactions against one regtest chain state that lives for the whole process,
// with a new pool for each input. LLVMFuzzerTestOneInput fetches the shared state, swaps in the
// pool, then loops over operations the input picks: single submissions, packages and fee changes
// on pool entries. MakeTx builds the transactions, and PickInput draws their inputs from the
// coins, the pool or the package so far. The pool has to be attached before the first operation,
// since the constructor leaves the chain state without one.
struct World {
    fs::path dir;
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;
    std::unique_ptr<CTxMemPool> pool;
    CScript p2wsh;
    std::vector<unsigned char> op_true{OP_1};
    std::vector<std::pair<COutPoint, CAmount>> confirmed;

    World()
    {
        // This static finishes construction inside the World constructor, so it is destroyed after
        // the World static and outlives the chain state built from it.
        static const auto params{CChainParams::RegTest({})};
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_fuzz_XXXXXX")};
        dir = fs::PathFromUtf8(mkdtemp(templ.data()));
        // A clock fixed at 100,000 seconds past the genesis time keeps results independent of when
        // the input runs.
        SetMockTime(int64_t{params->GetGenesisBlock().nTime} + 100'000);
        chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = *params, .datadir = dir, .check_block_index = 0,
                                       .notifications = notifications, .worker_threads_num = 0},
            node::BlockManager::Options{.chainparams = *params, .blocks_dir = dir / "blocks", .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "index", .cache_bytes = 1 << 20, .in_memory = true}});
        uint256 h;
        CSHA256().Write(op_true.data(), op_true.size()).Finalize(h.begin());
        p2wsh = CScript() << OP_0 << std::vector<unsigned char>(h.begin(), h.end());
        Chainstate* cs;
        {
            LOCK(cs_main);
            cs = &chainman->InitializeChainstate(nullptr);
            cs->InitCoinsDB(1 << 20, true, false);
            cs->InitCoinsCache(8 << 20);
            cs->LoadGenesisBlock();
        }
        BlockValidationState state;
        cs->ActivateBestChain(state);
        LOCK(cs_main);
        // Ids differ in their first byte, 1 to 16, so no two coins collide. For i = 10 the byte is
        // 11, the output index 1 and the value 100,000 << 2 = 400,000.
        for (uint32_t i = 0; i < 16; ++i) {
            uint256 id;
            id.begin()[0] = uint8_t(i + 1);
            const COutPoint out{Txid::FromUint256(id), i % 3};
            const CAmount value = CAmount{100'000} << (i % 8);
            // Height 0 and not a coinbase, so no maturity wait applies. The coin goes straight
            // into the cache; no block holds its transaction.
            cs->CoinsTip().AddCoin(out, Coin(CTxOut(value, p2wsh), 0, false), false);
            confirmed.emplace_back(out, value);
        }
    }
    // Teardown order matters: the chain state drops its raw pointer before the pool is freed, and
    // the directory goes only after the chain state set up on it.
    ~World()
    {
        {
            LOCK(cs_main);
            chainman->ActiveChainstate().m_mempool = nullptr;
        }
        pool.reset();
        chainman.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void FreshPool(FuzzInput& in)
    {
        kernel::MemPoolOptions opts;
        opts.check_frequency = 1;
        opts.cluster_count_limit = in.IntegralInRange<int32_t>(2, 64);
        bilingual_str error;
        auto next = std::make_unique<CTxMemPool>(opts, error);
        LOCK(cs_main);
        // The raw pointer moves to the new pool first, because the assignment below frees the old
        // one. Moving the unique_ptr leaves the pool object at the same address.
        chainman->ActiveChainstate().m_mempool = next.get();
        pool = std::move(next);
    }
};

World& TheWorld()
{
    static World world;
    return world;
}

// An outpoint worth spending: confirmed, a pool output, a package output or
// made up; with the value the fuzzer's transaction believes it has.
std::pair<COutPoint, CAmount> PickInput(FuzzInput& in, World& w, const std::vector<CTransactionRef>& package)
{
    switch (in.IntegralInRange(0, 4)) {
    case 0:
    case 3: return w.confirmed[in.IntegralInRange<size_t>(0, w.confirmed.size() - 1)];
    case 1: {
        LOCK(w.pool->m_pool_mutex);
        const auto& entries = w.pool->GetWtxidVector();
        if (entries.empty()) break;
        const CTransaction& tx = entries[in.IntegralInRange<size_t>(0, entries.size() - 1)].second->GetTx();
        // The range includes one past the last output, so a pool transaction can also be spent at
        // an index it lacks; the value is then a nominal 1000.
        const uint32_t n = in.IntegralInRange<uint32_t>(0, uint32_t(tx.vout.size()));
        return {COutPoint{tx.GetHash(), n}, n < tx.vout.size() ? tx.vout[n].nValue : 1000};
    }
    case 2: {
        if (package.empty()) break;
        const auto& tx = package[in.IntegralInRange<size_t>(0, package.size() - 1)];
        const uint32_t n = in.IntegralInRange<uint32_t>(0, uint32_t(tx->vout.size() - 1));
        return {COutPoint{tx->GetHash(), n}, tx->vout[n].nValue};
    }
    default: break;
    }
    // Reached also when the pool or the package is empty. Only byte 1 is set, while confirmed ids
    // have a nonzero byte 0, so this id cannot name one of them.
    uint256 id;
    id.begin()[1] = in.Integral<uint8_t>();
    return {COutPoint{Txid::FromUint256(id), in.Integral<uint8_t>()}, 50'000};
}

CTransactionRef MakeTx(FuzzInput& in, World& w, const std::vector<CTransactionRef>& package)
{
    CMutableTransaction mtx;
    mtx.version = in.IntegralInRange(0, 15) == 0 ? in.Integral<int32_t>() : in.IntegralInRange<int32_t>(1, 3);
    mtx.nLockTime = in.IntegralInRange(0, 7) != 0 ? 0 : in.Integral<uint32_t>();
    const size_t n_in = in.IntegralInRange<size_t>(1, 3);
    CAmount total = 0;
    for (size_t i = 0; i < n_in; ++i) {
        const auto [out, value] = PickInput(in, w, package);
        // Three in four sequences are 0xfffffffd, which signals replaceability and leaves relative
        // locks off.
        mtx.vin.emplace_back(out, CScript(), in.IntegralInRange(0, 3) != 0 ? CTxIn::SEQUENCE_FINAL - 2 : in.Integral<uint32_t>());
        mtx.vin.back().scriptWitness.stack = {w.op_true};
        if (in.IntegralInRange(0, 15) == 0) mtx.vin.back().scriptWitness.stack.clear();
        total += value;
    }
    const size_t n_out = in.IntegralInRange<size_t>(1, 3);
    const CAmount fee = in.IntegralInRange<CAmount>(-100, 40'000);
    for (size_t i = 0; i < n_out; ++i) {
        // A negative fee asks for more than the inputs' total; a fee above the total gives outputs
        // of zero. The division remainder goes to the fee: 100,000 in, fee 1 and two outputs give
        // 49,999 each, so 2 are paid.
        CAmount value = std::max<CAmount>(total - fee, 0) / CAmount(n_out);
        if (in.IntegralInRange(0, 7) == 0) value = in.IntegralInRange<CAmount>(0, 400);
        mtx.vout.emplace_back(value, in.IntegralInRange(0, 7) == 0 ? CScript() << OP_1 << std::vector<unsigned char>{0x4e, 0x73} : w.p2wsh);
    }
    return std::make_shared<const CTransaction>(std::move(mtx));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = TheWorld();
    FuzzInput in(data, size);
    w.FreshPool(in);
    for (int op = 0; op < 24 && !in.empty(); ++op) {
        LOCK(cs_main);
        Chainstate& cs = w.chainman->ActiveChainstate();
        switch (in.IntegralInRange(0, 3)) {
        case 0:
        case 1: {
            const auto tx = MakeTx(in, w, {});
            const bool test_only = in.IntegralInRange(0, 3) == 0;
            const size_t before = w.pool->size();
            const auto r = w.chainman->ProcessTransaction(tx, test_only);
            if (r.m_result_type == MempoolAcceptResult::ResultType::VALID && !test_only && !w.pool->exists(tx->GetHash())) __builtin_trap();
            if (r.m_result_type == MempoolAcceptResult::ResultType::INVALID && r.m_state.IsValid()) __builtin_trap();
            // A dry run or a refusal must leave the entry count alone. A full pool is exempt,
            // since trimming it to size may evict other entries before the refusal.
            if ((test_only || r.m_result_type == MempoolAcceptResult::ResultType::INVALID) &&
                r.m_state.GetRejectReason() != "mempool full" && w.pool->size() != before) {
                __builtin_trap();
            }
            break;
        }
        case 2: {
            Package package;
            const size_t n = in.IntegralInRange<size_t>(2, 3);
            // Each transaction can spend the ones already in the package, so parents come before
            // children.
            for (size_t i = 0; i < n; ++i) package.push_back(MakeTx(in, w, package));
            const bool test_only = in.Bool();
            const auto r = ProcessNewPackage(cs, *w.pool, package, test_only, std::nullopt);
            if (r.m_state.IsValid() && !test_only) {
                for (const auto& tx : package) {
                    if (!w.pool->exists(tx->GetHash())) __builtin_trap();
                }
            }
            // Checked as for the next block: with the genesis tip at height 0, the spend height is
            // 1.
            w.pool->check(cs.CoinsTip(), cs.m_chain.Height() + 1);
            break;
        }
        default: {
            LOCK(w.pool->m_pool_mutex);
            const auto& entries = w.pool->GetWtxidVector();
            if (entries.empty()) break;
            const Txid txid = entries[in.IntegralInRange<size_t>(0, entries.size() - 1)].second->GetTx().GetHash();
            w.pool->PrioritiseTransaction(txid, in.IntegralInRange<CAmount>(-50'000, 50'000));
            w.pool->check(cs.CoinsTip(), cs.m_chain.Height() + 1);
            break;
        }
        }
    }
    return 0;
}
