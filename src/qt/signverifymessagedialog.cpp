/*
 * Builds the signing form in code and turns its button clicks into address lookups, signatures and
 * checks. Clicks reach the handlers through object names, so the constructor must name the widgets
 * and place both tabs in the dialog before it connects the slots. Signing decodes the address,
 * requires a key-hash one, asks for the unlock and then calls the wallet; verifying passes the
 * three fields to MessageVerify and reports which one was at fault where that is known. An event
 * filter on the text fields clears the visible tab's status when the user returns to them. Until
 * setModel supplies a model, signing and both address pickers do nothing.
 */
#include <qt/signverifymessagedialog.h>

#include <addresstype.h>
#include <common/signmessage.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/walletmodel.h>
#include <veltrix-build-config.h>

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QTabWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <string>
#include <variant>

namespace {

// The name is more than a label: connectSlotsByName later matches it to a slot, so
// "pasteButton_SM" leads to on_pasteButton_SM_clicked. Renaming a button here without renaming its
// slot leaves the click unconnected.
QPushButton* IconButton(QWidget* parent, const char* name, const QString& tooltip, const QString& shortcut = {})
{
    auto* b{new QPushButton(parent)};
    b->setObjectName(name);
    b->setToolTip(tooltip);
    if (!shortcut.isEmpty()) b->setShortcut(QKeySequence{shortcut});
    // Push buttons inside a QDialog are auto-default unless told otherwise, and Enter in a line
    // edit would then press one of them.
    b->setAutoDefault(false);
    return b;
}

// An "&" in the text sets the shortcut, because setText replaces whatever shortcut the button had.
// One handed to IconButton would therefore be lost here, and none is passed.
QPushButton* TextButton(QWidget* parent, const char* name, const QString& text, const QString& tooltip)
{
    QPushButton* b{IconButton(parent, name, tooltip)};
    b->setText(text);
    return b;
}

QLabel* StatusLabel(QWidget* parent, const char* name)
{
    auto* l{new QLabel(parent)};
    l->setObjectName(name);
    QFont bold{l->font()};
    bold.setBold(true);
    l->setFont(bold);
    // Wrapping lets the longer address errors take several lines; the short results opt out of it
    // through NoBreak.
    l->setWordWrap(true);
    return l;
}

// The action row: button, clear, then the status between two spacers.
QHBoxLayout* ActionRow(QPushButton* action, QPushButton* clear, QLabel* status)
{
    // The row has no parent yet. The caller's addLayout takes ownership of it, while the three
    // widgets already belong to their tab.
    auto* row{new QHBoxLayout};
    row->addWidget(action);
    row->addWidget(clear);
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(status);
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    return row;
}

// QTextDocument's plain text maps non-breaking spaces to spaces and line and
// paragraph separators to line feeds, so both tabs read a message alike.
std::string MessageText(const QPlainTextEdit* edit) { return edit->document()->toPlainText().toStdString(); }

// A free function has no tr() of its own, so the text is looked up in the dialog's translation
// context. The package name is filled in after translation, so a translation has to keep the %1.
QString NotP2PKHText()
{
    return SignVerifyMessageDialog::tr(
               "The entered address does not refer to a legacy (P2PKH) key. Message signing for SegWit and other "
               "non-P2PKH address types is not supported in this version of %1. Please check the address and try again.")
        .arg(PACKAGE_NAME);
}

QString InvalidAddressText()
{
    return SignVerifyMessageDialog::tr("The entered address is invalid.") + QString(" ") +
           SignVerifyMessageDialog::tr("Please check the address and try again.");
}

// The tag makes the label treat the text as rich text and keeps it on one line despite word wrap.
// The text is not escaped, so pass only fixed, translated strings, never user input.
QString NoBreak(const QString& text) { return QString("<nobr>") + text + QString("</nobr>"); }

} // namespace

// The Ui struct starts out with unset pointers that the body fills one by one. Anything that reads
// them, such as setIcons or the event filter, has to come after the widgets are made.
SignVerifyMessageDialog::SignVerifyMessageDialog(const PlatformStyle* _platformStyle, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui{new Ui::SignVerifyMessageDialog},
      platformStyle{_platformStyle}
{
    setObjectName("SignVerifyMessageDialog");
    setWindowTitle(tr("Signatures - Sign / Verify a Message"));
    resize(700, 380);
    // Modality is set here because the dialog is opened with show(), which returns at once, and
    // not with exec().
    setModal(true);

    auto* top{new QVBoxLayout(this)};
    ui->tabWidget = new QTabWidget(this);
    ui->tabWidget->setObjectName("tabWidget");
    top->addWidget(ui->tabWidget);

    // Sign tab.
    auto* sign_tab{new QWidget};
    sign_tab->setObjectName("tabSignMessage");
    auto* sm{new QVBoxLayout(sign_tab)};
    ui->infoLabel_SM = new QLabel(
        tr("You can sign messages/agreements with your legacy (P2PKH) addresses to prove you can receive veltrixs "
           "sent to them. Be careful not to sign anything vague or random, as phishing attacks may try to trick you "
           "into signing your identity over to them. Only sign fully-detailed statements you agree to."),
        sign_tab);
    ui->infoLabel_SM->setObjectName("infoLabel_SM");
    // Plain text keeps a translation from being read as markup.
    ui->infoLabel_SM->setTextFormat(Qt::PlainText);
    ui->infoLabel_SM->setWordWrap(true);
    sm->addWidget(ui->infoLabel_SM);

    auto* sm_address_row{new QHBoxLayout};
    ui->addressIn_SM = new QValidatedLineEdit(sign_tab);
    ui->addressIn_SM->setObjectName("addressIn_SM");
    ui->addressIn_SM->setToolTip(tr("The Veltrix address to sign the message with"));
    ui->addressBookButton_SM =
        IconButton(sign_tab, "addressBookButton_SM", tr("Choose previously used address"), tr("Alt+A"));
    ui->pasteButton_SM = IconButton(sign_tab, "pasteButton_SM", tr("Paste address from clipboard"), tr("Alt+P"));
    sm_address_row->addWidget(ui->addressIn_SM);
    sm_address_row->addWidget(ui->addressBookButton_SM);
    sm_address_row->addWidget(ui->pasteButton_SM);
    sm->addLayout(sm_address_row);

    ui->messageIn_SM = new QPlainTextEdit(sign_tab);
    ui->messageIn_SM->setObjectName("messageIn_SM");
    ui->messageIn_SM->setToolTip(tr("Enter the message you want to sign here"));
    ui->messageIn_SM->setPlaceholderText(tr("Enter the message you want to sign here"));
    sm->addWidget(ui->messageIn_SM);

    ui->signatureLabel_SM = new QLabel(tr("Signature"), sign_tab);
    ui->signatureLabel_SM->setObjectName("signatureLabel_SM");
    ui->signatureLabel_SM->setTextFormat(Qt::PlainText);
    sm->addWidget(ui->signatureLabel_SM);

    auto* sm_signature_row{new QHBoxLayout};
    ui->signatureOut_SM = new QLineEdit(sign_tab);
    ui->signatureOut_SM->setObjectName("signatureOut_SM");
    ui->signatureOut_SM->setPlaceholderText(tr("Click \"Sign Message\" to generate signature"));
    // Read-only still allows focus and selection, which the event filter relies on to select the
    // whole signature.
    ui->signatureOut_SM->setReadOnly(true);
    ui->copySignatureButton_SM =
        IconButton(sign_tab, "copySignatureButton_SM", tr("Copy the current signature to the clipboard"));
    sm_signature_row->addWidget(ui->signatureOut_SM);
    sm_signature_row->addWidget(ui->copySignatureButton_SM);
    sm->addLayout(sm_signature_row);

    ui->signMessageButton_SM = TextButton(sign_tab, "signMessageButton_SM", tr("Sign &Message"),
                                          tr("Sign the message to prove you own this Veltrix address"));
    ui->clearButton_SM = TextButton(sign_tab, "clearButton_SM", tr("Clear &All"), tr("Reset all sign message fields"));
    ui->statusLabel_SM = StatusLabel(sign_tab, "statusLabel_SM");
    sm->addLayout(ActionRow(ui->signMessageButton_SM, ui->clearButton_SM, ui->statusLabel_SM));
    // The tab was made without a parent, and addTab places it inside the dialog;
    // connectSlotsByName finds its buttons only after that. Being added first also gives it index
    // 0, which the show methods and the event filter use as a literal.
    ui->tabWidget->addTab(sign_tab, tr("&Sign Message"));

    // Verify tab.
    auto* verify_tab{new QWidget};
    verify_tab->setObjectName("tabVerifyMessage");
    auto* vm{new QVBoxLayout(verify_tab)};
    ui->infoLabel_VM = new QLabel(
        tr("Enter the receiver's address, message (ensure you copy line breaks, spaces, tabs, etc. exactly) and "
           "signature below to verify the message. Be careful not to read more into the signature than what is in "
           "the signed message itself, to avoid being tricked by a man-in-the-middle attack. Note that this only "
           "proves the signing party receives with the address, it cannot prove sendership of any transaction!"),
        verify_tab);
    ui->infoLabel_VM->setObjectName("infoLabel_VM");
    ui->infoLabel_VM->setTextFormat(Qt::PlainText);
    ui->infoLabel_VM->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    ui->infoLabel_VM->setWordWrap(true);
    vm->addWidget(ui->infoLabel_VM);

    auto* vm_address_row{new QHBoxLayout};
    ui->addressIn_VM = new QValidatedLineEdit(verify_tab);
    ui->addressIn_VM->setObjectName("addressIn_VM");
    ui->addressIn_VM->setToolTip(tr("The Veltrix address the message was signed with"));
    ui->addressBookButton_VM =
        IconButton(verify_tab, "addressBookButton_VM", tr("Choose previously used address"), tr("Alt+A"));
    vm_address_row->addWidget(ui->addressIn_VM);
    vm_address_row->addWidget(ui->addressBookButton_VM);
    vm->addLayout(vm_address_row);

    ui->messageIn_VM = new QPlainTextEdit(verify_tab);
    ui->messageIn_VM->setObjectName("messageIn_VM");
    ui->messageIn_VM->setToolTip(tr("The signed message to verify"));
    ui->messageIn_VM->setPlaceholderText(tr("The signed message to verify"));
    vm->addWidget(ui->messageIn_VM);

    ui->signatureIn_VM = new QValidatedLineEdit(verify_tab);
    ui->signatureIn_VM->setObjectName("signatureIn_VM");
    ui->signatureIn_VM->setToolTip(tr("The signature given when the message was signed"));
    ui->signatureIn_VM->setPlaceholderText(tr("The signature given when the message was signed"));
    vm->addWidget(ui->signatureIn_VM);

    ui->verifyMessageButton_VM =
        TextButton(verify_tab, "verifyMessageButton_VM", tr("Verify &Message"),
                   tr("Verify the message to ensure it was signed with the specified Veltrix address"));
    ui->clearButton_VM =
        TextButton(verify_tab, "clearButton_VM", tr("Clear &All"), tr("Reset all verify message fields"));
    ui->statusLabel_VM = StatusLabel(verify_tab, "statusLabel_VM");
    vm->addLayout(ActionRow(ui->verifyMessageButton_VM, ui->clearButton_VM, ui->statusLabel_VM));
    // Added second, so its index is 1. Changing the order of the tabs means changing the literals
    // in showSignMessageTab, showVerifyMessageTab and eventFilter as well.
    ui->tabWidget->addTab(verify_tab, tr("&Verify Message"));

    // Searches the dialog's children by object name, so it must run after both addTab calls. A
    // widget added or named later would not be connected.
    QMetaObject::connectSlotsByName(this);

    setIcons();

    GUIUtil::setupAddressWidget(ui->addressIn_SM, this);
    GUIUtil::setupAddressWidget(ui->addressIn_VM, this);

    // The filter dereferences both status labels, so it is installed only once the whole form
    // exists. The buttons are not watched, so pressing one does not clear the status through this
    // path.
    ui->addressIn_SM->installEventFilter(this);
    ui->messageIn_SM->installEventFilter(this);
    ui->signatureOut_SM->installEventFilter(this);
    ui->addressIn_VM->installEventFilter(this);
    ui->messageIn_VM->installEventFilter(this);
    ui->signatureIn_VM->installEventFilter(this);

    ui->signatureOut_SM->setFont(GUIUtil::fixedPitchFont());
    ui->signatureIn_VM->setFont(GUIUtil::fixedPitchFont());

    GUIUtil::handleCloseWindowShortcut(this);
    ui->tabWidget->setCurrentIndex(0);
}

// Frees only the struct of pointers. The widgets are children of the dialog and are deleted by the
// base class afterwards.
SignVerifyMessageDialog::~SignVerifyMessageDialog() { delete ui; }

// Called once while the form is built and again on each palette change, so it must be safe to
// repeat: setIcon simply replaces the earlier icon.
void SignVerifyMessageDialog::setIcons()
{
    ui->addressBookButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/address-book"));
    ui->pasteButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/editpaste"));
    ui->copySignatureButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/editcopy"));
    ui->signMessageButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/edit"));
    ui->clearButton_SM->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
    ui->addressBookButton_VM->setIcon(platformStyle->SingleColorIcon(":/icons/address-book"));
    ui->verifyMessageButton_VM->setIcon(platformStyle->SingleColorIcon(":/icons/transaction_0"));
    ui->clearButton_VM->setIcon(platformStyle->SingleColorIcon(":/icons/remove"));
}

// Sets the colour on every call, since the label may still carry the one from the previous result.
// A failure after a success thus turns from green to red.
void SignVerifyMessageDialog::setStatus(QLabel* label, bool ok, const QString& text)
{
    label->setStyleSheet(ok ? "QLabel { color: green; }" : "QLabel { color: red; }");
    label->setText(text);
}

// Keeps a plain pointer and takes no ownership, so the model must outlive its use here. Null is
// accepted, and the handlers that need a model test for it.
void SignVerifyMessageDialog::setModel(WalletModel* _model) { model = _model; }

// Shared by the address book, the paste button and outside callers. The address is not checked
// here but when the user signs. Moving the focus to the message also makes the event filter clear
// an old status, if the message did not have the focus already.
void SignVerifyMessageDialog::setSignAddress(const QString& address)
{
    ui->addressIn_SM->setText(address);
    ui->messageIn_SM->setFocus();
}

void SignVerifyMessageDialog::setVerifyAddress(const QString& address)
{
    ui->addressIn_VM->setText(address);
    ui->messageIn_VM->setFocus();
}

// With show false it only selects the tab and leaves the window's visibility as it was.
void SignVerifyMessageDialog::showSignMessageTab(bool show)
{
    ui->tabWidget->setCurrentIndex(0);
    if (show) this->show();
}

void SignVerifyMessageDialog::showVerifyMessageTab(bool show)
{
    ui->tabWidget->setCurrentIndex(1);
    if (show) this->show();
}

void SignVerifyMessageDialog::on_addressBookButton_SM_clicked()
{
    if (!model || !model->getAddressTableModel()) return;
    // Asks for key-hash addresses only, the one kind that signing accepts. The table model is
    // fetched again below instead of being kept from the check above, so a table replaced by the
    // refresh is the one shown.
    model->refresh(/*pk_hash_only=*/true);
    AddressBookPage dlg(platformStyle, AddressBookPage::ForSelection, AddressBookPage::ReceivingTab, this);
    dlg.setModel(model->getAddressTableModel());
    // A cancelled selection returns 0 and leaves the address field as it was.
    if (dlg.exec()) {
        setSignAddress(dlg.getChosenAddress());
    }
}

void SignVerifyMessageDialog::on_pasteButton_SM_clicked()
{
    // Reads the ordinary clipboard, not the mouse selection that X11 keeps apart from it.
    setSignAddress(QApplication::clipboard()->text(QClipboard::Clipboard));
}

// Runs its checks from cheap to intrusive: model, address, address kind, unlock. A mistyped
// address is thus reported without the user being asked to unlock the wallet. Each failure sets
// the status and returns, so a signature is shown only after SigningResult::OK.
void SignVerifyMessageDialog::on_signMessageButton_SM_clicked()
{
    if (!model) return;

    // Cleared before any check, so that a failed attempt does not leave the previous signature on
    // display.
    ui->signatureOut_SM->clear();

    const CTxDestination destination{DecodeDestination(ui->addressIn_SM->text().toStdString())};
    if (!IsValidDestination(destination)) {
        setStatus(ui->statusLabel_SM, false, InvalidAddressText());
        return;
    }
    // Null when the address decodes to another kind. A SegWit address, for example, passes the
    // check above and is turned away here. The pointer refers into destination, which therefore
    // has to live until signMessage has run.
    const PKHash* pkhash{std::get_if<PKHash>(&destination)};
    if (!pkhash) {
        ui->addressIn_SM->setValid(false);
        setStatus(ui->statusLabel_SM, false, NotP2PKHText());
        return;
    }

    // Relocks, if it unlocked, when the handler returns.
    const WalletModel::UnlockContext ctx{model->requestUnlock()};
    // The context is a named local for a reason: a temporary would be destroyed at the end of its
    // statement, before signMessage runs.
    if (!ctx.isValid()) {
        setStatus(ui->statusLabel_SM, false, tr("Wallet unlock was cancelled."));
        return;
    }

    const std::string message{MessageText(ui->messageIn_SM)};
    std::string signature;
    const SigningResult res{model->wallet().signMessage(message, *pkhash, signature)};

    // There is no default, so compilers that check enum switches can point out a new result. At
    // run time a value without a case falls through to the general failure text below, never to
    // success.
    switch (res) {
    case SigningResult::OK:
        setStatus(ui->statusLabel_SM, true, NoBreak(tr("Message signed.")));
        ui->signatureOut_SM->setText(QString::fromStdString(signature));
        return;
    case SigningResult::NO_PRIVATE_KEY:
        setStatus(ui->statusLabel_SM, false, NoBreak(tr("Private key for the entered address is not available.")));
        return;
    case SigningResult::SIGN_FAILED:
        break;
    }
    setStatus(ui->statusLabel_SM, false, NoBreak(tr("Message signing failed.")));
}

void SignVerifyMessageDialog::on_copySignatureButton_SM_clicked()
{
    // Works on whatever the output field holds, so before a signature exists the text passed on is
    // empty.
    GUIUtil::setClipboard(ui->signatureOut_SM->text());
}

void SignVerifyMessageDialog::on_clearButton_SM_clicked()
{
    ui->addressIn_SM->clear();
    ui->messageIn_SM->clear();
    ui->signatureOut_SM->clear();
    // Only the text goes; the style sheet with the last colour stays until setStatus sets the next
    // one.
    ui->statusLabel_SM->clear();
    ui->addressIn_SM->setFocus();
}

// Offers the sending addresses, since a signature to check usually comes from someone else. The
// table is shown without a refresh to key-hash addresses, so an unsuitable choice is caught only
// on verification. Without a model the address can still be typed in.
void SignVerifyMessageDialog::on_addressBookButton_VM_clicked()
{
    if (!model || !model->getAddressTableModel()) return;
    AddressBookPage dlg(platformStyle, AddressBookPage::ForSelection, AddressBookPage::SendingTab, this);
    dlg.setModel(model->getAddressTableModel());
    if (dlg.exec()) {
        setVerifyAddress(dlg.getChosenAddress());
    }
}

// Uses no model, so it works without a wallet. The fields are passed on as typed, and
// MessageVerify does the decoding.
void SignVerifyMessageDialog::on_verifyMessageButton_VM_clicked()
{
    const std::string address{ui->addressIn_VM->text().toStdString()};
    const std::string signature{ui->signatureIn_VM->text().toStdString()};
    const std::string message{MessageText(ui->messageIn_VM)};

    // Each case sets the status and returns. The old status is not cleared first, so a new result
    // without a case here would leave the previous verdict on the line.
    switch (MessageVerify(address, signature, message)) {
    case MessageVerifyResult::BAD_ADDRESS:
        setStatus(ui->statusLabel_VM, false, InvalidAddressText());
        return;
    // The address is well formed but of a kind that cannot be checked against a message signature,
    // so the address field is the one marked.
    case MessageVerifyResult::ADDRESS_WITHOUT_KEY:
        ui->addressIn_VM->setValid(false);
        setStatus(ui->statusLabel_VM, false, NotP2PKHText());
        return;
    // This result and the next mark the signature field, as both mean that no key could be
    // obtained from what was entered there.
    case MessageVerifyResult::BAD_SIGNATURE_ENCODING:
        ui->signatureIn_VM->setValid(false);
        setStatus(ui->statusLabel_VM, false,
                  tr("The signature could not be decoded.") + QString(" ") +
                      tr("Please check the signature and try again."));
        return;
    case MessageVerifyResult::KEY_NOT_RECOVERED:
        ui->signatureIn_VM->setValid(false);
        setStatus(ui->statusLabel_VM, false,
                  tr("The signature did not match the message digest.") + QString(" ") +
                      tr("Please check the signature and try again."));
        return;
    // No field is marked: every input could be read, and the mismatch may come from the address,
    // the message or the signature.
    case MessageVerifyResult::NOT_SIGNED_BY_ADDRESS:
        setStatus(ui->statusLabel_VM, false, NoBreak(tr("Message verification failed.")));
        return;
    case MessageVerifyResult::OK:
        setStatus(ui->statusLabel_VM, true, NoBreak(tr("Message verified.")));
        return;
    }
}

void SignVerifyMessageDialog::on_clearButton_VM_clicked()
{
    ui->addressIn_VM->clear();
    ui->signatureIn_VM->clear();
    ui->messageIn_VM->clear();
    ui->statusLabel_VM->clear();
    ui->addressIn_VM->setFocus();
}

// Chooses the label by the tab in view, not by the object the event was sent to. After "Message
// signed.", for instance, returning to the address field removes that text, so it does not linger
// while the inputs are being changed.
bool SignVerifyMessageDialog::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::FocusIn) {
        if (ui->tabWidget->currentIndex() == 0) {
            ui->statusLabel_SM->clear();
            if (object == ui->signatureOut_SM) {
                // Consumed, so the click keeps the whole signature selected.
                ui->signatureOut_SM->selectAll();
                return true;
            }
        } else if (ui->tabWidget->currentIndex() == 1) {
            ui->statusLabel_VM->clear();
        }
    }
    // Everything except a press or focus on the signature output goes on to its target, so the
    // other fields still take the click that cleared the status.
    return QDialog::eventFilter(object, event);
}

void SignVerifyMessageDialog::changeEvent(QEvent* e)
{
    // The icons are pixmaps made in code, which Qt does not recolour by itself, so they are
    // fetched again.
    if (e->type() == QEvent::PaletteChange) setIcons();
    QDialog::changeEvent(e);
}
