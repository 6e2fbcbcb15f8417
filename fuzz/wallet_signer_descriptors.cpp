// An external signer's "getdescriptors" reply, arbitrary JSON, through the
// reply handling of a signer wallet's set-up. It makes managers or throws a
// runtime error, never anything else; a failed set-up commits no record, and
// a successful one leaves every manager active on its own descriptor's type.
#include <chainparams.h>
#include <json/univalue.h>
#include <key.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <memory>
#include <stdexcept>
#include <string>

// The in-memory test database, compiled into this target.
#include "wallet/mockdb.cpp"

#include "fuzz.h"

using namespace wallet;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::REGTEST);
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (secp256k1_context_sign == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    // Long replies only repeat what short ones find, slower.
    if (size > 20000) return 0;
    UniValue reply;
    if (!reply.read(std::string(reinterpret_cast<const char*>(data), size))) return 0;

    auto db{std::make_unique<MockableDatabase>()};
    auto* mock{db.get()};
    std::shared_ptr<CWallet> w(new CWallet(nullptr, "fuzz", std::move(db)), ReleaseWallet);
    LOCK(w->m_wallet_mutex);
    w->m_key_pool_target = 2;
    w->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const MockableData before{mock->m_records};
    try {
        w->SetupDescriptorsFromSignerReply(reply);
    } catch (const std::runtime_error&) {
        Assert(mock->m_records == before);
        return 0;
    }
    for (const bool internal : {false, true}) {
        for (const OutputType type : SELECTABLE_OUTPUT_TYPES) {
            ScriptPubKeyMan* spkm{w->FindActiveScriptPubKeyMan(type, internal)};
            if (!spkm) continue;
            auto* signer_spkm{dynamic_cast<ExternalSignerScriptPubKeyMan*>(spkm)};
            Assert(signer_spkm);
            LOCK(signer_spkm->m_desc_mutex);
            Assert(signer_spkm->GetWalletDescriptor().descriptor->GetOutputType() == type);
        }
    }
    Assert(w->m_spk_managers.empty() || mock->m_records != before);
    return 0;
}
