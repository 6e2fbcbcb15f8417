// The wallet model's sending and fee bumping over real wallets of a regtest
// node started in this process, paying between wallets of that node. A
// forwarding wallet stands in only where a real wallet cannot produce the
// case (a throwing creation, a maximum fee below what the wallet itself
// allows, a forced change position, a PSBT reported complete); those cases
// say so.
#include "apprig.h"
#include "forwardingwallet.h"

#include <common/args.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <psbt.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/veltrixunits.h>
#include <qt/walletmodel.h>
#include <qt/walletmodeltransaction.h>
#include <json/univalue.h>
#include <streams.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>
#include <lib/tempdir.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using guitest::AppRig;
using wallet::AddressPurpose;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The vector is taken by value so that its elements can be moved into the JSON array, which
// executeRpc expects as the positional parameters. Order in the vector is therefore the order of
// the RPC's arguments.
UniValue Params(std::vector<UniValue> values)
{
    UniValue params{UniValue::VType::Array};
    for (UniValue& v : values) params.push_back(std::move(v));
    return params;
}

// With subtract set, the fee comes out of this recipient's output, so the amount the model reports
// after preparing is lower than the one given here. Tests that leave it false expect the amount
// back unchanged.
SendCoinsRecipient Recipient(const QString& address, CAmount amount, bool subtract = false,
                             const QString& label = "", const QString& message = "")
{
    SendCoinsRecipient r;
    r.address = address;
    r.amount = amount;
    r.subtractFeeFromAmount = subtract;
    r.label = label;
    r.message = message;
    return r;
}

// A real wallet whose answers can be bent where a real one cannot produce
// the case, and whose address-book writes are recorded.
class SendWallet : public guitest::ForwardingWallet
{
public:
    using ForwardingWallet::ForwardingWallet;
    // Goes around the overrides below: a test uses it to learn what the wallet itself answers, or
    // to set up the address book without adding to book_writes or touching the recorded fees.
    interfaces::Wallet& real() { return *m_real; }

    bool throw_on_create{false};
    // Optional, because position 0 is a value worth forcing: a plain integer could not tell it
    // from "leave the model's choice alone". When set, it replaces whatever position the model
    // passed to createTransaction.
    std::optional<unsigned int> force_change_pos;
    util::Result<wallet::CreatedTransactionResult> createTransaction(
        const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl& coin_control, bool sign,
        std::optional<unsigned int> change_pos) override
    {
        if (throw_on_create) throw std::runtime_error{"wallet database gone"};
        return m_real->createTransaction(recipients, coin_control, sign, force_change_pos ? force_change_pos : change_pos);
    }

    // Changes just the maximum reported to the model. The real wallet still applies its own limit
    // inside createTransaction, so a low value here lets creation succeed and makes the model's
    // own comparison fail.
    std::optional<CAmount> max_fee;
    CAmount getDefaultMaxTxFee() override { return max_fee ? *max_fee : m_real->getDefaultMaxTxFee(); }

    // One entry per write that came through the model, in call order, as "address name purpose".
    // The purpose is its enum number, or "-" when the caller passed none, which tells a new entry
    // from a mere relabelling.
    std::vector<std::string> book_writes;
    bool setAddressBook(const CTxDestination& dest, const std::string& name,
                        const std::optional<AddressPurpose>& purpose) override
    {
        book_writes.push_back(EncodeDestination(dest) + " " + name + " " +
                              (purpose ? std::to_string(static_cast<int>(*purpose)) : "-"));
        return m_real->setAddressBook(dest, name, purpose);
    }

    // The fees of the latest createBumpTransaction call, copied whether or not it succeeded. Tests
    // build the expected question text from them, so they must be read before the next bump
    // overwrites them.
    CAmount old_fee{0};
    CAmount new_fee{0};
    bool createBumpTransaction(const Txid& txid, const wallet::CCoinControl& coin_control,
                               std::vector<bilingual_str>& errors, CAmount& old_fee_out, CAmount& new_fee_out,
                               CMutableTransaction& mtx) override
    {
        const bool ok{m_real->createBumpTransaction(txid, coin_control, errors, old_fee_out, new_fee_out, mtx)};
        old_fee = old_fee_out;
        new_fee = new_fee_out;
        return ok;
    }

    // Flips just the flag, after the real wallet has filled the PSBT. The PSBT's contents and the
    // returned error stay the wallet's own.
    bool report_complete{false};
    std::optional<common::PSBTError> fillPSBT(std::optional<int> sighash_type, bool sign, bool bip32derivs,
                                              int* n_signed, PartiallySignedTransaction& psbtx,
                                              bool& complete) override
    {
        auto err{m_real->fillPSBT(sighash_type, sign, bip32derivs, n_signed, psbtx, complete)};
        if (report_complete) complete = true;
        return err;
    }
};

// Answers every modal message box with answer (null: the escape button) and
// records what each showed.
class Boxes
{
public:
    // Holds copies, because the box is usually gone by the time the test looks: the call that
    // showed it returns after the box was answered.
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };
    // Grows over the whole life of the object, so a test indexes its boxes in order of appearance
    // across several calls, for example seen[2] for the third box of the test.
    std::vector<Seen> seen;
    // Runs inside the timer's callback while the box is still open, after its title and text were
    // recorded. It may inspect or change the box, such as counting it down, and returns the button
    // to press.
    std::function<QAbstractButton*(QMessageBox&)> answer;

    Boxes()
    {
        // A modal box blocks the code that opened it in a nested event loop. The timer keeps
        // firing in that loop, which is how the test can press a button before the call under test
        // has returned.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box{qobject_cast<QMessageBox*>(QApplication::activeModalWidget())};
            // Boxes on the stack reuse addresses: mark the box itself.
            if (!box || !box->isVisible() || box->property("answered").toBool()) return;
            // Marked before answer runs: if answer lets events through, or the box stays open
            // after the click, a later tick must not record and answer the same box again.
            box->setProperty("answered", true);
            seen.push_back({box->windowTitle(), box->text(), box->icon()});
            QAbstractButton* b{answer ? answer(*box) : nullptr};
            // Without a chosen button the escape button is pressed, and without that the first
            // one. value(0) yields null for a box with no buttons, so the click is skipped.
            if (!b) b = box->escapeButton() ? box->escapeButton() : box->buttons().value(0);
            // Qt ignores click() on a disabled button. An answer that returns a button still
            // counting down would leave the box open and, being marked, unanswered, so such
            // answers must call CountDown first.
            if (b) b->click();
        });
        m_timer.start(10);
    }

private:
    QTimer m_timer;
};

// Runs a regtest node in this process without a main window and owns the client model and wallet
// models on top of it. Wallet() wraps each new wallet in a SendWallet, so a test can drive the
// model from outside and, through Fwd(), bend or inspect what the wallet below it answers.
class SendRig : public AppRig
{
public:
    // The default fallback fee lets the wallets price transactions on a fresh chain that has no
    // fee estimates. Passing extra replaces that default, so a test with its own arguments has no
    // fallback fee unless it names one.
    explicit SendRig(std::vector<std::string> extra = {"-fallbackfee=0.0002"})
        : AppRig(std::move(extra), /*make_window=*/false)
    {
        QDir{VELTRIX_QT_SCREENSHOT_DIR}.mkpath("wallet-pages");
        EXPECT_TRUE(app->baseInitialize());
        // The node has to be up before the client model is built on it, and appInitMain fills tip
        // on the way.
        EXPECT_TRUE(node().appInitMain(&tip));
        client = std::make_unique<ClientModel>(node(), app->getOptionsModel());
    }

    ~SendRig()
    {
        // Teardown runs from the top down. The wallet models were built on *client and go first;
        // the client model is stopped and destroyed next, while the node still exists; appShutdown
        // comes last.
        models.clear();
        node().startShutdown();
        client->stop();
        client.reset();
        node().appShutdown();
    }

    // Descriptors are added to whatever flags the caller gives. The returned reference stays valid
    // when more wallets are made: the vector holds pointers, so its growth moves those and not the
    // models.
    WalletModel& Wallet(const std::string& name, uint64_t flags = 0)
    {
        std::vector<bilingual_str> warnings;
        auto w{node().walletLoader().createWallet(name, {}, flags | wallet::WALLET_FLAG_DESCRIPTORS, warnings)};
        EXPECT_TRUE(w) << util::ErrorString(w).original;
        models.push_back(std::make_unique<WalletModel>(std::make_unique<SendWallet>(std::move(*w)), *client,
                                                       app->getPlatformStyle()));
        return *models.back();
    }

    // The cast is unchecked. It holds for models made by Wallet(), which puts a SendWallet under
    // each of them, and would be undefined for a model built in another way.
    static SendWallet& Fwd(WalletModel& m) { return static_cast<SendWallet&>(m.wallet()); }

    // An empty wallet name sends the call to the node itself; otherwise the name selects the
    // endpoint, so "alice" becomes "/wallet/alice". With several wallets loaded, a wallet command
    // needs the name to know which one is meant.
    UniValue Rpc(const std::string& command, std::vector<UniValue> params, const std::string& wallet = "")
    {
        return node().executeRpc(command, Params(std::move(params)), wallet.empty() ? "" : "/wallet/" + wallet);
    }

    static std::string NewAddress(WalletModel& m, const std::string& label = "")
    {
        auto dest{m.wallet().getNewDestination(OutputType::BECH32, label)};
        EXPECT_TRUE(dest);
        return dest ? EncodeDestination(*dest) : "";
    }

    // Mines 101 blocks to m, so that one coinbase matures, and returns the
    // spendable balance once the model shows it.
    CAmount Fund(WalletModel& m)
    {
        Rpc("generatetoaddress", {UniValue{101}, UniValue{NewAddress(m)}});
        // The cached balance changes when the model polls, so each round polls before it looks.
        // The coinbase of the first block has 100 blocks on top after mining 101, which makes it
        // the one spendable coin and the returned value its full amount.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            m.pollBalanceChanged();
            return m.getCachedBalance().balance > 0;
        }, 20000));
        return m.getCachedBalance().balance;
    }

    bool InMempool(const Txid& txid)
    {
        const UniValue pool{Rpc("getrawmempool", {})};
        for (size_t i{0}; i < pool.size(); ++i) {
            if (pool[i].get_str() == txid.GetHex()) return true;
        }
        return false;
    }

    interfaces::BlockAndHeaderTipInfo tip;
    std::unique_ptr<ClientModel> client;
    std::vector<std::unique_ptr<WalletModel>> models;
};

// ---- The prepared transaction ----------------------------------------------

TEST(WalletModelTransactionTests, AmountsFromOutputsAroundChangeAndVirtualSize)
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    // Three outputs for two recipients, so one is left over either as the change or, with position
    // -1, as an output no recipient claims.
    for (const CAmount v : {100, 200, 300}) mtx.vout.emplace_back(v, CScript{});
    const CTransactionRef three{std::make_shared<const CTransaction>(mtx)};
    const QList<SendCoinsRecipient> two{Recipient("a", 1), Recipient("b", 2)};
    struct Case {
        int change_pos;
        CAmount first, second;
    };
    // Recipients take the outputs in order, stepping over the change. With change at 0 they get
    // outputs 1 and 2, so 200 and 300; with change at 1 they get 100 and 300. Change at 2 gives
    // 100 and 200, the same as no change, because both recipients are served before it is reached.
    const Case cases[]{{-1, 100, 200}, {0, 200, 300}, {1, 100, 300}, {2, 100, 200}};
    for (const Case& c : cases) {
        WalletModelTransaction t{two};
        t.setTransaction(three);
        t.reassignAmounts(c.change_pos);
        EXPECT_EQ(t.getRecipients().at(0).amount, c.first) << c.change_pos;
        EXPECT_EQ(t.getRecipients().at(1).amount, c.second) << c.change_pos;
        EXPECT_EQ(t.getTotalTransactionAmount(), c.first + c.second);
    }
    // Outputs run out before the recipients do: the rest keep their amounts.
    WalletModelTransaction t{two};
    t.setTransaction(three);
    t.reassignAmounts(1);
    // The first call left the amounts at 100 and 300. An empty transaction then offers nothing to
    // copy, so the first recipient must still show 100, neither zero nor its initial 1.
    t.setTransaction(std::make_shared<const CTransaction>(CMutableTransaction{}));
    t.reassignAmounts(-1);
    EXPECT_EQ(t.getRecipients().at(0).amount, 100);

    // 60 bytes without the witness, 65 with it: weight 245, so 62 and not 61.
    WalletModelTransaction sized{two};
    // Before a transaction is set, the size is reported as zero, so callers may ask at any time.
    EXPECT_EQ(sized.getVirtualSize(), 0u);
    CMutableTransaction w;
    w.version = 2;
    w.vin.resize(1);
    w.vin[0].scriptWitness.stack = {{0x01}};
    w.vout.emplace_back(0, CScript{});
    sized.setTransaction(std::make_shared<const CTransaction>(w));
    // Without the witness: 4 version, 1 + 41 input, 1 + 9 output and 4 lock time make 60 bytes.
    // Marker, flag, item count, item length and the one byte add 5. The weight is 60 * 3 + 65 =
    // 245, and 245 / 4 = 61.25 is rounded up to 62.
    ASSERT_EQ(GetTransactionWeight(*sized.getTransaction()), 245);
    EXPECT_EQ(sized.getVirtualSize(), 62u);
    // Setting a transaction does not set a fee; the fee is stored separately and stays at zero
    // until setTransactionFee.
    EXPECT_EQ(sized.getTransactionFee(), 0);
}

// ---- Preparing -------------------------------------------------------------

TEST(WalletSendTests, PrepareTransactionStatuses)
{
    SendRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    WalletModel& bob{rig.Wallet("bob")};
    // Alice holds exactly one mature coin, so this is her whole balance. The cases near the limit
    // below depend on that.
    const CAmount coinbase{rig.Fund(alice)};
    SendWallet& fwd{SendRig::Fwd(alice)};
    const QString a{Q(SendRig::NewAddress(bob))};
    const QString b{Q(SendRig::NewAddress(bob))};
    QSignalSpy messages{&alice, &WalletModel::message};

    // What the wallet itself says when the whole balance cannot pay a fee too.
    const auto refused{fwd.real().createTransaction({wallet::CRecipient{DecodeDestination(a.toStdString()), coinbase, false}},
                                                    wallet::CCoinControl{}, true, std::nullopt)};
    ASSERT_FALSE(refused);
    const QString insufficient{Q(util::ErrorString(refused).translated)};
    // In the cases an empty text means "no message", so an empty reason here would silently turn
    // the expected failure message into the opposite expectation.
    ASSERT_FALSE(insufficient.isEmpty());

    // created tells whether a transaction and a positive fee are left in the prepared object. It
    // is separate from status: an empty list is Ok with nothing created, and a fee that is too
    // high is refused after the transaction was stored.
    struct Case {
        const char* what;
        QList<SendCoinsRecipient> recipients;
        WalletModel::SendStatus status;
        bool created;
        QString message; // empty: none
        bool throw_on_create{false};
        std::optional<CAmount> max_fee{};
    };
    // The order of the model's checks shows in the mixed cases: a bad address wins over a zero
    // amount. The repeated address is not adjacent and has another amount, so the text alone
    // counts. In the case one over, coinbase - COIN plus COIN + 1 gives coinbase + 1, and
    // subtracting the fee from one recipient does not excuse it. The last two fields bend the
    // wallet: a throw, or a maximum fee of 1.
    const Case cases[]{
        {"empty list", {}, WalletModel::Ok, false, ""},
        {"bad address", {Recipient(a, COIN), Recipient("vtr1bad", COIN)}, WalletModel::BadAddress, false, ""},
        {"bad address and amount", {Recipient("vtr1bad", 0)}, WalletModel::BadAddress, false, ""},
        {"zero amount", {Recipient(a, 0)}, WalletModel::BadAmount, false, ""},
        {"negative amount", {Recipient(a, -1)}, WalletModel::BadAmount, false, ""},
        {"same text twice", {Recipient(a, COIN), Recipient(b, COIN), Recipient(a, 2 * COIN)},
         WalletModel::RepeatedAddress, false, ""},
        {"one tovin over", {Recipient(a, coinbase - COIN), Recipient(b, COIN + 1, true)},
         WalletModel::ExceedsBalance, false, ""},
        // Equal to the balance passes the check and reaches the wallet.
        {"balance, fee on top", {Recipient(a, coinbase)}, WalletModel::CreationFailed, false, insufficient},
        {"balance, fee subtracted", {Recipient(a, coinbase, true)}, WalletModel::Ok, true, ""},
        {"creation throws", {Recipient(a, COIN)}, WalletModel::CreationFailed, false, "wallet database gone", true},
        // The real wallet refuses a fee above its own -maxtxfee before the
        // model sees it; only a lower maximum reported to the model reaches
        // this branch.
        {"fee above the maximum", {Recipient(a, COIN)}, WalletModel::FeeTooHigh, true, "", false, 1},
    };
    for (const Case& c : cases) {
        // Both switches are set anew for each case, so a bent answer does not carry over into the
        // next one.
        fwd.throw_on_create = c.throw_on_create;
        fwd.max_fee = c.max_fee;
        messages.clear();
        WalletModelTransaction t{c.recipients};
        const WalletModel::SendResult r{alice.prepareTransaction(t, wallet::CCoinControl{})};
        EXPECT_EQ(r.status, c.status) << c.what;
        // The wallet's reason reaches the user through the message signal, checked below, and not
        // through the returned result.
        EXPECT_TRUE(r.reason.isEmpty()) << c.what;
        EXPECT_EQ(t.getTransaction() != nullptr, c.created) << c.what;
        EXPECT_EQ(t.getTransactionFee() > 0, c.created) << c.what;
        ASSERT_EQ(messages.count(), c.message.isEmpty() ? 0 : 1) << c.what;
        if (!c.message.isEmpty()) {
            EXPECT_EQ(messages[0][0].toString(), "Send Coins") << c.what;
            EXPECT_EQ(messages[0][1].toString(), c.message) << c.what;
            EXPECT_EQ(messages[0][2].toUInt(), 0x10000402u) << c.what;
        }
        if (c.created) {
            // Whole balance with the fee taken off: one output, no change.
            const auto& tx{*t.getTransaction()};
            // Among the cases that create a transaction, the Ok one is the whole balance with the
            // fee subtracted. The recipient asked for coinbase, and its amount was lowered to what
            // the output really pays, so amount and fee add up to coinbase again.
            if (c.status == WalletModel::Ok) {
                ASSERT_EQ(tx.vout.size(), 1u);
                EXPECT_EQ(t.getRecipients().at(0).amount, tx.vout[0].nValue);
                EXPECT_EQ(t.getRecipients().at(0).amount + t.getTransactionFee(), coinbase);
            } else {
                // Above the bent maximum of 1, which is why the model refused it although the
                // wallet had agreed to create it.
                EXPECT_GT(t.getTransactionFee(), 1);
            }
        }
    }
    fwd.throw_on_create = false;
    fwd.max_fee.reset();

    // Change forced to position 0: the first recipient is paid by output 1.
    fwd.force_change_pos = 0;
    // The fee is taken from the first recipient alone: it gets COIN less the fee from output 1,
    // while the second keeps its full 2 * COIN. Were change not skipped, the first would show the
    // change amount instead.
    WalletModelTransaction t{{Recipient(a, COIN, true), Recipient(b, 2 * COIN)}};
    ASSERT_EQ(alice.prepareTransaction(t, wallet::CCoinControl{}).status, WalletModel::Ok);
    const auto& tx{*t.getTransaction()};
    ASSERT_EQ(tx.vout.size(), 3u);
    EXPECT_TRUE(alice.wallet().txoutIsMine(tx.vout[0]));
    EXPECT_EQ(tx.vout[1].scriptPubKey, GetScriptForDestination(DecodeDestination(a.toStdString())));
    EXPECT_EQ(t.getRecipients().at(0).amount, tx.vout[1].nValue);
    EXPECT_EQ(t.getRecipients().at(0).amount, COIN - t.getTransactionFee());
    EXPECT_EQ(t.getRecipients().at(1).amount, 2 * COIN);
}

// Without a fallback fee and with no estimates, the wallet cannot price the
// transaction, and its reason reaches the user. A fee over -maxtxfee is
// refused by the wallet itself, so it ends the same way.
TEST(WalletSendTests, CreationRefusedWithoutFeeEstimatesOrOverTheMaximum)
{
    SendRig rig{{"-fallbackfee=0", "-maxtxfee=0.00001"}};
    WalletModel& alice{rig.Wallet("alice")};
    rig.Fund(alice);
    const QString to{Q(SendRig::NewAddress(alice))};
    // Asks the real wallet for the same payment, so that the message expected from the model is
    // the wallet's own wording and not a copy kept in the test.
    const auto direct{SendRig::Fwd(alice).real().createTransaction({wallet::CRecipient{DecodeDestination(to.toStdString()), COIN, false}},
                                                                   wallet::CCoinControl{}, true, std::nullopt)};
    ASSERT_FALSE(direct);
    QSignalSpy messages{&alice, &WalletModel::message};
    WalletModelTransaction t{{Recipient(to, COIN)}};
    // An arbitrary marker: a failed preparation must leave the fee as it was, and 7 would show an
    // overwrite that zero might hide.
    t.setTransactionFee(7);
    EXPECT_EQ(alice.prepareTransaction(t, wallet::CCoinControl{}).status, WalletModel::CreationFailed);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][0].toString(), "Send Coins");
    EXPECT_EQ(messages[0][1].toString(), Q(util::ErrorString(direct).translated));
    // The search leaves out the first letter, so the option's name is found whether or not the
    // message capitalises it.
    EXPECT_NE(messages[0][1].toString().indexOf("allbackfee"), -1) << messages[0][1].toString().toStdString();
    EXPECT_EQ(messages[0][2].toUInt(), 0x10000402u);
    EXPECT_EQ(t.getTransaction(), nullptr);
    EXPECT_EQ(t.getTransactionFee(), 7);

    wallet::CCoinControl priced;
    // An explicit rate makes estimates and the fallback fee unnecessary. Creation gets past
    // pricing this time, and the refusal comes from the configured maximum.
    priced.m_fee_rate = CFeeRate{20'000};
    priced.m_override_fee_rate = true;
    messages.clear();
    EXPECT_EQ(alice.prepareTransaction(t, priced).status, WalletModel::CreationFailed);
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][1].toString(), "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)");
    EXPECT_EQ(t.getTransaction(), nullptr);
}

// ---- Sending ---------------------------------------------------------------

TEST(WalletSendTests, SendCoinsCommitsRecordsTheBookAndShowsTheBalance)
{
    SendRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    WalletModel& bob{rig.Wallet("bob")};
    const CAmount coinbase{rig.Fund(alice)};
    SendWallet& fwd{SendRig::Fwd(alice)};
    // Three states of the payer's address book: fresh is not in it, relabel is there with another
    // label and a REFUND purpose, and same already has the label it will be sent with. Each should
    // lead to a different write, or to none.
    const std::string fresh{SendRig::NewAddress(bob)};
    const std::string relabel{SendRig::NewAddress(bob)};
    const std::string same{SendRig::NewAddress(bob)};
    ASSERT_TRUE(fwd.real().setAddressBook(DecodeDestination(relabel), "old", AddressPurpose::REFUND));
    ASSERT_TRUE(fwd.real().setAddressBook(DecodeDestination(same), "same", AddressPurpose::SEND));

    // The second recipient has no message, so the stored order form must hold two entries and not
    // an empty third one.
    WalletModelTransaction t{{Recipient(Q(fresh), COIN, false, "first", "pay one"),
                              Recipient(Q(relabel), 2 * COIN, false, "second"),
                              Recipient(Q(same), 3 * COIN, false, "same", "pay three")}};
    ASSERT_EQ(alice.prepareTransaction(t, wallet::CCoinControl{}).status, WalletModel::Ok);
    const CTransactionRef tx{t.getTransaction()};

    // At each emission the address table already shows the recipient.
    struct Sent {
        QString address;
        QString label_in_table;
        QByteArray bytes;
    };
    std::vector<Sent> sent;
    AddressTableModel& table{*alice.getAddressTableModel()};
    QObject::connect(&alice, &WalletModel::coinsSent,
                     [&](WalletModel* from, SendCoinsRecipient rcp, QByteArray bytes) {
                         EXPECT_EQ(from, &alice);
                         // Looked up while the signal is being emitted, not afterwards: a table
                         // that catches up later would pass a check made after sendCoins returned.
                         // A negative row means the address is not in the table yet.
                         const int row{table.lookupAddress(rcp.address)};
                         sent.push_back({rcp.address,
                                         row < 0 ? "<none>" : table.index(row, AddressTableModel::Label).data().toString(),
                                         bytes});
                     });
    QSignalSpy balance{&alice, &WalletModel::balanceChanged};
    fwd.book_writes.clear();
    alice.sendCoins(t);

    // The new address is written with a purpose and the relabelled one without, which leaves its
    // stored REFUND in place as checked below. The third address already has the right label and
    // causes no write.
    EXPECT_EQ(fwd.book_writes, (std::vector<std::string>{fresh + " first 1", relabel + " second -"}));
    std::string name;
    AddressPurpose purpose{};
    ASSERT_TRUE(fwd.real().getAddress(DecodeDestination(relabel), &name, &purpose));
    EXPECT_EQ(name, "second");
    EXPECT_EQ(purpose, AddressPurpose::REFUND);
    ASSERT_TRUE(fwd.real().getAddress(DecodeDestination(fresh), &name, &purpose));
    EXPECT_EQ(purpose, AddressPurpose::SEND);

    ASSERT_EQ(sent.size(), 3u);
    const QString labels[]{"first", "second", "same"};
    const std::string addresses[]{fresh, relabel, same};
    for (size_t i{0}; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].address, Q(addresses[i])) << i;
        EXPECT_EQ(sent[i].label_in_table, labels[i]) << i;
        CMutableTransaction back;
        SpanReader{std::span{reinterpret_cast<const std::byte*>(sent[i].bytes.data()),
                             static_cast<size_t>(sent[i].bytes.size())}} >>
            TX_SER_WITH_WITNESS(back);
        // The plain hash does not cover the witness, so it would match even if the signatures had
        // been dropped. The witness hash compared next shows that the bytes carry the whole signed
        // transaction.
        EXPECT_EQ(back.GetHash(), tx->GetHash()) << i;
        EXPECT_EQ(CTransaction{back}.GetWitnessHash(), tx->GetWitnessHash()) << i;
    }

    // The messages, in recipient order, in the stored order form.
    interfaces::WalletTxStatus status;
    std::vector<std::pair<std::string, std::string>> order_form;
    bool in_mempool{false};
    int num_blocks{0};
    alice.wallet().getWalletTxDetails(tx->GetHash(), status, order_form, in_mempool, num_blocks);
    EXPECT_EQ(order_form, (std::vector<std::pair<std::string, std::string>>{{"Message", "pay one"},
                                                                          {"Message", "pay three"}}));
    EXPECT_TRUE(in_mempool);
    EXPECT_TRUE(rig.InMempool(tx->GetHash()));

    // The new balance is shown without waiting for the poll.
    ASSERT_EQ(balance.count(), 1);
    const interfaces::WalletBalances now{alice.wallet().getBalances()};
    EXPECT_EQ(alice.getCachedBalance().balance, now.balance);
    // The payments of 1, 2 and 3 COIN went to another wallet, and the change came back to this
    // one, so the balance falls by their sum and the fee.
    EXPECT_EQ(now.balance, coinbase - 6 * COIN - t.getTransactionFee());
}

// ---- Fee bumping -----------------------------------------------------------

QString Html(WalletModel& m, CAmount amount)
{
    // Uses the display unit from the model's options, as the question does, so the expected text
    // follows that setting.
    return VeltrixUnits::formatHtmlWithUnit(m.getOptionsModel()->getDisplayUnit(), amount, false,
                                            VeltrixUnits::SeparatorStyle::Standard);
}

// The middle row is a difference, not a second fee: for an old fee of 200 and a new one of 500 it
// shows 300.
QString Question(WalletModel& m, CAmount old_fee, CAmount new_fee)
{
    return "Do you want to increase the fee?<br /><table style=\"text-align: left;\"><tr><td>Current fee:</td><td>" +
           Html(m, old_fee) + "</td></tr><tr><td>Increase:</td><td>" + Html(m, new_fee - old_fee) +
           "</td></tr><tr><td>New fee:</td><td>" + Html(m, new_fee) + "</td></tr></table>";
}

// Expected directly after the table when coin control is enabled, and absent otherwise.
const QString COIN_CONTROL_WARNING{
    "<br><br>Warning: This may pay the additional fee by reducing change outputs or adding inputs, when necessary. "
    "It may add a new change output if one does not already exist. These changes may potentially leak privacy."};

// "text e|d" of the Yes and Save buttons, "-" for an absent one.
std::string Buttons(QMessageBox& box)
{
    // button() returns null for a button the box was not given. A box with one button still
    // counting down reads "Send (3) d | -", so one string compares label, state and presence
    // together.
    const auto one{[](QAbstractButton* b) {
        return b ? b->text().toStdString() + (b->isEnabled() ? " e" : " d") : std::string{"-"};
    }};
    return one(box.button(QMessageBox::Yes)) + " | " + one(box.button(QMessageBox::Save));
}

// Counts the confirmation down to ready as its timer would.
void CountDown(QMessageBox& box)
{
    // The slot is called by name, and on the box's own thread the call runs at once, so the
    // buttons are ready when this returns. The assertion catches a slot that can no longer be
    // found under that name.
    for (int i{0}; i < SEND_CONFIRM_DELAY; ++i) ASSERT_TRUE(QMetaObject::invokeMethod(&box, "countDown"));
}

TEST(WalletSendTests, BumpFeeAsksCommitsAndRefuses)
{
    SendRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    WalletModel& bob{rig.Wallet("bob")};
    rig.Fund(alice);
    SendWallet& fwd{SendRig::Fwd(alice)};
    OptionsModel& options{*alice.getOptionsModel()};
    // Both options are set explicitly, since they decide whether the warning and the second button
    // appear in the question.
    ASSERT_TRUE(options.setOption(OptionsModel::CoinControlFeatures, false));
    ASSERT_TRUE(options.setOption(OptionsModel::EnablePsbtControls, false));
    // The last argument marks the payment as replaceable, which the fee bump relies on.
    const UniValue sent{rig.Rpc("sendtoaddress", {UniValue{SendRig::NewAddress(bob)}, UniValue{"1.0"}, UniValue{""},
                                                  UniValue{""}, UniValue{false}, UniValue{true}},
                                "alice")};
    const Txid original{Txid::FromHex(sent.get_str()).value()};
    const UniValue info{rig.Rpc("gettransaction", {UniValue{original.GetHex()}}, "alice")};
    // The wallet reports the fee of a sent payment as a negative amount. The leading minus is cut
    // off because ParseMoney does not accept it.
    const CAmount paid_fee{*ParseMoney(info["fee"].get_val_str().substr(1))};

    Boxes boxes;
    std::vector<std::string> states;
    QPointer<QMessageBox> confirmation;

    // Declined: the question's texts, nothing committed.
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        // A QPointer turns null when its object is destroyed, so the check after bumpFee shows
        // that the declined dialog was not left behind.
        confirmation = &box;
        states.push_back(Buttons(box));
        return box.button(QMessageBox::Cancel);
    };
    Txid replacement;
    EXPECT_FALSE(alice.bumpFee(original, replacement));
    QApplication::processEvents();
    EXPECT_TRUE(confirmation.isNull());
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Confirm fee bump");
    // The old fee given to the model is checked against what the RPC says was paid, so the
    // expected question text built from it rests on an independent figure.
    EXPECT_EQ(fwd.old_fee, paid_fee);
    EXPECT_GT(fwd.new_fee, fwd.old_fee);
    EXPECT_EQ(boxes.seen[0].text, Question(alice, fwd.old_fee, fwd.new_fee));
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Question);
    // Recorded once, before anything was counted: Send is disabled with three seconds to go, and
    // there is no second button while PSBT controls are off.
    EXPECT_EQ(states, std::vector<std::string>{"Send (3) d | -"});
    EXPECT_TRUE(replacement.IsNull());
    EXPECT_TRUE(rig.InMempool(original));

    // Coin control on: the warning; Yes after the countdown commits.
    ASSERT_TRUE(options.setOption(OptionsModel::CoinControlFeatures, true));
    ASSERT_TRUE(options.setOption(OptionsModel::EnablePsbtControls, true));
    states.clear();
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        // Recorded before and after the countdown, so states ends up with the waiting and the
        // ready form of both buttons.
        states.push_back(Buttons(box));
        guitest::SaveScreenshot(box, "wallet-pages/fee-bump-counting");
        CountDown(box);
        states.push_back(Buttons(box));
        guitest::SaveScreenshot(box, "wallet-pages/fee-bump-ready");
        return box.button(QMessageBox::Yes);
    };
    EXPECT_TRUE(alice.bumpFee(original, replacement));
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].text, Question(alice, fwd.old_fee, fwd.new_fee) + COIN_CONTROL_WARNING);
    EXPECT_EQ(states, (std::vector<std::string>{"Send (3) d | Create Unsigned (3) d", "Send e | Create Unsigned e"}));
    EXPECT_FALSE(replacement.IsNull());
    EXPECT_TRUE(rig.InMempool(replacement));
    EXPECT_FALSE(rig.InMempool(original));
    // The question's new fee is what the replacement pays.
    const UniValue bumped{rig.Rpc("gettransaction", {UniValue{replacement.GetHex()}}, "alice")};
    EXPECT_EQ(*ParseMoney(bumped["fee"].get_val_str().substr(1)), fwd.new_fee);

    // The original again: the wallet's refusal in the error box.
    std::vector<bilingual_str> errors;
    CAmount f1, f2;
    CMutableTransaction scratch;
    // Called on the real wallet, so the refusal text is the wallet's own and the recorded fees
    // stay those of the bump that succeeded.
    ASSERT_FALSE(fwd.real().createBumpTransaction(original, wallet::CCoinControl{}, errors, f1, f2, scratch));
    ASSERT_FALSE(errors.empty());
    // With no answer set, Boxes presses the escape button, which closes an error box.
    boxes.answer = nullptr;
    Txid again;
    EXPECT_FALSE(alice.bumpFee(original, again));
    ASSERT_EQ(boxes.seen.size(), 3u);
    EXPECT_EQ(boxes.seen[2].title, "Fee bump error");
    EXPECT_EQ(boxes.seen[2].text, "Increasing transaction fee failed<br />(" + Q(errors[0].translated) + ")");
    EXPECT_EQ(boxes.seen[2].icon, QMessageBox::Critical);
    EXPECT_TRUE(again.IsNull());

    // A locked wallet whose unlock is refused: no commit.
    ASSERT_TRUE(alice.setWalletEncrypted(SecureString{"secret"}));
    ASSERT_TRUE(alice.setWalletLocked(true));
    ASSERT_EQ(alice.getEncryptionStatus(), WalletModel::Locked);
    // Nothing in this test responds to the signal by unlocking, so the wallet is still locked when
    // it returns, which stands for a user who dismissed the passphrase prompt.
    QSignalSpy unlock_asks{&alice, &WalletModel::requireUnlock};
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        CountDown(box);
        return box.button(QMessageBox::Yes);
    };
    EXPECT_FALSE(alice.bumpFee(replacement, again));
    // One more box, the question itself: the unlock is asked for after Yes, and its refusal ends
    // the bump without an error box.
    EXPECT_EQ(boxes.seen.size(), 4u);
    EXPECT_EQ(unlock_asks.count(), 1);
    EXPECT_TRUE(again.IsNull());
    EXPECT_TRUE(rig.InMempool(replacement));
}

// A watch-only wallet over the payer's keys: Send stays disabled, and Create
// Unsigned puts a PSBT on the clipboard without committing anything.
TEST(WalletSendTests, BumpFeeWithoutKeysDraftsAPsbt)
{
    SendRig rig;
    WalletModel& alice{rig.Wallet("alice")};
    WalletModel& bob{rig.Wallet("bob")};
    // Blank, so the descriptors imported below are the only ones it has, and without private keys,
    // so it can recognise the payer's coins but not sign for them.
    WalletModel& watch{
        rig.Wallet("watch", wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS | wallet::WALLET_FLAG_BLANK)};
    const UniValue descriptors{rig.Rpc("listdescriptors", {}, "alice")["descriptors"]};
    UniValue requests{UniValue::VType::Array};
    for (size_t i{0}; i < descriptors.size(); ++i) {
        const UniValue& d{descriptors[i]};
        UniValue req{UniValue::VType::Object};
        req.push_kv("desc", d["desc"]);
        // With "now" the import does not look for older payments, so it has to come before alice
        // is funded. Otherwise this wallet would miss the coin.
        req.push_kv("timestamp", "now");
        req.push_kv("active", d["active"]);
        req.push_kv("internal", d["internal"]);
        // These fields exist for ranged descriptors alone. Copying them makes both wallets watch
        // the same addresses and continue at the same index.
        if (!d.find_value("range").is_null()) req.push_kv("range", d["range"]);
        if (!d.find_value("next_index").is_null()) req.push_kv("next_index", d["next_index"]);
        requests.push_back(req);
    }
    rig.Rpc("importdescriptors", {requests}, "watch");
    const CAmount coinbase{rig.Fund(alice)};
    ASSERT_TRUE(QTest::qWaitFor([&] {
        watch.pollBalanceChanged();
        return watch.getCachedBalance().balance == coinbase;
    }, 20000));
    const UniValue sent{rig.Rpc("sendtoaddress", {UniValue{SendRig::NewAddress(bob)}, UniValue{"1.0"}, UniValue{""},
                                                  UniValue{""}, UniValue{false}, UniValue{true}},
                                "alice")};
    const Txid original{Txid::FromHex(sent.get_str()).value()};
    // The payment was sent by the other wallet, so this one has to learn of it from the node.
    // Bumping before that would fail for an unknown transaction.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        interfaces::WalletTxStatus s;
        int blocks;
        int64_t time;
        return watch.wallet().tryGetTxStatus(original, s, blocks, time);
    }, 20000));
    ASSERT_TRUE(watch.getOptionsModel()->setOption(OptionsModel::EnablePsbtControls, true));
    const size_t pool_size{rig.Rpc("getrawmempool", {}).size()};

    Boxes boxes;
    std::vector<std::string> states;
    boxes.answer = [&](QMessageBox& box) -> QAbstractButton* {
        // Other boxes get null and are closed by their escape button. Their buttons stay out of
        // states, which keeps exactly two entries per question.
        if (box.windowTitle() != "Confirm fee bump") return nullptr;
        states.push_back(Buttons(box));
        CountDown(box);
        states.push_back(Buttons(box));
        return box.button(QMessageBox::Save);
    };
    QSignalSpy messages{&watch, &WalletModel::message};
    QApplication::clipboard()->setText("before");
    Txid replacement;
    // Succeeds although nothing was committed: handing out a draft counts as a finished bump, and
    // the replacement id stays null because no transaction was sent.
    EXPECT_TRUE(watch.bumpFee(original, replacement));
    // Send carries no countdown and stays disabled even when the count is over, while Create
    // Unsigned counts down and becomes available.
    EXPECT_EQ(states, (std::vector<std::string>{"Send d | Create Unsigned (3) d", "Send d | Create Unsigned e"}));
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages[0][0].toString(), "PSBT copied");
    EXPECT_EQ(messages[0][1].toString(), "Fee-bump PSBT copied to clipboard");
    EXPECT_EQ(messages[0][2].toUInt(), 0x10000000u);
    EXPECT_TRUE(replacement.IsNull());

    const QString base64{QApplication::clipboard()->text()};
    const UniValue decoded{rig.Rpc("decodepsbt", {UniValue{base64.toStdString()}})};
    const UniValue& inputs{decoded["inputs"]};
    ASSERT_GE(inputs.size(), 1u);
    for (size_t i{0}; i < inputs.size(); ++i) {
        // The key paths let a signer holding the keys find the right ones. The absence of both
        // partial signatures and a final witness shows that the draft is really unsigned.
        EXPECT_FALSE(inputs[i].find_value("bip32_derivs").is_null()) << i;
        EXPECT_TRUE(inputs[i].find_value("partial_signatures").is_null()) << i;
        EXPECT_TRUE(inputs[i].find_value("final_scriptwitness").is_null()) << i;
    }
    EXPECT_TRUE(rig.InMempool(original));
    EXPECT_EQ(rig.Rpc("getrawmempool", {}).size(), pool_size);

    // A PSBT that comes back complete cannot be a draft.
    SendRig::Fwd(watch).report_complete = true;
    // The clipboard still holds the first draft, so the marker is put back to tell an untouched
    // clipboard from a rewritten one.
    QApplication::clipboard()->setText("before");
    EXPECT_FALSE(watch.bumpFee(original, replacement));
    // The question of the first bump, the question of this one, and then the error.
    ASSERT_EQ(boxes.seen.size(), 3u);
    EXPECT_EQ(boxes.seen[2].title, "Fee bump error");
    EXPECT_EQ(boxes.seen[2].text, "Can't draft transaction.");
    EXPECT_EQ(boxes.seen[2].icon, QMessageBox::Critical);
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    EXPECT_EQ(messages.count(), 1);
    EXPECT_EQ(rig.Rpc("getrawmempool", {}).size(), pool_size);
}

// ---- Showing an address on the signer ---------------------------------------

const std::string SIGNER{std::string("python3 ") + VELTRIX_TEST_DATA_DIR + "/external_signer/signer.py"};
const std::string TPUB{"tpubD6NzVbkrYhZ4XgiXtGrdW5XDAPFCL9h7we1vwNCpn8tGbBcgfVYjXyhWo4E1xkh56hjod1Rh"
                       "GjxbaTLV3X4FyWuejifB9jusQ46QzG87VKp"};

// A directory of canned answers for the signer program, one file per request name, which the
// program is told to replay.
struct RepliesDir {
    testlib::TempDir replies;
    void Reply(const std::string& request, const std::string& text) const
    {
        // The stream is a temporary and is closed at the end of the statement, so the file is
        // complete before a signer process can read it. Opening it truncates, so a second reply to
        // the same request replaces the first.
        std::ofstream{replies.text() + "/" + request} << text;
    }
};

// The order of the bases matters: RepliesDir is built first, so its path exists when the arguments
// for SendRig are put together, and it is destroyed last, after the node that uses it has shut
// down.
class SignerSendRig : private RepliesDir, public SendRig
{
public:
    SignerSendRig() : SendRig({"-signer=" + SIGNER + " replay " + replies.text()}) {}
    using RepliesDir::Reply;
};

TEST(WalletSendTests, DisplayAddressBoxes)
{
    SignerSendRig rig;
    rig.Reply("enumerate", R"([{"fingerprint": "3442193e", "model": "test"}])");
    const auto desc{[](int chain) {
        return "\"wpkh([3442193e/84h/1h/0h]" + TPUB + "/" + std::to_string(chain) + "/*)\"";
    }};
    // The replies must be in place before the wallet is created, because creating an external
    // signer wallet asks the device for its descriptors.
    rig.Reply("getdescriptors", "{\"receive\": [" + desc(0) + "], \"internal\": [" + desc(1) + "]}");
    WalletModel& signer{rig.Wallet("device", wallet::WALLET_FLAG_EXTERNAL_SIGNER |
                                                 wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS |
                                                 wallet::WALLET_FLAG_BLANK)};
    ASSERT_TRUE(signer.wallet().hasExternalSigner());
    const std::string address{SendRig::NewAddress(signer)};

    Boxes boxes;
    // The reply names the right address as well as an error, so the error alone has to be enough
    // for the warning.
    rig.Reply("displayaddress", R"({"error": "locked", "address": ")" + address + R"("})");
    signer.displayAddress(address);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Signer error");
    EXPECT_EQ(boxes.seen[0].text, "Signer returned error: locked");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);

    // The device showed it: no box.
    rig.Reply("displayaddress", R"({"address": ")" + address + R"("})");
    signer.displayAddress(address);
    QTest::qWait(0);
    // Still the one box from before. A modal box would have been recorded and closed before
    // displayAddress returned, as the first one was.
    EXPECT_EQ(boxes.seen.size(), 1u);

    // A signer program that cannot be run.
    g_args.ForceSetArg("-signer", "/nonexistent/signer-program");
    signer.displayAddress(address);
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].title, "Can't display address");
    // Checked for having some text and not for its wording, which depends on how the system
    // reports a program that cannot be started.
    EXPECT_FALSE(boxes.seen[1].text.isEmpty());
    EXPECT_EQ(boxes.seen[1].icon, QMessageBox::Critical);
}

} // namespace
