/*
 * Sends PSBT commands, and the raw transaction commands next to them, through an RPC table and
 * compares whole reply strings or pairs of error code and message. The table is filled while the
 * program loads, before a test runs. The first test passes an empty context, which shows that
 * those commands need no node. The second hands the remaining commands a context with more and
 * more parts in it and checks which missing part is reported. There the context borrows a mempool
 * it does not own and must give it back.
 */
#include <kernel/mempool_accept_fixture.h>

#include <chainparams.h>
#include <hash.h>
#include <key.h>
#include <node/context.h>
#include <psbt.h>
#include <rpc/rawtransaction.h>
#include <rpc/rawtransaction_psbt.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>
#include <util/strencodings.h>

#include <json/univalue.h>

#include <gtest/gtest.h>

#include "rpc_call.h"

#include <any>
#include <string>
#include <tuple>
#include <vector>

namespace {

using rpctest::Q;

// The table is a local static, built on the first call, so the registration below finds it
// constructed even though it runs during static initialization.
CRPCTable& Table()
{
    static CRPCTable t;
    return t;
}
// Defined for the side effect of its initializer; the value itself is not read.
const bool g_registered = [] {
    RegisterRawTransactionRPCCommands(Table());
    return true;
}();

// createpsbt [{"txid": 11..11, "vout": 0}] [{"data": "00"}], worked out by
// hand: magic, the unsigned transaction (sequence 0xfffffffd), one empty
// input map and one empty output map, no version record.
const std::string ONE_BY_ONE{
    "cHNidP8BAD8CAAAAARERERERERERERERERERERERERERERERERERERERERERAAAAAAD9////AQAAAAAAAAAAA2oBAAAAAAAAAAA="};

// The stream holds std::byte, hence the cast to the unsigned char that the encoder is given.
std::string Encode(const PartiallySignedTransaction& psbt)
{
    DataStream s;
    psbt.Serialize(s);
    return EncodeBase64(std::span{reinterpret_cast<const unsigned char*>(s.data()), s.size()});
}

// One input whose witness UTXO is given, one output of out tovins.
PartiallySignedTransaction WithWitnessUtxo(const CScript& spent, CAmount in, CAmount out)
{
    // The prevout is made up, so what a command knows about the coin comes from the witness UTXO
    // set below.
    CMutableTransaction tx;
    tx.vin.resize(1);
    tx.vin[0].prevout = COutPoint(Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x22)}), 1);
    tx.vout.emplace_back(out, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x33));
    PartiallySignedTransaction psbt{tx};
    // The fee follows from this amount: 5000 in and 4000 out leave 1000 units, shown as
    // 0.00001000.
    psbt.inputs[0].witness_utxo = CTxOut{in, spent};
    return psbt;
}

class PsbtCommands : public ::testing::Test
{
protected:
    // Warm-up is state of the whole process, so it is ended here only if no earlier test has done
    // so.
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    // Returns the reply as JSON text, so a comparison also covers member order and members that
    // should be absent.
    std::string Reply(const std::string& method, const std::string& params)
    {
        return rpctest::Call(Table(), method, params, std::any{}).write();
    }
    std::pair<int, std::string> Error(const std::string& method, const std::string& params, std::any context = {})
    {
        return rpctest::Error(Table(), method, params, std::move(context));
    }
};

// Combining a single PSBT gives it back unchanged, and finalizing one without signatures returns
// it with "complete" false. The analyzer cases then differ only in the coin's script and the two
// amounts.
TEST_F(PsbtCommands, NodeFreeOnesAnswerInReplyOrder)
{
    const std::string create_args{R"([[{"txid":")" + std::string(64, '1') + R"(","vout":0}],[{"data":"00"}]])"};
    EXPECT_EQ(Reply("createpsbt", create_args), Q(ONE_BY_ONE));
    // The same transaction made raw and converted gives the same PSBT.
    const std::string raw{rpctest::Call(Table(), "createrawtransaction", create_args, std::any{}).get_str()};
    EXPECT_EQ(Reply("converttopsbt", "[" + Q(raw) + "]"), Q(ONE_BY_ONE));
    EXPECT_EQ(Reply("combinepsbt", "[[" + Q(ONE_BY_ONE) + "]]"), Q(ONE_BY_ONE));
    EXPECT_EQ(Reply("finalizepsbt", "[" + Q(ONE_BY_ONE) + "]"), R"({"psbt":")" + ONE_BY_ONE + R"(","complete":false})");
    EXPECT_EQ(Reply("analyzepsbt", "[" + Q(ONE_BY_ONE) + "]"),
              R"({"inputs":[{"has_utxo":false,"is_final":false,"next":"updater"}],"next":"updater"})");

    // A P2WPKH coin without its key: the key id is missing, the fee known.
    const std::vector<unsigned char> keyhash(20, 0x44);
    const CScript p2wpkh{CScript{} << OP_0 << keyhash};
    EXPECT_EQ(Reply("analyzepsbt", "[" + Q(Encode(WithWitnessUtxo(p2wpkh, 5000, 4000))) + "]"),
              R"({"inputs":[{"has_utxo":true,"is_final":false,"next":"updater","missing":{"pubkeys":[")" +
                  HexStr(keyhash) + R"("]}}],"fee":0.00001000,"next":"updater"})");
    // Outputs above inputs: a negative fee, no error.
    EXPECT_EQ(Reply("analyzepsbt", "[" + Q(Encode(WithWitnessUtxo(p2wpkh, 4000, 5001))) + "]"),
              R"({"inputs":[{"has_utxo":true,"is_final":false,"next":"updater","missing":{"pubkeys":[")" +
                  HexStr(keyhash) + R"("]}}],"fee":-0.00001001,"next":"updater"})");
    // Spending an OP_RETURN output makes the PSBT invalid: only the role and the error.
    EXPECT_EQ(Reply("analyzepsbt", "[" + Q(Encode(WithWitnessUtxo(CScript{} << OP_RETURN, 5000, 4000))) + "]"),
              R"({"next":"creator","error":"PSBT is not valid. Input 0 spends unspendable output"})");

    // Code -8 stands for an invalid parameter and -22 for data that does not decode. The
    // createpsbt row cuts the closing bracket off create_args and appends locktime 0, replaceable
    // true and version 4, so the version is the only bad value.
    const std::vector<std::tuple<std::string, std::string, int, std::string>> errors{
        {"joinpsbts", R"([["not a psbt"]])", -8, "At least two PSBTs are required to join PSBTs."},
        {"joinpsbts", "[[" + Q(ONE_BY_ONE) + "," + Q(ONE_BY_ONE) + "]]", -8,
         "Input " + std::string(64, '1') + ":0 exists in multiple PSBTs"},
        {"combinepsbt", "[[]]", -8, "Parameter 'txs' cannot be empty"},
        {"combinepsbt", "[[" + Q(ONE_BY_ONE) + ",\"%%\"]]", -22, "TX decode failed invalid base64"},
        {"analyzepsbt", "[\"%%\"]", -22, "TX decode failed invalid base64"},
        {"finalizepsbt", "[\"%%\"]", -22, "TX decode failed invalid base64"},
        {"converttopsbt", "[\"00\"]", -22, "TX decode failed"},
        {"createpsbt", create_args.substr(0, create_args.size() - 1) + ",0,true,4]", -8,
         "Invalid parameter, version out of range(1~3)"},
        {"combinerawtransaction", "[[]]", -22, "Missing transactions"},
        {"combinerawtransaction", "[[\"00\"]]", -22,
         "TX decode failed for tx 0. Make sure the tx has at least one input."},
    };
    for (const auto& [method, params, code, message] : errors) {
        EXPECT_EQ(Error(method, params), std::make_pair(code, message)) << method << " " << params;
    }
}

// The same three calls run against no context, an empty one and one with just a mempool. The
// errors change from context to mempool to chainman, which pins the order of the lookups.
TEST_F(PsbtCommands, NeedingNodeComponentsFailWithoutThem)
{
    // Declared before the setup, so it is constructed first and destroyed last.
    SigningContextHolder signing;
    testlib::AcceptSetup setup{testlib::CheckedOptions(), /*blocks=*/0};
    node::NodeContext bare;
    node::NodeContext pool_only;
    // The setup still owns this pool. It has to be released at the end of the test, or it would be
    // deleted twice; the checks in between are EXPECTs, which do not return early.
    pool_only.mempool.reset(setup.pool.get());
    // Version 2, one input spending output 0 of 11..11 with an empty script and sequence
    // 0xfffffffd, one output of value 0 with a 3-byte script, locktime 0.
    const std::string raw{
        "020000000111111111111111111111111111111111111111111111111111111111111111110000000000fdffffff010000000000000000036a010000000000"};
    const std::vector<std::tuple<std::string, std::string>> calls{
        {"utxoupdatepsbt", "[" + Q(ONE_BY_ONE) + "]"},
        {"descriptorprocesspsbt", "[" + Q(ONE_BY_ONE) + ",[]]"},
        {"combinerawtransaction", "[[" + Q(raw) + "]]"},
    };
    for (const auto& [method, params] : calls) {
        EXPECT_EQ(Error(method, params), std::make_pair(-32603, std::string{"Node context not found"})) << method;
        EXPECT_EQ(Error(method, params, &bare), std::make_pair(-33, std::string{"Mempool disabled or instance not found"}))
            << method;
        EXPECT_EQ(Error(method, params, &pool_only), std::make_pair(-32603, std::string{"Node chainman not found"}))
            << method;
    }
    (void)pool_only.mempool.release();
}

} // namespace
