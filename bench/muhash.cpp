// MuHash3072: inserting one 32-byte element (SHA-256, six ChaCha20 blocks and
// a 3072-bit modular multiplication), the 3072-bit multiplication alone, and
// Finalize (one modular inversion). The ref_ rows do the same arithmetic with
// OpenSSL's libcrypto (EVP SHA-256 and ChaCha20, BIGNUM Montgomery
// multiplication and inversion).
#include <crypto/muhash.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#ifdef HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/evp.h>
#endif

namespace {

std::array<unsigned char, 32> Element(uint64_t i)
{
    std::array<unsigned char, 32> e{};
    // Writes i little-endian into the first 8 bytes and leaves the other 24 zero, so different
    // counters give different elements: i = 258 sets e[0] = 2 and e[1] = 1.
    for (int b = 0; b < 8; ++b) e[b] = static_cast<unsigned char>(i >> (8 * b));
    return e;
}

void MUHASH_INSERT_32_BYTES(benchmark::State& state)
{
    MuHash3072 acc;
    uint64_t i = 0;
    for (auto _ : state) {
        // The counter gives each round a new element, and the accumulator carries over, so each
        // insertion builds on the one before.
        acc.Insert(Element(i++));
    }
    benchmark::DoNotOptimize(acc);
}

void MUHASH_MUL(benchmark::State& state)
{
    // Hashing and expansion to 3072 bits happen once up front, leaving the multiplication alone in
    // the loop.
    Num3072 acc = MuHash3072::ToNum3072(Element(1));
    const Num3072 factor = MuHash3072::ToNum3072(Element(2));
    for (auto _ : state) {
        // The product feeds the next round, so the multiplications form a dependent chain and
        // cannot overlap freely.
        acc.Multiply(factor);
    }
    benchmark::DoNotOptimize(acc);
}

void MUHASH_FINALIZE(benchmark::State& state)
{
    MuHash3072 acc;
    acc.Insert(Element(1)).Remove(Element(2));
    uint256 out;
    for (auto _ : state) {
        // Keep a denominator other than 1, so every round inverts.
        MuHash3072 copy = acc;
        copy.Finalize(out);
        benchmark::DoNotOptimize(out);
    }
}

#ifdef HAVE_OPENSSL
// Holds the libcrypto handles for the reference rows and frees them in its destructor. The scratch
// contexts are reused from call to call, which keeps their allocation out of the timings.
struct OsslMuHash {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* md = EVP_MD_CTX_new();

    OsslMuHash()
    {
        // Builds the modulus 2^3072 - 1103717: setting bit 3072 of a zero number gives 2^3072,
        // then the small constant is taken off. This must precede BN_MONT_CTX_set, which derives
        // its constants from p.
        BN_set_bit(p, 3072);
        BN_sub_word(p, 1103717);
        BN_MONT_CTX_set(mont, p, ctx);
    }
    ~OsslMuHash()
    {
        EVP_MD_CTX_free(md);
        EVP_CIPHER_CTX_free(cipher);
        BN_MONT_CTX_free(mont);
        BN_free(p);
        BN_CTX_free(ctx);
    }

    void Sha256(const unsigned char* data, size_t len, unsigned char out[32])
    {
        unsigned int out_len = 0;
        // Initialising again resets the shared digest context, so one md serves both the element
        // hashing and the final hash.
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        EVP_DigestUpdate(md, data, len);
        EVP_DigestFinal_ex(md, out, &out_len);
    }

    // The element's number in Montgomery form.
    void ToNum(const std::array<unsigned char, 32>& e, BIGNUM* out)
    {
        unsigned char key[32];
        // The element's SHA-256 digest becomes the ChaCha20 key, stretching 32 bytes into the 384
        // needed for a 3072-bit number.
        Sha256(e.data(), e.size(), key);
        static const unsigned char zeros[Num3072::BYTE_SIZE]{};
        const unsigned char iv[16]{}; // block counter 0, nonce 0
        unsigned char stream[Num3072::BYTE_SIZE];
        int len = 0;
        EVP_EncryptInit_ex(cipher, EVP_chacha20(), nullptr, key, iv);
        // Encrypting zeros yields the bare keystream, since x ^ 0 = x; 384 bytes are six 64-byte
        // blocks.
        EVP_EncryptUpdate(cipher, stream, &len, zeros, sizeof(zeros));
        BN_lebin2bn(stream, sizeof(stream), out);
        BN_to_montgomery(out, out, mont, ctx);
    }
};

void ref_MUHASH_INSERT_32_BYTES(benchmark::State& state)
{
    OsslMuHash m;
    BIGNUM* acc = BN_new();
    BIGNUM* num = BN_new();
    BN_one(acc);
    // The accumulator starts as 1 in Montgomery form. With both factors in that form, aR * bR *
    // R^-1 = abR, so the product stays in it and no conversion is needed per round.
    BN_to_montgomery(acc, acc, m.mont, m.ctx);
    uint64_t i = 0;
    for (auto _ : state) {
        m.ToNum(Element(i++), num);
        BN_mod_mul_montgomery(acc, acc, num, m.mont, m.ctx);
    }
    BN_free(num);
    BN_free(acc);
}

void ref_MUHASH_MUL(benchmark::State& state)
{
    OsslMuHash m;
    BIGNUM* acc = BN_new();
    BIGNUM* factor = BN_new();
    // Both factors are converted before the loop, which then times one Montgomery multiplication
    // per round.
    m.ToNum(Element(1), acc);
    m.ToNum(Element(2), factor);
    for (auto _ : state) {
        BN_mod_mul_montgomery(acc, acc, factor, m.mont, m.ctx);
    }
    BN_free(factor);
    BN_free(acc);
}

void ref_MUHASH_FINALIZE(benchmark::State& state)
{
    OsslMuHash m;
    BIGNUM* num = BN_new();
    BIGNUM* den = BN_new();
    BIGNUM* q = BN_new();
    m.ToNum(Element(1), num);
    m.ToNum(Element(2), den);
    // The general inverse and multiplication in the loop work on ordinary residues, so both
    // numbers leave Montgomery form first.
    BN_from_montgomery(num, num, m.mont, m.ctx);
    BN_from_montgomery(den, den, m.mont, m.ctx);
    unsigned char bytes[Num3072::BYTE_SIZE];
    unsigned char out[32];
    for (auto _ : state) {
        // Divides by multiplying with the inverse: q becomes den^-1, then num * den^-1 mod p.
        // Inputs stay unchanged, so each round repeats the full inversion.
        BN_mod_inverse(q, den, m.p, m.ctx);
        BN_mod_mul(q, q, num, m.p, m.ctx);
        // Padding to the full 384 bytes, little-endian, keeps the hash input at a fixed length
        // even when the quotient has leading zero bytes.
        BN_bn2lebinpad(q, bytes, sizeof(bytes));
        m.Sha256(bytes, sizeof(bytes), out);
        benchmark::DoNotOptimize(out);
    }
    BN_free(q);
    BN_free(den);
    BN_free(num);
}
#endif

} // namespace

BENCHMARK(MUHASH_INSERT_32_BYTES);
BENCHMARK(MUHASH_MUL);
BENCHMARK(MUHASH_FINALIZE);
#ifdef HAVE_OPENSSL
// Registered under the same condition that compiles the functions above, so a build without
// OpenSSL has just the MuHash3072 rows.
BENCHMARK(ref_MUHASH_INSERT_32_BYTES);
BENCHMARK(ref_MUHASH_MUL);
BENCHMARK(ref_MUHASH_FINALIZE);
#endif
