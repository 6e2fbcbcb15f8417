// The text forms users type and read, and BIP32 public derivation: base58check
// and bech32 of an address both ways, and one public child step. The ref_
// row of the derivation does the library work the step rests on (parse the
// parent, add the tweak times G, serialize the child) with bare libsecp256k1
// calls and a fixed tweak, so the ratio shows the cost of HMAC-SHA512, the
// fingerprint and our wrapping.
#include <base58.h>
#include <bech32.h>
#include <key.h>
#include <pubkey.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The payload is fixed, so the encode and decode rows work on the same address. After the first
// byte, each byte is i * 37 cut to eight bits: i = 7 gives 259, stored as 3.
std::vector<unsigned char> AddressPayload()
{
    std::vector<unsigned char> payload(21);
    payload[0] = 76;
    for (size_t i = 1; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 37);
    return payload;
}

// Bech32 works on 5-bit values. The leading 1 is already such a value, so it goes in before the
// conversion and is not regrouped with the program.
std::vector<uint8_t> WitnessData()
{
    std::vector<unsigned char> program(32);
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<unsigned char>(i * 53);
    std::vector<uint8_t> data{1};
    // The 256 bits of the program fill 51 groups and leave one bit over. Padding (true) puts that
    // bit in a 52nd group, so data ends up with 53 values.
    ConvertBits<8, 5, true>([&](int v) { data.push_back(static_cast<uint8_t>(v)); }, program.begin(), program.end());
    return data;
}

void BASE58CHECK_ENCODE_ADDRESS(benchmark::State& state)
{
    const auto payload = AddressPayload();
    for (auto _ : state) {
        std::string s = EncodeBase58Check(payload);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}

void BASE58CHECK_DECODE_ADDRESS(benchmark::State& state)
{
    const std::string text = EncodeBase58Check(AddressPayload());
    std::vector<unsigned char> out;
    for (auto _ : state) {
        // The limit of 21 is exactly the payload size that AddressPayload builds.
        const bool ok = DecodeBase58Check(text, out, 21);
        benchmark::DoNotOptimize(ok);
        // SkipWithError does not leave the loop, so the break is needed.
        if (!ok) {
            state.SkipWithError("decode failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BECH32_ENCODE_ADDRESS(benchmark::State& state)
{
    const auto data = WitnessData();
    for (auto _ : state) {
        std::string s = bech32::Encode(bech32::Encoding::BECH32M, "vtr", data);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}

void BECH32_DECODE_ADDRESS(benchmark::State& state)
{
    const std::string text = bech32::Encode(bech32::Encoding::BECH32M, "vtr", WitnessData());
    for (auto _ : state) {
        auto dec = bech32::Decode(text);
        benchmark::DoNotOptimize(dec);
        // A text that fails to decode, or one with the older Bech32 checksum, does not report
        // BECH32M, so one comparison covers both.
        if (dec.encoding != bech32::Encoding::BECH32M) {
            state.SkipWithError("decode failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The seed is fixed, so both derivation rows start from the same parent key.
CExtPubKey SampleXpub()
{
    // Making the master's public key needs the signing context. It is created only if absent and
    // released only if created here, so a context that another row set up stays in place.
    const bool own_context = secp256k1_context_sign == nullptr;
    if (own_context) InitSigningContext();
    CExtKey master;
    const std::vector<unsigned char> seed(32, 0x42);
    master.SetSeed(std::as_bytes(std::span{seed}));
    CExtPubKey xpub = master.Neuter();
    if (own_context) ReleaseSigningContext();
    return xpub;
}

void BIP32_PUBLIC_DERIVE(benchmark::State& state)
{
    const CExtPubKey parent = SampleXpub();
    CExtPubKey child;
    unsigned int n = 0;
    for (auto _ : state) {
        // The mask keeps the index below 2^31, because hardened children cannot be derived from a
        // public key. After 0x7fffffff the index starts again at 0.
        const bool ok = parent.Derive(child, n++ & 0x7fffffff);
        benchmark::DoNotOptimize(child);
        if (!ok) {
            state.SkipWithError("derivation failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void ref_BIP32_PUBLIC_DERIVE(benchmark::State& state)
{
    const CExtPubKey parent = SampleXpub();
    unsigned char tweak[32];
    for (int i = 0; i < 32; ++i) tweak[i] = static_cast<unsigned char>(i + 1);
    unsigned char out[33];
    for (auto _ : state) {
        // The tweak is added to point in place, so the parent is parsed anew on each pass.
        secp256k1_pubkey point;
        bool ok = secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, parent.pubkey.data(), 33);
        ok = ok && secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &point, tweak);
        size_t len = sizeof(out);
        secp256k1_ec_pubkey_serialize(secp256k1_context_static, out, &len, &point, SECP256K1_EC_COMPRESSED);
        benchmark::DoNotOptimize(out);
        if (!ok) {
            state.SkipWithError("tweak failed");
            break;
        }
        // The first byte alternates between 1 and 0, so successive passes use different tweaks,
        // both far below the curve order.
        tweak[0] ^= 1;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BASE58CHECK_ENCODE_ADDRESS);
BENCHMARK(BASE58CHECK_DECODE_ADDRESS);
BENCHMARK(BECH32_ENCODE_ADDRESS);
BENCHMARK(BECH32_DECODE_ADDRESS);
BENCHMARK(BIP32_PUBLIC_DERIVE);
BENCHMARK(ref_BIP32_PUBLIC_DERIVE);
