/*
 * Drives the mempool commands through a command table of their own, over a regtest chain with real
 * transactions. SetUp moves the pool and the chain-state manager from the accept setup into a node
 * context, Call lends that context to the request, and TearDown moves both back. Transactions are
 * built with the setup's spending helpers and enter the pool either through Add, which goes
 * straight to the chain-state manager, or through the commands under test. Tests that take a
 * component out of the context must put it back before they end, and those that lend it a local
 * ArgsManager clear the pointer again.
 */
#include <kernel/mempool_accept_fixture.h>

#include <core_io.h>
#include <key.h>
#include <node/context.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <netbase.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <gtest/gtest.h>

#include <fstream>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using testlib::AcceptSetup;
using testlib::TxSpec;
using testlib::Utxo;

// Filled at load time: other suites leave the server marked running, and
// commands are only appended while it is not.
CRPCTable& Table()
{
    // A function-local static is built on first use, so the table is ready when the registration
    // below runs during static initialisation.
    static CRPCTable t;
    return t;
}
const bool g_registered = [] {
    RegisterMempoolRPCCommands(Table());
    return true;
}();

// The mempool commands over a regtest chain whose pool and chain-state
// manager are lent to a node context for the test's lifetime.
class RpcMempoolTests : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        // After these moves setup.pool and setup.chainman are null, so tests must reach both
        // through node or Pool().
        node.mempool = std::move(setup.pool);
        node.chainman = std::move(setup.chainman);
    }
    void TearDown() override
    {
        // The node member is destroyed before setup, so without this the pool and the chain state
        // would die with it while the rest of the setup still stands.
        setup.chainman = std::move(node.chainman);
        setup.pool = std::move(node.mempool);
    }

    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        JSONRPCRequest req;
        req.method = method;
        // Params that are not valid JSON are reported here, since the command would otherwise run
        // on something other than what the test wrote.
        EXPECT_TRUE(req.params.read(params)) << params;
        req.context = &node;
        return table.execute(req);
    }
    // {code, message} of a failing call; a null value when it succeeds.
    std::pair<int, std::string> Error(const std::string& method, const std::string& params = "[]")
    {
        try {
            Call(method, params);
        } catch (const UniValue& e) {
            return {e.find_value("code").get_int<int>(), e.find_value("message").get_str()};
        }
        // A code of 0 means the call succeeded; tests use it to check that arguments are accepted,
        // even when the result itself reports a rejection.
        return {0, ""};
    }

    // Must not be called while a test has moved the pool out of the node, as the pointer is then
    // null.
    CTxMemPool& Pool() { return *node.mempool; }
    void Add(const CTransactionRef& tx)
    {
        // The chain lock is held across the submission. The assertion below leaves only this
        // helper when it fails, so the calling test runs on with the transaction absent from the
        // pool.
        LOCK(cs_main);
        const auto r = node.chainman->ProcessTransaction(tx, false);
        ASSERT_EQ(r.m_result_type, MempoolAcceptResult::ResultType::VALID) << r.m_state.ToString();
    }
    static std::string Hex(const CTransactionRef& tx) { return EncodeHexTx(*tx); }
    static std::string Id(const CTransactionRef& tx) { return tx->GetHash().GetHex(); }
    static std::vector<std::string> Keys(const UniValue& o) { return o.get_keys(); }

    // Declared first, so it is set up before the accept setup and torn down after it.
    SigningContextHolder signing;
    AcceptSetup setup;
    node::NodeContext node;
    // Refers to the shared table filled at load time; a test gets a fresh node but not a fresh
    // table.
    CRPCTable& table{Table()};
};

TEST_F(RpcMempoolTests, EntryRecordOfAThreeGenerationChain)
{
    // A sequence below 0xfffffffe signals replaceability under BIP 125, and 0xfffffffd is the
    // highest such value.
    const TxSpec signals{.sequence = 0xfffffffdU};
    // The parent signals replaceability; its descendants inherit it.
    const auto parent = setup.Spend({setup.coinbases[0]}, {setup.P2W(20'000'000), setup.P2W(20'000'000)}, signals);
    // Spends both parent outputs: 40,000,000 in and 39,990,000 out leave a fee of 10,000.
    const auto child = setup.Spend({AcceptSetup::Out(parent, 0), AcceptSetup::Out(parent, 1)}, {setup.P2W(39'990'000)});
    const auto grandchild = setup.Pay(AcceptSetup::Out(child, 0), 10'000);
    const auto lone = setup.Pay(setup.coinbases[1], 5'000);
    // Parents come before children, because a transaction is accepted only once its inputs are
    // known to the chain or the pool.
    for (const auto& tx : {parent, child, grandchild, lone}) Add(tx);
    // Only the child gets a delta, so its modified fee is 10,000 + 1,000 = 11,000 while its base
    // fee stays at 10,000.
    Pool().PrioritiseTransaction(child->GetHash(), 1'000);

    const UniValue e = Call("getmempoolentry", "[\"" + Id(child) + "\"]");
    const std::vector<std::string> order{"vsize", "weight", "time", "height", "descendantcount", "descendantsize",
                                         "ancestorcount", "ancestorsize", "wtxid", "chunkweight", "fees", "depends",
                                         "spentby", "bip125-replaceable", "unbroadcast"};
    // The keys come back in the order they were added, so this fixes the field order of the record
    // as well as its content.
    EXPECT_EQ(Keys(e), order);
    const int64_t vp = GetVirtualTransactionSize(*parent, 0, 20);
    const int64_t vc = GetVirtualTransactionSize(*child, 0, 20);
    const int64_t vg = GetVirtualTransactionSize(*grandchild, 0, 20);
    EXPECT_EQ(e["vsize"].get_int<int64_t>(), vc);
    EXPECT_EQ(e["weight"].get_int<int64_t>(), GetTransactionWeight(*child));
    EXPECT_EQ(e["height"].get_int<int>(), WITH_LOCK(cs_main, return node.chainman->ActiveHeight()));
    // Ancestor and descendant figures in the record include the transaction itself: parent and
    // child make 2 on one side, child and grandchild 2 on the other. The listing commands further
    // down leave it out.
    EXPECT_EQ(e["ancestorcount"].get_int<int>(), 2);
    EXPECT_EQ(e["ancestorsize"].get_int<int64_t>(), vp + vc);
    EXPECT_EQ(e["descendantcount"].get_int<int>(), 2);
    EXPECT_EQ(e["descendantsize"].get_int<int64_t>(), vc + vg);
    EXPECT_EQ(e["wtxid"].get_str(), child->GetWitnessHash().GetHex());
    // Two inputs from one parent name it once; the delta never reaches base.
    EXPECT_EQ(e["depends"].write(), "[\"" + Id(parent) + "\"]");
    EXPECT_EQ(e["spentby"].write(), "[\"" + Id(grandchild) + "\"]");
    const UniValue& fees = e["fees"];
    // The ancestor sum is the parent's fee, its coinbase value less 40,000,000, plus the child's
    // 11,000. The descendant sum is 11,000 + 10,000 = 21,000. The chunk value is copied from the
    // answer itself, so this comparison fixes only its place; the next line gives its lower bound.
    EXPECT_EQ(fees.write(), "{\"base\":0.00010000,\"modified\":0.00011000,\"ancestor\":"
                            + ValueFromAmount(setup.coinbases[0].out.nValue - 40'000'000 + 11'000).write() +
                            ",\"descendant\":0.00021000,\"chunk\":" + fees["chunk"].write() + "}");
    EXPECT_GE(fees["chunk"].get_real(), 0.00011);
    EXPECT_GT(e["chunkweight"].get_int<int64_t>(), 0);
    EXPECT_TRUE(e["bip125-replaceable"].get_bool());
    EXPECT_FALSE(e["unbroadcast"].get_bool());
    EXPECT_TRUE(Call("getmempoolentry", "[\"" + Id(grandchild) + "\"]")["bip125-replaceable"].get_bool());
    EXPECT_FALSE(Call("getmempoolentry", "[\"" + Id(lone) + "\"]")["bip125-replaceable"].get_bool());

    // Relatives never include the transaction itself.
    EXPECT_EQ(Call("getmempoolancestors", "[\"" + Id(grandchild) + "\"]").size(), 2U);
    // An empty answer keeps the type of its form: an array for the plain listing, an object for
    // the verbose one.
    EXPECT_EQ(Call("getmempoolancestors", "[\"" + Id(parent) + "\"]").write(), "[]");
    EXPECT_EQ(Call("getmempooldescendants", "[\"" + Id(parent) + "\", true]").size(), 2U);
    EXPECT_EQ(Call("getmempooldescendants", "[\"" + Id(grandchild) + "\", true]").write(), "{}");
    const UniValue anc = Call("getmempoolancestors", "[\"" + Id(grandchild) + "\", true]");
    // The record inside a verbose listing must equal, byte for byte, the one that getmempoolentry
    // returned for the child.
    EXPECT_EQ(anc[Id(child)].write(), e.write());

    // Listing forms agree with each other and with the entry records.
    const UniValue list = Call("getrawmempool");
    ASSERT_EQ(list.size(), 4U);
    const UniValue verbose = Call("getrawmempool", "[true]");
    // The ids are collected in listing order, so the comparison also requires the verbose form to
    // list its entries in the same order.
    std::vector<std::string> listed;
    for (const auto& id : list.get_values()) listed.push_back(id.get_str());
    EXPECT_EQ(Keys(verbose), listed);
    EXPECT_EQ(verbose[Id(child)].write(), e.write());
    const UniValue seq = Call("getrawmempool", "[false, true]");
    EXPECT_EQ(Keys(seq), (std::vector<std::string>{"txids", "mempool_sequence"}));
    EXPECT_EQ(seq["txids"].write(), list.write());
    // The pool has not changed since the call, so its current sequence number, read under the
    // pool's own mutex, must match the reported one.
    EXPECT_EQ(seq["mempool_sequence"].get_int<uint64_t>(), WITH_LOCK(Pool().m_pool_mutex, return Pool().GetSequenceNumber()));
}

// Prioritisation saturates a modified fee at the 64-bit maximum; the sums
// over relatives saturate too, and the graph (clusters, chunks, the diagram)
// holds such a fee clamped to the money range, so no sum overflows and the
// pool's consistency check still passes.
TEST_F(RpcMempoolTests, SaturatedPrioritiesKeepTheSumsInRange)
{
    const auto parent = setup.Pay(setup.coinbases[0], 10'000);
    const auto child = setup.Pay(AcceptSetup::Out(parent, 0), 10'000);
    for (const auto& tx : {parent, child}) Add(tx);
    const CAmount max{std::numeric_limits<CAmount>::max()};
    // A base fee of 10,000 plus this delta would pass the 64-bit maximum, so the modified fee must
    // stop at that maximum instead of wrapping.
    for (const auto& tx : {parent, child}) Pool().PrioritiseTransaction(tx->GetHash(), max);

    const UniValue fees = Call("getmempoolentry", "[\"" + Id(child) + "\"]")["fees"];
    EXPECT_EQ(fees["modified"].write(), ValueFromAmount(max).write());
    EXPECT_EQ(fees["ancestor"].write(), ValueFromAmount(max).write());
    EXPECT_EQ(Call("getmempoolentry", "[\"" + Id(parent) + "\"]")["fees"]["descendant"].write(),
              ValueFromAmount(max).write());
    const UniValue diagram = Call("getmempoolfeeratediagram");
    // The last point of the diagram is the running total: two transactions, each clamped to
    // MAX_MONEY, give twice that amount.
    EXPECT_EQ(diagram[diagram.size() - 1]["fee"].write(), ValueFromAmount(2 * MAX_MONEY).write());
    // The first chunk holds a single MAX_MONEY, so the two transactions sit in separate chunks and
    // are not merged into one.
    EXPECT_EQ(Call("getmempoolcluster", "[\"" + Id(child) + "\"]")["chunks"][0]["chunkfee"].write(),
              ValueFromAmount(MAX_MONEY).write());
    // The check is given the height after the tip, where the pool's transactions could be mined at
    // the earliest.
    WITH_LOCK(cs_main, Pool().check(node.chainman->ActiveChainstate().CoinsTip(), node.chainman->ActiveHeight() + 1));
}

TEST_F(RpcMempoolTests, ListingsOfAnEmptyPoolAndErrors)
{
    EXPECT_EQ(Call("getrawmempool").write(), "[]");
    EXPECT_EQ(Call("getrawmempool", "[true]").write(), "{}");
    EXPECT_EQ(Call("getrawmempool", "[false, true]")["txids"].write(), "[]");
    // Well formed as an id but not in the pool, so it reaches the lookup and fails with -5. The id
    // one digit shorter and the one made of 'g' fail earlier, while being parsed, with -8.
    const std::string absent(64, 'a');
    const std::string short_id(63, 'a');
    const struct {
        std::string method, params;
        int code;
        std::string message;
    } cases[]{
        {"getrawmempool", "[true, true]", -8, "Verbose results cannot contain mempool sequence values."},
        {"getmempoolentry", "[\"" + absent + "\"]", -5, "Transaction not in mempool"},
        {"getmempoolancestors", "[\"" + absent + "\"]", -5, "Transaction not in mempool"},
        {"getmempooldescendants", "[\"" + absent + "\", true]", -5, "Transaction not in mempool"},
        {"getmempoolentry", "[\"" + short_id + "\"]", -8, "txid must be of length 64 (not 63, for '" + short_id + "')"},
        {"getmempoolancestors", "[\"" + std::string(64, 'g') + "\"]", -8,
         "txid must be hexadecimal string (not '" + std::string(64, 'g') + "')"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Error(c.method, c.params), std::make_pair(c.code, c.message)) << c.method << c.params;
    }

    // A node without a mempool, and a request without a node.
    auto pool = std::move(node.mempool);
    // The same arguments gave -8 in the table above. Without a pool they give -33, which shows
    // that the pool is looked up before the flags are compared.
    EXPECT_EQ(Error("getrawmempool", "[true, true]").first, -33);
    EXPECT_EQ(Error("getmempoolentry", "[\"" + absent + "\"]").first, -33);
    // Here the order is the other way round: the transaction is decoded first, so the bad hex wins
    // over the absent pool.
    EXPECT_EQ(Error("testmempoolaccept", "[[\"00\"]]").first, -22);
    // Needed before the test ends, since TearDown hands the pool back to the setup.
    node.mempool = std::move(pool);
    JSONRPCRequest req;
    req.method = "getrawmempool";
    // The context is left empty on purpose, so Call, which sets one, can't be used here.
    req.params.read("[]");
    try {
        table.execute(req);
        ADD_FAILURE() << "no error without a node context";
    } catch (const UniValue& e) {
        EXPECT_EQ(e.find_value("code").get_int<int>(), -32603);
    }
}

TEST_F(RpcMempoolTests, TestMempoolAcceptFeeLimitOnAdjustedSize)
{
    // One input, two outputs: fee = the limit at 0.1 VTR/kvB, then a tovin more.
    const auto make = [&](CAmount fee) {
        // The second output takes what the first leaves over. An odd sum therefore loses nothing
        // to the division, and the fee is exactly the one asked for.
        const CAmount half = (setup.coinbases[0].out.nValue - fee) / 2;
        return setup.Spend({setup.coinbases[0]}, {setup.P2W(half), setup.P2W(setup.coinbases[0].out.nValue - fee - half)});
    };
    const int64_t vsize = GetVirtualTransactionSize(*make(0), 0, 20);
    // A rate of 0.1 VTR per 1,000 vbytes is 10,000,000 base units per 1,000 vbytes, which is
    // 10,000 for one vbyte.
    const CAmount limit = vsize * 10'000;
    const auto at_limit = make(limit);
    // The limit was worked out from a transaction with no fee. Were this one a different size, the
    // limit would no longer match it and the cases below would not sit on the boundary.
    ASSERT_EQ(GetVirtualTransactionSize(*at_limit, 0, 20), vsize);
    const UniValue ok = Call("testmempoolaccept", "[[\"" + Hex(at_limit) + "\"]]");
    ASSERT_EQ(ok.size(), 1U);
    EXPECT_EQ(Keys(ok[0]), (std::vector<std::string>{"txid", "wtxid", "allowed", "vsize", "fees"}));
    EXPECT_TRUE(ok[0]["allowed"].get_bool());
    EXPECT_EQ(ok[0]["vsize"].get_int<int64_t>(), vsize);
    EXPECT_EQ(ok[0]["fees"].write(), "{\"base\":" + ValueFromAmount(limit).write() + ",\"effective-feerate\":0.10000000,"
                                     "\"effective-includes\":[\"" + at_limit->GetWitnessHash().GetHex() + "\"]}");
    // One unit above the limit is refused, so the limit itself is the highest fee accepted.
    const UniValue over = Call("testmempoolaccept", "[[\"" + Hex(make(limit + 1)) + "\"]]");
    EXPECT_EQ(over[0]["reject-reason"].get_str(), "max-fee-exceeded");
    EXPECT_FALSE(over[0]["allowed"].get_bool());
    // A rate of 0 switches the limit off, and the transaction refused a moment ago is allowed.
    EXPECT_EQ(Call("testmempoolaccept", "[[\"" + Hex(make(limit + 1)) + "\"], 0]")[0]["allowed"].write(), "true");
    // Nothing entered the pool.
    EXPECT_EQ(Pool().size(), 0U);
}

TEST_F(RpcMempoolTests, TestMempoolAcceptPackagesAndRejections)
{
    // The first of three is over the limit: the rest carry only their ids.
    const auto pricey = setup.Pay(setup.coinbases[0], 5'000'000);
    const auto b = setup.Pay(setup.coinbases[1], 1'000);
    const auto c = setup.Pay(AcceptSetup::Out(b, 0), 1'000);
    // The first transaction shares no inputs with the other two, yet its refusal still leaves them
    // without a verdict.
    const UniValue three = Call("testmempoolaccept", "[[\"" + Hex(pricey) + "\",\"" + Hex(b) + "\",\"" + Hex(c) + "\"]]");
    ASSERT_EQ(three.size(), 3U);
    EXPECT_EQ(three[0]["reject-reason"].get_str(), "max-fee-exceeded");
    for (size_t i : {1, 2}) {
        EXPECT_EQ(Keys(three[i]), (std::vector<std::string>{"txid", "wtxid"})) << three[i].write();
    }

    // Missing inputs: no details, and a single transaction has no package error.
    const auto orphan = setup.Pay(Utxo{COutPoint{Txid::FromUint256(uint256::FromHex(std::string(64, '1')).value()), 0}, setup.P2W(100'000)}, 1'000);
    const UniValue missing = Call("testmempoolaccept", "[[\"" + Hex(orphan) + "\"]]");
    EXPECT_EQ(Keys(missing[0]), (std::vector<std::string>{"txid", "wtxid", "allowed", "reject-reason"}));
    EXPECT_EQ(missing[0]["reject-reason"].get_str(), "missing-inputs");

    // Any other rejection carries its details.
    Add(b);
    // Spends the same coinbase as b, now in the pool, but pays 500 against b's 1,000, so it can't
    // replace it.
    const auto conflict = setup.Pay(setup.coinbases[1], 500);
    const UniValue rejected = Call("testmempoolaccept", "[[\"" + Hex(conflict) + "\"]]");
    EXPECT_FALSE(rejected[0]["allowed"].get_bool());
    EXPECT_TRUE(rejected[0]["reject-details"].is_str()) << rejected.write();

    // Builds an open list of 26 copies. Hex holds no commas, so cutting at the last one drops
    // exactly one copy, and the closing bracket then makes a list of 25. The list of 26 is closed
    // where it is used.
    std::string many = "[";
    for (int i = 0; i < 26; ++i) many += std::string(i ? "," : "") + "\"" + Hex(orphan) + "\"";
    const std::string twenty_five = many.substr(0, many.rfind(',')) + "]";
    EXPECT_EQ(Call("testmempoolaccept", "[" + twenty_five + "]").size(), 25U);
    const std::string size_error = "Array must contain between 1 and 25 transactions.";
    EXPECT_EQ(Error("testmempoolaccept", "[" + many + "]]"), std::make_pair(-8, size_error));
    // An empty list falls under the same size rule as one that is too long.
    EXPECT_EQ(Error("testmempoolaccept", "[[]]"), std::make_pair(-8, size_error));
    EXPECT_EQ(Error("testmempoolaccept", "[[\"0011\"]]"),
              std::make_pair(-22, std::string("TX decode failed: 0011 Make sure the tx has at least one input.")));
}

TEST_F(RpcMempoolTests, MaxFeeRateArgument)
{
    const std::string tx = "\"" + Hex(setup.Pay(setup.coinbases[0], 1'000)) + "\"";
    // The rate may be a number or a string, and null selects the default. 0.99999999 is the
    // largest value with eight decimals that stays below the refused 1.
    for (const std::string ok : {"0", "\"0.05\"", "0.99999999", "null"}) {
        EXPECT_EQ(Error("testmempoolaccept", "[[" + tx + "]," + ok + "]").first, 0) << ok;
    }
    // Two kinds of failure: a valid amount that is too high gives -8, while a value that is no
    // valid amount gives -3. The last row has nine decimals, one more than an amount can hold.
    const struct {
        std::string rate;
        int code;
        std::string message;
    } bad[]{
        {"1", -8, "Fee rates larger than or equal to 1VTR/kvB are not accepted"},
        {"1.5", -8, "Fee rates larger than or equal to 1VTR/kvB are not accepted"},
        {"-0.1", -3, "Amount out of range"},
        {"0.000000001", -3, "Invalid amount"},
    };
    // The rate is read before any element is decoded.
    for (const auto& c : bad) {
        // "zz" is not hex and would fail to decode, so getting the rate's error instead proves the
        // order.
        EXPECT_EQ(Error("testmempoolaccept", "[[\"zz\"]," + c.rate + "]"), std::make_pair(c.code, c.message)) << c.rate;
    }
}

} // namespace

namespace {

TEST_F(RpcMempoolTests, MempoolInfoOfAnEmptyPoolAndAfterEntries)
{
    const UniValue empty = Call("getmempoolinfo");
    // The full list of fields in order; a field added, dropped or moved must be changed here too.
    EXPECT_EQ(Keys(empty), (std::vector<std::string>{"loaded", "size", "bytes", "usage", "total_fee", "maxmempool",
                                                     "mempoolminfee", "minrelaytxfee", "incrementalrelayfee",
                                                     "unbroadcastcount", "fullrbf", "permitbaremultisig",
                                                     "maxdatacarriersize", "limitclustercount", "limitclustersize",
                                                     "optimal"}));
    EXPECT_EQ(empty["size"].get_int<int>(), 0);
    EXPECT_EQ(empty["bytes"].get_int<int>(), 0);
    EXPECT_EQ(empty["total_fee"].write(), "0.00000000");
    EXPECT_EQ(empty["unbroadcastcount"].get_int<int>(), 0);
    EXPECT_TRUE(empty["fullrbf"].get_bool());
    EXPECT_TRUE(empty["optimal"].get_bool());
    // Nothing has been evicted from this pool, so its minimum fee has not risen above the relay
    // minimum.
    EXPECT_EQ(empty["mempoolminfee"].write(), empty["minrelaytxfee"].write());
    const auto& opts = Pool().Options();
    EXPECT_EQ(empty["minrelaytxfee"].write(), ValueFromAmount(opts.min_relay_tx_feerate.GetFeePerKvB()).write());
    EXPECT_EQ(empty["maxmempool"].get_int<int64_t>(), opts.max_pool_bytes);

    // The fees are 2,000 and 3,000, so the total must read 5,000. Had the delta of 50,000 leaked
    // in, it would read 0.00055000.
    const auto a = setup.Pay(setup.coinbases[0], 2'000);
    const auto b = setup.Pay(AcceptSetup::Out(a, 0), 3'000);
    Add(a);
    Add(b);
    Pool().PrioritiseTransaction(b->GetHash(), 50'000);
    // Marks just one of the two transactions, so the count can't be mistaken for the pool size.
    Pool().AddUnbroadcastTx(a->GetHash());
    const UniValue info = Call("getmempoolinfo");
    EXPECT_EQ(info["size"].get_int<int>(), 2);
    EXPECT_EQ(info["bytes"].get_int<int64_t>(),
              GetVirtualTransactionSize(*a, 0, 20) + GetVirtualTransactionSize(*b, 0, 20));
    // Base fees only: the delta stays out of the total.
    EXPECT_EQ(info["total_fee"].write(), "0.00005000");
    EXPECT_EQ(info["unbroadcastcount"].get_int<int>(), 1);
    // The mark must also show in the transaction's own record.
    EXPECT_EQ(Call("getmempoolentry", "[\"" + Id(a) + "\"]")["unbroadcast"].write(), "true");
}

TEST_F(RpcMempoolTests, MaxDataCarrierSizeIsZeroWhenDataCarrierIsOff)
{
    kernel::MemPoolOptions opts = testlib::CheckedOptions();
    // An empty option means that data outputs are off, which the answer shows as the number 0 and
    // not as null or a missing field.
    opts.datacarrier_size = std::nullopt;
    bilingual_str error;
    // The option is given when a pool is built, so this needs a pool of its own, and its info is
    // read directly rather than through the table.
    CTxMemPool pool{opts, error};
    EXPECT_EQ(MempoolInfoToJSON(pool)["maxdatacarriersize"].get_int<int>(), 0);
}

TEST_F(RpcMempoolTests, SaveAndImportThroughTheDataDirectory)
{
    // The data directory for a network depends on the chosen chain, so this has to come before
    // GetDataDirNet.
    SelectBaseParams(ChainType::REGTEST);
    ArgsManager args;
    args.ForceSetArg("-datadir", fs::PathToUtf8(setup.dir.path()));
    node.args = &args;
    // The network's own directory must exist before savemempool can write its file there.
    fs::create_directories(args.GetDataDirNet());

    // Saving is refused until a load has been tried; otherwise a nearly empty pool could overwrite
    // a good file.
    Pool().SetLoadTried(false);
    EXPECT_EQ(Error("savemempool"), std::make_pair(-1, std::string("The mempool was not loaded yet")));
    Pool().SetLoadTried(true);

    const auto a = setup.Pay(setup.coinbases[0], 2'000);
    const auto b = setup.Pay(setup.coinbases[1], 3'000);
    Add(a);
    Add(b);
    // The fee of 2,000 and the delta of 7,000 are saved separately. The imports below show 2,000
    // or 9,000, depending on whether the delta is applied.
    Pool().PrioritiseTransaction(a->GetHash(), 7'000);
    Pool().AddUnbroadcastTx(a->GetHash());
    const UniValue saved = Call("savemempool");
    const fs::path file = args.GetDataDirNet() / "mempool.dat";
    EXPECT_EQ(saved.write(), "{\"filename\":\"" + fs::PathToUtf8(file) + "\"}");
    ASSERT_TRUE(fs::exists(file));

    const auto clear = [&] {
        // The chain lock is taken before the pool mutex, and both are held through the removals.
        LOCK(cs_main);
        LOCK(Pool().m_pool_mutex);
        for (const auto& tx : {a, b}) {
            if (auto it = Pool().GetIter(tx->GetHash())) Pool().removeRecursive(*it, MemPoolRemovalReason::REPLACED);
            // A delta is kept apart from the pool entry and can outlive it. If it stayed, an
            // import that ignores deltas would still show 0.00009000 and the checks on the
            // defaults would fail.
            Pool().ClearFeeDelta(tx->GetHash());
        }
    };
    clear();
    ASSERT_EQ(Pool().size(), 0U);

    // IBD first, whatever the path.
    ASSERT_TRUE(node.chainman->IsInitialBlockDownload());
    // The path does not exist, yet the error is the one for initial block download, so that state
    // is checked before the file is opened.
    EXPECT_EQ(Error("importmempool", "[\"/nonexistent\"]").first, -10);
    // Sets the clock to one minute after the tip, which makes the tip recent enough to leave
    // initial block download. The int64_t term widens the sum before the 60 is added.
    SetMockTime(WITH_LOCK(cs_main, return node.chainman->ActiveTip()->nTime) + int64_t{0} + 60);
    // Moving the clock does not change the stored state by itself; it has to be evaluated again.
    WITH_LOCK(cs_main, node.chainman->UpdateIBDStatus());
    ASSERT_FALSE(node.chainman->IsInitialBlockDownload());

    // A relative name resolves in the data directory; defaults take no metadata.
    EXPECT_EQ(Call("importmempool", "[\"mempool.dat\"]").write(), "{}");
    EXPECT_EQ(Pool().size(), 2U);
    // The delta in the file was not applied: 2,000 is the base fee alone. The unbroadcast set is
    // left out in the same way.
    EXPECT_EQ(Call("getmempoolentry", "[\"" + Id(a) + "\"]")["fees"]["modified"].write(), "0.00002000");
    EXPECT_EQ(Pool().GetUnbroadcastTxs().size(), 0U);

    // The options, by position and by name; already pooled transactions are skipped.
    clear();
    EXPECT_EQ(Call("importmempool", "[\"" + fs::PathToUtf8(file) +
                                        "\", {\"apply_fee_delta_priority\": true, \"apply_unbroadcast_set\": true}]")
                  .write(),
              "{}");
    // With the option on, 2,000 + 7,000 = 9,000.
    EXPECT_EQ(Call("getmempoolentry", "[\"" + Id(a) + "\"]")["fees"]["modified"].write(), "0.00009000");
    EXPECT_EQ(Pool().GetUnbroadcastTxs(), std::set<Txid>{a->GetHash()});
    clear();
    // Params given as an object use names, and an option may then stand at the top level. Only the
    // unbroadcast set is asked for, so the fee is back at 2,000.
    EXPECT_EQ(Call("importmempool", "{\"filepath\": \"mempool.dat\", \"apply_unbroadcast_set\": true}").write(), "{}");
    EXPECT_EQ(Pool().GetUnbroadcastTxs(), std::set<Txid>{a->GetHash()});
    EXPECT_EQ(Call("getmempoolentry", "[\"" + Id(a) + "\"]")["fees"]["modified"].write(), "0.00002000");

    // All rejected (already in the pool) still succeeds; bad files and options fail.
    EXPECT_EQ(Call("importmempool", "[\"mempool.dat\"]").write(), "{}");
    const std::string unable = "Unable to import mempool file, see debug.log for details.";
    EXPECT_EQ(Error("importmempool", "[\"missing.dat\"]"), std::make_pair(-1, unable));
    {
        // The inner scope closes the stream, so the text is on disk before the import reads it.
        std::ofstream other{setup.dir.path() / "other.dat", std::ios::binary};
        other << "not a mempool file";
    }
    // An absolute path outside the network directory is used as given. A file with foreign content
    // fails with the same message as a missing one.
    EXPECT_EQ(Error("importmempool", "[\"" + fs::PathToUtf8(setup.dir.path() / "other.dat") + "\"]"), std::make_pair(-1, unable));
    EXPECT_EQ(Error("importmempool", "[\"mempool.dat\", {\"use_current_time\": \"yes\"}]").first, -3);
    // Tests the error for absent args and also drops the pointer to the local ArgsManager before
    // that goes away.
    node.args = nullptr;
    EXPECT_EQ(Error("savemempool"), std::make_pair(-32603, std::string("Node args not found")));
}

TEST_F(RpcMempoolTests, SendAndSubmitThroughTheTable)
{
    ArgsManager args;
    node.args = &args;
    const auto a = setup.Pay(setup.coinbases[0], 2'000);
    EXPECT_EQ(Call("sendrawtransaction", "[\"" + Hex(a) + "\"]").get_str(), Id(a));
    EXPECT_TRUE(Pool().exists(a->GetHash()));
    // The transaction stays marked as unbroadcast after it is sent, since no peer has asked for
    // it.
    EXPECT_TRUE(Pool().IsUnbroadcastTx(a->GetHash()));
    // Again: the txid, no error, no second entry.
    EXPECT_EQ(Call("sendrawtransaction", "[\"" + Hex(a) + "\"]").get_str(), Id(a));
    EXPECT_EQ(Pool().size(), 1U);

    // A parent and its child; then a package whose two members both replace
    // one pool transaction names it once.
    const CAmount half = (setup.coinbases[1].out.nValue - 10'000) / 2;
    const auto parent = setup.Spend({setup.coinbases[1]}, {setup.P2W(half), setup.P2W(half)});
    const auto child = setup.Pay(AcceptSetup::Out(parent, 0), 1'000);
    const UniValue res = Call("submitpackage", "[[\"" + Hex(parent) + "\",\"" + Hex(child) + "\"]]");
    // The two inner results are copied from the answer, so this fixes the outer layout: parent
    // before child, keyed by witness hash, and an empty replacement list.
    EXPECT_EQ(res.write(),
              "{\"package_msg\":\"success\",\"tx-results\":{\"" + parent->GetWitnessHash().GetHex() + "\":" +
                  res["tx-results"][parent->GetWitnessHash().GetHex()].write() + ",\"" + child->GetWitnessHash().GetHex() +
                  "\":" + res["tx-results"][child->GetWitnessHash().GetHex()].write() + "},\"replaced-transactions\":[]}");
    EXPECT_EQ(Keys(res["tx-results"][child->GetWitnessHash().GetHex()]),
              (std::vector<std::string>{"txid", "vsize", "fees"}));
    const UniValue again = Call("submitpackage", "[[\"" + Hex(parent) + "\",\"" + Hex(child) + "\"]]");
    // On a second submission the child is already pooled, so its fees are cut down to the base
    // fee.
    EXPECT_EQ(Keys(again["tx-results"][child->GetWitnessHash().GetHex()]["fees"]), std::vector<std::string>{"base"});

    const CAmount child_value = child->vout[0].nValue;
    // Spends the parent's second output and the child's output together, for a fee of 2,000. That
    // gives two separate ways to conflict with it.
    const auto victim = setup.Spend({AcceptSetup::Out(parent, 1), AcceptSetup::Out(child, 0)},
                                    {setup.P2W(half + child_value - 2'000)});
    Add(victim);
    // Conflicts with the victim over the parent's output, while bump_child conflicts over the
    // child's. Each pays 10,000 against the victim's 2,000.
    const auto bump = setup.Pay(AcceptSetup::Out(parent, 1), 10'000);
    const auto bump_child = setup.Spend({AcceptSetup::Out(bump, 0), AcceptSetup::Out(child, 0)},
                                        {setup.P2W(bump->vout[0].nValue + child_value - 10'000)});
    const UniValue replaced = Call("submitpackage", "[[\"" + Hex(bump) + "\",\"" + Hex(bump_child) + "\"]]");
    EXPECT_EQ(replaced["package_msg"].get_str(), "success") << replaced.write();
    // Both members conflict with the victim, yet its id must appear once.
    EXPECT_EQ(replaced["replaced-transactions"].write(), "[\"" + Id(victim) + "\"]");
    EXPECT_FALSE(Pool().exists(victim->GetHash()));

    // Private broadcast on: the package is refused and the pool unchanged;
    // a single transaction needs Tor or I2P, but is decoded first.
    args.ForceSetArg("-privatebroadcast", "1");
    // The set of reachable networks is shared by the whole process, so the earlier state is noted
    // and put back below, for just those networks that were in it.
    const bool onion = g_reachable_nets.Contains(NET_ONION), i2p = g_reachable_nets.Contains(NET_I2P);
    g_reachable_nets.Remove(NET_ONION);
    g_reachable_nets.Remove(NET_I2P);
    // Undecodable input fails with -22 even though no private network is reachable, so decoding
    // comes before that check.
    EXPECT_EQ(Error("sendrawtransaction", "[\"00\"]").first, -22);
    EXPECT_EQ(Error("sendrawtransaction", "[\"" + Hex(setup.Pay(AcceptSetup::Out(bump_child, 0), 5'000)) + "\"]"),
              std::make_pair(-1, std::string("-privatebroadcast is enabled, but none of the Tor or I2P networks is reachable. "
                                             "Maybe the location of the Tor proxy couldn't be retrieved from the Tor daemon at "
                                             "startup. Check whether the Tor daemon is running and that -torcontrol, "
                                             "-torpassword and -i2psam are configured properly.")));
    if (onion) g_reachable_nets.Add(NET_ONION);
    if (i2p) g_reachable_nets.Add(NET_I2P);
    const size_t before = Pool().size();
    // A single valid transaction is enough, since the refusal depends on the setting and not on
    // the package.
    const auto err = Error("submitpackage", "[[\"" + Hex(setup.Pay(AcceptSetup::Out(bump_child, 0), 5'000)) + "\"]]");
    EXPECT_EQ(err.first, -1);
    EXPECT_EQ(err.second, "submitpackage is disabled while -privatebroadcast is enabled: it would announce the transactions to all peers");
    EXPECT_EQ(Pool().size(), before);
    // The ArgsManager is local to this test, so the node must not keep pointing at it.
    node.args = nullptr;
}

TEST_F(RpcMempoolTests, ErrorRowsWithoutNodeComponents)
{
    const std::string id(64, 'a');
    const std::string tx = "[\"" + Hex(setup.Pay(setup.coinbases[0], 1'000)) + "\"]";
    const std::string outputs = "[[{\"txid\":\"" + id + "\",\"vout\":0}]]";
    const std::string no_context = "Node context not found";
    const std::string no_pool = "Mempool disabled or instance not found";
    const std::string no_p2p = "Error: Peer-to-peer functionality missing or disabled";
    const std::string bad_len = "id must be of length 64 (not 3, for 'abc')";
    ArgsManager args;
    node.args = &args;
    // A row names the component to take away, the call to make and the error expected. Rows with a
    // malformed id or an empty output list expect -8 despite the absent component, which shows
    // that those arguments are checked first.
    const struct Row {
        const char* missing; // "context", "mempool", "chainman", "peerman"
        std::string method, params;
        int code;
        std::string message;
    } rows[]{
        {"context", "sendrawtransaction", tx, -32603, no_context},
        {"context", "submitpackage", "[" + tx + "]", -32603, no_context},
        {"context", "getprivatebroadcastinfo", "[]", -32603, no_context},
        {"context", "abortprivatebroadcast", "[\"" + id + "\"]", -32603, no_context},
        {"context", "abortprivatebroadcast", "[\"abc\"]", -8, bad_len},
        {"context", "getmempoolcluster", "[\"" + id + "\"]", -32603, no_context},
        {"context", "getmempoolfeeratediagram", "[]", -32603, no_context},
        {"context", "gettxspendingprevout", outputs, -32603, no_context},
        {"mempool", "submitpackage", "[" + tx + "]", -33, no_pool},
        {"mempool", "getmempoolcluster", "[\"" + id + "\"]", -33, no_pool},
        {"mempool", "getmempoolcluster", "[\"abc\"]", -8, "txid must be of length 64 (not 3, for 'abc')"},
        {"mempool", "getmempoolfeeratediagram", "[]", -33, no_pool},
        {"mempool", "gettxspendingprevout", outputs, -33, no_pool},
        {"mempool", "gettxspendingprevout", "[[]]", -8, "Invalid parameter, outputs are missing"},
        {"chainman", "submitpackage", "[" + tx + "]", -32603, "Node chainman not found"},
        {"peerman", "getprivatebroadcastinfo", "[]", -31, no_p2p},
        {"peerman", "abortprivatebroadcast", "[\"" + id + "\"]", -31, no_p2p},
        {"peerman", "abortprivatebroadcast", "[\"" + std::string(64, 'g') + "\"]", -8,
         "id must be hexadecimal string (not '" + std::string(64, 'g') + "')"},
    };
    for (const Row& row : rows) {
        const std::string missing{row.missing};
        // Moves out the component named by the row and holds it for the length of the call; in
        // other rows the local is null. Nothing is moved for "peerman", as the fixture sets none.
        auto pool = missing == "mempool" ? std::move(node.mempool) : nullptr;
        auto chainman = missing == "chainman" ? std::move(node.chainman) : nullptr;
        // If the call succeeds this stays at code 0, which matches no row, so a missing error is
        // caught by the comparison.
        std::pair<int, std::string> got{0, ""};
        if (missing == "context") {
            // Call attaches the node to its request, so a row without a context has to build its
            // own.
            JSONRPCRequest req;
            req.method = row.method;
            EXPECT_TRUE(req.params.read(row.params));
            try {
                table.execute(req);
            } catch (const UniValue& e) {
                got = {e.find_value("code").get_int<int>(), e.find_value("message").get_str()};
            }
        } else {
            got = Error(row.method, row.params);
        }
        // Both are put back before the next row, which expects to find a complete node again.
        if (pool) node.mempool = std::move(pool);
        if (chainman) node.chainman = std::move(chainman);
        // The row is printed on failure, as the same command appears with several components
        // missing.
        EXPECT_EQ(got, std::make_pair(row.code, row.message)) << row.missing << " " << row.method << row.params;
    }
    // No error row put anything into the pool.
    EXPECT_EQ(Pool().size(), 0U);
    node.args = nullptr;
}

// Calls on several threads at once, as the HTTP workers make them: each
// answers its own transaction and none trips over another's request.
TEST_F(RpcMempoolTests, TestMempoolAcceptFromSeveralThreadsAtOnce)
{
    const auto tx = setup.Pay(setup.coinbases[0], 10'000);
    const std::string params = "[[\"" + Hex(tx) + "\"]]";
    constexpr int kThreads = 4;
    // One slot for each thread, sized before the threads start. No thread touches another's slot,
    // so the results need no lock.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Up to 50 calls on each thread, stopping at its first failure so that the recorded
            // message is the one that matters.
            for (int i = 0; i < 50 && failures[t].empty(); ++i) {
                // The request is built anew for each call and shared with no other thread; the
                // table, the node and the params are shared.
                JSONRPCRequest req;
                req.method = "testmempoolaccept";
                req.params.read(params);
                req.context = &node;
                try {
                    const UniValue r = table.execute(req);
                    if (!r[0]["allowed"].is_true() || r[0]["txid"].get_str() != tx->GetHash().GetHex()) failures[t] = r.write();
                } catch (const UniValue& e) {
                    // Caught here because an exception that leaves a thread's function ends the
                    // whole process.
                    failures[t] = e.write();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Results are compared after the join, on the main thread, when no slot can change any more.
    for (const auto& f : failures) EXPECT_EQ(f, "");
    // Two hundred test accepts of a valid transaction must leave nothing behind in the pool.
    EXPECT_EQ(Pool().size(), 0U);
}

} // namespace
