/*
 * Computes tagged, single SHA-256, MurmurHash3 and BIP32 HMAC hashes, with no state kept between
 * calls.
 */
#include <hash.h>

#include <crypto/hmac_sha512.h>

#include <bit>

HashWriter TaggedHash(std::string_view tag)
{
    uint256 taghash;
    CSHA256().Write(UCharCast(tag.data()), tag.size()).Finalize(taghash.begin());
    HashWriter writer;
    // Two 32-byte hashes fill exactly one 64-byte SHA-256 block, so copies of this writer start
    // from an already compressed prefix.
    writer << taghash << taghash;
    return writer;
}

uint256 SHA256Uint256(const uint256& input)
{
    uint256 result;
    CSHA256().Write(input.begin(), input.size()).Finalize(result.begin());
    return result;
}

uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data)
{
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    uint32_t h1 = seed;
    const size_t nblocks = data.size() / 4;

    for (size_t i = 0; i < nblocks; ++i) {
        uint32_t k1 = ReadLE32(data.data() + i * 4);
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }

    const unsigned char* tail = data.data() + nblocks * 4;
    // Collects the 0 to 3 bytes left after the whole blocks, little-endian. For 7 bytes the loop
    // reads one block and case 3 then falls through bytes 6, 5 and 4.
    uint32_t k1 = 0;
    switch (data.size() & 3) {
    case 3:
        k1 ^= uint32_t{tail[2]} << 16;
        [[fallthrough]];
    case 2:
        k1 ^= uint32_t{tail[1]} << 8;
        [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }

    // The length separates inputs that differ only in trailing zero bytes of the tail, which leave
    // h1 unchanged above.
    h1 ^= static_cast<uint32_t>(data.size());
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6b;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35;
    h1 ^= h1 >> 16;
    return h1;
}

void BIP32Hash(const ChainCode& chain_code, uint32_t child, unsigned char header, const unsigned char data[32],
               unsigned char output[64])
{
    unsigned char num[4];
    WriteBE32(num, child);
    CHMAC_SHA512(chain_code.begin(), chain_code.size())
        .Write(&header, 1)
        .Write(data, 32)
        .Write(num, sizeof(num))
        .Finalize(output);
}
