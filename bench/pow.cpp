// Difficulty and proof-of-work checks as a node runs them for every header:
// GetNextWorkRequired in the ASERT era (anchor lookup over 2000 blocks plus
// the fixed-point exponential) and at a legacy retarget, CalculateASERT on
// its own, and CheckProofOfWork of a freshly hashed header. The ref_ rows do
// the same arithmetic with OpenSSL's BIGNUM (ASERT) and the same header work
// with OpenSSL's SHA-256 and BIGNUM comparison (its target decoded once, as
// OpenSSL has no compact form).
#include <pow.h>

#include <chain.h>
#include <consensus/params.h>
#include <crypto/common.h>
#include <primitives/block.h>
#include <streams.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/evp.h>
#endif

namespace {

// Compact form: the top byte 0x1a is the size in bytes, the rest the leading digits, so the target
// is 0x431b9b shifted left by 8 * (26 - 3) = 184 bits.
constexpr uint32_t ANCHOR_BITS = 0x1a431b9b;
constexpr int ANCHOR_HEIGHT = 5570;

// The legacy rule retargets every 7200 / 600 = 12 blocks. The limit is 2^236 - 1, the value the
// BIGNUM row builds by shifting.
Consensus::Params MainParams()
{
    Consensus::Params p;
    p.powLimit = *uint256::FromHex("00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    p.nPowTargetSpacing = 600;
    p.nRetargetTimespan = 7200;
    p.nAsertAnchorHeight = ANCHOR_HEIGHT;
    p.nAsertAnchorBits = ANCHOR_BITS;
    p.nAsertHalfLife = 7200;
    return p;
}

// A linked branch from genesis to ANCHOR_HEIGHT + 2000 with uneven spacing.
class Branch
{
    // Entries point at each other and at their hashes. A deque leaves elements in place when it
    // grows at the end, whereas a vector would move them and leave the pointers dangling. A copied
    // Branch would still point into the original.
    std::deque<CBlockIndex> m_entries;
    std::deque<uint256> m_hashes;

public:
    Branch()
    {
        CBlockIndex* prev = nullptr;
        for (int h = 0; h <= ANCHOR_HEIGHT + 2000; ++h) {
            uint256& hash = m_hashes.emplace_back();
            // The height in the first four bytes makes each hash unique; these are not hashes of
            // real headers.
            WriteLE32(hash.data(), h);
            CBlockIndex& e = m_entries.emplace_back();
            e.phashBlock = &hash;
            e.pprev = prev;
            e.nHeight = h;
            // The offset grows by 40 seconds per block and drops back every seventh, so six gaps
            // of 640 seconds are followed by one of 360, and the average stays 600.
            e.nTime = 1'600'000'000 + 600 * h + (h % 7) * 40;
            e.nBits = h < ANCHOR_HEIGHT ? 0x1c0ffff0 : ANCHOR_BITS;
            // Needs pprev and nHeight set, and the ancestors already linked, because it finds the
            // skip target by walking back from pprev. Without these pointers the ancestor lookups
            // would go block by block.
            e.BuildSkip();
            prev = &e;
        }
    }
    // h must lie between 0 and ANCHOR_HEIGHT + 2000; there is no range check. The pointer is valid
    // as long as the Branch lives.
    const CBlockIndex* At(int h) const { return &m_entries[h]; }
    const CBlockIndex* Tip() const { return &m_entries.back(); }
};

void PowGetNextWorkRequiredAsert(benchmark::State& state)
{
    const Consensus::Params params = MainParams();
    const Branch branch;
    CBlockHeader next;
    next.nTime = branch.Tip()->nTime + 600;
    for (auto _ : state) benchmark::DoNotOptimize(GetNextWorkRequired(branch.Tip(), next, params));
}

void PowGetNextWorkRequiredRetarget(benchmark::State& state)
{
    const Consensus::Params params = MainParams();
    const Branch branch;
    // That next height is 5568 = 12 * 464, still below the anchor at 5570.
    const CBlockIndex* last = branch.At(ANCHOR_HEIGHT - 3); // the next height is a multiple of 12
    CBlockHeader next;
    next.nTime = last->nTime + 600;
    for (auto _ : state) benchmark::DoNotOptimize(GetNextWorkRequired(last, next, params));
}

void PowCalculateAsert(benchmark::State& state)
{
    const arith_uint256 ref = arith_uint256().SetCompact(ANCHOR_BITS);
    const arith_uint256 limit = UintToArith256(MainParams().powLimit);
    // Sweeps from 600 to 15000 so that the input differs between passes. 7800 is 600 * (12 + 1),
    // exactly on schedule, and leaves the target as it is; 15000 is one half-life late and doubles
    // it, 600 is one early and halves it.
    int64_t time_diff = 7800;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CalculateASERT(ref, 600, time_diff, 12, limit, 7200));
        time_diff = time_diff == 15000 ? 600 : time_diff + 1;
    }
}

std::vector<unsigned char> HeaderBytes(const CBlockHeader& header)
{
    DataStream ds;
    ds << header;
    const auto* p = reinterpret_cast<const unsigned char*>(ds.data());
    return {p, p + ds.size()};
}

CBlockHeader SampleHeader()
{
    CBlockHeader h;
    h.nVersion = 0x20000000;
    h.hashPrevBlock = *uint256::FromHex("0000000000431b9b000000000000000000000000000000000000000000000001");
    h.hashMerkleRoot = *uint256::FromHex("655a6a0ce29f55c845496604e860bfdb06f7251bb4b9767d474396d010a80189");
    h.nTime = 1'700'000'000;
    // Decodes to 0x0fffff shifted left by 216 bits, just below the limit of 2^236 - 1. A target
    // above the limit would be refused before the hash is compared.
    h.nBits = 0x1e0fffff;
    return h;
}

void PowCheckProofOfWorkHeader(benchmark::State& state)
{
    const Consensus::Params params = MainParams();
    CBlockHeader header = SampleHeader();
    for (auto _ : state) {
        // A new nonce makes each pass hash a different header.
        ++header.nNonce;
        benchmark::DoNotOptimize(CheckProofOfWork(header.GetHash(), header.nBits, params));
    }
}

#ifdef HAVE_OPENSSL
void ref_PowCalculateAsert(benchmark::State& state)
{
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* ref = BN_new();
    BIGNUM* limit = BN_new();
    BIGNUM* next = BN_new();
    // Decodes ANCHOR_BITS by hand, giving the same target that SetCompact yields in
    // PowCalculateAsert.
    BN_set_word(ref, 0x431b9b);
    BN_lshift(ref, ref, 8 * (0x1a - 3));
    BN_set_word(limit, 1);
    BN_lshift(limit, limit, 236);
    BN_sub_word(limit, 1);
    int64_t time_diff = 7800;
    for (auto _ : state) {
        // The number of half-lives off schedule, with 16 fractional bits. For time_diff 11400 it
        // is 3600 * 65536 / 7200 = 32768, or one half.
        const int64_t exponent = ((time_diff - 600 * (12 + 1)) * 65536) / 7200;
        // Splits the exponent into whole doublings and a fraction that is never negative: -32768
        // gives -1 and 32768, meaning -1 + 0.5. The extra -16 takes out the scale of factor.
        const int64_t shifts = (exponent >> 16) - 16;
        const uint64_t frac = static_cast<uint16_t>(exponent);
        // A cubic approximation of 2^x scaled by 65536; adding 2^47 rounds to nearest. For frac
        // 32768 the factor is about 92682, or 1.414 times. Even at frac 65535 the sum stays just
        // under 2^64, so the terms cannot overflow.
        const uint64_t factor = 65536 + ((195766423245049ull * frac + 971821376ull * frac * frac + 5127ull * frac * frac * frac + (1ull << 47)) >> 48);
        BN_copy(next, ref);
        BN_mul_word(next, factor);
        if (shifts <= 0) {
            BN_rshift(next, next, static_cast<int>(-shifts));
        } else {
            BN_lshift(next, next, static_cast<int>(shifts));
            // A BIGNUM grows without bound, so a result too wide for 256 bits has to be caught by
            // its length. With this sweep shifts is at most -15, so the right shift above is the
            // path taken.
            if (BN_num_bits(next) > 256) BN_copy(next, limit);
        }
        // Keeps the target between 1 and the limit.
        if (BN_is_zero(next)) {
            BN_one(next);
        } else if (BN_cmp(next, limit) > 0) {
            BN_copy(next, limit);
        }
        benchmark::DoNotOptimize(next);
        time_diff = time_diff == 15000 ? 600 : time_diff + 1;
    }
    BN_free(next);
    BN_free(limit);
    BN_free(ref);
    BN_CTX_free(ctx);
}

void ref_PowCheckProofOfWorkHeader(benchmark::State& state)
{
    std::vector<unsigned char> bytes = HeaderBytes(SampleHeader());
    // Fetched once, before the loop, so that the algorithm lookup is not timed.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    BIGNUM* target = BN_new();
    BIGNUM* hash = BN_new();
    BN_set_word(target, 0x0fffff);
    BN_lshift(target, target, 8 * (0x1e - 3));
    unsigned char inner[32], outer[32];
    uint32_t nonce = 0;
    for (auto _ : state) {
        // The nonce is the last field of the 80-byte header: 4 + 32 + 32 + 4 + 4 = 76 bytes come
        // before it.
        WriteLE32(bytes.data() + 76, ++nonce);
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
        EVP_DigestFinal_ex(ctx, inner, nullptr);
        // The block hash is SHA-256 applied twice, the second time to the 32-byte digest of the
        // first.
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, inner, sizeof(inner));
        EVP_DigestFinal_ex(ctx, outer, nullptr);
        // The hash counts as a little-endian number, its last byte the most significant; read the
        // other way round, the comparison would be meaningless.
        BN_lebin2bn(outer, sizeof(outer), hash);
        benchmark::DoNotOptimize(BN_cmp(hash, target) <= 0);
    }
    BN_free(hash);
    BN_free(target);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
#endif

} // namespace

BENCHMARK(PowGetNextWorkRequiredAsert);
BENCHMARK(PowGetNextWorkRequiredRetarget);
BENCHMARK(PowCalculateAsert);
BENCHMARK(PowCheckProofOfWorkHeader);
#ifdef HAVE_OPENSSL
BENCHMARK(ref_PowCalculateAsert);
BENCHMARK(ref_PowCheckProofOfWorkHeader);
#endif
