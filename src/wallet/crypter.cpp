/*
 * Turns a passphrase or raw key bytes into an AES-256-CBC key and IV, then encrypts and decrypts
 * wallet secrets with them. A KeyCrypter must be keyed by SetKey or SetKeyFromPassphrase before
 * Encrypt or Decrypt will work. The free functions key a temporary crypter from the master key,
 * with an IV cut from a per-secret uint256, so the same value must be supplied for both
 * directions. DecryptKey adds a check of the recovered private key against its public key.
 */
#include <wallet/crypter.h>

#include <crypto/aes.h>
#include <crypto/sha512.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <support/cleanse.h>
#include <uint256.h>

#include <climits>
#include <cstring>

namespace wallet {

// Both buffers get their full size here and keep it, even through Wipe, because the memcpy calls
// that fill them rely on it.
KeyCrypter::KeyCrypter() : m_key(WALLET_CRYPTO_KEY_SIZE), m_iv(WALLET_CRYPTO_IV_SIZE) {}

KeyCrypter::~KeyCrypter() { Wipe(); }

void KeyCrypter::Wipe()
{
    MemoryCleanse(m_key.data(), m_key.size());
    MemoryCleanse(m_iv.data(), m_iv.size());
    m_key_set = false;
}

// Returns the key size on success and 0 on bad arguments. Key and IV are consecutive slices of one
// SHA-512 digest.
int KeyCrypter::DeriveKeyAndIV(std::span<const unsigned char> salt, const SecureString& secret, int count,
                               unsigned char* key, unsigned char* iv) const
{
    if (count < 1 || !key || !iv) return 0;

    unsigned char buf[CSHA512::OUTPUT_SIZE];
    CSHA512 hasher;
    hasher.Write(reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    hasher.Write(salt.data(), salt.size());
    hasher.Finalize(buf);
    // The hash above counts as the first round, so the loop starts at 1: a count of 3 hashes twice
    // more here.
    for (int i = 1; i < count; ++i) {
        hasher.Reset().Write(buf, sizeof(buf)).Finalize(buf);
    }
    std::memcpy(key, buf, WALLET_CRYPTO_KEY_SIZE);
    std::memcpy(iv, buf + WALLET_CRYPTO_KEY_SIZE, WALLET_CRYPTO_IV_SIZE);
    MemoryCleanse(buf, sizeof(buf));
    // The hasher's block buffer holds the last digest, too.
    MemoryCleanse(&hasher, sizeof(hasher));
    return WALLET_CRYPTO_KEY_SIZE;
}

bool KeyCrypter::SetKeyFromPassphrase(const SecureString& key_data, std::span<const unsigned char> salt,
                                      unsigned int rounds, unsigned int derivation_method)
{
    // Rejected here, an earlier key stays usable; a failure further down wipes it.
    if (rounds < 1 || salt.size() != WALLET_CRYPTO_SALT_SIZE) return false;

    // A count beyond int's range cannot be derived; it fails like method 1.
    const int count{rounds > static_cast<unsigned int>(INT_MAX) ? 0 : static_cast<int>(rounds)};
    if (derivation_method != 0 ||
        DeriveKeyAndIV(salt, key_data, count, m_key.data(), m_iv.data()) != static_cast<int>(WALLET_CRYPTO_KEY_SIZE)) {
        // The buffers no longer hold a key: the crypter must not encrypt
        // under what is left of them.
        Wipe();
        return false;
    }
    m_key_set = true;
    return true;
}

bool KeyCrypter::SetKey(const CKeyingMaterial& new_key, std::span<const unsigned char> new_iv)
{
    if (new_key.size() != WALLET_CRYPTO_KEY_SIZE || new_iv.size() != WALLET_CRYPTO_IV_SIZE) return false;
    std::memcpy(m_key.data(), new_key.data(), WALLET_CRYPTO_KEY_SIZE);
    std::memcpy(m_iv.data(), new_iv.data(), WALLET_CRYPTO_IV_SIZE);
    m_key_set = true;
    return true;
}

bool KeyCrypter::Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const
{
    if (!m_key_set) return false;
    // Keeps the padded length within the int that the cipher takes and returns.
    if (plaintext.size() > static_cast<size_t>(INT_MAX - AES_BLOCKSIZE)) return false;

    // Padding adds 1 to 16 bytes, so one spare block is enough: 32 bytes of plaintext become 48.
    ciphertext.resize(plaintext.size() + AES_BLOCKSIZE);
    AES256CBCEncrypt enc{m_key.data(), m_iv.data(), true};
    const int written{enc.Encrypt(plaintext.data(), static_cast<int>(plaintext.size()), ciphertext.data())};
    // The cipher writes nothing for an empty plaintext; an empty ciphertext
    // would never decrypt, so that is a failure, not a result.
    if (written <= 0 || static_cast<size_t>(written) < plaintext.size()) return false;
    ciphertext.resize(written);
    return true;
}

bool KeyCrypter::Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const
{
    if (!m_key_set) return false;
    if (ciphertext.size() > static_cast<size_t>(INT_MAX)) return false;

    plaintext.resize(ciphertext.size());
    AES256CBCDecrypt dec{m_key.data(), m_iv.data(), true};
    const int len{dec.Decrypt(ciphertext.data(), static_cast<int>(ciphertext.size()), plaintext.data())};
    // Zero means the length or padding was bad. The plaintext buffer has already been resized by
    // then, so its contents count only when this returns true.
    if (len == 0) return false;
    plaintext.resize(len);
    return true;
}

bool EncryptSecret(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext, const uint256& iv_source,
                   std::vector<unsigned char>& ciphertext)
{
    KeyCrypter crypter;
    if (!crypter.SetKey(master_key, std::span{iv_source.begin(), WALLET_CRYPTO_IV_SIZE})) return false;
    return crypter.Encrypt(plaintext, ciphertext);
}

bool DecryptSecret(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                   const uint256& iv_source, CKeyingMaterial& plaintext)
{
    KeyCrypter crypter;
    if (!crypter.SetKey(master_key, std::span{iv_source.begin(), WALLET_CRYPTO_IV_SIZE})) return false;
    return crypter.Decrypt(ciphertext, plaintext);
}

bool DecryptKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret,
                const CPubKey& pubkey, CKey& key)
{
    CKeyingMaterial secret;
    if (!DecryptSecret(master_key, crypted_secret, Hash(std::span{pubkey.data(), pubkey.size()}), secret)) {
        return false;
    }
    // A wrong master key can still yield valid padding by chance, so the length is checked before
    // the bytes are used as a key.
    if (secret.size() != 32) return false;
    // Set leaves the key empty for bytes that are no valid secret.
    key.Set(secret.begin(), secret.end(), pubkey.IsCompressed());
    // This match is what proves the master key right. On false, key may already have been
    // overwritten.
    return key.VerifyPubKey(pubkey);
}

} // namespace wallet
