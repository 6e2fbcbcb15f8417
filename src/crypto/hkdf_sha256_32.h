// HKDF (RFC 5869) over HMAC-SHA-256, limited to one 32-byte output block per
// info string. Derives the session keys of the encrypted peer-to-peer
// transport (BIP324).
//
// The constructor runs the extract step and keeps only the pseudo-random
// key, which is wiped when the object is destroyed. Expand32 may be called
// any number of times. Not thread-safe.
#ifndef VELTRIX_CRYPTO_HKDF_SHA256_32_H
#define VELTRIX_CRYPTO_HKDF_SHA256_32_H

#include <cstddef>
#include <string>

class CHKDF_SHA256_32
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    // Extract: the pseudo-random key is HMAC-SHA-256(salt, ikm).
    CHKDF_SHA256_32(const unsigned char* ikm, size_t ikmlen, const std::string& salt);
    ~CHKDF_SHA256_32();

    // Expand, first block only: the first 32 bytes of the RFC 5869 output
    // for `info`. An info string over 128 bytes is a programming error and
    // stops the process.
    void Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE]);

private:
    unsigned char m_prk[32];
};

#endif // VELTRIX_CRYPTO_HKDF_SHA256_32_H
