// The create-wallet dialog: every state its option rules reach, with and
// without a signer, the Create button's name rule, and the signer's name as
// the node lists it through the stand-in signer program.
#include "apprig.h"

#include <interfaces/node.h>
#include <lib/tempdir.h>
#include <qt/createwalletdialog.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

// This is the command without its mode; SignerRig appends "replay" and the directory of the
// replies, so the string has to end with the script's path.
const std::string SIGNER{std::string("python3 ") + VELTRIX_TEST_DATA_DIR + "/external_signer/signer.py"};

// A signer without a process behind it: it only returns the name it was given, so the option rules
// can be tested without asking a node for devices.
class NamedSigner : public interfaces::ExternalSigner
{
public:
    explicit NamedSigner(std::string name) : m_name{std::move(name)} {}
    std::string getName() override { return m_name; }

private:
    std::string m_name;
};

// Takes the names by value so that each can be moved into its signer. The order is kept, which
// matters because the dialog takes its name from the first one; no names give the list of a
// machine without a signer.
std::vector<std::unique_ptr<interfaces::ExternalSigner>> Signers(std::vector<std::string> names)
{
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> list;
    for (std::string& n : names) list.push_back(std::make_unique<NamedSigner>(std::move(n)));
    return list;
}

// Looks the widgets up by object name. The pointers belong to the dialog, so a Widgets must not be
// used after it, and a missing "buttonBox" would crash here because its result is used at once.
struct Widgets {
    explicit Widgets(CreateWalletDialog& d)
        : name{d.findChild<QLineEdit*>("wallet_name_line_edit")},
          create{d.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)},
          box{{'E', d.findChild<QCheckBox*>("encrypt_wallet_checkbox")},
              {'D', d.findChild<QCheckBox*>("disable_privkeys_checkbox")},
              {'B', d.findChild<QCheckBox*>("blank_wallet_checkbox")},
              {'X', d.findChild<QCheckBox*>("external_signer_checkbox")}}
    {
    }
    // "E0e": Encrypt unchecked and enabled; "D1d": checked and disabled.
    std::string State() const
    {
        std::string s;
        // The fixed order E, D, B, X makes the text comparable with the tables; a dialog just
        // opened with a signer gives "E0d D1d B0d X1e".
        for (char k : std::string{"EDBX"}) {
            if (!s.empty()) s += ' ';
            s += k;
            s += box.at(k)->isChecked() ? '1' : '0';
            s += box.at(k)->isEnabled() ? 'e' : 'd';
        }
        return s;
    }
    QLineEdit* name;
    QPushButton* create;
    // Keyed by the letters of the click scripts; at() throws on an unknown letter instead of
    // adding a null box.
    std::map<char, QCheckBox*> box;
};

TEST(CreateWalletDialogTests, EveryReachableStateOfTheOptionRules)
{
    guitest::App();
    struct Case {
        bool signer;
        const char* clicks; // each letter toggles that box, as a user's click
        const char* state;
    };
    // "EBED" traced: E disables D, B is checked, unchecking E enables D although B stays checked,
    // and checking D then unchecks and disables both E and B. With a signer, "XE" first frees all
    // the boxes, then E disables D and X.
    const Case cases[]{
        {false, "", "E0e D0e B0e X0d"},
        {false, "E", "E1e D0d B0e X0d"},
        {false, "EE", "E0e D0e B0e X0d"},
        {false, "EB", "E1e D0d B1e X0d"},
        {false, "EBE", "E0e D0e B1e X0d"},   // blank stays; unchecking Encrypt frees Disable
        {false, "EBED", "E0d D1e B0d X0d"},
        {false, "D", "E0d D1e B0d X0d"},
        {false, "DD", "E0e D0e B0e X0d"},
        {false, "B", "E0e D0d B1e X0d"},     // an encrypted blank wallet stays possible
        {false, "BB", "E0e D0e B0e X0d"},
        {false, "BE", "E1e D0d B1e X0d"},
        {false, "BEB", "E1e D0e B0e X0d"},
        {false, "BEBD", "E0d D1e B0d X0d"},  // Disable unchecks Encrypt and Blank
        {true, "", "E0d D1d B0d X1e"},
        {true, "X", "E0e D0e B0e X0e"},
        {true, "XX", "E0d D1d B0d X1e"},
        {true, "XE", "E1e D0d B0e X0d"},
        {true, "XEE", "E0e D0e B0e X0e"},
        {true, "XD", "E0d D1e B0d X0e"},
        {true, "XDX", "E0d D1d B0d X1e"},
        {true, "XDXX", "E0e D0e B0e X0e"},
        {true, "XB", "E0e D0d B1e X0e"},
        // Checking Disable through the signer unchecks Blank, whose rule then
        // enables Disable again.
        {true, "XBX", "E0d D1e B0d X1e"},
        {true, "XBXX", "E0e D0e B0e X0e"},
    };
    for (const Case& c : cases) {
        // Each script starts from a new dialog, since the result depends on the whole click
        // history: "B" and "EBE" both end with only Blank checked, yet D is disabled in one and
        // enabled in the other.
        CreateWalletDialog dlg{nullptr};
        dlg.setSigners(c.signer ? Signers({"dev"}) : Signers({}));
        Widgets w{dlg};
        for (const char* k{c.clicks}; *k; ++k) {
            // click() does nothing on a disabled box, so without this check a script with a
            // blocked step would be judged by the state of fewer clicks.
            ASSERT_TRUE(w.box.at(*k)->isEnabled()) << c.clicks << " at " << *k;
            w.box.at(*k)->click();
        }
        EXPECT_EQ(w.State(), c.state) << (c.signer ? "signer, " : "no signer, ") << '"' << c.clicks << '"';
        // The getters have to report a box's check mark even while it is disabled: the untouched
        // signer dialog has Disable checked and locked, and must still return true for it.
        EXPECT_EQ(dlg.isEncryptWalletChecked(), w.box.at('E')->isChecked());
        EXPECT_EQ(dlg.isDisablePrivateKeysChecked(), w.box.at('D')->isChecked());
        EXPECT_EQ(dlg.isMakeBlankWalletChecked(), w.box.at('B')->isChecked());
        EXPECT_EQ(dlg.isExternalSignerChecked(), w.box.at('X')->isChecked());
        // The rules never touch the name or the Create button.
        EXPECT_EQ(dlg.walletName(), c.signer ? "dev" : "");
        EXPECT_EQ(w.create->isEnabled(), c.signer);
    }
}

TEST(CreateWalletDialogTests, CreateFollowsTypedNamesOnly)
{
    guitest::App();
    CreateWalletDialog fresh{nullptr};
    fresh.setSigners({});
    Widgets w{fresh};
    EXPECT_EQ(w.create->text(), "Create");
    EXPECT_EQ(fresh.windowTitle(), "Create Wallet");
    EXPECT_FALSE(w.create->isEnabled());
    QTest::keyClicks(w.name, "a");
    EXPECT_TRUE(w.create->isEnabled());
    EXPECT_EQ(fresh.walletName(), "a");
    QTest::keyClick(w.name, Qt::Key_Backspace);
    EXPECT_FALSE(w.create->isEnabled());
    // setText emits textChanged but not textEdited, so the button stays as the last keystroke left
    // it: disabled, although the name is no longer empty.
    w.name->setText("set by program");
    EXPECT_FALSE(w.create->isEnabled());

    // A signer's name enables Create; clearing it by hand disables it.
    CreateWalletDialog signed_dlg{nullptr};
    signed_dlg.setSigners(Signers({"trezor", "second"}));
    Widgets s{signed_dlg};
    EXPECT_EQ(signed_dlg.walletName(), "trezor");
    EXPECT_TRUE(s.create->isEnabled());
    // With everything selected, one Delete key empties the field as a user's edit, which the
    // button reacts to.
    s.name->selectAll();
    QTest::keyClick(s.name, Qt::Key_Delete);
    EXPECT_TRUE(signed_dlg.walletName().isEmpty());
    EXPECT_FALSE(s.create->isEnabled());
    // Unchecking the signer keeps the name.
    CreateWalletDialog keep{nullptr};
    keep.setSigners(Signers({"ledger"}));
    Widgets k{keep};
    k.box.at('X')->click();
    EXPECT_EQ(keep.walletName(), "ledger");
    EXPECT_TRUE(k.create->isEnabled());
}

// The node lists the devices through the stand-in signer, which answers
// each listing from the file that Reply writes.
struct RepliesDir {
    testlib::TempDir replies;
};
// RepliesDir is the first base because bases are built in order: the directory must exist when its
// path goes into AppRig's arguments. It is also destroyed last, after the node that reads from it.
// As a member it would be built too late.
class SignerRig : private RepliesDir, public guitest::AppRig
{
public:
    SignerRig() : AppRig({"-signer=" + SIGNER + " replay " + replies.text()}, /*make_window=*/false)
    {
        // These are EXPECTs because a constructor can't use ASSERT, which returns from the
        // function. appInitMain needs the base initialised first.
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
    }
    ~SignerRig()
    {
        // Runs before AppRig's own destructor, so the node is still there to be stopped.
        node().startShutdown();
        node().appShutdown();
    }
    // The temporary stream truncates the old reply and is closed at the end of the statement, so
    // the next listing reads the whole new text.
    void Reply(const std::string& enumerate) { std::ofstream{replies.text() + "/enumerate"} << enumerate; }
    interfaces::BlockAndHeaderTipInfo tip;
};

TEST(CreateWalletDialogTests, SignerNamesFromTheDeviceLoseTheirSeparators)
{
    struct Case {
        std::string model;
        QString name;
        bool create;
    };
    // Only "/" is removed: "../a/b" becomes "..ab", while "///" leaves nothing, which has to keep
    // Create disabled just like a model that was empty from the start.
    const Case cases[]{
        {"trezor_t", "trezor_t", true},
        {"../a/b", "..ab", true},
        {"///", "", false},
        {"", "", false},
    };
    QDir{VELTRIX_QT_SCREENSHOT_DIR}.mkpath("wallet-activities");
    SignerRig rig;
    for (const Case& c : cases) {
        // The model goes into the JSON text unescaped, so a new case must not contain a quote or a
        // backslash.
        rig.Reply("[{\"fingerprint\": \"00000001\", \"model\": \"" + c.model + "\"}]");
        auto signers{rig.node().listExternalSigners()};
        ASSERT_EQ(signers.size(), 1u);
        CreateWalletDialog dlg{nullptr};
        dlg.setSigners(signers);
        Widgets w{dlg};
        EXPECT_EQ(dlg.walletName(), c.name) << c.model;
        EXPECT_EQ(w.create->isEnabled(), c.create) << c.model;
        // The signer box stays checked even when the name came out empty; only Create depends on
        // the name.
        EXPECT_EQ(w.State(), "E0d D1d B0d X1e");
        if (c.model == "trezor_t") {
            dlg.show();
            guitest::SaveScreenshot(dlg, "wallet-activities/create-with-signer");
        }
    }
}

TEST(CreateWalletDialogTests, ScreenshotsFreshAndWithEncryption)
{
    guitest::App();
    QDir{VELTRIX_QT_SCREENSHOT_DIR}.mkpath("wallet-activities");
    CreateWalletDialog dlg{nullptr};
    dlg.setSigners({});
    dlg.show();
    guitest::SaveScreenshot(dlg, "wallet-activities/create-fresh");
    Widgets w{dlg};
    // Typed with key events so that the second picture shows Create enabled, which setText would
    // not do.
    QTest::keyClicks(w.name, "savings");
    w.box.at('E')->click();
    guitest::SaveScreenshot(dlg, "wallet-activities/create-encrypted");
}

} // namespace
