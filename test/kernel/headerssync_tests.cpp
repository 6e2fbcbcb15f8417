#include <headerssync.h>

#include <chain.h>
#include <kernel/chainparams.h>
#include <util/time.h>

#include <kernel/storage_fixture.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using State = HeadersSyncState::State;

constexpr uint32_t EASY_BITS{0x207fffff}; // proof 2
constexpr uint32_t HARD_BITS{0x203fffff}; // proof 4
constexpr uint32_t START_TIME{1'000'000};

// A chain start of its own (a genesis entry) and headers built on it; the
// state machine checks no proof of work, so nothing is ground.
struct SyncSetup {
    const Consensus::Params& consensus{testlib::RegtestParams().GetConsensus()};
    uint256 start_hash;
    CBlockIndex start;

    SyncSetup()
    {
        CBlockHeader genesis;
        genesis.nTime = START_TIME;
        genesis.nBits = EASY_BITS;
        start_hash = genesis.GetHash();
        start.phashBlock = &start_hash;
        start.nTime = genesis.nTime;
        start.nBits = genesis.nBits;
        start.nChainWork = GetBlockProof(start);
        SetMockTime(START_TIME + 600);
    }
    ~SyncSetup() { SetMockTime(0); }

    // count headers on the chain start; salt tells chains apart.
    std::vector<CBlockHeader> Chain(size_t count, uint32_t salt = 0, uint32_t bits = EASY_BITS) const
    {
        std::vector<CBlockHeader> out;
        uint256 prev{start_hash};
        for (size_t i{0}; i < count; ++i) {
            CBlockHeader h;
            h.nVersion = 4;
            h.hashPrevBlock = prev;
            h.nTime = START_TIME + 1 + uint32_t(i);
            h.nBits = bits;
            h.nNonce = salt;
            prev = h.GetHash();
            out.push_back(h);
        }
        return out;
    }

    // Minimum work reached exactly by the n-th header of proof `proof`.
    arith_uint256 WorkAfter(int n, int proof = 2) const { return start.nChainWork + arith_uint256(uint64_t(n * proof)); }

    std::unique_ptr<HeadersSyncState> Make(const arith_uint256& min_work, HeadersSyncParams params = {4, 10}) const
    {
        return std::make_unique<HeadersSyncState>(7, consensus, params, start, min_work);
    }
};

std::span<const CBlockHeader> Slice(const std::vector<CBlockHeader>& v, size_t from, size_t to)
{
    return std::span{v}.subspan(from, to - from);
}

} // namespace

TEST(HeadersSyncTests, ProofOfTheTestDifficulties)
{
    CBlockIndex index;
    index.nBits = EASY_BITS;
    EXPECT_EQ(GetBlockProof(index), arith_uint256(2));
    index.nBits = HARD_BITS;
    EXPECT_EQ(GetBlockProof(index), arith_uint256(4));
}

// A chain that never reaches the minimum is followed while the peer sends
// full messages, releases nothing, and ends at the first short message.
TEST(HeadersSyncTests, LowWorkChainIsRefusedWithoutStoring)
{
    SyncSetup s;
    const auto chain{s.Chain(100)};
    auto sync{s.Make(s.WorkAfter(101))};
    auto r{sync->ProcessNextHeaders(Slice(chain, 0, 60), true)};
    EXPECT_TRUE(r.success && r.request_more);
    EXPECT_TRUE(r.released_headers.empty());
    EXPECT_EQ(sync->GetState(), State::PRESYNC);
    EXPECT_EQ(sync->GetPresyncHeight(), 60);
    EXPECT_EQ(sync->GetPresyncTime(), chain[59].nTime);
    EXPECT_EQ(sync->GetPresyncWork(), s.WorkAfter(60));
    const auto locator{sync->NextHeadersRequestLocator()};
    ASSERT_EQ(locator.vHave.size(), 2U);
    EXPECT_EQ(locator.vHave[0], chain[59].GetHash());
    EXPECT_EQ(locator.vHave[1], s.start_hash);

    // A short message below the minimum: its headers were fine, but the
    // peer has nothing more, so the sync ends.
    r = sync->ProcessNextHeaders(Slice(chain, 60, 100), false);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.request_more);
    EXPECT_TRUE(r.released_headers.empty());
    EXPECT_EQ(sync->GetState(), State::FINAL);
    EXPECT_TRUE(sync->NextHeadersRequestLocator().vHave.empty());
    EXPECT_EQ(sync->GetPresyncHeight(), 0);
    // FINAL is terminal.
    r = sync->ProcessNextHeaders(Slice(chain, 0, 10), true);
    EXPECT_FALSE(r.success || r.request_more);
}

// Enough work: presync switches to redownload (even on a short message),
// the buffer holds back redownload_buffer_length headers, and once the
// redownloaded work reaches the minimum everything is released. The
// released headers are the chain, in order, with their parents restored.
TEST(HeadersSyncTests, SufficientWorkPassesAndIsReleasedInOrder)
{
    SyncSetup s;
    const auto chain{s.Chain(100)};
    auto sync{s.Make(s.WorkAfter(60), {4, 10})};
    auto r{sync->ProcessNextHeaders(Slice(chain, 0, 40), true)};
    ASSERT_EQ(sync->GetState(), State::PRESYNC);
    r = sync->ProcessNextHeaders(Slice(chain, 40, 70), false);
    EXPECT_TRUE(r.success && r.request_more);
    ASSERT_EQ(sync->GetState(), State::REDOWNLOAD);
    EXPECT_EQ(sync->NextHeadersRequestLocator().vHave.front(), s.start_hash);

    std::vector<CBlockHeader> released;
    // Ten queued: nothing out yet; the eleventh pushes out the first.
    r = sync->ProcessNextHeaders(Slice(chain, 0, 10), true);
    EXPECT_TRUE(r.success && r.request_more);
    EXPECT_TRUE(r.released_headers.empty());
    EXPECT_EQ(sync->NextHeadersRequestLocator().vHave.front(), chain[9].GetHash());
    r = sync->ProcessNextHeaders(Slice(chain, 10, 11), true);
    ASSERT_EQ(r.released_headers.size(), 1U);
    released.insert(released.end(), r.released_headers.begin(), r.released_headers.end());
    r = sync->ProcessNextHeaders(Slice(chain, 11, 59), true);
    EXPECT_EQ(r.released_headers.size(), 48U);
    released.insert(released.end(), r.released_headers.begin(), r.released_headers.end());
    EXPECT_EQ(sync->GetState(), State::REDOWNLOAD);
    // Header 60 reaches the minimum: the ten held back and the rest go out,
    // and a short message is the end of a successful sync.
    r = sync->ProcessNextHeaders(Slice(chain, 59, 100), false);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.request_more);
    EXPECT_EQ(r.released_headers.size(), 51U);
    released.insert(released.end(), r.released_headers.begin(), r.released_headers.end());
    EXPECT_EQ(sync->GetState(), State::FINAL);
    ASSERT_EQ(released.size(), chain.size());
    for (size_t i{0}; i < chain.size(); ++i) EXPECT_EQ(released[i].GetHash(), chain[i].GetHash()) << i;
}

// The chain's own parameters drive it too (mainnet's period and buffer,
// regtest difficulty): with the buffer larger than the chain, the whole
// chain comes out at once when the redownloaded work reaches the minimum.
TEST(HeadersSyncTests, RunsWithTheChainParametersHeadersSyncParams)
{
    SyncSetup s;
    const auto main_params{CChainParams::Main()};
    const HeadersSyncParams params{main_params->GetHeadersSyncParams()};
    ASSERT_GT(params.commitment_period, 0U);
    const auto chain{s.Chain(3000)};
    auto sync{s.Make(s.WorkAfter(3000), params)};
    auto r{sync->ProcessNextHeaders(Slice(chain, 0, 2000), true)};
    r = sync->ProcessNextHeaders(Slice(chain, 2000, 3000), false);
    ASSERT_TRUE(r.success && r.request_more);
    r = sync->ProcessNextHeaders(Slice(chain, 0, 2000), true);
    EXPECT_TRUE(r.released_headers.empty());
    r = sync->ProcessNextHeaders(Slice(chain, 2000, 3000), false);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.released_headers.size(), 3000U);
    EXPECT_EQ(sync->GetState(), State::FINAL);
}

// A redownload that is not the chain presync saw fails on the commitments
// (one bit per header here: a chance of 2^-50 to pass 50 of them).
TEST(HeadersSyncTests, CommitmentMismatchFails)
{
    SyncSetup s;
    const auto chain{s.Chain(60)};
    const auto other{s.Chain(60, /*salt=*/1)};
    auto sync{s.Make(s.WorkAfter(60), {1, 100})};
    ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).request_more);
    ASSERT_EQ(sync->GetState(), State::REDOWNLOAD);
    const auto r{sync->ProcessNextHeaders(Slice(other, 0, 50), true)};
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.released_headers.empty());
    EXPECT_EQ(sync->GetState(), State::FINAL);
}

// Headers that do not continue the chain end the sync in either phase.
TEST(HeadersSyncTests, NonContinuousHeadersFail)
{
    SyncSetup s;
    const auto chain{s.Chain(40)};
    {
        auto sync{s.Make(s.WorkAfter(100))};
        ASSERT_TRUE(sync->ProcessNextHeaders(Slice(chain, 0, 10), true).request_more);
        EXPECT_FALSE(sync->ProcessNextHeaders(Slice(chain, 11, 20), true).success);
        EXPECT_EQ(sync->GetState(), State::FINAL);
    }
    {
        auto sync{s.Make(s.WorkAfter(20))};
        ASSERT_TRUE(sync->ProcessNextHeaders(Slice(chain, 0, 20), true).request_more);
        ASSERT_EQ(sync->GetState(), State::REDOWNLOAD);
        ASSERT_TRUE(sync->ProcessNextHeaders(Slice(chain, 0, 5), true).success);
        EXPECT_FALSE(sync->ProcessNextHeaders(Slice(chain, 6, 10), true).success);
        EXPECT_EQ(sync->GetState(), State::FINAL);
    }
}

// The commitment bound: 6 headers a second since the chain start's median
// time past, plus 43200, over the period. With the clock 7190 s before it
// that is 60 bits; the 61st commitment aborts. A clock further back allows
// none instead of wrapping around.
TEST(HeadersSyncTests, MaxCommitmentsAtTheBoundary)
{
    SyncSetup s;
    const auto chain{s.Chain(61)};
    SetMockTime(START_TIME - 7190);
    {
        auto sync{s.Make(s.WorkAfter(1000), {1, 10})};
        EXPECT_EQ(sync->GetMaxCommitmentCount(), 60U);
        ASSERT_TRUE(sync->ProcessNextHeaders(Slice(chain, 0, 60), true).request_more);
        EXPECT_FALSE(sync->ProcessNextHeaders(Slice(chain, 60, 61), true).success);
        EXPECT_EQ(sync->GetState(), State::FINAL);
    }
    SetMockTime(START_TIME - 100000);
    {
        auto sync{s.Make(s.WorkAfter(1000), {1, 10})};
        EXPECT_EQ(sync->GetMaxCommitmentCount(), 0U);
        EXPECT_FALSE(sync->ProcessNextHeaders(Slice(chain, 0, 1), true).success);
    }
    SetMockTime(START_TIME + 600);
    EXPECT_EQ(s.Make(s.WorkAfter(1000), {4, 10})->GetMaxCommitmentCount(), (6U * 600 + 43200) / 4);
}

// Past the ASERT anchor a change of nBits between headers must be one the
// rules allow; an arbitrary jump is refused in presync.
TEST(HeadersSyncTests, InvalidDifficultyTransitionFails)
{
    SyncSetup s;
    const auto main_params{CChainParams::Main()};
    auto chain{s.Chain(3, 0, EASY_BITS)};
    // Mainnet rules: within a retarget interval nBits may not change.
    HeadersSyncState sync{1, main_params->GetConsensus(), {4, 10}, s.start, s.WorkAfter(100)};
    chain[1].nBits = HARD_BITS;
    chain[2].hashPrevBlock = chain[1].GetHash();
    EXPECT_FALSE(sync.ProcessNextHeaders(chain, true).success);
    EXPECT_EQ(sync.GetState(), State::FINAL);
}
