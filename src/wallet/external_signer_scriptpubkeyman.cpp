/*
 * Ties a descriptor wallet to the single signer program behind -signer. Descriptors are stored and
 * topped up in the wallet, while signatures and on-screen address checks come from the device. No
 * signer is kept between calls: signing looks it up again whenever it needs the device, so a
 * missing or second device fails that call alone. Work that asks for no signature stays with
 * DescriptorScriptPubKeyMan.
 */
#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <interfaces/chain.h>
#include <json/univalue.h>
#include <key_io.h>
#include <logging.h>
#include <psbt.h>
#include <script/descriptor.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <vector>

namespace wallet {

// An error string wins over an address, so a reply holding both is a failure. An address that is
// absent or not a string counts as not echoed. The comparison is exact, letter case included.
util::Result<void> CheckDisplayAddressReply(const UniValue& reply, const std::string& address)
{
    const UniValue& error{reply.find_value("error")};
    if (error.is_str()) return util::Error{tinyformat::format(_("Signer returned error: %s"), error.get_str())};
    const UniValue& echoed{reply.find_value("address")};
    if (!echoed.is_str()) return util::Error{_("Signer did not echo address")};
    if (echoed.get_str() != address) {
        return util::Error{tinyformat::format(_("Signer echoed unexpected address %s"), echoed.get_str())};
    }
    return {};
}

// Zero signers and several signers are both errors, because nothing here could choose between two.
// A setting that is absent or not a string becomes an empty command and returns before Enumerate
// runs.
util::Result<ExternalSigner> ExternalSignerScriptPubKeyMan::GetExternalSigner(interfaces::Chain& chain)
{
    const UniValue setting{chain.getSetting("-signer")};
    const std::string command{setting.is_str() ? setting.get_str() : std::string{}};
    if (command.empty()) return util::Error{Untranslated("restart veltrixd with -signer=<cmd>")};
    std::vector<ExternalSigner> signers;
    ExternalSigner::Enumerate(command, signers, Params().GetChainTypeString());
    if (signers.empty()) return util::Error{Untranslated("No external signers found")};
    if (signers.size() > 1) {
        return util::Error{Untranslated("More than one external signer found. Please connect only one at a time.")};
    }
    return signers.front();
}

bool ExternalSignerScriptPubKeyMan::SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc)
{
    LOCK(m_desc_mutex);
    assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    assert(m_storage.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
    // Set before the write, which stores this very member. The time is the moment of setup and the
    // zeros leave the range empty, to be filled by the top-up below through the same batch.
    m_wallet_descriptor = WalletDescriptor{std::shared_ptr<Descriptor>{std::move(desc)}, GetTime(), 0, 0, 0};
    if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        throw std::runtime_error(std::string{__func__} + ": writing descriptor failed");
    }
    if (!TopUpWithDB(batch)) throw std::runtime_error(std::string{__func__} + ": topping up descriptor failed");
    m_storage.UnsetBlankWalletFlag(batch);
    return true;
}

util::Result<void> ExternalSignerScriptPubKeyMan::DisplayAddress(const CTxDestination& dest,
                                                                 const ExternalSigner& signer) const
{
    // The descriptor is inferred from this one script, so the device is asked about a single
    // address. dest must be one this manager can solve: the assert stops the program when no
    // provider comes back.
    const CScript script{GetScriptForDestination(dest)};
    const std::unique_ptr<SigningProvider> provider{GetSolvingProvider(script)};
    assert(provider);
    const std::unique_ptr<Descriptor> desc{InferDescriptor(script, *provider)};
    const UniValue reply{signer.DisplayAddress(desc->ToString())};
    return CheckDisplayAddressReply(reply, EncodeDestination(dest));
}

// An empty result means that no error occurred, not that the transaction is complete. The signing
// path leaves n_signed untouched.
std::optional<common::PSBTError> ExternalSignerScriptPubKeyMan::FillPSBT(PartiallySignedTransaction& psbt,
                                                                         const PrecomputedTransactionData& txdata,
                                                                         std::optional<int> sighash_type, bool sign,
                                                                         bool bip32derivs, int* n_signed,
                                                                         bool finalize) const
{
    if (!sign) {
        return DescriptorScriptPubKeyMan::FillPSBT(psbt, txdata, sighash_type, /*sign=*/false, bip32derivs, n_signed,
                                                   finalize);
    }
    // With every input signed there is nothing to ask for, so no device has to be connected.
    // all_of is true for an empty list, so a transaction without inputs ends here too.
    if (std::all_of(psbt.inputs.begin(), psbt.inputs.end(), [](const PSBTInput& in) { return PSBTInputSigned(in); })) {
        return std::nullopt;
    }
    // Only a wallet makes these managers, and the signer command is a
    // setting of the node the wallet is attached to.
    const auto* wallet{dynamic_cast<const CWallet*>(&m_storage)};
    assert(wallet);
    const util::Result<ExternalSigner> signer{GetExternalSigner(wallet->chain())};
    if (!signer) {
        LogWarning("%s", util::ErrorString(signer).original);
        return common::PSBTError::ExternalSignerNotFound;
    }
    std::string failure;
    // SignTransaction wants a mutable signer, and its result is a copy anyway.
    ExternalSigner device{*signer};
    // The signer's own explanation goes to the log only; the caller gets just the error code.
    if (!device.SignTransaction(psbt, failure)) {
        LogWarning("Failed to sign: %s\n", failure);
        return common::PSBTError::ExternalSignerFailed;
    }
    if (finalize) FinalizePSBT(psbt);
    return std::nullopt;
}

} // namespace wallet
