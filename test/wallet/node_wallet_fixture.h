// Test-only set-up for wallets in a regtest node: the real chain interface
// over a node context, a wallet context on it, and a check whether another
// process can read a wallet file (SQLite's own lock, not this process's
// registry).
#ifndef VELTRIX_TEST_WALLET_NODE_WALLET_FIXTURE_H
#define VELTRIX_TEST_WALLET_NODE_WALLET_FIXTURE_H

#include <chainparams.h>
#include <common/args.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <node/interface_ui.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <lib/signing.h>
#include <node/index_fixture.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace wallettest {

struct RegtestParamsBase {
    RegtestParamsBase() { SelectParams(ChainType::REGTEST); }
};

class NodeWalletTest : public testlib::SigningContextTest, public RegtestParamsBase, public indextest::IndexFixture
{
protected:
    void SetUp() override
    {
        // The console's handler: the init messages appear in the log.
        m_init_messages = g_ui_interface.InitMessage_connect(
            [](const std::string& message) { LogInfo("init message: %s", message); });
        m_chain = Chain();
        m_args = Node().args;
        m_args->SelectConfigNetwork("regtest");
        m_context.chain = m_chain.get();
        m_context.args = m_args;
    }
    void TearDown() override
    {
        wallet::UnloadAllWallets(m_context);
        m_init_messages.disconnect();
    }

    fs::path WalletDir() { return wallet::ResolveWalletDir(*m_args); }

    // Creates a descriptor wallet through CreateWallet; null on failure.
    std::shared_ptr<wallet::CWallet> Create(const std::string& name, uint64_t flags = 0,
                                            const std::string& passphrase = "")
    {
        wallet::DatabaseOptions options;
        options.must_create = true;
        options.creation_flags = flags | wallet::WALLET_FLAG_DESCRIPTORS;
        options.creation_passphrase = passphrase.c_str();
        wallet::DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto wallet{wallet::CreateWallet(m_context, name, std::nullopt, options, status, error, warnings)};
        EXPECT_TRUE(wallet) << error.original;
        return wallet;
    }

    // Unloads one wallet and waits for its release.
    void Unload(std::shared_ptr<wallet::CWallet> wallet)
    {
        std::vector<bilingual_str> warnings;
        wallet::RemoveWallet(m_context, wallet, std::nullopt, warnings);
        wallet::WaitForWalletRelease(std::move(wallet));
    }

    std::unique_ptr<interfaces::Chain> m_chain;
    ArgsManager* m_args{nullptr};
    wallet::WalletContext m_context;
    boost::signals2::connection m_init_messages;
};

// Whether a separate process can read the records of an SQLite wallet file.
// A fresh program, not a forked child: a fork inherits this process's
// registry of held files and SQLite's record of its own locks.
inline bool OtherProcessCanRead(const fs::path& file)
{
    const std::string command{"python3 -c 'import sqlite3, sys; c = sqlite3.connect(\"file:\" + sys.argv[1] + "
                              "\"?mode=ro\", uri=True, timeout=0); c.execute(\"SELECT count(*) FROM main\").fetchall()' '" +
                              fs::PathToUtf8(file) + "' 2>/dev/null"};
    return std::system(command.c_str()) == 0;
}

} // namespace wallettest

#endif // VELTRIX_TEST_WALLET_NODE_WALLET_FIXTURE_H
