// SHA-256 (FIPS 180-4): the incremental hasher CSHA256, the batch double hash
// SHA256D64 used for merkle levels, and the one-time choice of the fastest
// block routines the processor supports.
//
// Both hashers go through a process-wide table of block routines. It holds the
// portable routines from program load, so hashing works without any selection.
// SHA256AutoDetect refills it; it must run before any other thread hashes
// (the node does this once during start-up) and the table is read without a
// lock afterwards. A CSHA256 belongs to one thread at a time; SHA256D64 may be
// called from any number of threads.
#ifndef VELTRIX_CRYPTO_SHA256_H
#define VELTRIX_CRYPTO_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

// Incremental SHA-256. Write appends bytes in any number of pieces; Finalize
// writes the digest but leaves the hasher spent (its state includes the
// padding), so it must be Reset before it hashes again. A plain copyable value:
// callers prepare a midstate once and copy it before each use.
class CSHA256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    CSHA256();
    CSHA256& Write(const unsigned char* data, size_t len);
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA256& Reset();

private:
    uint32_t s[8];
    unsigned char buf[64]{};
    uint64_t bytes{0};
};

// Which processor-specific routines SHA256AutoDetect may choose. Without
// SHA256_ALLOW_SSE4 only the portable routines are used, whatever else is set.
enum SHA256Allow : uint8_t {
    SHA256_ALLOW_SSE4 = 1,
    SHA256_ALLOW_AVX2 = 2,
    SHA256_ALLOW_SHANI = 4,
    SHA256_ALLOW_ALL = SHA256_ALLOW_SSE4 | SHA256_ALLOW_AVX2 | SHA256_ALLOW_SHANI,
};

// Refills the routine table for this processor within `allow`, checks the
// result with the built-in self test (a failure stops the process) and
// returns a description such as "standard" or "x86_shani(1way;2way)".
// Not thread-safe: call it before other threads hash.
std::string SHA256AutoDetect(SHA256Allow allow);

// Double SHA-256 of `blocks` consecutive 64-byte inputs into `blocks`
// consecutive 32-byte outputs. `out` may equal `in` (merkle levels are hashed
// in place).
void SHA256D64(unsigned char* out, const unsigned char* in, size_t blocks);

// Double SHA-256 of `count` consecutive 80-byte inputs (block headers) into
// `count` consecutive 32-byte outputs, two side by side where the processor
// allows it. `out` must not overlap `in`.
void SHA256D80(unsigned char* out, const unsigned char* in, size_t count);

#endif // VELTRIX_CRYPTO_SHA256_H
