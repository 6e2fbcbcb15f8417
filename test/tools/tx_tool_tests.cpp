#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <tx_tool.h>
#include <util/chaintype.h>
#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

namespace {

CKey TestKey()
{
    std::array<unsigned char, 32> secret{};
    secret[31] = 7;
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

} // namespace

// Each of outpubkey, outmultisig and sign runs in a signing context of its
// own; a command that fails must release it, or the next one cannot start.
TEST(TxToolTests, SigningContextIsReleasedAfterFailingCommands)
{
    SelectParams(ChainType::REGTEST);
    ClearTxRegisters();
    CMutableTransaction tx;
    ApplyTxCommand(tx, "in=" + std::string(64, 'a') + ":0");
    EXPECT_THROW(ApplyTxCommand(tx, "outpubkey=1:zz"), std::runtime_error);
    EXPECT_THROW(ApplyTxCommand(tx, "outpubkey=1:02:W"), std::runtime_error);
    EXPECT_THROW(ApplyTxCommand(tx, "outmultisig=1:1:1:zz"), std::runtime_error);
    EXPECT_THROW(ApplyTxCommand(tx, "sign=ALL"), std::runtime_error);

    std::string wif;
    CPubKey pubkey;
    {
        const SigningContextHolder context;
        const CKey key{TestKey()};
        wif = EncodeSecret(key);
        pubkey = key.GetPubKey();
    }
    const CScript script{GetScriptForDestination(PKHash(pubkey))};
    ApplyTxCommand(tx, "set=privatekeys:[\"" + wif + "\"]");
    ApplyTxCommand(tx, "set=prevtxs:[{\"txid\":\"" + std::string(64, 'a') + "\",\"vout\":0,\"scriptPubKey\":\"" +
                           HexStr(script) + "\"}]");
    ApplyTxCommand(tx, "sign=ALL");
    EXPECT_FALSE(tx.vin[0].scriptSig.empty());
    // After a sign that succeeded, outpubkey still gets a context of its own.
    ApplyTxCommand(tx, "outpubkey=0:" + HexStr(pubkey));
    EXPECT_EQ(tx.vout.size(), 1u);
    ClearTxRegisters();
}
