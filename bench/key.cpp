// Signature verification, the work of every script check: ECDSA through
// CPubKey::Verify (lax DER reading, low-S normalization) and BIP340 through
// XOnlyPubKey::VerifySchnorr. The ref_ rows verify the same signatures with
// bare libsecp256k1 calls, so the ratio shows what our wrappers cost.
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <uint256.h>

#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <string_view>
#include <vector>

namespace {

// One message hash with a public key and an ECDSA and a BIP340 signature over it. The four rows
// read the same sample, so a row and its ref_ row do their work on identical bytes.
struct Fixture {
    uint256 hash;
    CPubKey pubkey;
    std::vector<unsigned char> der;
    XOnlyPubKey xonly;
    std::array<unsigned char, 64> schnorr;

    Fixture()
    {
        // The signing context is a process-wide global. It is made here only if none exists, and
        // only then released below, so a context that other code set up stays in place.
        const bool own_context = secp256k1_context_sign == nullptr;
        if (own_context) InitSigningContext();
        hash = Hash(std::string_view{"signature benchmark"});
        const CKey key = GenerateRandomKey();
        pubkey = key.GetPubKey();
        key.Sign(hash, der);
        xonly = XOnlyPubKey{pubkey};
        // The null third argument asks for no taproot tweak, so the signature verifies against the
        // plain x-only form of the public key.
        key.SignSchnorr(hash, schnorr, nullptr, uint256{});
        if (own_context) ReleaseSigningContext();
    }
};

// The sample is built on the first call. Each row calls this before its loop, which keeps key
// generation and signing out of the measured time.
const Fixture& Sample()
{
    static const Fixture fixture;
    return fixture;
}

void ECDSA_VERIFY(benchmark::State& state)
{
    const Fixture& f = Sample();
    for (auto _ : state) {
        bool ok = f.pubkey.Verify(f.hash, f.der);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("signature did not verify");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void ref_ECDSA_VERIFY(benchmark::State& state)
{
    const Fixture& f = Sample();
    for (auto _ : state) {
        secp256k1_pubkey pk;
        secp256k1_ecdsa_signature sig;
        // Both parses stay inside the loop, so every iteration starts from serialized bytes, as
        // the wrapper row does.
        bool ok = secp256k1_ec_pubkey_parse(secp256k1_context_static, &pk, f.pubkey.data(), f.pubkey.size()) &&
                  secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, f.der.data(), f.der.size());
        // secp256k1_ecdsa_verify accepts only the lower-S form, so a signature has to be
        // normalized before it. Input and output may be the same object.
        secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
        ok = ok && secp256k1_ecdsa_verify(secp256k1_context_static, &sig, f.hash.begin(), &pk);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("signature did not verify");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void SCHNORR_VERIFY(benchmark::State& state)
{
    const Fixture& f = Sample();
    for (auto _ : state) {
        bool ok = f.xonly.VerifySchnorr(f.hash, f.schnorr);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("signature did not verify");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void ref_SCHNORR_VERIFY(benchmark::State& state)
{
    const Fixture& f = Sample();
    for (auto _ : state) {
        secp256k1_xonly_pubkey pk;
        // The 32 is the message length, which the library takes as an argument because BIP340
        // messages may have other sizes.
        bool ok = secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pk, f.xonly.data()) &&
                  secp256k1_schnorrsig_verify(secp256k1_context_static, f.schnorr.data(), f.hash.begin(), 32, &pk);
        benchmark::DoNotOptimize(ok);
        if (!ok) {
            state.SkipWithError("signature did not verify");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(ECDSA_VERIFY);
BENCHMARK(ref_ECDSA_VERIFY);
BENCHMARK(SCHNORR_VERIFY);
BENCHMARK(ref_SCHNORR_VERIFY);
