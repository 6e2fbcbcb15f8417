// Passphrase key derivation of wallet master keys at the minimum round
// count; the ref_ row derives through OpenSSL's EVP_BytesToKey with SHA-512,
// which computes the same key and IV.
#include <support/allocators/secure.h>
#include <wallet/crypter.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr int ROUNDS{25000};
const std::vector<unsigned char> SALT{1, 2, 3, 4, 5, 6, 7, 8};
const SecureString PASSPHRASE{"correct horse battery staple"};

void DERIVE_KEY_AND_IV(benchmark::State& state)
{
    const wallet::KeyCrypter crypter;
    std::array<unsigned char, wallet::WALLET_CRYPTO_KEY_SIZE> key;
    std::array<unsigned char, wallet::WALLET_CRYPTO_IV_SIZE> iv;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypter.DeriveKeyAndIV(SALT, PASSPHRASE, ROUNDS, key.data(), iv.data()));
        benchmark::DoNotOptimize(key);
    }
}

#ifdef HAVE_OPENSSL
void ref_DERIVE_KEY_AND_IV(benchmark::State& state)
{
    unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
    const auto derive = [&] {
        return EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha512(), SALT.data(),
                              reinterpret_cast<const unsigned char*>(PASSPHRASE.data()), PASSPHRASE.size(), ROUNDS, key,
                              iv);
    };
    // Both must compute the same thing for the ratio to mean anything.
    std::array<unsigned char, wallet::WALLET_CRYPTO_KEY_SIZE> ours_key;
    std::array<unsigned char, wallet::WALLET_CRYPTO_IV_SIZE> ours_iv;
    wallet::KeyCrypter{}.DeriveKeyAndIV(SALT, PASSPHRASE, ROUNDS, ours_key.data(), ours_iv.data());
    if (derive() != 32 || std::memcmp(key, ours_key.data(), 32) != 0 || std::memcmp(iv, ours_iv.data(), 16) != 0) {
        state.SkipWithError("EVP_BytesToKey and DeriveKeyAndIV differ");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(derive());
        benchmark::DoNotOptimize(key);
    }
}
#endif

} // namespace

BENCHMARK(DERIVE_KEY_AND_IV)->Unit(benchmark::kMillisecond);
#ifdef HAVE_OPENSSL
BENCHMARK(ref_DERIVE_KEY_AND_IV)->Unit(benchmark::kMillisecond);
#endif
