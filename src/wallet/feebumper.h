// Fee bumping: replaces an unconfirmed wallet transaction by one that spends
// the same inputs and pays a higher fee, so the node's replacement rules
// accept it in the old one's place. Create, then sign (unless the caller
// wants it unsigned), then commit, passing one error list along; commit does
// nothing once the list holds a message. Each step takes the wallet lock;
// between them the lock is free, so commit checks the old transaction again.
#ifndef VELTRIX_WALLET_FEEBUMPER_H
#define VELTRIX_WALLET_FEEBUMPER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <vector>

struct PrecomputedTransactionData;

namespace wallet {

class CCoinControl;
class CWallet;
class CWalletTx;

namespace feebumper {

// The least rate increase the wallet adds when it picks the rate itself,
// whatever lower incremental relay rate the node has.
inline const CFeeRate WALLET_MIN_INCREMENTAL_FEERATE{5000};

enum class BumpResult {
    OK = 0,
    UNKNOWN_TRANSACTION = 1,
    BAD_REQUEST = 2,
    BAD_PARAMETER = 3,
    WALLET_FAILURE = 4,
    OTHER_FAILURE = 5,
};

// Takes the lock; false for a transaction the wallet lacks or may not bump.
bool CanBumpTransaction(const CWallet& wallet, const Txid& txid);

// The unsigned replacement and both fees. new_outputs replaces the old
// outputs; original_change_index names the old output that is change
// (by default every output the wallet counts as change). The two exclude
// each other. Changes nothing in the wallet.
BumpResult CreateBumpTransaction(CWallet& wallet, const Txid& txid, const CCoinControl& coin_control,
                                 std::vector<bilingual_str>& errors, CAmount& old_fee, CAmount& new_fee,
                                 CMutableTransaction& mtx, bool require_owned_inputs,
                                 const std::vector<CTxOut>& new_outputs,
                                 std::optional<uint32_t> original_change_index = std::nullopt);

// With the wallet's keys, or through its external signer; true when every
// input is signed.
bool SignTransaction(CWallet& wallet, CMutableTransaction& mtx);

// Stores and broadcasts the replacement and marks the old transaction as
// replaced. A failed mark is a warning in errors with an OK result.
BumpResult CommitTransaction(CWallet& wallet, const Txid& txid, CMutableTransaction&& mtx,
                             std::vector<bilingual_str>& errors, Txid& bumped_txid);

// Exposed for tests; the caller holds the wallet lock.
BumpResult CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_owned_inputs,
                                  std::vector<bilingual_str>& errors);
BumpResult CheckNewFeeRate(const CWallet& wallet, const CMutableTransaction& mtx, const CFeeRate& new_feerate,
                           int64_t maxtxsize, CAmount old_fee, std::vector<bilingual_str>& errors);
// The relay minimum (old fee plus the incremental fee at maxtxsize), the
// wallet's required fee and -maxtxfee, for a replacement paying new_total_fee.
BumpResult CheckNewTotalFee(const CWallet& wallet, CAmount new_total_fee, int64_t maxtxsize, CAmount old_fee,
                            std::vector<bilingual_str>& errors);
CFeeRate EstimateBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee,
                             const CCoinControl& coin_control);

namespace detail {
// The weight of the foreign input at index once every ECDSA signature its
// scripts check has the largest size; txdata covers every spent output.
// Exposed for tests.
int64_t MaxForeignInputWeight(const CTransaction& tx, unsigned int index, const CTxOut& spent,
                              const PrecomputedTransactionData& txdata);
} // namespace detail

} // namespace feebumper
} // namespace wallet

#endif // VELTRIX_WALLET_FEEBUMPER_H
