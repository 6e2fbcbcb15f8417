// The committed 2100-block fixture: how it was made, and that it still
// loads as a valid chain.
#include "p2p_rig.h"

#include <crypto/sha256.h>
#include <pow.h>

#include <gtest/gtest.h>

using namespace p2ptest;

namespace {

// Nonce search over the hashed first 64 header bytes: only the last 16
// (time, bits, nonce) change per try.
void Grind(CBlockHeader& header)
{
    DataStream s;
    s << header;
    const auto* bytes{reinterpret_cast<const unsigned char*>(s.data())};
    CSHA256 head;
    head.Write(bytes, 64);
    unsigned char tail[16];
    std::memcpy(tail, bytes + 64, 16);
    const Consensus::Params& consensus{testlib::RegtestParams().GetConsensus()};
    for (uint32_t nonce = 0;; ++nonce) {
        WriteLE32(tail + 12, nonce);
        unsigned char h1[32];
        uint256 hash;
        CSHA256{head}.Write(tail, 16).Finalize(h1);
        CSHA256{}.Write(h1, 32).Finalize(hash.data());
        if (CheckProofOfWork(hash, header.nBits, consensus)) {
            header.nNonce = nonce;
            return;
        }
    }
}

} // namespace

// Run once with --gtest_also_run_disabled_tests to rewrite the fixture.
// Past height 200 regtest difficulty follows ASERT, so the clock moves 600 s
// per block and mining takes minutes.
TEST(P2PFixtureTest, DISABLED_MineFixture)
{
    SHA256AutoDetect(SHA256_ALLOW_ALL);
    testlib::ChainSetup miner;
    miner.time_step = 600;
    AutoFile file{fsbridge::fopen(kFixturePath, "wb")};
    ASSERT_FALSE(file.IsNull());
    for (int i = 0; i < kFixtureHeight; ++i) {
        SetMockTime(int64_t{miner.Tip()->nTime} + 600);
        auto block{miner.Build(miner.Tip())};
        block->hashMerkleRoot = BlockMerkleRoot(*block);
        Grind(*block);
        ASSERT_TRUE(miner.chainman->ProcessNewBlock(block, true, true, nullptr)) << i;
        ASSERT_EQ(miner.Height(), i + 1);
        file << TX_SER_WITH_WITNESS(*block);
    }
    ASSERT_EQ(file.fclose(), 0);
}

TEST(P2PFixtureTest, FixtureIsAChainOnGenesis)
{
    const auto& chain{Fixture2100()};
    ASSERT_EQ(chain.size(), size_t(kFixtureHeight));
    uint256 prev{testlib::RegtestParams().GetGenesisBlock().GetHash()};
    for (const auto& block : chain) {
        ASSERT_EQ(block->hashPrevBlock, prev);
        ASSERT_EQ(block->vtx.size(), 1u);
        prev = block->GetHash();
    }
    EXPECT_EQ(chain.back()->nTime, testlib::RegtestParams().GetGenesisBlock().nTime + 600u * kFixtureHeight);
}
