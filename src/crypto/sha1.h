// SHA-1 (FIPS 180-4), incremental. Only the script opcode OP_SHA1 uses it;
// SHA-1 is not collision resistant and nothing else may rely on it.
//
// A plain value with no heap memory. Finalize writes the digest but does not
// reset; hash another message only after Reset(). Not thread-safe.
#ifndef VELTRIX_CRYPTO_SHA1_H
#define VELTRIX_CRYPTO_SHA1_H

#include <cstddef>
#include <cstdint>

class CSHA1
{
public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CSHA1();
    CSHA1& Write(const unsigned char* data, size_t len);
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA1& Reset();

private:
    uint32_t s[5];
    unsigned char buf[64];
    uint64_t bytes{0};
};

#endif // VELTRIX_CRYPTO_SHA1_H
