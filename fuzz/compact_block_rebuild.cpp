// A block rebuilt from a compact block against a random mempool and extra
// ring, with short ids and prefilled positions bent by the input and a
// missing list that may be wrong: nothing crashes, and Ok comes only with
// the block of the header (its merkle root matches, the hash is the
// header's).
#include <blockencodings.h>
#include <consensus/merkle.h>
#include <kernel/mempool_options.h>
#include <primitives/block.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/translation.h>

#include <memory>
#include <vector>

#include "fuzz.h"

namespace {

CTxMemPool& Pool()
{
    static bilingual_str error;
    // Built on the first call and shared by every later input, so each run has to take out what it
    // put in.
    static CTxMemPool pool{kernel::MemPoolOptions{}, error};
    return pool;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const size_t n_tx{in.IntegralInRange<size_t>(1, 40)};
    std::vector<CTransactionRef> txs;
    for (size_t i = 0; i < n_tx; ++i) {
        CMutableTransaction tx;
        uint256 prev;
        prev.data()[0] = in.Integral<uint8_t>();
        // The loop index goes into the outpoint, so two transactions never spend the same output
        // or share an id, even when the input repeats a byte.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), static_cast<uint32_t>(i)});
        if (in.Bool()) tx.vin[0].scriptWitness.stack.push_back(in.Bytes(4));
        tx.vout.emplace_back(1000, CScript() << OP_1);
        tx.nLockTime = in.Integral<uint8_t>();
        txs.push_back(std::make_shared<const CTransaction>(std::move(tx)));
    }

    CBlock block;
    block.nVersion = 4;
    block.nBits = 0x207fffff;
    block.nTime = in.Integral<uint32_t>();
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = CScript() << OP_0 << OP_0;
    coinbase.vout.emplace_back(50, CScript() << OP_1);
    block.vtx.push_back(std::make_shared<const CTransaction>(std::move(coinbase)));
    std::vector<CTransactionRef> in_pool;
    std::vector<std::pair<Wtxid, CTransactionRef>> ring(in.IntegralInRange<size_t>(0, 8));
    for (const auto& tx : txs) {
        // The draws are independent: a transaction may be in the block, the pool and the ring in
        // any combination, or in none. A ring slot drawn twice keeps the later one, and a slot
        // never drawn holds a null transaction.
        if (in.Bool()) block.vtx.push_back(tx);
        if (in.Bool()) in_pool.push_back(tx);
        if (!ring.empty() && in.Bool()) ring[in.IntegralInRange<size_t>(0, ring.size() - 1)] = {tx->GetWitnessHash(), tx};
    }
    // Must follow the last push into vtx: the block hash covers this root, and the checks on the
    // rebuilt block rely on both.
    block.hashMerkleRoot = BlockMerkleRoot(block);

    CTxMemPool& pool{Pool()};
    {
        LOCK(pool.m_pool_mutex);
        for (const auto& tx : in_pool) {
            auto changeset{pool.OpenChangeSet()};
            changeset->StageNewEntry(tx, 100, 0, 1, pool.GetSequenceNumber(), false, 4, LockPoints{});
            changeset->Commit();
        }
    }

    CBlockHeaderAndShortTxIDs cmpct{block, in.Integral<uint64_t>()};
    for (int i = in.IntegralInRange<int>(0, 3); i > 0; --i) {
        switch (in.IntegralInRange<int>(0, 3)) {
        case 0:
            // The mask keeps 48 bits, the width of a short id, so only the value is bent and not
            // its range.
            if (!cmpct.m_short_ids.empty()) cmpct.m_short_ids[in.IntegralInRange<size_t>(0, cmpct.m_short_ids.size() - 1)] = in.Integral<uint64_t>() & 0xffffffffffff;
            break;
        case 1:
            if (cmpct.m_short_ids.size() > 1) cmpct.m_short_ids[1] = cmpct.m_short_ids[0];
            break;
        case 2:
            // Can be as high as 65535, far past the end of a block of at most 41 transactions.
            cmpct.m_prefilled[0].m_index = in.Integral<uint16_t>();
            break;
        case 3:
            if (block.vtx.size() > 1 && !cmpct.m_short_ids.empty()) {
                // Move the second transaction from the short ids to the
                // prefilled list.
                cmpct.m_short_ids.erase(cmpct.m_short_ids.begin());
                // One id goes and one entry comes, so the total stays the same. Drawing this case
                // twice prefills the same transaction again and drops the next id, which must not
                // end in Ok with a different block.
                cmpct.m_prefilled.push_back({0, block.vtx[1]});
            }
            break;
        }
    }

    PartiallyDownloadedBlock partial{&pool};
    const ReadStatus init{partial.InitData(cmpct, ring)};
    if (init == ReadStatus::Ok) {
        std::vector<CTransactionRef> missing;
        for (size_t i = 0; i < cmpct.TxCount(); ++i) {
            if (partial.TxAvailableAt(i)) continue;
            missing.push_back(i < block.vtx.size() && !in.Bool() ? block.vtx[i] : txs[in.IntegralInRange<size_t>(0, txs.size() - 1)]);
        }
        if (in.Bool()) missing.push_back(txs[0]);
        // Together with the line above, the list may end up one too long, one too short or, when
        // both draws are true, as it was.
        if (!missing.empty() && in.Bool()) missing.pop_back();
        CBlock out;
        if (partial.FillBlock(out, missing, in.Bool()) == ReadStatus::Ok) {
            Assert(out.GetHash() == block.GetHash());
            Assert(BlockMerkleRoot(out) == out.hashMerkleRoot);
            Assert(out.vtx.size() == block.vtx.size());
            for (size_t i = 0; i < out.vtx.size(); ++i) Assert(out.vtx[i]->GetHash() == block.vtx[i]->GetHash());
        }
    }

    // Also reached when the rebuild is refused. A return added between filling the pool and here
    // would leave this input's transactions behind for the next one.
    LOCK(pool.m_pool_mutex);
    for (const auto& tx : in_pool) pool.removeRecursive(*tx, MemPoolRemovalReason::CONFLICT);
    return 0;
}
