// Merkle blocks: a block header with a partial merkle tree that proves which
// of the block's transactions are included. They are the payload of the
// "merkleblock" message and the transaction inclusion proofs handed to users.
//
// Byte form of the tree: the block's transaction count (uint32), the hashes
// (CompactSize count, 32 bytes each, depth first) and the flag bits packed
// eight to a byte, least significant bit first. Reading yields 8 flags per
// byte, the padding bits of the last byte included, and clears m_bad.
//
// Plain values without locking.
#ifndef VELTRIX_MERKLEBLOCK_H
#define VELTRIX_MERKLEBLOCK_H

#include <primitives/block.h>
#include <serialize.h>
#include <uint256.h>
#include <util/bitpack.h>
#include <util/transaction_identifier.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

class CBlock;
class CBloomFilter;

class CPartialMerkleTree
{
public:
    CPartialMerkleTree() = default;
    // Over the txids of a whole block, marking those whose match flag is set.
    CPartialMerkleTree(const std::vector<Txid>& txids, const std::vector<bool>& matches);

    uint32_t m_transactions{0};     // in the whole block
    std::vector<bool> m_bits;       // one per visited node, depth first: on the path to a match
    std::vector<uint256> m_hashes;  // depth first
    bool m_bad{true};               // malformed data met; true until built or read

    SERIALIZE_METHODS(CPartialMerkleTree, obj)
    {
        READWRITE(obj.m_transactions, obj.m_hashes);
        std::vector<unsigned char> bytes;
        SER_WRITE(obj, bytes = PackFlagBits(obj.m_bits));
        READWRITE(bytes);
        SER_READ(obj, obj.m_bits = UnpackFlagBits(bytes));
        SER_READ(obj, obj.m_bad = false);
    }

    // The root the tree commits to, with the matched txids and their
    // positions in block order; the null hash for a malformed tree.
    uint256 ExtractMatches(std::vector<Txid>& matches, std::vector<unsigned int>& indices);

private:
    unsigned int CalcTreeWidth(int height) const
    {
        return (m_transactions + (1U << height) - 1) >> height;
    }
    uint256 CalcHash(int height, unsigned int pos, const std::vector<Txid>& txids) const;
    void TraverseAndBuild(int height, unsigned int pos, const std::vector<Txid>& txids, const std::vector<bool>& matches);
    uint256 TraverseAndExtract(int height, unsigned int pos, unsigned int& bits_used, unsigned int& hashes_used,
                               std::vector<Txid>& matches, std::vector<unsigned int>& indices);
};

class CMerkleBlock
{
public:
    CBlockHeader m_header;
    CPartialMerkleTree m_txn;
    // Positions in the block and txids of the matched transactions, in block
    // order; not part of the byte form.
    std::vector<std::pair<unsigned int, Txid>> m_matched_txn;

    CMerkleBlock() = default;
    // Marks the transactions the filter accepts and lists them in
    // m_matched_txn; matching may add outpoints to the filter.
    CMerkleBlock(const CBlock& block, CBloomFilter& filter) : CMerkleBlock(block, &filter, nullptr) {}
    // Marks exactly the block's transactions whose txid is in txids; they
    // are not listed in m_matched_txn.
    CMerkleBlock(const CBlock& block, const std::set<Txid>& txids) : CMerkleBlock(block, nullptr, &txids) {}

    SERIALIZE_METHODS(CMerkleBlock, obj) { READWRITE(obj.m_header, obj.m_txn); }

private:
    CMerkleBlock(const CBlock& block, CBloomFilter* filter, const std::set<Txid>* txids);
};

#endif // VELTRIX_MERKLEBLOCK_H
