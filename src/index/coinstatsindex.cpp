/*
 * Keeps running totals and a rolling hash of the unspent output set and stores a snapshot after
 * each block, so that statistics at a block come from its stored record. CustomInit restores the
 * state and checks it against the last committed block's record; CustomAppend moves it forward,
 * and CustomRemove, through RevertBlock, moves it back. Blocks must arrive in chain order. Block
 * records are written as blocks arrive, while the running hash is saved in CustomCommit.
 */
#include <index/coinstatsindex.h>

#include <chain.h>
#include <coins.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <undo.h>
#include <util/check.h>
#include <validation.h>

#include <limits>

using coinstatsindex::DBVal;
using kernel::ApplyCoinHash;
using kernel::RemoveCoinHash;

constexpr uint8_t DB_MUHASH{'M'};

std::unique_ptr<CoinStatsIndex> g_coin_statistics_index;

// Append and revert must judge a script alike, or the set hash would not cancel out. A script of
// exactly MAX_SCRIPT_SIZE bytes still counts as spendable.
static bool IsUnspendable(const CScript& script)
{
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_SIZE;
}

// The undo data must hold one entry per non-coinbase transaction and one
// coin per input; a block whose undo data does not is refused, not indexed.
static bool UndoMatchesBlock(const CBlock& block, const CBlockUndo& undo)
{
    // Testing for an empty block first keeps size() - 1 from wrapping around. A block of three
    // transactions needs two undo entries, since the coinbase spends no coin.
    if (block.vtx.empty() || undo.vtxundo.size() != block.vtx.size() - 1) return false;
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        // Equal counts let the callers use one index for both vin and vprevout.
        if (undo.vtxundo[i - 1].vprevout.size() != block.vtx[i]->vin.size()) return false;
    }
    return true;
}

// (block hash, record) under the height, or the record alone under the hash.
static bool LookUpBlockRecord(const CDBWrapper& db, const uint256& hash, int height, DBVal& result)
{
    // After a reorganisation the row at this height may belong to another block, so the stored
    // hash decides. A height without a readable row fails at once, without trying the hash key.
    std::pair<uint256, DBVal> read_out;
    if (!db.Read(index_util::HeightKey(height), read_out)) return false;
    if (read_out.first == hash) {
        result = std::move(read_out.second);
        return true;
    }
    return db.Read(index_util::HashKey(hash), result);
}

CoinStatsIndex::CoinStatsIndex(std::unique_ptr<interfaces::Chain> chain, size_t n_cache_size, bool f_memory, bool f_wipe)
    : BaseIndex(std::move(chain), "coinstatsindex")
{
    const fs::path indexes = DataDir() / "indexes";
    const fs::path old_path = indexes / "coinstats";
    std::error_code ec;
    if (fs::exists(old_path, ec)) {
        LogWarning("Old version of coinstatsindex found at %s. This folder can be safely deleted unless you plan to "
                   "downgrade your node to version 29 or lower.",
                   fs::PathToUtf8(old_path));
    }
    const fs::path path = indexes / "coinstatsindex";
    fs::create_directories(path);
    m_db = std::make_unique<BaseIndex::IndexDB>(path / "db", n_cache_size, f_memory, f_wipe, DatabaseOptions());
}

// The framework must stop calling in while this class's overrides and database still exist; the
// base destructor would be too late.
CoinStatsIndex::~CoinStatsIndex()
{
    Interrupt();
    Stop();
}

// Adds one block to the running state and stores the result under its height. An output created
// and spent in the same block is added and removed again, with no net effect on the hash, count or
// amount.
bool CoinStatsIndex::CustomAppend(const interfaces::BlockInfo& block)
{
    const CAmount block_subsidy = GetBlockSubsidy(block.height, m_chainstate->m_chainman.GetConsensus());
    m_totals.total_subsidy += block_subsidy;

    if (block.height == 0) {
        // The genesis outputs never enter the set.
        m_totals.total_unspendables_genesis_block += block_subsidy;
    } else {
        Assert(block.prev_hash);
        if (*block.prev_hash != m_last_block_hash) {
            LogError("previous block header belongs to unexpected block %s; expected %s", m_last_block_hash.ToString(),
                     block.prev_hash->ToString());
            return false;
        }
        const CBlock& data = *Assert(block.data);
        const CBlockUndo& undo = *Assert(block.undo_data);
        if (!UndoMatchesBlock(data, undo)) {
            LogError("undo data of block %s does not match its transactions", block.hash.ToString());
            return false;
        }

        for (size_t i = 0; i < data.vtx.size(); ++i) {
            const CTransactionRef& tx = data.vtx[i];
            const bool is_coinbase = tx->IsCoinBase();
            // The outputs of such a coinbase do not enter the set, so nothing is hashed and the
            // subsidy is booked as unspendable.
            if (is_coinbase && IsBIP30Unspendable(block.hash, block.height)) {
                m_totals.total_unspendables_bip30 += block_subsidy;
                continue;
            }
            for (uint32_t j = 0; j < tx->vout.size(); ++j) {
                const CTxOut& out = tx->vout[j];
                if (IsUnspendable(out.scriptPubKey)) {
                    m_totals.total_unspendables_scripts += out.nValue;
                    continue;
                }
                const Coin coin{out, block.height, is_coinbase};
                ApplyCoinHash(m_muhash, COutPoint{tx->GetHash(), j}, coin);
                if (is_coinbase) {
                    m_totals.total_coinbase_amount += out.nValue;
                } else {
                    m_totals.total_new_outputs_ex_coinbase_amount += out.nValue;
                }
                ++m_totals.transaction_output_count;
                m_totals.total_amount += out.nValue;
                m_totals.bogo_size += kernel::BogoSize(out.scriptPubKey);
            }
            if (is_coinbase) continue;
            // The undo data has no coinbase entry, so the coins spent by transaction i are at i -
            // 1.
            const CTxUndo& tx_undo = undo.vtxundo[i - 1];
            for (size_t j = 0; j < tx_undo.vprevout.size(); ++j) {
                const Coin& coin = tx_undo.vprevout[j];
                RemoveCoinHash(m_muhash, tx->vin[j].prevout, coin);
                m_totals.total_prevout_spent_amount += coin.out.nValue;
                --m_totals.transaction_output_count;
                m_totals.total_amount -= coin.out.nValue;
                m_totals.bogo_size -= kernel::BogoSize(coin.out.scriptPubKey);
            }
        }
    }

    // Whatever miners left unclaimed keeps the identity: subsidies + spent =
    // new outputs + coinbase outputs + the unspendable totals.
    const CAmount unspendables = m_totals.total_unspendables_genesis_block + m_totals.total_unspendables_bip30 +
                                 m_totals.total_unspendables_scripts + m_totals.total_unspendables_unclaimed_rewards;
    // In coins: genesis has subsidy 50 and unspendable 50, which leaves 0. If block 1 adds a
    // subsidy of 50 and its coinbase pays out 49, the result is (0 + 100) - (0 + 49 + 50) = 1.
    // Earlier unclaimed amounts are already in unspendables, so this is the new block's share
    // alone.
    const arith_uint256 unclaimed_rewards =
        (m_totals.total_prevout_spent_amount + arith_uint256(static_cast<uint64_t>(m_totals.total_subsidy))) -
        (m_totals.total_new_outputs_ex_coinbase_amount + m_totals.total_coinbase_amount +
         arith_uint256(static_cast<uint64_t>(unspendables)));
    // The arithmetic is unsigned: outputs exceeding the available amount would wrap to a huge
    // number, which is stopped here before it is narrowed to CAmount.
    Assert(unclaimed_rewards <= arith_uint256(static_cast<uint64_t>(std::numeric_limits<CAmount>::max())));
    m_totals.total_unspendables_unclaimed_rewards += static_cast<CAmount>(unclaimed_rewards.GetLow64());

    std::pair<uint256, DBVal> value;
    value.first = block.hash;
    value.second = m_totals;
    // The muhash field of m_totals is not kept current, so the digest goes into the copy; m_muhash
    // carries on with the next block.
    m_muhash.Finalize(value.second.muhash);

    // This write does not wait for a commit, so after a crash there may be records past the saved
    // hash state. CustomInit therefore looks up the committed block's own record.
    CDBBatch batch(*m_db);
    batch.Write(index_util::HeightKey(block.height), value);
    m_db->WriteBatch(batch);
    m_last_block_hash = block.hash;
    return true;
}

bool CoinStatsIndex::CustomRemove(const interfaces::BlockInfo& block)
{
    CDBBatch batch(*m_db);
    std::unique_ptr<CDBIterator> db_it(m_db->NewIterator());
    // The removed block stays readable under its hash.
    if (!index_util::CopyHeightIndexToHashIndex<DBVal>(*db_it, batch, GetName(), block.height)) return false;
    m_db->WriteBatch(batch);
    return RevertBlock(block);
}

// Reads the database and leaves the running state alone, so it can also serve older blocks and
// ones since rewound.
std::optional<kernel::CCoinsStats> CoinStatsIndex::LookUpStats(const CBlockIndex& block_index) const
{
    kernel::CCoinsStats stats{block_index.nHeight, block_index.GetBlockHash()};
    stats.from_index = true;

    DBVal entry;
    if (!LookUpBlockRecord(*m_db, block_index.GetBlockHash(), block_index.nHeight, entry)) return std::nullopt;

    stats.utxo_hash = entry.muhash;
    stats.txouts = entry.transaction_output_count;
    stats.bogosize = entry.bogo_size;
    stats.total_amount = entry.total_amount;
    stats.subsidy_total = entry.total_subsidy;
    stats.prevout_spent_total = entry.total_prevout_spent_amount;
    stats.new_outputs_ex_coinbase_total = entry.total_new_outputs_ex_coinbase_amount;
    stats.coinbase_total = entry.total_coinbase_amount;
    stats.unspendables_genesis_block = entry.total_unspendables_genesis_block;
    stats.unspendables_bip30 = entry.total_unspendables_bip30;
    stats.unspendables_scripts = entry.total_unspendables_scripts;
    stats.unspendables_unclaimed_rewards = entry.total_unspendables_unclaimed_rewards;
    return stats;
}

bool CoinStatsIndex::CustomInit(const std::optional<interfaces::BlockRef>& block)
{
    // Read fails both for an absent key and for one that does not decode; Exists tells a fresh
    // index from a damaged one. A fresh index starts from the hash of the empty set.
    if (!m_db->Read(DB_MUHASH, m_muhash)) {
        if (m_db->Exists(DB_MUHASH)) {
            LogError("Cannot read current %s state; index may be corrupted", GetName());
            return false;
        }
        m_muhash = MuHash3072{};
    }
    if (block) {
        DBVal entry;
        if (!LookUpBlockRecord(*m_db, block->hash, block->height, entry)) {
            LogError("Cannot read current %s state; index may be corrupted", GetName());
            return false;
        }
        // The record and the hash state are stored under separate keys; equal digests show that
        // they describe the same set before further blocks are applied.
        uint256 out;
        m_muhash.Finalize(out);
        if (entry.muhash != out) {
            LogError("Cannot read current %s state; index may be corrupted", GetName());
            return false;
        }
        m_totals = entry;
        m_last_block_hash = block->hash;
    }
    return true;
}

// Adds to the caller's batch without writing it. The totals need no entry, as CustomInit takes
// them from the block record.
bool CoinStatsIndex::CustomCommit(CDBBatch& batch)
{
    // The set hash and the locator reach the disk together.
    batch.Write(DB_MUHASH, m_muhash);
    return true;
}

// Moves the running state back to the parent. The hash is computed backwards, with the block's
// outputs removed and its spent coins restored, while the totals are taken whole from the parent's
// record. Outputs skipped by CustomAppend are skipped here too, and a removed coin needs the same
// height and coinbase flag as when it was added, because the hash covers them.
bool CoinStatsIndex::RevertBlock(const interfaces::BlockInfo& block)
{
    std::pair<uint256, DBVal> read_out;
    if (block.height > 0) {
        const uint256& prev_hash = *Assert(block.prev_hash);
        if (!m_db->Read(index_util::HeightKey(block.height - 1), read_out)) return false;
        if (read_out.first != prev_hash) {
            LogWarning("previous block header belongs to unexpected block %s; expected %s", read_out.first.ToString(),
                       prev_hash.ToString());
            if (!m_db->Read(index_util::HashKey(prev_hash), read_out.second)) {
                LogError("previous block header not found; expected %s", prev_hash.ToString());
                return false;
            }
        }
    }

    const CBlock& data = *Assert(block.data);
    if (block.height > 0) {
        const CBlockUndo& undo = *Assert(block.undo_data);
        if (!UndoMatchesBlock(data, undo)) {
            LogError("undo data of block %s does not match its transactions", block.hash.ToString());
            return false;
        }
        for (size_t i = 0; i < data.vtx.size(); ++i) {
            const CTransactionRef& tx = data.vtx[i];
            const bool is_coinbase = tx->IsCoinBase();
            if (is_coinbase && IsBIP30Unspendable(block.hash, block.height)) continue;
            for (uint32_t j = 0; j < tx->vout.size(); ++j) {
                const CTxOut& out = tx->vout[j];
                if (IsUnspendable(out.scriptPubKey)) continue;
                RemoveCoinHash(m_muhash, COutPoint{tx->GetHash(), j}, Coin{out, block.height, is_coinbase});
            }
            if (is_coinbase) continue;
            const CTxUndo& tx_undo = undo.vtxundo[i - 1];
            for (size_t j = 0; j < tx_undo.vprevout.size(); ++j) {
                ApplyCoinHash(m_muhash, tx->vin[j].prevout, tx_undo.vprevout[j]);
            }
        }
    }

    uint256 out;
    m_muhash.Finalize(out);
    // A wrong undo coin or a wrong parent record shows up here as a different digest, before the
    // parent's totals are adopted.
    if (read_out.second.muhash != out) {
        LogError("set hash of %s after reverting block %s does not match its parent's record", GetName(),
                 block.hash.ToString());
        return false;
    }
    m_totals = read_out.second;
    m_last_block_hash = block.prev_hash ? *block.prev_hash : uint256{};
    return true;
}
