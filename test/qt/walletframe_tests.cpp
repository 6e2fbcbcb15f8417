// The wallet frame over a real regtest node and real wallets: the no-wallet
// page, adding, switching and removing views, what each view is handed, the
// routing of navigation and wallet actions, and loading a PSBT from files
// and the clipboard into the PSBT dialog.
#include "pagerig.h"

#include <lib/tempdir.h>
#include <node/interface_ui.h>
#include <psbt.h>
#include <qt/addressbookpage.h>
#include <qt/askpassphrasedialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/signverifymessagedialog.h>
#include <qt/transactionview.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using guitest::Args;

QStackedWidget& Stack(WalletFrame& frame)
{
    return *frame.findChild<QStackedWidget*>(QString{}, Qt::FindDirectChildrenOnly);
}

QPushButton& OutOfSyncButton(WalletView& view)
{
    return *view.overviewPageForTest()->findChild<QPushButton*>("labelWalletStatus");
}

QString LastEntryAddress(WalletView& view) { return view.sendCoinsPageForTest()->entryList().last()->getValue().address; }

// The named field of the view's sign/verify message dialog, "" without one.
QString DialogField(WalletView& view, const char* name)
{
    auto* dialog{view.findChild<SignVerifyMessageDialog*>()};
    return dialog ? dialog->findChild<QLineEdit*>(name)->text() : QString{};
}

TEST(WalletFrameTests, NoWalletPageViewsAndRouting)
{
    guitest::PageRig rig;
    WalletModel& alpha{rig.Wallet("alpha")};
    WalletModel& beta{rig.Wallet("beta")};
    const PlatformStyle* style{rig.app->getPlatformStyle()};
    OptionsModel& options{*rig.app->getOptionsModel()};
    ASSERT_FALSE(options.getOption(OptionsModel::MaskValues).toBool());

    WalletFrame frame{style, nullptr};
    frame.resize(640, 480);
    frame.show();
    EXPECT_EQ(frame.sizeHint(), OverviewPage(style).sizeHint());

    // The no-wallet page: index 0, current, and its button.
    QStackedWidget& stack{Stack(frame)};
    ASSERT_EQ(stack.count(), 1);
    auto* no_wallet{qobject_cast<QGroupBox*>(stack.currentWidget())};
    ASSERT_NE(no_wallet, nullptr);
    EXPECT_EQ(no_wallet->findChild<QLabel*>()->text(),
              "No wallet has been loaded.\nGo to File > Open Wallet to load a wallet.\n- OR -");
    auto* create{stack.findChild<QPushButton*>()};
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->text(), "Create a new wallet");
    QSignalSpy create_clicked{&frame, &WalletFrame::createWalletButtonClicked};
    QTest::mouseClick(create, Qt::LeftButton);
    EXPECT_EQ(create_clicked.count(), 1);
    guitest::SaveScreenshot(frame, "wallet-pages/wallet-frame-no-wallet");
    EXPECT_EQ(frame.currentWalletView(), nullptr);
    EXPECT_EQ(frame.currentWalletModel(), nullptr);
    SendCoinsRecipient recipient;
    recipient.address = QString::fromStdString(rig.NewAddress("beta"));
    EXPECT_FALSE(frame.handlePaymentRequest(recipient));
    // Actions for the current view only do nothing without one.
    frame.encryptWallet();
    frame.unlockWallet();
    frame.gotoSignMessageTab("x");

    // As the main window does: the view gets the mask state before the frame
    // has a client model to give it. Nothing is stored, and addView refuses.
    auto* view_a{new WalletView(&alpha, style, &frame)};
    Q_EMIT view_a->setPrivacy(true);
    EXPECT_FALSE(frame.addView(view_a));
    EXPECT_EQ(view_a->clientModelForTest(), nullptr);
    EXPECT_EQ(stack.count(), 1);

    frame.setClientModel(rig.client.get());
    frame.showOutOfSyncWarning(true);
    ASSERT_TRUE(frame.addView(view_a));
    EXPECT_EQ(view_a->clientModelForTest(), rig.client.get());
    EXPECT_FALSE(OutOfSyncButton(*view_a).isHidden());
    EXPECT_FALSE(view_a->transactionViewForTest()->isEnabled());
    EXPECT_FALSE(options.getOption(OptionsModel::MaskValues).toBool());
    // With no view current the new one starts on the overview, and adding
    // does not make it current.
    EXPECT_EQ(view_a->currentIndex(), 0);
    EXPECT_EQ(frame.currentWalletView(), nullptr);
    EXPECT_FALSE(frame.handlePaymentRequest(recipient));
    // A second view of the same model is refused.
    WalletView twin{&alpha, style, nullptr};
    EXPECT_FALSE(frame.addView(&twin));
    EXPECT_EQ(stack.count(), 2);

    QSignalSpy current_set{&frame, &WalletFrame::currentWalletSet};
    frame.setCurrentWallet(&beta); // no view yet
    EXPECT_EQ(current_set.count(), 0);
    frame.setCurrentWallet(&alpha);
    EXPECT_EQ(current_set.count(), 1);
    EXPECT_EQ(frame.currentWalletView(), view_a);
    EXPECT_EQ(frame.currentWalletModel(), &alpha);

    // A view added while the current one shows the history joins there.
    frame.gotoHistoryPage();
    ASSERT_EQ(view_a->currentIndex(), 1);
    frame.showOutOfSyncWarning(false);
    auto* view_b{new WalletView(&beta, style, &frame)};
    ASSERT_TRUE(frame.addView(view_b));
    EXPECT_EQ(view_b->currentIndex(), 1);
    EXPECT_TRUE(OutOfSyncButton(*view_b).isHidden());
    frame.setCurrentWallet(&beta);
    EXPECT_EQ(current_set.count(), 2);
    EXPECT_EQ(frame.currentWalletView(), view_b);
    EXPECT_EQ(view_a->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    EXPECT_EQ(view_b->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    frame.setCurrentWallet(&alpha);
    EXPECT_EQ(view_a->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(view_b->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    frame.setCurrentWallet(&beta);

    // Navigation reaches every view; wallet actions only the current one.
    frame.gotoReceiveCoinsPage();
    EXPECT_EQ(view_a->currentIndex(), 2);
    EXPECT_EQ(view_b->currentIndex(), 2);
    frame.gotoSendCoinsPage("vtr1dest");
    EXPECT_EQ(LastEntryAddress(*view_a), "vtr1dest");
    EXPECT_EQ(LastEntryAddress(*view_b), "vtr1dest");
    EXPECT_EQ(view_a->currentIndex(), 3);
    frame.gotoOverviewPage();
    EXPECT_EQ(view_a->currentIndex(), 0);
    EXPECT_EQ(view_b->currentIndex(), 0);
    QWidget* backup_parent{nullptr};
    GUIUtil::g_get_save_file_name = [&](QWidget* parent, const QString&, const QString&, const QString&, QString*) {
        backup_parent = parent;
        return QString{};
    };
    const struct {
        const char* name;
        std::function<void()> slot;
        std::function<bool(WalletView&)> reached;
    } current_only[]{
        {"sign", [&] { frame.gotoSignMessageTab("s1"); },
         [](WalletView& v) { return DialogField(v, "addressIn_SM") == "s1"; }},
        {"verify", [&] { frame.gotoVerifyMessageTab("v1"); },
         [](WalletView& v) { return DialogField(v, "addressIn_VM") == "v1"; }},
        {"encrypt", [&] { frame.encryptWallet(); },
         [](WalletView& v) { return v.findChild<AskPassphraseDialog*>() != nullptr; }},
        {"backup", [&] { frame.backupWallet(); }, [&](WalletView& v) { return backup_parent == &v; }},
        {"change passphrase", [&] { frame.changePassphrase(); },
         [](WalletView& v) { return v.findChild<AskPassphraseDialog*>() != nullptr; }},
        {"sending addresses", [&] { frame.usedSendingAddresses(); },
         [](WalletView& v) { return v.sendingAddressesForTest()->isVisible(); }},
        {"receiving addresses", [&] { frame.usedReceivingAddresses(); },
         [](WalletView& v) { return v.receivingAddressesForTest()->isVisible(); }},
        {"payment request", [&] { EXPECT_TRUE(frame.handlePaymentRequest(recipient)); },
         [&](WalletView& v) { return LastEntryAddress(v) == recipient.address; }},
    };
    for (const auto& c : current_only) {
        c.slot();
        EXPECT_TRUE(c.reached(*view_b)) << c.name;
        EXPECT_FALSE(c.reached(*view_a)) << c.name;
        for (WalletView* v : {view_a, view_b}) {
            for (QDialog* d : v->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
                if (qobject_cast<AddressBookPage*>(d)) {
                    d->hide();
                } else if (qobject_cast<AskPassphraseDialog*>(d) || qobject_cast<SignVerifyMessageDialog*>(d)) {
                    delete d;
                }
            }
        }
    }
    GUIUtil::g_get_save_file_name = nullptr;
    // An unencrypted wallet asks for no passphrase.
    frame.unlockWallet();
    EXPECT_EQ(view_b->findChild<AskPassphraseDialog*>(), nullptr);

    // The client model reaches every view, and so does its detaching.
    frame.setClientModel(nullptr);
    EXPECT_EQ(view_a->clientModelForTest(), nullptr);
    EXPECT_EQ(view_b->clientModelForTest(), nullptr);
    // The mask state handed over after the detach changes no option either.
    Q_EMIT view_b->setPrivacy(true);
    EXPECT_FALSE(options.getOption(OptionsModel::MaskValues).toBool());
    frame.setClientModel(rig.client.get());
    EXPECT_EQ(view_b->clientModelForTest(), rig.client.get());

    // Removing deletes the view; the stack falls back to another widget.
    QPointer<WalletView> gone{view_b};
    frame.removeWallet(&beta);
    EXPECT_TRUE(gone.isNull());
    EXPECT_NE(frame.currentWalletModel(), &beta);
    frame.removeWallet(&beta);
    EXPECT_EQ(stack.count(), 2);

    // Removing all leaves the views alive as hidden children of the stack.
    frame.setCurrentWallet(&alpha);
    QPointer<WalletView> kept{view_a};
    frame.removeAllWallets();
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(view_a->parent(), &stack);
    EXPECT_EQ(stack.count(), 1);
    EXPECT_EQ(frame.currentWalletView(), nullptr);
    EXPECT_FALSE(frame.handlePaymentRequest(recipient));
    EXPECT_TRUE(frame.addView(view_a));
}

std::vector<unsigned char> Bytes(const PartiallySignedTransaction& psbt)
{
    DataStream ss;
    ss << psbt;
    const auto* begin{reinterpret_cast<const unsigned char*>(ss.data())};
    return {begin, begin + ss.size()};
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream{path, std::ios::binary} << bytes;
}

TEST(WalletFrameTests, LoadsPsbtFromFilesAndClipboard)
{
    guitest::PageRig rig;
    WalletModel& payer{rig.Wallet("payer")};
    // The frame only moves the PSBT along: an unfunded one does.
    UniValue input{UniValue::VType::Object};
    input.push_kv("txid", std::string(64, 'a'));
    input.push_kv("vout", 1);
    UniValue outputs{UniValue::VType::Object};
    outputs.push_kv(rig.NewAddress("payer"), 1);
    const std::string base64{rig.Rpc("", "createpsbt", Args({Args({input}), outputs})).get_str()};
    const std::vector<unsigned char> raw{*DecodeBase64(base64)};
    const std::string raw_text{raw.begin(), raw.end()};

    testlib::TempDir dir;
    const fs::path base{dir.path()};
    WriteFile(base / "text.psbt", base64 + "\n");
    WriteFile(base / "spaces.psbt", base64 + " \t\r\n\f\v");
    // Only trailing white space is dropped: these bytes are read raw.
    WriteFile(base / "leading.psbt", " " + base64);
    WriteFile(base / "binary.psbt", raw_text);
    WriteFile(base / fs::PathFromUtf8("ünïcødé €.psbt"), raw_text);
    WriteFile(base / "empty.psbt", "");
    // Sparse: the size check reads no data.
    WriteFile(base / "below.psbt", "");
    fs::resize_file(base / "below.psbt", WalletFrame::MAX_PSBT_FILE_SIZE - 1);
    WriteFile(base / "limit.psbt", "");
    fs::resize_file(base / "limit.psbt", WalletFrame::MAX_PSBT_FILE_SIZE);

    QString chosen;
    int dialogs_asked{0};
    const GUIUtil::FileDialogFn saved{GUIUtil::g_get_open_file_name};
    GUIUtil::g_get_open_file_name = [&](QWidget* parent, const QString& caption, const QString&,
                                        const QString& filter, QString*) {
        ++dialogs_asked;
        EXPECT_NE(parent, nullptr);
        EXPECT_EQ(caption.toStdString(), "Load Transaction Data");
        EXPECT_EQ(filter.toStdString(), "Partially Signed Transaction (*.psbt)");
        return chosen;
    };

    WalletFrame frame{rig.app->getPlatformStyle(), nullptr};
    frame.setClientModel(rig.client.get());
    QSignalSpy messages{&frame, &WalletFrame::message};

    const QString bad_base64{"Unable to decode PSBT from clipboard (invalid base64)"};
    const QString too_big{"PSBT file must be smaller than 100 MiB"};
    // The parser's own texts follow the first line.
    const QString short_data{"Unable to decode PSBT\nSpanReader::read(): end of data: iostream error"};
    const QString no_magic{"Unable to decode PSBT\nInvalid PSBT magic bytes: iostream error"};
    const struct Row {
        bool clipboard;
        QString input; // the clipboard text, or the file's name in dir
        QString error; // empty: the dialog opens
        bool with_wallet;
    } rows[]{
        {true, QString::fromStdString(base64), "", false},
        {true, QString::fromStdString(base64 + "\n"), bad_base64, false},
        {true, " " + QString::fromStdString(base64), bad_base64, false},
        {true, "AAAAAAAA", no_magic, false},
        {true, "AAAA", short_data, false},
        {false, "text.psbt", "", false},
        {false, "spaces.psbt", "", false},
        {false, "leading.psbt", no_magic, false},
        {false, "binary.psbt", "", true},
        {false, "ünïcødé €.psbt", "", true},
        {false, "empty.psbt", short_data, true},
        {false, "below.psbt", no_magic, true},
        {false, "limit.psbt", too_big, true},
        {false, "missing.psbt", short_data, true},
        {true, QString::fromStdString(base64), "", true},
    };
    for (const Row& row : rows) {
        const std::string label{row.input.left(40).toStdString()};
        if (row.with_wallet && !frame.currentWalletModel()) {
            auto* view{new WalletView(&payer, rig.app->getPlatformStyle(), &frame)};
            ASSERT_TRUE(frame.addView(view));
            frame.setCurrentWallet(&payer);
        }
        messages.clear();
        if (row.clipboard) {
            QApplication::clipboard()->setText(row.input);
        } else {
            chosen = GUIUtil::PathToQString(base) + "/" + row.input;
        }
        const int asked{dialogs_asked};
        frame.gotoLoadPSBT(row.clipboard);
        EXPECT_EQ(dialogs_asked, asked + (row.clipboard ? 0 : 1)) << label;
        auto* dialog{frame.findChild<PSBTOperationsDialog*>()};
        if (!row.error.isEmpty()) {
            EXPECT_EQ(dialog, nullptr) << label;
            ASSERT_EQ(messages.count(), 1) << label;
            EXPECT_EQ(messages[0][0].toString().toStdString(), "Error");
            EXPECT_EQ(messages[0][1].toString().toStdString(), row.error.toStdString()) << label;
            EXPECT_EQ(messages[0][2].toUInt(), 0x10000402U);
            continue;
        }
        EXPECT_EQ(messages.count(), 0) << label;
        ASSERT_NE(dialog, nullptr) << label;
        ASSERT_TRUE(dialog->psbt().has_value());
        EXPECT_EQ(Bytes(*dialog->psbt()), raw) << label;
        EXPECT_EQ(dialog->walletModel(), row.with_wallet ? &payer : nullptr) << label;
        EXPECT_EQ(dialog->clientModel(), rig.client.get());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
        // Closing deletes it.
        QPointer<PSBTOperationsDialog> open{dialog};
        dialog->close();
        EXPECT_TRUE(guitest::WaitUntil([&] { return open.isNull(); })) << label;
    }

    // Cancelling the file dialog stops silently.
    messages.clear();
    chosen.clear();
    frame.gotoLoadPSBT(false);
    EXPECT_EQ(messages.count(), 0);
    EXPECT_EQ(frame.findChild<PSBTOperationsDialog*>(), nullptr);
    GUIUtil::g_get_open_file_name = saved;
}

} // namespace
