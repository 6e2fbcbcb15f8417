/*
 * Implements the wallet's address commands. Each function returns an RPCHelpMan that joins help
 * text, argument and result descriptions, and a handler that finds the wallet from the request,
 * works under m_wallet_mutex and turns failures into JSON-RPC errors. Two commands draw new
 * addresses, two others change the key pool or a label, and the rest report from the address book,
 * the script managers and the balance functions of receive.cpp. The address book ties them
 * together: an owned address without an entry there is treated as change. walletdisplayaddress
 * alone gives up the lock partway, before it talks to the device.
 */
#include <wallet/rpc/addresses.h>

#include <core_io.h>
#include <crypto/hex_base.h>
#include <external_signer.h>
#include <key_io.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/addressdescriber.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/receive.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wallet {

namespace {

// Used only in the help text of keypoolrefill. The handler passes 0 when no size is given, so this
// number has to agree with the size the wallet then picks by itself.
constexpr unsigned int DEFAULT_KEYPOOL_SIZE{1000};
// The key manager's text for an index it could not store.
constexpr std::string_view INDEX_WRITE_FAILED{"Error: Cannot write the address index to the wallet database"};

// An omitted or null argument gives the fallback, which is how the wallet's configured type
// applies. Any text that is given must parse: an unknown name is an error and never falls back.
OutputType ParseAddressType(const UniValue& value, OutputType fallback)
{
    if (value.is_null()) return fallback;
    const std::optional<OutputType> parsed{ParseOutputType(value.get_str())};
    if (!parsed) {
        throw JSONRPCError(RPC_ERR_NOT_FOUND,
                           tinyformat::format("Unknown address type '%s'", value.get_str()));
    }
    return *parsed;
}

// Shared by both commands that take an address type, so their help lists the same options that
// FormatAllOutputTypes reports.
std::string AddressTypeHelp() { return "The address type to use. Options are " + FormatAllOutputTypes() + "."; }

} // namespace

// Draws a receiving address from the active external manager of the requested type, enters it in
// the address book under the label, and returns its text only when both steps were stored.
RPCHelpMan getnewaddress()
{
    return RPCHelpMan{
        "getnewaddress",
        "Returns a new Veltrix address for receiving payments.\n"
        "If 'label' is specified, it is added to the address book \n"
        "so payments received with the address will be associated with 'label'.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Default{""},
             "The label name for the address to be linked to. It can also be set to the empty string \"\" to "
             "represent the default label. The label does not need to exist, it will be created if there is no "
             "label by the given name."},
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultHint{"set by -addresstype"}, AddressTypeHelp()},
        },
        RPCResult{RPCResult::Type::STR, "address", "The new veltrix address"},
        RPCExamples{HelpExampleCli("getnewaddress", "") + HelpExampleRpc("getnewaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Held from the first check to the book entry, so no other thread sees the address
            // drawn but not yet labelled.
            LOCK(wallet->m_wallet_mutex);
            if (!wallet->CanGetAddresses()) {
                throw JSONRPCError(RPC_ERR_WALLET, "Error: This wallet has no available keys");
            }
            // Both arguments are parsed before anything is drawn, so a bad label or type does not
            // use up an address.
            const std::string label{ParseLabel(request.params[0])};
            const OutputType type{ParseAddressType(request.params[1], wallet->m_address_type)};

            // As CWallet::GetNewDestination, but a failed write is an error:
            // an address whose index or book entry did not reach the disk
            // could be handed out again, or lose its label, after a restart.
            ScriptPubKeyMan* const spkm{wallet->FindActiveScriptPubKeyMan(type, /*internal=*/false)};
            // The earlier check covers the wallet as a whole; it can pass while no manager is
            // active for this one type, which is reported under the key pool code with the type
            // named.
            if (!spkm) {
                throw JSONRPCError(RPC_ERR_WALLET_KEYPOOL_RAN_OUT,
                                   tinyformat::format("Error: No %s addresses available.", FormatOutputType(type)));
            }
            // Declared outside the try block because the address is needed after it, and left
            // empty until the draw has succeeded.
            std::optional<CTxDestination> drawn;
            try {
                const util::Result<CTxDestination> dest{spkm->GetNewDestination(type)};
                if (!dest) {
                    const std::string message{util::ErrorString(dest).original};
                    // The draw reports a failed index write and an exhausted pool in the same way,
                    // so only the text tells them apart. The match is exact: if the key manager's
                    // wording changes, INDEX_WRITE_FAILED must change with it, or a database
                    // failure is reported as an empty key pool.
                    throw JSONRPCError(message == INDEX_WRITE_FAILED ? RPC_ERR_WALLET : RPC_ERR_WALLET_KEYPOOL_RAN_OUT,
                                       message);
                }
                drawn = *dest;
            } catch (const std::runtime_error& e) {
                // The key pool top-up behind the draw could not store its keys.
                throw JSONRPCError(RPC_ERR_WALLET, e.what());
            }
            // The entry does more than hold the label: CWallet::IsChange takes an owned address
            // without one for change, so payments to this address would otherwise be counted as
            // change. On failure the address is already drawn and nothing here puts it back; the
            // caller gets an error instead of an address with no stored entry.
            if (!wallet->SetAddressBook(*drawn, label, AddressPurpose::RECEIVE)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Error: Cannot write the new address to the wallet database");
            }
            return EncodeDestination(*drawn);
        },
    };
}

// Draws an address from the internal side of the wallet. Unlike getnewaddress, the handler adds no
// address book entry, and that absence is what lets IsChange recognise the outputs later.
RPCHelpMan getrawchangeaddress()
{
    return RPCHelpMan{
        "getrawchangeaddress",
        "Returns a new Veltrix address, for receiving change.\n"
        "This is for use with raw transactions, NOT normal use.\n",
        {
            {"address_type", RPCArg::Type::STR, RPCArg::DefaultHint{"set by -changetype"}, AddressTypeHelp()},
        },
        RPCResult{RPCResult::Type::STR, "address", "The address"},
        RPCExamples{HelpExampleCli("getrawchangeaddress", "") + HelpExampleRpc("getrawchangeaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->m_wallet_mutex);
            // Asks about internal addresses in particular, as a wallet may be able to give out
            // receiving addresses and still have no source of change addresses.
            if (!wallet->CanGetAddresses(/*internal=*/true)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Error: This wallet has no available keys");
            }
            // The type is settled in three steps: the argument if given, else the wallet's change
            // type if one is set, else its general address type.
            const OutputType type{
                ParseAddressType(request.params[0], wallet->m_change_type.value_or(wallet->m_address_type))};
            const util::Result<CTxDestination> dest{wallet->GetNewChangeDestination(type)};
            if (!dest) throw JSONRPCError(RPC_ERR_WALLET_KEYPOOL_RAN_OUT, util::ErrorString(dest).original);
            return EncodeDestination(*dest);
        },
    };
}

// Tops up the key pools and then brings the owned-output index up to date with the new keys. The
// size is checked before the lock state, so a bad size is reported even for a locked wallet.
RPCHelpMan keypoolrefill()
{
    return RPCHelpMan{
        "keypoolrefill",
        "Refills each descriptor keypool in the wallet up to the specified number of new keys.\n"
        "By default, descriptor wallets have 4 active ranged descriptors (" +
            FormatAllOutputTypes() + "), each with " + std::to_string(DEFAULT_KEYPOOL_SIZE) + " entries.\n" +
            PassphraseHelpNote,
        {
            {"newsize", RPCArg::Type::NUM,
             RPCArg::DefaultHint{tinyformat::format("%u, or as set by -keypool", DEFAULT_KEYPOOL_SIZE)},
             "The new keypool size"},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("keypoolrefill", "") + HelpExampleRpc("keypoolrefill", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->m_wallet_mutex);

            // 0 stands for no size given and leaves the choice to TopUpKeyPool; an explicit 0 from
            // the caller has the same effect.
            unsigned int size{0};
            if (!request.params[0].is_null()) {
                // Read as signed so that a negative size can be seen and refused. Converted
                // straight to unsigned, -1 would become 4294967295.
                const int given{request.params[0].get_int<int>()};
                // A pool past the cap would be a range the loader refuses.
                if (given < 0 || given > MAX_KEYPOOL_SIZE) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid parameter, expected valid size.");
                }
                size = static_cast<unsigned int>(given);
            }
            // Needed before the top-up, because deriving further keys may call for private keys
            // that a locked wallet cannot read.
            RequireUnlockedWallet(*wallet);

            // Keys that could not be stored are a wallet error, not an
            // internal one: the pool would otherwise claim keys a restart loses.
            try {
                wallet->TopUpKeyPool(size);
            } catch (const std::runtime_error& e) {
                throw JSONRPCError(RPC_ERR_WALLET, e.what());
            }
            // Catches a top-up that returned without an exception but fell short of the request.
            // With size 0 the comparison can never be true, so the default refill always passes.
            if (wallet->GetKeyPoolSize() < size) throw JSONRPCError(RPC_ERR_WALLET, "Error refreshing keypool.");
            // Further keys can make outputs of transactions already on record belong to the
            // wallet. The balance functions in receive.cpp look only at the owned-output index, so
            // it is refreshed after the pool has grown.
            wallet->RefreshOwnedOutputs();
            return UniValue{};
        },
    };
}

// Stores a label for any valid address, owned or not. Labelling one of the wallet's change
// addresses has a side effect: with an entry in the book, IsChange no longer counts it as change.
RPCHelpMan setlabel()
{
    return RPCHelpMan{
        "setlabel",
        "Sets the label associated with the given address.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The veltrix address to be associated with a label."},
            {"label", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The label to assign to the address."},
        },
        RPCResult{RPCResult::Type::NONE, "", ""},
        RPCExamples{HelpExampleCli("setlabel", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\" \"tabby\"") +
                    HelpExampleRpc("setlabel", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\", \"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->m_wallet_mutex);

            const CTxDestination dest{DecodeDestination(request.params[0].get_str())};
            // Text that does not decode still gives a destination value, just not a valid one, so
            // this test has to come before a script is built from it.
            if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid Veltrix address");
            const std::string label{ParseLabel(request.params[1])};

            // The purpose is not taken from the caller but worked out from ownership on every
            // call: an owned address is for receiving, any other for sending.
            const AddressPurpose purpose{wallet->IsMine(GetScriptForDestination(dest)) ? AddressPurpose::RECEIVE
                                                                                        : AddressPurpose::SEND};
            if (!wallet->SetAddressBook(dest, label, purpose)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Error: Cannot write the label to the wallet database");
            }
            return UniValue{};
        },
    };
}

// Collects the addresses that carry exactly the given label, with their purposes. The object is
// built by plain appending, and a separate check for equal keys runs only when the kinds of
// destination found make one possible.
RPCHelpMan getaddressesbylabel()
{
    return RPCHelpMan{
        "getaddressesbylabel",
        "Returns the list of addresses assigned the specified label.\n",
        {
            {"label", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The label."},
        },
        RPCResult{RPCResult::Type::OBJ_DYN, "", "json object with addresses as keys",
                  {
                      {RPCResult::Type::OBJ, "address", "json object with information about address",
                       {
                           {RPCResult::Type::STR, "purpose",
                            "Purpose of address (\"send\" for sending address, \"receive\" for receiving address)"},
                       }},
                  }},
        RPCExamples{HelpExampleCli("getaddressesbylabel", "\"tabby\"") +
                    HelpExampleRpc("getaddressesbylabel", "\"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->m_wallet_mutex);

            const std::string label{ParseLabel(request.params[0])};
            // Counted first so that the reply grows once.
            size_t count{0};
            for (const auto& [dest, entry] : wallet->m_address_book) {
                // Entries without a label are passed over, so the optional is tested before it is
                // read. An empty label is still a label and matches a request for "".
                if (entry.m_label && *entry.m_label == label) ++count;
            }
            UniValue result(UniValue::VType::Object);
            result.reserve(count);
            // push_kv would search the object for each key; the members are
            // appended and their uniqueness checked once at the end. The
            // book's destinations are distinct, and their texts can only
            // coincide for destinations without an address of their own or
            // for an unknown witness program that spells a known one.
            bool may_share_text{false};
            wallet->ForEachAddressBookEntry([&](const CTxDestination& dest, const std::string& entry_label,
                                                bool is_change, const std::optional<AddressPurpose>& purpose) {
                // Change entries are left out even if their label text would match, since an
                // unlabelled entry may be presented here with an empty string.
                if (is_change || entry_label != label) return;
                // Once set, the flag stays set for the rest of the walk; a single destination of
                // these kinds is enough to require the check below.
                may_share_text = may_share_text || std::holds_alternative<WitnessUnknown>(dest) ||
                                 std::holds_alternative<CNoDestination>(dest) ||
                                 std::holds_alternative<PubKeyDestination>(dest);
                UniValue value(UniValue::VType::Object);
                // Entries can lack a purpose; the reply then says "unknown" so that the field is
                // present for every address.
                value.push_kv_end("purpose", purpose ? PurposeToString(*purpose) : "unknown");
                result.push_kv_end(EncodeDestination(dest), std::move(value));
            });
            // A label nobody uses is an error, not an empty object, so callers must be ready for
            // RPC_ERR_WALLET_INVALID_LABEL.
            if (result.empty()) {
                throw JSONRPCError(RPC_ERR_WALLET_INVALID_LABEL, "No addresses with label " + label);
            }
            if (may_share_text) {
                // Sorted, equal texts sit side by side.
                std::vector<const std::string*> texts;
                // Pointers to the keys are sorted instead of copies, so result must not gain
                // members until the check is done.
                texts.reserve(result.size());
                for (const std::string& key : result.get_keys()) texts.push_back(&key);
                std::sort(texts.begin(), texts.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
                // Compares the texts, not the pointers. Keys x, y, x sort to x, x, y, where the
                // first pair is equal; when no neighbours match, adjacent_find returns the end and
                // the keys are unique.
                const bool unique{std::adjacent_find(texts.begin(), texts.end(),
                                                     [](const std::string* a, const std::string* b) {
                                                         return *a == *b;
                                                     }) == texts.end()};
                // A duplicate key fails this one call with an internal error and leaves the node
                // running.
                CHECK_NONFATAL(unique);
            }
            return result;
        },
    };
}

// Lists the labels in the address book, optionally only those whose entries have the given
// purpose.
RPCHelpMan listlabels()
{
    return RPCHelpMan{
        "listlabels",
        "Returns the list of all labels, or labels that are assigned to addresses with a specific purpose.\n",
        {
            {"purpose", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE,
             "Address purpose to list labels for ('send','receive'). An empty string is the same as not providing "
             "this argument."},
        },
        RPCResult{RPCResult::Type::ARR, "", "", {{RPCResult::Type::STR, "label", "Label name"}}},
        RPCExamples{"\nList all labels\n" + HelpExampleCli("listlabels", "") +
                    "\nList labels that have receiving addresses\n" + HelpExampleCli("listlabels", "receive") +
                    "\nList labels that have sending addresses\n" + HelpExampleCli("listlabels", "send") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("listlabels", "receive")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->m_wallet_mutex);

            std::optional<AddressPurpose> purpose;
            // An omitted argument and an empty string both leave purpose unset, which asks for all
            // labels. The null test must come first, as get_str needs a string.
            if (!request.params[0].is_null() && !request.params[0].get_str().empty()) {
                purpose = ParseAddressPurpose(request.params[0].get_str());
                // A misspelt purpose is refused, since an empty list would look like a purpose
                // without labels.
                if (!purpose) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid 'purpose' argument, must be a known purpose string, "
                                                          "typically 'send', or 'receive'.");
                }
            }
            UniValue result(UniValue::VType::Array);
            for (const std::string& label : wallet->ListAddrBookLabels(purpose)) result.push_back(label);
            return result;
        },
    };
}

// Gathers in one object what the address text alone tells, what the wallet can add from its keys
// and scripts, and what the address book holds. A valid address that is foreign to the wallet is
// not an error: it gets the general fields, and those that need wallet data are false, empty or
// left out.
RPCHelpMan getaddressinfo()
{
    return RPCHelpMan{
        "getaddressinfo",
        "Return information about the given veltrix address.\n"
        "Some of the information will only be present if the address is in the active wallet.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The veltrix address for which to get information."},
        },
        RPCResult{
            RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "address", "The veltrix address validated."},
                {RPCResult::Type::STR_HEX, "scriptPubKey", "The hex-encoded output script generated by the address."},
                {RPCResult::Type::BOOL, "ismine", "If the address is yours."},
                {RPCResult::Type::BOOL, "iswatchonly", "(DEPRECATED) Always false."},
                {RPCResult::Type::BOOL, "solvable",
                 "If we know how to spend coins sent to this address, ignoring the possible lack of private keys."},
                {RPCResult::Type::STR, "desc", /*optional=*/true,
                 "A descriptor for spending coins sent to this address (only when solvable)."},
                {RPCResult::Type::STR, "parent_desc", /*optional=*/true,
                 "The descriptor used to derive this address if this is a descriptor wallet"},
                {RPCResult::Type::BOOL, "isscript", /*optional=*/true, "If the key is a script."},
                {RPCResult::Type::BOOL, "ischange", "If the address was used for change output."},
                {RPCResult::Type::BOOL, "iswitness", "If the address is a witness address."},
                {RPCResult::Type::NUM, "witness_version", /*optional=*/true, "The version number of the witness program."},
                {RPCResult::Type::STR_HEX, "witness_program", /*optional=*/true, "The hex value of the witness program."},
                {RPCResult::Type::STR, "script", /*optional=*/true,
                 "The output script type. Only if isscript is true and the redeemscript is known. Possible\n"
                 "types: nonstandard, pubkey, pubkeyhash, scripthash, multisig, nulldata, witness_v0_keyhash,\n"
                 "witness_v0_scripthash, witness_unknown."},
                {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "The redeemscript for the p2sh address."},
                {RPCResult::Type::ARR, "pubkeys", /*optional=*/true,
                 "Array of pubkeys associated with the known redeemscript (only if script is multisig).",
                 {{RPCResult::Type::STR, "pubkey", ""}}},
                {RPCResult::Type::NUM, "sigsrequired", /*optional=*/true,
                 "The number of signatures required to spend multisig output (only if script is multisig)."},
                {RPCResult::Type::STR_HEX, "pubkey", /*optional=*/true,
                 "The hex value of the raw public key for single-key addresses (possibly embedded in P2SH or P2WSH)."},
                {RPCResult::Type::OBJ, "embedded", /*optional=*/true,
                 "Information about the address embedded in P2SH or P2WSH, if relevant and known.",
                 {{RPCResult::Type::ELISION, "",
                   "Includes all getaddressinfo output fields for the embedded address, excluding metadata "
                   "(timestamp, hdkeypath, hdseedid)\nand relation to the wallet (ismine)."}}},
                {RPCResult::Type::BOOL, "iscompressed", /*optional=*/true, "If the pubkey is compressed."},
                {RPCResult::Type::NUM_TIME, "timestamp", /*optional=*/true,
                 "The creation time of the key, if available, expressed in " + EPOCH_TIME_TEXT + "."},
                {RPCResult::Type::STR, "hdkeypath", /*optional=*/true, "The HD keypath, if the key is HD and available."},
                {RPCResult::Type::STR_HEX, "hdseedid", /*optional=*/true, "The Hash160 of the HD seed."},
                {RPCResult::Type::STR_HEX, "hdmasterfingerprint", /*optional=*/true, "The fingerprint of the master key."},
                {RPCResult::Type::ARR, "labels",
                 "Array of labels associated with the address. Currently limited to one label but returned\nas an "
                 "array to keep the API stable if multiple labels are enabled in the future.",
                 {{RPCResult::Type::STR, "label name", "Label name (defaults to \"\")."}}},
            }},
        RPCExamples{HelpExampleCli("getaddressinfo", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\"") +
                    HelpExampleRpc("getaddressinfo", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->m_wallet_mutex);

            std::string error;
            const CTxDestination dest{DecodeDestination(request.params[0].get_str(), error)};
            if (!IsValidDestination(dest)) {
                // The decoder's own explanation is preferred; the general text is used only when
                // it gave none.
                throw JSONRPCError(RPC_ERR_NOT_FOUND, error.empty() ? "Invalid address" : error);
            }
            const CScript script{GetScriptForDestination(dest)};

            UniValue ret(UniValue::VType::Object);
            ret.push_kv("address", EncodeDestination(dest));
            ret.push_kv("scriptPubKey", HexStr(script));

            const std::unique_ptr<SigningProvider> provider{wallet->GetSolvingProvider(script)};
            ret.push_kv("ismine", wallet->IsMine(dest));
            // Without a provider there is nothing to infer a descriptor from, so the address is
            // simply not solvable. With one, the inferred descriptor may still be unsolvable, and
            // then its text is withheld.
            if (provider) {
                const std::unique_ptr<Descriptor> inferred{InferDescriptor(script, *provider)};
                const bool solvable{inferred->IsSolvable()};
                ret.push_kv("solvable", solvable);
                if (solvable) ret.push_kv("desc", inferred->ToString());
            } else {
                ret.push_kv("solvable", false);
            }

            const std::set<ScriptPubKeyMan*> spkms{wallet->GetScriptPubKeyMansForScript(script)};
            // The set is ordered by pointer, so if several managers know the script, which one
            // comes first has no meaning. That one supplies both the parent descriptor and the key
            // metadata below.
            ScriptPubKeyMan* const spkm{spkms.empty() ? nullptr : *spkms.begin()};
            // A cast of a null pointer gives null, so an address without a manager skips this
            // block as one with another kind of manager does.
            if (const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)}) {
                std::string desc_str;
                // Asked for without private keys, so the reply holds only the public form of the
                // descriptor.
                if (desc_spkm->GetDescriptorString(desc_str, /*priv=*/false)) ret.push_kv("parent_desc", desc_str);
            }
            ret.push_kv("iswatchonly", false);

            // The first set of fields follows from the destination alone. The second, added below,
            // comes from a visitor that draws on the wallet's provider for such things as a known
            // redeem script.
            ret.push_kvs(DescribeAddress(dest));
            // Kept in a named variable because the describer receives only a raw pointer, which
            // must stay valid for the whole visit. It is null when the wallet cannot solve the
            // script.
            const std::unique_ptr<SigningProvider> details_provider{wallet->GetSolvingProvider(script)};
            ret.push_kvs(std::visit(WalletAddressDescriber{details_provider.get()}, dest));

            // Tells how the wallet would class an output to this script, not whether one exists:
            // an owned address without a book entry shows true even if it was never paid.
            ret.push_kv("ischange", wallet->IsChange(script));
            if (spkm) {
                // The metadata can be missing, and it can be there without a key origin. The
                // timestamp needs only the metadata, the path and the two identifiers need the
                // origin as well.
                if (const std::unique_ptr<CKeyMetadata> meta{spkm->GetMetadata(dest)}) {
                    ret.push_kv("timestamp", meta->create_time);
                    if (meta->has_key_origin) {
                        // Chooses how hardened steps are written: a descriptor manager gives
                        // m/84h/0h/0h, any other gives m/84'/0'/0'.
                        const bool apostrophe{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm) == nullptr};
                        ret.push_kv("hdkeypath", WriteHDKeypath(meta->key_origin.path, apostrophe));
                        ret.push_kv("hdseedid", meta->hd_seed_id.GetHex());
                        ret.push_kv("hdmasterfingerprint", HexStr(meta->key_origin.fingerprint));
                    }
                }
            }

            UniValue labels(UniValue::VType::Array);
            // Gives at most one label. An address without an entry gets an empty array, while one
            // entered under the empty label gets an array holding "".
            if (const AddressBookEntry* entry{wallet->LookupAddressBookEntry(dest)}) labels.push_back(*entry->m_label);
            ret.push_kv("labels", std::move(labels));
            return ret;
        },
    };
}

// Joins two results of receive.cpp: ComputeAddressGroupings decides which addresses appear and how
// they are grouped, ComputeAddressBalances only supplies the amounts.
RPCHelpMan listaddressgroupings()
{
    return RPCHelpMan{
        "listaddressgroupings",
        "Lists groups of addresses which have had their common ownership\n"
        "made public by common use as inputs or as the resulting change\n"
        "in past transactions\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
                  {
                      {RPCResult::Type::ARR, "", "",
                       {
                           {RPCResult::Type::ARR_FIXED, "", "",
                            {
                                {RPCResult::Type::STR, "address", "The veltrix address"},
                                {RPCResult::Type::STR_AMOUNT, "amount",
                                 std::string{"The amount in "} + CURRENCY_TICKER},
                                {RPCResult::Type::STR, "label", /*optional=*/true, "The label"},
                            }},
                       }},
                  }},
        RPCExamples{HelpExampleCli("listaddressgroupings", "") + HelpExampleRpc("listaddressgroupings", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Done before the lock is taken: the chain notifications being waited for need the
            // wallet lock themselves, and holding it here would keep them from finishing.
            wallet->WaitForChainSync();
            // ComputeAddressGroupings relies on the caller for this lock, and holding it across
            // both computations makes groups and balances describe the same state.
            // ComputeAddressBalances takes it again, which works because the lock is recursive.
            LOCK(wallet->m_wallet_mutex);

            const std::map<CTxDestination, CAmount> balances{ComputeAddressBalances(*wallet)};
            UniValue result(UniValue::VType::Array);
            for (const std::set<CTxDestination>& group : ComputeAddressGroupings(*wallet)) {
                UniValue members(UniValue::VType::Array);
                for (const CTxDestination& dest : group) {
                    UniValue member(UniValue::VType::Array);
                    member.push_back(EncodeDestination(dest));
                    const auto balance{balances.find(dest)};
                    // An address can be in a group and have no balance entry, for instance when
                    // its only output is an immature coinbase or belongs to an untrusted
                    // transaction. It is listed with 0.
                    member.push_back(ValueFromAmount(balance == balances.end() ? 0 : balance->second));
                    // The label is a third element that exists only with a book entry, so readers
                    // must accept members of two or three elements; change addresses have two.
                    if (const AddressBookEntry* entry{wallet->LookupAddressBookEntry(dest)}) {
                        member.push_back(*entry->m_label);
                    }
                    members.push_back(std::move(member));
                }
                result.push_back(std::move(members));
            }
            return result;
        },
    };
}

// Has an external signer show an address and confirms that the device arrived at the same one. The
// work falls into two parts: a descriptor is prepared under the wallet lock, then the device is
// consulted without it.
RPCHelpMan walletdisplayaddress()
{
    return RPCHelpMan{
        "walletdisplayaddress",
        "Display address on an external signer for verification.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "veltrix address to display"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {{RPCResult::Type::STR, "address", "The address as confirmed by the signer"}}},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);

            // The wallet lock covers finding the manager and the descriptor
            // only: held while a person confirms on the device, it would stall
            // the wallet's chain notifications and with them block processing.
            std::string descriptor;
            // Declared outside the locked block because the device's reply is compared with it
            // after the lock is gone.
            CTxDestination dest;
            {
                LOCK(wallet->m_wallet_mutex);
                dest = DecodeDestination(request.params[0].get_str());
                if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Invalid address");
                const CScript script{GetScriptForDestination(dest)};
                const ExternalSignerScriptPubKeyMan* signer_spkm{nullptr};
                for (ScriptPubKeyMan* spkm : wallet->GetScriptPubKeyMansForScript(script)) {
                    // The cast gives null for managers of other kinds, so signer_spkm is set after
                    // the loop only if one of them is backed by an external signer.
                    signer_spkm = dynamic_cast<const ExternalSignerScriptPubKeyMan*>(spkm);
                    if (signer_spkm) break;
                }
                if (!signer_spkm) {
                    throw JSONRPCError(RPC_ERR_GENERAL, "There is no ScriptPubKeyManager for this address");
                }
                const std::unique_ptr<SigningProvider> provider{signer_spkm->GetSolvingProvider(script)};
                CHECK_NONFATAL(provider);
                // Turned into text while the lock is held, so nothing used later points into the
                // manager or its provider.
                descriptor = InferDescriptor(script, *provider)->ToString();
            }

            const util::Result<ExternalSigner> signer{ExternalSignerScriptPubKeyMan::GetExternalSigner(wallet->chain())};
            if (!signer) throw JSONRPCError(RPC_ERR_GENERAL, util::ErrorString(signer).original);
            // The device is sent the descriptor, not the finished address, so it has to derive the
            // address itself. Its reply is then held against the wallet's own encoding, and a
            // mismatch ends in an error.
            const util::Result<void> shown{CheckDisplayAddressReply(signer->DisplayAddress(descriptor),
                                                                    EncodeDestination(dest))};
            if (!shown) throw JSONRPCError(RPC_ERR_GENERAL, util::ErrorString(shown).original);

            UniValue result(UniValue::VType::Object);
            // Repeats the address as the caller wrote it, while the check used the text from
            // EncodeDestination. A bech32 address passed in upper case therefore comes back in
            // upper case.
            result.push_kv("address", request.params[0].get_str());
            return result;
        },
    };
}

} // namespace wallet
