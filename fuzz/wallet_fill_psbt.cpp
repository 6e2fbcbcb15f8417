// Arbitrary PSBTs filled by a small descriptor wallet that holds one coin
// of every default type on both chains, under every combination of sign,
// key origins and finalize, with several sighash types. Filling never
// crashes; a failure is a named error value; a PSBT filled with a type the
// commands accept encodes and decodes to the same bytes; with signing off no signature appears, and
// with origins off no key origin appears.
#include <chainparams.h>
#include <common/messages.h>
#include <key.h>
#include <psbt.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <streams.h>
#include <util/check.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The in-memory test database, compiled into this target.
#include "wallet/mockdb.cpp"

#include "fuzz.h"

using namespace wallet;

namespace {

// The wallet's own coins, one per default type and chain, in that order.
struct FillWallet {
    std::shared_ptr<CWallet> w;
    std::vector<CTransactionRef> coins;
};

FillWallet MakeWallet()
{
    FillWallet fw;
    const std::vector<unsigned char> seed{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                          0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    CExtKey master;
    master.SetSeed(std::as_bytes(std::span{seed}));
    fw.w = std::shared_ptr<CWallet>(new CWallet(nullptr, "fuzz", std::make_unique<MockableDatabase>()),
                                    ReleaseWallet);
    CWallet& w{*fw.w};
    LOCK(w.m_wallet_mutex);
    w.m_key_pool_target = 2;
    w.InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
    Assert(RunWithinTxn(w.GetDatabase(), "setup descriptors", [&](WalletBatch& batch) {
        w.SetupDescriptorsFromMasterKey(batch, master);
        return true;
    }));
    uint256 block;
    block.data()[0] = 0xf1;
    for (const bool internal : {false, true}) {
        for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
            auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(w.FindActiveScriptPubKeyMan(type, internal))};
            Assert(spkm);
            const WalletDescriptor desc{WITH_LOCK(spkm->m_desc_mutex, return spkm->GetWalletDescriptor())};
            std::vector<CScript> scripts;
            FlatSigningProvider keys;
            Assert(desc.descriptor->ExpandFromCache(0, desc.cache, scripts, keys));
            CMutableTransaction mtx;
            uint256 prev;
            prev.data()[0] = static_cast<unsigned char>(fw.coins.size());
            prev.data()[1] = 0xf1;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
            mtx.vout.emplace_back(100000 + 1000 * static_cast<CAmount>(fw.coins.size()), scripts.at(0));
            fw.coins.push_back(std::make_shared<const CTransaction>(std::move(mtx)));
            Assert(w.AddToWallet(fw.coins.back(), TxStateConfirmed{block, 1, static_cast<int>(fw.coins.size())}));
        }
    }
    return fw;
}

FillWallet& Wallet()
{
    static FillWallet fw{MakeWallet()};
    return fw;
}

std::vector<unsigned char> Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    std::vector<unsigned char> out;
    for (auto b : s) out.push_back(static_cast<unsigned char>(b));
    return out;
}

bool IsNamedError(common::PSBTError e)
{
    switch (e) {
    case common::PSBTError::MissingInputs:
    case common::PSBTError::SighashMismatch:
    case common::PSBTError::ExternalSignerNotFound:
    case common::PSBTError::ExternalSignerFailed:
    case common::PSBTError::Unsupported:
    case common::PSBTError::Incomplete:
        return true;
    case common::PSBTError::Ok:
        return false;
    }
    return false;
}

// The types the commands accept.
bool IsDefinedType(int type)
{
    const int base{type & ~SIGHASH_ANYONECANPAY};
    return type == SIGHASH_DEFAULT || base == SIGHASH_ALL || base == SIGHASH_NONE || base == SIGHASH_SINGLE;
}

size_t OriginCount(const PartiallySignedTransaction& psbt)
{
    size_t n{0};
    for (const PSBTInput& in : psbt.inputs) n += in.bip32_derivs.size() + in.taproot_bip32_derivs.size();
    for (const PSBTOutput& out : psbt.outputs) n += out.bip32_derivs.size() + out.taproot_bip32_derivs.size();
    return n;
}

// Signatures in before's input that after's input does not carry over;
// true when after holds one that before did not.
bool GainedSignature(const PSBTInput& before, const PSBTInput& after)
{
    // Finalizing turns the signatures already there into final scripts.
    if (PSBTInputSigned(after) && !PSBTInputSigned(before)) return false;
    for (const auto& [id, _] : after.partial_signatures) {
        if (!before.partial_signatures.contains(id)) return true;
    }
    for (const auto& [key, _] : after.taproot_script_path_sigs) {
        if (!before.taproot_script_path_sigs.contains(key)) return true;
    }
    return before.taproot_key_path_sig.empty() && !after.taproot_key_path_sig.empty();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    Wallet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (secp256k1_context_sign == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    // Long PSBTs only repeat what short ones find, slower.
    if (size > 10000) return 0;
    PartiallySignedTransaction decoded;
    std::string decode_error;
    if (!DecodeRawPSBT(decoded, std::span<const unsigned char>{data, size}, decode_error)) return 0;

    // No type given, one chosen by the lock time (which signing only hashes),
    // and the types the first two inputs ask for (any 32-bit value).
    static constexpr int TYPES[]{SIGHASH_DEFAULT,
                                 SIGHASH_ALL,
                                 SIGHASH_NONE,
                                 SIGHASH_SINGLE,
                                 SIGHASH_ALL | SIGHASH_ANYONECANPAY,
                                 SIGHASH_NONE | SIGHASH_ANYONECANPAY,
                                 SIGHASH_SINGLE | SIGHASH_ANYONECANPAY,
                                 0x7f};
    std::vector<std::optional<int>> sighashes{std::nullopt, TYPES[decoded.tx->nLockTime % std::size(TYPES)]};
    for (size_t i = 0; i < std::min<size_t>(2, decoded.inputs.size()); ++i) {
        const std::optional<int> type{decoded.inputs[i].sighash};
        if (type && std::find(sighashes.begin(), sighashes.end(), type) == sighashes.end()) sighashes.push_back(type);
    }

    const CWallet& w{*Wallet().w};
    for (const std::optional<int>& sighash : sighashes) {
        for (int flags = 0; flags < 8; ++flags) {
            const bool sign{(flags & 1) != 0};
            const bool bip32derivs{(flags & 2) != 0};
            const bool finalize{(flags & 4) != 0};
            PartiallySignedTransaction psbt{decoded};
            bool complete{false};
            int n_signed{-1};
            const auto error{w.FillPSBT(psbt, complete, sighash, sign, bip32derivs, &n_signed, finalize)};
            Assert(!error || IsNamedError(*error));
            Assert(n_signed >= 0);
            Assert(psbt.inputs.size() == decoded.inputs.size() && psbt.outputs.size() == decoded.outputs.size());

            const auto bytes{Encode(psbt)};
            // A failed fill may leave a record the decoder refuses (a spent
            // transaction attached for an output it lacks); the caller gets
            // the error, not the PSBT. A type no command passes signs, but
            // the decoder refuses its signatures.
            if (!error && (!sighash || IsDefinedType(*sighash))) {
                PartiallySignedTransaction again;
                std::string again_error;
                Assert(DecodeRawPSBT(again, std::span<const unsigned char>{bytes}, again_error));
                Assert(Encode(again) == bytes);
                if (complete) {
                    for (const PSBTInput& in : psbt.inputs) Assert(PSBTInputSigned(in));
                }
            }
            if (!sign) {
                for (size_t i = 0; i < psbt.inputs.size(); ++i) {
                    Assert(!GainedSignature(decoded.inputs[i], psbt.inputs[i]));
                }
            }
            if (!bip32derivs) Assert(OriginCount(psbt) <= OriginCount(decoded));
        }
    }
    return 0;
}
