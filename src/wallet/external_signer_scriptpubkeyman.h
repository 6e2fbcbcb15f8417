// ExternalSignerScriptPubKeyMan: a descriptor key manager whose keys live in
// an external signer program (-signer). For now it adds only what setting up
// a signer wallet needs: finding the one signer, and installing a descriptor
// the signer reported. Locking as DescriptorScriptPubKeyMan.
#ifndef VELTRIX_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
#define VELTRIX_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H

#include <external_signer.h>
#include <util/result.h>
#include <wallet/scriptpubkeyman.h>

#include <memory>
#include <string>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

class ExternalSignerScriptPubKeyMan : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;

    // The one signer the -signer command (read through chain) lists.
    static util::Result<ExternalSigner> GetExternalSigner(interfaces::Chain& chain);

    // Installs desc as this manager's descriptor and writes its record.
    // Requires a descriptor wallet of an external signer. Throws
    // std::runtime_error when the write fails.
    bool SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc);
};

} // namespace wallet

#endif // VELTRIX_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
