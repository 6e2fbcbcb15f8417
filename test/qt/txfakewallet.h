// A wallet interface that serves transactions the test sets, for unit cases,
// benchmarks and fuzzing that need records no real wallet gives (out-of-range
// sums, a failing status call, 100000 records at once). Everything else
// answers with empty values. The two handlers the transaction table uses are
// kept so the test can raise the notifications itself.
#ifndef VELTRIX_TEST_QT_TXFAKEWALLET_H
#define VELTRIX_TEST_QT_TXFAKEWALLET_H

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace guitest {

// Test code fills the public containers, the code under test reads them back through the
// interface, and the Raise methods play the part of a wallet sending notifications. Lookups and
// listings answer from txs, statuses and labels, which have no lock, so they must not be changed
// while another thread reads them. Subscribing stores a callback in a shared block under its
// mutex, and the returned handler takes it out again. Raising calls the stored callbacks on the
// caller's own thread. The remaining overrides hold no state and ignore the containers.
class TxFakeWallet : public interfaces::Wallet
{
public:
    std::set<interfaces::WalletTx> txs;
    // Kept apart from txs: a transaction with no entry here is still listed, but its status call
    // fails.
    std::map<Txid, interfaces::WalletTxStatus> statuses;
    // Encoded address to label. Keys must be spelled exactly as EncodeDestination writes them, or
    // getAddress will not find them.
    std::map<std::string, std::string> labels;
    // Atomic, so a test can make status calls fail or recover while another thread is polling.
    std::atomic<bool> status_answers{true};
    std::atomic<int> status_calls{0};
    bool throw_on_list{false};
    // Runs inside getWalletTxs, as a notification racing the load would.
    std::function<void()> during_list;
    // Shared with the handlers, which may outlive the wallet (a wallet
    // model's children go after its members).
    struct Subscribers {
        // Guards both maps and next_id. It is not recursive, so code that already holds it must
        // not lock it again.
        std::mutex mutex;
        std::map<int, TransactionChangedFn> on_tx;
        std::map<int, ShowProgressFn> on_progress;
        // One counter serves both maps: if a progress callback takes 0, a transaction callback
        // added next takes 1. Ids are not reused after removal.
        int next_id{0};
    };
    const std::shared_ptr<Subscribers> subs{std::make_shared<Subscribers>()};

    std::string getWalletName() override { return "fake"; }
    CTransactionRef getTx(const Txid& txid) override
    {
        // A linear scan that compares hashes, so a lookup among 100000 records may visit them all.
        for (const auto& wtx : txs) {
            if (wtx.tx->GetHash() == txid) return wtx.tx;
        }
        // A null reference when the txid is unknown; callers have to test for it.
        return {};
    }
    interfaces::WalletTx getWalletTx(const Txid& txid) override
    {
        for (const auto& wtx : txs) {
            if (wtx.tx->GetHash() == txid) return wtx;
        }
        // A default record, whose tx is null, marks an unknown txid.
        return {};
    }
    std::set<interfaces::WalletTx> getWalletTxs() override
    {
        // Comes before the hook, so during_list does not run on a load that throws.
        if (throw_on_list) throw std::runtime_error("GetValueOut: value out of range");
        // Runs before the copy is made, so records the hook adds to txs are in the returned set.
        // No mutex is held here, so the hook may call RaiseTx.
        if (during_list) during_list();
        return txs;
    }
    bool tryGetTxStatus(const Txid& txid, interfaces::WalletTxStatus& tx_status, int&, int64_t&) override
    {
        // Counted before either early return, so failed calls are included in the total.
        ++status_calls;
        if (!status_answers) return false;
        const auto it{statuses.find(txid)};
        // On failure tx_status keeps whatever the caller had in it. The two unnamed outputs are
        // not written even on success.
        if (it == statuses.end()) return false;
        tx_status = it->second;
        return true;
    }
    std::vector<interfaces::WalletAddress> getAddresses() override
    {
        std::vector<interfaces::WalletAddress> out;
        for (const auto& [address, label] : labels) {
            out.push_back({DecodeDestination(address), false, wallet::AddressPurpose::SEND, label});
        }
        return out;
    }
    bool getAddress(const CTxDestination& dest, std::string* name, wallet::AddressPurpose* purpose) override
    {
        const auto it{labels.find(EncodeDestination(dest))};
        if (it == labels.end()) return false;
        // Either output pointer may be null when the caller does not want that value.
        if (name) *name = it->second;
        if (purpose) *purpose = wallet::AddressPurpose::SEND;
        return true;
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        std::lock_guard lock{subs->mutex};
        const int id{subs->next_id++};
        subs->on_progress[id] = std::move(fn);
        // The lambda holds its own shared pointer, not this, so the mutex and map still exist if
        // cleanup runs after the wallet is destroyed.
        return interfaces::MakeCleanupHandler([s = subs, id] {
            std::lock_guard lock{s->mutex};
            s->on_progress.erase(id);
        });
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(TransactionChangedFn fn) override
    {
        std::lock_guard lock{subs->mutex};
        const int id{subs->next_id++};
        subs->on_tx[id] = std::move(fn);
        // Must erase from on_tx, the map this id was stored in; the same id is absent from
        // on_progress.
        return interfaces::MakeCleanupHandler([s = subs, id] {
            std::lock_guard lock{s->mutex};
            s->on_tx.erase(id);
        });
    }
    void RaiseTx(const Txid& txid, int status)
    {
        std::lock_guard lock{subs->mutex};
        // Callbacks run in subscription order with the mutex held. They must not subscribe, drop a
        // handler or call Subscriptions on this thread, as each of those locks the same mutex. The
        // txid is not looked up in txs, so an unknown one can be raised too.
        for (auto& [id, fn] : subs->on_tx) fn(txid, status);
    }
    void RaiseProgress(int progress)
    {
        std::lock_guard lock{subs->mutex};
        // The mutex is held here as well, so the same limits apply to progress callbacks.
        for (auto& [id, fn] : subs->on_progress) fn("", progress);
    }
    size_t Subscriptions()
    {
        std::lock_guard lock{subs->mutex};
        // Counts live callbacks of both kinds, so a test can check that destroying a model brings
        // it back to zero.
        return subs->on_tx.size() + subs->on_progress.size();
    }

    // From here on, {} gives false, zero, null or an empty container, and reference arguments are
    // left as the caller passed them.
    bool encryptWallet(const SecureString&) override { return {}; }
    bool isCrypted() override { return {}; }
    bool lock() override { return {}; }
    bool unlock(const SecureString&) override { return {}; }
    bool isLocked() override { return {}; }
    bool changeWalletPassphrase(const SecureString&, const SecureString&) override { return {}; }
    void abortRescan() override {}
    bool backupWallet(const std::string&) override { return {}; }
    // An error with an empty message, so callers take their failure path.
    util::Result<CTxDestination> getNewDestination(OutputType, const std::string&) override { return util::Error{}; }
    bool getPubKey(const CScript&, const CKeyID&, CPubKey&) override { return {}; }
    SigningResult signMessage(const std::string&, const PKHash&, std::string&) override { return {}; }
    bool isSpendable(const CTxDestination&) override { return {}; }
    bool setAddressBook(const CTxDestination&, const std::string&, const std::optional<wallet::AddressPurpose>&) override { return {}; }
    bool delAddressBook(const CTxDestination&) override { return {}; }
    std::vector<std::string> getAddressReceiveRequests() override { return {}; }
    bool setAddressReceiveRequest(const CTxDestination&, const std::string&, const std::string&) override { return {}; }
    // For a void result {} means success, unlike the util::Error returned by getNewDestination.
    util::Result<void> displayAddress(const CTxDestination&) override { return {}; }
    bool lockCoin(const COutPoint&, bool) override { return {}; }
    bool unlockCoin(const COutPoint&) override { return {}; }
    bool isLockedCoin(const COutPoint&) override { return {}; }
    void listLockedCoins(std::vector<COutPoint>&) override {}
    util::Result<wallet::CreatedTransactionResult> createTransaction(const std::vector<wallet::CRecipient>&, const wallet::CCoinControl&, bool, std::optional<unsigned int>) override { return util::Error{}; }
    void commitTransaction(CTransactionRef, std::map<std::string, std::string>, std::vector<std::pair<std::string, std::string>>) override {}
    bool transactionCanBeAbandoned(const Txid&) override { return {}; }
    bool abandonTransaction(const Txid&) override { return {}; }
    bool transactionCanBeBumped(const Txid&) override { return {}; }
    bool createBumpTransaction(const Txid&, const wallet::CCoinControl&, std::vector<bilingual_str>&, CAmount&, CAmount&, CMutableTransaction&) override { return {}; }
    bool signBumpTransaction(CMutableTransaction&) override { return {}; }
    bool commitBumpTransaction(const Txid&, CMutableTransaction&&, std::vector<bilingual_str>&, Txid&) override { return {}; }
    // Returns a default record with a null tx even for a txid that is in txs; getWalletTx is the
    // one that searches.
    interfaces::WalletTx getWalletTxDetails(const Txid&, interfaces::WalletTxStatus&, std::vector<std::pair<std::string, std::string>>&, bool&, int&) override { return {}; }
    std::optional<common::PSBTError> fillPSBT(std::optional<int>, bool, bool, int*, PartiallySignedTransaction&, bool&) override { return {}; }
    interfaces::WalletBalances getBalances() override { return {}; }
    bool tryGetBalances(interfaces::WalletBalances&, uint256&) override { return {}; }
    CAmount getBalance() override { return {}; }
    CAmount getAvailableBalance(const wallet::CCoinControl&) override { return {}; }
    bool txinIsMine(const CTxIn&) override { return {}; }
    bool txoutIsMine(const CTxOut&) override { return {}; }
    CAmount getDebit(const CTxIn&) override { return {}; }
    CAmount getCredit(const CTxOut&) override { return {}; }
    CoinsList listCoins() override { return {}; }
    std::vector<interfaces::WalletTxOut> getCoins(const std::vector<COutPoint>&) override { return {}; }
    CAmount getRequiredFee(unsigned int) override { return {}; }
    CAmount getMinimumFee(unsigned int, const wallet::CCoinControl&, int*, FeeReason*) override { return {}; }
    unsigned int getConfirmTarget() override { return {}; }
    bool hdEnabled() override { return {}; }
    bool canGetAddresses() override { return {}; }
    bool privateKeysDisabled() override { return {}; }
    bool taprootEnabled() override { return {}; }
    bool hasExternalSigner() override { return {}; }
    OutputType getDefaultAddressType() override { return OutputType::BECH32; }
    CAmount getDefaultMaxTxFee() override { return {}; }
    void remove() override {}
    // The callback is dropped, but the handler is not null, so callers can keep and release it as
    // usual. These four do not count in Subscriptions.
    std::unique_ptr<interfaces::Handler> handleUnload(UnloadFn) override { return interfaces::MakeCleanupHandler([] {}); }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(StatusChangedFn) override { return interfaces::MakeCleanupHandler([] {}); }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(AddressBookChangedFn) override { return interfaces::MakeCleanupHandler([] {}); }
    std::unique_ptr<interfaces::Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn) override { return interfaces::MakeCleanupHandler([] {}); }
    wallet::CWallet* wallet() override { return {}; }
};

} // namespace guitest

#endif // VELTRIX_TEST_QT_TXFAKEWALLET_H
