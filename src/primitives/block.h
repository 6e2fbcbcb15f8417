// Block headers, blocks and block locators with their byte forms.
//
// A header is exactly 80 bytes and its double SHA-256 is the block hash used
// everywhere. A block is its header followed by its transactions, in the
// form the stream's TransactionSerializationParams picks (block files and
// the "block" message use the witness form). A CBlockLocator names a chain
// position by a list of block hashes, newest first.
//
// No locking: the owner serializes access. CBlock's check markers are
// written by the chain-state checks, so even a "const" block is mutated by
// them; share blocks between threads only once those checks are done.
#ifndef VELTRIX_PRIMITIVES_BLOCK_H
#define VELTRIX_PRIMITIVES_BLOCK_H

#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CBlockHeader
{
public:
    int32_t nVersion{0};
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    SERIALIZE_METHODS(CBlockHeader, obj) { READWRITE(obj.nVersion, obj.hashPrevBlock, obj.hashMerkleRoot, obj.nTime, obj.nBits, obj.nNonce); }

    // A default header: no target, so it describes no block.
    bool IsNull() const { return nBits == 0; }

    // Double SHA-256 of the 80 serialized bytes.
    uint256 GetHash() const;
};

class CBlock : public CBlockHeader
{
public:
    std::vector<CTransactionRef> vtx; // the coinbase first

    // Memos of the chain-state checks, never serialized: the context-free
    // check, the witness commitment and the merkle root (the last only after
    // the root matched without duplicates) already passed for this object.
    mutable bool m_checked{false};
    mutable bool m_checked_witness_commitment{false};
    mutable bool m_checked_merkle_root{false};

    CBlock() = default;
    explicit CBlock(const CBlockHeader& header) : CBlockHeader(header) {}

    // Reading replaces the content, so the memos of the old content go too.
    SERIALIZE_METHODS(CBlock, obj)
    {
        READWRITE(AsBase<CBlockHeader>(obj), obj.vtx);
        SER_READ(obj, obj.m_checked = false);
        SER_READ(obj, obj.m_checked_witness_commitment = false);
        SER_READ(obj, obj.m_checked_merkle_root = false);
    }

    CBlockHeader GetBlockHeader() const { return *this; }

    std::string ToString() const;
};

// A chain position as block hashes from a block back towards genesis, for
// peers ("getblocks", "getheaders") and for stored best-block records. The
// byte form starts with a version field that is written as DUMMY_VERSION and
// ignored when read.
struct CBlockLocator {
    static constexpr int DUMMY_VERSION = 70016;

    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256>&& have) : vHave(std::move(have)) {}

    SERIALIZE_METHODS(CBlockLocator, obj)
    {
        int nVersion = DUMMY_VERSION;
        READWRITE(nVersion);
        READWRITE(obj.vHave);
    }

    bool IsNull() const { return vHave.empty(); }
};

#endif // VELTRIX_PRIMITIVES_BLOCK_H
