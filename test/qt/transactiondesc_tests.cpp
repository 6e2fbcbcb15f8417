// The details of real wallet transactions as exact HTML, the merchant line of
// stored payment requests, the status texts, and the details window.
#include "merchantcases.h"
#include "pagerig.h"

#include <core_io.h>
#include <key_io.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <qt/guiutil.h>
#include <qt/transactiondesc.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <rpc/util.h>

#include <QDialogButtonBox>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using guitest::Args;

// Digit groups of three, each split in its own small span, only above four
// digits.
std::string Amt(CAmount v, bool plus = false)
{
    // The sign is taken off first, so that division and remainder work on a positive number and
    // the sign is written once, in front of the whole part.
    const CAmount abs{v < 0 ? -v : v};
    std::string whole{std::to_string(abs / COIN)};
    if (whole.size() > 4) {
        // Working from the right keeps the positions still to come valid. For "1234567" the
        // separators go in at 4 and then at 1. Stopping at 0 keeps a six-digit number from
        // starting with one.
        for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) {
            whole.insert(at, "<span style='white-space: nowrap; font-size: 6pt'> </span>");
        }
    }
    char frac[16];
    // Padding to eight digits keeps the value right for small remainders: 5 becomes "00000005".
    std::snprintf(frac, sizeof(frac), "%08lld", static_cast<long long>(abs % COIN));
    // Zero never gets a sign, even when a plus is asked for.
    return "<span style='white-space: nowrap;'>" + std::string{v < 0 ? "-" : (plus && v > 0 ? "+" : "")} + whole + "." +
           frac + " VTR</span>";
}

// The value goes in as raw HTML, so a caller with free text must escape it first.
std::string L(const std::string& label, const std::string& value) { return "<b>" + label + ":</b> " + value + "<br>"; }

const std::string HEAD{"<html><font face='verdana, arial, helvetica, sans-serif'>"};
// Kept apart from the rest because the debug text is inserted in front of it: the test cuts this
// ending off by its length and puts it back afterwards.
const std::string END{"</font></html>"};
// The 101 here agrees with the coinbase case below, where one confirmation leaves 100 more blocks
// to wait.
const std::string MATURITY_NOTE{
    "<br>Generated coins must mature 101 blocks before they can be spent. When you generated this block, it was "
    "broadcast to the network to be added to the block chain. If it fails to get into the chain, its state will "
    "change to \"not accepted\" and it won't be spendable. This may occasionally happen if another node generates a "
    "block within a few seconds of yours.<br>"};

// What the wallet and the chain say of one transaction, read over RPC.
struct Facts {
    std::string txid;
    int64_t time;
    CAmount fee; // positive
    int64_t size;
    int64_t vsize;
    // The transaction as the node decoded it, used to find outputs and their values.
    UniValue decoded;

    // Looks the position up because a funded transaction can also hold a change output, so the
    // payment's index isn't known beforehand. The first match wins. When there is none, the test
    // is marked as failed and -1 flows into the expected text.
    int VoutTo(const std::string& address) const
    {
        const UniValue& vout{decoded["vout"]};
        for (size_t i = 0; i < vout.size(); ++i) {
            const UniValue& spk{vout[i]["scriptPubKey"]};
            // An output without an address has to be skipped here, since reading a missing entry
            // as a string would throw.
            if (!spk.find_value("address").is_null() && spk["address"].get_str() == address) return static_cast<int>(i);
        }
        ADD_FAILURE() << "no output to " << address;
        return -1;
    }
    // The date goes through the GUI's own formatter, so the expected text holds in whatever zone
    // and locale the test runs.
    std::string Head(const std::string& status) const
    {
        return HEAD + L("Status", status) + L("Date", GUIUtil::dateTimeStr(time).toStdString());
    }
    // Both sizes come from the node's decoding, which makes them independent of what the details
    // code computes.
    std::string Ids(int output_index) const
    {
        return L("Transaction ID", txid) + "<b>Transaction total size:</b> " + std::to_string(size) + " bytes<br>" +
               "<b>Transaction virtual size:</b> " + std::to_string(vsize) + " bytes<br>" +
               L("Output index", std::to_string(output_index));
    }
};

// Gathers the facts that can't be known in advance. The last argument of the call asks for the
// decoded transaction, without which the sizes and outputs would be absent. A wallet that only
// receives gets no fee entry, and the fee then stays 0.
Facts Read(guitest::PageRig& rig, const std::string& wallet, const std::string& txid)
{
    const UniValue tx{rig.Rpc(wallet, "gettransaction", Args({txid, true, true}))};
    Facts f{txid, tx["time"].get_int<int64_t>(), 0, tx["decoded"]["size"].get_int<int64_t>(),
            tx["decoded"]["vsize"].get_int<int64_t>(), tx["decoded"]};
    if (!tx.find_value("fee").is_null()) {
        // Reported as a negative number.
        const std::string fee{tx["fee"].get_val_str()};
        // The minus is removed as text, because the amount parser accepts no negative values.
        EXPECT_EQ(fee.substr(0, 1), "-");
        f.fee = AmountFromValue(UniValue{fee.substr(1)});
    }
    return f;
}

// The details role of the row of txid paying address, as the details window
// reads it.
QModelIndex RowOf(WalletModel& model, const std::string& txid, const std::string& address)
{
    TransactionTableModel& table{*model.getTransactionTableModel()};
    for (int r = 0; r < table.rowCount(); ++r) {
        const QModelIndex i{table.index(r, 0)};
        // Both must match: one transaction can have several rows, and one address can be paid by
        // several transactions, as the replaced, the replacing and the abandoned payment below do.
        if (i.data(TransactionTableModel::TxIdRole).toString().toStdString() == txid &&
            i.data(TransactionTableModel::AddressRole).toString().toStdString() == address) {
            return i;
        }
    }
    ADD_FAILURE() << "no row of " << txid << " to " << address;
    // An invalid index yields empty data, so a caller comparing details fails on the text as well.
    return {};
}
// Reads the text through the table model rather than from TransactionDesc directly, so the model's
// role is tested along with the formatting.
std::string Details(WalletModel& model, const std::string& txid, const std::string& address)
{
    return RowOf(model, txid, address).data(TransactionTableModel::DetailsHtmlRole).toString().toStdString();
}

// Depth decides first: negative means a conflict and is printed without its sign, 1 to 5 is
// unconfirmed, 6 and up is confirmed. The mempool and abandoned flags matter only at depth 0,
// which is why the row with depth 5 sets the first without any effect.
TEST(TransactionDescTests, StatusTexts)
{
    struct Row {
        int depth;
        bool in_mempool;
        bool abandoned;
        const char* text;
    };
    for (const Row& r : std::vector<Row>{
             {-3, false, false, "conflicted with a transaction with 3 confirmations"},
             {0, true, false, "0/unconfirmed, in memory pool"},
             {0, false, false, "0/unconfirmed, not in memory pool"},
             {0, false, true, "0/unconfirmed, not in memory pool, abandoned"},
             {1, false, false, "1/unconfirmed"},
             {5, true, false, "5/unconfirmed"},
             {6, false, false, "6 confirmations"},
         }) {
        interfaces::WalletTxStatus status;
        status.depth = r.depth;
        status.is_abandoned = r.abandoned;
        EXPECT_EQ(TransactionDesc::formatStatusText(status, r.in_mempool).toStdString(), r.text) << r.depth;
    }
}

TEST(TransactionDescTests, MerchantOfAStoredPaymentRequest)
{
    for (const merchantcases::Case& c : merchantcases::Cases()) {
        // A buffer of exactly the value's size, so that any read past its end
        // is one that AddressSanitizer sees.
        const auto bytes{std::make_unique<char[]>(c.value.size())};
        std::copy(c.value.begin(), c.value.end(), bytes.get());
        QString merchant{"unchanged"};
        // The value is passed with its length and has no terminating zero, so the parser must rely
        // on the length alone.
        const bool found{TransactionDesc::paymentRequestMerchant({bytes.get(), c.value.size()}, merchant)};
        // A case without an expected merchant must be reported as not found, whatever its bytes
        // are.
        EXPECT_EQ(found, c.merchant.has_value()) << c.name;
        if (c.merchant) {
            EXPECT_EQ(merchant.toStdString(), *c.merchant) << c.name;
        }
    }
}

TEST(TransactionDescTests, DetailsOfRealTransactions)
{
    // With wallet broadcasting off, a send only records the transaction in the wallet. The test
    // then decides which ones reach the mempool, and the abandoned and annotated ones must not.
    guitest::PageRig rig{{"-walletbroadcast=0"}};
    // The debug part only where a case asks for it.
    LogInstance().DisableCategory(VeltrixLog::ALL);
    WalletModel& a{rig.Wallet("a")};
    WalletModel& b{rig.Wallet("b")};
    // The first block's reward can be spent only after 100 more blocks, so 101 give wallet a its
    // first coins.
    rig.Mine("a", 101);

    // The label holds characters that are special in HTML and must come out escaped in the
    // receiver's details.
    const std::string shop{rig.NewAddress("b", "Shop <&>")};
    const std::string paid{rig.Broadcast("a", rig.Rpc("a", "sendtoaddress", Args({shop, "1.0"})).get_str())};
    const std::string own{rig.NewAddress("a")};
    const std::string self{rig.Broadcast("a", rig.Rpc("a", "sendtoaddress", Args({own, "4.0"})).get_str())};
    const std::string to_b{rig.NewAddress("b")};
    const std::string replaced{rig.Broadcast("a", rig.Rpc("a", "sendtoaddress", Args({to_b, "2.0"})).get_str())};
    // The bumped transaction spends the same coins as the first one. Once it is mined the first
    // can never confirm, which gives the conflicted case.
    const std::string replacement{rig.Broadcast("a", rig.Rpc("a", "bumpfee", Args({replaced}))["txid"].get_str())};
    // Never broadcast, then abandoned.
    const std::string abandoned{rig.Rpc("a", "sendtoaddress", Args({to_b, "0.3"})).get_str()};
    // Only a transaction that is outside the mempool and unconfirmed can be abandoned.
    rig.Rpc("a", "abandontransaction", Args({abandoned}));

    // Committed through the wallet interface with annotations and an order
    // form of every crafted payment request.
    const std::string bob{rig.NewAddress("b")};
    // Wallet a labels an address it doesn't own, so the recipient line must show the label,
    // escaped, together with the address.
    rig.Rpc("a", "setlabel", Args({bob, "Bob <&> Co"}));
    UniValue out{UniValue::VType::Object};
    out.push_kv(bob, "0.5");
    // Starts with no inputs and one output. Funding then picks the coins and adds change, and
    // signing gives the final transaction.
    const std::string raw{rig.Rpc("", "createrawtransaction", Args({UniValue{UniValue::VType::Array}, out})).get_str()};
    const UniValue funded{rig.Rpc("a", "fundrawtransaction", Args({raw}))};
    CMutableTransaction mtx;
    ASSERT_TRUE(DecodeHexTx(mtx, rig.Rpc("a", "signrawtransactionwithwallet", Args({funded["hex"]}))["hex"].get_str()));
    const CTransactionRef annotated_tx{std::make_shared<const CTransaction>(std::move(mtx))};
    // The entry named "Other" appears in no expected text: keys the details don't know must be
    // left out.
    std::vector<std::pair<std::string, std::string>> order_form{{"Message", "Thanks <&>\nagain"}, {"Other", "x"}};
    std::string merchant_lines;
    for (const merchantcases::Case& c : merchantcases::Cases()) {
        // The order form and the expected lines grow in the same loop, so both keep the same
        // order. A request without a readable merchant goes into the form but adds no line.
        order_form.emplace_back("PaymentRequest", c.value);
        if (c.merchant) {
            merchant_lines += L("Merchant", GUIUtil::HtmlEscape(*c.merchant + " (Certificate was not verified)").toStdString());
        }
    }
    // The transaction is recorded but not sent, so the next block can't contain it and its inputs
    // stay unspent. The debug check further down relies on both.
    a.wallet().commitTransaction(annotated_tx,
                                 {{"to", bob}, {"message", "Hi <b> & \"you\"\nline two"}, {"comment", "a > b\n& c"}},
                                 order_form);
    const std::string annotated{annotated_tx->GetHash().GetHex()};

    // This block confirms the two payments and the replacement, and thereby turns the replaced
    // payment into a conflict. The "1/unconfirmed" texts below count from it.
    rig.Mine("a", 1);

    // The same payment is read from both wallets, because each keeps its own time for it and only
    // the sender knows a fee.
    const Facts f_paid_b{Read(rig, "b", paid)}, f_paid_a{Read(rig, "a", paid)}, f_self{Read(rig, "a", self)},
        f_replaced{Read(rig, "a", replaced)}, f_abandoned{Read(rig, "a", abandoned)},
        f_annotated{Read(rig, "a", annotated)};
    struct Case {
        const char* name;
        WalletModel* model;
        std::string txid;
        std::string address;
        std::string html;
    };
    // A sender's net amount is the payment plus the fee, both negative, while a payment to self
    // nets to the fee alone: -4 + 4 - fee. Conflicted and abandoned payments still list their full
    // amounts. The annotated case has to stay last, since the debug check takes its text from the
    // end of the list.
    const std::vector<Case> cases{
        {"received to a labelled address", &b, paid, shop,
         f_paid_b.Head("1/unconfirmed") + L("From", "unknown") + "<b>To:</b> " + shop +
             " (own address, label: Shop &lt;&amp;&gt;)<br>" + L("Credit", Amt(COIN)) + L("Net amount", Amt(COIN, true)) +
             f_paid_b.Ids(f_paid_b.VoutTo(shop)) + END},
        {"sent with a fee", &a, paid, shop,
         f_paid_a.Head("1/unconfirmed") + "<b>To:</b> " + shop + "<br>" + L("Debit", Amt(-COIN)) +
             L("Transaction fee", Amt(-f_paid_a.fee)) + L("Net amount", Amt(-COIN - f_paid_a.fee)) +
             f_paid_a.Ids(f_paid_a.VoutTo(shop)) + END},
        {"to self", &a, self, own,
         f_self.Head("1/unconfirmed") + L("Total debit", Amt(-4 * COIN)) + L("Total credit", Amt(4 * COIN)) +
             L("Transaction fee", Amt(-f_self.fee)) + L("Net amount", Amt(-f_self.fee)) + f_self.Ids(f_self.VoutTo(own)) +
             END},
        {"conflicted", &a, replaced, to_b,
         f_replaced.Head("conflicted with a transaction with 1 confirmations") + "<b>To:</b> " + to_b + "<br>" +
             L("Debit", Amt(-2 * COIN)) + L("Transaction fee", Amt(-f_replaced.fee)) +
             L("Net amount", Amt(-2 * COIN - f_replaced.fee)) + f_replaced.Ids(f_replaced.VoutTo(to_b)) + END},
        {"abandoned", &a, abandoned, to_b,
         f_abandoned.Head("0/unconfirmed, not in memory pool, abandoned") + "<b>To:</b> " + to_b + "<br>" +
             L("Debit", Amt(-30000000)) + L("Transaction fee", Amt(-f_abandoned.fee)) +
             L("Net amount", Amt(-30000000 - f_abandoned.fee)) + f_abandoned.Ids(f_abandoned.VoutTo(to_b)) + END},
        {"escaped annotations and payment requests", &a, annotated, bob,
         f_annotated.Head("0/unconfirmed, not in memory pool") + "<b>To:</b> Bob &lt;&amp;&gt; Co " + bob + "<br>" +
             L("Debit", Amt(-COIN / 2)) + L("Transaction fee", Amt(-f_annotated.fee)) +
             L("Net amount", Amt(-COIN / 2 - f_annotated.fee)) +
             "<br><b>Message:</b><br>Hi &lt;b&gt; &amp; &quot;you&quot;<br>\nline two<br>" +
             "<br><b>Comment:</b><br>a &gt; b<br>\n&amp; c<br>" + f_annotated.Ids(f_annotated.VoutTo(bob)) +
             "<br><b>Message:</b><br>Thanks &lt;&amp;&gt;<br>\nagain<br>" + merchant_lines + END},
    };
    // This must run while the logging category is off, or each text would carry the debug part
    // too.
    for (const Case& c : cases) EXPECT_EQ(Details(*c.model, c.txid, c.address), c.html) << c.name;
    EXPECT_NE(Details(a, replacement, to_b).find(L("Status", "1/unconfirmed")), std::string::npos);

    // The debug part: the wallet's amounts, the transaction, and the inputs
    // whose coins are unspent: all of the uncommitted transaction's, none of
    // a confirmed one's.
    LogInstance().EnableCategory(VeltrixLog::QT);
    std::string debug{"<hr><br>Debug information<br><br>"};
    std::string inputs;
    CAmount in_value{0};
    // Debit lines and list items follow the order of the inputs. Each coin belongs to wallet a,
    // which funded the transaction, so each item says that it is the wallet's.
    for (const CTxIn& in : annotated_tx->vin) {
        const UniValue coin{rig.Rpc("", "gettxout", Args({in.prevout.hash.GetHex(), static_cast<int>(in.prevout.n)}))};
        // A spent coin would give null, and the reads below would then throw.
        ASSERT_TRUE(coin.is_object());
        const CAmount value{AmountFromValue(coin["value"])};
        in_value += value;
        debug += L("Debit", Amt(-value));
        inputs += "<li>" + coin["scriptPubKey"]["address"].get_str() + " Amount=" + Amt(value) + " IsMine=true</li>";
    }
    const int to_bob{f_annotated.VoutTo(bob)};
    for (int i = 0; i < static_cast<int>(annotated_tx->vout.size()); ++i) {
        // Everything except the payment to bob is change returning to wallet a, and only what the
        // wallet owns gets a credit line.
        if (i != to_bob) debug += L("Credit", Amt(annotated_tx->vout[i].nValue));
    }
    debug += "<br><b>Transaction:</b><br>" + GUIUtil::HtmlEscape(annotated_tx->ToString(), true).toStdString() +
             "<br><b>Inputs:</b><ul>" + inputs + "</ul>";
    // Ties the coins looked up one by one to the fee that the wallet reported.
    EXPECT_EQ(in_value - annotated_tx->GetValueOut(), f_annotated.fee);
    // The debug part goes between the normal details and the closing tags.
    EXPECT_EQ(Details(a, annotated, bob), cases.back().html.substr(0, cases.back().html.size() - END.size()) + debug + END);
    const std::string confirmed{Details(b, paid, shop)};
    EXPECT_NE(confirmed.find("<hr><br>Debug information<br><br>"), std::string::npos);
    const std::string no_inputs{"<br><b>Inputs:</b><ul></ul>" + END};
    // Only the end is compared: the inputs of the confirmed payment are spent, so the list has no
    // items.
    EXPECT_EQ(confirmed.substr(confirmed.size() - no_inputs.size()), no_inputs);
    LogInstance().DisableCategory(VeltrixLog::ALL);

    // A transaction the wallet no longer holds: nothing.
    rig.Rpc("a", "removeprunedfunds", Args({abandoned}));
    TransactionRecord gone{*Txid::FromHex(abandoned), 0};
    // The record is made from the txid alone and handed over directly, so the wallet lookup is
    // reached without a table row.
    EXPECT_EQ(TransactionDesc::formatDetailsHtml(rig.node(), a.wallet(), &gone, VeltrixUnit::VTR), QString{});

    // An immature coinbase in the main chain, then out of it.
    const std::string miner{rig.NewAddress("a")};
    // With an empty list of transactions the block holds nothing but its coinbase.
    const UniValue block{rig.Rpc("", "generateblock", Args({miner, UniValue{UniValue::VType::Array}}))};
    rig.Sync();
    // The first transaction of a block is its coinbase.
    const std::string coinbase{rig.Rpc("", "getblock", Args({block["hash"], 1}))["tx"][0].get_str()};
    const Facts f_coinbase{Read(rig, "a", coinbase)};
    const int paying{f_coinbase.VoutTo(miner)};
    const CAmount reward{AmountFromValue(f_coinbase.decoded["vout"][paying]["value"])};
    // While the reward is immature the credit line states it, but the net amount stays zero.
    EXPECT_EQ(Details(a, coinbase, miner),
              f_coinbase.Head("1/unconfirmed") + L("Source", "Generated") + "<b>Credit:</b> " + Amt(reward) +
                  " (matures in 100 more block(s))<br>" + L("Net amount", Amt(0)) + f_coinbase.Ids(paying) +
                  MATURITY_NOTE + END);
    // Takes the newest block off the chain. The facts read before can be used again, as only the
    // status and the credit line change.
    rig.Rpc("", "invalidateblock", Args({block["hash"]}));
    rig.Sync();
    // The wallet abandons a coinbase whose block left the chain.
    EXPECT_EQ(Details(a, coinbase, miner),
              f_coinbase.Head("0/unconfirmed, not in memory pool, abandoned") + L("Source", "Generated") +
                  "<b>Credit:</b> (not accepted)<br>" + L("Net amount", Amt(0)) + f_coinbase.Ids(paying) +
                  MATURITY_NOTE + END);

    // The window: a snapshot titled with the txid, closed by Ctrl+W.
    const QModelIndex row{RowOf(b, paid, shop)};
    TransactionDescDialog dialog{row};
    EXPECT_EQ(dialog.windowTitle().toStdString(), "Details for " + paid);
    EXPECT_EQ(dialog.size(), QSize(620, 250));
    // The window type bits are masked out, leaving the hints. Equality also shows that no further
    // hint, such as a maximize button, is set.
    EXPECT_EQ(dialog.windowFlags() & ~Qt::WindowType_Mask,
              Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    auto* text{dialog.findChild<QTextEdit*>("detailText")};
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->toPlainText().contains("Status: 1/unconfirmed"));
    auto* buttons{dialog.findChild<QDialogButtonBox*>("buttonBox")};
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Close);
    dialog.show();
    QDir{VELTRIX_QT_SCREENSHOT_DIR}.mkpath("wallet-pages");
    guitest::SaveScreenshot(dialog, "wallet-pages/details-window");
    // A new block changes the payment's status while the window is open. The open window must keep
    // its old text, and one made afterwards must show the new depth.
    rig.Mine("a", 1);
    EXPECT_TRUE(text->toPlainText().contains("Status: 1/unconfirmed"));
    EXPECT_TRUE(TransactionDescDialog{RowOf(b, paid, shop)}.findChild<QTextEdit*>("detailText")->toPlainText().contains(
        "Status: 2/unconfirmed"));
    // The window is made active first so that the key press reaches its shortcut.
    QApplication::setActiveWindow(&dialog);
    QTest::keyClick(&dialog, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(dialog.isVisible());
}

} // namespace
