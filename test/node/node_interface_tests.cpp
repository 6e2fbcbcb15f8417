// The node interface as a front end drives it. Cases over hand-built
// contexts run in this process; the start-up sequence itself (once per
// process: shutdown signal, signing context, RPC warm-up) runs in a forked
// child that reports what it saw as "key=value" lines.
#include "init_test_util.h"
#include "p2p_rig.h"

#include <kernel/chain_fixture.h>
#include <lib/logcapture.h>
#include <lib/signing.h>
#include <lib/tempdir.h>
#include <net/child_run.h>

#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/settings_file.h>
#include <init.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/tipinfo.h>
#include <json/univalue.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/warnings.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <util/fs.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using testlib::MakeNodeArgs;
using testlib::TempDir;

// A ChainstateManager over a temporary directory whose chain state exists but
// holds no block yet: the state the interface sees while start-up loads.
struct UnloadedChain {
    // Member order matters: chainman refers to the directory, the notifications and the interrupt,
    // and as the last member it is destroyed first.
    TempDir dir;
    testlib::RecordingNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<ChainstateManager> chainman;

    // Stops short of loading the genesis block. The chain state and its coins views exist, but
    // there is no tip, which is what makes the interface report height -1.
    UnloadedChain()
    {
        const CChainParams& params{testlib::RegtestParams()};
        ChainstateManager::Options opts{.chainparams = params, .datadir = dir.path(), .notifications = notifications};
        // The block index database is kept in memory; the blocks directory still lies under the
        // temporary directory, so nothing is left behind on disk.
        node::BlockManager::Options bm_opts{
            .chainparams = params,
            .blocks_dir = dir.path() / "blocks",
            .notifications = notifications,
            .block_tree_db_params = DBParams{.path = dir.path() / "index", .cache_bytes = 1 << 20, .in_memory = true},
        };
        chainman = std::make_unique<ChainstateManager>(interrupt, std::move(opts), std::move(bm_opts));
        // Creating the chain state requires the main lock, which stays held until the constructor
        // ends.
        LOCK(cs_main);
        Chainstate& cs{chainman->InitializeChainstate(nullptr)};
        // The database has to come before the cache, because the cache is layered on top of it.
        // Each gets 1 << 20 bytes, 1 MiB.
        cs.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        cs.InitCoinsCache(1 << 20);
    }
};

// Puts a component owned elsewhere into a context for one scope.
template <typename T>
class Lend
{
public:
    // The owner is null while the loan lasts, and anything the slot held before is destroyed by
    // the assignment. Declare a Lend after both pointers, so that it ends before either of them
    // does.
    Lend(std::unique_ptr<T>& owner, std::unique_ptr<T>& slot) : m_owner{owner}, m_slot{slot} { m_slot = std::move(m_owner); }
    // Hands the component back, so the fixture that owns it can tear it down in its usual order
    // after the context has let go.
    ~Lend() { m_owner = std::move(m_slot); }
    // A copy would give back twice: the second return would move a null slot over the owner and
    // destroy the component.
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;

private:
    std::unique_ptr<T>& m_owner;
    std::unique_ptr<T>& m_slot;
};

// Splits each line at its first '=', so a value may contain more of them. A line without '=' is
// skipped, and a repeated key keeps its last value. For example "probe_params=[7]" becomes the key
// probe_params with the value [7].
std::map<std::string, std::string> ParseReport(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in{text};
    for (std::string line; std::getline(in, line);) {
        const auto eq{line.find('=')};
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// A file that can't be opened reads as an empty string, so callers see a failed comparison rather
// than an exception.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// EXPECT is used since a function that returns a value can't contain ASSERT; after a parse failure
// the caller still gets a value and goes on.
UniValue ReadJson(const fs::path& path)
{
    UniValue value;
    EXPECT_TRUE(value.read(ReadAll(path))) << fs::PathToUtf8(path);
    return value;
}

// The context holds only the arguments, so each query below has to cope with a null connection
// manager, ban manager or mempool.
TEST(NodeInterfaceTest, MissingOptionalComponentsGiveNeutralAnswers)
{
    auto args{MakeNodeArgs({"-regtest"})};
    node::NodeContext ctx;
    ctx.args = args.get();
    auto node{interfaces::MakeNode(ctx)};

    EXPECT_EQ(node->getNodeCount(ConnectionDirection::BOTH), 0U);
    // One entry is put in beforehand, so the empty list afterwards shows that the failing call
    // clears its output.
    interfaces::Node::NodesStats stats{{CNodeStats{}, true, CNodeStateStats{}}};
    EXPECT_FALSE(node->getNodesStats(stats));
    EXPECT_TRUE(stats.empty());
    // With no connection manager there is nowhere to keep the flag, so switching the network on
    // has no effect and the next query still says false.
    node->setNetworkActive(true);
    EXPECT_FALSE(node->getNetworkActive());
    EXPECT_FALSE(node->disconnectById(0));
    EXPECT_FALSE(node->disconnectByAddress(CNetAddr{}));
    EXPECT_EQ(node->getTotalBytesRecv(), 0);
    EXPECT_EQ(node->getTotalBytesSent(), 0);
    EXPECT_TRUE(node->getNetLocalAddresses().empty());

    banmap_t banned;
    EXPECT_FALSE(node->getBanned(banned));
    EXPECT_FALSE(node->ban(CNetAddr{}, 100));
    EXPECT_FALSE(node->unban(CSubNet{}));

    EXPECT_EQ(node->getMempoolSize(), 0U);
    EXPECT_EQ(node->getMempoolDynamicUsage(), 0U);
    EXPECT_EQ(node->getMempoolMaxUsage(), 0);
    // Unlike the sizes above, the dust rate falls back to a default and not to zero: 3000 satoshis
    // per 1000 virtual bytes.
    EXPECT_EQ(node->getDustRelayFee(), CFeeRate{3000});

    // No -signer: nothing is enumerated and no program runs.
    EXPECT_TRUE(node->listExternalSigners().empty());
    // The interface works on the caller's context itself, not on a copy, so components put into it
    // later are seen by the same interface object.
    EXPECT_EQ(node->context(), &ctx);
    node::NodeContext other;
    node->setContext(&other);
    EXPECT_EQ(node->context(), &other);
}

TEST(NodeInterfaceTest, ChainQueriesBeforeAndAfterLoading)
{
    const CBlock& genesis{testlib::RegtestParams().GetGenesisBlock()};
    {
        UnloadedChain unloaded;
        node::NodeContext ctx;
        // Only the manager moves into the context. What it refers to stays in unloaded, which
        // therefore has to outlive it.
        ctx.chainman = std::move(unloaded.chainman);
        auto node{interfaces::MakeNode(ctx)};
        // Without a tip the height is -1, while the hash and time fall back to the genesis block
        // of the selected chain parameters.
        EXPECT_EQ(node->getNumBlocks(), -1);
        EXPECT_EQ(node->getBestBlockHash(), genesis.GetHash());
        EXPECT_EQ(node->getLastBlockTime(), int64_t{genesis.nTime});
        EXPECT_EQ(node->getVerificationProgress(), 0.0);
        // The value -7 is one no real answer would give, so finding it again shows that a failed
        // getHeaderTip leaves both outputs untouched.
        int height{-7};
        int64_t time{-7};
        EXPECT_FALSE(node->getHeaderTip(height, time));
        EXPECT_EQ(height, -7);
        EXPECT_EQ(time, -7);
        EXPECT_FALSE(node->getUnspentOutput(COutPoint{genesis.vtx[0]->GetHash(), 0}).has_value());
        // Destroys the manager while the directory, notifications and interrupt it refers to are
        // still alive.
        ctx.chainman.reset();
    }

    testlib::ChainSetup chain;
    // Three blocks on top of genesis take heights 1 to 3, so blocks[0] is at height 1 and
    // blocks.back() is the tip at height 3.
    const auto blocks{chain.Extend(chain.Tip(), 3)};
    node::NodeContext ctx;
    // The chain setup expects its manager back for its own teardown; the loan ends before ctx and
    // chain are destroyed.
    Lend lend{chain.chainman, ctx.chainman};
    auto node{interfaces::MakeNode(ctx)};
    const CBlock& tip{*blocks.back()};
    EXPECT_EQ(node->getNumBlocks(), 3);
    EXPECT_EQ(node->getBestBlockHash(), tip.GetHash());
    EXPECT_EQ(node->getLastBlockTime(), int64_t{tip.nTime});
    // Progress is an estimate that depends on the time, so only its being above zero is checked.
    EXPECT_GT(node->getVerificationProgress(), 0.0);
    int height{-1};
    int64_t time{0};
    ASSERT_TRUE(node->getHeaderTip(height, time));
    EXPECT_EQ(height, 3);
    EXPECT_EQ(time, int64_t{tip.nTime});

    // This coinbase is from the block at height 1, and nothing in the chain spends it. Asking for
    // index 1 of the same transaction must find no coin, so the lookup has to respect the output
    // number and not just the hash.
    const COutPoint coinbase{blocks[0]->vtx[0]->GetHash(), 0};
    const auto coin{node->getUnspentOutput(coinbase)};
    ASSERT_TRUE(coin.has_value());
    EXPECT_EQ(coin->nHeight, 1U);
    EXPECT_EQ(coin->out, blocks[0]->vtx[0]->vout[0]);
    EXPECT_FALSE(node->getUnspentOutput(COutPoint{coinbase.hash, 1}).has_value());
}

using NodeInterfaceP2PTest = p2ptest::RegtestP2PTest;

// Holds the main lock in another thread and asks for peer statistics meanwhile. The call must
// return with the connection part only; once the lock is free, a later call must add the
// message-processing part.
TEST_F(NodeInterfaceP2PTest, NodesStatsNeverWaitForTheMainLock)
{
    p2ptest::TestP2PNode rig;
    p2ptest::TestPeer peer{41};
    // Set before dialling, because the height travels in the version message of the handshake; it
    // comes back below as m_starting_height.
    peer.proc.version.height = 7;
    ASSERT_TRUE(peer.WaitHandshake(peer.Dial(rig)));

    node::NodeContext ctx;
    // Both components return to the rig when the test ends, before the rig itself is destroyed,
    // because the loans are declared after it.
    Lend connman{rig.net.connman, ctx.connman};
    Lend peerman{rig.peerman, ctx.peerman};
    auto node{interfaces::MakeNode(ctx)};
    // The peer dialled the rig, so the node counts the connection as inbound and has no outbound
    // one.
    EXPECT_EQ(node->getNodeCount(ConnectionDirection::BOTH), 1U);
    EXPECT_EQ(node->getNodeCount(ConnectionDirection::IN), 1U);
    EXPECT_EQ(node->getNodeCount(ConnectionDirection::OUT), 0U);
    EXPECT_GT(node->getTotalBytesRecv(), 0);
    EXPECT_GT(node->getTotalBytesSent(), 0);
    EXPECT_TRUE(node->getNetworkActive());

    interfaces::Node::NodesStats stats;
    {
        std::mutex m;
        std::condition_variable cv;
        // Two flags order the threads: held says the main lock is taken, release lets the holder
        // go. Both are read and written under m, and waiting on them also covers early or spurious
        // wake-ups.
        bool held{false}, release{false};
        std::thread holder{[&] {
            LOCK(cs_main);
            std::unique_lock lock{m};
            held = true;
            cv.notify_all();
            // Waiting gives up m but not cs_main, so the main lock stays held until release is
            // set.
            cv.wait(lock, [&] { return release; });
        }};
        {
            std::unique_lock lock{m};
            cv.wait(lock, [&] { return held; });
        }
        // Release is set only after this call returns, so an implementation that waited for the
        // main lock would hang here. The result is stored and checked after the join, because a
        // failed ASSERT would return early and destroy a thread that is still joinable, which ends
        // the process.
        const bool answered{node->getNodesStats(stats)};
        {
            std::lock_guard lock{m};
            release = true;
        }
        cv.notify_all();
        holder.join();
        EXPECT_TRUE(answered);
        ASSERT_EQ(stats.size(), 1U);
        // The flag in the middle of the tuple tells whether the state part was filled in. The peer
        // is listed either way, but its state must not be read while this is false.
        EXPECT_FALSE(std::get<1>(stats[0]));
    }

    // The message handler takes the main lock too; the try-lock may miss
    // it for a moment, so ask until one answer is filled in.
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{60}};
    // Each round refills stats from scratch. If the flag is still false after 60 seconds the loop
    // ends and the check on filled fails, so the test can't spin forever.
    do {
        ASSERT_TRUE(node->getNodesStats(stats));
        ASSERT_EQ(stats.size(), 1U);
    } while (!std::get<1>(stats[0]) && std::chrono::steady_clock::now() < deadline);
    const auto& [conn_stats, filled, state_stats] = stats[0];
    EXPECT_TRUE(filled);
    EXPECT_TRUE(conn_stats.m_inbound);
    // What the node's message processing learnt from the peer's version.
    EXPECT_EQ(state_stats.m_starting_height, 7);
    EXPECT_EQ(state_stats.their_services, ServiceFlags(NODE_NETWORK | NODE_WITNESS));

    // Only one peer is connected, so its id plus 100 belongs to nobody and the call must report
    // that nothing was disconnected.
    EXPECT_FALSE(node->disconnectById(conn_stats.m_id + 100));
    EXPECT_TRUE(node->disconnectById(conn_stats.m_id));
}

TEST(NodeInterfaceTest, BansGoThroughTheBanManager)
{
    TempDir dir;
    node::NodeContext ctx;
    // The ban manager is given the global interface signals, since that is the route by which a
    // change reaches the handler subscribed below.
    ctx.banman = std::make_unique<BanMan>(dir.path() / "banlist", &g_ui_interface, /*default_ban_time=*/86400);
    auto node{interfaces::MakeNode(ctx)};
    int changes{0};
    // The subscription lasts as long as the returned handler, so it has to be kept even though it
    // isn't used again.
    auto handler{node->handleBannedListChanged([&] { ++changes; })};

    SetMockTime(1'700'000'000);
    const CNetAddr a{*LookupHost("203.0.113.5", false)};
    const CNetAddr b{*LookupHost("203.0.113.6", false)};
    ASSERT_TRUE(node->ban(a, 100));
    // A non-positive offset is the default ban time, still counted from now.
    ASSERT_TRUE(node->ban(b, 0));
    banmap_t banned;
    ASSERT_TRUE(node->getBanned(banned));
    ASSERT_EQ(banned.size(), 2U);
    // From 1'700'000'000, an offset of 100 ends at 1'700'000'100, and the default of 86400 ends at
    // 1'700'086'400.
    EXPECT_EQ(banned.at(CSubNet{a}).nBanUntil, 1'700'000'100);
    EXPECT_EQ(banned.at(CSubNet{b}).nBanUntil, 1'700'086'400);

    EXPECT_TRUE(node->unban(CSubNet{a}));
    ASSERT_TRUE(node->getBanned(banned));
    EXPECT_EQ(banned.count(CSubNet{a}), 0U);
    // Two bans and one unban make three notifications; reading the list adds none.
    EXPECT_EQ(changes, 3);
    SetMockTime(0);
}

// Follows one setting through its sources. A forced value beats the command line, which beats
// settings.json, which beats the configuration text. dbcache starts at 400 from the configuration,
// is overridden by the file, then by a forced value, and falls back step by step to 400.
TEST(NodeInterfaceTest, SettingsOperations)
{
    TempDir dir;
    // The settings file lives in the chain's own subdirectory, which must exist before the first
    // update can write there.
    fs::create_directories(dir.path() / "regtest");
    auto args{MakeNodeArgs({"-regtest", "-datadir=" + dir.text(), "-prune=550"}, "dbcache=400\n")};
    node::NodeContext ctx;
    ctx.args = args.get();
    auto node{interfaces::MakeNode(ctx)};
    const fs::path file{dir.path() / "regtest" / "settings.json"};

    // Only prune was given on the command line. dbcache comes from the configuration, which a
    // saved setting can override, so it does not count as overridden.
    EXPECT_TRUE(node->isSettingOverriddenByCommandLine("prune"));
    EXPECT_FALSE(node->isSettingOverriddenByCommandLine("dbcache"));
    EXPECT_EQ(node->getPersistentSetting("dbcache").get_str(), "400");

    // The configuration supplied the string "400"; the update stores a JSON number, which is why
    // the reads change from get_str to get_int.
    ASSERT_TRUE(node->updateRwSetting("dbcache", UniValue{300}));
    ASSERT_TRUE(node->updateRwSetting("listen", UniValue{false}));
    EXPECT_EQ(ReadJson(file)["dbcache"].get_int<int>(), 300);
    EXPECT_EQ(node->getPersistentSetting("dbcache").get_int<int>(), 300);

    // Forced values win over every source but are never persisted.
    const std::string before{ReadAll(file)};
    // From here the two reads differ: GetArg sees the forced 100, while the persistent value and
    // the file's bytes stay as they were.
    node->forceSetting("dbcache", UniValue{"100"});
    EXPECT_EQ(args->GetArg("-dbcache"), "100");
    EXPECT_EQ(node->getPersistentSetting("dbcache").get_int<int>(), 300);
    EXPECT_EQ(ReadAll(file), before);
    // A null value removes the forced entry instead of forcing null, so the saved 300 shows
    // through again.
    node->forceSetting("dbcache", UniValue{});
    EXPECT_EQ(args->GetArg("-dbcache"), "300");

    // For a saved setting too, null means erase: the key disappears from the file.
    ASSERT_TRUE(node->updateRwSetting("listen", UniValue{}));
    EXPECT_TRUE(ReadJson(file).find_value("listen").is_null());

    // An unwritable file fails the update; memory keeps the new value.
    fs::create_directories(dir.path() / "regtest" / "settings.json.tmp");
    // A new file is first written under the .tmp name and then renamed. A directory of that name
    // makes the write fail, and settings.json keeps its old 300 while memory already holds 200.
    EXPECT_FALSE(node->updateRwSetting("dbcache", UniValue{200}));
    EXPECT_EQ(node->getPersistentSetting("dbcache").get_int<int>(), 200);
    EXPECT_EQ(ReadJson(file)["dbcache"].get_int<int>(), 300);
    // The reset below writes files the same way, so the obstacle has to go first.
    fs::remove_all(dir.path() / "regtest" / "settings.json.tmp");

    // The backup is written from memory and not copied from the old file, so it holds 200 and not
    // 300. With the saved value gone, dbcache is the configuration's string "400" again.
    node->resetSettings();
    EXPECT_EQ(ReadJson(dir.path() / "regtest" / "settings.json.bak")["dbcache"].get_int<int>(), 200);
    // Only the file's own do-not-edit note is left.
    EXPECT_EQ(ReadJson(file).get_keys(), std::vector<std::string>{common::SETTINGS_WARNING_KEY});
    EXPECT_EQ(node->getPersistentSetting("dbcache").get_str(), "400");
}

// Each message gets a translation that is the same text with a star added, so the checks can tell
// the original and translated strings apart while both are joined in the same way.
TEST(NodeInterfaceTest, WarningsJoinedByRules)
{
    struct Case {
        std::vector<std::string> messages;
        std::string joined;
    };
    const Case cases[]{
        {{}, ""},
        {{"one"}, "one"},
        {{"one", "two", "three"}, "one<hr />two<hr />three"},
    };
    for (const auto& c : cases) {
        node::NodeContext ctx;
        ctx.warnings = std::make_unique<node::Warnings>();
        // There are three ids, so a case can hold at most three messages. They are listed in the
        // order in which the joined text is expected to show them.
        const node::WarningId ids[]{kernel::Warning::UNKNOWN_RULES_ACTIVATED, kernel::Warning::INVALID_CHAIN_AHEAD,
                                    node::Warning::CLOCK_OUT_OF_SYNC};
        for (size_t i{0}; i < c.messages.size(); ++i) ctx.warnings->Set(ids[i], bilingual_str{c.messages[i], c.messages[i] + "*"});
        const bilingual_str got{interfaces::MakeNode(ctx)->getWarnings()};
        EXPECT_EQ(got.original, c.joined);
        std::string translated{c.joined};
        // Builds the expected translation by putting a star before each rule. In "one<hr />two<hr
        // />three" the first rule is at 3; the insertion moves it to 4, and adding 7 to the
        // position lands on 10, the start of "two", past the rule. Stepping by only the rule's six
        // characters would stop on its last one.
        for (size_t at{0}; (at = translated.find("<hr />", at)) != std::string::npos; at += 7) translated.insert(at, "*");
        // No rule follows the last message, so its star is added here; with no messages the text
        // stays empty.
        if (!c.messages.empty()) translated += "*";
        EXPECT_EQ(got.translated, translated);
    }
}

// Subscribes to the interface signals, emits each one once and checks its arrival, then drops the
// handlers and emits again to show that nothing more is delivered.
TEST(NodeInterfaceTest, SubscriptionsReachTheirSignalsUntilReleased)
{
    node::NodeContext ctx;
    auto node{interfaces::MakeNode(ctx)};
    std::map<std::string, int> calls;
    // The generic parameter pack lets one callback fit signals with quite different arguments,
    // since only the call is counted.
    const auto count = [&](const char* name) { return [&calls, name](auto&&...) { ++calls[name]; }; };
    // Message boxes and questions need a bool answer, so this variant returns true, which the
    // emitter can then see.
    const auto answer = [&](const char* name) { return [&calls, name](auto&&...) { ++calls[name]; return true; }; };

    // These objects own the subscriptions; destroying one disconnects its callback.
    std::vector<std::unique_ptr<interfaces::Handler>> handlers;
    handlers.push_back(node->handleInitMessage(count("init_message")));
    handlers.push_back(node->handleMessageBox(answer("message_box")));
    handlers.push_back(node->handleQuestion(answer("question")));
    handlers.push_back(node->handleShowProgress(count("progress")));
    handlers.push_back(node->handleInitWallet(count("init_wallet")));
    handlers.push_back(node->handleNotifyNumConnectionsChanged(count("connections")));
    handlers.push_back(node->handleNotifyNetworkActiveChanged(count("network_active")));
    handlers.push_back(node->handleNotifyAlertChanged(count("alert")));
    handlers.push_back(node->handleBannedListChanged(count("banned")));

    std::vector<interfaces::BlockTip> block_tips, header_tips;
    std::vector<double> progress;
    std::vector<bool> presync;
    // The tip callbacks keep what they receive rather than counting, so that the converted fields
    // can be compared. They don't appear in calls.
    handlers.push_back(node->handleNotifyBlockTip([&](SynchronizationState, interfaces::BlockTip tip, double p) {
        block_tips.push_back(tip);
        progress.push_back(p);
    }));
    handlers.push_back(node->handleNotifyHeaderTip([&](SynchronizationState, interfaces::BlockTip tip, bool pre) {
        header_tips.push_back(tip);
        presync.push_back(pre);
    }));

    // The block index entry stores only a pointer to its hash, so this variable has to live as
    // long as the entry is used.
    uint256 hash{*uint256::FromHex("00000000000000000000000000000000000000000000000000000000000000ab")};
    CBlockIndex block;
    block.nHeight = 12;
    block.nTime = 1'600'000'000;
    block.phashBlock = &hash;

    // The argument says whether subscribers are expected: with one, the message box returns its
    // true answer, and with none the signal returns false.
    const auto emit_all = [&](bool subscribed) {
        g_ui_interface.InitMessage("m");
        // The subscriber's answer comes back to the emitter.
        EXPECT_EQ(g_ui_interface.ThreadSafeMessageBox(Untranslated("m"), 0), subscribed);
        g_ui_interface.ThreadSafeQuestion(Untranslated("q"), "q", 0);
        g_ui_interface.ShowProgress("p", 5, false);
        g_ui_interface.InitWallet();
        g_ui_interface.NotifyNumConnectionsChanged(3);
        g_ui_interface.NotifyNetworkActiveChanged(true);
        g_ui_interface.NotifyAlertChanged();
        g_ui_interface.BannedListChanged();
        g_ui_interface.NotifyBlockTip(SynchronizationState::POST_INIT, block, 0.5);
        g_ui_interface.NotifyHeaderTip(SynchronizationState::INIT_DOWNLOAD, 20, 1'600'000'600, true);
    };
    emit_all(true);
    // Nine callbacks count by name; the two tip subscriptions are checked through their vectors
    // below.
    EXPECT_EQ(calls.size(), 9U);
    for (const auto& [name, n] : calls) EXPECT_EQ(n, 1) << name;

    ASSERT_EQ(block_tips.size(), 1U);
    EXPECT_EQ(block_tips[0].block_height, 12);
    EXPECT_EQ(block_tips[0].block_time, 1'600'000'000);
    EXPECT_EQ(block_tips[0].block_hash, hash);
    EXPECT_EQ(progress[0], 0.5);
    ASSERT_EQ(header_tips.size(), 1U);
    EXPECT_EQ(header_tips[0].block_height, 20);
    EXPECT_EQ(header_tips[0].block_time, 1'600'000'600);
    // The header signal carries only a height and a time, so the tip built from it has a null
    // hash, unlike the block tip.
    EXPECT_TRUE(header_tips[0].block_hash.IsNull());
    EXPECT_TRUE(presync[0]);

    // After the handlers are gone, the second round must leave each count at 1 and each tip vector
    // at one entry.
    handlers.clear();
    emit_all(false);
    for (const auto& [name, n] : calls) EXPECT_EQ(n, 1) << name;
    EXPECT_EQ(block_tips.size(), 1U);
    EXPECT_EQ(header_tips.size(), 1U);
}

TEST(NodeInterfaceTest, ExternalSignersKeepEnumerationOrder)
{
    const std::string signer{std::string("python3 ") + VELTRIX_TEST_DATA_DIR + "/external_signer/signer.py"};
    // -signer belongs to the wallet's options.
    auto args{MakeNodeArgs({"-regtest"})};
    // Forcing the value bypasses command-line parsing, which would refuse an option that isn't
    // registered. The value is a full command line: interpreter, script, and a word that selects
    // the script's behaviour.
    args->ForceSetArg("-signer", signer + " ok");
    node::NodeContext ctx;
    ctx.args = args.get();
    auto node{interfaces::MakeNode(ctx)};
    const auto signers{node->listExternalSigners()};
    std::vector<std::string> names;
    for (const auto& s : signers) names.push_back(s->getName());
    // Signers without a name are kept as empty strings in their place instead of being dropped, so
    // positions match what the script reported.
    EXPECT_EQ(names, (std::vector<std::string>{"trezor_t", "", ""}));

    // The option is read anew at each call, so the same interface object now runs the failing
    // command, and that failure surfaces as an exception rather than an empty list.
    args->ForceSetArg("-signer", signer + " error");
    EXPECT_THROW(node->listExternalSigners(), std::runtime_error);
}

// --- The start-up sequence, in child processes.

// g_args as a front end leaves it after parsing the command line.
void ParseNodeArgs(const std::vector<std::string>& cmdline)
{
    // Earlier cases in this binary may have forced a data directory.
    g_args.LockSettings([](common::Settings& settings) { settings.forced_settings.clear(); });
    // Paths worked out from an earlier data directory are cached, so clearing the forced settings
    // alone would leave the old location in use.
    g_args.ClearCachedPaths();
    // Options must be registered before parsing, because the parser refuses names it does not
    // know.
    SetupServerArgs(g_args);
    // The first entry stands for the program name, which the parser skips. The other pointers
    // refer into cmdline's strings, which outlive the parse.
    std::vector<const char*> argv{"veltrix-qt"};
    for (const auto& a : cmdline) argv.push_back(a.c_str());
    std::string error;
    if (!g_args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error)) throw std::runtime_error(error);
    // Comes after the command line, which says where the data directory is. The chain is selected
    // last, since either source may name it.
    if (!g_args.ReadConfigFiles(error)) throw std::runtime_error(error);
    SelectParams(g_args.GetChainType());
}

// Switches off listening, the RPC server, peer seeding, port mapping and console output, so a
// start-up in the tests stays local and its data goes to the given directory.
std::vector<std::string> QuietRegtest(const TempDir& dir)
{
    return {"-regtest", "-datadir=" + dir.text(), "-listen=0", "-server=0", "-dnsseed=0", "-fixedseeds=0",
            "-natpmp=0", "-printtoconsole=0"};
}

// In a child: a fresh context and its interface on a quiet regtest node
// over dir, the front end's steps up to baseInitialize, then `run`. Returns
// the child's report; an exception becomes an "exception" line.
using NodeSteps = std::function<void(interfaces::Node& node, node::NodeContext& ctx, std::ostream& out)>;
nettest::ChildResult RunNodeInChild(const TempDir& dir, const std::vector<std::string>& extra_args, const NodeSteps& run)
{
    return nettest::RunInChild([&]() -> std::string {
        // If start-up or shutdown hangs, the alarm signal ends the child after 120 seconds and the
        // test fails instead of blocking the whole run.
        alarm(120);
        std::ostringstream out;
        try {
            node::NodeContext ctx;
            // Prepares the context before the interface is made over it and before the global
            // arguments are parsed.
            InitContext(ctx);
            auto node{interfaces::MakeNode(ctx)};
            auto cmdline{QuietRegtest(dir)};
            // Extra arguments follow the quiet defaults; for a repeated single-value option the
            // last one on the command line wins, so a test can override a default.
            cmdline.insert(cmdline.end(), extra_args.begin(), extra_args.end());
            ParseNodeArgs(cmdline);
            // Collects user-interface messages from before logging starts, so an error raised in
            // any later step ends up in the report's error line.
            testlib::UIMessages messages;
            node->initLogging();
            node->initParameterInteraction();
            out << "base=" << node->baseInitialize() << "\n";
            run(*node, ctx, out);
            out << "error=" << messages.Error() << "\n";
        } catch (const std::exception& e) {
            // What was written before the exception is kept, so the report shows how far the child
            // got. The extra key also makes the exact map comparison fail.
            out << "exception=" << e.what() << "\n";
        }
        return out.str();
    });
}

TEST(NodeInterfaceProcessTest, StartUpQueriesAndShutdown)
{
    TempDir dir;
    // The lambda runs in the child, whose memory the parent can't see. Findings leave only through
    // out, and the checks are made in the parent.
    const auto result{RunNodeInChild(dir, {}, [](interfaces::Node& node, node::NodeContext& ctx, std::ostream& out) {
        // Start-up messages may be emitted from other threads, so the list is guarded while the
        // subscription is live.
        std::mutex messages_mutex;
        std::vector<std::string> init_messages;
        auto message_handler{node.handleInitMessage([&](const std::string& m) {
            std::lock_guard lock{messages_mutex};
            init_messages.push_back(m);
        })};

        interfaces::BlockAndHeaderTipInfo tip_info;
        out << "main=" << node.appInitMain(&tip_info) << "\n";
        out << "tip_info_height=" << tip_info.block_height << "\n";
        out << "tip_info_time=" << tip_info.block_time << "\n";
        // Ends the subscription before the list is searched, which is why the search below needs
        // no lock.
        message_handler.reset();
        out << "done_loading="
            << (std::find(init_messages.begin(), init_messages.end(), "Done loading") != init_messages.end())
            << "\n";
        out << "num_blocks=" << node.getNumBlocks() << "\n";
        out << "best=" << node.getBestBlockHash().GetHex() << "\n";
        out << "last_time=" << node.getLastBlockTime() << "\n";
        int height{-1};
        int64_t time{0};
        // The operands of << are evaluated from left to right, so the call has filled height and
        // time before they are printed.
        out << "header_tip=" << node.getHeaderTip(height, time) << " " << height << " " << time << "\n";
        out << "network_active=" << node.getNetworkActive() << "\n";
        interfaces::Node::NodesStats stats;
        out << "nodes_stats=" << node.getNodesStats(stats) << " " << stats.size() << "\n";
        banmap_t banned;
        out << "banned=" << node.getBanned(banned) << " " << banned.size() << "\n";
        out << "mempool_max=" << node.getMempoolMaxUsage() << "\n";

        const auto commands{node.listRpcCommands()};
        out << "lists_uptime=" << (std::find(commands.begin(), commands.end(), "uptime") != commands.end()) << "\n";
        out << "uptime_is_num=" << node.executeRpc("uptime", UniValue{UniValue::VType::Array}, "").is_num() << "\n";
        // The request the interface builds: the node context, the params,
        // the method and the URI, nobody logged in.
        std::any seen_context;
        // The user starts as "unset", so an empty value in the report proves that the request
        // carried an empty user and not that the probe was skipped.
        std::string seen_uri, seen_user{"unset"};
        UniValue seen_params;
        // The callback stores the request's fields and returns the method name as its result;
        // returning true tells the table that the request was handled.
        const CRPCCommand probe{"test", "probe_request",
                                [&](const JSONRPCRequest& req, UniValue& result, bool) {
                                    seen_context = req.context;
                                    seen_uri = req.uri;
                                    seen_user = req.auth_user;
                                    seen_params = req.params;
                                    result = req.method;
                                    return true;
                                },
                                {}, 0};
        // The table keeps the pointer and not a copy, so the command must be removed again before
        // probe goes out of scope.
        g_rpc_table.appendCommand("probe_request", &probe);
        UniValue params{UniValue::VType::Array};
        params.push_back(7);
        out << "probe_result=" << node.executeRpc("probe_request", params, "/wallet/w1").get_str() << "\n";
        // The pointer form of any_cast gives null for another type instead of throwing. Both the
        // stored type and the address are thus checked: the request must point to this very
        // context.
        auto* const* seen_node{std::any_cast<node::NodeContext*>(&seen_context)};
        out << "probe_context=" << (seen_node && *seen_node == &ctx) << "\n";
        out << "probe_uri=" << seen_uri << "\n";
        // The brackets make an empty user visible in the report.
        out << "probe_user=[" << seen_user << "]\n";
        out << "probe_params=" << seen_params.write() << "\n";
        // Errors from executeRpc arrive as a thrown JSON object with a code, not as a
        // std::exception, so the runner's own handler would not catch one.
        try {
            node.executeRpc("no_such_method", UniValue{UniValue::VType::Array}, "");
            out << "unknown=returned\n";
        } catch (const UniValue& e) {
            out << "unknown=" << e.find_value("code").get_int<int>() << "\n";
        }
        g_rpc_table.removeCommand("probe_request", &probe);

        out << "requested_before=" << node.shutdownRequested() << "\n";
        // This only requests the shutdown; appShutdown does the teardown, and the exit status is
        // read after both.
        node.startShutdown();
        out << "requested_after=" << node.shutdownRequested() << "\n";
        node.appShutdown();
        out << "exit=" << node.getExitStatus() << "\n";
    })};
    ASSERT_TRUE(result.Succeeded()) << result.text;
    const auto report{ParseReport(result.text)};
    const CBlock& genesis{testlib::RegtestParams().GetGenesisBlock()};
    const std::string genesis_time{std::to_string(genesis.nTime)};
    // The whole report is compared, so a lost line or an unexpected one fails just as a wrong
    // value does. A fresh regtest node has only genesis: height 0 and the genesis time in each
    // time field. The mempool limit is the default 300 megabytes, in bytes.
    const std::map<std::string, std::string> expected{
        {"base", "1"},
        {"main", "1"},
        {"tip_info_height", "0"},
        {"tip_info_time", genesis_time},
        {"done_loading", "1"},
        {"num_blocks", "0"},
        {"best", genesis.GetHash().GetHex()},
        {"last_time", genesis_time},
        {"header_tip", "1 0 " + genesis_time},
        {"network_active", "1"},
        {"nodes_stats", "1 0"},
        {"banned", "1 0"},
        {"mempool_max", "300000000"},
        {"lists_uptime", "1"},
        {"uptime_is_num", "1"},
        {"probe_result", "probe_request"},
        {"probe_context", "1"},
        {"probe_uri", "/wallet/w1"},
        {"probe_user", "[]"},
        {"probe_params", "[7]"},
        {"unknown", std::to_string(RPC_ERR_NO_METHOD)},
        {"requested_before", "0"},
        {"requested_after", "1"},
        {"exit", "0"},
        {"error", ""},
    };
    EXPECT_EQ(report, expected) << result.text;
    // The log's closing line shows that teardown ran to its end; the parent reads it after the
    // child has finished.
    EXPECT_NE(ReadAll(dir.path() / "regtest" / "debug.log").find("Shutdown done"), std::string::npos);
}

// The bad upload target passes baseInitialize and is rejected only in appInitMain, so base is 1
// while main is 0. The status goes from 0 to 1 and must survive the shutdown calls, which are
// still made after a failed start.
TEST(NodeInterfaceProcessTest, FailedAppInitMainLeavesExitStatusOne)
{
    TempDir dir;
    const auto result{RunNodeInChild(dir, {"-maxuploadtarget=lots"}, [](interfaces::Node& node, node::NodeContext&,
                                                                        std::ostream& out) {
        out << "exit_before=" << node.getExitStatus() << "\n";
        // The tip information is optional, so null is allowed here.
        out << "main=" << node.appInitMain(nullptr) << "\n";
        node.startShutdown();
        node.appShutdown();
        out << "exit=" << node.getExitStatus() << "\n";
    })};
    ASSERT_TRUE(result.Succeeded()) << result.text;
    const std::map<std::string, std::string> expected{
        {"base", "1"},
        {"exit_before", "0"},
        {"main", "0"},
        {"error", "Unable to parse -maxuploadtarget: 'lots'"},
        {"exit", "1"},
    };
    EXPECT_EQ(ParseReport(result.text), expected) << result.text;
    // After the failed start and the shutdown, no pid file may remain in the data directory.
    EXPECT_FALSE(fs::exists(dir.path() / "regtest" / "veltrixd.pid"));
}

TEST(NodeInterfaceProcessTest, StartShutdownInterruptsEvenWhenTheRequestFails)
{
    TempDir dir;
    // The child proves that the notification command ran by the file it creates, since a file is
    // visible across processes.
    const fs::path marker{dir.path() / "notified"};
    // RunNodeInChild isn't used here, because this test needs a context with a shutdown request of
    // its own and no start-up at all.
    const auto result{nettest::RunInChild([&]() -> std::string {
        alarm(120);
        std::ostringstream out;
        auto args{MakeNodeArgs({"-regtest", "-shutdownnotify=touch " + fs::PathToUtf8(marker)})};
        node::NodeContext ctx;
        ctx.args = args.get();
        // Returning false stands for a shutdown signal that could not be sent. The interface must
        // log this and still go on to interrupt the node.
        ctx.shutdown_request = [] { return false; };
        // Capture has to start before the call, or the error line would be lost.
        testlib::LogCapture log;
        interfaces::MakeNode(ctx)->startShutdown();
        // Interrupt ran the shutdown notification and waited for it.
        out << "notified=" << fs::exists(marker) << "\n";
        out << "logged=" << (log.Take().find("[error] Failed to send shutdown signal") != std::string::npos) << "\n";
        return out.str();
    })};
    ASSERT_TRUE(result.Succeeded()) << result.text;
    EXPECT_EQ(ParseReport(result.text), (std::map<std::string, std::string>{{"notified", "1"}, {"logged", "1"}}))
        << result.text;
}

} // namespace
