/*
 * Checks how validation events travel from the code that raises them to registered listeners. Most
 * event kinds are queued and delivered in order on the scheduler thread, while ActiveTipChange,
 * BlockChecked and NewPoWValidBlock run on the caller's thread before the call returns. Recorders
 * note each event with the name of the thread that delivered it, which is how the tests tell the
 * two paths apart. The fixture owns the scheduler thread and can hold it inside a delivery, so
 * that a test can look at the queue while it stands still. The last tests cover log lines, the
 * required task runner and the block details handed to listeners.
 */
#include <validationinterface.h>

#include <chain.h>
#include <consensus/validation.h>
#include <kernel/chain.h>
#include <logging.h>
#include <scheduler.h>
#include <sync.h>
#include <util/threadnames.h>
#include <validation.h>

#include <lib/logcapture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Only the first byte is set, so different values of v give different hashes.
uint256 SmallHash(uint8_t v)
{
    uint256 h;
    h.begin()[0] = v;
    return h;
}

// Writes down every event as "<name> <detail> @<thread name>".
class Recorder final : public CValidationInterface
{
public:
    // The tag goes in front of each recorded text, to tell apart several recorders in one test.
    explicit Recorder(std::string tag = "") : m_tag{std::move(tag)} {}

    // Returns the events and leaves the list empty in one locked step, so the next call sees only
    // what arrived in between.
    std::vector<std::string> Take()
    {
        LOCK(m_mutex);
        return std::exchange(m_events, {});
    }

    // Runs inside the next delivery of any event, before it is recorded.
    std::function<void()> on_event;

protected:
    void Note(const std::string& what)
    {
        // The hook is cleared before it runs, so it fires once even if it causes another delivery
        // to this recorder. It runs before m_mutex is taken: a hook that blocks, such as the
        // gate's, does not stop another thread from calling Take(). Nothing guards on_event
        // itself, so set it before an event can reach this listener.
        if (on_event) std::exchange(on_event, nullptr)();
        LOCK(m_mutex);
        m_events.push_back(m_tag + what + " @" + util::ThreadGetInternalName());
    }
    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex* fork, bool ibd) override
    {
        Note("UpdatedBlockTip " + std::to_string(tip->nHeight) + (fork ? " fork" : "") + (ibd ? " ibd" : ""));
    }
    void ActiveTipChange(const CBlockIndex& tip, bool) override { Note("ActiveTipChange " + std::to_string(tip.nHeight)); }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t seq) override
    {
        Note("TransactionAddedToMempool " + std::to_string(seq));
    }
    void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason reason, uint64_t seq) override
    {
        Note("TransactionRemovedFromMempool " + RemovalReasonToString(reason) + " " + std::to_string(seq));
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs,
                                            unsigned int height) override
    {
        // Only the number of transactions is noted, not which ones.
        Note("MempoolTransactionsRemovedForBlock " + std::to_string(txs.size()) + " " + std::to_string(height));
    }
    void BlockConnected(const kernel::ChainstateRole&, const std::shared_ptr<const CBlock>&,
                        const CBlockIndex* index) override
    {
        Note("BlockConnected " + std::to_string(index->nHeight));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* index) override
    {
        Note("BlockDisconnected " + std::to_string(index->nHeight));
    }
    void ChainStateFlushed(const kernel::ChainstateRole&, const CBlockLocator& locator) override
    {
        // The locator is noted by its number of hashes alone, so a test compares lengths, not
        // contents.
        Note("ChainStateFlushed " + std::to_string(locator.vHave.size()));
    }
    void BlockChecked(const std::shared_ptr<const CBlock>&, const BlockValidationState& state) override
    {
        Note("BlockChecked " + state.ToString());
    }
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>&) override
    {
        Note("NewPoWValidBlock " + std::to_string(index->nHeight));
    }

private:
    const std::string m_tag;
    Mutex m_mutex;
    std::vector<std::string> m_events;
};

// Gives each test a chain of 20 linked index entries, a scheduler with its own thread, and the
// signals object that queues onto it. The entries point into m_hashes and at each other, so both
// arrays must stay in place while they are used.
class ValidationSignalsTest : public ::testing::Test
{
protected:
    ValidationSignalsTest()
    {
        for (int h = 0; h < 20; ++h) {
            // The height plus one is used as the hash byte, so height 0 gets 1 and no entry has an
            // all-zero hash.
            m_hashes[h] = SmallHash(static_cast<uint8_t>(h + 1));
            m_index[h].phashBlock = &m_hashes[h];
            m_index[h].nHeight = h;
            m_index[h].pprev = h ? &m_index[h - 1] : nullptr;
        }
        // This thread runs the queued deliveries. Its name and the one given to the test's own
        // thread below are the "@scheduler" and "@test" that the recorded events end with.
        m_scheduler.m_service_thread = std::thread([this] {
            util::ThreadRename("scheduler");
            m_scheduler.serviceQueue();
        });
        util::ThreadRename("test");
    }

    // Runs after the test body's locals are gone, so a test that registered a stack listener must
    // drain the queue before it returns. Listeners are removed first, so that callbacks still left
    // at the flush have nobody to reach.
    ~ValidationSignalsTest() override
    {
        m_signals->UnregisterAllValidationInterfaces();
        m_scheduler.stop();
        m_signals->FlushBackgroundCallbacks();
    }

    // Holds the scheduler thread inside a delivery until Release().
    void BlockTheQueue()
    {
        // A fresh promise for each use, since a promise can be fulfilled only once; this lets a
        // test block the queue again after Release().
        m_gate = std::promise<void>{};
        // std::function needs a callable that can be copied and a promise cannot be, so it is held
        // through a shared_ptr. The gate is a shared_future for the same reason.
        auto entered = std::make_shared<std::promise<void>>();
        auto future = entered->get_future();
        auto gate = m_gate.get_future().share();
        m_gate_listener.on_event = [entered, gate] {
            entered->set_value();
            gate.wait();
        };
        // The gate joins the end of the list, so listeners registered earlier receive the event
        // below before the thread stops.
        m_signals->RegisterValidationInterface(&m_gate_listener);
        m_signals->UpdatedBlockTip(&m_index[0], nullptr, false);
        // Returns only once the scheduler thread is inside the gate. Without this wait, a test
        // could read the pending count while the gate's own event was still queued.
        future.wait();
    }
    void Release()
    {
        // The gate must open before the sync, which would otherwise wait for a queue that cannot
        // move. The sync then drains what piled up behind the gate, so on return those events have
        // been delivered.
        m_gate.set_value();
        m_signals->SyncWithValidationInterfaceQueue();
        m_signals->UnregisterValidationInterface(&m_gate_listener);
    }

    std::shared_ptr<const CBlock> m_block{std::make_shared<const CBlock>()};
    uint256 m_hashes[20];
    CBlockIndex m_index[20];
    CScheduler m_scheduler;
    // Declared after m_scheduler and therefore destroyed before it, because the task runner inside
    // works through that scheduler.
    std::unique_ptr<ValidationSignals> m_signals{
        std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler))};
    Recorder m_gate_listener{"gate "};
    std::promise<void> m_gate;
};

TEST_F(ValidationSignalsTest, QueuedEventsArriveInOrderOnTheQueueThread)
{
    Recorder rec;
    m_signals->RegisterValidationInterface(&rec);
    const auto tx = std::make_shared<const CTransaction>(CMutableTransaction{});
    std::vector<std::string> want;
    // The listener takes cs_main, as wallets do: its first delivery waits
    // for the emitter to let go, which never waits for the queue under it.
    rec.on_event = [] { LOCK(cs_main); };
    {
        // Raised under cs_main, as chain activation does; delivered later,
        // after the lock is gone.
        LOCK(cs_main);
        for (int h = 1; h < 20; ++h) {
            m_signals->BlockConnected(kernel::ChainstateRole{}, m_block, &m_index[h]);
            // The fork argument is the previous entry and never null here, so each text has "
            // fork"; " ibd" stops after height 9. Height 9 gives "UpdatedBlockTip 9 fork ibd" and
            // height 10 gives "UpdatedBlockTip 10 fork".
            m_signals->UpdatedBlockTip(&m_index[h], &m_index[h - 1], h < 10);
            want.push_back("BlockConnected " + std::to_string(h) + " @scheduler");
            want.push_back("UpdatedBlockTip " + std::to_string(h) + " fork" + (h < 10 ? " ibd" : "") + " @scheduler");
        }
        m_signals->BlockDisconnected(m_block, &m_index[19]);
        m_signals->TransactionAddedToMempool({tx, 0, 0, 0, false, false, false, false}, 7);
        m_signals->TransactionRemovedFromMempool(tx, MemPoolRemovalReason::CONFLICT, 8);
        m_signals->MempoolTransactionsRemovedForBlock({{tx, 0, 0, 0}}, 18);
        // The expected length below comes from the same GetLocator() call, so the test does not
        // depend on how a locator spaces its hashes.
        m_signals->ChainStateFlushed(kernel::ChainstateRole{}, GetLocator(&m_index[18]));
        want.insert(want.end(), {"BlockDisconnected 19 @scheduler", "TransactionAddedToMempool 7 @scheduler",
                                 "TransactionRemovedFromMempool conflict 8 @scheduler",
                                 "MempoolTransactionsRemovedForBlock 1 18 @scheduler",
                                 "ChainStateFlushed " + std::to_string(GetLocator(&m_index[18]).vHave.size()) +
                                     " @scheduler"});
    }
    // The sync has to come after the cs_main scope: the first delivery waits for that lock, so
    // syncing while holding it would deadlock. By now 43 events are expected, two for each of 19
    // heights and five single ones.
    m_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(rec.Take(), want);
    EXPECT_EQ(m_signals->CallbacksPending(), 0u);
}

TEST_F(ValidationSignalsTest, SynchronousEventsReachListenersBeforeReturning)
{
    Recorder rec;
    m_signals->RegisterValidationInterface(&rec);
    // The queue is stuck behind a delivery; synchronous events overtake it.
    BlockTheQueue();
    // Queued behind the gate, so it must be missing from the first Take() below and show up only
    // after Release().
    m_signals->BlockConnected(kernel::ChainstateRole{}, m_block, &m_index[3]);
    {
        LOCK(cs_main);
        m_signals->ActiveTipChange(m_index[3], false);
        BlockValidationState state;
        state.Invalid(BlockValidationResult::BLOCK_CONSENSUS, "bad-txns-vin-empty");
        m_signals->BlockChecked(m_block, state);
        m_signals->NewPoWValidBlock(&m_index[4], m_block);
    }
    // (The gate's own event reached rec before the gate, which came later.)
    EXPECT_EQ(rec.Take(), (std::vector<std::string>{"UpdatedBlockTip 0 @scheduler", "ActiveTipChange 3 @test",
                                                     "BlockChecked bad-txns-vin-empty @test",
                                                     "NewPoWValidBlock 4 @test"}));
    Release();
    EXPECT_EQ(rec.Take(), std::vector<std::string>{"BlockConnected 3 @scheduler"});
}

TEST_F(ValidationSignalsTest, SyncWaitsForEverythingQueuedBefore)
{
    Recorder rec;
    m_signals->RegisterValidationInterface(&rec);
    for (int h = 0; h < 20; ++h) {
        // Round h queues h + 1 events, so the round for h = 2 sends heights 0, 1 and 2 and expects
        // three. Take() empties the list, so rounds do not add up.
        for (int i = 0; i <= h; ++i) m_signals->BlockDisconnected(m_block, &m_index[i]);
        m_signals->SyncWithValidationInterfaceQueue();
        EXPECT_EQ(rec.Take().size(), static_cast<size_t>(h + 1));
    }
    // The running task is not pending; the ones behind it are.
    BlockTheQueue();
    EXPECT_EQ(m_signals->CallbacksPending(), 0u);
    m_signals->BlockConnected(kernel::ChainstateRole{}, m_block, &m_index[1]);
    m_signals->BlockConnected(kernel::ChainstateRole{}, m_block, &m_index[2]);
    EXPECT_EQ(m_signals->CallbacksPending(), 2u);
    Release();
    EXPECT_EQ(m_signals->CallbacksPending(), 0u);
}

TEST_F(ValidationSignalsTest, RegistrationRules)
{
    Recorder a{"a "}, b{"b "}, c{"c "};
    // Twice registered: one place, one delivery, one unregistration.
    m_signals->RegisterValidationInterface(&a);
    m_signals->RegisterValidationInterface(&b);
    m_signals->RegisterValidationInterface(&a);
    m_signals->UnregisterValidationInterface(&c); // not registered: ignored
    m_signals->ActiveTipChange(m_index[1], false);
    // A second registration that added a second place would show up here as two events.
    EXPECT_EQ(a.Take(), std::vector<std::string>{"a ActiveTipChange 1 @test"});
    EXPECT_EQ(b.Take(), std::vector<std::string>{"b ActiveTipChange 1 @test"});

    // a leaves during its own call; b after it still gets the event, and c,
    // registered from inside the delivery, gets it too.
    a.on_event = [&] {
        // Runs from inside a's own delivery, before a has recorded the event, and a still records
        // it afterwards. One removal is enough although a was registered twice, as event 3 no
        // longer reaches it.
        m_signals->UnregisterValidationInterface(&a);
        m_signals->RegisterValidationInterface(&c);
    };
    m_signals->ActiveTipChange(m_index[2], false);
    m_signals->ActiveTipChange(m_index[3], false);
    EXPECT_EQ(a.Take(), std::vector<std::string>{"a ActiveTipChange 2 @test"});
    EXPECT_EQ(b.Take(), (std::vector<std::string>{"b ActiveTipChange 2 @test", "b ActiveTipChange 3 @test"}));
    EXPECT_EQ(c.Take(), (std::vector<std::string>{"c ActiveTipChange 2 @test", "c ActiveTipChange 3 @test"}));

    // Membership counts when the task runs, not when it was queued. a,
    // appended behind the gate while the gate's event is being delivered,
    // is reached by that delivery too.
    BlockTheQueue();
    // Queued while b is registered and a is not, yet a receives it and b does not. The list reads
    // b, c, gate, and then a once it joins; b and c got the gate's event before the thread
    // stopped, and a gets it when the gate opens.
    m_signals->BlockConnected(kernel::ChainstateRole{}, m_block, &m_index[5]);
    m_signals->UnregisterValidationInterface(&b);
    m_signals->RegisterValidationInterface(&a);
    Release();
    EXPECT_EQ(a.Take(), (std::vector<std::string>{"a UpdatedBlockTip 0 @scheduler", "a BlockConnected 5 @scheduler"}));
    EXPECT_EQ(b.Take(), std::vector<std::string>{"b UpdatedBlockTip 0 @scheduler"});
    EXPECT_EQ(c.Take(), (std::vector<std::string>{"c UpdatedBlockTip 0 @scheduler", "c BlockConnected 5 @scheduler"}));

    // Listeners held by plain pointer are never deleted: they are stack
    // objects here and outlive this.
    m_signals->UnregisterAllValidationInterfaces();
    // This event is delivered on the calling thread, so the empty lists can be checked straight
    // away without a sync.
    m_signals->ActiveTipChange(m_index[6], false);
    EXPECT_TRUE(a.Take().empty());
    EXPECT_TRUE(c.Take().empty());
}

// Unregisters itself when called; reports whether it was still alive then.
class SelfRemover final : public CValidationInterface
{
public:
    // The references point at the caller's variables, which must outlive this object. That is what
    // lets the test read the destroyed flag after the object is gone.
    SelfRemover(ValidationSignals& signals, int& calls, bool& alive, bool& destroyed)
        : m_signals{signals}, m_calls{calls}, m_alive{alive}, m_destroyed{destroyed}
    {
    }
    ~SelfRemover() { m_destroyed = true; }
    // Weak, because an owning pointer to itself would keep the object alive forever.
    std::weak_ptr<SelfRemover> self;

protected:
    void BlockDisconnected(const std::shared_ptr<const CBlock>&, const CBlockIndex*) override
    {
        ++m_calls;
        // The pointer from lock() is a temporary that ends with this statement. After it, neither
        // the list nor this function owns the object.
        m_signals.UnregisterSharedValidationInterface(self.lock());
        // The delivery's own reference keeps it.
        m_alive = !m_destroyed && !self.expired();
    }

private:
    ValidationSignals& m_signals;
    int& m_calls;
    bool& m_alive;
    bool& m_destroyed;
};

TEST_F(ValidationSignalsTest, SharedListenerLivesUntilItLeavesTheList)
{
    int calls = 0;
    bool alive = false;
    bool destroyed = false;
    auto listener = std::make_shared<SelfRemover>(*m_signals, calls, alive, destroyed);
    // Can only be set after make_shared, when an owner exists, and must be set before the first
    // delivery reads it.
    listener->self = listener;
    m_signals->RegisterSharedValidationInterface(listener);
    // Drops the test's own reference, so that registration alone keeps the listener alive.
    listener.reset();
    m_signals->BlockDisconnected(m_block, &m_index[1]);
    // The first delivery removes the listener, so this event finds nobody and the count stays at
    // 1.
    m_signals->BlockDisconnected(m_block, &m_index[2]);
    // Besides letting both deliveries finish, the sync makes it sound to read the plain variables
    // that the scheduler thread wrote.
    m_signals->SyncWithValidationInterfaceQueue();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(alive);
    EXPECT_TRUE(destroyed);
}

TEST_F(ValidationSignalsTest, LogLines)
{
    testlib::LogCapture capture;
    LogInstance().EnableCategory(VeltrixLog::VALIDATION);
    const std::string h1 = m_index[1].GetBlockHash().ToString();
    const std::string h2 = m_index[2].GetBlockHash().ToString();
    const auto tx = std::make_shared<const CTransaction>(CMutableTransaction{});
    // No listener: both lines are still written and the queue is used.
    m_signals->UpdatedBlockTip(&m_index[2], nullptr, true);
    m_signals->UpdatedBlockTip(&m_index[2], &m_index[1], false);
    // An empty locator has no tip hash to show, which gives the "null" line below.
    m_signals->ChainStateFlushed(kernel::ChainstateRole{}, CBlockLocator{});
    m_signals->ChainStateFlushed(kernel::ChainstateRole{}, GetLocator(&m_index[2]));
    // The logged hash is that of m_block and the height that of the index entry, so the two need
    // not belong together: the line has bh, not h2.
    m_signals->BlockConnected(kernel::ChainstateRole{}, m_block, &m_index[2]);
    m_signals->TransactionRemovedFromMempool(tx, MemPoolRemovalReason::SIZELIMIT, 3);
    m_signals->MempoolTransactionsRemovedForBlock({}, 9);
    m_signals->NewPoWValidBlock(&m_index[2], m_block);
    // Delivery lines are written on the scheduler thread, so the category stays on and the capture
    // open until the queue has drained.
    m_signals->SyncWithValidationInterfaceQueue();
    LogInstance().DisableCategory(VeltrixLog::VALIDATION);
    const std::string log = capture.Take();
    const std::string bh = m_block->GetHash().ToString();
    const std::string tx_ids = "txid=" + tx->GetHash().ToString() + " wtxid=" + tx->GetWitnessHash().ToString();
    const std::vector<std::string> lines{
             "UpdatedBlockTip: new block hash=" + h2 + " fork block hash=null (in IBD=true)\n",
             "UpdatedBlockTip: new block hash=" + h2 + " fork block hash=" + h1 + " (in IBD=false)\n",
             "ChainStateFlushed: block hash=null\n",
             "ChainStateFlushed: block hash=" + h2 + "\n",
             "BlockConnected: block hash=" + bh + " block height=2\n",
             "TransactionRemovedFromMempool: " + tx_ids + " reason=sizelimit\n",
             "MempoolTransactionsRemovedForBlock: block height=9 txs removed=0\n",
    };
    for (const std::string& line : lines) {
        // A queued event logs the same text twice, first after "Enqueuing " when raised and then
        // alone when delivered. The plain text is also part of the first line, so the delivery is
        // searched for with the "] " that ends the log prefix.
        EXPECT_THAT(log, testing::HasSubstr("Enqueuing " + line));
        EXPECT_THAT(log, testing::HasSubstr("] " + line));
    }
    EXPECT_THAT(log, testing::HasSubstr("] NewPoWValidBlock: block hash=" + bh + "\n"));
    // This event runs at once on the caller's thread, so it has a delivery line but none for
    // queuing.
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("Enqueuing NewPoWValidBlock")));
}

TEST(ValidationSignalsDeathTest, NeedsATaskRunner)
{
    // EXPECT_DEATH runs the statement in a child process and looks for the text in its error
    // output, so the abort does not end the test run.
    EXPECT_DEATH(ValidationSignals{nullptr}, "task_runner");
}

TEST(KernelChain, RoleTextAndBlockInfo)
{
    // When the first flag is false the text is "assumedvalid" whatever the second says; the second
    // flag matters only when the first is true.
    const std::pair<kernel::ChainstateRole, const char*> roles[] = {
        {{true, false}, "normal"},
        {{true, true}, "background"},
        {{false, false}, "assumedvalid"},
        {{false, true}, "assumedvalid"},
    };
    for (const auto& [role, text] : roles) {
        std::ostringstream os;
        os << role;
        EXPECT_EQ(os.str(), text);
    }

    const CBlock block;
    // Without an index entry the position fields keep their defaults, -1 for height and file
    // number, while the block pointer is still passed through.
    const auto bare = kernel::MakeBlockInfo(nullptr, &block);
    EXPECT_EQ(bare.hash, uint256{});
    EXPECT_EQ(bare.prev_hash, nullptr);
    EXPECT_EQ(bare.height, -1);
    EXPECT_EQ(bare.file_number, -1);
    EXPECT_EQ(bare.data_pos, 0u);
    EXPECT_EQ(bare.max_time, 0u);
    EXPECT_EQ(bare.data, &block);
    EXPECT_EQ(bare.undo_data, nullptr);

    // The index entries keep only pointers to their hashes, so this array has to outlive them.
    const uint256 hashes[2] = {SmallHash(1), SmallHash(2)};
    CBlockIndex genesis, next;
    genesis.phashBlock = &hashes[0];
    next.phashBlock = &hashes[1];
    next.pprev = &genesis;
    next.nHeight = 1;
    next.nFile = 3;
    next.nDataPos = 1234;
    next.nTimeMax = 99;
    // The first block has no predecessor, so its previous hash is a null pointer rather than a
    // zero hash.
    EXPECT_EQ(kernel::MakeBlockInfo(&genesis).prev_hash, nullptr);
    const auto info = kernel::MakeBlockInfo(&next, nullptr);
    // Addresses are compared, not values: the info refers to the entry's own hash and makes no
    // copy, so it must not be used after that hash is gone. The previous hash likewise points at
    // the one of pprev.
    EXPECT_EQ(&info.hash, &hashes[1]);
    EXPECT_EQ(info.prev_hash, &hashes[0]);
    EXPECT_EQ(info.height, 1);
    EXPECT_EQ(info.file_number, 3);
    EXPECT_EQ(info.data_pos, 1234u);
    EXPECT_EQ(info.max_time, 99u);
    EXPECT_EQ(info.data, nullptr);
}

} // namespace
