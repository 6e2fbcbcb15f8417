// The wallet following the rig's node: attaching and the catch-up scan, the
// chain notifications, the block scan with its reservation, and handing
// unconfirmed transactions to the node again.
#include "wallet_rig.h"

#include <chainparams.h>
#include <index/blockfilterindex.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <kernel/chain.h>
#include <node/transaction.h>
#include <util/signalinterrupt.h>
#include <wallet/walletdb.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

using namespace wallet;
using namespace wallettest;
using namespace std::chrono_literals;

namespace {

int64_t GenesisTime() { return int64_t{Params().GetGenesisBlock().nTime}; }

size_t Count(const std::string& text, const std::string& part)
{
    size_t n{0};
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// The wallet is born 7250 s after the genesis block, and blocks are one
// second apart: blocks below height 50 are older than its birth less two
// hours, and every block is within four hours of it.
class FollowTest : public WalletRig
{
protected:
    static constexpr int64_t BIRTH_OFFSET{7250};

    void SetUp() override
    {
        SetMockTime(GenesisTime() + BIRTH_OFFSET);
        WalletRig::SetUp();
    }
    void TearDown() override
    {
        (void)m_interrupt.reset();
        WalletRig::TearDown();
    }
    bool FollowChain() const override { return true; }

    std::optional<int> BestBlockHeight(CWallet& wallet)
    {
        CBlockLocator locator;
        if (!WalletBatch{wallet.GetDatabase()}.ReadBestBlock(locator)) return std::nullopt;
        return m_chain->findLocatorFork(locator);
    }
    std::string StateOf(const Txid& txid)
    {
        LOCK(W().m_wallet_mutex);
        const CWalletTx* wtx{W().GetWalletTx(txid)};
        if (!wtx) return "none";
        if (const auto* c{std::get_if<TxStateConfirmed>(&wtx->m_state)}) {
            return tinyformat::format("confirmed %d/%d", c->confirmed_block_height, c->position_in_block);
        }
        if (const auto* c{std::get_if<TxStateBlockConflicted>(&wtx->m_state)}) {
            return tinyformat::format("conflicted %d", c->conflicting_block_height);
        }
        if (wtx->InMempool()) return "mempool";
        if (wtx->isAbandoned()) return "abandoned";
        return "inactive";
    }
    std::set<Txid> ConflictsOf(const Txid& txid)
    {
        LOCK(W().m_wallet_mutex);
        return W().GetWalletTx(txid)->m_mempool_conflicts;
    }
    // Pays the coinbase at height to script, less a small fee.
    CTransactionRef Pay(int height, const CScript& script, CAmount fee = 10000)
    {
        return Spend({Coinbase(height)}, {CTxOut{Block(AtHeight(height)).vtx[0]->vout[0].nValue - fee, script}});
    }
    bool Attach(bool rescan_required, bilingual_str& error)
    {
        std::vector<bilingual_str> warnings;
        return CWallet::AttachChain(m_wallet, *m_chain, rescan_required, error, warnings);
    }
};

// --- attaching ---------------------------------------------------------------

TEST_F(FollowTest, LoadCatchesUpFromTheBestBlockRecord)
{
    const CScript to{Script(NewDest())};
    MineTo(testlib::kTrue, 120);
    Unload(std::move(m_wallet));
    MineTo(to, 30);

    testlib::LogCapture log;
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    const std::string text{log.Take()};
    EXPECT_NE(text.find("Rescanning last 30 blocks (from block 120)..."), std::string::npos) << text;
    EXPECT_NE(text.find("init message: Rescanning…"), std::string::npos);
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.size()), 30u);
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().GetLastBlockHeight()), 150);
    EXPECT_EQ(BestBlockHeight(W()), 150);
}

TEST_F(FollowTest, AttachingOutcomes)
{
    MineTo(testlib::kTrue, 60);
    bilingual_str error;
    testlib::LogCapture log;

    // Rescan required: from 0, moved up to the first block at the birth
    // time less two hours.
    ASSERT_TRUE(Attach(/*rescan_required=*/true, error));
    EXPECT_NE(log.Take().find("Rescanning last 10 blocks (from block 50)..."), std::string::npos);
    EXPECT_EQ(BestBlockHeight(W()), 60);

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
        std::function<void()> undo;
    };
    std::optional<WalletRescanReserver> held;
    const std::vector<Case> cases{
        {"held reservation", [&] { held.emplace(W()); ASSERT_TRUE(held->reserve()); },
         "Failed to acquire rescan reserver during wallet initialization", [&] { held.reset(); }},
        {"shutdown during the scan", [&] { (void)m_interrupt(); },
         "Failed to rescan the wallet during initialization", [&] { (void)m_interrupt.reset(); }},
        {"another chain's locator",
         [&] { ASSERT_TRUE(WalletBatch{W().GetDatabase()}.WriteBestBlock(CBlockLocator{{*uint256::FromUserHex("1")}})); },
         "Wallet files should not be reused across chains. Restart veltrixd with -walletcrosschain to override.",
         [] {}},
    };
    for (const Case& c : cases) {
        c.arrange();
        error = {};
        EXPECT_FALSE(Attach(/*rescan_required=*/true, error)) << c.name;
        EXPECT_EQ(error.original, c.error) << c.name;
        c.undo();
    }
    // The crossing is allowed on request.
    m_args->ForceSetArg("-walletcrosschain", "1");
    EXPECT_TRUE(Attach(/*rescan_required=*/false, error)) << error.original;
    m_args->ForceSetArg("-walletcrosschain", "0");
    EXPECT_EQ(BestBlockHeight(W()), 60);
}

TEST_F(FollowTest, FailedLoadDetachesAndReleasesTheWallet)
{
    const CScript to{Script(NewDest())};
    Unload(std::move(m_wallet));
    MineTo(to, 60);
    (void)m_interrupt();
    bilingual_str error;
    EXPECT_FALSE(Load(WALLET_NAME, &error));
    EXPECT_EQ(error.original, "Wallet loading failed. Failed to rescan the wallet during initialization");
    EXPECT_TRUE(OtherProcessCanRead(WalletFile()));
    (void)m_interrupt.reset();
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    // Blocks 50 to 60 reach the birth time less two hours.
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.size()), 11u);
}

TEST_F(FollowTest, WalletNewerThanTheTipScansNothing)
{
    MineTo(testlib::kTrue, 150);
    SetMockTime(int64_t{chain->Tip()->nTime} + 7201);
    testlib::LogCapture log;
    auto late{Create("late")};
    ASSERT_TRUE(late);
    EXPECT_EQ(log.Take().find("Rescanning"), std::string::npos);
    EXPECT_EQ(WITH_LOCK(late->m_wallet_mutex, return late->GetLastBlockHeight()), 150);
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    ASSERT_TRUE(CWallet::AttachChain(late, *m_chain, /*rescan_required=*/true, error, warnings));
    EXPECT_EQ(WITH_LOCK(late->m_wallet_mutex, return late->mapWallet.size()), 0u);
    Unload(std::move(late));
}

// --- notifications --------------------------------------------------------------

TEST_F(FollowTest, EventsMoveTheRecords)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    const CTransactionRef w1{Pay(1, own)};
    const CTransactionRef w2{Pay(2, own)};
    const CTransactionRef c1{Pay(1, testlib::kTrue, 20000)};
    const CScript foreign{CScript() << OP_0 << std::vector<unsigned char>(20, 0x42)};
    const CTransactionRef c2{Pay(2, foreign, 20000)};
    ASSERT_TRUE(ToMempool(w1));
    ASSERT_TRUE(ToMempool(w2));
    EXPECT_EQ(StateOf(w1->GetHash()), "mempool");
    EXPECT_EQ(StateOf(w2->GetHash()), "mempool");

    // Conflicted by blocks at 102 and 103.
    CBlockIndex* a{Mine(testlib::kTrue, {c1})};
    CBlockIndex* b{Mine(own, {c2})};
    EXPECT_EQ(StateOf(w1->GetHash()), "conflicted 102");
    EXPECT_EQ(StateOf(w2->GetHash()), "conflicted 103");
    EXPECT_EQ(StateOf(c2->GetHash()), "confirmed 103/1");
    EXPECT_EQ(StateOf(Block(b).vtx[0]->GetHash()), "confirmed 103/0");
    EXPECT_EQ(BestBlockHeight(W()), 103);

    // Disconnecting 103 clears the conflicts at 103 only and abandons its
    // coinbase; c2, back in the mempool, conflicts with w2.
    Invalidate(b);
    Sync();
    EXPECT_EQ(StateOf(w1->GetHash()), "conflicted 102");
    EXPECT_EQ(StateOf(w2->GetHash()), "inactive");
    EXPECT_EQ(StateOf(Block(b).vtx[0]->GetHash()), "abandoned");
    EXPECT_EQ(StateOf(c2->GetHash()), "mempool");
    EXPECT_EQ(ConflictsOf(w2->GetHash()), std::set<Txid>{c2->GetHash()});
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().GetLastBlockHash()), a->GetBlockHash());
    EXPECT_EQ(BestBlockHeight(W()), 102);

    // Mined again: out of the mempool, so no longer a mempool conflict.
    Mine(testlib::kTrue, {c2}, a);
    Mine(testlib::kTrue);
    EXPECT_TRUE(ConflictsOf(w2->GetHash()).empty());
    EXPECT_EQ(StateOf(w2->GetHash()), "conflicted 103");
}

TEST_F(FollowTest, RemovalReasons)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    const CTransactionRef pooled{Pay(1, own)};
    ASSERT_TRUE(ToMempool(pooled));
    struct Case {
        MemPoolRemovalReason reason;
        bool stores_unknown;
        std::string pooled_state;
    };
    const std::vector<Case> cases{
        {MemPoolRemovalReason::EXPIRY, false, "mempool"},   {MemPoolRemovalReason::SIZELIMIT, false, "mempool"},
        {MemPoolRemovalReason::REORG, false, "mempool"},    {MemPoolRemovalReason::BLOCK, false, "mempool"},
        {MemPoolRemovalReason::REPLACED, false, "mempool"}, {MemPoolRemovalReason::CONFLICT, true, "inactive"},
    };
    int height{2};
    for (const Case& c : cases) {
        // Told of removals the pool did not make: only a conflict stores.
        const CTransactionRef unknown{Pay(height++, own)};
        W().transactionRemovedFromMempool(unknown, c.reason);
        EXPECT_EQ(StateOf(unknown->GetHash()), c.stores_unknown ? "inactive" : "none") << int(c.reason);
        W().transactionRemovedFromMempool(pooled, c.reason);
        EXPECT_EQ(StateOf(pooled->GetHash()), c.pooled_state) << int(c.reason);
    }
}

TEST_F(FollowTest, BlocksTheWalletSkips)
{
    const CScript own{Script(NewDest())};
    Mine(testlib::kTrue);
    const int64_t birth{W().GetBirthTime()};
    struct Case {
        std::string name;
        kernel::ChainstateRole role;
        int64_t max_time;
        bool moves;
        bool stores;
    };
    const std::vector<Case> cases{
        {"historical", {.validated = true, .historical = true}, birth, false, false},
        {"older than the birth less four hours", {}, birth - 14401, true, false},
        {"at the birth less four hours", {}, birth - 14400, true, true},
    };
    for (const Case& c : cases) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(*uint256::FromUserHex("1")), static_cast<uint32_t>(c.max_time & 0xff)});
        mtx.vout.emplace_back(COIN, own);
        CBlock block;
        block.vtx.push_back(std::make_shared<const CTransaction>(mtx));
        const uint256 hash{block.vtx[0]->GetHash().ToUint256()};
        interfaces::BlockInfo info{hash};
        info.data = &block;
        info.height = 144;
        info.max_time = static_cast<unsigned>(c.max_time);
        const int before{WITH_LOCK(W().m_wallet_mutex, return W().GetLastBlockHeight())};
        W().blockConnected(c.role, info);
        EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().GetLastBlockHeight()), c.moves ? 144 : before) << c.name;
        EXPECT_EQ(StateOf(block.vtx[0]->GetHash()) != "none", c.stores) << c.name;
        // Not even the multiple of 144 writes a skipped block.
        EXPECT_EQ(BestBlockHeight(W()), 0) << c.name;
        W().UpdateLastBlockProcessedInMemory(chain->Tip()->GetBlockHash(), 1);
    }
}

// --- scanning -----------------------------------------------------------------------

class ScanTest : public FollowTest
{
protected:
    // A clock 30 s further on at each reading; hook runs with each reading's
    // number (0 at the start, then one per block).
    void Clock(WalletRescanReserver& reserver, std::function<void(int)> hook = {})
    {
        reserver.setNow([this, hook] {
            if (hook) hook(m_readings);
            ++m_readings;
            return std::chrono::steady_clock::time_point{} + m_readings * 30s;
        });
    }
    CWallet::ScanResult Scan(int from, std::optional<int> max_height, WalletRescanReserver& reserver,
                             bool save_progress = false)
    {
        return W().ScanForWalletTransactions(AtHeight(from)->GetBlockHash(), from, max_height, reserver,
                                             /*update=*/true, save_progress);
    }
    int m_readings{0};
};

TEST_F(ScanTest, ProgressLinesAndSaves)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 30);
    std::vector<int> percents;
    auto progress{W().NotifyScanProgress.connect([&](const std::string&, int p) { percents.push_back(p); })};
    WalletRescanReserver reserver{W()};
    ASSERT_TRUE(reserver.reserve());
    Clock(reserver);

    testlib::LogCapture log;
    const CWallet::ScanResult one{Scan(30, {}, reserver)};
    EXPECT_EQ(percents, (std::vector<int>{0, 100}));
    EXPECT_EQ(one.last_scanned_height, 30);

    // Ten blocks, a reading each: a line and a save every other block.
    ASSERT_TRUE(WalletBatch{W().GetDatabase()}.WriteBestBlock(CBlockLocator{}));
    log.Take();
    const CWallet::ScanResult ten{Scan(11, 20, reserver, /*save_progress=*/true)};
    const std::string text{log.Take()};
    EXPECT_EQ(ten.status, CWallet::ScanResult::Succeeded);
    EXPECT_EQ(ten.last_scanned_height, 20);
    EXPECT_EQ(ten.last_scanned_block, AtHeight(20)->GetBlockHash());
    EXPECT_EQ(Count(text, "Still rescanning. At block "), 5u) << text;
    EXPECT_EQ(Count(text, "Saving scan progress "), 5u);
    EXPECT_NE(text.find("Saving scan progress 20."), std::string::npos);
    EXPECT_EQ(BestBlockHeight(W()), 20);
    // A fixed end replays no mempool.
    EXPECT_EQ(text.find("Scanning current mempool transactions."), std::string::npos);
    EXPECT_NE(text.find("slow variant inspecting all blocks"), std::string::npos);

    // The second reservation fails while the first is held.
    WalletRescanReserver second{W()};
    EXPECT_FALSE(second.reserve());
    EXPECT_FALSE(second.isReserved());
    EXPECT_TRUE(reserver.isReserved());
}

TEST_F(ScanTest, AbortsAndShutdown)
{
    MineTo(testlib::kTrue, 30);
    testlib::LogCapture log;
    struct Case {
        std::string name;
        int from;
        std::function<void(int)> hook;
        std::string line;
        CWallet::ScanResult::Status status;
    };
    const std::vector<Case> cases{
        // Reading 3 is before block 12 is looked at.
        {"abort from the clock", 10, [this](int r) { if (r == 3) W().m_abort_rescan = true; },
         "Rescan aborted at block 13. Progress=", CWallet::ScanResult::Aborted},
        {"abort before the first block", 10, [this](int r) { if (r == 0) W().m_abort_rescan = true; },
         "Rescan aborted at block 10. Progress=", CWallet::ScanResult::Aborted},
        {"shutdown", 10, [this](int r) { if (r == 2) (void)m_interrupt(); },
         "Rescan interrupted by shutdown request at block 12. Progress=", CWallet::ScanResult::Aborted},
        {"ends at height 0", 0, [this](int r) { if (r == 0) W().m_abort_rescan = true; },
         "Rescan completed in ", CWallet::ScanResult::Succeeded},
    };
    for (const Case& c : cases) {
        // An abort asked for before the reservation is forgotten.
        W().m_abort_rescan = true;
        WalletRescanReserver reserver{W()};
        ASSERT_TRUE(reserver.reserve());
        EXPECT_FALSE(W().m_abort_rescan);
        m_readings = 0;
        Clock(reserver, c.hook);
        log.Take();
        EXPECT_EQ(Scan(c.from, {}, reserver).status, c.status) << c.name;
        EXPECT_NE(log.Take().find(c.line), std::string::npos) << c.name;
        (void)m_interrupt.reset();
    }
}

TEST_F(ScanTest, ReorganisationDuringTheScanFails)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 30);
    const uint256 block_20{AtHeight(20)->GetBlockHash()};
    WalletRescanReserver reserver{W()};
    ASSERT_TRUE(reserver.reserve());
    // Reading 11 comes before block 20 is looked up: a longer branch from
    // 19 takes it out of the active chain.
    Clock(reserver, [this](int r) {
        if (r == 11) Branch(AtHeight(19), 13);
    });
    const CWallet::ScanResult result{Scan(10, {}, reserver)};
    EXPECT_EQ(result.status, CWallet::ScanResult::Failed);
    EXPECT_EQ(result.last_failed_block, block_20);
    EXPECT_EQ(result.last_scanned_height, 19);
}

TEST_F(ScanTest, FastVariantPicksUpTopUpScripts)
{
    // Scripts at the last index of the key pool and the first beyond it,
    // from the private descriptor (its path has hardened steps).
    std::string text_desc;
    int32_t range_end{0};
    {
        LOCK(W().m_wallet_mutex);
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(W().FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
        ASSERT_TRUE(spkm);
        ASSERT_TRUE(spkm->GetDescriptorString(text_desc, /*priv=*/true));
        range_end = spkm->GetCachedRangeEnd();
    }
    FlatSigningProvider keys;
    std::string error;
    const auto parsed{ParseDescriptor(text_desc, keys, error, /*require_checksum=*/false)};
    ASSERT_EQ(parsed.size(), 1u) << error;
    const auto script_at{[&](int index) {
        std::vector<CScript> scripts;
        FlatSigningProvider out;
        EXPECT_TRUE(parsed[0]->Expand(index, keys, scripts, out));
        return scripts.at(0);
    }};
    const CScript last_in_pool{script_at(range_end - 1)};
    const CScript beyond_pool{script_at(range_end)};
    Unload(std::move(m_wallet));
    MineTo(testlib::kTrue, 59);
    Mine(last_in_pool);
    Mine(beyond_pool);
    MineTo(testlib::kTrue, 9);

    ASSERT_TRUE(InitBlockFilterIndex([this] { return Chain(); }, BlockFilterType::BASIC, 1 << 20));
    BlockFilterIndex* index{GetBlockFilterIndex(BlockFilterType::BASIC)};
    ASSERT_TRUE(index->Init() && index->StartBackgroundSync());
    while (!index->BlockUntilSyncedToCurrentChain()) std::this_thread::yield();

    testlib::LogCapture log;
    LogInstance().EnableCategory(VeltrixLog::SCAN);
    m_wallet = Load(WALLET_NAME);
    LogInstance().DisableCategory(VeltrixLog::SCAN);
    index->Stop();
    DestroyAllBlockFilterIndexes();
    ASSERT_TRUE(m_wallet);
    const std::string text{log.Take()};
    EXPECT_NE(text.find("fast variant using block filters"), std::string::npos);
    EXPECT_EQ(StateOf(Block(AtHeight(60)).vtx[0]->GetHash()), "confirmed 60/0");
    EXPECT_EQ(StateOf(Block(AtHeight(61)).vtx[0]->GetHash()), "confirmed 61/0");
    EXPECT_NE(text.find("Fast rescan: inspect block 60 [" + AtHeight(60)->GetBlockHash().ToString() + "] (filter matched)"),
              std::string::npos) << text;
    // Blocks 50 to 70 are scanned; the others are read only on a false
    // positive of the filter.
    EXPECT_LE(Count(text, "(filter matched)"), 5u);
    EXPECT_EQ(Count(text, "WARNING: block filter not found"), 0u);
}

TEST_F(ScanTest, RescanBesideBlocksMempoolEntriesAndAnAbort)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 110);
    std::promise<void> started;
    auto progress{W().NotifyScanProgress.connect([&](const std::string&, int p) {
        if (p == 0) started.set_value();
    })};
    std::thread scanner{[&] {
        WalletRescanReserver reserver{W()};
        ASSERT_TRUE(reserver.reserve());
        const CWallet::ScanResult result{Scan(0, {}, reserver)};
        EXPECT_NE(result.status, CWallet::ScanResult::Failed);
    }};
    std::thread aborter{[&] {
        started.get_future().wait();
        W().m_abort_rescan = true;
    }};
    std::vector<Txid> payments;
    for (int h = 1; h <= 10; ++h) {
        const CTransactionRef payment{Pay(h, own)};
        ASSERT_TRUE(ToMempool(payment));
        payments.push_back(payment->GetHash());
        Mine(own);
    }
    scanner.join();
    aborter.join();
    Sync();
    // Whatever the scan did, the notifications leave every coinbase
    // confirmed where it is and every payment in the mempool.
    for (int h = 1; h <= 120; ++h) {
        EXPECT_EQ(StateOf(Block(AtHeight(h)).vtx[0]->GetHash()), tinyformat::format("confirmed %d/0", h)) << h;
    }
    for (const Txid& payment : payments) EXPECT_EQ(StateOf(payment), "mempool");
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().GetLastBlockHeight()), 120);
}

// --- submitting --------------------------------------------------------------------

TEST_F(FollowTest, CommittedTransactionReachesTheMempool)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    const CTransactionRef tx{Pay(1, own)};
    W().CommitTransaction(tx, {}, {});
    EXPECT_TRUE(m_pool->exists(tx->GetHash()));
    EXPECT_EQ(StateOf(tx->GetHash()), "mempool");

    m_args->ForceSetArg("-walletbroadcast", "0");
    Reload();
    const CTransactionRef quiet{Pay(2, own)};
    W().CommitTransaction(quiet, {}, {});
    Reload();
    Sync();
    EXPECT_FALSE(m_pool->exists(quiet->GetHash()));
    EXPECT_EQ(StateOf(quiet->GetHash()), "inactive");
    m_args->ForceSetArg("-walletbroadcast", "1");
}

TEST_F(FollowTest, Resubmission)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    const CTransactionRef tx{Pay(1, own)};
    W().CommitTransaction(tx, {}, {});
    const int64_t received{WITH_LOCK(W().m_wallet_mutex, return int64_t{W().GetWalletTx(tx->GetHash())->nTimeReceived})};
    testlib::LogCapture log;
    const std::string line{"Submitting wtx " + tx->GetHash().ToString() + " to mempool and for broadcast to peers"};

    // 299 s before the last tip update is too recent; 300 s is not. In
    // the mempool already, it is still submitted.
    W().m_tip_received_time = received + 299;
    W().ResubmitWalletTransactions(node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, /*force=*/false);
    EXPECT_EQ(log.Take().find(line), std::string::npos);
    W().m_tip_received_time = received + 300;
    W().ResubmitWalletTransactions(node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, /*force=*/false);
    EXPECT_NE(log.Take().find(line), std::string::npos);

    // Confirmed, and a coinbase: never.
    Mine(testlib::kTrue, {tx});
    W().ResubmitWalletTransactions(node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, /*force=*/true);
    EXPECT_EQ(log.Take().find("Submitting wtx"), std::string::npos);
}

TEST_F(FollowTest, PeriodicTaskResendsAfterItsTime)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    const CTransactionRef tx{Pay(1, own)};
    // Kept out of the pool, so the periodic run's submission is accepted.
    m_args->ForceSetArg("-walletbroadcast", "0");
    Reload();
    W().CommitTransaction(tx, {}, {});
    m_args->ForceSetArg("-walletbroadcast", "1");
    W().m_broadcast_transactions = true;
    W().m_tip_received_time = GetTime() + 1000;

    testlib::LogCapture log;
    const NodeClock::time_point first{W().m_next_resubmit};
    RunPeriodicWalletTasks(m_context);
    EXPECT_EQ(W().m_next_resubmit, first);
    EXPECT_EQ(log.Take().find("Submitting"), std::string::npos);

    SetMockTime(GetTime() + 36 * 3600);
    RunPeriodicWalletTasks(m_context);
    const std::string text{log.Take()};
    EXPECT_NE(text.find("Submitting wtx " + tx->GetHash().ToString() + " to mempool and for broadcast to peers"),
              std::string::npos) << text;
    EXPECT_NE(text.find("ResubmitWalletTransactions: resubmit 1 unconfirmed transactions"), std::string::npos);
    EXPECT_TRUE(m_pool->exists(tx->GetHash()));
    const auto ahead{W().m_next_resubmit - NodeClock::now()};
    EXPECT_GE(ahead, 12h);
    EXPECT_LT(ahead, 36h);
}

} // namespace
