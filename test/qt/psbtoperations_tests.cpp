// The PSBT operations dialog over a real regtest node and real wallets: the
// status of PSBTs made by the wallets, a PSBT passed from a watch-only wallet
// through the clipboard to the signing wallet, signed, saved and broadcast,
// partial and locked signing, output values that would overflow the total,
// and the wallet unloaded while the dialog is open. Screenshots of an
// unsigned, a partly signed and a complete PSBT.
#include "forwardingwallet.h"
#include "pagerig.h"

#include <consensus/amount.h>
#include <key.h>
#include <key_io.h>
#include <lib/tempdir.h>
#include <psbt.h>
#include <qt/guiutil.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <script/script.h>
#include <streams.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::Args;
using Level = PSBTOperationsDialog::PSBTStatusLevel;

// Indexed by the integer value of the status level, so the order here has to follow that of the
// enum. The broadcast check compares with entry 0 directly.
const char* const kStyles[]{"QLabel { background-color : lightgreen }", "QLabel { background-color : orange }",
                            "QLabel { background-color : red }"};

// A failed decode is recorded but doesn't stop the test: the caller still gets whatever was
// parsed. Callers go on to dereference tx, so pass only text that is expected to be valid.
PartiallySignedTransaction Decode(const std::string& base64)
{
    PartiallySignedTransaction psbt;
    std::string error;
    EXPECT_TRUE(DecodeBase64PSBT(psbt, base64, error)) << error;
    return psbt;
}

// The size is passed explicitly because the serialization is binary and can hold zero bytes, at
// which a plain C string would end. The saved file is compared with this form, the clipboard with
// its base64.
std::string Bytes(const PartiallySignedTransaction& psbt)
{
    DataStream ss;
    ss << psbt;
    return {reinterpret_cast<const char*>(ss.data()), ss.size()};
}

std::string Base64(const PartiallySignedTransaction& psbt) { return EncodeBase64(Bytes(psbt)); }

// The helpers find child widgets by object name and dereference the result at once. findChild
// returns null for a name that isn't in the form, so renaming a widget there crashes the tests
// instead of failing a check.
QString Status(const PSBTOperationsDialog& d) { return d.findChild<QLabel*>("statusBar")->text(); }
QString StatusStyle(const PSBTOperationsDialog& d) { return d.findChild<QLabel*>("statusBar")->styleSheet(); }
QString Description(const PSBTOperationsDialog& d)
{
    return d.findChild<QTextEdit*>("transactionDescription")->toPlainText();
}
QPushButton& Button(const PSBTOperationsDialog& d, const char* name) { return *d.findChild<QPushButton*>(name); }
bool CanSign(const PSBTOperationsDialog& d) { return Button(d, "signTransactionButton").isEnabled(); }
bool CanBroadcast(const PSBTOperationsDialog& d) { return Button(d, "broadcastTransactionButton").isEnabled(); }

// Visibility is tested relative to the dialog, since many of these dialogs are never shown and
// isVisible() would be false for all their children. The label only names the table row in a
// failure message.
void ExpectStatus(const PSBTOperationsDialog& d, const std::string& text, Level level, const std::string& label = "")
{
    EXPECT_EQ(Status(d).toStdString(), text) << label;
    EXPECT_EQ(StatusStyle(d).toStdString(), kStyles[int(level)]) << label;
    EXPECT_TRUE(d.findChild<QLabel*>("statusBar")->isVisibleTo(&d)) << label;
}

UniValue Object(std::initializer_list<std::pair<std::string, UniValue>> items)
{
    UniValue o{UniValue::VType::Object};
    for (const auto& [k, v] : items) o.push_kv(k, v);
    return o;
}

// A node with a funded signing wallet, a watch-only copy of it, a wallet of
// its own keys and a client model for the dialogs.
struct PsbtRig : guitest::PageRig {
    // The references are initialized in declaration order, before the constructor body runs, so
    // the wallets exist by the time it mines and imports. The models themselves are owned by the
    // rig's models list: once an entry is erased there, the reference to it dangles.
    WalletModel& signer{Wallet("signer")};
    WalletModel& watch{Wallet("watch", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK |
                                           wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    WalletModel& stranger{Wallet("stranger")};
    // Private keys enabled, but none yet.
    WalletModel& blank{Wallet("blank", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK)};

    PsbtRig()
    {
        // Coinbase outputs need 100 further blocks before they can be spent, so of these 110 about
        // the first ten are usable. Mining comes before the import below, whose rescan then finds
        // the coins for the watch-only wallet too.
        Mine("signer", 110);
        // Called without the argument that asks for private keys, so the descriptors are public
        // ones and a wallet without private keys can take them.
        const UniValue descriptors{Rpc("signer", "listdescriptors")["descriptors"]};
        UniValue requests{UniValue::VType::Array};
        for (size_t i = 0; i < descriptors.size(); ++i) {
            const UniValue& d{descriptors[i]};
            // Timestamp 0 makes the import rescan the chain from its start. With "now" the
            // watch-only wallet would know the addresses but not the coins already mined to them,
            // and couldn't fund a PSBT.
            UniValue req{Object({{"desc", d["desc"]}, {"timestamp", 0}, {"active", d["active"]}})};
            // Both fields are absent for some descriptors. They are copied only when present, so
            // that no null value ends up in the request.
            if (!d.find_value("internal").is_null()) req.push_kv("internal", d["internal"]);
            if (!d.find_value("range").is_null()) req.push_kv("range", d["range"]);
            requests.push_back(req);
        }
        const UniValue imported{Rpc("watch", "importdescriptors", Args({requests}))};
        // The import reports success for each descriptor separately, so a call that returns
        // normally can still have refused one of them.
        for (size_t i = 0; i < imported.size(); ++i) EXPECT_TRUE(imported[i]["success"].get_bool());
    }

    // A PSBT of wallet paying amount to address, with the wallet's data.
    std::string Funded(const std::string& wallet, const std::string& address, const std::string& amount)
    {
        // The empty input list leaves the choice of coins to the wallet. Locking the chosen ones
        // keeps a second PSBT from the same wallet from picking them again, as nothing is
        // broadcast in between. The locks belong to that wallet alone: the signer can still spend
        // coins that the watch-only wallet has locked.
        return Rpc(wallet, "walletcreatefundedpsbt",
                   Args({UniValue{UniValue::VType::Array}, Args({Object({{address, amount}})}), 0,
                         Object({{"lockUnspents", true}})}))["psbt"]
            .get_str();
    }
    std::string Signed(const std::string& wallet, const std::string& psbt)
    {
        return Rpc(wallet, "walletprocesspsbt", Args({psbt}))["psbt"].get_str();
    }

    // A null model stands for "no wallet loaded". The dialog has no parent, so the returned
    // pointer is its sole owner. It works on the rig's client and wallet models, which is why each
    // test declares the rig before its dialogs: they are then destroyed first.
    std::unique_ptr<PSBTOperationsDialog> Open(WalletModel* model, const std::string& base64)
    {
        auto d{std::make_unique<PSBTOperationsDialog>(nullptr, model, client.get())};
        d->openWithPSBT(Decode(base64));
        return d;
    }
};

TEST(PsbtOperationsTests, StatusOfWalletPsbts)
{
    PsbtRig rig;
    // The payee is a third wallet, so the signer sees a foreign address here, while the same PSBT
    // opened with the stranger's model shows it as its own.
    const std::string to{rig.NewAddress("stranger")};
    const std::string funded{rig.Funded("signer", to, "1.5")};
    const std::string complete{rig.Signed("signer", funded)};
    // An input nobody knows.
    const std::string unknown{rig.Rpc("", "createpsbt",
                                      Args({Args({Object({{"txid", std::string(64, 'a')}, {"vout", 1}})}),
                                            Args({Object({{to, "1"}})})}))
                                  .get_str()};
    // A spend of an OP_RETURN output is invalid, whoever looks at it.
    PartiallySignedTransaction burn{Decode(funded)};
    // The forged output has to be the only description of the spent coin. With the full previous
    // transaction left in, the PSBT would also carry the real, spendable script.
    burn.inputs[0].witness_utxo.scriptPubKey = CScript{} << OP_RETURN;
    burn.inputs[0].non_witness_utxo.reset();

    // The form before anything is loaded.
    {
        PSBTOperationsDialog fresh{nullptr, &rig.signer, rig.client.get()};
        EXPECT_EQ(fresh.windowTitle(), "PSBT Operations");
        EXPECT_EQ(fresh.size(), QSize(585, 327));
        EXPECT_FALSE(fresh.windowFlags() & Qt::WindowContextHelpButtonHint);
        EXPECT_TRUE(fresh.findChild<QLabel*>("statusBar")->text().isEmpty());
        EXPECT_TRUE(fresh.findChild<QLabel*>("statusBar")->styleSheet().isEmpty());
        EXPECT_TRUE(fresh.findChild<QLabel*>("statusBar")->font().bold());
        EXPECT_TRUE(fresh.findChild<QTextEdit*>("transactionDescription")->isReadOnly());
        // The text of the save button ends in the single character U+2026, so three separate dots
        // would not match.
        const std::pair<const char*, QString> buttons[]{{"signTransactionButton", "Sign Tx"},
                                                         {"broadcastTransactionButton", "Broadcast Tx"},
                                                         {"copyToClipboardButton", "Copy to Clipboard"},
                                                         {"saveButton", QString{"Save"} + QChar{0x2026}},
                                                         {"closeButton", "Close"}};
        for (const auto& [name, text] : buttons) EXPECT_EQ(Button(fresh, name).text(), text) << name;
        EXPECT_FALSE(CanSign(fresh));
        EXPECT_FALSE(CanBroadcast(fresh));
        EXPECT_FALSE(Button(fresh, "signTransactionButton").isDefault());
        EXPECT_TRUE(Button(fresh, "signTransactionButton").autoDefault());
    }

    const std::string needs{"Transaction still needs signature(s)."};
    // The same funded PSBT is opened with no wallet and with different ones, so a difference
    // between those rows comes from the wallet alone. No row expects both buttons enabled: signing
    // is offered only while this wallet can add something, broadcasting only once the PSBT is
    // complete.
    const struct Row {
        const char* label;
        WalletModel* model;
        std::string psbt;
        std::string status;
        Level level;
        bool sign, broadcast;
    } rows[]{
        {"unknown input", &rig.signer, unknown, "Transaction is missing some information about inputs.",
         Level::Warning, false, false},
        {"no wallet", nullptr, funded, needs + " (But no wallet is loaded.)", Level::Warning, false, false},
        {"watch-only", &rig.watch, funded, needs + " (But this wallet cannot sign transactions.)", Level::Warning,
         false, false},
        {"no keys", &rig.blank, funded, needs + " (But this wallet does not have the right keys.)",
         Level::Warning, false, false},
        {"signer", &rig.signer, funded, needs, Level::Info, true, false},
        {"complete", &rig.signer, complete, "Transaction is fully signed and ready for broadcast.", Level::Info,
         false, true},
        {"complete, no wallet", nullptr, complete, "Transaction is fully signed and ready for broadcast.",
         Level::Info, false, true},
        {"op_return", nullptr, Base64(burn), "Transaction status is unknown.", Level::Error, false, false},
    };
    for (const Row& row : rows) {
        // Each row gets a new dialog, so a status or button state can't carry over from the row
        // before.
        auto d{rig.Open(row.model, row.psbt)};
        ExpectStatus(*d, row.status, row.level, row.label);
        EXPECT_EQ(CanSign(*d), row.sign) << row.label;
        EXPECT_EQ(CanBroadcast(*d), row.broadcast) << row.label;
        EXPECT_TRUE(Button(*d, "copyToClipboardButton").isEnabled());
        EXPECT_TRUE(Button(*d, "saveButton").isEnabled());
        // The Warning and Error levels on screen; the others below.
        if (row.label == std::string{"watch-only"} || row.label == std::string{"op_return"}) {
            d->show();
            guitest::SaveScreenshot(*d, QString{"psbt/"} + (row.level == Level::Error ? "error" : "warning"));
        }
    }

    // A fill error on loading: the wallet cannot find the spent output in
    // the previous transaction the PSBT carries.
    {
        PartiallySignedTransaction bad{Decode(funded)};
        // The case needs the previous transaction in the PSBT. With the witness output cleared, it
        // is the only place left to look up the spent coin.
        ASSERT_TRUE(bad.inputs[0].non_witness_utxo);
        bad.inputs[0].witness_utxo.SetNull();
        // Only the index changes. The txid still matches the carried transaction, so the lookup
        // gets as far as its outputs and fails there because it has no output 99.
        bad.tx->vin[0].prevout.n = 99;
        PSBTOperationsDialog d{nullptr, &rig.signer, rig.client.get()};
        // The PSBT is handed over as an object, without the trip through base64 and the decoder
        // that Open makes.
        d.openWithPSBT(bad);
        ExpectStatus(d, "Failed to load transaction: Inputs missing or spent", Level::Error);
        EXPECT_FALSE(CanSign(d));
        EXPECT_FALSE(CanBroadcast(d));
        EXPECT_TRUE(Description(d).isEmpty());
    }

    // The description: each output with its address, the own-address mark
    // for the wallet's outputs only, the fee and the total in every unit.
    const UniValue decoded{rig.Rpc("", "decodepsbt", Args({funded}))};
    // The fee depends on the wallet's coin selection, so the expected text comes from the node.
    // The number is taken as written, with no conversion that could round it.
    const std::string fee{decoded["fee"].get_val_str()};
    auto d{rig.Open(&rig.signer, funded)};
    const std::string text{Description(*d).toStdString()};
    EXPECT_NE(text.find("* Sends 1.50000000 VTR to " + to + "\n"), std::string::npos) << text;
    // These two checks work as a pair: the payee must not be marked, so the mark found next has to
    // belong to the other output, the signer's change.
    EXPECT_EQ(text.find(to + " (own address)"), std::string::npos) << text;
    EXPECT_NE(text.find(" (own address)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n* Pays transaction fee: " + fee + " VTR\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Total Amount: "), std::string::npos) << text;
    EXPECT_NE(text.find(" or "), std::string::npos) << text;
    EXPECT_NE(text.find("Transaction has 1 unsigned input(s)."), std::string::npos) << text;
    EXPECT_EQ(d->windowTitle(), "PSBT Operations");
    d->show();
    guitest::SaveScreenshot(*d, "psbt/unsigned");
    d.reset();

    auto stranger_view{rig.Open(&rig.stranger, funded)};
    EXPECT_NE(Description(*stranger_view).toStdString().find(to + " (own address)"), std::string::npos);
    // Unknown input: no fee, no total.
    auto unknown_view{rig.Open(nullptr, unknown)};
    // The whole text can be compared here because this PSBT has a single output and no fee, so
    // nothing in it depends on coin selection.
    EXPECT_EQ(Description(*unknown_view).toStdString(), "* Sends 1.00000000 VTR to " + to +
                                                            "\n* Unable to calculate transaction fee or total "
                                                            "transaction amount.\n\nTransaction has 1 unsigned "
                                                            "input(s).");
    // Finalized inputs count as signed.
    auto complete_view{rig.Open(nullptr, complete)};
    EXPECT_EQ(Description(*complete_view).toStdString().find("unsigned input"), std::string::npos);

    // Output values near 2^63, with a known input: described without a total.
    PartiallySignedTransaction psbt{Decode(rig.Funded("signer", rig.NewAddress("stranger"), "1"))};
    // Two such values already exceed a signed 64-bit integer when added. The input comes from a
    // funded PSBT and is known, so the missing total can only be due to the outputs.
    for (CTxOut& out : psbt.tx->vout) out.nValue = std::numeric_limits<CAmount>::max() - 1;
    for (auto* model : {static_cast<WalletModel*>(nullptr), &rig.signer}) {
        auto d{rig.Open(model, Base64(psbt))};
        const std::string text{Description(*d).toStdString()};
        EXPECT_NE(text.find("Unable to calculate transaction fee or total transaction amount."), std::string::npos)
            << text;
        EXPECT_EQ(text.find("Total Amount"), std::string::npos) << text;
        // The value is 9223372036854775806 base units, or 92233720368.54775806 coins. The search
        // starts at the last three whole digits, so it doesn't depend on how the digits before
        // them are grouped.
        EXPECT_NE(text.find("368.54775806 VTR to "), std::string::npos) << text;
    }
}

// Output values come from outside: the total is summed only while every
// value and the running sum stay within the money range (the dialog's own
// case is in the status test).
TEST(PsbtOperationsTests, SumOfOutputValues)
{
    constexpr CAmount kMax{std::numeric_limits<CAmount>::max()};
    // No outputs give 0, not an empty result, and a sum of exactly MAX_MONEY is still accepted.
    // The other rows catch checks made only on the final sum: {-1, 2} adds up to a harmless 1, and
    // {min, -1} would wrap round to the largest positive value. In {kMax - 1, 2, kMax} the first
    // two would wrap to the minimum, and the third would bring the sum to -1.
    const struct Row {
        std::vector<CAmount> values;
        std::optional<CAmount> total;
    } rows[]{
        {{}, 0},
        {{MAX_MONEY / 2, MAX_MONEY - MAX_MONEY / 2}, MAX_MONEY},
        {{MAX_MONEY, 1}, std::nullopt},
        {{MAX_MONEY + 1}, std::nullopt},
        {{-1, 2}, std::nullopt},
        {{kMax, kMax}, std::nullopt},
        {{kMax - 1, 2, kMax}, std::nullopt},
        {{std::numeric_limits<CAmount>::min(), -1}, std::nullopt},
    };
    for (const Row& row : rows) {
        PartiallySignedTransaction psbt;
        // A new PSBT has no transaction, so one has to be created before outputs can be added. The
        // sum is a static function and needs no dialog, node or wallet.
        psbt.tx.emplace();
        for (CAmount v : row.values) psbt.tx->vout.emplace_back(v, CScript{} << OP_1);
        EXPECT_EQ(PSBTOperationsDialog::SumOutputValues(psbt), row.total) << row.values.size();
    }
}

TEST(PsbtOperationsTests, PassSignSaveAndBroadcast)
{
    PsbtRig rig;
    const std::string to{rig.NewAddress("stranger")};
    const std::string watch_psbt{rig.Funded("watch", to, "2")};
    // A spend of the same inputs, made while they were unspent.
    UniValue inputs{UniValue::VType::Array};
    // All inputs of the first PSBT are taken over, and add_inputs false below keeps the wallet
    // from choosing others. The second transaction therefore spends exactly the same coins and
    // can't be valid next to the first.
    const PartiallySignedTransaction first{Decode(watch_psbt)};
    for (const CTxIn& in : first.tx->vin) {
        inputs.push_back(Object({{"txid", in.prevout.hash.GetHex()}, {"vout", int(in.prevout.n)}}));
    }
    const std::string conflict{rig.Signed(
        "signer", rig.Rpc("signer", "walletcreatefundedpsbt",
                          Args({inputs, Args({Object({{rig.NewAddress("signer"), "1"}})}), 0,
                                Object({{"add_inputs", false}})}))["psbt"]
                      .get_str())};

    // The watch-only wallet cannot sign; its PSBT goes to the clipboard.
    auto watch_dialog{rig.Open(&rig.watch, watch_psbt)};
    EXPECT_FALSE(CanSign(*watch_dialog));
    Button(*watch_dialog, "copyToClipboardButton").click();
    ExpectStatus(*watch_dialog, "PSBT copied to clipboard.", Level::Info);
    const std::string copied{QApplication::clipboard()->text().toStdString()};
    // The transaction ids show that the payment itself is unchanged. The full text is compared
    // with the dialog's working PSBT instead of the original, since loading can add wallet data to
    // it.
    EXPECT_EQ(CTransaction{*Decode(copied).tx}.GetHash(), CTransaction{*Decode(watch_psbt).tx}.GetHash());
    EXPECT_EQ(copied, Base64(watch_dialog->workingPsbt()));
    watch_dialog.reset();

    // The frame's clipboard loader opens it for the signing wallet.
    WalletFrame frame{rig.app->getPlatformStyle(), nullptr};
    frame.setClientModel(rig.client.get());
    ASSERT_TRUE(frame.addView(new WalletView(&rig.signer, rig.app->getPlatformStyle(), &frame)));
    frame.setCurrentWallet(&rig.signer);
    frame.gotoLoadPSBT(true);
    // The dialog belongs to the frame here, not to the test. QPointer becomes null when it is
    // destroyed, which the wait after close() further down relies on.
    QPointer<PSBTOperationsDialog> d{frame.findChild<PSBTOperationsDialog*>()};
    ASSERT_TRUE(d);
    EXPECT_EQ(d->walletModel(), &rig.signer);
    EXPECT_TRUE(CanSign(*d));
    EXPECT_FALSE(CanBroadcast(*d));
    Button(*d, "signTransactionButton").click();
    ExpectStatus(*d, "Signed transaction successfully. Transaction is ready to broadcast.", Level::Info);
    EXPECT_TRUE(CanBroadcast(*d));
    // The sign button stays enabled after a press that completed the PSBT, whereas opening a PSBT
    // that is already complete disables it. A press shows its own result and doesn't work out
    // again what the wallet could still sign.
    EXPECT_TRUE(CanSign(*d));
    guitest::SaveScreenshot(*d, "psbt/complete");

    // Saving: the suggested name, the binary file, a cancel, a failed write.
    const UniValue decoded{rig.Rpc("", "decodepsbt", Args({Base64(d->workingPsbt())}))["tx"]["vout"]};
    // The expected name joins address and value of the outputs in transaction order. Outputs A
    // with 2.00000000 and B with 47.99000000 give "A-2.00000000-B-47.99000000.psbt": the first
    // round adds no leading dash, the second puts one between the pairs.
    std::string suggested;
    for (size_t i = 0; i < decoded.size(); ++i) {
        if (i) suggested += "-";
        suggested += decoded[i]["scriptPubKey"]["address"].get_str() + "-" + decoded[i]["value"].get_val_str();
    }
    suggested += ".psbt";
    testlib::TempDir dir;
    QString answer;
    int asked{0};
    const GUIUtil::FileDialogFn saved{GUIUtil::g_get_save_file_name};
    // The hook is a global and captures locals of this test by reference, so the saved function
    // has to be put back before the test ends. Up to that point use only EXPECT checks: a failing
    // ASSERT would return early and leave the hook pointing at dead variables.
    GUIUtil::g_get_save_file_name = [&](QWidget* parent, const QString& caption, const QString& name,
                                        const QString& filter, QString* selected) {
        ++asked;
        if (selected) *selected = filter;
        EXPECT_EQ(parent, d.data());
        EXPECT_EQ(caption.toStdString(), "Save Transaction Data");
        EXPECT_EQ(name.toStdString(), suggested);
        EXPECT_EQ(filter.toStdString(), "Partially Signed Transaction (Binary) (*.psbt)");
        return answer;
    };
    // The name reaches the file system as UTF-8; the suffix is appended.
    answer = GUIUtil::PathToQString(dir.path()) + "/ünï €";
    Button(*d, "saveButton").click();
    ExpectStatus(*d, "PSBT saved to disk.", Level::Info);
    {
        // The answer had no suffix, so the file opens only if the dialog added ".psbt". Binary
        // mode keeps the bytes as they are on platforms that translate line ends.
        std::ifstream in{dir.path() / fs::PathFromUtf8("ünï €.psbt"), std::ios::binary};
        const std::string bytes{std::istreambuf_iterator<char>{in}, {}};
        EXPECT_EQ(bytes, Bytes(d->workingPsbt()));
        PartiallySignedTransaction back;
        std::string error;
        EXPECT_TRUE(DecodeRawPSBT(back, MakeUCharSpan(bytes), error)) << error;
    }
    // An empty name stands for a cancelled file dialog. Copying first sets a known status, so
    // finding it unchanged after the save press shows that a cancel reports nothing.
    answer.clear();
    Button(*d, "copyToClipboardButton").click();
    Button(*d, "saveButton").click();
    ExpectStatus(*d, "PSBT copied to clipboard.", Level::Info);
    // The directory doesn't exist, so the write must fail. This name already ends in ".psbt", and
    // the message has to show it without a second suffix.
    answer = GUIUtil::PathToQString(dir.path()) + "/missing/x.psbt";
    Button(*d, "saveButton").click();
    ExpectStatus(*d, "Failed to save PSBT to " + answer.toStdString() + ".", Level::Error);
    EXPECT_EQ(asked, 3);
    GUIUtil::g_get_save_file_name = saved;

    // Broadcast: the transaction reaches the memory pool.
    Button(*d, "broadcastTransactionButton").click();
    const QString prefix{"Transaction broadcast successfully! Transaction ID: "};
    // The check has to stop the test, because the transaction id is cut out of the status by the
    // length of this prefix.
    ASSERT_TRUE(Status(*d).startsWith(prefix)) << Status(*d).toStdString();
    EXPECT_EQ(StatusStyle(*d).toStdString(), kStyles[0]);
    const std::string txid{Status(*d).mid(prefix.size()).toStdString()};
    EXPECT_EQ(txid.size(), 64U);
    EXPECT_TRUE(rig.Rpc("", "getmempoolentry", Args({txid})).is_object());
    d->close();
    EXPECT_TRUE(guitest::WaitUntil([&] { return d.isNull(); }));

    // The conflicting spend is refused once the first is mined.
    rig.Mine("signer", 1);
    auto late{rig.Open(nullptr, conflict)};
    // The button is enabled although the coins are spent: the PSBT is judged by its signatures and
    // the input data it carries, and the node finds the double spend only on broadcast.
    ASSERT_TRUE(CanBroadcast(*late));
    Button(*late, "broadcastTransactionButton").click();
    ExpectStatus(*late, "Transaction broadcast failed: Inputs missing or spent", Level::Error);
    late.reset();

    // One of two inputs: the signer completes its own, the stranger's stays.
    rig.Rpc("signer", "sendtoaddress", Args({rig.NewAddress("stranger"), "5"}));
    rig.Mine("signer", 1);
    const std::string joined{rig.Rpc("", "joinpsbts",
                                     Args({Args({rig.Funded("signer", to, "1"),
                                                 rig.Funded("stranger", rig.NewAddress("signer"), "1")})}))
                                 .get_str()};
    auto partly{rig.Open(&rig.signer, joined)};
    ASSERT_TRUE(CanSign(*partly));
    Button(*partly, "signTransactionButton").click();
    ExpectStatus(*partly, "Signed 1 input(s), but more signatures are still required.", Level::Info);
    EXPECT_FALSE(CanBroadcast(*partly));
    EXPECT_NE(Description(*partly).toStdString().find("Transaction has 1 unsigned input(s)."), std::string::npos);
    partly->show();
    guitest::SaveScreenshot(*partly, "psbt/partly-signed");
    // Nothing more for the signer to sign.
    Button(*partly, "signTransactionButton").click();
    ExpectStatus(*partly, "Could not sign any more inputs.", Level::Warning);
}

// Signing that completes no input: a locked wallet whose unlock nobody
// answers fills what it can without its keys, and a 2-of-2 input gains one
// partial signature but stays unfinished.
TEST(PsbtOperationsTests, SigningThatCompletesNoInput)
{
    PsbtRig rig;
    CKey key;
    // The key has to be compressed, as witness scripts such as the wsh() below accept no other
    // kind.
    key.MakeNewKey(true);
    const std::string other_key{
        rig.Rpc("stranger", "getaddressinfo", Args({rig.NewAddress("stranger")}))["pubkey"].get_str()};
    // The descriptor holds one private key and only the public half of the other, so the wallet
    // importing it can give one of the two required signatures and never both.
    const std::string desc{"wsh(multi(2," + EncodeSecret(key) + "," + other_key + "))"};
    // The checksum is taken for the descriptor exactly as given, private key included. One
    // computed for its public form wouldn't match at the import.
    const std::string checksum{rig.Rpc("", "getdescriptorinfo", Args({desc}))["checksum"].get_str()};
    WalletModel& multi{rig.Wallet("multi", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK)};
    // Timestamp "now" skips a rescan, which is enough because the address is funded only after the
    // import.
    const UniValue imported{rig.Rpc(
        "multi", "importdescriptors", Args({Args({Object({{"desc", desc + "#" + checksum}, {"timestamp", "now"}})})}))};
    ASSERT_TRUE(imported[0]["success"].get_bool()) << imported.write();
    const std::string multi_address{
        rig.Rpc("", "deriveaddresses", Args({desc + "#" + checksum}))[0].get_str()};
    const std::string funding{rig.Rpc("signer", "sendtoaddress", Args({multi_address, "2"})).get_str()};
    rig.Mine("signer", 1);
    const UniValue coins{rig.Rpc("multi", "listunspent")};
    ASSERT_EQ(coins.size(), 1U);
    // This PSBT names the coin but carries no data about it, so the wallet has to supply that on
    // opening. Spending 1.999 of the 2 coins leaves 0.001 as the fee.
    const std::string spend{rig.Rpc("", "createpsbt",
                                    Args({Args({Object({{"txid", coins[0]["txid"]}, {"vout", coins[0]["vout"]}})}),
                                          Args({Object({{rig.NewAddress("stranger"), "1.999"}})})}))
                                .get_str()};
    auto two{rig.Open(&multi, spend)};
    ASSERT_TRUE(CanSign(*two));
    Button(*two, "signTransactionButton").click();
    // The status counts completed inputs, so it reads the same as when nothing was signed. The
    // next check shows that the new signature is kept in the working PSBT all the same.
    ExpectStatus(*two, "Could not sign any more inputs.", Level::Warning);
    EXPECT_EQ(two->workingPsbt().inputs.at(0).partial_signatures.size(), 1U);
    EXPECT_FALSE(CanBroadcast(*two));
    two.reset();

    WalletModel& vault{rig.Wallet("vault")};
    rig.Rpc("signer", "sendtoaddress", Args({rig.NewAddress("vault"), "3"}));
    rig.Mine("signer", 1);
    // Encrypting leaves the wallet locked. It can still fund a PSBT afterwards, because choosing
    // coins and adding change needs no private key.
    rig.Rpc("vault", "encryptwallet", Args({"secret"}));
    const std::string psbt{rig.Funded("vault", rig.NewAddress("signer"), "1")};
    auto d{rig.Open(&vault, psbt)};
    ASSERT_TRUE(CanSign(*d));
    // The spy has to exist before the press to catch the request. Nothing else in the test answers
    // it, so the wallet is still locked when the press goes on.
    QSignalSpy asked{&vault, &WalletModel::requireUnlock};
    Button(*d, "signTransactionButton").click();
    EXPECT_EQ(asked.count(), 1);
    ExpectStatus(*d, "Cannot sign inputs while wallet is locked.", Level::Warning);
    EXPECT_FALSE(CanBroadcast(*d));
    EXPECT_EQ(vault.getEncryptionStatus(), WalletModel::Locked);
}

// A press signs with one fill of the whole PSBT, whatever it leaves to do:
// the status the press shows is its own, never the analysis' (whose count
// of signable inputs costs another fill).
TEST(PsbtOperationsTests, SignPressFillsOnce)
{
    PsbtRig rig;
    rig.Rpc("signer", "sendtoaddress", Args({rig.NewAddress("stranger"), "5"}));
    rig.Mine("signer", 1);
    const std::string to{rig.NewAddress("stranger")};
    // This PSBT is also one half of the joined one below. Both rows can spend the same coin
    // because neither is broadcast.
    const std::string own{rig.Funded("signer", to, "1")};
    const std::string joined{
        rig.Rpc("", "joinpsbts", Args({Args({own, rig.Funded("stranger", rig.NewAddress("signer"), "1")})})).get_str()};
    std::unique_ptr<interfaces::Wallet> real;
    for (auto& w : rig.node().walletLoader().getWallets()) {
        if (w->getWalletName() == "signer") real = std::move(w);
    }
    ASSERT_TRUE(real);
    auto counting{std::make_unique<guitest::FillCountingWallet>(std::move(real))};
    // The reference is taken before the pointer moves into the model. The wallet object itself
    // stays where it is, so its counter remains readable for as long as the rig keeps the model.
    guitest::FillCountingWallet& wallet{*counting};
    rig.models.push_back(std::make_unique<WalletModel>(std::move(counting), *rig.client, rig.app->getPlatformStyle()));

    const struct Row {
        std::string psbt, status, unsigned_text;
    } rows[]{
        {own, "Signed transaction successfully. Transaction is ready to broadcast.", ""},
        {joined, "Signed 1 input(s), but more signatures are still required.", "Transaction has 1 unsigned input(s)."},
    };
    for (const Row& row : rows) {
        auto d{rig.Open(rig.models.back().get(), row.psbt)};
        ASSERT_TRUE(CanSign(*d));
        // Read only after opening, since loading fills the PSBT too. The difference then counts
        // the press alone.
        const int before{wallet.fills};
        Button(*d, "signTransactionButton").click();
        EXPECT_EQ(wallet.fills - before, 1) << row.status;
        ExpectStatus(*d, row.status, Level::Info);
        // The description still shows the signed PSBT.
        const std::string text{Description(*d).toStdString()};
        if (row.unsigned_text.empty()) {
            EXPECT_EQ(text.find("unsigned input"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find(row.unsigned_text), std::string::npos) << text;
        }
    }
}

// The wallet unloaded over RPC while the dialog is open, its model deleted
// as the wallet controller does: signing is disabled and nothing reaches the
// freed model (AddressSanitizer).
TEST(PsbtOperationsTests, WalletUnloadedWhileOpen)
{
    PsbtRig rig;
    const std::string psbt{rig.Funded("signer", rig.NewAddress("stranger"), "1")};
    auto d{rig.Open(&rig.signer, psbt)};
    ASSERT_TRUE(CanSign(*d));
    QPointer<WalletModel> alive{&rig.signer};
    // The model is also the context object, so the handler runs in the model's thread even if the
    // signal comes from the thread making the RPC call.
    QObject::connect(&rig.signer, &WalletModel::unload, &rig.signer, [&] {
        auto it{std::find_if(rig.models.begin(), rig.models.end(),
                             [&](const auto& m) { return m.get() == &rig.signer; })};
        ASSERT_NE(it, rig.models.end());
        // The model is in the middle of emitting its own signal, so it must not be deleted here.
        // Releasing it first keeps the erase from destroying it, and deleteLater leaves that to
        // the event loop. From then on rig.signer must not be used.
        it->release()->deleteLater();
        rig.models.erase(it);
    });
    std::atomic<bool> done{false};
    // The call needs a thread of its own: it waits until the wallet is no longer held, and the
    // model holding it is deleted by this thread's event loop. Made from here, it would block that
    // loop and never return.
    std::thread unload{[&] {
        rig.node().executeRpc("unloadwallet", Args({"signer"}), "");
        done = true;
    }};
    // The unload returns once the wallet's files are flushed and closed,
    // which a stalling disk can make slow.
    EXPECT_TRUE(guitest::WaitUntil([&] { return done.load() && !alive; }, 60000));
    // Joined before the ASSERT, because returning from the test with a joinable thread would
    // terminate the whole program.
    unload.join();
    ASSERT_FALSE(alive);

    EXPECT_FALSE(CanSign(*d));
    EXPECT_EQ(d->walletModel(), nullptr);
    const QString before{Status(*d)};
    // The slot is invoked by name because a click on a disabled button does nothing. This way the
    // code behind the button also has to cope with the missing model.
    EXPECT_TRUE(QMetaObject::invokeMethod(d.get(), "signTransaction"));
    EXPECT_EQ(Status(*d), before);
    // Loading again reads no wallet.
    d->openWithPSBT(Decode(psbt));
    ExpectStatus(*d, "Transaction still needs signature(s). (But no wallet is loaded.)", Level::Warning);
    EXPECT_FALSE(CanSign(*d));
    // Copying needs no wallet, so it has to keep working after the unload.
    Button(*d, "copyToClipboardButton").click();
    ExpectStatus(*d, "PSBT copied to clipboard.", Level::Info);
}

} // namespace
