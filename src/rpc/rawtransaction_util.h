// Helpers of the commands that build or sign transactions from JSON: the
// "inputs", "outputs", "locktime", "replaceable" and "version" arguments into
// an unsigned transaction, "prevtxs" into spent coins and scripts, signing
// with the result object, and the result descriptors of a decoded
// transaction. Every failure throws a JSON-RPC error object; nothing is
// returned half built.
//
// Thread-safety: stateless; everything written belongs to the caller.
#ifndef VELTRIX_RPC_RAWTRANSACTION_UTIL_H
#define VELTRIX_RPC_RAWTRANSACTION_UTIL_H

#include <addresstype.h>
#include <coins.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <util/translation.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct FlatSigningProvider;
class SigningProvider;
class UniValue;

CMutableTransaction ConstructTransaction(const UniValue& inputs_in, const UniValue& outputs_in, const UniValue& locktime,
                                         std::optional<bool> rbf, uint32_t version);
void AddInputs(CMutableTransaction& rawTx, const UniValue& inputs_in, std::optional<bool> rbf);
// An object as it is, or an array of one-member objects merged in order
// (repeated names kept).
UniValue NormalizeOutputs(const UniValue& outputs_in);
std::vector<std::pair<CTxDestination, CAmount>> ParseOutputs(const UniValue& outputs);
void AddOutputs(CMutableTransaction& rawTx, const UniValue& outputs_in);

// Not transactional: what earlier elements added stays on failure.
void ParsePrevouts(const UniValue& prevTxsUnival, FlatSigningProvider* keystore, std::map<COutPoint, Coin>& coins);

void SignTransactionForRPC(CMutableTransaction& mtx, const SigningProvider* keystore,
                           const std::map<COutPoint, Coin>& coins, const UniValue& hashType, UniValue& result);
void SignTransactionResultToJSON(CMutableTransaction& mtx, bool complete, const std::map<COutPoint, Coin>& coins,
                                 const std::map<int, bilingual_str>& input_errors, UniValue& result);
// The result of the commands that answer through SignTransactionResultToJSON.
RPCResult SignedRawTransactionResultDoc();

std::vector<RPCResult> DecodedTxDoc(const std::string& txid_field_doc, bool wallet);

#endif // VELTRIX_RPC_RAWTRANSACTION_UTIL_H
