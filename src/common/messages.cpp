#include <common/messages.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <map>

namespace common {

const std::vector<std::pair<std::string, FeeMode>>& FeeModeMap()
{
    static const std::vector<std::pair<std::string, FeeMode>> FEE_MODES{
        {"unset", FeeMode::Unset},
        {"economical", FeeMode::Economical},
        {"conservative", FeeMode::Conservative},
    };
    return FEE_MODES;
}

bool FeeModeFromString(std::string_view mode_string, FeeMode& fee_estimate_mode)
{
    const std::string mode{ToUpper(mode_string)};
    for (const auto& [name, value] : FeeModeMap()) {
        if (ToUpper(name) == mode) {
            fee_estimate_mode = value;
            return true;
        }
    }
    return false;
}

std::string FeeModes(const std::string& delimiter)
{
    std::string out;
    for (const auto& [name, value] : FeeModeMap()) {
        if (!out.empty()) out += delimiter;
        out += name;
    }
    return out;
}

std::string FeeModeInfo(const std::pair<std::string, FeeMode>& mode, const std::string& default_info)
{
    switch (mode.second) {
    case FeeMode::Unset:
        return tinyformat::format("%s means no mode set (%s). \n", mode.first, default_info);
    case FeeMode::Economical:
        return tinyformat::format("%s estimates use a shorter time horizon, making them more\n"
                                  "responsive to short-term drops in the prevailing fee market. This mode\n"
                                  "potentially returns a lower fee rate estimate.\n",
                                  mode.first);
    case FeeMode::Conservative:
        return tinyformat::format("%s estimates use a longer time horizon, making them\n"
                                  "less responsive to short-term drops in the prevailing fee market. This mode\n"
                                  "potentially returns a higher fee rate estimate.\n",
                                  mode.first);
    }
    Assert(false);
    return {};
}

std::string FeeModesDetail(std::string default_info)
{
    std::string info;
    for (const auto& fee_mode : FeeModeMap()) {
        info += FeeModeInfo(fee_mode, default_info);
    }
    return tinyformat::format("%s \n%s", FeeModes(", "), info);
}

std::string InvalidEstimateModeErrorMessage()
{
    return "Invalid estimate_mode parameter, must be one of: \"" + FeeModes("\", \"") + "\"";
}

std::string StringForFeeReason(FeeReason reason)
{
    static const std::map<int32_t, std::string> fee_reason_strings{
        {0, "None"},
        {1, "Half Target 60% Threshold"},
        {2, "Target 85% Threshold"},
        {3, "Double Target 95% Threshold"},
        {4, "Conservative Double Target longer horizon"},
        {5, "Mempool Min Fee"},
        {6, "Fallback fee"},
        {7, "Minimum Required Fee"},
    };
    const auto it{fee_reason_strings.find(static_cast<int32_t>(reason))};
    if (it == fee_reason_strings.end()) return "Unknown";
    return it->second;
}

bilingual_str TransactionErrorString(TransactionError error)
{
    switch (error) {
    case TransactionError::OK: return Untranslated("No error");
    case TransactionError::INPUTS_MISSING_OR_SPENT: return Untranslated("Inputs missing or spent");
    case TransactionError::OUTPUTS_ALREADY_IN_UTXO_SET: return Untranslated("Transaction outputs already in utxo set");
    case TransactionError::REJECTED_BY_MEMPOOL: return Untranslated("Transaction rejected by mempool");
    case TransactionError::MEMPOOL_INTERNAL_ERROR: return Untranslated("Mempool internal error");
    case TransactionError::FEE_EXCEEDS_MAXIMUM:
        return Untranslated("Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    case TransactionError::BURN_EXCEEDS_MAXIMUM:
        return Untranslated("Unspendable output exceeds maximum configured by user (maxburnamount)");
    case TransactionError::INVALID_PACKAGE: return Untranslated("Transaction rejected due to invalid package");
    }
    Assert(false);
    return {};
}

bilingual_str PSBTErrorString(PSBTError error)
{
    switch (error) {
    case PSBTError::MissingInputs: return Untranslated("Inputs missing or spent");
    case PSBTError::SighashMismatch: return Untranslated("Specified sighash value does not match value stored in PSBT");
    case PSBTError::ExternalSignerNotFound: return Untranslated("External signer not found");
    case PSBTError::ExternalSignerFailed: return Untranslated("External signer failed to sign");
    case PSBTError::Unsupported: return Untranslated("Signer does not support PSBT");
    case PSBTError::Incomplete: return Untranslated("Input needs additional signatures or other data");
    case PSBTError::Ok: return Untranslated("No errors");
    }
    Assert(false);
    return {};
}

bilingual_str ResolveErrorMessage(const std::string& optname, const std::string& strBind)
{
    return tinyformat::format(_("Cannot resolve -%s address: '%s'"), optname, strBind);
}

bilingual_str InvalidPortErrorMessage(const std::string& optname, const std::string& strPort)
{
    return tinyformat::format(_("Invalid port specified in %s: '%s'"), optname, strPort);
}

bilingual_str AmountErrorMessage(const std::string& optname, const std::string& strValue)
{
    return tinyformat::format(_("Invalid amount for -%s=<amount>: '%s'"), optname, strValue);
}

bilingual_str AmountTooHighWarning(const std::string& optname)
{
    return tinyformat::format(_("%s is set very high!"), optname);
}

} // namespace common
