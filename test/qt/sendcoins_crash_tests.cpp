// Sends and coin locks through the send page in a child process killed with
// SIGKILL: right after the page reported the payment sent, and at random
// moments of a series of sends and locks from the coin control dialog. After
// each kill a fresh node opens the wallet: every payment is there whole with
// its inputs spent, or absent; no coin is gone without a payment; the
// balance is what the listed coins add up to; every lock written before the
// kill is kept. And a send from an encrypted wallet leaves its passphrase in
// neither the debug log nor the settings files.
#include "pagerig.h"
#include "childlines.h"

#include <key_io.h>
#include <lib/child.h>
#include <lib/tempdir.h>
#include <qt/askpassphrasedialog.h>
#include <qt/coincontroldialog.h>
#include <qt/optionsmodel.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/veltrixamountfield.h>
#include <rpc/util.h>
#include <uint256.h>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::Line;

using guitest::Args;

const std::string kWallet{"alice"};

// One write of a child as it reported it: a send to what of amount, or a
// lock of the outpoint what; done once the page or the dialog returned.
struct Op {
    std::string kind;
    std::string what;
    CAmount amount{0};
    bool done{false};
    bool refused{false}; // the page reported no payment
    std::string txid{};
};

// What a killed child left to check: the wallet's coins before its writes
// (unspent and locked) and the writes it started.
struct Round {
    std::set<std::string> before;
    std::vector<Op> ops;
};

enum class Mode { KillAfterSent, Series, CheckOnly };

std::string Text(const UniValue& txid, const UniValue& vout)
{
    return txid.get_str() + ":" + std::to_string(vout.get_int<int>());
}

// Throws the node's error object, as the command table does.
UniValue Call(guitest::PageRig& rig, const std::string& method, const UniValue& params = UniValue{UniValue::VType::Array},
              const std::string& wallet = kWallet)
{
    return rig.node().executeRpc(method, params, wallet.empty() ? "" : "/wallet/" + wallet);
}

// A burn address: blocks mined to it change none of the wallet's coins.
std::string Burn(unsigned n)
{
    uint160 hash;
    hash.data()[0] = static_cast<unsigned char>(n);
    hash.data()[1] = static_cast<unsigned char>(n >> 8);
    hash.data()[19] = 0xb7;
    return EncodeDestination(WitnessV0KeyHash{hash});
}

// ---- In the child: what a fresh node finds ---------------------------------

std::string Find(guitest::PageRig& rig, const Round& round)
{
    std::set<std::string> unspent, locked;
    CAmount listed{0};
    const UniValue coins{Call(rig, "listunspent", Args({0}))};
    for (size_t i{0}; i < coins.size(); ++i) {
        unspent.insert(Text(coins[i]["txid"], coins[i]["vout"]));
        listed += AmountFromValue(coins[i]["amount"]);
    }
    // A locked coin is left out of the listing but not out of the balance.
    const UniValue locks{Call(rig, "listlockunspent")};
    for (size_t i{0}; i < locks.size(); ++i) {
        locked.insert(Text(locks[i]["txid"], locks[i]["vout"]));
        const UniValue tx{Call(rig, "gettransaction", Args({locks[i]["txid"], true, true}))};
        listed += AmountFromValue(tx["decoded"]["vout"][locks[i]["vout"].get_int<int>()]["value"]);
    }
    const UniValue mine{Call(rig, "getbalances")["mine"]};
    const CAmount balance{AmountFromValue(mine["trusted"]) + AmountFromValue(mine["untrusted_pending"])};
    if (balance != listed) {
        return "error: balance " + std::to_string(balance) + " but the coins add up to " + std::to_string(listed);
    }

    const UniValue history{Call(rig, "listtransactions", Args({"*", 10000, 0, true}))};
    std::set<std::string> spent;
    std::string outcome{"ok"};
    for (const Op& op : round.ops) {
        if (op.kind == "lock") {
            const bool kept{locked.contains(op.what)};
            if (op.done && !kept) return "error: the lock of " + op.what + " is lost";
            outcome += kept ? " lock:kept" : " lock:none";
            continue;
        }
        std::string txid{op.txid};
        if (txid.empty()) {
            for (size_t i{0}; i < history.size(); ++i) {
                const UniValue& h{history[i]};
                if (h["category"].get_str() == "send" && h.find_value("address").is_str() && h["address"].get_str() == op.what) {
                    txid = h["txid"].get_str();
                }
            }
        }
        if (!txid.empty() && op.refused) return "error: a refused payment to " + op.what + " is there";
        if (txid.empty()) {
            if (op.done) return "error: the payment to " + op.what + " reported sent is missing";
            outcome += " send:absent";
            continue;
        }
        UniValue tx;
        try {
            tx = Call(rig, "gettransaction", Args({txid, true, true}));
        } catch (const UniValue& e) {
            return "error: payment " + txid + ": " + e.write();
        }
        const UniValue& decoded{tx["decoded"]};
        CAmount paid{0};
        for (size_t i{0}; i < decoded["vout"].size(); ++i) {
            const UniValue& out{decoded["vout"][i]};
            if (out["scriptPubKey"].find_value("address").is_str() && out["scriptPubKey"]["address"].get_str() == op.what) {
                paid += AmountFromValue(out["value"]);
            }
        }
        if (paid != op.amount) return "error: payment " + txid + " pays " + std::to_string(paid);
        for (size_t i{0}; i < decoded["vin"].size(); ++i) {
            const std::string prev{Text(decoded["vin"][i]["txid"], decoded["vin"][i]["vout"])};
            if (unspent.contains(prev) || locked.contains(prev)) return "error: input " + prev + " still unspent";
            spent.insert(prev);
        }
        outcome += " send:whole";
    }
    for (const std::string& coin : round.before) {
        if (!unspent.contains(coin) && !locked.contains(coin) && !spent.contains(coin)) {
            return "error: coin " + coin + " gone without a payment";
        }
    }
    return outcome;
}

// ---- In the child: the writes, through the page ----------------------------

// Answers the send confirmation after its countdown with Send; any other box
// with its escape button.
class Confirmer
{
public:
    Confirmer()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [] {
            auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
            if (!box || !box->isVisible() || box->property("answered").toBool()) return;
            box->setProperty("answered", true);
            if (qobject_cast<SendConfirmationDialog*>(box)) {
                for (int i{0}; i < SEND_CONFIRM_DELAY; ++i) QMetaObject::invokeMethod(box, "countDown");
                box->button(QMessageBox::Yes)->click();
            } else if (QAbstractButton* b{box->escapeButton() ? box->escapeButton() : box->buttons().value(0)}) {
                b->click();
            }
        });
        m_timer.start(5);
    }

private:
    QTimer m_timer;
};

// Locks row's coin from its context menu, as a right click would.
void LockFromMenu(QTreeWidget& tree, QTreeWidgetItem* row)
{
    tree.scrollToItem(row);
    QTimer::singleShot(0, [] {
        auto* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())};
        if (!menu) return;
        QAction* lock{nullptr};
        for (QAction* a : menu->actions()) {
            if (a->text() == "L&ock unspent" && a->isEnabled()) lock = a;
        }
        menu->close();
        if (lock) lock->trigger();
    });
    Q_EMIT tree.customContextMenuRequested(tree.visualItemRect(row).center());
}

// The page checks a payment against the model's cached balance.
bool Polled(WalletModel& model)
{
    return QTest::qWaitFor([&] {
        model.pollBalanceChanged();
        return model.getCachedBalance().balance > 0;
    }, 20000);
}

WalletModel* Open(guitest::PageRig& rig, bool create) { return create ? &rig.Wallet(kWallet) : rig.Load(kWallet); }

// One child: checks what the previous kill left (a "check" line), mines a
// block and writes its coins (an "unspent" line), then sends and locks,
// reporting each write before and after it, until it is killed.
int RunChild(const std::string& datadir, const std::optional<Round>& check, Mode mode, unsigned first_address, int in,
             int out)
{
    guitest::PageRig rig{{}, datadir};
    const auto put{[out](const std::string& line) { testlib::PutAll(out, line + "\n"); }};
    try {
        rig.Rpc("", "syncwithvalidationinterfacequeue");
        WalletModel* model{Open(rig, !check)};
        if (!model) {
            put("check error: the wallet does not open");
            return 2;
        }
        if (!check) {
            // Twenty mature coinbases.
            Call(rig, "generatetoaddress", Args({120, rig.NewAddress(kWallet)}), "");
        } else {
            put("check " + Find(rig, *check));
            // From a whole set of coins again.
            Call(rig, "lockunspent", Args({true}));
        }
        if (mode == Mode::CheckOnly) return 0;
        // Confirms what went to the memory pool, and gets the blocks to disk:
        // a node killed before it flushed starts over from genesis.
        Call(rig, "generatetoaddress", Args({1, Burn(first_address)}), "");
        Call(rig, "gettxoutsetinfo", Args({"none"}), "");
        rig.Sync();
        if (!Polled(*model)) {
            put("check error: no balance");
            return 2;
        }
        std::string coins{"unspent"};
        const UniValue unspent{Call(rig, "listunspent", Args({0}))};
        for (size_t i{0}; i < unspent.size(); ++i) coins += " " + Text(unspent[i]["txid"], unspent[i]["vout"]);
        put(coins);

        SendCoinsDialog page{rig.app->getPlatformStyle()};
        page.setClientModel(rig.client.get());
        page.setModel(model);
        page.resize(900, 560);
        page.show();
        Confirmer confirmer;
        bool sent{false};
        QObject::connect(&page, &SendCoinsDialog::coinsSent, [&](const uint256& txid) {
            sent = true;
            put("sent " + txid.GetHex());
            // Killed here, before anything after the signal runs.
            if (mode == Mode::KillAfterSent) testlib::Get(in);
        });
        put("ready");
        const int ops{mode == Mode::KillAfterSent ? 1 : 10};
        for (int i{0}; i < ops; ++i) {
            if (i % 2 == 0) {
                const std::string address{Burn(first_address + 1 + i)};
                const CAmount amount{COIN + 1000 * (first_address + i)};
                SendCoinsEntry& entry{*page.entryList().at(0)};
                entry.form().payTo->setText(QString::fromStdString(address));
                entry.form().payAmount->setValue(amount);
                put("send " + address + " " + std::to_string(amount));
                sent = false;
                page.form().sendButton->click();
                if (!sent) put("failed");
            } else {
                CoinControlDialog dialog{page.coinControlOptions(), model, rig.app->getPlatformStyle(), &page};
                dialog.show();
                auto& tree{*dialog.findChild<QTreeWidget*>("treeWidget")};
                QTreeWidgetItem* row{nullptr};
                for (QTreeWidgetItemIterator it{&tree}; *it && !row; ++it) {
                    if (((*it)->flags() & Qt::ItemIsEnabled) &&
                        !(*it)->data(CoinControlDialog::ColumnAddress, CoinControlDialog::OutpointTxidRole).isNull()) {
                        row = *it;
                    }
                }
                if (!row) continue;
                const COutPoint coin{
                    *Txid::FromHex(row->data(CoinControlDialog::ColumnAddress, CoinControlDialog::OutpointTxidRole)
                                       .toString()
                                       .toStdString()),
                    row->data(CoinControlDialog::ColumnAddress, CoinControlDialog::OutpointIndexRole).toUInt()};
                const std::string text{coin.hash.GetHex() + ":" + std::to_string(coin.n)};
                put("lock " + text);
                LockFromMenu(tree, row);
                if (model->wallet().isLockedCoin(coin)) put("locked " + text);
            }
        }
        put("idle");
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
    std::istringstream in{line};
    std::string word;
    in >> word;
    if (word == "unspent") {
        for (std::string coin; in >> coin;) round.before.insert(coin);
    } else if (word == "send" || word == "lock") {
        Op op;
        op.kind = word;
        in >> op.what;
        if (word == "send") in >> op.amount;
        round.ops.push_back(op);
    } else if (!round.ops.empty() && (word == "sent" || word == "locked")) {
        round.ops.back().done = true;
        in >> round.ops.back().txid;
        if (word == "locked") round.ops.back().txid.clear();
    } else if (!round.ops.empty() && word == "failed") {
        round.ops.back().refused = true;
    }
}

// The writes of a round: how many finished, and the one cut short, if any.
std::string Describe(const Round& round)
{
    int done{0};
    std::string cut{"none"};
    for (const Op& op : round.ops) {
        if (op.done || op.refused) {
            ++done;
        } else {
            cut = op.kind;
        }
    }
    return std::to_string(done) + " writes done, cut short: " + cut;
}

// Kills twice right after the page reported a payment sent, then eight
// times at a random moment of a series of sends and locks. The kills and
// what the next node found are printed.
TEST(SendCoinsCrashTests, KilledSendsAndLocksLeaveEachPaymentWholeOrAbsent)
{
    testlib::TempDir dir;
    const std::string datadir{dir.text()};
    constexpr int kAfterSent{2}, kSeries{8};
    std::mt19937 rng{20261230};
    std::optional<Round> pending;
    std::string label;
    std::vector<std::string> record;
    std::chrono::steady_clock::duration one_send{};
    const auto check{[&](testlib::Child& child) {
        const std::string line{Line(child)};
        SCOPED_TRACE(label);
        EXPECT_TRUE(line.starts_with("check ok")) << line;
        record.push_back(label + " -> " + (line.size() > 8 ? line.substr(9) : line));
    }};
    for (int k{0}; k < kAfterSent + kSeries; ++k) {
        const Mode mode{k < kAfterSent ? Mode::KillAfterSent : Mode::Series};
        const unsigned first{100u * static_cast<unsigned>(k + 1)};
        testlib::Child child{[&](int in, int out) { return RunChild(datadir, pending, mode, first, in, out); }};
        if (pending) check(child);
        Round round;
        std::string line;
        while (!(line = Line(child)).empty() && line != "ready") Take(line, round);
        ASSERT_EQ(line, "ready") << "kill " << k + 1;
        std::string when{"right after coinsSent"};
        if (mode == Mode::KillAfterSent) {
            const auto started{std::chrono::steady_clock::now()};
            while (!(line = Line(child)).empty() && !line.starts_with("sent ")) Take(line, round);
            one_send = std::chrono::steady_clock::now() - started;
            ASSERT_TRUE(line.starts_with("sent ")) << "kill " << k + 1 << ": the page sent nothing";
            Take(line, round);
        } else {
            // Anywhere in the time of about three sends: some five writes.
            const int64_t span{std::chrono::duration_cast<std::chrono::microseconds>(3 * one_send).count()};
            const std::chrono::microseconds at{std::uniform_int_distribution<int64_t>{0, span}(rng)};
            std::this_thread::sleep_for(at);
            when = "at " + std::to_string(at.count() / 1000) + " ms";
        }
        child.Signal(SIGKILL);
        EXPECT_EQ(child.Wait(), -1);
        std::istringstream rest{child.ReceiveAll()};
        while (std::getline(rest, line)) Take(line, round);
        label = "kill " + std::to_string(k + 1) + " " + when + " (" + Describe(round) + ")";
        pending = round;
    }
    testlib::Child last{[&](int in, int out) { return RunChild(datadir, pending, Mode::CheckOnly, 0, in, out); }};
    check(last);
    EXPECT_EQ(last.Wait(), 0);
    for (const std::string& r : record) std::printf("%s\n", r.c_str());
}

// Unlocked through the passphrase dialog when the page asks, with every
// log category on.
TEST(SendCoinsCrashTests, SendFromAnEncryptedWalletLeavesThePassphraseInNoLogOrSettings)
{
    guitest::PageRig rig{{"-debug=all"}};
    WalletModel& enc{rig.Wallet("enc")};
    rig.Mine("enc", 101);
    const std::string pass{"Kq7-unlock-phrase-zz41"};
    ASSERT_TRUE(enc.setWalletEncrypted(SecureString{pass.begin(), pass.end()}));
    ASSERT_TRUE(Polled(enc));
    int asked{0};
    QObject::connect(&enc, &WalletModel::requireUnlock, [&] {
        ++asked;
        AskPassphraseDialog dlg{AskPassphraseDialog::Unlock, nullptr};
        dlg.setModel(&enc);
        dlg.show();
        QTest::keyClicks(dlg.findChild<QLineEdit*>("passEdit1"), QString::fromStdString(pass));
        dlg.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    std::string txid;
    {
        SendCoinsDialog page{rig.app->getPlatformStyle()};
        page.setClientModel(rig.client.get());
        page.setModel(&enc);
        page.show();
        SendCoinsEntry& entry{*page.entryList().at(0)};
        entry.form().payTo->setText(QString::fromStdString(Burn(1)));
        entry.form().payAmount->setValue(COIN);
        QObject::connect(&page, &SendCoinsDialog::coinsSent, [&](const uint256& id) { txid = id.GetHex(); });
        Confirmer confirmer;
        page.form().sendButton->click();
    }
    ASSERT_FALSE(txid.empty());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(enc.getEncryptionStatus(), WalletModel::Locked);

    QSettings settings;
    settings.sync();
    const std::string log{rig.Log()};
    EXPECT_GT(guitest::Count(log, txid), 0) << "the send is not in the log";
    const fs::path files[]{fs::PathFromUtf8(rig.datadir) / "regtest" / "debug.log",
                           fs::PathFromUtf8(settings.fileName().toStdString()),
                           fs::PathFromUtf8(rig.datadir) / "regtest" / "settings.json"};
    for (const auto& file : files) {
        const std::string text{testlib::ReadText(file)};
        EXPECT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.find(pass), std::string::npos) << file;
    }
}

} // namespace
