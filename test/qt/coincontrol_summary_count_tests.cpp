// How often the coin control dialog computes its summary over a real
// wallet: once when it opens, however many rows it checks while building
// the tree, once per "(un)select all" and per row checked by hand, and not
// at all for a rebuild in the other mode. A summary per row makes opening
// the dialog over thousands of coins quadratic. The tree is built once per
// opening, in the saved mode too, and a group still shows its rows' state.
#include "forwardingwallet.h"
#include "pagerig.h"

#include <qt/coincontroldialog.h>
#include <qt/platformstyle.h>
#include <wallet/coincontrol.h>

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(CoinControlSummaryCountTests, OneSummaryPerOpenAndPerClick)
{
    guitest::PageRig rig;
    std::vector<bilingual_str> warnings;
    auto made{rig.node().walletLoader().createWallet("a", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(made);
    auto owned{std::make_unique<guitest::SummaryCountingWallet>(std::move(*made))};
    guitest::SummaryCountingWallet& counted{*owned};
    WalletModel model{std::move(owned), *rig.client, rig.app->getPlatformStyle()};
    rig.Mine("a", 105);

    wallet::CCoinControl cc;
    for (const auto& [dest, coins] : model.wallet().listCoins()) {
        for (const auto& [outpoint, out] : coins) cc.Select(outpoint);
    }
    ASSERT_EQ(cc.ListSelected().size(), 5u);

    int64_t seen{counted.get_coins_calls};
    const int64_t listed{counted.list_coins_calls};
    CoinControlDialog dialog{cc, &model, rig.app->getPlatformStyle()};
    EXPECT_EQ(counted.list_coins_calls - listed, 1) << "trees built on opening";
    dialog.show();
    const auto quantity{[&] { return dialog.findChild<QLabel*>("labelCoinControlQuantity")->text().toStdString(); }};
    EXPECT_EQ(counted.get_coins_calls - seen, 1) << "opening with every row checked";
    EXPECT_EQ(quantity(), "5");

    auto& tree{*dialog.findChild<QTreeWidget*>("treeWidget")};
    auto* select_all{dialog.findChild<QPushButton*>("pushButtonSelectAll")};
    const struct {
        const char* what;
        std::function<void()> act;
        int64_t summaries;
        const char* quantity;
    } cases[]{
        {"unselect all", [&] { select_all->click(); }, 1, "0"},
        {"select all", [&] { select_all->click(); }, 1, "5"},
        {"one row unchecked", [&] { tree.topLevelItem(0)->setCheckState(CoinControlDialog::ColumnCheckbox, Qt::Unchecked); }, 1, "4"},
        {"tree mode", [&] {
             dialog.findChild<QRadioButton*>("radioTreeMode")->click();
             // The one group holds the unchecked row: partly checked, and open.
             ASSERT_EQ(tree.topLevelItemCount(), 1);
             EXPECT_EQ(tree.topLevelItem(0)->checkState(CoinControlDialog::ColumnCheckbox), Qt::PartiallyChecked);
             EXPECT_TRUE(tree.topLevelItem(0)->isExpanded());
         }, 0, "4"},
        {"unselect all in tree mode", [&] { select_all->click(); }, 1, "0"},
        {"select all in tree mode", [&] { select_all->click(); }, 1, "5"},
    };
    for (const auto& c : cases) {
        seen = counted.get_coins_calls;
        c.act();
        EXPECT_EQ(counted.get_coins_calls - seen, c.summaries) << c.what;
        EXPECT_EQ(quantity(), c.quantity) << c.what;
    }

    // Opened in the saved tree mode: one tree built, one summary.
    QSettings{}.setValue("nCoinControlMode", false);
    seen = counted.get_coins_calls;
    const int64_t listed_before{counted.list_coins_calls};
    CoinControlDialog again{cc, &model, rig.app->getPlatformStyle()};
    EXPECT_TRUE(again.findChild<QRadioButton*>("radioTreeMode")->isChecked());
    EXPECT_EQ(counted.list_coins_calls - listed_before, 1) << "trees built on opening in tree mode";
    EXPECT_EQ(counted.get_coins_calls - seen, 1) << "opening in tree mode";
}

} // namespace
