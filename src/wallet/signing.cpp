// Signing through the wallet: every signature goes through the key
// managers; the wallet only gathers the spent coins, picks the managers and
// reports. Also the lookups that serve signing and display: an address on an
// external signer, the descriptors behind a script, and the descriptors made
// from legacy key data.
#include <wallet/wallet.h>

#include <coins.h>
#include <common/signmessage.h>
#include <psbt.h>
#include <script/sign.h>
#include <util/check.h>
#include <wallet/external_signer_scriptpubkeyman.h>

#include <source_location>
#include <stdexcept>

namespace wallet {

// Builds the map of spent coins from the wallet's own transactions, then hands it to
// SignTransactionWithCoins. Input errors collected there stay in a local map, so the caller learns
// only success or failure.
bool CWallet::SignTransaction(CMutableTransaction& tx) const
{
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& input : tx.vin) {
        // An output index equal to the output count is already out of range: for a transaction
        // with two outputs, n = 1 passes and n = 2 returns false.
        const auto it{mapWallet.find(input.prevout.hash)};
        // One unknown input and nothing is signed: a partly signed result
        // would read as the wallet's answer for the whole transaction.
        if (it == mapWallet.end() || input.prevout.n >= it->second.tx->vout.size()) return false;
        const CWalletTx& wtx{it->second};
        // A coin whose transaction is not in a confirmed state gets height 0.
        const auto* confirmed{std::get_if<TxStateConfirmed>(&wtx.m_state)};
        coins.emplace(input.prevout,
                      Coin{wtx.tx->vout[input.prevout.n], confirmed ? confirmed->confirmed_block_height : 0,
                           wtx.IsCoinBase()});
    }
    std::map<int, bilingual_str> input_errors;
    return SignTransactionWithCoins(tx, coins, SIGHASH_DEFAULT, input_errors);
}

bool CWallet::SignTransactionWithCoins(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                       std::map<int, bilingual_str>& input_errors) const
{
    // The managers take turns on the same tx and input_errors, so whatever one writes before
    // returning false is still there for the next. The first to return true ends the search.
    for (ScriptPubKeyMan* spkm : CollectAllScriptPubKeyMans()) {
        if (spkm->SignTransaction(tx, coins, sighash, input_errors)) return true;
    }
    return false;
}

// Lets every manager add what it can to one PSBT. A return of nullopt means no manager failed, not
// that signing is finished; that is what complete tells. On an error, complete is left unassigned
// and n_signed keeps the sum of the managers before it.
std::optional<common::PSBTError> CWallet::FillPSBT(PartiallySignedTransaction& psbtx, bool& complete,
                                                   std::optional<int> sighash_type, bool sign, bool bip32derivs,
                                                   int* n_signed, bool finalize) const
{
    if (n_signed) *n_signed = 0;
    LOCK(m_wallet_mutex);
    // An input whose transaction the wallet does not know is left as it is, unlike in
    // SignTransaction. Fewer input records than transaction inputs makes at() throw
    // std::out_of_range.
    for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
        PSBTInput& input{psbtx.inputs.at(i)};
        if (PSBTInputSigned(input) || input.non_witness_utxo) continue;
        const auto it{mapWallet.find(psbtx.tx->vin[i].prevout.hash)};
        if (it != mapWallet.end()) input.non_witness_utxo = it->second.tx;
    }

    // Computed after the loop above because it reads the spent outputs that the loop may just have
    // filled in.
    const PrecomputedTransactionData txdata{PrecomputePSBTData(psbtx)};
    for (ScriptPubKeyMan* spkm : CollectAllScriptPubKeyMans()) {
        int n_signed_this_spkm{0};
        if (const auto error{spkm->FillPSBT(psbtx, txdata, sighash_type, sign, bip32derivs, &n_signed_this_spkm,
                                            finalize)}) {
            return error;
        }
        if (n_signed) *n_signed += n_signed_this_spkm;
    }

    // Comes after the managers, so that each still sees the full previous transactions.
    DropNonWitnessUtxos(psbtx);

    // One unfinished input makes the result false for good: true, then false, then true gives
    // false. A transaction without inputs counts as complete.
    complete = true;
    for (size_t i = 0; i < psbtx.tx->vin.size(); ++i) {
        complete &= PSBTInputSignedAndVerified(psbtx, static_cast<unsigned int>(i), &txdata);
    }
    return std::nullopt;
}

// The first manager that can provide for the key's pay-to-pubkey-hash script decides the result;
// if it fails, no other is tried.
SigningResult CWallet::SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const
{
    const CScript script{GetScriptForDestination(pkhash)};
    SignatureData sigdata;
    // Held through the search too: a manager may be replaced meanwhile.
    LOCK(m_wallet_mutex);
    for (const auto& [_, spkm] : m_spk_managers) {
        if (spkm->CanProvide(script, sigdata)) return spkm->SignMessage(message, pkhash, str_sig);
    }
    return SigningResult::NO_PRIVATE_KEY;
}

util::Result<void> CWallet::DisplayAddress(const CTxDestination& dest)
{
    const CScript script{GetScriptForDestination(dest)};
    for (ScriptPubKeyMan* spkm : GetScriptPubKeyMansForScript(script)) {
        auto* signer_spkm{dynamic_cast<ExternalSignerScriptPubKeyMan*>(spkm)};
        if (!signer_spkm) continue;
        // Looked up only once a matching manager is found. A failed lookup throws, while an
        // address without such a manager comes back as an error result.
        const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::GetExternalSigner(chain())};
        if (!signer) throw std::runtime_error(util::ErrorString(signer).original);
        return signer_spkm->DisplayAddress(dest, *signer);
    }
    return util::Error{Untranslated("There is no ScriptPubKeyManager for this address")};
}

std::vector<WalletDescriptor> CWallet::GetDescriptorsForScript(const CScript& script) const
{
    std::vector<WalletDescriptor> descs;
    for (ScriptPubKeyMan* spkm : GetScriptPubKeyMansForScript(script)) {
        if (const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)}) {
            // GetWalletDescriptor needs this lock held; it returns a copy, which stays usable
            // after the release.
            LOCK(desc_spkm->m_desc_mutex);
            descs.push_back(desc_spkm->GetWalletDescriptor());
        }
    }
    return descs;
}

// The caller takes the wallet's lock first, because the conversion may decrypt keys while holding
// the key-store lock. On success error is left untouched.
std::optional<MigrationData> CWallet::GetDescriptorsForLegacy(bilingual_str& error) const
{
    LegacyDataSPKM* legacy_spkm{FindLegacyDataSPKM()};
    if (!legacy_spkm) {
        error = Untranslated(StrFormatInternalBug("Error: Legacy wallet data missing", std::source_location::current()));
        return std::nullopt;
    }
    std::optional<MigrationData> data{legacy_spkm->MigrateToDescriptor()};
    if (!data) {
        error = _("Error: Unable to produce descriptors for this legacy wallet. Make sure to provide the wallet's "
                  "passphrase if it is encrypted.");
        return std::nullopt;
    }
    return data;
}

} // namespace wallet
