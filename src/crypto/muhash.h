// MuHash3072: an order-independent hash of a multiset of byte strings.
//
// Each element maps to a number modulo the prime p = 2^3072 - 1103717.
// Insertions multiply into a numerator, removals into a denominator, and
// Finalize hashes numerator / denominator with SHA-256. Removing an element
// undoes inserting it, in any order, so a running hash can follow a changing
// set (the coin statistics keep one over all unspent outputs). The single
// modular inversion is deferred to Finalize and runs in variable time: the
// hashed set is public data.
//
// Serialized state (the coin statistics index stores it): the numerator's 48
// limbs, then the denominator's 48 limbs, each limb 8 bytes little-endian.
//
// Not thread-safe: an object belongs to one thread at a time.
#ifndef VELTRIX_CRYPTO_MUHASH_H
#define VELTRIX_CRYPTO_MUHASH_H

#include <serialize.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>

// A number below 2^3072 standing for its residue modulo p. Values from p up
// to 2^3072 - 1 are allowed between operations; Divide leaves the value fully
// reduced (below p), Multiply only below 2^3072.
class Num3072
{
public:
    static constexpr size_t BYTE_SIZE = 384;
    static constexpr int LIMBS = 48;
    static constexpr int LIMB_SIZE = 64;

    // Least significant first.
    uint64_t limbs[LIMBS];

    // The number 1.
    Num3072() noexcept { SetToOne(); }
    // The little-endian number in `data`, not reduced.
    explicit Num3072(const unsigned char (&data)[BYTE_SIZE]) noexcept;

    void SetToOne() noexcept;
    // this <- this * a mod p.
    void Multiply(const Num3072& a) noexcept;
    // this <- this * a^-1 mod p, fully reduced. a must not be 0 mod p.
    void Divide(const Num3072& a) noexcept;
    // Little-endian, 384 bytes.
    void ToByteArray(unsigned char (&out)[BYTE_SIZE]) const noexcept;

    bool IsAtLeastModulus() const noexcept;
    // Subtracts p; only meaningful on values of p or more.
    void FullReduce() noexcept;
    // The inverse of a fully reduced, non-zero value.
    Num3072 GetInverse() const noexcept;

    SERIALIZE_METHODS(Num3072, obj)
    {
        for (auto& limb : obj.limbs) {
            READWRITE(limb);
        }
    }
};

class MuHash3072
{
    Num3072 numerator;
    Num3072 denominator;

public:
    // The empty set.
    MuHash3072() noexcept = default;
    // The set holding `in` once.
    explicit MuHash3072(std::span<const unsigned char> in) noexcept;

    // The number an element stands for: the ChaCha20 keystream (384 bytes)
    // keyed with the element's SHA-256, read little-endian, not reduced.
    static Num3072 ToNum3072(std::span<const unsigned char> in) noexcept;

    MuHash3072& Insert(std::span<const unsigned char> in) noexcept;
    MuHash3072& Remove(std::span<const unsigned char> in) noexcept;

    // Multiset union with `mul`.
    MuHash3072& operator*=(const MuHash3072& mul) noexcept;
    // Takes the multiset `div` out again.
    MuHash3072& operator/=(const MuHash3072& div) noexcept;

    // SHA-256 of the 384-byte form of numerator / denominator. Keeps the
    // quotient as numerator and 1 as denominator: the same set, so Finalize
    // may be repeated and updates may go on.
    void Finalize(uint256& out) noexcept;

    SERIALIZE_METHODS(MuHash3072, obj)
    {
        READWRITE(obj.numerator);
        READWRITE(obj.denominator);
    }
};

#endif // VELTRIX_CRYPTO_MUHASH_H
