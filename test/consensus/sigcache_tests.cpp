#include <script/sigcache.h>

#include <lib/logcapture.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <random.h>
#include <script/interpreter.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(size_t n, unsigned char first)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// A 33-byte compressed-form key (the bytes need not be a curve point: the
// cache only hashes them).
CPubKey Key33(unsigned char x0)
{
    std::vector<unsigned char> b = Bytes(33, x0);
    b[0] = 0x02;
    return CPubKey{b};
}

uint256 Filled(unsigned char fill)
{
    uint256 h;
    std::fill(h.begin(), h.end(), fill);
    return h;
}

// A one-input transaction to bind checkers to.
CTransaction SpendingTx()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid::FromUint256(Filled(7)), 0));
    mtx.vout.emplace_back(1000, CScript() << OP_1);
    return CTransaction{mtx};
}

} // namespace

TEST(SignatureCache, SizeAndLogLine)
{
    struct Case { size_t bytes; const char* line; };
    const Case kCases[] = {
        {size_t{32} << 20, "Using 32 MiB out of 32 MiB requested for signature cache, able to store 1048576 elements"},
        {63, "Using 0 MiB out of 0 MiB requested for signature cache, able to store 2 elements"},
    };
    for (const auto& c : kCases) {
        testlib::LogCapture capture;
        SignatureCache cache{c.bytes};
        EXPECT_NE(capture.Take().find(c.line), std::string::npos) << c.bytes;
    }
}

TEST(SignatureCache, EntriesAreSaltedPerKindAndPerCache)
{
    SignatureCache a{1 << 16}, b{1 << 16};
    const uint256 h = Filled(0x11);
    const CPubKey pk = Key33(0x20);
    const std::vector<unsigned char> sig = Bytes(63, 0x40);

    uint256 e1, e2;
    a.ComputeEntryECDSA(e1, h, sig, pk);
    a.ComputeEntryECDSA(e2, h, sig, pk);
    EXPECT_EQ(e1, e2);
    b.ComputeEntryECDSA(e2, h, sig, pk);
    EXPECT_NE(e1, e2) << "each cache draws its own nonce";

    // The same 96 bytes after the salt block: 02|x (33) + 63-byte signature
    // against 02|x[0..30] (32) + x[31]|signature (64). Only the salts differ.
    const XOnlyPubKey xonly{std::span<const unsigned char>{pk.data(), 32}};
    std::vector<unsigned char> sig64(64);
    sig64[0] = pk.data()[32];
    std::copy(sig.begin(), sig.end(), sig64.begin() + 1);
    uint256 es;
    a.ComputeEntrySchnorr(es, h, sig64, xonly);
    EXPECT_NE(e1, es);

    // Every input takes part in the entry.
    uint256 other;
    a.ComputeEntryECDSA(other, Filled(0x12), sig, pk);
    EXPECT_NE(e1, other);
    a.ComputeEntryECDSA(other, h, sig, Key33(0x21));
    EXPECT_NE(e1, other);
    a.ComputeEntryECDSA(other, h, Bytes(63, 0x41), pk);
    EXPECT_NE(e1, other);
}

TEST(SignatureCache, GetSetAndErase)
{
    SignatureCache cache{1 << 16};
    const uint256 e = Filled(0x33);
    EXPECT_FALSE(cache.Get(e, false));
    cache.Set(e);
    EXPECT_TRUE(cache.Get(e, false));
    // An erasing hit still answers later lookups until the slot is reused.
    EXPECT_TRUE(cache.Get(e, true));
    EXPECT_TRUE(cache.Get(e, false));
    EXPECT_FALSE(cache.Get(Filled(0x34), false));
}

TEST(SignatureCache, CachingCheckerConsultsTheCacheFirst)
{
    // These signatures are not valid for anything: a true answer can only
    // come from the cache.
    const CTransaction tx = SpendingTx();
    const PrecomputedTransactionData txdata{tx};
    const uint256 sighash = Filled(0x55);
    const CPubKey pk = Key33(0x60);
    const std::vector<unsigned char> sig = Bytes(70, 0x30);
    const XOnlyPubKey xonly{std::span<const unsigned char>{pk.data() + 1, 32}};
    const std::vector<unsigned char> sig64 = Bytes(64, 0x70);

    SignatureCache cache{1 << 16};
    const CachingTransactionSignatureChecker storing{&tx, 0, 1000, /*storeIn=*/true, cache, txdata};
    const CachingTransactionSignatureChecker consuming{&tx, 0, 1000, /*storeIn=*/false, cache, txdata};

    // Failures are never cached, whatever the store flag.
    EXPECT_FALSE(storing.VerifyECDSASignature(sig, pk, sighash));
    EXPECT_FALSE(storing.VerifySchnorrSignature(sig64, xonly, sighash));
    uint256 entry_ecdsa, entry_schnorr;
    cache.ComputeEntryECDSA(entry_ecdsa, sighash, sig, pk);
    cache.ComputeEntrySchnorr(entry_schnorr, sighash, sig64, xonly);
    EXPECT_FALSE(cache.Get(entry_ecdsa, false));
    EXPECT_FALSE(cache.Get(entry_schnorr, false));

    cache.Set(entry_ecdsa);
    EXPECT_TRUE(storing.VerifyECDSASignature(sig, pk, sighash));
    // A consuming hit marks the entry erasable; it still answers until reused.
    EXPECT_TRUE(consuming.VerifyECDSASignature(sig, pk, sighash));
    EXPECT_TRUE(consuming.VerifyECDSASignature(sig, pk, sighash));
    // The ECDSA entry does not answer for a Schnorr check, nor for another
    // sighash.
    EXPECT_FALSE(storing.VerifySchnorrSignature(sig64, xonly, sighash));
    EXPECT_FALSE(storing.VerifyECDSASignature(sig, pk, Filled(0x56)));

    cache.Set(entry_schnorr);
    EXPECT_TRUE(consuming.VerifySchnorrSignature(sig64, xonly, sighash));

    // Another cache (another salt) knows nothing of them.
    SignatureCache fresh{1 << 16};
    const CachingTransactionSignatureChecker other{&tx, 0, 1000, true, fresh, txdata};
    EXPECT_FALSE(other.VerifyECDSASignature(sig, pk, sighash));
}

TEST(SignatureCache, ConcurrentReadersAndWriter)
{
    // Readers look up (some erasing) while a writer inserts: under the
    // reader/writer lock nothing races and no entry that was never marked
    // disappears. Meaningful under ThreadSanitizer.
    SignatureCache cache{size_t{1} << 21}; // 65536 slots: no evictions at this load
    FastRandomContext rng{true};
    std::vector<uint256> stable(500), marked(500), added(500), absent(100);
    for (auto* set : {&stable, &marked, &added, &absent}) {
        for (auto& e : *set) e = rng.Rand256();
    }
    for (const auto& e : stable) cache.Set(e);
    for (const auto& e : marked) cache.Set(e);

    std::atomic<size_t> stable_misses{0}, absent_hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                for (const auto& e : stable) stable_misses += !cache.Get(e, false);
                for (const auto& e : marked) cache.Get(e, true);
                for (const auto& e : absent) absent_hits += cache.Get(e, false);
            }
        });
    }
    threads.emplace_back([&] {
        for (const auto& e : added) cache.Set(e);
    });
    for (auto& th : threads) th.join();

    EXPECT_EQ(stable_misses.load(), 0u);
    EXPECT_EQ(absent_hits.load(), 0u);
    for (const auto& e : added) EXPECT_TRUE(cache.Get(e, false));
}
