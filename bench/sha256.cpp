// SHA-256 throughput with the implementation the node would choose (picked in
// main.cpp), beside
// the same work done by OpenSSL (rows named ref_*).

#include <crypto/sha256.h>

#include <benchmark/benchmark.h>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/sha.h>
#endif

#include <string>
#include <vector>

namespace {

// Measures SHA-256 over single messages of three sizes and over a batch of double-hashed 64-byte
// inputs, with matching OpenSSL rows when HAVE_OPENSSL is defined. Sha256 and RefSha256 hold the
// timed loops for single messages, and thin wrappers fix the size so that each size gets its own
// row. Every loop writes a digest byte back into its input, which makes a round depend on the one
// before. The single-message rows report bytes, the batch rows report inputs.
void Sha256(benchmark::State& state, size_t size)
{
    std::vector<unsigned char> data(size, 0x5a);
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    for (auto _ : state) {
        CSHA256().Write(data.data(), data.size()).Finalize(hash);
        // Feeding the digest back keeps the calls from being merged or dropped.
        data[0] = hash[0];
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// 32 bytes and the padding fit in one 64-byte block, so this is a single compression.
void SHA256_32b(benchmark::State& state) { Sha256(state, 32); }
// The message fills a whole block, so the padding takes a second compression.
void SHA256_64b(benchmark::State& state) { Sha256(state, 64); }
void SHA256_1MB(benchmark::State& state) { Sha256(state, 1 << 20); }

// One merkle level's worth of work: 64 inputs of 64 bytes, double-hashed.
constexpr size_t D64_INPUTS = 64;

void SHA256D64_64(benchmark::State& state)
{
    std::vector<unsigned char> in(64 * D64_INPUTS, 0x5a);
    std::vector<unsigned char> out(32 * D64_INPUTS);
    for (auto _ : state) {
        // The last argument counts 64-byte inputs, not bytes: this call reads 4096 bytes and
        // writes 2048.
        SHA256D64(out.data(), in.data(), D64_INPUTS);
        in[0] = out[0];
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(D64_INPUTS));
}

BENCHMARK(SHA256_32b);
BENCHMARK(SHA256_64b);
BENCHMARK(SHA256_1MB);
BENCHMARK(SHA256D64_64);

#ifdef HAVE_OPENSSL
void RefSha256(benchmark::State& state, size_t size)
{
    std::vector<unsigned char> data(size, 0x5a);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // The context is reused between rounds, and Init resets it after the previous Final.
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, hash, &len);
        data[0] = hash[0];
        benchmark::DoNotOptimize(hash);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void ref_SHA256_32b(benchmark::State& state) { RefSha256(state, 32); }
void ref_SHA256_64b(benchmark::State& state) { RefSha256(state, 64); }
void ref_SHA256_1MB(benchmark::State& state) { RefSha256(state, 1 << 20); }

// Two one-shot SHA256() calls per input.
void ref_SHA256D64_64(benchmark::State& state)
{
    std::vector<unsigned char> in(64 * D64_INPUTS, 0x5a);
    std::vector<unsigned char> out(32 * D64_INPUTS);
    unsigned char first[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        for (size_t i = 0; i < D64_INPUTS; ++i) {
            SHA256(in.data() + 64 * i, 64, first);
            // Hashes the first digest again. For i = 1 the pair reads input bytes 64 to 127 and
            // writes output bytes 32 to 63.
            SHA256(first, sizeof(first), out.data() + 32 * i);
        }
        in[0] = out[0];
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(D64_INPUTS));
}

BENCHMARK(ref_SHA256_32b);
BENCHMARK(ref_SHA256_64b);
BENCHMARK(ref_SHA256_1MB);
BENCHMARK(ref_SHA256D64_64);
#endif

} // namespace
