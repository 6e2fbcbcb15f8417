// The open, load and restore activities over a real regtest node and real
// SQLite wallets: their busy dialogs, boxes and signals, names with markup,
// where a restore puts a wallet, and a wallet whose records cannot be shown.
#include "controllerrig.h"
#include "forwardingwallet.h"

#include <key_io.h>
#include <outputtype.h>
#include <qt/guiutil.h>

#include <QLabel>
#include <QProgressDialog>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::BoxAnswerer;
using guitest::ControllerRig;
using guitest::WaitUntil;
namespace fsys = std::filesystem;

// The newest busy dialog over the window.
QProgressDialog* Busy(ControllerRig& rig)
{
    const QList<QProgressDialog*> all{rig.window().findChildren<QProgressDialog*>()};
    return all.isEmpty() ? nullptr : all.last();
}

// Waits until every activity of the controller has gone.
bool AllFinished(ControllerRig& rig)
{
    return WaitUntil([&] { return rig.controller->findChildren<WalletControllerActivity*>().isEmpty(); });
}

TEST(WalletActivityTests, OpeningAnEntryThatIsNoWalletShowsTheLoadersError)
{
    ControllerRig rig;
    fsys::create_directories(rig.WalletDir() / "junk");
    std::ofstream{rig.WalletDir() / "junk" / "wallet.dat"} << "not a database";
    BoxAnswerer boxes;
    boxes.shot = "wallet-activities/open_failed";
    auto* open{new OpenWalletActivity(rig.controller.get(), &rig.window())};
    QSignalSpy opened{open, &OpenWalletActivity::opened};
    QSignalSpy finished{open, &WalletControllerActivity::finished};
    open->open("junk");
    ASSERT_NE(Busy(rig), nullptr);
    EXPECT_EQ(Busy(rig)->windowTitle(), "Open Wallet");
    EXPECT_EQ(Busy(rig)->labelText(), "Opening Wallet <b>junk</b>…");
    EXPECT_TRUE(Busy(rig)->isModal());
    guitest::SaveScreenshot(*Busy(rig), "wallet-activities/open_busy");
    ASSERT_TRUE(WaitUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(opened.count(), 0);
    EXPECT_TRUE(rig.Models().isEmpty());
    // The loader's own text, as it gives it for the same entry.
    std::vector<bilingual_str> warnings;
    auto again{rig.node().walletLoader().loadWallet("junk", warnings)};
    ASSERT_FALSE(again);
    EXPECT_EQ(boxes.boxes, QStringList{"Open wallet failed / " + QString::fromStdString(util::ErrorString(again).translated)});
    EXPECT_TRUE(AllFinished(rig));
    EXPECT_EQ(Busy(rig), nullptr);
}

// Fee options set very high warn at every load: the box gives one warning
// per line, in the loader's order, before the model.
TEST(WalletActivityTests, SeveralWarningsShowOnePerLine)
{
    ControllerRig rig{{"-mintxfee=0.02", "-maxtxfee=2"}};
    {
        std::vector<bilingual_str> warnings;
        auto made{rig.node().walletLoader().createWallet("fees", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        ASSERT_TRUE(made);
        (*made)->remove();
    }
    rig.Settle();
    ASSERT_TRUE(rig.Models().isEmpty());
    std::vector<bilingual_str> expected;
    {
        auto again{rig.node().walletLoader().loadWallet("fees", expected)};
        ASSERT_TRUE(again);
        (*again)->remove();
    }
    rig.Settle();
    ASSERT_EQ(expected.size(), 2u);
    BoxAnswerer boxes;
    auto* open{new OpenWalletActivity(rig.controller.get(), &rig.window())};
    QSignalSpy opened{open, &OpenWalletActivity::opened};
    open->open("fees");
    EXPECT_TRUE(AllFinished(rig));
    rig.Settle();
    EXPECT_EQ(boxes.boxes, QStringList{"Open wallet warning / " + QString::fromStdString(expected[0].translated) + "\n" +
                                       QString::fromStdString(expected[1].translated)});
    EXPECT_EQ(opened.count(), 1);
}

TEST(WalletActivityTests, LoadingAtStartUpWrapsTheLoadedWalletsSilently)
{
    ControllerRig rig;
    {
        // None loaded: no box, only finished; -min shows the busy dialog minimized.
        BoxAnswerer boxes;
        auto* load{new LoadWalletsActivity(rig.controller.get(), &rig.window())};
        QSignalSpy finished{load, &WalletControllerActivity::finished};
        load->load(true);
        ASSERT_NE(Busy(rig), nullptr);
        EXPECT_EQ(Busy(rig)->windowTitle(), "Load Wallets");
        EXPECT_EQ(Busy(rig)->labelText(), "Loading wallets…");
        EXPECT_TRUE(Busy(rig)->isMinimized());
        ASSERT_TRUE(WaitUntil([&] { return finished.count() == 1; }));
        EXPECT_TRUE(AllFinished(rig));
        EXPECT_TRUE(boxes.boxes.isEmpty());
    }
    // Two loaded by the node, one of them with a model already.
    WalletModel* first{rig.controller->getOrCreateWallet(rig.MakeWallet("first"))};
    auto second{rig.MakeWallet("second")};
    BoxAnswerer boxes;
    auto* load{new LoadWalletsActivity(rig.controller.get(), &rig.window())};
    load->load(false);
    ASSERT_NE(Busy(rig), nullptr);
    EXPECT_FALSE(Busy(rig)->isMinimized());
    guitest::SaveScreenshot(*Busy(rig), "wallet-activities/load_busy");
    EXPECT_TRUE(AllFinished(rig));
    rig.Settle();
    EXPECT_TRUE(boxes.boxes.isEmpty());
    ASSERT_EQ(rig.Models().size(), 2);
    EXPECT_EQ(rig.Models()[0], first);
    EXPECT_EQ(rig.Models()[1]->getWalletName(), "second");
}

TEST(WalletActivityTests, ACleanRestoreSaysSoThenGivesTheModel)
{
    ControllerRig rig;
    const std::string backup{(fsys::path{rig.datadir} / "backup.dat").string()};
    {
        auto source{rig.MakeWallet("source")};
        ASSERT_TRUE(source->backupWallet(backup));
        source->remove();
    }
    {
    BoxAnswerer boxes;
    boxes.shot = "wallet-activities/restore_success";
    auto* restore{new RestoreWalletActivity(rig.controller.get(), &rig.window())};
    QStringList order;
    QObject::connect(restore, &RestoreWalletActivity::restored, [&](WalletModel* m) {
        order << "restored " + m->getWalletName() + " after " + QString::number(boxes.boxes.size()) + " box";
    });
    QObject::connect(restore, &WalletControllerActivity::finished, [&] { order << "finished"; });
    restore->restore(fsys::path{backup}, "<b>x</b>&y");
    ASSERT_NE(Busy(rig), nullptr);
    EXPECT_EQ(Busy(rig)->windowTitle(), "Restore Wallet");
    EXPECT_EQ(Busy(rig)->labelText(), "Restoring Wallet <b>&lt;b&gt;x&lt;/b&gt;&amp;y</b>…");
    guitest::SaveScreenshot(*Busy(rig), "wallet-activities/restore_busy");
    EXPECT_TRUE(AllFinished(rig));
    EXPECT_EQ(boxes.boxes, QStringList{"Restore wallet message / Wallet restored successfully \n"});
    EXPECT_EQ(order, (QStringList{"restored <b>x</b>&y after 1 box", "finished"}));
    EXPECT_EQ(rig.Models().size(), 1);
    }

    // The same name again: the loader's refusal, with the name shown literally.
    auto* twice{new RestoreWalletActivity(rig.controller.get(), &rig.window())};
    QSignalSpy restored{twice, &RestoreWalletActivity::restored};
    QMessageBox* failure{nullptr};
    Qt::TextFormat format{Qt::AutoText};
    guitest::AnswerNextBox([&](QMessageBox& box) {
        failure = &box;
        format = box.textFormat();
        guitest::SaveScreenshot(box, "wallet-activities/restore_failed");
        return box.button(QMessageBox::Ok);
    });
    twice->restore(fsys::path{backup}, "<b>x</b>&y");
    EXPECT_TRUE(WaitUntil([&] { return failure != nullptr; }));
    EXPECT_TRUE(AllFinished(rig));
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(restored.count(), 0);
}

// The GUI adds no path rule of its own: each name ends where restorewallet
// puts it through the same loader, and nothing else appears on disk.
TEST(WalletActivityTests, ARestoreGoesWhereRestorewalletPutsTheSameName)
{
    ControllerRig rig;
    const fsys::path backup{fsys::path{rig.datadir} / "backup.dat"};
    {
        auto source{rig.MakeWallet("source")};
        ASSERT_TRUE(source->backupWallet(backup.string()));
        source->remove();
    }
    rig.Settle();
    const fsys::path root{rig.datadir};
    const auto files{[&] {
        std::set<std::string> all;
        for (const auto& e : fsys::recursive_directory_iterator{root}) {
            const std::string rel{fsys::relative(e.path(), root).string()};
            // The node's own files change with time.
            if (rel.find("debug.log") != std::string::npos || rel.find("settings.json") != std::string::npos) continue;
            if (rel.starts_with("regtest/blocks") || rel.starts_with("regtest/chainstate")) continue;
            all.insert(rel);
        }
        return all;
    }};
    const auto added{[&](const std::set<std::string>& before) {
        std::set<std::string> now{files()}, diff;
        for (const std::string& f : now) {
            if (!before.contains(f)) diff.insert(f);
        }
        return diff;
    }};
    // Unloads what a restore loaded and removes what it wrote.
    const auto undo{[&](const std::set<std::string>& created) {
        for (auto& w : rig.node().walletLoader().getWallets()) w->remove();
        EXPECT_TRUE(WaitUntil([&] { return rig.Models().isEmpty(); }));
        for (auto it{created.rbegin()}; it != created.rend(); ++it) fsys::remove_all(root / *it);
    }};
    const std::string absolute{(root / "elsewhere" / "w").string()};
    for (const std::string& name : {std::string{"w"}, std::string{"sub/w"}, std::string{"../w"}, absolute,
                                    std::string{}}) {
        const std::set<std::string> before{files()};
        BoxAnswerer boxes;
        auto* restore{new RestoreWalletActivity(rig.controller.get(), &rig.window())};
        QSignalSpy restored{restore, &RestoreWalletActivity::restored};
        restore->restore(backup, name);
        EXPECT_TRUE(AllFinished(rig));
        const std::set<std::string> by_gui{added(before)};
        const bool gui_ok{restored.count() == 1};
        undo(by_gui);
        ASSERT_EQ(files(), before) << name;

        bool rpc_ok{true};
        std::string rpc_error;
        try {
            rig.Rpc("restorewallet", {UniValue{name}, UniValue{backup.string()}});
        } catch (const UniValue& e) {
            rpc_ok = false;
            rpc_error = e.write();
        }
        rig.Settle();
        const std::set<std::string> by_rpc{added(before)};
        undo(by_rpc);
        EXPECT_EQ(gui_ok, rpc_ok) << name << " " << rpc_error << " " << boxes.boxes.join(", ").toStdString();
        EXPECT_EQ(by_gui, by_rpc) << name;
        if (!rpc_ok) {
            ASSERT_EQ(boxes.boxes.size(), 1) << name;
            EXPECT_TRUE(boxes.boxes[0].startsWith("Restore wallet failed / ")) << name;
        }
    }
}

// A copy of a real wallet whose "tx" record holds an output amount beyond
// the money range.
void MakeHostile(const fsys::path& file)
{
    sqlite3* db{nullptr};
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* select{nullptr};
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT key, value FROM main", -1, &select, nullptr), SQLITE_OK);
    std::vector<unsigned char> key, value;
    while (sqlite3_step(select) == SQLITE_ROW) {
        const auto* k{static_cast<const unsigned char*>(sqlite3_column_blob(select, 0))};
        const int klen{sqlite3_column_bytes(select, 0)};
        // Serialized "tx" then the transaction id.
        if (klen == 3 + 32 && k[0] == 2 && k[1] == 't' && k[2] == 'x') {
            key.assign(k, k + klen);
            const auto* v{static_cast<const unsigned char*>(sqlite3_column_blob(select, 1))};
            value.assign(v, v + sqlite3_column_bytes(select, 1));
        }
    }
    sqlite3_finalize(select);
    ASSERT_FALSE(key.empty());
    // The output of the first block's coinbase, as 8 little-endian bytes.
    const int64_t reward{5'000'000'000'000};
    const int64_t hostile{2100000000000001LL};
    bool changed{false};
    for (size_t i{0}; i + 8 <= value.size() && !changed; ++i) {
        int64_t v{0};
        for (int b{0}; b < 8; ++b) v |= int64_t{value[i + b]} << (8 * b);
        if (v != reward) continue;
        for (int b{0}; b < 8; ++b) value[i + b] = static_cast<unsigned char>(hostile >> (8 * b));
        changed = true;
    }
    ASSERT_TRUE(changed);
    sqlite3_stmt* update{nullptr};
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE main SET value = ? WHERE key = ?", -1, &update, nullptr), SQLITE_OK);
    sqlite3_bind_blob(update, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(update, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
    sqlite3_finalize(update);
    sqlite3_close(db);
}

// The loader drops such a record with a warning and rescans, so opening the
// file shows the warning box and then gives a model with the chain's amount;
// the others keep theirs.
TEST(WalletActivityTests, AnAmountBeyondTheMoneyRangeIsDroppedWithAWarning)
{
    ControllerRig rig;
    WalletModel* other{rig.controller->getOrCreateWallet(rig.MakeWallet("other"))};
    ASSERT_NE(other, nullptr);
    {
        auto miner{rig.MakeWallet("miner")};
        auto dest{miner->getNewDestination(OutputType::BECH32, "")};
        ASSERT_TRUE(dest);
        rig.Rpc("generatetoaddress", {UniValue{1}, UniValue{EncodeDestination(*dest)}});
        // The wallet hears of the block on the notification queue.
        rig.Rpc("syncwithvalidationinterfacequeue", {});
        miner->remove();
    }
    rig.Settle();
    ASSERT_EQ(rig.Models().size(), 1);
    MakeHostile(rig.WalletDir() / "miner" / "wallet.dat");
    const fsys::path backup{fsys::path{rig.datadir} / "hostile.dat"};
    fsys::copy_file(rig.WalletDir() / "miner" / "wallet.dat", backup);

    // Restoring it warns the same way: the warning box alone, then the model.
    {
        BoxAnswerer boxes;
        auto* restore{new RestoreWalletActivity(rig.controller.get(), &rig.window())};
        QSignalSpy restored{restore, &RestoreWalletActivity::restored};
        restore->restore(backup, "again");
        EXPECT_TRUE(AllFinished(rig));
        ASSERT_EQ(boxes.boxes.size(), 1);
        EXPECT_TRUE(boxes.boxes[0].startsWith("Restore wallet warning / Error reading ")) << boxes.boxes[0].toStdString();
        EXPECT_EQ(restored.count(), 1);
        rig.RpcFromThread("unloadwallet", {UniValue{"again"}});
        rig.Settle();
    }

    BoxAnswerer boxes;
    boxes.shot = "wallet-activities/open_warning";
    auto* open{new OpenWalletActivity(rig.controller.get(), &rig.window())};
    QStringList order;
    QObject::connect(open, &OpenWalletActivity::opened,
                     [&](WalletModel* m) { order << "opened " + m->getWalletName() + " after " + boxes.boxes.join(""); });
    open->open("miner");
    EXPECT_TRUE(AllFinished(rig));
    rig.Settle();
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_TRUE(boxes.boxes[0].startsWith("Open wallet warning / Error reading ")) << boxes.boxes[0].toStdString();
    EXPECT_EQ(order, QStringList{"opened miner after " + boxes.boxes[0]});
    ASSERT_EQ(rig.Models().size(), 2);
    EXPECT_EQ(rig.Models()[0], other);
    interfaces::WalletBalances balances{rig.Models()[1]->wallet().getBalances()};
    EXPECT_EQ(balances.immature_balance, 5'000'000'000'000);
}

// Building a model that throws (as the credit sums of a record beyond the
// money range would) gives no model and the error, and leaves the others.
TEST(WalletActivityTests, AModelThatCannotBeBuiltIsRefusedAndTheRestGoesOn)
{
    ControllerRig rig;
    // Loaded before the controller subscribed, so that only the test hands it over.
    rig.controller.reset();
    auto bad{rig.MakeWallet("bad")};
    rig.controller = std::make_unique<WalletController>(*rig.client, rig.app->getPlatformStyle(), nullptr);
    WalletModel* other{rig.controller->getOrCreateWallet(rig.MakeWallet("other"))};
    class Throwing : public guitest::ForwardingWallet
    {
    public:
        using ForwardingWallet::ForwardingWallet;
        std::vector<interfaces::WalletAddress> getAddresses() override { throw std::out_of_range{"value out of range"}; }
    };
    QSignalSpy added{rig.controller.get(), &WalletController::walletAdded};
    bilingual_str error;
    // Handed over from another thread, as a worker task does.
    WalletModel* model{reinterpret_cast<WalletModel*>(1)};
    std::thread worker{[&] { model = rig.controller->getOrCreateWallet(std::make_unique<Throwing>(std::move(bad)), &error); }};
    EXPECT_TRUE(WaitUntil([&] { return model != reinterpret_cast<WalletModel*>(1); }));
    worker.join();
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(error.original, "value out of range");
    EXPECT_EQ(added.count(), 0);
    ASSERT_EQ(rig.Models().size(), 1);
    EXPECT_EQ(rig.Models()[0], other);
    // Still loaded in the node, where unloadwallet reaches it.
    rig.RpcFromThread("unloadwallet", {UniValue{"bad"}});
    EXPECT_EQ(rig.node().walletLoader().getWallets().size(), 1U);
}

} // namespace
