// The main window's wallet menus over a real wallet directory, the restore
// flows with their questions answered by the test, the handlers once the
// wallet controller is gone, and the synchronisation overlay over the window.
#include "apprig.h"

#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/veltrixgui.h>
#include <qt/walletcontroller.h>
#include <support/allocators/secure.h>
#include <util/result.h>
#include <util/translation.h>
#include <validation.h>
#include <wallet/walletutil.h>

#include <QAction>
#include <QActionGroup>
#include <QDateTime>
#include <QApplication>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

class MenuRig : public guitest::AppRig
{
public:
    MenuRig()
    {
        EXPECT_TRUE(app->baseInitialize());
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
        window().setClientModel(client.get(), &tip);
        controller = std::make_unique<WalletController>(*client, app->getPlatformStyle(), nullptr);
        window().setWalletController(controller.get(), false);
    }

    ~MenuRig()
    {
        window().unsubscribeFromCoreSignals();
        node().startShutdown();
        client->stop();
        window().setClientModel(nullptr);
        controller.reset();
        client.reset();
        node().appShutdown();
    }

    void CreateWallet(const std::string& name)
    {
        std::vector<bilingual_str> warnings;
        auto wallet{node().walletLoader().createWallet(name, {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        EXPECT_TRUE(wallet) << util::ErrorString(wallet).original;
    }

    // A file the wallet directory's listing takes for a Berkeley DB wallet:
    // one page with the btree magic at offset 12.
    void PlaceLegacyFile(const std::string& name)
    {
        const std::filesystem::path dir{std::filesystem::path{datadir} / "regtest" / "wallets" / name};
        std::filesystem::create_directories(dir);
        std::array<char, 4096> page{};
        page[12] = 0x62;
        page[13] = 0x31;
        page[14] = 0x05;
        std::ofstream{dir / "wallet.dat", std::ios::binary}.write(page.data(), page.size());
    }

    QMenu* Submenu(const char* action)
    {
        QMenu* menu{window().actionForTest(action)->menu()};
        EXPECT_NE(menu, nullptr) << action;
        if (menu) Q_EMIT menu->aboutToShow();
        return menu;
    }

    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
    std::unique_ptr<WalletController> controller;
};

struct Entry {
    QString text;
    bool enabled;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> Entries(const QMenu* menu)
{
    std::vector<Entry> entries;
    for (const QAction* a : menu->actions()) entries.push_back({a->isSeparator() ? "-" : a->text(), a->isEnabled()});
    return entries;
}

void PrintTo(const Entry& e, std::ostream* os) { *os << e.text.toStdString() << (e.enabled ? "" : " (off)"); }

QAction* EntryTitled(const QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions()) {
        if (a->text() == text) return a;
    }
    ADD_FAILURE() << text.toStdString();
    return nullptr;
}

// Ok for a message, Cancel for a question.
void Dismiss(QMessageBox& box)
{
    QAbstractButton* button{box.button(QMessageBox::Ok)};
    if (!button) button = box.button(QMessageBox::Cancel);
    ASSERT_NE(button, nullptr) << box.windowTitle().toStdString();
    button->click();
}

// Dismisses every message box while it lives, and keeps their titles.
struct OkToEveryBox {
    QStringList boxes;
    std::unique_ptr<QTimer> timer{std::make_unique<QTimer>()};
    OkToEveryBox()
    {
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this] {
            if (auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())}) {
                boxes << box->windowTitle();
                Dismiss(*box);
            }
        });
        timer->start(5);
    }
};

TEST(WalletMenuTests, SubmenusListTheWalletDirectory)
{
    MenuRig rig;
    for (const char* name : {"a", "B", "x&y"}) rig.CreateWallet(name);
    // The loader makes no unnamed wallet; a copy of one it made stands in
    // the wallet directory's own file.
    const std::filesystem::path wallets{std::filesystem::path{rig.datadir} / "regtest" / "wallets"};
    std::filesystem::copy_file(wallets / "a" / "wallet.dat", wallets / "wallet.dat");
    rig.PlaceLegacyFile("old");
    // Opening the loaded x&y fails, with a box.
    OkToEveryBox ok;

    QMenu* open{rig.Submenu("Open Wallet")};
    ASSERT_NE(open, nullptr);
    // Byte order; the unnamed wallet first; an ampersand doubled.
    EXPECT_EQ(Entries(open), (std::vector<Entry>{{"[default wallet]", true},
                                                 {"B", true},
                                                 {"a", true},
                                                 {"old (needs migration)", false},
                                                 {"x&&y", true}}));
    open->popup(rig.window().geometry().center());
    guitest::SaveScreenshot(*open, "wallet_open_submenu");
    open->hide();
    // Each entry starts an open activity of that name; its busy dialog says so.
    EntryTitled(open, "x&&y")->trigger();
    EntryTitled(open, "[default wallet]")->trigger();
    QStringList labels;
    for (const QProgressDialog* busy : rig.window().findChildren<QProgressDialog*>()) {
        if (busy->windowTitle() == "Open Wallet") labels << busy->labelText();
    }
    EXPECT_EQ(labels, (QStringList{"Opening Wallet <b>x&amp;y</b>…", "Opening Wallet <b>[default wallet]</b>…"}));
    EXPECT_EQ(rig.controller->findChildren<OpenWalletActivity*>().size(), 2);

    QMenu* migrate{rig.Submenu("Migrate Wallet")};
    ASSERT_NE(migrate, nullptr);
    EXPECT_EQ(Entries(migrate),
              (std::vector<Entry>{{"old", true}, {"-", true}, {"Restore and Migrate Wallet File…", true}}));
    migrate->popup(rig.window().geometry().center());
    guitest::SaveScreenshot(*migrate, "wallet_migrate_submenu");
    migrate->hide();
    // The entry asks first; cancelled, nothing migrates.
    EntryTitled(migrate, "old")->trigger();
    EXPECT_TRUE(guitest::WaitUntil([&] { return ok.boxes.contains("Migrate wallet"); }))
        << ok.boxes.join(", ").toStdString();

    // Refilled at every show: close the wallets (the opens above fail on
    // loaded ones), then empty the directory.
    EXPECT_TRUE(guitest::WaitUntil([&] { return rig.controller->findChildren<WalletControllerActivity*>().empty(); }));
    EXPECT_TRUE(ok.boxes.contains("Open wallet failed")) << ok.boxes.join(", ").toStdString();
    for (auto& wallet : rig.node().walletLoader().getWallets()) wallet->remove();
    EXPECT_TRUE(guitest::WaitUntil([&] { return rig.controller->findChildren<WalletModel*>().empty(); }));
    for (const auto& entry : std::filesystem::directory_iterator{wallets}) std::filesystem::remove_all(entry.path());
    EXPECT_EQ(Entries(rig.Submenu("Open Wallet")), (std::vector<Entry>{{"No wallets available", false}}));
    EXPECT_EQ(Entries(rig.Submenu("Migrate Wallet")),
              (std::vector<Entry>{{"No wallets available", false},
                                  {"-", true},
                                  {"Restore and Migrate Wallet File…", true}}));
}

// Answers the name question from the event loop: a text, or cancel when
// empty; message boxes are recorded and closed.
struct Answers {
    std::optional<QString> name;
    QStringList boxes;
    QString title;
    QString label;
    // A screenshot of the question, when named.
    QString shot;
    // Ticks until the answers go out of scope, so that no tick reads them
    // afterwards; a box that follows the question is handled by a later tick.
    std::unique_ptr<QTimer> timer;

    void Arm()
    {
        timer = std::make_unique<QTimer>();
        QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [this] {
            QWidget* modal{QApplication::activeModalWidget()};
            if (auto* box{qobject_cast<QMessageBox*>(modal)}) {
                boxes << box->windowTitle() + " / " + box->text();
                Dismiss(*box);
            } else if (auto* input{qobject_cast<QInputDialog*>(modal)}) {
                title = input->windowTitle();
                label = input->labelText();
                if (name) {
                    input->setTextValue(*name);
                    if (!shot.isEmpty()) guitest::SaveScreenshot(*input, std::exchange(shot, QString{}));
                    input->accept();
                } else {
                    input->reject();
                }
            }
        });
        timer->start(5);
    }
};

TEST(WalletMenuTests, RestoreFlowsPassTheAnswersOnUnchanged)
{
    MenuRig rig;
    QString file_caption;
    std::optional<QString> file;
    const GUIUtil::FileDialogFn saved{GUIUtil::g_get_open_file_name};
    GUIUtil::g_get_open_file_name = [&](QWidget*, const QString& caption, const QString&, const QString& filter,
                                        QString*) {
        file_caption = caption;
        EXPECT_EQ(filter, "Wallet Data (*.dat)");
        return file.value_or(QString{});
    };
    const QString backup{QString::fromUtf8("/backups/w\xc3\xa4llet.dat")};
    QAction* restore{rig.window().actionForTest("Restore Wallet…")};
    ASSERT_NE(restore, nullptr);
    struct Case {
        std::optional<QString> file;
        std::optional<QString> name;
        QStringList calls;
        QStringList boxes;
    };
    const std::vector<Case> cases{
        {std::nullopt, QString{"n"}, {}, {}},
        {backup, std::nullopt, {}, {}},
        {backup, QString{""}, {}, {"Invalid Wallet Name / Wallet name cannot be empty"}},
        {backup, QString::fromUtf8("n\xc3\xa9"), {QString::fromUtf8("restore Restoring Wallet <b>n\xc3\xa9</b>…")}, {}},
        // What such names mean is the loader's to decide.
        {backup, QString{"../x"}, {"restore Restoring Wallet <b>../x</b>…"}, {}},
        {backup, QString{"/abs/y"}, {"restore Restoring Wallet <b>/abs/y</b>…"}, {}},
    };
    for (const Case& c : cases) {
        file = c.file;
        Answers answers;
        answers.name = c.name;
        if (c.name && *c.name == "../x") answers.shot = "wallet_restore_name_query";
        if (c.file) answers.Arm();
        restore->trigger();
        EXPECT_EQ(file_caption, "Load Wallet Backup");
        // A restore runs with the name as typed; the backup does not exist,
        // so the loader's failure box follows.
        QStringList calls;
        for (const QProgressDialog* busy : rig.window().findChildren<QProgressDialog*>()) {
            if (busy->windowTitle() == "Restore Wallet") calls << "restore " + busy->labelText();
        }
        EXPECT_EQ(calls, c.calls) << c.name.value_or("-").toStdString();
        const qsizetype boxes{c.boxes.size() + c.calls.size()};
        // The box comes up after the question; let the timer see it.
        EXPECT_TRUE(guitest::WaitUntil([&] {
            return answers.boxes.size() >= boxes && rig.controller->findChildren<WalletControllerActivity*>().empty();
        }));
        QStringList expected{c.boxes};
        if (!c.calls.isEmpty()) {
            ASSERT_EQ(answers.boxes.size(), 1);
            EXPECT_TRUE(answers.boxes[0].startsWith("Restore wallet failed / ")) << answers.boxes[0].toStdString();
            expected = answers.boxes;
        }
        EXPECT_EQ(answers.boxes, expected);
        if (c.file) {
            EXPECT_EQ(answers.title, "Restore Wallet");
            EXPECT_EQ(answers.label, "Wallet Name");
        }
    }

    QMenu* migrate{rig.Submenu("Migrate Wallet")};
    QAction* restore_migrate{EntryTitled(migrate, "Restore and Migrate Wallet File…")};
    for (const std::optional<QString>& name : {std::optional<QString>{}, std::optional<QString>{""},
                                               std::optional<QString>{"m"}}) {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        file = backup;
        Answers answers;
        answers.name = name;
        answers.Arm();
        restore_migrate->trigger();
        EXPECT_EQ(file_caption, "Restore and Migrate Wallet Backup");
        EXPECT_EQ(answers.title, "Restore and Migrate Wallet");
        // A name reaches the activity, which asks before it restores.
        const bool named{name && !name->isEmpty()};
        EXPECT_TRUE(guitest::WaitUntil([&] {
            return answers.boxes.size() == (named ? 1 : 0) &&
                   rig.controller->findChildren<WalletControllerActivity*>().empty();
        })) << answers.boxes.join(", ").toStdString();
        if (named && !answers.boxes.isEmpty()) {
            EXPECT_TRUE(answers.boxes[0].startsWith("Restore and Migrate wallet / ")) << answers.boxes[0].toStdString();
        }
    }
    GUIUtil::g_get_open_file_name = saved;
}

TEST(WalletMenuTests, AfterTheControllerIsGoneTheMenusDoNothing)
{
    MenuRig rig;
    rig.CreateWallet("a");
    bool asked{false};
    const GUIUtil::FileDialogFn saved{GUIUtil::g_get_open_file_name};
    GUIUtil::g_get_open_file_name = [&](QWidget*, const QString&, const QString&, const QString&, QString*) {
        asked = true;
        return QString{};
    };
    QMenu* open{rig.Submenu("Open Wallet")};
    QAction* entry{EntryTitled(open, "a")};
    QMenu* migrate{rig.Submenu("Migrate Wallet")};
    QAction* restore_migrate{EntryTitled(migrate, "Restore and Migrate Wallet File…")};
    rig.controller.reset();
    EXPECT_EQ(rig.window().getWalletController(), nullptr);
    entry->trigger();
    restore_migrate->trigger();
    for (const char* action : {"Restore Wallet…", "Close Wallet…", "Close All Wallets…"}) {
        rig.window().actionForTest(action)->trigger();
    }
    EXPECT_TRUE(rig.Submenu("Open Wallet")->isEmpty());
    EXPECT_TRUE(rig.Submenu("Migrate Wallet")->isEmpty());
    EXPECT_FALSE(asked);
    EXPECT_TRUE(rig.window().findChildren<QProgressDialog*>().isEmpty());
    GUIUtil::g_get_open_file_name = saved;
}

// The synchronisation overlay as the window drives it.
TEST(WindowOverlayTests, SlidesInWhileCatchingUpAndOutWhenUpToDate)
{
    MenuRig rig;
    VeltrixGUI& w{rig.window()};
    w.resize(900, 600);
    w.show();
    auto* overlay{w.findChild<ModalOverlay*>()};
    ASSERT_NE(overlay, nullptr);
    const std::vector<QAction*> tabs{w.actionForTest("&Overview"), w.actionForTest("&Send"),
                                     w.actionForTest("&Receive"), w.actionForTest("&Transactions")};
    // Without a wallet the actions are off by themselves; the overlay
    // switches their group.
    QActionGroup* group{tabs[0]->actionGroup()};
    ASSERT_NE(group, nullptr);
    for (QAction* a : tabs) EXPECT_EQ(a->actionGroup(), group);
    const QDateTime now{QDateTime::currentDateTime()};
    w.setNumBlocks(1, now.addDays(-2), 0.1, SyncType::BlockSync, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_TRUE(overlay->isLayerVisible());
    EXPECT_FALSE(group->isEnabled());
    // The picture once the slide has ended.
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay->animation().state() == QAbstractAnimation::Stopped; }, 5000));
    guitest::SaveScreenshot(w, "overlay_over_the_window");

    // The blocks icon and the progress bar toggle it.
    Q_EMIT w.blocksIconForTest()->clicked({});
    EXPECT_FALSE(overlay->isLayerVisible());
    EXPECT_TRUE(group->isEnabled());
    auto* bar{qobject_cast<GUIUtil::ClickableProgressBar*>(w.progressBarForTest())};
    ASSERT_NE(bar, nullptr);
    Q_EMIT bar->clicked({});
    EXPECT_TRUE(overlay->isLayerVisible());

    w.setNumBlocks(2, now, 1.0, SyncType::BlockSync, SynchronizationState::POST_INIT);
    EXPECT_FALSE(overlay->isLayerVisible());
    EXPECT_TRUE(group->isEnabled());
    // Up to date: asking for it does nothing.
    w.showModalOverlay();
    EXPECT_FALSE(overlay->isLayerVisible());
}

} // namespace
