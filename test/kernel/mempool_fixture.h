// A bare pool over an in-memory coins cache, for the pool's own tests: coins
// are made up, transactions spend anyone-can-spend outputs, entries enter
// through a change set as acceptance would put them there. Signals run
// their listeners at once and a recorder keeps every mempool event.
#ifndef VELTRIX_TEST_KERNEL_MEMPOOL_FIXTURE_H
#define VELTRIX_TEST_KERNEL_MEMPOOL_FIXTURE_H

#include <coins.h>
#include <kernel/mempool_options.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace testlib {

class ImmediateTaskRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

struct PoolEvent {
    std::string kind; // "added", "removed", "block"
    Txid txid;
    MemPoolRemovalReason reason{MemPoolRemovalReason::EXPIRY};
    uint64_t sequence{0};
    size_t count{0};
};

class PoolRecorder final : public CValidationInterface
{
public:
    std::vector<PoolEvent> events;
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t seq) override
    {
        events.push_back({"added", tx.m_tx->GetHash(), {}, seq, 0});
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t seq) override
    {
        events.push_back({"removed", tx->GetHash(), reason, seq, 0});
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int) override
    {
        events.push_back({"block", Txid{}, {}, 0, txs.size()});
    }
};

struct PoolFixture {
    CCoinsView base;
    CCoinsViewCache coins{&base};
    ValidationSignals signals{std::make_unique<ImmediateTaskRunner>()};
    PoolRecorder recorder;
    std::unique_ptr<CTxMemPool> pool;
    uint32_t coin_counter{0};

    explicit PoolFixture(kernel::MemPoolOptions opts = {})
    {
        SetMockTime(1'700'000'000);
        opts.check_frequency = 1;
        opts.signals = &signals;
        signals.RegisterValidationInterface(&recorder);
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(opts, error);
        EXPECT_TRUE(error.original.empty());
    }
    ~PoolFixture()
    {
        pool.reset();
        signals.UnregisterAllValidationInterfaces();
        SetMockTime(0);
    }

    // A made-up confirmed coin at height 1.
    COutPoint Confirmed(CAmount value = 100'000)
    {
        uint256 h;
        ++coin_counter;
        std::memcpy(h.begin(), &coin_counter, sizeof(coin_counter));
        const COutPoint out{Txid::FromUint256(h), 0};
        coins.AddCoin(out, Coin(CTxOut(value, CScript() << OP_1), 1, false), false);
        return out;
    }

    // Spends ins to outputs of out_value each; the fee is whatever is left.
    static CTransactionRef Tx(const std::vector<COutPoint>& ins, std::vector<CAmount> outs, uint32_t locktime = 0)
    {
        CMutableTransaction tx;
        tx.version = 2;
        tx.nLockTime = locktime;
        for (const auto& in : ins) tx.vin.emplace_back(in);
        for (CAmount v : outs) tx.vout.emplace_back(v, CScript() << OP_1);
        return std::make_shared<const CTransaction>(std::move(tx));
    }

    CAmount InputValue(const CTransaction& tx)
    {
        LOCK(pool->m_pool_mutex);
        CAmount sum = 0;
        for (const auto& in : tx.vin) {
            if (CTransactionRef parent = pool->get(in.prevout.hash)) {
                sum += parent->vout[in.prevout.n].nValue;
            } else {
                sum += coins.AccessCoin(in.prevout).out.nValue;
            }
        }
        return sum;
    }

    // Enters tx with its real fee, as a committed change set.
    CTxMemPool::txiter Add(const CTransactionRef& tx, int64_t time = 0)
    {
        LOCK(pool->m_pool_mutex);
        const CAmount fee = InputValue(*tx) - tx->GetValueOut();
        auto changeset = pool->OpenChangeSet();
        changeset->StageNewEntry(tx, fee, time ? time : GetTime(), 1, pool->GetSequenceNumber(), false, 4, LockPoints{});
        changeset->Commit();
        return *pool->GetIter(tx->GetHash());
    }

    void Check() { pool->check(coins, 2); }
};

} // namespace testlib

#endif // VELTRIX_TEST_KERNEL_MEMPOOL_FIXTURE_H
