// Command definitions (RPCHelpMan with its RPCArg and RPCResult trees), the
// help text generated from them, and the argument parsers and result helpers
// shared by every command group.
//
// A definition is built anew for every call and checked when built; a broken
// definition is an internal-check failure (NonFatalCheckError), which fails
// that call with -1. Parsers fail by throwing a JSON-RPC error object.
//
// Thread-safety: everything here is a pure function of its arguments, apart
// from reading -rpcdoccheck through g_args.
#ifndef VELTRIX_RPC_UTIL_H
#define VELTRIX_RPC_UTIL_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <json/univalue.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <pubkey.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

class CBlockIndex;
class CScript;
struct FlatSigningProvider;
struct bilingual_str;
namespace common {
enum class PSBTError;
enum class TransactionError;
} // namespace common

// Appended to the descriptions of time values.
extern const std::string EPOCH_TIME_TEXT;
// Two bech32 version-0 key-hash addresses for help examples.
extern const std::string HELP_EXAMPLE_ADDRESSES[2];

// Where a help element is rendered.
enum class OuterType { ARR, OBJ, NONE };
struct Sections;

class RPCHelpMan;
using RPCMethodImpl = std::function<UniValue(const RPCHelpMan&, const JSONRPCRequest&)>;

// The help text of a command, thrown on a help request or a wrong count.
class HelpResult : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct RPCArgOptions {
    bool no_type_check{false};
    // Replaces the argument's rendering in the signature line.
    std::string oneline_description{};
    // Empty, or [member value word, type word].
    std::vector<std::string> type_words{};
    // Leaves this and every later argument out of the help.
    bool hidden{false};
    // An options member may share the name of a positional argument.
    bool also_positional{false};
};

struct RPCArg {
    enum class Type : uint32_t {
        OBJ,
        ARR,
        STR,
        NUM,
        BOOL,
        OBJ_NAMED_PARAMS,
        OBJ_USER_KEYS,
        AMOUNT,
        STR_HEX,
        RANGE,
    };

    enum class Optional : uint32_t {
        REQUIRED = 0,
        // May be left out; has no default value.
        OMITTABLE = 1,
    };
    // Describes the default in the help only; the body supplies the value.
    using DefaultHint = std::string;
    // Used when the argument is missing or null.
    using Default = UniValue;
    using Fallback = std::variant<Optional, DefaultHint, Default>;

    std::string m_names;
    Type m_type;
    std::vector<RPCArg> m_inner;
    Fallback m_fallback;
    std::string m_description;
    RPCArgOptions m_opts;

    RPCArg(std::string name, Type type, Fallback fallback, std::string description, RPCArgOptions opts = {});
    RPCArg(std::string name, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
           RPCArgOptions opts = {});

    bool IsOptional() const;
    // True when acceptable, else the reason as a string.
    UniValue MatchesType(const UniValue& request) const;
    std::string GetFirstName() const;
    // The name; an internal-check failure when it has aliases.
    std::string GetName() const;
    std::string ToString(bool oneline) const;
    std::string ToStringObj(bool oneline) const;
    std::string ToDescriptionString(bool is_named_arg) const;
};

struct RPCResult {
    enum class Type : uint32_t {
        OBJ,
        ARR,
        STR,
        NUM,
        BOOL,
        NONE,
        ANY,
        STR_AMOUNT,
        STR_HEX,
        OBJ_DYN,
        ARR_FIXED,
        NUM_TIME,
        ELISION,
    };

    Type m_type;
    std::string m_key;
    std::vector<RPCResult> m_inner;
    bool m_optional;
    bool m_skip_type_check;
    std::string m_description;
    std::string m_cond;

    RPCResult(Type type, std::string key, std::string description, std::vector<RPCResult> inner = {},
              bool skip_type_check = false);
    RPCResult(Type type, std::string key, bool optional, std::string description, std::vector<RPCResult> inner = {},
              bool skip_type_check = false);
    // A text literal would silently pick the optional-flag form above.
    RPCResult(Type type, std::string key, const char* description, std::string, std::vector<RPCResult> = {},
              bool = false) = delete;
    RPCResult(std::string cond, Type type, std::string key, bool optional, std::string description,
              std::vector<RPCResult> inner = {});
    RPCResult(std::string cond, Type type, std::string key, std::string description, std::vector<RPCResult> inner);

    // Internal-check failure unless inner results are present exactly where
    // the kind needs them.
    void CheckInnerDoc() const;
    // True when the value fits this shape, else a string or object of reasons.
    UniValue MatchesType(const UniValue& result) const;
    void ToSections(Sections& sections, OuterType outer_type, int current_indent = 0) const;
};

struct RPCResults {
    std::vector<RPCResult> m_results;
    RPCResults(RPCResult result) { m_results.push_back(std::move(result)); }
    RPCResults(std::initializer_list<RPCResult> results) : m_results{results} {}
    RPCResults(std::vector<RPCResult> results) : m_results{std::move(results)} {}
    std::string ToDescriptionString() const;
};

struct RPCExamples {
    std::string m_examples;
    explicit RPCExamples(std::string examples) : m_examples{std::move(examples)} {}
    std::string ToDescriptionString() const;
};

// ExpectedType of an argument kind: nothing for AMOUNT and RANGE.
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type);
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type);

std::vector<RPCArg> ConcatRPCArgs(std::vector<RPCArg> first, const std::vector<RPCArg>& second);
std::vector<RPCResult> ConcatRPCResults(std::vector<RPCResult> first, const std::vector<RPCResult>& second);

// The pointer of the serving request's parameter i, or its Default, or null.
const UniValue* DetailMaybeArg(const std::function<void(const RPCArg&)>* check, const std::vector<RPCArg>& params,
                               const JSONRPCRequest* req, size_t i);

template <typename R>
struct MaybeArgTrait {
    using type = std::optional<R>;
};
template <>
struct MaybeArgTrait<const UniValue*> {
    using type = const UniValue*;
};

class RPCHelpMan
{
public:
    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
               RPCExamples examples);
    RPCHelpMan(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
               RPCExamples examples, RPCMethodImpl fun);

    UniValue HandleRequest(const JSONRPCRequest& request) const;
    std::string ToString() const;
    UniValue GetArgMap() const;
    bool IsValidArgCount(size_t num_args) const;
    // (names, named-only) in the command table's order.
    std::vector<std::pair<std::string, bool>> GetArgNames() const;
    size_t GetParamIndex(std::string_view key) const;

    // Typed reads of an argument that is REQUIRED or has a Default:
    // const UniValue&, bool, int, unsigned int, uint64_t, std::string_view.
    template <typename R>
    R ArgValue(size_t i) const;
    template <typename R>
    R ArgValue(std::string_view key) const
    {
        return ArgValue<R>(GetParamIndex(key));
    }
    // Reads of an argument that may be missing (its Default when it has one):
    // const UniValue* (null when missing), and std::optional of double, bool,
    // int64_t and std::string_view.
    template <typename R>
    typename MaybeArgTrait<R>::type MaybeArg(size_t i) const;
    template <typename R>
    typename MaybeArgTrait<R>::type MaybeArg(std::string_view key) const
    {
        return MaybeArg<R>(GetParamIndex(key));
    }

    const std::string m_name;

private:
    const RPCMethodImpl m_impl;
    const std::string m_description;
    const std::vector<RPCArg> m_args;
    const RPCResults m_results;
    const RPCExamples m_examples;
    mutable const JSONRPCRequest* m_req{nullptr};

    void CheckDefinition() const;
};

template <> const UniValue& RPCHelpMan::ArgValue<const UniValue&>(size_t i) const;
template <> bool RPCHelpMan::ArgValue<bool>(size_t i) const;
template <> int RPCHelpMan::ArgValue<int>(size_t i) const;
template <> unsigned int RPCHelpMan::ArgValue<unsigned int>(size_t i) const;
template <> uint64_t RPCHelpMan::ArgValue<uint64_t>(size_t i) const;
template <> std::string_view RPCHelpMan::ArgValue<std::string_view>(size_t i) const;
template <> const UniValue* RPCHelpMan::MaybeArg<const UniValue*>(size_t i) const;
template <> std::optional<double> RPCHelpMan::MaybeArg<double>(size_t i) const;
template <> std::optional<bool> RPCHelpMan::MaybeArg<bool>(size_t i) const;
template <> std::optional<int64_t> RPCHelpMan::MaybeArg<int64_t>(size_t i) const;
template <> std::optional<std::string_view> RPCHelpMan::MaybeArg<std::string_view>(size_t i) const;

// One help line; HelpExampleCliNamed shell-quotes values with spaces or quotes.
std::string HelpExampleCli(const std::string& methodname, const std::string& args);
std::string HelpExampleRpc(const std::string& methodname, const std::string& args);
using RPCArgList = std::vector<std::pair<std::string, UniValue>>;
std::string HelpExampleCliNamed(const std::string& methodname, const RPCArgList& args);
std::string HelpExampleRpcNamed(const std::string& methodname, const RPCArgList& args);

struct ExpectedFieldType {
    bool any_type{false};
    UniValue::VType type{UniValue::VType::Null};
};
// Member types of an object argument; -3 errors.
void CheckObjectFieldTypes(const UniValue& o, const std::map<std::string, ExpectedFieldType>& types,
                           bool allow_null = false, bool strict = false);
int ParseVerbosity(const UniValue& arg, int default_verbosity, bool allow_bool);

// ---- argument parsers ----

// From a string's text or a number's original text, never via a double.
CAmount AmountFromValue(const UniValue& value, int decimals = 8);
CFeeRate ParseFeeRate(const UniValue& json);
uint256 ParseHashValue(const UniValue& v, std::string_view name);
uint256 ParseHashField(const UniValue& o, std::string_view key);
std::vector<unsigned char> ParseHexValue(const UniValue& v, std::string_view name);
std::vector<unsigned char> ParseHexField(const UniValue& o, std::string_view key);
unsigned int ParseConfirmTarget(const UniValue& value, unsigned int max_target);
std::optional<int> ParseSighashString(const UniValue& sighash);
CPubKey HexToPubKey(const std::string& hex_in);
std::pair<int64_t, int64_t> ParseDescriptorRange(const UniValue& value);
// The bare multisig script goes to script_out before the legacy size check;
// an uncompressed key forces LEGACY.
CTxDestination AddAndGetMultisigDestination(int required, const std::vector<CPubKey>& pubkeys, OutputType type,
                                            FlatSigningProvider& keystore, CScript& script_out);
// A descriptor text, or {"desc", "range"}: its scripts at every position of
// the range (0..1000 by default; position 0 only when not ranged). Keys go
// to provider, private ones too with expand_priv.
std::vector<CScript> ExpandScanObject(const UniValue& scanobject, FlatSigningProvider& provider,
                                      bool expand_priv = false);

// ---- result helpers ----

// The target of the block's nBits; internal-check failure when invalid.
uint256 GetTarget(const CBlockIndex& blockindex, const uint256& pow_limit);
UniValue DescribeAddress(const CTxDestination& dest);
void PushWarnings(const UniValue& warnings, UniValue& obj);
void PushWarnings(const std::vector<bilingual_str>& warnings, UniValue& obj);
UniValue BilingualStringsToUniValue(const std::vector<bilingual_str>& bilingual_strings);
RPCErrorCode RPCErrorFromPSBTError(common::PSBTError err);
RPCErrorCode RPCErrorFromTransactionError(common::TransactionError terr);
UniValue JSONRPCPSBTError(common::PSBTError err);
UniValue JSONRPCTransactionError(common::TransactionError terr, const std::string& err_string = "");
std::string GetAllOutputTypes();
// asm, desc, hex, address, type: the members of a decoded output script.
std::vector<RPCResult> ScriptPubKeyDoc();

#endif // VELTRIX_RPC_UTIL_H
