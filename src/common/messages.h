// Texts that several programs show to users, kept in one place so that one
// condition is reported with the same words everywhere: the fee estimate
// modes and their help, the reasons of fee estimates, the texts of
// transaction submission and PSBT errors, and the messages of option checks
// at start-up.
//
// Option messages are translatable (both halves of the bilingual_str come
// from the translation hook); error-code texts are untranslated. A code
// outside its table is a programming error and stops the process, except
// for fee reasons, which answer "Unknown".
//
// Thread-safe: the two tables are built once on first use and only read.
#ifndef VELTRIX_COMMON_MESSAGES_H
#define VELTRIX_COMMON_MESSAGES_H

#include <util/translation.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The fee estimate mode a user can choose.
enum class FeeMode {
    Unset = 0,
    Economical = 1,
    Conservative = 2,
};

// The reason attached to a fee estimate; the fee estimator defines its
// values (0 to 7).
enum class FeeReason : int32_t;

namespace common {

// The result of submitting a transaction to the mempool; OK is the success.
enum class TransactionError {
    OK = 0,
    INPUTS_MISSING_OR_SPENT = 1,
    OUTPUTS_ALREADY_IN_UTXO_SET = 2,
    REJECTED_BY_MEMPOOL = 3,
    MEMPOOL_INTERNAL_ERROR = 4,
    FEE_EXCEEDS_MAXIMUM = 5,
    BURN_EXCEEDS_MAXIMUM = 6,
    INVALID_PACKAGE = 7,
};

// The result of PSBT operations; unlike TransactionError, the success is the
// last code.
enum class PSBTError {
    MissingInputs = 0,
    SighashMismatch = 1,
    ExternalSignerNotFound = 2,
    ExternalSignerFailed = 3,
    Unsupported = 4,
    Incomplete = 5,
    Ok = 6,
};

// "unset", "economical", "conservative", in that order.
const std::vector<std::pair<std::string, FeeMode>>& FeeModeMap();
// Case-insensitive (ASCII) exact match; out is untouched on false.
bool FeeModeFromString(std::string_view mode_string, FeeMode& fee_estimate_mode);
std::string FeeModes(const std::string& delimiter);
// The help paragraph of one mode; default_info describes what "unset" falls
// back to.
std::string FeeModeInfo(const std::pair<std::string, FeeMode>& mode, const std::string& default_info);
std::string FeeModesDetail(std::string default_info);
std::string InvalidEstimateModeErrorMessage();

std::string StringForFeeReason(FeeReason reason);

bilingual_str TransactionErrorString(TransactionError error);
bilingual_str PSBTErrorString(PSBTError error);

// optname without its dash.
bilingual_str ResolveErrorMessage(const std::string& optname, const std::string& strBind);
// optname as the user wrote it, with its dash ("-rpcbind").
bilingual_str InvalidPortErrorMessage(const std::string& optname, const std::string& strPort);
// optname without its dash.
bilingual_str AmountErrorMessage(const std::string& optname, const std::string& strValue);
// optname with its dash ("-mintxfee").
bilingual_str AmountTooHighWarning(const std::string& optname);

} // namespace common

#endif // VELTRIX_COMMON_MESSAGES_H
