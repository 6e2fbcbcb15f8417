/*
 * Builds the key and script details of a wallet address from what the signing provider knows. Each
 * overload handles one destination type and returns an empty object when the provider is absent or
 * lacks the key or script. The script-hash overloads pass a script they find to
 * DescribeKnownScript, which visits the destination inside it in turn, so nesting is described
 * level by level.
 */
#include <wallet/addressdescriber.h>

#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/util.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <util/strencodings.h>

#include <vector>

namespace wallet {

void WalletAddressDescriber::DescribeKnownScript(const CScript& script, UniValue& obj) const
{
    std::vector<std::vector<unsigned char>> solutions;
    const TxoutType type{ClassifyScript(script, solutions)};
    obj.push_kv("script", TxoutTypeToString(type));
    obj.push_kv("hex", HexStr(script));

    CTxDestination embedded;
    if (ExtractDestination(script, embedded)) {
        UniValue sub(UniValue::VType::Object);
        sub.push_kvs(DescribeAddress(embedded));
        sub.push_kvs(std::visit(*this, embedded));
        sub.push_kv("address", EncodeDestination(embedded));
        sub.push_kv("scriptPubKey", HexStr(script));
        // Lifts the inner key to the outer object; it has to happen before sub is moved from.
        if (const UniValue& pubkey{sub.find_value("pubkey")}; !pubkey.is_null()) obj.push_kv("pubkey", pubkey);
        obj.push_kv("embedded", std::move(sub));
    } else if (type == TxoutType::MULTISIG) {
        obj.push_kv("sigsrequired", static_cast<int>(solutions.front().front()));
        UniValue pubkeys(UniValue::VType::Array);
        // The first element is the required count and the last the number of keys. A 2-of-3 script
        // gives five elements, with keys at 1 to 3.
        for (size_t i = 1; i + 1 < solutions.size(); ++i) {
            const CPubKey key{solutions[i]};
            // An invalid key becomes an empty string, so the others keep their positions.
            pubkeys.push_back(key.IsValid() ? HexStr(key) : std::string{});
        }
        obj.push_kv("pubkeys", std::move(pubkeys));
    }
}

UniValue WalletAddressDescriber::operator()(const PKHash& pkhash) const
{
    UniValue obj(UniValue::VType::Object);
    CPubKey pubkey;
    if (m_provider && m_provider->GetPubKey(ToKeyID(pkhash), pubkey)) {
        obj.push_kv("pubkey", HexStr(pubkey));
        obj.push_kv("iscompressed", pubkey.IsCompressed());
    }
    return obj;
}

UniValue WalletAddressDescriber::operator()(const ScriptHash& scripthash) const
{
    UniValue obj(UniValue::VType::Object);
    CScript script;
    if (m_provider && m_provider->GetCScript(ToScriptID(scripthash), script)) DescribeKnownScript(script, obj);
    return obj;
}

UniValue WalletAddressDescriber::operator()(const WitnessV0KeyHash& id) const
{
    UniValue obj(UniValue::VType::Object);
    CPubKey pubkey;
    if (m_provider && m_provider->GetPubKey(ToKeyID(id), pubkey)) obj.push_kv("pubkey", HexStr(pubkey));
    return obj;
}

UniValue WalletAddressDescriber::operator()(const WitnessV0ScriptHash& id) const
{
    UniValue obj(UniValue::VType::Object);
    if (!m_provider) return obj;
    uint160 hash;
    // A script ID is the RIPEMD-160 of the script's SHA-256, and the witness program already is
    // that SHA-256.
    CRIPEMD160().Write(id.begin(), 32).Finalize(hash.begin());
    CScript script;
    if (m_provider->GetCScript(CScriptID{hash}, script)) DescribeKnownScript(script, obj);
    return obj;
}

} // namespace wallet
