/*
 * Builds and checks partial merkle trees, which prove that chosen transactions belong to a block
 * without listing every txid. Building walks depth first from the root and writes one flag per
 * visited node, plus a hash wherever the walk stops. Extraction replays the same walk, reading
 * flags and hashes in that order and rebuilding the root. Both sides derive the tree's shape from
 * the transaction count alone, so the two walks must stay in step. Comparing the returned root
 * with the one in the block header is left to the caller.
 */
#include <merkleblock.h>

#include <common/bloom.h>
#include <consensus/tx_check.h>
#include <hash.h>

// More leaves than the largest block can hold (at 240 weight units, a
// 60-byte transaction, each) marks a forged count.
static constexpr uint32_t MAX_TREE_TRANSACTIONS{MAX_BLOCK_WEIGHT / 240};

CPartialMerkleTree::CPartialMerkleTree(const std::vector<Txid>& txids, const std::vector<bool>& matches)
    : m_transactions(static_cast<uint32_t>(txids.size())), m_bad(false)
{
    // Finds the lowest level that has a single node: 5 transactions give widths 5, 3, 2, 1, so the
    // root is at height 3.
    int height = 0;
    while (CalcTreeWidth(height) > 1) ++height;
    TraverseAndBuild(height, 0, txids, matches);
}

uint256 CPartialMerkleTree::CalcHash(int height, unsigned int pos, const std::vector<Txid>& txids) const
{
    if (height == 0) return txids[pos].ToUint256();
    const uint256 left = CalcHash(height - 1, pos * 2, txids);
    // An odd last node pairs with itself.
    const uint256 right = pos * 2 + 1 < CalcTreeWidth(height - 1) ? CalcHash(height - 1, pos * 2 + 1, txids) : left;
    return Hash(left, right);
}

void CPartialMerkleTree::TraverseAndBuild(int height, unsigned int pos, const std::vector<Txid>& txids,
                                          const std::vector<bool>& matches)
{
    bool parent_of_match = false;
    // The leaves below this node, cut off at the real count: with 5 transactions, node 1 at height
    // 2 would span leaves 4 to 7 and covers leaf 4 alone.
    for (unsigned int p = pos << height; p < (pos + 1) << height && p < m_transactions; ++p) {
        parent_of_match |= matches[p];
    }
    m_bits.push_back(parent_of_match);
    // A subtree without a match shrinks to its hash. A matched leaf writes its txid too, and its
    // set flag is how extraction tells it from a mere sibling.
    if (height == 0 || !parent_of_match) {
        m_hashes.push_back(CalcHash(height, pos, txids));
        return;
    }
    TraverseAndBuild(height - 1, pos * 2, txids, matches);
    if (pos * 2 + 1 < CalcTreeWidth(height - 1)) TraverseAndBuild(height - 1, pos * 2 + 1, txids, matches);
}

uint256 CPartialMerkleTree::TraverseAndExtract(int height, unsigned int pos, unsigned int& bits_used,
                                               unsigned int& hashes_used, std::vector<Txid>& matches,
                                               std::vector<unsigned int>& indices)
{
    // Running out of flags or hashes only marks the tree bad; the null hash is a placeholder, and
    // ExtractMatches turns m_bad into failure at the end.
    if (bits_used >= m_bits.size()) {
        m_bad = true;
        return uint256();
    }
    const bool parent_of_match = m_bits[bits_used++];
    if (height == 0 || !parent_of_match) {
        if (hashes_used >= m_hashes.size()) {
            m_bad = true;
            return uint256();
        }
        const uint256& hash = m_hashes[hashes_used++];
        if (height == 0 && parent_of_match) {
            matches.push_back(Txid::FromUint256(hash));
            indices.push_back(pos);
        }
        return hash;
    }
    const uint256 left = TraverseAndExtract(height - 1, pos * 2, bits_used, hashes_used, matches, indices);
    uint256 right;
    if (pos * 2 + 1 < CalcTreeWidth(height - 1)) {
        right = TraverseAndExtract(height - 1, pos * 2 + 1, bits_used, hashes_used, matches, indices);
        // Two equal children would let a repeated subtree pose as other
        // transactions under the same root.
        if (right == left) m_bad = true;
    } else {
        right = left;
    }
    return Hash(left, right);
}

uint256 CPartialMerkleTree::ExtractMatches(std::vector<Txid>& matches, std::vector<unsigned int>& indices)
{
    matches.clear();
    indices.clear();
    if (m_transactions == 0 || m_transactions > MAX_TREE_TRANSACTIONS) return uint256();
    // Each hash stands for at least one transaction and uses up one flag, so neither count can be
    // larger in a tree built here.
    if (m_hashes.size() > m_transactions) return uint256();
    if (m_bits.size() < m_hashes.size()) return uint256();
    int height = 0;
    while (CalcTreeWidth(height) > 1) ++height;
    unsigned int bits_used = 0;
    unsigned int hashes_used = 0;
    const uint256 root = TraverseAndExtract(height, 0, bits_used, hashes_used, matches, indices);
    if (m_bad) return uint256();
    // Every byte of flags and every hash must have been consumed.
    if ((bits_used + 7) / 8 != (m_bits.size() + 7) / 8) return uint256();
    if (hashes_used != m_hashes.size()) return uint256();
    return root;
}

CMerkleBlock::CMerkleBlock(const CBlock& block, CBloomFilter* filter, const std::set<Txid>* txids)
    : m_header(block.GetBlockHeader())
{
    std::vector<bool> matches;
    std::vector<Txid> hashes;
    matches.reserve(block.vtx.size());
    hashes.reserve(block.vtx.size());
    for (unsigned int i = 0; i < block.vtx.size(); ++i) {
        const Txid& hash = block.vtx[i]->GetHash();
        bool match = false;
        if (txids && txids->contains(hash)) {
            match = true;
        } else if (filter && filter->IsRelevantAndUpdate(*block.vtx[i])) {
            match = true;
            m_matched_txn.emplace_back(i, hash);
        }
        matches.push_back(match);
        hashes.push_back(hash);
    }
    m_txn = CPartialMerkleTree(hashes, matches);
}
