// Spendable coins and the selection driver on a wallet over a regtest node:
// which owned outputs are listed and at what cost, the version-3 choice, the
// coin-control views, the preselected inputs, and the driver's filter steps
// and errors. A chain double over the rig's chain sets the node-side
// figures: mempool ancestry, package limits and bump fees.
#include "wallet_rig.h"

#include "fee_chain_double.h"

#include <key_io.h>
#include <policy/truc_policy.h>
#include <script/descriptor.h>
#include <wallet/coincontrol.h>
#include <wallet/spend.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// Mempool ancestry, package limits and bump fees as the test sets them.
class SpendChain : public FeeChainDouble
{
public:
    using FeeChainDouble::FeeChainDouble;

    // Ancestor limit first, descendant limit second. While unset, the question goes on to the base
    // double, so a test that doesn't care about limits gets the ordinary answer.
    std::optional<std::pair<unsigned int, unsigned int>> m_limits;
    // txid -> (ancestors, cluster count); 0 and 0 when absent.
    std::map<Txid, std::pair<size_t, size_t>> m_ancestry;
    // Extra fee owed for spending an outpoint, in absolute units and independent of the fee rate
    // asked about. An outpoint without an entry owes 0.
    std::map<COutPoint, CAmount> m_bump_fees;
    // Makes just the combined figure unknown. The individual fees stay available, so coins can
    // still be listed and priced, and the failure surfaces later, when a selection asks for the
    // sum.
    bool m_combined_unknown{false};

    // Both counts are written even for an unknown transaction, so a caller doesn't read back its
    // own starting values. The two trailing pointers are ignored and whatever they point to stays
    // unchanged.
    void getTransactionAncestry(const Txid& txid, size_t& ancestors, size_t& cluster_count, size_t*, CAmount*) override
    {
        const auto it{m_ancestry.find(txid)};
        ancestors = it == m_ancestry.end() ? 0 : it->second.first;
        cluster_count = it == m_ancestry.end() ? 0 : it->second.second;
    }
    void getPackageLimits(unsigned int& ancestors, unsigned int& descendants) override
    {
        if (!m_limits) return FeeChainDouble::getPackageLimits(ancestors, descendants);
        std::tie(ancestors, descendants) = *m_limits;
    }
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                             const CFeeRate&) override
    {
        std::map<COutPoint, CAmount> fees;
        // Each requested outpoint gets an entry, zero included, so a caller may look up any
        // outpoint it asked about without handling a gap.
        for (const COutPoint& outpoint : outpoints) fees[outpoint] = BumpFee(outpoint);
        return fees;
    }
    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate&) override
    {
        if (m_combined_unknown) return std::nullopt;
        CAmount total{0};
        // A plain sum with no discount for shared ancestors. The combined fee therefore equals the
        // individual fees added up, and a selection gains nothing from this double by picking
        // coins with common parents.
        for (const COutPoint& outpoint : outpoints) total += BumpFee(outpoint);
        return total;
    }
    interfaces::BumpFees calculateBumpFees(const std::vector<COutPoint>& outpoints, const CFeeRate& rate) override
    {
        return {calculateIndividualBumpFees(outpoints, rate), calculateCombinedBumpFee(outpoints, rate)};
    }

private:
    CAmount BumpFee(const COutPoint& outpoint) const
    {
        const auto it{m_bump_fees.find(outpoint)};
        return it == m_bump_fees.end() ? 0 : it->second;
    }
};

// Inputs carry no signatures, so the txid follows from the version, the outpoints and the outputs
// alone. Two calls with equal arguments give the same txid, which the wallet would take for one
// transaction; callers have to vary something.
CTransactionRef MakeTx(const std::vector<COutPoint>& ins, const std::vector<CTxOut>& outs, uint32_t version = 2)
{
    CMutableTransaction mtx;
    mtx.version = version;
    for (const COutPoint& in : ins) mtx.vin.emplace_back(in);
    mtx.vout = outs;
    return std::make_shared<const CTransaction>(std::move(mtx));
}

// Flattens the buckets into a set, so order and repeats are lost. Tests that care about a coin
// being listed twice must check Size() or the group counts as well.
std::set<COutPoint> Outpoints(const CoinsResult& coins)
{
    std::set<COutPoint> out;
    for (const COutput& coin : coins.AllOutputs()) out.insert(coin.outpoint);
    return out;
}

// Searches bucket by bucket and returns a reference into the given result, which must outlive it.
// A coin that isn't listed throws, so the test fails there instead of reading something else.
const COutput& Find(const CoinsResult& coins, const COutPoint& outpoint)
{
    for (const auto& [type, bucket] : coins.coins_by_type) {
        for (const COutput& coin : bucket) {
            if (coin.outpoint == outpoint) return coin;
        }
    }
    throw std::runtime_error("coin not listed");
}

// Puts the tag in the first byte and leaves the other bytes zero, so distinct tags give distinct
// hashes that are the same on every run.
uint256 Hash(uint8_t tag)
{
    uint256 h;
    h.begin()[0] = tag;
    return h;
}

// Tells a failure without text from one that explains itself. The driver tests use it for a target
// that simply isn't covered, as opposed to the long-chain, weight and bump fee messages.
bool IsPlainFailure(const util::Result<SelectionResult>& r) { return !r && util::ErrorString(r).original.empty(); }

// 10 tovin per vbyte now and later, a 31-byte change output.
void SetParams(SelectionParams& params)
{
    params.m_effective_rate = CFeeRate{10000};
    params.m_long_term_rate = CFeeRate{10000};
    params.m_discard_rate = CFeeRate{3000};
    params.m_change_output_size = 31;
    params.m_change_input_size = 68;
    params.m_change_fee = 310;
    // Creating the change output costs 31 * 10 = 310 and spending it later 68 * 10 = 680, so 990
    // in all. A changeless selection may overshoot its target by about that much before change
    // becomes the better deal, which decides several expected results below.
    params.m_cost_of_change = 310 + 680;
    params.m_min_change_target = 50000;
    params.m_min_viable_change = 680;
    // Size of the transaction without inputs and change, in vbytes. It weighs 4 * 11 = 44, the
    // figure the weight table of WeightAndBumpFeeErrors starts from.
    params.m_base_size = 11;
    params.m_max_tx_weight = 400000;
}

// Fixture for a wallet whose node answers can be overridden. Transactions go straight into the
// wallet with a chosen state instead of through the node, so depth, conflicts and mempool ancestry
// are whatever a test declares. Tests build coins with the Pay and Own helpers, then either list
// them with List or run the whole selection with Select.
class SpendTest : public WalletRig
{
protected:
    // Keeps the rig from creating its wallet during its own set-up. That wallet would be attached
    // to the rig's chain, before the double exists.
    bool CreateOnSetUp() const override { return false; }
    void SetUp() override
    {
        WalletRig::SetUp();
        // The order matters: the rig must have built its chain before the double can wrap it, and
        // the context must point to the double before Create, so that the wallet's questions reach
        // the double.
        m_double = std::make_unique<SpendChain>(*m_chain);
        m_context.chain = m_double.get();
        m_wallet = Follow(Create(WALLET_NAME));
        ASSERT_TRUE(m_wallet);
        MineTo(testlib::kTrue, 10);
        LOCK(W().m_wallet_mutex);
        // Sets the wallet's idea of the tip by hand. Depths are counted from this height, so
        // AtDepth gives the promised depth only while it stays at 10.
        W().UpdateLastBlockProcessedInMemory(AtHeight(10)->GetBlockHash(), 10);
        m_to = Script(NewDest());
    }

    SpendChain& Double() { return *m_double; }
    // Confirmed in the block that gives it this depth (1 to 10).
    TxState AtDepth(int depth)
    {
        // With the tip at 10, a block at height h has depth 10 - h + 1. Depth 1 is thus height 10,
        // depth 6 is height 5 and depth 10 is height 1.
        const int height{11 - depth};
        return TxStateConfirmed{AtHeight(height)->GetBlockHash(), height, 1};
    }
    const CWalletTx& Add(const CTransactionRef& tx, const TxState& state)
    {
        const CWalletTx* wtx{W().AddToWallet(tx, state)};
        EXPECT_TRUE(wtx);
        return *wtx;
    }
    // A payment from outside; spends a made-up outpoint.
    const CWalletTx& Pay(const std::vector<CTxOut>& outs, const TxState& state, uint32_t version = 2)
    {
        uint256 made_up;
        // The tag is raised before use, so each payment spends another outpoint and gets another
        // txid, even with equal outputs. Two payments sharing an outpoint would conflict with each
        // other. The tag is one byte, so it repeats after 256 payments in a test. The second byte
        // keeps these hashes apart from those of Hash, where it is zero.
        made_up.begin()[0] = ++m_tag;
        made_up.begin()[1] = 0xee;
        return Add(MakeTx({COutPoint{Txid::FromUint256(made_up), 0}}, outs, version), state);
    }
    COutPoint PayOne(CAmount value, const TxState& state, uint32_t version = 2)
    {
        return COutPoint{Pay({CTxOut{value, m_to}}, state, version).GetHash(), 0};
    }
    // The wallet spending its own outputs, in the mempool.
    const CWalletTx& Own(const std::vector<COutPoint>& ins, const std::vector<CTxOut>& outs, uint32_t version = 2)
    {
        return Add(MakeTx(ins, outs, version), TxStateInMempool{});
    }
    // Asks for a new change address on each call, so two change outputs share a destination only
    // when a test stores the script and uses it twice.
    CScript Change() { return Script(*W().GetNewChangeDestination(OutputType::BECH32)); }
    // Unconfirmed own change worth value, with the given mempool ancestry.
    COutPoint OwnChange(CAmount value, size_t ancestors = 1, size_t cluster = 1)
    {
        // The parent is confirmed and worth 1000 more, which becomes the fee of the spending
        // transaction. For a change of 50000 the parent holds 51000. Since the parent is spent at
        // once, this helper adds a single spendable coin to the wallet.
        const COutPoint parent{PayOne(value + 1000, AtDepth(6))};
        const CWalletTx& wtx{Own({parent}, {CTxOut{value, Change()}})};
        // Recorded under the child's txid, which is known only once the transaction is built. The
        // default of 1 and 1 counts the transaction alone.
        Double().m_ancestry[wtx.GetHash()] = {ancestors, cluster};
        return COutPoint{wtx.GetHash(), 0};
    }
    void Import(const std::string& text)
    {
        // Parsing fills this with any private keys found in the text, and it is then handed to the
        // wallet along with the descriptor. That is how the pk() import becomes spendable, while
        // an addr() import brings no key.
        FlatSigningProvider keys;
        std::string error;
        auto parsed{ParseDescriptor(text, keys, error, /*require_checksum=*/false)};
        ASSERT_EQ(parsed.size(), 1U) << error;
        WalletDescriptor desc{std::move(parsed.at(0)), 0, 0, 0, 0};
        LOCK(W().m_wallet_mutex);
        ASSERT_TRUE(W().AddWalletDescriptor(desc, keys, "", /*internal=*/false));
    }

    // Takes the wallet lock itself. Tests that already hold it for a longer stretch call
    // FindSpendableCoins directly.
    CoinsResult List(const CCoinControl* cc = nullptr, std::optional<CFeeRate> rate = std::nullopt,
                     const SpendableCoinFilter& filter = {})
    {
        LOCK(W().m_wallet_mutex);
        return FindSpendableCoins(W(), cc, rate, filter);
    }

    // Lists the coins at the parameters' rate, collects the preselected
    // ones and runs the driver.
    util::Result<SelectionResult> Select(CAmount target, const CCoinControl& cc, const SelectionParams& params)
    {
        LOCK(W().m_wallet_mutex);
        CoinsResult preset;
        // Preselected coins are priced first, and an error there ends the run with its text
        // unchanged, before automatic coins are even listed.
        if (cc.HasSelected()) {
            auto collected{CollectPreselectedInputs(W(), cc, params)};
            if (!collected) return util::Error{util::ErrorString(collected)};
            preset = std::move(*collected);
        }
        CoinsResult available;
        // Passing the coin control keeps the preselected coins out of this list, so none can be
        // counted on both sides. When adding inputs is disallowed the list stays empty and the
        // preselected coins must carry the whole target.
        if (cc.m_add_inputs) available = FindSpendableCoins(W(), &cc, params.m_effective_rate);
        return SelectInputsForTarget(W(), available, preset, target, cc, params);
    }

    std::unique_ptr<SpendChain> m_double;
    CScript m_to;
    uint8_t m_tag{0};
};

// ---- spendable coins ----

TEST_F(SpendTest, WhichOutputsAreListed)
{
    const COutPoint deep{PayOne(100000, AtDepth(6))};
    // Output 0 is spent by the wallet's own transaction below and output 1 gets locked, so neither
    // shows under the defaults although both are confirmed.
    const CWalletTx& two{Pay({CTxOut{200000, m_to}, CTxOut{300000, m_to}}, AtDepth(1))};
    const COutPoint spent{two.GetHash(), 0}, locked{two.GetHash(), 1};
    // Left the mempool unconfirmed, and conflicted by a block: neither output.
    const CWalletTx& gone{Pay({CTxOut{400000, m_to}, CTxOut{500000, m_to}}, TxStateInactive{})};
    const COutPoint conflicted{PayOne(600000, TxStateBlockConflicted{AtHeight(9)->GetBlockHash(), 9})};
    const COutPoint foreign{PayOne(50000, TxStateInMempool{})};
    const COutPoint own{Own({spent}, {CTxOut{150000, Change()}}).GetHash(), 0};
    // Either side of a replacement.
    const COutPoint replaced{Own({PayOne(80000, AtDepth(3))}, {CTxOut{70000, Change()}}).GetHash(), 0};
    // Each side of the replacement spends its own parent, because the relation is set up through
    // the map entries below and not through a shared input. Both are own change in the mempool, so
    // those entries alone are what makes them unsafe.
    const COutPoint replacement{Own({PayOne(90000, AtDepth(3))}, {CTxOut{60000, Change()}}).GetHash(), 0};
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint{});
    cb.vin[0].scriptSig = CScript() << OP_11 << OP_0;
    cb.vout.emplace_back(700000, m_to);
    // Copied before the first coinbase is moved away. The different scriptSig then gives the copy
    // its own txid; with the same one the wallet would see a single transaction in two states.
    CMutableTransaction conflicted_cb{cb};
    conflicted_cb.vin[0].scriptSig = CScript() << OP_12 << OP_0;
    const COutPoint immature{Add(std::make_shared<const CTransaction>(std::move(cb)), AtDepth(1)).GetHash(), 0};
    // A coinbase whose block was replaced has no maturity to ask for.
    const COutPoint conflicted_coinbase{
        Add(std::make_shared<const CTransaction>(std::move(conflicted_cb)),
            TxStateBlockConflicted{AtHeight(9)->GetBlockHash(), 9})
            .GetHash(),
        0};
    {
        // Both entries are written directly into the wallet's map, one on each side. They exclude
        // the coins from the default list, and the option for unsafe coins brings them back.
        LOCK(W().m_wallet_mutex);
        W().mapWallet.at(replaced.hash).mapValue["replaced_by_txid"] = Hash(1).ToString();
        W().mapWallet.at(replacement.hash).mapValue["replaces_txid"] = Hash(1).ToString();
        ASSERT_TRUE(W().LockOutput(locked, /*persist=*/false));
    }

    struct Row {
        const char* what;
        std::function<void(CCoinControl&, SpendableCoinFilter&)> set;
        std::set<COutPoint> listed;
    };
    // Rows start from fresh controls and change one thing, so a listed set differs from the
    // defaults by the effect of that setting. By default the list holds the coin at depth 6 and
    // the wallet's own unconfirmed change, while a foreign unconfirmed payment has to be asked
    // for.
    const std::vector<Row> rows{
        {"defaults", [](auto&, auto&) {}, {deep, own}},
        {"unsafe too", [](CCoinControl& cc, auto&) { cc.m_include_unsafe = true; },
         {deep, own, foreign, replaced, replacement}},
        {"locked too", [](auto&, SpendableCoinFilter& f) { f.skip_locked = false; }, {deep, own, locked}},
        {"immature coinbase too", [](auto&, SpendableCoinFilter& f) { f.include_immature_coinbase = true; },
         {deep, own, immature}},
        {"depth 1 and more", [](CCoinControl& cc, auto&) { cc.m_min_depth = 1; }, {deep}},
        {"depth 5 and less", [](CCoinControl& cc, auto&) { cc.m_max_depth = 5; }, {own}},
        {"bounds are inclusive",
         [](auto&, SpendableCoinFilter& f) {
             // The bounds equal the two coins exactly, 100000 and 150000. In the next row each
             // bound moves inwards by one unit and both coins drop out, which fixes the comparison
             // on either side.
             f.min_amount = 100000;
             f.max_amount = 150000;
         },
         {deep, own}},
        {"bounds exclude",
         [](auto&, SpendableCoinFilter& f) {
             f.min_amount = 100001;
             f.max_amount = 149999;
         },
         {}},
        {"preselected", [&](CCoinControl& cc, auto&) { cc.Select(deep); }, {own}},
        {"preselected with unsafe", [&](CCoinControl& cc, auto&) {
             cc.m_include_unsafe = true;
             // Selecting a coin takes it off the automatic list even where the other settings
             // would let it in: foreign is the one unsafe coin absent from the expected set.
             cc.Select(foreign);
         },
         {deep, own, replaced, replacement}},
    };
    for (const Row& row : rows) {
        CCoinControl cc;
        SpendableCoinFilter filter;
        row.set(cc, filter);
        EXPECT_EQ(Outpoints(List(&cc, std::nullopt, filter)), row.listed) << row.what;
    }
    // Without coin control: the defaults.
    EXPECT_EQ(Outpoints(List()), (std::set<COutPoint>{deep, own}));
    // Nothing lets through the transaction that left the mempool or the
    // conflicted one.
    CCoinControl cc;
    cc.m_include_unsafe = true;
    SpendableCoinFilter all;
    all.skip_locked = false;
    all.include_immature_coinbase = true;
    const std::set<COutPoint> listed{Outpoints(List(&cc, std::nullopt, all))};
    // With all options open, these are deep, own, foreign, replaced, replacement, locked and
    // immature.
    EXPECT_EQ(listed.size(), 7u);
    for (const COutPoint& never :
         {COutPoint{gone.GetHash(), 0}, COutPoint{gone.GetHash(), 1}, conflicted, conflicted_coinbase, spent}) {
        EXPECT_FALSE(listed.contains(never)) << never.ToString();
    }
}

TEST_F(SpendTest, ReusedDestinations)
{
    // Avoiding reuse is a flag given at creation, so the default wallet is replaced. The tip and
    // the payee script that SetUp prepared belong to the old wallet and must be set again for the
    // new one, or the depths and ownership below would not hold.
    Unload(std::move(m_wallet));
    m_wallet = Follow(Create("reuse", WALLET_FLAG_AVOID_REUSE));
    ASSERT_TRUE(m_wallet);
    {
        LOCK(W().m_wallet_mutex);
        W().UpdateLastBlockProcessedInMemory(AtHeight(10)->GetBlockHash(), 10);
    }
    m_to = Script(NewDest());
    const CScript to{Script(NewDest())};
    // Two outputs share one destination. Spending the first leaves the second as the reused coin,
    // while fresh sits at a destination that has not been spent from.
    const CWalletTx& pay{Pay({CTxOut{COIN, to}, CTxOut{2 * COIN, to}}, AtDepth(3))};
    const COutPoint fresh{PayOne(3 * COIN, AtDepth(3))};
    // Spending one output marks the destination used.
    Own({COutPoint{pay.GetHash(), 0}}, {CTxOut{COIN / 2, Change()}}, 2);
    const COutPoint reused{pay.GetHash(), 1};

    CCoinControl cc;
    EXPECT_EQ(Outpoints(List(&cc)).count(reused), 1u);
    EXPECT_EQ(Outpoints(List(&cc)).count(fresh), 1u);
    cc.m_avoid_reuse = true;
    EXPECT_EQ(Outpoints(List(&cc)).count(reused), 0u);
    EXPECT_EQ(Outpoints(List(&cc)).count(fresh), 1u);
    // Without coin control the wallet's flag decides and the reused coin is left out. A default
    // coin control lists it, so passing none and passing an untouched one are different requests
    // for a wallet with this flag.
    EXPECT_EQ(Outpoints(List()).count(reused), 0u);
}

TEST_F(SpendTest, FeesAndBumpFeesOfListedCoins)
{
    const COutPoint confirmed{PayOne(100000, AtDepth(6))};
    const COutPoint unconfirmed{OwnChange(50000)};
    // An addr() output: owned, with no data to solve it.
    const std::string addr{EncodeDestination(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()})};
    Import("addr(" + addr + ")");
    const COutPoint unsolvable{
        Pay({CTxOut{30000, GetScriptForDestination(DecodeDestination(addr))}}, AtDepth(6)).GetHash(), 0};
    // Has to be in place before the priced listing; the listing without a rate still shows a bump
    // fee of 0.
    Double().m_bump_fees[unconfirmed] = 250;

    const CoinsResult plain{List()};
    EXPECT_EQ(plain.Size(), 3u);
    EXPECT_EQ(plain.total_amount, 180000);
    // Without a rate there is no fee and hence no effective value. The total is left unset and not
    // zero, so a caller can tell unpriced coins from worthless ones.
    EXPECT_FALSE(plain.total_effective_amount);
    for (const COutput& coin : plain.AllOutputs()) {
        EXPECT_FALSE(coin.fee);
        EXPECT_FALSE(coin.effective_value);
        EXPECT_EQ(coin.ancestor_bump_fee, 0);
    }

    const CoinsResult priced{List(nullptr, CFeeRate{10000})};
    struct Row {
        COutPoint outpoint;
        int input_vsize;
        bool solvable;
        CAmount fee, effective, bump;
    };
    // At 10 per vbyte an input of 68 vbytes costs 680. The unconfirmed coin also owes its bump fee
    // of 250, so 930 comes off 50000 and 49070 is left. An unsolvable coin has size -1, pays no
    // fee and keeps its full value as effective value.
    const Row rows[]{
        {confirmed, 68, true, 680, 100000 - 680, 0},
        {unconfirmed, 68, true, 680 + 250, 50000 - 930, 250},
        {unsolvable, -1, false, 0, 30000, 0},
    };
    for (const Row& row : rows) {
        const COutput& coin{Find(priced, row.outpoint)};
        EXPECT_EQ(coin.input_vsize, row.input_vsize) << row.outpoint.ToString();
        EXPECT_EQ(coin.solvable, row.solvable);
        EXPECT_EQ(coin.fee, row.fee);
        EXPECT_EQ(coin.effective_value, row.effective);
        EXPECT_EQ(coin.ancestor_bump_fee, row.bump);
    }
    // The totals are taken before the bump fees.
    EXPECT_EQ(priced.total_effective_amount, 180000 - 680 - 680);
}

TEST_F(SpendTest, EarlyStops)
{
    std::vector<COutPoint> coins;
    for (int i = 0; i < 3; ++i) {
        // Unconfirmed: only those can owe a bump fee.
        coins.push_back(OwnChange(3000));
        Double().m_bump_fees[coins.back()] = 100;
    }
    SpendableCoinFilter filter;
    // The listing stops as soon as the sum reaches the bound: 3000 is below 5000, 6000 is not, so
    // the third coin isn't looked at.
    filter.min_sum_amount = 5000;
    const CoinsResult enough{List(nullptr, CFeeRate{1000}, filter)};
    EXPECT_EQ(enough.Size(), 2u);
    EXPECT_EQ(enough.total_amount, 6000);
    // Returned before the bump fees.
    for (const COutput& coin : enough.AllOutputs()) EXPECT_EQ(coin.ancestor_bump_fee, 0);
    // The same coins without the bound run through to the end, where the bump fees are attached.
    // This shows that the zeros above come from the early return.
    EXPECT_EQ(List(nullptr, CFeeRate{1000}).AllOutputs()[0].ancestor_bump_fee, 100);

    // Held-back version-3 coins do not count towards max_count, and the
    // early return leaves them out.
    PayOne(3000, AtDepth(2));
    Pay({CTxOut{4000, m_to}, CTxOut{5000, m_to}}, TxStateInMempool{}, TRUC_VERSION);
    CCoinControl cc;
    cc.m_version = TRUC_VERSION;
    cc.m_include_unsafe = true;
    SpendableCoinFilter one;
    // The confirmed coin is the one that fills the count, whatever order the wallet visits its
    // transactions in, because the two unconfirmed version-3 outputs wait aside until the walk is
    // over.
    one.max_count = 1;
    const CoinsResult first{List(&cc, std::nullopt, one)};
    ASSERT_EQ(first.Size(), 1u);
    EXPECT_GT(first.AllOutputs()[0].depth, 0);
    // The confirmed coin and both version-3 outputs; a version-3 request
    // leaves the unconfirmed version-2 change out.
    EXPECT_EQ(List(&cc).Size(), 3u);
}

TEST_F(SpendTest, VersionThreeCoins)
{
    const COutPoint conf_v2{PayOne(10000, AtDepth(2))};
    const COutPoint conf_v3{PayOne(11000, AtDepth(2), TRUC_VERSION)};
    // Two outputs of one parent, 11000 together. They stand or fall as a pair, since the choice is
    // made between parent transactions and not between coins.
    const CWalletTx& small{Pay({CTxOut{5000, m_to}, CTxOut{6000, m_to}}, TxStateInMempool{}, TRUC_VERSION)};
    const COutPoint large{PayOne(20000, TxStateInMempool{}, TRUC_VERSION)};
    // This coin and with_child are worth more than large and would win on value alone. They are
    // disqualified by topology: version-3 policy permits one unconfirmed parent and one child, so
    // a further spend of either would not be accepted.
    const COutPoint two_ancestors{PayOne(30000, TxStateInMempool{}, TRUC_VERSION)};
    const COutPoint with_child{PayOne(40000, TxStateInMempool{}, TRUC_VERSION)};
    const COutPoint unconf_v2{PayOne(50000, TxStateInMempool{})};
    const COutPoint small0{small.GetHash(), 0}, small1{small.GetHash(), 1};
    // One ancestor is the transaction itself, so it may still have a child. Two means it already
    // has an unconfirmed parent.
    Double().m_ancestry[large.hash] = {1, 1};
    Double().m_ancestry[two_ancestors.hash] = {2, 2};
    {
        LOCK(W().m_wallet_mutex);
        // The wallet keeps its own note of a version-3 child in the mempool, and setting it is
        // enough to rule the parent out. The ancestry double is not told about any child.
        W().mapWallet.at(with_child.hash).m_truc_child_in_mempool = Txid::FromUint256(Hash(1));
    }

    struct Row {
        const char* what;
        uint32_t version;
        bool match;
        std::set<COutPoint> listed;
    };
    const std::vector<Row> rows{
        // Of the version-3 parents left, the one holding the most.
        {"version 3", TRUC_VERSION, true, {conf_v2, conf_v3, large}},
        {"version 2", 2, true, {conf_v2, conf_v3, unconf_v2}},
        {"any version", TRUC_VERSION, false,
         {conf_v2, conf_v3, small0, small1, large, two_ancestors, with_child, unconf_v2}},
    };
    // The version of the transaction being built decides which unconfirmed coins match, while
    // confirmed coins of either version appear in each row. With matching switched off, the
    // restrictions on parents are dropped too and both disqualified coins return.
    for (const Row& row : rows) {
        CCoinControl cc;
        cc.m_include_unsafe = true;
        cc.m_version = row.version;
        SpendableCoinFilter filter;
        filter.match_truc_version = row.match;
        EXPECT_EQ(Outpoints(List(&cc, std::nullopt, filter)), row.listed) << row.what;
    }
    // Without the larger parent, both outputs of the smaller one.
    {
        LOCK(W().m_wallet_mutex);
        // Locking removes large before the choice is made, so the parent holding 5000 + 6000 =
        // 11000 wins and both of its outputs are listed.
        ASSERT_TRUE(W().LockOutput(large, false));
    }
    CCoinControl cc;
    cc.m_include_unsafe = true;
    cc.m_version = TRUC_VERSION;
    EXPECT_EQ(Outpoints(List(&cc)), (std::set<COutPoint>{conf_v2, conf_v3, small0, small1}));
}

TEST_F(SpendTest, OutputTypeBuckets)
{
    struct Row {
        OutputType dest_type, bucket;
    };
    // One row per address type the wallet hands out. For a script-hash address the bucket depends
    // on what the wallet knows to be behind the hash, as the script alone doesn't reveal it.
    constexpr Row rows[]{
        {OutputType::LEGACY, OutputType::LEGACY},
        {OutputType::P2SH_SEGWIT, OutputType::P2SH_SEGWIT},
        {OutputType::BECH32, OutputType::BECH32},
        {OutputType::BECH32M, OutputType::BECH32M},
    };
    std::map<OutputType, COutPoint> paid;
    for (const Row& row : rows) {
        paid[row.bucket] = COutPoint{Pay({CTxOut{10000, Script(NewDest(row.dest_type))}}, AtDepth(2)).GetHash(), 0};
    }
    const CoinsResult coins{List()};
    ASSERT_EQ(coins.coins_by_type.size(), 4u);
    for (const Row& row : rows) {
        ASSERT_EQ(coins.coins_by_type.at(row.bucket).size(), 1u);
        EXPECT_EQ(coins.coins_by_type.at(row.bucket)[0].outpoint, paid[row.bucket]);
    }
    // A second output of each type, to a fresh address of the same manager,
    // is sized as if estimated alone.
    for (const Row& row : rows) Pay({CTxOut{20000, Script(NewDest(row.dest_type))}}, AtDepth(2));
    LOCK(W().m_wallet_mutex);
    // Listed afresh under a lock held to the end, because the size estimate below reads the wallet
    // too. The earlier result stays untouched and still has its four coins for the order check.
    const CoinsResult more{FindSpendableCoins(W())};
    ASSERT_EQ(more.Size(), 8u);
    std::set<int> sizes;
    for (const COutput& coin : more.AllOutputs()) {
        EXPECT_EQ(coin.input_vsize, EstimateSignedInputSize(coin.txout, W(), nullptr)) << coin.ToString();
        sizes.insert(coin.input_vsize);
    }
    // Eight coins but four sizes: two coins of one type agree, and no two types do. A size carried
    // over from one type to another would therefore show up in the comparison above.
    EXPECT_EQ(sizes.size(), 4u);
    // Bucket after bucket in type order.
    std::vector<COutPoint> order;
    for (const COutput& coin : coins.AllOutputs()) order.push_back(coin.outpoint);
    EXPECT_EQ(order, (std::vector<COutPoint>{paid[OutputType::LEGACY], paid[OutputType::P2SH_SEGWIT],
                                             paid[OutputType::BECH32], paid[OutputType::BECH32M]}));
}

TEST_F(SpendTest, ListCoinsByAddress)
{
    const CTxDestination payee{NewDest()};
    const COutPoint paid{Pay({CTxOut{100000, Script(payee)}}, AtDepth(4)).GetHash(), 0};
    // Change twice removed from the payment.
    const COutPoint change1{Own({paid}, {CTxOut{90000, Change()}}).GetHash(), 0};
    const COutPoint change2{Own({change1}, {CTxOut{80000, Change()}}).GetHash(), 0};
    const CKey key{GenerateRandomKey()};
    // A pay-to-pubkey output has no address of its own. The listing files it under the key's hash,
    // which is why the expected map uses PKHash for it.
    Import("pk(" + EncodeSecret(key) + ")");
    const COutPoint p2pk{Pay({CTxOut{20000, GetScriptForRawPubKey(key.GetPubKey())}}, AtDepth(2)).GetHash(), 0};
    const CTxDestination other{NewDest()};
    const COutPoint locked{Pay({CTxOut{30000, Script(other)}}, AtDepth(2)).GetHash(), 0};
    // Unconfirmed version 3 is not listed: the default request is version 2.
    Own({PayOne(40000, AtDepth(2))}, {CTxOut{39000, Change()}}, TRUC_VERSION);

    LOCK(W().m_wallet_mutex);
    ASSERT_TRUE(W().LockOutput(locked, false));
    // Follows the change back through its inputs, from 80000 over 90000 to the payment of 100000,
    // and stops at the first output that isn't change. The second check starts at such an output
    // and gets it back unchanged.
    EXPECT_EQ(FindNonChangeParentOutput(W(), change2).nValue, 100000);
    EXPECT_EQ(FindNonChangeParentOutput(W(), p2pk).nValue, 20000);

    std::map<CTxDestination, std::set<COutPoint>> listed;
    for (const auto& [dest, coins] : ListCoinsByAddress(W())) {
        for (const COutput& coin : coins) listed[dest].insert(coin.outpoint);
    }
    // The change appears under the address first paid, not under its own change address, so coins
    // of common origin stay together. The locked coin is listed as well, unlike in a default
    // listing for spending.
    const std::map<CTxDestination, std::set<COutPoint>> want{
        {payee, {change2}},
        {PKHash{key.GetPubKey()}, {p2pk}},
        {other, {locked}},
    };
    EXPECT_EQ(listed, want);
}

// ---- input weights ----

// A descriptor that only reports its type and satisfaction.
struct SizedDescriptor final : Descriptor {
    // Empty stands for a descriptor with no known output type. The weight calculation treats it
    // like a legacy one, as the rows with equal numbers show.
    std::optional<OutputType> type;
    int64_t weight, elems;
    SizedDescriptor(std::optional<OutputType> t, int64_t w, int64_t e) : type{t}, weight{w}, elems{e} {}
    bool IsRange() const override { return false; }
    bool IsSolvable() const override { return true; }
    std::string ToString(bool) const override { return "sized"; }
    bool IsSingleType() const override { return true; }
    bool HavePrivateKeys(const SigningProvider&) const override { return false; }
    bool ToPrivateString(const SigningProvider&, std::string&) const override { return false; }
    bool ToNormalizedString(const SigningProvider&, std::string&, const DescriptorCache*) const override
    {
        return false;
    }
    bool Expand(int, const SigningProvider&, std::vector<CScript>&, FlatSigningProvider&,
                DescriptorCache*) const override
    {
        return false;
    }
    bool ExpandFromCache(int, const DescriptorCache&, std::vector<CScript>&, FlatSigningProvider&) const override
    {
        return false;
    }
    void ExpandPrivate(int, const SigningProvider&, FlatSigningProvider&) const override {}
    std::optional<OutputType> GetOutputType() const override { return type; }
    std::optional<int64_t> ScriptSize() const override { return std::nullopt; }
    // The flag for the signature size is ignored, so a row's weight enters the calculation exactly
    // as written.
    std::optional<int64_t> MaxSatisfactionWeight(bool) const override { return weight; }
    std::optional<int64_t> MaxSatisfactionElems() const override { return elems; }
    void GetPubKeys(std::set<CPubKey>&, std::set<CExtPubKey>&) const override {}
    std::vector<std::string> Warnings() const override { return {}; }
    uint32_t GetMaxKeyExpr() const override { return 0; }
    size_t GetKeyCount() const override { return 0; }
};

TEST(SpendInputWeightTests, MaxSignedInputWeight)
{
    struct Row {
        std::optional<OutputType> type;
        int64_t weight, elems;
        bool tx_is_segwit;
        int64_t want;
    };
    // The first count that needs the nine-byte form of a compact size; one less would still fit
    // five bytes.
    constexpr int64_t k32{int64_t{1} << 32};
    // Outpoint and sequence take 40 bytes, so 160 weight. A legacy input adds four times its
    // length field: 1008 / 4 = 252 needs one byte and gives 164, 1012 / 4 = 253 needs three and
    // gives 172. In a segwit transaction it also carries an empty witness of weight 1. A segwit
    // input adds 4 for the empty-script length and its element count at weight 1 per byte, so 165
    // for 252 elements and 167 for 253.
    const Row rows[]{
        // A scriptSig of weight / 4 bytes: its length takes 1, 3, 5 or 9 bytes.
        {OutputType::LEGACY, 1008, 2, false, 1008 + 164},
        {OutputType::LEGACY, 1011, 2, false, 1011 + 164},
        {OutputType::LEGACY, 1012, 2, false, 1012 + 172},
        {OutputType::LEGACY, 1012, 2, true, 1012 + 172 + 1},
        {std::nullopt, 1012, 2, true, 1012 + 172 + 1},
        {OutputType::LEGACY, 4 * 65535, 2, false, 4 * 65535 + 172},
        {OutputType::LEGACY, 4 * 65536, 2, false, 4 * 65536 + 180},
        {OutputType::LEGACY, 4 * k32, 2, false, 4 * k32 + 196},
        // Segwit: the stack's element count takes 1, 3, 5 or 9 bytes.
        {OutputType::BECH32, 108, 252, true, 108 + 165},
        {OutputType::P2SH_SEGWIT, 108, 253, true, 108 + 167},
        {OutputType::BECH32M, 108, 65536, false, 108 + 169},
        {OutputType::BECH32, 108, k32, true, 108 + 173},
    };
    for (const Row& row : rows) {
        const SizedDescriptor desc{row.type, row.weight, row.elems};
        EXPECT_EQ(MaxSignedInputWeight(desc, std::nullopt, nullptr, row.tx_is_segwit, true), row.want)
            << row.weight << " " << row.elems;
    }
}

TEST(SpendCoinsResultTests, EraseClearAndShuffle)
{
    CoinsResult coins;
    // Each coin has an input size of 100 vbytes, so at a rate of 1000 per kilo-vbyte it costs 100.
    // Without a rate it has no effective value.
    const auto coin = [](uint32_t n, CAmount value, std::optional<CFeeRate> rate) {
        return COutput{COutPoint{Txid::FromUint256(Hash(1)), n}, CTxOut{value, CScript()}, 1, 100, true, true,
                       0, false, rate};
    };
    coins.Add(OutputType::BECH32, coin(0, 5000, CFeeRate{1000}));
    coins.Add(OutputType::LEGACY, coin(1, 7000, std::nullopt));
    // The coin without a rate leaves this total at 5000 - 100 and neither adds its 7000 nor resets
    // the total. Its value does count in total_amount.
    EXPECT_EQ(coins.total_effective_amount, 4900);
    coins.Add(OutputType::BECH32, coin(2, 9000, CFeeRate{1000}));
    EXPECT_EQ(coins.total_amount, 21000);
    EXPECT_EQ(coins.total_effective_amount, 4900 + 8900);

    // One call removes coins from two buckets and takes them out of both totals: 21000 - 5000 -
    // 7000 = 9000, and 13800 - 4900 = 8900. The coin without an effective value changes just the
    // first.
    coins.Erase({COutPoint{Txid::FromUint256(Hash(1)), 0}, COutPoint{Txid::FromUint256(Hash(1)), 1}});
    EXPECT_EQ(coins.Size(), 1u);
    EXPECT_EQ(coins.total_amount, 9000);
    EXPECT_EQ(coins.total_effective_amount, 8900);

    CoinsResult many;
    for (uint32_t n = 0; n < 20; ++n) many.Add(OutputType::BECH32, coin(n, 1000 + n, std::nullopt));
    const auto order = [](const CoinsResult& c) {
        std::vector<uint32_t> out;
        for (const COutput& o : c.AllOutputs()) out.push_back(o.outpoint.n);
        return out;
    };
    // Three copies start from the same order, so differences come from the generators alone. Two
    // of those are in the same deterministic state and the third has another seed.
    CoinsResult a{many}, b{many}, c{many};
    FastRandomContext rng_a{true}, rng_b{true}, rng_c{Hash(1)};
    a.Shuffle(rng_a);
    b.Shuffle(rng_b);
    c.Shuffle(rng_c);
    EXPECT_EQ(order(a), order(b));
    EXPECT_NE(order(a), order(many));
    EXPECT_NE(order(a), order(c));
    // Sorting must give back 0 to 19, the order of insertion, which proves that shuffling loses
    // and repeats no coin.
    std::vector<uint32_t> sorted{order(a)};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, order(many));

    many.Clear();
    EXPECT_EQ(many.Size(), 0u);
    // Clearing drops the coins but keeps the sums: 20 * 1000 plus 0 + 1 + ... + 19 = 190. Anyone
    // reusing a cleared result must not read its totals as those of an empty one.
    EXPECT_EQ(many.total_amount, 20 * 1000 + 190);
}


// ---- the driver ----

class SpendDriverTest : public SpendTest
{
protected:
    // Parameters built from the fixture's deterministic generator, so shuffles and random picks
    // repeat from run to run. Tests change single fields of the returned copy before selecting.
    SelectionParams P()
    {
        SelectionParams params{m_rng};
        SetParams(params);
        return params;
    }
    static std::set<COutPoint> Inputs(const SelectionResult& r)
    {
        std::set<COutPoint> out;
        for (const auto& coin : r.GetInputs()) out.insert(coin->outpoint);
        return out;
    }
    // n outputs of value to one fresh destination, in one transaction.
    std::vector<COutPoint> Many(int n, CAmount value, const TxState& state, uint32_t version = 2)
    {
        // One script for all outputs puts the coins at one destination, which matters when coins
        // are grouped by destination. Calling NewDest per output would give groups of one.
        const CScript to{Script(NewDest())};
        const CWalletTx& wtx{Pay(std::vector<CTxOut>(n, CTxOut{value, to}), state, version)};
        std::vector<COutPoint> out;
        for (int i = 0; i < n; ++i) out.emplace_back(wtx.GetHash(), i);
        return out;
    }

    FastRandomContext m_rng{true};
};

TEST_F(SpendDriverTest, StrictStepsFirst)
{
    // Six confirmations fund it: the unconfirmed exact match is not needed.
    const COutPoint deep{PayOne(100000, AtDepth(6))};
    // Spending this coin costs 680, so it is worth exactly 29000 and would match the target
    // without change. Picking the confirmed coin instead shows that an earlier filter step beats a
    // better fit found later.
    const COutPoint change{OwnChange(29000 + 680)};
    CCoinControl cc;
    auto r{Select(29000, cc, P())};
    ASSERT_TRUE(r) << util::ErrorString(r).original;
    EXPECT_EQ(Inputs(*r), std::set<COutPoint>{deep});

    // More than the confirmed coin holds: unconfirmed change from step 3.
    r = Select(120000, cc, P());
    ASSERT_TRUE(r) << util::ErrorString(r).original;
    EXPECT_EQ(Inputs(*r), (std::set<COutPoint>{deep, change}));
    // Without spending unconfirmed change it is not even listed.
    W().m_spend_unconfirmed_change = false;
    // The coin is dropped while listing, so the driver has no unconfirmed coin to point to and
    // fails without text, in contrast to the long-chain message.
    EXPECT_TRUE(IsPlainFailure(Select(120000, cc, P())));
    W().m_spend_unconfirmed_change = true;
}

TEST_F(SpendDriverTest, MixingTypesFromStepTwo)
{
    const COutPoint legacy{Pay({CTxOut{60000, Script(NewDest(OutputType::LEGACY))}}, AtDepth(6)).GetHash(), 0};
    const COutPoint segwit{PayOne(60000, AtDepth(6))};
    CCoinControl cc;
    const SelectionParams params{P()};
    LOCK(W().m_wallet_mutex);
    CoinsResult coins{FindSpendableCoins(W(), &cc, params.m_effective_rate)};
    // The steps are built here so that the first can be tried on its own. Each step's filter
    // doubles as the key under which the grouped coins are found.
    const auto steps{MakeFilterSteps(25, 25, true, false, true)};
    auto filtered{GroupSpendableOutputs(W(), coins, params, steps)};
    // The first step looks at one output type at a time, and 60000 of either kind can't reach
    // 100000. Both together can, after input fees, once the driver moves on to a step that allows
    // mixing.
    EXPECT_TRUE(IsPlainFailure(SelectPerOutputType(*m_double, 100000, filtered.at(steps[0].filter), params,
                                                   steps[0].allow_mixed_types)));
    const auto r{SelectWithRelaxingFilters(W(), coins, 100000, params)};
    ASSERT_TRUE(r) << util::ErrorString(r).original;
    EXPECT_EQ(Inputs(*r), (std::set<COutPoint>{legacy, segwit}));
}

TEST_F(SpendDriverTest, PackageLimitsAndLongChains)
{
    struct Row {
        std::optional<std::pair<unsigned int, unsigned int>> limits;
        size_t ancestors, cluster;
        bool reject_long_chains;
        bool funds;
    };
    const Row rows[]{
        // Steps 4 to 6 allow 4, 12 and 24 under limits of 25.
        {std::pair{25u, 25u}, 4, 4, true, true},
        {std::pair{25u, 25u}, 12, 12, true, true},
        {std::pair{25u, 25u}, 24, 24, true, true},
        {std::pair{25u, 25u}, 25, 1, true, false},
        // The cluster count stands for the descendant count.
        {std::pair{25u, 25u}, 1, 25, true, false},
        // Limits of 0 are read as 1: only step 3's fixed 2 is left.
        {std::pair{0u, 0u}, 2, 2, true, true},
        {std::pair{0u, 0u}, 3, 3, true, false},
        {std::pair{9u, 9u}, 3, 3, true, true},
        // Without -walletrejectlongchains a last step takes any chain.
        {std::pair{25u, 25u}, 30, 30, false, true},
    };
    // The same coin serves all rows. Just its recorded ancestry and the limits change, so whether
    // a row is funded depends on those figures and not on amounts.
    const COutPoint change{OwnChange(200000)};
    for (const Row& row : rows) {
        Double().m_limits = row.limits;
        Double().m_ancestry[change.hash] = {row.ancestors, row.cluster};
        // A process-wide setting that outlives the fixture, hence the reset after the loop.
        // Without it, later tests would run with the last row's value.
        g_args.ForceSetArg("-walletrejectlongchains", row.reject_long_chains ? "1" : "0");
        const auto r{Select(100000, CCoinControl{}, P())};
        EXPECT_EQ(bool(r), row.funds) << row.ancestors << " " << row.cluster;
        if (!row.funds) {
            // The coin covers the target and is held back by its chain alone, so the driver names
            // that cause and doesn't fail silently as it does when funds are lacking.
            EXPECT_EQ(util::ErrorString(r).original, "Unconfirmed UTXOs are available, but spending them creates a "
                                                     "chain of transactions that will be rejected by the mempool");
        }
    }
    g_args.ForceSetArg("-walletrejectlongchains", "1");
}

TEST_F(SpendDriverTest, GroupsPerDestination)
{
    const std::vector<COutPoint> coins{Many(250, 10000, AtDepth(6))};
    CCoinControl cc;
    SelectionParams params{P()};
    params.m_avoid_partial_spends = true;
    LOCK(W().m_wallet_mutex);
    CoinsResult available{FindSpendableCoins(W(), &cc, params.m_effective_rate)};
    ASSERT_EQ(available.Size(), 250u);
    const auto steps{MakeFilterSteps(25, 25, true, false, true)};
    const auto filtered{GroupSpendableOutputs(W(), available, params, steps)};
    // Collects the number of coins in each group that a step may use. A multiset, because the two
    // full groups have the same size.
    const auto sizes = [&](const FilterStep& step) {
        std::multiset<size_t> out;
        for (const OutputGroup& g : filtered.at(step.filter).m_all.m_mixed) out.insert(g.m_coins.size());
        return out;
    };
    // The 250 coins split into groups of 100, 100 and 50. The first steps offer the full groups
    // and leave out the partial one, since spending it leaves the destination partly unspent; the
    // sixth step admits it.
    EXPECT_EQ(sizes(steps[0]), (std::multiset<size_t>{100, 100}));
    EXPECT_EQ(sizes(steps[4]), (std::multiset<size_t>{100, 100}));
    EXPECT_EQ(sizes(steps[5]), (std::multiset<size_t>{50, 100, 100}));

    // More than 200 coins hold: only the partial group's step pays.
    const std::vector<COutput> before{available.AllOutputs()};
    // A coin is worth 10000 - 680 = 9320, so 200 of them give 1864000 and fall short. All 250 give
    // 2330000, which makes the group of 50 necessary.
    auto r{SelectWithRelaxingFilters(W(), available, 2000000, params)};
    ASSERT_TRUE(r) << util::ErrorString(r).original;
    EXPECT_EQ(r->GetInputs().size(), 250u);
    // Over 100 coins are shuffled first.
    std::vector<COutput> after{available.AllOutputs()};
    EXPECT_FALSE(std::equal(before.begin(), before.end(), after.begin(),
                            [](const COutput& a, const COutput& b) { return a.outpoint == b.outpoint; }));
    W().m_spend_unconfirmed_change = false;
    // Although every coin is confirmed, this switch also removes the step that admits partial
    // groups, so the same target can't be met.
    EXPECT_TRUE(IsPlainFailure(SelectWithRelaxingFilters(W(), available, 2000000, params)));
    W().m_spend_unconfirmed_change = true;
}

TEST_F(SpendDriverTest, EqualStepsFileEachGroupOnce)
{
    // Limits of 3 make steps 4 and 5 equal.
    Double().m_limits = std::pair{3u, 3u};
    const COutPoint a{OwnChange(60000)}, b{OwnChange(50000)};
    for (const bool per_destination : {false, true}) {
        CCoinControl cc;
        SelectionParams params{P()};
        params.m_avoid_partial_spends = per_destination;
        LOCK(W().m_wallet_mutex);
        CoinsResult coins{FindSpendableCoins(W(), &cc, params.m_effective_rate)};
        const auto steps{MakeFilterSteps(3, 3, true, false, true)};
        // The filter is the map key, so equal steps share one entry. Filing groups once per step
        // would store each of them twice there, 4 where 2 are expected.
        ASSERT_EQ(steps[3].filter, steps[4].filter);
        const auto filtered{GroupSpendableOutputs(W(), coins, params, steps)};
        EXPECT_EQ(filtered.at(steps[3].filter).m_all.m_mixed.size(), 2u) << per_destination;
        EXPECT_EQ(filtered.at(steps[3].filter).m_all.m_positive.size(), 2u) << per_destination;
        // The coins are worth 59320 and 49320, so 100000 takes both. With doubled groups the
        // larger coin alone could appear to pay, counted twice as 118640.
        const auto r{SelectWithRelaxingFilters(W(), coins, 100000, params)};
        ASSERT_TRUE(r) << util::ErrorString(r).original;
        EXPECT_EQ(Inputs(*r), (std::set<COutPoint>{a, b}));
    }
}

TEST_F(SpendDriverTest, DiscardedCoinsCountOnce)
{
    // A coin on a chain too long for every step, with a positive value:
    // counted twice it would leave too little.
    Double().m_limits = std::pair{25u, 25u};
    const COutPoint deep{PayOne(100000, AtDepth(6))};
    OwnChange(60000, 30, 30);
    CCoinControl cc;
    SelectionParams params{P()};
    params.m_avoid_partial_spends = true;
    // The coins are worth 99320 and 59320, together 158640. Taking the unusable one off once
    // leaves 99320, enough for 70000; taking it off twice would leave 40000 and reject a payment
    // that can be made. Grouping by destination is switched on because that path files a coin
    // differently.
    const auto r{Select(70000, cc, params)};
    ASSERT_TRUE(r) << util::ErrorString(r).original;
    EXPECT_EQ(Inputs(*r), std::set<COutPoint>{deep});
    // Enough only with the long chain's coin.
    EXPECT_EQ(util::ErrorString(Select(120000, cc, params)).original,
              "Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be "
              "rejected by the mempool");
}

TEST_F(SpendDriverTest, PreselectedInputs)
{
    const COutPoint chosen{PayOne(50000, AtDepth(6))};
    const COutPoint other{PayOne(200000, AtDepth(6))};
    CCoinControl cc;
    cc.Select(chosen);
    cc.m_add_inputs = false;
    // Enough on their own: a manual result for the whole target.
    auto r{Select(40000, cc, P())};
    ASSERT_TRUE(r) << util::ErrorString(r).original;
    EXPECT_EQ(r->GetMethod(), SelectionMethod::MANUAL);
    EXPECT_EQ(r->GetTarget(), 40000);
    EXPECT_EQ(Inputs(*r), std::set<COutPoint>{chosen});

    // The chosen coin is worth 49320 after its input fee. The other coin could pay but must not be
    // touched while adding inputs is disallowed, so the message asks the user to change one or the
    // other.
    EXPECT_EQ(util::ErrorString(Select(80000, cc, P())).original,
              "The preselected coins total amount does not cover the transaction target. Please allow other inputs "
              "to be automatically selected or include more coins manually");

    // Part of the target: merged into the automatic result, whose method
    // stays; the preselected coin is not selected a second time.
    cc.m_add_inputs = true;
    r = Select(80000, cc, P());
    ASSERT_TRUE(r) << util::ErrorString(r).original;
    EXPECT_NE(r->GetMethod(), SelectionMethod::MANUAL);
    // The automatic part is asked for what the preselected coin leaves open, 80000 - 49320 =
    // 30680. Merging adds the 49320 back, so the result reports the target of the caller.
    EXPECT_EQ(r->GetTarget(), (80000 - (50000 - 680)) + (50000 - 680));
    EXPECT_EQ(Inputs(*r), (std::set<COutPoint>{chosen, other}));
}

TEST_F(SpendDriverTest, PreselectedInputErrors)
{
    const COutPoint v3_unconfirmed{Own({PayOne(30000, AtDepth(6))}, {CTxOut{29000, Change()}}, TRUC_VERSION).GetHash(), 0};
    const COutPoint v2_unconfirmed{OwnChange(30000)};
    // An outpoint no wallet transaction creates, so the wallet can learn its amount and script
    // only from the coin control.
    const COutPoint external{Txid::FromUint256(Hash(0x77)), 3};
    const CScript foreign{GetScriptForDestination(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()})};
    struct Row {
        std::function<void(CCoinControl&)> set;
        std::string error;
    };
    const std::vector<Row> rows{
        {[&](CCoinControl& cc) { cc.Select(external); }, "Not found pre-selected input " + external.ToString()},
        {[&](CCoinControl& cc) { cc.Select(external).SetTxOut(CTxOut{40000, foreign}); },
         "Not solvable pre-selected input " + external.ToString()},
        // A given weight sizes what cannot be solved.
        {[&](CCoinControl& cc) {
             cc.Select(external).SetTxOut(CTxOut{40000, foreign});
             // A weight of 272 is 68 vbytes, the size of the wallet's own segwit inputs here. With
             // it the coin can be priced without knowing how to sign for it, so this row succeeds
             // where the previous one fails.
             cc.SetInputWeight(external, 272);
         },
         ""},
        {[&](CCoinControl& cc) { cc.Select(v3_unconfirmed); },
         "Can't spend unconfirmed version 3 pre-selected input with a version 2 tx"},
        {[&](CCoinControl& cc) {
             cc.m_version = TRUC_VERSION;
             cc.Select(v2_unconfirmed);
         },
         "Can't spend unconfirmed version 2 pre-selected input with a version 3 tx"},
    };
    for (const Row& row : rows) {
        CCoinControl cc;
        row.set(cc);
        LOCK(W().m_wallet_mutex);
        const auto r{CollectPreselectedInputs(W(), cc, P())};
        // A successful result has an empty error text, so one comparison serves both outcomes and
        // an empty expectation means success.
        EXPECT_EQ(util::ErrorString(r).original, row.error);
        if (r) {
            ASSERT_EQ(r->Size(), 1u);
            // Preselected coins are filed under the unknown type whatever their script is, so the
            // usual bucket lookup by address type would not find them.
            const COutput& coin{r->coins_by_type.at(OutputType::UNKNOWN)[0]};
            EXPECT_EQ(coin.input_vsize, 68);
            EXPECT_EQ(coin.effective_value, 40000 - 680);
        }
    }
    // Bump fees of preselected coins.
    Double().m_bump_fees[v2_unconfirmed] = 300;
    CCoinControl cc;
    cc.Select(v2_unconfirmed);
    LOCK(W().m_wallet_mutex);
    const auto r{CollectPreselectedInputs(W(), cc, P())};
    ASSERT_TRUE(r);
    EXPECT_EQ(r->AllOutputs()[0].ancestor_bump_fee, 300);
    // The total is 29020, with the bump fee already taken off. This differs from the listing of
    // automatic coins, whose total is summed before bump fees.
    EXPECT_EQ(r->total_effective_amount, 30000 - 680 - 300);
}

TEST_F(SpendDriverTest, WeightAndBumpFeeErrors)
{
    const COutPoint chosen{PayOne(30000, AtDepth(6))};
    PayOne(200000, AtDepth(6));
    struct Row {
        int max_weight;
        bool preselect;
        bool bump_fee_known;
        std::string error;
    };
    // The base weighs 44 and change 4 * 31 = 124, so a limit of 144 leaves 100 and is too low for
    // change. Two inputs at 272 bring the total to 44 + 124 + 544 = 712, which just fits. At 711
    // the inputs alone still fit with 588, but 123 is left for a change output of 124.
    const std::vector<Row> rows{
        {4 * 11, false, true, "Maximum transaction weight is less than transaction weight without inputs"},
        {4 * 11 + 100, false, true, "Maximum transaction weight is too low, can not accommodate change output"},
        // One automatic input fits, and so does the preselected one, but not both.
        {4 * 11 + 4 * 31 + 272 + 100, true, true,
         "The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds the "
         "transaction maximum weight. Please try sending a smaller amount or manually consolidating your "
         "wallet's UTXOs"},
        {4 * 11 + 4 * 31 + 2 * 272, true, true, ""},
        // Both inputs fit, but not with the change output.
        {4 * 11 + 4 * 31 + 2 * 272 - 1, true, true,
         "The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds the "
         "transaction maximum weight. Please try sending a smaller amount or manually consolidating your "
         "wallet's UTXOs"},
        {400000, false, false,
         "Failed to calculate bump fees, because unconfirmed UTXOs depend on an enormous cluster of unconfirmed "
         "transactions."},
    };
    for (const Row& row : rows) {
        CCoinControl cc;
        if (row.preselect) cc.Select(chosen);
        SelectionParams params{P()};
        params.m_max_tx_weight = row.max_weight;
        // Set in each round, so the unknown state of the last row can't leak into others if rows
        // are added or reordered.
        Double().m_combined_unknown = !row.bump_fee_known;
        const auto r{Select(80000, cc, params)};
        EXPECT_EQ(util::ErrorString(r).original, row.error) << row.max_weight;
    }
}

TEST_F(SpendDriverTest, UnsizableCoinsAreSelectedForTheirValue)
{
    // An addr() output: no size, so no fee and no weight, but its value
    // funds a target like any other coin's. Creation refuses it later, when
    // it sizes the transaction.
    const std::string addr{EncodeDestination(WitnessV0KeyHash{GenerateRandomKey().GetPubKey()})};
    Import("addr(" + addr + ")");
    const COutPoint unsizable{
        Pay({CTxOut{300000, GetScriptForDestination(DecodeDestination(addr))}}, AtDepth(6)).GetHash(), 0};
    struct Row {
        const char* name;
        CAmount target;
        bool fees_from_outputs;
        bool add_sizable;
        std::optional<SelectionMethod> method;
    };
    // Filled in by the last row. The coin stays in the wallet from then on, so the rows that
    // expect the unsizable coin alone have to come first.
    COutPoint sizable;
    // A target of 299500 leaves 500 over, below the 990 that change would cost, so a changeless
    // match is found. With fees paid from the outputs, the full 300000 can be the target. The last
    // row needs 350000 and gets 300000 + 99320. An empty method means that the winning algorithm
    // is left open.
    const std::vector<Row> rows{
        {"alone, with change", 250000, false, false, std::nullopt},
        {"alone, without change", 300000 - 500, false, false, SelectionMethod::BNB},
        {"alone, fees from outputs", 300000, true, false, SelectionMethod::KNAPSACK},
        // Neither coin alone covers it.
        {"with a sizable coin", 350000, false, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.add_sizable) sizable = PayOne(100000, AtDepth(6));
        const std::set<COutPoint> want{row.add_sizable ? std::set<COutPoint>{unsizable, sizable}
                                                       : std::set<COutPoint>{unsizable}};
        SelectionParams params{P()};
        params.m_fees_from_outputs = row.fees_from_outputs;
        const auto r{Select(row.target, CCoinControl{}, params)};
        ASSERT_TRUE(r) << "'" << util::ErrorString(r).original << "'";
        EXPECT_EQ(Inputs(*r), want);
        if (row.method) {
            EXPECT_EQ(r->GetMethod(), *row.method);
        }
        // The sizable input alone contributes weight, 272, and loses its fee of 680. A result can
        // therefore report weight 0 while holding an input, so weight is no sign of an empty
        // selection.
        EXPECT_EQ(r->GetWeight(), row.add_sizable ? 4 * 68 : 0);
        EXPECT_EQ(r->GetInputEffectiveTotal(), row.add_sizable ? 300000 + 100000 - 680 : 300000);
    }
}

TEST_F(SpendDriverTest, VersionThreeWeightCap)
{
    // 17 or more of these coins are needed: over 4000 weight units.
    Own({PayOne(160000, AtDepth(6))}, std::vector<CTxOut>(30, CTxOut{5000, Change()}), TRUC_VERSION);
    CCoinControl cc;
    cc.m_version = TRUC_VERSION;
    // Only the version in the selection parameters changes. The coin control keeps asking for
    // version 3, so both rounds list the same 30 coins and the outcome depends on the cap alone.
    for (const uint32_t version : {2u, TRUC_VERSION}) {
        SelectionParams params{P()};
        params.m_tx_version = version;
        LOCK(W().m_wallet_mutex);
        CoinsResult coins{FindSpendableCoins(W(), &cc, params.m_effective_rate)};
        ASSERT_EQ(coins.Size(), 30u);
        // Each coin is worth 5000 - 680 = 4320. Sixteen give 69120, so it takes 17, and 17 * 272 =
        // 4624 is over the cap for a version-3 child.
        const auto r{SelectWithRelaxingFilters(W(), coins, 70000, params)};
        if (version == TRUC_VERSION) {
            // Compared with the text of the error's own constructor, so rewording the message
            // doesn't break this test.
            EXPECT_EQ(util::ErrorString(r).original, util::ErrorString(MaxWeightExceededError()).original);
        } else {
            ASSERT_TRUE(r) << util::ErrorString(r).original;
            EXPECT_GT(r->GetWeight(), TRUC_CHILD_MAX_WEIGHT);
        }
    }
    // Confirmed coins are selected before any cap applies.
    Many(30, 5000, AtDepth(6), TRUC_VERSION);
    SelectionParams params{P()};
    params.m_tx_version = TRUC_VERSION;
    LOCK(W().m_wallet_mutex);
    CoinsResult coins{FindSpendableCoins(W(), &cc, params.m_effective_rate)};
    const auto r{SelectWithRelaxingFilters(W(), coins, 70000, params)};
    ASSERT_TRUE(r) << util::ErrorString(r).original;
    EXPECT_GT(r->GetWeight(), TRUC_CHILD_MAX_WEIGHT);
    // No unconfirmed coin may have slipped in: with one, the transaction would be a version-3
    // child and its weight would break the cap.
    for (const auto& coin : r->GetInputs()) EXPECT_GT(coin->depth, 0);
}

TEST_F(SpendDriverTest, SeededRuns)
{
    // No changeless set exists, and any eight coins are as good as any other.
    for (int i = 0; i < 40; ++i) PayOne(20000, AtDepth(6));
    // Coins are worth 19320. Five give 96600 and are too few, while six give 115920, 15920 over
    // and far beyond the cost of change. With the change target of 50000 and its fee of 310, the
    // sum needed is 150310, which takes eight coins.
    const auto run = [&](std::optional<uint256> seed) {
        // A new generator for each run, so a run doesn't continue where the last one stopped. It
        // is kept alive in this scope for as long as the parameters are used.
        auto rng{seed ? std::make_unique<FastRandomContext>(*seed) : std::make_unique<FastRandomContext>(true)};
        SelectionParams params{*rng};
        SetParams(params);
        CCoinControl cc;
        const auto r{Select(100000, cc, params)};
        EXPECT_TRUE(r) << util::ErrorString(r).original;
        return r ? Inputs(*r) : std::set<COutPoint>{};
    };
    EXPECT_EQ(run(std::nullopt), run(std::nullopt));
    std::set<std::set<COutPoint>> seen;
    for (uint8_t seed = 1; seed <= 8; ++seed) seen.insert(run(Hash(seed)));
    // Asks for two different sets among eight seeds and not for eight, since separate seeds may
    // happen to pick the same coins. If the seed were ignored, one set would remain.
    EXPECT_GT(seen.size(), 1u);
}

} // namespace
