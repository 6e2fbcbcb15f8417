// Merkle blocks from any bytes: a decoded one re-encodes to the bytes it
// consumed, and a tree that yields a root lists its matches in block order
// within the stated count. A tree built from txids and match flags yields
// exactly those matches and the merkle root of the txids; so does the merkle
// block a bloom filter picks from a block, with the filter's matches.
#include <common/bloom.h>
#include <consensus/merkle.h>
#include <merkleblock.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>
#include <util/check.h>

#include <exception>
#include <memory>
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
    if (in.Bool()) {
        CBlock block;
        const size_t n_tx = in.IntegralInRange<size_t>(1, 60);
        for (size_t i = 0; i < n_tx; ++i) {
            CMutableTransaction tx;
            tx.nLockTime = uint32_t(i); // distinct txids
            uint256 prev;
            prev.data()[0] = in.Integral<uint8_t>();
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), in.IntegralInRange<uint32_t>(0, 3)});
            const auto push = in.Bytes(8);
            tx.vout.emplace_back(0, CScript() << std::vector<unsigned char>(push.begin(), push.end()));
            block.vtx.push_back(std::make_shared<const CTransaction>(std::move(tx)));
        }
        block.hashMerkleRoot = BlockMerkleRoot(block);
        CBloomFilter filter{in.IntegralInRange<uint32_t>(1, 20), 0.1, in.Integral<uint32_t>(), in.Integral<uint8_t>()};
        for (size_t k = in.IntegralInRange<size_t>(0, 6); k > 0; --k) {
            const auto key = in.Bytes(8);
            filter.insert(key);
        }
        const CMerkleBlock mb(block, filter);
        DataStream s;
        s << mb;
        CMerkleBlock read;
        s >> read;
        std::vector<Txid> matches;
        std::vector<unsigned int> indices;
        Assert(read.m_txn.ExtractMatches(matches, indices) == block.hashMerkleRoot);
        Assert(matches.size() == mb.m_matched_txn.size());
        for (size_t i = 0; i < matches.size(); ++i) {
            Assert(indices[i] == mb.m_matched_txn[i].first);
            Assert(matches[i] == mb.m_matched_txn[i].second);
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
