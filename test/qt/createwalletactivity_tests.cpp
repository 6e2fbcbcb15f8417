// The create-wallet activity against a real regtest node: the creation flags
// as the created wallet reports them, encryption through the passphrase
// dialog, the busy dialog's lifetime, a refused creation, and creation when
// no memory can be locked.
#include "activityrig.h"

#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>
#include <lib/tempdir.h>
#include <support/lockedpool.h>
#include <wallet/walletutil.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using guitest::ActivityRig;
using guitest::SeenBox;

// AddressSanitizer makes mlock a no-op that reports success.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MLOCK_IS_REAL{false};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Reached by compilers that report the sanitizer through __has_feature instead of the macro above.
// The two conditions are nested because a compiler without __has_feature can't parse the call,
// even behind a false "defined" in the same condition.
constexpr bool MLOCK_IS_REAL{false};
#else
constexpr bool MLOCK_IS_REAL{true};
#endif
#else
constexpr bool MLOCK_IS_REAL{true};
#endif

// A complete node argument, with option name and mode. The test of the signer boxes builds its own
// in replay mode, because it changes the reply between cases.
const std::string SIGNER{std::string("-signer=python3 ") + VELTRIX_TEST_DATA_DIR +
                         "/external_signer/signer.py descriptors"};

// Works for both the create and the passphrase dialog, as each names its button row "buttonBox"; a
// dialog without one would crash here.
QPushButton* Ok(QDialog& dlg) { return dlg.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok); }
QCheckBox* Box(QDialog& dlg, const char* name) { return dlg.findChild<QCheckBox*>(name); }

// One activity from create() to finished, on the rig's window.
struct CreateRun {
    // The spies are connected before create() is called, so a signal sent during that call is
    // counted too. They are initialised from activity, which therefore has to stay declared before
    // them.
    explicit CreateRun(ActivityRig& rig)
        : activity{new CreateWalletActivity(rig.controller, &rig.parent)}, created{activity, &CreateWalletActivity::created},
          finished{activity, &WalletControllerActivity::finished}
    {
        activity->create();
        // create() returns with the dialog open. Only a visible one is taken, so that a closed
        // dialog of an earlier run that still waits for its deletion isn't mistaken for this one;
        // with none visible, dialog stays null.
        for (auto* d : rig.parent.findChildren<CreateWalletDialog*>()) {
            if (d->isVisible()) dialog = d;
        }
    }
    // Replaces the name as a user types it.
    void Name(const QString& name)
    {
        auto* edit{dialog->findChild<QLineEdit*>("wallet_name_line_edit")};
        // The signer may have filled in a name, and typing alone would add to it. Key events are
        // used because Create is enabled by typed text, not by setText.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, name);
    }
    // Returns at once when the signal has already come. The count must be exactly one, so an
    // activity that finished twice before the check fails here after the timeout.
    bool WaitFinished() { return QTest::qWaitFor([&] { return finished.count() == 1; }, 30000); }
    // Null unless exactly one model was announced, so a refused or cancelled creation gives null.
    WalletModel* Model() const { return created.count() == 1 ? created.at(0).at(0).value<WalletModel*>() : nullptr; }

    // The activity deletes itself after it has finished; QPointer turns null then, and the tests
    // wait for that.
    QPointer<CreateWalletActivity> activity;
    QSignalSpy created;
    QSignalSpy finished;
    CreateWalletDialog* dialog{nullptr};
};

// Types the passphrase twice into the open passphrase dialog and answers
// both confirmations, or cancels the dialog.
void AnswerPassphrase(ActivityRig& rig, const QString& passphrase, bool cancel = false)
{
    auto* dlg{rig.WaitModal<AskPassphraseDialog>()};
    // A failed ASSERT leaves only this helper, not the test that called it; the caller then fails
    // on its own waits.
    ASSERT_NE(dlg, nullptr);
    if (cancel) {
        dlg->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
        return;
    }
    guitest::Type(*dlg, "passEdit2", passphrase);
    guitest::Type(*dlg, "passEdit3", passphrase);
    // Set up before OK is clicked, so the confirmations find an answer waiting. The second answer
    // is armed only inside the first, so both can't go for the same box.
    guitest::AnswerNextBox([](QMessageBox& first) -> QAbstractButton* {
        guitest::AnswerNextBox([](QMessageBox& last) { return last.button(QMessageBox::Yes); });
        return first.button(QMessageBox::Yes);
    });
    Ok(*dlg)->click();
}

TEST(CreateWalletActivityTests, FlagsBusyDialogAndRefusedName)
{
    // One node serves all the runs below, and their order matters: the refused creation at the end
    // relies on the "watch" wallet made by the third case.
    ActivityRig rig{{SIGNER}};
    QSignalSpy added{rig.controller, &WalletController::walletAdded};

    struct Case {
        const char* name; // empty: the signer's name as filled in
        const char* clicks;
        // Tests the flags beyond what the dialog allows: the option rules never leave Disable and
        // Blank checked together, yet the activity must pass both on.
        bool force_blank_no_keys; // a pair the dialog's rules never leave checked
        bool keys, blank, signer;
    };
    // The signer is offered checked, so one click on its box turns it off. The first case leaves
    // it on, and with it Disable, which is why that wallet has an external signer and no private
    // keys.
    const Case cases[]{
        {"", "", false, false, false, true},
        {"<b>x</b>&y", "external_signer_checkbox", false, true, false, false},
        {"watch", "external_signer_checkbox", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateRun run{rig};
        ASSERT_NE(run.dialog, nullptr);
        if (*c.clicks) Box(*run.dialog, c.clicks)->click();
        if (c.force_blank_no_keys) {
            for (const char* b : {"disable_privkeys_checkbox", "blank_wallet_checkbox"}) {
                // Without the blocker, checking the second box would run the dialog's rules and
                // undo the pair. It ends with each pass of the loop, so later clicks send signals
                // again.
                QSignalBlocker block{Box(*run.dialog, b)};
                Box(*run.dialog, b)->setChecked(true);
            }
        }
        if (*c.name) run.Name(QString::fromUtf8(c.name));
        // Read before OK, while the dialog surely exists; in the first case this is the only place
        // where the signer's name becomes known.
        const std::string name{run.dialog->walletName().toStdString()};
        // The spy counts over all the cases, so each one waits for growth and not for a fixed
        // number.
        const int added_before{static_cast<int>(added.count())};
        Ok(*run.dialog)->click();

        // The busy dialog outlives the node call: once the worker is done
        // with the creation (a task queued behind it has run) the dialog is
        // still up with no result yet, and it is gone after the end.
        ASSERT_TRUE(QTest::qWaitFor([&] { return added.count() > added_before; }, 30000));
        bool worker_done{false};
        // The zero timer runs in the worker's thread, behind the creation already queued there. It
        // only posts back to the window's thread, so worker_done is written and read on one
        // thread; the wait below keeps the captured variable alive until then.
        QTimer::singleShot(0, rig.controller->activityWorker(), [&] {
            QMetaObject::invokeMethod(&rig.parent, [&] { worker_done = true; }, Qt::QueuedConnection);
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return worker_done; }, 30000));
        // Held by QPointer so that the dialog's deletion can be seen further down without touching
        // a dead object.
        QPointer<QProgressDialog> busy{rig.Busy("Create Wallet")};
        ASSERT_FALSE(busy.isNull());
        EXPECT_EQ(busy->labelText(), "Creating Wallet <b>" + GUIUtil::HtmlEscape(name) + "</b>…");
        EXPECT_EQ(run.created.count(), 0);
        EXPECT_EQ(run.finished.count(), 0);
        if (c.name == std::string{"<b>x</b>&y"}) {
            // The same label written out by hand: the check above uses HtmlEscape itself and would
            // not notice if that function left the tags alone.
            EXPECT_EQ(busy->labelText(), "Creating Wallet <b>&lt;b&gt;x&lt;/b&gt;&amp;y</b>…");
            guitest::SaveScreenshot(*busy, "wallet-activities/create-busy");
        }
        ASSERT_TRUE(run.WaitFinished());
        ASSERT_NE(run.Model(), nullptr);
        EXPECT_EQ(run.Model()->wallet().getWalletName(), name);
        // Both objects are deleted later through the event loop, so they may still exist when
        // finished arrives.
        EXPECT_TRUE(QTest::qWaitFor([&] { return busy.isNull() && run.activity.isNull(); }, 5000));

        const UniValue info{rig.Rpc("getwalletinfo", {}, name)};
        EXPECT_TRUE(info["descriptors"].get_bool());
        EXPECT_EQ(info["private_keys_enabled"].get_bool(), c.keys);
        EXPECT_EQ(info["blank"].get_bool(), c.blank);
        EXPECT_EQ(info["external_signer"].get_bool(), c.signer);
        // Null means the wallet isn't encrypted at all; an encrypted but locked one reports 0, as
        // the encryption test checks.
        EXPECT_TRUE(info["unlocked_until"].is_null());
    }

    // A name that exists: the loader's own text, no model.
    std::vector<bilingual_str> warnings;
    // Asking the loader directly gives the expected text, so the box can be compared word for word
    // without a copy of the message here. It fails because "watch" was made above, and it does so
    // before the activity tries the same name.
    const auto direct{rig.node().walletLoader().createWallet("watch", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_FALSE(direct);
    const QString loader_text{QString::fromStdString(util::ErrorString(direct).translated)};
    EXPECT_TRUE(loader_text.contains("already exists")) << loader_text.toStdString();
    const int added_before{static_cast<int>(added.count())};
    CreateRun run{rig};
    Box(*run.dialog, "external_signer_checkbox")->click();
    run.Name("watch");
    SeenBox seen;
    // Armed before OK, because the failure box comes up while the test is waiting for the end.
    guitest::AnswerBox(seen, QMessageBox::Ok, "wallet-activities/create-failed");
    Ok(*run.dialog)->click();
    ASSERT_TRUE(run.WaitFinished());
    EXPECT_EQ(seen.title, "Create wallet failed");
    EXPECT_EQ(seen.text, loader_text);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(run.created.count(), 0);
    // The controller must not announce a wallet either, not just the activity.
    EXPECT_EQ(added.count(), added_before);
}

TEST(CreateWalletActivityTests, EncryptedWalletAndCancelledPassphrase)
{
    ActivityRig rig;
    QSignalSpy added{rig.controller, &WalletController::walletAdded};
    // The listing before either run; the cancelled one must leave it unchanged and the successful
    // one may add only "enc".
    const std::vector<std::string> before{rig.WalletDirNames()};

    {
        CreateRun cancelled{rig};
        cancelled.Name("enc");
        Box(*cancelled.dialog, "encrypt_wallet_checkbox")->click();
        Ok(*cancelled.dialog)->click();
        AnswerPassphrase(rig, {}, /*cancel=*/true);
        ASSERT_TRUE(cancelled.WaitFinished());
        // No busy dialog may appear when the passphrase is refused, since there is no work to wait
        // for.
        EXPECT_EQ(rig.Busy("Create Wallet"), nullptr);
        // The activity goes, and its dialogs with it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return cancelled.activity.isNull(); }, 5000));
        EXPECT_TRUE(rig.parent.findChildren<CreateWalletDialog*>().isEmpty());
        EXPECT_TRUE(rig.parent.findChildren<AskPassphraseDialog*>().isEmpty());
        EXPECT_EQ(rig.WalletDirNames(), before);
        EXPECT_EQ(added.count(), 0);
    }

    // Worker tasks run in order: had the cancelled activity posted a
    // creation of "enc", this one would find the name taken.
    CreateRun run{rig};
    run.Name("enc");
    Box(*run.dialog, "encrypt_wallet_checkbox")->click();
    Ok(*run.dialog)->click();
    AnswerPassphrase(rig, "correct horse");
    ASSERT_TRUE(run.WaitFinished());
    ASSERT_NE(run.Model(), nullptr);
    EXPECT_EQ(run.Model()->getEncryptionStatus(), WalletModel::Locked);
    // The vectors are compared in order, so "enc" has to be listed after the names that were there
    // before.
    std::vector<std::string> after{before};
    after.push_back("enc");
    EXPECT_EQ(rig.WalletDirNames(), after);

    // Zero, and not null, shows that the wallet is encrypted and locked.
    EXPECT_EQ(rig.Rpc("getwalletinfo", {}, "enc")["unlocked_until"].get_int<int64_t>(), 0);
    // Only the case of the last letter differs, so this fails unless the passphrase was stored
    // exactly as typed. The RPC error arrives as a thrown UniValue.
    EXPECT_THROW(rig.Rpc("walletpassphrase", {UniValue{"correct horsE"}, UniValue{60}}, "enc"), UniValue);
    // Unlocks for 60 seconds, after which unlocked_until holds a time and is above 0.
    rig.Rpc("walletpassphrase", {UniValue{"correct horse"}, UniValue{60}}, "enc");
    EXPECT_GT(rig.Rpc("getwalletinfo", {}, "enc")["unlocked_until"].get_int<int64_t>(), 0);
}

// The signer boxes come before the dialog, which then offers no signer; one
// device is offered with its name.
TEST(CreateWalletActivityTests, SignerBoxesComeBeforeTheDialog)
{
    // Declared before the rig, so the directory outlives the node whose signer reads from it.
    testlib::TempDir replies;
    ActivityRig rig{{"-signer=python3 " + std::string{VELTRIX_TEST_DATA_DIR} + "/external_signer/signer.py replay " +
                     replies.text()}};
    const auto reply{[&](const std::string& enumerate) { std::ofstream{replies.text() + "/enumerate"} << enumerate; }};

    // The error reply has to be on disk before the first listing. The text the node throws for it
    // is kept as the expected box text, so nothing here depends on its wording.
    reply(R"([{"error": "no device"}])");
    std::string thrown;
    try {
        rig.node().listExternalSigners();
    } catch (const std::runtime_error& e) {
        thrown = e.what();
    }
    // An empty text would let the first case pass with a box that says nothing.
    ASSERT_FALSE(thrown.empty());

    struct Case {
        std::string enumerate;
        QString title, text;
        bool signer;
    };
    // The last case expects no box at all: its empty title and text match a SeenBox that was never
    // filled.
    const Case cases[]{
        {R"([{"error": "no device"}])", "Can't list signers", QString::fromStdString(thrown), false},
        {R"([{"fingerprint": "00000001", "model": "one"}, {"fingerprint": "00000002", "model": "two"}])",
         "Too many external signers found", "More than one external signer found. Please connect only one at a time.", false},
        {R"([{"fingerprint": "00000001", "model": "one"}])", {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enumerate);
        reply(c.enumerate);
        SeenBox seen;
        bool dialog_before_box{false};
        // Armed before CreateRun, whose constructor calls create() and so opens the box. QPointer
        // allows for the timer being gone once it has answered.
        QPointer<QTimer> poller{guitest::AnswerNextModal<QMessageBox>([&](QMessageBox& box) {
            seen = {box.windowTitle(), box.text(), box.informativeText(), box.icon()};
            // Looks at visibility while the box is up, because the dialog may already exist
            // hidden; one visible dialog is enough to set the flag.
            for (auto* d : rig.parent.findChildren<CreateWalletDialog*>()) dialog_before_box |= d->isVisible();
            box.button(QMessageBox::Ok)->click();
        })};
        CreateRun run{rig};
        ASSERT_NE(run.dialog, nullptr);
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.text, c.text);
        EXPECT_FALSE(dialog_before_box);
        EXPECT_EQ(seen.icon, c.title.isEmpty() ? QMessageBox::NoIcon : QMessageBox::Critical);
        EXPECT_EQ(Box(*run.dialog, "external_signer_checkbox")->isEnabled(), c.signer);
        EXPECT_EQ(run.dialog->isExternalSignerChecked(), c.signer);
        EXPECT_EQ(run.dialog->walletName(), c.signer ? "one" : "");
        // In the case without a box the timer is still waiting and would answer some later one. If
        // it is already gone the pointer is null, and deleting null does nothing.
        delete poller;
        // Closing the dialog has to end the activity as well: finished comes, created doesn't.
        run.dialog->reject();
        ASSERT_TRUE(run.WaitFinished());
        EXPECT_EQ(run.created.count(), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return run.activity.isNull(); }, 5000));
    }
}

// No page can be locked (no CAP_IPC_LOCK, a lock limit of 0): the passphrase's
// room comes from unlocked pages and the encrypted wallet is still made. Set
// before the node starts, as this process's first use of the locked pool.
TEST(CreateWalletActivityTests, CreatesWithoutLockableMemory)
{
    // Pid 0 means the calling thread, and threads started later inherit its capabilities, so this
    // has to come before the rig. Version 3 splits the set over two 32-bit words, hence the array;
    // CAP_IPC_LOCK, bit 14, is in the first.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &hdr, caps) == 0) {
        caps[0].effective &= ~(1u << CAP_IPC_LOCK);
        // Cleared from the permitted set too, as a thread could otherwise put it back into the
        // effective one.
        caps[0].permitted &= ~(1u << CAP_IPC_LOCK);
        syscall(SYS_capset, &hdr, caps);
    }
    // Sets both the soft and the hard limit to 0. Neither the limit nor the capability is
    // restored, so whatever runs later in this process has no lockable memory either.
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &none), 0);
    LockedPoolManager& pool{LockedPoolManager::Instance()};
    // Compared with the count at the end, so the check is about pages locked by this creation and
    // doesn't assume that the pool starts at zero.
    const size_t locked_before{pool.stats().locked};

    ActivityRig rig;
    CreateRun run{rig};
    run.Name("nolock");
    Box(*run.dialog, "encrypt_wallet_checkbox")->click();
    Ok(*run.dialog)->click();
    AnswerPassphrase(rig, "pass");
    ASSERT_TRUE(run.WaitFinished());
    ASSERT_NE(run.Model(), nullptr);
    EXPECT_EQ(run.Model()->getEncryptionStatus(), WalletModel::Locked);
    // Unlocking with the typed passphrase shows that it came through the unlocked pages intact; a
    // failed call would throw and end the test.
    rig.Rpc("walletpassphrase", {UniValue{"pass"}, UniValue{60}}, "nolock");
    // Shows that the pool really holds memory; otherwise an unchanged locked count would also fit
    // a pool that was never used.
    EXPECT_GT(pool.stats().total, 0u);
    // Where mlock only pretends to succeed, the pool counts its pages as locked despite the limit,
    // so the comparison would say nothing.
    if (MLOCK_IS_REAL) {
        EXPECT_EQ(pool.stats().locked, locked_before);
    }
}

} // namespace
