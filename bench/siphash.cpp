// SipHash of 32-byte values (the hash-table key of every txid and outpoint
// map) and hex text of a hash; the ref_ rows do the same work through
// OpenSSL's libcrypto.
#include <crypto/hex_base.h>
#include <crypto/siphash.h>
#include <uint256.h>

#include "bench_skip.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#ifdef HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

namespace {

// Times SipHash of a 32-byte value with a prepared hasher and with one built per call, and the
// conversion of such a value to hex. OpenSSL rows cover the per-call hash and the hex text. The
// SipHash rows start from Sample() under the same key and put the low byte of each result into the
// next input, so the calls form a chain. The hex rows convert an unchanged value each round.
constexpr uint64_t K0 = 0x0706050403020100ULL;
constexpr uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

uint256 Sample()
{
    std::array<unsigned char, 32> b;
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
    return uint256{b};
}

void SIPHASH_PRESALTED_UINT256(benchmark::State& state)
{
    // Built outside the loop, so the key setup is not timed here, unlike in SIPHASH_32_BYTES.
    const PresaltedSipHasher hasher(K0, K1);
    uint256 val = Sample();
    for (auto _ : state) {
        const uint64_t h = hasher(val);
        val.data()[0] = static_cast<unsigned char>(h); // chain the inputs
        benchmark::DoNotOptimize(val);
    }
}

void SIPHASH_32_BYTES(benchmark::State& state)
{
    uint256 val = Sample();
    for (auto _ : state) {
        const uint64_t h = CSipHasher(K0, K1).Write(val).Finalize();
        val.data()[0] = static_cast<unsigned char>(h);
        benchmark::DoNotOptimize(val);
    }
}

void HEXSTR_32_BYTES(benchmark::State& state)
{
    const uint256 val = Sample();
    for (auto _ : state) benchmark::DoNotOptimize(HexStr(val));
}

#ifdef HAVE_OPENSSL
void ref_SIPHASH_32_BYTES(benchmark::State& state)
{
    std::array<unsigned char, 16> key;
    // Bytes 0 to 15 are K0 and K1 laid out in little-endian order.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    // The fetch returns null when no loaded provider offers the algorithm; nothing else has been
    // allocated yet.
    if (!mac) {
        benchutil::SkipRow(state, "no SIPHASH in this OpenSSL");
        return;
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // Asks for the 64-bit result, as OpenSSL's default is 16 bytes. params keeps a pointer to this
    // variable, so it must outlive the loop.
    size_t out_size = 8;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_construct_end()};
    uint256 val = Sample();
    unsigned char out[8];
    size_t out_len = 0;
    for (auto _ : state) {
        EVP_MAC_init(ctx, key.data(), key.size(), params);
        EVP_MAC_update(ctx, val.data(), val.size());
        EVP_MAC_final(ctx, out, &out_len, sizeof(out));
        // The output is little-endian, so out[0] is the low byte that the cast takes in
        // SIPHASH_32_BYTES.
        val.data()[0] = out[0];
        benchmark::DoNotOptimize(val);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

void ref_HEXSTR_32_BYTES(benchmark::State& state)
{
    const uint256 val = Sample();
    // 64 hex digits and the terminating null.
    char out[65];
    size_t len = 0;
    for (auto _ : state) {
        // No separator; upper case, but the same work.
        OPENSSL_buf2hexstr_ex(out, sizeof(out), &len, val.data(), val.size(), '\0');
        benchmark::DoNotOptimize(out);
    }
}
#endif

} // namespace

BENCHMARK(SIPHASH_PRESALTED_UINT256);
BENCHMARK(SIPHASH_32_BYTES);
BENCHMARK(HEXSTR_32_BYTES);
#ifdef HAVE_OPENSSL
BENCHMARK(ref_SIPHASH_32_BYTES);
BENCHMARK(ref_HEXSTR_32_BYTES);
#endif
