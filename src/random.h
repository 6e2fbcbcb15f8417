// Randomness for the whole node, in two tiers.
//
// The strong source is one entropy pool per process (kept in locked memory),
// updated through SHA-512 on every request and fed from getrandom, the
// processor (RDRAND, RDSEED, the time-stamp counter), network events and
// snapshots of the process environment. The first request of the process
// pays for the start-up seeding (about 100 ms of hash strengthening):
//  - GetStrongRandBytes: key material and other long-lived secrets;
//  - GetRandBytes: salts, nonces and cookies (cheap; no system call);
//  - RandAddPeriodic / RandAddEvent: extra entropy from the scheduler and the
//    network.
//
// FastRandomContext is the generator for everything else: a ChaCha20
// keystream keyed lazily from the strong source, with a bit buffer so small
// draws share 64-bit words. XoroshiroRandomContext has the same draws over
// xoroshiro128++, for reproducible, non-secret choices from a 64-bit seed.
//
// Thread-safe: the strong source's functions may be called from any thread.
// A generator object belongs to one thread at a time.
#ifndef VELTRIX_RANDOM_H
#define VELTRIX_RANDOM_H

#include <crypto/chacha20.h>
#include <uint256.h>
#include <util/check.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>

// Fills bytes (at most 32) from the pool at the fast level, or from the
// deterministic generator once SetDeterministicRandSeed has run. Throws
// std::bad_alloc only when the locked pool cannot hold the pool's state.
void GetRandBytes(std::span<unsigned char> bytes);

// Fills bytes (at most 32) from the real pool at the slow level: also reads
// getrandom. Never deterministic.
void GetStrongRandBytes(std::span<unsigned char> bytes);

// Mixes in the periodic seeding (clocks, events, about 10 ms of
// strengthening); for the scheduler, once a minute.
void RandAddPeriodic();

// Records an event (a peer id, four bytes of a message) and the time-stamp
// counter for the next seeding. Cheap enough to call per message.
void RandAddEvent(uint32_t event_info);

// Creates and seeds the pool at start-up, before threads start, and logs the
// processor sources in use.
void RandomInit();

// True when getrandom fills every byte position within 1024 tries and the
// time-stamp counter moves across a 1 ms sleep.
bool RandSanityCheck();

// From now on GetRandBytes (and so every generator seeded from it) returns
// the ChaCha20 keystream of seed. There is no way back; for reproducible runs
// only, never called by the programs.
void SetDeterministicRandSeed(const uint256& seed);

// Maps a uniform 64-bit value to the exponential distribution with mean 1:
// 0 for values below 2048, at most 53 ln 2 (about 36.74).
double MakeExponentiallyDistributed(uint64_t uniform) noexcept;

namespace random_internal {
// RandSanityCheck over the given sources, so their failures can be tested.
// os_rand fills 32 bytes; read_tsc reads the time-stamp counter.
bool SanityCheckSources(const std::function<void(unsigned char* buf32)>& os_rand,
                        const std::function<uint64_t()>& read_tsc);
} // namespace random_internal

static_assert(std::endian::native == std::endian::little, "draws are read as little-endian words");

// The draws shared by the generators; T supplies Rand64() and FillBytes.
template <typename T>
class RandomMixin
{
    // Random bits not yet handed out, next one lowest; the bits above
    // bitbuf_size are zero.
    uint64_t bitbuf{0};
    int bitbuf_size{0};

    T& Impl() { return static_cast<T&>(*this); }

protected:
    void FlushCache() noexcept
    {
        bitbuf = 0;
        bitbuf_size = 0;
    }

public:
    // A value below 2^bits, for bits from 0 to 64. Draws of fewer than 64
    // bits come from the bit buffer, refilled a whole 64-bit word at a time.
    uint64_t RandBits(int bits)
    {
        Assert(bits >= 0 && bits <= 64);
        if (bits == 64) return Impl().Rand64();
        const uint64_t mask{(uint64_t{1} << bits) - 1};
        if (bitbuf_size >= bits) {
            const uint64_t ret{bitbuf & mask};
            bitbuf >>= bits;
            bitbuf_size -= bits;
            return ret;
        }
        const uint64_t gen{Impl().Rand64()};
        const uint64_t ret{((gen << bitbuf_size) | bitbuf) & mask};
        bitbuf = gen >> (bits - bitbuf_size);
        bitbuf_size = 64 + bitbuf_size - bits;
        return ret;
    }

    // A uniform value in [0, range), range at least 1, by rejection of draws
    // of the bit width of range - 1. Range 1 draws nothing.
    uint64_t RandRange(uint64_t range)
    {
        Assert(range >= 1);
        const uint64_t maxval{range - 1};
        const int bits{static_cast<int>(std::bit_width(maxval))};
        while (true) {
            const uint64_t ret{RandBits(bits)};
            if (ret <= maxval) return ret;
        }
    }

    uint32_t Rand32() { return static_cast<uint32_t>(RandBits(32)); }
    bool RandBool() { return RandBits(1) != 0; }

    uint256 Rand256()
    {
        uint256 ret;
        Impl().FillBytes(std::span<unsigned char>{ret.data(), ret.size()});
        return ret;
    }

    // Exponentially distributed with the given mean, to the nearest
    // microsecond.
    std::chrono::microseconds RandExpDuration(std::chrono::microseconds mean)
    {
        const double x{MakeExponentiallyDistributed(Impl().Rand64())};
        return std::chrono::microseconds{static_cast<int64_t>(static_cast<double>(mean.count()) * x + 0.5)};
    }

    // A uniform random bit generator, so std::shuffle and the standard
    // distributions accept the generator.
    using result_type = uint64_t;
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return std::numeric_limits<uint64_t>::max(); }
    uint64_t operator()() { return Impl().Rand64(); }
};

// The ChaCha20 generator. Constructed without a seed it keys itself from
// GetRandBytes at its first draw; constructed deterministic it outputs the
// keystream of the all-zero key (the same in every program), and with a seed
// the keystream of that seed. Not copyable; wipes its key when destroyed.
class FastRandomContext : public RandomMixin<FastRandomContext>
{
    bool requires_seed;
    ChaCha20 rng;

    void RandomSeed();

public:
    explicit FastRandomContext(bool fDeterministic = false) noexcept;
    explicit FastRandomContext(const uint256& seed) noexcept;

    // Rekeys with seed and empties the bit buffer.
    void Reseed(const uint256& seed) noexcept;

    // The next 8 keystream bytes, little-endian.
    uint64_t Rand64()
    {
        if (requires_seed) RandomSeed();
        std::byte buf[8];
        rng.Keystream(buf);
        uint64_t ret;
        std::memcpy(&ret, buf, 8);
        return ret;
    }

    // The next keystream bytes; the bit buffer is left alone.
    void FillBytes(std::span<std::byte> output)
    {
        if (requires_seed) RandomSeed();
        rng.Keystream(output);
    }
    void FillBytes(std::span<unsigned char> output) { FillBytes(std::as_writable_bytes(output)); }
};

// xoroshiro128++ with its two state words taken from SplitMix64 of the seed.
// Fast and reproducible; never for secrets.
class XoroshiroRandomContext : public RandomMixin<XoroshiroRandomContext>
{
    uint64_t m_s0;
    uint64_t m_s1;

    static constexpr uint64_t SplitMix64(uint64_t& seedval) noexcept
    {
        uint64_t z{seedval += 0x9e3779b97f4a7c15};
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }

public:
    constexpr explicit XoroshiroRandomContext(uint64_t seedval) noexcept
        : m_s0{SplitMix64(seedval)}, m_s1{SplitMix64(seedval)} {}

    constexpr uint64_t Rand64() noexcept
    {
        uint64_t s0{m_s0}, s1{m_s1};
        const uint64_t result{std::rotl(s0 + s1, 17) + s0};
        s1 ^= s0;
        m_s0 = std::rotl(s0, 49) ^ s1 ^ (s1 << 21);
        m_s1 = std::rotl(s1, 28);
        return result;
    }

    // Whole outputs, little-endian; the last one cut short.
    void FillBytes(std::span<std::byte> output) noexcept
    {
        while (!output.empty()) {
            const uint64_t r{Rand64()};
            const size_t n{std::min<size_t>(8, output.size())};
            std::memcpy(output.data(), &r, n);
            output = output.subspan(n);
        }
    }
    void FillBytes(std::span<unsigned char> output) noexcept { FillBytes(std::as_writable_bytes(output)); }
};

#endif // VELTRIX_RANDOM_H
