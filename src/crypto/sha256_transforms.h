// Private to the SHA-256 code and its tests: the routine table behind CSHA256
// and SHA256D64, and the block routines that may fill it.
//
// The processor-specific routines live in files of their own, compiled with
// their instruction-set flags; only call them after SHA256AutoDetect (or the
// caller) has checked that the processor has those instructions. This header
// holds declarations and constant data only, never inline code, so nothing
// built with those flags can leak into the portable objects.
//
// Every routine takes byte pointers at any alignment. The double-hash
// routines read all their inputs before writing, so out may equal in.
#ifndef VELTRIX_CRYPTO_SHA256_TRANSFORMS_H
#define VELTRIX_CRYPTO_SHA256_TRANSFORMS_H

#include <cstddef>
#include <cstdint>

namespace sha256 {

// Compresses n consecutive 64-byte blocks into state (8 words); n may be 0.
using TransformBlocksFn = void (*)(uint32_t* state, const unsigned char* data, size_t n);
// out = SHA-256(SHA-256(in)) for 1, 2, 4 or 8 inputs of 64 bytes (by slot).
using TransformD64Fn = void (*)(unsigned char* out, const unsigned char* in);
// The same for two consecutive inputs of 80 bytes (block headers).
using TransformD80Fn = void (*)(unsigned char* out, const unsigned char* in);

// The routine table. Written only by SHA256AutoDetect (and by tests, which
// restore it); TransformBlocks and TransformD64 are never empty, the
// multi-input slots may be.
extern TransformBlocksFn TransformBlocks;
extern TransformD64Fn TransformD64;
extern TransformD64Fn TransformD64x2;
extern TransformD64Fn TransformD64x4;
extern TransformD64Fn TransformD64x8;
extern TransformD80Fn TransformD80x2;

// True when every filled slot of the table computes SHA-256 correctly.
bool SelfTest();

inline constexpr uint32_t INITIAL_STATE[8] = {
    0x6a09e667ul, 0xbb67ae85ul, 0x3c6ef372ul, 0xa54ff53aul, 0x510e527ful, 0x9b05688cul, 0x1f83d9abul, 0x5be0cd19ul,
};

inline constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98ul, 0x71374491ul, 0xb5c0fbcful, 0xe9b5dba5ul, 0x3956c25bul, 0x59f111f1ul, 0x923f82a4ul, 0xab1c5ed5ul,
    0xd807aa98ul, 0x12835b01ul, 0x243185beul, 0x550c7dc3ul, 0x72be5d74ul, 0x80deb1feul, 0x9bdc06a7ul, 0xc19bf174ul,
    0xe49b69c1ul, 0xefbe4786ul, 0x0fc19dc6ul, 0x240ca1ccul, 0x2de92c6ful, 0x4a7484aaul, 0x5cb0a9dcul, 0x76f988daul,
    0x983e5152ul, 0xa831c66dul, 0xb00327c8ul, 0xbf597fc7ul, 0xc6e00bf3ul, 0xd5a79147ul, 0x06ca6351ul, 0x14292967ul,
    0x27b70a85ul, 0x2e1b2138ul, 0x4d2c6dfcul, 0x53380d13ul, 0x650a7354ul, 0x766a0abbul, 0x81c2c92eul, 0x92722c85ul,
    0xa2bfe8a1ul, 0xa81a664bul, 0xc24b8b70ul, 0xc76c51a3ul, 0xd192e819ul, 0xd6990624ul, 0xf40e3585ul, 0x106aa070ul,
    0x19a4c116ul, 0x1e376c08ul, 0x2748774cul, 0x34b0bcb5ul, 0x391c0cb3ul, 0x4ed8aa4aul, 0x5b9cca4ful, 0x682e6ff3ul,
    0x748f82eeul, 0x78a5636ful, 0x84c87814ul, 0x8cc70208ul, 0x90befffaul, 0xa4506cebul, 0xbef9a3f7ul, 0xc67178f2ul,
};

// Round constant plus schedule word for each round over the padding block of
// a 64-byte message (0x80000000, fourteen zero words, 512): the second
// compression of every 64-byte double hash needs no schedule at all.
inline constexpr uint32_t PADDING64_ROUND_VALUES[64] = {
    0xc28a2f98ul, 0x71374491ul, 0xb5c0fbcful, 0xe9b5dba5ul, 0x3956c25bul, 0x59f111f1ul, 0x923f82a4ul, 0xab1c5ed5ul,
    0xd807aa98ul, 0x12835b01ul, 0x243185beul, 0x550c7dc3ul, 0x72be5d74ul, 0x80deb1feul, 0x9bdc06a7ul, 0xc19bf374ul,
    0x649b69c1ul, 0xf0fe4786ul, 0x0fe1edc6ul, 0x240cf254ul, 0x4fe9346ful, 0x6cc984beul, 0x61b9411eul, 0x16f988faul,
    0xf2c65152ul, 0xa88e5a6dul, 0xb019fc65ul, 0xb9d99ec7ul, 0x9a1231c3ul, 0xe70eeaa0ul, 0xfdb1232bul, 0xc7353eb0ul,
    0x3069bad5ul, 0xcb976d5ful, 0x5a0f118ful, 0xdc1eeefdul, 0x0a35b689ul, 0xde0b7a04ul, 0x58f4ca9dul, 0xe15d5b16ul,
    0x007f3e86ul, 0x37088980ul, 0xa507ea32ul, 0x6fab9537ul, 0x17406110ul, 0x0d8cd6f1ul, 0xcdaa3b6dul, 0xc0bbbe37ul,
    0x83613bdaul, 0xdb48a363ul, 0x0b02e931ul, 0x6fd15ca7ul, 0x521afacaul, 0x31338431ul, 0x6ed41a95ul, 0x6d437890ul,
    0xc39c91f2ul, 0x9eccabbdul, 0xb5c9a0e6ul, 0x532fb63cul, 0xd2c741c6ul, 0x07237ea3ul, 0xa4954b68ul, 0x4c191d76ul,
};

void TransformBlocks_standard(uint32_t* state, const unsigned char* data, size_t n);
void TransformD64_standard(unsigned char* out, const unsigned char* in);

// SSSE3 and SSE4.1.
void TransformBlocks_sse4(uint32_t* state, const unsigned char* data, size_t n);
void TransformD64x4_sse41(unsigned char* out, const unsigned char* in);
// AVX and AVX2, with the register state enabled by the operating system.
void TransformD64x8_avx2(unsigned char* out, const unsigned char* in);
// SHA extensions and SSE4.1.
void TransformBlocks_x86_shani(uint32_t* state, const unsigned char* data, size_t n);
void TransformD64x2_x86_shani(unsigned char* out, const unsigned char* in);
void TransformD80x2_x86_shani(unsigned char* out, const unsigned char* in);

} // namespace sha256

#endif // VELTRIX_CRYPTO_SHA256_TRANSFORMS_H
