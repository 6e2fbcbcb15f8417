// The HD key commands: listing the extended keys behind the descriptors, and
// adding the default descriptors of one type from a key the wallet holds.
#include <wallet/rpc/wallet.h>

#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <tinyformat.h>
#include <util/check.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace wallet {

namespace {

// Combines the position data of an extended public key with a private key. In BIP 32 both forms
// share depth, parent fingerprint, child number and chain code, so only the key itself differs.
// The function does not check that key belongs to xpub; both callers ensure it by looking the key
// up through the ID of xpub.pubkey.
CExtKey ExtKeyFrom(const CExtPubKey& xpub, const CKey& key)
{
    CExtKey xprv;
    xprv.nDepth = xpub.nDepth;
    // The fingerprint is a plain array, which cannot be assigned like the other fields.
    std::memcpy(xprv.vchFingerprint, xpub.vchFingerprint, sizeof(xprv.vchFingerprint));
    xprv.nChild = xpub.nChild;
    xprv.chaincode = xpub.chaincode;
    xprv.key = key;
    return xprv;
}

// Reads an optional flag. A missing key and an explicit null both give false, while a value of
// another type makes get_bool throw, so a mistyped option is not silently ignored.
bool OptionBool(const UniValue& options, std::string_view key)
{
    const UniValue& value{options.find_value(key)};
    return value.is_null() ? false : value.get_bool();
}

} // namespace

// Works in two passes: the first walks the descriptors and groups them by extended public key, the
// second turns each group into one result object. A key shared by several descriptors is therefore
// listed once, with the descriptors beneath it.
RPCHelpMan gethdkeys()
{
    return RPCHelpMan{
        "gethdkeys",
        "List all BIP 32 HD keys in the wallet and which descriptors use them.\n",
        {
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"active_only", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show the keys for only active descriptors"},
                 {"private", RPCArg::Type::BOOL, RPCArg::Default{false}, "Show private keys"},
             }},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::OBJ, "", "",
                       {
                           {RPCResult::Type::STR, "xpub", "The extended public key"},
                           {RPCResult::Type::BOOL, "has_private", "Whether the wallet has the private key for this xpub"},
                           {RPCResult::Type::STR, "xprv", /*optional=*/true,
                            "The extended private key if \"private\" is true"},
                           {RPCResult::Type::ARR, "descriptors", "Array of descriptor objects that use this HD key",
                            {
                                {RPCResult::Type::OBJ, "", "",
                                 {
                                     {RPCResult::Type::STR, "desc", "Descriptor string representation"},
                                     {RPCResult::Type::BOOL, "active",
                                      "Whether this descriptor is currently used to generate new addresses"},
                                 }},
                            }},
                       }},
                  }},
        RPCExamples{HelpExampleCli("gethdkeys", "") + HelpExampleRpc("gethdkeys", "") +
                    HelpExampleCliNamed("gethdkeys", {{"active_only", "true"}, {"private", "true"}}) +
                    HelpExampleRpcNamed("gethdkeys", {{"active_only", "true"}, {"private", "true"}})},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            if (!wallet) return UniValue{};
            LOCK(wallet->m_wallet_mutex);

            // An omitted argument becomes an empty object, so the option lookups below need no
            // null case of their own.
            const UniValue options{request.params[0].is_null() ? UniValue(UniValue::VType::Object) : request.params[0]};
            const bool active_only{OptionBool(options, "active_only")};
            const bool priv{OptionBool(options, "private")};
            // Only the private listing needs an unlocked wallet. m_wallet_mutex is already held
            // and stays held to the end, and the timed relock needs it too, so the wallet cannot
            // be relocked between this check and the key reads.
            if (priv) RequireUnlockedWallet(*wallet);

            using Use = std::tuple<std::string, bool, bool>;
            // Holds descriptor string, active flag and whether the descriptor has the private key,
            // per extended key. Identical entries collapse in the set, and the ordered containers
            // make the output order independent of the order in which the managers are visited.
            std::map<CExtPubKey, std::set<Use>> uses;
            std::map<CExtPubKey, CExtKey> xprvs;
            const std::set<ScriptPubKeyMan*> spkms{active_only ? wallet->CollectActiveScriptPubKeyMans()
                                                               : wallet->CollectAllScriptPubKeyMans()};
            for (ScriptPubKeyMan* spkm : spkms) {
                // The calls below exist on descriptor managers only, so another kind of manager
                // ends the command with an error instead of a null dereference.
                auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)};
                CHECK_NONFATAL(desc_spkm);
                // Taken while m_wallet_mutex is held, so the order is wallet first, descriptor
                // second.
                LOCK(desc_spkm->m_desc_mutex);
                const WalletDescriptor w_desc{desc_spkm->GetWalletDescriptor()};
                std::set<CPubKey> pubkeys;
                std::set<CExtPubKey> xpubs;
                // Fills both sets, but only the extended keys are used. A descriptor built solely
                // from plain public keys yields no xpubs and so does not show up in the result.
                w_desc.descriptor->GetPubKeys(pubkeys, xpubs);
                for (const CExtPubKey& xpub : xpubs) {
                    std::string desc_str;
                    // The public form is used even when private keys were asked for; those appear
                    // only in the xprv field.
                    CHECK_NONFATAL(desc_spkm->GetDescriptorString(desc_str, /*priv=*/false));
                    const CKeyID key_id{xpub.pubkey.GetID()};
                    uses[xpub].emplace(desc_str, wallet->IsActiveScriptPubKeyMan(*spkm),
                                       desc_spkm->HasPrivateKey(key_id));
                    if (priv) {
                        // The same key may turn up through several descriptors. The later insert
                        // replaces an entry built from the same xpub and key ID.
                        if (const std::optional<CKey> key{desc_spkm->GetKey(key_id)}) {
                            xprvs.insert_or_assign(xpub, ExtKeyFrom(xpub, *key));
                        }
                    }
                }
            }

            UniValue result(UniValue::VType::Array);
            for (const auto& [xpub, entries] : uses) {
                UniValue descriptors(UniValue::VType::Array);
                // True as soon as one descriptor in the group holds the key: false from the first
                // and true from the second gives true. The per-descriptor value is not returned,
                // only this combined one.
                bool has_private{false};
                for (const auto& [desc, active, has_key] : entries) {
                    UniValue d(UniValue::VType::Object);
                    d.push_kv("desc", desc);
                    d.push_kv("active", active);
                    descriptors.push_back(std::move(d));
                    has_private |= has_key;
                }
                UniValue obj(UniValue::VType::Object);
                obj.push_kv("xpub", EncodeExtPubKey(xpub));
                obj.push_kv("has_private", has_private);
                if (priv) obj.push_kv("xprv", EncodeExtKey(xprvs.at(xpub)));
                obj.push_kv("descriptors", std::move(descriptors));
                result.push_back(std::move(obj));
            }
            return result;
        },
    };
}

// Adds the default descriptors of one address type, derived from an HD key whose private half the
// wallet holds. It settles the type and chains first, then the key, and then creates what is
// missing, so bad arguments are rejected before anything is set up.
RPCHelpMan createwalletdescriptor()
{
    return RPCHelpMan{
        "createwalletdescriptor",
        "Creates the wallet's descriptor for the given address type. The address type must be one that the wallet "
        "does not already have a descriptor for." +
            PassphraseHelpNote,
        {
            {"type", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "The address type the descriptor will produce. Options are " + FormatAllOutputTypes() + "."},
            {"options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "",
             {
                 {"internal", RPCArg::Type::BOOL,
                  RPCArg::DefaultHint{"Both external and internal will be generated unless this parameter is specified"},
                  "Whether to only make one descriptor that is internal (if parameter is true) or external (if "
                  "parameter is false)"},
                 {"hdkey", RPCArg::Type::STR, RPCArg::DefaultHint{"The HD key used by all other active descriptors"},
                  "The HD key that the wallet knows the private key of, listed using 'gethdkeys', to use for this "
                  "descriptor's key"},
             }},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::ARR, "descs", "The public descriptors that were added to the wallet",
                       {{RPCResult::Type::STR, "", ""}}},
                  }},
        RPCExamples{HelpExampleCli("createwalletdescriptor", "bech32m") +
                    HelpExampleRpc("createwalletdescriptor", "bech32m")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            if (!wallet) return UniValue{};

            const std::string& type_text{request.params[0].get_str()};
            const std::optional<OutputType> type{ParseOutputType(type_text)};
            if (!type) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, tinyformat::format("Unknown address type '%s'", type_text));
            }
            const UniValue options{request.params[1].is_null() ? UniValue(UniValue::VType::Object) : request.params[1]};
            const UniValue& internal{options.find_value("internal")};
            const UniValue& hdkey{options.find_value("hdkey")};
            std::vector<bool> chains;
            // False stands for the external chain and true for the internal one. Leaving the
            // option out asks for both, external first; internal=true gives just {true}. The
            // returned descriptors follow this order.
            if (internal.is_null()) {
                chains = {false, true};
            } else {
                chains = {internal.get_bool()};
            }

            LOCK(wallet->m_wallet_mutex);
            // Checked with m_wallet_mutex held, which is kept until the descriptors exist, so the
            // timed relock cannot take the private key away halfway through.
            RequireUnlockedWallet(*wallet);

            CExtPubKey xpub;
            if (hdkey.is_null()) {
                const std::set<CExtPubKey> active{wallet->GetActiveHDPubKeys()};
                // The default works only if the active descriptors agree on one key. With none, or
                // with two different ones, there is no obvious choice and the caller has to name
                // the key.
                if (active.size() != 1) {
                    throw JSONRPCError(RPC_ERR_NOT_FOUND, "Unable to determine which HD key to use from active "
                                                          "descriptors. Please specify with 'hdkey'");
                }
                xpub = *active.begin();
            } else {
                xpub = DecodeExtPubKey(hdkey.get_str());
                // A string that does not decode shows up as an invalid public key, so validity is
                // tested here before the key's ID is used.
                if (!xpub.pubkey.IsValid()) {
                    throw JSONRPCError(RPC_ERR_NOT_FOUND, "Unable to parse HD key. Please provide a valid xpub");
                }
            }
            // A well-formed xpub may still be foreign to the wallet or known without its private
            // key. Both end here, before anything is written.
            const std::optional<CKey> key{wallet->GetKey(xpub.pubkey.GetID())};
            if (!key) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND,
                                   tinyformat::format("Private key for %s is not known", EncodeExtPubKey(xpub)));
            }
            const CExtKey xprv{ExtKeyFrom(xpub, *key)};

            WalletBatch batch{wallet->GetDatabase()};
            std::vector<DescriptorScriptPubKeyMan*> created;
            for (const bool chain_internal : chains) {
                // Built from the public key just to obtain the ID for the lookup. If the external
                // descriptor already exists and the internal one does not, the loop skips the
                // first and creates the second. This depends on SetupDescriptorScriptPubKeyMan
                // producing the same descriptor for the same key, type and chain.
                const WalletDescriptor w_desc{MakeDefaultDescriptor(xpub, *type, chain_internal)};
                if (wallet->FindScriptPubKeyMan(DescriptorID(*w_desc.descriptor))) continue;
                // Setup receives the private extended key, unlike the lookup above. The vector
                // stores plain pointers to the returned managers and does not own them.
                created.push_back(&wallet->SetupDescriptorScriptPubKeyMan(batch, xprv, *type, chain_internal));
            }
            // An error only if nothing was added. When one of two chains was already there, the
            // call succeeds and reports the new one alone.
            if (created.empty()) throw JSONRPCError(RPC_ERR_WALLET, "Descriptor already exists");

            UniValue descs(UniValue::VType::Array);
            for (DescriptorScriptPubKeyMan* spkm : created) {
                std::string desc_str;
                // The public form is requested, so the answer contains no private key although the
                // descriptors were set up with one.
                CHECK_NONFATAL(spkm->GetDescriptorString(desc_str, /*priv=*/false));
                descs.push_back(desc_str);
            }
            UniValue result(UniValue::VType::Object);
            result.push_kv("descs", std::move(descs));
            return result;
        },
    };
}

} // namespace wallet
