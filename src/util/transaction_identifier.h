// Txid and Wtxid: the two identifiers of a transaction, the double SHA-256 of
// its serialization without and with witness data. They wrap a uint256 but
// are distinct types that do not convert into each other, so a wtxid cannot
// be looked up where a txid is meant. Both hold the 32 digest bytes in
// digest order; the text form is the uint256 hex (last byte first).
//
// Comparison is by the stored bytes from the first one (as memcmp), so
// ordered containers sort by the reverse of the hex text. Plain values.
#ifndef VELTRIX_UTIL_TRANSACTION_IDENTIFIER_H
#define VELTRIX_UTIL_TRANSACTION_IDENTIFIER_H

#include <serialize.h>
#include <uint256.h>

#include <compare>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

template <bool has_witness>
class transaction_identifier
{
    uint256 m_wrapped;

    explicit transaction_identifier(const uint256& wrapped) : m_wrapped{wrapped} {}

public:
    transaction_identifier() = default;

    // Wraps a hash known to be an identifier of this kind (from a hasher, a
    // database key, a peer message).
    static transaction_identifier FromUint256(const uint256& id) { return transaction_identifier{id}; }
    static std::optional<transaction_identifier> FromHex(std::string_view hex)
    {
        const auto u = uint256::FromHex(hex);
        if (!u) return std::nullopt;
        return FromUint256(*u);
    }

    const uint256& ToUint256() const { return m_wrapped; }

    // -1, 0 or 1 by the stored bytes.
    int Compare(const transaction_identifier& other) const
    {
        const int c = std::memcmp(m_wrapped.data(), other.m_wrapped.data(), uint256::size());
        return (c > 0) - (c < 0);
    }
    friend bool operator==(const transaction_identifier& a, const transaction_identifier& b) = default;
    friend std::strong_ordering operator<=>(const transaction_identifier& a, const transaction_identifier& b)
    {
        return a.Compare(b) <=> 0;
    }

    bool IsNull() const { return m_wrapped.IsNull(); }
    void SetNull() { m_wrapped = uint256{}; }
    std::string GetHex() const { return m_wrapped.GetHex(); }
    std::string ToString() const { return m_wrapped.ToString(); }

    static constexpr unsigned int size() { return uint256::size(); }
    const unsigned char* data() const { return m_wrapped.data(); }
    const unsigned char* begin() const { return m_wrapped.begin(); }
    const unsigned char* end() const { return m_wrapped.end(); }

    // 32 raw bytes, as a uint256.
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, m_wrapped);
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, m_wrapped);
    }
};

using Txid = transaction_identifier<false>;
using Wtxid = transaction_identifier<true>;

// Either a txid or a wtxid, as announcements, requests and the transaction
// download manager carry them: the hash and which of the two it is. Ordered
// by kind first (txids before wtxids), then by the hash bytes. Plain value.
class GenTxid
{
    uint256 m_hash;
    bool m_is_wtxid{false};

public:
    GenTxid(const Txid& txid) : m_hash{txid.ToUint256()}, m_is_wtxid{false} {}
    GenTxid(const Wtxid& wtxid) : m_hash{wtxid.ToUint256()}, m_is_wtxid{true} {}

    bool IsWtxid() const { return m_is_wtxid; }
    const uint256& ToUint256() const { return m_hash; }

    friend bool operator==(const GenTxid& a, const GenTxid& b) = default;
    friend std::strong_ordering operator<=>(const GenTxid& a, const GenTxid& b)
    {
        if (a.m_is_wtxid != b.m_is_wtxid) return a.m_is_wtxid <=> b.m_is_wtxid;
        const int c = std::memcmp(a.m_hash.data(), b.m_hash.data(), uint256::size());
        return c <=> 0;
    }
};

#endif // VELTRIX_UTIL_TRANSACTION_IDENTIFIER_H
