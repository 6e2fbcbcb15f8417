#include <chain.h>

#include <consensus/params.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <limits>

namespace {

// x with its lowest set bit cleared.
int InvertLowestOne(int n) { return n & (n - 1); }

// The height an entry's skip pointer jumps to. Odd heights jump further back
// than their even neighbours, so a walk that steps back one first can often
// take a longer skip (see GetAncestor).
int GetSkipHeight(int height)
{
    if (height < 2) return 0;
    return (height & 1) ? InvertLowestOne(InvertLowestOne(height - 1)) + 1 : InvertLowestOne(height);
}

} // namespace

uint256 CBlockIndex::GetBlockHash() const
{
    Assert(phashBlock != nullptr);
    return *phashBlock;
}

CBlockHeader CBlockIndex::GetHeader() const
{
    CBlockHeader header;
    header.nVersion = nVersion;
    if (pprev) header.hashPrevBlock = pprev->GetBlockHash();
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTime;
    header.nBits = nBits;
    header.nNonce = nNonce;
    return header;
}

bool CBlockIndex::IsValid(uint32_t nUpTo) const
{
    Assert(!(nUpTo & ~BLOCK_VALID_MASK)); // a level, not a flag
    if (nStatus & BLOCK_FAILED_VALID) return false;
    return (nStatus & BLOCK_VALID_MASK) >= nUpTo;
}

bool CBlockIndex::RaiseValidity(uint32_t nUpTo)
{
    Assert(!(nUpTo & ~BLOCK_VALID_MASK));
    if (nStatus & BLOCK_FAILED_VALID) return false;
    if ((nStatus & BLOCK_VALID_MASK) >= nUpTo) return false;
    nStatus = (nStatus & ~BLOCK_VALID_MASK) | nUpTo;
    return true;
}

int64_t CBlockIndex::GetMedianTimePast() const
{
    static constexpr int MEDIAN_TIME_SPAN = 11;
    std::array<int64_t, MEDIAN_TIME_SPAN> times;
    int count = 0;
    for (const CBlockIndex* p = this; p != nullptr && count < MEDIAN_TIME_SPAN; p = p->pprev) {
        times[count++] = p->nTime;
    }
    std::sort(times.begin(), times.begin() + count);
    return times[count / 2];
}

void CBlockIndex::BuildSkip()
{
    if (pprev) pskip = pprev->GetAncestor(GetSkipHeight(nHeight));
}

const CBlockIndex* CBlockIndex::GetAncestor(int height) const
{
    if (height > nHeight || height < 0) return nullptr;

    const CBlockIndex* pindexWalk = this;
    int heightWalk = nHeight;
    while (heightWalk > height) {
        const int heightSkip = GetSkipHeight(heightWalk);
        const int heightSkipPrev = GetSkipHeight(heightWalk - 1);
        // Take the skip unless stepping back one first reaches a longer skip
        // that still does not pass the target.
        if (pindexWalk->pskip != nullptr &&
            (heightSkip == height || (heightSkip > height && !(heightSkipPrev < heightSkip - 2 && heightSkipPrev >= height)))) {
            pindexWalk = pindexWalk->pskip;
            heightWalk = heightSkip;
        } else {
            Assert(pindexWalk->pprev);
            pindexWalk = pindexWalk->pprev;
            heightWalk--;
        }
    }
    return pindexWalk;
}

CBlockIndex* CBlockIndex::GetAncestor(int height)
{
    return const_cast<CBlockIndex*>(static_cast<const CBlockIndex*>(this)->GetAncestor(height));
}

std::string CBlockIndex::ToString() const
{
    return tinyformat::format("CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)",
                              static_cast<const void*>(pprev), nHeight, hashMerkleRoot.ToString(), GetBlockHash().ToString());
}

arith_uint256 GetBlockProof(const CBlockIndex& block)
{
    arith_uint256 bnTarget;
    bool fNegative;
    bool fOverflow;
    bnTarget.SetCompact(block.nBits, &fNegative, &fOverflow);
    if (fNegative || fOverflow || bnTarget == 0) return 0;
    // 2^256 / (target + 1) without a 257-bit numerator: 2^256 - (target + 1)
    // is ~target, and (2^256 - x) / x + 1 == 2^256 / x.
    return (~bnTarget / (bnTarget + 1)) + 1;
}

int64_t GetBlockProofEquivalentTime(const CBlockIndex& to, const CBlockIndex& from, const CBlockIndex& tip, const Consensus::Params& params)
{
    arith_uint256 r;
    int sign = 1;
    if (to.nChainWork > from.nChainWork) {
        r = to.nChainWork - from.nChainWork;
    } else {
        r = from.nChainWork - to.nChainWork;
        sign = -1;
    }
    r = r * arith_uint256(static_cast<uint64_t>(params.nPowTargetSpacing)) / GetBlockProof(tip);
    if (r.bits() > 63) return sign * std::numeric_limits<int64_t>::max();
    return sign * static_cast<int64_t>(r.GetLow64());
}

const CBlockIndex* LastCommonAncestor(const CBlockIndex* pa, const CBlockIndex* pb)
{
    if (pa == nullptr || pb == nullptr) return nullptr;
    if (pa->nHeight > pb->nHeight) {
        pa = pa->GetAncestor(pb->nHeight);
    } else if (pb->nHeight > pa->nHeight) {
        pb = pb->GetAncestor(pa->nHeight);
    }
    // Equal heights throughout, so equal skip heights: skipping both keeps
    // them level, and differing skips cannot jump past the meeting point.
    while (pa != pb && pa != nullptr && pb != nullptr) {
        if (pa->pskip != pb->pskip) {
            pa = pa->pskip;
            pb = pb->pskip;
        } else {
            pa = pa->pprev;
            pb = pb->pprev;
        }
    }
    return pa == pb ? pa : nullptr;
}

void CChain::SetTip(CBlockIndex& block)
{
    CBlockIndex* pindex = &block;
    vChain.resize(pindex->nHeight + 1);
    while (pindex != nullptr && vChain[pindex->nHeight] != pindex) {
        vChain[pindex->nHeight] = pindex;
        pindex = pindex->pprev;
    }
}

const CBlockIndex* CChain::FindFork(const CBlockIndex* pindex) const
{
    if (pindex == nullptr) return nullptr;
    if (pindex->nHeight > Height()) pindex = pindex->GetAncestor(Height());
    while (pindex != nullptr && !Contains(pindex)) pindex = pindex->pprev;
    return pindex;
}

CBlockIndex* CChain::FindEarliestAtLeast(int64_t nTime, int height) const
{
    // nTimeMax and nHeight never decrease along a chain, so the predicate is
    // monotone and a lower bound finds its first entry.
    const auto it = std::lower_bound(vChain.begin(), vChain.end(), nullptr, [nTime, height](const CBlockIndex* pindex, std::nullptr_t) {
        return static_cast<int64_t>(pindex->nTimeMax) < nTime || pindex->nHeight < height;
    });
    return it == vChain.end() ? nullptr : *it;
}

std::vector<uint256> LocatorEntries(const CBlockIndex* index)
{
    int64_t step = 1; // doubles past any height; wide enough not to overflow
    std::vector<uint256> have;
    if (index == nullptr) return have;

    have.reserve(32);
    while (index != nullptr) {
        have.push_back(index->GetBlockHash());
        if (index->nHeight == 0) break;
        index = index->GetAncestor(static_cast<int>(std::max<int64_t>(index->nHeight - step, 0)));
        if (have.size() > 10) step *= 2;
    }
    return have;
}

CBlockLocator GetLocator(const CBlockIndex* index)
{
    return CBlockLocator{LocatorEntries(index)};
}
