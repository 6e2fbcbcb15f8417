// The sign and verify message dialog over real SQLite wallets of a regtest
// node in this process: signatures checked against the node's own RPC
// signing and verification, every status text with its colour and marked
// field, the unlock request of an encrypted wallet, the address book
// choosers, and screenshots of both tabs.
#include "activityrig.h"
#include "pagerig.h"

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/askpassphrasedialog.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/signverifymessagedialog.h>
#include <qt/walletmodel.h>
#include <script/script.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using guitest::Args;
using guitest::PageRig;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A fixed regtest key and what it signs: the signature is deterministic
// (RFC 6979 nonces), so it is a known answer, not a round trip.
// The key 0x11...11, as the regtest node reads it.
std::string Wif()
{
    CKey key;
    const std::vector<unsigned char> bytes(32, 0x11);
    // Compression is part of the encoded secret and decides which public key bytes are hashed, so
    // changing it would change both the address and the known signature.
    key.Set(bytes.begin(), bytes.end(), /*fCompressedIn=*/true);
    return EncodeSecret(key);
}
const std::string MESSAGE{"Veltrix sign and verify known answer"};
// Bound to the key in Wif() and to MESSAGE: a change to either needs a new value here.
const std::string SIGNATURE{"H0GcrDtBAmi+8vmZ7FA1RQSy3SXjKLO5IZRf9IkZdFNDD77Kjm1Qs+lGgAyjCt3bDBRbJEiYmP8Lqxa8WN2GJX4="};

const QString GREEN{"QLabel { color: green; }"};
const QString RED{"QLabel { color: red; }"};
const QString INVALID_ADDRESS{"The entered address is invalid. Please check the address and try again."};
const QString NOT_P2PKH{"The entered address does not refer to a legacy (P2PKH) key. Message signing for SegWit and "
                        "other non-P2PKH address types is not supported in this version of Veltrix. Please check the "
                        "address and try again."};

// The mark is recognised by its colour in the field's style sheet, so this string has to follow
// any change of that colour.
bool Marked(const QLineEdit* edit) { return edit->styleSheet().contains("#FF8080"); }

// Imports pkh(<the key>) into wallet and returns its address.
std::string ImportKey(PageRig& rig, const std::string& wallet)
{
    // The private key is inside the descriptor, so the wallet can sign for the address and not
    // merely watch it.
    const std::string desc{"pkh(" + Wif() + ")"};
    // The node computes the checksum, which is then appended as desc#checksum for both the import
    // and the derivation.
    const UniValue info{rig.Rpc("", "getdescriptorinfo", Args({desc}))};
    UniValue req{UniValue::VType::Object};
    req.push_kv("desc", desc + "#" + info["checksum"].get_str());
    req.push_kv("timestamp", "now");
    // The RPC takes an array of requests as its one parameter, hence the nested Args. The result
    // is an array too, with the answer to this single request at index 0.
    const UniValue res{rig.Rpc(wallet, "importdescriptors", Args({Args({req})}))};
    EXPECT_TRUE(res[0]["success"].get_bool()) << res.write();
    // The address is derived from the descriptor and not asked of the wallet, so it does not
    // depend on what the wallet stored.
    return rig.Rpc("", "deriveaddresses", Args({desc + "#" + info["checksum"].get_str()}))[0].get_str();
}

// Signs through the node with the bare key and no wallet, which gives the tests a reference that
// does not pass through the dialog.
std::string SignWithKey(PageRig& rig, const std::string& message)
{
    return rig.Rpc("", "signmessagewithprivkey", Args({Wif(), message})).get_str();
}

bool RpcVerifies(PageRig& rig, const std::string& address, const std::string& signature, const std::string& message)
{
    return rig.Rpc("", "verifymessage", Args({address, signature, message})).get_bool();
}

// Drives the dialog as a user would, by filling fields and clicking buttons. Results are read from
// the widgets through f.
struct Dialog {
    explicit Dialog(PageRig& rig, WalletModel* model) : dlg{rig.app->getPlatformStyle(), nullptr}, f{dlg.form()}
    {
        dlg.setModel(model);
    }
    // Returns the text of the output field, which is empty when signing failed. The reason is then
    // in statusLabel_SM.
    QString Sign(const QString& address, const QString& message)
    {
        f.addressIn_SM->setText(address);
        f.messageIn_SM->setPlainText(message);
        f.signMessageButton_SM->click();
        return f.signatureOut_SM->text();
    }
    // Returns nothing: the outcome is in statusLabel_VM and in the marks on the two input fields.
    // The verify tab need not be the current one.
    void Verify(const QString& address, const QString& signature, const QString& message)
    {
        f.addressIn_VM->setText(address);
        f.signatureIn_VM->setText(signature);
        f.messageIn_VM->setPlainText(message);
        f.verifyMessageButton_VM->click();
    }
    // Must stay declared before f, which is bound to this dialog's form; members are initialised
    // in the order of their declaration.
    SignVerifyMessageDialog dlg;
    const Ui::SignVerifyMessageDialog& f;
};

} // namespace

TEST(SignVerifyMessageDialogTests, FormWindowAndWithoutModelSignDoesNothingWhileVerifyWorks)
{
    PageRig rig;
    Dialog d{rig, nullptr};
    const auto& f{d.f};
    EXPECT_EQ(d.dlg.windowTitle(), "Signatures - Sign / Verify a Message");
    EXPECT_EQ(d.dlg.size(), QSize(700, 380));
    EXPECT_TRUE(d.dlg.isModal());
    EXPECT_FALSE(d.dlg.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(f.tabWidget->currentIndex(), 0);
    EXPECT_EQ(f.tabWidget->tabText(0), "&Sign Message");
    EXPECT_EQ(f.tabWidget->tabText(1), "&Verify Message");

    // Object names, texts and tooltips as the slots and the user see them.
    struct Button {
        const char* name;
        QString text;
        QString tooltip;
        QString shortcut;
    };
    const Button buttons[]{
        {"addressBookButton_SM", "", "Choose previously used address", "Alt+A"},
        {"pasteButton_SM", "", "Paste address from clipboard", "Alt+P"},
        {"copySignatureButton_SM", "", "Copy the current signature to the clipboard", ""},
        {"signMessageButton_SM", "Sign &Message", "Sign the message to prove you own this Veltrix address", ""},
        {"clearButton_SM", "Clear &All", "Reset all sign message fields", ""},
        {"addressBookButton_VM", "", "Choose previously used address", "Alt+A"},
        {"verifyMessageButton_VM", "Verify &Message",
         "Verify the message to ensure it was signed with the specified Veltrix address", ""},
        {"clearButton_VM", "Clear &All", "Reset all verify message fields", ""},
    };
    for (const Button& b : buttons) {
        auto* w{d.dlg.findChild<QPushButton*>(b.name)};
        ASSERT_NE(w, nullptr) << b.name;
        EXPECT_EQ(w->text(), b.text) << b.name;
        EXPECT_EQ(w->toolTip(), b.tooltip) << b.name;
        // A text's mnemonic is its button's shortcut.
        if (b.text.isEmpty()) {
            EXPECT_EQ(w->shortcut().toString(), b.shortcut) << b.name;
        }
        // In a QDialog, Enter pressed in a line edit would click an auto-default button, so none
        // of these may be one.
        EXPECT_FALSE(w->autoDefault()) << b.name;
        EXPECT_FALSE(w->icon().isNull()) << b.name;
    }
    EXPECT_EQ(f.addressIn_SM->toolTip(), "The Veltrix address to sign the message with");
    EXPECT_EQ(f.addressIn_VM->toolTip(), "The Veltrix address the message was signed with");
    EXPECT_EQ(f.messageIn_SM->placeholderText(), "Enter the message you want to sign here");
    EXPECT_EQ(f.messageIn_VM->placeholderText(), "The signed message to verify");
    EXPECT_EQ(f.signatureIn_VM->placeholderText(), "The signature given when the message was signed");
    EXPECT_EQ(f.signatureOut_SM->placeholderText(), "Click \"Sign Message\" to generate signature");
    EXPECT_TRUE(f.signatureOut_SM->isReadOnly());
    EXPECT_EQ(f.signatureLabel_SM->text(), "Signature");
    EXPECT_TRUE(f.infoLabel_SM->text().startsWith("You can sign messages/agreements with your legacy (P2PKH)"));
    EXPECT_TRUE(f.infoLabel_VM->text().endsWith("it cannot prove sendership of any transaction!"));
    EXPECT_TRUE(f.statusLabel_SM->font().bold());
    EXPECT_TRUE(f.statusLabel_VM->wordWrap());

    // A palette change (a theme switch) redraws the icons in its colours.
    const qint64 before{f.addressBookButton_VM->icon().cacheKey()};
    QPalette dark{d.dlg.palette()};
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Window, Qt::black);
    d.dlg.setPalette(dark);
    EXPECT_NE(f.addressBookButton_VM->icon().cacheKey(), before);
    EXPECT_FALSE(f.addressBookButton_VM->icon().isNull());

    // Without a wallet model Sign leaves everything as it was.
    f.addressIn_SM->setText("not an address");
    f.signMessageButton_SM->click();
    EXPECT_TRUE(f.statusLabel_SM->text().isEmpty());
    EXPECT_TRUE(f.statusLabel_SM->styleSheet().isEmpty());

    // Verify needs no wallet; the tab and address setters focus the message.
    const std::string address{EncodeDestination(PKHash{DecodeSecret(Wif()).GetPubKey()})};
    // Passing true also shows the dialog, which the wait below relies on. Passing false, as
    // further down, only switches the tab.
    d.dlg.showVerifyMessageTab(true);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d.dlg));
    EXPECT_EQ(f.tabWidget->currentIndex(), 1);
    d.dlg.setVerifyAddress(Q(address));
    EXPECT_EQ(f.addressIn_VM->text(), Q(address));
    EXPECT_EQ(d.dlg.focusWidget(), f.messageIn_VM);
    d.Verify(Q(address), Q(SignWithKey(rig, MESSAGE)), Q(MESSAGE));
    EXPECT_EQ(f.statusLabel_VM->text(), "<nobr>Message verified.</nobr>");
    d.dlg.showSignMessageTab(false);
    EXPECT_EQ(f.tabWidget->currentIndex(), 0);
    d.dlg.setSignAddress(Q(address));
    EXPECT_EQ(d.dlg.focusWidget(), f.messageIn_SM);

    // Ctrl+W closes it.
    QTest::keyClick(&d.dlg, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(d.dlg.isVisible());
}

TEST(SignVerifyMessageDialogTests, SignaturesAgreeWithTheNodesRpcBothWays)
{
    PageRig rig;
    WalletModel& model{rig.Wallet("signer")};
    const std::string address{ImportKey(rig, "signer")};
    // The node's derivation and the local one must agree before anything else is worth checking,
    // because every later expectation uses this address.
    ASSERT_EQ(address, EncodeDestination(PKHash{DecodeSecret(Wif()).GetPubKey()}));
    Dialog d{rig, &model};
    const auto& f{d.f};
    d.dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d.dlg));

    // The dialog's signature is the known answer, which the node accepts.
    const QString sig{d.Sign(Q(address), Q(MESSAGE))};
    // Checked against the constant and the RPC: the constant would catch a change that affected
    // the dialog and the node alike.
    EXPECT_EQ(sig.toStdString(), SIGNATURE);
    EXPECT_EQ(sig.toStdString(), SignWithKey(rig, MESSAGE));
    EXPECT_TRUE(RpcVerifies(rig, address, sig.toStdString(), MESSAGE));
    EXPECT_EQ(f.statusLabel_SM->styleSheet(), GREEN);
    EXPECT_EQ(f.statusLabel_SM->text(), "<nobr>Message signed.</nobr>");
    guitest::SaveScreenshot(d.dlg, "sign-verify/sign-green");

    // Copy puts the signature on the clipboard.
    QApplication::clipboard()->clear();
    f.copySignatureButton_SM->click();
    EXPECT_EQ(QApplication::clipboard()->text(), sig);

    // The other way: the node's signature verifies in the dialog.
    d.dlg.showVerifyMessageTab(false);
    d.Verify(Q(address), Q(SignWithKey(rig, MESSAGE)), Q(MESSAGE));
    EXPECT_EQ(f.statusLabel_VM->styleSheet(), GREEN);
    EXPECT_EQ(f.statusLabel_VM->text(), "<nobr>Message verified.</nobr>");
    guitest::SaveScreenshot(d.dlg, "sign-verify/verify-green");

    // The empty message, and non-breaking spaces read as spaces on both tabs.
    d.dlg.showSignMessageTab(false);
    const QString empty_sig{d.Sign(Q(address), "")};
    EXPECT_EQ(empty_sig.toStdString(), SignWithKey(rig, ""));
    d.Verify(Q(address), empty_sig, "");
    EXPECT_EQ(f.statusLabel_VM->text(), "<nobr>Message verified.</nobr>");
    // A line separator reads as a line feed.
    const QString nbsp{QString("pay%1to%2Bob").arg(QChar(0x00A0), QChar(0x2028))};
    const QString nbsp_sig{d.Sign(Q(address), nbsp)};
    EXPECT_EQ(nbsp_sig.toStdString(), SignWithKey(rig, "pay to\nBob"));
    // The signature is made over the plain text while the field gets the special characters, so
    // this passes only if the verify tab converts them as well.
    d.Verify(Q(address), Q(SignWithKey(rig, "pay to\nBob")), nbsp);
    EXPECT_EQ(f.statusLabel_VM->text(), "<nobr>Message verified.</nobr>");

    // Sign tab failures: the signature output stays empty after each.
    const std::string segwit{rig.NewAddress("signer")};
    // A valid script-hash address, which is turned down for its type and not for its spelling.
    const std::string script_hash{EncodeDestination(ScriptHash{CScript{} << OP_1})};
    // A well-formed P2PKH address for which the wallet holds no key, so it passes the checks on
    // form and type and fails only at the key lookup.
    const std::string foreign{EncodeDestination(PKHash{uint160{}})};
    struct SignCase {
        std::string address;
        QString text;
        // The field's own validation marks a malformed text; -1: not checked.
        int marks;
    };
    // The empty address is reported as invalid but its field stays unmarked, while the two
    // addresses of an unsupported type are marked. The last row has nothing wrong with its text,
    // so it gets no mark.
    const SignCase sign_cases[]{
        {"", INVALID_ADDRESS, 0},
        {"mNotAnAddress", INVALID_ADDRESS, -1},
        {segwit, NOT_P2PKH, 1},
        {script_hash, NOT_P2PKH, 1},
        {foreign, "<nobr>Private key for the entered address is not available.</nobr>", 0},
    };
    for (const SignCase& c : sign_cases) {
        // A successful signature first, so that the empty output afterwards shows the failure
        // cleared it and not that it was never filled.
        d.Sign(Q(address), "fill the output first");
        ASSERT_FALSE(f.signatureOut_SM->text().isEmpty());
        EXPECT_TRUE(d.Sign(Q(c.address), "text").isEmpty()) << c.address;
        EXPECT_EQ(f.statusLabel_SM->styleSheet(), RED) << c.address;
        EXPECT_EQ(f.statusLabel_SM->text(), c.text) << c.address;
        // A value of 1 demands the mark and 0 demands its absence.
        if (c.marks >= 0) {
            EXPECT_EQ(Marked(f.addressIn_SM), c.marks == 1) << c.address;
        }
    }
    guitest::SaveScreenshot(d.dlg, "sign-verify/sign-red");

    // Verify tab: one row per verification result, with its field mark.
    d.dlg.showVerifyMessageTab(false);
    const QString good{Q(SignWithKey(rig, MESSAGE))};
    // This is valid base64 of the right length for a compact signature, but no public key can be
    // recovered from zero values. The row therefore gets past decoding and fails at the next step.
    std::vector<unsigned char> bad_sig_bytes(65, 0);
    bad_sig_bytes[0] = 27;
    const QString unrecoverable{Q(EncodeBase64(bad_sig_bytes))};
    // From here to the end of this test SIGNATURE names the enumerator and hides the string
    // constant of the same name, which is why the rows below use good.
    enum Mark { NONE, ADDRESS, SIGNATURE };
    struct VerifyCase {
        std::string address;
        QString signature;
        QString message;
        Mark mark;
        QString style;
        QString text;
    };
    // A field is marked only when it is known to be at fault. A sound signature over another
    // message, or checked against another address, fails without a mark, since neither input can
    // be blamed alone.
    const VerifyCase verify_cases[]{
        {"", good, Q(MESSAGE), NONE, RED, INVALID_ADDRESS},
        {segwit, good, Q(MESSAGE), ADDRESS, RED, NOT_P2PKH},
        {script_hash, good, Q(MESSAGE), ADDRESS, RED, NOT_P2PKH},
        {address, "not*base64!", Q(MESSAGE), SIGNATURE, RED,
         "The signature could not be decoded. Please check the signature and try again."},
        {address, unrecoverable, Q(MESSAGE), SIGNATURE, RED,
         "The signature did not match the message digest. Please check the signature and try again."},
        {address, good, "another message", NONE, RED, "<nobr>Message verification failed.</nobr>"},
        {foreign, good, Q(MESSAGE), NONE, RED, "<nobr>Message verification failed.</nobr>"},
        {address, good, Q(MESSAGE), NONE, GREEN, "<nobr>Message verified.</nobr>"},
    };
    for (const VerifyCase& c : verify_cases) {
        // Clears the marks of the row before, so that each row is judged only by its own.
        f.clearButton_VM->click();
        d.Verify(Q(c.address), c.signature, c.message);
        EXPECT_EQ(f.statusLabel_VM->styleSheet(), c.style) << c.address;
        EXPECT_EQ(f.statusLabel_VM->text(), c.text) << c.address;
        EXPECT_EQ(Marked(f.addressIn_VM), c.mark == ADDRESS) << c.address;
        EXPECT_EQ(Marked(f.signatureIn_VM), c.mark == SIGNATURE) << c.address;
        if (c.mark == SIGNATURE) guitest::SaveScreenshot(d.dlg, "sign-verify/verify-red");
    }

    // Clear resets fields and marks, keeps the status colour, and focuses
    // the address.
    d.Verify(Q(segwit), "not*base64!", "x");
    d.Verify(Q(address), "not*base64!", "x");
    ASSERT_TRUE(Marked(f.signatureIn_VM));
    // Qt gives keyboard focus to widgets of the active window, and the setFocus check further down
    // depends on that.
    d.dlg.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d.dlg));
    f.clearButton_VM->click();
    EXPECT_TRUE(f.addressIn_VM->text().isEmpty());
    EXPECT_TRUE(f.signatureIn_VM->text().isEmpty());
    EXPECT_TRUE(f.messageIn_VM->toPlainText().isEmpty());
    EXPECT_TRUE(f.statusLabel_VM->text().isEmpty());
    EXPECT_EQ(f.statusLabel_VM->styleSheet(), RED);
    EXPECT_FALSE(Marked(f.signatureIn_VM));
    EXPECT_EQ(d.dlg.focusWidget(), f.addressIn_VM);
    d.dlg.showSignMessageTab(false);
    // The segwit address is used because it leaves a mark on the address field for Clear to
    // remove.
    d.Sign(Q(segwit), "x");
    ASSERT_TRUE(Marked(f.addressIn_SM));
    f.clearButton_SM->click();
    EXPECT_TRUE(f.addressIn_SM->text().isEmpty());
    EXPECT_TRUE(f.messageIn_SM->toPlainText().isEmpty());
    EXPECT_TRUE(f.signatureOut_SM->text().isEmpty());
    EXPECT_TRUE(f.statusLabel_SM->text().isEmpty());
    EXPECT_FALSE(Marked(f.addressIn_SM));
    EXPECT_EQ(d.dlg.focusWidget(), f.addressIn_SM);

    // A click into the signature output selects all of it; a click or a
    // focus on a watched field clears the current tab's status only.
    d.Sign(Q(address), Q(MESSAGE));
    // Without text in the label beforehand, finding it empty after the click would prove nothing.
    ASSERT_FALSE(f.statusLabel_SM->text().isEmpty());
    QTest::mouseClick(f.signatureOut_SM, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(f.statusLabel_SM->text().isEmpty());
    EXPECT_EQ(f.signatureOut_SM->selectedText(), f.signatureOut_SM->text());
    d.dlg.showVerifyMessageTab(false);
    // Fills the status of the verify tab and then that of the sign tab, so both labels hold text
    // when the focus moves. Only then can the checks tell clearing one tab from clearing both.
    d.Verify(Q(address), good, Q(MESSAGE));
    d.dlg.showSignMessageTab(false);
    d.Sign(Q(address), Q(MESSAGE));
    d.dlg.showVerifyMessageTab(false);
    f.messageIn_VM->setFocus();
    EXPECT_TRUE(f.statusLabel_VM->text().isEmpty());
    EXPECT_FALSE(f.statusLabel_SM->text().isEmpty());
    for (QWidget* w : std::vector<QWidget*>{f.addressIn_VM, f.signatureIn_VM}) {
        // Verified again in each round, since the click before has already emptied the status.
        d.Verify(Q(address), good, Q(MESSAGE));
        QTest::mouseClick(w, Qt::LeftButton);
        EXPECT_TRUE(f.statusLabel_VM->text().isEmpty()) << w->objectName().toStdString();
    }
    d.dlg.showSignMessageTab(false);
    for (QWidget* w : std::vector<QWidget*>{f.addressIn_SM, f.messageIn_SM->viewport()}) {
        d.Sign(Q(address), Q(MESSAGE));
        // The viewport entry is swapped for its editor, so the click is delivered to messageIn_SM
        // itself.
        QTest::mouseClick(w == f.messageIn_SM->viewport() ? static_cast<QWidget*>(f.messageIn_SM) : w,
                          Qt::LeftButton);
        EXPECT_TRUE(f.statusLabel_SM->text().isEmpty()) << w->objectName().toStdString();
    }

    // Paste takes the clipboard's text and moves on to the message.
    QApplication::clipboard()->setText(Q(address));
    // Emptied so that the address can only have come from the paste.
    f.addressIn_SM->clear();
    f.pasteButton_SM->click();
    EXPECT_EQ(f.addressIn_SM->text(), Q(address));
    EXPECT_EQ(d.dlg.focusWidget(), f.messageIn_SM);
}

TEST(SignVerifyMessageDialogTests, LockedWalletAsksOnlyToSignAndRelocks)
{
    PageRig rig;
    WalletModel& model{rig.Wallet("crypted")};
    const std::string address{ImportKey(rig, "crypted")};
    // The key is imported before this step because encrypting leaves the wallet locked, as the
    // next line asserts.
    ASSERT_TRUE(model.setWalletEncrypted(SecureString{"pass"}));
    ASSERT_TRUE(model.wallet().isLocked());
    Dialog d{rig, &model};
    const auto& f{d.f};
    d.dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d.dlg));

    // Read when the passphrase dialog opens, so a test step sets it before it signs. Empty means
    // the request is cancelled.
    QString answer;
    int asked{0};
    // Sender and receiver live in the same thread, so the handler runs inside the click on Sign.
    // The click goes on only after the passphrase dialog has closed, and by then the wallet is
    // unlocked or still locked.
    QObject::connect(&model, &WalletModel::requireUnlock, &d.dlg, [&] {
        ++asked;
        // Has to be set up before exec, which blocks until the dialog is answered.
        guitest::AnswerNextModal<AskPassphraseDialog>([&answer](AskPassphraseDialog& ask) {
            auto* buttons{ask.findChild<QDialogButtonBox*>("buttonBox")};
            if (answer.isEmpty()) {
                buttons->button(QDialogButtonBox::Cancel)->click();
                return;
            }
            QTest::keyClicks(ask.findChild<QLineEdit*>("passEdit1"), answer);
            buttons->button(QDialogButtonBox::Ok)->click();
        });
        AskPassphraseDialog ask{AskPassphraseDialog::Unlock, &d.dlg};
        ask.setModel(&model);
        ask.exec();
    });

    // A refused unlock signs nothing.
    EXPECT_TRUE(d.Sign(Q(address), Q(MESSAGE)).isEmpty());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(f.statusLabel_SM->styleSheet(), RED);
    EXPECT_EQ(f.statusLabel_SM->text(), "Wallet unlock was cancelled.");
    EXPECT_TRUE(model.wallet().isLocked());

    // Verifying never asks, even with the wallet locked.
    d.dlg.showVerifyMessageTab(false);
    // The constant fits here too because ImportKey puts the same fixed key into every wallet it is
    // given.
    d.Verify(Q(address), Q(SIGNATURE), Q(MESSAGE));
    EXPECT_EQ(f.statusLabel_VM->text(), "<nobr>Message verified.</nobr>");
    EXPECT_EQ(asked, 1);

    // The passphrase signs, and the wallet is locked again afterwards.
    answer = "pass";
    d.dlg.showSignMessageTab(false);
    EXPECT_EQ(d.Sign(Q(address), Q(MESSAGE)).toStdString(), SIGNATURE);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(f.statusLabel_SM->text(), "<nobr>Message signed.</nobr>");
    // The unlock lasts only for the one signature: the wallet goes back to the state it had before
    // the click.
    EXPECT_TRUE(model.wallet().isLocked());
}

TEST(SignVerifyMessageDialogTests, AddressBookChoosersFillTheirTab)
{
    PageRig rig;
    WalletModel& model{rig.Wallet("book")};
    const std::string legacy{rig.Rpc("book", "getnewaddress", Args({"mine legacy", "legacy"})).get_str()};
    const std::string segwit{rig.Rpc("book", "getnewaddress", Args({"mine segwit", "bech32"})).get_str()};
    // The wallet does not own this address, so labelling it creates a sending entry, which the
    // verify tab is expected to list.
    const std::string payee{EncodeDestination(PKHash{uint160{}})};
    rig.Rpc("book", "setlabel", Args({payee, "payee"}));
    Dialog d{rig, &model};
    const auto& f{d.f};
    d.dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d.dlg));

    // Picks the row whose address is want, recording every listed address.
    const auto choose = [](std::vector<QString>& listed, const QString& want) {
        guitest::AnswerNextModal<AddressBookPage>([&listed, want](AddressBookPage& page) {
            QTableView* table{page.form().tableView};
            // This is the model the table itself shows, so its rows are the filtered ones and r is
            // also the right number for selectRow.
            QAbstractItemModel* rows{table->model()};
            for (int r{0}; r < rows->rowCount(); ++r) {
                const QString a{rows->index(r, AddressTableModel::Address).data(Qt::EditRole).toString()};
                listed.push_back(a);
                if (a == want) table->selectRow(r);
            }
            page.accept();
        });
    };

    // The sign tab lists receiving key-hash addresses only.
    std::vector<QString> listed;
    choose(listed, Q(legacy));
    f.addressBookButton_SM->click();
    // Comparing the whole list also proves that the wallet's segwit address and the payee were
    // left out.
    EXPECT_EQ(listed, std::vector<QString>{Q(legacy)});
    EXPECT_EQ(f.addressIn_SM->text(), Q(legacy));
    EXPECT_EQ(d.dlg.focusWidget(), f.messageIn_SM);
    // The chosen address belongs to this wallet, so it can be signed with at once.
    EXPECT_FALSE(d.Sign(Q(legacy), "mine").isEmpty());

    // The verify tab lists the sending entries.
    listed.clear();
    d.dlg.showVerifyMessageTab(false);
    choose(listed, Q(payee));
    f.addressBookButton_VM->click();
    EXPECT_EQ(listed, std::vector<QString>{Q(payee)});
    EXPECT_EQ(f.addressIn_VM->text(), Q(payee));
    EXPECT_EQ(d.dlg.focusWidget(), f.messageIn_VM);
}
