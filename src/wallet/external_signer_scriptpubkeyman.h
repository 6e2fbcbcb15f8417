// ExternalSignerScriptPubKeyMan: a descriptor key manager whose keys live in
// an external signer program (-signer). It holds public descriptors only.
// Beyond the descriptor manager it finds the one signer to talk to, installs
// a descriptor the signer reported, passes PSBTs to the signer to sign, and
// asks it to show an address. The signer program runs synchronously on the
// calling thread. Locking as DescriptorScriptPubKeyMan.
#ifndef VELTRIX_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
#define VELTRIX_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H

#include <addresstype.h>
#include <external_signer.h>
#include <util/result.h>
#include <wallet/scriptpubkeyman.h>

#include <memory>
#include <optional>
#include <string>

class UniValue;

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {

// A displayaddress reply: its string "error", else an "address" string that
// must equal address.
util::Result<void> CheckDisplayAddressReply(const UniValue& reply, const std::string& address);

class ExternalSignerScriptPubKeyMan : public DescriptorScriptPubKeyMan
{
public:
    using DescriptorScriptPubKeyMan::DescriptorScriptPubKeyMan;

    // The one signer the -signer command (read through chain) lists. Errors
    // of running the command are thrown.
    static util::Result<ExternalSigner> GetExternalSigner(interfaces::Chain& chain);

    // Installs desc as this manager's descriptor (range 0..0), writes it,
    // tops it up and clears the wallet's blank flag. Requires a descriptor
    // wallet of an external signer. Throws std::runtime_error when the write
    // fails, after the descriptor in memory was replaced.
    bool SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc);

    // Asks signer to show dest, whose script this manager owns.
    util::Result<void> DisplayAddress(const CTxDestination& dest, const ExternalSigner& signer) const;

    // Without sign, the descriptor manager's filling. With sign, the signer
    // signs unless every input is already final; its reply is merged only
    // when it is the same transaction.
    std::optional<common::PSBTError> FillPSBT(PartiallySignedTransaction& psbt, const PrecomputedTransactionData& txdata,
                                              std::optional<int> sighash_type = std::nullopt, bool sign = true,
                                              bool bip32derivs = false, int* n_signed = nullptr,
                                              bool finalize = true) const override;
};

} // namespace wallet

#endif // VELTRIX_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
