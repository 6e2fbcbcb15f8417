// Public keys of secp256k1 and their identifiers.
//
// CPubKey is a key in its SEC form: 33 bytes compressed (header 0x02/0x03)
// or 65 bytes uncompressed or hybrid (0x04/0x06/0x07). The header alone
// decides the length; a key is "valid" when its header is one of those, and
// "fully valid" when the bytes are also a point on the curve. Verify reads
// DER signatures laxly (the rules of the chain's early history) and accepts
// high-S values; CheckLowS tells the two apart for policy.
//
// XOnlyPubKey is the 32-byte x coordinate of BIP340 and taproot, with
// Schnorr verification and the BIP341 tweak. EllSwiftPubKey is the 64-byte
// ElligatorSwift encoding of the encrypted P2P transport (BIP324).
//
// Plain values: every library call uses the read-only static context, so any
// thread may verify at any time. Decoders answer false or nothing on bad
// input; a wrong buffer size handed in by a caller is a fatal assertion.
#ifndef VELTRIX_PUBKEY_H
#define VELTRIX_PUBKEY_H

#include <hash.h>
#include <serialize.h>
#include <span.h>
#include <uint256.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// RIPEMD-160 of SHA-256 of a public key's bytes.
class CKeyID : public uint160
{
public:
    CKeyID() = default;
    explicit CKeyID(const uint160& in) : uint160(in) {}
};

class CPubKey
{
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    static constexpr unsigned int SIGNATURE_SIZE = 72;
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

private:
    // Bytes past size() are not significant; zeroed so that an x-only view
    // of an invalid key reads defined bytes.
    unsigned char vch[SIZE]{};

    void Invalidate() { vch[0] = 0xFF; }

public:
    static constexpr unsigned int SizeFromHeader(unsigned char header)
    {
        if (header == 2 || header == 3) return COMPRESSED_SIZE;
        if (header == 4 || header == 6 || header == 7) return SIZE;
        return 0;
    }

    CPubKey() { Invalidate(); }
    explicit CPubKey(std::span<const unsigned char> bytes) { Set(bytes); }

    // Copies the bytes when their length matches their header; otherwise the
    // key becomes invalid.
    void Set(std::span<const unsigned char> bytes)
    {
        const unsigned int len = bytes.empty() ? 0 : SizeFromHeader(bytes[0]);
        if (len != 0 && len == bytes.size()) {
            std::memcpy(vch, bytes.data(), len);
        } else {
            Invalidate();
        }
    }

    unsigned int size() const { return SizeFromHeader(vch[0]); }
    const unsigned char* data() const { return vch; }
    const unsigned char* begin() const { return vch; }
    const unsigned char* end() const { return vch + size(); }
    const unsigned char& operator[](unsigned int pos) const { return vch[pos]; }

    bool IsValid() const { return size() > 0; }
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }
    // Valid by header and a point on the curve.
    bool IsFullyValid() const;

    CKeyID GetID() const { return CKeyID(Hash160(std::span{vch, size()})); }

    // ECDSA over a 32-byte hash with a DER signature read laxly; high S
    // verifies too.
    bool Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const;
    // True when the signature parses and its S is in the lower half.
    static bool CheckLowS(const std::vector<unsigned char>& vchSig);
    // Sets this key to the signer of a 65-byte compact signature (header
    // 27 + recovery id, plus 4 for a compressed key). Unchanged on failure.
    bool RecoverCompact(const uint256& hash, const std::vector<unsigned char>& vchSig);
    // Replaces the key by its 65-byte form.
    bool Decompress();

    // BIP32 public child nChild (not hardened) of this compressed key with
    // chain code cc. tweak_out, when given, receives the scalar that was
    // added. False when the library refuses the tweak.
    bool Derive(CPubKey& pubkeyChild, ChainCode& ccChild, unsigned int nChild, const ChainCode& cc,
                uint256* tweak_out = nullptr) const;

    // Same header and the same bytes up to this key's size; ordered by header
    // first, then by those bytes.
    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.vch[0] == b.vch[0] && std::memcmp(a.vch, b.vch, a.size()) == 0;
    }
    friend std::strong_ordering operator<=>(const CPubKey& a, const CPubKey& b)
    {
        if (a.vch[0] != b.vch[0]) return a.vch[0] <=> b.vch[0];
        return std::memcmp(a.vch, b.vch, a.size()) <=> 0;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        const unsigned int len = size();
        WriteCompactSize(s, len);
        s.write(AsBytes(std::span{vch, len}));
    }

    // Length, then bytes; no curve check. An overlong length is skipped over
    // so the stream stays in step, and the key is left invalid.
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        const uint64_t len = ReadCompactSize(s);
        if (len <= SIZE) {
            s.read(AsWritableBytes(std::span{vch, static_cast<size_t>(len)}));
            if (len != size()) Invalidate();
        } else {
            s.ignore(static_cast<size_t>(len));
            Invalidate();
        }
    }
};

// BIP32 serialized bodies: without and with the 4 version bytes.
constexpr unsigned int BIP32_EXTKEY_SIZE = 74;
constexpr unsigned int BIP32_EXTKEY_WITH_VERSION_SIZE = 78;

// A BIP32 extended public key. A bad body decodes to a key whose pubkey is
// invalid; Derive reports failure by its result.
struct CExtPubKey {
    unsigned char version[4]{};
    unsigned char nDepth{0};
    unsigned char vchFingerprint[4]{};
    unsigned int nChild{0};
    ChainCode chaincode{};
    CPubKey pubkey{};

    friend bool operator==(const CExtPubKey& a, const CExtPubKey& b)
    {
        return a.nDepth == b.nDepth && std::memcmp(a.vchFingerprint, b.vchFingerprint, 4) == 0 &&
               a.nChild == b.nChild && a.chaincode == b.chaincode && a.pubkey == b.pubkey;
    }

    // The pubkey must be compressed (fatal assertion otherwise).
    void Encode(unsigned char code[BIP32_EXTKEY_SIZE]) const;
    void Decode(const unsigned char code[BIP32_EXTKEY_SIZE]);
    void EncodeWithVersion(unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE]) const;
    void DecodeWithVersion(const unsigned char code[BIP32_EXTKEY_WITH_VERSION_SIZE]);
    // False at depth 255 or when the tweak is refused; out is then unusable.
    bool Derive(CExtPubKey& out, unsigned int nChild, uint256* bip32_tweak_out = nullptr) const;
};

class XOnlyPubKey
{
    uint256 m_keydata;

public:
    XOnlyPubKey() = default;
    // Exactly 32 bytes (fatal assertion otherwise).
    explicit XOnlyPubKey(std::span<const unsigned char> bytes) : m_keydata{bytes} {}
    // The x coordinate of either form of the key.
    explicit XOnlyPubKey(const CPubKey& pubkey) : m_keydata{std::span{pubkey.begin() + 1, 32}} {}

    bool IsNull() const { return m_keydata.IsNull(); }
    bool IsFullyValid() const;

    // BIP340 over a 32-byte message; the signature must be 64 bytes.
    bool VerifySchnorr(const uint256& msg, std::span<const unsigned char> sigbytes) const;

    // The BIP341 TapTweak hash of this key, followed by the merkle root when
    // one is given.
    uint256 ComputeTapTweakHash(const uint256* merkle_root) const;
    // True when this key is internal_key tweaked with merkle_root (always
    // hashed, even when all zero) and its Y parity is `parity`.
    bool CheckTapTweak(const XOnlyPubKey& internal_key, const uint256& merkle_root, bool parity) const;
    // This key tweaked with merkle_root (or with the key alone), and whether
    // the tweaked point's Y is odd.
    std::optional<std::pair<XOnlyPubKey, bool>> CreateTapTweak(const uint256* merkle_root) const;

    CPubKey GetEvenCPubKey() const;
    // Both full keys with this x coordinate, even Y first.
    std::vector<CPubKey> GetCPubKeys() const;
    std::vector<CKeyID> GetKeyIDs() const;

    static constexpr size_t size() { return 32; }
    const unsigned char* data() const { return m_keydata.begin(); }
    const unsigned char* begin() const { return m_keydata.begin(); }
    const unsigned char* end() const { return m_keydata.end(); }

    friend bool operator==(const XOnlyPubKey&, const XOnlyPubKey&) = default;
    friend std::strong_ordering operator<=>(const XOnlyPubKey&, const XOnlyPubKey&) = default;
};

class EllSwiftPubKey
{
public:
    static constexpr size_t SIZE = 64;

private:
    std::array<std::byte, SIZE> m_pubkey{};

public:
    EllSwiftPubKey() noexcept = default;
    // Exactly 64 bytes (fatal assertion otherwise).
    explicit EllSwiftPubKey(std::span<const std::byte> ellswift) noexcept;

    static constexpr size_t size() { return SIZE; }
    const std::byte* data() const { return m_pubkey.data(); }
    const std::byte* begin() const { return m_pubkey.data(); }
    const std::byte* end() const { return m_pubkey.data() + SIZE; }

    // The compressed key this encoding stands for.
    CPubKey Decode() const;

    friend bool operator==(const EllSwiftPubKey&, const EllSwiftPubKey&) = default;
};

#endif // VELTRIX_PUBKEY_H
