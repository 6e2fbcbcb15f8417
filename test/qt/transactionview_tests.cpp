// The transaction history page over real wallets: the date choices, the
// filters and their typing delays, the context menu and its actions, the
// fee bump and abandon from the menu, focusing, details windows, the header
// state, the CSV export, and a wallet unloaded under an open fee-bump
// confirmation. Screenshots of the page.
#include "controllerrig.h"
#include "pagerig.h"

#include <qt/addresstablemodel.h>
#include <qt/editaddressdialog.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <lib/tempdir.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using guitest::Args;

QDateTime At(int y, int m, int d) { return QDate(y, m, d).startOfDay(); }

TEST(TransactionViewTests, DateChoiceRanges)
{
    using TV = TransactionView;
    using R = TV::DateRange;
    const std::optional<QDateTime> none;
    const QDate any{2026, 3, 1};
    struct Case {
        int choice;
        QDate today;
        R range;
    };
    const Case cases[] = {
        {TV::All, {2026, 3, 15}, {none, none}},
        {TV::Today, {2026, 3, 15}, {At(2026, 3, 15), none}},
        // 15 March 2026 is a Sunday: the Monday six days before.
        {TV::ThisWeek, {2026, 3, 15}, {At(2026, 3, 9), none}},
        {TV::ThisWeek, {2026, 3, 16}, {At(2026, 3, 16), none}},
        {TV::ThisMonth, {2026, 3, 15}, {At(2026, 3, 1), none}},
        {TV::LastMonth, {2026, 3, 15}, {At(2026, 2, 1), At(2026, 3, 1)}},
        {TV::LastMonth, {2026, 1, 20}, {At(2025, 12, 1), At(2026, 1, 1)}},
        {TV::ThisYear, {2026, 3, 15}, {At(2026, 1, 1), none}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TV::DateChoiceRange(c.choice, c.today, any, any), c.range) << c.choice << " " << c.today.toString().toStdString();
    }
    // A range of one day holds that whole day and nothing of the next.
    EXPECT_EQ(TV::DateChoiceRange(TV::Range, any, {2026, 2, 28}, {2026, 2, 28}),
              (R{At(2026, 2, 28), At(2026, 3, 1)}));
}

QString Txt(const std::string& s) { return QString::fromStdString(s); }

// The txids of the table's selected rows, top to bottom.
std::vector<std::string> Selected(QTableView& table)
{
    std::vector<std::string> txids;
    QModelIndexList rows{table.selectionModel()->selectedRows(0)};
    std::sort(rows.begin(), rows.end());
    for (const QModelIndex& i : rows) txids.push_back(i.data(TransactionTableModel::TxIdRole).toString().toStdString());
    return txids;
}

int Count(QTableView& table, const std::string& txid)
{
    int n{0};
    for (int r = 0; r < table.model()->rowCount(); ++r) {
        n += table.model()->index(r, 0).data(TransactionTableModel::TxIdRole).toString() == Txt(txid);
    }
    return n;
}

int RowOf(QTableView& table, const std::string& txid)
{
    for (int r = 0; r < table.model()->rowCount(); ++r) {
        if (table.model()->index(r, 0).data(TransactionTableModel::TxIdRole).toString() == Txt(txid)) return r;
    }
    ADD_FAILURE() << "no row of " << txid;
    return 0;
}

// A right click at point of the table's viewport, as the mouse makes it;
// whether the menu opened.
bool RightClick(QTableView& table, QMenu& menu, const QPoint& point)
{
    QContextMenuEvent event{QContextMenuEvent::Mouse, point, table.viewport()->mapToGlobal(point)};
    QApplication::sendEvent(table.viewport(), &event);
    const bool shown{menu.isVisible()};
    menu.hide();
    return shown;
}

bool MenuOnRow(QTableView& table, QMenu& menu, int row)
{
    table.clearSelection();
    table.selectRow(row);
    table.scrollTo(table.model()->index(row, 0));
    return RightClick(table, menu, table.visualRect(table.model()->index(row, 2)).center());
}

QAction* Action(QMenu& menu, const QString& text)
{
    for (QAction* a : menu.actions()) {
        if (a->text() == text) return a;
    }
    ADD_FAILURE() << "no action " << text.toStdString();
    return nullptr;
}

// Answers the fee-bump confirmation with button after its countdown.
void AnswerBump(QMessageBox::StandardButton button, const QString& shots = {})
{
    guitest::AnswerNextBox([button, shots](QMessageBox& box) -> QAbstractButton* {
        if (!shots.isEmpty()) guitest::SaveScreenshot(box, shots + "-counting");
        for (int i{0}; i < SEND_CONFIRM_DELAY; ++i) EXPECT_TRUE(QMetaObject::invokeMethod(&box, "countDown"));
        if (!shots.isEmpty()) guitest::SaveScreenshot(box, shots + "-ready");
        return box.button(button);
    });
}

class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    UrlCatcher() { QDesktopServices::setUrlHandler("https", this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("https"); }
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

QStringList ReadLines(const QString& path)
{
    QFile file{path};
    EXPECT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList lines{QString::fromUtf8(file.readAll()).split('\n')};
    EXPECT_EQ(lines.takeLast(), "");
    return lines;
}

TEST(TransactionViewTests, FiltersMenuActionsExportAndFocus)
{
    guitest::PageRig rig{{"-walletbroadcast=0"}};
    // Everything on one local day, so that the date filters have a day to
    // pick; the wallets are born that day too, so that they see every block.
    const int64_t noon{QDateTime{QDate{2026, 6, 15}, QTime{12, 0}}.toSecsSinceEpoch()};
    rig.Rpc("", "setmocktime", Args({noon}));
    WalletModel& a{rig.Wallet("a")};
    WalletModel& b{rig.Wallet("b")};
    OptionsModel& options{*rig.app->getOptionsModel()};
    ASSERT_TRUE(options.setOption(OptionsModel::ThirdPartyTxUrls, "https://a.example/tx/%s|  |nohost"));
    ASSERT_TRUE(options.setOption(OptionsModel::EnablePsbtControls, true));

    // Ten mature coins on a labelled address, so that no payment waits for change.
    const std::string mined_to{rig.NewAddress("a", "=Miner \"M\"")};
    rig.Rpc("", "generatetoaddress", Args({110, mined_to}));
    rig.Sync();

    const std::string labelled_b{rig.NewAddress("b", "bob")};
    const std::string half_to{rig.NewAddress("b")};
    rig.Rpc("a", "setlabel", Args({half_to, "known"}));
    const auto pay{[&](const std::string& to, const std::string& amount) {
        return rig.Broadcast("a", rig.Rpc("a", "sendtoaddress", Args({to, amount})).get_str());
    }};
    const std::string half{pay(half_to, "0.5")};
    const std::string under{pay(rig.NewAddress("b"), "0.49999999")};
    UniValue three{UniValue::VType::Object};
    for (int i = 0; i < 3; ++i) three.push_kv(i == 0 ? labelled_b : rig.NewAddress("b"), UniValue{"1.25"});
    const std::string many{rig.Broadcast("a", rig.Rpc("a", "sendmany", Args({"", three})).get_str())};
    rig.Mine("a", 1);
    const std::string bumpable{pay(rig.NewAddress("b"), "2.0")};
    // Committed but never broadcast: out of the memory pool, so abandonable.
    const std::string kept{rig.Rpc("a", "sendtoaddress", Args({rig.NewAddress("b"), "0.3"})).get_str()};
    rig.Sync();

    QWidget host;
    auto* host_layout{new QVBoxLayout(&host)};
    auto* view{new TransactionView(rig.app->getPlatformStyle(), &host)};
    host_layout->addWidget(view);
    view->setModel(&a);
    host.resize(900, 420);
    host.show();
    auto& table{*view->findChild<QTableView*>("transactionView")};
    auto& menu{*view->findChild<QMenu*>("contextMenu")};
    ASSERT_TRUE(QTest::qWaitFor([&] { return Count(table, kept) == 1 && Count(table, bumpable) == 1; }, 10000));

    // No stored header state: the default widths, newest first.
    const QHeaderView& header{*table.horizontalHeader()};
    const std::vector<std::pair<int, int>> widths{{TransactionTableModel::StatusColumn, 30},
                                                  {TransactionTableModel::DateColumn, 120},
                                                  {TransactionTableModel::TypeColumn, 113}};
    for (const auto& [column, width] : widths) EXPECT_EQ(header.sectionSize(column), width) << column;
    // The amount, last, stretches from its width.
    EXPECT_TRUE(header.stretchLastSection());
    EXPECT_GE(header.sectionSize(TransactionTableModel::AmountColumn), 120);
    EXPECT_EQ(header.sortIndicatorSection(), TransactionTableModel::DateColumn);
    EXPECT_EQ(header.sortIndicatorOrder(), Qt::DescendingOrder);

    // Type items and their masks.
    auto& type_box{*view->findChildren<QComboBox*>()[1]};
    const std::vector<std::pair<QString, quint32>> types{
        {"All", 0xFFFFFFFF}, {"Received with", 48}, {"Sent to", 12}, {"Mined", 2}, {"Other", 1}};
    ASSERT_EQ(type_box.count(), int(types.size()));
    for (int i = 0; i < type_box.count(); ++i) {
        EXPECT_EQ(type_box.itemText(i), types[i].first);
        EXPECT_EQ(type_box.itemData(i).toUInt(), types[i].second) << i;
    }
    const int all_rows{table.model()->rowCount()};
    const auto choose{[](QComboBox& box, int index) {
        box.setCurrentIndex(index);
        Q_EMIT box.activated(index);
    }};
    choose(type_box, 3);
    EXPECT_EQ(table.model()->rowCount(), 111);
    choose(type_box, 0);

    // The context menu: the external entries, and what each row enables.
    const QList<QAction*> actions{menu.actions()};
    ASSERT_EQ(actions.size(), 13);
    EXPECT_TRUE(actions[7]->isSeparator());
    EXPECT_EQ(actions[10]->text(), "&Edit address label");
    EXPECT_TRUE(actions[11]->isSeparator());
    EXPECT_EQ(actions[12]->text(), "Show in a.example");
    struct MenuCase {
        std::string txid;
        bool label, bump, abandon;
    };
    const MenuCase menu_cases[] = {
        {half, true, false, false},
        {under, false, false, false},
        {bumpable, false, true, false},
        {kept, false, true, true},
    };
    for (const MenuCase& c : menu_cases) {
        EXPECT_TRUE(MenuOnRow(table, menu, RowOf(table, c.txid))) << c.txid;
        EXPECT_EQ(Action(menu, "Copy &label")->isEnabled(), c.label) << c.txid;
        EXPECT_TRUE(Action(menu, "&Copy address")->isEnabled()) << c.txid;
        EXPECT_EQ(Action(menu, "Increase transaction &fee")->isEnabled(), c.bump) << c.txid;
        EXPECT_EQ(Action(menu, "A&bandon transaction")->isEnabled(), c.abandon) << c.txid;
    }

    // Each copy action copies its role of the first selected row.
    MenuOnRow(table, menu, RowOf(table, half));
    const QModelIndex half_row{table.model()->index(RowOf(table, half), 0)};
    const std::vector<std::pair<QString, int>> copies{
        {"&Copy address", TransactionTableModel::AddressRole},
        {"Copy &label", TransactionTableModel::LabelRole},
        {"Copy &amount", TransactionTableModel::FormattedAmountRole},
        {"Copy transaction &ID", TransactionTableModel::TxIdRole},
        {"Copy &raw transaction", TransactionTableModel::TxHexRole},
        {"Copy full transaction &details", TransactionTableModel::PlainTextRole},
    };
    for (const auto& [text, role] : copies) {
        QApplication::clipboard()->setText("before");
        Action(menu, text)->trigger();
        EXPECT_EQ(QApplication::clipboard()->text(), half_row.data(role).toString()) << text.toStdString();
        EXPECT_NE(QApplication::clipboard()->text(), "before") << text.toStdString();
    }

    // Ctrl+C: the row's details; with no selection nothing, and the table's
    // own copy of the current cell never runs.
    QApplication::clipboard()->setText("before");
    QKeyEvent ctrl_c{QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "c"};
    EXPECT_TRUE(QApplication::sendEvent(&table, &ctrl_c));
    EXPECT_EQ(QApplication::clipboard()->text(), half_row.data(TransactionTableModel::PlainTextRole).toString());
    table.clearSelection();
    // A current cell with text, which the table itself would copy.
    table.selectionModel()->setCurrentIndex(half_row.siblingAtColumn(TransactionTableModel::TypeColumn),
                                            QItemSelectionModel::NoUpdate);
    QApplication::clipboard()->setText("before");
    QKeyEvent ctrl_shift_c{QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, "C"};
    EXPECT_TRUE(QApplication::sendEvent(&table, &ctrl_shift_c));
    EXPECT_TRUE(QApplication::sendEvent(&table, &ctrl_c));
    EXPECT_EQ(QApplication::clipboard()->text(), "before");

    // The external entry opens the page of the selected transaction.
    {
        UrlCatcher urls;
        table.selectRow(half_row.row());
        actions[12]->trigger();
        ASSERT_EQ(urls.opened.size(), 1);
        EXPECT_EQ(urls.opened[0], QUrl{"https://a.example/tx/" + Txt(half)});
    }

    // Label editing in the mode the row's address asks for.
    struct EditCase {
        int row;
        QString title;
        QString address;
    };
    const int mined_row{[&] {
        for (int r = 0; r < table.model()->rowCount(); ++r) {
            if (table.model()->index(r, 0).data(TransactionTableModel::AddressRole).toString() == Txt(mined_to)) return r;
        }
        return 0;
    }()};
    const EditCase edits[] = {
        {RowOf(table, half), "Edit sending address", Txt(half_to)},
        {RowOf(table, under), "New sending address", {}},
        {mined_row, "Edit receiving address", Txt(mined_to)},
    };
    for (const EditCase& c : edits) {
        MenuOnRow(table, menu, c.row);
        Action(menu, "&Edit address label")->trigger();
        auto* dialog{qobject_cast<EditAddressDialog*>(QApplication::activeModalWidget())};
        ASSERT_NE(dialog, nullptr) << c.title.toStdString();
        EXPECT_EQ(dialog->windowTitle(), c.title);
        const QString address{table.model()->index(c.row, 0).data(TransactionTableModel::AddressRole).toString()};
        EXPECT_EQ(dialog->form().addressEdit->text(), address);
        if (!c.address.isEmpty()) {
            EXPECT_EQ(address, c.address);
        }
        dialog->reject();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Export: the columns in order, only the rows the filters pass, the
    // label's quotes doubled after the formula guard.
    testlib::TempDir dir;
    const QString csv{Txt(dir.text() + "/history")};
    QString asked_filter;
    GUIUtil::g_get_save_file_name = [&](QWidget*, const QString& caption, const QString&, const QString& filter,
                                        QString* selected) {
        EXPECT_EQ(caption, "Export Transaction History");
        asked_filter = filter;
        if (selected) *selected = filter;
        return csv;
    };
    QSignalSpy messages{view, &TransactionView::message};
    const QString csv_header{"\"Confirmed\",\"Date\",\"Type\",\"Label\",\"Address\",\"Amount (VTR)\",\"ID\""};
    auto& search{*view->findChildren<QLineEdit*>()[0]};
    search.setText(Txt(mined_to.substr(0, 20)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.model()->rowCount() < all_rows; }, 10000));
    view->exportClicked();
    EXPECT_EQ(asked_filter, "Comma separated file (*.csv)");
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][0].toString(), "Exporting Successful");
    EXPECT_EQ(messages[0][1].toString().toStdString(),
              ("The transaction history was successfully saved to " + csv + ".csv.").toStdString());
    EXPECT_EQ(messages[0][2].toUInt(), 0u);
    QStringList lines{ReadLines(csv + ".csv")};
    ASSERT_EQ(lines.size(), table.model()->rowCount() + 1);
    EXPECT_EQ(lines[0], csv_header);
    const QModelIndex top{table.model()->index(0, 0)};
    EXPECT_EQ(lines[1], QString{"\"%1\",\"%2\",\"Mined\",\"'=Miner \"\"M\"\"\",\"%3\",\"%4\",\"%5\""}
                            .arg(top.data(TransactionTableModel::ConfirmedRole).toBool() ? "true" : "false",
                                 top.data(TransactionTableModel::DateRole).toString(), Txt(mined_to),
                                 top.data(TransactionTableModel::FormattedAmountRole).toString(),
                                 top.data(TransactionTableModel::TxIdRole).toString()));
    // A sent row's negative amount is written as it is.
    search.setText(Txt(half));
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.model()->rowCount() == 1; }, 10000));
    // Below the last row: no menu, though a row is selected.
    EXPECT_TRUE(MenuOnRow(table, menu, 0));
    EXPECT_FALSE(RightClick(table, menu, QPoint{5, table.viewport()->height() - 2}));
    view->exportClicked();
    lines = ReadLines(csv + ".csv");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].contains(",\"-0.5")) << lines[1].toStdString();
    // A filter that hides everything: the header only.
    search.setText("no such row");
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.model()->rowCount() == 0; }, 10000));
    view->exportClicked();
    EXPECT_EQ(ReadLines(csv + ".csv"), QStringList{csv_header});
    // A file that cannot be written.
    const QString unwritable{Txt(dir.text() + "/missing/history.csv")};
    GUIUtil::g_get_save_file_name = [&](QWidget*, const QString&, const QString&, const QString&, QString*) {
        return unwritable;
    };
    view->exportClicked();
    ASSERT_EQ(messages.count(), 4);
    EXPECT_EQ(messages[3][0].toString(), "Exporting Failed");
    EXPECT_EQ(messages[3][1].toString(), "There was an error trying to save the transaction history to " + unwritable + ".");
    EXPECT_EQ(messages[3][2].toUInt(), 0x10000402u);
    GUIUtil::g_get_save_file_name = nullptr;
    search.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.model()->rowCount() == all_rows; }, 10000));

    // The range row: one day shows that day whole; the next day nothing.
    auto& date_box{*view->findChildren<QComboBox*>()[0]};
    EXPECT_EQ(date_box.itemText(6), QString{"Range"} + QChar{0x2026});
    choose(date_box, 6);
    auto editors{view->findChildren<QDateTimeEdit*>()};
    ASSERT_EQ(editors.size(), 2);
    EXPECT_TRUE(editors[0]->isVisible());
    editors[0]->setDate({2026, 6, 15});
    editors[1]->setDate({2026, 6, 15});
    EXPECT_EQ(table.model()->rowCount(), all_rows);
    editors[1]->setDate({2026, 6, 14});
    editors[0]->setDate({2026, 6, 14});
    EXPECT_EQ(table.model()->rowCount(), 0);
    editors[1]->setDate({2026, 6, 15});
    EXPECT_EQ(table.model()->rowCount(), all_rows);
    choose(type_box, 2);
    search.setText("known");
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.model()->rowCount() == 1; }, 10000));
    view->findChildren<QLineEdit*>()[1]->setText("0.1");
    table.selectRow(0);
    // The page with every filter set, the range row and the menu open, in
    // one picture: the menu is a window of its own.
    const QPoint at{table.visualRect(table.model()->index(0, 2)).center()};
    menu.popup(table.viewport()->mapToGlobal(at));
    ASSERT_TRUE(menu.isVisible());
    QApplication::processEvents();
    QPixmap shot{host.grab()};
    {
        QPainter painter{&shot};
        painter.drawPixmap(host.mapFromGlobal(menu.pos()), menu.grab());
    }
    guitest::SavePicture(shot, "wallet-pages/history-filters-menu");
    menu.hide();
    choose(date_box, 0);
    EXPECT_FALSE(editors[0]->isVisible());
    choose(type_box, 0);
    search.clear();
    view->findChildren<QLineEdit*>()[1]->clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return table.model()->rowCount() == all_rows; }, 10000));

    // The fee bump from the menu. Declined: the selection stays.
    MenuOnRow(table, menu, RowOf(table, bumpable));
    const std::vector<std::string> before{Selected(table)};
    AnswerBump(QMessageBox::Cancel);
    Action(menu, "Increase transaction &fee")->trigger();
    EXPECT_EQ(Selected(table), before);
    // The unsigned copy: nothing committed, nothing selected.
    QApplication::clipboard()->setText("before");
    AnswerBump(QMessageBox::Save);
    Action(menu, "Increase transaction &fee")->trigger();
    EXPECT_NE(QApplication::clipboard()->text(), "before");
    EXPECT_TRUE(Selected(table).empty());
    // Committed: exactly the replacement's rows.
    MenuOnRow(table, menu, RowOf(table, bumpable));
    QSignalSpy bumped{view, &TransactionView::bumpedFee};
    AnswerBump(QMessageBox::Yes, "wallet-pages/history-fee-bump");
    Action(menu, "Increase transaction &fee")->trigger();
    ASSERT_EQ(bumped.count(), 1);
    const std::string replacement{bumped[0][0].value<Txid>().GetHex()};
    EXPECT_NE(replacement, bumpable);
    const std::vector<std::string> selected{Selected(table)};
    EXPECT_FALSE(selected.empty());
    EXPECT_EQ(int(selected.size()), Count(table, replacement));
    for (const std::string& txid : selected) EXPECT_EQ(txid, replacement);

    // Abandoned from the menu: the wallet's notification marks the row.
    MenuOnRow(table, menu, RowOf(table, kept));
    Action(menu, "A&bandon transaction")->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return table.model()->index(RowOf(table, kept), 0).data(Qt::ToolTipRole).toString().startsWith("Abandoned");
    }, 10000));

    // On b: the minimum amount after 200 ms of quiet, and a payment with
    // three outputs to b focused whole.
    // No external pages set: no separator and no entry after the label edit.
    ASSERT_TRUE(options.setOption(OptionsModel::ThirdPartyTxUrls, ""));
    QWidget host_b;
    auto* view_b{new TransactionView(rig.app->getPlatformStyle(), &host_b)};
    view_b->setModel(&b);
    EXPECT_EQ(view_b->findChild<QMenu*>("contextMenu")->actions().size(), 11);
    host_b.show();
    auto& table_b{*view_b->findChild<QTableView*>("transactionView")};
    ASSERT_TRUE(QTest::qWaitFor([&] { return Count(table_b, many) == 3 && Count(table_b, under) == 1; }, 10000));
    const int b_rows{table_b.model()->rowCount()};
    auto& amount{*view_b->findChildren<QLineEdit*>()[1]};
    QTest::keyClicks(&amount, "0.5");
    EXPECT_EQ(table_b.model()->rowCount(), b_rows);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Count(table_b, under) == 0; }, 10000));
    EXPECT_EQ(Count(table_b, half), 1);
    EXPECT_EQ(table_b.model()->rowCount(), b_rows - 1);
    amount.clear();
    EXPECT_TRUE(QTest::qWaitFor([&] { return table_b.model()->rowCount() == b_rows; }, 10000));

    view_b->focusTransaction(Txid::FromHex(many).value());
    EXPECT_EQ(Selected(table_b), (std::vector<std::string>{many, many, many}));
    // The overview's form: a row of the table model, made current.
    const QModelIndex source{b.getTransactionTableModel()->index(0, 0)};
    view_b->focusTransaction(source);
    EXPECT_EQ(table_b.currentIndex().data(TransactionTableModel::TxIdRole), source.data(TransactionTableModel::TxIdRole));
    EXPECT_EQ(table_b.currentIndex().data(TransactionTableModel::AddressRole),
              source.data(TransactionTableModel::AddressRole));

    const auto details{[] {
        int n{0};
        for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<TransactionDescDialog*>(w) != nullptr;
        return n;
    }};
    // Disabling the page (privacy mode) closes its details windows.
    table_b.selectRow(RowOf(table_b, under));
    QMetaObject::invokeMethod(view_b, "showDetails");
    EXPECT_EQ(details(), 1);
    view_b->setEnabled(false);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(details(), 0);
    view_b->setEnabled(true);

    // Details windows close with the view, and their later destruction never
    // reaches it.
    table_b.selectRow(RowOf(table_b, many));
    Q_EMIT view_b->doubleClicked(table_b.currentIndex());
    table_b.selectRow(RowOf(table_b, half));
    QMetaObject::invokeMethod(view_b, "showDetails");
    EXPECT_EQ(details(), 2);
    delete view_b;
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(details(), 0);

    // The header state survives the view.
    table.horizontalHeader()->resizeSection(TransactionTableModel::TypeColumn, 77);
    table.sortByColumn(TransactionTableModel::AmountColumn, Qt::AscendingOrder);
    delete view;
    // A view that never got a model keeps that state too.
    delete new TransactionView{rig.app->getPlatformStyle()};
    TransactionView again{rig.app->getPlatformStyle()};
    again.setModel(&a);
    const QHeaderView& restored{*again.findChild<QTableView*>("transactionView")->horizontalHeader()};
    EXPECT_EQ(restored.sectionSize(TransactionTableModel::TypeColumn), 77);
    EXPECT_EQ(restored.sectionSize(TransactionTableModel::StatusColumn), 30);
    EXPECT_EQ(restored.sortIndicatorSection(), TransactionTableModel::AmountColumn);
    EXPECT_EQ(restored.sortIndicatorOrder(), Qt::AscendingOrder);
    QSettings().remove(TransactionView::HEADER_STATE_KEY);
}

// A wallet unloaded over RPC while the fee-bump confirmation is open goes
// when the view processes events after the bump: neither the view nor the
// model may be touched after that. The frame may delete the view at once or
// later, after the model.
TEST(TransactionViewTests, WalletUnloadedUnderTheFeeBumpConfirmation)
{
    guitest::ControllerRig rig{{"-fallbackfee=0.0002"}};
    const auto rpc{[&](const std::string& wallet, const std::string& method, const UniValue& params) {
        try {
            return rig.node().executeRpc(method, params, "/wallet/" + wallet);
        } catch (const UniValue& error) {
            ADD_FAILURE() << method << ": " << error.write();
            throw;
        }
    }};
    // A mature coin for each wallet.
    std::map<std::string, WalletModel*> models;
    for (const std::string name : {"now", "later"}) {
        models[name] = rig.controller->getOrCreateWallet(rig.MakeWallet(name));
        ASSERT_NE(models[name], nullptr);
        rig.Rpc("generatetoaddress", {UniValue{1}, rpc(name, "getnewaddress", Args({}))});
    }
    rig.Rpc("generatetoaddress", {UniValue{100}, rpc("now", "getnewaddress", Args({}))});
    rig.Rpc("syncwithvalidationinterfacequeue", {});

    for (const bool view_goes_later : {false, true}) {
        SCOPED_TRACE(view_goes_later);
        const std::string name{view_goes_later ? "later" : "now"};
        WalletModel* model{models[name]};
        const QPointer<WalletModel> model_alive{model};
        const std::string paid{
            rpc(name, "sendtoaddress", Args({rpc(name, "getnewaddress", Args({})), "1.0"})).get_str()};

        auto* host{new QWidget};
        QPointer<TransactionView> view{new TransactionView(rig.app->getPlatformStyle(), host)};
        // As the frame does: the view goes with its wallet.
        const auto removed{QObject::connect(rig.controller.get(), &WalletController::walletRemoved, host,
                                            [host, view_goes_later] {
                                                if (view_goes_later) {
                                                    host->deleteLater();
                                                } else {
                                                    delete host;
                                                }
                                            })};
        view->setModel(model);
        host->show();
        auto& table{*view->findChild<QTableView*>("transactionView")};
        ASSERT_TRUE(guitest::WaitUntil([&] { return Count(table, paid) > 0; }));
        table.selectRow(RowOf(table, paid));

        bool unloaded{false};
        QObject::connect(model, &WalletModel::unload, [&] { unloaded = true; });
        std::optional<guitest::ControllerRig::RpcThread> unload;
        guitest::AnswerNextBox([&](QMessageBox& box) -> QAbstractButton* {
            unload.emplace(rig, "unloadwallet", std::vector<UniValue>{UniValue{name}});
            EXPECT_TRUE(guitest::WaitUntil([&] { return unloaded; }));
            for (int i{0}; i < SEND_CONFIRM_DELAY; ++i) EXPECT_TRUE(QMetaObject::invokeMethod(&box, "countDown"));
            return box.button(QMessageBox::Yes);
        });
        QSignalSpy bumped{view.data(), &TransactionView::bumpedFee};
        view->findChild<QAction*>("bumpFeeAction")->trigger();
        // The model is gone either way; the bump never reached the selection.
        EXPECT_TRUE(model_alive.isNull());
        EXPECT_EQ(view.isNull(), !view_goes_later);
        EXPECT_EQ(bumped.count(), 0);
        EXPECT_TRUE(guitest::WaitUntil([&] { return view.isNull(); }));
        ASSERT_TRUE(unload.has_value());
        // Done once the wallet's files are flushed and closed.
        EXPECT_TRUE(guitest::WaitUntil([&] { return unload->Done(); }, 60000));
        QObject::disconnect(removed);
    }
}

} // namespace

#include "transactionview_tests.moc"
