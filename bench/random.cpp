// The random sources: FastRandomContext draws and the strong pool's requests.
// The ref_ rows do comparable work through OpenSSL: RAND_bytes for the pool's
// everyday requests (and for single 64-bit draws), RAND_priv_bytes for secrets
// and the EVP ChaCha20 keystream for bulk FastRandomContext bytes.
#include <random.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

namespace {

// Times random draws of one bit, 64 bits, 32 bytes and 1024 bytes. Each row prepares its generator
// or buffer before the state loop, so only the draws are timed, and hands the result to
// DoNotOptimize so that the work is not dropped. The reference rows repeat the same request sizes
// and are both defined and registered under HAVE_OPENSSL, so a build without it still links and
// simply has fewer rows.
void FASTRANDOM_RAND64(benchmark::State& state)
{
    FastRandomContext rng{true};
    for (auto _ : state) benchmark::DoNotOptimize(rng.Rand64());
}

void FASTRANDOM_RANDBITS_1(benchmark::State& state)
{
    FastRandomContext rng{true};
    for (auto _ : state) benchmark::DoNotOptimize(rng.RandBits(1));
}

void FASTRANDOM_RANDBYTES(benchmark::State& state)
{
    FastRandomContext rng{true};
    // The size comes from the Arg values at registration, 32 or 1024, and the buffer is allocated
    // once outside the timing.
    std::vector<std::byte> buf(state.range(0));
    for (auto _ : state) {
        rng.FillBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
    // The cast comes first so that the product is formed in 64 bits: 1000 iterations of 1024 bytes
    // report 1,024,000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void GETRANDBYTES_32(benchmark::State& state)
{
    std::array<unsigned char, 32> buf;
    GetRandBytes(buf); // the first request pays for start-up seeding
    for (auto _ : state) {
        GetRandBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
}

void GETSTRONGRANDBYTES_32(benchmark::State& state)
{
    std::array<unsigned char, 32> buf;
    // As in the row above, one request is made ahead of the loop to keep first-use cost out of the
    // timing.
    GetStrongRandBytes(buf);
    for (auto _ : state) {
        GetStrongRandBytes(buf);
        benchmark::DoNotOptimize(buf.data());
    }
}

#ifdef HAVE_OPENSSL
void ref_FASTRANDOM_RAND64(benchmark::State& state)
{
    uint64_t x;
    for (auto _ : state) {
        RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof(x));
        benchmark::DoNotOptimize(x);
    }
}

void ref_FASTRANDOM_RANDBYTES(benchmark::State& state)
{
    std::vector<unsigned char> buf(state.range(0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char key[32]{};
    const unsigned char iv[16]{};
    // Key and IV are set once, so the updates in the loop continue one keystream and pay no setup
    // cost.
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
    int len = 0;
    for (auto _ : state) {
        // ChaCha20 XORs its keystream into the input, so encrypting zeros in place leaves the bare
        // keystream. Without the fill, each pass would encrypt the previous output.
        std::fill(buf.begin(), buf.end(), 0);
        EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), int(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void ref_GETRANDBYTES_32(benchmark::State& state)
{
    std::array<unsigned char, 32> buf;
    for (auto _ : state) {
        RAND_bytes(buf.data(), int(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
}

void ref_GETSTRONGRANDBYTES_32(benchmark::State& state)
{
    std::array<unsigned char, 32> buf;
    for (auto _ : state) {
        RAND_priv_bytes(buf.data(), int(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
}
#endif

} // namespace

BENCHMARK(FASTRANDOM_RAND64);
BENCHMARK(FASTRANDOM_RANDBITS_1);
BENCHMARK(FASTRANDOM_RANDBYTES)->Arg(32)->Arg(1024);
BENCHMARK(GETRANDBYTES_32);
BENCHMARK(GETSTRONGRANDBYTES_32);
#ifdef HAVE_OPENSSL
BENCHMARK(ref_FASTRANDOM_RAND64);
// The sizes must match those of FASTRANDOM_RANDBYTES, or the two rows can't be compared.
BENCHMARK(ref_FASTRANDOM_RANDBYTES)->Arg(32)->Arg(1024);
BENCHMARK(ref_GETRANDBYTES_32);
BENCHMARK(ref_GETSTRONGRANDBYTES_32);
#endif
