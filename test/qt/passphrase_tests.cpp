// The passphrase dialog in every mode, over real encrypted and unencrypted
// wallets of a regtest node started in this process, and the routine that
// moves a field's text into a SecureString. A forwarding wallet stands in
// only where a real wallet cannot produce the case (an unlock that throws).
#include "apprig.h"
#include "forwardingwallet.h"

#include <interfaces/wallet.h>
#include <key.h>
#include <key_io.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/securepassphrase.h>
#include <qt/walletmodel.h>
#include <json/univalue.h>
#include <wallet/spend.h>
#include <wallet/walletutil.h>

#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using namespace interfaces;

// A real wallet whose unlock throws, before its keys are in memory or, as
// when a write after them fails, once they are.
class ThrowingUnlockWallet : public guitest::ForwardingWallet
{
public:
    // Takes ownership of the real wallet. keys_first selects whether the real unlock runs before
    // the exception.
    ThrowingUnlockWallet(std::unique_ptr<interfaces::Wallet> real, bool keys_first)
        : ForwardingWallet{std::move(real)}, m_keys_first{keys_first}
    {
    }
    bool unlock(const SecureString& passphrase) override
    {
        // The result is dropped because the call throws in either case. What matters is that the
        // real wallet is now unlocked, so the caller has to lock it again.
        if (m_keys_first) ForwardingWallet::unlock(passphrase);
        // The letters outside ASCII show whether the exception's text is decoded as UTF-8 on its
        // way to the message box.
        throw std::runtime_error{"Wallet file is gone: wälle\xc3\xa9"};
    }

private:
    const bool m_keys_first;
};

// Copies by range and not as a C string, so zero bytes inside a passphrase survive. Plain does the
// same in the other direction.
SecureString S(const std::string& s) { return SecureString{s.begin(), s.end()}; }
std::string Plain(const SecureString& s) { return std::string{s.begin(), s.end()}; }

// Runs a node without a main window and keeps the client model and wallet models that the tests
// use. The models refer to the client model, and that one to the node, which fixes the order of
// both set-up and tear-down.
class PassRig : public guitest::AppRig
{
public:
    // Base initialisation has to come before appInitMain, and the client model is made once the
    // node is up.
    explicit PassRig(std::vector<std::string> extra = {}) : AppRig(extra, /*make_window=*/false)
    {
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
    }
    // Tears down in reverse order of dependence: the wallet models hold a reference to the client
    // model and go first, the client model is stopped and freed next, and the node shuts down
    // last.
    ~PassRig()
    {
        models.clear();
        node().startShutdown();
        client->stop();
        client.reset();
        node().appShutdown();
    }

    // The default empty passphrase gives an unencrypted wallet, any other an encrypted one. A
    // failed creation is recorded and returns null.
    std::unique_ptr<interfaces::Wallet> MakeWallet(const std::string& name, const std::string& passphrase = "")
    {
        std::vector<bilingual_str> warnings;
        auto wallet{node().walletLoader().createWallet(name, S(passphrase), wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        if (!wallet) {
            ADD_FAILURE() << util::ErrorString(wallet).original;
            return nullptr;
        }
        return std::move(*wallet);
    }
    // The rig owns the model. The returned pointer stays valid until the rig is destroyed, even
    // when more models are added, because the vector holds pointers and not the models themselves.
    WalletModel* Model(std::unique_ptr<interfaces::Wallet> wallet)
    {
        models.push_back(std::make_unique<WalletModel>(std::move(wallet), *client, app->getPlatformStyle()));
        return models.back().get();
    }

    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
    std::vector<std::unique_ptr<WalletModel>> models;
};

// Copies of what a message box showed, since the box itself is gone by the time the test checks
// them.
struct SeenBox {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};
using Answer = std::function<QAbstractButton*(QMessageBox&)>;
// These pick the button to press. QMessageBox returns null for a standard button that the box does
// not have, so each fits just the boxes that offer that button.
const Answer kOk{[](QMessageBox& b) { return b.button(QMessageBox::Ok); }};
const Answer kYes{[](QMessageBox& b) { return b.button(QMessageBox::Yes); }};
const Answer kCancel{[](QMessageBox& b) { return b.button(QMessageBox::Cancel); }};

// Answers the next boxes in turn and records each as it was shown.
void AnswerBoxes(std::vector<Answer> answers, std::vector<SeenBox>& seen, size_t i = 0)
{
    // Ends the chain. With no answers left nothing is armed, so the list must be as long as the
    // number of boxes the test expects.
    if (i >= answers.size()) return;
    // The callback runs after this function has returned, so it holds its own copy of the answers.
    // The seen vector is held by reference and must outlive the last box.
    guitest::AnswerNextBox([answers, i, &seen](QMessageBox& box) -> QAbstractButton* {
        seen.push_back({box.icon(), box.windowTitle(), box.text()});
        QAbstractButton* button{answers[i](box)};
        // Arms the next answer before this button is pressed, because pressing it may open the
        // next box at once. With {kYes, kOk} the first box gets Yes and arms index 1, the second
        // gets OK, and index 2 ends the chain.
        AnswerBoxes(answers, seen, i + 1);
        return button;
    });
}

// The dialog's widgets as a user reaches them.
struct Fields {
    // Looks the widgets up by object name. They belong to the dialog, so this must not be used
    // after the dialog is gone.
    explicit Fields(AskPassphraseDialog& d)
        : edit{d.findChild<QLineEdit*>("passEdit1"), d.findChild<QLineEdit*>("passEdit2"), d.findChild<QLineEdit*>("passEdit3")},
          ok{d.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)},
          caps{d.findChild<QLabel*>("capsLabel")}, warning{d.findChild<QLabel*>("warningLabel")}
    {
    }
    // Types into the fields as keystrokes, so that each has an undo history.
    void Type(const QString& p1, const QString& p2 = {}, const QString& p3 = {})
    {
        // An empty text leaves its field as it is and does not clear it. Keystrokes also reach
        // fields that the mode hides, since they are sent straight to the widget.
        const QString texts[]{p1, p2, p3};
        for (int i{0}; i < 3; ++i) {
            if (!texts[i].isEmpty()) QTest::keyClicks(edit[i], texts[i]);
        }
    }
    // Covers hidden fields too, so a passphrase left in a field the user cannot see would be
    // found.
    bool Empty() const { return edit[0]->text().isEmpty() && edit[1]->text().isEmpty() && edit[2]->text().isEmpty(); }
    QLineEdit* edit[3];
    QPushButton* ok;
    QLabel* caps;
    QLabel* warning;
};

// The text used when unlocking. Changing the passphrase has a shorter one of its own, without the
// closing advice to set a new passphrase.
const QString kNullLong{"The passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character. If this is successful, please set a new passphrase to avoid this issue in the future."};
const QString kWrong{"The passphrase entered for the wallet decryption was incorrect."};
const QString kMismatch{"The supplied passphrases do not match."};

// ---- The field-to-SecureString routine ---------------------------------------

TEST(PassphraseTextTests, CopiesTheUtf8BytesAndZeroesTheArray)
{
    // A plain text, an empty one, one at the length limit, one with characters of several bytes,
    // and one with a zero byte in the middle, which must come out as all 7 bytes and not stop
    // after "pw".
    const QString cases[]{"secret", "", QString(1024, 'x'), QString::fromUtf8("pässwörd \xf0\x9f\x94\x91"),
                          QString("pw") + QChar(0) + "tail"};
    for (const QString& text : cases) {
        QByteArray bytes{text.toUtf8()};
        // Taken before the move, which overwrites the array, and built with an explicit length so
        // that it does not end at a zero byte.
        const std::string expected{bytes.constData(), static_cast<size_t>(bytes.size())};
        // Starts with other content to show that the routine replaces the target and does not
        // append to it.
        SecureString out{S("previous content")};
        GUIUtil::MoveIntoSecureString(bytes, out);
        EXPECT_EQ(Plain(out), expected) << text.toStdString();
        // Holds for short and empty texts as well, so the room is there whatever the length.
        EXPECT_GE(out.capacity(), 1024u);
        // The array must keep its size. If it were cleared instead, the count of zero bytes below
        // would compare 0 with 0 and prove nothing.
        ASSERT_EQ(static_cast<size_t>(bytes.size()), expected.size());
        EXPECT_EQ(bytes.count('\0'), bytes.size()) << "not wiped: " << text.toStdString();

        SecureString from_text;
        GUIUtil::TextToSecureString(text, from_text);
        EXPECT_EQ(Plain(from_text), expected);
    }
}

// ---- Modes, OK rule, Caps Lock, limits ----------------------------------------

TEST(AskPassphraseDialogTests, ModeTableOfTitlesTextsFieldsAndOkRule)
{
    guitest::App();
    using M = AskPassphraseDialog;
    const QString unlock_text{"This operation needs your wallet passphrase to unlock the wallet."};
    struct Case {
        M::Mode mode;
        QString title;
        QString explanation;
        std::array<bool, 3> shown;
        // For each filled-in pattern of the three fields (bit i: field i+1),
        // whether OK is enabled.
        std::array<bool, 8> ok;
    };
    // In the OK table the index is the pattern. Encrypt accepts 6 (binary 110, fields 2 and 3) and
    // 7, so its hidden first field does not matter. Unlock and CollectPassphrase accept the odd
    // patterns, where field 1 is filled. ChangePassphrase accepts 7 alone.
    const Case cases[]{
        {M::Encrypt, "Encrypt wallet",
         "Enter the new passphrase for the wallet.<br/>Please use a passphrase of <b>ten or more random characters</b>, or <b>eight or more words</b>.",
         {false, true, true}, {false, false, false, false, false, false, true, true}},
        {M::Unlock, "Unlock wallet", unlock_text, {true, false, false}, {false, true, false, true, false, true, false, true}},
        {M::ChangePassphrase, "Change passphrase", "Enter the old passphrase and new passphrase for the wallet.",
         {true, true, true}, {false, false, false, false, false, false, false, true}},
        {M::CollectPassphrase, "Unlock wallet", unlock_text, {true, false, false}, {false, true, false, true, false, true, false, true}},
    };
    for (const Case& c : cases) {
        SecureString out;
        // No wallet model is set, as titles, texts and the OK rule come from the mode alone.
        AskPassphraseDialog dlg{c.mode, nullptr, &out};
        Fields f{dlg};
        EXPECT_EQ(dlg.windowTitle(), c.title);
        EXPECT_EQ(f.warning->text(), c.explanation);
        EXPECT_FALSE(f.ok->isEnabled()) << c.mode;
        for (int i{0}; i < 3; ++i) {
            // The dialog is not shown here, so isVisible would be false for every field. isHidden
            // tells which ones the mode has hidden.
            EXPECT_EQ(!f.edit[i]->isHidden(), c.shown[i]) << c.mode << " field " << i;
            EXPECT_EQ(f.edit[i]->echoMode(), QLineEdit::Password);
            // The limit counts characters of the field's text, not UTF-8 bytes.
            EXPECT_EQ(f.edit[i]->maxLength(), 1024);
        }
        EXPECT_EQ(dlg.findChild<QLabel*>("passLabel1")->isHidden(), !c.shown[0]);
        for (int pattern{0}; pattern < 8; ++pattern) {
            // The patterns run in order on one dialog, so OK must also turn off again: in Unlock
            // mode pattern 1 enables it and pattern 2, with just the second field filled, disables
            // it.
            for (int i{0}; i < 3; ++i) f.edit[i]->setText(pattern & (1 << i) ? "x" : "");
            EXPECT_EQ(f.ok->isEnabled(), c.ok[pattern]) << c.mode << " pattern " << pattern;
        }
        dlg.findChild<QCheckBox*>("toggleShowPasswordButton")->click();
        // The switch acts on all three fields, including those hidden in this mode.
        for (QLineEdit* e : f.edit) EXPECT_EQ(e->echoMode(), QLineEdit::Normal);
        dlg.findChild<QCheckBox*>("toggleShowPasswordButton")->click();
        for (QLineEdit* e : f.edit) EXPECT_EQ(e->echoMode(), QLineEdit::Password);
    }
}

// The dialog guesses Caps Lock from a letter whose case disagrees with Shift, and also toggles its
// guess on the key itself. The steps share one dialog and carry its state along, so their order is
// part of the test.
TEST(AskPassphraseDialogTests, CapsLockWarningFollowsLetterCaseAndTheCapsLockKey)
{
    guitest::App();
    AskPassphraseDialog dlg{AskPassphraseDialog::Unlock, nullptr};
    Fields f{dlg};
    const QString warn{"Warning: The Caps Lock key is on!"};
    struct Step {
        QObject* target; // a field, or the dialog itself
        Qt::Key key;
        QString text;
        bool shift;
        bool shown_after;
    };
    // The last column is the state after the step, not the step's own effect: the digit and the
    // space expect a warning because the letter before them raised it. Near the end the warning is
    // off, the first Caps Lock press turns it on, X leaves it, and the second press turns it off.
    const Step steps[]{
        {f.edit[0], Qt::Key_A, "a", true, true},    // lower case with Shift
        {f.edit[0], Qt::Key_1, "1", false, true},   // digits say nothing
        {f.edit[0], Qt::Key_B, "b", false, false},  // lower case without Shift
        {f.edit[0], Qt::Key_A, "A", false, true},   // upper case without Shift
        {f.edit[0], Qt::Key_Space, " ", false, true},
        {f.edit[0], Qt::Key_A, "A", true, false},   // upper case with Shift
        {f.edit[0], Qt::Key_E, "\u00c9", false, false}, // a letter above 127 in upper case is no sign
        {f.edit[0], Qt::Key_A, "a", true, true},
        {f.edit[0], Qt::Key_E, "\u00e9", false, false}, // but clears the warning as any letter
        {f.edit[0], Qt::Key_Shift, "", true, false},    // no text: ignored
        {&dlg, Qt::Key_CapsLock, "", false, true},      // the key itself toggles
        {&dlg, Qt::Key_X, "x", false, true},            // other keys to the dialog only redraw
        {&dlg, Qt::Key_CapsLock, "", false, false},
    };
    for (const Step& s : steps) {
        // Built by hand so that text and modifier can disagree, such as "a" together with Shift,
        // which is what Caps Lock produces.
        QKeyEvent press{QEvent::KeyPress, s.key, s.shift ? Qt::ShiftModifier : Qt::NoModifier, s.text};
        // sendEvent returns after the event has been handled, so the label can be read straight
        // away.
        QApplication::sendEvent(s.target, &press);
        EXPECT_EQ(f.caps->text(), s.shown_after ? warn : QString()) << "after " << s.text.toStdString() << " key " << s.key;
    }
    EXPECT_EQ(f.caps->font().weight(), QFont::Bold);
}

TEST(AskPassphraseDialogTests, WithoutModelOkInUnlockAndChangeDoesNothing)
{
    guitest::App();
    for (const auto mode : {AskPassphraseDialog::Unlock, AskPassphraseDialog::ChangePassphrase}) {
        AskPassphraseDialog dlg{mode, nullptr};
        Fields f{dlg};
        QSignalSpy finished{&dlg, &QDialog::finished};
        dlg.show();
        // In Unlock mode the second and third texts go into hidden fields.
        f.Type("old", "new", "new");
        f.ok->click();
        EXPECT_EQ(finished.count(), 0);
        EXPECT_TRUE(dlg.isVisible());
        // With no wallet to try, the click must not use up the input. The text stays and the
        // dialog stays open.
        EXPECT_EQ(f.edit[0]->text(), "old");
        if (mode == AskPassphraseDialog::ChangePassphrase) {
            EXPECT_EQ(f.edit[2]->text(), "new");
        }
    }
}

// This mode hands the passphrase to the caller through the buffer and closes with Accepted. It
// gets no wallet model here, so nothing checks the passphrase.
TEST(AskPassphraseDialogTests, CollectPassphraseFillsTheBufferAndLeavesNoUndo)
{
    guitest::App();
    SecureString out;
    AskPassphraseDialog dlg{AskPassphraseDialog::CollectPassphrase, nullptr, &out};
    Fields f{dlg};
    QSignalSpy finished{&dlg, &QDialog::finished};
    dlg.show();
    f.Type("g");
    // Inserted as one edit after a keystroke, so the field has an undo history of both kinds. The
    // text has 6 characters and 7 bytes, as the accented letter takes two in UTF-8.
    f.edit[0]->insert(QString::fromUtf8("\xc3\xa9heim"));
    f.ok->click();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    EXPECT_EQ(Plain(out), "g\xc3\xa9heim");
    // The dialog is a local object, so its fields can still be read after it has closed.
    EXPECT_TRUE(f.Empty());
    dlg.findChild<QCheckBox*>("toggleShowPasswordButton")->click();
    QTest::keyClick(f.edit[0], Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(f.edit[0]->text().isEmpty()) << f.edit[0]->text().toStdString();
}

TEST(AskPassphraseDialogTests, ScreenshotsOfTheShownModesWithTheCapsLockWarning)
{
    guitest::App();
    QDir{VELTRIX_QT_SCREENSHOT_DIR}.mkpath("wallet-activities");
    const std::pair<AskPassphraseDialog::Mode, QString> modes[]{{AskPassphraseDialog::Encrypt, "passphrase-encrypt"},
                                                                {AskPassphraseDialog::Unlock, "passphrase-unlock"},
                                                                {AskPassphraseDialog::ChangePassphrase, "passphrase-change"}};
    for (const auto& [mode, name] : modes) {
        AskPassphraseDialog dlg{mode, nullptr};
        Fields f{dlg};
        dlg.show();
        // Encrypt hides the first field, so the key goes to the second one there.
        QLineEdit* typed{mode == AskPassphraseDialog::Encrypt ? f.edit[1] : f.edit[0]};
        // An upper case letter without Shift raises the warning that the screenshot is meant to
        // show.
        QKeyEvent press{QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "A"};
        QApplication::sendEvent(typed, &press);
        ASSERT_FALSE(f.caps->text().isEmpty());
        guitest::SaveScreenshot(dlg, "wallet-activities/" + name);
    }
}

// ---- Encrypt ------------------------------------------------------------------

TEST(AskPassphraseDialogTests, EncryptAsksFirstThenReportsMismatchBackAndSuccess)
{
    PassRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    AskPassphraseDialog dlg{AskPassphraseDialog::Encrypt, nullptr};
    dlg.setModel(model);
    Fields f{dlg};
    QSignalSpy finished{&dlg, &QDialog::finished};
    dlg.show();

    // Back: the question only, then an open dialog with empty fields.
    std::vector<SeenBox> seen;
    // The button checks run inside the answer because the buttons exist just as long as the box is
    // open. Cancel being the default means that Enter on its own does not start the encryption.
    AnswerBoxes({[](QMessageBox& b) {
        EXPECT_EQ(b.defaultButton(), b.button(QMessageBox::Cancel));
        EXPECT_EQ(b.button(QMessageBox::Cancel)->text(), "Back");
        EXPECT_EQ(b.button(QMessageBox::Yes)->text(), "Continue");
        return b.button(QMessageBox::Cancel);
    }}, seen);
    // The first field is hidden in this mode and stays empty. The other two differ on purpose.
    f.Type("", "one", "two");
    // The click returns after its message boxes have been answered, so the results can be checked
    // on the next line.
    f.ok->click();
    // One box and no more: a user who goes back is not told that the passphrases differ.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].icon, QMessageBox::Question);
    EXPECT_EQ(seen[0].title, "Confirm wallet encryption");
    EXPECT_EQ(seen[0].text, "Warning: If you encrypt your wallet and lose your passphrase, you will <b>LOSE ALL OF YOUR VELTRIXS</b>!<br><br>Are you sure you wish to encrypt your wallet?");
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(f.Empty());
    // Emptying the fields also turns OK off, so a second attempt has to be typed anew.
    EXPECT_FALSE(f.ok->isEnabled());
    EXPECT_EQ(finished.count(), 0);

    // Different passphrases: told only after Continue.
    seen.clear();
    AnswerBoxes({kYes, kOk}, seen);
    f.Type("", "one", "two");
    f.ok->click();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Confirm wallet encryption");
    EXPECT_EQ(seen[1].icon, QMessageBox::Critical);
    EXPECT_EQ(seen[1].title, "Wallet encryption failed");
    EXPECT_EQ(seen[1].text, kMismatch);
    // A mismatch leaves the dialog open for another try and the wallet unencrypted.
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::NotEncrypted);

    seen.clear();
    AnswerBoxes({kYes, kOk}, seen);
    f.Type("", "correct horse", "correct horse");
    f.ok->click();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].icon, QMessageBox::Warning);
    EXPECT_EQ(seen[1].title, "Wallet encrypted");
    EXPECT_TRUE(seen[1].text.startsWith("<qt>Your wallet is now encrypted. Remember that encrypting your wallet cannot fully protect your Veltrixs from being stolen by malware infecting your computer.<br><br><b>IMPORTANT: Any previous backups"));
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    EXPECT_TRUE(f.Empty());
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    // "one" was typed in the refused attempts and must not have become the passphrase. The second
    // check shows that the typed one did.
    EXPECT_FALSE(model->wallet().unlock(S("one")));
    EXPECT_TRUE(model->wallet().unlock(S("correct horse")));
}

TEST(AskPassphraseDialogTests, EncryptFailureClosesTheDialogWithTheInternalErrorBox)
{
    PassRig rig;
    // A wallet that is already encrypted refuses a second encryption.
    WalletModel* model{rig.Model(rig.MakeWallet("w", "first"))};
    AskPassphraseDialog dlg{AskPassphraseDialog::Encrypt, nullptr};
    dlg.setModel(model);
    Fields f{dlg};
    QSignalSpy finished{&dlg, &QDialog::finished};
    std::vector<SeenBox> seen;
    // The dialog asks its question before the wallet refuses, so two boxes appear here as well.
    AnswerBoxes({kYes, kOk}, seen);
    f.Type("", "second", "second");
    f.ok->click();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].icon, QMessageBox::Critical);
    EXPECT_EQ(seen[1].title, "Wallet encryption failed");
    EXPECT_EQ(seen[1].text, "Wallet encryption failed due to an internal error. Your wallet was not encrypted.");
    ASSERT_EQ(finished.count(), 1);
    // The result is Accepted although nothing was encrypted, unlike a mismatch, which keeps the
    // dialog open. A caller therefore cannot take Accepted as proof of encryption and has to look
    // at the wallet's status.
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    // The refused attempt must leave the first passphrase in force.
    EXPECT_TRUE(model->wallet().unlock(S("first")));
}

// Given a buffer, the dialog collects a passphrase for a wallet that the caller encrypts later. It
// works without a wallet model and puts a second question after the first.
TEST(AskPassphraseDialogTests, EncryptWithCallersBufferAsksLastAndTouchesNoWallet)
{
    guitest::App();
    for (const bool cancel : {true, false}) {
        SecureString out;
        AskPassphraseDialog dlg{AskPassphraseDialog::Encrypt, nullptr, &out};
        Fields f{dlg};
        QSignalSpy finished{&dlg, &QDialog::finished};
        std::vector<SeenBox> seen;
        std::string held_at_question;
        AnswerBoxes({kYes, [&](QMessageBox& b) {
                         // Reads the buffer while the last question is still open, to show that it
                         // is filled before the user decides.
                         held_at_question = Plain(out);
                         EXPECT_EQ(b.defaultButton(), b.button(QMessageBox::Cancel));
                         return b.button(cancel ? QMessageBox::Cancel : QMessageBox::Yes);
                     }},
                    seen);
        f.Type("", "pw", "pw");
        f.ok->click();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].icon, QMessageBox::Warning);
        EXPECT_EQ(seen[1].title, "Wallet to be encrypted");
        EXPECT_EQ(seen[1].text, "<qt>Your wallet is about to be encrypted. Remember that encrypting your wallet cannot fully protect your Veltrixs from being stolen by malware infecting your computer. Are you sure you wish to encrypt your wallet?</qt>");
        EXPECT_EQ(held_at_question, "pw");
        ASSERT_EQ(finished.count(), 1);
        // Since the buffer is already filled at the question, the result code is what tells the
        // caller whether the user agreed.
        EXPECT_EQ(finished.at(0).at(0).toInt(), cancel ? QDialog::Rejected : QDialog::Accepted);
        EXPECT_TRUE(f.Empty());
    }
}

// ---- Unlock and change ----------------------------------------------------------

TEST(AskPassphraseDialogTests, UnlockReportsWrongNullAndThrownErrorsAndFillsTheBuffer)
{
    PassRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w", "pw"))};
    SecureString out;
    AskPassphraseDialog dlg{AskPassphraseDialog::Unlock, nullptr, &out};
    dlg.setModel(model);
    Fields f{dlg};
    QSignalSpy finished{&dlg, &QDialog::finished};
    dlg.show();
    struct Case {
        QString typed;
        QString text;
    };
    // Two of the texts begin with the right passphrase "pw" followed by a zero byte. They must
    // fail, so the bytes from the zero onward count, and they get the longer message in place of
    // the plain one.
    const Case cases[]{{"wrong", kWrong}, {QString("pw") + QChar(0) + "x", kNullLong}, {QString("pw") + QChar(0), kNullLong}};
    for (const Case& c : cases) {
        std::vector<SeenBox> seen;
        AnswerBoxes({kOk}, seen);
        // setText replaces the content in one go and can carry the zero character. The next line
        // makes sure the field kept it, otherwise the case would test something else.
        f.edit[0]->setText(c.typed);
        ASSERT_EQ(f.edit[0]->text(), c.typed);
        f.ok->click();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(seen[0].title, "Wallet unlock failed");
        EXPECT_EQ(seen[0].text, c.text);
        EXPECT_TRUE(f.Empty());
        EXPECT_EQ(finished.count(), 0);
        // A failed attempt must leave the caller's buffer untouched.
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    // The same dialog is used again after three failures, so a failure must leave it ready for the
    // right passphrase.
    f.Type("pw");
    f.ok->click();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    EXPECT_EQ(Plain(out), "pw");
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Unlocked);

    // A failed unlock leaves the wallet locked even when the keys got in,
    // so that an action waiting for the unlock gives up when the user does.
    for (const bool keys_first : {false, true}) {
        // Each round needs a wallet name of its own, as both wallets live in the same node.
        WalletModel* throwing{rig.Model(std::make_unique<ThrowingUnlockWallet>(
            rig.MakeWallet(keys_first ? "t2" : "t1", "pw"), keys_first))};
        // The handler runs inside requestUnlock, which emits the signal for a locked wallet and
        // looks at the status again once the handler returns. The dialog is therefore opened,
        // failed and given up within that one call.
        QObject::connect(throwing, &WalletModel::requireUnlock, [throwing, keys_first] {
            AskPassphraseDialog dlg2{AskPassphraseDialog::Unlock, nullptr};
            dlg2.setModel(throwing);
            Fields f2{dlg2};
            QSignalSpy finished2{&dlg2, &QDialog::finished};
            std::vector<SeenBox> seen;
            AnswerBoxes({kOk}, seen);
            f2.Type("pw");
            f2.ok->click();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
            EXPECT_EQ(seen[0].title, "Wallet unlock failed");
            EXPECT_EQ(seen[0].text, QString::fromUtf8("Wallet file is gone: wälle\xc3\xa9"));
            EXPECT_EQ(finished2.count(), 0);
            EXPECT_TRUE(f2.Empty());
            // In the second round the real wallet was unlocked before the exception, so Locked
            // here means that the dialog's error path locked it again.
            EXPECT_EQ(throwing->getEncryptionStatus(), WalletModel::Locked) << keys_first;
            dlg2.reject();
        });
        // The user gave up and the wallet is locked, so the context must be invalid. Had the keys
        // stayed in memory, the waiting action would have gone ahead.
        EXPECT_FALSE(throwing->requestUnlock().isValid()) << keys_first;
        EXPECT_EQ(throwing->getEncryptionStatus(), WalletModel::Locked) << keys_first;
    }
}

TEST(AskPassphraseDialogTests, ChangePassphraseTextsAndTheNewPassphraseHolds)
{
    PassRig rig;
    WalletModel* model{rig.Model(rig.MakeWallet("w", "old"))};
    AskPassphraseDialog dlg{AskPassphraseDialog::ChangePassphrase, nullptr};
    dlg.setModel(model);
    Fields f{dlg};
    QSignalSpy finished{&dlg, &QDialog::finished};
    dlg.show();
    struct Case {
        QString old_pass, new_pass, repeat;
        QString title, text;
    };
    // The first case has the right old passphrase and two new ones that differ in the case of one
    // letter, so the mismatch is its sole error. It is reported under the encryption title, while
    // a wrong old passphrase gets a title of its own.
    const Case cases[]{
        {"old", "new", "neW", "Wallet encryption failed", kMismatch},
        {"wrong", "new", "new", "Passphrase change failed", kWrong},
        {QString("old") + QChar(0) + "x", "new", "new", "Passphrase change failed",
         "The old passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with a version of this software prior to 25.0, please try again with only the characters up to — but not including — the first null character."},
    };
    for (const Case& c : cases) {
        std::vector<SeenBox> seen;
        AnswerBoxes({kOk}, seen);
        // Each failure empties all three fields, so every case fills them all again.
        f.edit[0]->setText(c.old_pass);
        f.edit[1]->setText(c.new_pass);
        f.edit[2]->setText(c.repeat);
        f.ok->click();
        ASSERT_EQ(seen.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(seen[0].title, c.title);
        EXPECT_EQ(seen[0].text, c.text);
        EXPECT_TRUE(f.Empty());
        EXPECT_EQ(finished.count(), 0);
    }
    std::vector<SeenBox> seen;
    AnswerBoxes({kOk}, seen);
    f.Type("old", "new", "new");
    f.ok->click();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].icon, QMessageBox::Information);
    EXPECT_EQ(seen[0].title, "Wallet encrypted");
    EXPECT_EQ(seen[0].text, "Wallet passphrase was successfully changed.");
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    // Changing the passphrase must not leave the wallet unlocked.
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    // The old passphrase is tried first, while the wallet is still locked. After a successful
    // unlock the refusal would say less.
    EXPECT_FALSE(model->wallet().unlock(S("old")));
    EXPECT_TRUE(model->wallet().unlock(S("new")));
}

TEST(AskPassphraseDialogTests, PasteIsCutTo1024AndA1024CharPassphraseUnlocks)
{
    PassRig rig;
    std::string full;
    // The letters repeat from a to z, so neighbours differ: character 1023 is j and 1024 is k. A
    // cut one place too early or too late gives another passphrase, and the unlock below would
    // fail.
    for (int i{0}; i < 1500; ++i) full += static_cast<char>('a' + i % 26);
    WalletModel* model{rig.Model(rig.MakeWallet("w", full.substr(0, 1024)))};
    AskPassphraseDialog dlg{AskPassphraseDialog::Unlock, nullptr};
    dlg.setModel(model);
    Fields f{dlg};
    QSignalSpy finished{&dlg, &QDialog::finished};
    QApplication::clipboard()->setText(QString::fromStdString(full));
    // A real paste, so the field's own length limit does the cutting from 1500 to 1024 characters.
    f.edit[0]->paste();
    ASSERT_EQ(f.edit[0]->text().size(), 1024);
    f.ok->click();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Unlocked);
    // The clipboard is shared beyond this dialog, so the passphrase is taken out again.
    QApplication::clipboard()->clear();
}

// Covers outcomes that keep the dialog open. The fields must be empty then, and their undo history
// must be gone too, or the typed passphrase could be brought back.
TEST(AskPassphraseDialogTests, AfterEveryOkTheFieldsAreEmptyAndUndoBringsNothingBack)
{
    PassRig rig;
    WalletModel* plain{rig.Model(rig.MakeWallet("plain"))};
    WalletModel* crypted{rig.Model(rig.MakeWallet("crypted", "pw"))};
    using M = AskPassphraseDialog;
    struct Case {
        M::Mode mode;
        WalletModel* model;
        std::vector<Answer> answers;
    };
    // The number of answers is also the number of boxes each case must show. The three texts typed
    // below differ from each other, so the change case ends in a mismatch.
    const Case cases[]{
        {M::Encrypt, plain, {kCancel}},   // Back
        {M::Encrypt, plain, {kYes, kOk}}, // mismatch
        {M::Unlock, crypted, {kOk}},      // wrong passphrase
        {M::ChangePassphrase, crypted, {kOk}},
    };
    for (const Case& c : cases) {
        AskPassphraseDialog dlg{c.mode, nullptr};
        dlg.setModel(c.model);
        Fields f{dlg};
        dlg.show();
        std::vector<SeenBox> seen;
        AnswerBoxes(c.answers, seen);
        // Fills all three fields in every mode, so the hidden ones are checked for leftovers as
        // well.
        f.Type("typed-old", "typed-new", "typed-other");
        // Makes sure there is something to undo. Without it the checks after the click would pass
        // on a field that had no history.
        for (QLineEdit* e : f.edit) ASSERT_TRUE(e->isUndoAvailable()) << e->objectName().toStdString();
        f.ok->click();
        ASSERT_EQ(seen.size(), c.answers.size()) << c.mode;
        EXPECT_TRUE(f.Empty()) << c.mode;
        EXPECT_FALSE(f.ok->isEnabled());
        // Shown passphrases take Ctrl+Z (hidden ones ignore it), so ask both ways.
        for (const bool show : {false, true}) {
            // The first pass keeps the passphrases hidden, and the second one shows them before
            // trying again.
            if (show) dlg.findChild<QCheckBox*>("toggleShowPasswordButton")->click();
            for (QLineEdit* e : f.edit) {
                QTest::keyClick(e, Qt::Key_Z, Qt::ControlModifier);
                EXPECT_TRUE(e->text().isEmpty()) << c.mode << " " << e->objectName().toStdString() << ": " << e->text().toStdString();
                // Calls undo directly as well, so the result does not hang on how the field treats
                // the shortcut.
                e->undo();
                EXPECT_TRUE(e->text().isEmpty()) << c.mode << " " << e->objectName().toStdString() << ": " << e->text().toStdString();
            }
        }
    }
    // Neither going back nor the mismatch may have encrypted the wallet.
    EXPECT_EQ(plain->getEncryptionStatus(), WalletModel::NotEncrypted);
}

// ---- Data safety ----------------------------------------------------------------

std::string ReadAll(const std::filesystem::path& p)
{
    // Binary mode keeps the bytes as they are on disk, which the search for raw keys needs. A file
    // that cannot be opened reads as empty.
    std::ifstream file{p, std::ios::binary};
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

TEST(AskPassphraseDialogTests, EncryptingLeavesNoKeyNorPassphraseInWalletFilesLogOrSettings)
{
    // Turns on every log category, so the log is searched at its most talkative.
    PassRig rig{{"-debug=all"}};
    WalletModel* model{rig.Model(rig.MakeWallet("w"))};
    // Every private key as the descriptors show it and as its raw 32 bytes.
    const UniValue listed{rig.node().executeRpc("listdescriptors", [] {
        UniValue p{UniValue::VType::Array};
        // The argument asks for the descriptors with their private keys. This has to happen before
        // the encryption, while the wallet can still give them out without a passphrase.
        p.push_back(true);
        return p;
    }(), "/wallet/w")};
    std::vector<std::string> secrets;
    const std::regex xprv{"tprv[1-9A-HJ-NP-Za-km-z]+"};
    for (const UniValue& d : listed["descriptors"].get_values()) {
        const std::string desc{d["desc"].get_str()};
        // Walks through all matches, as one descriptor may contain more than one key.
        for (std::sregex_iterator it{desc.begin(), desc.end(), xprv}, end; it != end; ++it) {
            const CExtKey key{DecodeExtKey(it->str())};
            ASSERT_TRUE(key.key.IsValid());
            // Each key adds two entries, its text and then its raw bytes, so secrets[1] is the raw
            // form of the first key, the one looked for before encrypting. The raw form is given
            // its length because a key may contain zero bytes.
            secrets.push_back(it->str());
            secrets.emplace_back(reinterpret_cast<const char*>(key.key.begin()), 32);
        }
    }
    // At least one key must have been found, otherwise the search would have nothing but the
    // passphrase to look for.
    ASSERT_GE(secrets.size(), 2u);
    const std::string passphrase{"Unusual-Passphrase-7731"};
    secrets.push_back(passphrase);

    const std::filesystem::path wallet_dir{std::filesystem::path{rig.datadir} / "regtest" / "wallets" / "w"};
    // Reads the directory anew on each call and joins all its files, so the probe need not know
    // which file holds the key.
    auto wallet_bytes{[&] {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator{wallet_dir}) all += ReadAll(entry.path());
        return all;
    }};
    // The scan sees the keys while they are still plain.
    ASSERT_NE(wallet_bytes().find(secrets[1]), std::string::npos);

    AskPassphraseDialog dlg{AskPassphraseDialog::Encrypt, nullptr};
    dlg.setModel(model);
    Fields f{dlg};
    std::vector<SeenBox> seen;
    AnswerBoxes({kYes, kOk}, seen);
    f.Type("", QString::fromStdString(passphrase), QString::fromStdString(passphrase));
    f.ok->click();
    ASSERT_EQ(seen.size(), 2u);
    // Has to hold before the files are searched, since the scan is about an encrypted wallet.
    ASSERT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    QSettings settings;
    // Writes pending settings out, so that the file on disk is current when it is read.
    settings.sync();

    std::vector<std::filesystem::path> files;
    // Listed again after the encryption, which may have added or replaced files in the wallet's
    // directory.
    for (const auto& entry : std::filesystem::directory_iterator{wallet_dir}) files.push_back(entry.path());
    ASSERT_FALSE(files.empty());
    files.push_back(std::filesystem::path{rig.datadir} / "regtest" / "debug.log");
    files.push_back(settings.fileName().toStdString());
    for (const auto& file : files) {
        const std::string bytes{ReadAll(file)};
        for (size_t i{0}; i < secrets.size(); ++i) {
            // Names the secret by its position in the list, so a failure does not print the key
            // itself.
            EXPECT_EQ(bytes.find(secrets[i]), std::string::npos) << "secret " << i << " in " << file;
        }
    }
}

} // namespace
