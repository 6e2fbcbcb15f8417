// MuSig2 (BIP327) on libsecp256k1's MuSig2 module: key aggregation, the
// BIP328 synthetic extended key of an aggregate, the secret nonce held in
// locked memory, the session identifier and signature aggregation. A
// participant's nonce and partial signature are CKey members (key.h).
//
// No shared state: every function works on its arguments.
#ifndef VELTRIX_MUSIG_H
#define VELTRIX_MUSIG_H

#include <pubkey.h>
#include <uint256.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

struct secp256k1_musig_keyagg_cache;

constexpr size_t MUSIG2_PUBNONCE_SIZE = 66;
constexpr size_t MUSIG2_SECNONCE_SIZE = 132;

// The BIP328 chain code of every aggregate key's synthetic xpub.
extern const std::array<unsigned char, 32> MUSIG_CHAINCODE;

// One library secret nonce in locked memory. Movable, never copied; wiped
// and freed when invalidated, destroyed or assigned over.
class MuSig2SecNonce
{
    struct Impl;
    Impl* m_impl;

public:
    MuSig2SecNonce();
    MuSig2SecNonce(MuSig2SecNonce&& other) noexcept;
    MuSig2SecNonce& operator=(MuSig2SecNonce&& other) noexcept;
    MuSig2SecNonce(const MuSig2SecNonce&) = delete;
    MuSig2SecNonce& operator=(const MuSig2SecNonce&) = delete;
    ~MuSig2SecNonce();

    // The 132 bytes; null once invalidated.
    unsigned char* Get() const;
    void Invalidate();
    bool IsValid() const { return m_impl != nullptr; }
};

// Tweaks applied to the key-aggregation cache in order: (tweak, x-only).
using MuSig2Tweaks = std::vector<std::pair<uint256, bool>>;

// False when a tweak is not below the group order or makes the key infinite.
bool ApplyMuSig2Tweaks(secp256k1_musig_keyagg_cache& cache, const MuSig2Tweaks& tweaks);
bool GetMuSig2KeyAggCache(const std::vector<CPubKey>& pubkeys, secp256k1_musig_keyagg_cache& keyagg_cache);
std::optional<CPubKey> GetCPubKeyFromMuSig2KeyAggCache(const secp256k1_musig_keyagg_cache& cache);
std::optional<CPubKey> MuSig2AggregatePubkeys(const std::vector<CPubKey>& pubkeys,
                                              secp256k1_musig_keyagg_cache& keyagg_cache,
                                              const std::optional<CPubKey>& expected_aggregate);
std::optional<CPubKey> MuSig2AggregatePubkeys(const std::vector<CPubKey>& pubkeys);

CExtPubKey CreateMuSig2SyntheticXpub(const CPubKey& pubkey);

// SHA-256 of the signing key, the participant key and the signature hash
// in stream form; names the session a secret nonce belongs to.
uint256 MuSig2SessionID(const CPubKey& script_pubkey, const CPubKey& part_pubkey, const uint256& sighash);

std::optional<std::vector<uint8_t>> CreateMuSig2AggregateSig(
    const std::vector<CPubKey>& participants, const CPubKey& aggregate_pubkey, const MuSig2Tweaks& tweaks,
    const uint256& sighash, const std::map<CPubKey, std::vector<uint8_t>>& pubnonces,
    const std::map<CPubKey, uint256>& partial_sigs);

#endif // VELTRIX_MUSIG_H
