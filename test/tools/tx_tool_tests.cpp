#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <tx_tool.h>
#include <util/chaintype.h>
#include <crypto/hex_base.h>
#include <util/fs.h>
#include <util/strencodings.h>

#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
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

// Standard input and load= files hold at most MAX_TX_INPUT_SIZE bytes: text
// with white space around it up to there is read, one byte more is refused
// with a message naming the limit.
TEST(TxToolTests, InputLimit)
{
    const testlib::TempDir dir;
    const fs::path path{dir.path() / "input"};
    const std::string path_text{fs::PathToUtf8(path)};
    ClearTxRegisters();
    for (const size_t size : {MAX_TX_INPUT_SIZE, MAX_TX_INPUT_SIZE + 1}) {
        const bool fits{size == MAX_TX_INPUT_SIZE};
        const std::string hex{"02000000000000000000"};
        testlib::WriteText(path, hex + std::string(size - hex.size(), '\n'));
        FILE* const file{fsbridge::fopen(path, "rb")};
        ASSERT_NE(file, nullptr);
        try {
            EXPECT_EQ(ReadAllStdin(file), hex);
            EXPECT_TRUE(fits) << size;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(fits);
            EXPECT_STREQ(e.what(), "standard input holds more than 8000000 bytes, the hex of the largest valid "
                                   "transaction");
        }
        std::fclose(file);

        testlib::WriteText(path, "[]" + std::string(size - 2, ' '));
        CMutableTransaction tx;
        try {
            ApplyTxCommand(tx, "load=r:" + path_text);
            EXPECT_TRUE(fits) << size;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(fits);
            EXPECT_EQ(e.what(), "File " + path_text + " is larger than 8000000 bytes, the hex of the largest valid "
                                "transaction");
        }
    }
    ClearTxRegisters();
}
