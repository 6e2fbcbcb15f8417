// Key encryption on arbitrary passphrases, salts, round counts, methods,
// master keys, ciphertexts and public keys. Every call answers false or a
// result that checks: a crypter keys exactly for 8-byte salts, method 0 and
// at least one round; a ciphertext that decrypts is the encryption of what
// it decrypted to; a decrypted key belongs to exactly its public key.
#include <key.h>
#include <pubkey.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/check.h>
#include <wallet/crypter.h>

#include <span>
#include <vector>

#include "fuzz.h"

using namespace wallet;

namespace {
CKeyingMaterial Material(const std::vector<uint8_t>& bytes) { return CKeyingMaterial(bytes.begin(), bytes.end()); }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const std::vector<uint8_t> pass{in.Bytes(64)};
    const SecureString passphrase(pass.begin(), pass.end());
    const std::vector<uint8_t> salt{in.Bytes(16)};
    // Few rounds: the count only repeats one hash.
    const uint32_t rounds{in.IntegralInRange<uint32_t>(0, 16)};
    const uint32_t method{in.IntegralInRange<uint32_t>(0, 2)};
    const std::vector<uint8_t> ciphertext{in.Bytes(160)};

    KeyCrypter crypter;
    const bool keyed{crypter.SetKeyFromPassphrase(passphrase, salt, rounds, method)};
    Assert(keyed == (salt.size() == WALLET_CRYPTO_SALT_SIZE && rounds >= 1 && method == 0));
    CKeyingMaterial plain;
    if (crypter.Decrypt(ciphertext, plain)) {
        Assert(keyed);
        std::vector<unsigned char> again;
        Assert(crypter.Encrypt(plain, again));
        Assert(again == ciphertext);
    }

    const CKeyingMaterial master{Material(in.Bytes(40))};
    std::vector<uint8_t> iv_bytes{in.Bytes(32)};
    iv_bytes.resize(32);
    const uint256 iv_source{std::span<const unsigned char>{iv_bytes}};
    const std::vector<uint8_t> pub_bytes{in.Bytes(65)};
    const CPubKey pubkey{std::span<const unsigned char>{pub_bytes}};
    const std::vector<uint8_t> secret{in.RemainingBytes()};

    CKeyingMaterial decrypted;
    if (DecryptSecret(master, secret, iv_source, decrypted)) {
        Assert(master.size() == WALLET_CRYPTO_KEY_SIZE);
        std::vector<unsigned char> again;
        Assert(EncryptSecret(master, decrypted, iv_source, again));
        Assert(again == secret);
    }

    CKey key;
    if (DecryptKey(master, secret, pubkey, key)) {
        Assert(key.IsValid());
        Assert(key.VerifyPubKey(pubkey));
        Assert(key.GetPubKey() == pubkey);
    }
    return 0;
}
