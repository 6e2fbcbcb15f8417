// Expanding ranged descriptors at 1000 positions, with full derivation and
// from the cache (the parent key; for a hardened wildcard every derived key). The ref_ row is the bare libsecp256k1
// public-key tweak that each uncached position pays for once per path step.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <uint256.h>

#include "bench_skip.h"

#include <benchmark/benchmark.h>

#include <secp256k1.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Shared by the priming loop, the timed loops and the item counts, so the reported rate is per
// position and a cached row never asks for a position the cache was not primed for.
constexpr int POSITIONS = 1000;
// BIP32 test vector 1, m/0h/1/2h.
const std::string XPUB = "xpub6D4BDPcP2GT577Vvch3R8wDkScZWzQzMMUm3PWbmWvVJrZwQY4VUNgqFJPMM3No2dFDFGTsxxpG5uJh7n7epu4trkrX7x7DogT5Uv6fcLW5";

// Parses the text once, primes a cache over every position, then times either full derivation or
// expansion from that cache. The text must give exactly one descriptor.
void Expand(benchmark::State& state, const std::string& text, bool cached)
{
    // Set before parsing, because an extended key is decoded against the prefix of the selected
    // chain.
    SelectParams(ChainType::MAIN);
    // Private derivation needs the signing context.
    const bool own_context = secp256k1_context_sign == nullptr;
    // Only a context created here is released here, on the failure path as well as at the end, so
    // one that already existed stays in place.
    if (own_context) InitSigningContext();
    FlatSigningProvider keys;
    std::string error;
    // Private keys found in the text land in keys, and the hardened rows need them for every
    // uncached Expand.
    auto descs = ParseDescriptor(text, keys, error);
    // A multipath text would parse to several descriptors; that counts as a failure here, like an
    // empty result.
    std::unique_ptr<Descriptor> desc = descs.size() == 1 ? std::move(descs[0]) : nullptr;
    if (!desc) {
        if (own_context) ReleaseSigningContext();
        benchutil::SkipRow(state, "parse failed");
        return;
    }
    // A hardened wildcard caches every derived key; the others one parent.
    DescriptorCache cache;
    for (int pos = 0; pos < POSITIONS; ++pos) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        desc->Expand(pos, keys, scripts, out, &cache);
    }
    for (auto _ : state) {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            // Fresh outputs for each position keep results from piling up across iterations; their
            // allocation is part of the timing in both modes.
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            const bool ok = cached ? desc->ExpandFromCache(pos, cache, scripts, out)
                                   : desc->Expand(pos, keys, scripts, out);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(scripts);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * POSITIONS);
    if (own_context) ReleaseSigningContext();
}

void DESCRIPTOR_EXPAND_WPKH(benchmark::State& state) { Expand(state, "wpkh(" + XPUB + "/0/*)", false); }
void DESCRIPTOR_EXPAND_WPKH_CACHED(benchmark::State& state) { Expand(state, "wpkh(" + XPUB + "/0/*)", true); }
void DESCRIPTOR_EXPAND_TR(benchmark::State& state) { Expand(state, "tr(" + XPUB + "/0/*)", false); }
void DESCRIPTOR_EXPAND_TR_CACHED(benchmark::State& state) { Expand(state, "tr(" + XPUB + "/0/*)", true); }

// BIP32 test vector 1, m.
const std::string XPRV = "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
// A hardened last step cannot be derived from a public key, so these two rows use the private one.
void DESCRIPTOR_EXPAND_WPKH_HARDENED(benchmark::State& state) { Expand(state, "wpkh(" + XPRV + "/0/*h)", false); }
void DESCRIPTOR_EXPAND_WPKH_HARDENED_CACHED(benchmark::State& state) { Expand(state, "wpkh(" + XPRV + "/0/*h)", true); }

void ref_SECP256K1_PUBKEY_TWEAK(benchmark::State& state)
{
    // The key is a main-chain xpub; other rows select other chains.
    SelectParams(ChainType::MAIN);
    secp256k1_pubkey base;
    const CExtPubKey xpub = DecodeExtPubKey(XPUB);
    if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &base, xpub.pubkey.data(), xpub.pubkey.size())) {
        benchutil::SkipRow(state, "bad key");
        return;
    }
    for (auto _ : state) {
        for (int pos = 0; pos < POSITIONS; ++pos) {
            // The tweak changes the key in place, so each position starts again from a copy of the
            // parsed base.
            secp256k1_pubkey pk = base;
            // The scalar is big-endian: a leading byte of 1 keeps it nonzero at position 0 and
            // still below the group order.
            unsigned char tweak[32] = {1};
            // The position fills the last two bytes: 999 is 0x03E7, giving 3 in tweak[30] and 231
            // in tweak[31].
            tweak[31] = static_cast<unsigned char>(pos);
            tweak[30] = static_cast<unsigned char>(pos >> 8);
            const int ok = secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &pk, tweak);
            unsigned char ser[33];
            // Holds the buffer capacity going in and the written length coming out, so it is reset
            // for every call.
            size_t len = sizeof(ser);
            secp256k1_ec_pubkey_serialize(secp256k1_context_static, ser, &len, &pk, SECP256K1_EC_COMPRESSED);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(ser);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * POSITIONS);
}

} // namespace

BENCHMARK(DESCRIPTOR_EXPAND_WPKH)->Unit(benchmark::kMillisecond);
BENCHMARK(DESCRIPTOR_EXPAND_WPKH_CACHED)->Unit(benchmark::kMillisecond);
BENCHMARK(DESCRIPTOR_EXPAND_TR)->Unit(benchmark::kMillisecond);
BENCHMARK(DESCRIPTOR_EXPAND_TR_CACHED)->Unit(benchmark::kMillisecond);
BENCHMARK(DESCRIPTOR_EXPAND_WPKH_HARDENED)->Unit(benchmark::kMillisecond);
BENCHMARK(DESCRIPTOR_EXPAND_WPKH_HARDENED_CACHED)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_SECP256K1_PUBKEY_TWEAK)->Unit(benchmark::kMillisecond);
