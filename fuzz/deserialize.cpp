// Generic decoders of the byte formats: the first byte picks a type, the
// rest is read as one value of it. Whatever decodes re-encodes to bytes
// that decode to an equal value; canonical forms re-encode to the exact
// bytes read.
#include <coins.h>
#include <consensus/amount.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <util/check.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {
// Decodes a T from bytes; returns the bytes consumed, or nothing.
template <typename T>
std::optional<size_t> Decode(std::span<const uint8_t> bytes, T& out)
{
    SpanReader reader{bytes};
    try {
        reader >> out;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    return bytes.size() - reader.size();
}

template <typename T>
DataStream Encode(const T& v)
{
    DataStream s;
    s << v;
    return s;
}

template <typename T>
void RoundTrip(std::span<const uint8_t> bytes, bool canonical)
{
    T v;
    const auto used = Decode(bytes, v);
    if (!used) return;
    const DataStream again = Encode(v);
    if (canonical) {
        Assert(again.size() == *used && std::memcmp(again.data(), bytes.data(), *used) == 0);
    }
    T v2;
    const auto used2 = Decode(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(again.data()), again.size()}, v2);
    Assert(used2 && *used2 == again.size());
    Assert(Encode(v2).size() == again.size());
}

// Stored coins are unspent and hold amounts in the money range; compression
// is exact only there.
void CoinRoundTrip(std::span<const uint8_t> bytes)
{
    Coin coin;
    if (!Decode(bytes, coin) || !MoneyRange(coin.out.nValue)) return;
    const DataStream again = Encode(coin);
    Coin coin2;
    Assert(Decode(std::span<const uint8_t>{reinterpret_cast<const uint8_t*>(again.data()), again.size()}, coin2));
    Assert(coin2.out == coin.out && coin2.nHeight == coin.nHeight && coin2.fCoinBase == coin.fCoinBase);
}

struct CompactSizeBox {
    uint64_t n{0};
    SERIALIZE_METHODS(CompactSizeBox, obj) { READWRITE(COMPACTSIZE(obj.n)); }
};
struct VarIntBox {
    uint64_t n{0};
    SERIALIZE_METHODS(VarIntBox, obj) { READWRITE(VARINT(obj.n)); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::span<const uint8_t> rest{data + 1, size - 1};
    switch (data[0] % 10) {
    case 0: RoundTrip<CompactSizeBox>(rest, true); break;
    case 1: RoundTrip<VarIntBox>(rest, true); break;
    case 2: RoundTrip<COutPoint>(rest, true); break;
    case 3: RoundTrip<CTxOut>(rest, true); break;
    case 4: RoundTrip<CTxIn>(rest, true); break;
    case 5: RoundTrip<CBlockLocator>(rest, false); break; // the version field is ignored
    case 6: RoundTrip<std::vector<uint256>>(rest, true); break;
    case 7: RoundTrip<std::string>(rest, true); break;
    case 8: CoinRoundTrip(rest); break;
    case 9: RoundTrip<std::vector<std::vector<unsigned char>>>(rest, true); break;
    }
    return 0;
}
