// Wallet transaction records built from the input, with arbitrary values
// (out of range too), ownership flags, flag lists of any length and
// destinations: splitting them into rows, their status, and the table's
// texts, icons and colours over a wallet interface that serves them. No
// crash, no read past a list, and a record the range checks refuse adds no
// row, neither at load nor through a notification.
#include <chainparams.h>
#include <lib/tempdir.h>
#include <qt/clientmodel.h>
#include <qt/platformstyle.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>

#include <QApplication>

#include <cassert>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "../test/qt/fakenode.h"
#include "../test/qt/txfakewallet.h"
#include "fuzz.h"
#include "../test/qt/lsan_suppressions.h"

namespace {

// Process-wide state, built once by the static in the entry point and shared by all inputs. The
// directory is declared first, so it is destroyed last, after the application that uses it.
struct Setup {
    testlib::TempDir dir;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<const PlatformStyle> style;

    Setup()
    {
        // Qt picks its platform plugin while the application object is constructed, so the
        // environment has to be set before that; "offscreen" needs no display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", dir.text().c_str(), 1);
        // QApplication keeps a reference to argc and uses argv for its whole life, so both are
        // static rather than locals of the constructor.
        static int argc{1};
        static char name[]{"fuzz_gui_transaction_rows"};
        static char* argv[]{name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        style.reset(PlatformStyle::instantiate("other"));
        SelectParams(ChainType::REGTEST);
    }
};

// Draws n flags, except when the first byte is a multiple of 8: then a second byte sets the
// length. With bytes 16 and 23 the list has 3 flags whatever n is, so it may be shorter or longer
// than the inputs or outputs it describes.
std::vector<bool> Flags(FuzzInput& in, size_t n)
{
    // Now and then a list of the wrong length.
    const size_t len{in.Integral<uint8_t>() % 8 == 0 ? static_cast<size_t>(in.Integral<uint8_t>() % 10) : n};
    std::vector<bool> flags;
    for (size_t i = 0; i < len; ++i) flags.push_back(in.Bool());
    return flags;
}

// One selector value in four gives any 64-bit amount, negative ones included, one gives the full
// money range, and the other two stay within 100 coins, so that valid records turn up often too.
CAmount Amount(FuzzInput& in)
{
    switch (in.Integral<uint8_t>() % 4) {
    case 0: return in.Integral<int64_t>();
    case 1: return in.IntegralInRange<int64_t>(0, MAX_MONEY);
    default: return in.IntegralInRange<int64_t>(0, 100 * COIN);
    }
}

// Builds one record with 0 to 4 inputs and 0 to 8 outputs. The caller's n goes into nLockTime, so
// records that are otherwise equal still get different hashes; the statuses are keyed by that
// hash.
interfaces::WalletTx Record(FuzzInput& in, uint32_t n)
{
    CMutableTransaction mtx;
    mtx.nLockTime = n;
    const size_t vin{static_cast<size_t>(in.Integral<uint8_t>() % 5)};
    const size_t vout{static_cast<size_t>(in.Integral<uint8_t>() % 9)};
    for (size_t i = 0; i < vin; ++i) mtx.vin.emplace_back(COutPoint{Txid{}, static_cast<uint32_t>(i)});
    interfaces::WalletTx wtx;
    for (size_t i = 0; i < vout; ++i) {
        mtx.vout.emplace_back(Amount(in), CScript{} << OP_1);
        const uint8_t kind{in.Integral<uint8_t>()};
        // A kind divisible by three gives an output without an address. Any other kind fills the
        // whole key hash, so two outputs with kind 4 pay to the same address.
        if (kind % 3 == 0) {
            wtx.output_address.push_back(CNoDestination{});
        } else {
            uint160 h;
            std::fill(h.begin(), h.end(), kind);
            wtx.output_address.push_back(PKHash{h});
        }
    }
    // Sometimes breaks the match between addresses and outputs: the list is cut short or padded
    // with default destinations.
    if (in.Integral<uint8_t>() % 8 == 0) wtx.output_address.resize(in.Integral<uint8_t>() % 10);
    // CTransaction computes its hash when constructed, so this must come after the last change to
    // mtx.
    wtx.tx = std::make_shared<const CTransaction>(mtx);
    wtx.input_is_mine = Flags(in, vin);
    wtx.output_is_mine = Flags(in, vout);
    wtx.output_is_change = Flags(in, vout);
    wtx.output_address_is_mine = Flags(in, vout);
    wtx.credit = Amount(in);
    wtx.debit = Amount(in);
    wtx.time = in.Integral<int64_t>();
    wtx.is_coinbase = in.Bool();
    if (in.Bool()) wtx.value_map["to"] = in.String(16);
    if (in.Bool()) wtx.value_map["from"] = in.String(16);
    return wtx;
}

// The fields are drawn independently of each other and of the record, so contradictory states
// occur, such as a negative depth in the main chain.
interfaces::WalletTxStatus Status(FuzzInput& in)
{
    interfaces::WalletTxStatus st;
    st.block_height = in.Integral<int32_t>();
    st.blocks_to_maturity = in.Integral<int32_t>();
    st.depth = in.Integral<int32_t>();
    st.time_received = in.Integral<uint32_t>();
    st.is_trusted = in.Bool();
    st.is_abandoned = in.Bool();
    st.is_coinbase = in.Bool();
    st.is_in_main_chain = in.Bool();
    return st;
}

// Tells whether the record can be split into rows. Only std::runtime_error counts as a refusal; an
// exception of another type escapes and ends the run. The result is the prediction that the wallet
// model's load is later held to.
bool Splits(const interfaces::WalletTx& wtx)
{
    try {
        const auto rows{TransactionRecord::decomposeTransaction(wtx)};
        for (const auto& r : rows) {
            assert(r.output_index >= 0);
            // With three outputs the index may be 0 to 2. With none, the bound is 1, so a row may
            // still carry index 0.
            assert(r.output_index < std::max<int>(1, static_cast<int>(wtx.tx->vout.size())));
        }
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    FuzzInput in{data, size};
    guitest::FakeNode node;
    node.best_block_hash = uint256::FromHex(std::string(63, '0') + "5").value();
    auto owned{std::make_unique<guitest::TxFakeWallet>()};
    // Ownership moves into the wallet model below, so this pointer is good only while that model
    // lives; it is used again only inside the branch where the model exists.
    guitest::TxFakeWallet* fake{owned.get()};

    const uint32_t count{in.Integral<uint8_t>() % 5u};
    bool all_split{true};
    for (uint32_t n = 0; n < count; ++n) {
        interfaces::WalletTx wtx{Record(in, n)};
        // Splits() stands first so that each record is split, even after an earlier one was
        // refused.
        all_split = Splits(wtx) && all_split;
        fake->statuses[wtx.tx->GetHash()] = Status(in);
        // The record alone: its status from arbitrary values.
        TransactionRecord rec{wtx.tx->GetHash(), wtx.time};
        rec.type = static_cast<TransactionRecord::Type>(in.Integral<uint8_t>() % 6);
        // Clearing the sign bit keeps the index non-negative: -1 becomes 2147483647.
        rec.output_index = in.Integral<int32_t>() & 0x7fffffff;
        rec.updateStatus(fake->statuses[wtx.tx->GetHash()], node.best_block_hash);
        assert(!rec.statusUpdateNeeded(node.best_block_hash));
        // Moved last, because the lines above still read the record and its hash.
        fake->txs.insert(std::move(wtx));
    }
    // One more, offered later through a notification.
    const interfaces::WalletTx late{Record(in, 99)};
    // Settled before the wallet offers the record, to be compared with the row count after the
    // notification. Its number 99 cannot clash with the loop's, which go no higher than 3.
    const bool late_splits{Splits(late)};

    ClientModel client{node, nullptr};
    std::unique_ptr<WalletModel> wallet_model;
    try {
        // Builds its transaction table.
        wallet_model = std::make_unique<WalletModel>(std::move(owned), client, setup.style.get());
    } catch (const std::runtime_error&) {
        // Together with the assertion after the block, this demands that loading fails exactly
        // when at least one record could not be split.
        assert(!all_split);
    }
    if (wallet_model) {
        assert(all_split);
        // A second table over the same wallet: a refused load leaves its
        // subscriptions behind no more than the first's.
        const size_t before{fake->Subscriptions()};
        fake->throw_on_list = true;
        try {
            TransactionTableModel refused{setup.style.get(), wallet_model.get()};
            assert(false);
        } catch (const std::runtime_error&) {
        }
        assert(fake->Subscriptions() == before);
        fake->throw_on_list = false;

        TransactionTableModel* model{wallet_model->getTransactionTableModel()};
        const int rows{model->rowCount()};
        TransactionFilterProxy proxy;
        proxy.setSourceModel(model);
        // The minimum amount and search text may hide rows, so the loops below take their bounds
        // from the proxy, not from the table.
        proxy.setMinAmount(in.Integral<int64_t>());
        proxy.setSearchString(QString::fromStdString(in.String(4)));
        for (int r = 0; r < proxy.rowCount(); ++r) {
            for (int c = 0; c < proxy.columnCount(); ++c) {
                const QModelIndex i{proxy.index(r, c)};
                for (int role : {int{Qt::DisplayRole}, int{Qt::EditRole}, int{Qt::DecorationRole}, int{Qt::ToolTipRole},
                                 int{Qt::ForegroundRole}, int{Qt::TextAlignmentRole}}) {
                    (void)i.data(role);
                }
                // Walks the table's own roles as one run of consecutive numbers, from TypeRole to
                // RawDecorationRole.
                for (int role = TransactionTableModel::TypeRole; role <= TransactionTableModel::RawDecorationRole; ++role) {
                    (void)i.data(role);
                }
            }
        }
        // The wallet must hold the record before the notification, so that the table can look it
        // up by hash.
        fake->txs.insert(late);
        // Status 0 announces a new transaction, and 2 below a deleted one. An accepted record may
        // add rows here, but after the deletion the count must be back at its old value either
        // way.
        model->updateTransaction(QString::fromStdString(late.tx->GetHash().GetHex()), 0, true);
        if (!late_splits) assert(model->rowCount() == rows);
        model->updateTransaction(QString::fromStdString(late.tx->GetHash().GetHex()), 2, true);
        assert(model->rowCount() == rows);
        // The wallet model was built on the client, so it goes before the client stops. This also
        // destroys the fake wallet and the table.
        wallet_model.reset();
    }
    client.stop();
    return 0;
}
