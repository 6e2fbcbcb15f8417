// SHA-512 (FIPS 180-4), incremental. Feeds the random number generator's
// entropy pool (which also reads Size()), HMAC-SHA-512 and the wallet's
// passphrase key derivation.
//
// A plain value with no heap memory. Finalize writes the digest but does not
// reset: the hasher then holds the padded state, so hashing another message
// needs Reset() or a new object. Not thread-safe; one thread at a time.
#ifndef VELTRIX_CRYPTO_SHA512_H
#define VELTRIX_CRYPTO_SHA512_H

#include <cstddef>
#include <cstdint>

class CSHA512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;

    CSHA512();
    CSHA512& Write(const unsigned char* data, size_t len);
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA512& Reset();
    // Bytes written since construction or Reset, padding included after
    // Finalize.
    uint64_t Size() const { return bytes; }

private:
    uint64_t s[8];
    unsigned char buf[128];
    uint64_t bytes{0};
};

#endif // VELTRIX_CRYPTO_SHA512_H
