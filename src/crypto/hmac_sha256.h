// HMAC-SHA-256 (RFC 2104). Used by HKDF, the Tor control client's safe-cookie
// authentication and the RPC server's salted password check.
//
// The constructor absorbs the padded key into both hashers, so the object
// keeps no copy of the key. One object serves one message: there is no Reset.
// Its hasher states are as good as the key for making MACs and are wiped when
// the object is destroyed. Not thread-safe.
#ifndef VELTRIX_CRYPTO_HMAC_SHA256_H
#define VELTRIX_CRYPTO_HMAC_SHA256_H

#include <crypto/sha256.h>

#include <cstddef>

class CHMAC_SHA256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    // Any key length; keys longer than 64 bytes are hashed first.
    CHMAC_SHA256(const unsigned char* key, size_t keylen);
    ~CHMAC_SHA256();

    CHMAC_SHA256& Write(const unsigned char* data, size_t len)
    {
        inner.Write(data, len);
        return *this;
    }
    void Finalize(unsigned char hash[OUTPUT_SIZE]);

private:
    CSHA256 outer;
    CSHA256 inner;
};

#endif // VELTRIX_CRYPTO_HMAC_SHA256_H
