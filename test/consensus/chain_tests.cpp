// Block index entries, skip pointers, ancestor search and chains, over
// synthetic block trees.
#include <chain.h>

#include <consensus/params.h>
#include <crypto/common.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace {

// Owns entries and their hashes the way the block index map does: stable
// addresses, linked as the chain-state layer links them.
class Tree
{
    // Entries point at each other through pprev and pskip, and at their hash through phashBlock. A
    // deque keeps existing elements in place when it grows at the end; a vector could move them
    // and leave those pointers dangling.
    std::deque<CBlockIndex> m_entries;
    std::deque<uint256> m_hashes;

public:
    // Order matters here: the proof is computed from nBits, and BuildSkip needs the parent link
    // and height in place. A null prev starts a new root at height 0, so one Tree can hold several
    // unconnected trees.
    CBlockIndex* Add(CBlockIndex* prev, uint32_t time = 0, uint32_t bits = 0x1d00ffff)
    {
        uint256& hash = m_hashes.emplace_back();
        // The hash is the running entry count, starting at 1, in the first eight bytes. It is
        // unique within one Tree, but a second Tree repeats the same values.
        WriteLE64(hash.data(), m_hashes.size());
        CBlockIndex& e = m_entries.emplace_back();
        e.phashBlock = &hash;
        e.pprev = prev;
        e.nHeight = prev ? prev->nHeight + 1 : 0;
        e.nTime = time;
        e.nBits = bits;
        // Highest time from the root up to this entry, so it never falls along a branch even when
        // nTime does.
        e.nTimeMax = prev ? std::max(prev->nTimeMax, time) : time;
        e.nChainWork = (prev ? prev->nChainWork : arith_uint256{}) + GetBlockProof(e);
        e.BuildSkip();
        return &e;
    }

    // n entries on top of `prev` (a new tree when null), element i at height
    // (prev's height + 1 + i).
    std::vector<CBlockIndex*> Extend(CBlockIndex* prev, int n)
    {
        // The result leaves out `prev` itself. Times go up by 600 from the parent, or start at
        // 1000 for a new root.
        std::vector<CBlockIndex*> out;
        for (int i = 0; i < n; ++i) {
            prev = Add(prev, prev ? prev->nTime + 600 : 1000);
            out.push_back(prev);
        }
        return out;
    }
};

TEST(ChainTests, SkipPointerHeights)
{
    Tree tree;
    const auto chain = tree.Extend(nullptr, 20);
    EXPECT_EQ(chain[0]->pskip, nullptr); // no parent, no skip
    // From height 2 on, an even height skips to itself with the lowest set bit cleared: 12 (1100)
    // goes to 8 (1000). An odd height clears two bits from the height below and adds one: 15 takes
    // 14, then 12, then 8, and lands on 9.
    const std::pair<int, int> cases[] = {{1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 1}, {6, 4}, {7, 1}, {8, 0}, {9, 1},
                                         {10, 8}, {11, 1}, {12, 8}, {13, 1}, {14, 12}, {15, 9}, {16, 0}, {17, 1}, {18, 16}, {19, 1}};
    for (const auto& [height, skip] : cases) {
        ASSERT_NE(chain[height]->pskip, nullptr) << height;
        EXPECT_EQ(chain[height]->pskip, chain[skip]) << height;
    }
}

// Randomly branching trees, every answer checked against a plain walk of the
// parent links.
TEST(ChainTests, AncestorsAndCommonAncestorsMatchParentWalk)
{
    // The fixed seed builds the same tree on each run, so a failure can be repeated.
    std::mt19937 rng{7};
    Tree tree;
    std::vector<CBlockIndex*> all{tree.Add(nullptr)};
    for (int i = 1; i < 3000; ++i) {
        // Mostly extend a recent entry, sometimes fork deep in the past.
        const size_t back = rng() % 8 == 0 ? rng() % all.size() : rng() % std::min<size_t>(all.size(), 4);
        // `back` counts from the newest entry, 0 being the last one added. Both ways of drawing it
        // stay below all.size(), so the index cannot underflow.
        all.push_back(tree.Add(all[all.size() - 1 - back]));
    }
    // A second root in the same Tree: its heights overlap those of the first tree, but no parent
    // link joins them.
    CBlockIndex* other_root = tree.Add(nullptr);
    const auto other = tree.Extend(other_root, 50);

    auto naive_ancestor = [](const CBlockIndex* p, int h) {
        while (p && p->nHeight > h) p = p->pprev;
        return p;
    };
    for (int i = 0; i < 500; ++i) {
        const CBlockIndex* e = all[rng() % all.size()];
        // Covers the root, the entry itself, the middle and a random height. The + 1 lets the
        // entry's own height be drawn and avoids a modulo by zero for the root.
        for (int h : {0, e->nHeight, e->nHeight / 2, static_cast<int>(rng() % (e->nHeight + 1))}) {
            EXPECT_EQ(e->GetAncestor(h), naive_ancestor(e, h));
        }
        // Heights outside 0..nHeight give null, not the nearest entry.
        EXPECT_EQ(e->GetAncestor(-1), nullptr);
        EXPECT_EQ(e->GetAncestor(e->nHeight + 1), nullptr);

        const CBlockIndex* a = all[rng() % all.size()];
        const CBlockIndex* b = all[rng() % all.size()];
        // Collects a and its ancestors, then walks down from b to the first member. Both come from
        // `all` and so share its root, which is what guarantees that the walk ends before a null
        // parent.
        std::set<const CBlockIndex*> above_a;
        for (const CBlockIndex* p = a; p; p = p->pprev) above_a.insert(p);
        const CBlockIndex* expected = b;
        while (!above_a.count(expected)) expected = expected->pprev;
        EXPECT_EQ(LastCommonAncestor(a, b), expected);
        EXPECT_EQ(LastCommonAncestor(b, a), expected);
    }
    EXPECT_EQ(LastCommonAncestor(all.back(), all.back()), all.back());
    EXPECT_EQ(LastCommonAncestor(all.back(), other.back()), nullptr); // separate trees
    EXPECT_EQ(LastCommonAncestor(all[0], other_root), nullptr);
    EXPECT_EQ(LastCommonAncestor(nullptr, all.back()), nullptr);

    // The const and non-const lookups agree.
    const CBlockIndex* c = all.back();
    EXPECT_EQ(all.back()->GetAncestor(1), c->GetAncestor(1));
}

TEST(ChainTests, MedianTimePast)
{
    // The median is 64-bit because times run up to 4294967295, which a signed 32-bit value cannot
    // hold.
    struct Case {
        std::vector<uint32_t> times; // genesis first
        int64_t median;
    };
    // The value taken is at index count / 2 of the sorted times: four times give index 2, so 10,
    // 20, 30, 40 yields 30. In the last case the newest eleven are five zeros and six maximum
    // values, and index 5 is the first maximum.
    const Case cases[] = {
        {{5000}, 5000},
        {{100, 50}, 100}, // even count: the upper middle value
        {{100, 50, 70}, 70},
        {{10, 20, 30, 40}, 30},
        // Eleven values: the 6th smallest.
        {{11, 1, 10, 2, 9, 3, 8, 4, 7, 5, 6}, 6},
        // Only the last eleven count: the huge early times are out of reach.
        {{4000000000u, 4000000000u, 4000000000u, 11, 1, 10, 2, 9, 3, 8, 4, 7, 5, 6}, 6},
        {{0, 0, 0, 0, 0, 0, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u}, 4294967295LL},
    };
    for (const auto& c : cases) {
        Tree tree;
        CBlockIndex* tip = nullptr;
        for (uint32_t t : c.times) tip = tree.Add(tip, t);
        EXPECT_EQ(tip->GetMedianTimePast(), c.median) << c.times.size();
    }
}

TEST(ChainTests, BlockProof)
{
    struct Case {
        uint32_t bits;
        arith_uint256 proof;
    };
    // The proof is 2^256 / (target + 1), rounded down. Target 1 gives 2^256 / 2 = 2^255. A zero
    // target would give 2^256, which does not fit in 256 bits; it counts as no work, as do
    // negative and overflowing encodings.
    const Case cases[] = {
        {0x1d00ffff, 4295032833ULL},
        {0x1e0fffff, 1048577},
        {0x1a431b9b, 1073758306456134ULL},
        {0x207fffff, 2},
        {0x01010000, arith_uint256(1) << 255}, // target 1
        {0x00000000, 0},
        {0x01003456, 0}, // decodes to zero
        {0x04923456, 0}, // negative
        {0xff123456, 0}, // overflow
        {0x23000001, 0},
    };
    for (const auto& c : cases) {
        CBlockIndex e;
        e.nBits = c.bits;
        EXPECT_EQ(GetBlockProof(e), c.proof) << std::hex << c.bits;
    }
}

TEST(ChainTests, BlockProofEquivalentTime)
{
    Consensus::Params params;
    params.nPowTargetSpacing = 600;
    // These entries are not linked to each other. Only nBits of the tip and nChainWork of the
    // others are filled in for the calculation.
    CBlockIndex tip, from, to, far;
    tip.nBits = 0x1d00ffff; // proof 4295032833
    const arith_uint256 proof = GetBlockProof(tip);
    from.nChainWork = arith_uint256(1) << 100;
    // Ten proofs at 600 seconds each make 6000. The extra unit of work is worth 600 / 4295032833
    // of a second and vanishes.
    to.nChainWork = from.nChainWork + proof * 10 + 1; // a remainder truncates
    far.nChainWork = arith_uint256(1) << 200;

    EXPECT_EQ(GetBlockProofEquivalentTime(to, from, tip, params), 6000);
    EXPECT_EQ(GetBlockProofEquivalentTime(from, to, tip, params), -6000);
    EXPECT_EQ(GetBlockProofEquivalentTime(to, to, tip, params), 0);
    // The gap is about 2^200 of work against a proof near 2^32, far beyond 64 bits of seconds, so
    // the result is clamped.
    EXPECT_EQ(GetBlockProofEquivalentTime(far, from, tip, params), std::numeric_limits<int64_t>::max());
    // The lower clamp mirrors the upper one, so it is one above the smallest int64_t.
    EXPECT_EQ(GetBlockProofEquivalentTime(from, far, tip, params), -std::numeric_limits<int64_t>::max());
}

TEST(ChainTests, ValidityLevels)
{
    CBlockIndex e;
    EXPECT_FALSE(e.IsValid(BLOCK_VALID_TREE));
    EXPECT_TRUE(e.RaiseValidity(BLOCK_VALID_TREE));
    EXPECT_TRUE(e.IsValid(BLOCK_VALID_TREE));
    // Without an argument the level asked for is higher than BLOCK_VALID_TREE.
    EXPECT_FALSE(e.IsValid());
    e.nStatus |= BLOCK_HAVE_DATA | BLOCK_OPT_WITNESS;
    EXPECT_TRUE(e.RaiseValidity(BLOCK_VALID_SCRIPTS));
    EXPECT_FALSE(e.RaiseValidity(BLOCK_VALID_TRANSACTIONS)); // never lowered
    // nStatus holds both the level and separate flags. Raising replaces the level and leaves the
    // data and witness flags as they were.
    EXPECT_EQ(e.nStatus, BLOCK_VALID_SCRIPTS | BLOCK_HAVE_DATA | BLOCK_OPT_WITNESS);
    EXPECT_TRUE(e.IsValid(BLOCK_VALID_SCRIPTS));

    e.nStatus |= BLOCK_FAILED_VALID;
    // The failure flag outweighs the level: BLOCK_VALID_SCRIPTS was reached, yet even the lower
    // tree level is now refused.
    EXPECT_FALSE(e.IsValid(BLOCK_VALID_TREE));
    CBlockIndex failed;
    failed.nStatus = BLOCK_FAILED_VALID;
    EXPECT_FALSE(failed.RaiseValidity(BLOCK_VALID_TREE));
    EXPECT_EQ(failed.nStatus, BLOCK_FAILED_VALID);

    EXPECT_EQ(CBlockIndex{}.nSequenceId, SEQ_ID_INIT_FROM_DISK);
    EXPECT_FALSE(CBlockIndex{}.HaveNumChainTxs());
}

TEST(ChainTests, ToStringAndHash)
{
    Tree tree;
    const auto chain = tree.Extend(nullptr, 6);
    // Gives the merkle field a recognisable value that differs from the entry's own hash, so
    // swapped fields would be noticed.
    chain[5]->hashMerkleRoot = chain[0]->GetBlockHash();
    const std::string s = chain[5]->ToString();
    // rfind from position 0 is a prefix test. The pointer printed after it changes between runs,
    // so the rest is searched for separately.
    EXPECT_EQ(s.rfind("CBlockIndex(pprev=", 0), 0u) << s;
    EXPECT_NE(s.find(", nHeight=5, merkle=" + chain[0]->GetBlockHash().ToString() + ", hashBlock=" + chain[5]->GetBlockHash().ToString() + ")"),
              std::string::npos)
        << s;

    CBlockIndex loose;
    // The call aborts in a child process and the message is matched on its error output, so this
    // test carries on.
    EXPECT_DEATH(loose.GetBlockHash(), "Assertion `phashBlock != nullptr' failed");
}

TEST(ChainTests, SetTipSwitchesBranches)
{
    Tree tree;
    const auto main = tree.Extend(nullptr, 30);        // heights 0..29
    const auto fork = tree.Extend(main[10], 5);        // heights 11..15
    CChain chain;
    EXPECT_EQ(chain.Height(), -1);
    EXPECT_EQ(chain.Tip(), nullptr);
    EXPECT_EQ(chain.Genesis(), nullptr);
    EXPECT_EQ(chain[0], nullptr);

    // Given only the tip, SetTip fills in each lower height from the parent links.
    chain.SetTip(*main[29]);
    EXPECT_EQ(chain.Height(), 29);
    EXPECT_EQ(chain.Tip(), main[29]);
    EXPECT_EQ(chain.Genesis(), main[0]);
    for (int h = 0; h < 30; ++h) EXPECT_EQ(chain[h], main[h]);
    EXPECT_EQ(chain[30], nullptr);
    EXPECT_EQ(chain[-1], nullptr);
    EXPECT_EQ(chain.Next(main[28]), main[29]);
    EXPECT_EQ(chain.Next(main[29]), nullptr); // the tip
    EXPECT_EQ(chain.Next(fork[0]), nullptr);  // not in the chain
    EXPECT_EQ(chain.Next(nullptr), nullptr);
    EXPECT_FALSE(chain.Contains(fork[0]));
    EXPECT_FALSE(chain.Contains(nullptr));
    // An entry already in the chain is its own fork point; one outside it leads back to the last
    // shared ancestor.
    EXPECT_EQ(chain.FindFork(main[20]), main[20]);
    EXPECT_EQ(chain.FindFork(fork[4]), main[10]);
    EXPECT_EQ(chain.FindFork(nullptr), nullptr);

    // A shorter branch: the vector is cut and the fork part written in.
    chain.SetTip(*fork[4]);
    EXPECT_EQ(chain.Height(), 15);
    for (int h = 0; h <= 10; ++h) EXPECT_EQ(chain[h], main[h]);
    for (int h = 11; h <= 15; ++h) EXPECT_EQ(chain[h], fork[h - 11]);
    // Height 11 is still within the chain, but that slot now holds fork[0]. Membership depends on
    // the entry, not on its height.
    EXPECT_FALSE(chain.Contains(main[11]));
    EXPECT_TRUE(chain.Contains(fork[2]));
    EXPECT_EQ(chain.FindFork(main[29]), main[10]); // higher than the chain
    EXPECT_EQ(chain.Next(main[10]), fork[0]);

    // Back to a lower point of the same branch, then to the other tree.
    chain.SetTip(*main[3]);
    EXPECT_EQ(chain.Height(), 3);
    EXPECT_EQ(chain.Tip(), main[3]);
    const auto stranger = tree.Extend(nullptr, 3);
    EXPECT_EQ(chain.FindFork(stranger[2]), nullptr);
    // Nothing is shared with the old chain, so even the genesis slot has to be replaced.
    chain.SetTip(*stranger[2]);
    for (int h = 0; h < 3; ++h) EXPECT_EQ(chain[h], stranger[h]);
}

TEST(ChainTests, FindEarliestAtLeast)
{
    Tree tree;
    // Times with a dip: nTimeMax stays at the high-water mark.
    const uint32_t times[] = {100, 200, 300, 250, 260, 400, 400, 500};
    CBlockIndex* tip = nullptr;
    std::vector<CBlockIndex*> entries;
    for (uint32_t t : times) entries.push_back(tip = tree.Add(tip, t));
    CChain chain;
    chain.SetTip(*tip);

    struct Case {
        int64_t time;
        int height;
        std::optional<int> found;
    };
    // The answer is the lowest entry at or above the height whose nTimeMax reaches the time. The
    // nTimeMax values here are 100, 200, 300, 300, 300, 400, 400, 500, so 301 first succeeds at
    // height 5. A start height past the tip finds nothing.
    const Case cases[] = {
        {0, 0, 0},
        {100, 0, 0},
        {101, 0, 1},
        {250, 0, 2}, // entry 3 has time 250 but its nTimeMax is 300
        {301, 0, 5},
        {400, 0, 5},
        {400, 6, 6},
        {500, 0, 7},
        {501, 0, std::nullopt},
        {0, 7, 7},
        {0, 8, std::nullopt},
        {-1, 3, 3},
        {std::numeric_limits<int64_t>::max(), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const CBlockIndex* got = chain.FindEarliestAtLeast(c.time, c.height);
        if (c.found) {
            // `found` serves as an index into entries, which equals the height because the chain
            // starts at genesis.
            EXPECT_EQ(got, entries[*c.found]) << c.time << "/" << c.height;
        } else {
            EXPECT_EQ(got, nullptr) << c.time << "/" << c.height;
        }
    }
    EXPECT_EQ(CChain{}.FindEarliestAtLeast(0, 0), nullptr);
}

TEST(ChainTests, Locators)
{
    Tree tree;
    const auto chain = tree.Extend(nullptr, 101);
    std::map<uint256, int> height_of;
    // Maps hashes back to heights so that locators can be compared as plain numbers. It relies on
    // hashes being unique within the Tree, and at() throws on a hash that is not in the chain.
    for (const CBlockIndex* e : chain) height_of[e->GetBlockHash()] = e->nHeight;
    auto heights = [&](const CBlockIndex* tip) {
        std::vector<int> out;
        for (const uint256& h : LocatorEntries(tip)) out.push_back(height_of.at(h));
        return out;
    };

    // The first twelve entries are one apart, 100 down to 89. After that the gap doubles: 2, 4, 8,
    // 16, 32. The next step of 64 from 27 would pass below zero, so it stops at genesis, which
    // ends the list.
    EXPECT_EQ(heights(chain[100]), (std::vector<int>{100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 87, 83, 75, 59, 27, 0}));
    EXPECT_EQ(heights(chain[12]), (std::vector<int>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(heights(chain[0]), (std::vector<int>{0}));
    EXPECT_TRUE(LocatorEntries(nullptr).empty());

    const CBlockLocator locator = GetLocator(chain[100]);
    EXPECT_EQ(locator.vHave, LocatorEntries(chain[100]));
    // A null entry gives a locator without hashes, which is what IsNull reports.
    EXPECT_TRUE(GetLocator(nullptr).IsNull());
}

} // namespace
