// Private keys of secp256k1 and the process-wide signing context.
//
// CKey holds a 32-byte secret (1 .. n-1) in locked memory that is wiped when
// released, and a flag saying whether its public key is written compressed.
// It makes ECDSA signatures (DER, RFC 6979 nonces, ground to a low R), 65-byte
// recoverable compact signatures, BIP340 Schnorr signatures (optionally with
// the BIP341 tweak), the ElligatorSwift encoding of its public key and the
// BIP324 shared secret, and the DER private-key encoding the wallet stores.
// Every signature is verified again before it is returned.
//
// Signing needs the signing context: InitSigningContext once at start-up
// before any key operation, ReleaseSigningContext at shutdown, while no other
// thread uses keys. In between, any thread may sign; a CKey or KeyPair itself
// has no lock, so its owner serializes access to it.
#ifndef VELTRIX_KEY_H
#define VELTRIX_KEY_H

#include <pubkey.h>
#include <support/allocators/secure.h>
#include <uint256.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// Created and randomized by InitSigningContext; used for every operation that
// multiplies the generator by a secret. Everything else uses the library's
// static context.
extern secp256k1_context* secp256k1_context_sign;

// A DER private-key encoding (CKey::SIZE or CKey::COMPRESSED_SIZE bytes).
using CPrivKey = std::vector<unsigned char, secure_allocator<unsigned char>>;

// The BIP324 shared secret.
constexpr size_t ECDH_SECRET_SIZE = 32;
using ECDHSecret = std::array<std::byte, ECDH_SECRET_SIZE>;

// One object in locked memory, zeroed when made and wiped when released.
template <typename T>
struct SecureDeleter {
    void operator()(T* p) const
    {
        p->~T();
        secure_allocator<T>().deallocate(p, 1);
    }
};
template <typename T>
using secure_unique_ptr = std::unique_ptr<T, SecureDeleter<T>>;

template <typename T>
secure_unique_ptr<T> make_secure_unique()
{
    T* p = secure_allocator<T>().allocate(1);
    return secure_unique_ptr<T>{new (p) T{}};
}

class KeyPair;
class MuSig2SecNonce;

class CKey
{
public:
    // DER private-key encodings: uncompressed and compressed form.
    static constexpr unsigned int SIZE = 279;
    static constexpr unsigned int COMPRESSED_SIZE = 214;

private:
    using KeyType = std::array<unsigned char, 32>;

    bool fCompressed{false};
    // Null: no key. Otherwise always a valid secret.
    secure_unique_ptr<KeyType> keydata;

    void MakeKeyData()
    {
        if (!keydata) keydata = make_secure_unique<KeyType>();
    }
    void ClearKeyData() { keydata.reset(); }

public:
    CKey() noexcept = default;
    CKey(CKey&&) noexcept = default;
    CKey& operator=(CKey&&) noexcept = default;
    CKey(const CKey& other) { *this = other; }
    CKey& operator=(const CKey& other)
    {
        if (this != &other) {
            if (other.keydata) {
                MakeKeyData();
                *keydata = *other.keydata;
            } else {
                ClearKeyData();
            }
            fCompressed = other.fCompressed;
        }
        return *this;
    }

    friend bool operator==(const CKey& a, const CKey& b)
    {
        return a.fCompressed == b.fCompressed && a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin());
    }

    // True when the 32 bytes are a valid secret (1 .. n-1).
    static bool Check(const unsigned char* vch);

    // Keeps 32 bytes that pass Check; anything else leaves the key empty.
    void Set(std::span<const unsigned char> bytes, bool fCompressedIn);
    template <typename It>
    void Set(It pbegin, It pend, bool fCompressedIn)
    {
        Set(std::span<const unsigned char>{UCharCast(std::to_address(pbegin)), static_cast<size_t>(pend - pbegin)},
            fCompressedIn);
    }

    unsigned int size() const { return keydata ? keydata->size() : 0; }
    const std::byte* data() const { return keydata ? reinterpret_cast<const std::byte*>(keydata->data()) : nullptr; }
    const unsigned char* begin() const { return keydata ? keydata->data() : nullptr; }
    const unsigned char* end() const { return begin() + size(); }

    bool IsValid() const { return !!keydata; }
    bool IsCompressed() const { return fCompressed; }

    // Fresh secret from the strong random source.
    void MakeNewKey(bool fCompressed);

    CPrivKey GetPrivKey() const;
    CPubKey GetPubKey() const;

    // DER ECDSA signature over a 32-byte hash. With grind, R is kept below
    // 2^255 (shorter signatures) by retrying with extra nonce data; test_case
    // selects another deterministic nonce when grind is off. False only
    // without a key.
    bool Sign(const uint256& hash, std::vector<unsigned char>& vchSig, bool grind = true,
              uint32_t test_case = 0) const;
    // 65 bytes: header (27 + recovery id, plus 4 when compressed), R, S.
    bool SignCompact(const uint256& hash, std::vector<unsigned char>& vchSig) const;

    // BIP340 signature into 64 bytes. merkle_root null: the untweaked key;
    // all zero: the key-path key of an output without a script tree; else
    // the key-path key committing to that tree. On false the output is wiped.
    bool SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256* merkle_root,
                     const uint256& aux) const;
    KeyPair ComputeKeyPair(const uint256* merkle_root) const;

    // BIP32 private child nChild (hardened when bit 31 is set) of this valid,
    // compressed key with chain code cc. False, with keyChild emptied, when
    // the tweak is not below the order or gives zero.
    bool Derive(CKey& keyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc) const;
    // The same with this key's public key given (used by unhardened steps),
    // so the many children of one parent share one point multiplication.
    bool Derive(CKey& keyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc,
                const CPubKey& pubkey) const;

    // Signs a random hash and verifies it with pubkey; false also when the
    // compression differs.
    bool VerifyPubKey(const CPubKey& pubkey) const;

    // Reads the secret from a DER encoding (laxly; the rest is ignored) and
    // takes the compression from pubkey. With fSkipCheck false it also checks
    // that pubkey belongs to the secret; a failed check leaves the key set.
    bool Load(const CPrivKey& privkey, const CPubKey& vchPubKey, bool fSkipCheck);

    // ElligatorSwift encoding of the public key from 32 bytes of entropy.
    EllSwiftPubKey EllSwiftCreate(std::span<const std::byte> ent32) const;
    // The BIP324 secret; both ends of a connection get the same bytes.
    // MuSig2 (musig.h): this participant's 66-byte public nonce for a
    // session, its secret half stored into secnonce; empty on failure.
    std::vector<uint8_t> CreateMuSig2Nonce(MuSig2SecNonce& secnonce, const uint256& sighash,
                                           const CPubKey& aggregate_pubkey,
                                           const std::vector<CPubKey>& pubkeys) const;
    // The 32-byte partial signature; consumes (invalidates) secnonce.
    std::optional<uint256> CreateMuSig2PartialSig(const uint256& sighash, const CPubKey& aggregate_pubkey,
                                                  const std::vector<CPubKey>& pubkeys,
                                                  const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
                                                  MuSig2SecNonce& secnonce,
                                                  const std::vector<std::pair<uint256, bool>>& tweaks) const;
    ECDHSecret ComputeBIP324ECDHSecret(const EllSwiftPubKey& their_ellswift, const EllSwiftPubKey& our_ellswift,
                                       bool initiating) const;
};

CKey GenerateRandomKey(bool compressed = true);

// A BIP32 extended private key. A bad body decodes to a key without key data.
struct CExtKey {
    unsigned char nDepth{0};
    unsigned char vchFingerprint[4]{};
    unsigned int nChild{0};
    ChainCode chaincode{};
    CKey key{};

    friend bool operator==(const CExtKey& a, const CExtKey& b)
    {
        return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, 4) == 0 &&
               a.nChild == b.nChild && a.chaincode == b.chaincode && a.key == b.key;
    }

    // The key must be valid (fatal assertion otherwise).
    void Encode(unsigned char code[BIP32_EXTKEY_SIZE]) const;
    void Decode(const unsigned char code[BIP32_EXTKEY_SIZE]);
    // False at depth 255 or when the tweak is refused (out.key is then empty).
    bool Derive(CExtKey& out, unsigned int nChild) const;
    CExtPubKey Neuter() const;
    // The BIP32 master key of the seed; key stays empty for the rare seed
    // whose left half is not a valid secret.
    void SetSeed(std::span<const std::byte> seed);
};

// A libsecp256k1 key pair in locked memory, only for Schnorr signing; it may
// carry the taproot tweak. Made by CKey::ComputeKeyPair.
class KeyPair
{
public:
    KeyPair() noexcept = default;
    KeyPair(KeyPair&&) noexcept = default;
    KeyPair& operator=(KeyPair&&) noexcept = default;
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    bool SignSchnorr(const uint256& hash, std::span<unsigned char> sig, const uint256& aux) const;
    bool IsValid() const { return !!m_keypair; }

private:
    friend KeyPair CKey::ComputeKeyPair(const uint256* merkle_root) const;
    KeyPair(const CKey& key, const uint256* merkle_root);

    secure_unique_ptr<secp256k1_keypair> m_keypair;
};

// Creates and randomizes secp256k1_context_sign; only one may exist.
void InitSigningContext();
// Destroys it; harmless when there is none.
void ReleaseSigningContext();
// A fresh key verifies against its own public key.
bool KeySanityCheck();

// Holds the signing context for its lifetime; at most one at a time.
class SigningContextHolder
{
public:
    SigningContextHolder() { InitSigningContext(); }
    ~SigningContextHolder() { ReleaseSigningContext(); }
    SigningContextHolder(const SigningContextHolder&) = delete;
    SigningContextHolder& operator=(const SigningContextHolder&) = delete;
};

#endif // VELTRIX_KEY_H
