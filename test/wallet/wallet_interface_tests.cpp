// interfaces::Wallet over a wallet in a regtest node's context: ownership of
// the wallet, the try-lock operations, properties, address lookups, the
// address book, receive requests and coin locks on the wallet's file, the
// records it builds and its subscriptions; and, over a wallet that follows
// the node, payments, abandoning, fee bumps, the available balance and the
// coin list.
#include <interfaces/wallet.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <policy/fees/block_policy_estimator.h>
#include <script/script.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/interfaces.h>
#include <wallet/spend.h>

#include "node_wallet_fixture.h"
#include "wallet_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <optional>
#include <thread>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

// The value doubles as a txid the wallet does not hold and as a block hash the node's chain does
// not know. FromHex returns an optional, so the string has to be a full 64 hex digits for the
// dereference to be valid.
const uint256 ONE{*uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001")};

// Tests build transactions with MakeTx and place them with Insert, which sidesteps validation and
// the node. States that would otherwise need blocks or a mempool can so be set by hand. Reload is
// for the tests that ask what reached the wallet's file.
class WalletInterfaceTest : public NodeWalletTest
{
protected:
    // A transaction with the given inputs and n outputs paying to script.
    static CTransactionRef MakeTx(std::vector<COutPoint> prevouts, size_t n, const CScript& script)
    {
        CMutableTransaction mtx;
        for (const COutPoint& prevout : prevouts) mtx.vin.emplace_back(prevout);
        // Output i is worth 1000 + i satoshis, so a coin lookup can tell the outputs apart: output
        // 1 carries 1001. The inputs keep the txids apart, since two calls with equal arguments
        // give the same txid.
        for (size_t i{0}; i < n; ++i) mtx.vout.emplace_back(1000 + i, script);
        // The status checks look for this 7 as lock_time. A zero would not differ from a field
        // that was left alone.
        mtx.nLockTime = 7;
        return std::make_shared<const CTransaction>(std::move(mtx));
    }
    // Writes straight into mapWallet with the state the caller claims. Nothing goes to the
    // wallet's file and no signal fires, so records placed here are of no use across a Reload.
    // emplace leaves an existing record of the same txid as it was, state included.
    static void Insert(CWallet& wallet, const CTransactionRef& tx, const TxState& state)
    {
        LOCK(wallet.m_wallet_mutex);
        wallet.mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(tx->GetHash()),
                                 std::forward_as_tuple(tx, state));
    }
    // Takes the caller's shares, unloads the wallet and loads it again from
    // its file.
    std::unique_ptr<interfaces::Wallet> Reload(std::shared_ptr<CWallet> wallet,
                                               std::unique_ptr<interfaces::Wallet> iface)
    {
        // The name has to be copied first, because both handles to the wallet are given up before
        // it is needed to load the file again.
        const std::string name{wallet->GetName()};
        // The interface holds a share of the wallet, so it goes before Unload is handed the
        // caller's own share.
        iface.reset();
        Unload(std::move(wallet));
        DatabaseOptions options;
        // Without this flag a missing file could be answered with a new, empty wallet, and the
        // checks after the reload would then be looking at the wrong thing.
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        auto loaded{LoadWallet(m_context, name, std::nullopt, options, status, error, warnings)};
        // An ASSERT cannot be used in a function that returns a value. After a failed load
        // MakeWallet turns the null wallet into a null interface, so callers assert on the result
        // before using it.
        EXPECT_TRUE(loaded) << error.original;
        return interfaces::MakeWallet(m_context, loaded);
    }
};

// A weak pointer watches the wallet's lifetime without extending it. It must outlive remove() for
// as long as the interface exists, and expire as soon as the interface is gone.
TEST_F(WalletInterfaceTest, KeepsItsWalletAliveAfterRemove)
{
    EXPECT_EQ(interfaces::MakeWallet(m_context, nullptr), nullptr);
    std::weak_ptr<CWallet> weak;
    std::unique_ptr<interfaces::Wallet> iface;
    {
        // The inner scope ends the test's own share. From there on the interface and the context's
        // list of loaded wallets are what keep the wallet alive, and remove() takes it off that
        // list.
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
    // A real call through the interface, to show that the wallet still works after it has left the
    // context.
    EXPECT_EQ(iface->getWalletName(), "alive");
    // The subscription is dropped while its wallet still exists, and before the interface, so the
    // expiry check below concerns the interface's share alone.
    handler.reset();
    iface.reset();
    EXPECT_TRUE(weak.expired());
}

// One thread holds the wallet's mutex while another makes the try calls and the main thread keeps
// time. The same calls are then repeated with the lock free, first without a processed block and
// then with one.
TEST_F(WalletInterfaceTest, TryOperationsNeverWaitForTheLock)
{
    auto wallet{Create("busy", WALLET_FLAG_BLANK)};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    const auto tx{MakeTx({COutPoint{Txid{}, 0}}, 1, CScript{} << OP_1)};
    Insert(*wallet, tx, TxStateInactive{});
    // locked tells the main thread that the mutex is really taken, so the try calls cannot run too
    // early. done tells the holder to let go of it.
    std::promise<void> locked, done;
    std::thread holder{[&] {
        LOCK(wallet->m_wallet_mutex);
        locked.set_value();
        done.get_future().wait();
    }};
    locked.get_future().wait();
    // The calls need a thread of their own: if one of them blocked, the main thread could still
    // time out and release the holder. launch::async forces that thread, where a deferred task
    // would not start until get().
    auto tried{std::async(std::launch::async, [&] {
        interfaces::WalletBalances balances;
        uint256 hash;
        interfaces::WalletTxStatus status;
        // The -5 values are markers that neither call would report, so finding them again proves
        // that a refused call wrote nothing.
        int blocks{-5};
        int64_t time{-5};
        // The second call is reached because the first returns false. If either one succeeded, got
        // would be true and the task would return false.
        const bool got{iface->tryGetBalances(balances, hash) || iface->tryGetTxStatus(tx->GetHash(), status, blocks, time)};
        return !got && blocks == -5 && time == -5;
    })};
    const auto outcome{tried.wait_for(30s)};
    // The holder is released and joined before the first ASSERT. An ASSERT returns from the test
    // at once, and destroying a thread that is still joinable ends the process. Releasing the
    // mutex also lets a blocked task finish, which the future's destructor waits for.
    done.set_value();
    holder.join();
    ASSERT_EQ(outcome, std::future_status::ready);
    EXPECT_TRUE(tried.get());

    // Free, but before the wallet has processed any block: both answer
    // false, untouched, instead of aborting the GUI's poll.
    {
        const int height{wallet->m_last_block_processed_height};
        // A height of -1 stands for no block processed yet. The real height is put back at the end
        // of this block, because the calls after it need one.
        WITH_LOCK(wallet->m_wallet_mutex, wallet->m_last_block_processed_height = -1);
        interfaces::WalletBalances balances;
        uint256 hash{ONE};
        interfaces::WalletTxStatus status;
        int blocks{-5};
        int64_t time{-5};
        EXPECT_FALSE(iface->tryGetBalances(balances, hash));
        EXPECT_EQ(hash, ONE);
        EXPECT_FALSE(iface->tryGetTxStatus(tx->GetHash(), status, blocks, time));
        EXPECT_EQ(blocks, -5);
        EXPECT_EQ(time, -5);
        WITH_LOCK(wallet->m_wallet_mutex, wallet->m_last_block_processed_height = height);
    }

    // Free, and with a processed block: both answer.
    interfaces::WalletTxStatus status;
    int blocks{-5};
    int64_t time{-5};
    EXPECT_TRUE(iface->tryGetTxStatus(tx->GetHash(), status, blocks, time));
    // The count is the height of the last processed block, which is 0 while the chain has nothing
    // but its genesis block. The time is that block's, hence greater than zero.
    EXPECT_EQ(blocks, 0);
    EXPECT_GT(time, 0);
    // With the lock free and a block processed, false can still mean that the wallet has no such
    // transaction.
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
    // In satoshis, so a tenth of a coin.
    EXPECT_EQ(iface->getDefaultMaxTxFee(), 10000000);
    EXPECT_EQ(iface->getConfirmTarget(), 6U);
    {
        LOCK(wallet->m_wallet_mutex);
        ScriptPubKeyMan* receive{wallet->FindActiveScriptPubKeyMan(OutputType::BECH32M, false)};
        ASSERT_NE(receive, nullptr);
        // The receiving manager alone is switched off. The change manager stays active, as the
        // next check confirms, so the false answer below shows that a change manager is not enough
        // for Taproot to count as enabled.
        wallet->DeactivateScriptPubKeyMan(receive->GetID(), OutputType::BECH32M, false);
        ASSERT_NE(wallet->FindActiveScriptPubKeyMan(OutputType::BECH32M, true), nullptr);
    }
    EXPECT_FALSE(iface->taprootEnabled());

    // A wallet created without private keys starts with no keys or descriptors, so it has nothing
    // to derive an address from until something is imported.
    auto watch_only{interfaces::MakeWallet(m_context, Create("watch", WALLET_FLAG_DISABLE_PRIVATE_KEYS))};
    EXPECT_TRUE(watch_only->privateKeysDisabled());
    EXPECT_FALSE(watch_only->hdEnabled());
    EXPECT_FALSE(watch_only->canGetAddresses());
}

// The GUI asks for the HD and Taproot states as it builds a wallet's view,
// while an import may be switching the wallet's active managers.
TEST_F(WalletInterfaceTest, ActiveManagerQueriesBesideASwitchingImport)
{
    auto wallet{Create("switching")};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    // The id is copied out under the lock, because the importer needs it at a time when the
    // manager is no longer the active one.
    const uint256 id{WITH_LOCK(wallet->m_wallet_mutex,
                               return wallet->FindActiveScriptPubKeyMan(OutputType::BECH32M, false)->GetID())};
    constexpr int SWITCHES{50};
    std::thread importer{[&] {
        for (int i{0}; i < SWITCHES; ++i) {
            // Both steps run under one lock, so whenever the mutex is free the manager is active.
            // Splitting them would let a query that takes the lock find the wallet between the two
            // states.
            LOCK(wallet->m_wallet_mutex);
            wallet->DeactivateScriptPubKeyMan(id, OutputType::BECH32M, false);
            wallet->AddActiveScriptPubKeyMan(id, OutputType::BECH32M, false);
        }
    }};
    // The two loops are not kept in step, so how far they overlap is up to the scheduler. The
    // Taproot answer is first asserted after the join, when the importer's last round has surely
    // put the manager back.
    for (int i{0}; i < SWITCHES; ++i) {
        EXPECT_TRUE(iface->hdEnabled());
        (void)iface->taprootEnabled();
    }
    importer.join();
    EXPECT_TRUE(iface->taprootEnabled());
}

// The fee operations pass the wallet's settings, the size and the coin
// control through, and hand back the target and reason of a fresh record.
TEST_F(WalletInterfaceTest, RequiredAndMinimumFee)
{
    auto wallet{Create("fees")};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    wallet->m_min_tx_fee = CFeeRate{1001};
    // Fees are rounded up to the next satoshi: 141 bytes at 1001 per 1000 bytes is 141.141, so 142
    // is required. At 3000 the product is exactly 423 and nothing is added.
    EXPECT_EQ(iface->getRequiredFee(141), 142);
    wallet->m_min_tx_fee = CFeeRate{3000};
    EXPECT_EQ(iface->getRequiredFee(141), 423);
    EXPECT_EQ(iface->getRequiredFee(0), 0);

    // At this rate the required fee for 141 bytes is 141, the floor that the rows with a rate of
    // 500 run into.
    wallet->m_min_tx_fee = CFeeRate{1000};
    wallet->m_fallback_fee_rate = CFeeRate{7000};
    // One call of getMinimumFee for 141 bytes. An empty rate leaves the choice to the wallet, and
    // override_min says whether a rate below the required one may stand.
    struct Case {
        const char* what;
        std::optional<CAmount> rate;
        bool override_min;
        CAmount fee;
        FeeReason reason;
    };
    // The fees are the rate times 141 over 1000: 7000 gives 987 and 5000 gives 705. A rate of 500
    // gives 70.5, rounded up to 71. That is below the required 141, so the fee is raised to 141
    // and the reason says so, unless the override lets the 71 stand.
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
        // Both start from values that no row expects, so a call that failed to write them would be
        // caught. The target comes back as 0 because no row leads to an estimate for a
        // confirmation target.
        int target{-5};
        FeeReason reason{FeeReason::HALF_TARGET};
        EXPECT_EQ(iface->getMinimumFee(141, cc, &target, &reason), c.fee);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(target, 0);
        // Both out-parameters are optional, and leaving them out must not change the fee.
        EXPECT_EQ(iface->getMinimumFee(141, cc, nullptr, nullptr), c.fee);
    }
}

// The entries are put into the address book by hand with purposes missing, as none of the three
// has one here. The interface then has to work the purpose out from whether the address is the
// wallet's own.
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
        // The purpose that came with the new address is removed, so the RECEIVE expected below
        // must come from ownership and not from the stored entry.
        wallet->m_address_book[*mine].m_purpose.reset();
    }
    std::string label{"unset"};
    AddressPurpose purpose{AddressPurpose::REFUND};
    // A change entry is answered like an unknown address: false, with the label left as it was.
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
    // The book holds three entries, and the change entry is left out of the list.
    ASSERT_EQ(listed.size(), 2U);
    for (const auto& entry : listed) {
        EXPECT_EQ(entry.is_mine, entry.dest == *mine);
        EXPECT_EQ(entry.purpose, entry.is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND);
    }
}

// Edits through the interface reach the wallet's file: what a reload finds is
// what was written, erased and refused.
TEST_F(WalletInterfaceTest, AddressBookAndReceiveRequestsOnTheFile)
{
    auto wallet{Create("edits")};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    const auto mine{iface->getNewDestination(OutputType::BECH32, "mine")};
    ASSERT_TRUE(mine);
    uint160 hash;
    // The destination takes a copy of the hash, so changing a byte afterwards gives gone a
    // different address and leaves them as it is.
    const CTxDestination them{WitnessV0KeyHash{hash}};
    hash.data()[0] = 1;
    const CTxDestination gone{WitnessV0KeyHash{hash}};
    ASSERT_TRUE(iface->setAddressBook(them, "them", AddressPurpose::SEND));
    ASSERT_TRUE(iface->setAddressBook(gone, "gone", AddressPurpose::REFUND));
    ASSERT_TRUE(iface->setAddressReceiveRequest(*mine, "1", "first"));
    ASSERT_TRUE(iface->setAddressReceiveRequest(*mine, "2", "second"));
    // The id "1" is used for two addresses. Requests are kept per address, so this one does not
    // replace the "first" stored above.
    ASSERT_TRUE(iface->setAddressReceiveRequest(gone, "1", "of gone"));
    // The order of the requests depends on the addresses, and one of them comes from a fresh key,
    // so the values are sorted before they are compared.
    const auto sorted{[](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }};
    EXPECT_EQ(sorted(iface->getAddressReceiveRequests()), (std::vector<std::string>{"first", "of gone", "second"}));
    // An empty value erases.
    EXPECT_TRUE(iface->setAddressReceiveRequest(*mine, "2", ""));
    // The wallet's own entries are never deleted; another one goes with its
    // requests.
    EXPECT_FALSE(iface->delAddressBook(*mine));
    EXPECT_TRUE(iface->getAddress(*mine, nullptr, nullptr));
    EXPECT_TRUE(iface->delAddressBook(gone));
    EXPECT_FALSE(iface->getAddress(gone, nullptr, nullptr));
    // Of three requests one is left: "second" was erased by the empty value, and "of gone" went
    // with its entry.
    EXPECT_EQ(iface->getAddressReceiveRequests(), (std::vector<std::string>{"first"}));

    // Both handles are moved in, so wallet is null from here on and every later check goes through
    // the new interface.
    iface = Reload(std::move(wallet), std::move(iface));
    ASSERT_TRUE(iface);
    EXPECT_EQ(iface->getAddressReceiveRequests(), (std::vector<std::string>{"first"}));
    EXPECT_FALSE(iface->getAddress(gone, nullptr, nullptr));
    auto listed{iface->getAddresses()};
    // Sorting by label fixes the order for the checks by index: "mine" comes before "them".
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].dest, *mine);
    EXPECT_EQ(listed[0].label, "mine");
    EXPECT_TRUE(listed[0].is_mine);
    EXPECT_EQ(listed[0].purpose, AddressPurpose::RECEIVE);
    EXPECT_EQ(listed[1].dest, them);
    EXPECT_EQ(listed[1].label, "them");
    EXPECT_FALSE(listed[1].is_mine);
    EXPECT_EQ(listed[1].purpose, AddressPurpose::SEND);
}

// Only persisted locks come back after a reload.
TEST_F(WalletInterfaceTest, CoinLocks)
{
    auto wallet{Create("locks", WALLET_FLAG_BLANK)};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    const Txid txid{Txid::FromUint256(ONE)};
    // Three coins of one txid, one for each way a lock can end up, and a fourth that is never
    // locked. The wallet has none of these transactions, and locking does not ask for them.
    const COutPoint memory{txid, 0}, persisted{txid, 1}, unlocked{txid, 2}, listed_before{Txid{}, 9};
    EXPECT_TRUE(iface->lockCoin(memory, /*write_to_db=*/false));
    EXPECT_TRUE(iface->lockCoin(persisted, /*write_to_db=*/true));
    EXPECT_TRUE(iface->lockCoin(unlocked, /*write_to_db=*/true));
    // The lock was written to the file, so lifting it has to erase the stored record too.
    // Otherwise the coin would be back in the list after the reload.
    EXPECT_TRUE(iface->unlockCoin(unlocked));
    EXPECT_TRUE(iface->isLockedCoin(memory));
    EXPECT_FALSE(iface->isLockedCoin(unlocked));
    // The list is appended to and not replaced: the entry put in beforehand must still come first.
    // The same rule makes the clear() after the reload necessary.
    std::vector<COutPoint> outputs{listed_before};
    iface->listLockedCoins(outputs);
    EXPECT_EQ(outputs, (std::vector<COutPoint>{listed_before, memory, persisted}));

    iface = Reload(std::move(wallet), std::move(iface));
    ASSERT_TRUE(iface);
    outputs.clear();
    iface->listLockedCoins(outputs);
    EXPECT_EQ(outputs, (std::vector<COutPoint>{persisted}));
    EXPECT_FALSE(iface->isLockedCoin(memory));
}

// One record for each kind of state is placed by hand, so that the lookups, the statuses and the
// coin queries can be compared on a single wallet.
TEST_F(WalletInterfaceTest, Records)
{
    auto wallet{Create("records", WALLET_FLAG_BLANK)};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    const CScript script{CScript{} << OP_1};
    // An input counts as null when its hash is zero and its index is the maximum. This one has the
    // index but not the hash, so a coinbase check that looked at the index alone would be fooled
    // by it.
    const COutPoint null_index_nonzero{Txid::FromUint256(ONE), std::numeric_limits<uint32_t>::max()};
    // A default outpoint is null in both parts, and a single null input is what makes a
    // transaction a coinbase.
    const auto coinbase{MakeTx({COutPoint{}}, 1, script)};
    const auto not_coinbase{MakeTx({null_index_nonzero}, 2, script)};
    const auto abandoned{MakeTx({COutPoint{Txid::FromUint256(ONE), 1}}, 1, script)};
    const auto confirmed{MakeTx({COutPoint{Txid::FromUint256(ONE), 2}}, 1, script)};
    const auto conflicted{MakeTx({COutPoint{Txid::FromUint256(ONE), 3}}, 1, script)};
    Insert(*wallet, coinbase, TxStateInactive{});
    Insert(*wallet, conflicted, TxStateBlockConflicted{ONE, 0});
    Insert(*wallet, not_coinbase, TxStateInMempool{});
    Insert(*wallet, abandoned, TxStateInactive{/*abandoned=*/true});
    Insert(*wallet, confirmed, TxStateConfirmed{ONE, 5, 0});

    const auto txs{iface->getWalletTxs()};
    ASSERT_EQ(txs.size(), 5U);
    // The set is ordered by the raw bytes of the txid, which is not the order of the printed hex,
    // as that shows the bytes reversed. The size check above matters here, because std::next on an
    // empty set's begin would be invalid.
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
    // The vectors run parallel to the outputs, one entry each, even when no output belongs to the
    // wallet.
    EXPECT_EQ(record.output_address_is_mine, (std::vector<bool>{false, false}));
    EXPECT_EQ(iface->getWalletTx(Txid::FromUint256(ONE)).tx, nullptr);
    // Compares pointers, so the wallet must hand out the very transaction object it holds and not
    // an equal copy.
    EXPECT_EQ(iface->getTx(abandoned->GetHash()), abandoned);
    EXPECT_EQ(iface->getTx(Txid::FromUint256(ONE)), nullptr);
    // One record per txid, whatever the other fields say.
    std::set<interfaces::WalletTx> set{txs};
    interfaces::WalletTx other{record};
    other.credit = 5;
    other.output_is_mine.clear();
    // Records are ordered by txid alone, so the set takes the altered copy for a duplicate and
    // refuses it.
    EXPECT_FALSE(set.insert(other).second);

    LOCK(wallet->m_wallet_mutex);
    const auto status{[&](const CTransactionRef& tx) { return BuildWalletTxStatus(*wallet, wallet->mapWallet.at(tx->GetHash())); }};
    // An unconfirmed transaction has no height and reports the largest int, which sorts it after
    // every confirmed one.
    EXPECT_EQ(status(not_coinbase).block_height, std::numeric_limits<int>::max());
    EXPECT_FALSE(status(not_coinbase).is_abandoned);
    EXPECT_FALSE(status(coinbase).is_abandoned);
    EXPECT_TRUE(status(abandoned).is_abandoned);
    EXPECT_EQ(status(confirmed).block_height, 5);
    EXPECT_TRUE(status(confirmed).is_in_main_chain);
    EXPECT_EQ(status(confirmed).lock_time, 7U);

    // Past the outputs, not the wallet's, and conflicted: default records.
    const auto coins{iface->getCoins({COutPoint{not_coinbase->GetHash(), 1}, COutPoint{not_coinbase->GetHash(), 2},
                                      COutPoint{Txid::FromUint256(ONE), 0}, COutPoint{conflicted->GetHash(), 0}})};
    ASSERT_EQ(coins.size(), 4U);
    // Output 1 of a MakeTx transaction is worth 1000 + 1.
    EXPECT_EQ(coins[0].txout.nValue, 1001);
    // The answer has one entry per requested outpoint, in the same order, so a coin that cannot be
    // given still takes its place. Its value and depth of -1 mark it as not filled in.
    for (const size_t i : {1, 2, 3}) {
        EXPECT_EQ(coins[i].txout.nValue, -1) << i;
        EXPECT_EQ(coins[i].depth, -1) << i;
    }
}

// The same out-parameters are passed to three calls in a row: an unknown txid must leave them
// alone, and each known one must overwrite what the call before it left.
TEST_F(WalletInterfaceTest, TxDetails)
{
    auto wallet{Create("details", WALLET_FLAG_BLANK)};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    const CScript script{CScript{} << OP_1};
    const auto pending{MakeTx({COutPoint{Txid::FromUint256(ONE), 0}}, 2, script)};
    const auto confirmed{MakeTx({COutPoint{Txid::FromUint256(ONE), 1}}, 1, script)};
    Insert(*wallet, pending, TxStateInMempool{});
    Insert(*wallet, confirmed, TxStateConfirmed{ONE, 5, 0});
    const std::vector<std::pair<std::string, std::string>> form{{"Message", "for the shop"}, {"PaymentRequest", "x"}};
    {
        LOCK(wallet->m_wallet_mutex);
        // The order form and the comment are set on the record itself, since Insert takes nothing
        // but the transaction and its state.
        wallet->mapWallet.at(pending->GetHash()).vOrderForm = form;
        wallet->mapWallet.at(pending->GetHash()).mapValue["comment"] = "c";
    }

    interfaces::WalletTxStatus status;
    // 77, the "keep" entry and -5 are markers. They must survive the lookup of a txid the wallet
    // does not have.
    status.depth = 77;
    std::vector<std::pair<std::string, std::string>> order_form{{"keep", "me"}};
    bool in_mempool{false};
    int blocks{-5};
    const interfaces::WalletTx none{iface->getWalletTxDetails(Txid::FromUint256(ONE), status, order_form, in_mempool, blocks)};
    EXPECT_EQ(none.tx, nullptr);
    EXPECT_TRUE(none.output_is_mine.empty());
    EXPECT_EQ(status.depth, 77);
    EXPECT_EQ(order_form.size(), 1U);
    EXPECT_FALSE(in_mempool);
    EXPECT_EQ(blocks, -5);

    const interfaces::WalletTx record{iface->getWalletTxDetails(pending->GetHash(), status, order_form, in_mempool, blocks)};
    EXPECT_EQ(record.tx, pending);
    EXPECT_EQ(record.output_is_mine.size(), 2U);
    EXPECT_EQ(record.value_map, (std::map<std::string, std::string>{{"comment", "c"}}));
    EXPECT_EQ(order_form, form);
    EXPECT_TRUE(in_mempool);
    EXPECT_EQ(blocks, 0);
    EXPECT_EQ(status.block_height, std::numeric_limits<int>::max());
    EXPECT_EQ(status.depth, 0);
    EXPECT_EQ(status.lock_time, 7U);

    // The last processed block sets the count; the chain does not know this
    // one, which the status query reports as an internal error.
    wallet->UpdateLastBlockProcessed(ONE, 6);
    EXPECT_EQ(iface->getWalletTxDetails(confirmed->GetHash(), status, order_form, in_mempool, blocks).tx, confirmed);
    // The confirmed record has no order form, so the one left by the previous call has to be
    // cleared and not kept.
    EXPECT_TRUE(order_form.empty());
    EXPECT_FALSE(in_mempool);
    EXPECT_EQ(blocks, 6);
    EXPECT_TRUE(status.is_in_main_chain);
    EXPECT_EQ(status.block_height, 5);
    // The depth counts the transaction's own block: with the last block at 6 and the transaction
    // at 5 it is 6 - 5 + 1 = 2.
    EXPECT_EQ(status.depth, 2);
    int64_t time{-5};
    // This query also reports the time of the last processed block, which it must look up in the
    // chain by hash. The hash ONE is not there, while the details query above returns no time and
    // so succeeds.
    EXPECT_THROW(iface->tryGetTxStatus(confirmed->GetHash(), status, blocks, time), NonFatalCheckError);
}

// Each kind of signal is fired on the wallet by hand, and its handler turns the arguments into a
// string. One comparison then checks the arguments, their order and that each handler ran once.
TEST_F(WalletInterfaceTest, Subscriptions)
{
    auto wallet{Create("signals", WALLET_FLAG_BLANK, "pass")};
    auto iface{interfaces::MakeWallet(m_context, wallet)};
    int status_changes{0};
    auto status{iface->handleStatusChanged([&] { ++status_changes; })};
    ASSERT_TRUE(iface->unlock("pass"));
    ASSERT_TRUE(iface->lock());
    // An encrypted wallet starts out locked, so unlocking and locking again are two real changes,
    // with one signal each.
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
    // The digits are the arguments: "l1send1" is the label, is_mine as 1, the purpose and
    // CT_UPDATED as 1. "002" is the first two digits of the txid followed by CT_DELETED as 2.
    EXPECT_EQ(seen, (std::vector<std::string>{"scan50", "l1send1", "002", "addresses"}));
    // Both ways of ending a subscription are used: destroying the handler, and calling
    // disconnect() on one that stays around. After either, the same four signals must add nothing
    // to seen.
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

// ---- spending through the interface ----

// Anyone can spend outputs to it with the script as the witness.
const CScript kAnyone{CScript{} << OP_1};
// Pays to the hash of the script. The script pushes a true value by itself, so a spender supplies
// no signature and no other stack item. It uses kAnyone, which must therefore be defined before it
// in this file.
const CTxDestination kAnyoneDest{WitnessV0ScriptHash{kAnyone}};

// The wallet follows a chain in which it owns three mature coins of 20 each, two on m_a and one on
// m_b, 60 in total. The tests rely on these amounts and on the block heights that Coinbase() is
// called with.
class WalletSpendInterfaceTest : public WalletRig
{
protected:
    bool FollowChain() const override { return true; }
    void AdjustMempoolOptions(kernel::MemPoolOptions& opts) const override
    {
        // A replacement has to pay for its own size at this rate on top of the fees it replaces,
        // so it has a part in the fee of a bumped payment.
        opts.incremental_feerate = CFeeRate{1000};
    }
    void SetUp() override
    {
        // Has to run first, because it sets up the wallet that W() returns below.
        WalletRig::SetUp();
        W().m_fallback_fee_rate = CFeeRate{10000};
        W().m_fallback_fee_enabled = true;
        W().m_max_partial_spend_fee = -1;
        // The rig's blocks carry old times; the wallet must not skip them.
        W().m_wallet_birth_time = 0;
        m_a = NewDest();
        m_b = NewDest();
        // The large first coinbase goes elsewhere; then mature coins of 20
        // each, two to a and one to b, and one that anyone can spend.
        Mine(testlib::kTrue);
        // These become the coinbases of blocks 2, 3 and 4, and the one anyone can spend that of
        // block 5. A change in the order or number of blocks here would move every Coinbase()
        // index used in the tests.
        for (const CTxDestination& dest : {m_a, m_a, m_b}) Mine(Script(dest));
        Mine(Script(kAnyoneDest));
        // A coinbase needs 100 further blocks before it can be spent. With the tip at 105, the one
        // in block 5 has just reached that.
        MineTo(testlib::kTrue, 100);
        m_iface = interfaces::MakeWallet(m_context, m_wallet);
    }
    void TearDown() override
    {
        // The interface shares ownership of the wallet, so it lets go before the rig is taken
        // down.
        m_iface.reset();
        WalletRig::TearDown();
    }

    // A payment of amount to anyone, committed through the interface.
    Txid Commit(CAmount amount)
    {
        // The transaction is signed and the wallet is left to place the change. Whether the
        // payment then reaches the mempool depends on m_broadcast_transactions, which one test
        // switches off.
        const auto created{m_iface->createTransaction({{kAnyoneDest, amount, false}}, CCoinControl{}, true, std::nullopt)};
        EXPECT_TRUE(created) << util::ErrorString(created).original;
        m_iface->commitTransaction(created->tx, {}, {});
        Sync();
        return created->tx->GetHash();
    }
    interfaces::WalletTxStatus Status(const Txid& txid)
    {
        interfaces::WalletTxStatus status;
        std::vector<std::pair<std::string, std::string>> order_form;
        bool in_mempool{false};
        int blocks{0};
        // For a txid the wallet does not have, this leaves status as it is and a default record is
        // returned.
        m_iface->getWalletTxDetails(txid, status, order_form, in_mempool, blocks);
        return status;
    }

    CTxDestination m_a, m_b;
    std::unique_ptr<interfaces::Wallet> m_iface;
};

TEST_F(WalletSpendInterfaceTest, CreatesAndCommitsAPayment)
{
    // A request that must be refused, and the untranslated message it is refused with.
    struct Row {
        std::vector<CRecipient> recipients;
        std::string error;
    };
    const Row refused[]{
        {{}, "Transaction must have at least one recipient"},
        {{{kAnyoneDest, -1, false}}, "Transaction amounts must not be negative"},
        {{{kAnyoneDest, 1000 * COIN, false}}, "Insufficient funds"},
    };
    for (const Row& row : refused) {
        const auto res{m_iface->createTransaction(row.recipients, CCoinControl{}, true, std::nullopt)};
        EXPECT_FALSE(res);
        EXPECT_EQ(util::ErrorString(res).original, row.error);
    }

    // The sign flag and the change position reach the build.
    const auto unsigned_tx{m_iface->createTransaction({{kAnyoneDest, COIN, false}}, CCoinControl{}, false, 0)};
    ASSERT_TRUE(unsigned_tx) << util::ErrorString(unsigned_tx).original;
    EXPECT_EQ(unsigned_tx->change_pos, 0U);
    // The payment goes to an address that is not the wallet's, so an output 0 of the wallet's own
    // must be the change.
    EXPECT_TRUE(m_iface->txoutIsMine(unsigned_tx->tx->vout.at(0)));
    for (const CTxIn& in : unsigned_tx->tx->vin) EXPECT_TRUE(in.scriptWitness.IsNull());

    // The unsigned build above was never committed, so its coins are still free for this one. With
    // the change asked for at position 1, the payment has to be output 0.
    const auto created{m_iface->createTransaction({{kAnyoneDest, COIN, false}}, CCoinControl{}, true, 1)};
    ASSERT_TRUE(created) << util::ErrorString(created).original;
    ASSERT_EQ(created->change_pos, 1U);
    EXPECT_EQ(created->tx->vout.at(0), (CTxOut{COIN, Script(kAnyoneDest)}));
    EXPECT_FALSE(created->tx->vin.at(0).scriptWitness.IsNull());
    const Txid txid{created->tx->GetHash()};
    m_iface->commitTransaction(created->tx, {{"comment", "rent"}}, {{"Message", "hi"}});
    Sync();
    EXPECT_TRUE(m_pool->exists(txid));

    interfaces::WalletTxStatus status;
    std::vector<std::pair<std::string, std::string>> order_form;
    bool in_mempool{false};
    int blocks{0};
    const interfaces::WalletTx wtx{m_iface->getWalletTxDetails(txid, status, order_form, in_mempool, blocks)};
    EXPECT_TRUE(in_mempool);
    EXPECT_EQ(wtx.value_map, (std::map<std::string, std::string>{{"comment", "rent"}}));
    EXPECT_EQ(order_form, (std::vector<std::pair<std::string, std::string>>{{"Message", "hi"}}));
    // What left the wallet is the payment plus the fee. With one 20 coin spent, the debit is 20
    // and the change is 20 - 1 - fee, which leaves 1 + fee.
    EXPECT_EQ(wtx.debit - wtx.change, COIN + created->fee);
}

TEST_F(WalletSpendInterfaceTest, AbandonsOnlyATransactionOutsideTheMempoolAndTheChain)
{
    const CAmount full{m_iface->getAvailableBalance(CCoinControl{})};
    ASSERT_EQ(full, 60 * COIN);

    // With broadcasting off the commit still records the payment in the wallet, but does not hand
    // it to the node. That gives a transaction outside both the mempool and the chain, which is
    // what may be abandoned.
    W().m_broadcast_transactions = false;
    const Txid kept{Commit(COIN)};
    EXPECT_FALSE(m_pool->exists(kept));
    // Its coin counts as spent, and its change is not trusted.
    EXPECT_EQ(m_iface->getAvailableBalance(CCoinControl{}), full - 20 * COIN);
    EXPECT_TRUE(m_iface->transactionCanBeAbandoned(kept));
    EXPECT_TRUE(m_iface->abandonTransaction(kept));
    EXPECT_TRUE(Status(kept).is_abandoned);
    // Abandoning frees the coin the payment had spent, so the balance is back at 60.
    EXPECT_EQ(m_iface->getAvailableBalance(CCoinControl{}), full);
    // An abandoned transaction cannot be abandoned a second time.
    EXPECT_FALSE(m_iface->transactionCanBeAbandoned(kept));

    // The same payment with broadcasting on lands in the mempool, where it could still confirm, so
    // the same requests must be refused and change nothing.
    W().m_broadcast_transactions = true;
    const Txid sent{Commit(COIN)};
    ASSERT_TRUE(m_pool->exists(sent));
    EXPECT_FALSE(m_iface->transactionCanBeAbandoned(sent));
    EXPECT_FALSE(m_iface->abandonTransaction(sent));
    EXPECT_FALSE(Status(sent).is_abandoned);
    EXPECT_TRUE(m_pool->exists(sent));
    EXPECT_FALSE(m_iface->transactionCanBeAbandoned(UnknownTxid()));
}

TEST_F(WalletSpendInterfaceTest, BumpsAPaymentAndRefusesWhatCannotBeBumped)
{
    const Txid original{Commit(COIN)};
    ASSERT_TRUE(m_pool->exists(original));
    EXPECT_TRUE(m_iface->transactionCanBeBumped(original));

    std::vector<bilingual_str> errors;
    // Set to values that no fee can have, and filled in by the call along with mtx.
    CAmount old_fee{-1}, new_fee{-1};
    CMutableTransaction mtx;
    ASSERT_TRUE(m_iface->createBumpTransaction(original, CCoinControl{}, errors, old_fee, new_fee, mtx))
        << (errors.empty() ? "" : errors[0].original);
    EXPECT_GT(new_fee, old_fee);
    // The replaced payment's outputs are kept.
    EXPECT_NE(std::find(mtx.vout.begin(), mtx.vout.end(), CTxOut{COIN, Script(kAnyoneDest)}), mtx.vout.end());
    // createBumpTransaction leaves the replacement unsigned, so it has to be signed before it is
    // committed.
    ASSERT_TRUE(m_iface->signBumpTransaction(mtx));
    Txid bumped;
    ASSERT_TRUE(m_iface->commitBumpTransaction(original, std::move(mtx), errors, bumped));
    EXPECT_TRUE(errors.empty());
    Sync();
    EXPECT_TRUE(m_pool->exists(bumped));
    // Both spend the same coin, so the mempool can hold just one of them and the replacement has
    // pushed the original out.
    EXPECT_FALSE(m_pool->exists(original));

    // A payment into the wallet spending the coin anyone can spend: its input
    // is not the wallet's, which the interface always requires.
    CMutableTransaction in_mtx;
    in_mtx.vin.emplace_back(Coinbase(5));
    // The witness is the script itself and nothing more, which is enough to spend the output.
    in_mtx.vin[0].scriptWitness.stack = {{kAnyone.begin(), kAnyone.end()}};
    // The 10000 satoshis left over are the fee. Without one the mempool would not accept the
    // payment.
    in_mtx.vout.emplace_back(20 * COIN - 10000, Script(NewDest()));
    const CTransactionRef incoming{std::make_shared<const CTransaction>(std::move(in_mtx))};
    ASSERT_TRUE(ToMempool(incoming));

    struct Row {
        Txid txid;
        std::string error;
    };
    // Three different grounds for refusal: a payment the wallet has already replaced, one with an
    // input from elsewhere, and one it does not know. In each case the yes-or-no query and the
    // build have to agree.
    const Row refused[]{
        {original, tinyformat::format("Cannot bump transaction %s which was already bumped by transaction %s",
                                      original.GetHex(), bumped.GetHex())},
        {incoming->GetHash(), "Transaction contains inputs that don't belong to this wallet"},
        {UnknownTxid(), "Invalid or non-wallet transaction id"},
    };
    for (const Row& row : refused) {
        // Emptied for each row, so that the count of one below covers this row's message and
        // nothing left over.
        errors.clear();
        EXPECT_FALSE(m_iface->transactionCanBeBumped(row.txid));
        EXPECT_FALSE(m_iface->createBumpTransaction(row.txid, CCoinControl{}, errors, old_fee, new_fee, mtx));
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].original, row.error);
    }
    errors.clear();
    // The commit checks the txid itself and does not rely on an earlier createBumpTransaction
    // having done so.
    EXPECT_FALSE(m_iface->commitBumpTransaction(UnknownTxid(), CMutableTransaction{}, errors, bumped));
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].original, "Invalid or non-wallet transaction id");
}

TEST_F(WalletSpendInterfaceTest, AvailableBalance)
{
    // An immature coin of the wallet's own counts for nothing.
    Mine(Script(NewDest()));
    // One of the two coins on m_a, worth 20.
    const COutPoint a1{Coinbase(2)};
    const COutPoint unknown{UnknownTxid(), 0};
    struct Row {
        std::vector<COutPoint> selected;
        bool add_inputs;
        CAmount expected;
    };
    // The expected sum is the preselection plus, where add_inputs is set, the wallet's other
    // coins. For a1 with an unknown outpoint the preselection fails and counts 0, yet a1 still
    // stays out of the others: 0 + 2 * 20 = 40. With the unknown one alone no real coin is held
    // back, so the result is 0 + 60.
    const Row rows[]{
        {{}, true, 60 * COIN},
        {{a1}, false, 20 * COIN},
        // A preselected coin is not counted again among the others.
        {{a1}, true, 60 * COIN},
        // A preselection with an unknown outpoint counts as nothing.
        {{a1, unknown}, false, 0},
        {{a1, unknown}, true, 40 * COIN},
        {{unknown}, true, 60 * COIN},
    };
    for (const Row& row : rows) {
        CCoinControl cc;
        for (const COutPoint& outpoint : row.selected) cc.Select(outpoint);
        cc.m_add_inputs = row.add_inputs;
        EXPECT_EQ(m_iface->getAvailableBalance(cc), row.expected) << row.selected.size() << row.add_inputs;
    }
    // Coinbase(4) is the coin on m_b. A locked coin is left out of the balance, even when the lock
    // is kept in memory alone, so 60 drops to 40.
    ASSERT_TRUE(m_iface->lockCoin(Coinbase(4), false));
    EXPECT_EQ(m_iface->getAvailableBalance(CCoinControl{}), 40 * COIN);
}

TEST_F(WalletSpendInterfaceTest, ListCoinsByDestination)
{
    const interfaces::Wallet::CoinsList coins{m_iface->listCoins()};
    // listed is collected through the interface and core straight from the wallet's
    // ListCoinsByAddress, in the same shape, so the two can be compared whole.
    std::map<CTxDestination, std::vector<COutPoint>> listed, core;
    for (const auto& [dest, entries] : coins) {
        for (const auto& [outpoint, out] : entries) {
            listed[dest].push_back(outpoint);
            const interfaces::WalletTx wtx{m_iface->getWalletTx(outpoint.hash)};
            ASSERT_TRUE(wtx.tx);
            EXPECT_EQ(out.txout, wtx.tx->vout.at(outpoint.n));
            EXPECT_EQ(out.time, wtx.time);
            EXPECT_EQ(out.depth, Status(outpoint.hash).depth);
            // The coins are from blocks 2 to 4 and the tip is at 105, which puts them 104 to 102
            // deep.
            EXPECT_GT(out.depth, 100);
            EXPECT_FALSE(out.is_spent);
        }
    }
    {
        LOCK(W().m_wallet_mutex);
        for (const auto& [dest, outputs] : ListCoinsByAddress(W())) {
            for (const COutput& coin : outputs) core[dest].push_back(coin.outpoint);
        }
    }
    // The coin list's order within each destination.
    EXPECT_EQ(listed, core);
    // A set, because the order of the two coins on m_a is already settled by the comparison with
    // core and is not assumed to follow their heights.
    const std::set<COutPoint> a{listed[m_a].begin(), listed[m_a].end()};
    EXPECT_EQ(a, (std::set<COutPoint>{Coinbase(2), Coinbase(3)}));
    EXPECT_EQ(listed[m_b], std::vector<COutPoint>{Coinbase(4)});
    // Just m_a and m_b: the coin that anyone can spend is not the wallet's and must not show up
    // under its own destination.
    EXPECT_EQ(listed.size(), 2U);
}

} // namespace
