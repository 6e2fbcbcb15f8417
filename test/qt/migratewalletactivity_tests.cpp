// The migrate-wallet activity against a real regtest node, on legacy wallet
// files packed with db_load from records written here: the confirmation,
// the passphrase for encrypted wallets, the busy dialogs, the success text
// and the failure box, and restore-and-migrate of an encrypted backup.
#include "activityrig.h"

#include <chainparams.h>
#include <key.h>
#include <lib/tempdir.h>
#include <qt/askpassphrasedialog.h>
#include <script/script.h>
#include <script/solver.h>
#include <wallet/crypter.h>
#include <wallet/wallet.h>

#include "wallet/bdb_fixture.h"
#include "wallet/legacy_wallet_fixture.h"

#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using guitest::ActivityRig;
using guitest::SeenBox;
using wallettest::LegacyRecords;

// The fill byte alone decides the key, so equal fills give the same key: Place() relies on this to
// have fill 1 both as the wallet's own key and inside the multisig, with 4 and 5 as keys the
// wallet has no secret for. A fill must form a valid secp256k1 secret; 0x00 or 0xff repeated 32
// times would leave the CKey invalid. The last argument of Set asks for a compressed public key.
CKey MakeKey(unsigned char fill)
{
    std::vector<unsigned char> secret(32, fill);
    CKey key;
    key.Set(std::span{secret}, true);
    return key;
}

// Params() has to be set up before this is called, so it is used from Place(), once a rig exists.
// The locator holds the genesis hash alone, a block that any node of that chain has.
CBlockLocator Genesis()
{
    CBlockLocator genesis;
    genesis.vHave = {Params().GetGenesisBlock().GetHash()};
    return genesis;
}

class MigrateRig : public ActivityRig
{
public:
    fs::path WalletDir() { return fs::PathFromUtf8(node().walletLoader().getWalletDir()); }

    // A legacy wallet of a spendable key and, when asked, a watched script
    // and a multisig it only knows the script of; encrypted when a
    // passphrase is given. Placed at <wallet dir>/<name>/wallet.dat, or at
    // file when given.
    fs::path Place(const std::string& name, bool companions, const std::string& passphrase = "", fs::path file = {})
    {
        LegacyRecords r;
        const CKey plain{MakeKey(1)};
        if (passphrase.empty()) {
            r.Key(plain);
        } else {
            // Two layers: the passphrase encrypts this 32-byte material into mkey, and the
            // material encrypts the private key. Both records must come from the same material, or
            // the right passphrase would unlock a key that cannot decrypt the wallet's.
            wallet::CKeyingMaterial material(32, 0x5a);
            wallet::CMasterKey mkey;
            // The salt goes in before EncryptMasterKey, since the key derived from the passphrase
            // depends on it.
            mkey.vchKeySalt.assign(8, 0x11);
            EXPECT_TRUE(wallet::EncryptMasterKey(SecureString{passphrase.begin(), passphrase.end()}, material, mkey));
            r.MasterKey(mkey);
            r.CryptedKey(material, plain);
        }
        if (companions) {
            // The hash is that of key 4, which never enters the wallet as a private key, so the
            // script can be watched but not spent. Migration moves it to the "_watchonly" wallet.
            r.Watch(GetScriptForDestination(PKHash{MakeKey(4).GetPubKey()}));
            // A 1-of-2 multisig of the wallet's own key and the foreign key 5. It is stored as a
            // redeem script without a watch record, which makes it solvable but not watched: the
            // case that ends up in the "_solvables" wallet.
            r.RedeemScript(GetScriptForMultisig(1, {plain.GetPubKey(), MakeKey(5).GetPubKey()}));
        }
        r.BestBlock(Genesis());
        if (file.empty()) file = WalletDir() / fs::PathFromUtf8(name) / "wallet.dat";
        // rename does not create directories, so the wallet's own one must exist first. Moving the
        // packed file also frees the name packed.dat in scratch for the next Place().
        fs::create_directories(file.parent_path());
        fs::rename(wallettest::DbLoad(scratch.path(), "packed.dat", r.Take(), 4096, false), file);
        return file;
    }

    // Wallet name → format, as listwalletdir gives them.
    std::map<std::string, std::string> Formats()
    {
        // A fresh listing on each call, so a test sees the format as it is on disk at that moment.
        // Callers use at(), which throws for a wallet that is not listed and so fails the test.
        std::map<std::string, std::string> formats;
        for (auto& [name, format] : node().walletLoader().listWalletDir()) formats[name] = format;
        return formats;
    }

    size_t Backups()
    {
        // Counts over the whole wallet directory, not one wallet: each file name adds 0 or 1. Zero
        // therefore means that no migration in this rig has left a backup.
        size_t n{0};
        for (const auto& entry : fs::recursive_directory_iterator(WalletDir())) {
            n += fs::PathToUtf8(entry.path().filename()).ends_with(".legacy.bak");
        }
        return n;
    }

    testlib::TempDir scratch;
};

// One activity, to its end.
struct MigrateRun {
    // The spies are attached before migrate() can be called, so no signal is missed. They take the
    // activity as their sender, so it must stay declared ahead of them: members are initialised in
    // order of declaration.
    explicit MigrateRun(ActivityRig& rig)
        : activity{new MigrateWalletActivity(rig.controller, &rig.parent)},
          migrated{activity, &MigrateWalletActivity::migrated}, finished{activity, &WalletControllerActivity::finished}
    {
    }
    // Runs the event loop while waiting, which is also what lets the armed answers reach their
    // dialogs. It gives up after 30 seconds.
    bool WaitFinished() { return QTest::qWaitFor([&] { return finished.count() == 1; }, 30000); }
    // Null unless migrated was emitted exactly once, so a repeated signal fails the callers'
    // checks as well as a missing one.
    WalletModel* Model() const { return migrated.count() == 1 ? migrated.at(0).at(0).value<WalletModel*>() : nullptr; }

    // Becomes null when the activity is deleted, which the tests wait for as the sign that it
    // cleaned up after itself. The counts in the spies stay readable after that.
    QPointer<MigrateWalletActivity> activity;
    QSignalSpy migrated;
    QSignalSpy finished;
};

// What the passphrase dialog looked like when it was answered.
struct SeenPassphrase {
    bool asked{false};
    QString title;
    bool one_field{false};
};

// Answers the next passphrase dialog: types passphrase and presses OK, or
// cancels it when passphrase is empty.
QPointer<QTimer> AnswerPassphrase(SeenPassphrase& seen, const QString& passphrase)
{
    // The callback keeps a reference to seen, so seen must live until the dialog is answered or
    // the returned timer is deleted. A caller whose dialog never comes has to delete the timer, or
    // it would answer a later test step's dialog.
    return guitest::AnswerNextModal<AskPassphraseDialog>([&seen, passphrase](AskPassphraseDialog& dlg) {
        seen.asked = true;
        seen.title = dlg.windowTitle();
        // isHidden() tells whether a field itself was hidden, whatever the state of its parents.
        // One visible field means that an existing passphrase is asked for, not a new one with its
        // repetition.
        seen.one_field = !dlg.findChild<QLineEdit*>("passEdit1")->isHidden() &&
                         dlg.findChild<QLineEdit*>("passEdit2")->isHidden() &&
                         dlg.findChild<QLineEdit*>("passEdit3")->isHidden();
        auto* buttons{dlg.findChild<QDialogButtonBox*>("buttonBox")};
        if (passphrase.isEmpty()) {
            buttons->button(QDialogButtonBox::Cancel)->click();
            return;
        }
        QTest::keyClicks(dlg.findChild<QLineEdit*>("passEdit1"), passphrase);
        buttons->button(QDialogButtonBox::Ok)->click();
    });
}

// The confirmation, answered Yes; then, from inside it, the passphrase. The
// passphrase's poller lands in poller.
void ConfirmThenPassphrase(SeenBox& confirm, SeenPassphrase& seen, const QString& passphrase,
                           QPointer<QTimer>& poller, const QString& shot = {})
{
    // Both dialogs run inside the one call to migrate(), so the caller gets no chance to act
    // between them. The passphrase answer is therefore armed here, before Yes is returned; armed
    // after migrate(), it would come too late and the call would hang in the dialog.
    guitest::AnswerNextBox([&confirm, &seen, &poller, passphrase, shot](QMessageBox& box) -> QAbstractButton* {
        confirm = {box.windowTitle(), box.text(), box.informativeText(), box.icon()};
        if (!shot.isEmpty()) guitest::SaveScreenshot(box, shot);
        poller = AnswerPassphrase(seen, passphrase);
        return box.button(QMessageBox::Yes);
    });
}

// Compared as a whole with the box's informative text, so any change of wording in the dialog has
// to be made here too.
const QString EXPLANATION{
    "Migrating the wallet will convert this wallet to one or more descriptor wallets. A new wallet backup will need to be made.\n"
    "If this wallet contains any watchonly scripts, a new wallet will be created which contains those watchonly scripts.\n"
    "If this wallet contains any solvable but not watched scripts, a different and new wallet will be created which contains those scripts.\n\n"
    "The migration process will create a backup of the wallet before migrating. This backup file will be named "
    "<wallet name>-<timestamp>.legacy.bak and can be found in the directory for this wallet. In the event of an "
    "incorrect migration, the backup can be restored with the \"Restore Wallet\" functionality."};

TEST(MigrateWalletActivityTests, UnencryptedWalletsAndTheSuccessText)
{
    MigrateRig rig;
    rig.Place("plain", false);
    // Characters that mean something in rich text but are legal in a directory name. The texts
    // shown must hold them escaped, while the wallet's name and directory keep them raw.
    const std::string html{"x<i>&y"};
    rig.Place(html, true);
    ASSERT_EQ(rig.Formats().at("plain"), "bdb");

    struct Case {
        std::string name;
        QString confirm_text;
        QString busy_label;
        QString success;
    };
    const Case cases[]{
        {"plain", "Are you sure you wish to migrate the wallet <i>plain</i>?", "Migrating Wallet <b>plain</b>…",
         "The wallet 'plain' was migrated successfully."},
        {html, "Are you sure you wish to migrate the wallet <i>x&lt;i&gt;&amp;y</i>?",
         "Migrating Wallet <b>x&lt;i&gt;&amp;y</b>…",
         "The wallet 'x&lt;i&gt;&amp;y' was migrated successfully. "
         "Watchonly scripts have been migrated to a new wallet named 'x&lt;i&gt;&amp;y_watchonly'. "
         "Solvable but not watched scripts have been migrated to a new wallet named 'x&lt;i&gt;&amp;y_solvables'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool shots{c.name == html};
        MigrateRun run{rig};
        // The context of the connection below: when it is destroyed at the end of the round, the
        // lambda is disconnected and cannot write to a made_current that is gone.
        QObject current;
        WalletModel* made_current{nullptr};
        QObject::connect(run.activity, &MigrateWalletActivity::migrated, &current,
                         [&](WalletModel* model) { made_current = model; });
        SeenBox confirm;
        SeenPassphrase seen;
        QPointer<QTimer> poller;
        ConfirmThenPassphrase(confirm, seen, "unused", poller, shots ? "wallet-activities/migrate-confirm" : "");
        run.activity->migrate(c.name);
        EXPECT_EQ(confirm.title, "Migrate wallet");
        EXPECT_EQ(confirm.text, c.confirm_text);
        EXPECT_EQ(confirm.informative, EXPLANATION);
        // The passphrase poller is still waiting: nothing asked.
        EXPECT_FALSE(seen.asked);

        // Looked up even if not visible, since a QProgressDialog may hold back its appearance for
        // a while after it is created.
        QProgressDialog* busy{rig.Busy("Migrate Wallet", /*visible_only=*/false)};
        ASSERT_NE(busy, nullptr);
        EXPECT_EQ(busy->labelText(), c.busy_label);
        if (shots) guitest::SaveScreenshot(*busy, "wallet-activities/migrate-busy");
        SeenBox done;
        guitest::AnswerBox(done, QMessageBox::Ok, shots ? "wallet-activities/migrate-success" : "");
        ASSERT_TRUE(run.WaitFinished());
        EXPECT_EQ(done.title, "Migration Successful");
        EXPECT_EQ(done.text, c.success);
        EXPECT_EQ(done.icon, QMessageBox::Information);
        ASSERT_NE(run.Model(), nullptr);
        EXPECT_EQ(run.Model()->wallet().getWalletName(), c.name);
        EXPECT_EQ(made_current, run.Model());
        EXPECT_EQ(rig.Formats().at(c.name), "sqlite");
        // Deletion may come after finished, so both the activity and its busy dialog are waited
        // for. Otherwise the next round's Busy() could find this round's dialog.
        EXPECT_TRUE(QTest::qWaitFor([&] { return run.activity.isNull() && !rig.Busy("Migrate Wallet", false); }, 5000));
        EXPECT_FALSE(seen.asked);
        // Still armed, since no passphrase was asked for. It refers to this round's seen and must
        // go before that does.
        delete poller;
    }
    // Only the wallet placed with companions gets these two; their names are built from the raw
    // name, not the escaped one.
    EXPECT_EQ(rig.Formats().at(html + "_watchonly"), "sqlite");
    EXPECT_EQ(rig.Formats().at(html + "_solvables"), "sqlite");
}

TEST(MigrateWalletActivityTests, EncryptedWalletsAskForThePassphrase)
{
    MigrateRig rig;
    const fs::path legacy{rig.Place("enc", false, "correct horse")};
    // The file as it was before any attempt; later comparisons with it show that a cancelled or
    // refused migration left every byte alone.
    const std::string legacy_bytes{testlib::ReadText(legacy)};

    // Declining the confirmation asks nothing more and ends the activity.
    {
        MigrateRun run{rig};
        SeenBox confirm;
        SeenPassphrase seen;
        // Armed up front although no dialog is expected: should one open after all, it is
        // cancelled and recorded in seen instead of blocking the test.
        QPointer<QTimer> poller{AnswerPassphrase(seen, "")};
        guitest::AnswerBox(confirm, QMessageBox::Cancel);
        run.activity->migrate("enc");
        EXPECT_EQ(confirm.title, "Migrate wallet");
        ASSERT_TRUE(run.WaitFinished());
        EXPECT_TRUE(QTest::qWaitFor([&] { return run.activity.isNull(); }, 5000));
        EXPECT_FALSE(seen.asked);
        delete poller;
        EXPECT_EQ(rig.Backups(), 0u);
    }

    // Cancel: nothing migrated, not even a backup.
    {
        MigrateRun run{rig};
        SeenBox confirm;
        SeenPassphrase seen;
        QPointer<QTimer> poller;
        ConfirmThenPassphrase(confirm, seen, "", poller);
        run.activity->migrate("enc");
        ASSERT_TRUE(run.WaitFinished());
        EXPECT_TRUE(seen.asked);
        EXPECT_EQ(seen.title, "Unlock wallet");
        EXPECT_TRUE(seen.one_field);
        EXPECT_EQ(rig.Busy("Migrate Wallet", false), nullptr);
        EXPECT_EQ(run.migrated.count(), 0);
        EXPECT_EQ(testlib::ReadText(legacy), legacy_bytes);
        EXPECT_EQ(rig.Backups(), 0u);
        EXPECT_EQ(rig.Formats().at("enc"), "bdb");
    }

    // A wrong passphrase goes to the node as typed (the dialog only collects
    // it) and the node's refusal is the failure box.
    MigrateRun run{rig};
    SeenBox confirm;
    SeenPassphrase seen;
    QPointer<QTimer> poller;
    ConfirmThenPassphrase(confirm, seen, "wrong", poller);
    run.activity->migrate("enc");
    ASSERT_TRUE(seen.asked);
    // The failure box can be armed this late because the node's answer is handled in the event
    // loop, which WaitFinished() runs next.
    SeenBox failed;
    guitest::AnswerBox(failed, QMessageBox::Ok, "wallet-activities/migrate-failed");
    ASSERT_TRUE(run.WaitFinished());
    EXPECT_EQ(failed.title, "Migration failed");
    EXPECT_EQ(failed.icon, QMessageBox::Critical);
    // The node's text may hold a wallet name or path: never read as markup.
    EXPECT_EQ(failed.format, Qt::PlainText);
    EXPECT_TRUE(failed.text.startsWith("Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect."))
        << failed.text.toStdString();
    EXPECT_EQ(run.migrated.count(), 0);
    EXPECT_EQ(testlib::ReadText(legacy), legacy_bytes);
    EXPECT_EQ(rig.Formats().at("enc"), "bdb");
}

TEST(MigrateWalletActivityTests, RestoreAndMigrateOfAnEncryptedBackupCancelled)
{
    MigrateRig rig;
    // Lies in scratch, outside the wallet directory, so neither Formats() nor Backups() sees it.
    // The name is left empty because the explicit path replaces it.
    const fs::path backup{rig.Place("", false, "pass", rig.scratch.path() / "old.bak")};
    const std::string html{"new<b>&"};
    MigrateRun run{rig};
    SeenBox confirm;
    guitest::AnswerBox(confirm, QMessageBox::Yes);
    run.activity->restoreAndMigrate(backup, html);
    EXPECT_EQ(confirm.title, "Restore and Migrate wallet");
    EXPECT_EQ(confirm.text, "Are you sure you wish to restore the wallet file <i>" +
                                GUIUtil::HtmlEscape(GUIUtil::PathToQString(backup)) +
                                "</i> to <i>new&lt;b&gt;&amp;</i> and migrate it?");
    EXPECT_TRUE(confirm.informative.startsWith(
        "Restoring the wallet will copy the backup file to the wallets directory and place it in the standard wallet "
        "directory layout. The original file will not be modified.\n\nMigrating the wallet will convert the restored wallet"));
    // Held by a guarded pointer because the dialog is deleted once the restore is over; the check
    // further down waits for it to become null.
    QPointer<QProgressDialog> restoring{rig.Busy("Restore Wallet", /*visible_only=*/false)};
    ASSERT_FALSE(restoring.isNull());
    EXPECT_EQ(restoring->labelText(), "Restoring Wallet <b>new&lt;b&gt;&amp;</b>…");

    // Here the passphrase is asked for after the restore, not inside the call, so arming the
    // answer now is early enough. The dialog opens and is cancelled while WaitFinished() runs the
    // event loop.
    SeenPassphrase seen;
    AnswerPassphrase(seen, "");
    ASSERT_TRUE(run.WaitFinished());
    EXPECT_TRUE(seen.asked);
    EXPECT_EQ(run.migrated.count(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return restoring.isNull(); }, 5000));
    EXPECT_EQ(rig.Busy("Migrate Wallet", false), nullptr);
    // Restored, not migrated.
    EXPECT_EQ(rig.Formats().at(html), "bdb");
    EXPECT_EQ(rig.Backups(), 0u);
}

} // namespace
