// Merkle blocks from any bytes: a decoded one re-encodes to the bytes it
// consumed, and a tree that yields a root lists its matches in block order
// within the stated count. A tree built from txids and match flags yields
// exactly those matches and the merkle root of the txids.
#include <consensus/merkle.h>
#include <merkleblock.h>
#include <streams.h>
#include <uint256.h>
#include <util/check.h>

#include <exception>
#include <span>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    if (in.Bool()) {
        const auto bytes = in.RemainingBytes();
        SpanReader s{std::span{bytes}};
        CMerkleBlock mb;
        try {
            s >> mb;
        } catch (const std::exception&) {
            return 0;
        }
        DataStream out;
        out << mb;
        const size_t used = bytes.size() - s.size();
        Assert(out.size() == used);
        Assert(std::equal(out.begin(), out.end(), reinterpret_cast<const std::byte*>(bytes.data())));
        std::vector<Txid> matches;
        std::vector<unsigned int> indices;
        const uint256 root = mb.m_txn.ExtractMatches(matches, indices);
        if (!root.IsNull()) {
            Assert(matches.size() == indices.size());
            for (size_t i = 0; i < indices.size(); ++i) {
                Assert(indices[i] < mb.m_txn.m_transactions);
                if (i > 0) Assert(indices[i - 1] < indices[i]);
            }
        }
        return 0;
    }
    const size_t n = in.IntegralInRange<size_t>(1, 300);
    std::vector<Txid> txids;
    std::vector<uint256> leaves;
    std::vector<bool> flags;
    std::vector<Txid> expected;
    for (size_t i = 0; i < n; ++i) {
        uint256 h;
        // Distinct leaves: the counter in the first bytes.
        h.data()[0] = uint8_t(i);
        h.data()[1] = uint8_t(i >> 8);
        h.data()[2] = in.Integral<uint8_t>();
        leaves.push_back(h);
        txids.push_back(Txid::FromUint256(h));
        flags.push_back(in.Bool());
        if (flags.back()) expected.push_back(txids.back());
    }
    CPartialMerkleTree tree(txids, flags);
    DataStream s;
    s << tree;
    CPartialMerkleTree read;
    s >> read;
    std::vector<Txid> matches;
    std::vector<unsigned int> indices;
    Assert(read.ExtractMatches(matches, indices) == ComputeMerkleRoot(leaves));
    Assert(matches == expected);
    return 0;
}
