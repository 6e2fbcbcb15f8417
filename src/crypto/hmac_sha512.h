// HMAC-SHA-512 (RFC 2104). Used by BIP32 key derivation: the master key from a
// seed and every child derivation step.
//
// The constructor absorbs the padded key into both hashers, so the object
// keeps no copy of the key. One object serves one message: there is no Reset.
// Its hasher states are as good as the key for making MACs and are wiped when
// the object is destroyed. Not thread-safe.
#ifndef VELTRIX_CRYPTO_HMAC_SHA512_H
#define VELTRIX_CRYPTO_HMAC_SHA512_H

#include <crypto/sha512.h>

#include <cstddef>

class CHMAC_SHA512
{
public:
    static constexpr size_t OUTPUT_SIZE = 64;

    // Any key length; keys longer than 128 bytes are hashed first.
    CHMAC_SHA512(const unsigned char* key, size_t keylen);
    ~CHMAC_SHA512();

    CHMAC_SHA512& Write(const unsigned char* data, size_t len)
    {
        inner.Write(data, len);
        return *this;
    }
    void Finalize(unsigned char hash[OUTPUT_SIZE]);

private:
    CSHA512 outer;
    CSHA512 inner;
};

#endif // VELTRIX_CRYPTO_HMAC_SHA512_H
