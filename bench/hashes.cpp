// SHA-512, SHA-1, RIPEMD-160, SHA3-256, HMAC-SHA-256/512 and HKDF throughput;
// the ref_ rows do the same work through OpenSSL's libcrypto.
#include <crypto/hkdf_sha256_32.h>
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha3.h>
#include <crypto/sha512.h>

#include "bench_skip.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#endif

namespace {

// Seven bytes are given and the other 25 are zero. The HMAC rows use it as their key and the HKDF
// rows as their secret, on both sides of the comparison.
constexpr unsigned char KEY[32] = {7, 6, 5, 4, 3, 2, 1};

// Builds a message of range(0) bytes in a fixed pattern that wraps at 256: byte 36 is 255 and byte
// 37 is 6. Both sides hash the same bytes. A row that calls this must be registered with a size.
std::vector<unsigned char> Input(benchmark::State& state)
{
    std::vector<unsigned char> in(state.range(0));
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7 + 3);
    return in;
}

// Counts message bytes only, so key setup and padding show up as lower throughput at small sizes.
void SetBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0)); }

// Works for a hash class with OUTPUT_SIZE, a Write taking pointer and length, and chained calls. A
// new object per message puts the initial state setup inside the timing.
template <typename H>
void Hash(benchmark::State& state)
{
    const auto in = Input(state);
    unsigned char out[H::OUTPUT_SIZE];
    for (auto _ : state) {
        H().Write(in.data(), in.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state);
}

void SHA512(benchmark::State& state) { Hash<CSHA512>(state); }
void SHA1(benchmark::State& state) { Hash<CSHA1>(state); }
void RIPEMD160(benchmark::State& state) { Hash<CRIPEMD160>(state); }

// Kept apart from Hash because this Write takes the whole container. The function name differs
// from the class name, so the row gets its public name when it is registered.
void Sha3_256(benchmark::State& state)
{
    const auto in = Input(state);
    unsigned char out[SHA3_256::OUTPUT_SIZE];
    for (auto _ : state) {
        SHA3_256().Write(in).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state);
}

// One MAC object per message, as the callers use them.
template <typename MAC>
void Hmac(benchmark::State& state)
{
    const auto in = Input(state);
    unsigned char out[MAC::OUTPUT_SIZE];
    for (auto _ : state) {
        // Constructing the object absorbs the padded key for the inner and outer hash, so every
        // message pays for the key setup.
        MAC(KEY, sizeof(KEY)).Write(in.data(), in.size()).Finalize(out);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state);
}

void HMAC_SHA256(benchmark::State& state) { Hmac<CHMAC_SHA256>(state); }
void HMAC_SHA512(benchmark::State& state) { Hmac<CHMAC_SHA512>(state); }

// Extract from a 32-byte secret, then one 32-byte expand (a BIP324 key).
void HKDF_SHA256_32(benchmark::State& state)
{
    // The salt and the info string below must equal those in ref_HKDF_SHA256_32, or the two rows
    // derive different keys.
    const std::string salt = "bip324_ellswift_xonly_ecdh";
    unsigned char out[32];
    for (auto _ : state) {
        CHKDF_SHA256_32(KEY, sizeof(KEY), salt).Expand32("initiator_L", out);
        benchmark::DoNotOptimize(out);
    }
}

#ifdef HAVE_OPENSSL
// Fetches the algorithm by name once, outside the timing, then reuses one context for every
// message.
void RefDigest(benchmark::State& state, const char* name)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    // The fetch gives null when no loaded provider has the digest, which can happen with
    // RIPEMD160; the row is then skipped and nothing needs freeing.
    if (!md) {
        benchutil::SkipRow(state, "digest not offered by this OpenSSL");
        return;
    }
    const auto in = Input(state);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest is known only at run time, so the buffer has room for the largest one.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        // Starts a new message on the reused context; after the final call it cannot take more
        // data without this.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    SetBytes(state);
}

void ref_SHA512(benchmark::State& state) { RefDigest(state, "SHA512"); }
void ref_SHA1(benchmark::State& state) { RefDigest(state, "SHA1"); }
void ref_RIPEMD160(benchmark::State& state) { RefDigest(state, "RIPEMD160"); }
void RefSha3_256(benchmark::State& state) { RefDigest(state, "SHA3-256"); }

void RefHmac(benchmark::State& state, const char* digest)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The digest is chosen through a parameter, set once before the first init. Length 0 tells
    // OpenSSL to measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(ctx, params);
    const auto in = Input(state);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    for (auto _ : state) {
        // Passing the key every time repeats the key setup, as the constructor in Hmac does; a
        // null key would keep the previous one.
        EVP_MAC_init(ctx, KEY, sizeof(KEY), nullptr);
        EVP_MAC_update(ctx, in.data(), in.size());
        EVP_MAC_final(ctx, out, &len, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    SetBytes(state);
}

void ref_HMAC_SHA256(benchmark::State& state) { RefHmac(state, "SHA256"); }
void ref_HMAC_SHA512(benchmark::State& state) { RefHmac(state, "SHA512"); }

void ref_HKDF_SHA256_32(benchmark::State& state)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    char salt[] = "bip324_ellswift_xonly_ecdh";
    char info[] = "initiator_L";
    // The sizeof - 1 drops the terminating zero, leaving 26 bytes of salt and 11 of info. With the
    // zero included the derived key would differ.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(KEY), sizeof(KEY)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof(salt) - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof(info) - 1),
        OSSL_PARAM_construct_end()};
    unsigned char out[32];
    for (auto _ : state) {
        // Does extract and expand in one call. The 32 bytes asked for are one SHA-256 output, so a
        // single expand round is enough.
        EVP_KDF_derive(ctx, out, sizeof(out), params);
        benchmark::DoNotOptimize(out);
    }
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
}
#endif

} // namespace

// Only for rows that read range(0), so the HKDF rows go without it. At 64 bytes the padding pushes
// SHA-1 and RIPEMD-160 into a second 64-byte block, while SHA-512 still fits in one block of 128.
#define SIZES ->Arg(64)->Arg(1024)->Arg(16384)
BENCHMARK(SHA512) SIZES;
BENCHMARK(SHA1) SIZES;
BENCHMARK(RIPEMD160) SIZES;
BENCHMARK(Sha3_256)->Name("SHA3_256") SIZES;
BENCHMARK(HMAC_SHA256) SIZES;
BENCHMARK(HMAC_SHA512) SIZES;
BENCHMARK(HKDF_SHA256_32);
#ifdef HAVE_OPENSSL
BENCHMARK(ref_SHA512) SIZES;
BENCHMARK(ref_SHA1) SIZES;
BENCHMARK(ref_RIPEMD160) SIZES;
BENCHMARK(RefSha3_256)->Name("ref_SHA3_256") SIZES;
BENCHMARK(ref_HMAC_SHA256) SIZES;
BENCHMARK(ref_HMAC_SHA512) SIZES;
BENCHMARK(ref_HKDF_SHA256_32);
#endif
