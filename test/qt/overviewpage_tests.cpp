// The overview page over real wallets: the five newest rows, hidden
// conflicts, balances, privacy mode, row painting, alerts and clicks, and the
// page without a client model. Screenshots of the page.
#include "pagerig.h"

#include <qt/optionsmodel.h>
#include <qt/overviewpage.h>
#include <qt/transactiontablemodel.h>
#include <qt/veltrixunits.h>
#include <rpc/util.h>

#include <QAbstractProxyModel>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusTipEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using guitest::Args;

// The status tips that reach the page's parent, as they reach the main
// window's status bar.
struct TipCatcher : QObject {
    // Tips in order of arrival. A tip that is cleared arrives as an empty string and is kept too,
    // which is how the test sees privacy mode being left.
    std::vector<QString> tips;
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Qt sends the StatusTip type with a QStatusTipEvent, so the type check is what makes the
        // downcast valid.
        if (event->type() == QEvent::StatusTip) tips.push_back(static_cast<QStatusTipEvent*>(event)->tip());
        // Returning false lets the event go on to its receiver, so the filter watches without
        // changing what the page's parent does.
        return false;
    }
};

// Looks the child up by type and object name among all descendants of the page. The null check
// does not stop the test and the reference is formed right after it, so callers must pass a name
// that exists with that type.
template <typename T>
T& Child(QWidget& page, const char* name)
{
    T* child{page.findChild<T*>(name)};
    EXPECT_NE(child, nullptr) << name;
    return *child;
}

// The txids of the list's visible rows, top to bottom.
std::vector<std::string> Shown(QListView& list)
{
    // The model can hold more rows than the list displays, because the page limits the view by
    // hiding rows. With eight payments rowCount() is 8 while this returns five txids.
    std::vector<std::string> txids;
    for (int r = 0; r < list.model()->rowCount(); ++r) {
        if (list.isRowHidden(r)) continue;
        txids.push_back(list.model()->index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    }
    return txids;
}

// Looks through hidden rows as well, so false means the row is missing from the list's model, not
// merely hidden by the five-row limit.
bool Listed(QListView& list, const std::string& txid)
{
    for (int r = 0; r < list.model()->rowCount(); ++r) {
        if (list.model()->index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() == txid) return true;
    }
    return false;
}

// Also counts hidden rows. A missing txid records a failure and gives -1, from which a model makes
// an invalid index.
int RowOf(QListView& list, const std::string& txid)
{
    for (int r = 0; r < list.model()->rowCount(); ++r) {
        if (list.model()->index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() == txid) return r;
    }
    ADD_FAILURE() << "no row of " << txid;
    return -1;
}

// Width of the painted test row. The amount rectangle below depends on it: it starts at x 62, is
// 538 wide and covers y 6 to 26, and it must match where the delegate puts the amount in a row of
// 600 by 54, or the pixel comparison fails.
constexpr int WIDTH{600};
const QRect AMOUNT_RECT{62, 6, WIDTH - 62, 21};

// Both the painted row and the expected picture start from this same white image, so any
// difference between them comes from what was drawn.
QImage Blank()
{
    QImage image{WIDTH, 54, QImage::Format_ARGB32};
    image.fill(Qt::white);
    return image;
}

// The row as the list's delegate paints it, without anti-aliasing so that
// every text pixel has the pen's colour.
QImage PaintRow(QListView& list, const QModelIndex& index)
{
    QImage image{Blank()};
    QPainter painter{&image};
    // AmountShows sets the same hint. Smoothed edges would blend the pen with the background and
    // depend on what lies beneath.
    painter.setRenderHint(QPainter::TextAntialiasing, false);
    // The state flags stay at their defaults, so the row is painted as neither selected nor
    // hovered.
    QStyleOptionViewItem option;
    option.rect = QRect{0, 0, WIDTH, 54};
    option.palette = QApplication::palette();
    list.itemDelegate()->paint(&painter, option, index);
    return image;
}

// Whether the right end of the amount line shows exactly text in colour.
bool AmountShows(const QImage& row, const QString& text, const QColor& colour)
{
    // Draws the wanted text by the delegate's rule, right-aligned in the amount rectangle, and
    // compares the two pictures pixel by pixel instead of reading any text back.
    QImage expected{Blank()};
    {
        // The inner scope ends the painter before the pixels of its image are read.
        QPainter painter{&expected};
        painter.setRenderHint(QPainter::TextAntialiasing, false);
        painter.setPen(colour);
        painter.drawText(AMOUNT_RECT, Qt::AlignRight | Qt::AlignVCenter, text);
    }
    // The compared strip begins 8 pixels left of the text: a text 120 pixels wide gives 600 - 120
    // - 8 = 472. The margin lets an extra leading character show up as a difference, while the
    // date further left is ignored.
    const int from{WIDTH - QFontMetrics{QFont{}}.horizontalAdvance(text) - 8};
    bool coloured{false};
    for (int y = AMOUNT_RECT.top(); y <= AMOUNT_RECT.bottom(); ++y) {
        for (int x = from; x < WIDTH; ++x) {
            if (row.pixel(x, y) != expected.pixel(x, y)) return false;
            // At least one pixel must have the wanted colour, otherwise two empty strips would
            // count as a match.
            coloured |= QColor{row.pixel(x, y)} == colour;
        }
    }
    return coloured;
}

// One node serves two wallets: b shows income, a shows spending, mining and balances. The sections
// build on each other, since the sent row, the balances and the mask option are reused further
// down, so their order matters.
TEST(OverviewPageTests, RecentRowsBalancesPrivacyAndPainting)
{
    // With this option the wallets do not put their own transactions into the memory pool.
    // Broadcast does so explicitly, which leaves one payment outside the pool that can be
    // abandoned.
    guitest::PageRig rig{{"-walletbroadcast=0"}};
    WalletModel& a{rig.Wallet("a")};
    WalletModel& b{rig.Wallet("b")};
    // Mature coins for every payment, so that none waits for its change.
    rig.Mine("a", 115);
    OptionsModel& options{*rig.app->getOptionsModel()};
    // The label checks below expect digits, so the page has to start unmasked.
    ASSERT_FALSE(options.getOption(OptionsModel::MaskValues).toBool());

    // Eight payments to b, a second apart, so that newest-first is one order.
    int64_t now{rig.Rpc("", "getblockheader", Args({rig.node().getBestBlockHash().GetHex()}))["time"].get_int<int64_t>()};
    // Moves the mock clock one second on before each send, giving every payment its own time, and
    // returns the txid.
    const auto pay{[&](const std::string& to, const std::string& amount) {
        rig.Rpc("", "setmocktime", Args({++now}));
        return rig.Broadcast("a", rig.Rpc("a", "sendtoaddress", Args({to, amount})).get_str());
    }};
    std::vector<std::string> paid;
    for (int i = 0; i < 8; ++i) paid.push_back(pay(rig.NewAddress("b"), "1.0"));
    rig.Sync();

    QWidget host_b;
    TipCatcher tips;
    host_b.installEventFilter(&tips);
    OverviewPage page_b{rig.app->getPlatformStyle(), &host_b};
    page_b.setWalletModel(&b);
    page_b.setClientModel(rig.client.get());
    host_b.resize(1000, 480);
    host_b.show();
    auto& list_b{Child<QListView>(page_b, "listTransactions")};
    EXPECT_TRUE(QTest::qWaitFor([&] { return list_b.model()->rowCount() == 8; }, 10000));
    // Payments 0 to 2 are still in the model but hidden, leaving 7 down to 3.
    EXPECT_EQ(Shown(list_b), (std::vector<std::string>{paid[7], paid[6], paid[5], paid[4], paid[3]}));
    // A row arriving while the page is open must push the oldest visible one, paid[3], out of the
    // five.
    paid.push_back(pay(rig.NewAddress("b"), "1.0"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return list_b.model()->rowCount() == 9; }, 10000));
    EXPECT_EQ(Shown(list_b), (std::vector<std::string>{paid[8], paid[7], paid[6], paid[5], paid[4]}));

    // Painting: b's unconfirmed income grey, bracketed, with a plus; a's
    // payment red, with no plus.
    const QModelIndex incoming{list_b.model()->index(0, TransactionTableModel::AddressColumn)};
    // No block has been mined since the payments, so row 0 is the ninth payment and still
    // unconfirmed. Grey and brackets depend on that.
    ASSERT_FALSE(incoming.data(TransactionTableModel::ConfirmedRole).toBool());
    EXPECT_TRUE(AmountShows(PaintRow(list_b, incoming), "[+1.00000000 VTR]", QColor{0x80, 0x80, 0x80}));
    // The same text without its plus must fail, which proves that the comparison notices a single
    // character.
    EXPECT_FALSE(AmountShows(PaintRow(list_b, incoming), "[1.00000000 VTR]", QColor{0x80, 0x80, 0x80}));

    // On a: a replaced payment (conflicted once its replacement is mined)
    // never shows; an abandoned one does.
    a.startPollBalance();
    const std::string to_b{rig.NewAddress("b")};
    const std::string replaced{pay(to_b, "2.0")};
    rig.Rpc("", "setmocktime", Args({++now}));
    // bumpfee makes a new transaction that spends the same coins and returns its txid. It needs
    // its own Broadcast, as the wallet does not send it.
    const std::string replacement{rig.Broadcast("a", rig.Rpc("a", "bumpfee", Args({replaced}))["txid"].get_str())};
    rig.Rpc("", "setmocktime", Args({++now}));
    // Not passed to Broadcast on purpose: abandontransaction refuses a transaction that is in the
    // memory pool.
    const std::string abandoned{rig.Rpc("a", "sendtoaddress", Args({to_b, "0.3"})).get_str()};
    rig.Rpc("a", "abandontransaction", Args({abandoned}));
    // Confirms the replacement, which turns the replaced payment into a conflicted one before the
    // page is built.
    rig.Mine("a", 1);

    QWidget host;
    host.installEventFilter(&tips);
    OverviewPage page{rig.app->getPlatformStyle(), &host};
    page.setWalletModel(&a);
    page.setClientModel(rig.client.get());
    host.resize(1000, 480);
    host.show();
    auto& list{Child<QListView>(page, "listTransactions")};
    EXPECT_TRUE(QTest::qWaitFor([&] { return Listed(list, replacement); }, 10000));
    EXPECT_FALSE(Listed(list, replaced));
    // The replaced payment must still be in the wallet's table. Together with the check above this
    // shows that the list filters it out, not that the wallet forgot it.
    bool in_table{false};
    TransactionTableModel& table{*a.getTransactionTableModel()};
    for (int r = 0; r < table.rowCount(); ++r) {
        in_table |= table.index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() == replaced;
    }
    EXPECT_TRUE(in_table);
    const std::vector<std::string> shown{Shown(list)};
    EXPECT_EQ(shown.size(), 5U);
    EXPECT_NE(std::find(shown.begin(), shown.end(), abandoned), shown.end());

    // A plain index is usable just as long as the proxy's rows stay put. Nothing is sent or mined
    // after this point, so it also serves the repaint and the click below.
    const QModelIndex sent{list.model()->index(RowOf(list, replacement), TransactionTableModel::AddressColumn)};
    const CAmount sent_amount{sent.data(TransactionTableModel::AmountRole).toLongLong()};
    // The amount is negative and includes the fee, so it lies strictly below minus two coins.
    ASSERT_LT(sent_amount, -2 * COIN);
    QString sent_text{VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, sent_amount, false,
                                                   VeltrixUnits::SeparatorStyle::Always)};
    // The brackets follow the row's own state, since a single block on top need not count as
    // confirmed.
    if (!sent.data(TransactionTableModel::ConfirmedRole).toBool()) sent_text = "[" + sent_text + "]";
    EXPECT_TRUE(AmountShows(PaintRow(list, sent), sent_text, QColor{0xFF, 0x00, 0x00}));

    // Balances: a has immature coins, b none.
    const UniValue mine{rig.Rpc("a", "getbalances")["mine"]};
    // The expected values come from the wallet's RPC, so the page is checked against a source
    // other than its own model.
    const CAmount trusted{AmountFromValue(mine["trusted"])}, pending{AmountFromValue(mine["untrusted_pending"])},
        immature{AmountFromValue(mine["immature"])};
    ASSERT_GT(immature, 0);
    const auto text{[](CAmount v) {
        return VeltrixUnits::formatWithPrivacy(VeltrixUnit::VTR, v, VeltrixUnits::SeparatorStyle::Always, false);
    }};
    // The poll only tries the wallet's lock: the page may show a poll from
    // before the last block for a moment.
    const auto shows{[&](const char* name, CAmount v) { return Child<QLabel>(page, name).text() == text(v); }};
    // All four labels must agree in the same pass, so a mix of an old and a new poll does not end
    // the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return shows("labelBalance", trusted) && shows("labelUnconfirmed", pending) &&
               shows("labelImmature", immature) && shows("labelTotal", trusted + pending + immature);
    }, 10000));
    // Repeated one by one so that a timeout above is followed by a message with the label's actual
    // text.
    EXPECT_EQ(Child<QLabel>(page, "labelUnconfirmed").text(), text(pending));
    EXPECT_EQ(Child<QLabel>(page, "labelImmature").text(), text(immature));
    EXPECT_EQ(Child<QLabel>(page, "labelTotal").text(), text(trusted + pending + immature));
    EXPECT_TRUE(Child<QLabel>(page, "labelImmature").isVisibleTo(&page));
    EXPECT_TRUE(Child<QLabel>(page, "labelImmatureText").isVisibleTo(&page));
    EXPECT_FALSE(Child<QLabel>(page_b, "labelImmature").isVisibleTo(&page_b));
    EXPECT_FALSE(Child<QLabel>(page_b, "labelImmatureText").isVisibleTo(&page_b));
    QDir{VELTRIX_QT_SCREENSHOT_DIR}.mkpath("wallet-pages");
    page.showOutOfSyncWarning(false);
    guitest::SaveScreenshot(host, "wallet-pages/overview");

    // A new display unit reaches the values and the rows.
    options.setDisplayUnit(QVariant::fromValue(VeltrixUnit::mVTR));
    // Read straight after the option is set, without a wait: the new unit must not depend on the
    // next balance poll.
    EXPECT_EQ(Child<QLabel>(page, "labelBalance").text(),
              VeltrixUnits::formatWithPrivacy(VeltrixUnit::mVTR, trusted, VeltrixUnits::SeparatorStyle::Always, false));
    const QString sent_milli{VeltrixUnits::formatWithUnit(VeltrixUnit::mVTR, sent_amount, false,
                                                          VeltrixUnits::SeparatorStyle::Always)};
    EXPECT_TRUE(AmountShows(PaintRow(list, sent), sent_text.startsWith('[') ? "[" + sent_milli + "]" : sent_milli,
                            QColor{0xFF, 0x00, 0x00}));
    options.setDisplayUnit(QVariant::fromValue(VeltrixUnit::VTR));

    // A click gives the table model's row, not the proxy's.
    QSignalSpy clicked{&page, &OverviewPage::transactionClicked};
    // Item views take mouse events on their viewport, and visualRect gives the row's place in
    // viewport coordinates.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualRect(sent).center());
    ASSERT_EQ(clicked.count(), 1);
    const QModelIndex source{clicked.at(0).at(0).value<QModelIndex>()};
    EXPECT_EQ(source.model(), &table);
    EXPECT_EQ(source, static_cast<QAbstractProxyModel*>(list.model())->mapToSource(sent));

    // Privacy: the same mask for every value, the list hidden, the tip;
    // leaving it restores all three. The option follows.
    const QString tip{"Privacy mode activated for the Overview tab. To unmask the values, uncheck Settings->Mask values."};
    const std::vector<const char*> values{"labelBalance", "labelUnconfirmed", "labelImmature", "labelTotal"};
    // Drops the tips that arrived while the pages were being set up, so the exact lists below hold
    // privacy changes alone.
    tips.tips.clear();
    page.setPrivacy(true);
    for (const char* name : values) {
        const QString shown_text{Child<QLabel>(page, name).text()};
        // The mask is the text of a zero amount with each 0 turned into #, so 0.00000000 becomes
        // #.########. It is the same for every balance and so does not give away its size.
        EXPECT_EQ(shown_text, text(0).replace('0', '#')) << name;
        EXPECT_FALSE(shown_text.contains(QRegularExpression{"[0-9]"})) << name;
    }
    EXPECT_FALSE(list.isVisibleTo(&page));
    EXPECT_EQ(page.statusTip(), tip);
    EXPECT_EQ(tips.tips, std::vector<QString>{tip});
    EXPECT_TRUE(options.getOption(OptionsModel::MaskValues).toBool());
    guitest::SaveScreenshot(host, "wallet-pages/overview-privacy");
    page.setPrivacy(false);
    // The amounts must be back at once, from what the page already knows, with no wait for a poll.
    EXPECT_EQ(Child<QLabel>(page, "labelBalance").text(), text(trusted));
    EXPECT_EQ(Child<QLabel>(page, "labelTotal").text(), text(trusted + pending + immature));
    EXPECT_TRUE(list.isVisibleTo(&page));
    EXPECT_EQ(page.statusTip(), QString{});
    EXPECT_EQ(tips.tips, (std::vector<QString>{tip, QString{}}));
    EXPECT_FALSE(options.getOption(OptionsModel::MaskValues).toBool());

    // Alerts and the out-of-sync buttons.
    auto& alerts{Child<QLabel>(page, "labelAlerts")};
    EXPECT_FALSE(alerts.isVisibleTo(&page));
    page.updateAlerts("Warning: unknown new rules activated");
    EXPECT_TRUE(alerts.isVisibleTo(&page));
    EXPECT_EQ(alerts.text(), "Warning: unknown new rules activated");
    page.showOutOfSyncWarning(true);
    EXPECT_TRUE(Child<QPushButton>(page, "labelWalletStatus").isVisibleTo(&page));
    EXPECT_TRUE(Child<QPushButton>(page, "labelTransactionsStatus").isVisibleTo(&page));
    guitest::SaveScreenshot(host, "wallet-pages/overview-alert-out-of-sync");
    QSignalSpy out_of_sync{&page, &OverviewPage::outOfSyncWarningClicked};
    QTest::mouseClick(&Child<QPushButton>(page, "labelWalletStatus"), Qt::LeftButton);
    QTest::mouseClick(&Child<QPushButton>(page, "labelTransactionsStatus"), Qt::LeftButton);
    // Both buttons report through the same signal, one emission for each click.
    EXPECT_EQ(out_of_sync.count(), 2);
    // An empty text hides the label again.
    page.updateAlerts("");
    EXPECT_FALSE(alerts.isVisibleTo(&page));
    page.showOutOfSyncWarning(false);
    EXPECT_FALSE(Child<QPushButton>(page, "labelWalletStatus").isVisibleTo(&page));
    EXPECT_FALSE(Child<QPushButton>(page, "labelTransactionsStatus").isVisibleTo(&page));

    // Without a client model (not yet given, or detached at shutdown) the
    // page masks itself and writes no option.
    OverviewPage bare{rig.app->getPlatformStyle()};
    bare.setWalletModel(&a);
    bare.setPrivacy(true);
    EXPECT_EQ(Child<QLabel>(bare, "labelBalance").text(), text(0).replace('0', '#'));
    // isHidden reads the list's own flag, so it works although this page was never shown.
    EXPECT_TRUE(Child<QListView>(bare, "listTransactions").isHidden());
    EXPECT_FALSE(options.getOption(OptionsModel::MaskValues).toBool());
    // The client model is still attached here, so the option follows. After it is detached below,
    // unmasking changes the page and leaves the option at true.
    page.setPrivacy(true);
    ASSERT_TRUE(options.getOption(OptionsModel::MaskValues).toBool());
    page.setClientModel(nullptr);
    page.setPrivacy(false);
    EXPECT_EQ(Child<QLabel>(page, "labelBalance").text(), text(trusted));
    EXPECT_TRUE(options.getOption(OptionsModel::MaskValues).toBool());
}

} // namespace
