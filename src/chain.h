// The block tree in memory and the chains drawn through it.
//
// One CBlockIndex per known header. Entries link to their parent (pprev) and
// to a skip ancestor (pskip) whose height follows a fixed pattern, so that
// GetAncestor and LastCommonAncestor take a number of steps logarithmic in
// the height difference. The chain-state layer creates, links and owns the
// entries (they live as long as the block index map, whose keys phashBlock
// points at) and maintains their status flags.
//
// CChain is one branch of the tree as a height-indexed vector of non-owning
// pointers: the active chain, the best-header chain, and so on.
//
// Not thread-safe: entries and chains are read and changed under the
// chain-state lock (cs_main) of the caller.
#ifndef VELTRIX_CHAIN_H
#define VELTRIX_CHAIN_H

#include <arith_uint256.h>
#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Consensus {
struct Params;
} // namespace Consensus

// nSequenceId of entries loaded from disk; blocks whose data arrives during
// the run are numbered above it in arrival order.
static constexpr int32_t SEQ_ID_INIT_FROM_DISK = 1;

// Bits of CBlockIndex::nStatus. The low three bits hold the validity level
// the block has reached; the others are independent flags.
enum BlockStatus : uint32_t {
    BLOCK_VALID_TREE = 2,         // header valid, parent known, work summed
    BLOCK_VALID_TRANSACTIONS = 3, // data received, context-free checks passed
    BLOCK_VALID_CHAIN = 4,        // checks against its chain position passed
    BLOCK_VALID_SCRIPTS = 5,      // connected: scripts and amounts verified
    BLOCK_VALID_MASK = 7,

    BLOCK_HAVE_DATA = 8,  // full block at (nFile, nDataPos)
    BLOCK_HAVE_UNDO = 16, // undo data at (nFile, nUndoPos)

    BLOCK_FAILED_VALID = 32, // this block or an ancestor failed validation
    // Older data marks descendants of a failed block this way; converted to
    // BLOCK_FAILED_VALID on load.
    BLOCK_FAILED_CHILD_LEGACY = 64,

    BLOCK_OPT_WITNESS = 128, // data was received with witnesses
};

class CBlockIndex
{
public:
    // Key of the block index map; not owned.
    const uint256* phashBlock{nullptr};
    CBlockIndex* pprev{nullptr};
    // Ancestor at the skip height of nHeight; set by BuildSkip.
    CBlockIndex* pskip{nullptr};
    int32_t nHeight{0};

    int32_t nFile{0};
    uint32_t nDataPos{0};
    uint32_t nUndoPos{0};

    // Work of the branch up to and including this block.
    arith_uint256 nChainWork{};
    // 0 until the block's data has been received and checked.
    uint32_t nTx{0};
    // Transactions from genesis up to and including this block; 0 = unknown.
    uint64_t m_chain_tx_count{0};
    uint32_t nStatus{0};

    int32_t nVersion{0};
    uint256 hashMerkleRoot{};
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    int32_t nSequenceId{SEQ_ID_INIT_FROM_DISK};
    // Largest nTime of this entry and its ancestors.
    uint32_t nTimeMax{0};

    CBlockIndex() = default;
    explicit CBlockIndex(const CBlockHeader& block)
        : nVersion{block.nVersion}, hashMerkleRoot{block.hashMerkleRoot}, nTime{block.nTime}, nBits{block.nBits}, nNonce{block.nNonce}
    {
    }

    uint256 GetBlockHash() const;
    // The header this entry was made from.
    CBlockHeader GetHeader() const;

    bool HaveNumChainTxs() const { return m_chain_tx_count != 0; }

    // Reached validity level nUpTo and not failed.
    bool IsValid(uint32_t nUpTo = BLOCK_VALID_TRANSACTIONS) const;
    // Raises the level to nUpTo unless the entry failed or is already there;
    // returns whether it changed.
    bool RaiseValidity(uint32_t nUpTo);

    // Median of the times of this entry and up to ten ancestors.
    int64_t GetMedianTimePast() const;

    // Sets pskip from pprev; call once the parent is linked.
    void BuildSkip();

    // The entry of this branch at `height`; null when height is negative or
    // above nHeight.
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;

    std::string ToString() const;

protected:
    // A copy's links and hash pointer would describe another entry; only a
    // derived record (the stored form) may take one.
    CBlockIndex(const CBlockIndex&) = default;
    CBlockIndex& operator=(const CBlockIndex&) = default;
};

// Expected number of hashes for a block at `block`'s target: 2^256 / (target
// + 1); 0 for a negative, zero or overflowing nBits.
arith_uint256 GetBlockProof(const CBlockIndex& block);

// Seconds that the work between `from` and `to` takes at `tip`'s difficulty
// and the target spacing; negative when `from` has more work, saturating at
// +/- INT64_MAX.
int64_t GetBlockProofEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip, const Consensus::Params& params);

// The highest entry that is (an ancestor of) both; null when they share none
// or either is null.
const CBlockIndex* LastCommonAncestor(const CBlockIndex* pa, const CBlockIndex* pb);

class CChain
{
    std::vector<CBlockIndex*> vChain;

public:
    CChain() = default;
    CChain(const CChain&) = delete;
    CChain& operator=(const CChain&) = delete;
    CChain(CChain&&) = default;
    CChain& operator=(CChain&&) = default;

    CBlockIndex* Genesis() const { return vChain.empty() ? nullptr : vChain.front(); }
    CBlockIndex* Tip() const { return vChain.empty() ? nullptr : vChain.back(); }

    // Null outside 0..Height().
    CBlockIndex* operator[](int nHeight) const
    {
        if (nHeight < 0 || nHeight >= static_cast<int>(vChain.size())) return nullptr;
        return vChain[nHeight];
    }

    bool Contains(const CBlockIndex* pindex) const { return pindex != nullptr && (*this)[pindex->nHeight] == pindex; }

    // The successor of an entry of this chain; null for the tip or an entry
    // not in the chain.
    CBlockIndex* Next(const CBlockIndex* pindex) const
    {
        if (Contains(pindex)) return (*this)[pindex->nHeight + 1];
        return nullptr;
    }

    // -1 when empty.
    int Height() const { return static_cast<int>(vChain.size()) - 1; }

    // Makes `block` the tip, rewriting only the heights where the old chain
    // differs from the new branch.
    void SetTip(CBlockIndex& block);

    // The highest entry of this chain that is `pindex` or one of its
    // ancestors; null for null or when there is none.
    const CBlockIndex* FindFork(const CBlockIndex* pindex) const;

    // The lowest entry with nTimeMax >= nTime and nHeight >= height, or null.
    CBlockIndex* FindEarliestAtLeast(int64_t nTime, int height) const;
};

// Block hashes from `index` back to genesis: twelve consecutive heights, then
// gaps doubling each step, always ending with genesis. Empty for null.
std::vector<uint256> LocatorEntries(const CBlockIndex* index);
CBlockLocator GetLocator(const CBlockIndex* index);

#endif // VELTRIX_CHAIN_H
