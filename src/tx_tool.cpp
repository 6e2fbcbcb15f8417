/*
 * Edits a mutable transaction one NAME=VALUE command at a time. ApplyTxCommand splits the command,
 * finds its handler in a table and runs it; the handler parses the value and either changes the
 * transaction or throws std::runtime_error. The load and set commands leave the transaction alone
 * and fill the JSON registers in g_registers, which sign reads, so privatekeys and prevtxs must
 * both be stored before sign runs. Registers outlive a command and stay until ClearTxRegisters.
 * File and standard input go through the same size-bounded reader.
 */
#include <tx_tool.h>

#include <addresstype.h>
#include <coins.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/moneystr.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <json/univalue.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint32_t MAX_TX_VERSION{3};
constexpr uint32_t MAX_NEW_INPUT_VOUT{111111};
// BIP125 counts any sequence below 0xfffffffe as opting in to replacement, so this is the highest
// value that still signals it.
constexpr uint32_t MAX_REPLACEABLE_SEQUENCE{0xfffffffd};
constexpr uint32_t MAX_MULTISIG_KEYS{20};
constexpr size_t MAX_OUTPUT_SCRIPT{10000};
// Spending a P2SH output pushes the redeem script as one stack element, and script rules cap an
// element at 520 bytes, so a larger script could never be spent.
constexpr size_t MAX_P2SH_SCRIPT{520};

// Shared by all commands of the process and not locked here. Storing under a name already present
// replaces the old value.
std::map<std::string, UniValue> g_registers;

// Reads all of file into text; false when it holds more than max bytes.
// Throws read_error when the stream reports an error.
bool ReadAllBounded(FILE* file, size_t max, std::string& text, const std::string& read_error)
{
    text.clear();
    char buf[4096];
    // fread returns a short count only at end of file or on an error, so
    // input piped in several pieces is still read whole.
    while (text.size() <= max) {
        // The limit is tested only between reads, so text can pass max by up to one buffer: with
        // max 5000, two full reads leave 8192 bytes and the result is false. Memory use stays
        // bounded however long the input is.
        const size_t n{std::fread(buf, 1, sizeof(buf), file)};
        text.append(buf, n);
        if (n < sizeof(buf)) break;
    }
    // A failed read also gives a short count and ends the loop, so without this test a partial
    // input would pass for a complete one.
    if (std::ferror(file)) throw std::runtime_error(read_error);
    return text.size() <= max;
}

// What a user typed, quoted in an error: never a private key, wherever it
// was mistakenly put.
std::string Quoted(std::string_view text) { return "'" + RedactPrivateKeyText(text) + "'"; }

// Does not trim. Callers that accept blanks around a number go through ParseTrimmedInt, which
// strips them first.
std::optional<uint32_t> ParseUInt32(std::string_view text) { return ToIntegral<uint32_t>(text); }

CAmount ParseTxOutputValue(const std::string& text)
{
    const auto value{ParseMoney(text)};
    if (!value) throw std::runtime_error("invalid TX output value");
    return *value;
}

// When both are set the witness form is built first and the script hash is taken of that, giving a
// witness program nested in P2SH.
struct Flags {
    bool witness{false};
    bool script_hash{false};
};

Flags ParseOutputFlags(const std::string& text)
{
    // Looks for the letters anywhere in the text, so "WS" and "SW" both set the two flags. Only
    // capitals count.
    return {text.find('W') != std::string::npos, text.find('S') != std::string::npos};
}

CPubKey ParsePubKey(const std::string& hex)
{
    const CPubKey key{ParseHex(hex)};
    // Checks that the bytes are a real curve point, not just that the length fits the header byte;
    // nobody could sign for an output paying to a key off the curve.
    if (!key.IsFullyValid()) throw std::runtime_error("invalid TX output pubkey");
    return key;
}

// Must be given the script that is about to be hashed, since that is the one a spender has to
// push.
void CheckP2SHSize(const CScript& script)
{
    if (script.size() > MAX_P2SH_SCRIPT) {
        throw std::runtime_error(tinyformat::format("redeemScript exceeds size limit: %d > %d", script.size(), MAX_P2SH_SCRIPT));
    }
}

void EditTxSetVersion(CMutableTransaction& tx, const std::string& value)
{
    const auto version{ParseUInt32(value)};
    if (!version || *version < 1 || *version > MAX_TX_VERSION) {
        throw std::runtime_error("Invalid TX version requested: " + Quoted(value));
    }
    tx.version = *version;
}

void EditTxSetLocktime(CMutableTransaction& tx, const std::string& value)
{
    const auto locktime{ParseUInt32(value)};
    if (!locktime) throw std::runtime_error("Invalid TX locktime requested: " + Quoted(value));
    tx.nLockTime = *locktime;
}

void EditTxOptInReplace(CMutableTransaction& tx, const std::string& value)
{
    // The range is half open: all inputs when no index is given, otherwise just the one. Without
    // an index and without inputs the loop runs zero times and the command does nothing.
    size_t first{0};
    size_t last{tx.vin.size()};
    if (!value.empty()) {
        const auto index{ParseUInt32(value)};
        if (!index || *index >= tx.vin.size()) throw std::runtime_error("Invalid TX input index " + Quoted(value));
        first = *index;
        last = first + 1;
    }
    for (size_t i = first; i < last; ++i) {
        // Only ever lowers a sequence: 0xffffffff becomes 0xfffffffd, while 5 stays 5. A lower
        // value already signals replacement and may carry a relative lock time that must not be
        // lost.
        if (tx.vin[i].nSequence > MAX_REPLACEABLE_SEQUENCE) tx.vin[i].nSequence = MAX_REPLACEABLE_SEQUENCE;
    }
}

void EditTxDeleteInput(CMutableTransaction& tx, const std::string& value)
{
    const auto index{ParseUInt32(value)};
    // The comparison also covers a transaction without inputs, where every index is refused.
    if (!index || *index >= tx.vin.size()) throw std::runtime_error("Invalid TX input index " + Quoted(value));
    // Later inputs move down by one, so running delin=0 twice removes the first two inputs.
    // Indexes in later commands refer to the new positions.
    tx.vin.erase(tx.vin.begin() + *index);
}

void EditTxDeleteOutput(CMutableTransaction& tx, const std::string& value)
{
    const auto index{ParseUInt32(value)};
    if (!index || *index >= tx.vout.size()) throw std::runtime_error("Invalid TX output index " + Quoted(value));
    // Signatures that commit to all outputs, as SIGHASH_ALL ones do, stop verifying once an output
    // is removed, so output edits belong before sign.
    tx.vout.erase(tx.vout.begin() + *index);
}

void EditTxAddInput(CMutableTransaction& tx, const std::string& value)
{
    const std::vector<std::string> parts{util::Split(value, ":")};
    if (parts.size() < 2) throw std::runtime_error("TX input missing separator");
    const auto txid{Txid::FromHex(parts[0])};
    if (!txid) throw std::runtime_error("invalid TX input txid");
    const auto vout{ParseUInt32(parts[1])};
    if (!vout || *vout > MAX_NEW_INPUT_VOUT) throw std::runtime_error("invalid TX input vout " + Quoted(parts[1]));
    // Without a third field the input is final: it does not signal replacement, and if every input
    // is final nLockTime has no effect. A third field of 4294967293 gives 0xfffffffd, which
    // changes both.
    uint32_t sequence{CTxIn::SEQUENCE_FINAL};
    if (parts.size() > 2) sequence = ParseTrimmedInt(parts[2], "invalid TX sequence id");
    // The input starts with an empty scriptSig; sign fills it in later if prevtxs describes the
    // output it spends.
    tx.vin.emplace_back(COutPoint{*txid, *vout}, CScript{}, sequence);
}

void EditTxAddAddressOutput(CMutableTransaction& tx, const std::string& value)
{
    const std::vector<std::string> parts{util::Split(value, ":")};
    if (parts.size() != 2) throw std::runtime_error("TX output missing or too many separators");
    const CAmount amount{ParseTxOutputValue(parts[0])};
    const CTxDestination dest{DecodeDestination(parts[1])};
    // DecodeDestination reports bad text through an invalid destination rather than an exception,
    // so this test is what stops an output without a usable script.
    if (!IsValidDestination(dest)) throw std::runtime_error("invalid TX output address");
    tx.vout.emplace_back(amount, GetScriptForDestination(dest));
}

void EditTxAddPubkeyOutput(CMutableTransaction& tx, const std::string& value)
{
    const std::vector<std::string> parts{util::Split(value, ":")};
    if (parts.size() < 2 || parts.size() > 3) throw std::runtime_error("TX output missing or too many separators");
    const CAmount amount{ParseTxOutputValue(parts[0])};
    const CPubKey key{ParsePubKey(parts[1])};
    // Without flags the output pays to the bare key. W replaces this script with one built from
    // the key's hash, and S then hashes whichever script is current. No size check is needed, as
    // the bare form is at most 67 bytes and the witness form 22.
    CScript script{GetScriptForRawPubKey(key)};
    if (parts.size() == 3) {
        const Flags flags{ParseOutputFlags(parts[2])};
        if (flags.witness) {
            // Nodes do not relay version 0 witness spends that use uncompressed keys, so such an
            // output would be hard to spend.
            if (!key.IsCompressed()) throw std::runtime_error("Uncompressed pubkeys are not useable for SegWit outputs");
            script = GetScriptForDestination(WitnessV0KeyHash(key));
        }
        if (flags.script_hash) script = GetScriptForDestination(ScriptHash(script));
    }
    tx.vout.emplace_back(amount, script);
}

void EditTxAddMultisigOutput(CMutableTransaction& tx, const std::string& value)
{
    const std::vector<std::string> parts{util::Split(value, ":")};
    if (parts.size() < 3) throw std::runtime_error("Not enough multisig parameters");
    const CAmount amount{ParseTxOutputValue(parts[0])};
    const uint32_t required{ParseTrimmedInt(parts[1], "invalid multisig required number")};
    const uint32_t total{ParseTrimmedInt(parts[2], "invalid multisig total number")};
    // 64 bits: a total near 2^32 must not wrap the count of parts it needs.
    if (parts.size() < uint64_t{total} + 3) throw std::runtime_error("incorrect number of multisig pubkeys");
    // After this both numbers lie in 1 to 20, so total + 4 below cannot wrap in 32 bits and the
    // cast of required to int keeps its value.
    if (required < 1 || required > MAX_MULTISIG_KEYS || total < 1 || total > MAX_MULTISIG_KEYS || total < required) {
        throw std::runtime_error(tinyformat::format("multisig parameter mismatch. Required %d of %dsignatures.", required, total));
    }
    std::vector<CPubKey> keys;
    // Keys go into the script in the order typed, without sorting. The order matters: another one
    // gives a different script and address, and signatures must follow it.
    for (uint32_t i = 0; i < total; ++i) keys.push_back(ParsePubKey(parts[3 + i]));
    Flags flags;
    // The part count decides whether flags are present. "1:2:3:K1:K2:K3:WS" has 7 parts, which is
    // 3 + 4, so the last one is flags; with 6 parts there are none, and 8 or more throw.
    if (parts.size() == total + 4) {
        flags = ParseOutputFlags(parts.back());
    } else if (parts.size() > total + 4) {
        throw std::runtime_error("Too many parameters");
    }
    CScript script{GetScriptForMultisig(int(required), keys)};
    if (flags.witness) {
        for (const CPubKey& key : keys) {
            if (!key.IsCompressed()) throw std::runtime_error("Uncompressed pubkeys are not useable for SegWit outputs");
        }
        script = GetScriptForDestination(WitnessV0ScriptHash(script));
    }
    if (flags.script_hash) {
        // Measures the script after the witness step. With S alone, 15 compressed keys make 3 + 15
        // * 34 = 513 bytes and pass, while 16 make 547 and throw. With W as well, the script is by
        // now a 34-byte witness program and fits whatever the number of keys.
        CheckP2SHSize(script);
        script = GetScriptForDestination(ScriptHash(script));
    }
    tx.vout.emplace_back(amount, script);
}

void EditTxAddScriptOutput(CMutableTransaction& tx, const std::string& value)
{
    const std::vector<std::string> parts{util::Split(value, ":")};
    if (parts.size() < 2) throw std::runtime_error("TX output missing separator");
    const CAmount amount{ParseTxOutputValue(parts[0])};
    CScript script{ParseScriptString(parts[1])};
    Flags flags;
    if (parts.size() == 3) flags = ParseOutputFlags(parts[2]);
    // Tested on the script as typed, before any wrapping, because the flags below replace it with
    // a short hash form that would hide its size.
    if (script.size() > MAX_OUTPUT_SCRIPT) {
        throw std::runtime_error(tinyformat::format("script exceeds size limit: %d > %d", script.size(), MAX_OUTPUT_SCRIPT));
    }
    if (flags.witness) script = GetScriptForDestination(WitnessV0ScriptHash(script));
    if (flags.script_hash) {
        CheckP2SHSize(script);
        script = GetScriptForDestination(ScriptHash(script));
    }
    tx.vout.emplace_back(amount, script);
}

void EditTxAddDataOutput(CMutableTransaction& tx, const std::string& value)
{
    // Stays zero when the value holds no colon: "abcd" is all data, while "0.1:abcd" also assigns
    // an amount.
    CAmount amount{0};
    std::string data{value};
    const size_t colon{value.find(':')};
    // An empty amount is refused rather than read as zero; to get zero, leave the colon out too.
    if (colon == 0) throw std::runtime_error("TX output value not specified");
    if (colon != std::string::npos) {
        amount = ParseTxOutputValue(value.substr(0, colon));
        // Only the first colon splits, so a second one stays in the data and fails the hex test
        // below.
        data = value.substr(colon + 1);
    }
    if (!IsHex(data)) throw std::runtime_error("invalid TX output data");
    tx.vout.emplace_back(amount, CScript() << OP_RETURN << ParseHex(data));
}

void StoreNamedJson(const std::string& name, const std::string& text)
{
    UniValue value;
    // Parsing into a local value first means that bad JSON leaves an earlier register of this name
    // as it was. The message gives the name but not the text, which for privatekeys holds secrets.
    if (!value.read(text)) throw std::runtime_error("Cannot parse JSON for key " + RedactPrivateKeyText(name));
    g_registers[name] = std::move(value);
}

// The NAME:REST split of set and load; nullopt when either side is empty.
std::optional<std::pair<std::string, std::string>> SplitRegisterArg(const std::string& value)
{
    // Splits at the first colon, so JSON keeps its own: prevtxs:[{"vout":0}] gives the name
    // prevtxs and the whole array as the rest.
    const size_t colon{value.find(':')};
    if (colon == std::string::npos || colon == 0 || colon == value.size() - 1) return std::nullopt;
    return std::pair{value.substr(0, colon), value.substr(colon + 1)};
}

void SetRegisterText(const std::string& value)
{
    const auto split{SplitRegisterArg(value)};
    if (!split) throw std::runtime_error("Register input requires NAME:VALUE");
    StoreNamedJson(split->first, split->second);
}

void LoadRegisterFile(const std::string& value)
{
    const auto split{SplitRegisterArg(value)};
    if (!split) throw std::runtime_error("Register load requires NAME:FILENAME");
    const std::string& filename{split->second};
    FILE* file{fsbridge::fopen(fs::PathFromUtf8(filename), "r")};
    if (!file) throw std::runtime_error("Cannot open file " + RedactPrivateKeyText(filename));
    std::string contents;
    bool fits;
    // The FILE pointer has no owner that would close it, so the error path closes it before
    // rethrowing. An oversized file does not throw here: it comes back as false and is reported
    // after the normal close.
    try {
        fits = ReadAllBounded(file, MAX_TX_INPUT_SIZE, contents, "Error reading file " + RedactPrivateKeyText(filename));
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    if (!fits) {
        throw std::runtime_error(tinyformat::format("File %s is larger than %u bytes, the hex of the largest valid "
                                                    "transaction",
                                                    RedactPrivateKeyText(filename), MAX_TX_INPUT_SIZE));
    }
    StoreNamedJson(split->first, contents);
}

// A register's elements by position; an array or an object (its values).
const std::vector<UniValue>& RegisterElements(const std::string& name)
{
    // Uses find, since indexing the map would create the missing register. The result refers into
    // g_registers, so it is valid only until that register is replaced or cleared; EditTxSign does
    // neither while it iterates.
    const auto it{g_registers.find(name)};
    if (it == g_registers.end()) throw std::runtime_error(name + " register variable must be set.");
    // Anything else would sign nothing and still report success.
    if (!it->second.is_array() && !it->second.is_object()) {
        throw std::runtime_error(name + " register variable must be a JSON array or object.");
    }
    return it->second.get_values();
}

std::vector<unsigned char> ParseHexFieldOrThrow(const UniValue& value, const std::string& field)
{
    // get_str throws on a value that is not a string, so the type is tested first and the error
    // can name the field.
    const std::string text{value.is_str() ? value.get_str() : std::string{}};
    if (!IsHex(text)) throw std::runtime_error(field + " must be hexadecimal string (not " + Quoted(text) + ")");
    return ParseHex(text);
}

int ParseSighashFlags(const std::string& value)
{
    // Both "sign" and "sign=" arrive here as empty text and mean SIGHASH_ALL.
    if (value.empty()) return SIGHASH_ALL;
    const auto flags{SighashFromStr(value)};
    if (!flags) throw std::runtime_error("unknown sighash flag/sign option");
    return *flags;
}

void EditTxSign(CMutableTransaction& tx, const std::string& value)
{
    const int hash_type{ParseSighashFlags(value)};
    // All work happens on this copy, which replaces tx only in the last line. A throw anywhere
    // before that leaves the caller's transaction unchanged.
    CMutableTransaction signed_tx{tx};
    CCoinsView empty_view;
    // The cache sits on a view that knows no coins, so it holds just what prevtxs supplies.
    // Nothing is looked up in a chain.
    CCoinsViewCache view{&empty_view};
    FillableSigningProvider keystore;

    for (const UniValue& key_value : RegisterElements("privatekeys")) {
        if (!key_value.is_str()) throw std::runtime_error("privatekey not a std::string");
        const CKey key{DecodeSecret(key_value.get_str())};
        // The message leaves out the text, which may be a private key with a typing mistake.
        if (!key.IsValid()) throw std::runtime_error("privatekey not valid");
        keystore.AddKeyPubKey(key, key.GetPubKey());
    }

    for (const UniValue& prev : RegisterElements("prevtxs")) {
        if (!prev.is_object()) throw std::runtime_error("expected prevtxs internal object");
        // Covers only the required fields. amount and redeemScript are optional, so their types
        // are checked where they are used.
        if (!prev.check_object({{"txid", UniValue::VType::String},
                                {"vout", UniValue::VType::Number},
                                {"scriptPubKey", UniValue::VType::String}})) {
            throw std::runtime_error("prevtxs internal object typecheck fail");
        }
        const std::string& txid_text{prev["txid"].get_str()};
        const auto txid{Txid::FromHex(txid_text)};
        if (!txid) throw std::runtime_error("txid must be hexadecimal string (not " + Quoted(txid_text) + ")");
        const int vout{prev["vout"].get_int<int32_t>()};
        // Read as signed so that a negative number gets its own message; past this test the cast
        // to uint32_t below keeps the value.
        if (vout < 0) throw std::runtime_error("vout cannot be negative");
        const std::vector<unsigned char> script_bytes{ParseHexFieldOrThrow(prev["scriptPubKey"], "scriptPubKey")};
        const CScript script{script_bytes.begin(), script_bytes.end()};
        const COutPoint outpoint{*txid, uint32_t(vout)};

        const Coin& earlier{view.AccessCoin(outpoint)};
        // AccessCoin returns a spent coin for an unknown outpoint, so "not spent" means an earlier
        // entry named the same output. Repeats are accepted as long as the scripts agree.
        if (!earlier.IsSpent() && earlier.out.scriptPubKey != script) {
            throw std::runtime_error("Previous output scriptPubKey mismatch:\n" + ScriptToAsmStr(earlier.out.scriptPubKey) +
                                     "\nvs:\n" + ScriptToAsmStr(script));
        }

        // Stands for "no amount given". It is tested again after signing, because only witness
        // signatures need the real amount.
        CAmount amount{MAX_MONEY};
        if (const UniValue& amount_value{prev["amount"]}; !amount_value.is_null()) {
            if (!amount_value.is_num() && !amount_value.is_str()) {
                throw std::runtime_error("Amount is not a number or string");
            }
            int64_t parsed;
            // Parses the number's own text with 8 decimals, so no floating point is involved: 0.5
            // becomes 50000000.
            if (!ParseFixedPoint(amount_value.get_val_str(), 8, &parsed)) throw std::runtime_error("Invalid amount");
            if (!MoneyRange(parsed)) throw std::runtime_error("Amount out of range");
            amount = parsed;
        }
        // The last argument allows overwriting. Without it AddCoin would throw on a repeated
        // outpoint; with it the later entry's amount wins. The height of 1 and the non-coinbase
        // flag are there to complete the Coin.
        view.AddCoin(outpoint, Coin{CTxOut{amount, script}, 1, false}, true);

        // These outputs hold only a hash, so the signer needs the script itself. For other output
        // types redeemScript is ignored.
        if ((script.IsPayToScriptHash() || script.IsPayToWitnessScriptHash()) && !prev["redeemScript"].is_null()) {
            const std::vector<unsigned char> redeem{ParseHexFieldOrThrow(prev["redeemScript"], "redeemScript")};
            keystore.AddCScript(CScript{redeem.begin(), redeem.end()});
        }
    }

    // Masks out the ANYONECANPAY bit so that SINGLE is recognised with or without it: 0x83 & ~0x80
    // is 0x03.
    const bool single{(hash_type & ~SIGHASH_ANYONECANPAY) == SIGHASH_SINGLE};
    for (unsigned int i = 0; i < signed_tx.vin.size(); ++i) {
        const Coin& coin{view.AccessCoin(signed_tx.vin[i].prevout)};
        // Inputs missing from prevtxs are skipped without an error and keep the scripts they have,
        // so several parties can each sign their own.
        if (coin.IsSpent()) continue;
        const CTxOut& prev_out{coin.out};
        // Starts from the signatures already in the input, so a multisig spend can gather them
        // over several runs with different keys.
        SignatureData sigdata{SignatureDataFromTransaction(signed_tx, i, prev_out)};
        // SIGHASH_SINGLE signs the output at the input's own index. With 2 outputs, input 2 has no
        // partner, so no new signature is made and only existing data is carried over.
        if (!single || i < signed_tx.vout.size()) {
            // The result is deliberately not tested: an input that still lacks signatures keeps
            // what could be produced instead of failing the command.
            ProduceSignature(keystore, MutableTransactionSignatureCreator(signed_tx, i, prev_out.nValue, hash_type),
                             prev_out.scriptPubKey, sigdata);
        }
        // Witness signatures commit to the amount being spent, so one made with the placeholder
        // would be invalid. Legacy signatures do not cover it, and so may go without.
        if (prev_out.nValue == MAX_MONEY && !sigdata.scriptWitness.IsNull()) {
            throw std::runtime_error(tinyformat::format("Missing amount for CTxOut with scriptPubKey=%s", HexStr(prev_out.scriptPubKey)));
        }
        UpdateInput(signed_tx.vin[i], sigdata);
    }
    tx = std::move(signed_tx);
}

} // namespace

uint32_t ParseTrimmedInt(const std::string& text, const std::string& message)
{
    const auto value{ParseUInt32(util::TrimStringView(text))};
    // Reports the text as typed, before trimming, so " 2x " shows up with its blanks, while " 2 "
    // is accepted as 2.
    if (!value) throw std::runtime_error(message + " " + Quoted(text));
    return *value;
}

// Registers the help entries only. The commands are dispatched by the separate table in
// ApplyTxCommand, so a new one has to be added in both places.
void SetupTxCommandHelp(ArgsManager& args)
{
    const auto cmd{OptionsCategory::COMMANDS};
    const uint32_t any{ArgsManager::ANY_VALUE};
    args.AddArg("delin=N", "Delete input N from TX", any, cmd);
    args.AddArg("delout=N", "Delete output N from TX", any, cmd);
    args.AddArg("in=TXID:VOUT(:SEQUENCE_NUMBER)", "Add input to TX", any, cmd);
    args.AddArg("locktime=N", "Set TX lock time to N", any, cmd);
    args.AddArg("nversion=N", "Set TX version to N", any, cmd);
    args.AddArg("outaddr=VALUE:ADDRESS", "Add address-based output to TX", any, cmd);
    args.AddArg("outdata=[VALUE:]DATA", "Add data-based output to TX", any, cmd);
    args.AddArg("outmultisig=VALUE:REQUIRED:PUBKEYS:PUBKEY1:PUBKEY2:....[:FLAGS]",
                "Add Pay To n-of-m Multi-sig output to TX. n = REQUIRED, m = PUBKEYS. Optionally add the \"W\" flag to "
                "produce a pay-to-witness-script-hash output. Optionally add the \"S\" flag to wrap the output in a "
                "pay-to-script-hash.",
                any, cmd);
    args.AddArg("outpubkey=VALUE:PUBKEY[:FLAGS]",
                "Add pay-to-pubkey output to TX. Optionally add the \"W\" flag to produce a "
                "pay-to-witness-pubkey-hash output. Optionally add the \"S\" flag to wrap the output in a "
                "pay-to-script-hash.",
                any, cmd);
    args.AddArg("outscript=VALUE:SCRIPT[:FLAGS]",
                "Add raw script output to TX. Optionally add the \"W\" flag to produce a pay-to-witness-script-hash "
                "output. Optionally add the \"S\" flag to wrap the output in a pay-to-script-hash.",
                any, cmd);
    args.AddArg("replaceable(=N)",
                "Sets Replace-By-Fee (RBF) opt-in sequence number for input N. If N is not provided, the command "
                "attempts to opt-in all available inputs for RBF. If the transaction has no inputs, this option is "
                "ignored.",
                any, cmd);
    args.AddArg("sign=SIGHASH-FLAGS",
                "Add zero or more signatures to transaction. This command requires JSON registers:prevtxs=JSON object, "
                "privatekeys=JSON object. See signrawtransactionwithkey docs for format of sighash flags, JSON objects.",
                any, cmd);
    const auto reg{OptionsCategory::REGISTER_COMMANDS};
    args.AddArg("load=NAME:FILENAME", "Load JSON file FILENAME into register NAME", any, reg);
    args.AddArg("set=NAME:JSON-STRING", "Set register NAME to given JSON-STRING", any, reg);
}

void ApplyTxCommand(CMutableTransaction& tx, const std::string& command)
{
    // Only the first equals sign splits, so later ones stay in the value. Without one, substr
    // takes the whole command as the name and the value is empty, which is how a bare
    // "replaceable" comes to mean all inputs.
    const size_t eq{command.find('=')};
    const std::string name{command.substr(0, eq)};
    const std::string value{eq == std::string::npos ? std::string{} : command.substr(eq + 1)};

    using Handler = void (*)(CMutableTransaction&, const std::string&);
    struct Command {
        const char* name;
        Handler handler;
        bool needs_signing_context;
    };
    // Names are compared whole, so "in" does not catch longer names and the order of the rows does
    // not matter.
    static constexpr Command COMMANDS[]{
        {"nversion", EditTxSetVersion, false},
        {"locktime", EditTxSetLocktime, false},
        {"replaceable", EditTxOptInReplace, false},
        {"delin", EditTxDeleteInput, false},
        {"in", EditTxAddInput, false},
        {"delout", EditTxDeleteOutput, false},
        {"outaddr", EditTxAddAddressOutput, false},
        {"outpubkey", EditTxAddPubkeyOutput, true},
        {"outmultisig", EditTxAddMultisigOutput, true},
        {"outscript", EditTxAddScriptOutput, false},
        {"outdata", EditTxAddDataOutput, false},
        {"sign", EditTxSign, true},
        {"load", [](CMutableTransaction&, const std::string& v) { LoadRegisterFile(v); }, false},
        {"set", [](CMutableTransaction&, const std::string& v) { SetRegisterText(v); }, false},
    };
    for (const Command& c : COMMANDS) {
        if (name != c.name) continue;
        if (c.needs_signing_context) {
            // Lives just for this one handler call and is destroyed even when the handler throws.
            const SigningContextHolder context;
            c.handler(tx, value);
        } else {
            c.handler(tx, value);
        }
        return;
    }
    throw std::runtime_error("unknown command");
}

// Drops the stored private keys and previous outputs, so that a later sign cannot pick up those
// meant for another transaction.
void ClearTxRegisters() { g_registers.clear(); }

std::string ReadAllStdin(FILE* in)
{
    std::string text;
    // Reads to the end of the stream. Trimming comes after the limit test, so a trailing newline
    // counts towards the size.
    if (!ReadAllBounded(in, MAX_TX_INPUT_SIZE, text, "error reading stdin")) {
        throw std::runtime_error(tinyformat::format("standard input holds more than %u bytes, the hex of the largest "
                                                    "valid transaction",
                                                    MAX_TX_INPUT_SIZE));
    }
    return util::TrimString(text);
}
