/*
 * Checks two RPC helpers: one expands a scan object, given as a descriptor string or an object
 * with a range, into output scripts, and the other builds multisig destinations. Failures are
 * compared as one string made of the RPC error code and message. The keys are derived from small
 * fixed secrets, so script sizes and results repeat from run to run. Both helpers are handed the
 * fixture's signing provider, which gathers scripts over the calls of one test.
 */
#include <rpc/util.h>

#include <chainparams.h>
#include <key.h>
#include <lib/signing.h>
#include <rpc/fixture.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using rpctest::Json;

namespace {

// BIP32 test vector 1, master public key.
const std::string XPUB0{"xpub661MyMwAqRbcFtXgS5sYJABqqG9YLmC4Q1Rdap9gSE8NqtwybGhePY2gZ29ESFjqJoCu1Rupje8YtGqsefD265TMg7usUDFdp6W1EGMcet8"};

// Flattens a thrown RPC error object into "code message", or returns an empty string when nothing
// is thrown. Exceptions of other types, such as UniValue::type_error, pass through to the caller.
std::string ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const UniValue& e) {
        return std::to_string(e["code"].get_int<int>()) + " " + e["message"].get_str();
    }
    return "";
}

// The range is JSON text, so "9" becomes a number and "[998,1000]" an array.
UniValue ScanObj(const std::string& desc, const std::string& range)
{
    UniValue obj{UniValue::VType::Object};
    obj.push_kv("desc", desc);
    obj.push_kv("range", Json(range));
    return obj;
}

class RpcScan : public testlib::SigningContextTest
{
protected:
    // The extended key above has the mainnet prefix and would not decode under another network's
    // parameters.
    void SetUp() override { SelectParams(ChainType::MAIN); }

    // Builds public keys from the secrets 1 to n, stored in the last of 32 bytes. One byte holds
    // the number, so n must stay below 256 for valid, distinct keys.
    static std::vector<CPubKey> Keys(int n, bool compressed = true)
    {
        std::vector<CPubKey> keys;
        for (int i = 1; i <= n; ++i) {
            unsigned char secret[32]{};
            secret[31] = static_cast<unsigned char>(i);
            CKey key;
            key.Set(std::span<const unsigned char>{secret}, compressed);
            keys.push_back(key.GetPubKey());
        }
        return keys;
    }
    FlatSigningProvider m_provider;
};

} // namespace

TEST_F(RpcScan, ExpandScanObjectRanges)
{
    const std::string ranged{"wpkh(" + XPUB0 + "/0/*)"};
    const auto all{ExpandScanObject(UniValue{ranged}, m_provider)};
    // Without a range the positions run from 0 to 1000 inclusive, hence 1001 scripts.
    ASSERT_EQ(all.size(), 1001u);
    const auto first_ten{ExpandScanObject(ScanObj(ranged, "9"), m_provider)};
    // A single number is the inclusive end of a range from 0, so "9" gives ten scripts.
    ASSERT_EQ(first_ten.size(), 10u);
    EXPECT_TRUE(std::equal(first_ten.begin(), first_ten.end(), all.begin()));
    const auto window{ExpandScanObject(ScanObj(ranged, "[998,1000]"), m_provider)};
    // Both ends count: 998, 999 and 1000.
    ASSERT_EQ(window.size(), 3u);
    EXPECT_EQ(window[0], all[998]);

    // Not ranged: position 0 only, whatever range is asked.
    const std::string fixed{"wpkh(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)"};
    EXPECT_EQ(ExpandScanObject(ScanObj(fixed, "[5,9]"), m_provider).size(), 1u);

    // Multipath: by position, then by alternative.
    const auto multi{ExpandScanObject(ScanObj("wpkh(" + XPUB0 + "/<0;1>/*)", "1"), m_provider)};
    const auto other{ExpandScanObject(ScanObj("wpkh(" + XPUB0 + "/1/*)", "1"), m_provider)};
    // Two positions times two alternatives. The order of the paths is /0/0, /1/0, /0/1, /1/1,
    // which is why the two single-path lists interleave below.
    ASSERT_EQ(multi.size(), 4u);
    EXPECT_EQ(multi[0], all[0]);
    EXPECT_EQ(multi[1], other[0]);
    EXPECT_EQ(multi[2], all[1]);
    EXPECT_EQ(multi[3], other[1]);
}

TEST_F(RpcScan, ExpandScanObjectFailures)
{
    // A null descriptor is treated like an absent one.
    EXPECT_EQ(ErrorOf([&] { ExpandScanObject(Json(R"({"desc":null})"), m_provider); }),
              "-8 Descriptor needs to be provided in scan object");
    EXPECT_EQ(ErrorOf([&] { ExpandScanObject(Json(R"({"range":1})"), m_provider); }),
              "-8 Descriptor needs to be provided in scan object");
    EXPECT_EQ(ErrorOf([&] { ExpandScanObject(UniValue{5}, m_provider); }),
              "-8 Scan object needs to be either a string or an object");
    // A descriptor of the wrong JSON type raises a type error instead of an RPC error object, so
    // ErrorOf() would not catch it.
    EXPECT_THROW(ExpandScanObject(Json(R"({"desc":5})"), m_provider), UniValue::type_error);
    EXPECT_EQ(ErrorOf([&] { ExpandScanObject(ScanObj("wpkh(" + XPUB0 + "/*)", "[2,1]"), m_provider); }),
              "-8 Range specified as [begin,end] must not have begin after end");
    const std::string bad{ErrorOf([&] { ExpandScanObject(UniValue{"nosuch(1)"}, m_provider); })};
    // The text after the code comes from the descriptor parser; the test asks only that there is
    // some.
    EXPECT_EQ(bad.rfind("-5 ", 0), 0u);
    EXPECT_GT(bad.size(), 3u);
    // The descriptor itself parses. Expansion fails because hardened children cannot be derived
    // from an extended public key.
    const std::string hardened{"wpkh(" + XPUB0 + "/*h)"};
    EXPECT_EQ(ErrorOf([&] { ExpandScanObject(UniValue{hardened}, m_provider); }),
              "-5 Cannot derive script without private keys: '" + hardened + "'");
}

TEST_F(RpcScan, MultisigLimits)
{
    CScript script;
    EXPECT_EQ(ErrorOf([&] { AddAndGetMultisigDestination(0, {}, OutputType::LEGACY, m_provider, script); }),
              "-8 a multisignature address must require at least one key to redeem");
    EXPECT_EQ(ErrorOf([&] { AddAndGetMultisigDestination(3, Keys(2), OutputType::LEGACY, m_provider, script); }),
              "-8 not enough keys supplied (got 2 keys, but need at least 3 to redeem)");
    EXPECT_EQ(ErrorOf([&] { AddAndGetMultisigDestination(1, Keys(21), OutputType::BECH32, m_provider, script); }),
              "-8 Number of keys involved in the multisignature address creation > 20\nReduce the number");

    // 16 compressed keys: 547 bytes, too big for a legacy redeem script only.
    EXPECT_EQ(ErrorOf([&] { AddAndGetMultisigDestination(2, Keys(16), OutputType::LEGACY, m_provider, script); }),
              "-8 redeemScript exceeds size limit: 547 > 520");
    // The script is filled in before the size check throws. Its size is 1 byte for the threshold,
    // 16 times 34 for a push byte and a 33-byte key, 1 for the key count and 1 for the opcode:
    // 547.
    EXPECT_EQ(script.size(), 547u);
    for (OutputType type : {OutputType::BECH32, OutputType::P2SH_SEGWIT}) {
        const CTxDestination dest{AddAndGetMultisigDestination(2, Keys(16), type, m_provider, script)};
        // A witness program wrapped in P2SH looks like any script hash from the outside, so its
        // type reads back as LEGACY.
        EXPECT_EQ(OutputTypeFromDestination(dest), type == OutputType::BECH32 ? OutputType::BECH32 : OutputType::LEGACY);
        if (type == OutputType::BECH32) {
            EXPECT_TRUE(std::holds_alternative<WitnessV0ScriptHash>(dest));
        }
    }
    CScript small;
    const CTxDestination legacy{AddAndGetMultisigDestination(2, Keys(15), OutputType::LEGACY, m_provider, small)};
    // One key fewer takes 34 bytes off, and 547 - 34 = 513 fits within 520.
    EXPECT_EQ(small.size(), 513u);
    EXPECT_TRUE(std::holds_alternative<ScriptHash>(legacy));
    // The provider keeps the script under its hash, without which the destination could not be
    // spent later.
    EXPECT_EQ(m_provider.scripts.count(CScriptID{small}), 1u);

    // One uncompressed key turns a witness request into legacy.
    std::vector<CPubKey> mixed{Keys(2)};
    // The last of three keys has secret 3, so it differs from the two compressed ones.
    mixed.push_back(Keys(3, /*compressed=*/false).back());
    EXPECT_TRUE(std::holds_alternative<ScriptHash>(AddAndGetMultisigDestination(2, mixed, OutputType::BECH32, m_provider, script)));
}
