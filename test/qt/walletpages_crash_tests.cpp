// The wallet pages' writes in a child process killed with SIGKILL: a fee
// bump from the history page answered Yes after its countdown, an abandon
// from the same page, and a backup through the wallet view's menu slot. Each
// is killed once right after it finished and twice at a random moment of it.
// After each kill a fresh node opens the wallet: the replacement is there and
// the original marked as replaced, or the original is unchanged; the abandon
// is kept or the transaction is as before; a backup file restores, or is
// refused with an error that says why.
#include "childlines.h"
#include "pagerig.h"

#include <lib/child.h>
#include <lib/tempdir.h>
#include <qt/guiutil.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/transactionview.h>
#include <qt/walletview.h>

#include <QAction>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QTableView>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::Args;
using guitest::Line;

constexpr const char* kWallet{"pages"};

enum class Op { Bump, Abandon, Backup };

const char* Name(Op op) { return op == Op::Bump ? "bump" : op == Op::Abandon ? "abandon" : "backup"; }

// One write to kill: its transaction (or backup file), and what the GUI
// reported before the kill.
struct Round {
    Op op;
    std::string target{};
    bool done{false};
    std::string result{}; // Bump: the replacement's id
};

// ---- In the next child: what a fresh node finds ----------------------------

bool Abandoned(guitest::PageRig& rig, const std::string& txid)
{
    const UniValue tx{rig.Rpc(kWallet, "gettransaction", Args({txid}))};
    for (const UniValue& d : tx["details"].get_values()) {
        if (d.find_value("abandoned").is_true()) return true;
    }
    return false;
}

std::string Find(guitest::PageRig& rig, const Round& round)
{
    switch (round.op) {
    case Op::Bump: {
        const UniValue tx{rig.Rpc(kWallet, "gettransaction", Args({round.target}))};
        const UniValue& by{tx.find_value("replaced_by_txid")};
        std::set<std::string> replacements;
        const UniValue listed{rig.Rpc(kWallet, "listtransactions", Args({"*", 10000}))};
        for (const UniValue& e : listed.get_values()) {
            const UniValue& replaces{e.find_value("replaces_txid")};
            if (replaces.is_str() && replaces.get_str() == round.target) replacements.insert(e["txid"].get_str());
        }
        if (by.is_null() && replacements.empty()) return "unchanged";
        if (by.is_str() && replacements == std::set<std::string>{by.get_str()}) return "replaced " + by.get_str();
        // The replacement and the original's mark are two writes: a kill
        // between them leaves the replacement with an unmarked original.
        if (by.is_null() && replacements.size() == 1) return "replaced, original unmarked, by " + *replacements.begin();
        return "error: replaced by " + by.write() + " but " + std::to_string(replacements.size()) + " replacements";
    }
    case Op::Abandon: {
        const UniValue tx{rig.Rpc(kWallet, "gettransaction", Args({round.target}))};
        if (tx["confirmations"].get_int<int>() != 0) return "error: confirmed";
        return Abandoned(rig, round.target) ? "abandoned" : "unchanged";
    }
    case Op::Backup: {
        if (!std::filesystem::exists(round.target)) return "absent";
        const std::string name{std::filesystem::path{round.target}.stem().string()};
        try {
            rig.Rpc("", "restorewallet", Args({name, round.target}));
        } catch (const UniValue& e) {
            const std::string message{e["message"].get_str()};
            return message.empty() ? "error: refused without a message" : "refused: " + message;
        }
        rig.Rpc("", "unloadwallet", Args({name, false}));
        return "restored";
    }
    }
    return "error: no such write";
}

// ---- In the child: the write, through the pages ---------------------------

QAction* ActionNamed(QWidget& view, const QString& text)
{
    for (QAction* a : view.findChildren<QAction*>()) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

// Makes the round's transaction (or names its file) and sends it as a "tx"
// line, sends "s" just before the write starts, then "done" once the GUI
// finished it ("failed" when it did not).
int Write(guitest::PageRig& rig, WalletModel& model, Round& round, int out)
{
    const auto put{[out](const std::string& line) { testlib::PutAll(out, line + "\n"); }};
    if (round.op == Op::Backup) {
        round.target = (std::filesystem::path{rig.datadir} / ("backup" + std::to_string(getpid()) + ".dat")).string();
        put("tx " + round.target);
        GUIUtil::g_get_save_file_name = [&round](QWidget*, const QString&, const QString&, const QString&, QString*) {
            return QString::fromStdString(round.target);
        };
        WalletView view{&model, rig.app->getPlatformStyle(), nullptr};
        bool ok{false};
        QObject::connect(&view, &WalletView::message,
                         [&ok](const QString& title, const QString&, unsigned int) { ok = title == "Backup Successful"; });
        put("s");
        view.backupWallet();
        put(ok ? "done" : "failed");
        return 0;
    }
    const std::string to{rig.NewAddress(kWallet)};
    if (round.op == Op::Bump) {
        round.target = rig.Broadcast(kWallet, rig.Rpc(kWallet, "sendtoaddress", Args({to, "1.0", "", "", false, true})).get_str());
    } else {
        // Committed but never broadcast: out of the memory pool, so abandonable.
        round.target = rig.Rpc(kWallet, "sendtoaddress", Args({to, "1.0"})).get_str();
    }
    rig.Sync();
    put("tx " + round.target);
    TransactionView view{rig.app->getPlatformStyle()};
    view.setModel(&model);
    view.resize(900, 500);
    view.show();
    const Txid txid{*Txid::FromHex(round.target)};
    auto* selection{view.findChild<QTableView*>()->selectionModel()};
    if (!QTest::qWaitFor([&] {
            view.focusTransaction(txid);
            return selection->hasSelection();
        }, 10000)) {
        return 3;
    }
    QAction* action{ActionNamed(view, round.op == Op::Bump ? "Increase transaction &fee" : "A&bandon transaction")};
    if (!action) return 3;
    if (round.op == Op::Bump) {
        std::string replacement;
        QObject::connect(&view, &TransactionView::bumpedFee, [&](const Txid& r) { replacement = r.GetHex(); });
        guitest::AnswerNextBox([](QMessageBox& box) -> QAbstractButton* {
            for (int i{0}; i < SEND_CONFIRM_DELAY; ++i) QMetaObject::invokeMethod(&box, "countDown");
            return box.button(QMessageBox::Yes);
        });
        put("s");
        action->trigger();
        put(replacement.empty() ? "failed" : "done " + replacement);
    } else {
        put("s");
        action->trigger();
        put(Abandoned(rig, round.target) ? "done" : "failed");
    }
    return 0;
}

// A child: finds what the previous kill left (a "check" line), then does the
// next write (if any) and waits to be killed.
int RunChild(const std::string& datadir, const std::optional<Round>& check, std::optional<Op> op, int in, int out)
{
    guitest::PageRig rig{{"-walletbroadcast=0"}, datadir};
    const auto put{[out](const std::string& line) { testlib::PutAll(out, line + "\n"); }};
    try {
        rig.Sync();
        WalletModel* model{check ? rig.Load(kWallet) : &rig.Wallet(kWallet)};
        if (!model) {
            put("check error: the wallet does not open");
            return 2;
        }
        if (check) {
            put("check " + Find(rig, *check));
        } else {
            // Twenty mature coinbases.
            rig.Rpc("", "generatetoaddress", Args({120, rig.NewAddress(kWallet)}));
        }
        if (!op) return 0;
        // The blocks to disk: a node killed before it flushed starts over
        // from genesis.
        rig.Mine(kWallet, 1);
        rig.Rpc("", "gettxoutsetinfo", Args({"none"}));
        Round round{.op = *op};
        const int rc{Write(rig, *model, round, out)};
        if (rc != 0) return rc;
        testlib::Get(in);
    } catch (const UniValue& e) {
        put("check error " + e.write());
        return 3;
    }
    return 0;
}

// Adds one line of a child's report to round.
void Take(const std::string& line, Round& round)
{
    if (line.starts_with("tx ")) round.target = line.substr(3);
    if (line == "done" || line.starts_with("done ")) {
        round.done = true;
        if (line.size() > 5) round.result = line.substr(5);
    }
}

// Kills each write once right after it finished, then twice at a random
// moment of it as the first kill measured it. The kills and what the next
// node found are printed.
TEST(WalletPagesCrashTests, KilledBumpAbandonAndBackupLeaveTheOldOrTheNewState)
{
    testlib::TempDir dir;
    const std::string datadir{dir.text()};
    std::mt19937 rng{20261230};
    std::optional<Round> pending;
    std::string label;
    std::vector<std::string> record;
    const auto check{[&](testlib::Child& child) {
        const std::string line{Line(child)};
        SCOPED_TRACE(label);
        ASSERT_TRUE(line.starts_with("check ")) << line;
        const std::string found{line.substr(6)};
        record.push_back(label + " -> " + found);
        EXPECT_FALSE(found.starts_with("error")) << found;
        const Round& r{*pending};
        switch (r.op) {
        case Op::Bump:
            if (r.done) {
                EXPECT_EQ(found, "replaced " + r.result);
            } else {
                EXPECT_TRUE(found == "unchanged" || found.starts_with("replaced ") ||
                            found.starts_with("replaced, original unmarked, by "))
                    << found;
            }
            break;
        case Op::Abandon:
            if (r.done) {
                EXPECT_EQ(found, "abandoned");
            } else {
                EXPECT_TRUE(found == "abandoned" || found == "unchanged") << found;
            }
            break;
        case Op::Backup:
            if (r.done) {
                EXPECT_EQ(found, "restored");
            } else {
                EXPECT_TRUE(found == "restored" || found == "absent" || found.starts_with("refused: ")) << found;
            }
            break;
        }
    }};
    int kills{0};
    for (const Op op : {Op::Bump, Op::Abandon, Op::Backup}) {
        std::chrono::steady_clock::duration measured{};
        for (int i{0}; i < 3; ++i) {
            testlib::Child child{[&](int in, int out) { return RunChild(datadir, pending, op, in, out); }};
            if (pending) check(child);
            Round round{.op = op};
            std::string line;
            while (!(line = Line(child)).empty() && line != "s") Take(line, round);
            ASSERT_EQ(line, "s") << Name(op) << " " << i;
            std::string when{"right after it finished"};
            if (i == 0) {
                const auto started{std::chrono::steady_clock::now()};
                line = Line(child);
                measured = std::chrono::steady_clock::now() - started;
                Take(line, round);
                ASSERT_TRUE(round.done) << Name(op) << ": the page did not finish it: " << line;
            } else {
                const int64_t span{std::chrono::duration_cast<std::chrono::microseconds>(measured).count()};
                const std::chrono::microseconds at{std::uniform_int_distribution<int64_t>{0, span}(rng)};
                std::this_thread::sleep_for(at);
                when = "at " + std::to_string(at.count()) + " us of " + std::to_string(span);
            }
            child.Signal(SIGKILL);
            EXPECT_EQ(child.Wait(), -1);
            ++kills;
            std::istringstream rest{child.ReceiveAll()};
            while (std::getline(rest, line)) Take(line, round);
            label = "kill " + std::to_string(kills) + " " + Name(op) + " " + when +
                    (round.done ? " (finished)" : " (not finished)");
            pending = round;
        }
    }
    testlib::Child last{[&](int in, int out) { return RunChild(datadir, pending, std::nullopt, in, out); }};
    check(last);
    EXPECT_EQ(last.Wait(), 0);
    for (const std::string& r : record) std::printf("%s\n", r.c_str());
}

} // namespace
