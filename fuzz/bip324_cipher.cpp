// BIP324Cipher on input-chosen packets. Two ciphers with fixed keys talk to
// each other: genuine packets (input-chosen contents, aad and ignore flag)
// must decrypt to what was sent, a genuine packet with an input-chosen bit
// flipped must fail, and random bytes offered as a packet must fail without
// touching the ignore flag. A failure puts the receiver out of step, so
// each failed packet ends the stream.
#include <bip324.h>
#include <chainparams.h>
#include <key.h>
#include <util/check.h>

#include <array>
#include <cstring>
#include <vector>

#include "fuzz.h"

namespace {

CKey FixedKey(uint8_t n)
{
    std::array<uint8_t, 32> secret{};
    secret[31] = n;
    CKey key;
    key.Set(secret, true);
    return key;
}

std::span<const std::byte> B(const std::vector<uint8_t>& v) { return std::as_bytes(std::span{v}); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InitSigningContext();
    SelectParams(ChainType::MAIN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    const std::array<std::byte, 32> ent_a{std::byte{1}}, ent_b{std::byte{2}};
    BIP324Cipher a{FixedKey(1), ent_a}, b{FixedKey(2), ent_b};
    a.Initialize(b.OurEllSwiftKey(), true);
    b.Initialize(a.OurEllSwiftKey(), false);
    Assert(std::memcmp(a.SessionId().data(), b.SessionId().data(), 32) == 0);

    while (!in.empty()) {
        const bool a_sends{in.Bool()};
        BIP324Cipher& from = a_sends ? a : b;
        BIP324Cipher& to = a_sends ? b : a;
        const int op{in.IntegralInRange<int>(0, 2)};
        const std::vector<uint8_t> aad = in.Bytes(64);
        if (op == 2) {
            // Random bytes as a packet.
            const std::vector<uint8_t> len = in.Bytes(3);
            if (len.size() != 3) break;
            const uint32_t n{to.DecryptPacketLength(B(len))};
            std::vector<uint8_t> body = in.Bytes(n + BIP324Cipher::EXPANSION - BIP324Cipher::LENGTH_LEN);
            body.resize(n + BIP324Cipher::EXPANSION - BIP324Cipher::LENGTH_LEN);
            std::vector<std::byte> contents(n);
            const bool before{in.Bool()};
            bool ignore{before};
            if (!to.Decrypt(B(body), B(aad), ignore, contents)) {
                Assert(ignore == before);
                break;
            }
            continue;
        }
        const std::vector<uint8_t> contents = in.Bytes(5000);
        const bool ignore_in{in.Bool()};
        std::vector<std::byte> packet(contents.size() + BIP324Cipher::EXPANSION);
        from.Encrypt(B(contents), B(aad), ignore_in, packet);
        const bool flip{op == 1};
        const size_t bit{in.IntegralInRange<size_t>(BIP324Cipher::LENGTH_LEN * 8, packet.size() * 8 - 1)};
        if (flip) packet[bit / 8] ^= std::byte(1 << (bit % 8));
        Assert(to.DecryptPacketLength(std::span{packet}.first(BIP324Cipher::LENGTH_LEN)) == contents.size());
        std::vector<std::byte> got(contents.size());
        bool ignore{!ignore_in};
        const bool ok{to.Decrypt(std::span{packet}.subspan(BIP324Cipher::LENGTH_LEN), B(aad), ignore, got)};
        if (flip) {
            Assert(!ok && ignore == !ignore_in);
            break;
        }
        Assert(ok && ignore == ignore_in);
        Assert(contents.empty() || std::memcmp(got.data(), contents.data(), contents.size()) == 0);
    }
    return 0;
}
