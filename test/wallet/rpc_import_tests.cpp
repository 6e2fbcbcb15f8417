// importdescriptors in-process, where the rescan can be aborted through the
// wallet interface while it runs: the call fails with -1 and the imported
// descriptor stays. The commands that must wait for a rescan run from the
// scan's own progress notices, or beside a reservation held by the test.
#include <chain.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <support/allocators/secure.h>
#include <tinyformat.h>
#include <util/signalinterrupt.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman.h>

#include "node_wallet_fixture.h"
#include "node/rpc_call.h"

#include <addrman.h>
#include <net.h>
#include <netgroup.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallettest;

namespace {

// Drives the wallet commands on a wallet context inside the test process. Tests can therefore act
// from within a running scan, through its progress signal, which a call over the network could not
// do as precisely.
class RpcImportTest : public NodeWalletTest
{
protected:
    void SetUp() override
    {
        NodeWalletTest::SetUp();
        // A rescan asks the chain whether the node is stopping.
        Node().shutdown_signal = &m_interrupt;
        // walletpassphrase schedules the relock.
        m_context.scheduler = &scheduler;
    }
    // Lives as long as the fixture, since the node keeps a pointer to it. A test that triggers it
    // has to reset it, or later scans would stop as well.
    util::SignalInterrupt m_interrupt;

    // Takes the context as an argument, not from the fixture, because the snapshot test runs a
    // second node with a wallet context of its own.
    static JSONRPCRequest Request(const WalletContext& context, const std::string& wallet, UniValue params)
    {
        JSONRPCRequest request;
        // The request stores its context in a std::any, which is read back by exact type. The
        // handlers look for a pointer to a non-const WalletContext, so a const pointer would not
        // be found.
        request.context = const_cast<WalletContext*>(&context);
        request.uri = "/wallet/" + wallet;
        request.params = std::move(params);
        return request;
    }
    // The error's code and text, or 0 and the reply.
    std::pair<int, std::string> Run(RPCHelpMan (*command)(), const std::string& wallet, const std::string& params)
    {
        UniValue array;
        array.read(params);
        try {
            // Success is reported as code 0 with the reply as JSON text, so a table of pairs can
            // hold replies and errors alike. Callers that need the members parse the text again.
            return {0, command().HandleRequest(Request(m_context, wallet, array)).write()};
        } catch (const UniValue& e) {
            return {e["code"].get_int<int>(), e["message"].get_str()};
        }
    }
    // The outer array is the parameter list and the inner one its single argument, the list of
    // requests. The checksum is added because importdescriptors refuses a descriptor without one,
    // and timestamp 0 asks for a scan of the whole chain.
    static std::string ImportOf(const std::string& desc)
    {
        return "[[{\"desc\":\"" + desc + "#" + GetDescriptorChecksum(desc) + "\",\"timestamp\":0}]]";
    }
};

// Chain parameters that accept one more snapshot.
struct SnapshotParams : CChainParams {
    explicit SnapshotParams(const CChainParams& base) : CChainParams(base) {}
    // The list of snapshots is protected in CChainParams, so it can be extended only from a
    // derived class.
    void AddSnapshot(const AssumeutxoData& entry) { assumeutxoData.push_back(entry); }
};

// A connection manager that is never started; the snapshot commands only
// switch its network and service flags.
struct Connman {
    // Declared before addrman, which is built from it. A connection manager made by Make refers to
    // both, so this object has to outlive it.
    NetGroupManager netgroup{NetGroupManager::NoAsmap()};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    std::unique_ptr<CConnman> Make(const CChainParams& params)
    {
        return std::make_unique<CConnman>(1, 2, addrman, netgroup, params);
    }
};

// An extended private key of its own, for imports.
CExtKey SeedKey(unsigned char fill)
{
    CExtKey master;
    // The seed is 32 copies of one byte, so the same fill gives the same key on every run and
    // different fills give unrelated keys.
    const std::vector<std::byte> seed(32, std::byte{fill});
    master.SetSeed(seed);
    return master;
}

// A scan that an abort or a shutdown stops fails the call; the import
// stays, and so does its debt.
TEST_F(RpcImportTest, AStoppedRescanFailsTheCallAndKeepsTheImport)
{
    // This wallet only supplies a descriptor with private keys. The scans run on separate wallets.
    const auto source{Create("src")};
    ASSERT_TRUE(source);
    std::string desc;
    {
        LOCK(source->m_wallet_mutex);
        // False selects the receiving chain and not the change chain. The cast is needed because
        // only the descriptor manager can print its descriptor.
        auto* spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(source->FindActiveScriptPubKeyMan(OutputType::BECH32, false))};
        ASSERT_NE(spkm, nullptr);
        ASSERT_TRUE(spkm->GetDescriptorString(desc, /*priv=*/true));
    }
    struct Case {
        std::string name;
        bool shutdown;
        std::string message;
    };
    const Case cases[]{
        {"abort", false, "Rescan aborted by user."},
        {"shutdown", true,
         "Rescan interrupted by a shutdown request. The imported descriptors are stored, but their rescan did not "
         "complete: the wallet scans again from block 0 when it is next loaded."},
    };
    for (const Case& c : cases) {
        // Each case gets a new blank wallet, so the one script manager counted at the end can only
        // come from the import.
        const auto target{Create("dst_" + c.name, WALLET_FLAG_BLANK)};
        ASSERT_TRUE(target);
        const std::unique_ptr<interfaces::Wallet> iface{interfaces::MakeWallet(m_context, target)};
        // The scan announces itself before its first block; the stop comes then.
        boost::signals2::scoped_connection stop{
            target->NotifyScanProgress.connect([&](const std::string&, int progress) {
                // Acts on the opening notice alone. Later notices carry other values and must not
                // repeat the stop.
                if (progress != 0) return;
                if (c.shutdown) {
                    (void)m_interrupt();
                } else {
                    iface->abortRescan();
                }
            })};

        UniValue request_obj{UniValue::VType::Object};
        request_obj.push_kv("desc", desc);
        request_obj.push_kv("timestamp", 0);
        UniValue requests{UniValue::VType::Array};
        requests.push_back(request_obj);
        JSONRPCRequest request;
        request.context = &m_context;
        request.uri = "/wallet/dst_" + c.name;
        request.params = UniValue{UniValue::VType::Array};
        // The request list is itself the first parameter, which makes an array within an array.
        request.params.push_back(requests);

        // Stays 0 if the call returns normally, so a scan that finished in spite of the stop fails
        // the check on the code.
        int code{0};
        std::string message;
        try {
            importdescriptors().HandleRequest(request);
        } catch (const UniValue& e) {
            code = e["code"].get_int<int>();
            message = e["message"].get_str();
        }
        (void)m_interrupt.reset();
        EXPECT_EQ(code, RPC_ERR_GENERAL) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        // The import asked for timestamp 0, so the stopped scan is still owed from block 0. That
        // record is what makes the wallet scan again at its next load.
        EXPECT_EQ(target->OwedRescanHeight(), 0) << c.name;
        LOCK(target->m_wallet_mutex);
        // The descriptor was stored before the scan began, and the failure does not take it back.
        EXPECT_EQ(target->m_spk_managers.size(), 1u) << c.name;
    }
}

// Imports an extended and a single private key into an encrypted wallet and then searches the
// bytes on disk for both, each in raw and in text form.
TEST_F(RpcImportTest, PrivateKeysOfAnImportReachTheFileOnlyEncrypted)
{
    const std::string passphrase{"secret words"};
    auto w{Create("enc", WALLET_FLAG_BLANK, passphrase)};
    ASSERT_TRUE(w);
    // The wallet must be unlocked for the import, since new private keys are encrypted with its
    // master key, and that is available only then.
    ASSERT_TRUE(w->Unlock(SecureString{passphrase}));

    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{0x5a});
    master.SetSeed(seed);
    CKey single;
    single.MakeNewKey(true);
    const std::string xprv{EncodeExtKey(master)};
    const std::string wif{EncodeSecret(single)};
    // The two descriptors cover the two forms a private key can take here: a ranged one with an
    // extended key, and one with a single key.
    const std::string ranged{"wpkh(" + xprv + "/0/*)"};
    const std::string plain{"pkh(" + wif + ")"};

    UniValue requests{UniValue::VType::Array};
    for (const std::string& text : {ranged, plain}) {
        UniValue obj{UniValue::VType::Object};
        obj.push_kv("desc", text + "#" + GetDescriptorChecksum(text));
        // "now" keeps the scan short; this test is about what gets stored.
        obj.push_kv("timestamp", "now");
        requests.push_back(obj);
    }
    JSONRPCRequest request;
    request.context = &m_context;
    request.uri = "/wallet/enc";
    request.params = UniValue{UniValue::VType::Array};
    request.params.push_back(requests);
    const UniValue result{importdescriptors().HandleRequest(request)};
    ASSERT_EQ(result.size(), 2u);
    for (const UniValue& element : result.get_values()) EXPECT_TRUE(element["success"].get_bool()) << element.write();
    // Unloading closes the database, so what the wallet wrote is on disk before the files are
    // read.
    Unload(std::move(w));

    // Neither the raw secrets nor their text forms are in the files.
    std::string bytes;
    // The second name is SQLite's rollback journal, which can hold pages of the database. If it
    // does not exist, the stream does not open and adds no bytes.
    for (const char* name : {"wallet.dat", "wallet.dat-journal"}) {
        std::ifstream file{WalletDir() / "enc" / name, std::ios::binary};
        bytes += std::string{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    }
    // The searches below would all succeed on an empty buffer, so there must be something to
    // search.
    ASSERT_FALSE(bytes.empty());
    const auto contains{[&](std::span<const std::byte> needle) {
        // Built with an explicit length, because a raw key may contain zero bytes at which a C
        // string would end.
        const std::string text{reinterpret_cast<const char*>(needle.data()), needle.size()};
        return bytes.find(text) != std::string::npos;
    }};
    EXPECT_FALSE(contains(std::as_bytes(std::span{single.begin(), single.size()})));
    EXPECT_FALSE(contains(std::as_bytes(std::span{master.key.begin(), master.key.size()})));
    EXPECT_FALSE(contains(std::as_bytes(std::span{wif})));
    EXPECT_FALSE(contains(std::as_bytes(std::span{xprv})));
}

// Commands that would disturb a scan have to be refused while a reservation is held, and the same
// ones have to work again once it is gone. The test holds the reservations itself, so no timing is
// involved.
TEST_F(RpcImportTest, CommandsThatMustWaitForARescanAreRefusedWhileItRuns)
{
    const std::string passphrase{"secret words"};
    auto plain{Create("plain")};
    const auto enc{Create("enc", 0, passphrase)};
    ASSERT_TRUE(plain && enc);
    // Unlocked first, so that refusing walletlock keeps something open that would otherwise have
    // been locked.
    ASSERT_TRUE(enc->Unlock(SecureString{passphrase}));
    const std::string busy{"Wallet is currently rescanning. Abort existing rescan or wait."};
    // Commands that touch the encryption name the action in their refusal; the others use the one
    // text in busy.
    const auto refused{[](const char* what) {
        return std::string{"Error: the wallet is currently being used to rescan the blockchain for related "
                           "transactions. Please call `abortrescan` before "} +
               what + ".";
    }};
    {
        // One reservation for each wallet, both held to the end of this block. Reserving one
        // wallet says nothing about the other.
        WalletRescanReserver on_plain{*plain};
        WalletRescanReserver on_enc{*enc};
        ASSERT_TRUE(on_plain.reserve(/*with_passphrase=*/true));
        ASSERT_TRUE(on_enc.reserve(/*with_passphrase=*/true));
        const std::pair<int, std::string> expected[]{
            {RPC_ERR_WALLET, refused("encrypting the wallet")},
            {RPC_ERR_WALLET, refused("changing the passphrase")},
            {RPC_ERR_WALLET, refused("locking the wallet")},
            {RPC_ERR_WALLET, busy},
            {RPC_ERR_WALLET, busy},
            {RPC_ERR_WALLET, busy},
            {RPC_ERR_WALLET, busy},
            // A scan runs: the first abort request is taken, a second is not.
            {0, "true"},
            {0, "false"},
        };
        // The elements of a braced list are evaluated from left to right, so the commands run in
        // the order written. The two aborts at the end depend on that: the first must answer true
        // and the second false.
        const std::pair<int, std::string> got[]{
            // Runs on the wallet without a passphrase, since an encrypted one would be refused for
            // another reason. In the same way, the passphrase change below gives the correct old
            // passphrase.
            Run(encryptwallet, "plain", R"(["another"])"),
            Run(walletpassphrasechange, "enc", R"(["secret words", "other words"])"),
            Run(walletlock, "enc", "[]"),
            Run(importdescriptors, "plain", ImportOf("wpkh(" + EncodeExtKey(SeedKey(1)) + "/0/*)")),
            Run(unloadwallet, "plain", R"(["plain"])"),
            // Refused before its heights are read, so bad ones do not matter.
            Run(rescanblockchain, "plain", "[]"),
            Run(rescanblockchain, "plain", "[-5]"),
            Run(abortrescan, "plain", "[]"),
            Run(abortrescan, "plain", "[]"),
        };
        for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(got[i], expected[i]) << i;
        // Unlocking is what such a rescan needs, so it is taken.
        EXPECT_EQ(Run(walletpassphrase, "enc", R"(["secret words", 60])").first, 0);
        EXPECT_FALSE(enc->IsLocked());
        // The refused unload left the wallet loaded.
        EXPECT_TRUE(FindLoadedWallet(m_context, "plain"));
    }
    // The reservations gone, the same commands go through.
    EXPECT_EQ(Run(walletlock, "enc", "[]").first, 0);
    EXPECT_TRUE(enc->IsLocked());
    plain.reset(); // unloadwallet waits for every holder to let go
    // By now neither the reservation nor the test's own pointer holds the wallet, so the call can
    // finish.
    EXPECT_EQ(Run(unloadwallet, "plain", R"(["plain"])").first, 0);
}

// Calls getwalletinfo from inside the progress notices of a scan, on the scanning thread, so the
// reply has to describe a scan that is still running.
TEST_F(RpcImportTest, GetWalletInfoShowsTheScanItIsIn)
{
    chain->Extend(chain->Tip(), 120);
    const auto w{Create("scan", WALLET_FLAG_BLANK)};
    ASSERT_TRUE(w);
    Sync();
    // The wallet must have processed the whole chain before the import, so the notices collected
    // below belong to the scan that the import starts.
    ASSERT_EQ(WITH_LOCK(w->m_wallet_mutex, return w->GetLastBlockHeight()), 120);
    // Each notice of the scan asks getwalletinfo for the scan it is in.
    // Regtest has no transaction-rate data, so the progress stays 0 there.
    std::vector<UniValue> seen;
    boost::signals2::scoped_connection probe{w->NotifyScanProgress.connect([&](const std::string&, int progress) {
        // The notice with 100 closes the scan and is not sampled.
        if (progress == 100) return;
        UniValue info;
        // The answer is text, so it is parsed again before its scanning member is kept.
        info.read(Run(getwalletinfo, "scan", "[]").second);
        seen.push_back(info["scanning"]);
    })};
    const auto [code, reply]{Run(importdescriptors, "scan", ImportOf("wpkh(" + EncodeExtKey(SeedKey(2)) + "/0/*)"))};
    ASSERT_EQ(code, 0) << reply;
    probe.disconnect();

    // With no notice collected, the loop below would pass without checking anything.
    ASSERT_FALSE(seen.empty());
    for (const UniValue& scanning : seen) {
        ASSERT_TRUE(scanning.is_object()) << scanning.write();
        ASSERT_EQ(scanning.get_keys(), (std::vector<std::string>{"duration", "progress"}));
        EXPECT_GE(scanning["duration"].get_int<int64_t>(), 0);
        const double progress{scanning["progress"].get_real()};
        EXPECT_GE(progress, 0.0);
        EXPECT_LE(progress, 1.0);
    }
    UniValue after;
    after.read(Run(getwalletinfo, "scan", "[]").second);
    // With no scan running the member is plain false, where it was an object with duration and
    // progress before.
    EXPECT_TRUE(after["scanning"].is_false()) << after.write();
}

TEST_F(RpcImportTest, TheSeedOfEncryptWalletReachesTheFileOnlyEncrypted)
{
    // The keys from before encryption stay written in the clear; the new
    // seed replaces them as the active one.
    auto w{Create("fresh")};
    ASSERT_TRUE(w);
    // Encrypting makes a new seed, which the wallet uses for its active descriptors from then on.
    ASSERT_EQ(Run(encryptwallet, "fresh", R"(["secret words"])").first, 0);
    // gethdkeys can return private keys of an encrypted wallet only while it is unlocked.
    ASSERT_EQ(Run(walletpassphrase, "fresh", R"(["secret words", 60])").first, 0);
    const auto [code, reply]{Run(gethdkeys, "fresh", R"([{"active_only": true, "private": true}])")};
    ASSERT_EQ(code, 0) << reply;
    UniValue keys;
    keys.read(reply);
    // All active descriptors derive from the one new seed, so one key is expected. Without
    // active_only the key from before encryption could be listed too.
    ASSERT_EQ(keys.size(), 1u);
    const std::string xprv{keys[0]["xprv"].get_str()};
    // Decoding the text gives the raw key bytes, so the search below can look for both forms.
    const CExtKey seed{DecodeExtKey(xprv)};
    ASSERT_TRUE(seed.key.IsValid());
    Unload(std::move(w));

    std::string bytes;
    for (const char* name : {"wallet.dat", "wallet.dat-journal"}) {
        std::ifstream file{WalletDir() / "fresh" / name, std::ios::binary};
        bytes += std::string{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    }
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(std::string{reinterpret_cast<const char*>(seed.key.begin()), seed.key.size()}), std::string::npos);
    EXPECT_EQ(bytes.find(xprv), std::string::npos);
}

// A multipath descriptor expands into two that are added one after the other. If the second is
// refused, the request reports failure, yet the first stays in the wallet.
TEST_F(RpcImportTest, AFailingSecondDescriptorOfAMultipathPairKeepsTheFirst)
{
    const auto w{Create("watch", WALLET_FLAG_BLANK | WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    ASSERT_TRUE(w);
    const std::string xpub{EncodeExtPubKey(SeedKey(3).Neuter())};
    // The range is part of the request because the conflict comes from it; "now" avoids a long
    // scan.
    const auto request{[](const std::string& desc, int end) {
        return "[[{\"desc\":\"" + desc + "#" + GetDescriptorChecksum(desc) + "\",\"timestamp\":\"now\",\"range\":[0," +
               std::to_string(end) + "]}]]";
    }};
    // The internal chain alone first; its top-up widens it to the key pool.
    ASSERT_EQ(Run(importdescriptors, "watch", request("wpkh(" + xpub + "/1/*)", 20)).first, 0);

    const auto [code, reply]{Run(importdescriptors, "watch", request("wpkh(" + xpub + "/<0;1>/*)", 5))};
    // The call as a whole succeeds; the refusal is reported in the element for the request.
    ASSERT_EQ(code, 0) << reply;
    UniValue result;
    result.read(reply);
    // One element for each request, not one for each descriptor it expands to.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_FALSE(result[0]["success"].get_bool());
    const std::string second{"wpkh(" + xpub + "/1/*)"};
    EXPECT_EQ(result[0]["error"]["code"].get_int<int>(), RPC_ERR_WALLET);
    EXPECT_EQ(result[0]["error"]["message"].get_str(),
              "Could not add descriptor '" + second + "#" + GetDescriptorChecksum(second) +
                  "': new range must include current range = [0,999]");

    UniValue listed;
    listed.read(Run(listdescriptors, "watch", "[]").second);
    std::vector<std::string> texts;
    for (const UniValue& d : listed["descriptors"].get_values()) texts.push_back(d["desc"].get_str());
    const std::string first{"wpkh(" + xpub + "/0/*)"};
    // The first one is there although its request reported failure, and the second is there from
    // the earlier import.
    EXPECT_EQ(texts, (std::vector<std::string>{first + "#" + GetDescriptorChecksum(first),
                                               second + "#" + GetDescriptorChecksum(second)}));
}

TEST_F(RpcImportTest, TheUnnamedWalletListsAnEmptyName)
{
    // The unnamed wallet is a wallet.dat at the top of the wallet directory.
    auto made{Create("made")};
    ASSERT_TRUE(made);
    // The database has to be closed before its file is moved.
    Unload(std::move(made));
    fs::rename(WalletDir() / "made" / "wallet.dat", WalletDir() / "wallet.dat");
    DatabaseOptions options;
    // Loading must find the moved file; without this option a wrong path could lead to a new
    // wallet instead of an error.
    options.must_exist = true;
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    ASSERT_TRUE(LoadWallet(m_context, "", std::nullopt, options, status, error, warnings)) << error.original;
    JSONRPCRequest request{Request(m_context, "", UniValue{UniValue::VType::Array})};
    const UniValue listed{listdescriptors().HandleRequest(request)};
    ASSERT_TRUE(listed["wallet_name"].is_str());
    EXPECT_EQ(listed["wallet_name"].get_str(), "");
    // A default wallet has four output types, each with a receiving and a change descriptor, which
    // makes 8.
    EXPECT_EQ(listed["descriptors"].size(), 8u);
}

// If the scan cannot read blocks, importdescriptors turns the successes it had recorded into
// errors, but leaves an element that had already failed with its own reason.
TEST_F(RpcImportTest, AnUnreadableBlockRewritesTheElementsItLeftUnscanned)
{
    chain->Extend(chain->Tip(), 5);
    const auto w{Create("scan", WALLET_FLAG_BLANK | WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
    ASSERT_TRUE(w);
    // The wallet has to take in the chain while the blocks can still be read.
    Sync();
    // Every stored block becomes unreadable.
    const fs::path blocks{chain->dir.path() / "blocks" / "blk00000.dat"};
    const auto size{fs::file_size(blocks)};
    {
        std::ofstream file{blocks, std::ios::binary | std::ios::trunc};
        // The zeros fill the old length, so the stored positions still lie within the file but no
        // block can be decoded there. The stream closes at the end of this block, before the scan
        // reads.
        file << std::string(size, '\0');
    }
    const std::string xpub{EncodeExtPubKey(SeedKey(4).Neuter())};
    const std::string early{"wpkh(" + xpub + "/0/*)"};
    const std::string late{"wpkh(" + xpub + "/1/*)"};
    const std::string bad{"wpkh(" + xpub + "/2/*)"};
    // Three elements: one from timestamp 0, one from "now", and one without a checksum. The last
    // fails before any scan, the other two are stored first.
    const std::string params{"[[{\"desc\":\"" + early + "#" + GetDescriptorChecksum(early) + "\",\"timestamp\":0}," +
                             "{\"desc\":\"" + late + "#" + GetDescriptorChecksum(late) + "\",\"timestamp\":\"now\"}," +
                             "{\"desc\":\"" + bad + "\",\"timestamp\":0}]]"};
    const auto [code, reply]{Run(importdescriptors, "scan", params)};
    ASSERT_EQ(code, 0) << reply;
    UniValue result;
    result.read(reply);
    ASSERT_EQ(result.size(), 3u);
    // The scan fails at every block; the texts name the request's own
    // timestamp (0 here, not the stored 1) and the latest failed block's time.
    const CBlockIndex* tip{chain->Tip()};
    // Builds the expected text for a request with timestamp t. The time of the failed block is the
    // same in both, since one scan serves the whole call.
    const auto rewritten{[&](int64_t t) {
        return tinyformat::format("Rescan failed for descriptor with timestamp %d. There was an error reading a block "
                                  "from time %d, which is after or within 7200 seconds of key creation, and could "
                                  "contain transactions pertaining to the desc. As a result, transactions and coins "
                                  "using this desc may not appear in the wallet. This error could potentially caused "
                                  "by data corruption. If the issue persists you may want to reindex (see -reindex "
                                  "option). The wallet scans again from block 0 when it is next loaded.",
                                  t, int64_t{tip->nTimeMax});
    }};
    // "now" resolves to the tip's median time past. That is not later than the tip's nTimeMax, so
    // the failure at the tip falls in the range of the second element as well and it is rewritten
    // like the first.
    const int64_t times[]{0, tip->GetMedianTimePast()};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(result[i].get_keys(), (std::vector<std::string>{"success", "error"})) << i;
        EXPECT_FALSE(result[i]["success"].get_bool());
        EXPECT_EQ(result[i]["error"]["code"].get_int<int>(), RPC_ERR_GENERAL);
        EXPECT_EQ(result[i]["error"]["message"].get_str(), rewritten(times[i])) << i;
    }
    // The one that failed on its own stays as it was.
    EXPECT_FALSE(result[2]["success"].get_bool());
    // Code -5 is the refusal of the descriptor without a checksum. A rewritten element would carry
    // RPC_ERR_GENERAL.
    EXPECT_EQ(result[2]["error"]["code"].get_int<int>(), -5) << result[2].write();
}

TEST_F(RpcImportTest, ARescanOnASnapshotChainGivesTheBackgroundSyncHint)
{
    // A second node that loaded a snapshot of this chain: the blocks below
    // its base are not there until the background sync brings them.
    const auto blocks{chain->Extend(chain->Tip(), 110)};
    CRPCTable table;
    RegisterBlockchainRPCCommands(table);
    // The table refuses commands while the RPC server counts as warming up. That state is global
    // to the process, so an earlier test may have ended it already.
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    Connman parts;
    Node().connman = parts.Make(chain->chainman->GetParams());
    fs::create_directories(NetDir());
    const UniValue dump{rpctest::Call(table, "dumptxoutset", R"(["utxo.dat", "latest"])", &Node())};
    // Given back here because it refers to parts, a local of this test, while the node belongs to
    // the fixture and lives on.
    Node().connman.reset();

    SnapshotParams params{*CChainParams::RegTest({})};
    // A node loads only a snapshot that its parameters describe. The height, hashes and
    // transaction count are therefore taken from the dump just made.
    params.AddSnapshot({dump["base_height"].get_int<int>(), *uint256::FromHex(dump["txoutset_hash"].get_str()),
                        dump["nchaintx"].get_int<uint64_t>(), *uint256::FromHex(dump["base_hash"].get_str())});
    std::unique_ptr<ValidationSignals> other_signals{std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler))};
    testlib::ChainSetup other{0, other_signals.get(), params};
    indextest::TestNode other_node{*other.chainman, other_signals};
    other_node.node.shutdown_signal = &m_interrupt;
    {
        std::vector<CBlockHeader> headers;
        // The second node gets the headers but not the blocks. It needs the base block's header to
        // accept the snapshot, and the lack of blocks is what the scan must run into.
        for (const auto& b : blocks) headers.push_back(b->GetBlockHeader());
        BlockValidationState state;
        ASSERT_TRUE(other.chainman->ProcessNewBlockHeaders(headers, true, state));
    }
    Connman other_parts;
    other_node.node.connman = other_parts.Make(params);
    other_node.node.connman->AddLocalServices(NODE_NETWORK);
    rpctest::Call(table, "loadtxoutset", "[" + rpctest::Q(fs::PathToUtf8(NetDir() / "utxo.dat")) + "]", &other_node.node);

    const auto other_chain{other_node.Chain()};
    WalletContext context;
    // This context belongs to the second node, so wallets made with it do not appear in the
    // fixture's context.
    context.chain = other_chain.get();
    context.args = &other_node.args;
    other_node.args.SelectConfigNetwork("regtest");
    DatabaseOptions options;
    options.must_create = true;
    // Blank and without private keys, because the import below uses an extended public key.
    options.creation_flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK | WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    DatabaseStatus status;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    auto w{CreateWallet(context, "snap", std::nullopt, options, status, error, warnings)};
    ASSERT_TRUE(w) << error.original;
    // Lets the second node's queued notifications reach the new wallet before the import starts.
    other_signals->SyncWithValidationInterfaceQueue();

    const std::string desc{"wpkh(" + EncodeExtPubKey(SeedKey(5).Neuter()) + "/0/*)"};
    UniValue params_array;
    params_array.read(ImportOf(desc));
    JSONRPCRequest request{Request(context, "snap", params_array)};
    const UniValue result{importdescriptors().HandleRequest(request)};
    ASSERT_EQ(result.size(), 1u);
    // The reply still comes back normally, with the failure inside the element.
    EXPECT_FALSE(result[0]["success"].get_bool());
    const std::string message{result[0]["error"]["message"].get_str()};
    // The snapshot's base block is not there either: the scan is owed from it.
    const std::string hint{" This error is likely caused by an in-progress assumeutxo background sync. Check logs or "
                           "getchainstates RPC for assumeutxo background sync progress and try again later. The "
                           "wallet scans again from block 110 when it is next loaded."};
    // A search backwards from position 0 can match only at the start, so this tests a prefix.
    // Together with the suffix below it leaves the middle of the message, with its block time,
    // unchecked.
    EXPECT_EQ(message.rfind("Rescan failed for descriptor with timestamp 0. ", 0), 0u) << message;
    // Stops the test if the message is shorter than the hint; the subtraction below would
    // otherwise wrap round.
    ASSERT_GE(message.size(), hint.size());
    EXPECT_EQ(message.substr(message.size() - hint.size()), hint) << message;

    // The test's own pointer goes first, since unloading waits until nobody else holds the wallet.
    w.reset();
    UnloadAllWallets(context);
    // other_parts was declared after other_node and is destroyed before it. The connection manager
    // inside other_node refers to other_parts, so it has to go now.
    other_node.node.connman.reset();
}

} // namespace
