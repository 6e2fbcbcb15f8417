/*
 * Drives the raw transaction and merkle proof commands through an RPC table against a small
 * regtest chain and checks replies, error codes and exact messages. The fixture lends its
 * chain-state manager, mempool and signals to a node context, and each call passes that context
 * along with its parameters as JSON text. Tests build state with the setup's own helpers (pay,
 * submit, mine, store a side block) and then ask the commands about it. The transaction index is a
 * global, started by the tests that need it and taken down after each test. Partial merkle trees
 * and the help texts are tested without the fixture.
 */
#include <kernel/mempool_accept_fixture.h>

#include <addresstype.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <merkleblock.h>
#include <node/context.h>
#include <policy/policy.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/txoutproof.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <script/solver.h>
#include <streams.h>
#include <util/moneystr.h>

#include <util/strencodings.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include "rpc_call.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

namespace {

using testlib::AcceptSetup;
using testlib::Utxo;

// Filled at load time: commands are only appended while the server is not
// marked running, which other suites leave behind.
CRPCTable& Table()
{
    // Built on the first call, so the registration below finds it constructed although it runs
    // during static initialization.
    static CRPCTable t;
    return t;
}
const bool g_registered = [] {
    RegisterRawTransactionRPCCommands(Table());
    RegisterTxoutProofRPCCommands(Table());
    return true;
}();

using rpctest::Has;
using rpctest::Q;

// The commands over a regtest chain of 101 blocks (coinbases to the
// fixture's P2WPKH key) whose chain-state manager and mempool are lent to a
// node context.
class RawTxRpcTest : public ::testing::Test
{
protected:
    // The context's smart pointers are set to objects that setup keeps owning, and the signals are
    // not even a separate allocation but sit in setup. TearDown therefore has to release all three
    // before the context is destroyed.
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        node.chainman.reset(setup.chainman.get());
        node.mempool.reset(setup.pool.get());
        node.validation_signals.reset(&setup.signals);
        // The data directory lies inside the setup's own directory, which keeps the files of one
        // test apart from those of another.
        args.ForceSetArg("-datadir", fs::PathToUtf8(setup.dir.path()));
        fs::create_directories(args.GetDataDirNet());
        node.args = &args;
    }
    void TearDown() override
    {
        // The index goes first, while the context still holds the chain state it was built on.
        // Resetting the global keeps the next test from finding an index of a chain that no longer
        // exists.
        if (g_transaction_index) {
            g_transaction_index->Stop();
            g_transaction_index.reset();
        }
        (void)node.chainman.release();
        (void)node.mempool.release();
        (void)node.validation_signals.release();
    }

    // The parameters are JSON text: an array for positional arguments or an object for named ones.
    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        return rpctest::Call(table, method, params, &node);
    }
    std::pair<int, std::string> Error(const std::string& method, const std::string& params = "[]")
    {
        return rpctest::Error(table, method, params, &node);
    }

    // Returns after the index has caught up with the current chain, so a lookup right afterwards
    // does not depend on the speed of the background sync.
    void StartTxIndex()
    {
        g_transaction_index = std::make_unique<TxIndex>(interfaces::MakeChain(node), size_t{1} << 20);
        ASSERT_TRUE(g_transaction_index->Init());
        ASSERT_TRUE(g_transaction_index->StartBackgroundSync());
        while (!g_transaction_index->BlockUntilSyncedToCurrentChain()) std::this_thread::yield();
    }

    // A block on prev holding txs, stored and (when it has the most work)
    // connected.
    CBlockIndex* Store(std::vector<CTransactionRef> txs, const CBlockIndex* prev)
    {
        // The entry is looked up by hash at the end, so it is also returned for a block that is
        // accepted but does not become the tip. The stale-block cases rely on this.
        auto block = setup.Build(prev, std::move(txs), 0, setup.p2wpkh);
        AcceptSetup::Finish(*block);
        EXPECT_TRUE(setup.chainman->ProcessNewBlock(block, true, true, nullptr));
        return setup.Lookup(block->GetHash());
    }

    // This is the txid, which leaves out witness data; cases that need the wtxid call
    // GetWitnessHash themselves.
    static std::string Id(const CTransactionRef& tx) { return tx->GetHash().GetHex(); }
    // The address of the key that the chain's coinbases pay, so an output to it carries the script
    // setup.p2wpkh.
    std::string FixtureAddress() const { return EncodeDestination(WitnessV0KeyHash(setup.key.GetPubKey())); }
    size_t PoolSize() { return WITH_LOCK(setup.pool->m_pool_mutex, return setup.pool->size()); }

    // The order of these members matters: the signing context is constructed before the setup with
    // its key and destroyed after it, and the node context, which points into setup and args, is
    // destroyed before both.
    SigningContextHolder signing;
    AcceptSetup setup;
    ArgsManager args;
    node::NodeContext node;
    CRPCTable& table{Table()};
};

// Every input of tx satisfies the script it spends under the standard rules.
void ExpectInputsVerify(const CMutableTransaction& tx, const std::vector<CTxOut>& spent)
{
    // Runs the script interpreter over the result, independent of the "complete" flag in a signing
    // reply. The list of spent outputs needs one entry per input, in input order, because input i
    // is checked against spent[i].
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>(spent), true);
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        // The amount is part of what a segwit signature commits to, so a wrong nValue here would
        // fail an otherwise good signature.
        const MutableTransactionSignatureChecker checker(&tx, i, spent[i].nValue, txdata, MissingDataBehavior::FAIL);
        ScriptError_t err;
        EXPECT_TRUE(VerifyScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness,
                                 STANDARD_SCRIPT_VERIFY_FLAGS, checker, &err))
            << "input " << i << ": " << ScriptErrorString(err);
    }
}

// Both flags are set, so the text may be in the legacy or in the witness serialization. A failure
// is recorded with the hex, and the caller goes on with whatever was decoded.
CMutableTransaction Decode(const std::string& hex)
{
    CMutableTransaction mtx;
    EXPECT_TRUE(DecodeHexTx(mtx, hex, true, true)) << hex;
    return mtx;
}

// Takes four output types through the whole path: fund, create, sign with bare keys, verify,
// decode, submit, mine and fetch. Nothing but the keys and the "prevtxs" entry is handed to the
// signer.
TEST_F(RawTxRpcTest, KeysAloneSpendEachInputTypeIntoTheMempoolAndABlock)
{
    CKey k1, k2, k3;
    k1.MakeNewKey(true);
    k2.MakeNewKey(true);
    k3.MakeNewKey(true);
    const CScript p2wpkh_1 = GetScriptForDestination(WitnessV0KeyHash(k1.GetPubKey()));
    const CScript multisig = GetScriptForMultisig(2, {k1.GetPubKey(), k2.GetPubKey(), k3.GetPubKey()});
    // One output type: the script to fund, the keys to sign with, and the scripts that the funding
    // output only shows as a hash.
    struct Road {
        std::string name;
        CScript spk;
        std::vector<std::string> wifs;
        std::string extra; // "prevtxs" members beyond txid, vout, scriptPubKey, amount
    };
    // The 2-of-3 case gives the third key before the second. CHECKMULTISIG wants signatures in the
    // order of the keys in the script, so the signer has to sort them itself.
    const std::vector<Road> roads{
        {"P2PKH", GetScriptForDestination(PKHash(k1.GetPubKey())), {EncodeSecret(k1)}, ""},
        {"P2WPKH", p2wpkh_1, {EncodeSecret(k1)}, ""},
        {"P2SH-P2WPKH", GetScriptForDestination(ScriptHash(p2wpkh_1)), {EncodeSecret(k1)},
         ",\"redeemScript\":\"" + HexStr(p2wpkh_1) + "\""},
        {"P2WSH 2-of-3", GetScriptForDestination(WitnessV0ScriptHash(multisig)), {EncodeSecret(k3), EncodeSecret(k2)},
         ",\"witnessScript\":\"" + HexStr(multisig) + "\""},
    };
    // Four outputs of 12 make 48 coins, which the one coinbase spent below has to cover.
    const CAmount each = 12 * COIN;
    std::vector<CTxOut> outs;
    for (const Road& r : roads) outs.emplace_back(each, r.spk);
    // Output i of this transaction belongs to roads[i], which is why the loop below can use i as
    // the vout.
    const auto fund = setup.Spend({setup.coinbases[0]}, outs);
    setup.MineBlock({fund});

    std::vector<CTransactionRef> spends;
    for (size_t i = 0; i < roads.size(); ++i) {
        SCOPED_TRACE(roads[i].name);
        // Left without its closing brace, so that the same text serves as the input of
        // createrawtransaction and as the start of the longer "prevtxs" entry.
        const std::string input = "{\"txid\":\"" + Id(fund) + "\",\"vout\":" + std::to_string(i);
        const std::string unsigned_hex =
            Call("createrawtransaction", "[[" + input + "}],[{\"" + FixtureAddress() + "\":11.999}]]").get_str();
        std::string keys = "[";
        // The text starts as "[", so a size above 1 means that a key is already there and a comma
        // is due.
        for (const auto& w : roads[i].wifs) keys += (keys.size() > 1 ? "," : "") + Q(w);
        keys += "]";
        // The amount repeats the 12 coins of the funding output. With 11.999 paid out, each spend
        // leaves a fee of 0.001.
        const std::string prevtxs = "[" + input + ",\"scriptPubKey\":\"" + HexStr(roads[i].spk) +
                                    "\",\"amount\":12" + roads[i].extra + "}]";
        const UniValue signed_tx = Call("signrawtransactionwithkey", "[" + Q(unsigned_hex) + "," + keys + "," + prevtxs + "]");
        ASSERT_TRUE(signed_tx["complete"].get_bool()) << signed_tx.write();
        EXPECT_FALSE(Has(signed_tx, "errors"));
        const CMutableTransaction mtx = Decode(signed_tx["hex"].get_str());
        // A reply can say "complete" and still carry a bad signature, so the input is verified
        // here against the funding output.
        ExpectInputsVerify(mtx, {outs[i]});
        const auto tx = std::make_shared<const CTransaction>(mtx);
        // The decoder reads the signed transaction back exactly.
        const UniValue decoded = Call("decoderawtransaction", "[" + Q(signed_tx["hex"].get_str()) + "]");
        EXPECT_EQ(decoded["txid"].get_str(), Id(tx));
        EXPECT_EQ(decoded["hash"].get_str(), tx->GetWitnessHash().GetHex());
        EXPECT_EQ(decoded["vin"][0]["txid"].get_str(), Id(fund));
        EXPECT_EQ(decoded["vout"][0]["value"].write(), "11.99900000");
        // The funding transaction is already in a block, so the four spends do not depend on each
        // other and each must be accepted alone.
        const auto r = setup.Submit(tx);
        ASSERT_EQ(r.m_result_type, MempoolAcceptResult::ResultType::VALID) << r.m_state.ToString();
        spends.push_back(tx);
    }
    // Mining the spends has to take them out of the mempool, which the next check confirms.
    setup.MineBlock(spends);
    EXPECT_EQ(PoolSize(), 0U);
    for (const auto& tx : spends) {
        // No index runs in this test, so the block hash is given to make the confirmed transaction
        // findable. The block is the tip, hence one confirmation.
        const UniValue v = Call("getrawtransaction", "[" + Q(Id(tx)) + ",1," + Q(setup.Tip()->GetBlockHash().GetHex()) + "]");
        EXPECT_EQ(v["confirmations"].get_int<int>(), 1);
    }
}

// Two kinds of trouble are kept apart. An input that cannot be signed is listed under "errors" in
// a normal reply, while a malformed request is refused as a whole with a code and a message.
TEST_F(RawTxRpcTest, SigningReportsPerInputFailuresAndRefusesBadRequests)
{
    // This coin is in the node's own UTXO set, so it can be signed for without a "prevtxs" entry.
    const Utxo coin = setup.coinbases[0];
    const std::string wif = EncodeSecret(setup.key);
    const std::string in0 = "{\"txid\":\"" + coin.prevout.hash.GetHex() + "\",\"vout\":0}";
    const std::string missing_in = "{\"txid\":\"" + std::string(64, 'a') + "\",\"vout\":3}";
    const std::string spk = HexStr(setup.p2wpkh);
    // Takes the input objects without brackets, so that one or more can be joined with commas, but
    // the outputs as a complete JSON value.
    auto create = [&](const std::string& ins, const std::string& outs) {
        return Call("createrawtransaction", "[[" + ins + "]," + outs + "]").get_str();
    };
    const std::string out1 = "[{\"" + FixtureAddress() + "\":1}]";
    const std::string one = create(in0, out1);

    // A coin known nowhere is listed under "errors"; the known one is signed.
    const UniValue partial = Call("signrawtransactionwithkey", "[" + Q(create(in0 + "," + missing_in, out1)) + ",[" + Q(wif) + "]]");
    // One input out of two was signed. That is not an RPC error: the reply keeps the partial
    // result and lists just the input that is missing something.
    EXPECT_FALSE(partial["complete"].get_bool());
    ASSERT_EQ(partial["errors"].size(), 1U);
    // The member order is compared too, since get_keys returns the keys in the order they were
    // added.
    EXPECT_EQ(partial["errors"][0].get_keys(), (std::vector<std::string>{"txid", "vout", "witness", "scriptSig", "sequence", "error"}));
    EXPECT_EQ(partial["errors"][0]["txid"].get_str(), std::string(64, 'a'));
    EXPECT_EQ(partial["errors"][0]["vout"].get_int<int>(), 3);
    EXPECT_EQ(partial["errors"][0]["error"].get_str(), "Input not found or already spent");

    // Signed over the node's coin, each input verifies; a key given twice signs once.
    const UniValue twice = Call("signrawtransactionwithkey", "[" + Q(one) + ",[" + Q(wif) + "," + Q(wif) + "]]");
    ASSERT_TRUE(twice["complete"].get_bool());
    // The key was given twice, yet the witness has to verify as that of a single signature.
    ExpectInputsVerify(Decode(twice["hex"].get_str()), {coin.out});

    // "ALL|ANYONECANPAY" signs with hash type 129.
    const UniValue acp = Call("signrawtransactionwithkey", "[" + Q(one) + ",[" + Q(wif) + "],null,\"ALL|ANYONECANPAY\"]");
    const CMutableTransaction acp_tx = Decode(acp["hex"].get_str());
    // The last byte of a signature is its hash type: ALL is 1 and ANYONECANPAY is 128, together
    // 129.
    EXPECT_EQ(acp_tx.vin[0].scriptWitness.stack[0].back(), 129);
    ExpectInputsVerify(acp_tx, {coin.out});

    // SINGLE with more inputs than outputs leaves the extra input unsigned.
    const Utxo coin2 = setup.coinbases[1];
    const std::string in1 = "{\"txid\":\"" + coin2.prevout.hash.GetHex() + "\",\"vout\":0}";
    const UniValue single = Call("signrawtransactionwithkey", "[" + Q(create(in0 + "," + in1, out1)) + ",[" + Q(wif) + "],null,\"SINGLE\"]");
    // SINGLE pairs input i with output i. With one output only input 0 has a partner, so input 1,
    // which spends coin2, is the one reported.
    EXPECT_FALSE(single["complete"].get_bool());
    ASSERT_EQ(single["errors"].size(), 1U);
    EXPECT_EQ(single["errors"][0]["txid"].get_str(), coin2.prevout.hash.GetHex());

    // A transaction with neither inputs nor outputs decodes and is complete.
    const std::string empty_tx = create("", "{}");
    const UniValue empty = Call("signrawtransactionwithkey", "[" + Q(empty_tx) + ",[]]");
    EXPECT_TRUE(empty["complete"].get_bool());
    // With no inputs there is nothing to sign, so the hex comes back unchanged.
    EXPECT_EQ(empty["hex"].get_str(), empty_tx);

    // Both scripts commit to the one-byte script OP_1, hex 51. In the rows below "51" therefore
    // matches the hash, and "52", which is OP_2, does not.
    const std::string p2wsh_spk = HexStr(GetScriptForDestination(WitnessV0ScriptHash(CScript() << OP_1)));
    const std::string p2sh_spk = HexStr(GetScriptForDestination(ScriptHash(CScript() << OP_1)));
    // The txid of b's is not an input of the transaction being signed. The rows using it show that
    // "prevtxs" entries are checked on their own, before it matters whether an input needs them.
    auto prev = [&](const std::string& script, const std::string& extra) {
        return "[{\"txid\":\"" + std::string(64, 'b') + "\",\"vout\":0,\"scriptPubKey\":\"" + script + "\"" + extra + "}]";
    };
    // Names the coin that the node knows, so a script or amount that differs from the real one can
    // be noticed. It is left open after "scriptPubKey" for each row to finish.
    const std::string known = "{\"txid\":\"" + coin.prevout.hash.GetHex() + "\",\"vout\":0,\"scriptPubKey\":";
    struct Row {
        std::string name;
        std::string params;
        int code;
        std::string message;
    };
    // The code tells the kind of failure: -22 for data that does not decode or contradicts the
    // node's coin, -5 for a bad key, -3 for a missing or wrong amount, -8 for a bad parameter. Hex
    // 51 appears as "1" in the mismatch message because that is how OP_1 is written in script
    // text. In the missing-amount row the message shows 21000000 coins for the amount not given,
    // and the first 30 hex digits of the script.
    const std::vector<Row> rows{
        {"zero inputs with an output", "[" + Q(create("", out1)) + ",[]]", -22, "TX decode failed. Make sure the tx has at least one input."},
        {"not hex", "[\"zz\",[]]", -22, "TX decode failed. Make sure the tx has at least one input."},
        {"bad key", "[" + Q(one) + ",[\"notakey\"]]", -5, "Invalid private key"},
        {"prevtx not an object", "[" + Q(one) + ",[],[1]]", -22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"},
        {"negative vout", "[" + Q(one) + ",[],[{\"txid\":\"" + std::string(64, 'b') + "\",\"vout\":-1,\"scriptPubKey\":\"00\"}]]", -22, "vout cannot be negative"},
        {"script mismatch", "[" + Q(one) + ",[]," + "[" + known + "\"51\"}]]", -22,
         "Previous output scriptPubKey mismatch:\n" + ScriptToAsmStr(setup.p2wpkh) + "\nvs:\n1"},
        {"amount mismatch", "[" + Q(one) + ",[]," + "[" + known + Q(spk) + ",\"amount\":1}]]", -22,
         "Previous output amount mismatch:\n" + FormatMoney(coin.out.nValue) + "\nvs:\n1.00"},
        {"missing amount", "[" + Q(one) + ",[" + Q(wif) + "]," + "[{\"txid\":\"" + coin.prevout.hash.GetHex() + "\",\"vout\":0,\"scriptPubKey\":" + Q(spk) + "}]]",
         -3, "Missing amount for CTxOut(nValue=21000000.00000000, scriptPubKey=" + spk.substr(0, 30) + ")"},
        {"bad amount", "[" + Q(one) + ",[]," + prev(spk, ",\"amount\":\"x\"") + "]", -3, "Invalid amount"},
        {"p2sh without scripts", "[" + Q(one) + ",[]," + prev(p2sh_spk, "") + "]", -8, "Missing redeemScript/witnessScript"},
        {"p2sh other script", "[" + Q(one) + ",[]," + prev(p2sh_spk, ",\"redeemScript\":\"52\"") + "]", -8, "redeemScript/witnessScript does not match scriptPubKey"},
        {"p2wsh other script", "[" + Q(one) + ",[]," + prev(p2wsh_spk, ",\"witnessScript\":\"52\"") + "]", -8, "redeemScript/witnessScript does not match scriptPubKey"},
        {"scripts disagree", "[" + Q(one) + ",[]," + prev(p2wsh_spk, ",\"witnessScript\":\"51\",\"redeemScript\":\"52\"") + "]", -8,
         "redeemScript does not correspond to witnessScript"},
        {"lower-case sighash", "[" + Q(one) + ",[],null,\"all\"]", -8, "'all' is not a valid sighash parameter."},
    };
    // This is the hash of the chain tip, compared again after the loop: refused requests must
    // leave the chain as it was and the mempool empty.
    const std::string pool_before = WITH_LOCK(cs_main, return setup.Tip()->GetBlockHash().GetHex());
    for (const Row& r : rows) {
        EXPECT_EQ(Error("signrawtransactionwithkey", r.params), std::make_pair(r.code, r.message)) << r.name;
    }
    EXPECT_EQ(setup.Tip()->GetBlockHash().GetHex(), pool_before);
    EXPECT_EQ(PoolSize(), 0U);
}

// Covers what createrawtransaction derives by itself, the sequence number, and what it refuses.
// Results are read back by decoding the hex, not by trusting a reply field.
TEST_F(RawTxRpcTest, CreateRawTransactionSequencesOutputsAndErrors)
{
    const std::string txid(64, 'c');
    const std::string in = "[{\"txid\":\"" + txid + "\",\"vout\":1}]";
    const std::string addr = FixtureAddress();
    const std::string out = "{\"" + addr + "\":0.5}";
    // The tail is appended after inputs and outputs, so it starts with a comma and holds locktime,
    // replaceable and version in this order. The result is the sequence of the first input.
    auto sequence = [&](const std::string& tail) {
        const CMutableTransaction mtx = Decode(Call("createrawtransaction", "[" + in + "," + out + tail + "]").get_str());
        return mtx.vin.at(0).nSequence;
    };
    // 4294967293 is 0xfffffffd, which signals replaceability and is the default. With replaceable
    // false and locktime 0 the input is final, 0xffffffff. With locktime 7 it becomes 0xfffffffe,
    // because a locktime has no effect when all inputs are final.
    EXPECT_EQ(sequence(""), 4294967293U);
    EXPECT_EQ(sequence(",0,true"), 4294967293U);
    EXPECT_EQ(sequence(",0,false"), 4294967295U);
    EXPECT_EQ(sequence(",7,false"), 4294967294U);

    // Outputs as an array keep their order; a "data" output carries amount 0.
    const CMutableTransaction arr = Decode(Call("createrawtransaction", "[" + in + ",[{\"data\":\"00ff\"},{\"" + addr + "\":\"0.25\"}],5,null,3]").get_str());
    // The last three arguments are locktime 5, null for replaceable, which keeps its default, and
    // version 3.
    EXPECT_EQ(arr.version, 3U);
    EXPECT_EQ(arr.nLockTime, 5U);
    ASSERT_EQ(arr.vout.size(), 2U);
    EXPECT_EQ(arr.vout[0].nValue, 0);
    EXPECT_EQ(arr.vout[0].scriptPubKey, (CScript() << OP_RETURN << std::vector<unsigned char>{0x00, 0xff}));
    // An amount may be given as a string: "0.25" coins are 25,000,000 base units.
    EXPECT_EQ(arr.vout[1].nValue, 25'000'000);
    EXPECT_EQ(arr.vout[1].scriptPubKey, setup.p2wpkh);

    // No inputs with "replaceable" true is no contradiction.
    EXPECT_EQ(Decode(Call("createrawtransaction", "[[]," + out + ",0,true]").get_str()).vin.size(), 0U);

    // 4294967294 is 0xfffffffe, one above the highest sequence that signals replaceability. It is
    // accepted alone, while the first row below adds replaceable true and so contradicts it.
    const std::string seq_in = "[{\"txid\":\"" + txid + "\",\"vout\":1,\"sequence\":4294967294}]";
    EXPECT_EQ(Decode(Call("createrawtransaction", "[" + seq_in + "," + out + "]").get_str()).vin[0].nSequence, 4294967294U);
    // Each row changes one thing in an otherwise good request. The value 4294967296 is 2^32, one
    // past the largest number a 32-bit locktime or sequence can hold. The duplicate rows use array
    // outputs, where the same key can appear in two objects.
    const std::vector<std::tuple<std::string, int, std::string>> rows{
        {"[" + seq_in + "," + out + ",0,true]", -8, "Invalid parameter combination: Sequence number(s) contradict replaceable option"},
        {"[" + in + ",[{\"data\":\"00\"},{\"data\":\"01\"}]]", -8, "Invalid parameter, duplicate key: data"},
        {"[" + in + ",[" + out + "," + out + "]]", -8, "Invalid parameter, duplicated address: " + addr},
        {"[" + in + ",{\"nonsense\":1}]", -5, "Invalid Veltrix address: nonsense"},
        {"[" + in + "," + out + ",0,null,4]", -8, "Invalid parameter, version out of range(1~3)"},
        {"[" + in + "," + out + ",-1]", -8, "Invalid parameter, locktime out of range"},
        {"[" + in + "," + out + ",4294967296]", -8, "Invalid parameter, locktime out of range"},
        {"[" + in + ",null]", -8, "Invalid parameter, output argument must be non-null"},
        {"[" + in + ",[1]]", -8, "Invalid parameter, key-value pair not an object as expected"},
        {"[" + in + ",[{}]]", -8, "Invalid parameter, key-value pair must contain exactly one key"},
        {"[" + in + ",{\"data\":\"0g\"}]", -8, "Data must be hexadecimal string (not '0g')"},
        {"[" + in + ",{\"" + addr + "\":-1}]", -3, "Amount out of range"},
        {"[[{\"txid\":\"" + txid + "\"}]," + out + "]", -8, "Invalid parameter, missing vout key"},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":-1}]," + out + "]", -8, "Invalid parameter, vout cannot be negative"},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":0,\"sequence\":4294967296}]," + out + "]", -8, "Invalid parameter, sequence number is out of range"},
    };
    for (const auto& [params, code, message] : rows) {
        EXPECT_EQ(Error("createrawtransaction", params), std::make_pair(code, message)) << params;
    }
}

TEST_F(RawTxRpcTest, DecodeRawTransactionChoosesTheSerialization)
{
    // No inputs, one output, no witness: it reads only as the legacy form.
    const std::string hex = Call("createrawtransaction", "[[],{\"" + FixtureAddress() + "\":1}]").get_str();
    // In the witness reading the zero input count is taken for the marker byte and the output
    // count 1 for the flag, so what follows no longer parses. The argument true allows just that
    // reading.
    EXPECT_EQ(Error("decoderawtransaction", "[" + Q(hex) + ",true]"), std::make_pair(-22, std::string("TX decode failed")));
    const UniValue d = Call("decoderawtransaction", "[" + Q(hex) + ",false]");
    // The plain decoder knows no block and does not repeat its input, so the list has neither
    // "hex" nor confirmations.
    EXPECT_EQ(d.get_keys(), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight", "locktime", "vin", "vout"}));
    EXPECT_EQ(d["vout"][0]["scriptPubKey"]["address"].get_str(), FixtureAddress());
    EXPECT_EQ(Error("decoderawtransaction", "[\"00zz\"]"), std::make_pair(-22, std::string("TX decode failed")));
    // Valid hex, but the two bytes end in the middle of the four-byte version.
    EXPECT_EQ(Error("decoderawtransaction", "[\"0100\"]"), std::make_pair(-22, std::string("TX decode failed")));
}

// Checks for each kind of script whether the reply offers a P2SH wrapping, a segwit wrapping, both
// or neither. The keys are made in a compressed and an uncompressed form because segwit accepts
// only compressed ones.
TEST_F(RawTxRpcTest, DecodeScriptWrapsOnlyWhatMayBeWrapped)
{
    CKey key;
    key.MakeNewKey(true);
    CKey ukey;
    ukey.MakeNewKey(false);
    const CPubKey pub = key.GetPubKey();
    const CPubKey upub = ukey.GetPubKey();
    const CScript multi = GetScriptForMultisig(1, {pub, pub});
    // The two flags and the type say which members the reply must have; a missing member is
    // checked as strictly as a present one.
    struct Row {
        std::string name;
        CScript script;
        bool address;
        bool p2sh;
        std::string segwit_type; // empty: no "segwit"
    };
    // One byte over the script size limit of 10,000, so the script could not be spent and no
    // wrapping makes sense.
    std::vector<unsigned char> big(10'001, OP_NOP);
    // A key or key hash becomes a P2WPKH program and other wrappable scripts a P2WSH one. Witness
    // programs are not wrapped in segwit again, though the version 0 ones still fit into P2SH.
    // P2SH does not nest in itself. OP_CHECKSIGADD and opcode 0x50 have their special meaning in
    // tapscript alone, so those scripts are offered no wrapping.
    const std::vector<Row> rows{
        {"empty", CScript(), false, true, "witness_v0_scripthash"},
        {"p2pkh", GetScriptForDestination(PKHash(pub)), true, true, "witness_v0_keyhash"},
        {"bare compressed key", GetScriptForRawPubKey(pub), false, true, "witness_v0_keyhash"},
        {"bare uncompressed key", GetScriptForRawPubKey(upub), false, true, ""},
        {"multisig compressed", multi, false, true, "witness_v0_scripthash"},
        {"multisig uncompressed", GetScriptForMultisig(1, {pub, upub}), false, true, ""},
        {"p2wpkh", GetScriptForDestination(WitnessV0KeyHash(pub)), true, true, ""},
        {"p2wsh", GetScriptForDestination(WitnessV0ScriptHash(multi)), true, true, ""},
        {"p2sh", GetScriptForDestination(ScriptHash(multi)), true, false, ""},
        {"p2tr", GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey(pub))), true, false, ""},
        {"anchor", CScript() << OP_1 << std::vector<unsigned char>{0x4e, 0x73}, true, false, ""},
        {"op_return", CScript() << OP_RETURN << std::vector<unsigned char>{1, 2}, false, false, ""},
        {"checksigadd", CScript() << OP_1 << OP_CHECKSIGADD, false, false, ""},
        {"op_success", CScript() << OP_1 << OpcodeType(0x50), false, false, ""},
        {"too long", CScript(big.begin(), big.end()), false, false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const UniValue d = Call("decodescript", "[" + Q(HexStr(r.script)) + "]");
        EXPECT_EQ(Has(d, "address"), r.address) << d.write();
        EXPECT_EQ(Has(d, "p2sh"), r.p2sh);
        EXPECT_EQ(Has(d, "segwit"), !r.segwit_type.empty());
        // The P2SH address hashes the decoded script itself, not its segwit form; that one is the
        // "p2sh-segwit" member inside "segwit".
        if (r.p2sh) { EXPECT_EQ(d["p2sh"].get_str(), EncodeDestination(ScriptHash(r.script))); }
        if (!r.segwit_type.empty()) {
            const UniValue& s = d["segwit"];
            EXPECT_EQ(s["type"].get_str(), r.segwit_type);
            EXPECT_EQ(s.get_keys().back(), "p2sh-segwit");
            EXPECT_TRUE(Has(s, "address"));
        }
    }
    // The P2WSH wrapping of a multisig shows the script in its descriptor.
    const UniValue m = Call("decodescript", "[" + Q(HexStr(multi)) + "]");
    // The first 12 characters end just before the keys, so the check needs no key text or
    // checksum.
    EXPECT_EQ(m["segwit"]["desc"].get_str().substr(0, 12), "wsh(multi(1,");
    // A bare multisig has no address of its own, so that member is absent here.
    EXPECT_EQ(m.get_keys(), (std::vector<std::string>{"asm", "desc", "type", "p2sh", "segwit"}));
    // The P2WPKH wrapping of a key hash keeps the hash.
    const UniValue k = Call("decodescript", "[" + Q(HexStr(GetScriptForDestination(PKHash(pub)))) + "]");
    EXPECT_EQ(k["segwit"]["address"].get_str(), EncodeDestination(WitnessV0KeyHash(pub)));
    EXPECT_EQ(Error("decodescript", "[\"0g\"]"), std::make_pair(-8, std::string("argument must be hexadecimal string (not '0g')")));
}

// Follows one confirmed and one unconfirmed transaction through the places where the command
// looks: the mempool, a given block and, once started, the index. The error texts change with what
// was searched, so the order of the steps matters.
TEST_F(RawTxRpcTest, GetRawTransactionFromMempoolBlockAndIndex)
{
    // The second argument is the fee; these 10,000 units come back below as 0.00010000.
    const auto mined = setup.Pay(setup.coinbases[0], 10'000);
    CBlockIndex* block = setup.MineBlock({mined});
    const std::string bh = block->GetBlockHash().GetHex();
    const auto pooled = setup.Pay(setup.coinbases[1], 20'000);
    ASSERT_EQ(setup.Submit(pooled).m_result_type, MempoolAcceptResult::ResultType::VALID);

    // A mempool transaction: 2 equals 1, neither has block context.
    EXPECT_EQ(Call("getrawtransaction", "[" + Q(Id(pooled)) + "]").get_str(), EncodeHexTx(*pooled));
    // This reply is the reference for the other spellings: true means 1, a number above 2 is
    // treated like 2, and false or a negative number gives the plain hex as 0 does.
    const UniValue p1 = Call("getrawtransaction", "[" + Q(Id(pooled)) + ",1]");
    EXPECT_EQ(Call("getrawtransaction", "[" + Q(Id(pooled)) + ",2]").write(), p1.write());
    EXPECT_EQ(Call("getrawtransaction", "[" + Q(Id(pooled)) + ",true]").write(), p1.write());
    EXPECT_EQ(Call("getrawtransaction", "[" + Q(Id(pooled)) + ",5]").write(), p1.write());
    EXPECT_EQ(Call("getrawtransaction", "[" + Q(Id(pooled)) + ",-1]").get_str(), EncodeHexTx(*pooled));
    EXPECT_EQ(Call("getrawtransaction", "[" + Q(Id(pooled)) + ",false]").get_str(), EncodeHexTx(*pooled));
    EXPECT_FALSE(Has(p1, "blockhash"));
    // Either name of the verbosity argument.
    EXPECT_EQ(Call("getrawtransaction", "{\"txid\":" + Q(Id(pooled)) + ",\"verbose\":1}").write(), p1.write());
    EXPECT_EQ(Call("getrawtransaction", "{\"txid\":" + Q(Id(pooled)) + ",\"verbosity\":1}").write(), p1.write());
    EXPECT_EQ(p1.get_keys().back(), "hex");

    // Through its block: fee and prevouts at verbosity 2.
    const UniValue b2 = Call("getrawtransaction", "[" + Q(Id(mined)) + ",2," + Q(bh) + "]");
    EXPECT_EQ(b2.get_keys(), (std::vector<std::string>{"in_active_chain", "txid", "hash", "version", "size", "vsize", "weight",
                                                       "locktime", "vin", "vout", "fee", "hex", "blockhash", "confirmations",
                                                       "time", "blocktime"}));
    EXPECT_TRUE(b2["in_active_chain"].get_bool());
    EXPECT_EQ(b2["fee"].write(), "0.00010000");
    // The spent coin is the coinbase of block 1, so its height is 1 and it counts as generated.
    EXPECT_EQ(b2["vin"][0]["prevout"]["height"].get_int<int>(), 1);
    EXPECT_TRUE(b2["vin"][0]["prevout"]["generated"].get_bool());
    EXPECT_EQ(b2["confirmations"].get_int<int>(), 1);
    const UniValue b1 = Call("getrawtransaction", "[" + Q(Id(mined)) + ",1," + Q(bh) + "]");
    // The same block and transaction at verbosity 1: the spent coins are left out, and with them
    // the fee.
    EXPECT_FALSE(Has(b1, "fee"));
    EXPECT_FALSE(Has(b1["vin"][0], "prevout"));
    // A coinbase has neither fee nor prevout.
    const std::string cb = block->GetBlockHash().GetHex();
    CBlock full;
    // The block is read from disk because the test does not otherwise know the txid of its
    // coinbase.
    ASSERT_TRUE(setup.chainman->m_blockman.ReadBlock(full, *block));
    const UniValue c2 = Call("getrawtransaction", "[" + Q(Id(full.vtx[0])) + ",2," + Q(cb) + "]");
    EXPECT_FALSE(Has(c2, "fee"));
    EXPECT_FALSE(Has(c2["vin"][0], "prevout"));

    const std::string suffix = ". Use gettransaction for wallet transactions.";
    // Without an index and without a block hash only the mempool is searched, and this transaction
    // has left it. The message suggests both remedies; after the index is started the text is a
    // different one.
    EXPECT_EQ(Error("getrawtransaction", "[" + Q(Id(mined)) + "]"),
              std::make_pair(-5, "No such mempool transaction. Use -txindex or provide a block hash to enable blockchain transaction queries" + suffix));
    // A given block limits the search to that block, so even a transaction waiting in the mempool
    // is not found.
    EXPECT_EQ(Error("getrawtransaction", "[" + Q(Id(pooled)) + ",0," + Q(bh) + "]"),
              std::make_pair(-5, "No such transaction found in the provided block" + suffix));
    EXPECT_EQ(Error("getrawtransaction", "[" + Q(Id(mined)) + ",0," + Q(std::string(64, '1')) + "]"),
              std::make_pair(-5, std::string("Block hash not found")));
    EXPECT_EQ(Error("getrawtransaction", "[\"xyz\"]").first, -8);
    // The genesis coinbase is refused before the lookup. The loop shows that no form of the
    // verbosity argument changes this.
    const std::string genesis = Params().GetGenesisBlock().vtx[0]->GetHash().GetHex();
    for (const std::string v : {"0", "1", "2", "true", "false", "-1", "5"}) {
        EXPECT_EQ(Error("getrawtransaction", "[" + Q(genesis) + "," + v + "]"),
                  std::make_pair(-5, std::string("The genesis block coinbase is not considered an ordinary transaction and cannot be retrieved")));
    }

    // With the index a confirmed transaction is found without a block; a
    // given block that the index does not name is searched itself.
    StartTxIndex();
    const UniValue i1 = Call("getrawtransaction", "[" + Q(Id(mined)) + ",1]");
    EXPECT_EQ(i1["blockhash"].get_str(), bh);
    // This member answers a question about the block the caller named, so it is left out when the
    // index supplied the block.
    EXPECT_FALSE(Has(i1, "in_active_chain"));
    EXPECT_EQ(Error("getrawtransaction", "[" + Q(std::string(64, '2')) + "]"),
              std::make_pair(-5, "No such mempool or blockchain transaction" + suffix));
    // Remembered to show that storing the side block did not move the tip. It has the same parent
    // and the same work as the active block, and on equal work the first one seen stays.
    const CBlockIndex* tip = setup.Tip();
    // The same transaction in a stale block beside block: the index names the
    // active one, the stale one is read itself.
    CBlockIndex* stale = Store({mined}, block->pprev);
    ASSERT_NE(stale, tip);
    ASSERT_EQ(setup.Tip(), tip);
    const std::string sh = stale->GetBlockHash().GetHex();
    const UniValue s1 = Call("getrawtransaction", "[" + Q(Id(mined)) + ",1," + Q(sh) + "]");
    EXPECT_FALSE(s1["in_active_chain"].get_bool());
    EXPECT_EQ(s1["blockhash"].get_str(), sh);
    // A block outside the active chain has no confirmations, and the time members are missing as
    // well.
    EXPECT_EQ(s1["confirmations"].get_int<int>(), 0);
    EXPECT_FALSE(Has(s1, "time"));
    // Never connected, so no undo data: verbosity 2 answers as 1.
    EXPECT_EQ(Call("getrawtransaction", "[" + Q(Id(mined)) + ",2," + Q(sh) + "]").write(), s1.write());
    // An undo bit without readable undo data is an internal error.
    WITH_LOCK(cs_main, stale->nStatus |= BLOCK_HAVE_UNDO);
    // The bit is set by hand, so the entry promises undo data that was not written. The reply must
    // then be an error and not fall back to verbosity 1.
    EXPECT_EQ(Error("getrawtransaction", "[" + Q(Id(mined)) + ",2," + Q(sh) + "]"),
              std::make_pair(-32603, std::string("Undo data expected but can't be read. This could be due to disk corruption or a conflict with a pruning event.")));
    // Cleared again, so the index entry agrees with what is on disk for the next case.
    WITH_LOCK(cs_main, stale->nStatus &= ~BLOCK_HAVE_UNDO);
    // A given block without data, the transaction not in it.
    WITH_LOCK(cs_main, stale->nStatus &= ~BLOCK_HAVE_DATA);
    // The same question about the active block gave "No such transaction found". Without block
    // data the search cannot be made, so the answer is a different error.
    EXPECT_EQ(Error("getrawtransaction", "[" + Q(Id(pooled)) + ",0," + Q(sh) + "]"), std::make_pair(-1, std::string("Block not available")));
    WITH_LOCK(cs_main, stale->nStatus |= BLOCK_HAVE_DATA);
}

// Each command is called without a context and with an empty one, and must name the first part it
// lacks.
TEST_F(RawTxRpcTest, MissingNodeComponentsAreErrorsNotCrashes)
{
    // Made with the complete node, so the later calls carry a proof that decodes and fail because
    // of the missing part, not because of their argument.
    const std::string proof = Call("gettxoutproof", "[[" + Q(setup.coinbases[0].prevout.hash.GetHex()) + "]]").get_str();
    const std::string empty_tx = Call("createrawtransaction", "[[],{}]").get_str();
    node::NodeContext bare;
    auto error_in = [&](std::any context, const std::string& method, const std::string& params) {
        return rpctest::Error(table, method, params, std::move(context));
    };
    const std::string txid = "[" + Q(std::string(64, '1')) + "]";
    // The first pair is expected without a context, the second with an empty one. Signing looks
    // for the mempool first, the others for the chain-state manager.
    const std::vector<std::tuple<std::string, std::string, std::pair<int, std::string>, std::pair<int, std::string>>> rows{
        {"getrawtransaction", txid, {-32603, "Node context not found"}, {-32603, "Node chainman not found"}},
        {"gettxoutproof", "[" + txid + "]", {-32603, "Node context not found"}, {-32603, "Node chainman not found"}},
        {"verifytxoutproof", "[" + Q(proof) + "]", {-32603, "Node context not found"}, {-32603, "Node chainman not found"}},
        {"signrawtransactionwithkey", "[" + Q(empty_tx) + ",[]]", {-32603, "Node context not found"}, {-33, "Mempool disabled or instance not found"}},
    };
    for (const auto& [method, params, no_context, no_components] : rows) {
        EXPECT_EQ(error_in(std::any{}, method, params), no_context) << method;
        EXPECT_EQ(error_in(&bare, method, params), no_components) << method;
    }
}

// Known answer: three txids, the middle one matched.
TEST(PartialMerkleTreeTest, BuildsTheKnownTreeAndRefusesForgedOnes)
{
    // The ids are 32 equal bytes each, so the serialized tree can be spelled out below.
    std::vector<Txid> txids;
    for (uint8_t b : {0x11, 0x22, 0x33}) {
        uint256 h;
        std::fill(h.begin(), h.end(), b);
        txids.push_back(Txid::FromUint256(h));
    }
    const CPartialMerkleTree tree(txids, {false, true, false});
    DataStream s;
    s << tree;
    // With three leaves the third has no partner, so it is hashed with itself to form the right
    // branch.
    const uint256 right = Hash(txids[2].ToUint256(), txids[2].ToUint256());
    // The count 3 in four little-endian bytes, three hashes, and one flag byte. The nodes are
    // visited from the root down, left first: root 1, left branch 1, first leaf 0, second leaf 1,
    // right branch 0. Written from the lowest bit up this is 1 + 2 + 8 = 11, or 0x0b.
    EXPECT_EQ(HexStr(std::span{reinterpret_cast<const uint8_t*>(s.data()), s.size()}), "03000000" "03" + HexStr(txids[0].ToUint256()) + HexStr(txids[1].ToUint256()) + HexStr(right) + "01" "0b");

    std::vector<Txid> matches;
    std::vector<unsigned int> indices;
    CPartialMerkleTree read;
    s >> read;
    std::vector<uint256> leaves;
    for (const auto& t : txids) leaves.push_back(t.ToUint256());
    // The tree read back has to give the same root as hashing all three leaves. It also reports
    // the match and its position, counted from 0.
    EXPECT_EQ(read.ExtractMatches(matches, indices), ComputeMerkleRoot(leaves));
    EXPECT_EQ(matches, std::vector<Txid>{txids[1]});
    EXPECT_EQ(indices, std::vector<unsigned int>{1});

    // Two leaves where one repeats the other: the root of {a, a} would match
    // a block of one transaction duplicated.
    CPartialMerkleTree forged;
    // The fields are set by hand. Clearing m_bad makes sure that the refusal comes from the two
    // equal hashes and not from the mark on an unread tree.
    forged.m_transactions = 2;
    forged.m_bits = {true, true, true};
    forged.m_hashes = {txids[0].ToUint256(), txids[0].ToUint256()};
    forged.m_bad = false;
    // A null root is how a refusal is reported.
    EXPECT_TRUE(forged.ExtractMatches(matches, indices).IsNull());

    // Left-over hashes or flag bytes, no transactions, too many.
    CPartialMerkleTree extra = read;
    extra.m_hashes.push_back(uint256());
    EXPECT_TRUE(extra.ExtractMatches(matches, indices).IsNull());
    CPartialMerkleTree extra_bits = read;
    // The tree uses five flag bits, and three more fill the byte. Going to 16 adds a whole unused
    // byte, which is more than padding explains.
    extra_bits.m_bits.resize(16, false);
    EXPECT_TRUE(extra_bits.ExtractMatches(matches, indices).IsNull());
    CPartialMerkleTree none = read;
    none.m_transactions = 0;
    EXPECT_TRUE(none.ExtractMatches(matches, indices).IsNull());
    CPartialMerkleTree huge = read;
    huge.m_transactions = 16667;
    EXPECT_TRUE(huge.ExtractMatches(matches, indices).IsNull());
}

TEST_F(RawTxRpcTest, TxOutProofsRoundTripAndTamperedOnesCommitToNothing)
{
    // Six mature coinbases.
    for (int i = 0; i < 4; ++i) setup.MineBlock();
    // The chain is now 105 blocks high and the next block has height 106. A coinbase needs 100
    // blocks to mature, so those of heights 1 to 6 can be spent, and coinbases[0] to [5] are used
    // below.
    const auto a = setup.Pay(setup.coinbases[0], 10'000);
    const auto b = setup.Pay(setup.coinbases[1], 10'000);
    const auto c = setup.Pay(setup.coinbases[2], 10'000);
    CBlockIndex* block = setup.MineBlock({a, b, c});
    // The coinbase and the three payments. Four leaves make a full tree with two levels under the
    // leaves' root path, and the count is used again in the tampering below.
    ASSERT_EQ(block->nTx, 4U);
    const std::string bh = block->GetBlockHash().GetHex();
    // Confirmed one block later, so that a request can name transactions from two different
    // blocks.
    const auto later = setup.Pay(setup.coinbases[3], 10'000);
    setup.MineBlock({later});

    // Without an index: found through an unspent output; block order out.
    const std::string proof = Call("gettxoutproof", "[[" + Q(Id(c)) + "," + Q(Id(a)) + "]]").get_str();
    // The txids were asked for as c, a and come back as a, c, since the tree is read from left to
    // right.
    EXPECT_EQ(Call("verifytxoutproof", "[" + Q(proof) + "]").write(), "[" + Q(Id(a)) + "," + Q(Id(c)) + "]");
    EXPECT_EQ(Call("gettxoutproof", "[[" + Q(Id(c)) + "," + Q(Id(a)) + "]," + Q(bh) + "]").get_str(), proof);
    // Trailing bytes are ignored.
    EXPECT_EQ(Call("verifytxoutproof", "[" + Q(proof + "00ff") + "]").write(), "[" + Q(Id(a)) + "," + Q(Id(c)) + "]");

    // Tampering: a hash, a flag bit, the count.
    std::vector<unsigned char> bytes = *TryParseHex<unsigned char>(proof);
    // Takes its bytes by value and returns the reply as text. An empty list means that the proof
    // decoded but its root did not fit the header.
    auto verify = [&](std::vector<unsigned char> v) { return Call("verifytxoutproof", "[" + Q(HexStr(v)) + "]").write(); };
    auto flipped = bytes;
    // The header takes 80 bytes, the count 4 and the number of hashes 1, so byte 90 is the sixth
    // byte of the first hash.
    flipped[80 + 4 + 1 + 5] ^= 1; // inside the first hash
    EXPECT_EQ(verify(flipped), "[]");
    flipped = bytes;
    // The proof ends with its flag byte. The flipped bit belongs to the second node visited, the
    // left branch below the root.
    flipped.back() ^= 0x02;
    EXPECT_EQ(verify(flipped), "[]");
    ASSERT_EQ(bytes[80], 4); // the stated transaction count
    // Both neighbours of the real count 4 are tried. Changing the lowest byte is enough because
    // the count is stored little-endian.
    for (unsigned char count : {3, 5}) {
        flipped = bytes;
        flipped[80] = count;
        EXPECT_EQ(verify(flipped), "[]") << int(count);
    }

    // A short text claiming millions of hashes fails on the stream.
    std::vector<unsigned char> claim(bytes.begin(), bytes.begin() + 84);
    // The prefix 0xfe announces a four-byte little-endian number, here 0x004c4b40, or 5,000,000
    // hashes. The 64 bytes added next hold just two of them, so reading has to stop with an error.
    for (unsigned char x : {0xfe, 0x40, 0x4b, 0x4c, 0x00}) claim.push_back(x);
    claim.resize(claim.size() + 64, 0x01);
    const auto [code, message] = Error("verifytxoutproof", "[" + Q(HexStr(claim)) + "]");
    EXPECT_EQ(code, -1);
    // The text comes from the stream and is not fixed here; it only has to be there.
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(Error("verifytxoutproof", "[\"0\"]"), std::make_pair(-8, std::string("proof must be hexadecimal string (not '0')")));

    // Errors.
    std::string upper = Id(a);
    // Upper-case hex parses to the same txid, so the duplicate is found by value, while the
    // message repeats the text as it was typed.
    for (char& ch : upper) ch = std::toupper(static_cast<unsigned char>(ch));
    EXPECT_EQ(Error("gettxoutproof", "[[" + Q(Id(a)) + "," + Q(upper) + "]]"),
              std::make_pair(-8, "Invalid parameter, duplicated txid: " + upper));
    EXPECT_EQ(Error("gettxoutproof", "[[]]"), std::make_pair(-8, std::string("Parameter 'txids' cannot be empty")));
    // The two transactions are in different blocks, and one proof covers one block.
    EXPECT_EQ(Error("gettxoutproof", "[[" + Q(Id(a)) + "," + Q(Id(later)) + "]]"),
              std::make_pair(-5, std::string("Not all transactions found in specified or retrieved block")));
    EXPECT_EQ(Error("gettxoutproof", "[[" + Q(Id(a)) + "]," + Q(std::string(64, '1')) + "]"),
              std::make_pair(-5, std::string("Block not found")));
    // Left in the mempool until the end of the test, where it is the one entry counted.
    const auto pooled = setup.Pay(setup.coinbases[4], 10'000);
    ASSERT_EQ(setup.Submit(pooled).m_result_type, MempoolAcceptResult::ResultType::VALID);
    EXPECT_EQ(Error("gettxoutproof", "[[" + Q(Id(pooled)) + "]]"), std::make_pair(-5, std::string("Transaction not yet in block")));

    // A stale block's proof is built but not accepted.
    CBlockIndex* stale = Store({setup.Pay(setup.coinbases[5], 10'000)}, block);
    // The side block sits beside the current tip on the same parent, so it is stored without
    // becoming active.
    ASSERT_NE(setup.Tip(), stale);
    CBlock stale_block;
    // The payment was created inside the call above and not kept, so its txid is read from the
    // stored block, where it follows the coinbase.
    ASSERT_TRUE(setup.chainman->m_blockman.ReadBlock(stale_block, *stale));
    const std::string stale_proof =
        Call("gettxoutproof", "[[" + Q(Id(stale_block.vtx[1])) + "]," + Q(stale->GetBlockHash().GetHex()) + "]").get_str();
    // Building a proof needs only the block's data, but verifying one requires that its header
    // belongs to the active chain.
    EXPECT_EQ(Error("verifytxoutproof", "[" + Q(stale_proof) + "]"), std::make_pair(-5, std::string("Block not found in chain")));
    // A given block without data.
    WITH_LOCK(cs_main, stale->nStatus &= ~BLOCK_HAVE_DATA);
    EXPECT_EQ(Error("gettxoutproof", "[[" + Q(Id(stale_block.vtx[1])) + "]," + Q(stale->GetBlockHash().GetHex()) + "]"),
              std::make_pair(-1, std::string("Block not available (not fully downloaded)")));
    // Set again so that the entry matches the data that is still on disk.
    WITH_LOCK(cs_main, stale->nStatus |= BLOCK_HAVE_DATA);

    // Once every output is spent only the index finds the block.
    const auto spend_a = setup.Pay(AcceptSetup::Out(a, 0), 10'000);
    setup.MineBlock({spend_a});
    // The lookup by unspent output finds nothing once the output is spent, so the answer is the
    // same as for an unconfirmed transaction.
    EXPECT_EQ(Error("gettxoutproof", "[[" + Q(Id(a)) + "]]"), std::make_pair(-5, std::string("Transaction not yet in block")));
    StartTxIndex();
    EXPECT_EQ(Call("gettxoutproof", "[[" + Q(Id(a)) + "]]").get_str(),
              Call("gettxoutproof", "[[" + Q(Id(a)) + "]," + Q(bh) + "]").get_str());
    EXPECT_EQ(PoolSize(), 1U);

    // A second node that has the blocks verifies the proof made here.
    testlib::ChainSetup other;
    // Blocks are handed over from height 1 upwards, so each finds its parent; both chains share
    // the regtest genesis block. Copying stops at the block the proof is about.
    for (int h = 1; h <= block->nHeight; ++h) {
        auto copy = std::make_shared<CBlock>();
        ASSERT_TRUE(setup.chainman->m_blockman.ReadBlock(*copy, *WITH_LOCK(cs_main, return setup.chainman->ActiveChain()[h])));
        ASSERT_TRUE(other.chainman->ProcessNewBlock(copy, true, true, nullptr));
    }
    node::NodeContext other_node;
    // Borrowed like the fixture's parts, so it has to be released before other_node is destroyed.
    other_node.chainman.reset(other.chainman.get());
    // Going through the error helper first means that a failure is returned as a pair instead of
    // leaving the test before the release. The result itself is fetched by a second call, made
    // only when the first reported code 0.
    const std::pair<int, std::string> on_other = rpctest::Error(table, "verifytxoutproof", "[" + Q(proof) + "]", &other_node);
    UniValue txids;
    if (on_other.first == 0) txids = table.execute(rpctest::Request("verifytxoutproof", "[" + Q(proof) + "]", &other_node));
    (void)other_node.chainman.release();
    EXPECT_EQ(on_other.first, 0) << on_other.second;
    EXPECT_EQ(txids.write(), "[" + Q(Id(a)) + "," + Q(Id(c)) + "]");
}

} // namespace

namespace {

// Works on the table alone, with no chain or node context. It compares positions in the text, so
// wording between the parts may change freely.
TEST(RawTxRpcHelpTest, EachCommandShowsSummaryArgumentsResultAndExamplesInOrder)
{
    const std::vector<std::pair<std::string, std::string>> summaries{
        {"getrawtransaction", "By default, this call only returns a transaction if it is in the mempool."},
        {"createrawtransaction", "Create a transaction spending the given inputs and creating new outputs."},
        {"decoderawtransaction", "Return a JSON object representing the serialized, hex-encoded transaction."},
        {"decodescript", "Decode a hex-encoded script."},
        {"signrawtransactionwithkey", "Sign inputs for raw transaction (serialized, hex-encoded)."},
        {"gettxoutproof", "Returns a hex-encoded proof that \"txid\" was included in a block."},
        {"verifytxoutproof", "Verifies that a proof points to a transaction in a block"},
    };
    JSONRPCRequest req;
    for (const auto& [name, summary] : summaries) {
        const std::string help = Table().help(name, req);
        const size_t summary_at = help.find(summary);
        const size_t args_at = help.find("Arguments:");
        const size_t result_at = help.find("Result");
        ASSERT_NE(summary_at, std::string::npos) << name;
        ASSERT_NE(args_at, std::string::npos) << name;
        ASSERT_NE(result_at, std::string::npos) << name;
        EXPECT_LT(summary_at, args_at) << name;
        EXPECT_LT(args_at, result_at) << name;
        // The two proof commands are left out of the examples check; for the others an example
        // call must follow the result section.
        if (name.find("txoutproof") == std::string::npos) {
            const size_t examples_at = help.find("> veltrix-cli " + name);
            ASSERT_NE(examples_at, std::string::npos) << name;
            EXPECT_LT(result_at, examples_at) << name;
        }
    }
    // The listing shows both groups under their categories.
    const std::string listing = Table().help("", req);
    // Cuts the listing from one heading to the next. For the last category no next heading is
    // found, and the huge length that follows makes substr run to the end of the text.
    auto section = [&](const std::string& category) {
        const size_t begin = listing.find("== " + category + " ==");
        EXPECT_NE(begin, std::string::npos) << category;
        return listing.substr(begin, listing.find("\n== ", begin + 1) - begin);
    };
    const std::string raw = section("Rawtransactions");
    for (const std::string name : {"getrawtransaction", "createrawtransaction", "decoderawtransaction", "decodescript",
                                   "signrawtransactionwithkey", "decodepsbt"}) {
        // The line break before and the space after the name keep a longer command name from
        // counting as a match.
        EXPECT_NE(raw.find("\n" + name + " "), std::string::npos) << name;
    }
    const std::string chain = section("Blockchain");
    EXPECT_NE(chain.find("\ngettxoutproof "), std::string::npos);
    EXPECT_NE(chain.find("\nverifytxoutproof "), std::string::npos);
    // The prevtxs members reach the help text.
    EXPECT_NE(Table().help("signrawtransactionwithkey", req).find("(required for Segwit inputs) the amount spent"), std::string::npos);
}

} // namespace
