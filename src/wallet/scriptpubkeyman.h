// ScriptPubKeyMan is the base of every key manager: a wallet owns a set of
// them, each answering for one family of output scripts. The base gives each
// operation a default that refuses it in the operation's own terms (false,
// zero, null, empty, "Not supported", signing result SIGN_FAILED, PSBT
// error Unsupported), so a derived manager overrides only what it supports.
// WalletStorage is what a key manager may ask of the wallet that owns it.
//
// The base holds no lock; its two signals carry their own, so subscribing
// and emitting may happen on any thread. A key manager must not outlive its
// storage; destroying it disconnects its subscribers.
#ifndef VELTRIX_WALLET_SCRIPTPUBKEYMAN_H
#define VELTRIX_WALLET_SCRIPTPUBKEYMAN_H

#include <addresstype.h>
#include <common/messages.h>
#include <common/signmessage.h>
#include <logging.h>
#include <outputtype.h>
#include <script/script.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

class Coin;
class COutPoint;
class SigningProvider;
struct bilingual_str;
struct CMutableTransaction;
struct PartiallySignedTransaction;
struct PrecomputedTransactionData;
struct SignatureData;

namespace wallet {

class WalletDatabase;

// What a key manager requires of the wallet that owns it.
class WalletStorage
{
public:
    virtual ~WalletStorage() = default;
    virtual std::string GetDisplayName() const = 0;
    virtual WalletDatabase& GetDatabase() const = 0;
    virtual bool IsWalletFlagSet(uint64_t flag) const = 0;
    virtual void UnsetBlankWalletFlag(WalletBatch& batch) = 0;
    // Runs cb with the decrypted master key and returns its result.
    virtual bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const = 0;
    virtual bool HasMasterKeys() const = 0;
    virtual bool IsLocked() const = 0;
    // The manager now produces these scripts.
    virtual void TopUpCallback(const std::set<CScript>& spks, class ScriptPubKeyMan* spkm) = 0;
};

// A destination handed out again after it was found used on chain.
struct WalletDestination {
    CTxDestination dest;
    std::optional<bool> internal;
};

struct ScriptHasher {
    SaltedSipHasher hasher;
    size_t operator()(const CScript& script) const { return hasher(std::span{script.data(), script.size()}); }
};
using ScriptPubKeySet = std::unordered_set<CScript, ScriptHasher>;

class ScriptPubKeyMan
{
protected:
    WalletStorage& m_storage;

public:
    explicit ScriptPubKeyMan(WalletStorage& storage) : m_storage{storage} {}
    virtual ~ScriptPubKeyMan() = default;
    ScriptPubKeyMan(const ScriptPubKeyMan&) = delete;
    ScriptPubKeyMan& operator=(const ScriptPubKeyMan&) = delete;

    virtual util::Result<CTxDestination> GetNewDestination(OutputType type);
    virtual bool IsMine(const CScript& /*script*/) const { return false; }

    // Whether master_key decrypts this manager's keys.
    virtual bool CheckDecryptionKey(const CKeyingMaterial& /*master_key*/) { return false; }
    virtual bool Encrypt(const CKeyingMaterial& /*master_key*/, WalletBatch* /*batch*/) { return false; }

    virtual util::Result<CTxDestination> GetReservedDestination(OutputType type, bool internal, int64_t& index);
    virtual void KeepDestination(int64_t /*index*/, OutputType /*type*/) {}
    virtual void ReturnDestination(int64_t /*index*/, bool /*internal*/, const CTxDestination& /*addr*/) {}

    // Fills the look-ahead of derived scripts; size 0 means the default.
    virtual bool TopUp(unsigned int /*size*/ = 0) { return false; }
    // Marks script used and answers the destinations to hand out again.
    virtual std::vector<WalletDestination> MarkUnusedAddresses(const CScript& /*script*/) { return {}; }

    virtual bool IsHDEnabled() const { return false; }
    virtual bool CanGetAddresses(bool /*internal*/ = false) const { return false; }
    virtual bool HavePrivateKeys() const { return false; }
    virtual bool HaveCryptedKeys() const { return false; }
    // Called on every manager after the wallet's database was rewritten.
    virtual void RewriteDB() {}

    virtual unsigned int GetKeyPoolSize() const { return 0; }
    virtual int64_t GetTimeFirstKey() const { return 0; }
    virtual std::unique_ptr<CKeyMetadata> GetMetadata(const CTxDestination& /*dest*/) const { return nullptr; }
    virtual std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& /*script*/) const { return nullptr; }
    virtual bool CanProvide(const CScript& /*script*/, SignatureData& /*sigdata*/) { return false; }

    virtual bool SignTransaction(CMutableTransaction& /*tx*/, const std::map<COutPoint, Coin>& /*coins*/, int /*sighash*/,
                                 std::map<int, bilingual_str>& /*input_errors*/) const
    {
        return false;
    }
    virtual SigningResult SignMessage(const std::string& /*message*/, const PKHash& /*pkhash*/, std::string& /*str_sig*/) const
    {
        return SigningResult::SIGN_FAILED;
    }
    virtual std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& /*psbt*/,
                                                      const PrecomputedTransactionData& /*txdata*/,
                                                      std::optional<int> /*sighash_type*/ = std::nullopt,
                                                      bool /*sign*/ = true, bool /*bip32derivs*/ = false,
                                                      int* /*n_signed*/ = nullptr, bool /*finalize*/ = true) const
    {
        return common::PSBTError::Unsupported;
    }

    virtual uint256 GetID() const { return uint256{}; }
    virtual ScriptPubKeySet GetScriptPubKeys() const { return {}; }

    // Logs "[wallet name] message" at level info.
    template <typename... Params>
    void WalletLogPrintf(util::ConstevalFormatString<sizeof...(Params)> wallet_fmt, const Params&... params) const
    {
        LogInfo("[%s] %s", SanitizeString(m_storage.GetDisplayName()), tinyformat::format(wallet_fmt, params...));
    }

    // The ability to hand out new addresses may have changed.
    boost::signals2::signal<void()> NotifyAddressAvailabilityChanged;
    // The creation time of this manager's oldest key changed.
    boost::signals2::signal<void(const ScriptPubKeyMan* spkm, int64_t new_birth_time)> NotifyKeyBirthTimeChanged;
};

} // namespace wallet

#endif // VELTRIX_WALLET_SCRIPTPUBKEYMAN_H
