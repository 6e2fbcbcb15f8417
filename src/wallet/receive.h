// What the wallet's transactions are worth to it: the credit and change of
// outputs and transactions, the cached per-record amounts, when an
// unconfirmed transaction is trusted, the balance with its three totals, and
// the address groupings and per-address balances built on the same rules.
//
// Every function takes the wallet first and runs under its lock (recursive;
// those that say "takes the lock" take it themselves, the others expect the
// caller to hold it). The cache fields of the records are written by these
// reads under the same lock. A sum that leaves the money range throws a
// runtime error "<operation>: value out of range", and nothing is cached.
#ifndef VELTRIX_WALLET_RECEIVE_H
#define VELTRIX_WALLET_RECEIVE_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <wallet/transaction.h>

#include <map>
#include <set>

namespace wallet {

class CWallet;

// One received or sent entry of CWalletTx::GetAmounts.
struct OutputEntry {
    CTxDestination destination;
    CAmount amount;
    int vout;
};

struct Balance {
    // Owned, unspent outputs of trusted transactions deep enough.
    CAmount m_trusted{0};
    // Owned, unspent outputs of untrusted transactions in the mempool.
    CAmount m_untrusted_pending{0};
    // Owned, unspent outputs of confirmed, immature coinbases.
    CAmount m_immature{0};
};

// The output's value when the wallet owns it, else 0. Takes the lock.
CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout);
CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx);
// The value of an output that is change, else 0.
CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout);
// Takes the lock.
CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx);
CAmount TxGetChangeCached(const CWallet& wallet, const CWalletTx& wtx);

// The input spends an output of a wallet transaction that the wallet owns.
bool IsInputOwned(const CWallet& wallet, const CTxIn& txin);
// Takes the lock; true for a transaction without inputs.
bool AllInputsOwned(const CWallet& wallet, const CTransaction& tx);
bool TxSpendsFromWalletCached(const CWallet& wallet, const CWalletTx& wtx);

// The cached debit or credit of a record; avoid_reuse only picks the slot.
CAmount GetCachedAmount(const CWallet& wallet, const CWalletTx& wtx, CWalletTx::AmountType type, bool avoid_reuse);
// 0 for an immature coinbase.
CAmount GetCachedCredit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse);
// 0 for a transaction without inputs.
CAmount GetCachedDebit(const CWallet& wallet, const CWalletTx& wtx, bool avoid_reuse);

// Confirmed, or unconfirmed in the mempool and spending only owned outputs
// of trusted parents (with -spendzeroconfchange). trusted_parents memoises
// the parents found trusted across calls; the record itself is not added.
bool IsTxTrustedWithParents(const CWallet& wallet, const CWalletTx& wtx, std::set<Txid>& trusted_parents);
// Takes the lock.
bool IsTxTrusted(const CWallet& wallet, const CWalletTx& wtx);

// Over the owned-output index. Used outputs are left out only when
// avoid_reuse is asked for and the wallet has the avoid-reuse flag. Takes
// the lock.
Balance ComputeBalance(const CWallet& wallet, int min_depth, bool avoid_reuse);

// The own destinations, partitioned into the sets that transactions link by
// spending them together or paying change among them. Caller holds the lock.
std::set<std::set<CTxDestination>> ComputeAddressGroupings(const CWallet& wallet);
// Unspent value per own destination of trusted, mature, deep enough
// transactions (0 for a destination whose outputs are all spent). Takes the
// lock.
std::map<CTxDestination, CAmount> ComputeAddressBalances(const CWallet& wallet);

} // namespace wallet

#endif // VELTRIX_WALLET_RECEIVE_H
