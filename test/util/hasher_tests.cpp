/*
 * Checks the salted hashers under fixed keys against PresaltedSipHasher, CSipHasher and two known
 * SipHash-2-4 outputs. The later tests turn to how keys are chosen: default-built hashers must
 * disagree with each other, while outpoint hashers built with true must agree. Sample supplies the
 * input bytes, which are wrapped as txid, wtxid, outpoint or byte vector, so that one value runs
 * through every hasher.
 */
#include <util/hasher.h>

#include <crypto/siphash.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/transaction_identifier.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

// The SipHash-2-4 paper's key 00 01 .. 0f.
constexpr uint64_t K0 = 0x0706050403020100ULL;
// Both words are the key bytes read little-endian: byte 00 is the lowest of K0, byte 08 the lowest
// of K1.
constexpr uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

// Byte i is seed + 7 * i modulo 256, so Sample(3) runs 3, 10, 17 up to 220. The 32 bytes all
// differ, so a hasher that skipped or reordered some would give another result.
uint256 Sample(unsigned char seed)
{
    std::array<unsigned char, 32> b;
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(seed + i * 7);
    return uint256{b};
}

} // namespace

TEST(HasherTests, KeyedHashersAreSipHash)
{
    const uint256 val = Sample(3);
    const Txid txid = Txid::FromUint256(val);
    const Wtxid wtxid = Wtxid::FromUint256(val);
    const PresaltedSipHasher presalted(K0, K1);

    EXPECT_EQ(SaltedUint256Hasher(K0, K1)(val), presalted(val));
    EXPECT_EQ(SaltedTxidHasher(K0, K1)(txid), presalted(val));
    // The two identifier kinds hash alike under the same keys.
    EXPECT_EQ(SaltedWtxidHasher(K0, K1)(wtxid), SaltedTxidHasher(K0, K1)(txid));
    // The outpoint is the txid's bytes extended with the output index.
    EXPECT_EQ(SaltedOutpointHasher(K0, K1)(COutPoint(txid, 7)), presalted(val, 7));
    // Spells out the same input by hand: 32 txid bytes, then index 7 as four little-endian bytes,
    // 36 in all. The explicit length 4 keeps the zero bytes, at which a C string would end.
    EXPECT_EQ(SaltedOutpointHasher(K0, K1)(COutPoint(txid, 7)),
              CSipHasher(K0, K1).Write(std::span<const unsigned char>{val.data(), val.size()})
                  .Write(std::span<const unsigned char>{reinterpret_cast<const unsigned char*>("\x07\0\0\0"), 4})
                  .Finalize());
    EXPECT_NE(SaltedOutpointHasher(K0, K1)(COutPoint(txid, 7)), SaltedOutpointHasher(K0, K1)(COutPoint(txid, 8)));

    const std::vector<unsigned char> bytes(val.begin(), val.end());
    EXPECT_EQ(ByteVectorHash(K0, K1)(bytes), CSipHasher(K0, K1).Write(bytes).Finalize());
    EXPECT_EQ(SaltedSipHasher(K0, K1)(bytes), CSipHasher(K0, K1).Write(bytes).Finalize());
    // Swapped keys must change the result, so the order of the two constructor arguments matters.
    EXPECT_NE(ByteVectorHash(K0, K1)(bytes), ByteVectorHash(K1, K0)(bytes));

    // SipHash-2-4 paper, test vector for the 15-byte message 00 01 .. 0e.
    std::vector<unsigned char> msg15(15);
    // Fifteen bytes make one full 8-byte word and a 7-byte tail, so both paths of the hash are
    // covered.
    for (size_t i = 0; i < msg15.size(); ++i) msg15[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(ByteVectorHash(K0, K1)(msg15), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(SaltedSipHasher(K0, K1)(msg15), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(ByteVectorHash(K0, K1)({}), 0x726fdb47dd0e0e31ULL); // the empty message
}

TEST(HasherTests, FreshInstancesDrawTheirOwnKeys)
{
    const uint256 val = Sample(9);
    const Txid txid = Txid::FromUint256(val);
    const Wtxid wtxid = Wtxid::FromUint256(val);
    const COutPoint outpoint(txid, 1);
    const std::vector<unsigned char> bytes(val.begin(), val.end());

    // Different instances hash alike only by a 2^-64 coincidence; one
    // instance always gives the same value.
    auto check = [](const auto& a, const auto& b, const auto& key, const char* what) {
        // The key stays the same across both instances, so a difference can come only from their
        // salts.
        EXPECT_NE(a(key), b(key)) << what;
        EXPECT_EQ(a(key), a(key)) << what;
    };
    check(SaltedUint256Hasher{}, SaltedUint256Hasher{}, val, "uint256");
    check(SaltedTxidHasher{}, SaltedTxidHasher{}, txid, "txid");
    check(SaltedWtxidHasher{}, SaltedWtxidHasher{}, wtxid, "wtxid");
    check(SaltedOutpointHasher{}, SaltedOutpointHasher{}, outpoint, "outpoint");
    check(SaltedSipHasher{}, SaltedSipHasher{}, std::span<const unsigned char>{bytes}, "bytes");
    check(ByteVectorHash{}, ByteVectorHash{}, bytes, "byte vector");
}

TEST(HasherTests, DeterministicOutpointHasherIsFixed)
{
    const COutPoint outpoint(Txid::FromUint256(Sample(1)), 0);
    // Separately built instances agree here because true selects fixed keys; with false the keys
    // are drawn afresh, as in the default-built case.
    const SaltedOutpointHasher a(true), b(true);
    EXPECT_EQ(a(outpoint), b(outpoint));
    EXPECT_NE(a(outpoint), SaltedOutpointHasher(false)(outpoint));
}
