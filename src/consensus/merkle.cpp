#include <consensus/merkle.h>

#include <crypto/sha256.h>
#include <hash.h>
#include <util/check.h>

#include <cstdint>

static_assert(sizeof(uint256) == 32, "levels are hashed as packed 32-byte arrays");

uint256 ComputeMerkleRoot(std::vector<uint256> hashes, bool* mutated)
{
    bool mutation = false;
    while (hashes.size() > 1) {
        if (mutated) {
            for (size_t pos = 0; pos + 1 < hashes.size(); pos += 2) {
                if (hashes[pos] == hashes[pos + 1]) mutation = true;
            }
        }
        if (hashes.size() & 1) {
            hashes.push_back(hashes.back());
        }
        // Pair i (64 bytes at 64 i) becomes hash i (32 bytes at 32 i), so
        // the whole level is done in one batch, in place.
        SHA256D64(hashes[0].begin(), hashes[0].begin(), hashes.size() / 2);
        hashes.resize(hashes.size() / 2);
    }
    if (mutated) *mutated = mutation;
    if (hashes.empty()) return uint256{};
    return hashes[0];
}

uint256 BlockMerkleRoot(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    leaves.reserve((block.vtx.size() + 1) & ~size_t{1}); // room for the odd copy
    for (const CTransactionRef& tx : block.vtx) {
        leaves.push_back(tx->GetHash().ToUint256());
    }
    return ComputeMerkleRoot(std::move(leaves), mutated);
}

uint256 BlockWitnessMerkleRoot(const CBlock& block)
{
    std::vector<uint256> leaves;
    leaves.reserve((block.vtx.size() + 1) & ~size_t{1});
    for (size_t s = 0; s < block.vtx.size(); s++) {
        // The coinbase commits to this root, so it cannot contain its own wtxid.
        leaves.push_back(s == 0 ? uint256{} : block.vtx[s]->GetWitnessHash().ToUint256());
    }
    return ComputeMerkleRoot(std::move(leaves));
}

// Walks the leaves once, keeping for each level the hash of the pending left
// subtree (inner), and notes which level's pending hash holds the wanted
// leaf (matchlevel). Whenever two subtrees are joined and one of them holds
// the leaf, the other is its sibling on the path.
void MerklePathForLeaf(const std::vector<uint256>& leaves, uint32_t position, std::vector<uint256>& path)
{
    path.clear();
    if (leaves.empty()) return;
    // Counted in 64 bits so that the right edge of a full 2^32-leaf tree
    // cannot wrap.
    Assert(leaves.size() <= (uint64_t{1} << 32));
    uint256 inner[33];
    int matchlevel = -1;
    uint64_t count = 0;
    for (const uint256& leaf : leaves) {
        uint256 h = leaf;
        bool match = count == position;
        count++;
        int level = 0;
        // Each trailing zero bit of count completes a subtree at that level.
        for (; !(count & (uint64_t{1} << level)); level++) {
            if (match) {
                path.push_back(inner[level]);
            } else if (matchlevel == level) {
                path.push_back(h);
                match = true;
            }
            h = Hash(inner[level], h);
        }
        inner[level] = h;
        if (match) matchlevel = level;
    }

    // The right edge: pair each unfinished subtree with itself until one
    // root remains.
    int level = 0;
    while (!(count & (uint64_t{1} << level))) level++;
    uint256 h = inner[level];
    bool match = matchlevel == level;
    while (count != (uint64_t{1} << level)) {
        if (match) path.push_back(h);
        h = Hash(h, h);
        count += uint64_t{1} << level;
        level++;
        while (!(count & (uint64_t{1} << level))) {
            if (match) {
                path.push_back(inner[level]);
            } else if (matchlevel == level) {
                path.push_back(h);
                match = true;
            }
            h = Hash(inner[level], h);
            level++;
        }
    }
}

std::vector<uint256> TransactionMerklePath(const CBlock& block, uint32_t position)
{
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size());
    for (const CTransactionRef& tx : block.vtx) {
        leaves.push_back(tx->GetHash().ToUint256());
    }
    std::vector<uint256> path;
    MerklePathForLeaf(leaves, position, path);
    return path;
}
