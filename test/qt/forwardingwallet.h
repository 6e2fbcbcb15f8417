// A real wallet behind an interface that forwards every call, for the few
// cases a real wallet cannot produce: a test derives from it and overrides
// the calls it changes.
#ifndef VELTRIX_TEST_QT_FORWARDINGWALLET_H
#define VELTRIX_TEST_QT_FORWARDINGWALLET_H

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <psbt.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>

#include <memory>

namespace guitest {

// The interface's own types, unqualified as the interface declares them.
using namespace interfaces;

// Hands each call of the wallet interface to the wallet held in m_real, with the same arguments,
// and gives back its answer unchanged, so a derived class has to write only the calls it wants to
// alter or watch. The real wallet knows nothing of the object around it: what it calls on itself
// does not come back through an override, and neither does a call made on the pointer from
// wallet(). The two classes below put a counter in front of a call and then pass it on, which
// leaves the behaviour that the GUI sees as it was.
class ForwardingWallet : public interfaces::Wallet
{
public:
    // Takes sole ownership of the wallet, which is destroyed together with this object. The
    // pointer must not be null: each forwarded call follows it without a check. The derived
    // classes inherit this constructor, so they are built from a real wallet in the same way.
    explicit ForwardingWallet(std::unique_ptr<interfaces::Wallet> real) : m_real{std::move(real)} {}

    // The balances and the block hash come back through the references, filled in by the real
    // wallet. A test that fakes balances has to override this call, getBalances, getBalance and
    // getAvailableBalance as needed, because each one goes to the real wallet on its own.
    bool tryGetBalances(WalletBalances& balances, uint256& block_hash) override { return m_real->tryGetBalances(balances, block_hash); }
    bool setAddressBook(const CTxDestination& dest, const std::string& name, const std::optional<wallet::AddressPurpose>& purpose) override { return m_real->setAddressBook(dest, name, purpose); }
    bool delAddressBook(const CTxDestination& dest) override { return m_real->delAddressBook(dest); }
    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override { return m_real->getNewDestination(type, label); }
    std::vector<WalletAddress> getAddresses() override { return m_real->getAddresses(); }
    // The callback is a by-value parameter that is not used again here, so it is moved on rather
    // than copied. The returned handler is the real wallet's own, with nothing of this object in
    // it.
    std::unique_ptr<Handler> handleUnload(UnloadFn fn) override { return m_real->handleUnload(std::move(fn)); }
    bool encryptWallet(const SecureString& wallet_passphrase) override { return m_real->encryptWallet(wallet_passphrase); }
    bool isCrypted() override { return m_real->isCrypted(); }
    bool lock() override { return m_real->lock(); }
    bool unlock(const SecureString& wallet_passphrase) override { return m_real->unlock(wallet_passphrase); }
    bool isLocked() override { return m_real->isLocked(); }
    bool changeWalletPassphrase(const SecureString& old_wallet_passphrase, const SecureString& new_wallet_passphrase) override { return m_real->changeWalletPassphrase(old_wallet_passphrase, new_wallet_passphrase); }
    void abortRescan() override { return m_real->abortRescan(); }
    bool backupWallet(const std::string& filename) override { return m_real->backupWallet(filename); }
    std::string getWalletName() override { return m_real->getWalletName(); }
    bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) override { return m_real->getPubKey(script, address, pub_key); }
    SigningResult signMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) override { return m_real->signMessage(message, pkhash, str_sig); }
    bool isSpendable(const CTxDestination& dest) override { return m_real->isSpendable(dest); }
    bool getAddress(const CTxDestination& dest, std::string* name, wallet::AddressPurpose* purpose) override { return m_real->getAddress(dest, name, purpose); }
    std::vector<std::string> getAddressReceiveRequests() override { return m_real->getAddressReceiveRequests(); }
    bool setAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override { return m_real->setAddressReceiveRequest(dest, id, value); }
    util::Result<void> displayAddress(const CTxDestination& dest) override { return m_real->displayAddress(dest); }
    bool lockCoin(const COutPoint& output, bool write_to_db) override { return m_real->lockCoin(output, write_to_db); }
    bool unlockCoin(const COutPoint& output) override { return m_real->unlockCoin(output); }
    bool isLockedCoin(const COutPoint& output) override { return m_real->isLockedCoin(output); }
    void listLockedCoins(std::vector<COutPoint>& outputs) override { return m_real->listLockedCoins(outputs); }
    util::Result<wallet::CreatedTransactionResult> createTransaction( const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl& coin_control, bool sign, std::optional<unsigned int> change_pos) override { return m_real->createTransaction(recipients, coin_control, sign, change_pos); }
    void commitTransaction(CTransactionRef tx, std::map<std::string, std::string> value_map, std::vector<std::pair<std::string, std::string>> order_form) override { return m_real->commitTransaction(std::move(tx), std::move(value_map), order_form); }
    bool transactionCanBeAbandoned(const Txid& txid) override { return m_real->transactionCanBeAbandoned(txid); }
    bool abandonTransaction(const Txid& txid) override { return m_real->abandonTransaction(txid); }
    bool transactionCanBeBumped(const Txid& txid) override { return m_real->transactionCanBeBumped(txid); }
    bool createBumpTransaction(const Txid& txid, const wallet::CCoinControl& coin_control, std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) override { return m_real->createBumpTransaction(txid, coin_control, errors, old_fee, new_fee, mtx); }
    bool signBumpTransaction(CMutableTransaction& mtx) override { return m_real->signBumpTransaction(mtx); }
    // A named rvalue reference is an lvalue inside the function, so without std::move mtx would
    // not bind to the real wallet's CMutableTransaction&& parameter. After the call the caller's
    // transaction may have been moved from.
    bool commitBumpTransaction(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, Txid& bumped_txid) override { return m_real->commitBumpTransaction(txid, std::move(mtx), errors, bumped_txid); }
    CTransactionRef getTx(const Txid& txid) override { return m_real->getTx(txid); }
    WalletTx getWalletTx(const Txid& txid) override { return m_real->getWalletTx(txid); }
    std::set<WalletTx> getWalletTxs() override { return m_real->getWalletTxs(); }
    bool tryGetTxStatus(const Txid& txid, WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) override { return m_real->tryGetTxStatus(txid, tx_status, num_blocks, block_time); }
    WalletTx getWalletTxDetails(const Txid& txid, WalletTxStatus& tx_status, std::vector<std::pair<std::string, std::string>>& order_form, bool& in_mempool, int& num_blocks) override { return m_real->getWalletTxDetails(txid, tx_status, order_form, in_mempool, num_blocks); }
    // n_signed is passed on as it is, null included, while psbtx and complete are references, so
    // the real wallet writes straight into the caller's objects.
    std::optional<common::PSBTError> fillPSBT(std::optional<int> sighash_type, bool sign, bool bip32derivs, int* n_signed, PartiallySignedTransaction& psbtx, bool& complete) override { return m_real->fillPSBT(sighash_type, sign, bip32derivs, n_signed, psbtx, complete); }
    WalletBalances getBalances() override { return m_real->getBalances(); }
    CAmount getBalance() override { return m_real->getBalance(); }
    CAmount getAvailableBalance(const wallet::CCoinControl& coin_control) override { return m_real->getAvailableBalance(coin_control); }
    bool txinIsMine(const CTxIn& txin) override { return m_real->txinIsMine(txin); }
    bool txoutIsMine(const CTxOut& txout) override { return m_real->txoutIsMine(txout); }
    CAmount getDebit(const CTxIn& txin) override { return m_real->getDebit(txin); }
    CAmount getCredit(const CTxOut& txout) override { return m_real->getCredit(txout); }
    CoinsList listCoins() override { return m_real->listCoins(); }
    std::vector<WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) override { return m_real->getCoins(outputs); }
    CAmount getRequiredFee(unsigned int tx_bytes) override { return m_real->getRequiredFee(tx_bytes); }
    CAmount getMinimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control, int* returned_target, FeeReason* reason) override { return m_real->getMinimumFee(tx_bytes, coin_control, returned_target, reason); }
    unsigned int getConfirmTarget() override { return m_real->getConfirmTarget(); }
    bool hdEnabled() override { return m_real->hdEnabled(); }
    bool canGetAddresses() override { return m_real->canGetAddresses(); }
    bool privateKeysDisabled() override { return m_real->privateKeysDisabled(); }
    bool taprootEnabled() override { return m_real->taprootEnabled(); }
    bool hasExternalSigner() override { return m_real->hasExternalSigner(); }
    OutputType getDefaultAddressType() override { return m_real->getDefaultAddressType(); }
    CAmount getDefaultMaxTxFee() override { return m_real->getDefaultMaxTxFee(); }
    void remove() override { return m_real->remove(); }
    // Subscriptions go to the real wallet, so notifications follow its changes and not those a
    // derived class pretends. A test that fakes an answer and needs the GUI to react has to
    // override the matching handle call and keep the callback.
    std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) override { return m_real->handleShowProgress(std::move(fn)); }
    std::unique_ptr<Handler> handleStatusChanged(StatusChangedFn fn) override { return m_real->handleStatusChanged(std::move(fn)); }
    std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) override { return m_real->handleAddressBookChanged(std::move(fn)); }
    std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) override { return m_real->handleTransactionChanged(std::move(fn)); }
    std::unique_ptr<Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) override { return m_real->handleCanGetAddressesChanged(std::move(fn)); }
    // This is the inner wallet object, and work done through the pointer goes past the overrides
    // and counters of derived classes.
    wallet::CWallet* wallet() override { return m_real->wallet(); }

protected:
    // Protected, so a derived class can call the real wallet directly from an override, as
    // SummaryCountingWallet does, or go through the base class method, as FillCountingWallet does.
    std::unique_ptr<interfaces::Wallet> m_real;
};

// Counts the PSBT fills that reach the real wallet.
class FillCountingWallet : public ForwardingWallet
{
public:
    using ForwardingWallet::ForwardingWallet;
    std::optional<common::PSBTError> fillPSBT(std::optional<int> sighash_type, bool sign, bool bip32derivs,
                                              int* n_signed, PartiallySignedTransaction& psbtx,
                                              bool& complete) override
    {
        // Raised before the call, so a fill that ends in an error counts too, and so does one with
        // sign false.
        ++fills;
        // The class name in front turns off virtual dispatch; a plain fillPSBT here would call
        // this override again without end.
        return ForwardingWallet::fillPSBT(sighash_type, sign, bip32derivs, n_signed, psbtx, complete);
    }
    int fills{0};
};

// Counts the coin control dialog's summaries and tree builds: each summary
// asks for the selected coins once, each build lists the coins once.
class SummaryCountingWallet : public ForwardingWallet
{
public:
    using ForwardingWallet::ForwardingWallet;
    // Counts calls, not coins: one call with three outpoints adds 1, and so does a call with an
    // empty list.
    std::vector<WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) override
    {
        ++get_coins_calls;
        return m_real->getCoins(outputs);
    }
    CoinsList listCoins() override
    {
        ++list_coins_calls;
        return m_real->listCoins();
    }
    // After one tree build and two summaries this stands at 2 and list_coins_calls at 1. Both are
    // plain integers without a lock, so read them on the thread that makes the calls.
    int64_t get_coins_calls{0};
    int64_t list_coins_calls{0};
};

} // namespace guitest

#endif // VELTRIX_TEST_QT_FORWARDINGWALLET_H
