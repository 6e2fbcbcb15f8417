// The receive page over real SQLite wallets of a regtest node in this
// process: its form, the address types it offers, the receive button
// following the wallet, new requests with their windows, the request list's
// buttons and context menu, and the header layout across a restart. The
// forwarding wallet is used only for the two failures no real wallet here
// can produce, and that case says so.
#include "forwardingwallet.h"
#include "guitest.h"
#include "pagerig.h"

#include <key_io.h>
#include <outputtype.h>
#include <qt/guiutil.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/veltrixamountfield.h>
#include <qt/veltrixunits.h>
#include <support/allocators/secure.h>

#include <QAbstractSpinBox>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using guitest::Args;
using guitest::Recipient;

// Looks a child up by its object name anywhere below w, so the tests depend on the names set in
// the form, not on its layout. The name must exist with a class that casts to T, because the
// result is handed out as a reference.
template <typename T>
T& Find(QWidget& w, const char* name)
{
    T* found{w.findChild<T*>(name)};
    EXPECT_NE(found, nullptr) << name;
    return *found;
}

// The page as the wallet view holds it: made without a parent, given its
// model, then embedded in a page stack.
struct Page {
    // The model is set before the page joins the stack and is shown. addWidget makes the stack the
    // parent, so it deletes the dialog when it goes. The stack has to be shown because the tests
    // ask for isVisible(), row rectangles and column widths, and the fixed size keeps those
    // repeatable.
    Page(guitest::PageRig& rig, WalletModel& model)
    {
        page = new ReceiveCoinsDialog(rig.app->getPlatformStyle());
        page->setModel(&model);
        stack.addWidget(page);
        stack.resize(776, 420);
        stack.show();
    }
    ReceiveCoinsDialog& operator*() const { return *page; }
    ReceiveCoinsDialog* operator->() const { return page; }
    QLineEdit& Edit(const char* name) const { return Find<QLineEdit>(*page, name); }
    QPushButton& Button(const char* name) const { return Find<QPushButton>(*page, name); }
    QComboBox& Types() const { return Find<QComboBox>(*page, "addressType"); }
    QTableView& Table() const { return Find<QTableView>(*page, "recentRequestsView"); }
    QMenu& Menu() const { return Find<QMenu>(*page, "contextMenu"); }
    VeltrixAmountField& Amount() const { return Find<VeltrixAmountField>(*page, "reqAmount"); }
    // The amount field's text, unchecked, as a user's paste would leave it.
    void TypeAmount(const QString& text) const { Amount().findChild<QAbstractSpinBox*>()->findChild<QLineEdit*>()->setText(text); }
    // Reads the spin box's displayed text instead of the parsed value, so an empty field can be
    // told from a typed zero.
    QString AmountText() const { return Amount().findChild<QAbstractSpinBox*>()->text(); }
    void Fill(const QString& label, const QString& amount, const QString& message) const
    {
        Edit("reqLabel").setText(label);
        TypeAmount(amount);
        Edit("reqMessage").setText(message);
    }
    // The address type is left out on purpose: clearing the form must keep that choice, and the
    // tests check it separately.
    void ExpectCleared() const
    {
        EXPECT_EQ(Edit("reqLabel").text(), "");
        EXPECT_EQ(AmountText(), "");
        EXPECT_EQ(Edit("reqMessage").text(), "");
    }
    // Searches by the stored enum value, so neither the position nor the wording of an entry
    // matters. findData gives -1 for a type that is not offered. The assertion then leaves only
    // this helper: the selection stays as it was and the calling test goes on.
    void SelectType(OutputType type) const
    {
        const int index{Types().findData(static_cast<int>(type))};
        ASSERT_GE(index, 0) << FormatOutputType(type);
        Types().setCurrentIndex(index);
    }
    // Finds the request windows through their parent, the page. A closed window still counts until
    // it has been deleted, so a test that needs an exact count has to wait for that first.
    QList<ReceiveRequestDialog*> Windows() const { return page->findChildren<ReceiveRequestDialog*>(); }
    // A right click in the list at row, as the mouse makes it; whether the
    // menu opened.
    bool RightClick(int row) const
    {
        QTableView& table{Table()};
        // A negative row means a spot in the bottom left corner, 5 pixels in from both edges,
        // which is empty as long as the rows do not fill the list. Otherwise it is the middle of
        // the row's second column. Both are viewport coordinates, which is why the event goes to
        // the viewport and not to the table.
        const QPoint at{row < 0 ? QPoint{5, table.viewport()->height() - 5}
                                : table.visualRect(table.model()->index(row, 1)).center()};
        QContextMenuEvent event{QContextMenuEvent::Mouse, at, table.viewport()->mapToGlobal(at)};
        // sendEvent delivers before it returns, so the menu's visibility can be read on the next
        // line. This works for a menu that opens without blocking.
        QApplication::sendEvent(table.viewport(), &event);
        const bool shown{Menu().isVisible()};
        // An open popup would take later mouse input and make the next call report a menu that it
        // did not open. The actions can still be triggered while the menu is hidden.
        Menu().hide();
        return shown;
    }
    // The text is matched with its mnemonic mark, as in "Copy &URI". A miss is recorded as a
    // failure and gives null.
    QAction* Action(const QString& text) const
    {
        for (QAction* a : Menu().actions()) {
            if (a->text() == text) return a;
        }
        ADD_FAILURE() << "no action " << text.toStdString();
        return nullptr;
    }

    QStackedWidget stack;
    ReceiveCoinsDialog* page;
};

// The critical box of a click on the receive button: its title and text,
// answered with OK.
std::pair<QString, QString> ClickForBox(const Page& page)
{
    // The placeholder stays if no box appears, so the caller's comparison fails with a readable
    // value.
    std::pair<QString, QString> seen{"(none)", "(none)"};
    // The answer is arranged before the click, because a modal box holds up click() until it is
    // closed. The lambda writes into a local variable, so the box has to be answered before this
    // function returns.
    guitest::AnswerNextBox([&](QMessageBox& box) -> QAbstractButton* {
        seen = {box.windowTitle(), box.text()};
        EXPECT_EQ(box.icon(), QMessageBox::Critical);
        return box.button(QMessageBox::Ok);
    });
    page.Button("receiveButton").click();
    return seen;
}

// Rows move when the list is sorted, so tests find a request by its address, which is newly drawn
// for each one. After a recorded failure the result is 0, to give the caller some row to go on
// with.
int RowOf(const RecentRequestsTableModel& requests, const QString& address)
{
    for (int r{0}; r < requests.rowCount(); ++r) {
        if (requests.requestAt(r).recipient.address == address) return r;
    }
    ADD_FAILURE() << "no request for " << address.toStdString();
    return 0;
}

TEST(ReceiveCoinsPageTests, FormNamesTextsTooltipsAndTabOrder)
{
    guitest::PageRig rig;
    WalletModel& model{rig.Wallet("w")};
    Page page{rig, model};

    // One expected widget: its object name, its text and its tooltip.
    struct Field {
        const char* name;
        QString text;
        QString tooltip;
    };
    const QString amount_tip{"An optional amount to request. Leave this empty or zero to not request a specific amount."};
    const std::vector<Field> fields{
        {"label_5", "Use this form to request payments. All fields are <b>optional</b>.", ""},
        {"label_2", "&Label:", "An optional label to associate with the new receiving address."},
        {"reqLabel", "", "An optional label to associate with the new receiving address (used by you to identify an "
                         "invoice).  It is also attached to the payment request."},
        {"label", "&Amount:", amount_tip},
        {"reqAmount", "", amount_tip},
        {"label_3", "&Message:", "An optional message to attach to the payment request, which will be displayed when "
                                 "the request is opened. Note: The message will not be sent with the payment over the "
                                 "Veltrix network."},
        {"reqMessage", "", "An optional message that is attached to the payment request and may be displayed to the "
                           "sender."},
        {"label_7", "", ""},
        {"receiveButton", "&Create new receiving address", ""},
        {"clearButton", "Clear", "Clear all fields of the form."},
        {"label_6", "Requested payments history", ""},
        {"showRequestButton", "Show", "Show the selected request (does the same as double clicking an entry)"},
        {"removeRequestButton", "Remove", "Remove the selected entries from the list"},
    };
    for (const Field& f : fields) {
        QWidget& w{Find<QWidget>(*page, f.name)};
        // Reading "text" as a dynamic property serves labels, buttons and line edits alike. A
        // widget without such a property gives an invalid variant, which turns into an empty
        // string.
        EXPECT_EQ(w.property("text").toString(), f.text) << f.name;
        EXPECT_EQ(w.toolTip(), f.tooltip) << f.name;
    }
    for (const auto& [label, buddy] : std::vector<std::pair<const char*, const char*>>{
             {"label_2", "reqLabel"}, {"label", "reqAmount"}, {"label_3", "reqMessage"}}) {
        // The buddy is the widget that gets the focus from the label's mnemonic, so Alt+L leads to
        // reqLabel. The comparison is by address: it must be that very widget.
        EXPECT_EQ(Find<QLabel>(*page, label).buddy(), &Find<QWidget>(*page, buddy)) << label;
        EXPECT_TRUE(Find<QLabel>(*page, label).alignment() & Qt::AlignRight) << label;
    }
    EXPECT_TRUE(Find<QLabel>(*page, "label_6").font().bold());
    EXPECT_TRUE(page.Button("receiveButton").isDefault());
    for (const char* name : {"receiveButton", "clearButton", "showRequestButton", "removeRequestButton"}) {
        // In a dialog, an auto-default button takes over the Enter key while it has the focus.
        // With this off for all four, Enter stays with receiveButton, the default.
        EXPECT_FALSE(page.Button(name).autoDefault()) << name;
        EXPECT_FALSE(page.Button(name).icon().isNull()) << name;
    }
    EXPECT_FALSE(page.Button("showRequestButton").isEnabled());
    EXPECT_FALSE(page.Button("removeRequestButton").isEnabled());
    EXPECT_EQ(page.Table().contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_TRUE(page.Table().isSortingEnabled());
    EXPECT_FALSE(page.Table().verticalHeader()->isVisible());
    EXPECT_EQ(page.Table().selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(page.Table().selectionMode(), QAbstractItemView::ContiguousSelection);
    EXPECT_EQ(page.Types().focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(page.Menu().actions().size(), 5);

    // Tab stops from the label on, each named by the form widget it lies in
    // (the amount field holds two).
    const QStringList order{"reqLabel", "reqAmount", "addressType", "reqMessage", "receiveButton", "clearButton",
                            "recentRequestsView", "showRequestButton", "removeRequestButton"};
    QStringList seen;
    QWidget* w{&page.Edit("reqLabel")};
    // The focus chain is a ring, so the walk is capped at 40 steps in case a name never turns up.
    for (int step{0}; step < 40 && seen.size() < order.size(); ++step, w = w->nextInFocusChain()) {
        // StrongFocus includes the TabFocus bit and passes; ClickFocus alone does not, as Tab
        // never stops there.
        if (!(w->focusPolicy() & Qt::TabFocus)) continue;
        QWidget* named{w};
        while (named && !order.contains(named->objectName())) named = named->parentWidget();
        // Neighbouring stops with the same name are merged: the two stops inside the amount field
        // both climb to reqAmount and are entered once.
        if (named && (seen.isEmpty() || seen.back() != named->objectName())) seen << named->objectName();
    }
    EXPECT_EQ(seen, order);
}

// Two wallets share one node whose default type is Taproot. One has keys; the other starts blank
// and gets a single descriptor later, which must enable its button without the page being rebuilt.
TEST(ReceiveCoinsPageTests, AddressTypesAndTheReceiveButtonFollowTheWallet)
{
    guitest::PageRig rig{{"-addresstype=bech32m"}};
    WalletModel& full{rig.Wallet("full")};
    WalletModel& blank{rig.Wallet("blank", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK)};
    Page with_taproot{rig, full};
    Page without{rig, blank};

    // One expected entry of the type box. The table is in display order with Taproot last, so a
    // wallet without it is compared against the first three rows.
    struct Type {
        QString text;
        OutputType type;
        QString tooltip;
    };
    const std::vector<Type> types{
        {"Base58 (Legacy)", OutputType::LEGACY, "Not recommended due to higher fees and less protection against typos."},
        {"Base58 (P2SH-SegWit)", OutputType::P2SH_SEGWIT, "Generates an address compatible with older wallets."},
        {"Bech32 (SegWit)", OutputType::BECH32,
         "Generates a native segwit address (BIP-173). Some old wallets don't support it."},
        {"Bech32m (Taproot)", OutputType::BECH32M,
         "Bech32m (BIP-350) is an upgrade to Bech32, wallet support is still limited."},
    };
    // Four with a taproot key manager, the default chosen; three without,
    // where the taproot default is not offered and the first stays.
    for (const auto& [page, count, current] :
         std::vector<std::tuple<const Page*, int, QString>>{{&with_taproot, 4, "Bech32m (Taproot)"},
                                                            {&without, 3, "Base58 (Legacy)"}}) {
        QComboBox& box{page->Types()};
        ASSERT_EQ(box.count(), count);
        for (int i{0}; i < count; ++i) {
            EXPECT_EQ(box.itemText(i), types[i].text);
            EXPECT_EQ(box.itemData(i).toInt(), static_cast<int>(types[i].type)) << i;
            EXPECT_EQ(box.itemData(i, Qt::ToolTipRole).toString(), types[i].tooltip) << i;
        }
        EXPECT_EQ(box.currentText(), current);
    }

    // The blank wallet has nothing to draw addresses from, until an active
    // ranged descriptor arrives.
    EXPECT_TRUE(with_taproot.Button("receiveButton").isEnabled());
    EXPECT_FALSE(without.Button("receiveButton").isEnabled());
    // The argument true asks for the private form of the descriptors. The blank wallet has private
    // keys enabled, and such a wallet refuses a descriptor that comes without them.
    const UniValue descriptors{rig.Rpc("full", "listdescriptors", Args({true}))["descriptors"]};
    UniValue request{UniValue::VType::Object};
    for (size_t i{0}; i < descriptors.size(); ++i) {
        const UniValue& d{descriptors[i]};
        // Picks the native segwit descriptor for receiving. The prefix test passes over the nested
        // form, which starts with "sh(wpkh(", and the internal flag rules out the one for change.
        if (d["desc"].get_str().starts_with("wpkh(") && !d["internal"].get_bool()) {
            request.push_kv("desc", d["desc"]);
            request.push_kv("range", d["range"]);
        }
    }
    // With "now" the import does not search older blocks for the descriptor's past payments.
    request.push_kv("timestamp", "now");
    // Only an active descriptor is used to draw new addresses, so the button depends on this flag.
    request.push_kv("active", true);
    // The inner Args is the array of import requests, the outer one the parameter list. The reply
    // has one result per request, hence the index 0.
    EXPECT_TRUE(rig.Rpc("blank", "importdescriptors", Args({Args({request})}))[0]["success"].get_bool());
    // The page learns of the change through the event loop, so the test keeps that running for up
    // to ten seconds instead of looking once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return without.Button("receiveButton").isEnabled(); }, 10000));
}

// A real descriptor wallet draws new addresses from its cached public keys,
// even while locked, for as long as it has an active descriptor of the
// type: this stand-in fails to draw, while locked or always.
class FailingWallet : public guitest::ForwardingWallet
{
public:
    using ForwardingWallet::ForwardingWallet;
    // With both switches off the class behaves like the real wallet. They are public so a test can
    // change them after the wallet has been handed to its model.
    bool fail_while_locked{false};
    bool fail_always{false};
    // The lock state is read from the real wallet at each call, so unlocking ends the first kind
    // of failure by itself. fail_always is tested first and holds in either state.
    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override
    {
        if (fail_always || (fail_while_locked && m_real->isLocked())) return util::Error{Untranslated("Keypool ran out")};
        return m_real->getNewDestination(type, label);
    }
};

// Walks through the two ways a new request can fail: first no unlock, then no address although the
// wallet is unlocked. Both must leave the list empty, open no window and clear the form.
TEST(ReceiveCoinsPageTests, FailuresShowTheirBoxStoreNothingAndClearTheForm)
{
    guitest::PageRig rig;
    std::vector<bilingual_str> warnings;
    // The passphrase makes this an encrypted wallet; without one it could not be locked below.
    auto created{rig.node().walletLoader().createWallet("fake", SecureString{"pass"}, wallet::WALLET_FLAG_DESCRIPTORS,
                                                        warnings)};
    ASSERT_TRUE(created) << util::ErrorString(created).original;
    auto owned{std::make_unique<FailingWallet>(std::move(*created))};
    // Taken before the pointer is moved into the model. Moving a unique_ptr does not move the
    // object, so the reference stays good while the model lives.
    FailingWallet& fake{*owned};
    rig.models.push_back(std::make_unique<WalletModel>(std::move(owned), *rig.client, rig.app->getPlatformStyle()));
    WalletModel& model{*rig.models.back()};
    ASSERT_TRUE(model.wallet().lock());
    Page page{rig, model};
    const RecentRequestsTableModel& requests{*model.getRecentRequestsTableModel()};

    // Locked, and the unlock is cancelled: the wallet is asked once.
    fake.fail_while_locked = true;
    int unlock_asks{0};
    // The handler counts and does nothing else. The wallet is therefore still locked when the
    // signal returns, which to the page is the same as a cancelled prompt.
    QObject::connect(&model, &WalletModel::requireUnlock, [&] { ++unlock_asks; });
    page.Fill("Rent", "1.5", "May");
    EXPECT_EQ(ClickForBox(page), std::make_pair(page->windowTitle(), QString{"Could not unlock wallet."}));
    EXPECT_EQ(unlock_asks, 1);
    EXPECT_EQ(requests.rowCount(), 0);
    EXPECT_TRUE(page.Windows().isEmpty());
    page.ExpectCleared();

    // Unlocked, yet no address of the chosen type comes; the choice stays.
    ASSERT_TRUE(model.setWalletLocked(false, SecureString{"pass"}));
    fake.fail_always = true;
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M}) {
        const std::string name{FormatOutputType(type)};
        page.SelectType(type);
        page.Fill("L", "2", "M");
        // The box names the type as the node's options write it, for example "legacy", and not as
        // the type box shows it.
        EXPECT_EQ(ClickForBox(page).second, "Could not generate new " + QString::fromStdString(name) + " address") << name;
        EXPECT_EQ(page.Types().currentData().toInt(), static_cast<int>(type)) << name;
        page.ExpectCleared();
    }
    EXPECT_EQ(requests.rowCount(), 0);
    EXPECT_TRUE(page.Windows().isEmpty());
    // Still the one request from the locked case: the four failures of the unlocked wallet asked
    // for no unlock.
    EXPECT_EQ(unlock_asks, 1);
}

// Escape and accept() would normally hide a QDialog. This one is embedded in the stack, where that
// would leave an empty page, so both must only clear the form.
TEST(ReceiveCoinsPageTests, EscapeAndAcceptClearTheFormAndKeepThePage)
{
    guitest::PageRig rig;
    WalletModel& model{rig.Wallet("w")};
    Page page{rig, model};
    page.SelectType(OutputType::LEGACY);
    for (const bool escape : {true, false}) {
        page.Fill("Rent", "1.5", "May");
        if (escape) {
            // Keyboard focus takes effect only in the active window. The line edit does not use
            // Escape, so the key travels up to the dialog.
            QApplication::setActiveWindow(&page.stack);
            page.Edit("reqMessage").setFocus();
            QTest::keyClick(&page.Edit("reqMessage"), Qt::Key_Escape);
        } else {
            page->accept();
        }
        page.ExpectCleared();
        EXPECT_TRUE(page->isVisible()) << escape;
        EXPECT_EQ(page.stack.currentWidget(), &*page) << escape;
        EXPECT_EQ(page.Types().currentData().toInt(), static_cast<int>(OutputType::LEGACY)) << escape;
    }
    EXPECT_EQ(model.getRecentRequestsTableModel()->rowCount(), 0);
}

TEST(ReceiveCoinsPageTests, ANewRequestIsStoredAndShownInItsWindow)
{
    guitest::PageRig rig;
    WalletModel& model{rig.Wallet("shop")};
    Page page{rig, model};
    const RecentRequestsTableModel& requests{*model.getRecentRequestsTableModel()};

    // One request as typed, with the amount expected in the smallest unit: "1.5" is 1.5 ×
    // 100000000 = 150000000.
    struct Case {
        OutputType type;
        QString label, amount, message;
        CAmount value;
    };
    // The last amount does not parse: a request without an amount.
    const std::vector<Case> cases{
        {OutputType::BECH32, "Rent", "1.5", "May", 150000000},
        {OutputType::LEGACY, "", "", "", 0},
        {OutputType::BECH32M, "Odd", "1.2.3", "", 0},
    };
    for (size_t i{0}; i < cases.size(); ++i) {
        const Case& c{cases[i]};
        page.SelectType(c.type);
        page.Fill(c.label, c.amount, c.message);
        page.Button("receiveButton").click();

        // Has to stop the test on a mismatch, as the lines below read row 0.
        ASSERT_EQ(requests.rowCount(), static_cast<int>(i + 1));
        const SendCoinsRecipient& stored{requests.requestAt(0).recipient};
        // The list is sorted newest first, so the request just made is in row 0. Its id counts up
        // from 1: the third case expects id 3.
        EXPECT_EQ(requests.requestAt(0).id, static_cast<int64_t>(i + 1));
        EXPECT_EQ(stored.label, c.label) << i;
        EXPECT_EQ(stored.amount, c.value) << i;
        EXPECT_EQ(stored.message, c.message) << i;
        const CTxDestination dest{DecodeDestination(stored.address.toStdString())};
        EXPECT_EQ(OutputTypeFromDestination(dest), c.type) << i;
        std::string book_label;
        // The address must also be in the wallet's address book under the same label, even when
        // that label is empty.
        EXPECT_TRUE(model.wallet().getAddress(dest, &book_label, nullptr)) << i;
        EXPECT_EQ(book_label, c.label.toStdString()) << i;
        page.ExpectCleared();
        EXPECT_EQ(page.Types().currentData().toInt(), static_cast<int>(c.type)) << i;

        // Its window, non-modal, the page's child.
        const QList<ReceiveRequestDialog*> windows{page.Windows()};
        // Exactly one window, which holds only because each round waits for its own window to be
        // gone.
        ASSERT_EQ(windows.size(), 1) << i;
        ReceiveRequestDialog& window{*windows.front()};
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isModal());
        EXPECT_EQ(Find<QLabel>(window, "address_content").text(), stored.address);
        EXPECT_EQ(Find<QLabel>(window, "label_content").isVisible(), !c.label.isEmpty()) << i;
        EXPECT_EQ(Find<QLabel>(window, "label_content").text(), c.label) << i;
        // A zero amount hides the line, and that covers both the empty field and "1.2.3", which
        // was stored as 0.
        EXPECT_EQ(Find<QLabel>(window, "amount_content").isVisible(), c.value != 0) << i;
        if (c.value != 0) {
            EXPECT_EQ(Find<QLabel>(window, "amount_content").text(), VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, c.value));
        }
        if (i == 0) guitest::SaveScreenshot(window, "receive/new-request-window");
        window.close();
        // Closing does not remove the window from the page's children at once; the deletion needs
        // the event loop.
        EXPECT_TRUE(guitest::WaitUntil([&] { return page.Windows().isEmpty(); }));
    }
    // Counts the wallet's own stored requests, so the list model alone cannot satisfy the test.
    EXPECT_EQ(model.wallet().getAddressReceiveRequests().size(), cases.size());
}

TEST(ReceiveCoinsPageTests, ListButtonsAndContextMenuFollowTheSelection)
{
    guitest::PageRig rig;
    WalletModel& model{rig.Wallet("w")};
    RecentRequestsTableModel& requests{*model.getRecentRequestsTableModel()};
    // A request with the copy actions it should enable. amount_text has eight decimals and neither
    // unit nor grouping: 5000 becomes 0.00005000 and 123456789012 becomes 1234.56789012.
    struct Row {
        SendCoinsRecipient recipient;
        bool label, message, amount;
        QString amount_text;
    };
    const std::vector<Row> rows{
        {Recipient(rig.NewAddress("w"), "", 0, ""), false, false, false, ""},
        {Recipient(rig.NewAddress("w"), "Rent & <b>May</b>", 123456789012, ""), true, false, true, "1234.56789012"},
        {Recipient(rig.NewAddress("w"), "", 5000, "Thanks"), false, true, true, "0.00005000"},
    };
    for (const Row& r : rows) requests.storeNewRequest(r.recipient);
    Page page{rig, model};
    QTableView& table{page.Table()};

    // Nothing selected: no menu, no show, no remove.
    EXPECT_FALSE(page.RightClick(-1));
    EXPECT_FALSE(page.Button("showRequestButton").isEnabled());
    EXPECT_FALSE(page.Button("removeRequestButton").isEnabled());

    for (const Row& r : rows) {
        const int row{RowOf(requests, r.recipient.address)};
        const std::string what{r.recipient.address.toStdString()};
        // Each round starts from an empty selection, so exactly one row is selected when the menu
        // opens.
        table.clearSelection();
        table.selectRow(row);
        EXPECT_TRUE(page.Button("showRequestButton").isEnabled());
        EXPECT_TRUE(page.Button("removeRequestButton").isEnabled());
        ASSERT_TRUE(page.RightClick(row)) << what;
        EXPECT_TRUE(page.Action("Copy &URI")->isEnabled());
        EXPECT_TRUE(page.Action("&Copy address")->isEnabled());
        // Read after the menu was opened on this row, so the states belong to this request. Label,
        // message and amount can be copied only where the request has them.
        EXPECT_EQ(page.Action("Copy &label")->isEnabled(), r.label) << what;
        EXPECT_EQ(page.Action("Copy &message")->isEnabled(), r.message) << what;
        EXPECT_EQ(page.Action("Copy &amount")->isEnabled(), r.amount) << what;

        page.Action("Copy &URI")->trigger();
        EXPECT_EQ(QApplication::clipboard()->text(), GUIUtil::formatPaymentURI(requests.requestAt(row).recipient));
        page.Action("&Copy address")->trigger();
        EXPECT_EQ(QApplication::clipboard()->text(), r.recipient.address);
        // A disabled action ignores trigger(), and the clipboard would keep the address copied
        // just before. Absent parts are therefore not tried.
        if (r.label) {
            page.Action("Copy &label")->trigger();
            EXPECT_EQ(QApplication::clipboard()->text(), r.recipient.label);
        }
        if (r.message) {
            page.Action("Copy &message")->trigger();
            EXPECT_EQ(QApplication::clipboard()->text(), r.recipient.message);
        }
        if (r.amount) {
            page.Action("Copy &amount")->trigger();
            EXPECT_EQ(QApplication::clipboard()->text(), r.amount_text) << what;
        }
    }
    table.selectRow(RowOf(requests, rows[1].recipient.address));
    guitest::SaveScreenshot(page.stack, "receive/receive-page-with-requests");

    // Three rows, three windows, one per request; a double click opens one more.
    table.selectAll();
    page.Button("showRequestButton").click();
    QStringList shown;
    for (ReceiveRequestDialog* w : page.Windows()) {
        EXPECT_TRUE(w->isVisible());
        shown << Find<QLabel>(*w, "address_content").text();
    }
    // The windows come in the order they were opened, which need not match the rows array, so both
    // lists are sorted before they are compared.
    shown.sort();
    QStringList all{rows[0].recipient.address, rows[1].recipient.address, rows[2].recipient.address};
    all.sort();
    EXPECT_EQ(shown, all);
    const int rent{RowOf(requests, rows[1].recipient.address)};
    const QPoint cell{table.visualRect(requests.index(rent, 0)).center()};
    // Qt's item views accept a double click only on the cell that was pressed last, so a plain
    // click goes first. It also reduces the selection to this one row.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, cell);
    QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, cell);
    ASSERT_EQ(page.Windows().size(), 4);
    // New children are appended, so the last window is the one from the double click. Its title
    // must carry the label unchanged, with its ampersand and tags.
    EXPECT_EQ(page.Windows().back()->windowTitle(), "Request payment to " + rows[1].recipient.label);
    for (ReceiveRequestDialog* w : page.Windows()) w->close();

    // Remove takes the selected rows from the list and the wallet.
    table.clearSelection();
    EXPECT_FALSE(page.Button("removeRequestButton").isEnabled());
    // Only cells of the first column are named; the Rows flag widens the selection to whole rows 0
    // and 1.
    table.selectionModel()->select(QItemSelection{requests.index(0, 0), requests.index(1, 0)},
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Read before the removal, after which the request in row 2 moves up to row 0.
    const QString kept{requests.requestAt(2).recipient.address};
    page.Button("removeRequestButton").click();
    ASSERT_EQ(requests.rowCount(), 1);
    EXPECT_EQ(requests.requestAt(0).recipient.address, kept);
    EXPECT_EQ(model.wallet().getAddressReceiveRequests().size(), 1U);
}

// Without a saved layout: Date 130 and Label 120, raised to the minimum of
// 130, and Amount, the last column, stretched from 180 to fill the rest.
void ExpectDefaultLayout(const Page& page)
{
    const QHeaderView& h{*page.Table().horizontalHeader()};
    EXPECT_EQ(h.minimumSectionSize(), 130);
    EXPECT_TRUE(h.stretchLastSection());
    EXPECT_EQ(h.sectionSize(RecentRequestsTableModel::Date), 130);
    EXPECT_EQ(h.sectionSize(RecentRequestsTableModel::Label), 130);
    EXPECT_GE(h.sectionSize(RecentRequestsTableModel::Amount), 180);
    // The sections together fill the viewport exactly, with no gap and nothing to scroll sideways.
    EXPECT_EQ(h.length(), page.Table().viewport()->width());
    // The visual position equals the logical index when no column has been moved.
    for (int c{0}; c < RecentRequestsTableModel::NUMBER_OF_COLUMNS; ++c) EXPECT_EQ(h.visualIndex(c), c);
}

TEST(ReceiveCoinsPageTests, HeaderLayoutSurvivesARestart)
{
    guitest::PageRig rig;
    WalletModel& model{rig.Wallet("w")};
    // Drops any layout saved earlier, so that the first page starts from the defaults.
    QSettings().remove("RecentRequestsViewHeaderState");
    {
        // The block ends this page's life before the settings are checked and before the next page
        // reads them; each block stands for one run of the program.
        Page page{rig, model};
        ExpectDefaultLayout(page);
        QHeaderView& h{*page.Table().horizontalHeader()};
        h.resizeSection(RecentRequestsTableModel::Label, 210);
        // moveSection works with positions on screen, so the logical column is translated first.
        h.moveSection(h.visualIndex(RecentRequestsTableModel::Message), 0);
        // Differs from the default sorting, so the next page can show that the saved sort order is
        // not taken over.
        h.setSortIndicator(RecentRequestsTableModel::Label, Qt::AscendingOrder);
    }
    EXPECT_TRUE(QSettings().contains("RecentRequestsViewHeaderState"));
    {
        // The widths and the order come back; the list is sorted newest first again.
        Page page{rig, model};
        const QHeaderView& h{*page.Table().horizontalHeader()};
        EXPECT_EQ(h.sectionSize(RecentRequestsTableModel::Label), 210);
        EXPECT_EQ(h.visualIndex(RecentRequestsTableModel::Message), 0);
        EXPECT_EQ(h.sortIndicatorSection(), RecentRequestsTableModel::Date);
        EXPECT_EQ(h.sortIndicatorOrder(), Qt::DescendingOrder);
    }
    // QHeaderView refuses to restore bytes that are not in its own format. The page must then show
    // the default layout, with Label back at 130 instead of 210.
    QSettings().setValue("RecentRequestsViewHeaderState", QByteArray{"not a header"});
    {
        Page page{rig, model};
        ExpectDefaultLayout(page);
    }
}

} // namespace
