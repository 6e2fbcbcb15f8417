// The wallet following the rig's node: attaching and the catch-up scan, the
// chain notifications, the block scan with its reservation, and handing
// unconfirmed transactions to the node again.
#include "forwarding_chain.h"
#include "wallet_load_fixture.h"
#include "wallet_rig.h"

#include <chainparams.h>
#include <index/blockfilterindex.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <kernel/chain.h>
#include <node/transaction.h>
#include <random.h>
#include <util/signalinterrupt.h>
#include <wallet/receive.h>
#include <wallet/walletdb.h>

#include <lib/logcapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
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

// Takes a block's data away, as pruning does, until it goes out of scope.
class MissingBlockData
{
public:
    MissingBlockData(ChainstateManager& chainman, CBlockIndex* block, bool pruned)
        : m_chainman{chainman}, m_block{block}
    {
        LOCK(cs_main);
        m_status = m_block->nStatus;
        m_block->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
        m_chainman.m_blockman.m_have_pruned = pruned;
    }
    ~MissingBlockData()
    {
        LOCK(cs_main);
        m_block->nStatus = m_status;
        m_chainman.m_blockman.m_have_pruned = false;
    }
    MissingBlockData(const MissingBlockData&) = delete;
    MissingBlockData& operator=(const MissingBlockData&) = delete;

private:
    ChainstateManager& m_chainman;
    CBlockIndex* m_block;
    uint32_t m_status{0};
};

// Overwrites the start marker of a block's record in its block file, so
// that no read of the block succeeds, until Repair or the end of its scope
// puts the bytes back.
class DamagedBlockFile
{
public:
    DamagedBlockFile(ChainstateManager& chainman, const CBlockIndex* block)
    {
        LOCK(cs_main);
        BlockValidationState state;
        EXPECT_TRUE(chainman.ActiveChainstate().FlushStateToDisk(state, FlushStateMode::FORCE_SYNC));
        const FlatFilePos pos{block->nFile, block->nDataPos};
        m_file = chainman.m_blockman.GetBlockPosFilename(pos);
        m_offset = pos.nPos - MARKER_SIZE;
        std::fstream f{m_file, std::ios::in | std::ios::out | std::ios::binary};
        f.seekg(m_offset);
        EXPECT_TRUE(f.read(m_saved, MARKER_SIZE));
        const char zeros[MARKER_SIZE]{};
        f.seekp(m_offset);
        EXPECT_TRUE(f.write(zeros, MARKER_SIZE).flush());
    }
    ~DamagedBlockFile() { Repair(); }
    DamagedBlockFile(const DamagedBlockFile&) = delete;
    DamagedBlockFile& operator=(const DamagedBlockFile&) = delete;

    void Repair()
    {
        if (m_repaired) return;
        std::fstream f{m_file, std::ios::in | std::ios::out | std::ios::binary};
        f.seekp(m_offset);
        EXPECT_TRUE(f.write(m_saved, MARKER_SIZE).flush());
        m_repaired = true;
    }

private:
    // The network magic and the record's length.
    static constexpr size_t MARKER_SIZE{8};
    fs::path m_file;
    std::streamoff m_offset{0};
    char m_saved[MARKER_SIZE]{};
    bool m_repaired{false};
};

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
        return CWallet::AttachChain(m_wallet, *m_context.chain, rescan_required, error, warnings);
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

// A load on a chain cut below the wallet's record moves the record back to
// the fork, an owed mark as it was, before any state read from the file
// changes; one that cannot write it refuses the wallet, the file as it was.
// A coinbase abandoned there confirms again at the load after the blocks
// came back.
TEST_F(FollowTest, ALoadOnAChainCutBelowTheRecordMovesItBackFirst)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 60);
    const fs::path file{WalletFile()};
    const std::string best_block_key{TypePrefix(WalletRecordKeys::BESTBLOCK_NOMERKLE)};
    const Txid coinbase{Block(AtHeight(58)).vtx[0]->GetHash()};
    const auto record{[&] {
        CBlockLocator locator;
        EXPECT_TRUE(WalletBatch{W().GetDatabase()}.ReadBestBlock(locator));
        return locator.vHave.empty() ? uint256{} : locator.vHave.front();
    }};
    const uint256 fork{AtHeight(55)->GetBlockHash()};
    CBlockIndex* const cut{AtHeight(56)};
    for (const std::optional<int> owed : {std::optional<int>{}, std::optional<int>{57}}) {
        const std::string name{owed ? "owed" : "plain"};
        if (owed) {
            WalletRescanReserver reserver{W()};
            ASSERT_TRUE(reserver.reserve());
            ASSERT_EQ(W().OweRescan(*owed), *owed);
        }
        const std::optional<int> mark{WalletBatch{W().GetDatabase()}.ReadRescanOwed()};
        EXPECT_EQ(mark.has_value(), owed.has_value()) << name;
        Unload(std::move(m_wallet));
        Invalidate(cut);

        const std::string before{BareGet(file, best_block_key)};
        BareExec(file, RefuseRecordsSql(WalletRecordKeys::BESTBLOCK_NOMERKLE));
        bilingual_str error;
        EXPECT_FALSE(Load(WALLET_NAME, &error)) << name;
        EXPECT_EQ(error.original, "DB error writing the wallet's best block record, write failed") << name;
        EXPECT_EQ(BareGet(file, best_block_key), before) << name;
        BareExec(file, AllowRecordsSql(WalletRecordKeys::BESTBLOCK_NOMERKLE));

        m_wallet = Load(WALLET_NAME);
        ASSERT_TRUE(m_wallet) << name;
        EXPECT_EQ(record(), fork) << name;
        EXPECT_EQ(WalletBatch{W().GetDatabase()}.ReadRescanOwed(), mark) << name;
        EXPECT_TRUE(W().AbandonTransaction(coinbase)) << name;
        EXPECT_EQ(StateOf(coinbase), "abandoned") << name;

        Unload(std::move(m_wallet));
        Reconsider(cut);
        m_wallet = Load(WALLET_NAME);
        ASSERT_TRUE(m_wallet) << name;
        EXPECT_EQ(StateOf(coinbase), "confirmed 58/0") << name;
        EXPECT_EQ(BestBlockHeight(W()), 60) << name;
    }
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

TEST_F(FollowTest, TrucChildMarksItsParentAndSiblingsWhileInTheMempool)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    const CAmount value{Block(AtHeight(1)).vtx[0]->vout[0].nValue};
    const CTransactionRef parent{Spend({Coinbase(1)}, {CTxOut{COIN, own}, CTxOut{value - COIN - 10000, own}}, 3)};
    ASSERT_TRUE(ToMempool(parent));
    // The sibling spends the other output and stays out of the pool.
    const CTransactionRef sibling{Spend({{parent->GetHash(), 1}}, {CTxOut{COIN, own}}, 3)};
    WITH_LOCK(W().m_wallet_mutex, W().ApplyChainTransaction(sibling, TxStateInactive{}, /*update_tx=*/true,
                                                            /*rescanning_old_block=*/false));
    const CTransactionRef child{Spend({{parent->GetHash(), 0}}, {CTxOut{COIN - 10000, own}}, 3)};
    ASSERT_TRUE(ToMempool(child));
    const auto truc_child{[&] {
        return WITH_LOCK(W().m_wallet_mutex, return W().mapWallet.at(parent->GetHash()).m_truc_child_in_mempool);
    }};
    EXPECT_EQ(truc_child(), child->GetHash());
    EXPECT_EQ(ConflictsOf(sibling->GetHash()), std::set<Txid>{child->GetHash()});
    EXPECT_TRUE(ConflictsOf(child->GetHash()).empty());

    // Mined, the child leaves the pool: both marks go.
    Mine(testlib::kTrue, {parent, child});
    EXPECT_EQ(StateOf(child->GetHash()), "confirmed 102/2");
    EXPECT_EQ(truc_child(), std::nullopt);
    EXPECT_TRUE(ConflictsOf(sibling->GetHash()).empty());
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
    // Blocks 10 to 30 pay the wallet, which hears of none of them; its tip
    // in memory is block 30. Returns the script paid.
    CScript MineUnheardPayments()
    {
        const CScript own{Script(NewDest())};
        MineTo(testlib::kTrue, 9);
        W().DetachChainNotifications();
        MineTo(own, 21);
        WITH_LOCK(W().m_wallet_mutex, W().UpdateLastBlockProcessedInMemory(chain->Tip()->GetBlockHash(), 30));
        return own;
    }
    // The coinbases of the blocks at heights are the wallet's, confirmed, and
    // the debt is settled: the mark erased, the record a plain one at tip.
    void ExpectSettledWith(std::initializer_list<int> heights, int tip)
    {
        for (int h : heights) {
            EXPECT_EQ(StateOf(Block(AtHeight(h)).vtx[0]->GetHash()), tinyformat::format("confirmed %d/0", h)) << h;
        }
        EXPECT_FALSE(WalletBatch{W().GetDatabase()}.IsRescanOwed());
        EXPECT_EQ(BestBlockHeight(W()), tip);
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

    // Ten blocks of a scan owed through the tip, a reading each: a line and
    // a save every other block, the record moving to the first block not
    // yet scanned.
    ASSERT_TRUE(WalletBatch{W().GetDatabase()}.WriteBestBlock(CBlockLocator{}));
    ASSERT_TRUE(WITH_LOCK(W().m_wallet_mutex, return W().SetRescanDebt(CWallet::RescanDebt{11, 30, 11},
                                                                       /*write_forward=*/false)));
    log.Take();
    const CWallet::ScanResult ten{Scan(11, 20, reserver, /*save_progress=*/true)};
    const std::string text{log.Take()};
    EXPECT_EQ(ten.status, CWallet::ScanResult::Succeeded);
    EXPECT_EQ(ten.last_scanned_height, 20);
    EXPECT_EQ(ten.last_scanned_block, AtHeight(20)->GetBlockHash());
    EXPECT_EQ(Count(text, "Still rescanning. At block "), 5u) << text;
    EXPECT_EQ(Count(text, "Saving scan progress "), 5u);
    EXPECT_NE(text.find("Saving scan progress 21."), std::string::npos);
    EXPECT_EQ(BestBlockHeight(W()), 21);
    WITH_LOCK(W().m_wallet_mutex, W().SetRescanDebt(std::nullopt, /*write_forward=*/false));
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
        {"abort before block 0", 0, [this](int r) { if (r == 0) W().m_abort_rescan = true; },
         "Rescan aborted at block 0. Progress=", CWallet::ScanResult::Aborted},
        {"shutdown before block 0", 0, [this](int r) { if (r == 0) (void)m_interrupt(); },
         "Rescan interrupted by shutdown request at block 0. Progress=", CWallet::ScanResult::Aborted},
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

// A block taken off the active chain under the scan sends it back to the
// fork, from where it scans the branch that replaced it; nothing failed.
TEST_F(ScanTest, ReorganisationDuringTheScanFollowsTheChain)
{
    const CScript own{Script(NewDest())};
    MineTo(testlib::kTrue, 30);
    WalletRescanReserver reserver{W()};
    ASSERT_TRUE(reserver.reserve());
    // Reading 11 comes before block 20 is read: a longer branch from 19,
    // older than the birth time, takes it off the active chain. Only the
    // scan looks at the branch's blocks.
    Clock(reserver, [&](int r) {
        if (r == 11) Branch(AtHeight(19), 13, own);
    });
    testlib::LogCapture log;
    const CWallet::ScanResult result{Scan(10, {}, reserver)};
    EXPECT_EQ(result.status, CWallet::ScanResult::Succeeded);
    EXPECT_EQ(result.last_scanned_height, 32);
    EXPECT_EQ(result.last_scanned_block, chain->Tip()->GetBlockHash());
    EXPECT_TRUE(result.failed_runs.empty());
    EXPECT_NE(log.Take().find("Rescan follows the chain back from block 20 to block 19."), std::string::npos);
    for (int h = 20; h <= 32; ++h) {
        EXPECT_EQ(StateOf(Block(AtHeight(h)).vtx[0]->GetHash()), tinyformat::format("confirmed %d/0", h)) << h;
    }
}

TEST_F(ScanTest, UnreadableBlockFailsTheScanButLaterBlocksAreScanned)
{
    MineUnheardPayments();
    CBlockIndex* unreadable{AtHeight(20)};
    const int64_t start_time{int64_t{AtHeight(15)->nTimeMax} + 7200};
    WalletRescanReserver reserver{W()};
    ASSERT_TRUE(reserver.reserve());
    {
        MissingBlockData gone{*chain->chainman, unreadable, /*pruned=*/true};
        const CWallet::ScanResult result{Scan(10, {}, reserver)};
        EXPECT_EQ(result.status, CWallet::ScanResult::Failed);
        EXPECT_EQ(result.last_failed_block, unreadable->GetBlockHash());
        EXPECT_EQ(result.last_scanned_height, 30);
        EXPECT_EQ(result.last_scanned_block, chain->Tip()->GetBlockHash());
        EXPECT_EQ(result.failed_runs, (std::vector<std::pair<int, int>>{{20, 20}}));
        EXPECT_EQ(result.first_unreadable_height, 20);
        for (int h = 10; h <= 30; ++h) {
            EXPECT_EQ(StateOf(Block(AtHeight(h)).vtx[0]->GetHash()),
                      h == 20 ? "none" : tinyformat::format("confirmed %d/0", h)) << h;
        }
        // The caller is told to look again from the failed block's time.
        EXPECT_EQ(W().RescanFromTime(start_time, reserver, /*update=*/true), int64_t{unreadable->nTimeMax} + 7201);
    }
    EXPECT_EQ(W().RescanFromTime(start_time, reserver, /*update=*/true), start_time);
    EXPECT_EQ(StateOf(Block(unreadable).vtx[0]->GetHash()), "confirmed 20/0");
}

// The saved position of a scan never passes a block it could not read, so
// that the next load scans that block again.
TEST_F(ScanTest, SavedPositionStaysBeforeAnUnreadableBlock)
{
    const CScript own{Script(NewDest())};
    // Paid from block 1 on, the wallet's birth is early enough for a load to
    // scan every block.
    MineTo(own, 9);
    Unload(std::move(m_wallet));
    // Blocks 10 to 30 pay the wallet, which is not loaded.
    MineTo(own, 21);
    const CBlockIndex* unreadable{AtHeight(20)};
    DamagedBlockFile damaged{*chain->chainman, unreadable};
    {
        // Detached, as a wallet being attached scans: its tip in memory only.
        auto w{MakeLoadWallet(WALLET_NAME, OpenWallet(WalletDir() / WALLET_NAME), m_chain.get())};
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        ASSERT_EQ(w->PopulateWalletFromDB(error, warnings), DBErrors::LOADED) << error.original;
        WITH_LOCK(w->m_wallet_mutex, w->UpdateLastBlockProcessedInMemory(chain->Tip()->GetBlockHash(), 30));
        // Owed from block 10 through the tip, as a load scans.
        w->m_rescan_debt = CWallet::RescanDebt{10, 30, 9};
        WalletRescanReserver reserver{*w};
        ASSERT_TRUE(reserver.reserve());
        // Past a minute at every other block: a save every other block.
        Clock(reserver);
        testlib::LogCapture log;
        const CWallet::ScanResult result{w->ScanForWalletTransactions(
            AtHeight(10)->GetBlockHash(), 10, {}, reserver, /*update=*/true, /*save_progress=*/true)};
        EXPECT_EQ(result.status, CWallet::ScanResult::Failed);
        EXPECT_EQ(result.last_failed_block, unreadable->GetBlockHash());
        const std::string text{log.Take()};
        // The last save names the unreadable block: the scans past it never
        // move the record on.
        const size_t last_save{text.rfind("Saving scan progress ")};
        ASSERT_NE(last_save, std::string::npos);
        EXPECT_EQ(text.substr(last_save, 24), "Saving scan progress 20.") << text;
        CBlockLocator saved;
        ASSERT_TRUE(WalletBatch{w->GetDatabase()}.ReadBestBlock(saved));
        EXPECT_EQ(m_chain->findLocatorFork(saved), 20);
    }
    damaged.Repair();
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    EXPECT_EQ(StateOf(Block(unreadable).vtx[0]->GetHash()), "confirmed 20/0");
}

// A scan owed from a height holds the best-block record there, whatever the
// wallet records meanwhile, and the next load scans from there. A debt that
// cannot be written changes nothing, its mark included; blocks the node
// lacks are not owed by a new debt.
TEST_F(ScanTest, OwedScanHoldsTheBestBlockRecord)
{
    const CScript own{Script(NewDest())};
    MineTo(testlib::kTrue, 60);
    WITH_LOCK(W().m_wallet_mutex, W().PersistBestBlock());
    {
        WalletRescanReserver reserver{W()};
        ASSERT_TRUE(reserver.reserve());
        for (const std::string* refused : {&WalletRecordKeys::BESTBLOCK_NOMERKLE, &WalletRecordKeys::OWED_RESCAN}) {
            ExecOnConnection(W().GetDatabase(), RefuseRecordsSql(*refused));
            EXPECT_EQ(W().OweRescan(55), std::nullopt) << *refused;
            ExecOnConnection(W().GetDatabase(), AllowRecordsSql(*refused));
            EXPECT_EQ(W().OwedRescanHeight(), std::nullopt) << *refused;
            EXPECT_EQ(BestBlockHeight(W()), 60) << *refused;
            EXPECT_FALSE(WalletBatch{W().GetDatabase()}.IsRescanOwed()) << *refused;
        }
        {
            MissingBlockData gone{*chain->chainman, AtHeight(52), /*pruned=*/true};
            EXPECT_EQ(W().OweRescan(10), 53);
            EXPECT_EQ(W().OwedRescanHeight(), 53);
        }
        ASSERT_TRUE(W().OweRescan(55));
        ASSERT_TRUE(W().OweRescan(58));
        EXPECT_EQ(W().OwedRescanHeight(), 53);
        EXPECT_EQ(BestBlockHeight(W()), 53);
        // Blocks that pay the wallet, and an explicit write, leave it.
        MineTo(own, 5);
        WITH_LOCK(W().m_wallet_mutex, W().PersistBestBlock());
        EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().GetLastBlockHeight()), 65);
        EXPECT_EQ(BestBlockHeight(W()), 53);
    }
    // So does the unload; the load scans again from the owed block.
    Unload(std::move(m_wallet));
    testlib::LogCapture log;
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    const std::string text{log.Take()};
    EXPECT_NE(text.find("Rescanning last 12 blocks (from block 53)..."), std::string::npos) << text;
    EXPECT_EQ(W().OwedRescanHeight(), std::nullopt);
    EXPECT_EQ(BestBlockHeight(W()), 65);
}

// The debt as its events leave it: what is owed is what no scan or
// connection processed since the block there became the block there.
TEST(RescanDebtTest, EventsLeaveWhatIsOwed)
{
    using Runs = std::vector<std::pair<int, int>>;
    using Debt = CWallet::RescanDebt;
    const auto processed{[](Debt& d, int from, int to) {
        for (int h = from; h <= to; ++h) d.Processed(h);
    }};
    const auto disconnected{[](Debt& d, int from, int to) {
        for (int h = to; h >= from; --h) d.Disconnected(h);
    }};
    struct Case {
        std::string name;
        std::function<void(Debt&)> events;
        Runs owed;
    };
    // Each starts owing 20 through 60.
    const Case cases[]{
        {"a scan to the end", [&](Debt& d) { processed(d, 20, 60); }, {}},
        {"a scan stopped midway", [&](Debt& d) { processed(d, 20, 30); }, {{31, 60}}},
        {"a scan past unreadable blocks", [&](Debt& d) { processed(d, 20, 34); processed(d, 37, 49);
                                                         processed(d, 51, 60); }, {{35, 36}, {50, 50}}},
        {"an earlier debt below the scan", [&](Debt& d) { d.Owe(10, 15); processed(d, 20, 60); }, {{10, 15}}},
        {"an earlier debt touching the scan", [&](Debt& d) { d.Owe(10, 19); processed(d, 20, 60); }, {{10, 19}}},
        {"a range inside the debt", [&](Debt& d) { d.Owe(30, 40); processed(d, 30, 40); }, {{20, 29}, {41, 60}}},
        {"a range past the tip", [&](Debt& d) { d.Owe(55, 80); processed(d, 20, 70); }, {{71, 80}}},
        // A cut below the owed blocks: the blocks that replace the cut ones
        // are owed, the rest stays owed.
        {"a cut during the scan", [&](Debt& d) { processed(d, 20, 40); disconnected(d, 35, 60); }, {{35, 60}}},
        {"a cut below the debt", [&](Debt& d) { disconnected(d, 5, 60); }, {{5, 60}}},
        {"a cut and the branch connected", [&](Debt& d) { processed(d, 20, 40); disconnected(d, 35, 40);
                                                          processed(d, 35, 38); }, {{39, 60}}},
        {"a cut above the owed tip", [&](Debt& d) { processed(d, 20, 60); d.Owe(80, 90); processed(d, 80, 90);
                                                    disconnected(d, 61, 95); }, {{61, 90}}},
        // Blocks connected while a scan below them runs stay processed.
        {"blocks connected during a scan", [&](Debt& d) { d.Owe(0, 10); processed(d, 50, 60); processed(d, 0, 10); },
         {{20, 49}}},
        {"every event in order", [&](Debt& d) { d.Owe(0, 10); processed(d, 0, 5); disconnected(d, 55, 60);
                                                processed(d, 6, 10); processed(d, 20, 60); }, {}},
    };
    for (const Case& c : cases) {
        Debt debt{20, 60, 20};
        c.events(debt);
        EXPECT_EQ(debt.Owed(), c.owed) << c.name;
        EXPECT_EQ(debt.Settled(), c.owed.empty()) << c.name;
        EXPECT_EQ(debt.First(), c.owed.empty() ? std::numeric_limits<int>::max() : c.owed.front().first) << c.name;
        for (int h = 0; h <= 100; ++h) {
            const bool in_runs{std::ranges::any_of(c.owed, [&](const auto& r) { return r.first <= h && h <= r.second; })};
            EXPECT_EQ(debt.Owes(h), in_runs) << c.name << " " << h;
        }
    }
}

// The record on the file follows the debt: back at once, on at the end of
// the scan.
TEST_F(ScanTest, TheRecordFollowsTheDebt)
{
    MineTo(testlib::kTrue, 60);
    WITH_LOCK(W().m_wallet_mutex, W().PersistBestBlock());
    WalletRescanReserver reserver{W()};
    ASSERT_TRUE(reserver.reserve());
    ASSERT_EQ(W().OweRescan(50), 50);
    EXPECT_EQ(BestBlockHeight(W()), 50);
    // A lower debt moves it back; a scan that stops midway moves it on to
    // where it stopped, once it ends.
    ASSERT_EQ(W().OweRescan(20, 40), 20);
    EXPECT_EQ(BestBlockHeight(W()), 20);
    Clock(reserver, [this](int r) { if (r == 11) W().m_abort_rescan = true; });
    EXPECT_EQ(Scan(20, 40, reserver).status, CWallet::ScanResult::Aborted);
    EXPECT_EQ(BestBlockHeight(W()), 20);
    W().SettleRescan();
    EXPECT_EQ(W().OwedRescanHeight(), 31);
    EXPECT_EQ(BestBlockHeight(W()), 31);
    // Withdrawn under the lock that owed it, it is as it was.
    {
        LOCK(W().m_wallet_mutex);
        const std::optional<CWallet::RescanDebt> prior{W().OwedRescan()};
        ASSERT_EQ(W().OweRescan(5), 5);
        EXPECT_EQ(BestBlockHeight(W()), 5);
        W().RestoreRescanDebt(prior);
        EXPECT_EQ(W().OwedRescan(), prior);
        EXPECT_EQ(BestBlockHeight(W()), 31);
    }
    // A cut below the record moves it to the new tip at once.
    Invalidate(AtHeight(26));
    Sync();
    EXPECT_EQ(BestBlockHeight(W()), 25);
    EXPECT_EQ(W().OwedRescan()->Owed(), (std::vector<std::pair<int, int>>{{26, 60}}));
    WITH_LOCK(W().m_wallet_mutex, W().RestoreRescanDebt(std::nullopt));
    EXPECT_FALSE(WalletBatch{W().GetDatabase()}.IsRescanOwed());
}

// A block whose transactions cannot be written ends the scan there; it and
// every later block stay owed.
TEST_F(ScanTest, AWriteFailureEndsTheScanAtItsBlock)
{
    MineUnheardPayments();
    WalletRescanReserver reserver{W()};
    ASSERT_TRUE(reserver.reserve());
    ASSERT_EQ(W().OweRescan(10), 10);
    // Reading 11 comes before block 20 is read.
    Clock(reserver, [this](int r) {
        if (r == 11) ExecOnConnection(W().GetDatabase(), RefuseRecordsSql("tx"));
    });
    const CWallet::ScanResult result{Scan(10, {}, reserver)};
    ExecOnConnection(W().GetDatabase(), AllowRecordsSql("tx"));
    EXPECT_EQ(result.status, CWallet::ScanResult::Failed);
    EXPECT_EQ(result.write_error, "DB error adding transaction to wallet, write failed");
    EXPECT_EQ(result.last_scanned_height, 19);
    EXPECT_EQ(result.last_failed_block, AtHeight(20)->GetBlockHash());
    EXPECT_EQ(result.failed_runs, (std::vector<std::pair<int, int>>{{20, 20}}));
    EXPECT_EQ(result.first_unreadable_height, std::nullopt);
    EXPECT_EQ(StateOf(Block(AtHeight(19)).vtx[0]->GetHash()), "confirmed 19/0");
    for (int h : {20, 21, 30}) EXPECT_EQ(StateOf(Block(AtHeight(h)).vtx[0]->GetHash()), "none") << h;
    W().SettleRescan();
    EXPECT_EQ(W().OwedRescanHeight(), 20);
    EXPECT_EQ(BestBlockHeight(W()), 20);
}

// An owed record names the first block not processed: at the tip, the load
// still scans the tip.
TEST_F(ScanTest, ALoadScansAnOwedTip)
{
    const CScript own{Script(NewDest())};
    MineTo(testlib::kTrue, 60);
    W().DetachChainNotifications();
    const CBlockIndex* tip{Mine(own)};
    WITH_LOCK(W().m_wallet_mutex, W().UpdateLastBlockProcessedInMemory(tip->GetBlockHash(), 61));
    {
        WalletRescanReserver reserver{W()};
        ASSERT_TRUE(reserver.reserve());
        ASSERT_EQ(W().OweRescan(61), 61);
    }
    Unload(std::move(m_wallet));
    testlib::LogCapture log;
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    EXPECT_NE(log.Take().find("Rescanning last 0 blocks (from block 61)..."), std::string::npos);
    EXPECT_EQ(StateOf(Block(tip).vtx[0]->GetHash()), "confirmed 61/0");
    EXPECT_FALSE(WalletBatch{W().GetDatabase()}.IsRescanOwed());
    EXPECT_EQ(BestBlockHeight(W()), 61);
}

// A load whose owed scan cannot read a block refuses the wallet, naming the
// block, and leaves the debt on the file: also when a notification queued
// behind the load, of a block that pays the wallet, runs after the refusal.
TEST_F(ScanTest, ALoadThatCannotReadAnOwedBlockRefusesAndKeepsTheDebt)
{
    const CScript own{MineUnheardPayments()};
    {
        WalletRescanReserver reserver{W()};
        ASSERT_TRUE(reserver.reserve());
        ASSERT_EQ(W().OweRescan(10), 10);
    }
    // The debt is on the file only, as a load finds it.
    WITH_LOCK(W().m_wallet_mutex, W().m_rescan_debt.reset());
    {
        DamagedBlockFile damaged{*chain->chainman, AtHeight(20)};
        bilingual_str error;
        EXPECT_FALSE(Attach(/*rescan_required=*/false, error));
        EXPECT_EQ(error.original, "Failed to rescan the wallet during initialization: block 20 could not be read. "
                                  "Restart the node with -reindex to rebuild its block files.");
    }
    const CBlockIndex* late{Mine(own)};
    interfaces::BlockInfo info{late->GetBlockHash()};
    info.data = &Block(late);
    info.height = late->nHeight;
    info.max_time = late->nTimeMax;
    W().RunFollowingChain("a connected block", [&] { W().blockConnected({}, info); });
    EXPECT_EQ(StateOf(Block(late).vtx[0]->GetHash()), "none");
    EXPECT_TRUE(WalletBatch{W().GetDatabase()}.IsRescanOwed());
    EXPECT_EQ(BestBlockHeight(W()), 10);
    Unload(std::move(m_wallet));

    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    ExpectSettledWith({10, 20, 31}, 31);
}

// A load on a chain cut back below the owed tip, past the owed block or
// below it, keeps the debt: the blocks owed connect later, older than the
// birth time, and count in full. The debt goes with the last of them.
class CutChainTest : public ScanTest, public testing::WithParamInterface<int>
{
};

TEST_P(CutChainTest, ALoadBelowTheOwedTipTakesTheRestAsTheyConnect)
{
    const int cut{GetParam()};
    {
        const CScript own{MineUnheardPayments()};
        {
            WalletRescanReserver reserver{W()};
            ASSERT_TRUE(reserver.reserve());
            ASSERT_EQ(W().OweRescan(10), 10);
        }
        Unload(std::move(m_wallet));
        CBlockIndex* cut_block{AtHeight(cut)};
        BlockValidationState state;
        ASSERT_TRUE(chain->chainman->ActiveChainstate().InvalidateBlock(state, cut_block));
        ASSERT_TRUE(chain->chainman->ActiveChainstate().ActivateBestChain(state));
        m_wallet = Load(WALLET_NAME);
        ASSERT_TRUE(m_wallet);
        // As for a wallet imported as of now.
        W().m_wallet_birth_time = std::numeric_limits<int64_t>::max();
        EXPECT_TRUE(WalletBatch{W().GetDatabase()}.IsRescanOwed());
        EXPECT_EQ(BestBlockHeight(W()), cut - 1);

        {
            LOCK(cs_main);
            chain->chainman->ActiveChainstate().ResetBlockFailureFlags(cut_block);
            chain->chainman->RecalculateBestHeader();
        }
        ASSERT_TRUE(chain->chainman->ActiveChainstate().ActivateBestChain(state));
        Sync();
        ExpectSettledWith({10, 20, 29, 30}, 30);
        EXPECT_EQ(W().OwedRescanHeight(), std::nullopt);
        // Past the owed tip the birth time holds again (the keys the
        // payments used topped the pool up with keys of now).
        W().m_wallet_birth_time = std::numeric_limits<int64_t>::max();
        const CBlockIndex* late{Mine(own)};
        EXPECT_EQ(StateOf(Block(late).vtx[0]->GetHash()), "none");
    }
}

// Cut past the owed block, and below it.
INSTANTIATE_TEST_SUITE_P(Cuts, CutChainTest, testing::Values(15, 8));

// A mark of one byte, from a version that did not record how far it owes,
// owes through the tip of the load.
TEST_F(ScanTest, AnEarlierMarkOwesThroughTheTip)
{
    MineUnheardPayments();
    {
        WalletRescanReserver reserver{W()};
        ASSERT_TRUE(reserver.reserve());
        ASSERT_EQ(W().OweRescan(10), 10);
    }
    DataStream key, value;
    key << WalletRecordKeys::OWED_RESCAN;
    value << uint8_t{1};
    ASSERT_TRUE(W().GetDatabase().MakeBatch()->WriteKey(std::move(key), std::move(value)));
    EXPECT_EQ(WalletBatch{W().GetDatabase()}.ReadRescanOwed(), -1);
    Unload(std::move(m_wallet));
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    ExpectSettledWith({10, 20, 30}, 30);
}

// Only a scan of its blocks raises a debt: blocks pruned while they are
// owed stay owed, and the load refuses the wallet until they are back. The
// load scans an owed debt from its height, below the birth time too, and
// once it is settled lifts a record below the birth time again.
// A scan that runs ahead of the notifications meets blocks the wallet has
// yet to hear of: it writes nothing from them (the chain it has processed
// does not hold them), so they stay owed and count in full as they connect,
// older than the birth time as they are.
TEST_F(ScanTest, BlocksTheWalletHasYetToHearOfStayOwed)
{
    const CScript own{Script(NewDest())};
    MineTo(testlib::kTrue, 30);
    W().DetachChainNotifications();
    WalletRescanReserver reserver{W()};
    ASSERT_TRUE(reserver.reserve());
    ASSERT_EQ(W().OweRescan(20), 20);
    std::vector<const CBlockIndex*> old;
    for (int h = 20; h <= 30; ++h) old.push_back(AtHeight(h));
    Branch(AtHeight(19), 13, own);
    // The wallet hears of the cut, not yet of the branch.
    for (auto it = old.rbegin(); it != old.rend(); ++it) {
        W().blockDisconnected(kernel::MakeBlockInfo(*it, &Block(*it)));
    }
    EXPECT_EQ(Scan(20, {}, reserver).status, CWallet::ScanResult::Succeeded);
    W().SettleRescan();
    EXPECT_EQ(StateOf(Block(AtHeight(25)).vtx[0]->GetHash()), "none");
    ASSERT_TRUE(W().OwedRescan());
    EXPECT_EQ(W().OwedRescan()->Owed(), (std::vector<std::pair<int, int>>{{20, 30}}));
    W().m_wallet_birth_time = std::numeric_limits<int64_t>::max();
    for (int h = 20; h <= 30; ++h) W().blockConnected({}, kernel::MakeBlockInfo(AtHeight(h), &Block(AtHeight(h))));
    ExpectSettledWith({20, 25, 30}, 30);
}

TEST_F(ScanTest, ADebtOutlivesItsBlocksAndTheBirthTime)
{
    MineTo(testlib::kTrue, 60);
    WITH_LOCK(W().m_wallet_mutex, W().PersistBestBlock());
    {
        WalletRescanReserver reserver{W()};
        ASSERT_TRUE(reserver.reserve());
        ASSERT_EQ(W().OweRescan(10), 10);
        MissingBlockData gone{*chain->chainman, AtHeight(12), /*pruned=*/true};
        // A scan of the blocks above them leaves the debt where it was.
        EXPECT_EQ(Scan(30, {}, reserver).status, CWallet::ScanResult::Succeeded);
        W().SettleRescan();
        EXPECT_EQ(W().OwedRescanHeight(), 10);
        EXPECT_EQ(BestBlockHeight(W()), 10);
    }
    Unload(std::move(m_wallet));
    {
        MissingBlockData gone{*chain->chainman, AtHeight(12), /*pruned=*/true};
        bilingual_str error;
        EXPECT_FALSE(Load(WALLET_NAME, &error));
        EXPECT_NE(error.original.find("Prune: last wallet synchronisation goes beyond pruned data"), std::string::npos)
            << error.original;
    }
    testlib::LogCapture log;
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    EXPECT_NE(log.Take().find("Rescanning last 50 blocks (from block 10)..."), std::string::npos);
    EXPECT_EQ(BestBlockHeight(W()), 60);

    ASSERT_TRUE(WalletBatch{W().GetDatabase()}.WriteBestBlock(::GetLocator(AtHeight(20))));
    bilingual_str error;
    ASSERT_TRUE(Attach(/*rescan_required=*/false, error)) << error.original;
    EXPECT_NE(log.Take().find("Rescanning last 10 blocks (from block 50)..."), std::string::npos);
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
    // The stopped index has no filters for blocks 71 and 72.
    index->Stop();
    MineTo(last_in_pool, 2);

    testlib::LogCapture log;
    LogInstance().EnableCategory(VeltrixLog::SCAN);
    m_wallet = Load(WALLET_NAME);
    LogInstance().DisableCategory(VeltrixLog::SCAN);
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
    // Blocks without a filter are read.
    EXPECT_EQ(Count(text, "WARNING: block filter not found"), 2u);
    for (int h : {71, 72}) {
        EXPECT_NE(text.find(tinyformat::format("[scan] Fast rescan: inspect block %d [%s] (WARNING: block filter not found!)",
                                               h, AtHeight(h)->GetBlockHash().ToString())),
                  std::string::npos) << text;
        EXPECT_EQ(StateOf(Block(AtHeight(h)).vtx[0]->GetHash()), tinyformat::format("confirmed %d/0", h));
    }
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

// --- through a chain double -------------------------------------------------------

// The rig's chain with single answers changed.
class RigChainDouble : public ForwardingChain
{
public:
    using ForwardingChain::ForwardingChain;

    bool no_tip{false};
    bool from_snapshot{false};
    bool ready_to_broadcast{true};
    std::function<double(const uint256&)> progress;
    // When set, every broadcast is accepted here and the node never sees it.
    bool accept_broadcasts{false};
    std::vector<node::TxBroadcastMethod> broadcasts;

    std::optional<int> getHeight() override { return no_tip ? std::nullopt : m_base.getHeight(); }
    std::optional<interfaces::BlockRef> getTip() override { return no_tip ? std::nullopt : m_base.getTip(); }
    bool isChainstateFromSnapshot() override { return from_snapshot || m_base.isChainstateFromSnapshot(); }
    bool isReadyToBroadcast() override { return ready_to_broadcast && m_base.isReadyToBroadcast(); }
    double guessVerificationProgress(const uint256& block_hash) override
    {
        return progress ? progress(block_hash) : m_base.guessVerificationProgress(block_hash);
    }
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, node::TxBroadcastMethod method,
                              std::string& err_string) override
    {
        broadcasts.push_back(method);
        return accept_broadcasts || m_base.broadcastTransaction(tx, max_tx_fee, method, err_string);
    }
    // The last wallet registered for notifications, without keeping it.
    std::weak_ptr<Notifications> registered;
    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override
    {
        registered = notifications;
        return m_base.handleNotifications(std::move(notifications));
    }
    std::unique_ptr<interfaces::Handler> handleNotificationsFromTip(std::shared_ptr<Notifications> notifications,
                                                                    std::optional<interfaces::BlockRef>& tip) override
    {
        registered = notifications;
        auto handler{m_base.handleNotificationsFromTip(std::move(notifications), tip)};
        if (no_tip) tip.reset();
        return handler;
    }
};

// The wallet is made on the double, so that it is the wallet's chain.
class DoubleChainTest : public ScanTest
{
protected:
    bool CreateOnSetUp() const override { return false; }
    void SetUp() override
    {
        ScanTest::SetUp();
        m_double = std::make_unique<RigChainDouble>(*m_chain);
        m_context.chain = m_double.get();
        m_wallet = Follow(Create(WALLET_NAME));
        ASSERT_TRUE(m_wallet);
    }
    // A wallet record of tx, not in the node's mempool.
    Txid Inactive(const CTransactionRef& tx)
    {
        LOCK(W().m_wallet_mutex);
        EXPECT_TRUE(W().ApplyChainTransaction(tx, TxStateInactive{}, /*update_tx=*/true, /*rescanning_old_block=*/false));
        return tx->GetHash();
    }

    std::unique_ptr<RigChainDouble> m_double;
};

TEST_F(DoubleChainTest, AttachingWithBlocksWithoutData)
{
    MineTo(testlib::kTrue, 60);
    const std::string prune_error{"Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex "
                                  "(download the whole blockchain again in case of a pruned node)"};
    const auto snapshot_error{[](int height) {
        return "Error loading wallet. Wallet requires blocks to be downloaded, and software does not currently support "
               "loading wallets while blocks are being downloaded out of order when using assumeutxo snapshots. "
               "Wallet should be able to load successfully after node sync reaches height " + std::to_string(height);
    }};
    // A required rescan starts at block 50, the first at the birth time
    // less two hours.
    struct Case {
        std::string name;
        bool pruned;
        bool from_snapshot;
        int missing;
        std::string error;
    };
    const std::vector<Case> cases{
        {"pruned just below the first block to scan", true, false, 49, ""},
        {"pruned further below", true, false, 40, ""},
        {"pruned first block to scan", true, false, 50, prune_error},
        {"pruned inside the range", true, false, 55, prune_error},
        {"snapshot below the first block to scan", false, true, 49, ""},
        {"snapshot inside the range", false, true, 55, snapshot_error(56)},
    };
    for (const Case& c : cases) {
        MissingBlockData gone{*chain->chainman, AtHeight(c.missing), c.pruned};
        m_double->from_snapshot = c.from_snapshot;
        testlib::LogCapture log;
        bilingual_str error;
        EXPECT_EQ(Attach(/*rescan_required=*/true, error), c.error.empty()) << c.name;
        EXPECT_EQ(error.original, c.error) << c.name;
        // Refused before any block is read.
        EXPECT_EQ(log.Take().find("Rescan started") != std::string::npos, c.error.empty()) << c.name;
    }
    m_double->from_snapshot = false;
}

// A load whose catch-up scan throws (a refused "tx" write) leaves nothing
// behind: the wallet is released, so it follows no block and holds no file.
TEST_F(DoubleChainTest, LoadWhoseScanThrowsReleasesTheWallet)
{
    const CScript own{Script(NewDest())};
    Unload(std::move(m_wallet));
    MineTo(own, 60);
    const fs::path file{WalletFile()};
    const std::string best_block_key{TypePrefix("bestblock_nomerkle")};
    const std::string best_block{BareGet(file, best_block_key)};
    BareExec(file, RefuseRecordsSql("tx"));
    bilingual_str error;
    EXPECT_FALSE(Load(WALLET_NAME, &error));
    EXPECT_EQ(error.original, "DB error adding transaction to wallet, write failed");
    // Checked before the file is touched again: a wallet left alive holds it.
    ASSERT_TRUE(m_double->registered.expired());
    EXPECT_FALSE(HeldWalletFile::FormatOf(file).has_value());
    BareExec(file, AllowRecordsSql("tx"));
    // Past a multiple of 144, where a wallet following the chain writes.
    MineTo(testlib::kTrue, 144);
    EXPECT_EQ(BareGet(file, best_block_key), best_block);
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);
    EXPECT_EQ(StateOf(Block(AtHeight(60)).vtx[0]->GetHash()), "confirmed 60/0");
}

TEST_F(DoubleChainTest, AttachingToAChainWithoutATip)
{
    MineTo(testlib::kTrue, 20);
    // Another chain's locator is not looked at without a tip to compare.
    ASSERT_TRUE(WalletBatch{W().GetDatabase()}.WriteBestBlock(CBlockLocator{{*uint256::FromUserHex("1")}}));
    m_double->no_tip = true;
    testlib::LogCapture log;
    bilingual_str error;
    EXPECT_TRUE(Attach(/*rescan_required=*/true, error)) << error.original;
    EXPECT_EQ(WITH_LOCK(W().m_wallet_mutex, return W().m_last_block_processed_height), -1);
    EXPECT_TRUE(WITH_LOCK(W().m_wallet_mutex, return W().m_last_block_processed_hash).IsNull());
    EXPECT_EQ(log.Take().find("Rescan"), std::string::npos);
    m_double->no_tip = false;
}

TEST_F(DoubleChainTest, PercentInsideTheScanStaysWithin1To99)
{
    // Past height 200 the rig's blocks are 600 s apart, with the clock.
    MineTo(testlib::kTrue, 201);
    m_double->progress = [this](const uint256& hash) {
        const int height{WITH_LOCK(cs_main, return chain->chainman->m_blockman.LookupBlockIndex(hash)->nHeight)};
        return std::min(1.0, height / 200.0);
    };
    std::vector<int> percents;
    auto connection{W().NotifyScanProgress.connect([&](const std::string&, int p) { percents.push_back(p); })};
    WalletRescanReserver reserver{W()};
    ASSERT_TRUE(reserver.reserve());
    // Heights 0, 100 and 200 compute 0, 50 and 100.
    EXPECT_EQ(Scan(0, {}, reserver).last_scanned_height, 201);
    EXPECT_EQ(percents, (std::vector<int>{0, 1, 50, 99, 100}));
}

TEST_F(DoubleChainTest, SubmissionMarksInMempoolOnlyForMempoolMethods)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    m_double->accept_broadcasts = true;
    struct Case {
        node::TxBroadcastMethod method;
        std::string state;
    };
    const std::vector<Case> cases{
        {node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, "mempool"},
        {node::TxBroadcastMethod::MEMPOOL_NO_RELAY, "mempool"},
        {node::TxBroadcastMethod::PRIVATE_NO_MEMPOOL, "inactive"},
    };
    int height{1};
    for (const Case& c : cases) {
        const Txid txid{Inactive(Pay(height++, own))};
        std::string err;
        EXPECT_TRUE(WITH_LOCK(W().m_wallet_mutex, return W().SubmitWalletTx(W().mapWallet.at(txid), err, c.method)));
        EXPECT_EQ(StateOf(txid), c.state) << int(c.method);
        EXPECT_EQ(m_double->broadcasts.back(), c.method);
    }
    EXPECT_EQ(m_pool->size(), 0u);
}

TEST_F(DoubleChainTest, ResubmissionSubmitsBothOfOneOrderPosition)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    m_double->accept_broadcasts = true;
    const Txid first{Inactive(Pay(1, own))};
    const Txid second{Inactive(Pay(2, own))};
    WITH_LOCK(W().m_wallet_mutex, W().mapWallet.at(second).nOrderPos = W().mapWallet.at(first).nOrderPos);
    testlib::LogCapture log;
    W().ResubmitWalletTransactions(node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL, /*force=*/true);
    const std::string text{log.Take()};
    for (const Txid& txid : {first, second}) {
        EXPECT_NE(text.find("Submitting wtx " + txid.ToString()), std::string::npos) << text;
    }
    EXPECT_NE(text.find("ResubmitWalletTransactions: resubmit 2 unconfirmed transactions"), std::string::npos);
}

TEST_F(DoubleChainTest, NoPeriodicResubmissionUntilReadyToBroadcast)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    m_double->accept_broadcasts = true;
    Inactive(Pay(1, own));
    W().m_tip_received_time = GetTime() + 1000;
    const NodeClock::time_point first{W().m_next_resubmit};
    SetMockTime(GetTime() + 36 * 3600);

    // Loading blocks or in the initial download: the resend time stays.
    m_double->ready_to_broadcast = false;
    RunPeriodicWalletTasks(m_context);
    EXPECT_TRUE(m_double->broadcasts.empty());
    EXPECT_EQ(W().m_next_resubmit, first);

    m_double->ready_to_broadcast = true;
    RunPeriodicWalletTasks(m_context);
    EXPECT_EQ(m_double->broadcasts, std::vector<node::TxBroadcastMethod>{node::TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL});
    EXPECT_GT(W().m_next_resubmit, first);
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

TEST_F(FollowTest, ReloadResubmitsWithoutRelayAndTheReplayMarksTheMempool)
{
    const CScript own{Script(NewDest())};
    MineTo(own, 101);
    m_args->ForceSetArg("-walletbroadcast", "0");
    Reload();
    const CTransactionRef tx{Pay(1, own)};
    W().CommitTransaction(tx, {}, {});
    ASSERT_FALSE(m_pool->exists(tx->GetHash()));

    m_args->ForceSetArg("-walletbroadcast", "1");
    testlib::LogCapture log;
    Reload();
    Sync();
    EXPECT_NE(log.Take().find("Submitting wtx " + tx->GetHash().ToString() + " to mempool without broadcast"),
              std::string::npos);
    EXPECT_TRUE(m_pool->exists(tx->GetHash()));
    EXPECT_EQ(m_pool->GetUnbroadcastTxs().count(tx->GetHash()), 0u);
    EXPECT_EQ(StateOf(tx->GetHash()), "mempool");

    // Nothing submitted: the mempool replay alone marks it.
    m_args->ForceSetArg("-walletbroadcast", "0");
    Reload();
    EXPECT_EQ(StateOf(tx->GetHash()), "mempool");
    m_args->ForceSetArg("-walletbroadcast", "1");
}

// --- a seeded sequence of events ----------------------------------------------------

// Blocks paying and spending the wallet, mempool entries and children,
// block conflicts and replacements, reorganisations, abandons and reloads,
// drawn from a seed. Once everything is mined or gone, a copy of the wallet
// file taken before the first event and rescanned over the whole chain
// agrees with the wallet that followed every event.
class RandomEventsTest : public FollowTest, public ::testing::WithParamInterface<uint64_t>
{
protected:
    // The pool's transactions in an order a block can hold them.
    std::vector<CTransactionRef> PoolInOrder()
    {
        std::vector<CTransactionRef> txs;
        for (const TxMempoolInfo& info : m_pool->GetSortedTxInfos()) txs.push_back(info.m_tx);
        return txs;
    }
    template <typename T>
    const T& Pick(FastRandomContext& rng, const std::vector<T>& from)
    {
        return from[rng.RandRange(from.size())];
    }
};

TEST_P(RandomEventsTest, CopyRescannedOverTheChainAgrees)
{
    FastRandomContext rng{*uint256::FromUserHex(tinyformat::format("%x", GetParam()))};
    const CScript foreign{CScript() << OP_0 << std::vector<unsigned char>(20, 0x42)};
    // Coinbases 1 to 30 are mature and deep below any reorganisation.
    MineTo(Script(NewDest()), 130);
    Unload(std::move(m_wallet));
    fs::copy(WalletDir() / WALLET_NAME, WalletDir() / "copy", fs::copy_options::recursive);
    m_wallet = Load(WALLET_NAME);
    ASSERT_TRUE(m_wallet);

    std::vector<COutPoint> coins;
    for (int h = 30; h >= 1; --h) coins.push_back(Coinbase(h));
    // Every wallet spend sent to the pool; output 0 pays the wallet. The
    // roots spend a coinbase.
    std::vector<CTransactionRef> sent;
    std::map<Txid, COutPoint> roots;
    const auto value_of{[&](const COutPoint& out) {
        return WITH_LOCK(W().m_wallet_mutex, return W().GetWalletTx(out.hash)->tx->vout[out.n].nValue);
    }};
    const auto pooled{[&](bool roots_only) {
        std::vector<CTransactionRef> txs;
        for (const CTransactionRef& tx : sent) {
            if (m_pool->exists(tx->GetHash()) && (!roots_only || roots.contains(tx->GetHash()))) txs.push_back(tx);
        }
        return txs;
    }};
    int replacements{0};
    std::string trace;
    for (int event = 0; event < 40; ++event) {
        const int kind{static_cast<int>(rng.RandRange(8))};
        trace += std::to_string(kind);
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + " events " + trace);
        switch (kind) {
        case 0: // a block, with the pool or without it, paying the wallet or not
            Mine(rng.RandBool() ? Script(NewDest()) : testlib::kTrue, rng.RandBool() ? PoolInOrder() : std::vector<CTransactionRef>{});
            break;
        case 1: { // a new payment from a coinbase, half back to the wallet
            if (coins.empty()) break;
            const COutPoint coin{coins.back()};
            coins.pop_back();
            const CAmount value{value_of(coin)};
            const CTransactionRef tx{Spend({coin}, {CTxOut{value / 2, Script(NewDest())}, CTxOut{value / 2 - 10000, foreign}})};
            if (rng.RandBool()) {
                ASSERT_TRUE(ToMempool(tx));
                sent.push_back(tx);
                roots.emplace(tx->GetHash(), coin);
            } else {
                Mine(testlib::kTrue, {tx}); // never seen in the pool
            }
            break;
        }
        case 2: { // a child of a pooled payment
            std::vector<CTransactionRef> parents;
            for (const CTransactionRef& tx : pooled(false)) {
                if (!WITH_LOCK(m_pool->m_pool_mutex, return m_pool->isSpent({tx->GetHash(), 0}))) parents.push_back(tx);
            }
            if (parents.empty()) break;
            const COutPoint out{Pick(rng, parents)->GetHash(), 0};
            const CTransactionRef child{Spend({out}, {CTxOut{value_of(out) - 10000, Script(NewDest())}})};
            ASSERT_TRUE(ToMempool(child));
            sent.push_back(child);
            break;
        }
        case 3:   // a block spending a pooled root's coinbase elsewhere
        case 7: { // a replacement of a pooled root in the pool
            const std::vector<CTransactionRef> candidates{pooled(true)};
            if (candidates.empty()) break;
            const COutPoint coin{roots.at(Pick(rng, candidates)->GetHash())};
            if (kind == 3) {
                Mine(testlib::kTrue, {Spend({coin}, {CTxOut{value_of(coin) - 30000, foreign}})});
            } else {
                // Each pays more than all it replaces.
                const CAmount fee{500000 * ++replacements};
                const CTransactionRef replacement{Spend({coin}, {CTxOut{value_of(coin) - fee, Script(NewDest())}})};
                ASSERT_TRUE(ToMempool(replacement));
                sent.push_back(replacement);
                roots.emplace(replacement->GetHash(), coin);
            }
            break;
        }
        case 4: { // the tip replaced by a longer branch
            CBlockIndex* tip{chain->Tip()};
            const std::vector<CTransactionRef> disconnected{Block(tip).vtx};
            Invalidate(tip);
            Sync();
            // Sometimes its transactions do not stay in the pool either.
            if (rng.RandBool()) {
                for (const CTransactionRef& tx : disconnected) {
                    WITH_LOCK(m_pool->m_pool_mutex, m_pool->removeRecursive(*tx, MemPoolRemovalReason::EXPIRY));
                }
                Sync();
            }
            Branch(tip->pprev, 2, rng.RandBool() ? Script(NewDest()) : testlib::kTrue);
            break;
        }
        case 5: { // a pooled spend expires and is abandoned
            const std::vector<CTransactionRef> candidates{pooled(false)};
            if (candidates.empty()) break;
            const CTransactionRef tx{Pick(rng, candidates)};
            WITH_LOCK(m_pool->m_pool_mutex, m_pool->removeRecursive(*tx, MemPoolRemovalReason::EXPIRY));
            Sync();
            EXPECT_TRUE(W().AbandonTransaction(tx->GetHash()));
            break;
        }
        case 6:
            Reload();
            ASSERT_TRUE(m_wallet);
            break;
        }
    }
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + " events " + trace);
    // A spend left inactive (its replacement abandoned) still holds its
    // coins: handed to the node again, it is mined like the rest.
    for (W().ResubmitWalletTransactions(node::TxBroadcastMethod::MEMPOOL_NO_RELAY, /*force=*/true); m_pool->size() > 0;
         W().ResubmitWalletTransactions(node::TxBroadcastMethod::MEMPOOL_NO_RELAY, /*force=*/true)) {
        Mine(testlib::kTrue, PoolInOrder());
    }
    ASSERT_LT(chain->Tip()->nHeight, 200); // kept clear of the slower blocks

    auto copy{Load("copy")};
    ASSERT_TRUE(copy);
    {
        WalletRescanReserver reserver{*copy};
        ASSERT_TRUE(reserver.reserve());
        EXPECT_EQ(copy->ScanForWalletTransactions(AtHeight(0)->GetBlockHash(), 0, {}, reserver, /*update=*/true,
                                                  /*save_progress=*/false).status,
                  CWallet::ScanResult::Succeeded);
    }
    EXPECT_EQ(ComputeBalance(*copy, 0, false).m_trusted, ComputeBalance(W(), 0, false).m_trusted);
    {
        LOCK(W().m_wallet_mutex);
        LOCK(copy->m_wallet_mutex);
        for (const auto& [txid, found] : copy->mapWallet) {
            const auto* in_copy{std::get_if<TxStateConfirmed>(&found.m_state)};
            const CWalletTx* followed{W().GetWalletTx(txid)};
            ASSERT_TRUE(in_copy && followed) << txid.ToString();
            const auto* in_followed{std::get_if<TxStateConfirmed>(&followed->m_state)};
            ASSERT_TRUE(in_followed) << txid.ToString();
            EXPECT_EQ(in_followed->confirmed_block_hash, in_copy->confirmed_block_hash) << txid.ToString();
            EXPECT_EQ(in_followed->position_in_block, in_copy->position_in_block) << txid.ToString();
        }
        // The owned-output index counts every entry of the spends index.
        for (const auto& [outpoint, owned] : W().m_owned_outputs) {
            EXPECT_EQ(owned.spenders, W().m_spends.count(outpoint)) << outpoint.ToString();
        }
        for (const auto& [txid, wtx] : W().mapWallet) {
            // A block that confirms or conflicts a record is an active one.
            if (const auto* c{std::get_if<TxStateBlockConflicted>(&wtx.m_state)}) {
                const CBlockIndex* active{AtHeight(c->conflicting_block_height)};
                EXPECT_TRUE(active && active->GetBlockHash() == c->conflicting_block_hash) << txid.ToString();
            }
            if (copy->mapWallet.contains(txid)) continue;
            EXPECT_FALSE(wtx.isConfirmed()) << txid.ToString();
            EXPECT_FALSE(IsTxTrusted(W(), wtx)) << txid.ToString();
        }
    }
    Unload(std::move(copy));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomEventsTest, ::testing::Range<uint64_t>(1, 9));

} // namespace
