// The coin control dialog and its summary over real wallets of a regtest
// node started in the process: coins at several addresses with change among
// them, locks that reach the wallet file, the dialog closing when its wallet
// is unloaded, and the summary figures of real coins of each script kind. A
// fake wallet stands in only for a version-2 witness output, which no real
// wallet holds. Screenshots of the dialog in tree and in list mode.
#include "forwardingwallet.h"
#include "pagerig.h"

#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <qt/coincontroldialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/veltrixunits.h>
#include <qt/walletmodel.h>
#include <rpc/util.h>
#include <script/script.h>
#include <wallet/coincontrol.h>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::Args;
using Col = CoinControlDialog::Column;

const QString kApprox{QChar{0x2248}};

struct OwnCoin {
    COutPoint outpoint;
    std::string address;
    CAmount value;
};

// The wallet's unspent outputs by value.
std::map<CAmount, OwnCoin> Unspent(guitest::PageRig& rig, const std::string& wallet)
{
    // Keyed by value, so two coins of the same amount would leave only the later one. Wallets
    // looked up this way are therefore funded with amounts that all differ.
    std::map<CAmount, OwnCoin> coins;
    const UniValue list{rig.Rpc(wallet, "listunspent")};
    for (size_t i = 0; i < list.size(); ++i) {
        const UniValue& u{list[i]};
        const CAmount value{AmountFromValue(u["amount"])};
        coins[value] = {COutPoint{*Txid::FromHex(u["txid"].get_str()), static_cast<uint32_t>(u["vout"].get_int<int>())},
                        u["address"].get_str(), value};
    }
    return coins;
}

// Returns an array of one object, the form in which lockunspent and createrawtransaction take
// their outputs. To put several outpoints into one call, take element 0 of each result and collect
// them in a new array, as CoinRig does.
UniValue OutpointArg(const COutPoint& o)
{
    UniValue entry{UniValue::VType::Object};
    entry.push_kv("txid", o.hash.GetHex());
    entry.push_kv("vout", static_cast<int>(o.n));
    return Args({entry});
}

std::vector<std::string> LockedList(guitest::PageRig& rig, const std::string& wallet)
{
    std::vector<std::string> out;
    const UniValue list{rig.Rpc(wallet, "listlockunspent")};
    for (size_t i = 0; i < list.size(); ++i) {
        out.push_back(list[i]["txid"].get_str() + ":" + std::to_string(list[i]["vout"].get_int<int>()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string Text(const COutPoint& o) { return o.hash.GetHex() + ":" + std::to_string(o.n); }

QTreeWidget& Tree(CoinControlDialog& d) { return *d.findChild<QTreeWidget*>("treeWidget"); }
QString Label(QWidget& d, const char* name) { return d.findChild<QLabel*>(name)->text(); }

// Visits rows at any depth, so it works in list mode and in tree mode, and returns null if no row
// carries the outpoint. Rows are replaced when the dialog rebuilds them, as on a change of mode or
// palette, so look them up again afterwards instead of keeping the pointer.
QTreeWidgetItem* RowOf(QTreeWidget& tree, const COutPoint& o)
{
    for (QTreeWidgetItemIterator it{&tree}; *it; ++it) {
        if ((*it)->data(Col::ColumnAddress, CoinControlDialog::OutpointTxidRole).toString().toStdString() ==
                o.hash.GetHex() &&
            (*it)->data(Col::ColumnAddress, CoinControlDialog::OutpointIndexRole).toUInt() == o.n) {
            return *it;
        }
    }
    return nullptr;
}

// For tree mode, where each top-level row is one address group. A change coin files under the
// address its transaction spent from, so it is found through that address and not its own.
QTreeWidgetItem* GroupOf(QTreeWidget& tree, const std::string& address)
{
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        if (tree.topLevelItem(i)->text(Col::ColumnAddress).toStdString() == address) return tree.topLevelItem(i);
    }
    return nullptr;
}

// Opens the row's context menu as a right click would, notes which entries
// are enabled, and triggers the entry named action (none: just closes).
QStringList Menu(CoinControlDialog& d, QTreeWidgetItem* row, const QString& action = {})
{
    QTreeWidget& tree{Tree(d)};
    // The position sent with the signal has to lie on the row inside the viewport, so the row is
    // scrolled into view before its rectangle is read.
    tree.scrollToItem(row);
    const QPoint at{tree.visualItemRect(row).center()};
    QStringList enabled;
    // The emit below stays in the menu's event loop until the menu closes. The zero timer fires in
    // that loop, reads the entries and closes the menu, so enabled is filled before the function
    // returns. Without the timer the test would hang.
    QTimer::singleShot(0, [&] {
        auto* menu{qobject_cast<QMenu*>(QApplication::activePopupWidget())};
        ASSERT_NE(menu, nullptr);
        QAction* chosen{nullptr};
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator() && a->isEnabled()) enabled << a->text();
            if (a->text() == action) chosen = a;
        }
        // Closed first, then triggered directly, so the action's slot has run by the time Menu()
        // returns.
        menu->close();
        if (chosen) chosen->trigger();
    });
    Q_EMIT tree.customContextMenuRequested(at);
    return enabled;
}

QString Clipboard() { return QApplication::clipboard()->text(); }

void ClickHeader(QTreeWidget& tree, int section)
{
    QHeaderView* h{tree.header()};
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint{h->sectionViewportPosition(section) + 5, 5});
}

std::vector<CAmount> Order(QTreeWidget& tree)
{
    // Reads the raw amount stored in the row, not its text. In tree mode the top-level rows are
    // groups, so the values are group totals, such as 19 VTR for the 9 and 10 VTR coins together.
    std::vector<CAmount> values;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        values.push_back(tree.topLevelItem(i)->data(Col::ColumnAmount, Qt::UserRole).toLongLong());
    }
    return values;
}

// Wallet "a" holds 9 and 10 VTR at one labelled address (12 confirmations)
// and the change of a spent 3 VTR coin from a second labelled address (3
// confirmations); "m" mined the blocks.
class CoinRig : public guitest::PageRig
{
public:
    // The confirmations follow from the blocks: the three payments are mined in the first of 9
    // blocks and gain 3 more, which gives 12, and the change is mined in the first of the last 3.
    // The 101 blocks before that are what it takes for m's first coinbase to mature.
    CoinRig() : a{Wallet("a")}
    {
        Wallet("m");
        Mine("m", 101);
        alpha = NewAddress("a", "alpha");
        beta = NewAddress("a", "beta");
        Rpc("m", "sendtoaddress", Args({alpha, "9"}));
        Rpc("m", "sendtoaddress", Args({alpha, "10"}));
        Rpc("m", "sendtoaddress", Args({beta, "3"}));
        Mine("m", 9);
        auto coins{Unspent(*this, "a")};
        nine = coins.at(9 * COIN);
        ten = coins.at(10 * COIN);
        // Only the 3 VTR coin can pay, so its change files under beta.
        Rpc("a", "lockunspent", Args({false, Args({OutpointArg(nine.outpoint)[0], OutpointArg(ten.outpoint)[0]})}));
        Rpc("a", "sendtoaddress", Args({NewAddress("m"), "1"}));
        // Without a list of outputs, true releases every lock, so the tests start with none.
        Rpc("a", "lockunspent", Args({true}));
        Mine("m", 3);
        for (const auto& [value, coin] : Unspent(*this, "a")) {
            if (value != 9 * COIN && value != 10 * COIN) change = coin;
        }
        // 3 VTR less the 1 VTR paid and the fee leaves a little under 2 VTR. Change from the 9 or
        // 10 VTR coin would be well above that range.
        EXPECT_GT(change.value, COIN);
        EXPECT_LT(change.value, 2 * COIN);
    }

    // Waits until the window is exposed, since item rectangles, header positions and simulated
    // input depend on a laid-out window. The caller owns the dialog, which works on cc directly
    // and must go before it.
    std::unique_ptr<CoinControlDialog> Dialog(wallet::CCoinControl& cc, WalletModel* model = nullptr)
    {
        auto d{std::make_unique<CoinControlDialog>(cc, model ? model : &a, app->getPlatformStyle())};
        d->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d.get()));
        return d;
    }

    // Owned by the models list of the rig; the reference dangles once a test has removed that
    // entry.
    WalletModel& a;
    std::string alpha, beta;
    OwnCoin nine, ten, change;
};

Txid FakeTxid(char digit) { return *Txid::FromHex(std::string(64, digit)); }

QString Vtr(CAmount value) { return VeltrixUnits::format(VeltrixUnit::VTR, value); }

TEST(CoinControlDialogTests, RowsSortingAndCopies)
{
    CoinRig rig;
    wallet::CCoinControl cc;
    cc.Select(rig.ten.outpoint);
    // A locked coin for the screenshots and the menu.
    rig.Rpc("a", "lockunspent", Args({false, OutpointArg(rig.nine.outpoint)}));
    {
        // No saved settings: list mode, by amount, descending.
        auto d{rig.Dialog(cc)};
        QTreeWidget& tree{Tree(*d)};
        EXPECT_EQ(d->windowTitle(), "Coin Selection");
        EXPECT_TRUE(d->findChild<QAbstractButton*>("radioListMode")->isChecked());
        EXPECT_EQ(tree.header()->sortIndicatorSection(), Col::ColumnAmount);
        EXPECT_EQ(tree.header()->sortIndicatorOrder(), Qt::DescendingOrder);
        EXPECT_EQ(Order(tree), (std::vector<CAmount>{10 * COIN, 9 * COIN, rig.change.value}));
        EXPECT_TRUE(tree.alternatingRowColors());

        QTreeWidgetItem* nine{RowOf(tree, rig.nine.outpoint)};
        QTreeWidgetItem* chg{RowOf(tree, rig.change.outpoint)};
        ASSERT_TRUE(nine && chg);
        EXPECT_EQ(nine->text(Col::ColumnLabel), "alpha");
        EXPECT_EQ(nine->text(Col::ColumnAddress).toStdString(), rig.alpha);
        EXPECT_EQ(nine->text(Col::ColumnAmount), Vtr(9 * COIN));
        EXPECT_EQ(nine->text(Col::ColumnConfirmations), "12");
        EXPECT_FALSE(nine->flags() & Qt::ItemIsEnabled);
        EXPECT_FALSE(nine->icon(Col::ColumnCheckbox).isNull());
        EXPECT_EQ(chg->text(Col::ColumnLabel), "(change)");
        EXPECT_EQ(chg->toolTip(Col::ColumnLabel).toStdString(), "change from beta (" + rig.beta + ")");
        EXPECT_EQ(chg->text(Col::ColumnAddress).toStdString(), rig.change.address);
        EXPECT_NE(rig.change.address, rig.beta);
        EXPECT_EQ(Label(*d, "labelLocked"), "(1 locked)");
        guitest::SaveScreenshot(*d, "send/coincontrol_list_locked");

        // The summary's copy actions: "≈" and the unit go, the figure stays.
        const auto copy{[&](const char* name) {
            // The labels use ActionsContextMenu, so the label's one action is its whole context
            // menu and can be triggered without opening anything.
            auto* label{d->findChild<QLabel*>(name)};
            EXPECT_EQ(label->contextMenuPolicy(), Qt::ActionsContextMenu);
            EXPECT_EQ(label->actions().size(), 1);
            label->actions().at(0)->trigger();
            return Clipboard();
        }};
        // Ten VTR selected, no recipients: 148 bytes at the fallback fee.
        EXPECT_EQ(Label(*d, "labelCoinControlFee"), kApprox + VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, 2960));
        // 2960 over 148 bytes is 20 tovins per byte. Without recipients the estimate still equals
        // that of one recipient plus change, as the P2WPKH case of the summary test shows with 148
        // bytes too.
        EXPECT_EQ(copy("labelCoinControlQuantity"), "1");
        EXPECT_EQ(copy("labelCoinControlAmount"), "10.00000000");
        EXPECT_EQ(copy("labelCoinControlFee"), "0.00002960");
        EXPECT_EQ(copy("labelCoinControlAfterFee"), Vtr(10 * COIN - 2960));
        EXPECT_EQ(copy("labelCoinControlBytes"), "148");
        EXPECT_EQ(copy("labelCoinControlChange"), "0.00000000");
        // A thin space is not the plain space before the unit, so the copy has to keep 345 as well
        // instead of ending after 12.
        d->findChild<QLabel*>("labelCoinControlAmount")->setText("12" + QString{QChar{0x2009}} + "345");
        EXPECT_EQ(copy("labelCoinControlAmount"), "12" + QString{QChar{0x2009}} + "345");

        // Header rules; amount and confirmations compare as numbers (9 before 10, 3 before 12).
        const auto indicator{[&] { return std::make_pair(tree.header()->sortIndicatorSection(), tree.header()->sortIndicatorOrder()); }};
        // A click on the current sort column flips its order. A newly chosen column starts in an
        // order of its own: label ascending, confirmations and date descending.
        ClickHeader(tree, Col::ColumnAmount);
        EXPECT_EQ(indicator(), std::make_pair(int{Col::ColumnAmount}, Qt::AscendingOrder));
        EXPECT_EQ(Order(tree), (std::vector<CAmount>{rig.change.value, 9 * COIN, 10 * COIN}));
        ClickHeader(tree, Col::ColumnLabel);
        EXPECT_EQ(indicator(), std::make_pair(int{Col::ColumnLabel}, Qt::AscendingOrder));
        EXPECT_EQ(tree.topLevelItem(0)->text(Col::ColumnLabel), "(change)");
        ClickHeader(tree, Col::ColumnConfirmations);
        EXPECT_EQ(indicator(), std::make_pair(int{Col::ColumnConfirmations}, Qt::DescendingOrder));
        ClickHeader(tree, Col::ColumnConfirmations);
        EXPECT_EQ(indicator(), std::make_pair(int{Col::ColumnConfirmations}, Qt::AscendingOrder));
        EXPECT_EQ(tree.topLevelItem(0), RowOf(tree, rig.change.outpoint));
        // The checkbox column cannot be sorted by: a click on it has to leave the indicator and
        // the rows as the previous column set them.
        ClickHeader(tree, Col::ColumnCheckbox);
        EXPECT_EQ(indicator(), std::make_pair(int{Col::ColumnConfirmations}, Qt::AscendingOrder));
        EXPECT_EQ(tree.topLevelItem(0), RowOf(tree, rig.change.outpoint));
        ClickHeader(tree, Col::ColumnDate);
        EXPECT_EQ(indicator(), std::make_pair(int{Col::ColumnDate}, Qt::DescendingOrder));

        // Switching mode rebuilds into groups.
        d->findChild<QAbstractButton*>("radioTreeMode")->click();
        // Three coins make two groups: 9 and 10 VTR under alpha, and the change under beta, the
        // address its input came from, although it lies at an address of its own.
        ASSERT_EQ(tree.topLevelItemCount(), 2);
        EXPECT_FALSE(tree.alternatingRowColors());
        QTreeWidgetItem* alpha{GroupOf(tree, rig.alpha)};
        QTreeWidgetItem* beta{GroupOf(tree, rig.beta)};
        ASSERT_TRUE(alpha && beta);
        // Only the partially checked group opens.
        EXPECT_EQ(alpha->checkState(Col::ColumnCheckbox), Qt::PartiallyChecked);
        EXPECT_TRUE(alpha->isExpanded());
        EXPECT_FALSE(beta->isExpanded());
        EXPECT_EQ(alpha->text(Col::ColumnCheckbox), "(2)");
        EXPECT_EQ(alpha->text(Col::ColumnAmount), Vtr(19 * COIN));
        EXPECT_EQ(alpha->text(Col::ColumnLabel), "alpha");
        EXPECT_TRUE(alpha->text(Col::ColumnDate).isEmpty());
        EXPECT_EQ(beta->text(Col::ColumnCheckbox), "(1)");
        EXPECT_EQ(beta->text(Col::ColumnAmount), Vtr(rig.change.value));
        QTreeWidgetItem* ten{RowOf(tree, rig.ten.outpoint)};
        ASSERT_EQ(ten->parent(), alpha);
        // At the group address: empty cells, and copies take the group's.
        EXPECT_TRUE(ten->text(Col::ColumnAddress).isEmpty());
        EXPECT_TRUE(ten->text(Col::ColumnLabel).isEmpty());
        EXPECT_EQ(RowOf(tree, rig.change.outpoint)->parent(), beta);
        EXPECT_EQ(RowOf(tree, rig.change.outpoint)->text(Col::ColumnAddress).toStdString(), rig.change.address);

        const QStringList all{"&Copy address", "Copy &label", "Copy &amount"};
        const QStringList unlocked{all + QStringList{"Copy transaction &ID and output index", "L&ock unspent"}};
        EXPECT_EQ(Menu(*d, ten, "&Copy address"), unlocked);
        EXPECT_EQ(Clipboard().toStdString(), rig.alpha);
        Menu(*d, ten, "Copy &label");
        EXPECT_EQ(Clipboard(), "alpha");
        Menu(*d, ten, "Copy transaction &ID and output index");
        EXPECT_EQ(Clipboard().toStdString(), Text(rig.ten.outpoint));
        const QStringList locked{all + QStringList{"Copy transaction &ID and output index", "&Unlock unspent"}};
        EXPECT_EQ(Menu(*d, RowOf(tree, rig.nine.outpoint)), locked);
        // A group stands for no single output, so its menu has neither the outpoint entry nor a
        // lock entry, and its amount is the total.
        EXPECT_EQ(Menu(*d, alpha, "Copy &amount"), all);
        EXPECT_EQ(Clipboard(), "19.00000000");
        Menu(*d, alpha, "&Copy address");
        EXPECT_EQ(Clipboard().toStdString(), rig.alpha);
        tree.expandAll();
        guitest::SaveScreenshot(*d, "send/coincontrol_tree_locked");

        // A palette change rebuilds the rows from the selection.
        cc.Select(rig.change.outpoint);
        // The coin was selected in cc directly, not through its row, so the check mark appears
        // only when the palette event rebuilds the rows from cc. The rebuild replaces the rows, so
        // earlier row pointers are not used after it.
        d->setPalette(QPalette{Qt::darkBlue});
        EXPECT_EQ(RowOf(tree, rig.change.outpoint)->checkState(Col::ColumnCheckbox), Qt::Checked);
        EXPECT_FALSE(RowOf(tree, rig.nine.outpoint)->icon(Col::ColumnCheckbox).isNull());
    }
    // Read after the dialog is gone, by which time its settings have been written. A false
    // nCoinControlMode means tree mode, and order 1 is Qt::DescendingOrder, the state the last
    // header click left.
    QSettings settings;
    EXPECT_FALSE(settings.value("nCoinControlMode").toBool());
    EXPECT_EQ(settings.value("nCoinControlSortColumn").toInt(), Col::ColumnDate);
    EXPECT_EQ(settings.value("nCoinControlSortOrder").toInt(), 1);
    {
        // The saved mode and sort come back.
        auto d{rig.Dialog(cc)};
        EXPECT_TRUE(d->findChild<QAbstractButton*>("radioTreeMode")->isChecked());
        EXPECT_EQ(Tree(*d).header()->sortIndicatorSection(), Col::ColumnDate);
    }
    // A stored column outside the six is ignored: the default sort stays.
    for (const int column : {6, -1}) {
        // Set anew for each column, because the dialog of the previous round stores its own sort.
        // Order 0 is ascending, so the descending sort below shows that the stored order is
        // dropped together with the bad column. The mode is still tree, hence the group total of
        // 19 VTR.
        settings.setValue("nCoinControlSortColumn", column);
        settings.setValue("nCoinControlSortOrder", 0);
        auto d{rig.Dialog(cc)};
        EXPECT_EQ(Tree(*d).header()->sortIndicatorSection(), Col::ColumnAmount) << column;
        EXPECT_EQ(Tree(*d).header()->sortIndicatorOrder(), Qt::DescendingOrder) << column;
        EXPECT_EQ(Order(Tree(*d)), (std::vector<CAmount>{19 * COIN, rig.change.value})) << column;
    }
}

TEST(CoinControlDialogTests, SelectionAndLocks)
{
    CoinRig rig;
    wallet::CCoinControl cc;
    // No wallet coin has this outpoint, so no row stands for it. It shows which actions change
    // only the coins of the rows and which clear the whole selection.
    const COutPoint unlisted{FakeTxid('7'), 7};
    const auto selected{[&] {
        const std::vector<COutPoint> list{cc.ListSelected()};
        return std::set<COutPoint>(list.begin(), list.end());
    }};
    // Selected and locked: the rebuild unselects it.
    cc.Select(rig.nine.outpoint);
    cc.Select(unlisted);
    rig.Rpc("a", "lockunspent", Args({false, OutpointArg(rig.nine.outpoint)}));
    QSettings{}.setValue("nCoinControlMode", false);
    auto d{rig.Dialog(cc)};
    QTreeWidget& tree{Tree(*d)};
    QTreeWidgetItem* nine{RowOf(tree, rig.nine.outpoint)};
    QTreeWidgetItem* ten{RowOf(tree, rig.ten.outpoint)};
    QTreeWidgetItem* alpha{GroupOf(tree, rig.alpha)};
    QTreeWidgetItem* beta{GroupOf(tree, rig.beta)};
    ASSERT_TRUE(nine && ten && alpha && beta);
    // Building the rows drops the locked coin from cc but leaves an entry without a row alone. The
    // quantity is 0 all the same, because unlisted is not a coin the wallet knows.
    EXPECT_EQ(selected(), std::set<COutPoint>{unlisted});
    EXPECT_EQ(nine->checkState(Col::ColumnCheckbox), Qt::Unchecked);
    EXPECT_FALSE(nine->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(nine->icon(Col::ColumnCheckbox).isNull());
    EXPECT_EQ(Label(*d, "labelCoinControlQuantity"), "0");

    // The group with the locked coin: the other is selected, the group partial.
    alpha->setCheckState(Col::ColumnCheckbox, Qt::Checked);
    // Checking the group checks its children. The locked nine refuses, so the group ends partly
    // checked although it was set to checked.
    EXPECT_EQ(selected(), (std::set<COutPoint>{unlisted, rig.ten.outpoint}));
    EXPECT_EQ(nine->checkState(Col::ColumnCheckbox), Qt::Unchecked);
    EXPECT_EQ(alpha->checkState(Col::ColumnCheckbox), Qt::PartiallyChecked);
    EXPECT_EQ(Label(*d, "labelCoinControlQuantity"), "1");
    EXPECT_EQ(Label(*d, "labelCoinControlAmount"), VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, 10 * COIN));

    // (un)select all with something checked clears the whole selection.
    auto* select_all{d->findChild<QAbstractButton*>("pushButtonSelectAll")};
    select_all->click();
    // Even unlisted goes, though no row stands for it: the button empties the selection, not just
    // the part shown in the rows.
    EXPECT_TRUE(selected().empty());
    EXPECT_EQ(alpha->checkState(Col::ColumnCheckbox), Qt::Unchecked);
    EXPECT_EQ(Label(*d, "labelCoinControlQuantity"), "0");
    // With nothing checked it checks every row; the locked one bounces back.
    select_all->click();
    EXPECT_EQ(selected(), (std::set<COutPoint>{rig.ten.outpoint, rig.change.outpoint}));
    EXPECT_EQ(nine->checkState(Col::ColumnCheckbox), Qt::Unchecked);
    EXPECT_EQ(beta->checkState(Col::ColumnCheckbox), Qt::Checked);
    EXPECT_EQ(Label(*d, "labelCoinControlQuantity"), "2");

    // Unlocking from the menu: enabled again, still unchecked; no lock left.
    Menu(*d, nine, "&Unlock unspent");
    EXPECT_TRUE(nine->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(nine->icon(Col::ColumnCheckbox).isNull());
    EXPECT_EQ(nine->checkState(Col::ColumnCheckbox), Qt::Unchecked);
    EXPECT_TRUE(d->findChild<QLabel*>("labelLocked")->isHidden());
    EXPECT_TRUE(LockedList(rig, "a").empty());

    // Space: a partially checked group becomes checked, a checked one unchecked.
    ASSERT_EQ(alpha->checkState(Col::ColumnCheckbox), Qt::PartiallyChecked);
    tree.setCurrentItem(alpha);
    // nine was unlocked above, so this time the whole group can be checked, and the selection
    // gains nine. Space on beta then removes the change.
    QTest::keyClick(&tree, Qt::Key_Space);
    EXPECT_EQ(alpha->checkState(Col::ColumnCheckbox), Qt::Checked);
    tree.setCurrentItem(beta);
    QTest::keyClick(&tree, Qt::Key_Space);
    EXPECT_EQ(beta->checkState(Col::ColumnCheckbox), Qt::Unchecked);
    EXPECT_EQ(selected(), (std::set<COutPoint>{rig.nine.outpoint, rig.ten.outpoint}));
    EXPECT_EQ(Label(*d, "labelCoinControlQuantity"), "2");

    // Locking from the menu unchecks and unselects first; the count is the
    // whole wallet's, a lock made elsewhere included.
    rig.Rpc("a", "lockunspent", Args({false, OutpointArg(rig.change.outpoint)}));
    // ten is selected at this point, so locking it also has to take it out of cc and lower the
    // quantity from 2 to 1. The locked count covers change, locked over RPC just before, and ten,
    // which gives 2; nine brings it to 3.
    Menu(*d, ten, "L&ock unspent");
    EXPECT_EQ(ten->checkState(Col::ColumnCheckbox), Qt::Unchecked);
    EXPECT_FALSE(ten->flags() & Qt::ItemIsEnabled);
    EXPECT_EQ(selected(), std::set<COutPoint>{rig.nine.outpoint});
    EXPECT_EQ(Label(*d, "labelCoinControlQuantity"), "1");
    EXPECT_EQ(Label(*d, "labelLocked"), "(2 locked)");
    EXPECT_FALSE(d->findChild<QLabel*>("labelLocked")->isHidden());
    Menu(*d, nine, "L&ock unspent");
    EXPECT_EQ(Label(*d, "labelLocked"), "(3 locked)");
    // Kept apart from the full list because a reload keeps only these two: the lock on change was
    // made over RPC without the persistent argument.
    std::vector<std::string> menu_locks{Text(rig.nine.outpoint), Text(rig.ten.outpoint)};
    std::sort(menu_locks.begin(), menu_locks.end());
    std::vector<std::string> all_locks{menu_locks};
    all_locks.push_back(Text(rig.change.outpoint));
    std::sort(all_locks.begin(), all_locks.end());
    EXPECT_EQ(LockedList(rig, "a"), all_locks);

    // Escape ends the dialog as accepted.
    QSignalSpy finished{d.get(), &QDialog::finished};
    QTest::keyClick(&tree, Qt::Key_Escape);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    // The dialog uses rig.a, so it goes before the model is taken out of the list. After that
    // rig.a must not be touched, and the locks are read over RPC.
    d.reset();

    // The menu's locks were written to the wallet file and outlive a reload;
    // the one made without persistence does not.
    rig.models.erase(std::remove_if(rig.models.begin(), rig.models.end(),
                                    [&](const auto& m) { return m.get() == &rig.a; }),
                     rig.models.end());
    rig.Rpc("", "unloadwallet", Args({"a"}));
    rig.Rpc("", "loadwallet", Args({"a"}));
    EXPECT_EQ(LockedList(rig, "a"), menu_locks);
}

// The wallet unloaded over RPC while the dialog is open: the model goes and
// the dialog closes. The page that owned the coin control may be gone too,
// so nothing afterwards may reach it: here it stays alive to show that
// clicks, the menu and the lock slots leave it as it was.
TEST(CoinControlDialogTests, ClosesWhenTheWalletGoes)
{
    CoinRig rig;
    wallet::CCoinControl cc;
    cc.Select(rig.ten.outpoint);
    auto d{rig.Dialog(cc)};
    QTreeWidget& tree{Tree(*d)};
    QPointer<WalletModel> alive{&rig.a};
    // Plays the model's owner: on unload it takes the model out of the list and has it deleted
    // later from the event loop, not from inside the model's own signal. alive turns null when
    // that happens.
    QObject::connect(&rig.a, &WalletModel::unload, &rig.a, [&] {
        auto it{std::find_if(rig.models.begin(), rig.models.end(), [&](const auto& m) { return m.get() == &rig.a; })};
        ASSERT_NE(it, rig.models.end());
        it->release()->deleteLater();
        rig.models.erase(it);
    });
    std::atomic<bool> done{false};
    // On another thread, because this one has to run its event loop for the deferred delete while
    // the RPC waits for the wallet to be released.
    std::thread unload{[&] {
        rig.node().executeRpc("unloadwallet", Args({"a"}), "");
        done = true;
    }};
    // The unload returns once the wallet's files are flushed and closed,
    // which a stalling disk can make slow.
    EXPECT_TRUE(guitest::WaitUntil([&] { return done.load() && !alive && !d->isVisible(); }, 60000));
    unload.join();
    ASSERT_FALSE(alive);

    // The rows outlive the model but must no longer act. What follows tries to reach cc through
    // the dialog, and the selection is compared with this copy at the end.
    const std::vector<COutPoint> before{cc.ListSelected()};
    for (QTreeWidgetItemIterator it{&tree}; *it; ++it) {
        (*it)->setCheckState(Col::ColumnCheckbox, Qt::Unchecked);
        (*it)->setCheckState(Col::ColumnCheckbox, Qt::Checked);
    }
    d->findChild<QAbstractButton*>("pushButtonSelectAll")->click();
    d->findChild<QAbstractButton*>("radioTreeMode")->click();
    QTreeWidgetItem* row{RowOf(tree, rig.ten.outpoint)};
    ASSERT_NE(row, nullptr);
    // Unlike in Menu(), nothing here would close a menu, so the call returns only if none is
    // opened once the model is gone.
    Q_EMIT tree.customContextMenuRequested(tree.visualItemRect(row).center());
    for (const char* slot : {"lockCoin", "unlockCoin", "updateLabelLocked"}) {
        // Invoked by name through the meta-object; a false result means that no such slot was
        // found.
        EXPECT_TRUE(QMetaObject::invokeMethod(d.get(), slot)) << slot;
    }
    EXPECT_EQ(cc.ListSelected(), before);
    EXPECT_TRUE(cc.IsSelected(rig.ten.outpoint));
    d.reset();
}

// The summary's labels as the send page carries them, with its
// insufficient-funds label.
class SummaryTarget : public QDialog
{
public:
    // updateSummaryLabels finds these children by object name, so the names have to match those it
    // looks for. The labels belong to this widget, which is never shown.
    SummaryTarget()
    {
        for (const char* name : {"labelCoinControlQuantity", "labelCoinControlAmount", "labelCoinControlFee",
                                 "labelCoinControlAfterFee", "labelCoinControlBytes", "labelCoinControlChange",
                                 "labelCoinControlChangeText", "labelCoinControlFeeText",
                                 "labelCoinControlAfterFeeText", "labelCoinControlInsuffFunds"}) {
            (new QLabel(this))->setObjectName(name);
        }
    }
    QString operator[](const char* name) const { return findChild<QLabel*>(name)->text(); }
    QLabel* operator()(const char* name) const { return findChild<QLabel*>(name); }
};

QString Money(CAmount value) { return VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, value); }

QString Shortest(double value)
{
    char buf[64];
    // to_chars without a format writes the shortest digits that read back as the same double. It
    // adds no terminator, so the length is taken from res.ptr.
    const auto res{std::to_chars(buf, buf + sizeof buf, value)};
    return QString::fromLatin1(buf, res.ptr - buf);
}

TEST(CoinControlSummaryTests, FiguresOfRealCoins)
{
    guitest::PageRig rig;
    WalletModel& s{rig.Wallet("s")};
    rig.Wallet("m");
    rig.Mine("m", 101);
    const std::map<std::string, std::string> kinds{{"wpkh", "bech32"}, {"pkh", "legacy"}, {"tr", "bech32m"}};
    const std::map<std::string, std::string> amounts{{"wpkh", "1"}, {"pkh", "0.5"}, {"tr", "0.4"}};
    for (const auto& [kind, type] : kinds) {
        rig.Rpc("m", "sendtoaddress", Args({rig.Rpc("s", "getnewaddress", Args({"", type})).get_str(), amounts.at(kind)}));
    }
    // Imported keys: an uncompressed one, which no derived key is, and a
    // compressed one whose encoding begins with 3.
    const auto import_key{[&](bool compressed, const std::string& amount) {
        // The secret is a small number in the last of 32 bytes. An uncompressed key takes 1 at
        // once; a compressed one counts up until the public key starts with 3, the prefix for an
        // odd y coordinate.
        CKey key;
        for (unsigned char secret = 1;; ++secret) {
            std::vector<unsigned char> bytes(32, 0);
            bytes.back() = secret;
            key.Set(bytes.begin(), bytes.end(), compressed);
            if (!compressed || key.GetPubKey()[0] == 3) break;
        }
        const std::string plain{"pkh(" + EncodeSecret(key) + ")"};
        UniValue import{UniValue::VType::Object};
        import.push_kv("desc", plain + "#" + rig.Rpc("", "getdescriptorinfo", Args({plain}))["checksum"].get_str());
        import.push_kv("timestamp", "now");
        EXPECT_TRUE(rig.Rpc("s", "importdescriptors", Args({Args({import})}))[0]["success"].get_bool());
        rig.Rpc("m", "sendtoaddress", Args({EncodeDestination(PKHash{key.GetPubKey()}), amount}));
    }};
    import_key(false, "0.6");
    import_key(true, "0.7");
    rig.Rpc("m", "sendtoaddress", Args({rig.NewAddress("s"), "0.3"}));
    rig.Rpc("m", "sendtoaddress", Args({rig.NewAddress("s"), "0.2"}));
    rig.Mine("m", 1);
    // listunspent leaves out unconfirmed coins by default, so the block above has to be mined
    // before this lookup.
    const auto coins{Unspent(rig, "s")};
    const COutPoint wpkh{coins.at(COIN).outpoint}, pkh{coins.at(COIN / 2).outpoint},
        tr{coins.at(4 * COIN / 10).outpoint}, exact{coins.at(3 * COIN / 10).outpoint},
        spent{coins.at(2 * COIN / 10).outpoint}, uncompressed{coins.at(6 * COIN / 10).outpoint},
        odd_key{coins.at(7 * COIN / 10).outpoint};

    // A fixed 2 tovins per virtual byte: every fee is twice the bytes.
    const auto control{[](std::vector<COutPoint> inputs) {
        // The rate is given per 1000 bytes, so 2000 is 2 per byte, and 148 bytes cost 296 whatever
        // the node's own fee estimate is.
        wallet::CCoinControl cc;
        cc.m_override_fee_rate = true;
        cc.m_fee_rate = CFeeRate{2000};
        for (const COutPoint& o : inputs) cc.Select(o);
        return cc;
    }};

    // The strings are the exact label texts expected, with the approximation sign where a figure
    // depends on the estimated size. In the cases below change_enabled is true just where there
    // are recipients, and insufficient where the change is negative.
    struct Case {
        const char* what;
        std::vector<COutPoint> inputs;
        QList<CAmount> recipients;
        bool pays_fee;
        QString quantity, bytes, amount, fee, after_fee, change;
        bool change_enabled, insufficient;
    };
    const CAmount big{COIN};
    // Sizes: change dropped as dust takes 34 off 148 bytes, giving 114, and a second recipient
    // adds 34, giving 182. An uncompressed public key is 32 bytes longer, so 226 becomes 258. Dust
    // example: 1 VTR less the payment and the 296 fee leaves 545, which is below 546, so it joins
    // the fee, 296 + 545 = 841, and the change shows as zero. In the last case 1 VTR less two
    // payments of 1 VTR and the 364 fee is negative, so the insufficient-funds label appears.
    const std::vector<Case> cases{
        {"nothing selected", {}, {}, false, "0", "0", Money(0), Money(0), Money(0), Money(0), false, false},
        {"P2WPKH, one recipient", {wpkh}, {COIN / 10}, false, "1", kApprox + "148", Money(big),
         kApprox + Money(296), kApprox + Money(big - 296), kApprox + Money(big - COIN / 10 - 296), true, false},
        {"dust change joins the fee", {wpkh}, {big - 296 - 500}, false, "1", kApprox + "114", Money(big),
         kApprox + Money(796), kApprox + Money(big - 796), Money(0), true, false},
        {"545 is dust", {wpkh}, {big - 296 - 545}, false, "1", kApprox + "114", Money(big), kApprox + Money(841),
         kApprox + Money(big - 841), Money(0), true, false},
        {"546 is change", {wpkh}, {big - 296 - 546}, false, "1", kApprox + "148", Money(big), kApprox + Money(296),
         kApprox + Money(big - 296), kApprox + Money(546), true, false},
        {"compressed P2PKH, no recipients", {pkh}, {}, false, "1", kApprox + "226", Money(COIN / 2),
         kApprox + Money(452), kApprox + Money(COIN / 2 - 452), Money(0), false, false},
        {"compressed P2PKH, key beginning with 3", {odd_key}, {}, false, "1", kApprox + "226", Money(7 * COIN / 10),
         kApprox + Money(452), kApprox + Money(7 * COIN / 10 - 452), Money(0), false, false},
        {"uncompressed P2PKH", {uncompressed}, {}, false, "1", kApprox + "258", Money(6 * COIN / 10),
         kApprox + Money(516), kApprox + Money(6 * COIN / 10 - 516), Money(0), false, false},
        {"P2TR and P2WPKH", {wpkh, tr}, {COIN / 10}, false, "2", kApprox + "206", Money(14 * COIN / 10),
         kApprox + Money(412), kApprox + Money(14 * COIN / 10 - 412), kApprox + Money(13 * COIN / 10 - 412), true,
         false},
        {"subtract fee, inputs equal the payment", {exact}, {3 * COIN / 10}, true, "1", kApprox + "114",
         Money(3 * COIN / 10), kApprox + Money(228), kApprox + Money(3 * COIN / 10 - 228), Money(0), true, false},
        {"subtract fee, change stays exact", {wpkh}, {COIN / 10}, true, "1", kApprox + "148", Money(big),
         kApprox + Money(296), kApprox + Money(big - 296), Money(big - COIN / 10), true, false},
        {"inputs short of the payment", {wpkh}, {COIN, COIN}, false, "1", kApprox + "182", Money(big),
         kApprox + Money(364), kApprox + Money(big - 364), Money(-COIN - 364), true, true},
    };
    for (const Case& c : cases) {
        SummaryTarget t;
        wallet::CCoinControl cc{control(c.inputs)};
        // Both are static members shared by all dialogs and summaries, so each case sets them,
        // whatever the one before left.
        CoinControlDialog::recipientAmounts = c.recipients;
        // When the recipient pays the fee, the change is input less payment and thus exact: 1 less
        // 0.1 VTR is 0.9 VTR, without the approximation sign. With inputs equal to the payment no
        // change is left, so the size falls to 114 bytes and the fee to 228.
        CoinControlDialog::fRecipientPaysFee = c.pays_fee;
        CoinControlDialog::updateSummaryLabels(cc, &s, &t);
        EXPECT_EQ(t["labelCoinControlQuantity"], c.quantity) << c.what;
        EXPECT_EQ(t["labelCoinControlBytes"], c.bytes) << c.what;
        EXPECT_EQ(t["labelCoinControlAmount"], c.amount) << c.what;
        EXPECT_EQ(t["labelCoinControlFee"], c.fee) << c.what;
        EXPECT_EQ(t["labelCoinControlAfterFee"], c.after_fee) << c.what;
        EXPECT_EQ(t["labelCoinControlChange"], c.change) << c.what;
        EXPECT_EQ(t("labelCoinControlChange")->isEnabled(), c.change_enabled) << c.what;
        EXPECT_EQ(t("labelCoinControlChangeText")->isEnabled(), c.change_enabled) << c.what;
        // isHidden() instead of isVisible(): t is never shown, so no child of it is visible, but
        // the label's own hidden flag can still be read.
        EXPECT_EQ(!t("labelCoinControlInsuffFunds")->isHidden(), c.insufficient) << c.what;
        for (const char* name : {"labelCoinControlFee", "labelCoinControlAfterFee", "labelCoinControlChange",
                                 "labelCoinControlFeeText", "labelCoinControlAfterFeeText", "labelCoinControlChangeText"}) {
            EXPECT_TRUE(t(name)->toolTip().startsWith("Can vary +/- ")) << c.what << name;
            EXPECT_EQ(t(name)->toolTip(), t("labelCoinControlFee")->toolTip()) << c.what << name;
        }
    }

    // The tooltip's figure is fee per byte in the shortest exact form.
    {
        SummaryTarget t;
        wallet::CCoinControl cc{control({wpkh})};
        CoinControlDialog::recipientAmounts = {big - 296 - 545};
        CoinControlDialog::fRecipientPaysFee = false;
        CoinControlDialog::updateSummaryLabels(cc, &s, &t);
        // The dust case again: its fee is 296 plus 545, so the rate shown is 841 / 114, about
        // 7.38, and not the 2 that was set.
        EXPECT_EQ(t("labelCoinControlFee")->toolTip(),
                  "Can vary +/- " + Shortest(841.0 / 114) + " tovin(s) per input.");
        CoinControlDialog::recipientAmounts = {};
        wallet::CCoinControl none{control({})};
        CoinControlDialog::updateSummaryLabels(none, &s, &t);
        EXPECT_EQ(t("labelCoinControlFee")->toolTip(), "Can vary +/- 0 tovin(s) per input.");
    }

    // A coin spent elsewhere leaves the selection silently; an outpoint the
    // wallet does not know, listed before it, stays and is not counted.
    const COutPoint unknown{Txid{}, 0};
    wallet::CCoinControl cc{control({unknown, spent, wpkh})};
    ASSERT_EQ(cc.ListSelected().front(), unknown);
    UniValue to{UniValue::VType::Object};
    to.push_kv(rig.NewAddress("m"), "0.19");
    const std::string raw{rig.Rpc("", "createrawtransaction", Args({OutpointArg(spent), to})).get_str()};
    // Sent through the node without telling cc, and left unmined: an unconfirmed spend is enough
    // to drop the coin from the selection. 0.2 in and 0.19 out leave 0.01 VTR as the fee.
    rig.Rpc("", "sendrawtransaction", Args({rig.Rpc("s", "signrawtransactionwithwallet", Args({raw}))["hex"]}));
    SummaryTarget t;
    CoinControlDialog::recipientAmounts = {};
    CoinControlDialog::updateSummaryLabels(cc, &s, &t);
    EXPECT_EQ(cc.ListSelected(), (std::vector<COutPoint>{unknown, wpkh}));
    EXPECT_EQ(t["labelCoinControlQuantity"], "1");
    EXPECT_EQ(t["labelCoinControlAmount"], Money(big));
    CoinControlDialog::recipientAmounts = {};
    CoinControlDialog::fRecipientPaysFee = false;
}

// A version-2 witness output, which no real wallet holds: the wallet's
// answers are forwarded except for that one coin. It counts the summaries
// (one getCoins each).
class FutureWitnessWallet : public guitest::ForwardingWallet
{
public:
    FutureWitnessWallet(std::unique_ptr<interfaces::Wallet> real, COutPoint coin)
        : ForwardingWallet{std::move(real)}, m_coin{coin}
    {
        // OP_2 followed by a 32-byte push is a witness program of version 2. The same bytes build
        // the address in listCoins(), so the row and the coin agree.
        m_out.txout = CTxOut{5 * COIN, CScript() << OP_2 << std::vector<unsigned char>(32, 0x42)};
        m_out.depth = 1;
    }
    CoinsList listCoins() override
    {
        CoinsList list{ForwardingWallet::listCoins()};
        list[WitnessUnknown{2, std::vector<unsigned char>(32, 0x42)}].emplace_back(m_coin, m_out);
        return list;
    }
    std::vector<interfaces::WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) override
    {
        // Counted on entry, so a summary that ends in an exception counts too.
        ++summaries;
        std::vector<interfaces::WalletTxOut> out{ForwardingWallet::getCoins(outputs)};
        for (size_t i = 0; i < outputs.size(); ++i) {
            // Answers match the requested outpoints by position, so the real wallet's entry for
            // m_coin at the same index is replaced.
            if (outputs[i] == m_coin) out[i] = m_out;
        }
        return out;
    }

    int summaries{0};

private:
    COutPoint m_coin;
    interfaces::WalletTxOut m_out;
};

TEST(CoinControlSummaryTests, FutureWitnessVersionIsCaught)
{
    guitest::PageRig rig;
    rig.Wallet("m");
    rig.Mine("m", 101);
    std::vector<bilingual_str> warnings;
    // Created through the loader, not through rig.Wallet(), because the wallet interface itself is
    // needed to wrap it.
    auto real{rig.node().walletLoader().createWallet("f", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(real);
    const COutPoint future{FakeTxid('f'), 0};
    auto fake{std::make_unique<FutureWitnessWallet>(std::move(*real), future)};
    // Taken before the wallet moves into the model, which then owns it; the object itself stays in
    // place, so the reference is valid as long as the model lives.
    FutureWitnessWallet& counted{*fake};
    rig.models.push_back(std::make_unique<WalletModel>(std::move(fake), *rig.client, rig.app->getPlatformStyle()));
    WalletModel& f{*rig.models.back()};
    rig.Rpc("m", "sendtoaddress", Args({rig.NewAddress("f"), "2"}));
    rig.Mine("m", 1);
    const OwnCoin real_coin{Unspent(rig, "f").at(2 * COIN)};

    wallet::CCoinControl cc;
    cc.Select(future);
    SummaryTarget t;
    CoinControlDialog::recipientAmounts = {};
    // Called directly, updateSummaryLabels lets the exception out. The empty quantity label
    // checked below shows that it throws before that label is written.
    try {
        CoinControlDialog::updateSummaryLabels(cc, &f, &t);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to spend future segwit version script");
    }
    EXPECT_TRUE(t["labelCoinControlQuantity"].isEmpty());

    // The dialog catches it: its labels stay, it logs, and it stays usable.
    // Building the rows, checked ones among them, computes one summary.
    counted.summaries = 0;
    CoinControlDialog d{cc, &f, rig.app->getPlatformStyle()};
    EXPECT_EQ(counted.summaries, 1);
    d.show();
    QTreeWidget& tree{Tree(d)};
    // The constructor's summary threw, so these are the texts the dialog started with: a computed
    // zero amount would have eight decimals, not 0.00.
    EXPECT_EQ(Label(d, "labelCoinControlQuantity"), "0");
    EXPECT_EQ(Label(d, "labelCoinControlAmount"), "0.00 VTR");
    // future is still selected, so the new summary throws again: the selection gains the real coin
    // while the label keeps its old 0. Unchecking future lets the figures through.
    RowOf(tree, real_coin.outpoint)->setCheckState(Col::ColumnCheckbox, Qt::Checked);
    EXPECT_TRUE(cc.IsSelected(real_coin.outpoint));
    EXPECT_EQ(Label(d, "labelCoinControlQuantity"), "0");
    RowOf(tree, future)->setCheckState(Col::ColumnCheckbox, Qt::Unchecked);
    EXPECT_EQ(Label(d, "labelCoinControlQuantity"), "1");
    EXPECT_EQ(Label(d, "labelCoinControlAmount"), Money(2 * COIN));
    // So does "(un)select all", however many rows it changes.
    for (const int rows_checked : {0, 2}) {
        // The first click finds the real coin checked and clears everything; the second checks
        // both rows. That brings future back, so the second summary throws, yet it is still
        // computed just once.
        counted.summaries = 0;
        d.findChild<QAbstractButton*>("pushButtonSelectAll")->click();
        EXPECT_EQ(counted.summaries, 1);
        EXPECT_EQ(cc.ListSelected().size(), size_t(rows_checked)) << rows_checked;
    }

    std::ifstream log{rig.datadir + "/regtest/debug.log"};
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("Trying to spend future segwit version script"), std::string::npos);
}

} // namespace
