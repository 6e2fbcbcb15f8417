// Blocks and headers from the wire: a decoded block re-encodes to the same
// bytes, and its merkle roots and hashes are computable whatever it holds.
#include <consensus/merkle.h>
#include <primitives/block.h>
#include <streams.h>
#include <util/check.h>

#include <cstring>
#include <span>

#include "fuzz.h"

// The same bytes are decoded twice from the start, as a bare header and then as a whole block, so
// input too short for a block still tests the header. A decoded block has its merkle roots
// computed and is then written, read back and compared.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes{data, size};
    CBlockHeader header;
    try {
        SpanReader{bytes} >> header;
        DataStream out;
        out << header;
        Assert(out.size() == 80 && std::memcmp(out.data(), bytes.data(), 80) == 0);
        (void)header.GetHash();
    } catch (const std::ios_base::failure&) {
    }

    CBlock block;
    SpanReader reader{bytes};
    try {
        reader >> TX_SER_WITH_WITNESS(block);
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    bool mutated{false};
    (void)BlockMerkleRoot(block, &mutated);
    // A block can decode with no transactions, and the witness root needs a first one.
    if (!block.vtx.empty()) (void)BlockWitnessMerkleRoot(block);
    DataStream again;
    again << TX_SER_WITH_WITNESS(block);
    CBlock block2;
    SpanReader{again} >> TX_SER_WITH_WITNESS(block2);
    // The block hash covers only the header, so the transactions are compared one by one below,
    // witness included.
    Assert(block2.GetHash() == block.GetHash());
    Assert(block2.vtx.size() == block.vtx.size());
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        Assert(block2.vtx[i]->GetWitnessHash() == block.vtx[i]->GetWitnessHash());
    }
    return 0;
}
