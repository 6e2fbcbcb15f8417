// A fake of what a key manager asks of its wallet, and the keys and
// descriptors the key-manager suites share.
#ifndef VELTRIX_TEST_WALLET_SPKM_FIXTURE_H
#define VELTRIX_TEST_WALLET_SPKM_FIXTURE_H

#include <hash.h>
#include <key.h>
#include <lib/hex.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wallettest {

using namespace wallet;

// Stands in for a wallet in key-manager tests: its flags, encryption state and record of callbacks
// are plain members that a test can set or read directly. A wallet starts unencrypted; Encrypt
// gives it a master key, Lock drops the key, and Encrypt with the same key brings it back. The
// free functions build the fixed keys, descriptors and encrypted secrets that go with it.
inline constexpr uint64_t FLAG_BLANK{1ULL << 33};
inline constexpr uint64_t FLAG_DESCRIPTORS{1ULL << 34};
// Bit 31, by which BIP32 marks a child index as hardened: 1 | H is 0x80000001.
inline constexpr uint32_t H{0x80000000};

// What the manager asks of a wallet, with the wallet's lock and an
// encryption state the tests switch.
class FakeStorage : public WalletStorage
{
public:
    explicit FakeStorage(WalletDatabase& db) : m_db{db} {}

    std::string GetDisplayName() const override { return "keyman"; }
    WalletDatabase& GetDatabase() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t flag) const override { return (m_flags & flag) != 0; }
    void UnsetBlankWalletFlag(WalletBatch& batch) override
    {
        // The whole remaining flag word is stored, not just the change: from the starting value,
        // with both bits set, 1 << 34 is left.
        m_flags &= ~FLAG_BLANK;
        batch.WriteWalletFlags(m_flags);
    }
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override
    {
        LOCK(m_wallet_mutex);
        // The callback runs under the wallet lock, and after Lock() it is handed an empty key.
        return cb(m_master_key_material);
    }
    bool HasMasterKeys() const override { return m_has_master_keys; }
    bool IsLocked() const override
    {
        // Without this check an unencrypted wallet, whose key is empty too, would count as locked.
        if (!m_has_master_keys) return false;
        LOCK(m_wallet_mutex);
        return m_master_key_material.empty();
    }
    void TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan*) override
    {
        LOCK(m_wallet_mutex);
        m_callbacks.push_back(spks);
    }
    // Interrupted from the look numbered m_interrupt_from (1 the first) on.
    bool IsInterrupted() const override { return ++m_looks >= m_interrupt_from; }

    void Encrypt(const CKeyingMaterial& master_key)
    {
        LOCK(m_wallet_mutex);
        m_has_master_keys = true;
        m_master_key_material = master_key;
    }
    void Lock()
    {
        LOCK(m_wallet_mutex);
        // m_has_master_keys stays true; that together with an empty key is what IsLocked reports
        // as locked.
        m_master_key_material.clear();
    }

    // Recursive, so a WithEncryptionKey callback can call IsLocked on the same thread.
    mutable RecursiveMutex m_wallet_mutex;
    std::atomic<uint64_t> m_flags{FLAG_DESCRIPTORS | FLAG_BLANK};
    std::atomic<bool> m_has_master_keys{false};
    CKeyingMaterial m_master_key_material;
    std::vector<std::set<CScript>> m_callbacks;
    std::atomic<int> m_interrupt_from{std::numeric_limits<int>::max()};
    mutable std::atomic<int> m_looks{0};

private:
    WalletDatabase& m_db;
};

inline CExtKey Bip32Vector1Master()
{
    const auto seed{testlib::FromHex("000102030405060708090a0b0c0d0e0f")};
    CExtKey master;
    master.SetSeed(std::as_bytes(std::span{seed}));
    return master;
}

inline CExtKey DerivePath(CExtKey key, const std::vector<uint32_t>& path)
{
    for (const uint32_t step : path) {
        CExtKey child;
        EXPECT_TRUE(key.Derive(child, step));
        key = child;
    }
    return key;
}

inline std::shared_ptr<Descriptor> Parse(const std::string& text)
{
    FlatSigningProvider keys;
    std::string error;
    auto parsed{ParseDescriptor(text, keys, error)};
    EXPECT_EQ(parsed.size(), 1U) << error;
    // at() throws when nothing parsed, so a bad text ends the test here.
    return std::move(parsed.at(0));
}

// key's secret encrypted under master_key, as a wallet stores it.
inline std::vector<unsigned char> Crypted(const CKeyingMaterial& master_key, const CKey& key)
{
    const CPubKey pubkey{key.GetPubKey()};
    std::vector<unsigned char> out;
    // The public key's hash serves as the IV, so decrypting needs the same public key.
    EXPECT_TRUE(EncryptSecret(master_key, CKeyingMaterial{key.begin(), key.end()},
                              Hash(std::span{pubkey.data(), pubkey.size()}), out));
    return out;
}

inline CKeyingMaterial RandomMasterKey()
{
    // Sized first, because GetRandBytes fills just the span it is given.
    CKeyingMaterial key(WALLET_CRYPTO_KEY_SIZE);
    GetRandBytes(key);
    return key;
}

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_SPKM_FIXTURE_H
