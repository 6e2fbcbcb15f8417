// RIPEMD-160 (ISO/IEC 10118-3), incremental. Applied to a SHA-256 digest it
// makes the 160-bit identifiers of keys and scripts; OP_RIPEMD160 uses it
// directly.
//
// A plain value with no heap memory. Finalize writes the digest but does not
// reset; hash another message only after Reset(). Not thread-safe.
#ifndef VELTRIX_CRYPTO_RIPEMD160_H
#define VELTRIX_CRYPTO_RIPEMD160_H

#include <cstddef>
#include <cstdint>

class CRIPEMD160
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CRIPEMD160();
    CRIPEMD160& Write(const unsigned char* data, size_t len);
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CRIPEMD160& Reset();

private:
    uint32_t s[5];
    unsigned char buf[64];
    uint64_t bytes{0};
};

#endif // VELTRIX_CRYPTO_RIPEMD160_H
