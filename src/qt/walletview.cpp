/*
 * Builds the page stack of one wallet and wires it together. The pages get the wallet model in the
 * constructor, while the client model arrives through setClientModel. Signals from the pages and
 * the wallet model are passed on as the view's own signals; the wallet model's requests to unlock
 * and to show progress end in slots here. Rows inserted into the transaction table become an
 * announcement, unless the node is still in its initial download or the table is working off its
 * queue.
 */
#include <qt/walletview.h>

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <node/interface_ui.h>
#include <qt/addressbookpage.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/signverifymessagedialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>
#include <util/fs.h>
#include <util/transaction_identifier.h>

#include <QHBoxLayout>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>

#include <cassert>

WalletView::WalletView(WalletModel* wallet_model, const PlatformStyle* platform_style, QWidget* parent)
    : QStackedWidget(parent), walletModel{wallet_model}, platformStyle{platform_style}
{
    assert(walletModel);

    // Created without a parent, like the receive and send pages: addWidget below makes the stack
    // their parent, which then deletes them.
    overviewPage = new OverviewPage(platformStyle);
    overviewPage->setWalletModel(walletModel);

    transactionsPage = new QWidget(this);
    // The layouts have no parent yet. addLayout gives the button row to vbox, and setLayout gives
    // vbox and the widgets in it to transactionsPage.
    auto* vbox{new QVBoxLayout()};
    auto* hbox_buttons{new QHBoxLayout()};
    transactionView = new TransactionView(platformStyle, this);
    transactionView->setModel(walletModel);
    vbox->addWidget(transactionView);
    auto* export_button{new QPushButton(tr("&Export"), this)};
    export_button->setToolTip(tr("Export the data in the current tab to a file"));
    if (platformStyle->getImagesOnButtons()) {
        export_button->setIcon(platformStyle->SingleColorIcon(":/icons/export"));
    }
    hbox_buttons->addStretch();
    hbox_buttons->addWidget(export_button);
    vbox->addLayout(hbox_buttons);
    transactionsPage->setLayout(vbox);

    receiveCoinsPage = new ReceiveCoinsDialog(platformStyle);
    receiveCoinsPage->setModel(walletModel);
    sendCoinsPage = new SendCoinsDialog(platformStyle);
    sendCoinsPage->setModel(walletModel);

    // The two address books are children of the view but are not added to the stack, so they take
    // no page index; the usedSendingAddresses and usedReceivingAddresses slots bring them up.
    usedSendingAddressesPage =
        new AddressBookPage(platformStyle, AddressBookPage::ForEditing, AddressBookPage::SendingTab, this);
    usedSendingAddressesPage->setModel(walletModel->getAddressTableModel());
    usedReceivingAddressesPage =
        new AddressBookPage(platformStyle, AddressBookPage::ForEditing, AddressBookPage::ReceivingTab, this);
    usedReceivingAddressesPage->setModel(walletModel->getAddressTableModel());

    // The order of these calls fixes the page indexes, and the first page added is the one shown
    // until a goto slot switches.
    addWidget(overviewPage);
    addWidget(transactionsPage);
    addWidget(receiveCoinsPage);
    addWidget(sendCoinsPage);

    connect(overviewPage, &OverviewPage::transactionClicked, this, &WalletView::transactionClicked);
    // focusTransaction is overloaded, by model index here and by transaction id below, so the
    // overload has to be named for the connection.
    connect(overviewPage, &OverviewPage::transactionClicked, transactionView,
            qOverload<const QModelIndex&>(&TransactionView::focusTransaction));
    connect(overviewPage, &OverviewPage::outOfSyncWarningClicked, this, &WalletView::outOfSyncWarningClicked);
    connect(sendCoinsPage, &SendCoinsDialog::coinsSent, this, &WalletView::coinsSent);
    // The sent transaction's row comes through the table's queued update,
    // posted when it was committed: the focus waits behind it.
    connect(
        sendCoinsPage, &SendCoinsDialog::coinsSent, transactionView,
        [view = transactionView](const uint256& txid) { view->focusTransaction(Txid::FromUint256(txid)); },
        Qt::QueuedConnection);
    connect(export_button, &QPushButton::clicked, transactionView, &TransactionView::exportClicked);
    connect(sendCoinsPage, &SendCoinsDialog::message, this, &WalletView::message);
    connect(transactionView, &TransactionView::message, this, &WalletView::message);
    // setPrivacy is a signal of this view: emitting it reaches the overview page and also greys
    // out the transaction list.
    connect(this, &WalletView::setPrivacy, overviewPage, &OverviewPage::setPrivacy);
    connect(this, &WalletView::setPrivacy, this, &WalletView::disableTransactionView);
    connect(walletModel, &WalletModel::message, this, &WalletView::message);
    connect(walletModel, &WalletModel::encryptionStatusChanged, this, &WalletView::encryptionStatusChanged);
    connect(walletModel->getTransactionTableModel(), &QAbstractItemModel::rowsInserted, this,
            &WalletView::processNewTransaction);
    // Both objects live on the GUI thread, so this is a direct call: the wallet model's emit
    // returns only once the unlock dialog has closed. A queued connection would let the model go
    // on before the user had answered.
    connect(walletModel, &WalletModel::requireUnlock, this, &WalletView::unlockWallet);
    connect(walletModel, &WalletModel::showProgress, this, &WalletView::showProgress);
}

WalletView::~WalletView() = default;

// The pointer is kept for processNewTransaction, which announces nothing while it is null.
void WalletView::setClientModel(ClientModel* client_model)
{
    clientModel = client_model;
    overviewPage->setClientModel(client_model);
    sendCoinsPage->setClientModel(client_model);
    walletModel->setClientModel(client_model);
}

void WalletView::processNewTransaction(const QModelIndex& parent, int start, int /*end*/)
{
    // During the initial download old transactions turn up in bulk, and each insertion would
    // otherwise raise a notice.
    if (!clientModel || clientModel->node().isInitialBlockDownload()) return;
    TransactionTableModel* ttm{walletModel->getTransactionTableModel()};
    if (!ttm || ttm->processingQueuedTransactions()) return;

    const QString date{ttm->index(start, TransactionTableModel::DateColumn, parent).data().toString()};
    // Read as an integer through the edit role, because the signal carries the raw amount next to
    // the display unit.
    const qint64 amount{ttm->index(start, TransactionTableModel::AmountColumn, parent).data(Qt::EditRole).toLongLong()};
    const QString type{ttm->index(start, TransactionTableModel::TypeColumn, parent).data().toString()};
    const QModelIndex status{ttm->index(start, TransactionTableModel::StatusColumn, parent)};
    const QString address{status.data(TransactionTableModel::AddressRole).toString()};
    // Labels and wallet names are free text. They are escaped so that markup in them appears as
    // plain characters where the notice is rendered as HTML.
    const QString label{GUIUtil::HtmlEscape(status.data(TransactionTableModel::LabelRole).toString())};
    Q_EMIT incomingTransaction(date, walletModel->getOptionsModel()->getDisplayUnit(), amount, type, address, label,
                               GUIUtil::HtmlEscape(walletModel->getWalletName()));
}

void WalletView::gotoOverviewPage() { setCurrentWidget(overviewPage); }

void WalletView::gotoHistoryPage() { setCurrentWidget(transactionsPage); }

void WalletView::gotoReceiveCoinsPage() { setCurrentWidget(receiveCoinsPage); }

void WalletView::gotoSendCoinsPage(QString addr)
{
    setCurrentWidget(sendCoinsPage);
    // An empty address only switches the page and leaves the form as it was.
    if (!addr.isEmpty()) sendCoinsPage->setAddress(addr);
}

void WalletView::gotoSignMessageTab(QString addr)
{
    // No pointer is kept: the dialog deletes itself when closed, and each call opens a new one.
    auto* dialog{new SignVerifyMessageDialog(platformStyle, this)};
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModel(walletModel);
    dialog->showSignMessageTab(true);
    if (!addr.isEmpty()) dialog->setSignAddress(addr);
}

void WalletView::gotoVerifyMessageTab(QString addr)
{
    auto* dialog{new SignVerifyMessageDialog(platformStyle, this)};
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModel(walletModel);
    dialog->showVerifyMessageTab(true);
    if (!addr.isEmpty()) dialog->setVerifyAddress(addr);
}

bool WalletView::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    return sendCoinsPage->handlePaymentRequest(recipient);
}

void WalletView::showOutOfSyncWarning(bool fShow) { overviewPage->showOutOfSyncWarning(fShow); }

void WalletView::encryptWallet()
{
    auto* dialog{new AskPassphraseDialog(AskPassphraseDialog::Encrypt, this)};
    dialog->setModel(walletModel);
    // finished fires for a cancelled dialog as well as an accepted one, so listeners must read the
    // status again and not assume that it changed.
    connect(dialog, &QDialog::finished, this, &WalletView::encryptionStatusChanged);
    GUIUtil::ShowModalDialogAsynchronously(dialog);
}

void WalletView::backupWallet()
{
    const QString filename{GUIUtil::getSaveFileName(this, tr("Backup Wallet"), QString(),
                                                    tr("Wallet Data") + QLatin1String(" (*.dat)"), nullptr)};
    // An empty name means the user cancelled, which is not reported as a failure.
    if (filename.isEmpty()) return;

    // Through UTF-8, so the file lands under exactly the name reported below.
    if (!walletModel->wallet().backupWallet(fs::PathToUtf8(GUIUtil::QStringToPath(filename)))) {
        Q_EMIT message(tr("Backup Failed"), tr("There was an error trying to save the wallet data to %1.").arg(filename),
                       UIInterface::MSG_ERROR);
    } else {
        Q_EMIT message(tr("Backup Successful"), tr("The wallet data was successfully saved to %1.").arg(filename),
                       UIInterface::MSG_INFORMATION);
    }
}

void WalletView::changePassphrase()
{
    auto* dialog{new AskPassphraseDialog(AskPassphraseDialog::ChangePassphrase, this)};
    dialog->setModel(walletModel);
    GUIUtil::ShowModalDialogAsynchronously(dialog);
}

void WalletView::unlockWallet()
{
    // A wallet that is unencrypted, already unlocked or without private keys has nothing to ask
    // for.
    if (walletModel->getEncryptionStatus() != WalletModel::Locked) return;
    // On the stack, since exec runs its own event loop and returns only when the dialog is done.
    AskPassphraseDialog dialog{AskPassphraseDialog::Unlock, this};
    dialog.setModel(walletModel);
    dialog.exec();
}

void WalletView::usedSendingAddresses() { GUIUtil::bringToFront(usedSendingAddressesPage); }

void WalletView::usedReceivingAddresses() { GUIUtil::bringToFront(usedReceivingAddressesPage); }

// Driven by the value: 0 opens the dialog, 100 closes it and anything else updates it. Values
// between are ignored when no dialog is open.
void WalletView::showProgress(const QString& title, int nProgress)
{
    if (nProgress == 0) {
        progressDialog = new QProgressDialog(title, tr("Cancel"), 0, 100);
        GUIUtil::PolishProgressDialog(progressDialog);
        progressDialog->setWindowModality(Qt::ApplicationModal);
        // Closing is left to the call with 100, not to the dialog's own idea of being complete.
        progressDialog->setAutoClose(false);
        progressDialog->setValue(0);
    } else if (nProgress == 100) {
        if (progressDialog) {
            progressDialog->close();
            progressDialog->deleteLater();
            // Cleared at once, although the object itself goes later in the event loop, so that no
            // later report touches it.
            progressDialog = nullptr;
        }
    } else if (progressDialog) {
        // Cancelling is noticed only at the next progress report. The abort is then requested on
        // each report until 100 arrives.
        if (progressDialog->wasCanceled()) {
            walletModel->wallet().abortRescan();
        } else {
            progressDialog->setValue(nProgress);
        }
    }
}

void WalletView::disableTransactionView(bool disable) { transactionView->setDisabled(disable); }
