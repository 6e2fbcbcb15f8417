// A regtest chain with a mempool attached: coinbases pay a P2WPKH key of
// the fixture, so spends carry real signatures; 101 blocks leave the first
// two coinbases mature. A recorder keeps the pool's events; the pool checks
// its consistency (ratio 1) on every block step and transaction.
#ifndef VELTRIX_TEST_KERNEL_MEMPOOL_ACCEPT_FIXTURE_H
#define VELTRIX_TEST_KERNEL_MEMPOOL_ACCEPT_FIXTURE_H

#include "chain_fixture.h"
#include "mempool_fixture.h"

#include <hash.h>
#include <key.h>
#include <policy/packages.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <txmempool.h>
#include <validation.h>

#include <memory>
#include <vector>

namespace testlib {

struct Utxo {
    COutPoint prevout;
    CTxOut out;
};

// Transaction shape: version, the sequence of every input (lock time on,
// no relative lock, opts in to replacement), lock time.
struct TxSpec {
    int32_t version{2};
    uint32_t sequence{CTxIn::SEQUENCE_FINAL - 1};
    uint32_t locktime{0};
};

struct SignalsHolder {
    ValidationSignals signals{std::make_unique<ImmediateTaskRunner>()};
    PoolRecorder recorder;
};

inline kernel::MemPoolOptions CheckedOptions(kernel::MemPoolOptions opts = {})
{
    opts.check_frequency = 1;
    return opts;
}

struct AcceptSetup : SignalsHolder, ChainSetup {
    std::unique_ptr<CTxMemPool> pool;
    CKey key;
    CScript p2wpkh;
    CScript script_code;
    std::vector<Utxo> coinbases; // by height, from 1

    explicit AcceptSetup(kernel::MemPoolOptions opts = CheckedOptions(), int blocks = 101)
        : ChainSetup(0, &signals)
    {
        key.MakeNewKey(true);
        const CPubKey pub = key.GetPubKey();
        const uint160 keyhash = Hash160(std::span{pub.begin(), pub.size()});
        const std::vector<unsigned char> keyhash_bytes(keyhash.begin(), keyhash.end());
        p2wpkh = CScript() << OP_0 << keyhash_bytes;
        script_code = CScript() << OP_DUP << OP_HASH160 << keyhash_bytes << OP_EQUALVERIFY << OP_CHECKSIG;

        opts.signals = &signals;
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(opts, error);
        {
            LOCK(cs_main);
            Active().m_mempool = pool.get();
        }
        signals.RegisterValidationInterface(&recorder);
        for (int i = 0; i < blocks; ++i) MineBlock();
    }
    ~AcceptSetup()
    {
        signals.UnregisterAllValidationInterfaces();
        LOCK(cs_main);
        Active().m_mempool = nullptr;
    }

    CTxOut P2W(CAmount value) const { return CTxOut(value, p2wpkh); }

    // Mines txs on the tip (coinbase to the key) and returns the new tip.
    CBlockIndex* MineBlock(std::vector<CTransactionRef> txs = {}, const CBlockIndex* prev = nullptr)
    {
        auto block = Build(prev ? prev : Tip(), std::move(txs), 0, p2wpkh);
        Finish(*block);
        EXPECT_TRUE(chainman->ProcessNewBlock(block, true, true, nullptr));
        const CBlockIndex* index = Lookup(block->GetHash());
        if (index && index->nHeight > int(coinbases.size())) {
            coinbases.resize(index->nHeight);
        }
        if (index) coinbases[index->nHeight - 1] = Utxo{COutPoint{block->vtx[0]->GetHash(), 0}, block->vtx[0]->vout[0]};
        return Tip();
    }

    // Signs every input that spends the fixture's key.
    CTransactionRef Sign(CMutableTransaction mtx, const std::vector<CTxOut>& spent) const
    {
        PrecomputedTransactionData txdata;
        txdata.Init(mtx, std::vector<CTxOut>(spent), true);
        const CPubKey pub = key.GetPubKey();
        for (size_t i = 0; i < mtx.vin.size(); ++i) {
            if (spent[i].scriptPubKey != p2wpkh) continue;
            const uint256 h = SignatureHash(script_code, mtx, i, SIGHASH_ALL, spent[i].nValue, SigVersion::WITNESS_V0, &txdata);
            // Always a 71-byte signature: tests derive fees from one
            // transaction's size and pay them on another of the same shape.
            std::vector<unsigned char> sig;
            for (uint32_t nonce = 0; sig.size() != 71; ++nonce) EXPECT_TRUE(key.Sign(h, sig, false, nonce));
            sig.push_back(SIGHASH_ALL);
            mtx.vin[i].scriptWitness.stack = {sig, std::vector<unsigned char>(pub.begin(), pub.end())};
        }
        return std::make_shared<const CTransaction>(std::move(mtx));
    }

    CTransactionRef Spend(const std::vector<Utxo>& ins, const std::vector<CTxOut>& outs, TxSpec spec) const
    {
        CMutableTransaction mtx;
        mtx.version = spec.version;
        mtx.nLockTime = spec.locktime;
        std::vector<CTxOut> spent;
        for (const Utxo& in : ins) {
            mtx.vin.emplace_back(in.prevout, CScript(), spec.sequence);
            spent.push_back(in.out);
        }
        mtx.vout = outs;
        return Sign(std::move(mtx), spent);
    }
    CTransactionRef Spend(const std::vector<Utxo>& ins, const std::vector<CTxOut>& outs) const
    {
        return Spend(ins, outs, TxSpec{});
    }
    // One input to one P2WPKH output paying fee.
    CTransactionRef Pay(const Utxo& in, CAmount fee, TxSpec spec = {}) const
    {
        return Spend({in}, {P2W(in.out.nValue - fee)}, spec);
    }
    static Utxo Out(const CTransactionRef& tx, uint32_t n) { return Utxo{COutPoint{tx->GetHash(), n}, tx->vout[n]}; }

    MempoolAcceptResult Submit(const CTransactionRef& tx, bool test_only = false)
    {
        LOCK(cs_main);
        return chainman->ProcessTransaction(tx, test_only);
    }
    PackageMempoolAcceptResult SubmitPackage(const Package& package, bool test_only = false,
                                             std::optional<CFeeRate> max_feerate = std::nullopt)
    {
        LOCK(cs_main);
        auto result = ProcessNewPackage(Active(), *pool, package, test_only, max_feerate);
        pool->check(Active().CoinsTip(), Height() + 1);
        return result;
    }
    bool InPool(const CTransactionRef& tx) const { return pool->exists(tx->GetHash()); }
};

} // namespace testlib

#endif // VELTRIX_TEST_KERNEL_MEMPOOL_ACCEPT_FIXTURE_H
