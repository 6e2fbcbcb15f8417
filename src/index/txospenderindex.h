// TxoSpenderIndex: which confirmed transaction spent an output.
//
// For every input of every indexed block but the coinbase it stores a key
// 's' + SipHash(outpoint) (8 bytes LE) + the spender's TxDiskPos (three
// VARINTs) with a one-byte value. A lookup seeks to the 9-byte prefix, reads
// each candidate from the block files and keeps the one that really spends
// the outpoint, so hash collisions cost a read, never a wrong answer. The
// SipHash keys are drawn once per database and stored under "siphash_key".
//
// Thread-safety: FindSpender may run on any thread alongside the writer.
#ifndef VELTRIX_INDEX_TXOSPENDERINDEX_H
#define VELTRIX_INDEX_TXOSPENDERINDEX_H

#include <index/base.h>
#include <index/disktxpos.h>
#include <primitives/transaction.h>
#include <util/expected.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

static constexpr bool DEFAULT_TXOSPENDERINDEX{false};

struct TxoSpender {
    CTransactionRef tx;
    uint256 block_hash;
};

namespace txospenderindex {
// The key of one spend record.
struct SpenderKey {
    uint64_t hash{0};
    TxDiskPos pos;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ser_writedata8(s, 's');
        ser_writedata64(s, hash);
        s << pos;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        if (ser_readdata8(s) != 's') throw std::ios_base::failure("Invalid format for spender index DB key");
        hash = ser_readdata64(s);
        s >> pos;
    }
};
} // namespace txospenderindex

// (spent outpoint, position of the spending transaction) for every input of
// block but the coinbase, in block order.
std::vector<std::pair<COutPoint, TxDiskPos>> BuildSpenderPositions(const interfaces::BlockInfo& block);

class TxoSpenderIndex : public BaseIndex
{
private:
    std::unique_ptr<BaseIndex::IndexDB> m_db;
    std::pair<uint64_t, uint64_t> m_siphash_key{0, 0};
    // The database holds records but no readable key: Init refuses.
    bool m_key_missing{false};

    bool AllowPrune() const override { return false; }
    uint64_t OutpointHash(const COutPoint& outpoint) const;
    void WriteSpenderInfos(const std::vector<std::pair<COutPoint, TxDiskPos>>& items);
    void EraseSpenderInfos(const std::vector<std::pair<COutPoint, TxDiskPos>>& items);
    util::Expected<TxoSpender, std::string> ReadTransaction(const TxDiskPos& pos) const;

protected:
    bool CustomInit(const std::optional<interfaces::BlockRef>& block) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomRemove(const interfaces::BlockInfo& block) override;
    BaseIndex::IndexDB& GetDB() const override { return *m_db; }

public:
    TxoSpenderIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory = false, bool f_wipe = false);
    ~TxoSpenderIndex() override;

    // The indexed spender of txo, none when no indexed transaction spends
    // it, or an error text when a candidate cannot be read.
    util::Expected<std::optional<TxoSpender>, std::string> FindSpender(const COutPoint& txo) const;

    IndexOptions CustomOptions() override { return {.disconnect_data = true}; }
};

extern std::unique_ptr<TxoSpenderIndex> g_spender_index;

#endif // VELTRIX_INDEX_TXOSPENDERINDEX_H
