// The earliest timestamp of the next block and the entry describing it: the
// median time past plus one, the retarget-boundary floor of parent time
// minus 600 s, the clock winning when later, and a time never lowered.
#include <chain.h>
#include <kernel/chainparams.h>
#include <node/miner.h>
#include <primitives/block.h>
#include <rpc/server_util.h>
#include <uint256.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <deque>

namespace {

// A linear chain of hand-made entries, one every 600 s from t0.
struct Entries {
    std::deque<uint256> hashes;
    std::deque<CBlockIndex> index;

    Entries(int count, int64_t t0, uint32_t bits)
    {
        for (int h = 0; h < count; ++h) {
            CBlockIndex& e = index.emplace_back();
            e.nHeight = h;
            e.nTime = static_cast<uint32_t>(t0 + 600 * h);
            e.nBits = bits;
            e.pprev = h ? &index[h - 1] : nullptr;
            uint256& hash = hashes.emplace_back();
            *hash.begin() = static_cast<unsigned char>(h + 1);
            e.phashBlock = &hashes.back();
        }
    }
    CBlockIndex& Tip() { return index.back(); }
};

constexpr int64_t T0{1'700'000'000};

TEST(MinerTimeTest, MinimumTimeAndUpdate)
{
    const auto params{CChainParams::Main()};
    const Consensus::Params& consensus{params->GetConsensus()};
    ASSERT_EQ(consensus.RetargetInterval(), 12);
    const uint32_t bits{params->GetGenesisBlock().nBits};

    Entries plain{11, T0, bits}; // next height 11: no boundary
    const int64_t mtp{plain.Tip().GetMedianTimePast()};
    EXPECT_EQ(node::GetMinimumTime(&plain.Tip(), 12), mtp + 1);
    // A parent far ahead of its median time: only a boundary block is held near it.
    plain.Tip().nTime = static_cast<uint32_t>(mtp + 5000);
    EXPECT_EQ(node::GetMinimumTime(&plain.Tip(), 12), mtp + 1);
    Entries boundary{12, T0, bits}; // next height 12
    boundary.Tip().nTime = static_cast<uint32_t>(boundary.Tip().GetMedianTimePast() + 5000);
    EXPECT_EQ(node::GetMinimumTime(&boundary.Tip(), 12), int64_t{boundary.Tip().nTime} - 600);

    // The clock wins when later; a later header time is kept.
    SetMockTime(T0 + 600 * 100);
    CBlockHeader header;
    EXPECT_EQ(node::UpdateTime(&header, consensus, &plain.Tip()), T0 + 600 * 100);
    EXPECT_EQ(header.nTime, T0 + 600 * 100);
    header.nTime = static_cast<uint32_t>(T0 + 600 * 200);
    EXPECT_EQ(node::UpdateTime(&header, consensus, &plain.Tip()), -600 * 100);
    EXPECT_EQ(header.nTime, T0 + 600 * 200);
    // A clock behind the chain gives the minimum.
    SetMockTime(T0);
    header.nTime = 0;
    node::UpdateTime(&header, consensus, &plain.Tip());
    EXPECT_EQ(header.nTime, mtp + 1);
    SetMockTime(0);
}

TEST(MinerTimeTest, NextEmptyBlockIndexDescribesTheFollowingBlock)
{
    const auto params{CChainParams::RegTest({})};
    Entries chain{101, T0, params->GetGenesisBlock().nBits};
    for (const int64_t now : {int64_t{0}, T0 + 600 * 1000}) {
        SetMockTime(now ? now : T0); // behind the chain, then ahead of it
        CBlockIndex next;
        NextEmptyBlockIndex(chain.Tip(), params->GetConsensus(), next);
        EXPECT_EQ(next.nHeight, 101);
        EXPECT_EQ(next.pprev, &chain.Tip());
        EXPECT_EQ(next.nNonce, 0u);
        EXPECT_NE(next.nBits, 0u);
        EXPECT_GE(int64_t{next.nTime}, chain.Tip().GetMedianTimePast() + 1);
        if (now) { EXPECT_EQ(int64_t{next.nTime}, now); }
        EXPECT_EQ(next.phashBlock, nullptr);
    }
    SetMockTime(0);
}

} // namespace
