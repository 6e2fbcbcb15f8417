/*
 * Drives an external signing program by running it once per request and parsing the JSON it
 * prints. Enumerate turns the reported devices into ExternalSigner objects, which keep the split
 * command, chain and fingerprint; the other methods append their arguments to that command, so
 * each run names its device and network again. Enumerate reports bad replies by throwing, while
 * SignTransaction returns false with a message, though exceptions raised while running the program
 * pass through it.
 */
#include <external_signer.h>

#include <common/run_command.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <stdexcept>

namespace {
// Splits at blanks and tabs only and gives quotes no meaning, so the program's path must not
// contain a blank.
std::vector<std::string> SplitCommand(const std::string& command) { return util::Split(command, " \t"); }

// Takes the first list by value, so m_command stays unchanged when arguments are appended to it.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

ExternalSigner::ExternalSigner(std::vector<std::string> command, std::string chain, std::string fingerprint,
                               std::string name)
    : m_command{std::move(command)}, m_chain{std::move(chain)}, m_fingerprint{std::move(fingerprint)},
      m_name{std::move(name)}
{
}

std::vector<std::string> ExternalSigner::NetworkArg() const { return {"--chain", m_chain}; }

// Appends to signers, and entries already there take part in the duplicate check. If a later entry
// throws, the earlier ones stay in the list. The result is never false; failure is an exception.
bool ExternalSigner::Enumerate(const std::string& command, std::vector<ExternalSigner>& signers,
                               const std::string& chain)
{
    const UniValue result = RunCommandParseJSON(Concat(SplitCommand(command), {"enumerate"}));
    if (!result.is_array()) {
        throw std::runtime_error(tinyformat::format("'%s' received invalid response, expected array of signers", command));
    }
    for (const UniValue& signer : result.get_values()) {
        // A missing member reads as null, so only a reported error gets past the test below, and
        // one such device ends the whole enumeration.
        const UniValue& error = signer.find_value("error");
        if (!error.is_null()) {
            if (!error.is_str()) throw std::runtime_error(tinyformat::format("'%s' error", command));
            throw std::runtime_error(tinyformat::format("'%s' error: %s", command, error.get_str()));
        }
        const UniValue& fingerprint = signer.find_value("fingerprint");
        if (fingerprint.is_null()) {
            throw std::runtime_error(tinyformat::format("'%s' received invalid response, missing signer fingerprint", command));
        }
        const std::string& fingerprint_str = fingerprint.get_str();
        // A device listed twice is skipped; the entries after it still count.
        const bool duplicate = std::any_of(signers.begin(), signers.end(),
                                           [&](const ExternalSigner& s) { return s.m_fingerprint == fingerprint_str; });
        if (duplicate) continue;
        std::string name;
        const UniValue& model = signer.find_value("model");
        // A missing, empty or non-text model leaves the name empty; the device is still listed.
        if (model.is_str() && !model.get_str().empty()) name = model.get_str();
        signers.emplace_back(SplitCommand(command), chain, fingerprint_str, name);
    }
    return true;
}

// The descriptor travels as one argument and is not split. The reply is returned unexamined, so
// the caller must look for an error member.
UniValue ExternalSigner::DisplayAddress(const std::string& descriptor) const
{
    return RunCommandParseJSON(
        Concat(Concat(Concat(m_command, {"--fingerprint", m_fingerprint}), NetworkArg()), {"displayaddress", "--desc", descriptor}));
}

UniValue ExternalSigner::GetDescriptors(int account)
{
    return RunCommandParseJSON(Concat(Concat(Concat(m_command, {"--fingerprint", m_fingerprint}), NetworkArg()),
                                      std::vector<std::string>{"getdescriptors", "--account", tinyformat::format("%d", account)}));
}

// Works on copies until the final Merge, so each earlier failure leaves psbtx as it was.
bool ExternalSigner::SignTransaction(PartiallySignedTransaction& psbtx, std::string& error)
{
    DataStream ssTx;
    psbtx.Serialize(ssTx);
    const std::string psbt_base64 = EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(ssTx.data()), ssTx.size()});

    const std::vector<unsigned char> parsed_fingerprint = ParseHex(m_fingerprint);
    auto matches = [&](const KeyOriginInfo& origin) {
        // Eight hex digits give four bytes, for example 00aabbcc. The size test comes first
        // because std::equal reads as many bytes from the origin as the parsed fingerprint has.
        return parsed_fingerprint.size() == 4 && std::equal(parsed_fingerprint.begin(), parsed_fingerprint.end(), origin.fingerprint);
    };
    // One matching key origin in one input is enough, in either the ordinary or the taproot
    // derivations. The program is not started when there is none.
    const bool any_match = std::any_of(psbtx.inputs.begin(), psbtx.inputs.end(), [&](const PSBTInput& input) {
        for (const auto& [_, origin] : input.bip32_derivs) {
            if (matches(origin)) return true;
        }
        for (const auto& [_, leaves_origin] : input.taproot_bip32_derivs) {
            if (matches(leaves_origin.second)) return true;
        }
        return false;
    });
    if (!any_match) {
        error = "Signer fingerprint " + m_fingerprint + " does not match any of the inputs:\n" + psbt_base64;
        return false;
    }

    const std::vector<std::string> command =
        Concat(Concat(m_command, {"--stdin", "--fingerprint", m_fingerprint}), NetworkArg());
    // The transaction goes through standard input because its base64 text can exceed the system's
    // limit on command-line length.
    const UniValue signer_result = RunCommandParseJSON(command, "signtx " + psbt_base64);

    if (signer_result.find_value("error").is_str()) {
        error = signer_result.find_value("error").get_str();
        return false;
    }
    if (!signer_result.find_value("psbt").is_str()) {
        error = "Unexpected result from signer";
        return false;
    }
    PartiallySignedTransaction signer_psbtx;
    std::string signer_psbt_error;
    if (!DecodeBase64PSBT(signer_psbtx, signer_result.find_value("psbt").get_str(), signer_psbt_error)) {
        error = tinyformat::format("TX decode failed %s", signer_psbt_error);
        return false;
    }
    // A signer must not swap the transaction: only what it added is taken.
    if (!psbtx.Merge(signer_psbtx)) {
        error = "Signer returned a PSBT of another transaction";
        return false;
    }
    // Means that the reply was merged, not that the transaction is now fully signed.
    return true;
}
