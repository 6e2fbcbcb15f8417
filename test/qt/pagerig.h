// A regtest node in the test process with real SQLite wallets and their
// GUI models, for the tests of the wallet pages. RPC calls go through the
// node's command table; Sync waits until the wallets and the node model
// have seen every block.
#ifndef VELTRIX_TEST_QT_PAGERIG_H
#define VELTRIX_TEST_QT_PAGERIG_H

#include "apprig.h"

#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/walletmodel.h>
#include <json/univalue.h>
#include <wallet/walletutil.h>

#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace guitest {

inline UniValue Args(std::initializer_list<UniValue> values)
{
    UniValue arr{UniValue::VType::Array};
    for (const UniValue& v : values) arr.push_back(v);
    return arr;
}

class PageRig : public AppRig
{
public:
    // datadir: as AppRig's.
    explicit PageRig(std::vector<std::string> extra = {}, const std::string& datadir = {})
        : AppRig(With(std::move(extra)), /*make_window=*/false, datadir)
    {
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
    }
    ~PageRig()
    {
        models.clear();
        node().startShutdown();
        client->stop();
        client.reset();
        node().appShutdown();
    }

    WalletModel& Wallet(const std::string& name, uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS)
    {
        std::vector<bilingual_str> warnings;
        auto wallet{node().walletLoader().createWallet(name, {}, flags, warnings)};
        EXPECT_TRUE(wallet) << util::ErrorString(wallet).original;
        models.push_back(std::make_unique<WalletModel>(std::move(*wallet), *client, app->getPlatformStyle()));
        return *models.back();
    }

    // A model of the named wallet: the one loaded at start-up, else loaded
    // now; null when it does not open.
    WalletModel* Load(const std::string& name)
    {
        std::unique_ptr<interfaces::Wallet> wallet;
        for (auto& w : node().walletLoader().getWallets()) {
            if (w->getWalletName() == name) wallet = std::move(w);
        }
        if (!wallet) {
            std::vector<bilingual_str> warnings;
            auto loaded{node().walletLoader().loadWallet(name, warnings)};
            if (!loaded) return nullptr;
            wallet = std::move(*loaded);
        }
        models.push_back(std::make_unique<WalletModel>(std::move(wallet), *client, app->getPlatformStyle()));
        return models.back().get();
    }

    UniValue Rpc(const std::string& wallet, const std::string& method,
                 const UniValue& params = UniValue{UniValue::VType::Array})
    {
        try {
            return node().executeRpc(method, params, wallet.empty() ? "" : "/wallet/" + wallet);
        } catch (const UniValue& error) {
            ADD_FAILURE() << method << ": " << error.write();
            throw;
        }
    }
    std::string NewAddress(const std::string& wallet, const std::string& label = "")
    {
        return Rpc(wallet, "getnewaddress", Args({label})).get_str();
    }
    void Mine(const std::string& wallet, int blocks)
    {
        Rpc("", "generatetoaddress", Args({blocks, NewAddress(wallet)}));
        Sync();
    }
    // For a node started with -walletbroadcast=0: puts the wallet's
    // transaction into the memory pool.
    std::string Broadcast(const std::string& wallet, const std::string& txid)
    {
        Rpc("", "sendrawtransaction", Args({Rpc(wallet, "gettransaction", Args({txid}))["hex"]}));
        return txid;
    }
    void Sync()
    {
        Rpc("", "syncwithvalidationinterfacequeue");
        const uint256 best{node().getBestBlockHash()};
        EXPECT_TRUE(QTest::qWaitFor([&] { return client->getBestBlockHash() == best; }, 10000));
        QApplication::processEvents();
    }

    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
    std::vector<std::unique_ptr<WalletModel>> models;

private:
    static std::vector<std::string> With(std::vector<std::string> extra)
    {
        extra.insert(extra.begin(), "-fallbackfee=0.0002");
        return extra;
    }
};

// A payment request's recipient with the fields the receive page fills.
inline SendCoinsRecipient Recipient(const std::string& address, const QString& label = {}, CAmount amount = 0,
                                    const QString& message = {})
{
    SendCoinsRecipient r;
    r.address = QString::fromStdString(address);
    r.label = label;
    r.amount = amount;
    r.message = message;
    return r;
}

} // namespace guitest

#endif // VELTRIX_TEST_QT_PAGERIG_H
