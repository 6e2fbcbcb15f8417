/*
 * Runs signmessagewithprivkey and verifymessage in process, as requests executed by a command
 * table that the fixture fills for each test. One test signs with fixed keys and hands each
 * signature back with right and wrong texts and addresses. The other separates requests answered
 * with false from those that raise an error. Both need regtest selected whenever a command runs.
 */
#include <rpc/fixture.h>

#include <lib/signing.h>

#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/signmessage.h>
#include <util/strencodings.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class SignMessageRpc : public testlib::SigningContextTest
{
protected:
    void SetUp() override
    {
        // Warmup is a state of the whole process, while this runs before each test, so it is ended
        // only if still on; commands are refused until then.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        SelectParams(ChainType::REGTEST);
        RegisterSignMessageRPCCommands(m_table);
    }

    UniValue Call(const std::string& method, const std::vector<std::string>& args)
    {
        JSONRPCRequest req;
        req.method = method;
        req.params = UniValue{UniValue::VType::Array};
        for (const auto& a : args) req.params.push_back(a);
        return m_table.execute(req);
    }

    // "code: message" of the error, or the reply.
    std::string Outcome(const std::string& method, const std::vector<std::string>& args)
    {
        try {
            return Call(method, args).write();
        } catch (const UniValue& e) {
            return std::to_string(e["code"].get_int<int>()) + ": " + e["message"].get_str();
        }
    }

    static CKey FixedKey(unsigned char fill, bool compressed)
    {
        CKey key;
        // One byte repeated 32 times: 0x11 and 0x22 both give a nonzero number below the secp256k1
        // group order, as a private key requires.
        std::vector<unsigned char> secret(32, fill);
        key.Set(secret.begin(), secret.end(), compressed);
        return key;
    }

    CRPCTable m_table;
};

TEST_F(SignMessageRpc, SignedMessagesVerifyOnlyForTheirKeyAndText)
{
    const CKey other{FixedKey(0x22, true)};
    const std::string other_addr{EncodeDestination(PKHash(other.GetPubKey()))};
    for (const bool compressed : {true, false}) {
        const CKey key{FixedKey(0x11, compressed)};
        const std::string addr{EncodeDestination(PKHash(key.GetPubKey()))};
        for (const std::string message : {"", "hello veltrix"}) {
            const std::string sig{Call("signmessagewithprivkey", {EncodeSecret(key), message}).get_str()};
            // A compact signature is 65 bytes, one header and two 32-byte numbers; base64 needs 22
            // groups of four characters for it, 22 * 4 = 88.
            EXPECT_EQ(sig.size(), 88u);
            // Header byte: 27 + recovery id, +4 for a compressed key.
            const auto raw{DecodeBase64(sig).value()};
            EXPECT_EQ(raw[0] >= 31, compressed);
            EXPECT_EQ(Outcome("verifymessage", {addr, sig, message}), "true") << compressed << message;
            EXPECT_EQ(Outcome("verifymessage", {addr, sig, message + "x"}), "false");
            EXPECT_EQ(Outcome("verifymessage", {other_addr, sig, message}), "false");
        }
    }
}

TEST_F(SignMessageRpc, ErrorsAndFalseAnswers)
{
    const CKey key{FixedKey(0x11, true)};
    const std::string addr{EncodeDestination(PKHash(key.GetPubKey()))};
    const std::string sig{Call("signmessagewithprivkey", {EncodeSecret(key), "m"}).get_str()};
    const std::string segwit{EncodeDestination(WitnessV0KeyHash(key.GetPubKey()))};
    const std::string p2sh{EncodeDestination(ScriptHash(CScript{} << OP_1))};
    // Encoding follows the selected chain, so the same key gives mainnet strings here. Regtest
    // must be back before the cases run, or addr would be the foreign address.
    SelectParams(ChainType::MAIN);
    const std::string main_addr{EncodeDestination(PKHash(key.GetPubKey()))};
    const std::string main_wif{EncodeSecret(key)};
    SelectParams(ChainType::REGTEST);

    // Well-formed base64 of the wrong length, 64 bytes or none, is a false answer and not an
    // error. The address is judged before the signature: "not an address" with "%%%" reports the
    // address. "%%%%" fails on its characters, "abc" on its incomplete group of four.
    struct Case {
        std::string method;
        std::vector<std::string> args;
        std::string outcome;
    } cases[]{
        {"verifymessage", {addr, EncodeBase64(std::string(64, 'a')), "m"}, "false"},
        {"verifymessage", {addr, "", "m"}, "false"},
        {"verifymessage", {main_addr, sig, "m"}, "-5: Invalid address"},
        {"verifymessage", {"not an address", "%%%", "m"}, "-5: Invalid address"},
        {"verifymessage", {segwit, sig, "m"}, "-3: Address does not refer to key"},
        {"verifymessage", {p2sh, sig, "m"}, "-3: Address does not refer to key"},
        {"verifymessage", {addr, "%%%%", "m"}, "-3: Malformed base64 encoding"},
        {"verifymessage", {addr, "abc", "m"}, "-3: Malformed base64 encoding"},
        {"signmessagewithprivkey", {main_wif, "m"}, "-5: Invalid private key"},
        {"signmessagewithprivkey", {"5notakey", "m"}, "-5: Invalid private key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Outcome(c.method, c.args), c.outcome) << c.method << " " << c.args[0] << " " << c.args[1];
    }
}

} // namespace
