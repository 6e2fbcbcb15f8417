// ChaCha20, Poly1305 and ChaCha20-Poly1305 throughput; the ref_ rows do the
// same work through OpenSSL's libcrypto.
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/poly1305.h>

#include "bench_skip.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

namespace {

// Each row sizes its buffers from the benchmark argument, repeats one operation on them and then
// reports throughput through SetSizeCounters. All rows share KEY, which UKEY recasts for OpenSSL.
// Stream cipher contexts live across iterations, while the MAC rows start afresh with the key each
// time, so both sides of a pair time the same setup.
constexpr std::byte KEY[32]{std::byte{1}, std::byte{2}, std::byte{3}};

// Must run after the timing loop, when the iteration count is final. Only payload bytes count, not
// tags or the header: 1000 iterations of 1024 bytes report 1024000.
void SetSizeCounters(benchmark::State& state)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void CHACHA20(benchmark::State& state)
{
    std::vector<std::byte> buf(state.range(0));
    ChaCha20 c{KEY};
    for (auto _ : state) {
        // Encrypts in place, so each pass works on the previous output, and the key setup stays
        // outside the timing.
        c.Crypt(buf, buf);
        benchmark::DoNotOptimize(buf.data());
    }
    SetSizeCounters(state);
}

void POLY1305(benchmark::State& state)
{
    std::vector<std::byte> buf(state.range(0));
    std::byte tag[Poly1305::TAGLEN];
    for (auto _ : state) {
        // A Poly1305 object yields one tag, so a new one is made per message and its key setup is
        // timed.
        Poly1305{KEY}.Update(buf).Finalize(tag);
        benchmark::DoNotOptimize(tag);
    }
    SetSizeCounters(state);
}

void CHACHA20_POLY1305(benchmark::State& state)
{
    std::vector<std::byte> plain(state.range(0));
    std::vector<std::byte> cipher(plain.size() + AEADChaCha20Poly1305::EXPANSION);
    AEADChaCha20Poly1305 aead{KEY};
    uint32_t n = 0;
    for (auto _ : state) {
        // The counter gives each message a new nonce; cipher has room for the text plus EXPANSION
        // bytes.
        aead.Encrypt(plain, {}, {}, {n++, 0}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    SetSizeCounters(state);
}

void FSCHACHA20POLY1305(benchmark::State& state)
{
    std::vector<std::byte> plain(state.range(0));
    // The extra byte holds the encrypted one-byte header that goes in ahead of the text.
    std::vector<std::byte> cipher(plain.size() + 1 + FSChaCha20Poly1305::EXPANSION);
    const std::byte header[1]{};
    FSChaCha20Poly1305 aead{KEY, 224};
    for (auto _ : state) {
        aead.Encrypt(header, plain, {}, cipher);
        benchmark::DoNotOptimize(cipher.data());
    }
    SetSizeCounters(state);
}

#ifdef HAVE_OPENSSL
const unsigned char* UKEY() { return reinterpret_cast<const unsigned char*>(KEY); }

void ref_CHACHA20(benchmark::State& state)
{
    std::vector<unsigned char> buf(state.range(0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[16]{};
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, UKEY(), iv);
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), int(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    SetSizeCounters(state);
}

void ref_POLY1305(benchmark::State& state)
{
    std::vector<unsigned char> buf(state.range(0));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    // The fetch returns null when no provider offers the MAC. Leaving here is leak-free because
    // nothing has been allocated yet.
    if (!mac) {
        benchutil::SkipRow(state, "no POLY1305 MAC in this OpenSSL");
        return;
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned char tag[16];
    size_t taglen = 0;
    for (auto _ : state) {
        EVP_MAC_init(ctx, UKEY(), 32, nullptr);
        EVP_MAC_update(ctx, buf.data(), buf.size());
        EVP_MAC_final(ctx, tag, &taglen, sizeof(tag));
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    SetSizeCounters(state);
}

void ref_CHACHA20_POLY1305(benchmark::State& state)
{
    std::vector<unsigned char> plain(state.range(0));
    std::vector<unsigned char> cipher(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets the cipher and key once; the call in the loop passes only a new iv and keeps both.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, UKEY(), nullptr);
    unsigned char iv[12]{};
    uint32_t n = 0;
    int len = 0;
    for (auto _ : state) {
        ++n;
        iv[0] = static_cast<unsigned char>(n);
        iv[1] = static_cast<unsigned char>(n >> 8);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), int(plain.size()));
        EVP_EncryptFinal_ex(ctx, cipher.data() + len, &len);
        // The tag exists only after the final call. It goes right behind the text, in the 16 extra
        // bytes of cipher.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, cipher.data() + plain.size());
        benchmark::DoNotOptimize(cipher.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    SetSizeCounters(state);
}
#endif

} // namespace

// Starts with an arrow so that it chains onto the pointer BENCHMARK returns; the sizes arrive as
// state.range(0).
#define SIZES ->Arg(64)->Arg(1024)->Arg(16384)
BENCHMARK(CHACHA20) SIZES;
BENCHMARK(POLY1305) SIZES;
BENCHMARK(CHACHA20_POLY1305) SIZES;
BENCHMARK(FSCHACHA20POLY1305) SIZES;
#ifdef HAVE_OPENSSL
BENCHMARK(ref_CHACHA20) SIZES;
BENCHMARK(ref_POLY1305) SIZES;
BENCHMARK(ref_CHACHA20_POLY1305) SIZES;
#endif
