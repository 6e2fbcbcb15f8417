// The shared argument parsers on any JSON value: each returns a value or
// fails with its own error object, a JSON type error or an integer range
// error; an amount is always within the money range.
#include <fuzz.h>

#include <chainparams.h>
#include <consensus/amount.h>
#include <json/univalue.h>
#include <key.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>

#include <functional>
#include <stdexcept>

namespace {

// Runs f; traps unless it returns or fails in one of the allowed ways.
void Check(const std::function<void()>& f, std::initializer_list<int> codes)
{
    try {
        f();
    } catch (const UniValue& error) {
        const int code{error["code"].get_int<int>()};
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) __builtin_trap();
    } catch (const std::runtime_error& e) {
        // UniValue::type_error, "JSON integer out of range".
        if (std::string_view{e.what()}.find("Internal bug detected") != std::string_view::npos) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SelectParams(ChainType::MAIN);
    if (secp256k1_context_sign == nullptr) InitSigningContext();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (secp256k1_context_sign == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
    FuzzInput in{data, size};
    static const int decimal_choices[]{8, 3};
    const int decimals{in.Pick(decimal_choices)};
    UniValue v;
    if (!v.read(in.RemainingString())) return 0;

    Check([&] {
        const CAmount amount{AmountFromValue(v, decimals)};
        if (!MoneyRange(amount)) __builtin_trap();
    }, {RPC_ERR_TYPE});
    Check([&] {
        const CFeeRate rate{ParseFeeRate(v)};
        if (rate.GetFeePerKvB() >= COIN || rate.GetFeePerKvB() < 0) __builtin_trap();
    }, {RPC_ERR_TYPE, RPC_ERR_PARAMETER});
    Check([&] { ParseHashValue(v, "hash"); }, {RPC_ERR_PARAMETER});
    Check([&] { ParseHashField(v, "txid"); }, {RPC_ERR_PARAMETER});
    Check([&] { ParseHexValue(v, "hex"); }, {RPC_ERR_PARAMETER});
    Check([&] { ParseHexField(v, "hex"); }, {RPC_ERR_PARAMETER});
    Check([&] {
        const unsigned int target{ParseConfirmTarget(v, 1008)};
        if (target < 1 || target > 1008) __builtin_trap();
    }, {RPC_ERR_PARAMETER});
    Check([&] { ParseSighashString(v); }, {RPC_ERR_PARAMETER});
    Check([&] {
        const auto [begin, end]{ParseDescriptorRange(v)};
        if (begin < 0 || begin > end || end >= (int64_t{1} << 31) || end - begin >= 1000000) __builtin_trap();
    }, {RPC_ERR_PARAMETER});
    Check([&] { ParseVerbosity(v, 0, true); }, {RPC_ERR_TYPE});
    if (v.is_str()) Check([&] { HexToPubKey(v.get_str()); }, {RPC_ERR_NOT_FOUND});
    // Scan objects, with the range kept small so each input stays fast.
    if (v.is_str() || (v.is_object() && v["range"].is_num())) {
        Check([&] {
            FlatSigningProvider provider;
            UniValue obj{v};
            if (v.is_str()) {
                obj = UniValue{UniValue::VType::Object};
                obj.push_kv("desc", v);
                obj.push_kv("range", 2);
            }
            ExpandScanObject(obj, provider);
        }, {RPC_ERR_PARAMETER, RPC_ERR_NOT_FOUND});
    }
    return 0;
}
