// A regtest node started in the test process with a client model, the real
// wallet controller over it, and a window that parents the activities'
// dialogs, for the create and migrate activities. Waits are bounded; nothing
// asserts on time.
#ifndef VELTRIX_TEST_QT_ACTIVITYRIG_H
#define VELTRIX_TEST_QT_ACTIVITYRIG_H

#include "apprig.h"

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <json/univalue.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace guitest {

class ActivityRig : public AppRig
{
public:
    // datadir: the node's data directory; a fresh temporary one when empty.
    explicit ActivityRig(std::vector<std::string> extra = {}, const std::string& datadir = {})
        : AppRig(extra, /*make_window=*/false, datadir)
    {
        QDir{VELTRIX_QT_SCREENSHOT_DIR}.mkpath("wallet-activities");
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
        controller = new WalletController(*client, app->getPlatformStyle(), nullptr);
        parent.resize(400, 300);
        parent.show();
    }

    ~ActivityRig()
    {
        // Waits for a worker task still running; its models go with it.
        delete controller;
        node().startShutdown();
        client->stop();
        client.reset();
        node().appShutdown();
    }

    UniValue Rpc(const std::string& command, std::vector<UniValue> values = {}, const std::string& wallet = "")
    {
        UniValue params{UniValue::VType::Array};
        for (UniValue& v : values) params.push_back(std::move(v));
        return node().executeRpc(command, params, wallet.empty() ? "" : "/wallet/" + wallet);
    }

    std::vector<std::string> WalletDirNames()
    {
        std::vector<std::string> names;
        const UniValue listing{Rpc("listwalletdir")["wallets"]};
        for (size_t i = 0; i < listing.size(); ++i) names.push_back(listing[i]["name"].get_str());
        return names;
    }

    // The open busy dialog of that title, if any. It shows itself from the
    // event loop, so right after it was made it may not be visible yet.
    QProgressDialog* Busy(const QString& title, bool visible_only = true) const
    {
        for (QProgressDialog* d : parent.findChildren<QProgressDialog*>()) {
            if (d->windowTitle() == title && (d->isVisible() || !visible_only)) return d;
        }
        return nullptr;
    }

    // The application-modal dialog of type T now open, waiting a bounded time.
    template <typename T>
    T* WaitModal(int timeout_ms = 20000)
    {
        T* found{nullptr};
        const bool seen{QTest::qWaitFor(
            [&] { return (found = qobject_cast<T*>(QApplication::activeModalWidget())) != nullptr; }, timeout_ms)};
        return seen ? found : nullptr;
    }

    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
    WalletController* controller{nullptr};
    QWidget parent;
};

// A message box as the user saw it.
struct SeenBox {
    QString title;
    QString text;
    QString informative;
    QMessageBox::Icon icon{QMessageBox::NoIcon};
    Qt::TextFormat format{Qt::AutoText};
};

// Answers the next box with the button of that role after recording it, and
// saves a screenshot of it first when shot is not empty.
inline void AnswerBox(SeenBox& seen, QMessageBox::StandardButton button, const QString& shot = {})
{
    AnswerNextBox([&seen, button, shot](QMessageBox& box) -> QAbstractButton* {
        seen = {box.windowTitle(), box.text(), box.informativeText(), box.icon(), box.textFormat()};
        if (!shot.isEmpty()) SaveScreenshot(box, shot);
        return box.button(button);
    });
}

// Hands the next application-modal widget of type T to act, from the event
// loop (for dialogs that run their own exec()). The timer is returned so
// that a test can stop waiting for a dialog that never came.
template <typename T>
QTimer* AnswerNextModal(std::function<void(T&)> act, int interval_ms = 10)
{
    auto* timer{new QTimer()};
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
        auto* w{qobject_cast<T*>(QApplication::activeModalWidget())};
        if (!w) return;
        timer->stop();
        timer->deleteLater();
        act(*w);
    });
    timer->start(interval_ms);
    return timer;
}

// Types text into the line edit named name of dialog.
inline void Type(QDialog& dialog, const char* name, const QString& text)
{
    auto* edit{dialog.findChild<QLineEdit*>(name)};
    ASSERT_NE(edit, nullptr) << name;
    QTest::keyClicks(edit, text);
}

} // namespace guitest

#endif // VELTRIX_TEST_QT_ACTIVITYRIG_H
