/*
 * Exercises the filter batch planner, the script set used for matching, and the scan and filter
 * RPCs, which run through a command table against an in-process chain. A scan is started on a
 * second thread and stopped at a known place, either by a hook at the interruption point or by the
 * test holding cs_main. The main thread then asks for status, tries a second start or requests an
 * abort, lets the scan go on and checks its result. The running flags are shared by the whole
 * process, so the tests also check that aborts and failures leave the scan slot free.
 */
#include "index_fixture.h"
#include "rpc_call.h"

#include <blockfilter.h>
#include <chain.h>
#include <coins.h>
#include <crypto/hex_base.h>
#include <index/blockfilterindex.h>
#include <json/univalue.h>
#include <node/blockstorage.h>
#include <rpc/blockchain.h>
#include <rpc/blockchain_scan.h>
#include <rpc/protocol.h>
#include <rpc/scan_reservers.h>
#include <rpc/server.h>
#include <sync.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using rpctest::Q;

TEST(FilterScanPlan, BatchesAndProgress)
{
    using B = FilterScanBatch;
    // Both ends of a batch are inclusive, so a full one covers 10001 heights and the next begins
    // one above its end. The third number is the share of the span reached at the batch's end, cut
    // to an integer: 10000 of 25000 is 40, and 20001 of 25000 is 80.004, giving 80.
    const std::vector<B> three{{0, 10000, 40}, {10001, 20001, 80}, {20002, 25000, 100}};
    EXPECT_EQ(PlanFilterScanBatches(0, 25000), three);
    // (100.0 / 97) * 97 truncates to 99.
    EXPECT_EQ(PlanFilterScanBatches(3, 100), (std::vector<B>{{3, 100, 99}}));
    // One height means a span of zero, which cannot serve as a divisor; the plan must still hold
    // one batch that ends at 100.
    EXPECT_EQ(PlanFilterScanBatches(7, 7), (std::vector<B>{{7, 7, 100}}));
    // A span of exactly one batch, and one height more.
    EXPECT_EQ(PlanFilterScanBatches(0, 10000), (std::vector<B>{{0, 10000, 100}}));
    // Height 10000 of 10001 is 99.99 percent and is cut to 99; the one extra height gets a batch
    // of its own.
    EXPECT_EQ(PlanFilterScanBatches(0, 10001), (std::vector<B>{{0, 10000, 99}, {10001, 10001, 100}}));
}

TEST(ScanNeedlesTest, TheSetDecidesWhereTheBitmapCollides)
{
    const CScript needle{CScript() << OP_2 << std::vector<unsigned char>(20, 0x11)};
    ScanNeedles needles;
    needles.insert(needle);
    // Find another script on the needle's bit.
    CScript twin;
    // The loop needs no upper bound, since ever new suffixes sooner or later land on the needle's
    // bit. Each candidate is the needle's bytes plus a push, so it can share the bit but not be
    // the same script.
    for (uint32_t i = 0;; ++i) {
        twin = (CScript() << OP_2 << std::vector<unsigned char>(20, 0x11)).PushInt64(i);
        if (ScanNeedles::Bit(twin) == ScanNeedles::Bit(needle)) break;
    }
    EXPECT_TRUE(needles.contains(needle));
    // The twin's bit is set by the needle, so the bitmap alone would accept it; only the
    // comparison in the set can give false here.
    EXPECT_FALSE(needles.contains(twin));
    EXPECT_FALSE(needles.contains(CScript() << OP_3));
    // An empty script and a script of exactly eight bytes are hashed too.
    needles.insert(CScript{});
    EXPECT_TRUE(needles.contains(CScript{}));
    // Just the two inserted scripts count; the lookups above must not have added any.
    EXPECT_EQ(needles.size(), 2u);
}

// Blocks an RPC scan at the interruption point until released.
struct ScanHold {
    std::promise<void> reached;
    std::promise<void> release;
    // Taken from release, which therefore has to stay declared above it: members are initialised
    // in declaration order.
    std::shared_future<void> released{release.get_future().share()};
    bool once{false};

    std::function<void()> Hook()
    {
        // The lambda keeps a plain pointer to this object, so the ScanHold must outlive every scan
        // that can still call the hook.
        return [this] {
            // The hook stays installed after the first stop. Later calls pass straight through, as
            // a second set_value on the same promise would throw.
            if (once) return;
            once = true;
            // Signalled before waiting, because the test thread releases the scan only after it
            // has seen this; the other order would leave both threads waiting.
            reached.set_value();
            released.wait();
        };
    }
};

class ScanRpcTest : public ::testing::Test, public indextest::IndexFixture
{
protected:
    static constexpr int COINS{20000};

    ScanRpcTest()
    {
        RegisterBlockchainRPCCommands(table);
        // Warmup is state of the process, not of the fixture, so a later test in the same run
        // finds it already finished and must not finish it again.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    ~ScanRpcTest() override
    {
        // Stop each index before destroying it, so that no background sync still uses it or calls
        // back into this fixture's chain, which the base class tears down only afterwards.
        for (auto& [type, index] : g_block_filter_indexes) index.Stop();
        DestroyAllBlockFilterIndexes();
    }

    UniValue Call(const std::string& method, const std::string& params)
    {
        return rpctest::Call(table, method, params, &Node());
    }
    std::pair<int, std::string> Error(const std::string& method, const std::string& params)
    {
        return rpctest::Error(table, method, params, &Node());
    }

    // The number is part of the script, so each needle differs from the others and from the OP_1
    // script of the filler coins.
    static CScript Needle(int i) { return (CScript() << OP_NOP).PushInt64(i); }
    // COINS coins whose txids begin with the big-endian record number, so
    // the cursor meets them in that order; records 5 and 10000 pay to
    // Needle(5) and Needle(10000).
    void AddCoins()
    {
        LOCK(cs_main);
        CCoinsViewCache& tip{chain->Active().CoinsTip()};
        for (int i = 0; i < COINS; ++i) {
            uint256 txid;
            // The high byte goes first: record 10000 has bytes 39 and 16, since 39 * 256 + 16 =
            // 10000. Two bytes are enough for COINS and would wrap above 65535 records.
            txid.data()[0] = uint8_t(i >> 8);
            txid.data()[1] = uint8_t(i);
            txid.data()[31] = 0x77;
            const CScript script{i == 5 || i == 10000 ? Needle(i) : CScript() << OP_1};
            // The amount carries the record number, so a result such as 1005 satoshis shows that
            // record 5 was found.
            tip.AddCoin(COutPoint{Txid::FromUint256(txid), 0}, Coin{CTxOut{1000 + i, script}, 0, false}, false);
        }
    }
    static std::string NeedleObjects()
    {
        return "[" + Q("raw(" + HexStr(Needle(5)) + ")") + "," + Q("raw(" + HexStr(Needle(10000)) + ")") + "]";
    }

    BlockFilterIndex& StartFilterIndex(bool sync = true)
    {
        // The memory flag does not cover the filter records, which still go to a file on disk;
        // FilterIndexBehindOrDamaged overwrites that file. The checks here are EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(InitBlockFilterIndex([this] { return Chain(); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true));
        BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
        EXPECT_TRUE(index.Init());
        // Without the sync the index exists and answers lookups but holds no filters, which is the
        // state of an index that lags behind the chain.
        if (sync) {
            EXPECT_TRUE(index.StartBackgroundSync());
            indextest::WaitSynced(index);
        }
        return index;
    }

    static void WaitUntil(const std::atomic<bool>& flag)
    {
        while (!flag) std::this_thread::yield();
    }

    CRPCTable table;
};

TEST_F(ScanRpcTest, UtxoScanHeldAtRecord8192)
{
    AddCoins();
    EXPECT_TRUE(Call("scantxoutset", R"(["status"])").is_null());
    EXPECT_FALSE(Call("scantxoutset", R"(["abort"])").get_bool());

    // Declared before the future so that it is destroyed after it: the destructor of a future from
    // std::async waits for the thread, which may still use the hold.
    ScanHold hold;
    Node().rpc_interruption_point = hold.Hook();
    std::future<UniValue> scan{std::async(std::launch::async, [&] {
        return Call("scantxoutset", "[\"start\"," + NeedleObjects() + "]");
    })};
    // Before this point the scan might not have reserved the slot yet, and the status and abort
    // calls below would find nothing running.
    hold.reached.get_future().wait();

    // The last progress was written at record 7936, txid bytes 30, 255.
    EXPECT_EQ(Call("scantxoutset", R"(["status"])").write(), R"({"progress":12})");
    EXPECT_EQ(Error("scantxoutset", R"(["start", []])"),
              std::make_pair(int{RPC_ERR_PARAMETER}, std::string{"Scan already in progress, use action \"abort\" or \"status\""}));
    // The refused start must leave the running scan's progress alone. Bytes 30 and 255 read as
    // 7935 of 65536, about 12.1 percent, so 12 is still shown.
    EXPECT_EQ(Call("scantxoutset", R"(["status"])").write(), R"({"progress":12})");
    // The abort is placed while the scan is held, so the scan sees it as soon as it resumes and
    // stops at exactly 8192 records.
    EXPECT_TRUE(Call("scantxoutset", R"(["abort"])").get_bool());
    hold.release.set_value();

    const UniValue stopped{scan.get()};
    EXPECT_FALSE(stopped["success"].get_bool());
    EXPECT_EQ(stopped["txouts"].get_int<int>(), 8192);
    // Record 5 lies before the stop and record 10000 after it, so a partial result lists only the
    // first needle.
    ASSERT_EQ(stopped["unspents"].size(), 1u);
    EXPECT_EQ(stopped["unspents"][0]["amount"].write(), "0.00001005");
    EXPECT_EQ(stopped["total_amount"].write(), "0.00001005");
    EXPECT_TRUE(Call("scantxoutset", R"(["status"])").is_null());
    EXPECT_EQ(g_scan_progress, 0);

    // The slot is free and the old abort request gone: a full pass.
    const UniValue full{Call("scantxoutset", "[\"start\"," + NeedleObjects() + "]")};
    EXPECT_TRUE(full["success"].get_bool());
    EXPECT_EQ(full["txouts"].get_int<int>(), COINS);
    ASSERT_EQ(full["unspents"].size(), 2u);
    const UniValue& second{full["unspents"][1]};
    EXPECT_EQ(second["desc"].get_str().substr(0, 4), "raw(");
    EXPECT_EQ(second["height"].get_int<int>(), 0);
    // The coins were added at height 0 and the tip is the genesis block, so the count is 0 - 0 + 1
    // = 1.
    EXPECT_EQ(second["confirmations"].get_int<int>(), 1);
    EXPECT_EQ(second["blockhash"].get_str(), chain->Tip()->GetBlockHash().GetHex());
    // Records 5 and 10000 hold 1005 and 11000 satoshis, together 12005.
    EXPECT_EQ(full["total_amount"].write(), "0.00012005");
}

TEST_F(ScanRpcTest, UtxoScanAbortWhilePreparingAndFailuresFreeTheSlot)
{
    AddCoins();
    const std::vector<std::tuple<std::string, int, std::string>> failures{
        {R"(["start"])", RPC_ERR_GENERAL, "scanobjects argument is required for the start action"},
        {R"(["start", null])", RPC_ERR_TYPE, ""},
        {R"(["start", [5]])", RPC_ERR_PARAMETER, "Scan object needs to be either a string or an object"},
        {R"(["start", [{"range": 3}]])", RPC_ERR_PARAMETER, "Descriptor needs to be provided in scan object"},
        {R"x(["start", ["nonsense(1)"]])x", RPC_ERR_NOT_FOUND, ""},
        {R"(["Start", []])", RPC_ERR_PARAMETER, "Invalid action 'Start'"},
    };
    for (const auto& [params, code, message] : failures) {
        const auto [got_code, got_message] = Error("scantxoutset", params);
        EXPECT_EQ(got_code, code) << params;
        // An empty message in the table means that only the code is compared.
        if (!message.empty()) { EXPECT_EQ(got_message, message) << params; }
        EXPECT_FALSE(g_scan_running) << params;
    }
    EXPECT_EQ(rpctest::Error(table, "scantxoutset", R"(["start", []])", std::any{}),
              std::make_pair(int{RPC_ERR_INTERNAL}, std::string{"Node context not found"}));
    EXPECT_FALSE(g_scan_running);

    // Held on cs_main after its reservation: the abort must still count.
    std::future<UniValue> scan;
    {
        // Holding cs_main lets the scan take its slot but not get past its preparation. The future
        // is declared outside this block on purpose: inside, its destructor would wait for the
        // scan while the lock was still held, and neither thread could go on.
        LOCK(cs_main);
        scan = std::async(std::launch::async, [&] { return Call("scantxoutset", "[\"start\"," + NeedleObjects() + "]"); });
        // An abort sent before the reservation would find no scan and return false.
        WaitUntil(g_scan_running);
        EXPECT_TRUE(Call("scantxoutset", R"(["abort"])").get_bool());
    }
    const UniValue stopped{scan.get()};
    EXPECT_FALSE(stopped["success"].get_bool());
    // The request survives the preparation and is noticed at the first check, after 8192 records,
    // instead of being cleared when the pass begins.
    EXPECT_EQ(stopped["txouts"].get_int<int>(), 8192);
}

TEST_F(ScanRpcTest, FilterScanHeldBeforeItsFirstBatch)
{
    chain->Extend(chain->Tip(), 5);
    StartFilterIndex();
    // Left without its closing bracket so that each call can append heights, a filter type and
    // options. 51 is the hex byte of OP_1.
    const std::string anyone{"[\"start\", [\"raw(51)\"]"};
    // Every block pays its coinbase to OP_1.
    const UniValue all{Call("scanblocks", anyone + ", 2]")};
    // The first 30 characters end right after the stop height, which was not given and so defaults
    // to the tip at 5.
    EXPECT_EQ(all.write().substr(0, 30), R"({"from_height":2,"to_height":5)");
    EXPECT_EQ(all["relevant_blocks"].size(), 4u);
    EXPECT_TRUE(all["completed"].get_bool());

    ScanHold hold;
    Node().rpc_interruption_point = hold.Hook();
    std::future<UniValue> scan{std::async(std::launch::async, [&] { return Call("scanblocks", anyone + ", 3, 4]"); })};
    hold.reached.get_future().wait();
    EXPECT_EQ(Call("scanblocks", R"(["status"])").write(), R"({"progress":0,"current_height":3})");
    EXPECT_EQ(Error("scanblocks", anyone + "]").first, RPC_ERR_PARAMETER);
    EXPECT_TRUE(Call("scanblocks", R"(["abort"])").get_bool());
    hold.release.set_value();
    // The abort is seen before any batch is matched, so to_height stays at the start height 3
    // instead of the requested 4, and completed is false.
    EXPECT_EQ(scan.get().write(), R"({"from_height":3,"to_height":3,"relevant_blocks":[],"completed":false})");
    EXPECT_TRUE(Call("scanblocks", R"(["status"])").is_null());
    EXPECT_FALSE(Call("scanblocks", R"(["abort"])").get_bool());

    // An abort accepted while the next scan waits for cs_main is honoured.
    {
        LOCK(cs_main);
        // The hook is still installed but has already fired, so here only cs_main holds the scan
        // back.
        scan = std::async(std::launch::async, [&] { return Call("scanblocks", anyone + "]"); });
        WaitUntil(g_filter_scan_running);
        EXPECT_TRUE(Call("scanblocks", R"(["abort"])").get_bool());
    }
    EXPECT_EQ(scan.get().write(), R"({"from_height":0,"to_height":0,"relevant_blocks":[],"completed":false})");

    // Failures free the slot; the filter type is checked before the index.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> failures{
        {anyone + ", 0, null, \"Basic\"]", {RPC_ERR_NOT_FOUND, "Unknown filtertype"}},
        {anyone + ", 6]", {RPC_ERR_GENERAL, "Invalid start_height"}},
        {anyone + ", -1]", {RPC_ERR_GENERAL, "Invalid start_height"}},
        {anyone + ", 3, 2]", {RPC_ERR_GENERAL, "Invalid stop_height"}},
        {anyone + ", 0, 6]", {RPC_ERR_GENERAL, "Invalid stop_height"}},
        {anyone + ", 0, null, \"basic\", {\"filter_false_positives\": 1}]", {RPC_ERR_TYPE, "JSON value of type number is not of expected type bool"}},
        {R"(["start"])", {RPC_ERR_TYPE, "JSON value of type null is not of expected type array"}},
    };
    // The tip is at height 5, so 6 is just out of range for either end, while stop 2 lies below
    // start 3.
    for (const auto& [params, error] : failures) {
        EXPECT_EQ(Error("scanblocks", params), error) << params;
        EXPECT_FALSE(g_filter_scan_running) << params;
    }
    // The tip itself is a valid start, and a one-block range completes.
    EXPECT_TRUE(Call("scanblocks", anyone + ", 5, 5]")["completed"].get_bool());
}

TEST_F(ScanRpcTest, FilterIndexBehindOrDamaged)
{
    chain->Extend(chain->Tip(), 3);
    const std::string tip{chain->Tip()->GetBlockHash().GetHex()};
    ASSERT_EQ(Error("scanblocks", R"(["start", []])"),
              std::make_pair(int{RPC_ERR_GENERAL}, std::string{"Index is not enabled for filtertype basic"}));
    // Index check first, so also for a hash the node does not know.
    EXPECT_EQ(Error("getblockfilter", "[" + Q(std::string(64, 'a')) + "]"),
              std::make_pair(int{RPC_ERR_GENERAL}, std::string{"Index is not enabled for filtertype basic"}));

    // Initialised but never synchronised: it knows no filter yet.
    StartFilterIndex(/*sync=*/false);
    EXPECT_EQ(Error("scanblocks", R"x(["start", ["raw(51)"]])x"),
              std::make_pair(int{RPC_ERR_GENERAL}, std::string{"Block filters are still in the process of being indexed."}));
    EXPECT_FALSE(g_filter_scan_running);
    // The same failed lookup gets a different message and code depending on whether the index has
    // caught up: here it has not, so the caller is told to wait, not that data is damaged.
    EXPECT_EQ(Error("getblockfilter", "[" + Q(tip) + "]"),
              std::make_pair(int{RPC_ERR_GENERAL}, std::string{"Filter not found. Block filters are still in the process of being indexed."}));
    EXPECT_EQ(Error("getblockfilter", "[" + Q(std::string(64, 'a')) + "]"),
              std::make_pair(int{RPC_ERR_NOT_FOUND}, std::string{"Block not found"}));
    BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
    ASSERT_TRUE(index.StartBackgroundSync());
    indextest::WaitSynced(index);

    BlockFilter stored;
    uint256 stored_header;
    ASSERT_TRUE(index.LookupFilter(chain->Tip(), stored));
    ASSERT_TRUE(index.LookupFilterHeader(chain->Tip(), stored_header));
    const UniValue reply{Call("getblockfilter", "[" + Q(tip) + ", \"basic\"]")};
    EXPECT_EQ(reply["filter"].get_str(), HexStr(stored.GetEncodedFilter()));
    EXPECT_EQ(reply["header"].get_str(), stored_header.GetHex());
    // Heights 0 to 3 are scanned but three blocks match. A filter does not miss a script it
    // contains, so genesis has no OP_1 output.
    EXPECT_EQ(Call("scanblocks", R"x(["start", ["raw(51)"]])x")["relevant_blocks"].size(), 3u);

    // Zeros over the filter records: the synchronised index cannot read.
    const fs::path file{NetDir() / "indexes" / "blockfilter" / "basic" / "fltr00000.dat"};
    {
        // Opening for reading as well as writing keeps the existing contents; writing alone would
        // truncate the file. The inner block closes the stream, so the zeros are on file before
        // the next call reads it.
        std::fstream f{file, std::ios::in | std::ios::out | std::ios::binary};
        ASSERT_TRUE(f.is_open());
        const std::string zeros(4096, '\0');
        f.write(zeros.data(), zeros.size());
    }
    EXPECT_EQ(Error("scanblocks", R"x(["start", ["raw(51)"]])x"),
              std::make_pair(int{RPC_ERR_INTERNAL}, std::string{"This error is unexpected and indicates index corruption."}));
    EXPECT_FALSE(g_filter_scan_running);
    EXPECT_EQ(Error("getblockfilter", "[" + Q(tip) + "]"),
              std::make_pair(int{RPC_ERR_INTERNAL}, std::string{"Filter not found. This error is unexpected and indicates index corruption."}));
}

TEST_F(ScanRpcTest, PrunedBlocksFailTheReadsButNotTheFilterMatch)
{
    chain->Extend(chain->Tip(), 3);
    StartFilterIndex();
    CBlockIndex* second{chain->Tip()->pprev};
    // Kept so that the block can be made readable again for the second half of the test.
    const uint32_t status{WITH_LOCK(cs_main, return second->nStatus)};
    {
        LOCK(cs_main);
        chain->chainman->m_blockman.m_have_pruned = true;
        // A block counts as pruned when pruning has taken place and its data flag is gone, so both
        // are changed. The block file itself is not touched, which makes the step reversible.
        second->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
    }
    const std::string anyone{R"x(["start", ["raw(51)"], 2, 2)x"};
    // Matching needs only the index, so block 2 is still listed. The option used in the next call
    // has to read the block to confirm the match, and that read fails.
    EXPECT_EQ(Call("scanblocks", anyone + "]")["relevant_blocks"].size(), 1u);
    EXPECT_EQ(Error("scanblocks", anyone + R"(, "basic", {"filter_false_positives": true}])"),
              std::make_pair(int{RPC_ERR_GENERAL}, std::string{"Block not available (pruned data)"}));
    EXPECT_FALSE(g_filter_scan_running);
    // Nothing watched, but the block is still read.
    EXPECT_EQ(Error("getdescriptoractivity", "[[" + Q(second->GetBlockHash().GetHex()) + "], [], false]"),
              std::make_pair(int{RPC_ERR_GENERAL}, std::string{"Block not available (pruned data)"}));
    {
        LOCK(cs_main);
        second->nStatus = status;
        chain->chainman->m_blockman.m_have_pruned = false;
    }
    // A script that the filter of block 2 matches although the block
    // neither pays to it nor spends from it: listed only without the check.
    BlockFilter filter;
    ASSERT_TRUE(GetBlockFilterIndex(BlockFilterType::BASIC)->LookupFilter(second, filter));
    // Basic filters leave out scripts that begin with OP_RETURN, so a match on one of these
    // candidates can only be a hash collision.
    const auto candidate = [](int64_t i) {
        const CScript script{(CScript() << OP_RETURN).PushInt64(i)};
        return GCSFilter::Element(script.begin(), script.end());
    };
    CScript false_positive;
    for (int64_t from = 0; false_positive.empty(); from += 4096) {
        GCSFilter::ElementSet batch;
        for (int64_t i = from; i < from + 4096; ++i) batch.insert(candidate(i));
        // Testing 4096 candidates in one call costs a single pass over the filter, so only a batch
        // that matches is searched one by one. A batch match means at least one member matches
        // alone, so the inner loop finds it and ends the search.
        if (!filter.GetFilter().MatchAny(batch)) continue;
        for (int64_t i = from; i < from + 4096 && false_positive.empty(); ++i) {
            if (filter.GetFilter().MatchAny({candidate(i)})) false_positive = (CScript() << OP_RETURN).PushInt64(i);
        }
    }
    // The hashes are keyed by the block, so the collision holds for block 2 only and the range is
    // limited to it.
    const std::string fp_scan{"[\"start\", [\"raw(" + HexStr(false_positive) + ")\"], 2, 2"};
    EXPECT_EQ(Call("scanblocks", fp_scan + "]")["relevant_blocks"].size(), 1u);
    EXPECT_EQ(Call("scanblocks", fp_scan + R"(, "basic", {"filter_false_positives": true}])")["relevant_blocks"].size(), 0u);
    // A real payment must survive the same check that dropped the collision.
    EXPECT_EQ(Call("scanblocks", anyone + R"(, "basic", {"filter_false_positives": true}])")["relevant_blocks"].size(), 1u);
}

TEST_F(ScanRpcTest, DescriptorActivityWithoutMempool)
{
    chain->Extend(chain->Tip(), 2);
    // Listed tip first; the activity must still come out in height order, 1 before 2.
    const std::string blocks{"[" + Q(chain->Tip()->GetBlockHash().GetHex()) + "," + Q(chain->Tip()->pprev->GetBlockHash().GetHex()) + "]"};
    ASSERT_EQ(Node().mempool, nullptr);
    const UniValue activity{Call("getdescriptoractivity", "[" + blocks + R"x(, ["raw(51)"], false])x")["activity"]};
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_EQ(activity[0]["height"].get_int<int>(), 1);
    EXPECT_EQ(activity[1]["height"].get_int<int>(), 2);
    EXPECT_EQ(activity[0]["type"].get_str(), "receive");
    // Leaving out the last argument asks for the mempool too, which this node does not have.
    EXPECT_EQ(Error("getdescriptoractivity", "[" + blocks + R"x(, ["raw(51)"]])x"),
              std::make_pair(int{RPC_ERR_NO_MEMPOOL}, std::string{"Mempool disabled or instance not found"}));
}

TEST_F(ScanRpcTest, MissingNodeComponents)
{
    // The index must exist here, because getblockfilter checks it before looking for the chain and
    // would otherwise report the missing index.
    StartFilterIndex();
    const std::string genesis{Q(chain->Tip()->GetBlockHash().GetHex())};
    const std::vector<std::pair<std::string, std::string>> calls{
        {"scantxoutset", R"(["start", []])"},
        {"scanblocks", R"(["start", []])"},
        {"getdescriptoractivity", "[[], [], false]"},
        {"getblockfilter", "[" + genesis + "]"},
    };
    for (const auto& [method, params] : calls) {
        EXPECT_EQ(rpctest::Error(table, method, params, std::any{}),
                  std::make_pair(int{RPC_ERR_INTERNAL}, std::string{"Node context not found"}))
            << method;
    }
    // A context is present this time but its chainman is null, which is a separate check with its
    // own message.
    node::NodeContext empty;
    for (const auto& [method, params] : calls) {
        EXPECT_EQ(rpctest::Error(table, method, params, &empty),
                  std::make_pair(int{RPC_ERR_INTERNAL}, std::string{"Node chainman not found"}))
            << method;
    }
    EXPECT_FALSE(g_scan_running);
    EXPECT_FALSE(g_filter_scan_running);
}

} // namespace
