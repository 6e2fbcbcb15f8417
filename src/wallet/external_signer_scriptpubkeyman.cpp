#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <interfaces/chain.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/wallet.h>

#include <cassert>
#include <stdexcept>
#include <vector>

namespace wallet {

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
    m_wallet_descriptor = WalletDescriptor{std::shared_ptr<Descriptor>{std::move(desc)}, GetTime(), 0, 0, 0};
    if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        throw std::runtime_error(std::string{__func__} + ": writing descriptor failed");
    }
    return true;
}

} // namespace wallet
