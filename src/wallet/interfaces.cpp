// interfaces::Wallet and interfaces::WalletLoader over the wallet core, with
// the record builders they hand out.
#include <wallet/interfaces.h>

#include <common/args.h>
#include <crypto/common.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <policy/fees/block_policy_estimator.h>
#include <psbt.h>
#include <random.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/coincontrol.h>
#include <wallet/db.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/migrate_wallet.h>
#include <wallet/receive.h>
#include <wallet/rpc/wallet.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>

namespace interfaces {

// Orders by the raw id bytes from the first one up, which is not the order of the displayed hex,
// as that is printed reversed. Records without a transaction count as the zero id, so they are
// equal to each other and a set keeps just one of them.
bool WalletTx::operator<(const WalletTx& other) const
{
    const Txid a{tx ? tx->GetHash() : Txid{}};
    const Txid b{other.tx ? other.tx->GetHash() : Txid{}};
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

} // namespace interfaces

namespace wallet {
namespace {

using interfaces::WalletBalances;
using interfaces::WalletTx;
using interfaces::WalletTxOut;
using interfaces::WalletTxStatus;

// Both conditions are needed: a coinbase has exactly one input, and that input refers to no
// previous output.
bool IsCoinbaseTx(const CTransaction& tx) { return tx.vin.size() == 1 && tx.vin[0].prevout.IsNull(); }

// A zero nTimeSmart means none was set, and the time of receipt stands in for it.
int64_t DisplayTime(const CWalletTx& wtx) { return wtx.nTimeSmart ? wtx.nTimeSmart : wtx.nTimeReceived; }

} // namespace

// Copies everything the record needs, so the result can be used without the lock. wtx is usually a
// reference into mapWallet, so a caller holds the lock from its lookup until this returns; locking
// again here relies on the mutex being recursive. The output vectors run in parallel: index n in
// each describes vout[n].
WalletTx BuildWalletTx(CWallet& wallet, const CWalletTx& wtx)
{
    LOCK(wallet.m_wallet_mutex);
    WalletTx result;
    result.tx = wtx.tx;
    result.input_is_mine.reserve(wtx.tx->vin.size());
    for (const CTxIn& txin : wtx.tx->vin) result.input_is_mine.push_back(IsInputOwned(wallet, txin));
    const size_t n{wtx.tx->vout.size()};
    result.output_is_mine.reserve(n);
    result.output_is_change.reserve(n);
    result.output_address.reserve(n);
    result.output_address_is_mine.reserve(n);
    for (const CTxOut& txout : wtx.tx->vout) {
        // One ownership lookup and one extraction per output: the change
        // test (IsChange) and the destination's ownership follow from them.
        // A destination that extracts builds back to the very script, so it
        // is owned exactly when the output is.
        const bool mine{wallet.IsMine(txout)};
        // The slot is added before the extraction is tried, so a script without an address still
        // takes one and the indexes stay aligned.
        CTxDestination& dest{result.output_address.emplace_back()};
        const bool extracted{ExtractDestination(txout.scriptPubKey, dest)};
        result.output_is_mine.push_back(mine);
        // An owned output counts as change when its script yields no address or when no address
        // book entry is found. A payment to one's own labelled receiving address is therefore
        // owned but not change.
        result.output_is_change.push_back(mine && (!extracted || !wallet.LookupAddressBookEntry(dest)));
        result.output_address_is_mine.push_back(extracted && mine);
    }
    result.credit = GetCachedCredit(wallet, wtx, /*avoid_reuse=*/true);
    result.debit = GetCachedDebit(wallet, wtx, /*avoid_reuse=*/true);
    result.change = TxGetChangeCached(wallet, wtx);
    result.time = DisplayTime(wtx);
    result.value_map = wtx.mapValue;
    result.is_coinbase = IsCoinbaseTx(*wtx.tx);
    return result;
}

// Takes no lock itself; the callers here hold it, so the state, depth and maturity all belong to
// the same moment.
WalletTxStatus BuildWalletTxStatus(CWallet& wallet, const CWalletTx& wtx)
{
    WalletTxStatus result;
    if (const auto* confirmed{std::get_if<TxStateConfirmed>(&wtx.m_state)}) {
        result.block_height = confirmed->confirmed_block_height;
    } else if (const auto* conflicted{std::get_if<TxStateBlockConflicted>(&wtx.m_state)}) {
        // This is the height of the block that holds the conflicting transaction. This one is not
        // in that block, so is_in_main_chain stays false below.
        result.block_height = conflicted->conflicting_block_height;
    } else {
        // States without a block, such as in the mempool or inactive, get the largest int, so
        // sorting by height puts them after every block.
        result.block_height = std::numeric_limits<int>::max();
    }
    result.blocks_to_maturity = wallet.BlocksUntilMature(wtx);
    result.depth = wallet.GetTxChainDepth(wtx);
    result.time_received = wtx.nTimeReceived;
    result.lock_time = wtx.tx->nLockTime;
    const auto* inactive{std::get_if<TxStateInactive>(&wtx.m_state)};
    result.is_trusted = IsTxTrusted(wallet, wtx);
    // The pointer is null for every state but TxStateInactive, so it must be tested before the
    // flag is read.
    result.is_abandoned = inactive && inactive->abandoned;
    result.is_coinbase = IsCoinbaseTx(*wtx.tx);
    result.is_in_main_chain = std::holds_alternative<TxStateConfirmed>(wtx.m_state);
    return result;
}

// n must be a valid output index, as it is not checked here; getCoins tests it first. The depth is
// passed in because the caller has already worked it out to decide whether the output counts. The
// caller also holds the wallet lock.
WalletTxOut BuildWalletTxOut(CWallet& wallet, const CWalletTx& wtx, unsigned int n, int depth)
{
    WalletTxOut result;
    result.txout = wtx.tx->vout[n];
    result.time = DisplayTime(wtx);
    result.depth = depth;
    result.is_spent = wallet.IsOutpointSpent(COutPoint{wtx.GetHash(), n});
    return result;
}

namespace {

// Adapts one CWallet to the interface. Methods that search mapWallet or make several wallet calls
// hold m_wallet_mutex throughout, so their answer describes a single state. What they return is a
// copy or a shared pointer, apart from wallet(), so it stays usable after the lock is released.
class WalletImpl : public interfaces::Wallet
{
public:
    WalletImpl(WalletContext& context, const std::shared_ptr<CWallet>& wallet) : m_context{context}, m_wallet{wallet} {}

    bool encryptWallet(const SecureString& wallet_passphrase) override
    {
        return m_wallet->EncryptWallet(wallet_passphrase);
    }
    bool isCrypted() override { return m_wallet->HasMasterKeys(); }
    bool lock() override { return m_wallet->LockWallet(); }
    bool unlock(const SecureString& wallet_passphrase) override { return m_wallet->Unlock(wallet_passphrase); }
    bool isLocked() override { return m_wallet->IsLocked(); }
    bool changeWalletPassphrase(const SecureString& old_wallet_passphrase,
                                const SecureString& new_wallet_passphrase) override
    {
        return m_wallet->ChangePassphrase(old_wallet_passphrase, new_wallet_passphrase);
    }
    // Only raises a flag that the scan has to notice, so this returns before the scan has ended.
    // It takes no wallet lock here and so does not wait for one.
    void abortRescan() override { m_wallet->m_abort_rescan = true; }
    bool backupWallet(const std::string& filename) override { return m_wallet->BackupWallet(filename); }
    std::string getWalletName() override { return m_wallet->GetName(); }
    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->GetNewDestination(type, label);
    }
    bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) override
    {
        const std::unique_ptr<SigningProvider> provider{m_wallet->GetSolvingProvider(script)};
        // The provider is null when the wallet has nothing to solve the script with, and the
        // answer is then false.
        return provider && provider->GetPubKey(address, pub_key);
    }
    SigningResult signMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) override
    {
        return m_wallet->SignMessage(message, pkhash, str_sig);
    }
    bool isSpendable(const CTxDestination& dest) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // The answer is ownership alone; whether the wallet is locked at the moment is not looked
        // at.
        return m_wallet->IsMine(dest);
    }
    bool setAddressBook(const CTxDestination& dest, const std::string& name,
                        const std::optional<AddressPurpose>& purpose) override
    {
        return m_wallet->SetAddressBook(dest, name, purpose);
    }
    bool delAddressBook(const CTxDestination& dest) override { return m_wallet->DelAddressBook(dest); }
    // name and purpose may be null when the caller has no use for them. When no entry is found
    // both are left untouched, so the result has to be tested before they are read.
    bool getAddress(const CTxDestination& dest, std::string* name, AddressPurpose* purpose) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // An address known only as change counts as not found, in line with getAddresses, which
        // skips such entries.
        const AddressBookEntry* entry{m_wallet->LookupAddressBookEntry(dest, /*allow_change=*/false)};
        if (!entry) return false;
        if (name) *name = entry->m_label.value_or("");
        // An entry without a stored purpose gets one from ownership: RECEIVE for an address of
        // this wallet, SEND for another's. getAddresses applies the same rule, and the two must
        // stay alike.
        if (purpose) {
            *purpose = entry->m_purpose.value_or(m_wallet->IsMine(dest) ? AddressPurpose::RECEIVE : AddressPurpose::SEND);
        }
        return true;
    }
    std::vector<interfaces::WalletAddress> getAddresses() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        std::vector<interfaces::WalletAddress> result;
        m_wallet->ForEachAddressBookEntry([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                              const std::optional<AddressPurpose>& purpose) {
            if (is_change) return;
            const bool is_mine{m_wallet->IsMine(dest)};
            result.push_back(
                {dest, is_mine, purpose.value_or(is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND), label});
        });
        return result;
    }
    std::vector<std::string> getAddressReceiveRequests() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->ListReceiveRequests();
    }
    bool setAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        WalletBatch batch{m_wallet->GetDatabase()};
        // An empty value is the request to erase the entry stored under id, so an empty one cannot
        // be stored through this call.
        return value.empty() ? m_wallet->EraseAddressReceiveRequest(batch, dest, id)
                             : m_wallet->SetAddressReceiveRequest(batch, dest, id, value);
    }
    util::Result<void> displayAddress(const CTxDestination& dest) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->DisplayAddress(dest);
    }
    bool lockCoin(const COutPoint& output, bool write_to_db) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->LockOutput(output, write_to_db);
    }
    bool unlockCoin(const COutPoint& output) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->UnlockOutput(output);
    }
    bool isLockedCoin(const COutPoint& output) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->IsOutputLocked(output);
    }
    void listLockedCoins(std::vector<COutPoint>& outputs) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        m_wallet->ListLockedOutputs(outputs);
    }
    util::Result<CreatedTransactionResult> createTransaction(const std::vector<CRecipient>& recipients,
                                                             const CCoinControl& coin_control, bool sign,
                                                             std::optional<unsigned int> change_pos) override
    {
        // Held for the whole build, so the coins do not change while they are being selected. It
        // is free again before commitTransaction is called, and the wallet may have changed by
        // then.
        LOCK(m_wallet->m_wallet_mutex);
        return CreateTransaction(*m_wallet, recipients, change_pos, coin_control, sign);
    }
    void commitTransaction(CTransactionRef tx, std::map<std::string, std::string> value_map,
                           std::vector<std::pair<std::string, std::string>> order_form) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // The arguments came by value and are moved on, which spares a second copy of the maps and
        // the reference count of the transaction.
        m_wallet->CommitTransaction(std::move(tx), std::move(value_map), std::move(order_form));
    }
    bool transactionCanBeAbandoned(const Txid& txid) override { return m_wallet->CanAbandonTransaction(txid); }
    bool abandonTransaction(const Txid& txid) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->AbandonTransaction(txid);
    }
    bool transactionCanBeBumped(const Txid& txid) override { return feebumper::CanBumpTransaction(*m_wallet, txid); }
    // First of three steps, followed by signBumpTransaction and commitBumpTransaction. It keeps
    // the old outputs, lets the wallet find the change among them and insists that every input is
    // its own. The kind of failure is reduced to false, so the caller finds the reason in errors.
    bool createBumpTransaction(const Txid& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                               CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) override
    {
        return feebumper::CreateBumpTransaction(*m_wallet, txid, coin_control, errors, old_fee, new_fee, mtx,
                                                /*require_owned_inputs=*/true, /*new_outputs=*/{},
                                                /*original_change_index=*/std::nullopt) == feebumper::BumpResult::OK;
    }
    bool signBumpTransaction(CMutableTransaction& mtx) override { return feebumper::SignTransaction(*m_wallet, mtx); }
    bool commitBumpTransaction(const Txid& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors,
                               Txid& bumped_txid) override
    {
        // mtx is handed over and must not be used by the caller afterwards. True does not mean
        // that errors is empty: failing to mark the old transaction leaves a message there beside
        // an OK result.
        return feebumper::CommitTransaction(*m_wallet, txid, std::move(mtx), errors, bumped_txid) ==
               feebumper::BumpResult::OK;
    }
    // Null for an unknown id. The returned reference shares ownership, so the transaction stays
    // alive even if the wallet drops its record.
    CTransactionRef getTx(const Txid& txid) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        const auto it{m_wallet->mapWallet.find(txid)};
        return it == m_wallet->mapWallet.end() ? nullptr : it->second.tx;
    }
    // An unknown id gives a default record, which the caller recognizes by its null tx.
    WalletTx getWalletTx(const Txid& txid) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        const auto it{m_wallet->mapWallet.find(txid)};
        return it == m_wallet->mapWallet.end() ? WalletTx{} : BuildWalletTx(*m_wallet, it->second);
    }
    std::set<WalletTx> getWalletTxs() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // Sorted here on local copies of the ids, so each record goes in at
        // the end of the set without comparisons through its transaction.
        // The first eight bytes, read big-endian, order as memcmp does.
        struct Entry {
            uint64_t head;
            const Txid* txid;
            const CWalletTx* wtx;
        };
        std::vector<Entry> sorted;
        sorted.reserve(m_wallet->mapWallet.size());
        // The bindings are references, so both pointers lead into mapWallet itself. They stay good
        // because the lock is held and the map is not changed before the last record is built.
        for (const auto& [txid, wtx] : m_wallet->mapWallet) sorted.push_back({ReadBE64(txid.data()), &txid, &wtx});
        // Most pairs are settled by the eight bytes stored in the entry, without following a
        // pointer; only equal heads need the full comparison. The order must agree with that of
        // WalletTx. If the two differed, the set would still come out right, but the hint below
        // would be wrong and cost a search for each record.
        std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
            if (a.head != b.head) return a.head < b.head;
            return std::memcmp(a.txid->data(), b.txid->data(), a.txid->size()) < 0;
        });
        std::set<WalletTx> result;
        for (const Entry& entry : sorted) result.emplace_hint(result.end(), BuildWalletTx(*m_wallet, *entry.wtx));
        return result;
    }
    // Made for callers that poll and must not block. False covers a busy wallet, one without a
    // block and an unknown transaction alike, and the out parameters are not written in those
    // cases. block_time belongs to the last block the wallet has processed, not to the block that
    // holds the transaction.
    bool tryGetTxStatus(const Txid& txid, WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) override
    {
        // Gives up at once when another thread holds the lock, for instance during a long
        // operation, instead of waiting for it.
        UniqueLock locked_wallet{m_wallet->m_wallet_mutex, /*try_lock=*/true};
        if (!locked_wallet.owns_lock()) return false;
        // Before the wallet has seen a block (a node restarting after a
        // kill) there is nothing to answer yet: the caller tries again.
        if (m_wallet->m_last_block_processed_height < 0) return false;
        const auto it{m_wallet->mapWallet.find(txid)};
        if (it == m_wallet->mapWallet.end()) return false;
        num_blocks = m_wallet->GetLastBlockHeight();
        block_time = -1;
        // The call inside the check does the work of filling block_time, so it cannot be dropped
        // as a mere assertion. If the node does not know the wallet's last block, the check throws
        // and tx_status stays unwritten.
        CHECK_NONFATAL(m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(), interfaces::FoundBlock().time(block_time)));
        tx_status = BuildWalletTxStatus(*m_wallet, it->second);
        return true;
    }
    // Unlike tryGetTxStatus this waits for the lock. The record, the status and the block count
    // are gathered under that one lock, so they fit together.
    WalletTx getWalletTxDetails(const Txid& txid, WalletTxStatus& tx_status,
                                std::vector<std::pair<std::string, std::string>>& order_form, bool& in_mempool,
                                int& num_blocks) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        const auto it{m_wallet->mapWallet.find(txid)};
        // The out parameters are left as they were, so the caller must look at the null tx of the
        // result before using them.
        if (it == m_wallet->mapWallet.end()) return {};
        const CWalletTx& wtx{it->second};
        num_blocks = m_wallet->GetLastBlockHeight();
        in_mempool = wtx.InMempool();
        order_form = wtx.vOrderForm;
        tx_status = BuildWalletTxStatus(*m_wallet, wtx);
        return BuildWalletTx(*m_wallet, wtx);
    }
    // Fills psbtx in place. An empty result means that no error occurred, not that signing is
    // finished; complete tells that separately.
    std::optional<common::PSBTError> fillPSBT(std::optional<int> sighash_type, bool sign, bool bip32derivs,
                                              int* n_signed, PartiallySignedTransaction& psbtx,
                                              bool& complete) override
    {
        return m_wallet->FillPSBT(psbtx, complete, sighash_type, sign, bip32derivs, n_signed, /*finalize=*/true);
    }
    // Takes no lock of its own here. tryGetBalances calls it with the lock held, while other
    // callers get the balance as of the moment of the computation.
    WalletBalances getBalances() override
    {
        const Balance balance{ComputeBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true)};
        WalletBalances result;
        result.balance = balance.m_trusted;
        result.unconfirmed_balance = balance.m_untrusted_pending;
        result.immature_balance = balance.m_immature;
        return result;
    }
    bool tryGetBalances(WalletBalances& balances, uint256& block_hash) override
    {
        UniqueLock locked_wallet{m_wallet->m_wallet_mutex, /*try_lock=*/true};
        if (!locked_wallet.owns_lock()) return false;
        if (m_wallet->m_last_block_processed_height < 0) return false;
        block_hash = m_wallet->GetLastBlockHash();
        // The hash and the amounts are read under the same lock, so the caller can compare the
        // hash with a later one to see whether a block has come in since these balances.
        balances = getBalances();
        return true;
    }
    CAmount getBalance() override { return getBalances().balance; }
    // Adds the preselected coins to those that automatic selection could use. With 3 preselected
    // and 5 found the total is 8; with m_add_inputs off it is 3.
    CAmount getAvailableBalance(const CCoinControl& coin_control) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        CAmount total{0};
        if (coin_control.HasSelected()) {
            FastRandomContext rng;
            // SelectionParams cannot be built without a random source. Nothing is drawn up for a
            // real transaction here, as only the total of the inputs is taken.
            const SelectionParams params{rng};
            // A preselected input that cannot be found or sized makes the
            // lookup fail; the preselection then counts as nothing.
            if (const auto preselected{CollectPreselectedInputs(*m_wallet, coin_control, params)}) {
                total += preselected->GetTotalAmount();
            }
        }
        // Without this permission the transaction may spend only what was selected by hand, so the
        // remaining coins must not count. No fee rate is given, so the amounts are not judged
        // against the cost of spending them.
        if (coin_control.m_add_inputs) {
            total += FindSpendableCoins(*m_wallet, &coin_control, /*feerate=*/std::nullopt, SpendableCoinFilter{})
                         .GetTotalAmount();
        }
        return total;
    }
    bool txinIsMine(const CTxIn& txin) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return IsInputOwned(*m_wallet, txin);
    }
    bool txoutIsMine(const CTxOut& txout) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->IsMine(txout);
    }
    CAmount getDebit(const CTxIn& txin) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return m_wallet->GetInputDebit(txin);
    }
    CAmount getCredit(const CTxOut& txout) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        return OutputGetCredit(*m_wallet, txout);
    }
    CoinsList listCoins() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        CoinsList result;
        for (const auto& [dest, coins] : ListCoinsByAddress(*m_wallet)) {
            // The index operator makes the entry on first use, and the reserve then allows for
            // whatever it already holds.
            auto& entry{result[dest]};
            entry.reserve(entry.size() + coins.size());
            for (const COutput& coin : coins) {
                // The coin already carries its output, time and depth, so the record is filled
                // directly and not through BuildWalletTxOut, which needs the wallet transaction.
                // Only the spent state has to be asked for.
                WalletTxOut out;
                out.txout = coin.txout;
                out.time = coin.time;
                out.depth = coin.depth;
                out.is_spent = m_wallet->IsOutpointSpent(coin.outpoint);
                entry.emplace_back(coin.outpoint, std::move(out));
            }
        }
        return result;
    }
    // The result has the length and order of the request: position i answers outputs[i], and an
    // outpoint named twice gets two records.
    std::vector<WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) override
    {
        LOCK(m_wallet->m_wallet_mutex);
        std::vector<WalletTxOut> result;
        result.reserve(outputs.size());
        for (const COutPoint& output : outputs) {
            // Added before the checks, so that a skipped outpoint still holds its place in the
            // result.
            WalletTxOut& entry{result.emplace_back()};
            const auto it{m_wallet->mapWallet.find(output.hash)};
            // An index past the outputs keeps the default record, as does a
            // conflicted transaction.
            if (it == m_wallet->mapWallet.end() || output.n >= it->second.tx->vout.size()) continue;
            const int depth{m_wallet->GetTxChainDepth(it->second)};
            if (depth >= 0) entry = BuildWalletTxOut(*m_wallet, it->second, output.n, depth);
        }
        return result;
    }
    // tx_bytes is taken as the virtual size, as in getMinimumFee.
    CAmount getRequiredFee(unsigned int tx_bytes) override { return ComputeRequiredFee(*m_wallet, tx_bytes); }
    // At 2000 per 1000 virtual bytes, 250 virtual bytes cost 500. With neither an estimate nor a
    // fallback the fee is 0 and the reason FALLBACK, which the caller must not mistake for a free
    // transaction. The two pointers may be null.
    CAmount getMinimumFee(unsigned int tx_bytes, const CCoinControl& coin_control, int* returned_target,
                          FeeReason* reason) override
    {
        SmartFeeDetail detail;
        const CAmount fee{ComputeMinimumFee(*m_wallet, tx_bytes, coin_control, &detail)};
        // With a rate set in coin control the estimator is not asked, so the target keeps the
        // initial value of detail and says nothing about the rate.
        if (returned_target) *returned_target = detail.returnedTarget;
        if (reason) *reason = detail.reason;
        return fee;
    }
    unsigned int getConfirmTarget() override { return m_wallet->m_tx_confirm_target; }
    bool hdEnabled() override { return m_wallet->IsHDEnabled(); }
    bool canGetAddresses() override { return m_wallet->CanGetAddresses(); }
    bool privateKeysDisabled() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }
    bool taprootEnabled() override
    {
        LOCK(m_wallet->m_wallet_mutex);
        // Looks for an active manager for external Taproot addresses; one that serves only change
        // does not count.
        return m_wallet->FindActiveScriptPubKeyMan(OutputType::BECH32M, /*internal=*/false) != nullptr;
    }
    bool hasExternalSigner() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER); }
    OutputType getDefaultAddressType() override { return m_wallet->m_address_type; }
    CAmount getDefaultMaxTxFee() override { return m_wallet->m_max_tx_fee; }
    // Passing false for load_on_start also keeps the wallet from being loaded at the next start.
    void remove() override { RemoveWalletNoWarnings(m_context, m_wallet, /*load_on_start=*/false); }

    // The handler owns the connection to the signal, and destroying it ends the calls. The caller
    // therefore has to keep it for as long as it wants to be told; the same holds for the other
    // handle methods.
    std::unique_ptr<interfaces::Handler> handleUnload(UnloadFn fn) override
    {
        return interfaces::MakeSignalHandler(m_wallet->NotifyUnload.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        return interfaces::MakeSignalHandler(m_wallet->NotifyScanProgress.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(StatusChangedFn fn) override
    {
        // The signal passes the wallet, which callers of the interface have no use for, so the
        // lambda drops it. fn is captured by value, because the parameter is gone once this method
        // returns.
        return interfaces::MakeSignalHandler(m_wallet->NotifyLockStatusChanged.connect([fn](CWallet*) { fn(); }));
    }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(AddressBookChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(m_wallet->NotifyAddressBookEntryChanged.connect(
            [fn](const CTxDestination& address, const std::string& label, bool is_mine, AddressPurpose purpose,
                 ChangeType status) { fn(address, label, is_mine, purpose, status); }));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(TransactionChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(m_wallet->NotifyWalletTxChanged.connect(
            [fn](const Txid& txid, ChangeType status) { fn(txid, status); }));
    }
    std::unique_ptr<interfaces::Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(m_wallet->NotifyAddressAvailabilityChanged.connect(fn));
    }
    // A borrowed pointer: it stays valid while this object or another owner keeps the wallet
    // alive.
    CWallet* wallet() override { return m_wallet.get(); }

    // A reference to the context of the loader, which must outlive this object.
    WalletContext& m_context;
    // Shared ownership: the wallet object exists at least as long as this interface, even after it
    // has left the list of loaded wallets.
    std::shared_ptr<CWallet> m_wallet;
};

// Owns the WalletContext that the wallet interfaces refer to and the RPC wrappers point to, so it
// must outlive them and stay at its address. The scheduler is known only from start() on. The
// destructor undoes the RPC registration and unloads whatever is still loaded.
class WalletLoaderImpl : public interfaces::WalletLoader
{
public:
    // The commands are kept as a view and not copied, so the table behind the span must live as
    // long as the loader.
    WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args, std::span<const CRPCCommand> commands)
        : m_commands{commands}
    {
        m_context.chain = &chain;
        m_context.args = &args;
    }
    ~WalletLoaderImpl() override
    {
        // Repeats the work of stop() for a loader that is destroyed without having been stopped.
        UnloadAllWallets(m_context);
        // Handlers first: each takes its command out of the table, so no
        // request reaches a copy after it is gone.
        m_rpc_handlers.clear();
        m_rpc_commands.clear();
    }

    // Registers a copy of each command whose actor puts the wallet context into the request before
    // calling the original. A second call would register the whole set again.
    void registerRpcs() override
    {
        for (const CRPCCommand& command : m_commands) {
            // The lambda refers to the entry in the original table, not to the loop variable, so
            // it stays valid after the loop as long as the table does. It also holds this, which
            // is why the handlers must be gone before the loader is.
            m_rpc_commands.emplace_back(
                command.category, command.name,
                [this, &command](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                    // The request arrives const and carries the context of the node's dispatcher,
                    // so a copy is changed and the original keeps its own.
                    JSONRPCRequest wallet_request{request};
                    wallet_request.context = &m_context;
                    return command.actor(wallet_request, result, last_handler);
                },
                command.arg_names, command.source_id);
            // The reference to the new list entry is what gets registered, so the entry must be in
            // its final place before this call.
            m_rpc_handlers.emplace_back(m_context.chain->handleRpc(m_rpc_commands.back()));
        }
    }
    bool verify() override { return VerifyWallets(m_context); }
    bool load() override { return LoadWallets(m_context); }
    void start(CScheduler& scheduler) override
    {
        // Set first, because StartWallets receives nothing but the context and has to find the
        // scheduler there.
        m_context.scheduler = &scheduler;
        StartWallets(m_context);
    }
    void stop() override { UnloadAllWallets(m_context); }
    void setMockTime(int64_t time) override { SetMockTime(time); }
    void schedulerMockForward(std::chrono::seconds delta) override
    {
        // Valid only after start(); before that there is no scheduler and Assert aborts.
        Assert(m_context.scheduler)->MockForward(delta);
    }
    const CScheduler* scheduler() const override { return m_context.scheduler; }

    util::Result<std::unique_ptr<interfaces::Wallet>> createWallet(const std::string& name,
                                                                   const SecureString& passphrase,
                                                                   uint64_t wallet_creation_flags,
                                                                   std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options;
        ApplyDatabaseArgs(*m_context.args, options);
        // Makes a name that is already taken an error, where otherwise the existing database might
        // be opened.
        options.must_create = true;
        options.creation_flags = wallet_creation_flags;
        options.creation_passphrase = passphrase;
        DatabaseStatus status;
        bilingual_str error;
        // A failed creation gives a null CWallet, which MakeWallet passes on as a null interface,
        // so the one test below covers both. Warnings may be filled in on success too.
        // load_on_start=true has the wallet loaded again at the next start.
        std::unique_ptr<interfaces::Wallet> wallet{interfaces::MakeWallet(
            m_context, CreateWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings))};
        if (!wallet) return util::Error{error};
        return wallet;
    }
    util::Result<std::unique_ptr<interfaces::Wallet>> loadWallet(const std::string& name,
                                                                 std::vector<bilingual_str>& warnings) override
    {
        DatabaseOptions options;
        ApplyDatabaseArgs(*m_context.args, options);
        // The reverse of createWallet: a mistyped name has to fail and not leave a new, empty
        // wallet behind.
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<interfaces::Wallet> wallet{interfaces::MakeWallet(
            m_context, LoadWallet(m_context, name, /*load_on_start=*/true, options, status, error, warnings))};
        if (!wallet) return util::Error{error};
        return wallet;
    }
    std::string getWalletDir() override { return fs::PathToUtf8(ResolveWalletDir(*m_context.args)); }
    util::Result<std::unique_ptr<interfaces::Wallet>> restoreWallet(const fs::path& backup_file,
                                                                    const std::string& wallet_name,
                                                                    std::vector<bilingual_str>& warnings,
                                                                    bool load_after_restore) override
    {
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<interfaces::Wallet> wallet{interfaces::MakeWallet(
            m_context, RestoreWallet(m_context, backup_file, wallet_name, /*load_on_start=*/true, status, error,
                                     warnings, load_after_restore, /*allow_unnamed=*/false))};
        // Tests the message and not the pointer: with load_after_restore off, a restore that
        // worked yields no wallet. A caller can therefore get a good result that holds null.
        if (!error.original.empty()) return util::Error{error};
        return wallet;
    }
    util::Result<interfaces::WalletMigrationResult> migrateWallet(const std::string& name,
                                                                  const SecureString& passphrase) override
    {
        util::Result<MigrationResult> res{MigrateWalletByName(name, passphrase, m_context)};
        if (!res) return util::Error{util::ErrorString(res)};
        // Migration can split off a watch-only wallet and one for solvable scripts. Only their
        // names are passed on, each left empty when no such wallet was made, while the main wallet
        // comes back as an interface.
        interfaces::WalletMigrationResult out{
            .wallet = interfaces::MakeWallet(m_context, res->wallet),
            .watchonly_wallet_name = res->watchonly_wallet ? std::make_optional(res->watchonly_wallet->GetName()) : std::nullopt,
            .solvables_wallet_name = res->solvables_wallet ? std::make_optional(res->solvables_wallet->GetName()) : std::nullopt,
            .backup_path = res->backup_path,
        };
        return out;
    }
    bool isEncrypted(const std::string& wallet_name) override
    {
        // Loaded wallets are asked first: they know the answer in memory, and their database is
        // already in use, so opening it a second time could fail.
        for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(m_context)) {
            if (wallet->GetName() == wallet_name) return wallet->HasMasterKeys();
        }
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database{OpenWalletDatabase(*m_context.args, wallet_name, options, status, error)};
        // The normal open refuses the old format with this status. The second try asks for the
        // read-only reader, which is enough to look for a master key and leaves the file
        // unchanged; other failures are not retried.
        if (!database && status == DatabaseStatus::LEGACY_NOT_SUPPORTED) {
            options.required_format = WalletDatabaseFormat::BDB_RO;
            database = OpenWalletDatabase(*m_context.args, wallet_name, options, status, error);
        }
        // A wallet that cannot be opened gives the same answer as an unencrypted one, and the
        // error text is dropped.
        if (!database) return false;
        WalletBatch batch{*database};
        // Reads the database only, without loading the wallet: the presence of a master key record
        // decides.
        return HasMasterKeyRecord(batch);
    }
    std::vector<std::pair<std::string, std::string>> listWalletDir() override
    {
        std::vector<std::pair<std::string, std::string>> result;
        // Goes by what is on disk, so wallets that are not loaded are included, each with the name
        // of its format.
        for (const auto& [path, format] : ListDatabases(ResolveWalletDir(*m_context.args))) {
            result.emplace_back(fs::PathToUtf8(path), format);
        }
        return result;
    }
    std::vector<std::unique_ptr<interfaces::Wallet>> getWallets() override
    {
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
        // Every call makes new interface objects, but they share the CWallet objects, so two
        // results for one wallet act on the same state.
        for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets(m_context)) {
            wallets.push_back(interfaces::MakeWallet(m_context, wallet));
        }
        return wallets;
    }
    std::unique_ptr<interfaces::Handler> handleLoadWallet(LoadWalletFn fn) override
    {
        return HandleLoadWallet(m_context, std::move(fn));
    }
    // Points into this object, so it must not be used after the loader is destroyed.
    WalletContext* context() override { return &m_context; }

    const std::span<const CRPCCommand> m_commands;
    WalletContext m_context;
    // Declared before the commands, so the implicit order of destruction would free the commands
    // first. That is why the destructor clears both by hand, with the handlers going first.
    std::vector<std::unique_ptr<interfaces::Handler>> m_rpc_handlers;
    // A list: the RPC table keeps the address of every entry.
    std::list<CRPCCommand> m_rpc_commands;
};

} // namespace

// Lets the caller choose the command table, whose storage must outlive the loader; the
// two-argument form in the interfaces namespace supplies the full set of wallet commands.
std::unique_ptr<interfaces::WalletLoader> MakeWalletLoader(interfaces::Chain& chain, ArgsManager& args,
                                                           std::span<const CRPCCommand> commands)
{
    return std::make_unique<WalletLoaderImpl>(chain, args, commands);
}

} // namespace wallet

namespace interfaces {

// Null in gives null out, and the loader methods rely on that to turn a failed create or load into
// one simple test.
std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet)
{
    return wallet ? std::make_unique<wallet::WalletImpl>(context, wallet) : nullptr;
}

std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args)
{
    return wallet::MakeWalletLoader(chain, args, wallet::WalletRpcCommands());
}

} // namespace interfaces
