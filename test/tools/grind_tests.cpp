#include <arith_uint256.h>
#include <grind.h>
#include <primitives/block.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

CBlockHeader SampleHeader(uint32_t bits)
{
    CBlockHeader header;
    header.nVersion = 0x20000000;
    header.hashPrevBlock = *uint256::FromHex("0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206");
    header.hashMerkleRoot = *uint256::FromHex("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
    header.nTime = 1700000000;
    header.nBits = bits;
    header.nNonce = 0;
    return header;
}

} // namespace

// One worker tries 0 to 4294967293 in order, each once, and never the last two.
TEST(GrindTests, OneWorkerVisitsEveryNonceBelowItsEndOnce)
{
    std::atomic<bool> found{false};
    uint64_t count{0};
    uint32_t expected{0};
    bool in_order{true};
    const auto solved{GrindNonces(0, 1, found, [&](uint32_t nonce) {
        in_order &= nonce == expected;
        ++expected;
        ++count;
        return false;
    })};
    EXPECT_FALSE(solved);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(count, 4294967294u);
    EXPECT_EQ(expected, 4294967294u);
}

// Worker k of n tries k, k + n, ... below (2^32 - 1 - n) rounded down to a
// multiple of n, plus k: the workers together cover every nonce below that
// multiple once.
TEST(GrindTests, StridedWorkersStopAtTheirEnd)
{
    struct Case {
        uint32_t step;
        uint32_t offset;
        uint32_t last;
        uint64_t tries;
    };
    constexpr Case kCases[]{
        {1u << 20, 0, 4291821568u, 4094},
        {1u << 20, 1, 4291821569u, 4094},
        {1u << 20, (1u << 20) - 1, 4292870143u, 4094},
        // 2^32 - 1 - 2^31 holds no whole stride: nothing is tried.
        {1u << 31, 0, 0, 0},
        {1u << 31, (1u << 31) - 1, 0, 0},
        {4294967295u / 5, 4, 4294967295u / 5 * 3 + 4, 4},
    };
    for (const Case& c : kCases) {
        std::atomic<bool> found{false};
        uint64_t tries{0};
        uint32_t last{0};
        uint32_t previous{0};
        bool strided{true};
        GrindNonces(c.offset, c.step, found, [&](uint32_t nonce) {
            if (tries == 0) {
                strided &= nonce == c.offset;
            } else {
                strided &= nonce - previous == c.step;
            }
            previous = last = nonce;
            ++tries;
            return false;
        });
        EXPECT_TRUE(strided) << c.step << " " << c.offset;
        EXPECT_EQ(last, c.last) << c.step << " " << c.offset;
        EXPECT_EQ(tries, c.tries) << c.step << " " << c.offset;
    }
}

// The flag is read between batches only: a worker finishes its batch of
// 5000 tries after another one found a solution, then stops.
TEST(GrindTests, FoundFlagStopsAtTheEndOfTheBatch)
{
    std::atomic<bool> found{false};
    uint64_t tries{0};
    GrindNonces(2, 3, found, [&](uint32_t) {
        if (++tries == 7000) found = true;
        return false;
    });
    EXPECT_EQ(tries, 2 * uint64_t{GRIND_BATCH});
}

TEST(GrindTests, UnusableTargetsTryNothing)
{
    // Zero mantissa, negative (sign bit with a mantissa), overflowing.
    for (const uint32_t bits : {0x00000000u, 0x1d000000u, 0x04923456u, 0x01fedcbau, 0xff123456u, 0x23000001u}) {
        std::atomic<bool> found{false};
        uint32_t nonce{12345};
        // A single worker over a target it could never meet would run for
        // hours; returning at once is the behaviour under test.
        GrindTask(bits, SampleHeader(bits), 0, 1, found, nonce);
        EXPECT_FALSE(found) << std::hex << bits;
        EXPECT_EQ(nonce, 12345u);
        EXPECT_FALSE(GrindHeader(SampleHeader(bits), 4)) << std::hex << bits;
    }
}

TEST(GrindTests, SolvedHeaderMeetsItsTarget)
{
    // About one hash in 65536 meets 0x1f00ffff: many batches per worker.
    for (const uint32_t workers : {1u, 4u}) {
        const CBlockHeader header{SampleHeader(0x1f00ffff)};
        const auto solved{GrindHeader(header, workers)};
        ASSERT_TRUE(solved);
        arith_uint256 target;
        target.SetCompact(header.nBits);
        EXPECT_LE(UintToArith256(solved->GetHash()), target);
        CBlockHeader same{*solved};
        same.nNonce = header.nNonce;
        EXPECT_EQ(same.GetHash(), header.GetHash());
    }
}

// Every nonce meets a target of almost 2^256, so every worker succeeds on its
// first try: exactly one of them publishes its nonce.
TEST(GrindTests, SimultaneousSolutionsPublishOneNonce)
{
    constexpr uint32_t workers{8};
    const CBlockHeader header{SampleHeader(0x2100ffff)};
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> found{false};
        uint32_t found_nonce{UINT32_MAX};
        {
            std::vector<std::jthread> threads;
            for (uint32_t i = 0; i < workers; ++i) {
                threads.emplace_back(GrindTask, header.nBits, header, i, workers, std::ref(found), std::ref(found_nonce));
            }
        }
        ASSERT_TRUE(found);
        EXPECT_LT(found_nonce, workers);
    }
}
