/*
 * Runs blockchain RPC commands against a real regtest chain that each test builds block by block,
 * and compares the replies, error codes and messages with the block index itself. Most requests go
 * through one path: JSON text becomes a request, the command table executes it with the node as
 * context, and a failure comes back as a thrown error object that the helpers catch and check.
 * Some helper functions behind the commands are also called directly, to see results or exceptions
 * before the table reshapes them. The fixture's chain is shared state within a test, so later
 * checks depend on the blocks, files and status bits left by earlier steps. Tests that damage
 * block or undo files do so last and flush those files first.
 */
#include "index_fixture.h"

#include <chain.h>
#include <crypto/hex_base.h>
#include <rpc/util.h>
#include <hash.h>
#include <json/univalue.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>
#include <uint256.h>
#include <undo.h>
#include <util/translation.h>

#include <fstream>

#include <lib/hex.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The number 1 as a full 64-digit hash. It is well formed, so it passes the length and digit
// checks and gets as far as the block lookup, where no block answers to it.
const uint256 kUnknownHash{uint256::FromHex(std::string(63, '0') + "1").value()};

// Joins the gtest fixture with the index fixture that supplies the chain and node, and adds a
// command table plus helpers for calling it. Each test gets its own instance, so chain and table
// start afresh.
class BlockchainRpcTest : public ::testing::Test, public indextest::IndexFixture
{
protected:
    BlockchainRpcTest()
    {
        // The table starts out empty here, and a command can be executed by name only after this
        // registration.
        RegisterBlockchainRPCCommands(table);
        // Warmup belongs to the process and not to this table: while it lasts, execute refuses
        // every call, and it may be ended only once. The check lets a second test in the same
        // process pass through here.
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }

    // The params text must be valid JSON, because the result of read is not looked at. An array
    // gives positional arguments and an object gives named ones.
    static JSONRPCRequest Request(const std::string& method, const std::string& params, std::any context)
    {
        JSONRPCRequest req;
        req.method = method;
        req.params.read(params);
        req.context = std::move(context);
        return req;
    }
    // For calls that are expected to succeed. An error object thrown by the command is not caught
    // here, so it leaves the test body and fails the test.
    UniValue Call(const std::string& method, const std::string& params = "[]")
    {
        return table.execute(Request(method, params, &Node()));
    }
    // The error object of a failing call; null when it succeeded.
    UniValue Error(const std::string& method, const std::string& params = "[]", const std::any* context = nullptr)
    {
        try {
            // A null context pointer means the fixture's node; a test that wants an absent or
            // incomplete node passes its own std::any. The any holds a plain pointer, so the node
            // it points to must outlive the call.
            table.execute(Request(method, params, context ? *context : std::any{&Node()}));
        } catch (const UniValue& e) {
            return e;
        }
        return {};
    }
    // Compares the code exactly but the message only by substring, so an empty message_part
    // accepts any text. The ASSERT leaves just this helper when there was no error, and the
    // calling test carries on with its next line.
    static void ExpectError(const UniValue& err, int code, const std::string& message_part)
    {
        ASSERT_TRUE(err.is_object()) << "call succeeded";
        EXPECT_EQ(err.find_value("code").get_int<int>(), code) << err.write();
        EXPECT_NE(err.find_value("message").get_str().find(message_part), std::string::npos) << err.write();
    }
    // Builds the JSON text of a one-element parameter array, ready to be passed as params. Calls
    // with further arguments spell out the array themselves.
    static std::string Quoted(const uint256& hash) { return "[\"" + hash.GetHex() + "\"]"; }

    // Mines a block on prev and submits it, then returns its index entry whether or not it became
    // the tip. Passing an older block as prev is how the tests make forks.
    CBlockIndex* Mined(const CBlockIndex* prev)
    {
        auto block = chain->Mine(prev);
        EXPECT_TRUE(chain->chainman->ProcessNewBlock(block, true, true, nullptr));
        return chain->Lookup(block->GetHash());
    }

    CRPCTable table;
};

TEST(GetDifficultyTest, KnownBitsGiveExactText)
{
    // Compact bits hold a size byte and a three-byte mantissa, and difficulty is the target of
    // 0x1d00ffff divided by the given one. For 0x1e0ffff0 the mantissa is 16 times larger and the
    // size one byte longer, so the result is 1 / (16 * 256) = 0.000244140625.
    const std::vector<std::pair<uint32_t, std::string>> cases{
        {0x1d00ffff, "1"},
        {0x1a431b9b, "250000.0228650478"},
        {0x207fffff, "4.656542373906925e-10"},
        {0x1e0ffff0, "0.000244140625"},
    };
    for (const auto& [bits, text] : cases) {
        CBlockIndex index;
        index.nBits = bits;
        EXPECT_EQ(UniValue{GetDifficulty(index)}.write(), text) << std::hex << bits;
    }
    // This value is 2 to the power -12, which a double holds exactly, so plain equality is fitting
    // here. The loop above compares the written text, which also pins the number of digits.
    CBlockIndex easy;
    easy.nBits = 0x1e0ffff0;
    EXPECT_EQ(GetDifficulty(easy), 0.000244140625);
}

// The same queries run first with genesis alone and then with three more blocks, so a reply that
// did not follow the tip would show up.
TEST_F(BlockchainRpcTest, ChainQueriesOnGenesisAndMinedChain)
{
    const std::string genesis{chain->Tip()->GetBlockHash().GetHex()};
    EXPECT_EQ(Call("getblockcount").get_int<int>(), 0);
    EXPECT_EQ(Call("getbestblockhash").get_str(), genesis);
    EXPECT_EQ(Call("getblockhash", "[0]").get_str(), genesis);
    // With only genesis present, height 1 is already one past the end.
    ExpectError(Error("getblockhash", "[1]"), RPC_ERR_PARAMETER, "Block height out of range");

    chain->Extend(chain->Tip(), 3);
    EXPECT_EQ(Call("getblockcount").get_int<int>(), 3);
    EXPECT_EQ(Call("getbestblockhash").get_str(), chain->Tip()->GetBlockHash().GetHex());
    EXPECT_EQ(Call("getblockhash", "[2]").get_str(), chain->Tip()->pprev->GetBlockHash().GetHex());
    // An object instead of an array passes the argument by name, and must lead to the same block
    // as the position would.
    EXPECT_EQ(Call("getblockhash", R"({"height": 3})").get_str(), chain->Tip()->GetBlockHash().GetHex());
    // Regtest's easiest target, written with 16 significant digits.
    EXPECT_EQ(Call("getdifficulty").write(), "4.656542373906925e-10");

    // Heights that fit an int but lie outside 0..3 reach the range check of the command, on both
    // sides.
    ExpectError(Error("getblockhash", "[-1]"), RPC_ERR_PARAMETER, "Block height out of range");
    ExpectError(Error("getblockhash", "[4]"), RPC_ERR_PARAMETER, "Block height out of range");
    // These two fail earlier, when the JSON number is turned into an int: 1.5 has a fraction, and
    // 2147483648 is one more than the largest 32-bit value. That is why the code differs from the
    // range error above.
    ExpectError(Error("getblockhash", "[1.5]"), RPC_ERR_GENERAL, "JSON integer out of range");
    ExpectError(Error("getblockhash", "[2147483648]"), RPC_ERR_GENERAL, "JSON integer out of range");
    // A string is rejected for its type even though its text is a number; nothing converts it.
    ExpectError(Error("getblockhash", R"(["1"])"), RPC_ERR_TYPE, "Wrong type passed");
    // Surplus parameters answer the help text.
    ExpectError(Error("getblockcount", "[1]"), RPC_ERR_GENERAL, "getblockcount\n\nReturns the height");
}

TEST_F(BlockchainRpcTest, MissingComponentsAreErrors)
{
    // Two stages of absence: an any with no value fails when the node is looked for, while a node
    // without members gets past that and fails at the first component the command asks for.
    node::NodeContext empty_node;
    const std::any none;
    const std::any empty{&empty_node};
    for (const char* method : {"getblockcount", "getbestblockhash", "getdifficulty", "getchaintips"}) {
        ExpectError(Error(method, "[]", &none), RPC_ERR_INTERNAL, "Node context not found");
        ExpectError(Error(method, "[]", &empty), RPC_ERR_INTERNAL, "Node chainman not found");
    }
    // The hash is well formed, so parsing it cannot be what fails, whichever step comes first.
    for (const char* method : {"getblockheader", "getblock"}) {
        ExpectError(Error(method, Quoted(kUnknownHash), &empty), RPC_ERR_INTERNAL, "Node chainman not found");
    }
    // pruneblockchain checks for prune mode before it reads its argument.
    ExpectError(Error("pruneblockchain", "[-1]", &none), RPC_ERR_INTERNAL, "Node context not found");
    ExpectError(Error("pruneblockchain", "[-1]", &empty), RPC_ERR_INTERNAL, "Node chainman not found");
    ExpectError(Error("pruneblockchain", "[-1]"), RPC_ERR_GENERAL, "Cannot prune blocks because node is not in prune mode.");
    // getblockfrompeer needs the peer manager before it reads its arguments.
    ExpectError(Error("getblockfrompeer", R"(["zz", 0])", &none), RPC_ERR_INTERNAL, "Node context not found");
    ExpectError(Error("getblockfrompeer", R"(["zz", 0])", &empty), RPC_ERR_INTERNAL, "Node chainman not found");
    // With the fixture's own node the chainman is found, and the absent peer manager becomes the
    // reason. The argument "zz" would also be refused, so this answer shows that the component
    // check comes first.
    ExpectError(Error("getblockfrompeer", R"(["zz", 0])"), RPC_ERR_P2P_DISABLED,
                "Error: Peer-to-peer functionality missing or disabled");
    // The tip waits read their hash or height, then the timeout, then reach the miner;
    // waitfornewblock reads "current_tip" only after the tip.
    const struct {
        // Several rows hold two bad inputs at once, and the expected message tells which is read
        // first. For instance, [1.5, -1] has both a broken height and a negative timeout, and the
        // answer is about the height.
        const char* method;
        const char* params;
        int code;
        const char* message;
    } waits[]{
        {"waitfornewblock", "[-1]", RPC_ERR_GENERAL, "Negative timeout"},
        {"waitfornewblock", R"([0, "zz"])", RPC_ERR_INTERNAL, "Node miner not found"},
        {"waitfornewblock", "[2147483648]", RPC_ERR_GENERAL, "JSON integer out of range"},
        {"waitforblock", R"(["zz", -1])", RPC_ERR_PARAMETER, "blockhash must be of length 64"},
        {"waitforblock", R"(["00", -1])", RPC_ERR_PARAMETER, "blockhash must be of length 64"},
        {"waitforblockheight", "[1.5, -1]", RPC_ERR_GENERAL, "JSON integer out of range"},
        {"waitforblockheight", "[5, -1]", RPC_ERR_GENERAL, "Negative timeout"},
        {"waitforblockheight", "[5, 1]", RPC_ERR_INTERNAL, "Node miner not found"},
    };
    // The context is a node without a miner, so a row whose arguments are all good ends at "Node
    // miner not found" and does not wait for a block.
    for (const auto& w : waits) {
        // A failure inside ExpectError is reported at the helper's own line, so the trace adds
        // which method and arguments were running.
        SCOPED_TRACE(std::string{w.method} + w.params);
        ExpectError(Error(w.method, w.params, &empty), w.code, w.message);
    }
    // Here even the node is absent, yet the negative timeout is what gets reported: arguments are
    // read before the context. The next call leaves out the timeout, and then the context is the
    // first thing to fail.
    ExpectError(Error("waitforblock", "[\"" + kUnknownHash.GetHex() + "\", -1]", &none), RPC_ERR_GENERAL,
                "Negative timeout");
    ExpectError(Error("waitforblock", "[\"" + kUnknownHash.GetHex() + "\"]", &none), RPC_ERR_INTERNAL,
                "Node context not found");
    // An absent signals object is answered as an internal bug with the general code, unlike the
    // absent chainman above, which has the internal error code. With the full node the same call
    // returns null.
    ExpectError(Error("syncwithvalidationinterfacequeue", "[]", &empty), RPC_ERR_GENERAL,
                "Internal bug detected: node.validation_signals");
    EXPECT_TRUE(Call("syncwithvalidationinterfacequeue").is_null());
}

// Calls the parser directly, without the command table, so the tests see the exceptions exactly as
// it throws them.
TEST_F(BlockchainRpcTest, ParseHashOrHeightCases)
{
    chain->Extend(chain->Tip(), 3);
    // The tip is at height 3, so two steps back is height 1 and this block lands at height 2. It
    // has less work than the tip and stays off the active chain.
    CBlockIndex* stale{Mined(chain->Tip()->pprev->pprev)};
    ChainstateManager& chainman{*chain->chainman};
    const CBlockIndex* tip{chain->Tip()};

    // A number picks a block on the active chain, while a hash finds any indexed block. That is
    // why the stale block can be reached by its hash, though height 2 belongs to another block.
    EXPECT_EQ(ParseHashOrHeight(UniValue{3}, chainman), tip);
    EXPECT_EQ(ParseHashOrHeight(UniValue{tip->GetBlockHash().GetHex()}, chainman), tip);
    EXPECT_EQ(ParseHashOrHeight(UniValue{stale->GetBlockHash().GetHex()}, chainman), stale);

    struct Case {
        UniValue value;
        int code;
        std::string message;
    };
    // Valid hex digits, one short of a full hash, so only the length can be at fault. The row with
    // 64 letters z is the reverse: right length, wrong digits.
    const std::string digits63(63, 'a');
    const std::vector<Case> cases{
        {UniValue{4}, RPC_ERR_PARAMETER, "Target block height 4 after current tip 3"},
        {UniValue{-1}, RPC_ERR_PARAMETER, "Target block height -1 is negative"},
        {UniValue{digits63}, RPC_ERR_PARAMETER, "hash_or_height must be of length 64 (not 63, for '" + digits63 + "')"},
        {UniValue{std::string(64, 'z')}, RPC_ERR_PARAMETER, "hash_or_height must be hexadecimal string (not '" + std::string(64, 'z') + "')"},
        {UniValue{kUnknownHash.GetHex()}, RPC_ERR_NOT_FOUND, "Block not found"},
    };
    for (const auto& c : cases) {
        try {
            // The return value is of no interest; reaching the next line at all means the input
            // was accepted.
            ParseHashOrHeight(c.value, chainman);
            ADD_FAILURE() << "accepted " << c.value.write();
        } catch (const UniValue& e) {
            EXPECT_EQ(e.find_value("code").get_int<int>(), c.code) << c.value.write();
            EXPECT_EQ(e.find_value("message").get_str(), c.message);
        }
    }
    // The command table answers these -1 and -3.
    try {
        // Conversion errors leave the parser as C++ exceptions and not as error objects, so the
        // loop above, which catches UniValue, could not hold these cases.
        ParseHashOrHeight(UniValue{1.5}, chainman);
        ADD_FAILURE() << "accepted 1.5";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON integer out of range");
    }
    EXPECT_THROW(ParseHashOrHeight(UniValue{true}, chainman), UniValue::type_error);
}

// Covers an active block, genesis, a stale block, a header without its block and a hand-made index
// entry, since confirmations and the optional hash members differ between them.
TEST_F(BlockchainRpcTest, BlockHeaderForms)
{
    chain->Extend(chain->Tip(), 3);
    CBlockIndex* tip{chain->Tip()};
    CBlockIndex* genesis{tip->GetAncestor(0)};
    CBlockIndex* stale{Mined(tip->pprev->pprev)};

    // Hex form: 80 bytes that hash to the block hash.
    for (const CBlockIndex* index : {genesis, tip, stale}) {
        // A header has 80 bytes, which gives 160 hex digits. Hashing the decoded bytes must return
        // the block's own hash, so a wrong field or byte order anywhere in the header would be
        // noticed.
        const std::string hex{Call("getblockheader", "[\"" + index->GetBlockHash().GetHex() + "\", false]").get_str()};
        ASSERT_EQ(hex.size(), 160U);
        const auto bytes{testlib::FromHex(hex)};
        EXPECT_EQ(Hash(bytes), index->GetBlockHash());
    }
    // The first 8 digits are the four version bytes and the next 64 are the previous block's hash,
    // which is zero for genesis.
    EXPECT_EQ(Call("getblockheader", "[\"" + genesis->GetBlockHash().GetHex() + "\", false]").get_str().substr(8, 64),
              std::string(64, '0'));

    const UniValue g{Call("getblockheader", Quoted(genesis->GetBlockHash()))};
    // Confirmations count the block itself: tip height 3 minus height 0 plus 1 gives 4. By the
    // same sum the tip has 1.
    EXPECT_EQ(g.find_value("confirmations").get_int<int>(), 4);
    EXPECT_EQ(g.find_value("height").get_int<int>(), 0);
    // find_value gives null for a member that does not exist, and the key list below confirms that
    // the member is left out and not written as null.
    EXPECT_TRUE(g.find_value("previousblockhash").is_null());
    EXPECT_EQ(g.find_value("nextblockhash").get_str(), tip->GetAncestor(1)->GetBlockHash().GetHex());
    std::vector<std::string> keys{g.get_keys()};
    const std::vector<std::string> order{"hash", "confirmations", "height", "version", "versionHex", "merkleroot",
                                         "time", "mediantime", "nonce", "bits", "target", "difficulty",
                                         "chainwork", "nTx", "nextblockhash"};
    EXPECT_EQ(keys, order);
    EXPECT_EQ(g.find_value("bits").get_str(), "207fffff");
    // The size byte 0x20 stands for 32 bytes, so the mantissa 7fffff fills the three highest bytes
    // of the target and the rest is zero.
    EXPECT_EQ(g.find_value("target").get_str(), "7fffff0000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(g.find_value("chainwork").get_str(), genesis->nChainWork.GetHex());
    EXPECT_EQ(g.find_value("nTx").get_int<int>(), 1);

    const UniValue t{Call("getblockheader", "[\"" + tip->GetBlockHash().GetHex() + "\", true]")};
    EXPECT_EQ(t.find_value("confirmations").get_int<int>(), 1);
    EXPECT_TRUE(t.find_value("nextblockhash").is_null());
    EXPECT_EQ(t.find_value("previousblockhash").get_str(), tip->pprev->GetBlockHash().GetHex());
    EXPECT_EQ(t.find_value("mediantime").get_int<int64_t>(), tip->GetMedianTimePast());

    const UniValue s{Call("getblockheader", Quoted(stale->GetBlockHash()))};
    // A block off the active chain gets -1 whatever its depth. It still has its own height and a
    // previous hash, but no next block.
    EXPECT_EQ(s.find_value("confirmations").get_int<int>(), -1);
    EXPECT_EQ(s.find_value("height").get_int<int>(), 2);
    EXPECT_TRUE(s.find_value("nextblockhash").is_null());
    EXPECT_EQ(s.find_value("previousblockhash").get_str(), stale->pprev->GetBlockHash().GetHex());

    // A header whose block never arrived.
    auto block{chain->Mine(tip)};
    BlockValidationState state;
    // Copying into a header drops the transactions, and only this header is submitted. The index
    // then knows the block at height 4, one above the tip, with no transactions counted.
    const CBlockHeader header{*block};
    ASSERT_TRUE(chain->chainman->ProcessNewBlockHeaders({&header, 1}, true, state));
    const UniValue h{Call("getblockheader", Quoted(block->GetHash()))};
    EXPECT_EQ(h.find_value("nTx").get_int<int>(), 0);
    EXPECT_EQ(h.find_value("confirmations").get_int<int>(), -1);
    EXPECT_EQ(h.find_value("height").get_int<int>(), 4);

    // The version's top bit set: signed number, unsigned hex of the same bits.
    CBlockHeader top_header{*chain->Mine(tip)};
    // 0xe0000000 is 3758096384 unsigned; less 4294967296 that is -536870912, the number expected
    // in "version", while "versionHex" shows the unchanged bits.
    top_header.nVersion = int32_t(0xe0000000);
    CBlockIndex top_bit{top_header};
    const uint256 top_hash{top_header.GetHash()};
    // The entry stores a pointer to the hash and not a copy, so top_hash has to live as long as
    // top_bit is used. This entry is never added to the block index, hence the fields are set by
    // hand.
    top_bit.phashBlock = &top_hash;
    top_bit.pprev = tip;
    top_bit.nHeight = tip->nHeight + 1;
    const UniValue v{blockheaderToJSON(*tip, top_bit, chain->chainman->GetConsensus().powLimit)};
    EXPECT_EQ(v.find_value("version").get_int<int>(), -536870912);
    EXPECT_EQ(v.find_value("versionHex").get_str(), "e0000000");

    ExpectError(Error("getblockheader", Quoted(kUnknownHash)), RPC_ERR_NOT_FOUND, "Block not found");
    ExpectError(Error("getblockheader", R"(["abc"])"), RPC_ERR_PARAMETER, "hash must be of length 64 (not 3, for 'abc')");
    ExpectError(Error("getblockheader", "[\"" + std::string(64, 'g') + "\"]"), RPC_ERR_PARAMETER,
                "hash must be hexadecimal string");
    // The verbose argument takes a boolean only; the number 1 is not read as true.
    ExpectError(Error("getblockheader", "[\"" + tip->GetBlockHash().GetHex() + "\", 1]"), RPC_ERR_TYPE,
                "Wrong type passed");
}

// Builds one tip for each of several statuses, then invalidates the active tip and checks how
// status and branch length shift.
TEST_F(BlockchainRpcTest, ChainTipsStatuses)
{
    CBlockIndex* genesis{chain->Tip()};
    CBlockIndex* a1{Mined(genesis)};
    CBlockIndex* a2{Mined(a1)};
    // A longer branch from a1 takes over: a2 becomes a validated fork.
    CBlockIndex* f{a1};
    // The first block only equals a2 in work and leaves it as the tip. The second, at height 3,
    // takes over and disconnects a2, and the third brings the active tip to height 4.
    for (int i = 0; i < 3; ++i) f = Mined(f);
    ASSERT_EQ(chain->Tip(), f);
    // Stored but never connected: less work than the tip.
    CBlockIndex* d2{Mined(a1)};
    CBlockIndex* b1{Mined(genesis)};
    // A header beyond the tip.
    auto block{chain->Mine(f)};
    BlockValidationState state;
    const CBlockHeader header{*block};
    ASSERT_TRUE(chain->chainman->ProcessNewBlockHeaders({&header, 1}, true, state));
    const CBlockIndex* h{chain->Lookup(block->GetHash())};

    struct Tip {
        const CBlockIndex* index;
        int branchlen;
        std::string status;
    };
    // Looks up each expected tip by hash, so the rows may be in any order; the equal count at the
    // start rules out extra tips. Heights need only not rise, because a2 and d2 share height 2 and
    // have no order between them.
    auto check = [&](const std::vector<Tip>& expected) {
        const UniValue tips{Call("getchaintips")};
        ASSERT_EQ(tips.size(), expected.size()) << tips.write();
        int last_height{std::numeric_limits<int>::max()};
        for (const auto& entry : tips.get_values()) {
            EXPECT_EQ(entry.get_keys(), (std::vector<std::string>{"height", "hash", "branchlen", "status"}));
            const int height{entry.find_value("height").get_int<int>()};
            EXPECT_LE(height, last_height) << "not highest first";
            last_height = height;
        }
        for (const auto& want : expected) {
            bool found{false};
            for (const auto& entry : tips.get_values()) {
                if (entry.find_value("hash").get_str() != want.index->GetBlockHash().GetHex()) continue;
                found = true;
                EXPECT_EQ(entry.find_value("height").get_int<int>(), want.index->nHeight);
                EXPECT_EQ(entry.find_value("branchlen").get_int<int>(), want.branchlen) << want.status;
                EXPECT_EQ(entry.find_value("status").get_str(), want.status);
            }
            EXPECT_TRUE(found) << want.status << " " << tips.write();
        }
    };
    // The branch length is the tip's height minus that of the last block shared with the active
    // chain: 5 - 4 = 1 for h, and 2 - 1 = 1 for a2 and d2.
    check({{h, 1, "headers-only"}, {f, 0, "active"}, {a2, 1, "valid-fork"}, {d2, 1, "valid-headers"}, {b1, 1, "valid-headers"}});

    // Invalidating the tip leaves its branch, header child included, invalid.
    ASSERT_TRUE(chain->Active().InvalidateBlock(state, f));
    // Invalidating steps the chain back, and this call then settles on the best remaining block.
    // The fork point moves down to height 3, so h now has length 5 - 3 = 2, and f is not listed
    // because h builds on it.
    ASSERT_TRUE(chain->Active().ActivateBestChain(state));
    check({{h, 2, "invalid"}, {f->pprev, 0, "active"}, {a2, 1, "valid-fork"}, {d2, 1, "valid-headers"}, {b1, 1, "valid-headers"}});
}

// Reads blocks and undo records through the checked helpers: first from intact files, then with
// the undo file altered, and last with the block file gone.
TEST_F(BlockchainRpcTest, BlockAndUndoReads)
{
    node::BlockManager& blockman{chain->chainman->m_blockman};
    CBlockIndex* genesis{chain->Tip()};
    CBlockIndex* a1{Mined(genesis)};
    CBlockIndex* a2{Mined(a1)};
    CBlockIndex* side{Mined(a1)}; // stored, never connected
    auto block{chain->Mine(a2)};
    BlockValidationState state;
    const CBlockHeader header{*block};
    ASSERT_TRUE(chain->chainman->ProcessNewBlockHeaders({&header, 1}, true, state));
    const CBlockIndex* header_only{chain->Lookup(block->GetHash())};
    chain->UtxoHash(); // flushes the block and undo files

    // Stricter than the fixture's ExpectError: the whole message must match, and the code is the
    // general one in each case.
    auto expect_error = [](auto&& fn, const std::string& message) {
        try {
            fn();
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const UniValue& e) {
            EXPECT_EQ(e.find_value("code").get_int<int>(), RPC_ERR_GENERAL);
            EXPECT_EQ(e.find_value("message").get_str(), message);
        }
    };

    // Stored bytes are the block's witness serialization, not re-encoded.
    const CBlock read{GetBlockChecked(blockman, *a2)};
    EXPECT_EQ(read.GetHash(), a2->GetBlockHash());
    DataStream ss;
    ss << TX_SER_WITH_WITNESS(read);
    const auto raw{GetRawBlockChecked(blockman, *a2)};
    EXPECT_TRUE(std::ranges::equal(raw, ss));
    // The undo record has one entry per transaction except the coinbase, which spends nothing.
    EXPECT_EQ(GetUndoChecked(blockman, *a2).vtxundo.size(), read.vtx.size() - 1);
    // Genesis answers with an empty record and no error, although the stale block below, also
    // without undo data, does raise one.
    EXPECT_TRUE(GetUndoChecked(blockman, *genesis).vtxundo.empty());

    // Undo data is written when a block is connected, which never happened to this one. Its block
    // data was stored on arrival, so the read after this works.
    expect_error([&] { GetUndoChecked(blockman, *side); }, "Undo data not available");
    EXPECT_EQ(GetBlockChecked(blockman, *side).GetHash(), side->GetBlockHash());
    expect_error([&] { GetBlockChecked(blockman, *header_only); }, "Block not available (not fully downloaded)");
    expect_error([&] { GetRawBlockChecked(blockman, *header_only); }, "Block not available (not fully downloaded)");
    expect_error([&] { GetUndoChecked(blockman, *header_only); }, "Undo data not available");

    // One flipped bit in the undo record fails its checksum.
    const fs::path blocks{chain->dir.path() / "blocks"};
    {
        // Opening for both reading and writing keeps the existing content. The surrounding braces
        // matter: the stream has to close, and so write out its buffer, before the next read of
        // the file.
        std::fstream rev{blocks / "rev00000.dat", std::ios::in | std::ios::out | std::ios::binary};
        ASSERT_TRUE(rev.is_open());
        rev.seekg(a2->nUndoPos);
        char byte{};
        rev.read(&byte, 1);
        byte ^= 1;
        // Reading moved the position on by one byte, so it must be set back or the neighbouring
        // byte would be overwritten.
        rev.seekp(a2->nUndoPos);
        rev.write(&byte, 1);
    }
    expect_error([&] { GetUndoChecked(blockman, *a2); }, "Can't read undo data from disk");
    // The record of a1 is in the same file and still reads, so the damage stays within a2's
    // record.
    EXPECT_NO_THROW(GetUndoChecked(blockman, *a1));

    // The index still says the data is stored, so the reads get past the "not fully downloaded"
    // check and fail only on opening the file, with a different message.
    fs::remove(blocks / "blk00000.dat");
    expect_error([&] { GetBlockChecked(blockman, *a1); }, "Block not found on disk");
    expect_error([&] { GetRawBlockChecked(blockman, *a1); }, "Block not found on disk");
}

TEST_F(BlockchainRpcTest, GetBlockVerbosities)
{
    // A coinbase output can be spent after 100 blocks. The one from height 1 is spent in block
    // 102, which is 101 blocks later.
    auto blocks{chain->Extend(chain->Tip(), 101)};
    // Spend the first coinbase (anyone-can-spend) with a fee.
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{blocks[0]->vtx[0]->GetHash(), 0});
    const CAmount fee{12345};
    spend.vout.emplace_back(blocks[0]->vtx[0]->vout[0].nValue - fee, testlib::kTrue);
    const CTransactionRef tx{std::make_shared<const CTransaction>(std::move(spend))};
    auto block{chain->Mine(chain->Tip(), {tx}, fee)};
    ASSERT_TRUE(chain->chainman->ProcessNewBlock(block, true, true, nullptr));
    const std::string hash{block->GetHash().GetHex()};
    // The verbosity is inserted as raw JSON, so the same lambda can send numbers, booleans and
    // null.
    auto get = [&](const std::string& verbosity) { return Call("getblock", "[\"" + hash + "\", " + verbosity + "]"); };

    DataStream ss;
    ss << TX_SER_WITH_WITNESS(*block);
    const std::string hex{testlib::ToHex(reinterpret_cast<const unsigned char*>(ss.data()), ss.size())};
    // Zero, false and negative numbers share the hex form.
    for (const char* v : {"0", "false", "-1"}) EXPECT_EQ(get(v).get_str(), hex) << v;

    const UniValue ids{Call("getblock", "[\"" + hash + "\"]")};
    // Leaving the argument out, passing null, passing true and passing 1 give the same text, so 1
    // is the default level.
    for (const char* v : {"1", "true", "null"}) EXPECT_EQ(get(v).write(), ids.write()) << v;
    const std::vector<std::string> keys{"hash", "confirmations", "height", "version", "versionHex", "merkleroot",
                                        "time", "mediantime", "nonce", "bits", "target", "difficulty", "chainwork",
                                        "nTx", "previousblockhash", "strippedsize", "size", "weight", "coinbase_tx", "tx"};
    EXPECT_EQ(ids.get_keys(), keys);
    EXPECT_EQ(ids.find_value("tx")[1].get_str(), tx->GetHash().GetHex());
    EXPECT_EQ(ids.find_value("size").get_int<size_t>(), ss.size());
    // Weight counts the bytes without witness three times plus the full size once, so a witness
    // byte weighs 1 and any other byte 4.
    EXPECT_EQ(ids.find_value("weight").get_int<size_t>(),
              3 * GetSerializeSize(TX_SER_NO_WITNESS(*block)) + ss.size());
    const UniValue& cb{ids.find_value("coinbase_tx")};
    // Compared as text because 4294967295 does not fit a signed 32-bit int.
    EXPECT_EQ(cb.find_value("sequence").write(), "4294967295");
    EXPECT_EQ(cb.find_value("witness").get_str(), std::string(64, '0'));
    EXPECT_EQ(cb.find_value("coinbase").get_str(), HexStr(block->vtx[0]->vin[0].scriptSig));

    const UniValue details{get("2")};
    EXPECT_TRUE(details.find_value("tx")[0].find_value("fee").is_null());
    // Amounts are written in whole coins with eight decimals: 12345 / 100000000 = 0.00012345. The
    // coinbase pays no fee, so it has no such member.
    EXPECT_EQ(details.find_value("tx")[1].find_value("fee").write(), "0.00012345");
    // Spent outputs appear only from level 3 on; level 2 adds the fee alone.
    EXPECT_TRUE(details.find_value("tx")[1].find_value("vin")[0].find_value("prevout").is_null());

    const UniValue prevouts{get("3")};
    // Levels above 3 add nothing further and give the level 3 reply.
    for (const char* v : {"4", "100"}) EXPECT_EQ(get(v).write(), prevouts.write()) << v;
    const UniValue& tx3{prevouts.find_value("tx")[1]};
    const UniValue& prevout{tx3.find_value("vin")[0].find_value("prevout")};
    EXPECT_TRUE(prevout.find_value("generated").get_bool());
    EXPECT_EQ(prevout.find_value("height").get_int<int>(), 1);
    const CAmount in{AmountFromValue(prevout.find_value("value"))};
    // Input value minus output value must equal the reported fee, which ties together three
    // amounts from the same reply.
    EXPECT_EQ(in - AmountFromValue(tx3.find_value("vout")[0].find_value("value")),
              AmountFromValue(tx3.find_value("fee")));

    // Only the code is checked here, since the empty string is found in any message.
    ExpectError(Error("getblock", "[\"" + hash + "\", \"1\"]"), RPC_ERR_TYPE, "");
    ExpectError(Error("getblock", "[\"" + hash + "\", 1.5]"), RPC_ERR_GENERAL, "JSON integer out of range");
    ExpectError(Error("getblock", "[\"" + hash + "\", 2147483648]"), RPC_ERR_GENERAL, "JSON integer out of range");
    ExpectError(Error("getblock", Quoted(kUnknownHash)), RPC_ERR_NOT_FOUND, "Block not found");
    ExpectError(Error("getblock", R"(["abc"])"), RPC_ERR_PARAMETER, "blockhash must be of length 64 (not 3, for 'abc')");

    // Stored but never connected: no fees, no error.
    CBlockIndex* side{Mined(chain->Tip()->pprev)};
    const UniValue side_json{Call("getblock", "[\"" + side->GetBlockHash().GetHex() + "\", 3]")};
    EXPECT_EQ(side_json.find_value("confirmations").get_int<int>(), -1);
    EXPECT_TRUE(side_json.find_value("tx")[0].find_value("fee").is_null());

    // The undo bit set but the record unreadable.
    chain->UtxoHash();
    const CBlockIndex* index{chain->Tip()};
    {
        std::fstream rev{chain->dir.path() / "blocks" / "rev00000.dat", std::ios::in | std::ios::out | std::ios::binary};
        ASSERT_TRUE(rev.is_open());
        rev.seekg(index->nUndoPos + 2);
        char byte{};
        rev.read(&byte, 1);
        byte ^= 0x10;
        rev.seekp(index->nUndoPos + 2);
        rev.write(&byte, 1);
    }
    // The index promises a record, so failing to read it is an internal error, unlike the side
    // block above whose record never existed.
    ExpectError(Error("getblock", "[\"" + hash + "\", 2]"), RPC_ERR_INTERNAL, "Undo data expected but can't be read.");
    // Level 1 does not read undo data, so the damage goes unnoticed, and the tip has not moved
    // since the first reply.
    EXPECT_EQ(get("1").write(), ids.write());
}

TEST_F(BlockchainRpcTest, InvalidateReconsiderAndPrecious)
{
    CBlockIndex* genesis{chain->Tip()};
    // The refusal must leave no trace: genesis is neither marked as failed nor replaced as the
    // tip.
    ExpectError(Error("invalidateblock", Quoted(genesis->GetBlockHash())), RPC_ERR_DATABASE, "Cannot invalidate genesis block");
    EXPECT_FALSE(genesis->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(chain->Tip(), genesis);

    CBlockIndex* a1{Mined(genesis)};
    CBlockIndex* b1{Mined(genesis)}; // equal work, seen later
    ASSERT_EQ(chain->Tip(), a1);
    // A precious block counts as seen first among blocks of equal work, so b1 overtakes a1, and
    // the next call turns it back again.
    EXPECT_TRUE(Call("preciousblock", Quoted(b1->GetBlockHash())).is_null());
    EXPECT_EQ(chain->Tip(), b1);
    Call("preciousblock", Quoted(a1->GetBlockHash()));
    EXPECT_EQ(chain->Tip(), a1);
    CBlockIndex* a2{Mined(a1)};
    // Now a2 gives the active branch more work than b1, and being precious settles ties only.
    Call("preciousblock", Quoted(b1->GetBlockHash()));
    EXPECT_EQ(chain->Tip(), a2) << "less work must not win";

    // The tip: its parent takes over, then reconsidering restores it.
    EXPECT_TRUE(Call("invalidateblock", Quoted(a2->GetBlockHash())).is_null());
    EXPECT_TRUE(a2->nStatus & BLOCK_FAILED_VALID);
    // Both a1 and b1 stand at height 1 with equal work, so the check is on the height and not on a
    // particular block.
    EXPECT_EQ(chain->Tip()->nHeight, 1);
    // Clears the failure mark and also activates the best chain again, which is why a2 returns as
    // the tip without a new block.
    EXPECT_TRUE(Call("reconsiderblock", Quoted(a2->GetBlockHash())).is_null());
    EXPECT_EQ(chain->Tip(), a2);
    EXPECT_FALSE(a2->nStatus & BLOCK_FAILED_VALID);

    // Off the active chain: marked, tip unchanged.
    Call("invalidateblock", Quoted(b1->GetBlockHash()));
    EXPECT_TRUE(b1->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(chain->Tip(), a2);
    Call("reconsiderblock", Quoted(b1->GetBlockHash()));
    EXPECT_FALSE(b1->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(chain->Tip(), a2);

    for (const char* method : {"invalidateblock", "reconsiderblock", "preciousblock"}) {
        ExpectError(Error(method, Quoted(kUnknownHash)), RPC_ERR_NOT_FOUND, "Block not found");
        ExpectError(Error(method, R"(["00"])"), RPC_ERR_PARAMETER, "blockhash must be of length 64 (not 2, for '00')");
    }
    // None of the failing calls above may have moved the tip.
    EXPECT_EQ(chain->Tip(), a2);
}

TEST_F(BlockchainRpcTest, VerifyChain)
{
    EXPECT_TRUE(Call("verifychain").get_bool()) << "genesis only";
    chain->Extend(chain->Tip(), 8);
    // The arguments are check level and number of blocks. Values such as level 9 or -1 are
    // accepted and not refused, and null stands for the default.
    for (const char* params : {"[]", "[9, 0]", "[-1]", "[4, 3]", "[null, null]"}) {
        EXPECT_TRUE(Call("verifychain", params).get_bool()) << params;
    }
    ExpectError(Error("verifychain", "[1.5]"), RPC_ERR_GENERAL, "JSON integer out of range");
    chain->UtxoHash();
    fs::remove(chain->dir.path() / "blocks" / "blk00000.dat");
    // A block that cannot be read gives false and not an RPC error.
    EXPECT_FALSE(Call("verifychain", "[0, 0]").get_bool());
    // A failed check does not roll the chain back; the height is still 8.
    EXPECT_EQ(Call("getblockcount").get_int<int>(), 8);
}

TEST_F(BlockchainRpcTest, ChainStatesOfOneChainstate)
{
    chain->Extend(chain->Tip(), 2);
    const UniValue info{Call("getchainstates")};
    EXPECT_EQ(info.get_keys(), (std::vector<std::string>{"headers", "chainstates"}));
    EXPECT_EQ(info.find_value("headers").get_int<int>(), 2);
    const UniValue& states{info.find_value("chainstates")};
    ASSERT_EQ(states.size(), 1U);
    const UniValue& cs{states[0]};
    EXPECT_EQ(cs.get_keys(), (std::vector<std::string>{"blocks", "bestblockhash", "bits", "target", "difficulty",
                                                       "verificationprogress", "coins_db_cache_bytes",
                                                       "coins_tip_cache_bytes", "validated"}));
    EXPECT_EQ(cs.find_value("blocks").get_int<int>(), 2);
    EXPECT_EQ(cs.find_value("bestblockhash").get_str(), chain->Tip()->GetBlockHash().GetHex());
    // 1 << 20 is 1048576 bytes and 1 << 22 is 4194304. They follow the cache sizes the chain is
    // set up with, so a change there has to be carried over here.
    EXPECT_EQ(cs.find_value("coins_db_cache_bytes").get_int<int64_t>(), 1 << 20);
    EXPECT_EQ(cs.find_value("coins_tip_cache_bytes").get_int<int64_t>(), 1 << 22);
    EXPECT_TRUE(cs.find_value("validated").get_bool());
    // The reply text keeps the cache sizes before "validated".
    const std::string text{info.write()};
    EXPECT_LT(text.find("coins_tip_cache_bytes"), text.find("validated"));
}

TEST_F(BlockchainRpcTest, PruneHeightFromStatusBits)
{
    const node::BlockManager& blockman{chain->chainman->m_blockman};
    const CChain& active{chain->Active().m_chain};
    // The lock is held for this one call only, because Extend on the next line submits blocks,
    // which must happen without cs_main held.
    EXPECT_EQ(WITH_LOCK(cs_main, return GetPruneHeight(blockman, active)), std::nullopt) << "genesis only";
    chain->Extend(chain->Tip(), 5);
    // From here on the lock stays until the end of the test, covering both the calls and the
    // direct writes to nStatus.
    LOCK(cs_main);
    EXPECT_EQ(GetPruneHeight(blockman, active), std::nullopt) << "all stored";

    struct Case {
        std::vector<int> cleared; // heights losing the bits
        uint32_t bits;
        std::optional<int> expected;
    };
    // The answer is the greatest height whose block lacks either its data or its undo bit:
    // clearing 1, 2 and 3 gives 3, and losing one of the two bits is enough. With no such block
    // the result is nullopt.
    const std::vector<Case> cases{
        {{5}, BLOCK_HAVE_UNDO, 5},
        {{5}, BLOCK_HAVE_DATA, 5},
        {{1, 2, 3}, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO, 3},
        {{2}, BLOCK_HAVE_UNDO, 2},
        {{1}, BLOCK_HAVE_DATA, 1},
        {{0}, BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO, std::nullopt}, // genesis is never examined
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> saved;
        for (int h : c.cleared) {
            saved.push_back(active[h]->nStatus);
            // Only the bits in memory change. The files stay as they are, so pruning is imitated
            // without deleting anything.
            active[h]->nStatus &= ~c.bits;
        }
        EXPECT_EQ(GetPruneHeight(blockman, active), c.expected) << c.cleared.back();
        // Restoring the old status lets every case start from a complete chain; otherwise an
        // earlier, higher gap would hide a later, lower one.
        for (size_t i = 0; i < c.cleared.size(); ++i) active[c.cleared[i]]->nStatus = saved[i];
    }
}

// Keys of an object reply in the order they came.
std::vector<std::string> Keys(const UniValue& obj) { return obj.get_keys(); }

TEST_F(BlockchainRpcTest, BlockchainInfoMembersInOrderAndBothWarningShapes)
{
    chain->Extend(chain->Tip(), 2);
    const CBlockIndex* tip{chain->Tip()};
    const UniValue info{Call("getblockchaininfo")};
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"chain", "blocks", "headers", "bestblockhash", "bits", "target",
                                                    "difficulty", "time", "mediantime", "verificationprogress",
                                                    "initialblockdownload", "chainwork", "size_on_disk", "pruned",
                                                    "warnings"}));
    EXPECT_EQ(info.find_value("chain").get_str(), "regtest");
    EXPECT_EQ(info.find_value("blocks").get_int<int>(), 2);
    EXPECT_EQ(info.find_value("headers").get_int<int>(), 2);
    EXPECT_EQ(info.find_value("bestblockhash").get_str(), tip->GetBlockHash().GetHex());
    EXPECT_EQ(info.find_value("bits").get_str(), "207fffff");
    EXPECT_EQ(info.find_value("target").get_str(), "7fffff0000000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(info.find_value("difficulty").write(), "4.656542373906925e-10");
    EXPECT_EQ(info.find_value("time").get_int<int64_t>(), int64_t{tip->nTime});
    EXPECT_EQ(info.find_value("mediantime").get_int<int64_t>(), tip->GetMedianTimePast());
    EXPECT_EQ(info.find_value("chainwork").get_str(), tip->nChainWork.GetHex());
    EXPECT_GT(info.find_value("size_on_disk").get_int<int64_t>(), 0);
    EXPECT_FALSE(info.find_value("pruned").get_bool());
    // Without a warning the member is still there, as an empty array.
    EXPECT_EQ(info.find_value("warnings").write(), "[]");

    Node().warnings->Set(node::Warning::CLOCK_OUT_OF_SYNC, Untranslated("clock is off"));
    EXPECT_EQ(Call("getblockchaininfo").find_value("warnings").write(), "[\"clock is off\"]");
    // This setting changes the shape from an array of strings to one string. It sits in the
    // process-wide arguments, so it has to be reset below for the tests that follow.
    g_args.ForceSetArg("-deprecatedrpc", "warnings");
    EXPECT_EQ(Call("getblockchaininfo").find_value("warnings").get_str(), "clock is off");
    Node().warnings->Unset(node::Warning::CLOCK_OUT_OF_SYNC);
    EXPECT_EQ(Call("getblockchaininfo").find_value("warnings").get_str(), "");
    // The option stays set but no longer names "warnings", which is enough to bring the array
    // back.
    g_args.ForceSetArg("-deprecatedrpc", "");
    EXPECT_EQ(Call("getblockchaininfo").find_value("warnings").write(), "[]");

    node::NodeContext no_warnings;
    // Two owners now hold the same chainman. The release at the end of the test gives it up again
    // before no_warnings is destroyed, otherwise it would be deleted twice.
    no_warnings.chainman.reset(chain->chainman.get());
    const std::any context{&no_warnings};
    ExpectError(Error("getblockchaininfo", "[]", &context), RPC_ERR_GENERAL, "node.warnings");
    (void)no_warnings.chainman.release();
}

// A block on prev whose version signals the test deployment (bit 28) or not.
CBlockIndex* MinedSignalling(indextest::IndexFixture& f, const CBlockIndex* prev, bool signal)
{
    auto block = f.chain->Build(prev);
    // Both versions have the leading bits 001 that mark a version-bits block; 0x30000000 is
    // 0x20000000 plus 1 << 28.
    block->nVersion = signal ? 0x30000000 : 0x20000000;
    // From the anchor at 200 the target eases only for late blocks: one
    // jump of twenty half-lives brings it back to the easiest.
    if (prev->nHeight == 200) block->nTime = prev->nTime + 20 * f.chain->chainman->GetConsensus().nAsertHalfLife;
    // Version and time are part of the hashed header, so they have to be settled before the block
    // is finished.
    f.chain->Finish(*block);
    EXPECT_TRUE(f.chain->chainman->ProcessNewBlock(block, true, true, nullptr));
    return f.chain->Lookup(block->GetHash());
}

TEST_F(BlockchainRpcTest, DeploymentInfoThroughEveryState)
{
    // Genesis: buried ones apply to the next block; taproot always active.
    UniValue info{Call("getdeploymentinfo")};
    EXPECT_EQ(Keys(info), (std::vector<std::string>{"hash", "height", "script_flags", "deployments"}));
    EXPECT_EQ(info.find_value("height").get_int<int>(), 0);
    // A reference into info, which must not be reassigned while deps is in use.
    const UniValue& deps{info.find_value("deployments")};
    EXPECT_EQ(Keys(deps), (std::vector<std::string>{"bip34", "bip66", "bip65", "csv", "segwit", "testdummy", "taproot"}));
    // Height 1 counts as active at genesis because the reply describes the rules for the next
    // block, which is at height 1.
    EXPECT_EQ(deps.find_value("bip34").write(), R"({"type":"buried","active":true,"height":1})");
    EXPECT_EQ(deps.find_value("segwit").write(), R"({"type":"buried","active":true,"height":0})");
    EXPECT_EQ(deps.find_value("testdummy").write(),
              R"({"type":"bip9","active":false,"bip9":{"start_time":0,"timeout":9223372036854775807,)"
              R"("min_activation_height":0,"status":"defined","since":0,"status_next":"defined"}})");
    EXPECT_EQ(deps.find_value("taproot").find_value("bip9").find_value("status").get_str(), "active");
    EXPECT_EQ(deps.find_value("taproot").find_value("height").get_int<int>(), 0);
    std::vector<std::string> flags;
    for (const UniValue& f : info.find_value("script_flags").get_values()) flags.push_back(f.get_str());
    EXPECT_NE(std::find(flags.begin(), flags.end(), "P2SH"), flags.end());
    EXPECT_NE(std::find(flags.begin(), flags.end(), "TAPROOT"), flags.end());

    // Returns a copy of the member, so the result stays valid after the full reply is gone.
    const auto testdummy = [&](const CBlockIndex* block) {
        return Call("getdeploymentinfo", Quoted(block->GetBlockHash())).find_value("deployments").find_value("testdummy");
    };
    // Past height 200 the target follows the block times: keep them on the
    // 600 s spacing, with the clock ahead of the last one.
    chain->time_step = 600;
    // Allows 500 spacings of 600 s, more than the 432 blocks mined here, plus the jump of twenty
    // half-lives. With an earlier clock the late blocks would lie too far in the future to be
    // accepted.
    SetMockTime(int64_t{chain->Tip()->nTime} + 500 * 600 + 20 * chain->chainman->GetConsensus().nAsertHalfLife);
    // Period 0 (heights 0..143): defined, started from 144.
    const CBlockIndex* tip{chain->Tip()};
    for (int h = 1; h <= 143; ++h) tip = MinedSignalling(*this, tip, false);
    EXPECT_EQ(testdummy(tip).find_value("bip9").find_value("status_next").get_str(), "started");
    // Period 1: 36 blocks without the bit (still possible), then 108 with it.
    for (int h = 144; h <= 179; ++h) tip = MinedSignalling(*this, tip, false);
    // Of 144 blocks 36 have passed, leaving 108, exactly the threshold, so "possible" is still
    // true with no signal so far.
    const UniValue at179{testdummy(tip)};
    EXPECT_EQ(at179.find_value("bip9").write(),
              R"({"bit":28,"start_time":0,"timeout":9223372036854775807,"min_activation_height":0,)"
              R"("status":"started","since":144,"status_next":"started",)"
              R"("statistics":{"period":144,"elapsed":36,"count":0,"threshold":108,"possible":true},)"
              R"("signalling":")" + std::string(36, '-') + R"("})");
    EXPECT_FALSE(at179.find_value("active").get_bool());
    EXPECT_TRUE(at179.find_value("height").is_null());
    // A side block without the bit: answered along its own ancestry, and the
    // threshold is out of reach there.
    const CBlockIndex* side{MinedSignalling(*this, tip, false)};
    const CBlockIndex* main_next{MinedSignalling(*this, tip, true)};
    // Both siblings have equal work, so main_next is not on the active chain when it is queried;
    // the answer has to come from the block's own ancestry.
    ASSERT_EQ(chain->Tip(), side) << "first seen stays the tip";
    EXPECT_EQ(testdummy(side).find_value("bip9").find_value("statistics").write(),
              R"({"period":144,"elapsed":37,"count":0,"threshold":108,"possible":false})");
    const UniValue on_main{testdummy(main_next).find_value("bip9")};
    EXPECT_EQ(on_main.find_value("statistics").write(),
              R"({"period":144,"elapsed":37,"count":1,"threshold":108,"possible":true})");
    EXPECT_EQ(on_main.find_value("signalling").get_str(), std::string(36, '-') + "#");

    tip = main_next;
    // Heights 181 to 287 are 107 signalling blocks; with the one at 180 that makes exactly 108,
    // the least that locks in.
    for (int h = 181; h <= 287; ++h) tip = MinedSignalling(*this, tip, true);
    EXPECT_EQ(testdummy(tip).find_value("bip9").find_value("status_next").get_str(), "locked_in");
    // Locked in: three statistics, the signalling string, no height yet.
    tip = MinedSignalling(*this, tip, false);
    const UniValue locked{testdummy(tip)};
    EXPECT_EQ(locked.find_value("bip9").find_value("status").get_str(), "locked_in");
    // Once locked in, signals no longer decide anything, so threshold and possible are left out
    // while counting goes on.
    EXPECT_EQ(locked.find_value("bip9").find_value("statistics").write(), R"({"period":144,"elapsed":1,"count":0})");
    EXPECT_EQ(locked.find_value("bip9").find_value("signalling").get_str(), "-");
    EXPECT_TRUE(locked.find_value("height").is_null());
    for (int h = 289; h <= 431; ++h) tip = MinedSignalling(*this, tip, false);
    const UniValue last_locked{testdummy(tip)};
    // Block 431 is itself still locked in, but the next one, 432, is active; so "active" is
    // already true and the height is known.
    EXPECT_EQ(last_locked.find_value("height").get_int<int>(), 432);
    EXPECT_TRUE(last_locked.find_value("active").get_bool());
    EXPECT_EQ(last_locked.find_value("bip9").find_value("status_next").get_str(), "active");
    tip = MinedSignalling(*this, tip, false);
    // Block 432 is the first whose own status is active. The bit, the statistics and the
    // signalling string are gone from the reply.
    EXPECT_EQ(testdummy(tip).write(),
              R"({"type":"bip9","height":432,"active":true,"bip9":{"start_time":0,"timeout":9223372036854775807,)"
              R"("min_activation_height":0,"status":"active","since":432,"status_next":"active"}})");

    ExpectError(Error("getdeploymentinfo", Quoted(kUnknownHash)), RPC_ERR_NOT_FOUND, "Block not found");
    ExpectError(Error("getdeploymentinfo", R"(["xyz"])"), RPC_ERR_PARAMETER, "blockhash must be of length 64");
    // A null argument means the tip, the same as leaving it out.
    EXPECT_EQ(Call("getdeploymentinfo", "[null]").find_value("hash").get_str(), chain->Tip()->GetBlockHash().GetHex());
}

TEST_F(BlockchainRpcTest, HelpListingAndSecondRegistration)
{
    const std::string listing{table.help("", Request("help", "[]", &Node()))};
    EXPECT_TRUE(listing.starts_with("== Blockchain ==\n")) << listing;
    // The newline on both sides makes the first three match a whole line, arguments included, and
    // not just the start of a longer name.
    for (const char* line : {"\ngetblockcount\n", "\ngetblockhash height\n", "\ngetchaintips\n", "\ngetdifficulty"}) {
        EXPECT_NE(listing.find(line), std::string::npos) << line;
    }
    // Hidden commands are left out of the listing, yet asking for one by name below still returns
    // its help.
    for (const char* hidden : {"syncwithvalidationinterfacequeue", "invalidateblock", "reconsiderblock"}) {
        EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden;
    }
    const std::string invalidate_help{table.help("invalidateblock", Request("help", "[]", &Node()))};
    EXPECT_TRUE(invalidate_help.starts_with("invalidateblock \"blockhash\"\n\nPermanently marks a block as invalid"))
        << invalidate_help;
    EXPECT_EQ(listing.find("== Hidden =="), std::string::npos);
    const std::string sync_help{table.help("syncwithvalidationinterfacequeue", Request("help", "[]", &Node()))};
    EXPECT_TRUE(sync_help.starts_with("syncwithvalidationinterfacequeue\n\nWaits for the validation interface queue"))
        << sync_help;

    // Each summary, argument, result and example in that order.
    const std::string header_help{table.help("getblockheader", Request("help", "[]", &Node()))};
    size_t pos{0};
    for (const char* part : {"If verbose is false, returns a string", "The block hash",
                             "true for a json object, false for the hex-encoded data",
                             "The number of confirmations, or -1 if the block is not on the main chain",
                             "A string that is serialized, hex-encoded data for block 'hash'", "Examples:",
                             "getblockheader \"00000000c937983704a73af28acdec37b049d214adbda81d7e2a3dd146f6ed09\""}) {
        // Each search starts at the previous hit, so a part that stands too early in the text is
        // not found and the order is checked along with the content.
        const size_t next{header_help.find(part, pos)};
        ASSERT_NE(next, std::string::npos) << part << "\n" << header_help;
        pos = next;
    }

    // Registering the same commands again must neither break a call nor list anything twice; the
    // listing has to come out identical.
    RegisterBlockchainRPCCommands(table);
    EXPECT_EQ(Call("getblockcount").get_int<int>(), 0);
    EXPECT_EQ(table.help("", Request("help", "[]", &Node())), listing);
}

} // namespace

// The group's table holds exactly its thirty commands.
TEST(BlockchainCommandTable, HoldsExactlyTheGroupsCommands)
{
    // Listing names needs neither a node nor finished warmup, so this test does without the
    // fixture.
    CRPCTable table;
    RegisterBlockchainRPCCommands(table);
    std::vector<std::string> expected{
        "getblockchaininfo", "getchaintxstats", "getblockstats", "getbestblockhash", "getblockcount", "getblock",
        "getblockfrompeer", "getblockhash", "getblockheader", "getchaintips", "getdifficulty", "getdeploymentinfo",
        "gettxout", "gettxoutsetinfo", "pruneblockchain", "verifychain", "preciousblock", "scantxoutset", "scanblocks",
        "getdescriptoractivity", "getblockfilter", "dumptxoutset", "loadtxoutset", "getchainstates", "invalidateblock",
        "reconsiderblock", "waitfornewblock", "waitforblock", "waitforblockheight", "syncwithvalidationinterfacequeue"};
    ASSERT_EQ(expected.size(), 30u);
    // The table lists its names in sorted order. Comparing the whole vectors then catches a name
    // too many as well as one too few.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(table.listCommands(), expected);
}
