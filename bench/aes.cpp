// AES-256 block and AES-256-CBC (with padding, as the wallet uses it)
// throughput; the ref_ rows do the same work through OpenSSL's libcrypto,
// which uses the processor's AES instructions where present.
#include <crypto/aes.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Times AES-256 on single blocks and on padded CBC messages, with a row for each direction. Our
// cipher objects are built before the timed loop, so those rows time the cipher calls alone, while
// the CBC reference also restarts its context in each pass. Decryption needs ciphertext with valid
// padding, which our own encryptor makes up front for both libraries. SetBytes then turns the
// iteration count into throughput, counting plaintext bytes without the padding.
constexpr unsigned char KEY[AES256_KEYSIZE] = {1, 2, 3, 4, 5};
constexpr unsigned char IV[AES_BLOCKSIZE] = {9, 8, 7};

// Called after the timed loop, when the iteration count is final.
void SetBytes(benchmark::State& state, int64_t n) { state.SetBytesProcessed(int64_t(state.iterations()) * n); }

void AES256_ENCRYPT(benchmark::State& state)
{
    const AES256Encrypt enc(KEY);
    unsigned char block[AES_BLOCKSIZE] = {};
    for (auto _ : state) {
        // The output is the next input, so each call has to wait for the one before: this times
        // blocks in sequence, not in parallel.
        enc.Encrypt(block, block);
        benchmark::DoNotOptimize(block);
    }
    SetBytes(state, AES_BLOCKSIZE);
}

void AES256_DECRYPT(benchmark::State& state)
{
    const AES256Decrypt dec(KEY);
    unsigned char block[AES_BLOCKSIZE] = {};
    for (auto _ : state) {
        dec.Decrypt(block, block);
        benchmark::DoNotOptimize(block);
    }
    SetBytes(state, AES_BLOCKSIZE);
}

void AES256CBC_ENCRYPT(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    // Padding adds 1 to 16 bytes, and a whole block when the size is a multiple of 16: 64 bytes
    // become 80, 16384 become 16400.
    std::vector<unsigned char> plain(size), cipher(size + AES_BLOCKSIZE);
    const AES256CBCEncrypt enc(KEY, IV, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(enc.Encrypt(plain.data(), size, cipher.data()));
    }
    SetBytes(state, size);
}

void AES256CBC_DECRYPT(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    std::vector<unsigned char> plain(size + AES_BLOCKSIZE), cipher(size + AES_BLOCKSIZE);
    // clen includes the padding, so it is 80 for a size of 64. The loop only reads cipher and
    // decrypts the same message each time.
    const int clen = AES256CBCEncrypt(KEY, IV, true).Encrypt(plain.data(), size, cipher.data());
    const AES256CBCDecrypt dec(KEY, IV, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dec.Decrypt(cipher.data(), clen, plain.data()));
    }
    SetBytes(state, size);
}

#ifdef HAVE_OPENSSL
void RefBlock(benchmark::State& state, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, KEY, nullptr, encrypt ? 1 : 0);
    // With padding on, a decrypting update would hold the last block back for a final call, which
    // this loop does not make.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char block[AES_BLOCKSIZE] = {};
    int len = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(ctx, block, &len, block, AES_BLOCKSIZE);
        benchmark::DoNotOptimize(block);
    }
    EVP_CIPHER_CTX_free(ctx);
    SetBytes(state, AES_BLOCKSIZE);
}

void ref_AES256_ENCRYPT(benchmark::State& state) { RefBlock(state, true); }
void ref_AES256_DECRYPT(benchmark::State& state) { RefBlock(state, false); }

void RefCBC(benchmark::State& state, bool encrypt)
{
    const int size = static_cast<int>(state.range(0));
    std::vector<unsigned char> plain(size + AES_BLOCKSIZE), cipher(size + AES_BLOCKSIZE);
    int clen = 0;
    {
        const AES256CBCEncrypt enc(KEY, IV, true);
        clen = enc.Encrypt(plain.data(), size, cipher.data());
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    for (auto _ : state) {
        // A fresh chain from the IV with padding on, like one wallet call.
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, KEY, IV, encrypt ? 1 : 0);
        if (encrypt) {
            EVP_CipherUpdate(ctx, cipher.data(), &len, plain.data(), size);
            EVP_CipherFinal_ex(ctx, cipher.data() + len, &fin);
        } else {
            // From 80 bytes the update yields 64 and holds the last block back; the final call
            // checks its padding and adds 0 bytes.
            EVP_CipherUpdate(ctx, plain.data(), &len, cipher.data(), clen);
            EVP_CipherFinal_ex(ctx, plain.data() + len, &fin);
        }
        benchmark::DoNotOptimize(len + fin);
    }
    EVP_CIPHER_CTX_free(ctx);
    SetBytes(state, size);
}

void ref_AES256CBC_ENCRYPT(benchmark::State& state) { RefCBC(state, true); }
void ref_AES256CBC_DECRYPT(benchmark::State& state) { RefCBC(state, false); }
#endif

} // namespace

#define SIZES ->Arg(64)->Arg(16384)
BENCHMARK(AES256_ENCRYPT);
BENCHMARK(AES256_DECRYPT);
BENCHMARK(AES256CBC_ENCRYPT) SIZES;
BENCHMARK(AES256CBC_DECRYPT) SIZES;
#ifdef HAVE_OPENSSL
BENCHMARK(ref_AES256_ENCRYPT);
BENCHMARK(ref_AES256_DECRYPT);
BENCHMARK(ref_AES256CBC_ENCRYPT) SIZES;
BENCHMARK(ref_AES256CBC_DECRYPT) SIZES;
#endif
