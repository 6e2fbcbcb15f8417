// The send page's recipient row over a real regtest node and wallet: the
// validation marks, the record it reads and writes, labels from the address
// book, the chooser, the paste button, the options defaults and the tab
// chain. Screenshot of a filled row.
#include "fakenode.h"
#include "pagerig.h"

#include <chainparams.h>
#include <policy/feerate.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/qvaluecombobox.h>
#include <qt/sendcoinsentry.h>
#include <qt/veltrixamountfield.h>

#include <QCheckBox>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using guitest::Args;

// Counts the dust-fee look-ups of validate and answers with the real node's
// fee: no real node tells whether it was asked.
class DustFeeSpy : public guitest::FakeNode
{
public:
    explicit DustFeeSpy(CFeeRate fee_in) : fee{fee_in} {}
    CFeeRate getDustRelayFee() override
    {
        ++asked;
        return fee;
    }
    CFeeRate fee;
    int asked{0};
};

bool Marked(const QWidget& w) { return !w.styleSheet().isEmpty(); }

AmountSpinBox& SpinBox(const SendCoinsEntry& entry)
{
    auto* box{entry.form().payAmount->findChild<AmountSpinBox*>()};
    EXPECT_NE(box, nullptr);
    return *box;
}

// The row's address as a user types it: the mark waits for validation.
void Type(SendCoinsEntry& entry, const QString& text)
{
    entry.form().payTo->clear();
    QTest::keyClicks(entry.form().payTo, text);
    ASSERT_EQ(entry.form().payTo->text(), text);
    ASSERT_FALSE(Marked(*entry.form().payTo));
}

TEST(SendCoinsEntryTests, ValidationTableMarksBothFieldsAndAsksDustOnlyForAValidRow)
{
    guitest::PageRig rig;
    WalletModel& a{rig.Wallet("a")};
    rig.Wallet("b");
    const QString valid{QString::fromStdString(rig.NewAddress("b"))};
    QString invalid{valid};
    invalid.back() = invalid.back() == 'q' ? 'p' : 'q';
    ASSERT_FALSE(a.validateAddress(invalid));
    // 294 tovins is the smallest amount to a P2WPKH output above dust at the
    // default dust fee of 3000 tovins per kvB.
    ASSERT_EQ(rig.node().getDustRelayFee(), CFeeRate{3000});

    enum class Amount { Empty, Zero, Dust, Valid };
    struct Case {
        bool valid_address;
        Amount amount;
        bool result;
        bool pay_to_marked;
        bool amount_marked;
        bool dust_asked;
    };
    const Case cases[]{
        {true, Amount::Empty, false, false, true, false},
        {true, Amount::Zero, false, false, true, false},
        {true, Amount::Dust, false, false, true, true},
        {true, Amount::Valid, true, false, false, true},
        {false, Amount::Empty, false, true, true, false},
        {false, Amount::Zero, false, true, true, false},
        {false, Amount::Dust, false, true, false, false},
        {false, Amount::Valid, false, true, false, false},
    };
    const PlatformStyle* style{rig.app->getPlatformStyle()};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << (c.valid_address ? "valid" : "invalid") << ", amount "
                                        << static_cast<int>(c.amount));
        SendCoinsEntry entry{style};
        entry.setModel(&a);
        Type(entry, c.valid_address ? valid : invalid);
        if (c.amount == Amount::Zero) entry.setAmount(0);
        if (c.amount == Amount::Dust) entry.setAmount(293);
        if (c.amount == Amount::Valid) entry.setAmount(294);
        ASSERT_FALSE(Marked(SpinBox(entry)));

        DustFeeSpy node{rig.node().getDustRelayFee()};
        EXPECT_EQ(entry.validate(node), c.result);
        EXPECT_EQ(Marked(*entry.form().payTo), c.pay_to_marked);
        EXPECT_EQ(Marked(SpinBox(entry)), c.amount_marked);
        EXPECT_EQ(node.asked, c.dust_asked ? 1 : 0);
        // The real node gives the same answer.
        EXPECT_EQ(entry.validate(rig.node()), c.result);
    }

    // A mark on the address goes once the user edits it.
    SendCoinsEntry entry{style};
    entry.setModel(&a);
    Type(entry, invalid);
    EXPECT_FALSE(entry.validate(rig.node()));
    ASSERT_TRUE(Marked(*entry.form().payTo));
    QTest::keyClick(entry.form().payTo, Qt::Key_Backspace);
    EXPECT_FALSE(Marked(*entry.form().payTo));
}

TEST(SendCoinsEntryTests, RecordLabelsClearAndOptionDefaults)
{
    guitest::PageRig rig;
    WalletModel& a{rig.Wallet("a")};
    rig.Wallet("b");
    const std::string known{rig.NewAddress("b")};
    const std::string unknown{rig.NewAddress("b")};
    rig.Rpc("a", "setlabel", Args({known, "Shop"}));
    QApplication::processEvents();
    ASSERT_EQ(a.getAddressTableModel()->labelForAddress(QString::fromStdString(known)), "Shop");
    OptionsModel& options{*rig.app->getOptionsModel()};

    SendCoinsEntry entry{rig.app->getPlatformStyle()};
    entry.setModel(&a);
    const Ui::SendCoinsEntry& ui{entry.form()};

    // setValue: the address book's label unless the record brings one.
    SendCoinsRecipient r;
    r.address = QString::fromStdString(known);
    r.amount = 12345;
    entry.setValue(r);
    EXPECT_EQ(ui.addAsLabel->text(), "Shop");
    r.label = "From the URI";
    entry.setValue(r);
    EXPECT_EQ(ui.addAsLabel->text(), "From the URI");
    // An address the book does not know leaves a typed label alone.
    ui.addAsLabel->setText("typed");
    ui.payTo->setText(QString::fromStdString(unknown));
    EXPECT_EQ(ui.addAsLabel->text(), "typed");

    // The fields the row does not edit pass through; the message row shows
    // only with a message, as plain text.
    EXPECT_TRUE(ui.messageLabel->isHidden());
    r.message = "<b>for order 7</b>";
    r.paymentRequest = std::string{"\x01\x00\x02", 3};
    r.merchant = "Merchant Ltd";
    r.version = 7;
    r.subtractFeeFromAmount = true;
    entry.setValue(r);
    EXPECT_FALSE(ui.messageLabel->isHidden());
    EXPECT_FALSE(ui.messageTextLabel->isHidden());
    EXPECT_EQ(ui.messageTextLabel->textFormat(), Qt::PlainText);
    ui.checkboxSubtractFeeFromAmount->setChecked(false);
    SendCoinsRecipient got{entry.getValue()};
    EXPECT_EQ(got.address, r.address);
    EXPECT_EQ(got.label, "From the URI");
    EXPECT_EQ(got.amount, 12345);
    EXPECT_EQ(got.message, r.message);
    EXPECT_EQ(got.paymentRequest, r.paymentRequest);
    EXPECT_EQ(got.merchant, r.merchant);
    EXPECT_EQ(got.version, 7);
    // The check box, not the record, decides; a partial tick is no tick.
    EXPECT_FALSE(got.subtractFeeFromAmount);
    ui.checkboxSubtractFeeFromAmount->setTristate(true);
    ui.checkboxSubtractFeeFromAmount->setCheckState(Qt::PartiallyChecked);
    EXPECT_FALSE(entry.getValue().subtractFeeFromAmount);
    ui.checkboxSubtractFeeFromAmount->setCheckState(Qt::Checked);
    EXPECT_TRUE(entry.getValue().subtractFeeFromAmount);
    ui.checkboxSubtractFeeFromAmount->setTristate(false);
    // An amount text that does not parse reads as 0.
    static_cast<QLineEdit*>(SpinBox(entry).findChild<QLineEdit*>())->setText("1.2.3");
    EXPECT_EQ(entry.getValue().amount, 0);

    // Clear: only the address counts.
    EXPECT_FALSE(entry.isClear());
    ui.payTo->clear();
    EXPECT_TRUE(entry.isClear());
    entry.clear();
    EXPECT_TRUE(ui.messageLabel->isHidden());
    EXPECT_TRUE(ui.messageTextLabel->text().isEmpty());
    got = entry.getValue();
    EXPECT_TRUE(got.paymentRequest.empty());
    EXPECT_TRUE(got.merchant.isEmpty());
    EXPECT_EQ(got.version, 1);

    // A new row, and every clear, take the subtract-fee default and the unit
    // from the options; the unit follows the options while the row lives.
    ASSERT_TRUE(options.setOption(OptionsModel::SubFeeFromAmount, true));
    options.setDisplayUnit(QVariant::fromValue(VeltrixUnit::mVTR));
    SendCoinsEntry fresh{rig.app->getPlatformStyle()};
    fresh.setModel(&a);
    EXPECT_TRUE(fresh.form().checkboxSubtractFeeFromAmount->isChecked());
    auto* unit{fresh.form().payAmount->findChild<QValueComboBox*>()};
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->value().value<VeltrixUnit>(), VeltrixUnit::mVTR);
    fresh.form().checkboxSubtractFeeFromAmount->setChecked(false);
    fresh.clear();
    EXPECT_TRUE(fresh.form().checkboxSubtractFeeFromAmount->isChecked());
    options.setDisplayUnit(QVariant::fromValue(VeltrixUnit::uVTR));
    EXPECT_EQ(unit->value().value<VeltrixUnit>(), VeltrixUnit::uVTR);
    ASSERT_TRUE(options.setOption(OptionsModel::SubFeeFromAmount, false));
    SendCoinsEntry plain{rig.app->getPlatformStyle()};
    plain.setModel(&a);
    EXPECT_FALSE(plain.form().checkboxSubtractFeeFromAmount->isChecked());

    // A row with a label and an amount but no address is clear.
    plain.form().addAsLabel->setText("Rent");
    plain.setAmount(5000);
    EXPECT_TRUE(plain.isClear());
    plain.setAddress(QString::fromStdString(unknown));
    EXPECT_FALSE(plain.isClear());
}

TEST(SendCoinsEntryTests, ChooserPasteSignalsAndTabChain)
{
    guitest::PageRig rig;
    WalletModel& a{rig.Wallet("a")};
    rig.Wallet("b");
    const QString shop{QString::fromStdString(rig.NewAddress("b"))};
    const QString other{QString::fromStdString(rig.NewAddress("b"))};
    rig.Rpc("a", "setlabel", Args({shop.toStdString(), "Shop"}));
    QApplication::processEvents();

    QWidget window;
    auto* layout{new QVBoxLayout(&window)};
    auto* before{new QLineEdit(&window)};
    layout->addWidget(before);
    auto* entry{new SendCoinsEntry(rig.app->getPlatformStyle(), &window)};
    layout->addWidget(entry);
    entry->setModel(&a);
    const Ui::SendCoinsEntry& ui{entry->form()};
    EXPECT_EQ(entry->setupTabChain(before), ui.deleteButton);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // The chooser lists the sending addresses; a choice fills the row and
    // moves the focus to the amount, a cancel changes nothing.
    const auto answer_chooser{[](const QString& pick) {
        auto* timer{new QTimer()};
        QObject::connect(timer, &QTimer::timeout, timer, [timer, pick] {
            auto* page{qobject_cast<AddressBookPage*>(QApplication::activeModalWidget())};
            if (!page) return;
            timer->stop();
            timer->deleteLater();
            EXPECT_EQ(page->windowTitle(), "Choose the address to send coins to");
            QTableView& table{*page->form().tableView};
            if (pick.isEmpty()) {
                page->reject();
                return;
            }
            for (int row{0}; row < table.model()->rowCount(); ++row) {
                const QModelIndex index{table.model()->index(row, AddressTableModel::Address)};
                if (index.data().toString() != pick) continue;
                table.selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                          QItemSelectionModel::Rows);
            }
            page->form().closeButton->click();
        });
        timer->start(10);
    }};
    answer_chooser(QString{});
    ui.addressBookButton->click();
    EXPECT_TRUE(entry->isClear());
    answer_chooser(shop);
    ui.addressBookButton->click();
    EXPECT_EQ(ui.payTo->text(), shop);
    EXPECT_EQ(ui.addAsLabel->text(), "Shop");
    // The window is active again once the chooser has gone.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_TRUE(QTest::qWaitFor([&] { return SpinBox(*entry).hasFocus(); }, 5000));

    // Paste takes the clipboard proper, never the selection.
    QClipboard& clipboard{*QApplication::clipboard()};
    clipboard.setText(other, QClipboard::Clipboard);
    if (clipboard.supportsSelection()) clipboard.setText(shop, QClipboard::Selection);
    ui.pasteButton->click();
    EXPECT_EQ(ui.payTo->text(), other);

    // The row's signals.
    QSignalSpy removed{entry, &SendCoinsEntry::removeEntry};
    QSignalSpy use_balance{entry, &SendCoinsEntry::useAvailableBalance};
    QSignalSpy amount_changed{entry, &SendCoinsEntry::payAmountChanged};
    QSignalSpy fee_changed{entry, &SendCoinsEntry::subtractFeeFromAmountChanged};
    ui.deleteButton->click();
    ui.useAvailableBalanceButton->click();
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).value<SendCoinsEntry*>(), entry);
    ASSERT_EQ(use_balance.count(), 1);
    EXPECT_EQ(use_balance.at(0).at(0).value<SendCoinsEntry*>(), entry);
    entry->setAmount(150000000);
    EXPECT_GE(amount_changed.count(), 1);
    entry->checkSubtractFeeFromAmount();
    EXPECT_TRUE(ui.checkboxSubtractFeeFromAmount->isChecked());
    EXPECT_EQ(fee_changed.count(), 1);

    // Tab walks the row in its order, without the balance button.
    before->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return before->hasFocus(); }, 5000));
    const std::vector<QWidget*> chain{ui.payTo,
                                      ui.addAsLabel,
                                      &SpinBox(*entry),
                                      ui.payAmount->findChild<QValueComboBox*>(),
                                      ui.checkboxSubtractFeeFromAmount,
                                      ui.addressBookButton,
                                      ui.pasteButton,
                                      ui.deleteButton};
    for (QWidget* expected : chain) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
    }
    entry->setFocus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ui.payTo->hasFocus(); }, 5000));

    // Validation marks in the picture: an address filled in, a dust amount.
    entry->setValue([&] {
        SendCoinsRecipient r;
        r.address = shop;
        r.amount = 100;
        r.message = "Invoice 2041";
        return r;
    }());
    EXPECT_FALSE(entry->validate(rig.node()));
    window.resize(760, window.sizeHint().height());
    guitest::SaveScreenshot(window, "send/entry");
}

TEST(SendCoinsEntryTests, FormAndARowWithoutAModel)
{
    guitest::App();
    InitGuiResources();
    SelectParams(ChainType::REGTEST);
    const std::unique_ptr<const PlatformStyle> style{PlatformStyle::instantiate("other")};
    const std::unique_ptr<const PlatformStyle> mac{PlatformStyle::instantiate("macosx")};
    ASSERT_TRUE(style && mac);
    SendCoinsEntry entry{style.get()};
    const Ui::SendCoinsEntry& ui{entry.form()};
    EXPECT_EQ(ui.payToLabel->text(), "Pay &To:");
    EXPECT_EQ(ui.payToLabel->buddy(), ui.payTo);
    EXPECT_EQ(ui.labellLabel->buddy(), ui.addAsLabel);
    EXPECT_EQ(ui.amountLabel->buddy(), ui.payAmount);
    EXPECT_FALSE(ui.payTo->placeholderText().isEmpty());
    EXPECT_EQ(ui.payToLayout->spacing(), 0);
    EXPECT_EQ(SendCoinsEntry{mac.get()}.form().payToLayout->spacing(), 4);
    entry.show();
    QApplication::processEvents();
    std::vector<qint64> icons;
    for (QToolButton* b : {ui.addressBookButton, ui.pasteButton, ui.deleteButton}) {
        EXPECT_FALSE(b->icon().isNull()) << b->objectName().toStdString();
        EXPECT_EQ(b->iconSize(), QSize(22, 22));
        icons.push_back(b->icon().cacheKey());
    }
    // The icons are coloured again for a new palette.
    const QPalette light{QApplication::palette()};
    QPalette dark{light};
    dark.setColor(QPalette::HighlightedText, Qt::yellow);
    QApplication::setPalette(dark);
    QApplication::processEvents();
    EXPECT_NE(ui.addressBookButton->icon().cacheKey(), icons[0]);
    EXPECT_NE(ui.pasteButton->icon().cacheKey(), icons[1]);
    EXPECT_NE(ui.deleteButton->icon().cacheKey(), icons[2]);
    QApplication::setPalette(light);

    // Without a model: no answer, no mark, no dust look-up, no chooser, no
    // label from a book.
    ui.addAsLabel->setText("typed");
    ui.payTo->setText("not an address");
    DustFeeSpy node{CFeeRate{3000}};
    ui.payTo->setValid(true);
    EXPECT_FALSE(entry.validate(node));
    EXPECT_FALSE(Marked(*ui.payTo));
    EXPECT_FALSE(Marked(SpinBox(entry)));
    EXPECT_EQ(node.asked, 0);
    EXPECT_EQ(ui.addAsLabel->text(), "typed");
    bool opened{false};
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* w{QApplication::activeModalWidget()}) {
            opened = true;
            w->close();
        }
    });
    watch.start(10);
    ui.addressBookButton->click();
    QApplication::processEvents();
    EXPECT_FALSE(opened);
}

} // namespace
