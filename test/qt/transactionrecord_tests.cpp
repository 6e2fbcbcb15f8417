// Splitting wallet transactions into rows and the rows' status, over
// hand-made wallet records: the shapes here (foreign "from" entries, flag
// combinations, out-of-range sums) are ones a real wallet rarely or never
// gives. The real-wallet table is in transactiontable_tests.cpp.
#include <chainparams.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/transactionrecord.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

namespace {

// Feeds hand-made wallet records to TransactionRecord and checks the rows and the status that come
// out. MakeWtx builds a record from ownership flags and amounts that needn't agree with each
// other, decomposeTransaction splits it, and ExpectRows compares the rows field by field. The
// later tests fill a WalletTxStatus instead and look at what updateStatus stores: the state, the
// sort key and the block hash that decides when a refresh is due. Addresses depend on the selected
// chain, so the fixture picks regtest before each test.
uint256 Hash(uint8_t n)
{
    uint256 h;
    *h.begin() = n;
    return h;
}

// Equal numbers give equal addresses and different numbers different ones, so expected texts can
// be made by encoding the same call again.
CTxDestination Dest(uint8_t n)
{
    uint160 h;
    std::fill(h.begin(), h.end(), n);
    return PKHash{h};
}

// A wallet record with the given inputs' ownership and outputs.
struct TxOut {
    CAmount value;
    CTxDestination dest;
    bool mine;
    bool change;
    // Separate from mine: an output can belong to the wallet while its address isn't recognised as
    // the wallet's. Such an output still gives a row, but one without that address.
    bool dest_mine;
};

// Debit and credit are stored as given, not summed from the outputs, which is how the tests reach
// sums that don't add up. The lists of addresses and flags run parallel to the outputs, one entry
// for each.
interfaces::WalletTx MakeWtx(std::vector<bool> inputs_mine, const std::vector<TxOut>& outs, CAmount debit,
                             CAmount credit, bool coinbase = false)
{
    CMutableTransaction mtx;
    // The index makes the inputs differ, as they all share the null txid.
    for (size_t i = 0; i < inputs_mine.size(); ++i) mtx.vin.emplace_back(COutPoint{Txid{}, static_cast<uint32_t>(i)});
    if (coinbase) mtx.vin.resize(1);
    interfaces::WalletTx wtx;
    for (const TxOut& o : outs) {
        mtx.vout.emplace_back(o.value, CScript{} << OP_1);
        wtx.output_address.push_back(o.dest);
        wtx.output_is_mine.push_back(o.mine);
        wtx.output_is_change.push_back(o.change);
        wtx.output_address_is_mine.push_back(o.dest_mine);
    }
    wtx.tx = std::make_shared<const CTransaction>(mtx);
    // Moved only now, because the loop at the top still needs the number of inputs.
    wtx.input_is_mine = std::move(inputs_mine);
    wtx.debit = debit;
    wtx.credit = credit;
    wtx.time = 1700000000;
    // The record's own flag marks a coinbase here. It isn't worked out from the transaction.
    wtx.is_coinbase = coinbase;
    return wtx;
}

struct Row {
    TransactionRecord::Type type;
    std::string address;
    CAmount debit;
    CAmount credit;
    int output_index;
};

void ExpectRows(const QList<TransactionRecord>& got, const std::vector<Row>& want, const char* what)
{
    // A wrong count leaves this helper at once, so the loop never reads past the shorter list. The
    // caller goes on with its next case.
    ASSERT_EQ(static_cast<size_t>(got.size()), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        const TransactionRecord& r{got[static_cast<qsizetype>(i)]};
        EXPECT_EQ(r.type, want[i].type) << what << " row " << i;
        EXPECT_EQ(r.address, want[i].address) << what << " row " << i;
        EXPECT_EQ(r.debit, want[i].debit) << what << " row " << i;
        EXPECT_EQ(r.credit, want[i].credit) << what << " row " << i;
        EXPECT_EQ(r.output_index, want[i].output_index) << what << " row " << i;
        EXPECT_EQ(r.time, 1700000000) << what;
    }
}

class TransactionRecordTests : public testing::Test
{
protected:
    // Encoding an address needs chain parameters, so they must be chosen before a test body runs.
    void SetUp() override { SelectParams(ChainType::REGTEST); }
};

TEST_F(TransactionRecordTests, DecomposeTable)
{
    using T = TransactionRecord;
    const CTxDestination none{CNoDestination{}};
    const std::string a1{EncodeDestination(Dest(1))}, a2{EncodeDestination(Dest(2))};
    const CAmount C{COIN};

    struct Case {
        const char* what;
        interfaces::WalletTx wtx;
        std::vector<Row> rows;
    };
    std::vector<Case> cases;
    // For a coinbase the owned input changes nothing. The second output is owned, but its address
    // isn't the wallet's, so its address text stays empty.
    cases.push_back({"coinbase to two owned outputs, input flag set",
                     MakeWtx({true}, {{25 * C, Dest(1), true, false, true}, {25 * C, Dest(2), true, false, false}}, 0,
                             50 * C, /*coinbase=*/true),
                     {{T::Mined, a1, 0, 25 * C, 0}, {T::Mined, "", 0, 25 * C, 1}}});
    // The row carries credit minus debit: 3 - 2 = 1 coin.
    cases.push_back({"mixed inputs: one Other row with the net effect",
                     MakeWtx({true, false}, {{3 * C, Dest(1), true, false, true}}, 2 * C, 3 * C),
                     {{T::Other, "", C, 0, 0}}});
    // The fee is the debit minus all outputs, change included: 1.6 - 1.5 = 0.1. The payment's row
    // therefore shows -1.1.
    cases.push_back({"payment and change: fee on the payment, no change row",
                     MakeWtx({true}, {{C, Dest(1), false, false, false}, {C / 2, Dest(2), true, true, true}},
                             16 * C / 10, C / 2),
                     {{T::SentToAddress, a1, -11 * C / 10, 0, 0}}});
    // The fee is 3 - 2 = 1 coin. It goes to the first row only, so that the rows still add up to
    // the debit.
    cases.push_back({"two payments: the whole fee on the first",
                     MakeWtx({true}, {{C, Dest(1), false, false, false}, {C, Dest(2), false, false, false}}, 3 * C, 0),
                     {{T::SentToAddress, a1, -2 * C, 0, 0}, {T::SentToAddress, a2, -C, 0, 1}}});
    // Debit minus outputs is 0.5 - 1 = -0.5 here. Adding that would make the payment look smaller
    // than it is.
    cases.push_back({"negative fee adds nothing",
                     MakeWtx({true}, {{C, Dest(1), false, false, false}}, C / 2, 0),
                     {{T::SentToAddress, a1, -C, 0, 0}}});
    // One output gives two rows with the same output index, the sent one first.
    cases.push_back({"to own address, not change: sent and received",
                     MakeWtx({true}, {{C, Dest(1), true, false, true}}, C, C),
                     {{T::SentToAddress, a1, -C, 0, 0}, {T::ReceivedWithAddress, a1, 0, C, 0}}});
    cases.push_back({"no destination, no order form: empty address",
                     MakeWtx({true}, {{C, none, false, false, false}}, C, 0), {{T::SentToOther, "", -C, 0, 0}}});
    cases.push_back({"received, destination not the wallet's, no from entry",
                     MakeWtx({false}, {{C, Dest(1), true, false, false}}, 0, C),
                     {{T::ReceivedFromOther, "", 0, C, 0}}});
    cases.push_back({"nothing owned, nothing sent", MakeWtx({false}, {{C, Dest(1), false, false, false}}, 0, 0), {}});
    // The debit of 0 also makes the fee negative, so again only the output's value is shown.
    cases.push_back({"no inputs at all counts as all from the wallet",
                     MakeWtx({}, {{C, Dest(1), false, false, false}}, 0, 0), {{T::SentToAddress, a1, -C, 0, 0}}});
    for (const Case& c : cases) ExpectRows(TransactionRecord::decomposeTransaction(c.wtx), c.rows, c.what);

    // The order form fills the texts of rows without an address.
    auto sent{MakeWtx({true}, {{C, none, false, false, false}}, C, 0)};
    // The text is taken from the record's "to" entry because the output has no destination to
    // encode.
    sent.value_map["to"] = "Shop";
    ExpectRows(TransactionRecord::decomposeTransaction(sent), {{T::SentToOther, "Shop", -C, 0, 0}}, "to entry");
    auto received{MakeWtx({false}, {{C, Dest(1), true, false, false}}, 0, C)};
    // The output is owned but its address isn't the wallet's, so the sender's text stands in the
    // address field.
    received.value_map["from"] = "Alice";
    ExpectRows(TransactionRecord::decomposeTransaction(received), {{T::ReceivedFromOther, "Alice", 0, C, 0}},
               "from entry");
}

TEST_F(TransactionRecordTests, SharedDestinationTextsKeepEachAddress)
{
    // One text cache across transactions, as a table's load uses it: equal
    // hash bytes under other kinds of destination are other addresses, and
    // a repeated destination gives its text again.
    uint160 bytes;
    std::fill(bytes.begin(), bytes.end(), 7);
    // Six entries, four different addresses: three kinds over the same bytes, then Dest(8). The
    // fourth and the last repeat earlier ones.
    const std::vector<CTxDestination> dests{PKHash{bytes}, ScriptHash{bytes}, WitnessV0KeyHash{bytes}, PKHash{bytes},
                                            Dest(8), WitnessV0KeyHash{bytes}};
    DestinationTexts texts;
    std::set<std::string> seen;
    for (size_t i = 0; i < dests.size(); ++i) {
        // The second output pays the same destination but isn't owned, so each transaction still
        // gives exactly one row.
        const auto wtx{MakeWtx({false}, {{COIN, dests[i], true, false, true}, {COIN, dests[i], false, false, false}},
                               0, COIN)};
        // The cache outlives the single call. A key made of the hash bytes alone would give the
        // second entry the first one's address.
        const auto rows{TransactionRecord::decomposeTransaction(wtx, &texts)};
        ExpectRows(rows, {{TransactionRecord::ReceivedWithAddress, EncodeDestination(dests[i]), 0, COIN, 0}},
                   "shared texts");
        seen.insert(rows.front().address);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST_F(TransactionRecordTests, ShortFlagListsAndBadSumsAreSafe)
{
    // Flags missing for the second output read as unset.
    auto wtx{MakeWtx({false}, {{COIN, Dest(1), true, false, true}, {COIN, Dest(2), true, false, true}}, 0, 2 * COIN)};
    // Without its flag the second output no longer counts as owned, which leaves one row of two.
    wtx.output_is_mine.resize(1);
    wtx.output_address.clear();
    EXPECT_EQ(TransactionRecord::decomposeTransaction(wtx).size(), 1);
    // The transaction itself still has an input, so this differs from the case without inputs in
    // the table above. The missing flag must not turn the receipt into a payment.
    wtx.input_is_mine.clear();
    EXPECT_EQ(TransactionRecord::decomposeTransaction(wtx).size(), 1);

    // Each value is within range alone, but the sum is one unit above MAX_MONEY.
    auto over{MakeWtx({true}, {{MAX_MONEY, Dest(1), false, false, false}, {1, Dest(2), false, false, false}}, 0, 0)};
    EXPECT_THROW(TransactionRecord::decomposeTransaction(over), std::runtime_error);
    // Taking the outputs from the smallest 64-bit number would overflow, so the debit has to be
    // rejected before the fee is worked out.
    auto bad_debit{MakeWtx({true}, {{COIN, Dest(1), false, false, false}}, std::numeric_limits<CAmount>::min(), 0)};
    EXPECT_THROW(TransactionRecord::decomposeTransaction(bad_debit), std::runtime_error);
    // A default record has no transaction at all and must give no rows.
    interfaces::WalletTx empty;
    EXPECT_TRUE(TransactionRecord::decomposeTransaction(empty).isEmpty());
}

TEST_F(TransactionRecordTests, StatusTable)
{
    using S = TransactionStatus;
    struct Case {
        const char* what;
        TransactionRecord::Type type;
        int depth;
        bool abandoned;
        int to_maturity;
        bool main_chain;
        S::Status status;
        int matures_in;
    };
    // A negative depth wins over the abandoned flag. Mined rows go by blocks to maturity instead
    // of depth, so one with depth 1 and nothing left to wait is already confirmed, while depth 97
    // with 3 to go is immature.
    constexpr Case kCases[]{
        {"depth -1", TransactionRecord::SentToAddress, -1, false, 0, false, S::Conflicted, 0},
        {"depth 0", TransactionRecord::SentToAddress, 0, false, 0, false, S::Unconfirmed, 0},
        {"depth 1", TransactionRecord::ReceivedWithAddress, 1, false, 0, true, S::Confirming, 0},
        {"depth 5", TransactionRecord::ReceivedWithAddress, 5, false, 0, true, S::Confirming, 0},
        {"depth 6", TransactionRecord::ReceivedWithAddress, 6, false, 0, true, S::Confirmed, 0},
        {"abandoned at 0", TransactionRecord::SentToAddress, 0, true, 0, false, S::Abandoned, 0},
        {"abandoned at -1", TransactionRecord::SentToAddress, -1, true, 0, false, S::Conflicted, 0},
        {"mined, matured, shallow", TransactionRecord::Mined, 1, false, 0, true, S::Confirmed, 0},
        {"mined, 3 to go, main chain", TransactionRecord::Mined, 97, false, 3, true, S::Immature, 3},
        {"mined, 3 to go, off the chain", TransactionRecord::Mined, 0, false, 3, false, S::NotAccepted, 7},
    };
    const uint256 tip{Hash(1)};
    for (const Case& c : kCases) {
        TransactionRecord rec{Txid{}, 0};
        rec.type = c.type;
        rec.status.matures_in = 7; // an earlier value, kept off the main chain
        rec.status.needs_update = true;
        interfaces::WalletTxStatus st;
        st.depth = c.depth;
        st.is_abandoned = c.abandoned;
        st.blocks_to_maturity = c.to_maturity;
        st.is_in_main_chain = c.main_chain;
        // Held true in every case, so that the balance check below depends on maturity alone.
        st.is_trusted = true;
        rec.updateStatus(st, tip);
        EXPECT_EQ(rec.status.status, c.status) << c.what;
        // Only an immature row in the main chain writes this field. In the other cases the 7 set
        // above must survive.
        EXPECT_EQ(rec.status.matures_in, c.status == S::Immature ? 3 : 7) << c.what;
        EXPECT_EQ(rec.status.depth, c.depth) << c.what;
        EXPECT_EQ(rec.status.counts_for_balance, c.to_maturity <= 0) << c.what;
        EXPECT_EQ(rec.status.cur_block_hash, tip) << c.what;
        EXPECT_FALSE(rec.status.needs_update) << c.what;
        // The update stored the tip and cleared the request flag, so asking again for the same tip
        // needs no work.
        EXPECT_FALSE(rec.statusUpdateNeeded(tip)) << c.what;
    }
}

TEST_F(TransactionRecordTests, SortKeys)
{
    TransactionRecord rec{Txid{}, 0};
    rec.type = TransactionRecord::SentToOther;
    rec.output_index = 7;
    interfaces::WalletTxStatus st;
    st.block_height = std::numeric_limits<int>::max();
    st.time_received = 4000000000u;
    rec.updateStatus(st, Hash(1));
    // The key starts with block height, coinbase flag, receive time and output index. Numbers are
    // padded with zeros to a fixed width, so comparing the text orders them like the numbers. The
    // largest int as height sorts after any real block.
    EXPECT_EQ(rec.status.sort_key, "2147483647-0-4000000000-0000000007-2");
    st.block_height = 5;
    st.is_coinbase = true;
    rec.type = TransactionRecord::Mined;
    rec.updateStatus(st, Hash(1));
    EXPECT_EQ(rec.status.sort_key, "0000000005-1-4000000000-0000000007-9");

    // Every output index fits its field: the keys of 1001 outputs of one
    // transaction sort in output order.
    std::vector<std::string> keys;
    // Crossing from 999 to 1000 is the point of the range: without padding "1000" would sort
    // before "999".
    for (int i = 0; i <= 1000; ++i) {
        rec.output_index = i;
        rec.type = TransactionRecord::ReceivedWithAddress;
        // The key is rebuilt only here, so changing the index alone would leave the old key in
        // place.
        rec.updateStatus(st, Hash(1));
        keys.push_back(rec.status.sort_key);
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The largest index has ten digits and fills its field completely, yet it must still sort
    // last.
    rec.output_index = std::numeric_limits<int>::max();
    rec.updateStatus(st, Hash(1));
    EXPECT_GT(rec.status.sort_key, keys.back());
}

TEST_F(TransactionRecordTests, StatusUpdateNeeded)
{
    TransactionRecord rec{Txid{}, 0};
    EXPECT_TRUE(rec.statusUpdateNeeded(Hash(1))); // fresh: null block hash
    rec.updateStatus(interfaces::WalletTxStatus{}, Hash(1));
    EXPECT_FALSE(rec.statusUpdateNeeded(Hash(1)));
    // A new tip makes the stored status stale, even though nothing asked for an update.
    EXPECT_TRUE(rec.statusUpdateNeeded(Hash(2)));
    // The flag forces a refresh although the block hash still matches.
    rec.status.needs_update = true;
    EXPECT_TRUE(rec.statusUpdateNeeded(Hash(1)));
    // A null hash marks a record that was never updated, so passing one as the current tip breaks
    // the precondition and aborts.
    EXPECT_DEATH(rec.statusUpdateNeeded(uint256{}), "block_hash.IsNull");
    const TransactionRecord named{Txid::FromUint256(Hash(1)), 0};
    EXPECT_EQ(named.getTxHash().toStdString(), Hash(1).ToString());
}

} // namespace
