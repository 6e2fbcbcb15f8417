// Partial merkle trees against known answers: their byte form for small
// blocks, the malformed proofs that must give the zero hash, and the
// largest transaction count a proof may claim.
#include <merkleblock.h>

#include <consensus/merkle.h>
#include <hash.h>
#include <lib/hex.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<Txid> DistinctTxids(size_t n)
{
    std::vector<Txid> out;
    for (size_t i = 0; i < n; ++i) {
        uint256 h;
        h.data()[0] = uint8_t(i);
        h.data()[1] = uint8_t(i >> 8);
        h.data()[31] = 0x5a;
        out.push_back(Txid::FromUint256(h));
    }
    return out;
}

uint256 RootOf(const std::vector<Txid>& txids)
{
    std::vector<uint256> leaves;
    for (const Txid& t : txids) leaves.push_back(t.ToUint256());
    return ComputeMerkleRoot(leaves);
}

std::string Hex(const uint256& h) { return testlib::ToHex(h.data(), 32); }

CPartialMerkleTree ReadTree(const std::string& hex)
{
    const auto bytes = testlib::FromHex(hex);
    SpanReader s{bytes};
    CPartialMerkleTree tree;
    s >> tree;
    EXPECT_TRUE(s.empty());
    return tree;
}

} // namespace

// Known trees in their byte form, read back and extracted.
TEST(PartialMerkleTreeKnownAnswers, OneAndThreeTransactions)
{
    struct Case {
        const char* name;
        size_t n;
        std::vector<bool> matches;
        // Hashes expected in the proof, by their source: a txid index, or -1
        // for the hash of txids 0 and 1.
        std::vector<int> hashes;
        std::string flags_hex;
        std::vector<unsigned int> positions;
    };
    const Case cases[]{
        // The whole tree is the coinbase: one flag, one hash, root = txid.
        {"one", 1, {true}, {0}, "01" "01", {0}},
        // Root, unmatched left subtree, right subtree, the third txid.
        {"third of three", 3, {false, false, true}, {-1, 2}, "01" "0d", {2}},
    };
    for (const Case& c : cases) {
        const auto txids = DistinctTxids(c.n);
        std::string hashes_hex;
        for (int h : c.hashes) {
            hashes_hex += h >= 0 ? Hex(txids[h].ToUint256()) : Hex(Hash(txids[0].ToUint256(), txids[1].ToUint256()));
        }
        DataStream counts;
        counts << uint32_t(c.n) << uint8_t(c.hashes.size());
        const std::string expected = testlib::ToHex(counts) + hashes_hex + c.flags_hex;
        const CPartialMerkleTree built(txids, c.matches);
        DataStream s;
        s << built;
        EXPECT_EQ(testlib::ToHex(s), expected) << c.name;

        CPartialMerkleTree read = ReadTree(expected);
        std::vector<Txid> matches;
        std::vector<unsigned int> positions;
        EXPECT_EQ(read.ExtractMatches(matches, positions), RootOf(txids)) << c.name;
        std::vector<Txid> want;
        for (unsigned int p : c.positions) want.push_back(txids[p]);
        EXPECT_EQ(matches, want) << c.name;
        EXPECT_EQ(positions, c.positions) << c.name;
    }
    EXPECT_EQ(RootOf(DistinctTxids(1)), DistinctTxids(1)[0].ToUint256());
}

// Every malformed proof gives the zero hash.
TEST(PartialMerkleTreeKnownAnswers, MalformedProofsGiveTheZeroHash)
{
    const auto txids = DistinctTxids(3);
    const std::string hashes = "02" + Hex(Hash(txids[0].ToUint256(), txids[1].ToUint256())) + Hex(txids[2].ToUint256());
    // Sound: as built above.
    {
        CPartialMerkleTree t = ReadTree("03000000" + hashes + "01" "0d");
        std::vector<Txid> m;
        std::vector<unsigned int> p;
        ASSERT_EQ(t.ExtractMatches(m, p), RootOf(txids));
    }
    const uint256 a = txids[0].ToUint256();
    const struct {
        const char* name;
        std::string hex;
    } cases[]{
        // One flag byte used, two present.
        {"extra zero flag byte", "03000000" + hashes + "02" "0d00"},
        // Both children of the root carry one hash: a duplicated subtree.
        {"equal children", "02000000" "02" + Hex(a) + Hex(a) + "01" "07"},
        {"a hash left over", "03000000" "03" + Hex(Hash(txids[0].ToUint256(), txids[1].ToUint256())) +
                                 Hex(txids[2].ToUint256()) + Hex(a) + "01" "0d"},
        {"flags run out", "03000000" + hashes + "00"},
        {"hashes run out", "03000000" "01" + Hex(a) + "01" "0d"},
        {"no transactions", "00000000" "00" "00"},
    };
    for (const auto& c : cases) {
        CPartialMerkleTree t = ReadTree(c.hex);
        std::vector<Txid> m;
        std::vector<unsigned int> p;
        EXPECT_TRUE(t.ExtractMatches(m, p).IsNull()) << c.name;
    }
}

// A block of 16666 transactions (the most that fit) extracts; one more
// cannot be a real block.
TEST(PartialMerkleTreeKnownAnswers, TransactionCountLimit)
{
    for (const size_t n : {size_t{16666}, size_t{16667}}) {
        const auto txids = DistinctTxids(n);
        std::vector<bool> matches(n, false);
        matches[n - 1] = true;
        matches[n / 3] = true;
        CPartialMerkleTree tree(txids, matches);
        DataStream s;
        s << tree;
        CPartialMerkleTree read;
        s >> read;
        std::vector<Txid> m;
        std::vector<unsigned int> p;
        const uint256 root = read.ExtractMatches(m, p);
        if (n == 16666) {
            EXPECT_EQ(root, RootOf(txids));
            EXPECT_EQ(p, (std::vector<unsigned int>{unsigned(n / 3), unsigned(n - 1)}));
        } else {
            EXPECT_TRUE(root.IsNull());
        }
    }
}
