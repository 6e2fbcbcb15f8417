// The send page over a real regtest node and real SQLite wallets: nothing is
// sent before the confirmation, the confirmation names what is paid, a
// hand-picked input set is spent exactly, and Create Unsigned hands out a
// PSBT that decodes and is only reported saved when the file was written.
// Screenshots of the page, the fee section and the confirmation.
#include "forwardingwallet.h"
#include "pagerig.h"

#include <key.h>
#include <key_io.h>
#include <node/interface_ui.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <script/script.h>
#include <rpc/util.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/veltrixamountfield.h>
#include <qt/veltrixunits.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/walletutil.h>
#include <lib/tempdir.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QScrollBar>
#include <QRadioButton>
#include <QCheckBox>
#include <QToolButton>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::Args;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Answers every modal message box that appears, once, with answer's button
// (null: the escape button), and records what it saw.
class Boxes
{
public:
    // One entry is added for each box in the order they appear, so the size doubles as the number
    // of questions asked. A box without a window title goes in under its object name, which is how
    // "psbt_copied_message" can stand beside "Confirm send coins".
    std::vector<QString> titles;
    // Called while the box is still open, so it can read the texts, query the node or take a
    // screenshot before the click. Left unset, or when it returns null, the box is closed by its
    // escape button, yet its title is still recorded: a test that expects no question can leave
    // this empty and check titles.
    std::function<QAbstractButton*(QMessageBox&)> answer;

    // A click on Send comes back once its modal boxes are closed, so the test body cannot answer
    // them itself. The timer does it from inside the box's own event loop, which means a Boxes
    // object has to be alive before any step that may open one.
    Boxes()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
            // The mark is kept on the box and set before the answer runs, so later ticks that find
            // the same box still open leave it alone. A new box has no such property, which reads
            // as false, and gets its own answer.
            if (!box || !box->isVisible() || box->property("answered").toBool()) return;
            box->setProperty("answered", true);
            titles.push_back(box->windowTitle().isEmpty() ? box->objectName() : box->windowTitle());
            QAbstractButton* b{answer ? answer(*box) : nullptr};
            // Fallback order: the button the answer chose, then the escape button, then the first
            // button. value(0) yields null for a box without buttons, which is why the click is
            // guarded.
            if (!b) b = box->escapeButton() ? box->escapeButton() : box->buttons().value(0);
            if (b) b->click();
        });
        m_timer.start(10);
    }

private:
    // Declared last, so it is destroyed first and no tick can run after titles and answer are
    // gone. The lambda holds this, and the timer as a member also rules out copying the object,
    // which would leave that pointer at the wrong one.
    QTimer m_timer;
};

// Steps the confirmation's countdown by hand instead of waiting for it: SEND_CONFIRM_DELAY calls
// take "Send (3)" to an enabled "Send". The slot is looked up by name, so a box that has none
// fails here. The assertion leaves this function alone, and the caller's handler goes on to return
// its button.
void CountDown(QMessageBox& box)
{
    for (int i{0}; i < SEND_CONFIRM_DELAY; ++i) ASSERT_TRUE(QMetaObject::invokeMethod(&box, "countDown"));
}

// Condenses the two buttons that matter into one comparable string, each with its text and "e" for
// enabled or "d" for disabled. An absent button is "-", so a plain confirmation before its
// countdown reads "Send (3) d | -".
std::string Buttons(QMessageBox& box)
{
    const auto one{[](QAbstractButton* b) {
        return b ? b->text().toStdString() + (b->isEnabled() ? " e" : " d") : std::string{"-"};
    }};
    return one(box.button(QMessageBox::Yes)) + " | " + one(box.button(QMessageBox::Save));
}

// Writes the fields directly, without simulated typing. The label is set after the address and
// also when it is empty, so whatever the label field held before is overwritten; the two-recipient
// question of the first test counts on this, as it pays an address labelled earlier and expects a
// line without a label.
void Fill(SendCoinsEntry& entry, const std::string& address, CAmount amount, const QString& label = "")
{
    entry.form().payTo->setText(Q(address));
    entry.form().addAsLabel->setText(label);
    entry.form().payAmount->setValue(amount);
}

// A block reward can be spent after 100 further blocks, so the number of blocks decides the number
// of spendable coins: 101 give one, 102 give two and 103 give three. The type picks the address
// the rewards go to, and with it the kind of input later spent. Needs a wallet that the rig knows
// under this name and the model that belongs to it.
void Funded(guitest::PageRig& rig, WalletModel& model, const std::string& name, int blocks,
            const std::string& type = "bech32")
{
    rig.Rpc("", "generatetoaddress", Args({blocks, rig.Rpc(name, "getnewaddress", Args({"", type})).get_str()}));
    rig.Sync();
    // Each turn polls the model before reading its cached balance, so the wait does not depend on
    // when the model would refresh by itself. It gives up after 20 seconds, and the assertion then
    // ends this function but not the test that called it.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        model.pollBalanceChanged();
        return model.getCachedBalance().balance > 0;
    }, 20000));
}

size_t MempoolSize(guitest::PageRig& rig) { return rig.Rpc("", "getrawmempool").size(); }

// Builds the page as the application would show it, at a fixed size that keeps screenshots and
// scrolling comparable. The rig and the wallet model must outlive it. Destroying a Page destroys
// the dialog, and that is the moment the fee choices are written to the settings, so several tests
// end a scope or reset a pointer on purpose.
struct Page {
    Page(guitest::PageRig& rig, WalletModel& model) : dialog{rig.app->getPlatformStyle()}
    {
        dialog.setClientModel(rig.client.get());
        dialog.setModel(&model);
        dialog.resize(900, 560);
        dialog.show();
        // Delivers the events that showing the window queued, so the first checks do not meet a
        // half laid out page.
        QApplication::processEvents();
    }
    // The index must be in range, and the reference is good only as long as the entry is not
    // removed. Read it again after steps that clear the page or delete entries.
    SendCoinsEntry& Entry(int i) { return *dialog.entryList().at(i); }
    // Blocks until the boxes that the click opens have been answered, so the code after it sees
    // the finished result. Where a question is expected, a Boxes object must already be running or
    // the call would wait for ever.
    void Send() { dialog.form().sendButton->click(); }
    SendCoinsDialog dialog;
};

// Takes one page through three questions: a cancelled one, a confirmed one and one with two
// recipients. What the box said is compared with what the node then reports, so the amount,
// address and fee are checked against the transaction itself and not against the page's own sums.
TEST(SendCoinsDialogTests, SendsOnlyAfterConfirmationAndNamesWhatIsPaid)
{
    guitest::PageRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    rig.Wallet("bob");
    Funded(rig, alice, "alice", 101);
    const std::string bob_addr{rig.NewAddress("bob")};

    Page page{rig, alice};
    const Ui::SendCoinsDialog& ui{page.dialog.form()};
    EXPECT_EQ(ui.sendButton->text(), "S&end");
    // A fresh chain has no estimates: the fallback fee is used and said so.
    EXPECT_TRUE(page.dialog.feeSectionMinimized());
    // isHidden tells of the widget's own flag and not of its parents, so these checks also work
    // for parts of a section that is collapsed at the time.
    EXPECT_FALSE(ui.fallbackFeeWarningLabel->isHidden());
    EXPECT_EQ(ui.labelFeeEstimation->text(), "");
    EXPECT_TRUE(ui.confTargetSelector->currentText().endsWith(" (6 blocks)"));
    guitest::SaveScreenshot(page.dialog, "send/page-one-entry");
    guitest::SaveScreenshot(page.dialog, "send/fee-collapsed-fallback-warning");
    ui.buttonChooseFee->click();
    EXPECT_FALSE(page.dialog.feeSectionMinimized());
    EXPECT_FALSE(ui.frameFeeSelection->isHidden());
    guitest::SaveScreenshot(page.dialog, "send/fee-expanded-fallback-warning");
    ui.buttonMinimizeFee->click();
    EXPECT_TRUE(ui.frameFeeSelection->isHidden());

    const CAmount amount{150'000'000};
    // The angle brackets and the ampersand would be markup in the rich text question. They must
    // arrive there as "&lt;Bob &amp; co&gt;", while the entry itself takes the plain text.
    const QString label{"<Bob & co>"};
    Fill(page.Entry(0), bob_addr, amount, label);

    QSignalSpy sent{&page.dialog, &SendCoinsDialog::coinsSent};
    QSignalSpy messages{&page.dialog, &SendCoinsDialog::message};
    Boxes boxes;
    QString question;
    std::vector<std::string> states;
    // Starts at a value the checks do not expect, so the 0 compared later shows that the handler
    // ran and looked at the pool.
    size_t pool_while_asked{99};
    bool dropped_answered{false};
    int entries_while_asked{0};

    // Cancel: nothing leaves, the entry stays, new recipients are taken again.
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        question = box.text();
        // Read before any countdown step, so it shows the state in which the box opens: the Send
        // button still disabled and counting from 3.
        states.push_back(Buttons(box));
        pool_while_asked = MempoolSize(rig);
        SendCoinsRecipient late;
        late.address = Q(rig.NewAddress("bob"));
        late.amount = 1000;
        // A request that arrives while the question is open is reported as handled but adds no
        // entry. Both halves are checked below: the call returns true and the page still has one
        // entry.
        dropped_answered = page.dialog.handlePaymentRequest(late);
        entries_while_asked = page.dialog.entryList().size();
        guitest::SaveScreenshot(box, "send/confirm-counting");
        return box.button(QMessageBox::Cancel);
    };
    page.Send();
    ASSERT_EQ(boxes.titles, std::vector<QString>{"Confirm send coins"});
    EXPECT_EQ(states, std::vector<std::string>{"Send (3) d | -"});
    EXPECT_EQ(pool_while_asked, 0u);
    EXPECT_TRUE(dropped_answered);
    EXPECT_EQ(entries_while_asked, 1);
    EXPECT_EQ(MempoolSize(rig), 0u);
    EXPECT_EQ(sent.count(), 0);
    EXPECT_TRUE(page.dialog.acceptsNewRecipients());
    ASSERT_EQ(page.dialog.entryList().size(), 1);
    EXPECT_EQ(page.Entry(0).form().payTo->text(), Q(bob_addr));

    // Yes after the countdown: exactly the confirmed payment goes out.
    states.clear();
    // Unlike the first handler this one does not store the text, so question keeps what the
    // cancelled box said. The comparison with the fee really paid therefore also relies on both
    // attempts, made from the same entry and coins, costing the same.
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        CountDown(box);
        states.push_back(Buttons(box));
        pool_while_asked = MempoolSize(rig);
        guitest::SaveScreenshot(box, "send/confirm-ready");
        return box.button(QMessageBox::Yes);
    };
    page.Send();
    EXPECT_EQ(states, std::vector<std::string>{"Send e | -"});
    EXPECT_EQ(pool_while_asked, 0u);
    ASSERT_EQ(sent.count(), 1);
    // The signal's first argument is the transaction id. It is compared with the single id in the
    // memory pool, which ties the page's report to what the node accepted.
    const uint256 txid{sent[0][0].value<uint256>()};
    const UniValue pool{rig.Rpc("", "getrawmempool")};
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].get_str(), txid.GetHex());

    const UniValue tx{rig.Rpc("alice", "gettransaction", Args({txid.GetHex(), false, true}))};
    // The fee is taken from the memory pool entry, a source independent of the page, and then used
    // to check the fee and the total that the question showed.
    const CAmount fee{AmountFromValue(rig.Rpc("", "getmempoolentry", Args({txid.GetHex()}))["fees"]["base"])};
    ASSERT_GT(fee, 0);
    // Adds up the outputs that pay the recipient and leaves the change out. The sum must be the
    // amount typed, so a fee silently taken from the payment would show here.
    CAmount to_bob{0};
    const UniValue& vout{tx["decoded"]["vout"]};
    for (size_t i{0}; i < vout.size(); ++i) {
        if (vout[i]["scriptPubKey"]["address"].get_str() == bob_addr) to_bob += AmountFromValue(vout[i]["value"]);
    }
    EXPECT_EQ(to_bob, amount);
    const VeltrixUnit unit{VeltrixUnit::VTR};
    // The single recipient stands in the main text after an empty line, for example "1.50000000
    // VTR from wallet 'alice' to" and then the escaped label with the address in brackets. The
    // wallet is named because bob's is loaded as well.
    EXPECT_TRUE(question.contains("<br /><br />" + VeltrixUnits::formatWithUnit(unit, amount) +
                                  " from wallet 'alice' to '&lt;Bob &amp; co&gt;' (" + Q(bob_addr) + ")"))
        << question.toStdString();
    EXPECT_TRUE(question.contains("<span style='color:#aa0000; font-weight:bold;'>" +
                                  VeltrixUnits::formatHtmlWithUnit(unit, fee) + "</span>"))
        << question.toStdString();
    EXPECT_TRUE(question.contains("<b>Total Amount</b>: <b>" + VeltrixUnits::formatHtmlWithUnit(unit, amount + fee) +
                                  "</b>"))
        << question.toStdString();
    EXPECT_TRUE(question.contains("You can increase the fee later (signals Replace-By-Fee, BIP-125)."));

    // Cleared, and open for the next recipient.
    ASSERT_EQ(page.dialog.entryList().size(), 1);
    EXPECT_TRUE(page.Entry(0).isClear());
    EXPECT_TRUE(page.dialog.acceptsNewRecipients());
    EXPECT_EQ(messages.count(), 0);

    // Two recipients: the lines move to the details, an empty line apart.
    const std::string bob2{rig.NewAddress("bob")};
    Fill(page.Entry(0), bob_addr, COIN);
    // The page was cleared by the successful send and has one empty entry, so the first recipient
    // uses that and the second needs addEntry. The amounts differ, 1 and 2 VTR, so a swapped order
    // would be noticed.
    Fill(*page.dialog.addEntry(), bob2, 2 * COIN, "two");
    QString informative, detailed;
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        question = box.text();
        informative = box.informativeText();
        detailed = box.detailedText();
        return box.button(QMessageBox::Cancel);
    };
    page.Send();
    EXPECT_FALSE(question.contains("<br /><br />"));
    EXPECT_EQ(informative, "To review recipient list click \"Show Details…\"");
    EXPECT_EQ(detailed, VeltrixUnits::formatWithUnit(unit, COIN) + " from wallet 'alice' to " + Q(bob_addr) + "\n\n" +
                            VeltrixUnits::formatWithUnit(unit, 2 * COIN) + " from wallet 'alice' to 'two' (" + Q(bob2) +
                            ")");
    EXPECT_EQ(sent.count(), 1);
}

// Three equal-looking coins are mined and the first and third are picked. The gap matters: neither
// taking coins from the front of the list nor topping up from the rest would give the same set.
TEST(SendCoinsDialogTests, HandPickedInputsStayExactlyAsPicked)
{
    guitest::PageRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    rig.Wallet("bob");
    Funded(rig, alice, "alice", 103);
    // Set before the page is built, because the coin control frame is expected to be there from
    // the start.
    ASSERT_TRUE(alice.getOptionsModel()->setOption(OptionsModel::CoinControlFeatures, true));
    const UniValue coins{rig.Rpc("alice", "listunspent")};
    ASSERT_EQ(coins.size(), 3u);
    // Turns an entry of listunspent into the outpoint that the selection works with. An id that is
    // not valid hex would throw at value(), so the result is never an empty outpoint.
    const auto outpoint{[&](size_t i) {
        return COutPoint{Txid::FromHex(coins[i]["txid"].get_str()).value(),
                         static_cast<uint32_t>(coins[i]["vout"].get_int<int>())};
    }};
    const CAmount coin1{AmountFromValue(coins[1]["amount"])};

    Page page{rig, alice};
    const Ui::SendCoinsDialog& ui{page.dialog.form()};
    EXPECT_FALSE(ui.frameCoinControl->isHidden());
    // With nothing picked the page says that inputs are chosen automatically and hides the
    // summary. Once two coins are selected both flags are expected the other way round.
    EXPECT_FALSE(ui.labelCoinControlAutomaticallySelected->isHidden());
    EXPECT_TRUE(ui.widgetCoinControl->isHidden());

    // Two coins for a payment one would cover: the wallet on its own takes one.
    page.dialog.coinControlOptions().Select(outpoint(0));
    page.dialog.coinControlOptions().Select(outpoint(2));
    Fill(page.Entry(0), rig.NewAddress("bob"), COIN);
    QApplication::processEvents();
    // Select changes the options object behind the page's back, so the page has to be told to
    // recompute its labels before they are read.
    page.dialog.updateTabsAndLabels();
    EXPECT_EQ(ui.labelCoinControlQuantity->text(), "2");
    EXPECT_TRUE(ui.labelCoinControlAutomaticallySelected->isHidden());
    EXPECT_FALSE(ui.widgetCoinControl->isHidden());
    guitest::SaveScreenshot(page.dialog, "send/coin-control-summary");

    // "Use available balance" offers what the picked coins hold, less the
    // other entries, and never a negative amount.
    const CAmount picked{AmountFromValue(coins[0]["amount"]) + AmountFromValue(coins[2]["amount"])};
    SendCoinsEntry* second{page.dialog.addEntry()};
    QApplication::processEvents();
    second->form().useAvailableBalanceButton->click();
    EXPECT_EQ(second->form().payAmount->value(), picked - COIN);
    // Taking all that is left leaves nothing for the fee, so the button also ticks the box that
    // takes the fee out of the amount.
    EXPECT_TRUE(second->form().checkboxSubtractFeeFromAmount->isChecked());
    second->form().checkboxSubtractFeeFromAmount->setChecked(false);
    // The first entry now asks for one base unit more than the picked coins hold, so the remainder
    // would be -1. The button must put 0 there and leave the fee box as it was, unticked.
    page.Entry(0).form().payAmount->setValue(picked + 1);
    second->form().useAvailableBalanceButton->click();
    EXPECT_EQ(second->form().payAmount->value(), 0);
    EXPECT_FALSE(second->form().checkboxSubtractFeeFromAmount->isChecked());
    page.Entry(0).form().payAmount->setValue(COIN);
    second->form().deleteButton->click();
    QApplication::processEvents();
    // Entries go away through deferred deletion, which processEvents does not carry out when no
    // event loop is running. Sending these events explicitly finishes the removal; second points
    // at a deleted object from here on and must not be used.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(page.dialog.entryList().size(), 1);

    QSignalSpy sent{&page.dialog, &SendCoinsDialog::coinsSent};
    QSignalSpy messages{&page.dialog, &SendCoinsDialog::message};
    Boxes boxes;
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        CountDown(box);
        return box.button(QMessageBox::Yes);
    };
    page.Send();
    ASSERT_EQ(sent.count(), 1);
    const UniValue tx{rig.Rpc("alice", "gettransaction", Args({sent[0][0].value<uint256>().GetHex(), false, true}))};
    const UniValue& vin{tx["decoded"]["vin"]};
    // A set, because the order of inputs in a transaction is not part of the promise. Equality
    // covers both directions: no picked coin is left out and no other one is added.
    std::set<std::pair<std::string, int>> spent;
    for (size_t i{0}; i < vin.size(); ++i) spent.emplace(vin[i]["txid"].get_str(), vin[i]["vout"].get_int<int>());
    EXPECT_EQ(spent, (std::set<std::pair<std::string, int>>{
                         {coins[0]["txid"].get_str(), coins[0]["vout"].get_int<int>()},
                         {coins[2]["txid"].get_str(), coins[2]["vout"].get_int<int>()}}));
    // A successful send drops the selection. Otherwise the next payment would start with coins
    // that are already spent.
    EXPECT_FALSE(page.dialog.coinControlOptions().HasSelected());

    // One coin short of the payment: refused, never topped up from the rest.
    page.dialog.coinControlOptions().Select(outpoint(1));
    // Asks for 1 VTR more than the picked coin holds. The wallet does own more, namely the change
    // of the payment before, so a refusal proves that the selection is a limit and not a hint.
    Fill(page.Entry(0), rig.NewAddress("bob"), coin1 + COIN);
    QApplication::processEvents();
    page.dialog.updateTabsAndLabels();
    EXPECT_FALSE(ui.labelCoinControlInsuffFunds->isHidden());
    guitest::SaveScreenshot(page.dialog, "send/coin-control-insufficient-funds");
    page.Send();
    // The single title is that of the first send: the shortfall is found before any question is
    // put to the user. The count of sent signals and the pool size stay at one for the same
    // reason.
    EXPECT_EQ(boxes.titles.size(), 1u);
    EXPECT_EQ(sent.count(), 1);
    EXPECT_EQ(MempoolSize(rig), 1u);
    // The signal carries a title, a text and a style, in that order, so index 1 is the text and
    // index 2 the kind of message.
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][1].toString(), "The amount exceeds your balance.");
    // A refused send changes nothing the user has chosen: the coin is still picked, and it is the
    // only one.
    EXPECT_TRUE(page.dialog.coinControlOptions().IsSelected(outpoint(1)));
    EXPECT_EQ(page.dialog.coinControlOptions().ListSelected().size(), 1u);
    EXPECT_TRUE(page.dialog.acceptsNewRecipients());
}

// Inputs at a legacy address carry a scriptSig once signed: the PSBT
// decodes only when it is built from the transaction without it.
TEST(SendCoinsDialogTests, CreateUnsignedGivesADecodablePsbtAndReportsTheWrite)
{
    guitest::PageRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    rig.Wallet("bob");
    Funded(rig, alice, "alice", 101, "legacy");
    // Alice's wallet has its keys and could send by itself. This option adds the second button, so
    // the question offers both Send and Create Unsigned.
    ASSERT_TRUE(alice.getOptionsModel()->setOption(OptionsModel::EnablePsbtControls, true));
    const std::string bob_addr{rig.NewAddress("bob")};
    const testlib::TempDir dir;

    Page page{rig, alice};
    QSignalSpy messages{&page.dialog, &SendCoinsDialog::message};
    QString suggested;
    QString target;
    // Takes the place of the file chooser: it notes the suggested name and returns whatever target
    // holds at the moment of the call. The hook is global and refers to locals of this test, so it
    // must be reset before they go out of scope, which the last line does.
    GUIUtil::g_get_save_file_name = [&](QWidget*, const QString&, const QString& name, const QString&, QString*) {
        suggested = name;
        return target;
    };
    Boxes boxes;
    std::vector<std::string> states;
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        // Two different boxes pass through this handler and are told apart by object name. Save
        // means Create Unsigned in the question and "write the file" in the box that follows it.
        if (box.objectName() == "psbt_copied_message") {
            guitest::SaveScreenshot(box, "send/unsigned-transaction");
            return box.button(QMessageBox::Save);
        }
        CountDown(box);
        states.push_back(Buttons(box));
        guitest::SaveScreenshot(box, "send/confirm-create-unsigned");
        return box.button(QMessageBox::Save);
    };
    // One complete run up to the written file, used twice. It needs a page with a lone empty
    // entry, since pasteEntry would otherwise add a second one. The clipboard text "before" and
    // the emptied message list make the results of each run recognisable as its own.
    const auto create_unsigned{[&] {
        // As a payment URI hands it over, label and all.
        SendCoinsRecipient r;
        r.address = Q(bob_addr);
        r.amount = 2 * COIN;
        r.label = "../../x";
        page.dialog.pasteEntry(r);
        ASSERT_EQ(page.dialog.entryList().size(), 1);
        QApplication::clipboard()->setText("before");
        messages.clear();
        page.Send();
    }};

    target = Q(fs::PathToUtf8(dir.path() / "out.psbt"));
    create_unsigned();
    EXPECT_EQ(states, std::vector<std::string>{"Send e | Create Unsigned e"});
    // The question and the box that offers to save, each shown once. Nothing may reach the memory
    // pool on this path.
    EXPECT_EQ(boxes.titles.size(), 2u);
    EXPECT_EQ(MempoolSize(rig), 0u);
    // The label "../../x" must not steer the file anywhere: slashes are gone, no dot leads the
    // name, and what remains still contains the recognisable part "x-2.00000000 VTR".
    EXPECT_FALSE(suggested.contains('/'));
    EXPECT_FALSE(suggested.startsWith('.'));
    EXPECT_TRUE(suggested.endsWith(".psbt"));
    EXPECT_TRUE(suggested.contains("x-2.00000000 VTR")) << suggested.toStdString();
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][0].toString(), "PSBT saved");
    EXPECT_EQ(messages[0][1].toString(), "PSBT saved to disk");

    const std::string base64{QApplication::clipboard()->text().toStdString()};
    ASSERT_NE(base64, "before");
    const UniValue decoded{rig.Rpc("", "decodepsbt", Args({base64}))};
    // The payment and the change. Decoding by the node is the real check, as it fails for a PSBT
    // whose inner transaction still carries signature scripts.
    EXPECT_EQ(decoded["tx"]["vout"].size(), 2u);
    QFile file{target};
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file holds the raw bytes and the clipboard their base64 form, so the bytes are encoded
    // before the two are compared.
    EXPECT_EQ(file.readAll().toBase64().toStdString(), base64);
    // Signed elsewhere, it is a valid payment.
    const UniValue signed_psbt{rig.Rpc("alice", "walletprocesspsbt", Args({base64}))};
    EXPECT_TRUE(signed_psbt["complete"].get_bool());
    rig.Rpc("", "sendrawtransaction", Args({signed_psbt["hex"]}));
    EXPECT_EQ(MempoolSize(rig), 1u);
    EXPECT_TRUE(page.Entry(0).isClear());

    // A file that cannot be written is never reported as saved.
    target = Q(fs::PathToUtf8(dir.path() / "missing" / "out.psbt"));
    // The states are emptied so that the count below covers the second run alone. The target now
    // lies in a directory that does not exist, which makes opening the file fail.
    states.clear();
    create_unsigned();
    // The question itself still goes through as before. What differs is the single message after
    // it, which must name the path and carry the error style.
    EXPECT_EQ(states.size(), 1u);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_NE(messages[0][1].toString(), "PSBT saved to disk");
    EXPECT_EQ(messages[0][1].toString(), "Unable to write the PSBT to " + target + ".");
    EXPECT_EQ(messages[0][2].toUInt(), static_cast<unsigned>(UIInterface::MSG_ERROR));
    EXPECT_FALSE(QFile::exists(target));
    // Restores the usual file chooser; the hook above refers to variables that end with this test.
    GUIUtil::g_get_save_file_name = nullptr;
}

// One page is carried through a sequence of user actions and each part starts from the state the
// one before left behind. The order of the blocks is therefore part of the test: the three entries
// built for scrolling are reused for the refusals and then emptied by Clear All.
TEST(SendCoinsDialogTests, EntriesChangeAddressClearAndStatuses)
{
    guitest::PageRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    rig.Wallet("bob");
    WalletModel& watch{rig.Wallet("watch", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_BLANK)};
    Funded(rig, alice, "alice", 101);
    ASSERT_TRUE(alice.getOptionsModel()->setOption(OptionsModel::CoinControlFeatures, true));
    {
        // Kept in a scope of its own, so this page is gone before the main one is built.
        Page unsigned_page{rig, watch};
        EXPECT_EQ(unsigned_page.dialog.form().sendButton->text(), "Cr&eate Unsigned");
    }

    Page page{rig, alice};
    SendCoinsDialog& d{page.dialog};
    const Ui::SendCoinsDialog& ui{d.form()};
    // Brings the page to rest after entries were removed or added: pending events first, then the
    // deferred deletions, then the events that those deletions cause. The scroll range and the
    // entry count are read only after this.
    const auto settle{[] {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }};

    // The only entry removed: one new empty entry takes its place.
    SendCoinsEntry* first{&page.Entry(0)};
    first->form().payTo->setText("x");
    first->form().deleteButton->click();
    settle();
    ASSERT_EQ(d.entryList().size(), 1);
    // The old entry has been deleted by now, so only the pointer's value is compared and nothing
    // is read through it.
    EXPECT_NE(&page.Entry(0), first);
    EXPECT_TRUE(page.Entry(0).isClear());

    // One empty entry is reused; a filled one, or two, make a new one at
    // the end, scrolled into view.
    const std::string bob1{rig.NewAddress("bob")}, bob2{rig.NewAddress("bob")}, bob3{rig.NewAddress("bob")};
    first = &page.Entry(0);
    d.setAddress(Q(bob1));
    ASSERT_EQ(d.entryList().size(), 1);
    // The same object as before: the address went into the existing empty entry and no replacement
    // was made.
    EXPECT_EQ(&page.Entry(0), first);
    d.setAddress(Q(bob2));
    SendCoinsRecipient r;
    r.address = Q(bob3);
    r.amount = COIN;
    // A payment request goes the same way as an address. The first two entries are filled by now,
    // so it becomes the third, and the call returns true.
    EXPECT_TRUE(d.handlePaymentRequest(r));
    settle();
    ASSERT_EQ(d.entryList().size(), 3);
    EXPECT_EQ(page.Entry(1).form().payTo->text(), Q(bob2));
    EXPECT_EQ(page.Entry(2).form().payTo->text(), Q(bob3));
    // The position can be compared with the maximum only after settle, because the range grows
    // when the new entry has been laid out.
    EXPECT_EQ(ui.scrollArea->verticalScrollBar()->value(), ui.scrollArea->verticalScrollBar()->maximum());
    guitest::SaveScreenshot(d, "send/page-three-entries");

    // Two entries to one address and more than the balance: refused with
    // the status text, nothing asked.
    QSignalSpy messages{&d, &SendCoinsDialog::message};
    // No answer is set: an unexpected box would be dismissed and its title recorded, so an empty
    // list afterwards proves that nothing was asked.
    Boxes boxes;
    page.Entry(0).form().payAmount->setValue(COIN);
    // The second and third entries now hold the same address, which is enough for the refusal
    // although all amounts are affordable.
    page.Entry(1).form().payTo->setText(Q(bob3));
    page.Entry(1).form().payAmount->setValue(COIN);
    page.Send();
    page.Entry(1).form().payTo->setText(Q(bob2));
    // With the duplicate removed, the entries ask for 1 VTR, the whole balance and 1 VTR, which is
    // 2 VTR more than there is. This way the second refusal has a different cause from the first.
    page.Entry(1).form().payAmount->setValue(alice.getCachedBalance().balance);
    page.Send();
    EXPECT_TRUE(boxes.titles.empty());
    ASSERT_EQ(messages.count(), 2);
    EXPECT_EQ(messages[0][1].toString(), "Duplicate address found: addresses should only be used once each.");
    EXPECT_EQ(messages[1][1].toString(), "The amount exceeds your balance.");
    EXPECT_EQ(messages[1][2].toUInt(), static_cast<unsigned>(UIInterface::MSG_WARNING));
    EXPECT_EQ(d.entryList().size(), 3);
    EXPECT_TRUE(d.acceptsNewRecipients());

    // Custom change address: invalid, own, and unknown with both answers.
    ui.checkBoxCoinControlChange->setChecked(true);
    EXPECT_TRUE(ui.lineEditCoinControlChange->isEnabled());
    // Types key by key so that the field sees what a user causes, including textEdited, which Qt
    // does not emit for setText. Half an address is still invalid, so the question about a foreign
    // address comes only when the last character completes it.
    const auto type_change{[&](const std::string& text) {
        ui.lineEditCoinControlChange->clear();
        QTest::keyClicks(ui.lineEditCoinControlChange, Q(text));
    }};
    type_change("nonsense");
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "Warning: Invalid Veltrix address");
    // CNoDestination stands for "no custom change address". It must stay in place as long as the
    // text is not an accepted address, or change could go to something the user never confirmed.
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(d.coinControlOptions().m_change_destination));
    // An address of the wallet itself needs no question: its label is shown and the destination is
    // taken at once.
    type_change(rig.NewAddress("alice", "mine"));
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "mine");
    EXPECT_FALSE(std::holds_alternative<CNoDestination>(d.coinControlOptions().m_change_destination));
    // Captured by reference, so changing this variable changes how the next box is answered
    // without installing a new handler.
    QMessageBox::StandardButton reply{QMessageBox::Cancel};
    boxes.answer = [&](QMessageBox& box) { return box.button(reply); };
    // Valid, but it belongs to bob's wallet. Cancel must undo the whole input: text, label and
    // destination are all empty afterwards.
    type_change(bob1);
    EXPECT_EQ(boxes.titles.back(), "Confirm custom change address");
    EXPECT_EQ(ui.lineEditCoinControlChange->text(), "");
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "");
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(d.coinControlOptions().m_change_destination));
    reply = QMessageBox::Yes;
    type_change(bob1);
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "Warning: Unknown change address");
    EXPECT_FALSE(std::holds_alternative<CNoDestination>(d.coinControlOptions().m_change_destination));

    // Clear All and Escape: one empty entry, no inputs, no change address,
    // the fee section untouched.
    const UniValue coins{rig.Rpc("alice", "listunspent")};
    // Output 0 can be written out here because nothing has been spent in this test: the coin is a
    // block reward paid by the first output.
    d.coinControlOptions().Select({Txid::FromHex(coins[0]["txid"].get_str()).value(), 0});
    // The fee section is opened and switched to a custom fee beforehand, so that both ways of
    // clearing have something they must leave alone.
    ui.buttonChooseFee->click();
    ui.radioCustomFee->click();
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "escape" : "clear all");
        // The first round clears the state that the steps above built up. That state is gone
        // afterwards, so the round for Escape fills an address, adds an entry, ticks the change
        // box and picks a coin again.
        if (escape) {
            d.setAddress(Q(bob1));
            d.addEntry();
            ui.checkBoxCoinControlChange->setChecked(true);
            d.coinControlOptions().Select({Txid::FromHex(coins[0]["txid"].get_str()).value(), 0});
            QTest::keyClick(&d, Qt::Key_Escape);
        } else {
            ui.clearButton->click();
        }
        settle();
        ASSERT_EQ(d.entryList().size(), 1);
        EXPECT_TRUE(page.Entry(0).isClear());
        EXPECT_FALSE(d.coinControlOptions().HasSelected());
        EXPECT_FALSE(ui.checkBoxCoinControlChange->isChecked());
        EXPECT_EQ(ui.lineEditCoinControlChange->text(), "");
        EXPECT_TRUE(std::holds_alternative<CNoDestination>(d.coinControlOptions().m_change_destination));
        EXPECT_FALSE(d.feeSectionMinimized());
        EXPECT_TRUE(ui.radioCustomFee->isChecked());
    }
}

// A fake wallet: no real one holds a coin of witness version 2, which the
// size estimate cannot size.
class FutureWitnessWallet : public guitest::ForwardingWallet
{
public:
    // The outpoint names the one coin that is invented. It need not exist on the chain, since
    // getCoins supplies its data whenever it is asked for.
    FutureWitnessWallet(std::unique_ptr<interfaces::Wallet> real, COutPoint coin)
        : ForwardingWallet{std::move(real)}, m_coin{coin}
    {
        // OP_2 followed by 32 bytes is an output script of witness version 2. Its value of 5 VTR
        // differs from the 2 VTR of the real coin, so a summary that counted it could be told from
        // one that did not. The depth of 1 presents it as a confirmed coin.
        m_out.txout = CTxOut{5 * COIN, CScript() << OP_2 << std::vector<unsigned char>(32, 0x42)};
        m_out.depth = 1;
    }
    // Asks the real wallet first and then replaces the answer for the invented coin by position.
    // This relies on the result having one slot for each outpoint in the order asked; the slots of
    // other coins pass through untouched.
    std::vector<interfaces::WalletTxOut> getCoins(const std::vector<COutPoint>& outputs) override
    {
        std::vector<interfaces::WalletTxOut> out{ForwardingWallet::getCoins(outputs)};
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i] == m_coin) out[i] = m_out;
        }
        return out;
    }

private:
    COutPoint m_coin;
    interfaces::WalletTxOut m_out;
};

// Goes from a selection that can be summed up to one that cannot and back again. The page must
// survive the middle step without changing its summary and must show the right figures once the
// coin is removed.
TEST(SendCoinsDialogTests, SummaryOfAnUnsizableCoinKeepsThePageUsable)
{
    guitest::PageRig rig;
    WalletModel& m{rig.Wallet("m")};
    Funded(rig, m, "m", 101);
    std::vector<bilingual_str> warnings;
    // Created through the wallet loader and not by the rig's helper, because the interface has to
    // be wrapped before a model is built on it. The wrapper takes ownership of the real wallet.
    auto real{rig.node().walletLoader().createWallet("f", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(real);
    // An id of all f's that does not belong to a transaction of this chain, so the real wallet has
    // nothing to say about the coin.
    const COutPoint future{*Txid::FromHex(std::string(64, 'f')), 0};
    rig.models.push_back(std::make_unique<WalletModel>(std::make_unique<FutureWitnessWallet>(std::move(*real), future),
                                                       *rig.client, rig.app->getPlatformStyle()));
    // The rig owns the model through a pointer, so this reference stays valid even when further
    // models are added to the list.
    WalletModel& f{*rig.models.back()};
    const std::string txid{rig.Rpc("m", "sendtoaddress", Args({rig.NewAddress("f"), "2"})).get_str()};
    rig.Mine("m", 1);
    const UniValue coins{rig.Rpc("f", "listunspent")};
    ASSERT_EQ(coins.size(), 1u);
    const COutPoint real_coin{Txid::FromHex(coins[0]["txid"].get_str()).value(),
                              static_cast<uint32_t>(coins[0]["vout"].get_int<int>())};
    ASSERT_TRUE(f.getOptionsModel()->setOption(OptionsModel::CoinControlFeatures, true));

    Page page{rig, f};
    const Ui::SendCoinsDialog& ui{page.dialog.form()};
    page.dialog.coinControlOptions().Select(real_coin);
    page.dialog.updateTabsAndLabels();
    EXPECT_EQ(ui.labelCoinControlQuantity->text(), "1");
    page.dialog.coinControlOptions().Select(future);
    page.dialog.updateTabsAndLabels();
    // Still 1 although two coins are selected: the summary for the pair could not be computed, so
    // the figures from before remain and the widget stays visible.
    EXPECT_EQ(ui.labelCoinControlQuantity->text(), "1");
    EXPECT_FALSE(ui.widgetCoinControl->isHidden());
    page.dialog.coinControlOptions().Unselect(future);
    page.Entry(0).form().payAmount->setValue(COIN);
    EXPECT_EQ(ui.labelCoinControlQuantity->text(), "1");
    // The real coin's 2 VTR alone. With the invented one included it would have been 7 VTR.
    EXPECT_EQ(ui.labelCoinControlAmount->text(), VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, 2 * COIN));

    // The log line shows that the size estimate really met the unknown script and gave up there.
    // Without it the unchanged summary above could have had another reason.
    std::ifstream log{rig.datadir + "/regtest/debug.log"};
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("Trying to spend future segwit version script"), std::string::npos);
}

// For each case the settings are emptied and seeded, a page is built on them and later destroyed.
// Values are checked twice: while the page lives they show what loading made of the old keys, and
// after its end they show what the destructor wrote.
TEST(SendCoinsDialogTests, FeeSettingsAreReadMigratedAndWritten)
{
    guitest::PageRig rig;
    WalletModel& w{rig.Wallet("w")};
    struct Case {
        const char* name;
        // Keys written to the emptied settings before the page is built, so a case describes
        // exactly what an earlier start left behind.
        std::vector<std::pair<QString, QVariant>> stored;
        bool custom;
        // The end of the selected text. The selector offers fixed targets only, so a stored number
        // in between moves up to the next one: 3 becomes 4. One beyond the range, such as 2000,
        // becomes the largest, 1008.
        QString target;
        int conf_target_after; // in the settings once the page is gone
    };
    const Case cases[]{
        {"fresh", {}, false, " (6 blocks)", 6},
        {"custom fee", {{"nTransactionFee", qint64{5000}}}, true, " (6 blocks)", 6},
        {"old slider", {{"nSmartFeeSliderPosition", 20}}, false, " (6 blocks)", 6},
        {"target 3", {{"nConfTarget", 3}}, false, " (4 blocks)", 4},
        {"target 2000", {{"nConfTarget", 2000}}, false, " (1008 blocks)", 1008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings outlive a page, so without this the values written by one case would be the
        // input of the next.
        QSettings{}.clear();
        for (const auto& [key, value] : c.stored) QSettings{}.setValue(key, value);
        {
            Page page{rig, w};
            const Ui::SendCoinsDialog& ui{page.dialog.form()};
            QSettings settings;
            EXPECT_TRUE(page.dialog.feeSectionMinimized());
            EXPECT_TRUE(settings.value("fFeeSectionMinimized").toBool());
            EXPECT_EQ(settings.value("nFeeRadio").toInt(), c.custom ? 1 : 0);
            EXPECT_EQ(ui.radioCustomFee->isChecked(), c.custom);
            EXPECT_TRUE(ui.confTargetSelector->currentText().endsWith(c.target))
                << ui.confTargetSelector->currentText().toStdString();
            // The slider position 20 is translated while loading: the old key disappears and 5 is
            // stored as the target. As 5 is not on offer either, the selector shows 6, and 6 is
            // what the page writes when it goes. In the other cases the old key is present after
            // loading although none of them stored it.
            if (std::string{c.name} == "old slider") {
                EXPECT_FALSE(settings.contains("nSmartFeeSliderPosition"));
                EXPECT_EQ(settings.value("nConfTarget").toInt(), 5);
            } else {
                EXPECT_TRUE(settings.contains("nSmartFeeSliderPosition"));
            }
            if (c.custom) {
                EXPECT_EQ(ui.customFee->value(), 5000);
                EXPECT_TRUE(ui.customFee->isEnabled());
                EXPECT_FALSE(ui.confTargetSelector->isEnabled());
                // Opening and closing the section again brings its one-line summary up to date
                // with the custom fee, here "0.00005000 VTR/kvB" for a rate of 5000.
                ui.buttonChooseFee->click();
                ui.buttonMinimizeFee->click();
                EXPECT_EQ(ui.labelFeeMinimized->text(), VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, 5000) + "/kvB");
            } else {
                EXPECT_EQ(ui.labelFeeMinimized->text(), ui.labelSmartFee->text());
            }
            // Ticked again on every model, whatever was chosen.
            ui.optInRBF->setChecked(false);
            // The same model is set a second time. Besides the tick coming back, the count of 9
            // shows that the list of targets is not filled twice.
            page.dialog.setModel(&w);
            EXPECT_TRUE(ui.optInRBF->isChecked());
            EXPECT_EQ(ui.confTargetSelector->count(), 9);
        }
        // The selected target is stored and not the number read at the start, so 5 from the slider
        // has become 6, 3 has become 4 and 2000 has become 1008.
        EXPECT_EQ(QSettings{}.value("nConfTarget").toInt(), c.conf_target_after);
        if (c.custom) {
            EXPECT_EQ(QSettings{}.value("nTransactionFee").toLongLong(), 5000);
        }
    }
}

// The passphrase is asked before anything is created; the wallet is locked
// again before the question and stays locked after the send.
TEST(SendCoinsDialogTests, LockedWalletAsksFirstAndIsLockedAgain)
{
    guitest::PageRig rig;
    WalletModel& enc{rig.Wallet("enc")};
    rig.Wallet("bob");
    Funded(rig, enc, "enc", 101);
    const SecureString pass{"correct horse"};
    ASSERT_TRUE(enc.setWalletEncrypted(pass));
    ASSERT_EQ(enc.getEncryptionStatus(), WalletModel::Locked);

    bool give{false};
    int asked{0};
    // Stands in for the passphrase window. The page asks by signal and looks at the wallet
    // afterwards, so doing nothing here counts as a refusal and unlocking the wallet counts as the
    // right passphrase.
    QObject::connect(&enc, &WalletModel::requireUnlock, [&] {
        ++asked;
        if (give) {
            EXPECT_TRUE(enc.setWalletLocked(false, pass));
        }
    });
    Page page{rig, enc};
    const std::string bob{rig.NewAddress("bob")};
    Fill(page.Entry(0), bob, COIN);
    QSignalSpy sent{&page.dialog, &SendCoinsDialog::coinsSent};
    Boxes boxes;
    // Starts as the opposite of what is expected, so finding Locked later proves that the handler
    // looked.
    WalletModel::EncryptionStatus while_asked{WalletModel::Unlocked};
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        while_asked = enc.getEncryptionStatus();
        CountDown(box);
        return box.button(QMessageBox::Yes);
    };

    page.Send();
    // The refusal ends the send before a question appears. The entry keeps its address, so the
    // user can simply try again.
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(boxes.titles.empty());
    EXPECT_EQ(page.Entry(0).form().payTo->text(), Q(bob));
    EXPECT_TRUE(page.dialog.acceptsNewRecipients());
    EXPECT_EQ(MempoolSize(rig), 0u);

    give = true;
    page.Send();
    // One more request and no third one. The wallet is locked again while the question is open and
    // the payment still goes out, so it must have been signed in the short time between the unlock
    // and the question.
    EXPECT_EQ(asked, 2);
    ASSERT_EQ(boxes.titles.size(), 1u);
    EXPECT_EQ(while_asked, WalletModel::Locked);
    EXPECT_EQ(sent.count(), 1);
    EXPECT_EQ(MempoolSize(rig), 1u);
    EXPECT_EQ(enc.getEncryptionStatus(), WalletModel::Locked);
}

// Without estimates and without a fallback fee the wallet refuses and says
// why; so it does for a custom fee above the maximum.
TEST(SendCoinsDialogTests, CreationFailuresShowTheWalletsReason)
{
    // Zero switches the fallback fee off, and the low maximum makes the second failure easy to
    // reach.
    guitest::PageRig rig{{"-fallbackfee=0", "-maxtxfee=0.001"}};
    WalletModel& alice{rig.Wallet("alice")};
    rig.Wallet("bob");
    Funded(rig, alice, "alice", 101);
    Page page{rig, alice};
    const Ui::SendCoinsDialog& ui{page.dialog.form()};
    Fill(page.Entry(0), rig.NewAddress("bob"), COIN);
    // The two spies listen at different places: the wallet model passes on the wallet's own
    // reason, while the page adds its general text. Each failure has to produce one of each.
    QSignalSpy page_messages{&page.dialog, &SendCoinsDialog::message};
    QSignalSpy model_messages{&alice, &WalletModel::message};
    Boxes boxes;

    page.Send();
    ASSERT_EQ(model_messages.count(), 1);
    EXPECT_FALSE(model_messages[0][1].toString().isEmpty());
    ASSERT_EQ(page_messages.count(), 1);
    EXPECT_EQ(page_messages[0][1].toString(), "Transaction creation failed!");
    EXPECT_EQ(page_messages[0][2].toUInt(), static_cast<unsigned>(UIInterface::MSG_ERROR));

    ui.buttonChooseFee->click();
    ui.radioCustomFee->click();
    // A rate of 1 VTR for each kvB. Even a small transaction of 141 vB would pay 0.141 VTR, far
    // above the 0.001 VTR allowed.
    ui.customFee->setValue(COIN);
    page.Send();
    // The wallet itself refuses a fee above -maxtxfee, with its reason.
    ASSERT_EQ(page_messages.count(), 2);
    ASSERT_EQ(model_messages.count(), 2);
    // The exact wording belongs to the wallet, so it is enough that the reason for the fee limit
    // differs from the one for the missing estimate.
    EXPECT_NE(model_messages[1][1].toString(), model_messages[0][1].toString());
    EXPECT_EQ(page_messages[1][1].toString(), "Transaction creation failed!");
    // Both failures come before the question, so no box was opened, nothing was broadcast and the
    // entry is still filled.
    EXPECT_TRUE(boxes.titles.empty());
    EXPECT_EQ(MempoolSize(rig), 0u);
    EXPECT_TRUE(page.dialog.acceptsNewRecipients());
    EXPECT_FALSE(page.Entry(0).isClear());
}

// A watch-only copy of a funded wallet offers only Create Unsigned, and the
// funded wallet signs what it hands out.
TEST(SendCoinsDialogTests, WatchOnlyWalletOffersOnlyCreateUnsigned)
{
    guitest::PageRig rig;
    rig.Wallet("alice");
    rig.Wallet("bob");
    WalletModel& watch{rig.Wallet("watch", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                               wallet::WALLET_FLAG_BLANK)};
    // Listed without private keys, which is what makes the copy watch-only.
    const UniValue descriptors{rig.Rpc("alice", "listdescriptors")["descriptors"]};
    UniValue requests{UniValue::VType::Array};
    for (size_t i{0}; i < descriptors.size(); ++i) {
        const UniValue& d{descriptors[i]};
        UniValue req{UniValue::VType::Object};
        // Copies only the fields that the import understands. Not all descriptors have all of
        // them, so absent ones are skipped instead of being passed on as null.
        for (const char* key : {"desc", "active", "internal", "range", "next_index"}) {
            if (!d.find_value(key).is_null()) req.push_kv(key, d[key]);
        }
        // "now" asks for no scan of older blocks. That is enough because the import comes before
        // the first reward is mined; in the other order the watching wallet would not find its
        // coins.
        req.push_kv("timestamp", "now");
        requests.push_back(req);
    }
    rig.Rpc("watch", "importdescriptors", Args({requests}));
    rig.Mine("alice", 101);
    // Waits for the copy and not for alice: the rewards are mined to her wallet and must show up
    // here through the shared descriptors. A failed import would end in this timeout.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        watch.pollBalanceChanged();
        return watch.getCachedBalance().balance > 0;
    }, 20000));

    Page page{rig, watch};
    EXPECT_EQ(page.dialog.form().sendButton->text(), "Cr&eate Unsigned");
    Fill(page.Entry(0), rig.NewAddress("bob"), COIN);
    Boxes boxes;
    std::vector<std::string> states;
    QString question;
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        // Discard declines the file only. The PSBT was put on the clipboard before this box
        // opened, and the test reads it from there.
        if (box.objectName() == "psbt_copied_message") return box.button(QMessageBox::Discard);
        question = box.text();
        // The buttons are recorded before and after the countdown. Send is disabled in both, so
        // the wait applies to Create Unsigned alone.
        states.push_back(Buttons(box));
        CountDown(box);
        states.push_back(Buttons(box));
        return box.button(QMessageBox::Save);
    };
    QApplication::clipboard()->setText("before");
    page.Send();
    EXPECT_EQ(states, (std::vector<std::string>{"Send d | Create Unsigned (3) d", "Send d | Create Unsigned e"}));
    EXPECT_TRUE(question.contains("Please, review your transaction proposal."));
    EXPECT_EQ(MempoolSize(rig), 0u);
    const std::string base64{QApplication::clipboard()->text().toStdString()};
    ASSERT_NE(base64, "before");
    // Alice holds the keys for the same descriptors, so she can complete what the copy proposed.
    // Sending the result proves that the handed out PSBT is a real payment and not merely one that
    // decodes.
    const UniValue signed_psbt{rig.Rpc("alice", "walletprocesspsbt", Args({base64}))};
    ASSERT_TRUE(signed_psbt["complete"].get_bool());
    rig.Rpc("", "sendrawtransaction", Args({signed_psbt["hex"]}));
    EXPECT_EQ(MempoolSize(rig), 1u);
    EXPECT_TRUE(page.Entry(0).isClear());
}

// The stand-in signer program answers from files of a directory.
const std::string SIGNER{std::string("python3 ") + VELTRIX_TEST_DATA_DIR + "/external_signer/signer.py"};
const std::string TPUB{"tpubD6NzVbkrYhZ4XgiXtGrdW5XDAPFCL9h7we1vwNCpn8tGbBcgfVYjXyhWo4E1xkh56hjod1Rh"
                       "GjxbaTLV3X4FyWuejifB9jusQ46QzG87VKp"};

// The directory through which a test tells the signer program what to say. Its path is part of the
// node's -signer argument, so an object of this type is created before the rig and, being
// destroyed after it, outlasts the node.
struct Replies {
    testlib::TempDir dir;
    // The file carries the name of the request it answers, such as "enumerate" or "signtx".
    // Writing the same name again replaces the earlier reply. It is const because only the
    // directory's contents change.
    void Reply(const std::string& request, const std::string& text) const
    {
        std::ofstream{dir.text() + "/" + request} << text;
    }
};

// A wallet whose keys live on the stand-in signer: one device is connected.
WalletModel& SignerWallet(guitest::PageRig& rig, const Replies& replies, const std::string& name)
{
    // The replies must be in place before the wallet is created, since creation asks the signer
    // for its device and descriptors.
    replies.Reply("enumerate", R"([{"fingerprint": "3442193e", "model": "test"}])");
    // One quoted JSON string for each chain: 0 for receiving and 1 for change. The fingerprint at
    // the start is the one that enumerate reports, which is how the keys are tied to the device.
    const auto desc{[](int chain) {
        return "\"wpkh([3442193e/84h/1h/0h]" + TPUB + "/" + std::to_string(chain) + "/*)\"";
    }};
    replies.Reply("getdescriptors", "{\"receive\": [" + desc(0) + "], \"internal\": [" + desc(1) + "]}");
    WalletModel& device{rig.Wallet(name, wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER |
                                             wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_BLANK)};
    // A function that returns a reference cannot use the ASSERT macros, so this only records a
    // failure and the caller has to stop by itself if it needs the signer.
    EXPECT_TRUE(device.wallet().hasExternalSigner());
    return device;
}

// A signer that fails in any way: its box, nothing broadcast, and the page
// keeps its entries and takes new recipients again.
TEST(SendCoinsDialogTests, SignerFailuresNeverBroadcast)
{
    const Replies replies;
    guitest::PageRig rig{{"-signer=" + SIGNER + " replay " + replies.dir.text()}};
    WalletModel& device{SignerWallet(rig, replies, "device")};
    ASSERT_TRUE(device.wallet().hasExternalSigner());
    rig.Wallet("bob");
    Funded(rig, device, "device", 101);

    Page page{rig, device};
    const Ui::SendCoinsDialog& ui{page.dialog.form()};
    EXPECT_EQ(ui.sendButton->text(), "Sign on device");
    EXPECT_TRUE(ui.sendButton->isEnabled());
    EXPECT_EQ(ui.labelBalanceName->text(), "External balance:");
    const std::string bob{rig.NewAddress("bob")};
    Fill(page.Entry(0), bob, COIN);
    QSignalSpy sent{&page.dialog, &SendCoinsDialog::coinsSent};
    QSignalSpy messages{&page.dialog, &SendCoinsDialog::message};

    // One way for the device to fail: the reply that is replaced for the case, and the box that
    // must follow. An empty text means that the wording is left open and only has to be there.
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
        QString title;
        QString text;
    };
    const Case cases[]{
        {"no device", "enumerate", "[]", "External signer not found", "External signer not found"},
        {"refused", "signtx", R"({"error": "rejected on device"})", "External signer failure",
         "External signer failure"},
        {"unreadable answer", "signtx", "not json", "Sign failed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the device back before the case's own reply is written, as the first case leaves an
        // empty device list behind. In that first case both writes go to the same file and the
        // second one counts.
        replies.Reply("enumerate", R"([{"fingerprint": "3442193e", "model": "test"}])");
        replies.Reply(c.request, c.reply);
        Boxes boxes;
        std::vector<QString> texts;
        boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
            texts.push_back(box.text());
            // The question is confirmed. Any other box is the report of the failure, and returning
            // null closes it through its escape button.
            if (box.windowTitle() == "Confirm send coins") {
                CountDown(box);
                return box.button(QMessageBox::Yes);
            }
            return nullptr;
        };
        page.Send();
        // The question and one report. If the second box is missing the test stops here, since the
        // checks below read index 1.
        ASSERT_EQ(boxes.titles.size(), 2u);
        EXPECT_EQ(boxes.titles[1], c.title);
        if (!c.text.isEmpty()) {
            EXPECT_EQ(texts[1], c.text);
        }
        EXPECT_FALSE(texts[1].isEmpty());
        EXPECT_EQ(MempoolSize(rig), 0u);
        EXPECT_EQ(sent.count(), 0);
        EXPECT_EQ(messages.count(), 0);
        // The page is shared by all cases and filled once, before the loop. Each failure must keep
        // the entry, and the next case then sends from it again.
        EXPECT_EQ(page.Entry(0).form().payTo->text(), Q(bob));
        EXPECT_TRUE(page.dialog.acceptsNewRecipients());
    }
}

// Plays the device for one signing request of the "await" signer: waits for
// the request in the call log, lets sign() change its PSBT and writes the
// reply the waiting signer hands back. It runs on its own thread, since the
// GUI thread is blocked in the signer call meanwhile.
class Device
{
public:
    // To be created before the step that makes the GUI thread call the signer. The old reply is
    // removed first, or the waiting signer would take it as the answer to the new request.
    Device(const Replies& replies, std::function<void(PartiallySignedTransaction&)> sign)
        : m_dir{replies.dir.text()}, m_sign{std::move(sign)}
    {
        std::filesystem::remove(m_dir + "/signtx");
        // Counted before the thread starts, so requests already in the log are not answered again
        // and the thread finds the value ready.
        m_seen = Calls().size();
        m_thread = std::thread{[this] { m_error = Answer(); }};
    }
    // The request's outcome: empty when it was answered.
    std::string Finish()
    {
        // Ends the wait for a request that did not come. The flag is looked at only while waiting,
        // so a request that has already been picked up is still answered to the end.
        m_stop = true;
        // Needed once for each object: a thread that has not been joined would end the program
        // when it is destroyed. After the join m_error can be read without a lock.
        m_thread.join();
        return m_error;
    }

private:
    // The complete lines of the call log.
    std::vector<std::string> Calls() const
    {
        std::ifstream in{m_dir + "/calls"};
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> lines;
        std::string line;
        // Text after the last newline is left out, as it may be a line still being written; a
        // later call sees it whole. A missing log gives no text and so no lines.
        for (const char c : text.str()) {
            if (c != '\n') {
                line += c;
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        return lines;
    }
    // Runs on the device's own thread. It waits for a new request, lets m_sign change the PSBT and
    // writes the reply. Problems come back as a text and not as a failed assertion, and Finish
    // passes them to the test.
    std::string Answer()
    {
        // A limit for the case that no request ever comes, so that the test fails instead of
        // hanging. The steady clock does not move when the system time is changed.
        const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
        std::string request;
        while (request.empty()) {
            if (m_stop || std::chrono::steady_clock::now() > deadline) return "no signing request";
            const std::vector<std::string> calls{Calls()};
            // The log is read afresh on each turn, but lines from before this object are skipped.
            // Calls without text on standard input, or lines that are not JSON, are not signing
            // requests and are passed over.
            for (size_t i{m_seen}; i < calls.size() && request.empty(); ++i) {
                UniValue call;
                if (!call.read(calls[i]) || !call["stdin"].is_str()) continue;
                request = call["stdin"].get_str();
            }
            if (request.empty()) std::this_thread::yield();
        }
        const std::string prefix{"signtx "};
        // The request is the word signtx, a space and the PSBT in base64. Anything else is
        // returned as the error, so the test's message shows what the signer was really asked.
        if (request.rfind(prefix, 0) != 0) return "not a signtx request: " + request;
        PartiallySignedTransaction psbt;
        std::string error;
        if (!DecodeBase64PSBT(psbt, request.substr(prefix.size()), error)) return error;
        m_sign(psbt);
        DataStream ss;
        ss << psbt;
        UniValue reply{UniValue::VType::Object};
        // The reply is a JSON object with the changed PSBT in base64 under "psbt".
        reply.push_kv("psbt", EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(ss.data()), ss.size()}));
        // Renamed into place, so that the signer never reads half a reply.
        std::ofstream{m_dir + "/signtx.part"} << reply.write() << "\n";
        std::filesystem::rename(m_dir + "/signtx.part", m_dir + "/signtx");
        return "";
    }

    const std::string m_dir;
    // Called on the device's thread, so whatever it touches must be usable while the GUI thread
    // waits.
    const std::function<void(PartiallySignedTransaction&)> m_sign;
    // The number of complete log lines at construction; the search for a request starts there.
    size_t m_seen;
    // Atomic because the test's thread sets it while the device's thread reads it.
    std::atomic<bool> m_stop{false};
    // Written by the device's thread and read after the join, which is what orders the two
    // accesses.
    std::string m_error;
    std::thread m_thread;
};

// A signer that answers: a complete transaction is broadcast once, one that
// still lacks signatures is handed out as a PSBT and nothing is broadcast;
// either way the page is cleared and its picked inputs dropped.
TEST(SendCoinsDialogTests, SignerSuccessesClearThePage)
{
    const Replies replies;
    guitest::PageRig rig{{"-signer=" + SIGNER + " await " + replies.dir.text()}};
    WalletModel& device{SignerWallet(rig, replies, "device")};
    rig.Wallet("bob");
    // 102 blocks make two rewards spendable, one for each input of the payments below.
    Funded(rig, device, "device", 102);

    // The device's private key, in a wallet of its own that signs for it.
    CExtKey master;
    const std::vector<unsigned char> seed{ParseHex("000102030405060708090a0b0c0d0e0f")};
    master.SetSeed(std::as_bytes(std::span{seed}));
    // Makes sure that the private key belongs to the public one in the signer's descriptors.
    // Otherwise the signatures made below would not fit the device's coins.
    ASSERT_EQ(EncodeExtPubKey(master.Neuter()), TPUB);
    WalletModel& keys{rig.Wallet("keys", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK)};
    // The device's receiving chain with the private key in place of the public one. The change
    // chain is not needed, because the coins to be signed for were mined to a receiving address.
    const std::string desc{"wpkh([3442193e/84h/1h/0h]" + EncodeExtKey(master) + "/0/*)"};
    UniValue req{UniValue::VType::Object};
    // The import insists on a checksum. It has to be the one for the text with the private key,
    // which the "checksum" field gives.
    req.push_kv("desc", desc + "#" + rig.Rpc("", "getdescriptorinfo", Args({desc}))["checksum"].get_str());
    req.push_kv("range", 20);
    req.push_kv("timestamp", "now");
    UniValue requests{UniValue::VType::Array};
    requests.push_back(req);
    ASSERT_TRUE(rig.Rpc("keys", "importdescriptors", Args({requests}))[0]["success"].get_bool());

    const UniValue coins{rig.Rpc("device", "listunspent")};
    ASSERT_GE(coins.size(), 2u);
    std::vector<COutPoint> picked;
    CAmount two_coins{0};
    for (size_t i{0}; i < 2; ++i) {
        // Remembered as outpoints, because the page drops its selection after each round and the
        // same two coins are picked again for the next.
        picked.emplace_back(Txid::FromHex(coins[i]["txid"].get_str()).value(), coins[i]["vout"].get_int<uint32_t>());
        two_coins += AmountFromValue(coins[i]["amount"]);
    }

    // Used by the answers below on the device's thread. fillPSBT returns an error only when
    // something went wrong, so an empty result is the good case.
    const auto sign{[&](PartiallySignedTransaction& psbt) {
        bool complete{false};
        EXPECT_FALSE(keys.wallet().fillPSBT(std::nullopt, /*sign=*/true, /*bip32derivs=*/true, nullptr, psbt, complete));
    }};
    // One answer of the device and what must follow from it: a broadcast if it is complete,
    // otherwise a PSBT with the given number of signed inputs.
    struct Case {
        const char* name;
        std::function<void(PartiallySignedTransaction&)> answer;
        bool complete;
        size_t signed_inputs; // of the PSBT handed out
    };
    const Case cases[]{
        {"unsigned", [](PartiallySignedTransaction&) {}, false, 0},
        {"partly signed", [&](PartiallySignedTransaction& psbt) {
             sign(psbt);
             // Both inputs were just signed; blanking the second takes its signature away again,
             // so exactly one remains.
             psbt.inputs.at(1) = PSBTInput{};
         }, false, 1},
        {"complete", sign, true, 2},
    };
    Page page{rig, device};
    // The spy counts over all rounds. The complete case has to stay last: the earlier ones expect
    // no transaction at all, and it spends the two coins they share.
    QSignalSpy sent{&page.dialog, &SendCoinsDialog::coinsSent};
    const std::string bob{rig.NewAddress("bob")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const COutPoint& o : picked) page.dialog.coinControlOptions().Select(o);
        // Everything but 1 VTR of the two coins, which leaves room for the fee and some change.
        Fill(page.Entry(0), bob, two_coins - COIN);
        QApplication::clipboard()->setText("before");
        Boxes boxes;
        boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
            if (box.objectName() == "psbt_copied_message") return box.button(QMessageBox::Discard);
            CountDown(box);
            return box.button(QMessageBox::Yes);
        };
        // Created right before the click and asked for its result right after it. Finish must come
        // before any assertion that could leave the loop, since the thread has to be joined.
        Device answering{replies, c.answer};
        page.Send();
        ASSERT_EQ(answering.Finish(), "");
        EXPECT_TRUE(page.Entry(0).isClear());
        EXPECT_FALSE(page.dialog.coinControlOptions().HasSelected());
        EXPECT_TRUE(page.dialog.acceptsNewRecipients());
        if (c.complete) {
            EXPECT_EQ(boxes.titles, std::vector<QString>{"Confirm send coins"});
            ASSERT_EQ(sent.count(), 1);
            const std::string txid{sent[0][0].value<uint256>().GetHex()};
            const UniValue pool{rig.Rpc("", "getrawmempool")};
            ASSERT_EQ(pool.size(), 1u);
            EXPECT_EQ(pool[0].get_str(), txid);
            const UniValue tx{rig.Rpc("device", "gettransaction", Args({txid, false, true}))};
            EXPECT_EQ(tx["decoded"]["vin"].size(), 2u);
            continue;
        }
        // The second name is an object name, as the box that announces the copied PSBT has no
        // window title.
        EXPECT_EQ(boxes.titles, (std::vector<QString>{"Confirm send coins", "psbt_copied_message"}));
        EXPECT_EQ(sent.count(), 0);
        EXPECT_EQ(MempoolSize(rig), 0u);
        PartiallySignedTransaction handed_out;
        std::string error;
        // The PSBT is read from the clipboard, where the page leaves it even though the box was
        // answered with Discard.
        ASSERT_TRUE(DecodeBase64PSBT(handed_out, QApplication::clipboard()->text().toStdString(), error)) << error;
        EXPECT_EQ(static_cast<size_t>(std::count_if(handed_out.inputs.begin(), handed_out.inputs.end(), PSBTInputSigned)),
                  c.signed_inputs);
    }
}

// Checks the suggested name directly, without a node or a page. Separators and control characters
// become "_", and leading dots go: "../x" turns into ".._x" and then into "_x". A label of dots
// alone leaves nothing before the amount, and an empty label falls back to the address.
TEST(SendCoinsDialogTests, PsbtFileNameKeepsLabelsInsideTheDirectory)
{
    struct Case {
        QString label;
        QString address;
        QString name;
    };
    const Case cases[]{
        {"../x", "addr", "_x-1.00000000 VTR.psbt"},
        {"a/b\\c", "addr", "a_b_c-1.00000000 VTR.psbt"},
        {"line\nbreak\t", "addr", "line_break_-1.00000000 VTR.psbt"},
        {"...", "addr", "-1.00000000 VTR.psbt"},
        {"", "rvtr1qaddr", "rvtr1qaddr-1.00000000 VTR.psbt"},
    };
    for (const Case& c : cases) {
        SendCoinsRecipient r;
        r.label = c.label;
        r.address = c.address;
        r.amount = COIN;
        EXPECT_EQ(SendCoinsDialog::suggestedPsbtFileName({r}, VeltrixUnit::VTR), c.name) << c.label.toStdString();
    }
    SendCoinsRecipient a, b;
    a.label = "a";
    a.amount = COIN;
    b.address = "b";
    b.amount = 2 * COIN;
    // Several recipients are joined by " - " with one extension at the end. The second has no
    // label, so its address names it.
    EXPECT_EQ(SendCoinsDialog::suggestedPsbtFileName({a, b}, VeltrixUnit::VTR),
              "a-1.00000000 VTR - b-2.00000000 VTR.psbt");
}

// The change box: unchecking forgets the destination, checking judges the
// text again (and asks again for an address not of this wallet).
TEST(SendCoinsDialogTests, ChangeBoxRevalidatesAndCopyActionsCopyBareNumbers)
{
    guitest::PageRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    rig.Wallet("bob");
    ASSERT_TRUE(alice.getOptionsModel()->setOption(OptionsModel::CoinControlFeatures, true));
    Page page{rig, alice};
    SendCoinsDialog& d{page.dialog};
    const Ui::SendCoinsDialog& ui{d.form()};
    // Returns a copy of the current destination, so each call shows the state at that moment.
    const auto destination{[&] { return d.coinControlOptions().m_change_destination; }};
    const std::string own{rig.NewAddress("alice", "mine")};
    const std::string unknown{rig.NewAddress("bob")};
    Boxes boxes;
    // Read when a box is answered, so setting it to Cancel later changes the reply to the repeated
    // question.
    QMessageBox::StandardButton reply{QMessageBox::Yes};
    boxes.answer = [&](QMessageBox& box) {
        guitest::SaveScreenshot(box, "send/custom-change-question");
        return box.button(reply);
    };

    EXPECT_FALSE(ui.lineEditCoinControlChange->isEnabled());
    ui.checkBoxCoinControlChange->setChecked(true);
    EXPECT_TRUE(ui.lineEditCoinControlChange->isEnabled());
    QTest::keyClicks(ui.lineEditCoinControlChange, Q(own));
    ASSERT_EQ(ui.labelCoinControlChangeLabel->text(), "mine");
    EXPECT_EQ(destination(), DecodeDestination(own));

    ui.checkBoxCoinControlChange->setChecked(false);
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(destination()));
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "");
    EXPECT_FALSE(ui.lineEditCoinControlChange->isEnabled());
    // Unticking forgets the destination but keeps the text, which is what allows the next tick to
    // judge it again without new typing.
    EXPECT_EQ(ui.lineEditCoinControlChange->text(), Q(own));
    ui.checkBoxCoinControlChange->setChecked(true);
    EXPECT_EQ(destination(), DecodeDestination(own));
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "mine");
    // Neither the typing nor the second tick may have asked anything, because the address belongs
    // to the wallet.
    EXPECT_TRUE(boxes.titles.empty());

    // Yes: used, the red warning stays; after the box is unchecked and
    // checked again the question comes again, and Cancel empties it all.
    ui.lineEditCoinControlChange->clear();
    QTest::keyClicks(ui.lineEditCoinControlChange, Q(unknown));
    // One question for the whole address: the incomplete texts on the way were invalid and did not
    // trigger it.
    ASSERT_EQ(boxes.titles, std::vector<QString>{"Confirm custom change address"});
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "Warning: Unknown change address");
    EXPECT_EQ(ui.labelCoinControlChangeLabel->styleSheet(), "QLabel{color:red;}");
    EXPECT_EQ(destination(), DecodeDestination(unknown));
    ui.checkBoxCoinControlChange->setChecked(false);
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(destination()));
    reply = QMessageBox::Cancel;
    ui.checkBoxCoinControlChange->setChecked(true);
    // The consent given before does not last. Ticking the box again asks a second time, and after
    // Cancel the text, the warning and its red colour are gone as well.
    EXPECT_EQ(boxes.titles.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(destination()));
    EXPECT_EQ(ui.lineEditCoinControlChange->text(), "");
    EXPECT_EQ(ui.labelCoinControlChangeLabel->text(), "");
    EXPECT_EQ(ui.labelCoinControlChangeLabel->styleSheet(), "QLabel{color:black;}");

    // Each summary label copies its bare number: "≈" dropped, the unit cut
    // at the first plain space, thin spaces inside the number kept.
    const QString thin{QChar(0x2009)};
    const QString approx{QChar(0x2248)};
    // A summary label, the text of its menu action, what the label is made to show and what must
    // then be on the clipboard. For example "≈1 234.49998590 VTR", with a thin space inside the
    // number, copies as "1 234.49998590" with that space kept.
    struct Copy {
        QLabel* label;
        QString action;
        QString shown;
        QString copied;
    };
    const Copy copies[]{
        {ui.labelCoinControlQuantity, "Copy quantity", "12", "12"},
        {ui.labelCoinControlAmount, "Copy amount", "1" + thin + "234.50000000 VTR", "1" + thin + "234.50000000"},
        {ui.labelCoinControlFee, "Copy fee", approx + "0.00001410 VTR", "0.00001410"},
        {ui.labelCoinControlAfterFee, "Copy after fee", approx + "1" + thin + "234.49998590 VTR",
         "1" + thin + "234.49998590"},
        {ui.labelCoinControlBytes, "Copy bytes", approx + "141", "141"},
        {ui.labelCoinControlChange, "Copy change", approx + "48.99 VTR", "48.99"},
    };
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.action.toStdString());
        ASSERT_EQ(c.label->actions().size(), 1);
        QAction* action{c.label->actions().first()};
        EXPECT_EQ(action->text(), c.action);
        // The texts are set by hand, so the copying is tested for all formats without funds or a
        // real selection.
        c.label->setText(c.shown);
        QApplication::clipboard()->setText("before");
        action->trigger();
        EXPECT_EQ(QApplication::clipboard()->text(), c.copied);
    }
}

// Fills every place that shows an amount once and then switches the unit three times. The labels
// must follow each switch without any further action on the page, while the fee rate itself keeps
// its value.
TEST(SendCoinsDialogTests, DisplayUnitReformatsBalanceSummaryAndFees)
{
    guitest::PageRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    rig.Wallet("bob");
    Funded(rig, alice, "alice", 101);
    OptionsModel& options{*alice.getOptionsModel()};
    ASSERT_TRUE(options.setOption(OptionsModel::CoinControlFeatures, true));
    const UniValue coins{rig.Rpc("alice", "listunspent")};
    ASSERT_EQ(coins.size(), 1u);
    const CAmount coin{AmountFromValue(coins[0]["amount"])};

    Page page{rig, alice};
    const Ui::SendCoinsDialog& ui{page.dialog.form()};
    page.dialog.coinControlOptions().Select(
        {Txid::FromHex(coins[0]["txid"].get_str()).value(), static_cast<uint32_t>(coins[0]["vout"].get_int<int>())});
    Fill(page.Entry(0), rig.NewAddress("bob"), COIN);
    page.dialog.updateTabsAndLabels();
    ui.radioCustomFee->click();
    ui.customFee->setValue(5000);
    const CAmount balance{alice.getCachedBalance().balance};
    // Starts with a unit other than the one shown at first and returns to that at the end, so each
    // step is a real change.
    for (const VeltrixUnit unit : {VeltrixUnit::mVTR, VeltrixUnit::TOV, VeltrixUnit::VTR}) {
        SCOPED_TRACE(VeltrixUnits::longName(unit).toStdString());
        options.setDisplayUnit(QVariant::fromValue(unit));
        EXPECT_EQ(ui.labelBalance->text(), VeltrixUnits::formatWithUnit(unit, balance));
        EXPECT_EQ(ui.labelCoinControlAmount->text(), VeltrixUnits::formatWithUnit(unit, coin));
        // The fee of the selection is an estimate, so only its unit is checked, not the figure.
        EXPECT_TRUE(ui.labelCoinControlFee->text().endsWith(" " + VeltrixUnits::shortName(unit)))
            << ui.labelCoinControlFee->text().toStdString();
        EXPECT_TRUE(ui.labelSmartFee->text().endsWith(" " + VeltrixUnits::shortName(unit) + "/kvB"))
            << ui.labelSmartFee->text().toStdString();
        EXPECT_EQ(ui.labelFeeMinimized->text(), VeltrixUnits::formatWithUnit(unit, 5000) + "/kvB");
        // The field holds base units. A new display unit changes how the number is drawn and must
        // not change the rate that will be paid.
        EXPECT_EQ(ui.customFee->value(), 5000);
    }
}

// An address or a recipient fills a lone empty entry; otherwise it gets a new
// one at the end. "Use available balance" without picked inputs offers the
// whole balance less the other entries.
TEST(SendCoinsDialogTests, RecipientsReuseOnlyALoneEmptyEntry)
{
    guitest::PageRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    rig.Wallet("bob");
    Funded(rig, alice, "alice", 101);
    const std::string bob{rig.NewAddress("bob")};
    // The fill state of the entries before the action, the way the recipient arrives and the
    // number of entries expected after it.
    struct Case {
        const char* name;
        std::vector<bool> filled; // the entries before
        bool paste;
        int count;
    };
    const Case cases[]{
        {"one empty, address", {false}, false, 1}, {"one filled, address", {true}, false, 2},
        {"two empty, address", {false, false}, false, 3}, {"one empty, paste", {false}, true, 1},
        {"one filled, paste", {true}, true, 2}, {"two empty, paste", {false, false}, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page{rig, alice};
        for (size_t i{0}; i < c.filled.size(); ++i) {
            // The page begins with one empty entry, so only the further ones have to be added.
            SendCoinsEntry& entry{i == 0 ? page.Entry(0) : *page.dialog.addEntry()};
            if (c.filled[i]) Fill(entry, rig.NewAddress("bob"), COIN);
        }
        SendCoinsRecipient r;
        r.address = Q(bob);
        r.label = "pasted";
        r.amount = 2 * COIN;
        if (c.paste) {
            page.dialog.pasteEntry(r);
        } else {
            // An address alone sets nothing else, so the label and the amount are expected empty
            // further down, whereas a pasted recipient brings both.
            page.dialog.setAddress(r.address);
        }
        ASSERT_EQ(page.dialog.entryList().size(), c.count);
        // In the reuse cases the last entry is also the first. In the others it must be the new
        // one, so the position at the end is checked along with the contents.
        SendCoinsEntry& last{page.Entry(c.count - 1)};
        EXPECT_EQ(last.form().payTo->text(), Q(bob));
        EXPECT_EQ(last.form().addAsLabel->text(), c.paste ? "pasted" : "");
        EXPECT_EQ(last.form().payAmount->value(), c.paste ? 2 * COIN : 0);
    }

    Page page{rig, alice};
    Fill(page.Entry(0), bob, COIN);
    SendCoinsEntry* second{page.dialog.addEntry()};
    second->form().useAvailableBalanceButton->click();
    const CAmount balance{AmountFromValue(rig.Rpc("alice", "getbalance"))};
    // The balance comes from the node's own answer. With 1 VTR in the first entry, the second is
    // offered 1 VTR less than that.
    EXPECT_EQ(second->form().payAmount->value(), balance - COIN);
    EXPECT_TRUE(second->form().checkboxSubtractFeeFromAmount->isChecked());
}

TEST(SendCoinsDialogTests, WithoutEstimatesTheFallbackWarningFollowsTheTextColour)
{
    guitest::PageRig rig;
    WalletModel& w{rig.Wallet("w")};
    Page page{rig, w};
    const Ui::SendCoinsDialog& ui{page.dialog.form()};
    QStringList targets;
    // The texts reckon ten minutes a block and cut off fractions: 12 blocks are 2 hours, and 504
    // blocks are three and a half days but read "3 day(s)".
    for (int i{0}; i < ui.confTargetSelector->count(); ++i) targets << ui.confTargetSelector->itemText(i);
    EXPECT_EQ(targets, (QStringList{"20 minute(s) (2 blocks)", "40 minute(s) (4 blocks)", "60 minute(s) (6 blocks)",
                                    "2 hour(s) (12 blocks)", "4 hour(s) (24 blocks)", "8 hour(s) (48 blocks)",
                                    "24 hour(s) (144 blocks)", "3 day(s) (504 blocks)", "7 day(s) (1008 blocks)"}));
    EXPECT_FALSE(ui.labelSmartFee2->isHidden());
    EXPECT_EQ(ui.labelSmartFee2->text(), "(Smart fee not initialized yet. This usually takes a few blocks…)");
    EXPECT_EQ(ui.labelFeeEstimation->text(), "");
    EXPECT_EQ(ui.fallbackFeeWarningLabel->text(), "Warning: Fee estimation is currently not possible.");

    // The colour comes from the theme's text colour, on every refresh alike.
    struct Theme {
        const char* name;
        QColor text;
        QString style;
    };
    // Black comes twice in a row to show that repeated refreshes do not shift the colour, and once
    // more after white to show that nothing of the other theme remains.
    const Theme themes[]{
        {"black text", Qt::black, "QLabel { color: #ffb030; }"},
        {"black text again", Qt::black, "QLabel { color: #ffb030; }"},
        {"white text", Qt::white, "QLabel { color: #cc5b1e; }"},
        {"black text after white", Qt::black, "QLabel { color: #ffb030; }"},
    };
    for (const Theme& t : themes) {
        SCOPED_TRACE(t.name);
        QPalette palette{page.dialog.palette()};
        palette.setColor(QPalette::WindowText, t.text);
        page.dialog.setPalette(palette);
        // Choosing another target makes the page refresh its fee texts. The remainder by 9, the
        // number of targets, keeps the index in range and always gives a different one.
        ui.confTargetSelector->setCurrentIndex((ui.confTargetSelector->currentIndex() + 1) % 9);
        EXPECT_FALSE(ui.fallbackFeeWarningLabel->isHidden());
        EXPECT_EQ(ui.fallbackFeeWarningLabel->styleSheet(), t.style);
        EXPECT_GT(ui.fallbackFeeWarningLabel->indent(), 0);
    }
}

// The estimator learns from transactions it saw in the memory pool and then
// in a block. Past height 200 the clock moves on 600 s a block (after one
// long step that brings the target back to the easiest), so that mining stays
// cheap.
TEST(SendCoinsDialogTests, EstimatesReplaceTheFallbackOnBlocksAfterInitialDownloadOnly)
{
    guitest::PageRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    Funded(rig, alice, "alice", 110);
    UniValue fan{UniValue::VType::Object};
    // 120 coins of 1 VTR, one for each payment made later: 12 blocks with 10 payments each. The
    // ten rewards that 110 blocks make spendable pay for them.
    for (int i{0}; i < 120; ++i) fan.push_kv(rig.NewAddress("alice"), "1");
    rig.Rpc("alice", "sendmany", Args({"", fan}));
    // Brings the chain from height 110 to 199 and confirms the coins on the way.
    rig.Mine("alice", 199 - 110);
    std::vector<UniValue> ones;
    const UniValue unspent{rig.Rpc("alice", "listunspent")};
    for (size_t i{0}; i < unspent.size(); ++i) {
        // Change and block rewards have other values, so the amount alone is enough to find the
        // prepared coins. The count of 120 checks that.
        if (AmountFromValue(unspent[i]["amount"]) == COIN) ones.push_back(unspent[i]);
    }
    ASSERT_EQ(ones.size(), 120u);

    // Attached before any estimate exists; this one has no client model yet,
    // so no block reaches it.
    SendCoinsDialog cut{rig.app->getPlatformStyle()};
    cut.setModel(&alice);
    Page linked{rig, alice};
    for (SendCoinsDialog* d : {&cut, &linked.dialog}) {
        EXPECT_FALSE(d->form().fallbackFeeWarningLabel->isHidden());
        EXPECT_EQ(d->form().labelFeeEstimation->text(), "");
    }

    const std::string miner{rig.NewAddress("alice")};
    // The mock clock goes on from the time of the last block, so the blocks mined under it do not
    // fall behind their predecessors.
    int64_t now{rig.Rpc("", "getblockheader", Args({rig.Rpc("", "getbestblockhash")}))["time"].get_int<int64_t>()};
    for (int height{200}; height < 214; ++height) {
        // Height 201 gets the long step, 20 × 7200 s or 40 hours. The other blocks follow at 600 s
        // each, and payments begin only after the step.
        now += height == 201 ? 20 * 7200 : 600;
        rig.Rpc("", "setmocktime", Args({now}));
        // Heights 202 to 213 carry payments, 12 × 10 in all, which uses up the prepared coins
        // exactly.
        for (int i{0}; height > 201 && i < 10; ++i) {
            const UniValue coin{ones.back()};
            ones.pop_back();
            UniValue input{UniValue::VType::Object};
            input.push_kv("txid", coin["txid"]);
            input.push_kv("vout", coin["vout"]);
            UniValue opts{UniValue::VType::Object};
            // Naming the input gives each payment a confirmed coin of its own, so none depends on
            // another that still waits in the memory pool.
            opts.push_kv("inputs", Args({input}));
            // Rates from 10 to 19 within each block, so the estimator sees a spread and not a
            // single value.
            opts.push_kv("fee_rate", 10 + i);
            UniValue out{UniValue::VType::Object};
            out.push_kv(rig.NewAddress("alice"), "0.5");
            rig.Rpc("alice", "send", Args({Args({out}), UniValue{}, UniValue{}, UniValue{}, opts}));
        }
        // The last argument raises the number of attempts allowed for a block, since the default
        // may not be enough once the target has become harder.
        rig.Rpc("", "generatetoaddress", Args({1, miner, 200'000'000}));
    }
    rig.Sync();
    const UniValue estimate{rig.Rpc("", "estimatesmartfee", Args({6, "economical"}))};
    // Without an estimate there would be nothing to compare the page with, so the node's answer is
    // printed and the test ends.
    ASSERT_FALSE(estimate.find_value("feerate").is_null()) << estimate.write();
    // The target that the answer is for. It may differ from the 6 asked for, so the expected text
    // takes it from here.
    const int blocks{estimate["blocks"].get_int<int>()};
    const QString expected{QString{"Estimated to begin confirmation within %1 block(s)."}.arg(blocks)};
    const QString rate{VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, AmountFromValue(estimate["feerate"])) + "/kvB"};

    // Every block after initial download refreshes the estimate.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !linked.dialog.form().labelFeeEstimation->text().isEmpty(); }, 10000));
    // The estimator learns a block from the validation queue, which may run
    // after the tip notification that refreshed the page: one more
    // notification, with the queue drained, shows what it settled on.
    Q_EMIT rig.client->numBlocksChanged(213, QDateTime::currentDateTime(), 1.0, SyncType::BlockSync, SynchronizationState::POST_INIT);
    const Ui::SendCoinsDialog& ui{linked.dialog.form()};
    // Checked without another wait: the signal was emitted on this thread, and the page has
    // refreshed its texts by the time the emit returns.
    EXPECT_EQ(ui.labelFeeEstimation->text(), expected);
    EXPECT_TRUE(ui.fallbackFeeWarningLabel->isHidden());
    EXPECT_TRUE(ui.labelSmartFee2->isHidden());
    EXPECT_EQ(ui.labelSmartFee->text(), rate);
    EXPECT_EQ(ui.labelFeeMinimized->text(), rate);
    guitest::SaveScreenshot(linked.dialog, "send/fee-collapsed");
    ui.buttonChooseFee->click();
    guitest::SaveScreenshot(linked.dialog, "send/fee-expanded");

    // A block announced during initial download or reindex leaves the old
    // texts; one after it brings the estimate.
    cut.setClientModel(rig.client.get());
    // The state that goes with an announced block, and whether the page may change its texts
    // because of it.
    struct Block {
        SynchronizationState state;
        bool refreshed;
    };
    for (const Block& b : {Block{SynchronizationState::INIT_DOWNLOAD, false},
                           Block{SynchronizationState::INIT_REINDEX, false},
                           Block{SynchronizationState::POST_INIT, true}}) {
        SCOPED_TRACE(static_cast<int>(b.state));
        Q_EMIT rig.client->numBlocksChanged(213, QDateTime::currentDateTime(), 1.0, SyncType::BlockSync, b.state);
        // The two quiet states come first in the loop. Once the estimate has been shown, the empty
        // text would not be there to compare with any more.
        EXPECT_EQ(cut.form().labelFeeEstimation->text(), b.refreshed ? expected : "");
        EXPECT_EQ(cut.form().fallbackFeeWarningLabel->isHidden(), b.refreshed);
    }
}

// Each page keeps its own fee choices; only its destructor writes them, so
// the page destroyed last is what the next start reads.
TEST(SendCoinsDialogTests, StoredCustomFeeIsRaisedAndTheLastPageDestroyedWins)
{
    // The minimum of 0.0001 VTR for each kvB is 10000 base units, twice the stored rate of 5000,
    // so both pages must open with 10000.
    guitest::PageRig rig{{"-mintxfee=0.0001"}};
    WalletModel& a{rig.Wallet("a")};
    WalletModel& b{rig.Wallet("b")};
    // Both orders of destruction are played with the same choices, so a result that depended on
    // the wallet or on the order of creation would show in one of the rounds.
    for (const bool a_last : {true, false}) {
        SCOPED_TRACE(a_last ? "a last" : "b last");
        QSettings{}.clear();
        QSettings{}.setValue("nTransactionFee", qint64{5000});
        auto pa{std::make_unique<Page>(rig, a)};
        auto pb{std::make_unique<Page>(rig, b)};
        for (Page* p : {pa.get(), pb.get()}) {
            EXPECT_TRUE(p->dialog.form().radioCustomFee->isChecked());
            EXPECT_EQ(p->dialog.form().customFee->value(), 10000);
        }
        // Index 0 is the target of 2 blocks and index 5, chosen on the other page, that of 48.
        // Every choice differs between the pages, so each stored value tells which page wrote it.
        pa->dialog.form().confTargetSelector->setCurrentIndex(0);
        pa->dialog.form().radioSmartFee->click();
        // The click reaches the controls.
        EXPECT_TRUE(pa->dialog.form().confTargetSelector->isEnabled());
        EXPECT_FALSE(pa->dialog.form().labelCustomPerKilobyte->isEnabled());
        pa->dialog.form().buttonChooseFee->click();
        pb->dialog.form().confTargetSelector->setCurrentIndex(5);
        pb->dialog.form().customFee->setValue(20000);
        // Resetting the pointers fixes the order of destruction; leaving it to the end of the
        // scope would always destroy them in the same one.
        if (a_last) {
            pb.reset();
            pa.reset();
        } else {
            pa.reset();
            pb.reset();
        }
        QSettings settings;
        // The later page overwrites all four values. If the first page goes last, the settings
        // read 2 blocks, smart fee, section open and 10000; otherwise they read 48 blocks, custom
        // fee, section closed and 20000.
        EXPECT_EQ(settings.value("nConfTarget").toInt(), a_last ? 2 : 48);
        EXPECT_EQ(settings.value("nFeeRadio").toInt(), a_last ? 0 : 1);
        EXPECT_EQ(settings.value("fFeeSectionMinimized").toBool(), !a_last);
        EXPECT_EQ(settings.value("nTransactionFee").toLongLong(), a_last ? 10000 : 20000);
    }
}

// A fake wallet: no real one creates a transaction without a fee.
class ZeroFeeWallet : public guitest::ForwardingWallet
{
public:
    using ForwardingWallet::ForwardingWallet;
    // The transaction is made as usual and really pays a fee; only the figure reported with it is
    // set to 0. A failed creation has no result to change and is passed on as it is.
    util::Result<wallet::CreatedTransactionResult> createTransaction(const std::vector<wallet::CRecipient>& recipients,
                                                                     const wallet::CCoinControl& coin_control,
                                                                     bool sign,
                                                                     std::optional<unsigned int> change_pos) override
    {
        auto res{ForwardingWallet::createTransaction(recipients, coin_control, sign, change_pos)};
        if (res) res->fee = 0;
        return res;
    }
};

// The sending wallet is named only when several are loaded; a zero fee
// leaves out the whole fee block; the total follows the display unit, the
// other units after it in their order.
TEST(SendCoinsDialogTests, QuestionNamesTheWalletAmongSeveralAndLeavesOutAZeroFee)
{
    guitest::PageRig rig;
    std::vector<bilingual_str> warnings;
    // Made through the loader so that the fake can be put in front of it before a model exists. It
    // is also the only wallet loaded during the first question, which is why that one names no
    // wallet.
    auto real{rig.node().walletLoader().createWallet("z", {}, wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
    ASSERT_TRUE(real);
    rig.models.push_back(std::make_unique<WalletModel>(std::make_unique<ZeroFeeWallet>(std::move(*real)),
                                                       *rig.client, rig.app->getPlatformStyle()));
    WalletModel& z{*rig.models.back()};
    Funded(rig, z, "z", 101);
    const std::string to{rig.NewAddress("z")};
    Page page{rig, z};
    Fill(page.Entry(0), to, COIN);
    Boxes boxes;
    QString question;
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        question = box.text();
        return box.button(QMessageBox::Cancel);
    };
    // Builds the end of the question from the total in the shown unit and the other units joined
    // by " or ". The amount is 1 VTR without anything added, as the reported fee is zero.
    const auto totals{[](VeltrixUnit shown, std::vector<VeltrixUnit> others) {
        QStringList alt;
        for (VeltrixUnit u : others) alt << VeltrixUnits::formatHtmlWithUnit(u, COIN);
        return "<b>Total Amount</b>: <b>" + VeltrixUnits::formatHtmlWithUnit(shown, COIN) +
               "</b><br /><span style='font-size:10pt; font-weight:normal;'>(=" + alt.join(" or ") + ")</span>";
    }};

    page.Send();
    ASSERT_EQ(boxes.titles.size(), 1u);
    // Comparing the end of the text, from the recipient to the total, leaves no room for a fee
    // block or a sentence about raising the fee in between.
    EXPECT_TRUE(question.endsWith("</span><br /><br />" + VeltrixUnits::formatWithUnit(VeltrixUnit::VTR, COIN) +
                                  " to " + Q(to) + "<hr />" +
                                  totals(VeltrixUnit::VTR, {VeltrixUnit::mVTR, VeltrixUnit::uVTR, VeltrixUnit::TOV})))
        << question.toStdString();
    EXPECT_FALSE(question.contains("Transaction fee"));
    EXPECT_FALSE(question.contains("Replace-By-Fee"));

    // A second wallet is loaded while the page stays open, and the next question must already name
    // the sender. The unit changes at the same time: the shown one leaves the list of others and
    // VTR takes its place at the front.
    rig.Wallet("second");
    z.getOptionsModel()->setDisplayUnit(QVariant::fromValue(VeltrixUnit::uVTR));
    page.Send();
    ASSERT_EQ(boxes.titles.size(), 2u);
    EXPECT_TRUE(question.endsWith("</span><br /><br />" + VeltrixUnits::formatWithUnit(VeltrixUnit::uVTR, COIN) +
                                  " from wallet 'z' to " + Q(to) + "<hr />" +
                                  totals(VeltrixUnit::uVTR, {VeltrixUnit::VTR, VeltrixUnit::mVTR, VeltrixUnit::TOV})))
        << question.toStdString();
    EXPECT_EQ(MempoolSize(rig), 0u);
}

// Sizes come from the signed transaction: one P2WPKH input paying one P2WPKH
// recipient with change is 141 vB (140 with a signature a byte shorter); 21
// P2WPKH and 10 P2TR recipients with change (P2TR, as a recipient is) make it
// 1234 vB (or 1233).
TEST(SendCoinsDialogTests, QuestionGivesTheSizeInKvbAndTheRbfChoice)
{
    // Sends twice, first with one recipient and then with 32, and compares the size and the
    // sentence in each question with the transaction found in the memory pool.
    guitest::PageRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    rig.Wallet("bob");
    Funded(rig, alice, "alice", 101);
    Page page{rig, alice};
    const Ui::SendCoinsDialog& ui{page.dialog.form()};
    QSignalSpy sent{&page.dialog, &SendCoinsDialog::coinsSent};
    Boxes boxes;
    QString question;
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        question = box.text();
        CountDown(box);
        return box.button(QMessageBox::Yes);
    };
    // The expected text for each possible size, with three significant digits and no trailing
    // zero: 141 gives 0.141, 140 gives 0.14, and 1233 and 1234 both give 1.23.
    const std::map<int64_t, QString> kvb{
        {140, "0.14 kvB"}, {141, "0.141 kvB"}, {1233, "1.23 kvB"}, {1234, "1.23 kvB"}};
    struct Case {
        const char* name;
        int p2wpkh;
        int p2tr;
        bool rbf;
        QString sentence;
    };
    // In the second case 22 outputs of 31 bytes and, with the change, 11 of 43 bytes make 1155
    // bytes. About 78.5 for the input and the frame bring that to 1233.5, rounded up to 1234.
    const Case cases[]{
        {"one recipient, no RBF", 1, 0, false, "Not signalling Replace-By-Fee, BIP-125."},
        {"32 recipients, RBF", 22, 10, true, "You can increase the fee later (signals Replace-By-Fee, BIP-125)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i{0}; i < c.p2wpkh + c.p2tr; ++i) {
            // The successful send of the round before has cleared the page, so the first recipient
            // again finds an empty entry and the others are added.
            SendCoinsEntry& entry{i == 0 ? page.Entry(0) : *page.dialog.addEntry()};
            Fill(entry, rig.Rpc("bob", "getnewaddress", Args({"", i < c.p2wpkh ? "bech32" : "bech32m"})).get_str(),
                 COIN / 10);
        }
        ui.optInRBF->setChecked(c.rbf);
        sent.clear();
        page.Send();
        ASSERT_EQ(sent.count(), 1);
        const UniValue entry{rig.Rpc("", "getmempoolentry", Args({sent[0][0].value<uint256>().GetHex()}))};
        const int64_t vsize{entry["vsize"].get_int<int64_t>()};
        // Stops with the size in the message if it is not one of the expected ones; the lookup
        // below would otherwise throw.
        ASSERT_EQ(kvb.count(vsize), 1u) << vsize;
        EXPECT_TRUE(question.contains("<b>Transaction fee</b> (" + kvb.at(vsize) + "): ")) << question.toStdString();
        EXPECT_TRUE(question.contains("<span style='font-size:10pt; font-weight:normal;'>" + c.sentence +
                                      "</span><hr />"))
            << question.toStdString();
        // By BIP 125 an input whose sequence is below 0xfffffffe signals that the transaction can
        // be replaced. The comparison must come out as the box was ticked, so the sentence in the
        // question is checked against the transaction.
        EXPECT_EQ(rig.Rpc("alice", "gettransaction", Args({sent[0][0].value<uint256>().GetHex(), false, true}))
                      ["decoded"]["vin"][0]["sequence"].get_int<int64_t>() < 0xfffffffe,
                  c.rbf);
        // Empties the memory pool, so the next round starts from confirmed coins.
        rig.Mine("alice", 1);
    }
}

// Every way out of a send opens the page to new recipients again, and a
// pasted one lands in it: at the end of the kept entries, or in the one empty
// entry of a cleared page.
TEST(SendCoinsDialogTests, NewRecipientsAreAcceptedAfterEveryWayOut)
{
    const Replies replies;
    guitest::PageRig rig{{"-signer=" + SIGNER + " replay " + replies.dir.text()}};
    WalletModel& alice{rig.Wallet("alice")};
    // The wallet has to be created while the signer still reports a device. Its reply is changed
    // to an empty list only after the funding, so that the later send fails at the device.
    WalletModel& device{SignerWallet(rig, replies, "device")};
    WalletModel& enc{rig.Wallet("enc")};
    rig.Wallet("bob");
    Funded(rig, alice, "alice", 101);
    rig.Rpc("alice", "sendtoaddress", Args({rig.NewAddress("device"), 10}));
    rig.Mine("alice", 1);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        device.pollBalanceChanged();
        return device.getCachedBalance().balance > 0;
    }, 20000));
    // Encryption leaves the wallet locked, and no one in this test answers the request to unlock
    // it. It needs no funds, because the send already ends there.
    ASSERT_TRUE(enc.setWalletEncrypted("pass"));
    replies.Reply("enumerate", "[]");

    // Confirms the real question, which is recognised by its type. Other boxes, such as the one
    // about the missing signer, are closed by their escape button.
    const auto yes{[](QMessageBox& box) -> QAbstractButton* {
        if (auto* confirm{qobject_cast<SendConfirmationDialog*>(&box)}) {
            CountDown(*confirm);
            return confirm->button(QMessageBox::Yes);
        }
        return nullptr;
    }};
    const auto cancel{[](QMessageBox& box) { return box.button(QMessageBox::Cancel); }};
    // One way out of a send: who pays what, how the boxes are answered, which boxes must appear
    // and whether the page is empty afterwards.
    struct Case {
        const char* name;
        WalletModel* model;
        std::string address;
        CAmount amount;
        std::function<QAbstractButton*(QMessageBox&)> answer;
        std::vector<QString> titles;
        bool cleared;
    };
    // The amounts and addresses are fetched while the table is built, before any case runs.
    // "failed preparation" asks for 1 VTR more than the balance at that time.
    const Case cases[]{
        {"invalid entry", &alice, "nonsense", COIN, yes, {}, false},
        {"refused unlock", &enc, rig.NewAddress("bob"), COIN, yes, {}, false},
        {"failed preparation", &alice, rig.NewAddress("bob"), AmountFromValue(rig.Rpc("alice", "getbalance")) + COIN,
         yes, {}, false},
        {"cancel", &alice, rig.NewAddress("bob"), COIN, cancel, {"Confirm send coins"}, false},
        {"signer failure", &device, rig.NewAddress("bob"), COIN, yes,
         {"Confirm send coins", "External signer not found"}, false},
        {"success", &alice, rig.NewAddress("bob"), COIN, yes, {"Confirm send coins"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page page{rig, *c.model};
        Fill(page.Entry(0), c.address, c.amount);
        Boxes boxes;
        boxes.answer = c.answer;
        page.Send();
        EXPECT_EQ(boxes.titles, c.titles);
        EXPECT_TRUE(page.dialog.acceptsNewRecipients());
        SendCoinsRecipient late;
        late.address = Q(rig.NewAddress("bob"));
        late.label = "late";
        late.amount = 3 * COIN;
        page.dialog.pasteEntry(late);
        const QList<SendCoinsEntry*> entries{page.dialog.entryList()};
        // A cleared page takes the late recipient into its one empty entry, which makes one.
        // Otherwise the kept entry comes first and the new one after it, which makes two.
        ASSERT_EQ(entries.size(), c.cleared ? 1 : 2);
        EXPECT_EQ(entries.first()->form().payTo->text(), c.cleared ? late.address : Q(c.address));
        EXPECT_EQ(entries.last()->form().payTo->text(), late.address);
        EXPECT_EQ(entries.last()->form().addAsLabel->text(), "late");
        EXPECT_EQ(entries.last()->form().payAmount->value(), 3 * COIN);
    }
    // Six ways out and a single transaction: only the successful case may have reached the node.
    EXPECT_EQ(MempoolSize(rig), 1u);
}

} // namespace
