/*
 * Turns a block into short ids keyed by its header and nonce, and rebuilds a block from such a
 * record. InitData places the prefilled transactions, maps the short ids to the remaining
 * positions through a hash table, then tries mempool and extra transactions against that table.
 * FillBlock closes the gaps with the transactions its caller supplies and checks the result for
 * mutation. A null m_header marks a PartiallyDownloadedBlock that is not yet filled or already
 * used up, so InitData has to come before FillBlock.
 */
#include <blockencodings.h>

#include <crypto/common.h>
#include <crypto/sha256.h>
#include <logging.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <util/check.h>
#include <validation.h>

#include <algorithm>
#include <bit>

// The block must hold a transaction, as size() - 1 would wrap on an empty one. A block of 5
// transactions gives 4 short ids and one prefilled entry.
CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, uint64_t nonce)
    : m_nonce{nonce}, m_short_ids(block.vtx.size() - 1), m_prefilled(1), m_header{block.GetBlockHeader()}
{
    // Has to precede the GetShortID calls, which assert that the hasher exists.
    InitShortIdHasher();
    m_prefilled[0] = {0, block.vtx[0]};
    for (size_t i = 1; i < block.vtx.size(); ++i) m_short_ids[i - 1] = GetShortID(block.vtx[i]->GetWitnessHash());
}

// Also runs at the end of deserialisation. The keys are a snapshot: after a change to m_header or
// m_nonce, GetShortID keeps using the old ones until this runs again.
void CBlockHeaderAndShortTxIDs::InitShortIdHasher()
{
    DataStream stream;
    stream << m_header << m_nonce;
    unsigned char digest[CSHA256::OUTPUT_SIZE];
    CSHA256().Write(UCharCast(stream.data()), stream.size()).Finalize(digest);
    // The first 16 digest bytes become the two keys, read as little-endian on every platform so
    // that both peers compute the same ids.
    m_hasher.emplace(ReadLE64(digest), ReadLE64(digest + 8));
}

uint64_t CBlockHeaderAndShortTxIDs::GetShortID(const Wtxid& wtxid) const
{
    // Keeps the low 48 bits, the 6 bytes that travel on the wire; unmasked, a computed id would
    // not equal a received one.
    return (*Assert(m_hasher))(wtxid.ToUint256()) & 0xffffffffffffULL;
}

size_t CBlockHeaderAndShortTxIDs::SerializedSize() const
{
    return GetSerializeSize(*this);
}

namespace {

// Short id to block position, chained. The bucket count is the smallest
// power of two not below the number of ids and the bucket is the id's low
// bits: fixed, so that a crowded bucket is a property of the ids alone, and
// without a division per lookup.
class ShortIdTable
{
    struct Entry {
        uint64_t id;
        uint16_t pos;
        uint32_t next;
    };
    // Ends a chain, and as a head marks an empty bucket.
    static constexpr uint32_t NONE{std::numeric_limits<uint32_t>::max()};
    std::vector<uint32_t> m_heads;
    std::vector<uint32_t> m_sizes;
    std::vector<Entry> m_entries;

    // The mask acts as a modulo only because the bucket count is a power of two: 5 ids give 8
    // buckets, and id 29 lands in 29 & 7 = 5.
    size_t Bucket(uint64_t id) const { return id & (m_heads.size() - 1); }

public:
    explicit ShortIdTable(size_t ids) : m_heads(std::bit_ceil(std::max<size_t>(ids, 1)), NONE), m_sizes(m_heads.size(), 0)
    {
        m_entries.reserve(ids);
    }

    // Maps id to pos (a repeated id takes the new pos); returns the size of
    // the id's bucket afterwards.
    size_t Insert(uint64_t id, uint16_t pos)
    {
        const size_t b{Bucket(id)};
        for (uint32_t i = m_heads[b]; i != NONE; i = m_entries[i].next) {
            if (m_entries[i].id == id) {
                m_entries[i].pos = pos;
                return m_sizes[b];
            }
        }
        // The new entry goes to the front of its chain, so the old head is saved as its successor
        // before being overwritten.
        m_entries.push_back({id, pos, m_heads[b]});
        m_heads[b] = static_cast<uint32_t>(m_entries.size() - 1);
        return ++m_sizes[b];
    }

    std::optional<uint16_t> Find(uint64_t id) const
    {
        for (uint32_t i = m_heads[Bucket(id)]; i != NONE; i = m_entries[i].next) {
            if (m_entries[i].id == id) return m_entries[i].pos;
        }
        return std::nullopt;
    }

    size_t size() const { return m_entries.size(); }
};

} // namespace

// A failure after m_header is set leaves the object occupied, and the reuse check then refuses a
// second call; another attempt needs a new object.
ReadStatus PartiallyDownloadedBlock::InitData(const CBlockHeaderAndShortTxIDs& cmpctblock,
                                              const std::vector<std::pair<Wtxid, CTransactionRef>>& extra_txn)
{
    LogDebug(VeltrixLog::CMPCTBLOCK, "Initializing PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
             cmpctblock.m_header.GetHash().ToString(), cmpctblock.SerializedSize());
    if (cmpctblock.m_header.IsNull() || (cmpctblock.m_short_ids.empty() && cmpctblock.m_prefilled.empty())) {
        return ReadStatus::Invalid;
    }
    // Comes before the resize, so that the record's counts cannot demand an arbitrarily large
    // vector.
    if (cmpctblock.TxCount() > MAX_COMPACT_BLOCK_TXS) return ReadStatus::Invalid;
    if (!m_header.IsNull() || !txn_available.empty()) return ReadStatus::Invalid;

    m_header = cmpctblock.m_header;
    txn_available.resize(cmpctblock.TxCount());

    // Starting at -1 lets one formula serve the absolute first index and the later gaps: indexes 0
    // and 2 give -1 + 0 + 1 = 0, then 0 + 2 + 1 = 3.
    int32_t last_prefilled{-1};
    for (size_t i = 0; i < cmpctblock.m_prefilled.size(); ++i) {
        const PrefilledTx& prefilled{cmpctblock.m_prefilled[i]};
        if (prefilled.m_tx->vin.empty() && prefilled.m_tx->vout.empty()) return ReadStatus::Invalid;
        last_prefilled += prefilled.m_index + 1;
        if (last_prefilled > std::numeric_limits<uint16_t>::max()) return ReadStatus::Invalid;
        // Past this, some position would be covered by nothing.
        if (static_cast<uint32_t>(last_prefilled) > cmpctblock.m_short_ids.size() + i) return ReadStatus::Invalid;
        txn_available[last_prefilled] = prefilled.m_tx;
    }
    m_prefilled_count = cmpctblock.m_prefilled.size();

    ShortIdTable table{cmpctblock.m_short_ids.size()};
    uint16_t offset{0};
    // Short ids fill the positions the prefilled ones left, in order. With 0 and 3 prefilled, four
    // ids go to 1, 2, 4 and 5. The bound checked above guarantees a free position for each id, so
    // the inner loop stays inside the vector.
    for (size_t i = 0; i < cmpctblock.m_short_ids.size(); ++i) {
        while (txn_available[i + offset]) ++offset;
        if (table.Insert(cmpctblock.m_short_ids[i], static_cast<uint16_t>(i + offset)) > MAX_SHORT_ID_BUCKET_SIZE) {
            return ReadStatus::Failed;
        }
    }
    // A repeated id adds no entry, so the table comes out smaller. Two positions sharing an id
    // cannot be told apart.
    if (table.size() != cmpctblock.m_short_ids.size()) return ReadStatus::Failed;

    // A position matched twice stays empty: which one is in the block is
    // unknown, so it is requested.
    std::vector<bool> matched(txn_available.size(), false);
    if (m_pool != nullptr && table.size() > 0) {
        LOCK(m_pool->m_pool_mutex);
        for (const auto& [wtxid, entry] : m_pool->GetWtxidVector()) {
            if (const auto pos{table.Find(cmpctblock.GetShortID(wtxid))}) {
                // matched is needed besides txn_available: a position cleared after two matches
                // looks empty, and a third match would otherwise fill it again.
                if (!matched[*pos]) {
                    txn_available[*pos] = entry->GetSharedTx();
                    matched[*pos] = true;
                    ++m_mempool_count;
                } else if (txn_available[*pos]) {
                    txn_available[*pos].reset();
                    --m_mempool_count;
                }
            }
            // Stops once every id has a candidate. A second match further on then goes unseen, and
            // a wrong pick is left for the mutation check in FillBlock.
            if (m_mempool_count == table.size()) break;
        }
    }
    for (const auto& [wtxid, tx] : extra_txn) {
        // A never-filled ring slot: the sender could aim an id at its zero
        // wtxid, and it has nothing to give.
        if (!tx) continue;
        if (const auto pos{table.Find(cmpctblock.GetShortID(wtxid))}) {
            if (!matched[*pos]) {
                txn_available[*pos] = tx;
                matched[*pos] = true;
                ++m_mempool_count;
                ++m_extra_count;
            } else if (txn_available[*pos] && txn_available[*pos]->GetWitnessHash() != wtxid) {
                // Reached only for a different wtxid: the extra list may repeat a transaction that
                // is already in place, which is no conflict.
                txn_available[*pos].reset();
                --m_mempool_count;
                --m_extra_count;
            }
        }
        if (m_mempool_count == table.size()) break;
    }

    LogDebug(VeltrixLog::CMPCTBLOCK, "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of %u bytes\n",
             cmpctblock.m_header.GetHash().ToString(), cmpctblock.SerializedSize());
    return ReadStatus::Ok;
}

bool PartiallyDownloadedBlock::TxAvailableAt(size_t index) const
{
    // Answers before the assertion, because without a header txn_available is empty and any index
    // would be fatal.
    if (m_header.IsNull()) return false;
    Assert(index < txn_available.size());
    return txn_available[index] != nullptr;
}

// Works by position: each empty slot takes the next entry of vtx_missing, so a wrong order there
// yields a wrong block. The caller must go by the status, since block is already overwritten when
// later checks fail.
ReadStatus PartiallyDownloadedBlock::FillBlock(CBlock& block, const std::vector<CTransactionRef>& vtx_missing, bool segwit_active)
{
    if (m_header.IsNull()) return ReadStatus::Invalid;
    block = CBlock{m_header};
    block.vtx.resize(txn_available.size());

    size_t tx_missing_offset{0};
    for (size_t i = 0; i < txn_available.size(); ++i) {
        if (txn_available[i]) {
            block.vtx[i] = std::move(txn_available[i]);
        } else {
            if (tx_missing_offset >= vtx_missing.size()) return ReadStatus::Invalid;
            block.vtx[i] = vtx_missing[tx_missing_offset++];
        }
    }
    // Consumed: a second fill has nothing to work with.
    m_header = CBlockHeader{};
    txn_available.clear();
    // Leftover transactions mean that the answer does not fit the gaps, just as too few do.
    if (tx_missing_offset != vtx_missing.size()) return ReadStatus::Invalid;

    const bool mutated{m_mutation_check_override ? m_mutation_check_override(block, segwit_active)
                                                 : IsBlockMutated(block, segwit_active)};
    // Failed rather than Invalid, since a short id may have matched the wrong transaction of our
    // own without any fault of the sender.
    if (mutated) return ReadStatus::Failed;

    // Guards the size summation, which serves only the log line.
    if (LogAcceptCategory(VeltrixLog::CMPCTBLOCK, VeltrixLog::Level::Debug)) {
        uint32_t tx_missing_size{0};
        for (const auto& tx : vtx_missing) tx_missing_size += tx->GetTotalSize();
        LogDebug(VeltrixLog::CMPCTBLOCK,
                 "Successfully reconstructed block %s with %u txn prefilled, %u txn from mempool (incl at least %u from extra pool) and %u txn (%u bytes) requested\n",
                 block.GetHash().ToString(), m_prefilled_count, m_mempool_count, m_extra_count, vtx_missing.size(),
                 tx_missing_size);
        if (vtx_missing.size() <= 4) {
            for (const auto& tx : vtx_missing) {
                LogDebug(VeltrixLog::CMPCTBLOCK, "Reconstructed block %s required tx %s\n", block.GetHash().ToString(),
                         tx->GetHash().ToString());
            }
        }
    }
    return ReadStatus::Ok;
}
