// Payloads of the peer-to-peer messages the message layer reads: the version
// fields, block locators, headers, inventory vectors and BIP37 filters. Each
// decodes or fails with a stream error, and what decodes re-encodes to the
// bytes it came from.
#include <common/bloom.h>
#include <netaddress.h>
#include <primitives/block.h>
#include <protocol.h>
#include <serialize.h>
#include <streams.h>
#include <util/check.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {
// skip: leading bytes that decoding reads but does not keep.
template <typename T>
void RoundTrip(std::span<const uint8_t> bytes, size_t skip = 0)
{
    T value;
    SpanReader reader{bytes};
    try {
        reader >> value;
    } catch (const std::ios_base::failure&) {
        return;
    }
    DataStream out;
    out << value;
    const size_t used{bytes.size() - reader.size()};
    if (out.size() != used || std::memcmp(out.data() + skip, bytes.data() + skip, used - skip) != 0) __builtin_trap();
}

// The version message's fields, read as the handshake reads them.
void Version(std::span<const uint8_t> bytes)
{
    constexpr CNetAddr::SerParams v1{CNetAddr::Encoding::V1};
    SpanReader s{bytes};
    try {
        int32_t version;
        uint64_t services;
        int64_t time;
        CService me;
        s >> version >> services >> time;
        s.ignore(8);
        s >> v1(me);
        if (!s.empty()) s.ignore(26);
        uint64_t nonce{1};
        if (!s.empty()) s >> nonce;
        std::string ua;
        if (!s.empty()) s >> LIMITED_STRING(ua, 256);
        if (ua.size() > 256) __builtin_trap();
        int32_t height{-1};
        if (!s.empty()) s >> height;
        bool relay{true};
        if (!s.empty()) s >> relay;
    } catch (const std::ios_base::failure&) {
    }
}

// Headers as the "headers" message carries them, each with a count.
void Headers(std::span<const uint8_t> bytes)
{
    SpanReader s{bytes};
    try {
        const uint64_t n{ReadCompactSize(s)};
        for (uint64_t i = 0; i < n && i < 2000; ++i) {
            CBlockHeader h;
            s >> h;
            (void)ReadCompactSize(s);
            (void)h.GetHash();
        }
    } catch (const std::ios_base::failure&) {
    }
}

void Filter(std::span<const uint8_t> bytes)
{
    CBloomFilter filter;
    try {
        SpanReader{bytes} >> filter;
    } catch (const std::ios_base::failure&) {
        return;
    }
    // The node refuses what is out of bounds before it uses a filter.
    if (!filter.IsWithinSizeLimits()) return;
    const std::vector<unsigned char> key(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 36));
    filter.insert(key);
    if (!filter.contains(key)) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::span<const uint8_t> bytes{data + 1, size - 1};
    switch (data[0] % 5) {
    case 0: Version(bytes); break;
    case 1: RoundTrip<CBlockLocator>(bytes, /*version field=*/4); break;
    case 2: Headers(bytes); break;
    case 3: RoundTrip<std::vector<CInv>>(bytes); break;
    case 4: Filter(bytes); break;
    }
    return 0;
}
