// Key encryption of the wallet. Every private key of an encrypted wallet is
// encrypted (AES-256-CBC) under one random 32-byte master key; the master key
// itself is kept only encrypted under a key derived from the passphrase, as
// the CMasterKey value of an "mkey" record.
//
// KeyCrypter is short-lived: made for one operation, keyed once by
// SetKeyFromPassphrase or SetKey, used to encrypt or decrypt, and wiped when
// destroyed. Plain master keys and decrypted secrets live only in
// CKeyingMaterial (locked memory, wiped when freed). Failures are a false
// result; nothing here logs.
//
// Not thread-safe: a crypter belongs to one thread. The free functions hold
// no state and may run on any thread.
#ifndef VELTRIX_WALLET_CRYPTER_H
#define VELTRIX_WALLET_CRYPTER_H

#include <serialize.h>
#include <support/allocators/secure.h>

#include <cstdint>
#include <span>
#include <vector>

class CKey;
class CPubKey;
class uint256;

namespace wallet {

constexpr unsigned int WALLET_CRYPTO_KEY_SIZE = 32;
constexpr unsigned int WALLET_CRYPTO_SALT_SIZE = 8;
constexpr unsigned int WALLET_CRYPTO_IV_SIZE = 16;

// Secret bytes: the plain master key, decrypted secrets.
using CKeyingMaterial = std::vector<unsigned char, secure_allocator<unsigned char>>;

// One encrypted master key: the whole value of an "mkey" record.
class CMasterKey
{
public:
    static constexpr unsigned int DEFAULT_DERIVE_ITERATIONS = 25000;

    // The master key encrypted under the passphrase-derived key (48 bytes
    // for a 32-byte key).
    std::vector<unsigned char> vchEncryptedKey;
    // 8 random bytes; any other length cannot be decrypted.
    std::vector<unsigned char> vchKeySalt;
    // 0 (SHA-512 rounds) is the only method.
    unsigned int nKeyDerivation{0};
    unsigned int nDeriveIterations{DEFAULT_DERIVE_ITERATIONS};
    // Kept and written back unchanged, never interpreted.
    std::vector<unsigned char> vchDerivationParams;

    SERIALIZE_METHODS(CMasterKey, obj)
    {
        READWRITE(obj.vchEncryptedKey, obj.vchKeySalt, obj.nKeyDerivation, obj.nDeriveIterations,
                  obj.vchDerivationParams);
    }
};

class KeyCrypter
{
public:
    KeyCrypter();
    ~KeyCrypter();
    KeyCrypter(const KeyCrypter&) = delete;
    KeyCrypter& operator=(const KeyCrypter&) = delete;

    // Method 0: SHA-512 of passphrase then salt, hashed again count - 1 times
    // over the whole digest; the key is bytes 0..32 and the IV 32..48.
    // Returns WALLET_CRYPTO_KEY_SIZE, or 0 for a count below 1 or a null
    // output. Allocates nothing.
    int DeriveKeyAndIV(std::span<const unsigned char> salt, const SecureString& secret, int count,
                       unsigned char* key, unsigned char* iv) const;

    // A salt of the wrong length or zero rounds changes nothing. An unknown
    // method or a failed derivation wipes the crypter and leaves it unkeyed.
    bool SetKeyFromPassphrase(const SecureString& key_data, std::span<const unsigned char> salt, unsigned int rounds,
                              unsigned int derivation_method);
    // A key of other than 32 bytes or an IV of other than 16 changes nothing.
    bool SetKey(const CKeyingMaterial& new_key, std::span<const unsigned char> new_iv);

    // PKCS#7-padded CBC under the key and IV set; false when unkeyed.
    bool Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const;
    // False when unkeyed, for a ciphertext that is empty or not whole blocks,
    // and for bad padding.
    bool Decrypt(std::span<const unsigned char> ciphertext, CKeyingMaterial& plaintext) const;

private:
    void Wipe();

    CKeyingMaterial m_key;
    CKeyingMaterial m_iv;
    bool m_key_set{false};
};

// The IV is the first 16 bytes of iv_source; the master key must be 32 bytes.
bool EncryptSecret(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext, const uint256& iv_source,
                   std::vector<unsigned char>& ciphertext);
bool DecryptSecret(const CKeyingMaterial& master_key, std::span<const unsigned char> ciphertext,
                   const uint256& iv_source, CKeyingMaterial& plaintext);
// Decrypts a private key stored with the double SHA-256 of its public key as
// IV source. True only when the result is the private key of exactly pubkey
// (compression included); a 32-byte result that is no valid secret leaves
// key empty.
bool DecryptKey(const CKeyingMaterial& master_key, std::span<const unsigned char> crypted_secret,
                const CPubKey& pubkey, CKey& key);

} // namespace wallet

#endif // VELTRIX_WALLET_CRYPTER_H
