/*
 * Builds the details page of a transaction by reading the wallet's record once and appending HTML
 * section by section. formatDetailsHtml runs the sequence: status and date, source, amounts,
 * notes, sizes, order form entries and, when log categories are on, debug data. The amounts depend
 * on whether the transaction is a coinbase, on the sign of its net value and on whose inputs it
 * spends. formatStatusText words the depth, and paymentRequestMerchant picks a name out of a
 * stored payment request.
 */
#include <qt/transactiondesc.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <qt/guiutil.h>
#include <qt/transactionrecord.h>

#include <QDateTime>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Both arguments go in as raw HTML, so a caller with free text must escape it first.
QString Line(const QString& label, const QString& value) { return "<b>" + label + ":</b> " + value + "<br>"; }

QString Amount(VeltrixUnit unit, CAmount amount, bool plussign = false)
{
    return VeltrixUnits::formatHtmlWithUnit(unit, amount, plussign, VeltrixUnits::SeparatorStyle::Standard);
}

// The address book's label of dest; empty when there is none.
QString LabelOf(interfaces::Wallet& wallet, const CTxDestination& dest)
{
    std::string name;
    if (!wallet.getAddress(dest, &name, nullptr)) return {};
    return QString::fromStdString(name);
}

// esc(label) + " " when dest has a non-empty label.
QString LabelPrefix(interfaces::Wallet& wallet, const CTxDestination& dest)
{
    const QString label{LabelOf(wallet, dest)};
    return label.isEmpty() ? QString{} : GUIUtil::HtmlEscape(label) + " ";
}

// A missing key and a stored empty value give the same result, and the callers test only for
// empty.
std::string ValueOf(const std::map<std::string, std::string>& map, const std::string& key)
{
    const auto it{map.find(key)};
    return it == map.end() ? std::string{} : it->second;
}

} // namespace

QString TransactionDesc::formatStatusText(const interfaces::WalletTxStatus& status, bool in_mempool)
{
    const int depth{status.depth};
    // A negative depth counts the confirmations of the conflicting transaction, so -3 is shown as
    // 3.
    if (depth < 0) return tr("conflicted with a transaction with %1 confirmations").arg(-depth);
    if (depth == 0) {
        QString s{in_mempool ? tr("0/unconfirmed, in memory pool") : tr("0/unconfirmed, not in memory pool")};
        if (status.is_abandoned) s += QStringLiteral(", ") + tr("abandoned");
        return s;
    }
    // Depths 1 to 5 still read as unconfirmed; 6 is the first that reads as confirmations.
    if (depth < 6) return tr("%1/unconfirmed").arg(depth);
    return tr("%1 confirmations").arg(depth);
}

// Searches for byte patterns instead of parsing the structure, and checks no signature, which is
// why the page marks the name as not verified. merchant is written only when the result is true.
bool TransactionDesc::paymentRequestMerchant(std::string_view data, QString& merchant)
{
    using namespace std::string_view_literals;
    // The second byte of each pattern is the length of the text after it, 11 and 9. The hex escape
    // ends before the x, which is no hex digit.
    if (data.find("\x12\x0bx509+sha256"sv) == data.npos && data.find("\x12\x09x509+sha1"sv) == data.npos) {
        return false;
    }
    // The DER object identifier of an X.509 common name: the issuer's comes
    // first, the subject's second.
    constexpr std::string_view common_name{"\x06\x03\x55\x04\x03"sv};
    const size_t issuer{data.find(common_name)};
    if (issuer == data.npos) return false;
    // The search resumes behind the first match, so the same identifier can't be found twice.
    const size_t subject{data.find(common_name, issuer + common_name.size())};
    if (subject == data.npos) return false;
    const size_t type_at{subject + common_name.size()};
    // Both the type byte and the length byte must exist: with 20 bytes and type_at 19 there is no
    // length byte, and the result is false.
    if (type_at + 1 >= data.size()) return false;
    const auto string_type{static_cast<unsigned char>(data[type_at])};
    // Printable string or UTF-8 string.
    if (string_type != 0x13 && string_type != 0x0C) return false;
    const auto length{static_cast<unsigned char>(data[type_at + 1])};
    if (length >= 0x80) return false;
    const size_t text_at{type_at + 2};
    // The check above keeps text_at at or below the size, so the subtraction can't wrap. With 50
    // bytes and text_at 45, a length of 5 passes and 6 fails.
    if (length > data.size() - text_at) return false;
    merchant = QString::fromUtf8(data.data() + text_at, length);
    return true;
}

QString TransactionDesc::formatDetailsHtml(interfaces::Node& node, interfaces::Wallet& wallet, TransactionRecord* rec,
                                           VeltrixUnit unit)
{
    interfaces::WalletTxStatus status;
    std::vector<std::pair<std::string, std::string>> order_form;
    bool in_mempool{false};
    int num_blocks{0};
    const interfaces::WalletTx wtx{wallet.getWalletTxDetails(rec->hash, status, order_form, in_mempool, num_blocks)};
    // Must come before tx is dereferenced; the status and the order form mean nothing without a
    // transaction.
    if (!wtx.tx) return {};
    const CTransaction& tx{*wtx.tx};

    QString html;
    html.reserve(4000);
    html += "<html><font face='verdana, arial, helvetica, sans-serif'>";

    const CAmount credit{wtx.credit};
    const CAmount debit{wtx.debit};
    // Positive when the wallet gained: credit 3 and debit 10 give -7. The sign picks the branches
    // for the source and the amounts.
    const CAmount net{credit - debit};

    html += Line(tr("Status"), formatStatusText(status, in_mempool));
    html += Line(tr("Date"), wtx.time ? GUIUtil::dateTimeStr(wtx.time) : QString{});

    const std::string from{ValueOf(wtx.value_map, "from")};
    // The first match wins: a coinbase, then a stored sender, then a gain. For a gain the sender
    // is unknown, and the receiving address is shown instead if the address book has it.
    if (wtx.is_coinbase) {
        html += Line(tr("Source"), tr("Generated"));
    } else if (!from.empty()) {
        html += Line(tr("From"), GUIUtil::HtmlEscape(from));
    } else if (net > 0) {
        // The row's address can be empty or free text, so it is validated before the address book
        // is asked.
        const CTxDestination dest{DecodeDestination(rec->address)};
        std::string name;
        if (IsValidDestination(dest) && wallet.getAddress(dest, &name, nullptr)) {
            html += Line(tr("From"), tr("unknown"));
            html += "<b>" + tr("To") + ":</b> " + GUIUtil::HtmlEscape(rec->address);
            if (!name.empty()) {
                html += " (" + tr("own address") + ", " + tr("label") + ": " + GUIUtil::HtmlEscape(name) + ")";
            } else {
                html += " (" + tr("own address") + ")";
            }
            html += "<br>";
        }
    }

    const std::string to{ValueOf(wtx.value_map, "to")};
    if (!to.empty()) {
        html += "<b>" + tr("To") + ":</b> ";
        const CTxDestination dest{DecodeDestination(to)};
        // The stored text need not be an address. It is printed in any case, and only a decodable
        // one gets a label.
        if (IsValidDestination(dest)) html += LabelPrefix(wallet, dest);
        html += GUIUtil::HtmlEscape(to) + "<br>";
    }

    if (wtx.is_coinbase && credit == 0) {
        // Immature: the wallet counts no credit yet.
        CAmount unmatured{0};
        // wtx.credit is zero in this branch, so the value is summed from the outputs one by one.
        for (const CTxOut& out : tx.vout) unmatured += wallet.getCredit(out);
        html += "<b>" + tr("Credit") + ":</b> ";
        if (status.is_in_main_chain) {
            html += Amount(unit, unmatured) + " (" + tr("matures in %n more block(s)", "", status.blocks_to_maturity) + ")";
        } else {
            html += "(" + tr("not accepted") + ")";
        }
        html += "<br>";
    } else if (net > 0) {
        html += Line(tr("Credit"), Amount(unit, net));
    } else {
        // all_of gives true for an empty list.
        const bool all_in_mine{std::all_of(wtx.input_is_mine.begin(), wtx.input_is_mine.end(), [](bool b) { return b; })};
        const bool all_out_mine{std::all_of(wtx.output_is_mine.begin(), wtx.output_is_mine.end(), [](bool b) { return b; })};
        // When each input is the wallet's, the outputs paid to others and the fee explain the
        // debit. Otherwise only the wallet's own inputs and outputs are listed.
        if (all_in_mine) {
            for (size_t i = 0; i < tx.vout.size(); ++i) {
                // Own outputs, change included, are no payment to others. The bounds test makes a
                // flag missing from a short list count as not own.
                if (i < wtx.output_is_mine.size() && wtx.output_is_mine[i]) continue;
                const CTxOut& out{tx.vout[i]};
                CTxDestination dest;
                // A stored recipient was already printed above, so the address per output is left
                // out then; its debit line still follows.
                if (to.empty() && ExtractDestination(out.scriptPubKey, dest)) {
                    html += "<b>" + tr("To") + ":</b> " + LabelPrefix(wallet, dest) +
                            GUIUtil::HtmlEscape(EncodeDestination(dest)) + "<br>";
                }
                html += Line(tr("Debit"), Amount(unit, -out.nValue));
            }
            // In a payment to oneself the loop above skips the own outputs, so the moved value is
            // shown here once as debit and once as credit. With credit 9 and change 7 both totals
            // are 2.
            if (all_out_mine) {
                const CAmount value{credit - wtx.change};
                html += Line(tr("Total debit"), Amount(unit, -value));
                html += Line(tr("Total credit"), Amount(unit, value));
            }
            // This holds only because the wallet owns the inputs: a debit of 10 and outputs of 9
            // leave a fee of 1.
            const CAmount fee{debit - tx.GetValueOut()};
            if (fee > 0) html += Line(tr("Transaction fee"), Amount(unit, -fee));
        } else {
            // With foreign inputs the debit covers just a part of what was spent, so no fee can be
            // worked out.
            for (size_t i = 0; i < tx.vin.size(); ++i) {
                if (i < wtx.input_is_mine.size() && wtx.input_is_mine[i]) {
                    html += Line(tr("Debit"), Amount(unit, -wallet.getDebit(tx.vin[i])));
                }
            }
            for (size_t i = 0; i < tx.vout.size(); ++i) {
                if (i < wtx.output_is_mine.size() && wtx.output_is_mine[i]) {
                    html += Line(tr("Credit"), Amount(unit, wallet.getCredit(tx.vout[i])));
                }
            }
        }
    }

    html += Line(tr("Net amount"), Amount(unit, net, /*plussign=*/true));

    for (const auto& [key, title] : {std::pair{"message", tr("Message")}, std::pair{"comment", tr("Comment")}}) {
        const std::string text{ValueOf(wtx.value_map, key)};
        if (!text.empty()) html += "<br><b>" + title + ":</b><br>" + GUIUtil::HtmlEscape(text, true) + "<br>";
    }

    html += Line(tr("Transaction ID"), rec->getTxHash());
    html += "<b>" + tr("Transaction total size") + ":</b> " + QString::number(tx.GetTotalSize()) + " bytes<br>";
    html += "<b>" + tr("Transaction virtual size") + ":</b> " +
            QString::number(GetVirtualTransactionSize(tx, 0, 0)) + " bytes<br>";
    html += Line(tr("Output index"), QString::number(rec->output_index));

    for (const auto& [key, value] : order_form) {
        // The order form's key has a capital M and is separate from the value map's "message", so
        // a page can show both.
        if (key == "Message") {
            html += "<br><b>" + tr("Message") + ":</b><br>" + GUIUtil::HtmlEscape(value, true) + "<br>";
        } else if (key == "PaymentRequest") {
            QString merchant;
            if (paymentRequestMerchant(value, merchant)) {
                // Escaping comes after the name is inserted, so that it covers the name too.
                // Without a name the line is left out.
                html += Line(tr("Merchant"), GUIUtil::HtmlEscape(tr("%1 (Certificate was not verified)").arg(merchant)));
            }
        }
    }

    if (wtx.is_coinbase) {
        html += "<br>" +
                tr("Generated coins must mature %1 blocks before they can be spent. When you generated this block, it "
                   "was broadcast to the network to be added to the block chain. If it fails to get into the chain, "
                   "its state will change to \"not accepted\" and it won't be spendable. This may occasionally happen "
                   "if another node generates a block within a few seconds of yours.")
                    .arg(QString::number(101)) +
                "<br>";
    }

    if (node.getLogCategories() != 0) {
        html += "<hr><br>" + tr("Debug information") + "<br><br>";
        for (const CTxIn& in : tx.vin) {
            if (wallet.txinIsMine(in)) html += Line(tr("Debit"), Amount(unit, -wallet.getDebit(in)));
        }
        for (const CTxOut& out : tx.vout) {
            if (wallet.txoutIsMine(out)) html += Line(tr("Credit"), Amount(unit, wallet.getCredit(out)));
        }
        html += "<br><b>" + tr("Transaction") + ":</b><br>" + GUIUtil::HtmlEscape(tx.ToString(), true);
        html += "<br><b>" + tr("Inputs") + ":</b>" + "<ul>";
        for (const CTxIn& in : tx.vin) {
            // An output that the node doesn't report as unspent gets no item, so the list can be
            // shorter than tx.vin.
            const std::optional<Coin> coin{node.getUnspentOutput(in.prevout)};
            if (!coin) continue;
            const CTxOut& prev{coin->out};
            html += "<li>";
            CTxDestination dest;
            // A script without a destination still gets its amount and ownership, just no address.
            if (ExtractDestination(prev.scriptPubKey, dest)) {
                html += LabelPrefix(wallet, dest) + QString::fromStdString(EncodeDestination(dest));
            }
            html += " " + tr("Amount") + "=" + Amount(unit, prev.nValue);
            html += " IsMine=" + (wallet.txoutIsMine(prev) ? tr("true") : tr("false")) + "</li>";
        }
        html += "</ul>";
    }

    html += "</font></html>";
    return html;
}
