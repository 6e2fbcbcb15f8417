// The wallet view over a real regtest node and real wallets: its page
// stack, the progress dialog of a rescan, the notice of a received payment,
// privacy, unlocking and backups.
#include "forwardingwallet.h"
#include "guitest.h"
#include "pagerig.h"

#include <lib/tempdir.h>
#include <node/interface_ui.h>
#include <qt/askpassphrasedialog.h>
#include <qt/guiutil.h>
#include <qt/overviewpage.h>
#include <qt/receivecoinsdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletview.h>
#include <uint256.h>
#include <util/fs.h>

#include <QApplication>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using guitest::Args;

class AbortCountingWallet : public guitest::ForwardingWallet
{
public:
    using ForwardingWallet::ForwardingWallet;
    void abortRescan() override
    {
        ++aborts;
        ForwardingWallet::abortRescan();
    }
    int aborts{0};
};

// Rejects the next modal dialog; counts the passphrase dialogs it saw.
void RejectNextModal(int& passphrase_dialogs)
{
    QTimer::singleShot(0, [&passphrase_dialogs] {
        QWidget* modal{QApplication::activeModalWidget()};
        if (qobject_cast<AskPassphraseDialog*>(modal)) ++passphrase_dialogs;
        if (auto* dialog{qobject_cast<QDialog*>(modal)}) dialog->reject();
    });
}

TEST(WalletViewTests, PagesProgressNoticesPrivacyUnlockAndBackups)
{
    guitest::PageRig rig;
    rig.Wallet("payer");
    std::vector<bilingual_str> warnings;
    auto real{rig.node().walletLoader().createWallet("v&<w>", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(real);
    auto counting{std::make_unique<AbortCountingWallet>(std::move(*real))};
    AbortCountingWallet& counted{*counting};
    rig.models.push_back(std::make_unique<WalletModel>(std::move(counting), *rig.client, rig.app->getPlatformStyle()));
    WalletModel& model{*rig.models.back()};
    rig.Mine("payer", 101);

    WalletView view{&model, rig.app->getPlatformStyle(), nullptr};
    view.setClientModel(rig.client.get());
    view.resize(800, 600);
    view.show();

    // The pages at indexes 0 to 3, the overview current; the export button
    // sits on the history page.
    ASSERT_EQ(view.count(), 4);
    EXPECT_EQ(view.currentIndex(), 0);
    EXPECT_EQ(view.widget(0), view.overviewPageForTest());
    EXPECT_EQ(view.transactionViewForTest()->parentWidget(), view.widget(1));
    EXPECT_EQ(view.widget(2), view.receiveCoinsPageForTest());
    auto* requests_view{view.receiveCoinsPageForTest()->findChild<QTableView*>("recentRequestsView")};
    ASSERT_NE(requests_view, nullptr);
    EXPECT_EQ(requests_view->model(), model.getRecentRequestsTableModel());
    EXPECT_EQ(view.widget(3), view.sendCoinsPageForTest());
    auto* export_button{view.widget(1)->findChild<QPushButton*>()};
    ASSERT_NE(export_button, nullptr);
    EXPECT_EQ(export_button->text(), "&Export");
    EXPECT_EQ(export_button->toolTip(), "Export the data in the current tab to a file");
    view.gotoHistoryPage();
    EXPECT_EQ(view.currentIndex(), 1);
    view.gotoReceiveCoinsPage();
    EXPECT_EQ(view.currentIndex(), 2);
    view.gotoSendCoinsPage();
    EXPECT_EQ(view.currentIndex(), 3);
    EXPECT_EQ(view.sendCoinsPageForTest()->entryList().size(), 1);
    EXPECT_EQ(view.sendCoinsPageForTest()->entryList().first()->getValue().address, "");
    view.gotoOverviewPage();
    EXPECT_EQ(view.currentIndex(), 0);

    // Progress: without a dialog 50 and 100 do nothing; 0 opens it, 50
    // updates it, 100 closes and deletes it.
    view.showProgress("scan", 50);
    view.showProgress("scan", 100);
    EXPECT_EQ(view.progressDialogForTest(), nullptr);
    view.showProgress("[v&<w>] Rescanning…", 0);
    QPointer<QProgressDialog> dialog{view.progressDialogForTest()};
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(guitest::WaitUntil([&] { return dialog->isVisible(); }));
    EXPECT_EQ(dialog->labelText(), "[v&<w>] Rescanning…");
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    view.showProgress("", 50);
    EXPECT_EQ(dialog->value(), 50);
    guitest::SaveScreenshot(*dialog, "wallet-pages/rescan-progress");
    view.showProgress("", 100);
    EXPECT_EQ(view.progressDialogForTest(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    // After Cancel every report below 100 asks once more for an abort and
    // leaves the value; 100 still ends the dialog.
    view.showProgress("scan", 0);
    dialog = view.progressDialogForTest();
    dialog->cancel();
    const int cancelled_value{dialog->value()};
    view.showProgress("", 30);
    view.showProgress("", 60);
    EXPECT_EQ(counted.aborts, 2);
    EXPECT_EQ(dialog->value(), cancelled_value);
    view.showProgress("", 100);
    EXPECT_EQ(counted.aborts, 2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());

    // A received payment is announced with the label and wallet name
    // escaped; none comes while queued notifications are replayed.
    struct Notice {
        CAmount amount;
        QString type, address, label, wallet;
    };
    std::vector<Notice> incoming;
    QObject::connect(&view, &WalletView::incomingTransaction,
                     [&](const QString&, VeltrixUnit, const CAmount& amount, const QString& type, const QString& address,
                         const QString& label, const QString& wallet) {
                         incoming.push_back({amount, type, address, label, wallet});
                     });
    const std::string to{rig.NewAddress("v&<w>", "<b>&")};
    const std::string paid{rig.Rpc("payer", "sendtoaddress", Args({to, "1.5"})).get_str()};
    ASSERT_TRUE(guitest::WaitUntil([&] { return incoming.size() == 1; }));
    EXPECT_EQ(incoming[0].amount, 150000000);
    EXPECT_EQ(incoming[0].type, "Received with");
    EXPECT_EQ(incoming[0].address, QString::fromStdString(to));
    EXPECT_EQ(incoming[0].label, "&lt;b&gt;&amp;");
    EXPECT_EQ(incoming[0].wallet, "v&amp;&lt;w&gt;");
    incoming.clear();

    // The send page's sent transaction is relayed and selected in the
    // history; the wallet model's messages and the export button reach on.
    int sent{0};
    QObject::connect(&view, &WalletView::coinsSent, [&] { ++sent; });
    const uint256 txid{uint256::FromHex(paid).value()};
    Q_EMIT view.sendCoinsPageForTest()->coinsSent(txid);
    EXPECT_EQ(sent, 1);
    QItemSelectionModel& selection{*view.transactionViewForTest()->findChild<QTableView*>()->selectionModel()};
    ASSERT_TRUE(guitest::WaitUntil([&] { return !selection.selectedRows().isEmpty(); }));
    const QModelIndexList selected{selection.selectedRows()};
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data(TransactionTableModel::TxIdRole).toString(), QString::fromStdString(paid));
    std::vector<QString> relayed;
    auto relay{QObject::connect(&view, &WalletView::message,
                                [&](const QString& title, const QString&, unsigned int) { relayed.push_back(title); })};
    Q_EMIT model.message("From the model", "m", 0);
    EXPECT_EQ(relayed, std::vector<QString>{"From the model"});
    QObject::disconnect(relay);
    QString export_caption;
    GUIUtil::g_get_save_file_name = [&](QWidget*, const QString& caption, const QString&, const QString&, QString*) {
        export_caption = caption;
        return QString{};
    };
    view.widget(1)->findChild<QPushButton*>()->click();
    EXPECT_EQ(export_caption, "Export Transaction History");
    GUIUtil::g_get_save_file_name = nullptr;
    TransactionTableModel& table{*model.getTransactionTableModel()};
    const int rows{table.rowCount()};
    table.setProcessingQueuedTransactions(true);
    rig.Rpc("payer", "sendtoaddress", Args({rig.NewAddress("v&<w>"), "1"}));
    ASSERT_TRUE(guitest::WaitUntil([&] { return table.rowCount() == rows + 1; }));
    table.setProcessingQueuedTransactions(false);
    EXPECT_TRUE(incoming.empty());
    // Without a client model nothing is announced either.
    view.setClientModel(nullptr);
    rig.Rpc("payer", "sendtoaddress", Args({rig.NewAddress("v&<w>"), "1"}));
    ASSERT_TRUE(guitest::WaitUntil([&] { return table.rowCount() == rows + 2; }));
    EXPECT_TRUE(incoming.empty());
    view.setClientModel(rig.client.get());

    // Privacy disables the history list and masks the overview; leaving it
    // restores both.
    Q_EMIT view.setPrivacy(true);
    EXPECT_FALSE(view.transactionViewForTest()->isEnabled());
    Q_EMIT view.setPrivacy(false);
    EXPECT_TRUE(view.transactionViewForTest()->isEnabled());

    // Backups: a non-ASCII name is written under exactly that name and
    // restores; a name without a suffix gets ".dat"; an unwritable place fails.
    testlib::TempDir dir;
    QString chosen;
    GUIUtil::g_get_save_file_name = [&](QWidget* parent, const QString& caption, const QString&, const QString& filter,
                                        QString* selected) {
        EXPECT_EQ(parent, &view);
        EXPECT_EQ(caption, "Backup Wallet");
        EXPECT_EQ(filter, "Wallet Data (*.dat)");
        *selected = filter;
        return chosen;
    };
    struct Message {
        QString title, text;
        unsigned int style;
    };
    std::vector<Message> messages;
    QObject::connect(&view, &WalletView::message, [&](const QString& title, const QString& text, unsigned int style) {
        messages.push_back({title, text, style});
    });
    const QString base{QString::fromStdString(dir.text())};
    struct Case {
        QString name;
        QString written;
        QString title;
        QString text;
        unsigned int style;
    };
    const Case cases[]{
        {base + "/Sicherung-äß€.dat", base + "/Sicherung-äß€.dat", "Backup Successful",
         "The wallet data was successfully saved to " + base + "/Sicherung-äß€.dat.", UIInterface::MSG_INFORMATION},
        {base + "/plain", base + "/plain.dat", "Backup Successful",
         "The wallet data was successfully saved to " + base + "/plain.dat.", UIInterface::MSG_INFORMATION},
        {base + "/missing/x.dat", "", "Backup Failed",
         "There was an error trying to save the wallet data to " + base + "/missing/x.dat.", 0x10000402},
    };
    for (const Case& c : cases) {
        chosen = c.name;
        view.backupWallet();
        ASSERT_EQ(messages.size(), 1u) << c.name.toStdString();
        EXPECT_EQ(messages[0].title, c.title);
        EXPECT_EQ(messages[0].text, c.text);
        EXPECT_EQ(messages[0].style, c.style);
        messages.clear();
        if (!c.written.isEmpty()) {
            EXPECT_TRUE(fs::exists(GUIUtil::QStringToPath(c.written))) << c.name.toStdString();
        }
    }
    const UniValue restored{rig.Rpc("", "restorewallet", Args({"restored", (base + "/Sicherung-äß€.dat").toStdString()}))};
    EXPECT_EQ(restored["name"].get_str(), "restored");
    rig.Rpc("restored", "unloadwallet");
    // Cancelling the file dialog writes and reports nothing.
    chosen.clear();
    view.backupWallet();
    EXPECT_TRUE(messages.empty());
    GUIUtil::g_get_save_file_name = nullptr;

    // Unlocking asks for the passphrase only while the wallet is locked.
    int passphrase_dialogs{0};
    RejectNextModal(passphrase_dialogs);
    view.unlockWallet();
    QApplication::processEvents();
    EXPECT_EQ(passphrase_dialogs, 0);
    int status_changes{0};
    QObject::connect(&view, &WalletView::encryptionStatusChanged, [&] { ++status_changes; });
    rig.Rpc("v&<w>", "encryptwallet", Args({"secret"}));
    ASSERT_EQ(model.getEncryptionStatus(), WalletModel::Locked);
    EXPECT_TRUE(guitest::WaitUntil([&] { return status_changes > 0; }));
    RejectNextModal(passphrase_dialogs);
    view.unlockWallet();
    EXPECT_EQ(passphrase_dialogs, 1);
    EXPECT_EQ(model.getEncryptionStatus(), WalletModel::Locked);
}

// A minimum chain work no regtest chain reaches keeps the node in initial
// block download however many blocks it mines.
TEST(WalletViewTests, NoNoticeDuringInitialBlockDownload)
{
    guitest::PageRig rig{{"-minimumchainwork=0x" + std::string(60, 'f')}};
    WalletModel& model{rig.Wallet("ibd")};
    WalletView view{&model, rig.app->getPlatformStyle(), nullptr};
    view.setClientModel(rig.client.get());
    int notices{0};
    QObject::connect(&view, &WalletView::incomingTransaction, [&] { ++notices; });
    TransactionTableModel& table{*model.getTransactionTableModel()};
    rig.Mine("ibd", 1);
    ASSERT_TRUE(guitest::WaitUntil([&] { return table.rowCount() == 1; }));
    ASSERT_TRUE(rig.node().isInitialBlockDownload());
    QApplication::processEvents();
    EXPECT_EQ(notices, 0);
}

// As the send page does it: the payment is committed and announced in one
// turn of the event loop, while the table learns of its row only through
// the update the commit queued. The history still ends up selecting it.
TEST(WalletViewTests, JustSentTransactionSelected)
{
    guitest::PageRig rig;
    WalletModel& model{rig.Wallet("sender")};
    rig.Wallet("payee");
    rig.Mine("sender", 101);
    WalletView view{&model, rig.app->getPlatformStyle(), nullptr};
    view.setClientModel(rig.client.get());
    view.show();
    TransactionTableModel& table{*model.getTransactionTableModel()};
    ASSERT_TRUE(guitest::WaitUntil([&] { return table.rowCount() == 101; }));

    const std::string paid{rig.Rpc("sender", "sendtoaddress", Args({rig.NewAddress("payee"), "1"})).get_str()};
    Q_EMIT view.sendCoinsPageForTest()->coinsSent(uint256::FromHex(paid).value());
    QItemSelectionModel& selection{*view.transactionViewForTest()->findChild<QTableView*>()->selectionModel()};
    ASSERT_TRUE(guitest::WaitUntil([&] { return !selection.selectedRows().isEmpty(); }));
    const QModelIndexList selected{selection.selectedRows()};
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data(TransactionTableModel::TxIdRole).toString(), QString::fromStdString(paid));
}

} // namespace
