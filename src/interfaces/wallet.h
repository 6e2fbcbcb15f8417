// The wallet side of the node. WalletLoader creates, loads and lists wallets;
// it is one of the node's chain clients, the node context points to it and
// its chain client list owns it. Wallet is one loaded wallet as the GUI and
// other clients see it: every answer is a copy in one of the plain records
// below, and each object keeps its wallet alive. No object may outlive the
// loader whose context it refers to.
//
// Thread-safety: every operation may be called from any thread; the wallet's
// own lock gives consistency. tryGetBalances and tryGetTxStatus never wait
// for it.
#ifndef VELTRIX_INTERFACES_WALLET_H
#define VELTRIX_INTERFACES_WALLET_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
enum class FeeReason : int32_t;
enum class SigningResult;
struct PartiallySignedTransaction;
namespace common {
enum class PSBTError;
} // namespace common
namespace wallet {
class CCoinControl;
class CWallet;
enum class AddressPurpose;
struct CRecipient;
struct CreatedTransactionResult;
struct WalletContext;
} // namespace wallet

namespace interfaces {

struct WalletAddress {
    CTxDestination dest;
    bool is_mine{false};
    wallet::AddressPurpose purpose;
    std::string label;
};

struct WalletBalances {
    CAmount balance{0};
    CAmount unconfirmed_balance{0};
    CAmount immature_balance{0};
};

struct WalletTx {
    CTransactionRef tx;
    std::vector<bool> input_is_mine;
    std::vector<bool> output_is_mine;
    std::vector<bool> output_is_change;
    std::vector<CTxDestination> output_address;
    std::vector<bool> output_address_is_mine;
    CAmount credit{0};
    CAmount debit{0};
    CAmount change{0};
    int64_t time{0};
    std::map<std::string, std::string> value_map;
    bool is_coinbase{false};

    // By the txid's stored bytes: a set holds one record per txid.
    bool operator<(const WalletTx& other) const;
};

struct WalletTxStatus {
    int block_height{0};
    int blocks_to_maturity{0};
    int depth{0};
    unsigned int time_received{0};
    uint32_t lock_time{0};
    bool is_trusted{false};
    bool is_abandoned{false};
    bool is_coinbase{false};
    bool is_in_main_chain{false};
};

struct WalletTxOut {
    CTxOut txout;
    int64_t time{0};
    int depth{-1};
    bool is_spent{false};
};

class Wallet
{
public:
    virtual ~Wallet() = default;
    virtual bool encryptWallet(const SecureString& wallet_passphrase) = 0;
    virtual bool isCrypted() = 0;
    virtual bool lock() = 0;
    virtual bool unlock(const SecureString& wallet_passphrase) = 0;
    virtual bool isLocked() = 0;
    virtual bool changeWalletPassphrase(const SecureString& old_wallet_passphrase,
                                        const SecureString& new_wallet_passphrase) = 0;
    virtual void abortRescan() = 0;
    virtual bool backupWallet(const std::string& filename) = 0;
    virtual std::string getWalletName() = 0;
    virtual util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) = 0;
    virtual bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) = 0;
    virtual SigningResult signMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) = 0;
    virtual bool isSpendable(const CTxDestination& dest) = 0;
    virtual bool setAddressBook(const CTxDestination& dest, const std::string& name,
                                const std::optional<wallet::AddressPurpose>& purpose) = 0;
    // Refused for the wallet's own destinations.
    virtual bool delAddressBook(const CTxDestination& dest) = 0;
    virtual bool getAddress(const CTxDestination& dest, std::string* name,
                            wallet::AddressPurpose* purpose) = 0;
    virtual std::vector<WalletAddress> getAddresses() = 0;
    virtual std::vector<std::string> getAddressReceiveRequests() = 0;
    // An empty value erases the request.
    virtual bool setAddressReceiveRequest(const CTxDestination& dest, const std::string& id,
                                          const std::string& value) = 0;
    // Error texts of the wallet pass through; a signer that cannot be run
    // throws std::runtime_error.
    virtual util::Result<void> displayAddress(const CTxDestination& dest) = 0;
    // A persisted lock has a record and survives a reload.
    virtual bool lockCoin(const COutPoint& output, bool write_to_db) = 0;
    virtual bool unlockCoin(const COutPoint& output) = 0;
    virtual bool isLockedCoin(const COutPoint& output) = 0;
    // Appends to outputs.
    virtual void listLockedCoins(std::vector<COutPoint>& outputs) = 0;
    // The wallet's error texts pass through unchanged.
    virtual util::Result<wallet::CreatedTransactionResult> createTransaction(
        const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl& coin_control, bool sign,
        std::optional<unsigned int> change_pos) = 0;
    // Stores tx with its annotations and order form and broadcasts it when
    // the wallet broadcasts; throws when the record cannot be written.
    virtual void commitTransaction(CTransactionRef tx, std::map<std::string, std::string> value_map,
                                   std::vector<std::pair<std::string, std::string>> order_form) = 0;
    virtual bool transactionCanBeAbandoned(const Txid& txid) = 0;
    // The wallet must hold txid: ask transactionCanBeAbandoned first.
    virtual bool abandonTransaction(const Txid& txid) = 0;
    virtual bool transactionCanBeBumped(const Txid& txid) = 0;
    // Keeps the replaced transaction's outputs; errors receives why not.
    virtual bool createBumpTransaction(const Txid& txid, const wallet::CCoinControl& coin_control,
                                       std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                       CMutableTransaction& mtx) = 0;
    virtual bool signBumpTransaction(CMutableTransaction& mtx) = 0;
    virtual bool commitBumpTransaction(const Txid& txid, CMutableTransaction&& mtx,
                                       std::vector<bilingual_str>& errors, Txid& bumped_txid) = 0;
    virtual CTransactionRef getTx(const Txid& txid) = 0;
    virtual WalletTx getWalletTx(const Txid& txid) = 0;
    virtual std::set<WalletTx> getWalletTxs() = 0;
    virtual bool tryGetTxStatus(const Txid& txid, WalletTxStatus& tx_status, int& num_blocks,
                                int64_t& block_time) = 0;
    // A txid the wallet does not hold gives the default record and leaves
    // the outputs alone.
    virtual WalletTx getWalletTxDetails(const Txid& txid, WalletTxStatus& tx_status,
                                        std::vector<std::pair<std::string, std::string>>& order_form,
                                        bool& in_mempool, int& num_blocks) = 0;
    // Finalizes what it can.
    virtual std::optional<common::PSBTError> fillPSBT(std::optional<int> sighash_type, bool sign, bool bip32derivs,
                                                      int* n_signed, PartiallySignedTransaction& psbtx,
                                                      bool& complete) = 0;
    virtual WalletBalances getBalances() = 0;
    virtual bool tryGetBalances(WalletBalances& balances, uint256& block_hash) = 0;
    virtual CAmount getBalance() = 0;
    // The preselected inputs (all of them count as nothing when one is
    // unknown or refused), plus the other spendable coins when the coin
    // control lets inputs be added.
    virtual CAmount getAvailableBalance(const wallet::CCoinControl& coin_control) = 0;
    virtual bool txinIsMine(const CTxIn& txin) = 0;
    virtual bool txoutIsMine(const CTxOut& txout) = 0;
    // What the input spends of the wallet's own outputs, and what the output
    // pays to the wallet; 0 when not the wallet's.
    virtual CAmount getDebit(const CTxIn& txin) = 0;
    virtual CAmount getCredit(const CTxOut& txout) = 0;
    // Spendable coins, locked ones too, by the destination that paid them.
    using CoinsList = std::map<CTxDestination, std::vector<std::pair<COutPoint, WalletTxOut>>>;
    virtual CoinsList listCoins() = 0;
    virtual std::vector<WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) = 0;
    virtual CAmount getRequiredFee(unsigned int tx_bytes) = 0;
    // returned_target and reason, when given, receive the estimator's target
    // and why the fee is what it is.
    virtual CAmount getMinimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control,
                                  int* returned_target, FeeReason* reason) = 0;
    virtual unsigned int getConfirmTarget() = 0;
    virtual bool hdEnabled() = 0;
    virtual bool canGetAddresses() = 0;
    virtual bool privateKeysDisabled() = 0;
    virtual bool taprootEnabled() = 0;
    virtual bool hasExternalSigner() = 0;
    virtual OutputType getDefaultAddressType() = 0;
    virtual CAmount getDefaultMaxTxFee() = 0;
    virtual void remove() = 0;

    using UnloadFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleUnload(UnloadFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int progress)>;
    virtual std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) = 0;
    using StatusChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleStatusChanged(StatusChangedFn fn) = 0;
    using AddressBookChangedFn = std::function<void(const CTxDestination& address, const std::string& label,
                                                    bool is_mine, wallet::AddressPurpose purpose, int status)>;
    virtual std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) = 0;
    using TransactionChangedFn = std::function<void(const Txid& txid, int status)>;
    virtual std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) = 0;
    using CanGetAddressesChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) = 0;

    virtual wallet::CWallet* wallet() = 0;
};

struct WalletMigrationResult {
    std::unique_ptr<Wallet> wallet;
    std::optional<std::string> watchonly_wallet_name;
    std::optional<std::string> solvables_wallet_name;
    fs::path backup_path;
};

class WalletLoader : public ChainClient
{
public:
    ~WalletLoader() override = default;
    virtual util::Result<std::unique_ptr<Wallet>> createWallet(const std::string& name,
                                                               const SecureString& passphrase,
                                                               uint64_t wallet_creation_flags,
                                                               std::vector<bilingual_str>& warnings) = 0;
    virtual util::Result<std::unique_ptr<Wallet>> loadWallet(const std::string& name,
                                                             std::vector<bilingual_str>& warnings) = 0;
    virtual std::string getWalletDir() = 0;
    virtual util::Result<std::unique_ptr<Wallet>> restoreWallet(const fs::path& backup_file,
                                                                const std::string& wallet_name,
                                                                std::vector<bilingual_str>& warnings,
                                                                bool load_after_restore) = 0;
    virtual util::Result<WalletMigrationResult> migrateWallet(const std::string& name,
                                                              const SecureString& passphrase) = 0;
    virtual bool isEncrypted(const std::string& wallet_name) = 0;
    virtual std::vector<std::pair<std::string, std::string>> listWalletDir() = 0;
    virtual std::vector<std::unique_ptr<Wallet>> getWallets() = 0;
    using LoadWalletFn = std::function<void(std::unique_ptr<Wallet> wallet)>;
    virtual std::unique_ptr<Handler> handleLoadWallet(LoadWalletFn fn) = 0;
    virtual wallet::WalletContext* context() { return nullptr; }
};

// Empty for an empty wallet pointer.
std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet);
std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args);

} // namespace interfaces

#endif // VELTRIX_INTERFACES_WALLET_H
