// What the wallet knows of an address beyond its generic description: the
// public key behind a key hash, and the script behind a script hash with the
// description of the address inside it. A visitor over CTxDestination; with
// a null provider, or a lookup that finds nothing, the object is empty.
#ifndef VELTRIX_WALLET_ADDRESSDESCRIBER_H
#define VELTRIX_WALLET_ADDRESSDESCRIBER_H

#include <addresstype.h>
#include <json/univalue.h>

class SigningProvider;

namespace wallet {

class WalletAddressDescriber
{
public:
    // Not owned; the caller keeps it alive while the visitor runs.
    explicit WalletAddressDescriber(const SigningProvider* provider) : m_provider{provider} {}

    UniValue operator()(const CNoDestination&) const { return UniValue(UniValue::VType::Object); }
    UniValue operator()(const PubKeyDestination&) const { return UniValue(UniValue::VType::Object); }
    UniValue operator()(const PKHash& pkhash) const;
    UniValue operator()(const ScriptHash& scripthash) const;
    UniValue operator()(const WitnessV0KeyHash& id) const;
    UniValue operator()(const WitnessV0ScriptHash& id) const;
    UniValue operator()(const WitnessV1Taproot&) const { return UniValue(UniValue::VType::Object); }
    UniValue operator()(const PayToAnchor&) const { return UniValue(UniValue::VType::Object); }
    UniValue operator()(const WitnessUnknown&) const { return UniValue(UniValue::VType::Object); }

private:
    void DescribeKnownScript(const CScript& script, UniValue& obj) const;

    const SigningProvider* m_provider;
};

} // namespace wallet

#endif // VELTRIX_WALLET_ADDRESSDESCRIBER_H
