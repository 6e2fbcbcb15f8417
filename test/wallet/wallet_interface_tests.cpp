// interfaces::Wallet over a wallet in a regtest node's context: ownership of
// the wallet, the try-lock operations, properties, address lookups, the
// records it builds and its subscriptions.
#include <interfaces/wallet.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <policy/fees/block_policy_estimator.h>
#include <script/script.h>
#include <wallet/coincontrol.h>
#include <wallet/interfaces.h>

#include "node_wallet_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <optional>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

const uint256 ONE{*uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001")};

class WalletInterfaceTest : public NodeWalletTest
{
protected:
    // A transaction with the given inputs and n outputs paying to script.
    static CTransactionRef MakeTx(std::vector<COutPoint> prevouts, size_t n, const CScript& script)
    {
        CMutableTransaction mtx;
        for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
        for (size_t i{0}; i < n; ++i) mtx.vout.emplace_back(1000 + i, script);
        mtx.nLockTime = 7;
        return std::make_shared<const CTransaction>(std::move(mtx));
    }
    static void Insert(CWallet& wallet, const CTransactionRef& tx, const TxState& state)
    {
        LOCK(wallet.m_wallet_mutex);
        wallet.mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                 std::forward_as_tuple(tx, state));
    }
};

TEST_F(WalletInterfaceTest, KeepsItsWalletAliveAfterRemove)
{
    EXPECT_EQ(interfaces::MakeWallet(m_context, nullptr), nullptr);
    std::weak_ptr<CWallet> weak;
    std::unique_ptr<interfaces::Wallet> iface;
    {
        auto wallet{Create("alive", WALLET_FLAG_BLANK)};
        weak = wallet;
        iface = interfaces::MakeWallet(m_context, wallet);
    }
    bool unloaded{false};
    auto handler{iface->handleUnload([&] { unloaded = true; })};
    iface->remove();
    EXPECT_TRUE(unloaded);
    EXPECT_TRUE(ListLoadedWallets(m_context).empty());
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(iface->getWalletName(), "alive");
    handler.reset();
    iface.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(WalletInterfaceTest, TryOperationsNeverWaitForTheLock)
{
    auto wallet{Create("busy", WALLET_FLAG_BLANK)};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    const auto tx{MakeTx({COutPoint{Txid{}, 0}}, 1, CScript{} << OP_1)};
    Insert(*wallet, tx, TxStateInactive{});
    std::promise<void> locked, done;
    std::thread holder{[&] {
        LOCK(wallet->m_wallet_mutex);
        locked.set_value();
        done.get_future().wait();
    }};
    locked.get_future().wait();
    auto tried{std::async(std::launch::async, [&] {
        interfaces::WalletBalances balances;
        uint256 hash;
        interfaces::WalletTxStatus status;
        int blocks{-5};
        int64_t time{-5};
        const bool got{iface->tryGetBalances(balances, hash) || iface->tryGetTxStatus(tx->GetHash(), status, blocks, time)};
        return !got && blocks == -5 && time == -5;
    })};
    const auto outcome{tried.wait_for(30s)};
    done.set_value();
    holder.join();
    ASSERT_EQ(outcome, std::future_status::ready);
    EXPECT_TRUE(tried.get());

    // Free, and with a processed block: both answer.
    interfaces::WalletTxStatus status;
    int blocks{-5};
    int64_t time{-5};
    EXPECT_TRUE(iface->tryGetTxStatus(tx->GetHash(), status, blocks, time));
    EXPECT_EQ(blocks, 0);
    EXPECT_GT(time, 0);
    EXPECT_FALSE(iface->tryGetTxStatus(Txid::FromUint256(ONE), status, blocks, time));
}

TEST_F(WalletInterfaceTest, PropertiesAndTaproot)
{
    auto wallet{Create("props")};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    EXPECT_TRUE(iface->hdEnabled());
    EXPECT_TRUE(iface->canGetAddresses());
    EXPECT_FALSE(iface->privateKeysDisabled());
    EXPECT_FALSE(iface->hasExternalSigner());
    EXPECT_TRUE(iface->taprootEnabled());
    EXPECT_EQ(iface->getDefaultAddressType(), OutputType::BECH32);
    EXPECT_EQ(iface->getDefaultMaxTxFee(), 10000000);
    EXPECT_EQ(iface->getConfirmTarget(), 6U);
    {
        LOCK(wallet->m_wallet_mutex);
        ScriptPubKeyMan* receive{wallet->FindActiveScriptPubKeyMan(OutputType::BECH32M, false)};
        ASSERT_NE(receive, nullptr);
        wallet->DeactivateScriptPubKeyMan(receive->GetID(), OutputType::BECH32M, false);
        ASSERT_NE(wallet->FindActiveScriptPubKeyMan(OutputType::BECH32M, true), nullptr);
    }
    EXPECT_FALSE(iface->taprootEnabled());

    auto watch_only{interfaces::MakeWallet(m_context, Create("watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS))};
    EXPECT_TRUE(watch_only->privateKeysDisabled());
    EXPECT_FALSE(watch_only->hdEnabled());
    EXPECT_FALSE(watch_only->canGetAddresses());
}

// The fee operations pass the wallet's settings, the size and the coin
// control through, and hand back the target and reason of a fresh record.
TEST_F(WalletInterfaceTest, RequiredAndMinimumFee)
{
    auto wallet{Create("fees")};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    wallet->m_min_tx_fee = CFeeRate{1001};
    EXPECT_EQ(iface->getRequiredFee(141), 142);
    wallet->m_min_tx_fee = CFeeRate{3000};
    EXPECT_EQ(iface->getRequiredFee(141), 423);
    EXPECT_EQ(iface->getRequiredFee(0), 0);

    wallet->m_min_tx_fee = CFeeRate{1000};
    wallet->m_fallback_fee_rate = CFeeRate{7000};
    struct Case {
        const char* what;
        std::optional<CAmount> rate;
        bool override_min;
        CAmount fee;
        FeeReason reason;
    };
    const Case cases[]{
        // The node has no estimator here, so the fallback rate applies.
        {"fallback", std::nullopt, false, 987, FeeReason::FALLBACK},
        {"explicit rate", 5000, false, 705, FeeReason::NONE},
        {"explicit rate below the required one", 500, false, 141, FeeReason::MIN_REQUIRED},
        {"explicit rate below the required one, overridden", 500, true, 71, FeeReason::NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CCoinControl cc;
        if (c.rate) cc.m_fee_rate = CFeeRate{*c.rate};
        cc.m_override_fee_rate = c.override_min;
        int target{-5};
        FeeReason reason{FeeReason::HALF_TARGET};
        EXPECT_EQ(iface->getMinimumFee(141, cc, &target, &reason), c.fee);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(target, 0);
        EXPECT_EQ(iface->getMinimumFee(141, cc, nullptr, nullptr), c.fee);
    }
}

TEST_F(WalletInterfaceTest, GetAddress)
{
    auto wallet{Create("book")};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    const auto mine{iface->getNewDestination(OutputType::BECH32, "mine")};
    ASSERT_TRUE(mine);
    EXPECT_TRUE(iface->isSpendable(*mine));
    const CTxDestination other{WitnessV0KeyHash{uint160{}}};
    uint160 change_hash;
    change_hash.data()[0] = 1;
    const CTxDestination change{WitnessV0KeyHash{change_hash}};
    {
        LOCK(wallet->m_wallet_mutex);
        wallet->m_address_book[other].m_label = "them";
        wallet->m_address_book[change]; // no label: change
        wallet->m_address_book[*mine].m_purpose.reset();
    }
    std::string label{"unset"};
    AddressPurpose purpose{AddressPurpose::REFUND};
    EXPECT_FALSE(iface->getAddress(change, &label, &purpose));
    EXPECT_EQ(label, "unset");
    EXPECT_TRUE(iface->getAddress(*mine, &label, &purpose));
    EXPECT_EQ(label, "mine");
    EXPECT_EQ(purpose, AddressPurpose::RECEIVE);
    EXPECT_TRUE(iface->getAddress(other, &label, &purpose));
    EXPECT_EQ(label, "them");
    EXPECT_EQ(purpose, AddressPurpose::SEND);
    EXPECT_TRUE(iface->getAddress(other, nullptr, nullptr));

    const auto listed{iface->getAddresses()};
    ASSERT_EQ(listed.size(), 2U);
    for (const auto& entry : listed) {
        EXPECT_EQ(entry.is_mine, entry.dest == *mine);
        EXPECT_EQ(entry.purpose, entry.is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND);
    }
}

TEST_F(WalletInterfaceTest, Records)
{
    auto wallet{Create("records", WALLET_FLAG_BLANK)};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    const CScript script{CScript{} << OP_1};
    const COutPoint null_index_nonzero{Txid::FromUint256(ONE), std::numeric_limits<uint32_t>::max()};
    const auto coinbase{MakeTx({COutPoint{}}, 1, script)};
    const auto not_coinbase{MakeTx({null_index_nonzero}, 2, script)};
    const auto abandoned{MakeTx({COutPoint{Txid::FromUint256(ONE), 1}}, 1, script)};
    const auto confirmed{MakeTx({COutPoint{Txid::FromUint256(ONE), 2}}, 1, script)};
    Insert(*wallet, coinbase, TxStateInactive{});
    Insert(*wallet, not_coinbase, TxStateInMempool{});
    Insert(*wallet, abandoned, TxStateInactive{/*abandoned=*/true});
    Insert(*wallet, confirmed, TxStateConfirmed{ONE, 5, 0});

    const auto txs{iface->getWalletTxs()};
    ASSERT_EQ(txs.size(), 4U);
    for (auto it{txs.begin()}; std::next(it) != txs.end(); ++it) {
        const Txid& a{it->tx->GetHash()};
        const Txid& b{std::next(it)->tx->GetHash()};
        EXPECT_LT(std::memcmp(a.data(), b.data(), 32), 0);
    }
    EXPECT_TRUE(iface->getWalletTx(coinbase->GetHash()).is_coinbase);
    const interfaces::WalletTx record{iface->getWalletTx(not_coinbase->GetHash())};
    EXPECT_FALSE(record.is_coinbase);
    EXPECT_EQ(record.output_is_mine.size(), 2U);
    EXPECT_EQ(record.output_address.size(), 2U);
    EXPECT_EQ(record.output_address_is_mine, (std::vector<bool>{false, false}));
    EXPECT_EQ(iface->getWalletTx(Txid::FromUint256(ONE)).tx, nullptr);
    EXPECT_EQ(iface->getTx(abandoned->GetHash()), abandoned);

    LOCK(wallet->m_wallet_mutex);
    const auto status{[&](const CTransactionRef& tx) { return BuildWalletTxStatus(*wallet, wallet->mapWallet.at(tx->GetHash())); }};
    EXPECT_EQ(status(not_coinbase).block_height, std::numeric_limits<int>::max());
    EXPECT_FALSE(status(not_coinbase).is_abandoned);
    EXPECT_FALSE(status(coinbase).is_abandoned);
    EXPECT_TRUE(status(abandoned).is_abandoned);
    EXPECT_EQ(status(confirmed).block_height, 5);
    EXPECT_TRUE(status(confirmed).is_in_main_chain);
    EXPECT_EQ(status(confirmed).lock_time, 7U);

    const auto coins{iface->getCoins({COutPoint{not_coinbase->GetHash(), 1}, COutPoint{not_coinbase->GetHash(), 2},
                                      COutPoint{Txid::FromUint256(ONE), 0}})};
    ASSERT_EQ(coins.size(), 3U);
    EXPECT_EQ(coins[0].txout.nValue, 1001);
    for (const size_t i : {1, 2}) {
        EXPECT_EQ(coins[i].txout.nValue, -1) << i;
        EXPECT_EQ(coins[i].depth, -1) << i;
    }
}

TEST_F(WalletInterfaceTest, Subscriptions)
{
    auto wallet{Create("signals", WALLET_FLAG_BLANK, "pass")};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    int status_changes{0};
    auto status{iface->handleStatusChanged([&] { ++status_changes; })};
    ASSERT_TRUE(iface->unlock("pass"));
    ASSERT_TRUE(iface->lock());
    EXPECT_EQ(status_changes, 2);

    std::vector<std::string> seen;
    auto progress{iface->handleShowProgress([&](const std::string& title, int p) { seen.push_back(title + std::to_string(p)); })};
    auto book{iface->handleAddressBookChanged([&](const CTxDestination&, const std::string& label, bool is_mine,
                                                  AddressPurpose purpose, int change) {
        seen.push_back(label + std::to_string(is_mine) + PurposeToString(purpose) + std::to_string(change));
    })};
    auto tx{iface->handleTransactionChanged([&](const Txid& txid, int change) { seen.push_back(txid.ToString().substr(0, 2) + std::to_string(change)); })};
    auto can_get{iface->handleCanGetAddressesChanged([&] { seen.push_back("addresses"); })};
    wallet->NotifyScanProgress("scan", 50);
    wallet->NotifyAddressBookEntryChanged(CNoDestination{}, "l", true, AddressPurpose::SEND, CT_UPDATED);
    wallet->NotifyWalletTxChanged(Txid{}, CT_DELETED);
    wallet->NotifyAddressAvailabilityChanged();
    EXPECT_EQ(seen, (std::vector<std::string>{"scan50", "l1send1", "002", "addresses"}));
    progress.reset();
    book.reset();
    tx.reset();
    can_get->disconnect();
    wallet->NotifyScanProgress("scan", 60);
    wallet->NotifyAddressBookEntryChanged(CNoDestination{}, "l", true, AddressPurpose::SEND, CT_UPDATED);
    wallet->NotifyWalletTxChanged(Txid{}, CT_DELETED);
    wallet->NotifyAddressAvailabilityChanged();
    EXPECT_EQ(seen.size(), 4U);
}

} // namespace
