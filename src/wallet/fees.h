// The wallet's fee rules: the floor rate every transaction must pay, the rate
// chosen for a new transaction from coin control, the node's estimator and
// the wallet's settings, and the rate below which change is given up to the
// fee. Transaction creation, fee bumping and the wallet interface call them.
//
// They keep no state and take no lock; the chain calls lock inside the
// node. The wallet must be attached to a chain.
#ifndef VELTRIX_WALLET_FEES_H
#define VELTRIX_WALLET_FEES_H

#include <consensus/amount.h>
#include <policy/feerate.h>

#include <cstdint>

struct SmartFeeDetail;

namespace wallet {

class CCoinControl;
class CWallet;

// The higher of -mintxfee and the node's minimum relay rate.
CFeeRate RequiredFeeRate(const CWallet& wallet);
CAmount ComputeRequiredFee(const CWallet& wallet, uint32_t virtual_size);

// The rate for a new transaction. A zero rate (no estimate and no fallback)
// comes back with reason FALLBACK and means no usable rate; the caller
// turns it into its error. detail, when given, gets the estimator's record
// and the reason the rate was raised, if it was.
CFeeRate ChooseFeeRate(const CWallet& wallet, const CCoinControl& coin_control, SmartFeeDetail* detail = nullptr);
CAmount ComputeMinimumFee(const CWallet& wallet, uint32_t virtual_size, const CCoinControl& coin_control,
                          SmartFeeDetail* detail = nullptr);

// Change worth less than spending it at this rate goes to the fee.
CFeeRate DiscardRate(const CWallet& wallet);

} // namespace wallet

#endif // VELTRIX_WALLET_FEES_H
