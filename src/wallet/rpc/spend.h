// Definitions of the sending, funding, fee-bumping and PSBT commands, and the
// option readers they share.
#ifndef VELTRIX_WALLET_RPC_SPEND_H
#define VELTRIX_WALLET_RPC_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <rpc/util.h>
#include <wallet/wallet.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class RPCHelpMan;
class UniValue;
struct CMutableTransaction;
struct PartiallySignedTransaction;

namespace wallet {
namespace feebumper {
enum class BumpResult;
} // namespace feebumper

class CCoinControl;
struct CreatedTransactionResult;

// Fee rate (tov/vB), confirmation target and estimate mode into the coin
// control; override_min_fee lets an explicit rate go below the wallet minimum.
void ApplyFeeOptions(const CWallet& wallet, CCoinControl& cc, const UniValue& conf_target,
                     const UniValue& estimate_mode, const UniValue& fee_rate, bool override_min_fee);
// Positional fee arguments into the options object, which afterwards always
// holds "conf_target", "estimate_mode" and "fee_rate".
void MergeFeeArguments(const UniValue& conf_target, const UniValue& estimate_mode, const UniValue& fee_rate,
                       UniValue& options);
// The inputs that carry a "weight" become the options' "input_weights".
void CollectInputWeights(const UniValue& inputs, UniValue& options);
// Throws on the first camelCase option name present.
void RejectOldOptionNames(const UniValue& options);
// Positions (numbers) and destination texts into output positions.
std::set<int> ParseSubtractFeeOutputs(const UniValue& instructions, const std::vector<std::string>& destinations);
std::vector<CRecipient> MakeRecipients(const std::vector<std::pair<CTxDestination, CAmount>>& outputs,
                                       const std::set<int>& subtract_fee_positions);

std::vector<RPCArg> FundingOptionsDoc();
std::vector<RPCArg> OutputsArgDoc();

// Reads the funding options into coin_control and funds tx (no outputs yet)
// with the recipients; throws JSON-RPC errors.
CreatedTransactionResult FundTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                         const std::vector<CRecipient>& recipients, const UniValue& options,
                                         CCoinControl& coin_control, bool override_min_fee);
// FundTransaction without its wait for the chain: for a caller that waited
// before taking the wallet lock, which the chain's notifications need.
CreatedTransactionResult FundSyncedTransaction(CWallet& wallet, const CMutableTransaction& tx,
                                               const std::vector<CRecipient>& recipients, const UniValue& options,
                                               CCoinControl& coin_control, bool override_min_fee);
// Lock time, signatures through a PSBT, then the reply of send and sendall:
// the PSBT, the raw transaction, or the transaction committed.
UniValue CompleteCreatedTransaction(CWallet& wallet, const UniValue& options, CMutableTransaction& tx);
// Base64 of the serialized PSBT.
std::string EncodePSBT(const PartiallySignedTransaction& psbtx);
// The remainder split over the open recipients: the first gets the share
// plus what the division leaves.
std::vector<CAmount> SplitRemainder(CAmount remainder, size_t count);
// Creates, signs and commits; the caller holds the wallet lock.
UniValue SendToRecipients(CWallet& wallet, const CCoinControl& coin_control, std::vector<CRecipient> recipients,
                          mapValue_t map_value, bool verbose);

RPCHelpMan fundrawtransaction();
RPCHelpMan sendtoaddress();
RPCHelpMan sendmany();
RPCHelpMan send();
RPCHelpMan sendall();
RPCHelpMan walletcreatefundedpsbt();
RPCHelpMan walletprocesspsbt();
RPCHelpMan signrawtransactionwithwallet();
// One definition for both bump commands; "psbtbumpfee" returns a PSBT.
RPCHelpMan bumpfee_helper(const std::string& method_name);
RPCHelpMan bumpfee();
RPCHelpMan psbtbumpfee();
// The RPC error code of a fee bumper's refusal.
int BumpResultRpcCode(feebumper::BumpResult result);

} // namespace wallet

#endif // VELTRIX_WALLET_RPC_SPEND_H
