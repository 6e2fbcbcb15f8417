#include <crypto/aes.h>

#include <support/cleanse.h>

#include <bit>
#include <climits>
#include <cstring>

namespace {

// Transposes the 8x8 bit matrix whose row i is byte i of x: bit j of byte i
// becomes bit i of byte j. It is its own inverse.
inline uint64_t Transpose8x8(uint64_t x)
{
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

// Byte k of a block is row k % 4, column k / 4, so it lands at bit
// 4 * (k % 4) + k / 4 of every slice: bit position p holds byte
// 4 * (p % 4) + p / 4. After that byte reordering, slice b is bit b of every
// byte, which two bit-matrix transposes gather.
void LoadBytes(AESState& st, const unsigned char* in)
{
    uint64_t lo = 0, hi = 0;
    for (int p = 0; p < 8; ++p) {
        lo |= uint64_t{in[4 * (p % 4) + p / 4]} << (8 * p);
        hi |= uint64_t{in[4 * (p % 4) + p / 4 + 2]} << (8 * p);
    }
    lo = Transpose8x8(lo);
    hi = Transpose8x8(hi);
    for (int b = 0; b < 8; ++b) st.slice[b] = static_cast<uint16_t>(((lo >> (8 * b)) & 0xff) | ((hi >> (8 * b)) & 0xff) << 8);
}

void SaveBytes(unsigned char* out, const AESState& st)
{
    uint64_t lo = 0, hi = 0;
    for (int b = 0; b < 8; ++b) {
        lo |= (static_cast<uint64_t>(st.slice[b]) & 0xff) << (8 * b);
        hi |= (static_cast<uint64_t>(st.slice[b]) >> 8) << (8 * b);
    }
    lo = Transpose8x8(lo);
    hi = Transpose8x8(hi);
    for (int p = 0; p < 8; ++p) {
        out[4 * (p % 4) + p / 4] = static_cast<unsigned char>(lo >> (8 * p));
        out[4 * (p % 4) + p / 4 + 2] = static_cast<unsigned char>(hi >> (8 * p));
    }
}

// The S-box (or its inverse) on all 16 bytes at once, as a boolean circuit.
//
// Both directions invert in GF(2^8) through the tower field GF((2^4)^2):
// GF(2^4) = GF(2)[z] / (z^4 + z + 1), and an element is h*Y + l with
// Y^2 = Y + {1010} (z^3 + z). The inverse of h*Y + l is (h*d')*Y + (h + l)*d' with
// d' the inverse of d = {1010}*h^2 + h*l + l^2. That middle part is shared.
// The linear layers around it differ by direction: forward maps the AES
// basis into the tower basis (t), and afterwards maps back and applies the
// affine transform (with its constant 0x63 as NOTs); the inverse undoes the
// affine transform on the way in and only maps back on the way out.
// Slice-level signals: t0..t3 = l, t4..t7 = h; m = h*l; d; e/i = inverse of
// d by its algebraic normal form; a = h*d', b = (h + l)*d'.
// The round steps are forced inline so the slices stay in registers across
// a block.
[[gnu::always_inline]] inline void SubBytes(AESState& st, bool inverse)
{
    const uint16_t s0 = st.slice[0], s1 = st.slice[1], s2 = st.slice[2], s3 = st.slice[3];
    const uint16_t s4 = st.slice[4], s5 = st.slice[5], s6 = st.slice[6], s7 = st.slice[7];
    uint16_t t0, t1, t2, t3, t4, t5, t6, t7;
    if (inverse) {
        const uint16_t u0 = s1 ^ s2;
        const uint16_t u1 = s4 ^ s5;
        const uint16_t u2 = s7 ^ u0;
        t0 = ~(u1);
        t1 = ~(s0 ^ s1 ^ s5);
        t2 = s1 ^ u1;
        t3 = s0 ^ s4 ^ u0;
        t4 = ~(u2);
        t5 = ~(s0 ^ s6 ^ u1);
        t6 = s3 ^ u1 ^ u2;
        t7 = s6 ^ u2;
    } else {
        const uint16_t u0 = s1 ^ s6;
        const uint16_t u1 = s2 ^ s3;
        const uint16_t u2 = s5 ^ s7;
        const uint16_t u3 = s7 ^ u0;
        t0 = s0 ^ s5;
        t1 = s5 ^ u1;
        t2 = u3;
        t3 = s3 ^ u3;
        t4 = s4 ^ s6 ^ s7 ^ u1;
        t5 = u1 ^ u2;
        t6 = s4 ^ s5 ^ u0;
        t7 = u2;
    }
    const uint16_t m00 = t4 & t0;
    const uint16_t m01 = t4 & t1;
    const uint16_t m02 = t4 & t2;
    const uint16_t m03 = t4 & t3;
    const uint16_t m10 = t5 & t0;
    const uint16_t m11 = t5 & t1;
    const uint16_t m12 = t5 & t2;
    const uint16_t m13 = t5 & t3;
    const uint16_t m20 = t6 & t0;
    const uint16_t m21 = t6 & t1;
    const uint16_t m22 = t6 & t2;
    const uint16_t m23 = t6 & t3;
    const uint16_t m30 = t7 & t0;
    const uint16_t m31 = t7 & t1;
    const uint16_t m32 = t7 & t2;
    const uint16_t m33 = t7 & t3;
    const uint16_t mp4 = m13 ^ m22 ^ m31;
    const uint16_t mp5 = m23 ^ m32;
    const uint16_t mp6 = m33;
    const uint16_t mc0 = m00 ^ mp4;
    const uint16_t mc1 = m01 ^ m10 ^ mp4 ^ mp5;
    const uint16_t mc2 = m02 ^ m11 ^ m20 ^ mp5 ^ mp6;
    const uint16_t mc3 = m03 ^ m12 ^ m21 ^ m30 ^ mp6;
    const uint16_t q0 = t3 ^ t5;
    const uint16_t q1 = t6 ^ q0;
    const uint16_t d0 = t0 ^ t2 ^ t6 ^ t7 ^ mc0;
    const uint16_t d1 = t2 ^ t4 ^ t5 ^ mc1;
    const uint16_t d2 = t1 ^ q1 ^ mc2;
    const uint16_t d3 = t4 ^ q1 ^ mc3;
    const uint16_t e01 = d0 & d1;
    const uint16_t e02 = d0 & d2;
    const uint16_t e12 = d1 & d2;
    const uint16_t e03 = d0 & d3;
    const uint16_t e13 = d1 & d3;
    const uint16_t e23 = d2 & d3;
    const uint16_t e012 = e01 & d2;
    const uint16_t e123 = e12 & d3;
    const uint16_t e013 = e01 & d3;
    const uint16_t e023 = e02 & d3;
    const uint16_t i0 = d0 ^ d1 ^ d2 ^ e02 ^ e12 ^ e012 ^ d3 ^ e123;
    const uint16_t i1 = e01 ^ e02 ^ e12 ^ d3 ^ e13 ^ e013;
    const uint16_t i2 = e01 ^ d2 ^ e02 ^ d3 ^ e03 ^ e023;
    const uint16_t i3 = d1 ^ d2 ^ d3 ^ e03 ^ e13 ^ e23 ^ e123;
    const uint16_t hs0 = t4 ^ t0;
    const uint16_t hs1 = t5 ^ t1;
    const uint16_t hs2 = t6 ^ t2;
    const uint16_t hs3 = t7 ^ t3;
    const uint16_t a00 = t4 & i0;
    const uint16_t a01 = t4 & i1;
    const uint16_t a02 = t4 & i2;
    const uint16_t a03 = t4 & i3;
    const uint16_t a10 = t5 & i0;
    const uint16_t a11 = t5 & i1;
    const uint16_t a12 = t5 & i2;
    const uint16_t a13 = t5 & i3;
    const uint16_t a20 = t6 & i0;
    const uint16_t a21 = t6 & i1;
    const uint16_t a22 = t6 & i2;
    const uint16_t a23 = t6 & i3;
    const uint16_t a30 = t7 & i0;
    const uint16_t a31 = t7 & i1;
    const uint16_t a32 = t7 & i2;
    const uint16_t a33 = t7 & i3;
    const uint16_t ap4 = a13 ^ a22 ^ a31;
    const uint16_t ap5 = a23 ^ a32;
    const uint16_t ap6 = a33;
    const uint16_t ac0 = a00 ^ ap4;
    const uint16_t ac1 = a01 ^ a10 ^ ap4 ^ ap5;
    const uint16_t ac2 = a02 ^ a11 ^ a20 ^ ap5 ^ ap6;
    const uint16_t ac3 = a03 ^ a12 ^ a21 ^ a30 ^ ap6;
    const uint16_t b00 = hs0 & i0;
    const uint16_t b01 = hs0 & i1;
    const uint16_t b02 = hs0 & i2;
    const uint16_t b03 = hs0 & i3;
    const uint16_t b10 = hs1 & i0;
    const uint16_t b11 = hs1 & i1;
    const uint16_t b12 = hs1 & i2;
    const uint16_t b13 = hs1 & i3;
    const uint16_t b20 = hs2 & i0;
    const uint16_t b21 = hs2 & i1;
    const uint16_t b22 = hs2 & i2;
    const uint16_t b23 = hs2 & i3;
    const uint16_t b30 = hs3 & i0;
    const uint16_t b31 = hs3 & i1;
    const uint16_t b32 = hs3 & i2;
    const uint16_t b33 = hs3 & i3;
    const uint16_t bp4 = b13 ^ b22 ^ b31;
    const uint16_t bp5 = b23 ^ b32;
    const uint16_t bp6 = b33;
    const uint16_t bc0 = b00 ^ bp4;
    const uint16_t bc1 = b01 ^ b10 ^ bp4 ^ bp5;
    const uint16_t bc2 = b02 ^ b11 ^ b20 ^ bp5 ^ bp6;
    const uint16_t bc3 = b03 ^ b12 ^ b21 ^ b30 ^ bp6;
    if (inverse) {
        const uint16_t w0 = bc1 ^ ac1;
        const uint16_t w1 = bc2 ^ bc3;
        const uint16_t w2 = bc2 ^ ac2;
        const uint16_t w3 = ac3 ^ w0;
        st.slice[0] = bc0 ^ w3;
        st.slice[1] = ac0 ^ ac1 ^ ac2;
        st.slice[2] = ac1 ^ ac3 ^ w1;
        st.slice[3] = w1;
        st.slice[4] = ac3 ^ w2;
        st.slice[5] = w3;
        st.slice[6] = bc1 ^ ac0 ^ w2;
        st.slice[7] = w0;
    } else {
        const uint16_t w0 = ac0 ^ ac3;
        const uint16_t w1 = bc1 ^ bc2;
        const uint16_t w2 = ac1 ^ w0;
        const uint16_t w3 = bc0 ^ w2;
        st.slice[0] = ~(w3);
        st.slice[1] = ~(bc0 ^ bc2);
        st.slice[2] = bc0 ^ bc1 ^ bc3;
        st.slice[3] = bc0 ^ ac0 ^ ac2;
        st.slice[4] = w1 ^ w3;
        st.slice[5] = ~(w1 ^ w2);
        st.slice[6] = ~(w0);
        st.slice[7] = bc3 ^ ac0 ^ w1;
    }
}

// Row r of every slice moves left by r columns (ShiftRows) or right
// (InvShiftRows); bits 4r..4r+3 hold row r.
[[gnu::always_inline]] inline void ShiftRows(AESState& st)
{
    for (uint16_t& v : st.slice) {
        v = (v & 0x000F) |
            ((v & 0x00E0) >> 1) | ((v & 0x0010) << 3) |
            ((v & 0x0C00) >> 2) | ((v & 0x0300) << 2) |
            ((v & 0x8000) >> 3) | ((v & 0x7000) << 1);
    }
}

[[gnu::always_inline]] inline void InvShiftRows(AESState& st)
{
    for (uint16_t& v : st.slice) {
        v = (v & 0x000F) |
            ((v & 0x0070) << 1) | ((v & 0x0080) >> 3) |
            ((v & 0x0300) << 2) | ((v & 0x0C00) >> 2) |
            ((v & 0x1000) << 3) | ((v & 0xE000) >> 1);
    }
}

// Row n of the result is row r + n of v (rows wrap): a rotation by whole rows.
inline uint16_t RotRows(uint16_t v, int n) { return std::rotr(v, 4 * n); }

// Every byte times {02}: a shift across the slices, reduced by x^8 = x^4 + x^3 + x + 1.
void XTime(uint16_t (&v)[8])
{
    const uint16_t top = v[7];
    v[7] = v[6];
    v[6] = v[5];
    v[5] = v[4];
    v[4] = v[3] ^ top;
    v[3] = v[2] ^ top;
    v[2] = v[1];
    v[1] = v[0] ^ top;
    v[0] = top;
}

// Column times {03}x^3 + {01}x^2 + {01}x + {02}: byte r becomes
// 2(a_r + a_r+1) + a_r+1 + a_r+2 + a_r+3. The inverse first multiplies by
// {04}x^2 + {05} (a_r + 4(a_r + a_r+2)), whose product with that polynomial
// is the inverse polynomial.
[[gnu::always_inline]] inline void MixColumns(AESState& st, bool inverse)
{
    if (inverse) {
        uint16_t v[8];
        for (int b = 0; b < 8; ++b) v[b] = st.slice[b] ^ RotRows(st.slice[b], 2);
        XTime(v);
        XTime(v);
        for (int b = 0; b < 8; ++b) st.slice[b] ^= v[b];
    }
    uint16_t r1[8], u[8];
    for (int b = 0; b < 8; ++b) {
        r1[b] = RotRows(st.slice[b], 1);
        u[b] = st.slice[b] ^ r1[b];
    }
    uint16_t x[8];
    std::memcpy(x, u, sizeof(x));
    XTime(x);
    for (int b = 0; b < 8; ++b) st.slice[b] = x[b] ^ r1[b] ^ RotRows(u[b], 2);
}

[[gnu::always_inline]] inline void AddRoundKey(AESState& st, const AESState& rk)
{
    for (int b = 0; b < 8; ++b) st.slice[b] ^= rk.slice[b];
}

// FIPS 197 KeyExpansion on sliced columns. The running column sits in
// column 0 of a state (mask 0x1111); column c of a round key is that mask
// shifted left by c.
void AESKeySetup(AESState* rounds, const unsigned char* key, int nk, int nr)
{
    for (int i = 0; i <= nr; ++i) {
        for (uint16_t& v : rounds[i].slice) v = 0;
    }
    for (int i = 0; i < nk; ++i) {
        for (int r = 0; r < 4; ++r) {
            for (int b = 0; b < 8; ++b) {
                rounds[i / 4].slice[b] |= ((key[4 * i + r] >> b) & 1) << (4 * r + i % 4);
            }
        }
    }
    AESState column;
    for (int b = 0; b < 8; ++b) column.slice[b] = (rounds[(nk - 1) / 4].slice[b] >> ((nk - 1) % 4)) & 0x1111;

    unsigned rcon = 1;
    int pos = 0;
    for (int i = nk; i < 4 * (nr + 1); ++i) {
        if (pos == 0) {
            SubBytes(column, false);
            for (uint16_t& v : column.slice) v = RotRows(v, 1) & 0x1111;
            for (int b = 0; b < 8; ++b) column.slice[b] ^= (rcon >> b) & 1;
            rcon = (rcon << 1) ^ (((rcon >> 7) & 1) * 0x11b);
        } else if (nk > 6 && pos == 4) {
            SubBytes(column, false);
            for (uint16_t& v : column.slice) v &= 0x1111;
        }
        pos = (pos + 1) % nk;
        for (int b = 0; b < 8; ++b) {
            column.slice[b] ^= (rounds[(i - nk) / 4].slice[b] >> ((i - nk) % 4)) & 0x1111;
            rounds[i / 4].slice[b] |= column.slice[b] << (i % 4);
        }
    }
    MemoryCleanse(&column, sizeof(column));
}

void AESEncryptBlock(const AESState* rounds, int nr, unsigned char* out, const unsigned char* in)
{
    AESState st;
    LoadBytes(st, in);
    AddRoundKey(st, rounds[0]);
    for (int r = 1; r < nr; ++r) {
        SubBytes(st, false);
        ShiftRows(st);
        MixColumns(st, false);
        AddRoundKey(st, rounds[r]);
    }
    SubBytes(st, false);
    ShiftRows(st);
    AddRoundKey(st, rounds[nr]);
    SaveBytes(out, st);
}

// The inverse cipher with the same round keys in reverse order.
void AESDecryptBlock(const AESState* rounds, int nr, unsigned char* out, const unsigned char* in)
{
    AESState st;
    LoadBytes(st, in);
    AddRoundKey(st, rounds[nr]);
    for (int r = nr - 1; r > 0; --r) {
        InvShiftRows(st);
        SubBytes(st, true);
        AddRoundKey(st, rounds[r]);
        MixColumns(st, true);
    }
    InvShiftRows(st);
    SubBytes(st, true);
    AddRoundKey(st, rounds[0]);
    SaveBytes(out, st);
}

void EncryptBlocks(const AESState* rounds, int nr, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) AESEncryptBlock(rounds, nr, out + 16 * i, in + 16 * i);
}

void DecryptBlocks(const AESState* rounds, int nr, size_t blocks, unsigned char* out, const unsigned char* in)
{
    for (size_t i = 0; i < blocks; ++i) AESDecryptBlock(rounds, nr, out + 16 * i, in + 16 * i);
}

} // namespace

void AES128Setup(AES128Context& ctx, const unsigned char key[16]) { AESKeySetup(ctx.rk, key, 4, 10); }
void AES128EncryptBlocks(const AES128Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in) { EncryptBlocks(ctx.rk, 10, blocks, out, in); }
void AES128DecryptBlocks(const AES128Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in) { DecryptBlocks(ctx.rk, 10, blocks, out, in); }

void AES192Setup(AES192Context& ctx, const unsigned char key[24]) { AESKeySetup(ctx.rk, key, 6, 12); }
void AES192EncryptBlocks(const AES192Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in) { EncryptBlocks(ctx.rk, 12, blocks, out, in); }
void AES192DecryptBlocks(const AES192Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in) { DecryptBlocks(ctx.rk, 12, blocks, out, in); }

void AES256Setup(AES256Context& ctx, const unsigned char key[32]) { AESKeySetup(ctx.rk, key, 8, 14); }
void AES256EncryptBlocks(const AES256Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in) { EncryptBlocks(ctx.rk, 14, blocks, out, in); }
void AES256DecryptBlocks(const AES256Context& ctx, size_t blocks, unsigned char* out, const unsigned char* in) { DecryptBlocks(ctx.rk, 14, blocks, out, in); }

AES256Encrypt::AES256Encrypt(const unsigned char key[AES256_KEYSIZE]) { AES256Setup(ctx, key); }
AES256Encrypt::~AES256Encrypt() { MemoryCleanse(&ctx, sizeof(ctx)); }
void AES256Encrypt::Encrypt(unsigned char ciphertext[AES_BLOCKSIZE], const unsigned char plaintext[AES_BLOCKSIZE]) const
{
    AES256EncryptBlocks(ctx, 1, ciphertext, plaintext);
}

AES256Decrypt::AES256Decrypt(const unsigned char key[AES256_KEYSIZE]) { AES256Setup(ctx, key); }
AES256Decrypt::~AES256Decrypt() { MemoryCleanse(&ctx, sizeof(ctx)); }
void AES256Decrypt::Decrypt(unsigned char plaintext[AES_BLOCKSIZE], const unsigned char ciphertext[AES_BLOCKSIZE]) const
{
    AES256DecryptBlocks(ctx, 1, plaintext, ciphertext);
}

AES256CBCEncrypt::AES256CBCEncrypt(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn)
    : enc(key), pad(padIn)
{
    std::memcpy(iv, ivIn, AES_BLOCKSIZE);
}

AES256CBCEncrypt::~AES256CBCEncrypt() { MemoryCleanse(iv, sizeof(iv)); }

int AES256CBCEncrypt::Encrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (!data || !out || size <= 0) return 0;
    if (!pad && size % AES_BLOCKSIZE != 0) return 0;
    // The padded length must fit the int result.
    if (pad && size > INT_MAX - AES_BLOCKSIZE) return 0;

    unsigned char mixed[AES_BLOCKSIZE];
    std::memcpy(mixed, iv, AES_BLOCKSIZE);
    int written = 0;
    for (; size - written >= AES_BLOCKSIZE; written += AES_BLOCKSIZE) {
        for (int i = 0; i < AES_BLOCKSIZE; ++i) mixed[i] ^= data[written + i];
        enc.Encrypt(out + written, mixed);
        std::memcpy(mixed, out + written, AES_BLOCKSIZE);
    }
    if (pad) {
        // PKCS#7: n bytes of value n, a whole block of 16 after a full block.
        const int rem = size - written;
        const unsigned char padval = static_cast<unsigned char>(AES_BLOCKSIZE - rem);
        for (int i = 0; i < rem; ++i) mixed[i] ^= data[written + i];
        for (int i = rem; i < AES_BLOCKSIZE; ++i) mixed[i] ^= padval;
        enc.Encrypt(out + written, mixed);
        written += AES_BLOCKSIZE;
    }
    MemoryCleanse(mixed, sizeof(mixed));
    return written;
}

AES256CBCDecrypt::AES256CBCDecrypt(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn)
    : dec(key), pad(padIn)
{
    std::memcpy(iv, ivIn, AES_BLOCKSIZE);
}

AES256CBCDecrypt::~AES256CBCDecrypt() { MemoryCleanse(iv, sizeof(iv)); }

int AES256CBCDecrypt::Decrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (!data || !out || size <= 0 || size % AES_BLOCKSIZE != 0) return 0;

    const unsigned char* prev = iv;
    for (int off = 0; off < size; off += AES_BLOCKSIZE) {
        dec.Decrypt(out + off, data + off);
        for (int i = 0; i < AES_BLOCKSIZE; ++i) out[off + i] ^= prev[i];
        prev = data + off;
    }
    if (!pad) return size;

    // Constant-time PKCS#7 check: all 16 positions of the last block are
    // examined and the verdict is combined with bit operations only.
    const unsigned char* last = out + size - AES_BLOCKSIZE;
    const uint32_t n = last[AES_BLOCKSIZE - 1];
    uint32_t bad = ((n - 1) >> 31) | ((uint32_t{AES_BLOCKSIZE} - n) >> 31); // n == 0 or n > 16
    for (uint32_t i = 0; i < AES_BLOCKSIZE; ++i) {
        // Position i is padding when i >= 16 - n.
        const uint32_t in_pad = 1 ^ ((i + n - AES_BLOCKSIZE) >> 31);
        const uint32_t differs = (0 - uint32_t(last[i] ^ n)) >> 31;
        bad |= in_pad & differs;
    }
    const uint32_t keep = bad - 1; // all ones when good, zero when bad
    return static_cast<int>((static_cast<uint32_t>(size) - n) & keep);
}
