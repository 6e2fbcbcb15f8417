/*
 * Hashes a header and renders a block as text, one line per transaction.
 */
#include <primitives/block.h>

#include <hash.h>
#include <tinyformat.h>

#include <string>

uint256 CBlockHeader::GetHash() const
{
    // The stream takes a CBlockHeader, so calling this on a CBlock leaves its transactions out.
    return (HashWriter{} << *this).GetHash();
}

std::string CBlock::ToString() const
{
    std::string s = tinyformat::format(
        "CBlock(hash=%s, ver=0x%08x, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, vtx=%u)\n",
        GetHash().ToString(), nVersion, hashPrevBlock.ToString(), hashMerkleRoot.ToString(), nTime, nBits, nNonce,
        vtx.size());
    for (const auto& tx : vtx) s += "  " + tx->ToString() + "\n";
    return s;
}
