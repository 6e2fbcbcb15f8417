/*
 * Keeps two SHA-256 states, each primed with one 64-byte key pad: message bytes go to the inner
 * one, and Finalize feeds its digest to the outer one.
 */
#include <crypto/hmac_sha256.h>

#include <support/cleanse.h>

#include <cstring>

CHMAC_SHA256::CHMAC_SHA256(const unsigned char* key, size_t keylen)
{
    unsigned char rkey[64];
    if (keylen <= sizeof(rkey)) {
        // An empty key may come with a null pointer, which memcpy must not be given; the pad is
        // then all zeros before the XOR.
        if (keylen) std::memcpy(rkey, key, keylen);
        std::memset(rkey + keylen, 0, sizeof(rkey) - keylen);
    } else {
        CSHA256().Write(key, keylen).Finalize(rkey);
        std::memset(rkey + CSHA256::OUTPUT_SIZE, 0, sizeof(rkey) - CSHA256::OUTPUT_SIZE);
    }

    for (unsigned char& b : rkey) b ^= 0x5c;
    outer.Write(rkey, sizeof(rkey));

    // XOR with 0x5c ^ 0x36 (0x6a) turns the outer pad into the inner one.
    for (unsigned char& b : rkey) b ^= 0x5c ^ 0x36;
    inner.Write(rkey, sizeof(rkey));

    MemoryCleanse(rkey, sizeof(rkey));
}

CHMAC_SHA256::~CHMAC_SHA256()
{
    MemoryCleanse(&outer, sizeof(outer));
    MemoryCleanse(&inner, sizeof(inner));
}

void CHMAC_SHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char temp[CSHA256::OUTPUT_SIZE];
    inner.Finalize(temp);
    // Changes the outer state too, so a second Finalize would not repeat the result.
    outer.Write(temp, sizeof(temp)).Finalize(hash);
    MemoryCleanse(temp, sizeof(temp));
}
