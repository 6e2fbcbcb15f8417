// A real regtest node in the test process, a client model and one wallet
// controller (not attached to the window, so nothing loads wallets unasked),
// with the helpers the controller and activity tests share.
#ifndef VELTRIX_TEST_QT_CONTROLLERRIG_H
#define VELTRIX_TEST_QT_CONTROLLERRIG_H

#include "apprig.h"

#include <interfaces/wallet.h>
#include <json/univalue.h>
#include <qt/clientmodel.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/walletutil.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace guitest {

class ControllerRig : public AppRig
{
public:
    explicit ControllerRig(const std::vector<std::string>& extra = {}) : AppRig(extra)
    {
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
        controller = std::make_unique<WalletController>(*client, app->getPlatformStyle(), nullptr);
        // As in the program: boxes and busy dialogs come and go over a shown
        // window, so the focus moves when they close.
        window().show();
    }

    ~ControllerRig()
    {
        node().startShutdown();
        client->stop();
        controller.reset();
        client.reset();
        node().appShutdown();
    }

    UniValue Rpc(const std::string& command, std::vector<UniValue> values)
    {
        UniValue params{UniValue::VType::Array};
        for (UniValue& v : values) params.push_back(std::move(v));
        return node().executeRpc(command, params, "");
    }

    // An RPC call on its own thread, as an RPC worker makes it; the GUI
    // thread keeps turning (unloadwallet waits for the model to let go).
    class RpcThread
    {
    public:
        RpcThread(ControllerRig& rig, std::string command, std::vector<UniValue> values)
            : m_thread{[this, &rig, command = std::move(command), values = std::move(values)]() mutable {
                  try {
                      rig.Rpc(command, std::move(values));
                  } catch (...) {
                  }
                  m_done = true;
              }}
        {
        }
        ~RpcThread() { m_thread.join(); }
        bool Done() const { return m_done; }

    private:
        std::atomic<bool> m_done{false};
        std::thread m_thread;
    };

    // Runs the call on an RPC thread and waits for it with the loop turning.
    void RpcFromThread(const std::string& command, std::vector<UniValue> values)
    {
        RpcThread call{*this, command, std::move(values)};
        EXPECT_TRUE(WaitUntil([&] { return call.Done(); })) << command;
    }

    // A descriptor wallet made and loaded by the node, without a model yet.
    std::unique_ptr<interfaces::Wallet> MakeWallet(const std::string& name)
    {
        std::vector<bilingual_str> warnings;
        auto wallet{node().walletLoader().createWallet(name, {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        EXPECT_TRUE(wallet) << util::ErrorString(wallet).original;
        return wallet ? std::move(*wallet) : nullptr;
    }

    // A wallet on disk, not loaded.
    void MakeUnloadedWallet(const std::string& name)
    {
        auto wallet{MakeWallet(name)};
        wallet->remove();
        wallet.reset();
        Settle();
    }

    std::filesystem::path WalletDir() const { return std::filesystem::path{node().walletLoader().getWalletDir()}; }

    QList<WalletModel*> Models() const { return controller->findChildren<WalletModel*>(); }

    // Lets posted hand-overs and unloads run.
    void Settle()
    {
        for (int i{0}; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletController> controller;
};

// Clicks a button of every message box while it lives and records each box
// as "title / text".
struct BoxAnswerer {
    QStringList boxes;
    QMessageBox::StandardButton button{QMessageBox::Ok};
    QString shot;
    std::unique_ptr<QTimer> timer{std::make_unique<QTimer>()};

    explicit BoxAnswerer(QMessageBox::StandardButton b = QMessageBox::Ok) : button{b}
    {
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this] {
            auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
            if (!box) return;
            boxes << box->windowTitle() + " / " + box->text();
            if (!shot.isEmpty()) SaveScreenshot(*box, std::exchange(shot, QString{}));
            QAbstractButton* b{box->button(button)};
            if (!b) b = box->button(QMessageBox::Ok);
            if (b) b->click();
        });
        timer->start(5);
    }
};

} // namespace guitest

#endif // VELTRIX_TEST_QT_CONTROLLERRIG_H
