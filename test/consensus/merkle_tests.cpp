// Merkle roots, the mutation flag, the witness root and merkle paths.
// Known roots were computed with Python's hashlib; the transactions come from
// test/consensus/fixtures.h.
#include <consensus/merkle.h>

#include <consensus/fixtures.h>
#include <hash.h>
#include <primitives/block.h>
#include <streams.h>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A leaf whose first byte is i (its hex text ends in i).
uint256 Leaf(unsigned char i)
{
    uint256 h;
    h.data()[0] = i;
    return h;
}

std::vector<uint256> Leaves(size_t n)
{
    std::vector<uint256> v;
    for (size_t i = 1; i <= n; ++i) v.push_back(Leaf(static_cast<unsigned char>(i)));
    return v;
}

// One pair at a time, with no batching: the textbook definition.
uint256 ReferenceRoot(std::vector<uint256> level)
{
    if (level.empty()) return uint256{};
    while (level.size() > 1) {
        if (level.size() & 1) level.push_back(level.back());
        std::vector<uint256> next;
        for (size_t i = 0; i < level.size(); i += 2) next.push_back(Hash(level[i], level[i + 1]));
        level = next;
    }
    return level[0];
}

CTransactionRef ReadTx(std::string_view hex)
{
    const auto bytes = testlib::FromHex(hex);
    CMutableTransaction mtx;
    SpanReader{bytes} >> TX_SER_WITH_WITNESS(mtx);
    return std::make_shared<const CTransaction>(mtx);
}

CBlock FixtureBlock()
{
    const auto bytes = testlib::FromHex(fixtures::kHeader);
    CBlockHeader header;
    SpanReader{bytes} >> header;
    CBlock block{header};
    block.vtx = {ReadTx(fixtures::kCoinbase.witness), ReadTx(fixtures::kSegwit.witness)};
    return block;
}

TEST(MerkleTests, KnownRoots)
{
    struct Case {
        size_t leaves;
        std::string_view root;
    };
    constexpr Case kCases[] = {
        {0, "0000000000000000000000000000000000000000000000000000000000000000"},
        {1, "0000000000000000000000000000000000000000000000000000000000000001"},
        {2, "ff8f6e7ac7aa0bfc98af8be24ed6ae1ab243f64aaa065366b2215e697fddb64b"},
        {3, "e9ffb584c62449f157c8be88257bd1eebb2d8ef824f5c86b43c4f8fd9e800d6a"},
        {5, "e7e9205d77c0805f01f5824f6c0d90b9bd268a395350e5e5328e68889f644027"},
        {8, "1f4f51201933ea7a8263c60e5e96bb32a7da83410d240102c6ede96d09ba52e3"},
        {11, "b4f908d88cc22c4b05328840f73075ebeeb386d0dc11780259725fd323a8daef"},
    };
    for (const auto& c : kCases) {
        bool mutated = true;
        EXPECT_EQ(ComputeMerkleRoot(Leaves(c.leaves), &mutated).GetHex(), c.root) << c.leaves;
        EXPECT_FALSE(mutated) << c.leaves;
    }
    // Three leaves: Hash(Hash(a, b), Hash(c, c)).
    const auto abc = Leaves(3);
    EXPECT_EQ(ComputeMerkleRoot(abc), Hash(Hash(abc[0], abc[1]), Hash(abc[2], abc[2])));
}

// Levels are hashed in batches in place; every size up to a few batches
// deep must agree with the one-pair-at-a-time definition.
TEST(MerkleTests, AgreesWithPairwiseDefinition)
{
    for (size_t n = 0; n <= 70; ++n) {
        EXPECT_EQ(ComputeMerkleRoot(Leaves(n)), ReferenceRoot(Leaves(n))) << n;
    }
}

TEST(MerkleTests, Mutation)
{
    const uint256 a = Leaf(1), b = Leaf(2), c = Leaf(3), x = Leaf(4), y = Leaf(5);
    struct Case {
        std::string name;
        std::vector<uint256> leaves;
        bool mutated;
    };
    const Case kCases[] = {
        {"a b c", {a, b, c}, false},
        {"a b c c: the odd copy made explicit", {a, b, c, c}, true},
        {"a a", {a, a}, true},
        {"a", {a}, false},
        {"x y x y: equal pair only one level up", {x, y, x, y}, true},
        {"a b a b c: equal pair at the second level", {a, b, a, b, c}, true},
        {"a b c a: equal hashes not adjacent", {a, b, c, a}, false},
        {"b a a c: equal hashes straddling two pairs", {b, a, a, c}, false},
        {"a b c d e f e f: duplicated last pair", {a, b, c, x, y, Leaf(6), y, Leaf(6)}, true},
    };
    for (const auto& cs : kCases) {
        bool mutated = !cs.mutated;
        ComputeMerkleRoot(cs.leaves, &mutated);
        EXPECT_EQ(mutated, cs.mutated) << cs.name;
    }
    // The mutated tree has the honest tree's root.
    EXPECT_EQ(ComputeMerkleRoot({a, b, c, c}), ComputeMerkleRoot({a, b, c}));
}

// The fixture's coinbase and segwit transactions; roots computed with hashlib
// from their txids and wtxids.
constexpr std::string_view kFixtureRoot = "f2921c1f83e3ec8b120c8fe578627023db2124da3fc74fee1f420c961fc7ad6f";
constexpr std::string_view kFixtureWitnessRoot = "0c3e24143a81de425fdaef1b6c858c8355df00d8bb151780f57ede5219da2a5e";

TEST(MerkleTests, FixtureBlock)
{
    const CBlock block = FixtureBlock();
    bool mutated = true;
    EXPECT_EQ(BlockMerkleRoot(block, &mutated).GetHex(), kFixtureRoot);
    EXPECT_FALSE(mutated);
    // The coinbase's leaf is zero, not its wtxid.
    EXPECT_EQ(BlockWitnessMerkleRoot(block).GetHex(), kFixtureWitnessRoot);
}

TEST(MerkleTests, DuplicatedTransactionsInBlock)
{
    CBlock block = FixtureBlock();
    const uint256 root = BlockMerkleRoot(block);
    // vtx a, b, c and a, b, c, c share a root; only the second is flagged.
    block.vtx.push_back(ReadTx(fixtures::kLegacy.legacy));
    bool mutated = true;
    const uint256 three = BlockMerkleRoot(block, &mutated);
    EXPECT_FALSE(mutated);
    EXPECT_NE(three, root);
    block.vtx.push_back(block.vtx.back());
    EXPECT_EQ(BlockMerkleRoot(block, &mutated), three);
    EXPECT_TRUE(mutated);
}

TEST(MerkleTests, WitnessRootOfEmptyAndCoinbaseOnlyBlocks)
{
    CBlock block = FixtureBlock();
    block.vtx.resize(1);
    EXPECT_TRUE(BlockWitnessMerkleRoot(block).IsNull());
    block.vtx.clear();
    EXPECT_TRUE(BlockWitnessMerkleRoot(block).IsNull());
    EXPECT_TRUE(BlockMerkleRoot(block).IsNull());
}

// Folds a path up from a leaf: the bit of the position at each level says
// whether the sibling sits on the left.
uint256 FoldPath(uint256 h, uint32_t position, const std::vector<uint256>& path)
{
    for (const uint256& sibling : path) {
        h = (position & 1) ? Hash(sibling, h) : Hash(h, sibling);
        position >>= 1;
    }
    return h;
}

TEST(MerkleTests, Paths)
{
    const auto abc = Leaves(3);
    std::vector<uint256> path{Leaf(9)};
    MerklePathForLeaf(Leaves(1), 0, path);
    EXPECT_TRUE(path.empty());
    MerklePathForLeaf(abc, 2, path);
    EXPECT_EQ(path, (std::vector<uint256>{abc[2], Hash(abc[0], abc[1])}));
    MerklePathForLeaf(abc, 3, path);
    EXPECT_TRUE(path.empty());
    MerklePathForLeaf({}, 0, path);
    EXPECT_TRUE(path.empty());

    // Every leaf of every tree size folds up to the root, with a path as
    // long as the tree is deep.
    for (size_t n = 1; n <= 40; ++n) {
        const auto leaves = Leaves(n);
        const uint256 root = ComputeMerkleRoot(leaves);
        size_t depth = 0;
        while ((size_t{1} << depth) < n) ++depth;
        for (uint32_t pos = 0; pos < n; ++pos) {
            MerklePathForLeaf(leaves, pos, path);
            ASSERT_EQ(path.size(), depth) << n << " " << pos;
            ASSERT_EQ(FoldPath(leaves[pos], pos, path), root) << n << " " << pos;
        }
    }
}

TEST(MerkleTests, TransactionPathOfFixtureBlock)
{
    const CBlock block = FixtureBlock();
    const auto path = TransactionMerklePath(block, 0);
    ASSERT_EQ(path.size(), 1u);
    EXPECT_EQ(path[0], block.vtx[1]->GetHash().ToUint256());
    EXPECT_EQ(FoldPath(block.vtx[0]->GetHash().ToUint256(), 0, path).GetHex(), kFixtureRoot);
    EXPECT_TRUE(TransactionMerklePath(block, 2).empty());
}

} // namespace
