/*
 * Sends requests to a REST server on a loopback port and compares status and body with values
 * computed here from the node's own blocks, transactions, undo data and filters. One RestEnv is
 * built for the whole RestTest suite, so the chain, mempool and indexes are shared state. A test
 * that alters that state, such as the warm-up flag, the pruning bits, the filter index or the
 * context given to the handlers, puts it back before it ends. Requests pass through RestTest::Get,
 * which checks the rules on content type and line endings before the test sees the reply. The
 * format parser is tested at the end without a node.
 */
#include <node/rest_fixture.h>

#include <lib/signing.h>

#include <core_io.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <rpc/server.h>
#include <undo.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using resttest::RestEnv;

namespace {

// Gives the network serialization as a string, so it can be compared directly with a response
// body. The length is passed explicitly because the bytes may contain zeros, which would otherwise
// end the string early.
template <typename T>
std::string Ser(const T& value)
{
    DataStream ss;
    ss << value;
    return std::string(reinterpret_cast<const char*>(ss.data()), ss.size());
}
// Transactions serialize only with a chosen parameter set. The witness form is picked because the
// fixture's P2WPKH spends carry their signatures there, and a form without witnesses would give
// different bytes.
std::string SerTx(const CTransactionRef& tx)
{
    DataStream ss;
    ss << TX_SER_WITH_WITNESS(*tx);
    return std::string(reinterpret_cast<const char*>(ss.data()), ss.size());
}
std::string Hex(const std::string& bytes) { return HexStr(MakeUCharSpan(bytes)); }
// ParseHex gives an empty vector for malformed input, so a typo in a literal turns into an empty
// string. As a request body that would also change the request from POST to GET, see RestEnv::Get.
std::string Unhex(const std::string& hex)
{
    const auto bytes = ParseHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// A well-formed hash, 64 hex digits, that matches no block or transaction in the fixture. It gets
// past hash parsing and so reaches the lookup failures.
const std::string ZEROS(64, '0');
// Bodies are compared exactly, so the CRLF belongs to the expected text. The extension list must
// agree with AvailableRESTFormats, which the last test pins down.
const std::string FORMAT_ERROR = "output format not found (available: .bin, .hex, .json)\r\n";
const std::string JSON_ONLY = "output format not found (available: json)\r\n";

// Shares one environment between its tests, because building the chain and syncing two indexes for
// each test would be slow. Tests must therefore not rely on running first or last, and must undo
// what they change.
class RestTest : public testlib::SigningContextTest
{
protected:
    // Owned by the suite: set in SetUpTestSuite, deleted and nulled in TearDownTestSuite. The
    // static helpers below dereference it without a check, so they may be called only between
    // those two.
    static inline RestEnv* env = nullptr;

    static void SetUpTestSuite()
    {
        // The base setup comes first because the RestEnv constructor already creates and submits
        // signed spends.
        SigningContextTest::SetUpTestSuite();
        env = new RestEnv;
    }
    static void TearDownTestSuite()
    {
        // Reverse of the setup order. The RestEnv destructor stops the REST handlers, the server
        // and the indexes, and this has to finish while the base suite's state still exists.
        delete env;
        env = nullptr;
        SigningContextTest::TearDownTestSuite();
    }

    // Checks the answer rules every reply must keep: errors are text ending
    // in CRLF, hex and JSON end in a newline.
    static httptest::Reply Get(const std::string& target, const std::string& body = "")
    {
        // An empty body sends a GET, any other body a POST. Each call opens a new client, so no
        // connection state carries over between requests.
        httptest::Reply reply = env->Get(target, body);
        // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. A failed
        // check is recorded and the reply still goes back to the caller.
        EXPECT_TRUE(reply.answered) << target;
        const std::string& type = reply.headers["content-type"];
        if (reply.status == 200) {
            // Binary replies are raw serialized bytes with no line ending, so they are exempt from
            // the newline rule.
            if (type != "application/octet-stream") {
                EXPECT_TRUE(type == "text/plain" || type == "application/json") << target;
                EXPECT_EQ(reply.body.back(), '\n') << target;
            }
        } else if (reply.status != 500 || type == "text/plain") {
            // A 500 reply gets here only if it declares text/plain; with another content type
            // neither check applies to it.
            EXPECT_EQ(type, "text/plain") << target;
            // The min keeps the start position in range for short bodies. With one byte it is 1 -
            // 1 = 0, so the comparison simply fails, whereas size - 2 would wrap around and make
            // substr throw.
            EXPECT_EQ(reply.body.substr(reply.body.size() - std::min<size_t>(2, reply.body.size())), "\r\n") << target;
        }
        return reply;
    }
    // GetHex prints the bytes in reverse of their serialized order, which is the form the request
    // paths take.
    static std::string BlockHash() { return env->block->GetHash().GetHex(); }
    static int Height(const CBlockIndex* index) { return index->nHeight; }
    static const CBlockIndex* Tip() { return env->s.Tip(); }

    // The block's record in its block file, read and unmasked here.
    static std::string FileRecord(const CBlockIndex& index)
    {
        // Works without the node's own block reader, so that a fault in that reader cannot hide in
        // both sides of a comparison.
        const fs::path blocks = env->s.dir.path() / "blocks";
        std::ifstream key_file{blocks / "xor.dat", std::ios::binary};
        std::string key{std::istreambuf_iterator<char>(key_file), {}};
        // Nine bytes is the size of an eight-byte vector serialized with its one-byte length in
        // front. Dropping the first byte leaves the key itself.
        if (key.size() == 9) key.erase(0, 1);
        // Anything that is not eight bytes by now, including the empty string read from an absent
        // file, is replaced, so that key[i % 8] below stays in range.
        if (key.size() != 8) key.assign(8, '\0');
        // File numbers are padded to five digits: nFile 0 gives blk00000.dat.
        std::ifstream file{blocks / fs::PathFromUtf8(tinyformat::format("blk%05u.dat", index.nFile)), std::ios::binary};
        std::string data{std::istreambuf_iterator<char>(file), {}};
        // The mask repeats by position in the file, not in the record, so the whole file is
        // unmasked from byte 0. Starting at nDataPos would misalign the key unless that offset
        // were a multiple of eight.
        for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % 8];
        // nDataPos points at the block's first byte, and the four bytes before it hold the length
        // in little-endian order. For the first block in a file, the network magic fills bytes 0
        // to 3, the length 4 to 7, and the block starts at 8.
        const uint32_t size = ReadLE32(reinterpret_cast<const uint8_t*>(data.data()) + index.nDataPos - 4);
        return data.substr(index.nDataPos, size);
    }
};

// Checks only that each target succeeds; the contents are compared in the later tests.
TEST_F(RestTest, EveryPrefixAnswersInEachOfItsFormats)
{
    const std::string h = BlockHash();
    const std::string txid = env->spend->GetHash().GetHex();
    struct Case {
        std::string target;
        int status;
    };
    std::vector<Case> cases;
    // These endpoints serve all three formats. The block part request is listed separately because
    // its JSON form is refused, and the mempool, chain and deployment endpoints because they
    // answer in JSON only.
    for (const char* ext : {".bin", ".hex", ".json"}) {
        cases.push_back({"/rest/tx/" + txid + ext, 200});
        cases.push_back({"/rest/block/" + h + ext, 200});
        cases.push_back({"/rest/block/notxdetails/" + h + ext, 200});
        cases.push_back({"/rest/blockfilter/basic/" + h + ext, 200});
        cases.push_back({"/rest/blockfilterheaders/basic/" + h + ext, 200});
        cases.push_back({"/rest/headers/" + h + ext, 200});
        // An outpoint is written as txid-index. Output 1 of spend stays unspent, while output 0 is
        // used by the pooled transaction.
        cases.push_back({"/rest/getutxos/" + txid + "-1" + ext, 200});
        cases.push_back({"/rest/blockhashbyheight/1" + std::string{ext}, 200});
        cases.push_back({"/rest/spenttxouts/" + h + ext, 200});
    }
    for (const char* ext : {".bin", ".hex"}) cases.push_back({"/rest/blockpart/" + h + ext + "?offset=0&size=80", 200});
    cases.push_back({"/rest/mempool/info.json", 200});
    cases.push_back({"/rest/mempool/contents.json", 200});
    cases.push_back({"/rest/chaininfo.json", 200});
    cases.push_back({"/rest/deploymentinfo.json", 200});
    cases.push_back({"/rest/deploymentinfo/" + h + ".json", 200});
    for (const Case& c : cases) EXPECT_EQ(Get(c.target).status, c.status) << c.target;
}

TEST_F(RestTest, BinaryAndHexBodiesEqualTheStoredAndSerializedBytes)
{
    const std::string h = BlockHash();
    const std::string record = FileRecord(*env->block_index);
    // Fatal, because the comparisons below use record as their reference. Once it equals the
    // serialized block, they test the reply against both the file and the block in memory.
    ASSERT_EQ(record, Ser(TX_SER_WITH_WITNESS(*env->block)));
    EXPECT_EQ(Get("/rest/block/" + h + ".bin").body, record);
    EXPECT_EQ(Get("/rest/block/notxdetails/" + h + ".hex").body, Hex(record) + "\n");
    // The first 80 bytes of a block are its header.
    EXPECT_EQ(Get("/rest/blockpart/" + h + ".bin?offset=0&size=80").body, record.substr(0, 80));
    // Offset 80 is the first byte after the header: the transaction count, here 3 for the
    // coinbase, spend and other, followed by two bytes of the coinbase's version.
    EXPECT_EQ(Get("/rest/blockpart/" + h + ".hex?offset=80&size=3").body, Hex(record.substr(80, 3)) + "\n");

    // Headers from the block on: its own 80 bytes, then its successor's.
    const CBlockIndex* next = WITH_LOCK(cs_main, return env->s.chainman->ActiveChain().Next(env->block_index));
    // The fixture mines one more block on top of this one, so next is not null. That block is read
    // from disk because the fixture keeps no copy of it.
    CBlock next_block;
    ASSERT_TRUE(env->s.chainman->m_blockman.ReadBlock(next_block, *next));
    // Headers follow each other with no count and no separator, so two of them are 160 bytes, or
    // 320 hex digits before the newline.
    const std::string two = Ser(env->block->GetBlockHeader()) + Ser(next_block.GetBlockHeader());
    EXPECT_EQ(Get("/rest/headers/" + h + ".bin?count=2").body, two);
    EXPECT_EQ(Get("/rest/headers/" + h + ".hex?count=2").body, Hex(two) + "\n");

    // spend is in a block and pooled only in the mempool, so these two requests cover both places
    // where a transaction can be found.
    EXPECT_EQ(Get("/rest/tx/" + env->spend->GetHash().GetHex() + ".bin").body, SerTx(env->spend));
    EXPECT_EQ(Get("/rest/tx/" + env->pooled->GetHash().GetHex() + ".hex").body, Hex(SerTx(env->pooled)) + "\n");
    const std::string json = Get("/rest/tx/" + env->spend->GetHash().GetHex() + ".json").body;
    // The searched text has no space after the colon, so this relies on the JSON being written
    // without indentation.
    EXPECT_NE(json.find("\"blockhash\":\"" + h + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"hex\":\"" + Hex(SerTx(env->spend)) + "\""), std::string::npos);
}

// Pins the exact error text and, through inputs that are wrong in two ways, the order of the
// checks. An unknown hash with a bare trailing dot answers "not found" and not the format error,
// so the lookup comes before the format is judged.
TEST_F(RestTest, StatusTable)
{
    const std::string h = BlockHash();
    const std::string txid = env->spend->GetHash().GetHex();
    // Read at run time so that the out-of-range row asks for the first height above the chain,
    // whatever length the fixture gives it.
    const int tip = Height(Tip());
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The rejected value is echoed after URL decoding: %2B5 comes back as +5 and %205 as a 5 with
    // a leading space. Both are refused, so a count may hold neither a sign nor a space. The
    // values 0 and 2001 sit just outside the accepted range.
    const std::string count_message = "Header count is invalid or out of acceptable range (1-2000): ";
    // An unrecognised extension stays part of the hash, so .JSON and .xml give 400 "Invalid hash",
    // while no extension or a lone dot leaves a good hash and gives the 404 format error. The size
    // 18446744073709551615 is 2^64 - 1: added to offset 1 it wraps to 0 in 64 bits, so a plain sum
    // would look in range. The height 1^x is echoed as 1x, without the caret. The last row sets no
    // verbose value and is refused like verbose=true, which shows the default.
    const std::vector<Case> cases{
        {"/rest/tx/" + txid + ".JSON", 400, "Invalid hash: " + txid + ".JSON\r\n"},
        {"/rest/tx/" + txid + ".xml?x=1", 400, "Invalid hash: " + txid + ".xml\r\n"},
        {"/rest/block/" + h.substr(1) + ".bin", 400, "Invalid hash: " + h.substr(1) + "\r\n"},
        {"/rest/tx/" + ZEROS + ".json", 404, ZEROS + " not found\r\n"},
        {"/rest/tx/" + ZEROS + ".", 404, ZEROS + " not found\r\n"},
        {"/rest/block/" + ZEROS + ".bin", 404, ZEROS + " not found\r\n"},
        {"/rest/tx/" + txid, 404, FORMAT_ERROR},
        {"/rest/tx/" + txid + ".", 404, FORMAT_ERROR},
        {"/rest/block/" + h, 404, FORMAT_ERROR},
        {"/rest/headers/" + h, 404, FORMAT_ERROR},
        {"/rest/chaininfo.bin", 404, JSON_ONLY},
        {"/rest/chaininfo/anything.hex", 404, JSON_ONLY},
        {"/rest/deploymentinfo.hex", 404, JSON_ONLY},
        {"/rest/mempool/info.bin", 404, JSON_ONLY},
        {"/rest/deploymentinfo/" + ZEROS + ".json", 400, "Block not found\r\n"},
        {"/rest/deploymentinfo/xyz.json", 400, "Invalid hash: xyz\r\n"},
        {"/rest/headers/" + h + ".bin?count=0", 400, count_message + "0\r\n"},
        {"/rest/headers/" + h + ".bin?count=2001", 400, count_message + "2001\r\n"},
        {"/rest/headers/" + h + ".bin?count=%2B5", 400, count_message + "+5\r\n"},
        {"/rest/headers/" + h + ".bin?count=%205", 400, count_message + " 5\r\n"},
        {"/rest/headers/+5/" + h + ".bin", 400, count_message + "+5\r\n"},
        {"/rest/headers/5x/" + h + ".bin", 400, count_message + "5x\r\n"},
        {"/rest/headers/1/2/" + h + ".bin", 400, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>\r\n"},
        {"/rest/blockpart/" + h + ".bin?size=80", 400, "Block part offset missing or invalid\r\n"},
        {"/rest/blockpart/" + h + ".bin", 400, "Block part offset missing or invalid\r\n"},
        {"/rest/blockpart/" + h + ".bin?offset=-1&size=80", 400, "Block part offset missing or invalid\r\n"},
        {"/rest/blockpart/" + h + ".bin?offset=0", 400, "Block part size missing or invalid\r\n"},
        {"/rest/blockpart/" + h + ".bin?offset=0&size=0", 400, "Bad block part offset/size 0/0 for " + h + "\r\n"},
        {"/rest/blockpart/" + h + ".bin?offset=1&size=18446744073709551615", 400,
         "Bad block part offset/size 1/18446744073709551615 for " + h + "\r\n"},
        {"/rest/blockpart/" + h + ".json?offset=0&size=80", 400, "JSON output is not supported for this request type\r\n"},
        {"/rest/blockhashbyheight/-1.bin", 400, "Invalid height: -1\r\n"},
        {"/rest/blockhashbyheight/1^x.bin", 400, "Invalid height: 1x\r\n"},
        {"/rest/blockhashbyheight/" + std::to_string(tip + 1) + ".bin", 404, "Block height out of range\r\n"},
        {"/rest/mempool/other.json", 400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json\r\n"},
        {"/rest/mempool/contents.json?verbose=TRUE", 400,
         "The \"verbose\" query parameter must be either \"true\" or \"false\".\r\n"},
        {"/rest/mempool/contents.json?mempool_sequence=1", 400,
         "The \"mempool_sequence\" query parameter must be either \"true\" or \"false\".\r\n"},
        {"/rest/mempool/contents.json?verbose=true&mempool_sequence=true", 400,
         "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")\r\n"},
        {"/rest/mempool/contents.json?mempool_sequence=true", 400,
         "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")\r\n"},
    };
    for (const Case& c : cases) {
        const httptest::Reply reply = Get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
}

TEST_F(RestTest, HeadersCountsPathFormAndEmptyRuns)
{
    const std::string genesis = WITH_LOCK(cs_main, return env->s.chainman->ActiveChain()[0]->GetBlockHash().GetHex());
    // Five headers of 80 bytes make 400. The path form with the count before the hash must give
    // the same bytes, and so must a request without a count, which fixes the default at five.
    const httptest::Reply query = Get("/rest/headers/" + genesis + ".bin?count=5");
    EXPECT_EQ(query.body.size(), 5u * 80);
    EXPECT_EQ(Get("/rest/headers/5/" + genesis + ".bin").body, query.body);
    EXPECT_EQ(Get("/rest/headers/" + genesis + ".bin").body, query.body);
    const httptest::Reply all = Get("/rest/headers/" + genesis + ".bin?count=2000");
    EXPECT_EQ(all.status, 200);
    // A count larger than the chain is not an error; the run stops at the tip. Heights start at 0,
    // so from genesis there are tip height + 1 headers. Asking for nine from the tip itself gives
    // just one.
    EXPECT_EQ(all.body.size(), size_t(Height(Tip()) + 1) * 80);
    EXPECT_EQ(Get("/rest/headers/" + Tip()->GetBlockHash().GetHex() + ".bin?count=9").body.size(), 80u);

    // Unknown and stale blocks: an empty list in every format.
    for (const std::string& hash : {ZEROS, env->stale->GetBlockHash().GetHex()}) {
        // The stale block has an index entry but is not on the active chain, so it yields no
        // headers, just like an unknown hash. An empty run is zero bytes in binary, a lone newline
        // in hex and an empty array in JSON.
        EXPECT_EQ(Get("/rest/headers/" + hash + ".bin").body, "");
        EXPECT_EQ(Get("/rest/headers/" + hash + ".hex").body, "\n");
        EXPECT_EQ(Get("/rest/headers/" + hash + ".json").body, "[]\n");
        EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + hash + ".json").body, "[]\n");
    }
}

TEST_F(RestTest, BlockHashByHeightForms)
{
    const int tip = Height(Tip());
    const std::string target = "/rest/blockhashbyheight/" + std::to_string(tip);
    const std::string bin = Get(target + ".bin").body;
    ASSERT_EQ(bin, Ser(Tip()->GetBlockHash()));
    // A uint256 serializes in the reverse of its displayed byte order. The binary reply uses the
    // serialized order and the hex reply the displayed one, so here, unlike for blocks and
    // headers, the hex body is not simply the hex of the binary body.
    std::string reversed(bin.rbegin(), bin.rend());
    EXPECT_EQ(Get(target + ".hex").body, Hex(reversed) + "\n");
    EXPECT_EQ(Get(target + ".json").body, "{\"blockhash\":\"" + Tip()->GetBlockHash().GetHex() + "\"}\n");
    EXPECT_EQ(Get(target).body, FORMAT_ERROR);
}

TEST_F(RestTest, MempoolContentsForms)
{
    // The order of the ids is not assumed, so each is searched for. Without verbose the reply is a
    // plain array; asking for the sequence as well must add a named field.
    const std::string ids = Get("/rest/mempool/contents.json?verbose=false").body;
    EXPECT_NE(ids.find(env->pooled->GetHash().GetHex()), std::string::npos);
    EXPECT_NE(ids.find(env->child->GetHash().GetHex()), std::string::npos);
    EXPECT_EQ(ids.front(), '[');
    const std::string sequence = Get("/rest/mempool/contents.json?verbose=false&mempool_sequence=true").body;
    EXPECT_NE(sequence.find("\"mempool_sequence\":"), std::string::npos) << sequence;
    // No query at all means verbose: an object with one entry for each transaction, keyed by its
    // id.
    const std::string verbose = Get("/rest/mempool/contents.json").body;
    EXPECT_EQ(verbose.front(), '{');
    EXPECT_NE(verbose.find("\"" + env->child->GetHash().GetHex() + "\":{"), std::string::npos);
}

TEST_F(RestTest, WarmUpAnswers503AfterTheBlockPartQuery)
{
    // Warm-up is process-wide state, so it must be ended again before another test sends a
    // request. The checks below are non-fatal for that reason: a mismatch still lets the function
    // reach SetRPCWarmupFinished.
    SetRPCWarmupStarting();
    SetRPCWarmupStatus("Loading block index…");
    // The status text is repeated in the reply unchanged, including the non-ASCII ellipsis.
    const std::string busy = "Service temporarily unavailable: Loading block index…\r\n";
    const std::string h = BlockHash();
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // Several targets are malformed as well, such as the hash xyz or the empty getutxos request,
    // yet answer 503, so warm-up is checked before they are parsed. Block parts differ: offset and
    // size are read first, so a missing size gives 400 even now, and only a complete query gets as
    // far as 503.
    const std::vector<Case> cases{
        {"/rest/tx/" + ZEROS + ".bin", 503, busy},
        {"/rest/block/xyz.bin", 503, busy},
        {"/rest/chaininfo.json", 503, busy},
        {"/rest/mempool/other.json", 503, busy},
        {"/rest/getutxos.bin", 503, busy},
        {"/rest/blockfilter/basic/" + h + ".bin", 503, busy},
        {"/rest/blockpart/" + h + ".bin?offset=0", 400, "Block part size missing or invalid\r\n"},
        {"/rest/blockpart/" + h + ".bin?offset=0&size=1", 503, busy},
    };
    for (const Case& c : cases) {
        const httptest::Reply reply = Get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.body) << c.target;
    }
    SetRPCWarmupFinished();
}

TEST_F(RestTest, MissingBlockData)
{
    // A header-only block, and a stored block made to look pruned.
    auto header_only = env->s.Build(Tip(), {}, 0, env->s.p2wpkh);
    env->s.Finish(*header_only);
    BlockValidationState state;
    const CBlockHeader header = header_only->GetBlockHeader();
    // Only the header is submitted, so the block gets an index entry but no stored data and the
    // tip does not move. The entry stays after the test.
    ASSERT_TRUE(env->s.chainman->ProcessNewBlockHeaders({&header, 1}, true, state));
    const std::string unstored = header_only->GetHash().GetHex();
    EXPECT_EQ(Get("/rest/block/" + unstored + ".bin").body, unstored + " not available (not fully downloaded)\r\n");
    EXPECT_EQ(Get("/rest/blockfilter/basic/" + unstored + ".bin").body,
              "Filter not found. Block was not connected to active chain.\r\n");

    // The parent of the stale block is where the fork began, so it is on the active chain and has
    // real data. Lookup returns a pointer through which its status can be changed.
    CBlockIndex* pruned = env->s.Lookup(env->stale->pprev->GetBlockHash());
    // The whole status word is saved, so the restore does not depend on which bits were cleared.
    const uint32_t status = pruned->nStatus;
    {
        LOCK(cs_main);
        // Missing data alone does not count as pruned: the block manager must also have noted that
        // pruning took place. Both changes are in memory only and the block files stay as they
        // are, so undoing them restores the block completely.
        env->s.chainman->m_blockman.m_have_pruned = true;
        pruned->nStatus &= ~(BLOCK_HAVE_DATA | BLOCK_HAVE_UNDO);
    }
    const std::string hash = pruned->GetBlockHash().GetHex();
    EXPECT_EQ(Get("/rest/block/" + hash + ".bin").body, hash + " not available (pruned data)\r\n");
    EXPECT_EQ(Get("/rest/blockpart/" + hash + ".bin?offset=0&size=1").body, hash + " not available (pruned data)\r\n");
    // Spent outputs come from the undo data, so this endpoint reports that as absent and does not
    // mention pruning.
    EXPECT_EQ(Get("/rest/spenttxouts/" + hash + ".bin").body, hash + " undo not available\r\n");
    {
        // The checks since the change are non-fatal, so this restore also runs after a mismatch.
        // Without it, later tests would see the block as pruned.
        LOCK(cs_main);
        env->s.chainman->m_blockman.m_have_pruned = false;
        pruned->nStatus = status;
    }
}

// Parses a binary unspent-output answer into its bitmap and records.
struct UtxoAnswer {
    // Height and hash of the chain tip at which the answer was made, not of the outputs found.
    int32_t height;
    uint256 tip;
    // One bit for each requested outpoint in request order, lowest bit of the first byte first; a
    // set bit means unspent.
    std::vector<unsigned char> bitmap;
    // Height and output for the set bits only, in request order, so its index does not match the
    // request once an outpoint is missing.
    std::vector<std::pair<uint32_t, CTxOut>> found;
};
UtxoAnswer ParseUtxos(const std::string& body)
{
    UtxoAnswer out;
    // The reader only views the body, which must outlive it. Reading past the end throws, so a
    // truncated answer fails the test.
    SpanReader reader{std::as_bytes(std::span{body})};
    // The read order is the wire order: four bytes of height, 32 bytes of hash, then the bitmap
    // with its length in front.
    reader >> out.height >> out.tip >> out.bitmap;
    const uint64_t n = ReadCompactSize(reader);
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t version, height;
        CTxOut txout;
        reader >> version >> height >> txout;
        EXPECT_EQ(version, 0u);
        out.found.emplace_back(height, txout);
    }
    // Leftover bytes would mean that the record count or a record's layout is not what was parsed.
    EXPECT_TRUE(reader.empty());
    return out;
}

TEST_F(RestTest, UnspentOutputs)
{
    const std::string spend = env->spend->GetHash().GetHex();
    const std::string other = env->other->GetHash().GetHex();
    const std::string child = env->child->GetHash().GetHex();
    // Three outpoints, of which the middle one does not exist, so that a gap in the answer can be
    // told from a short list.
    const std::string path = "/rest/getutxos/" + spend + "-1/" + ZEROS + "-0/" + other + "-0";

    const UtxoAnswer bin = ParseUtxos(Get(path + ".bin").body);
    EXPECT_EQ(bin.height, Height(Tip()));
    EXPECT_EQ(bin.tip, Tip()->GetBlockHash());
    // Requests 0 and 2 are found, so bits 0 and 2 are set: 1 + 4 = 5.
    EXPECT_EQ(bin.bitmap, std::vector<unsigned char>{0x05});
    ASSERT_EQ(bin.found.size(), 2u);
    EXPECT_EQ(bin.found[0].first, uint32_t(Height(env->block_index)));
    EXPECT_EQ(bin.found[0].second, env->spend->vout[1]);
    EXPECT_EQ(bin.found[1].second, env->other->vout[0]);
    const std::string json = Get(path + ".json").body;
    // Only the part before the outputs is compared. The JSON bitmap reads left to right in request
    // order, so the same answer is written 101.
    EXPECT_EQ(json.substr(0, json.find("\"utxos\"")),
              "{\"chainHeight\":" + std::to_string(Height(Tip())) + ",\"chaintipHash\":\"" +
                  Tip()->GetBlockHash().GetHex() + "\",\"bitmap\":\"101\",");

    // spend:0 is spent in the mempool; child:0 exists only there.
    const std::string pair = spend + "-0/" + child + "-0";
    const UtxoAnswer with_pool = ParseUtxos(Get("/rest/getutxos/checkmempool/" + pair + ".bin").body);
    // With the mempool applied, spend:0 is gone because pooled uses it, and child:0 appears. Only
    // bit 1 is set, giving 2. Without the mempool the picture is reversed and bit 0 gives 1.
    EXPECT_EQ(with_pool.bitmap, std::vector<unsigned char>{0x02});
    ASSERT_EQ(with_pool.found.size(), 1u);
    // 2^31 - 1 stands in for the height of an output that no block holds yet.
    EXPECT_EQ(with_pool.found[0].first, 2147483647u);
    EXPECT_EQ(with_pool.found[0].second, env->child->vout[0]);
    const UtxoAnswer without = ParseUtxos(Get("/rest/getutxos/" + pair + ".bin").body);
    EXPECT_EQ(without.bitmap, std::vector<unsigned char>{0x01});
    ASSERT_EQ(without.found.size(), 1u);
    EXPECT_EQ(without.found[0].first, uint32_t(Height(env->block_index)));
    // The body form with the flag byte set answers like the path form.
    DataStream body;
    // Layout of the body: one flag byte asking for the mempool, a compact count, then 36 bytes for
    // each outpoint (32 of hash, 4 of index), 74 bytes in total here.
    body << uint8_t{1};
    WriteCompactSize(body, 2);
    body << COutPoint{env->spend->GetHash(), 0} << COutPoint{env->child->GetHash(), 0};
    const std::string raw(reinterpret_cast<const char*>(body.data()), body.size());
    EXPECT_EQ(ParseUtxos(Get("/rest/getutxos.bin", raw).body).bitmap, std::vector<unsigned char>{0x02});
    // The hex form takes the same body as hex text and returns the hex of the binary answer.
    EXPECT_EQ(Get("/rest/getutxos.hex", Hex(raw)).body, Hex(Get("/rest/getutxos.bin", raw).body) + "\n");
}

TEST_F(RestTest, UnspentOutputQueryErrors)
{
    const std::string id = env->spend->GetHash().GetHex();
    std::string sixteen = "/rest/getutxos";
    for (int i = 0; i < 16; ++i) sixteen += "/" + id + "-" + std::to_string(i);
    // Cutting at the last slash drops the sixteenth outpoint and leaves fifteen, the largest
    // number accepted.
    const std::string fifteen = sixteen.substr(0, sixteen.rfind('/'));
    // The answer to a request for no outpoints: height, tip hash, then a zero length for the
    // bitmap and a zero count of outputs, 4 + 32 + 2 = 38 bytes.
    const std::string empty_answer = Ser(int32_t(Height(Tip()))) + Ser(Tip()->GetBlockHash()) + std::string(2, '\0');
    struct Case {
        std::string target;
        std::string body;
        int status;
        std::string answer;
    };
    // Bodies start with the flag byte and a compact count. In 01fe00000002, fe announces four
    // little-endian bytes, 0x02000000 = 33554432. In 01fd0500 the count 5 uses a longer form than
    // it needs, which is a parse error. 35 filler bytes are one short of an outpoint. Text that
    // decodes to nothing asks for no outpoints and succeeds, and bytes after the counted outpoints
    // are ignored. The index 4294967296 is one more than 32 bits can hold.
    const std::vector<Case> cases{
        {sixteen + ".bin", "", 400, "Error: max outpoints exceeded (max: 15, tried: 16)\r\n"},
        // A short body claiming 33554432 outpoints is refused on its count,
        // before anything is read or allocated for them.
        {"/rest/getutxos.bin", Unhex("01fe00000002"), 400, "Error: max outpoints exceeded (max: 15, tried: 33554432)\r\n"},
        {"/rest/getutxos.hex", "01fe00000002", 400, "Error: max outpoints exceeded (max: 15, tried: 33554432)\r\n"},
        {"/rest/getutxos.bin", Unhex("0110"), 400, "Error: max outpoints exceeded (max: 15, tried: 16)\r\n"},
        {"/rest/getutxos.bin", Unhex("01fd0500"), 400, "Parse error\r\n"},
        {"/rest/getutxos.bin", Unhex("0101") + std::string(35, 'x'), 400, "Parse error\r\n"},
        {"/rest/getutxos.bin", Unhex("01"), 400, "Parse error\r\n"},
        {"/rest/getutxos/" + id + "-1.bin", Unhex("0100"), 400,
         "Combination of URI scheme inputs and raw post data is not allowed\r\n"},
        {"/rest/getutxos.hex", "not hex", 200, Hex(empty_answer) + "\n"},
        {"/rest/getutxos.bin", Unhex("0100") + "trailing", 200, empty_answer},
        {"/rest/getutxos/checkmempool.bin", "", 400, "Error: empty request\r\n"},
        {"/rest/getutxos.json", Unhex("0100"), 400, "Error: empty request\r\n"},
        {"/rest/getutxos.bin", "", 400, "Error: empty request\r\n"},
        {"/rest/getutxos/" + id + "-0-1.bin", "", 400, "Parse error\r\n"},
        {"/rest/getutxos/" + id + ".bin", "", 400, "Parse error\r\n"},
        {"/rest/getutxos/" + id + "-.bin", "", 400, "Parse error\r\n"},
        {"/rest/getutxos/" + id + "--1.bin", "", 400, "Parse error\r\n"},
        {"/rest/getutxos/" + id + "-4294967296.bin", "", 400, "Parse error\r\n"},
        {"/rest/getutxos/" + id + "-0/.bin", "", 400, "Parse error\r\n"},
        {"/rest/getutxos/" + id + "-0", "", 404, FORMAT_ERROR},
    };
    for (const Case& c : cases) {
        const httptest::Reply reply = Get(c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, c.answer) << c.target;
    }
    // Most of these output indexes do not exist, but an unknown outpoint only leaves its bit
    // clear, so the request at the limit succeeds.
    EXPECT_EQ(Get(fifteen + ".bin").status, 200);
    // A body beside path inputs is ignored by the JSON form.
    EXPECT_EQ(Get("/rest/getutxos/" + id + "-1.json", Unhex("0100")).status, 200);
}

TEST_F(RestTest, SpentOutputs)
{
    const std::string genesis = WITH_LOCK(cs_main, return env->s.chainman->ActiveChain()[0]->GetBlockHash().GetHex());
    // The genesis block spends nothing: a count of one transaction, then zero outputs for its
    // coinbase. The length 2 is given explicitly because the literal contains a zero byte.
    EXPECT_EQ(Get("/rest/spenttxouts/" + genesis + ".bin").body, std::string("\x01\x00", 2));
    EXPECT_EQ(Get("/rest/spenttxouts/" + genesis + ".json").body, "[[]]\n");

    const std::string h = BlockHash();
    // spend and other use these two coinbases, and the reply lists the outputs in the order of the
    // block's transactions.
    const CTxOut& first = env->s.coinbases[2].out;
    const CTxOut& second = env->s.coinbases[3].out;
    // 03 counts the transactions with the coinbase included, 00 is the coinbase's empty list, and
    // each spend then has 01 followed by its one output.
    EXPECT_EQ(Get("/rest/spenttxouts/" + h + ".bin").body,
              Unhex("0300") + Unhex("01") + Ser(first) + Unhex("01") + Ser(second));
    const std::string json = Get("/rest/spenttxouts/" + h + ".json").body;
    // The amount is formatted with the node's own conversion so that its decimals match the reply.
    const std::string first_value = "[[],[{\"value\":" + ValueFromAmount(first.nValue).write() + ",";
    EXPECT_EQ(json.substr(0, first_value.size()), first_value) << json;
    EXPECT_NE(json.find("\"hex\":\"" + HexStr(std::span{first.scriptPubKey.data(), first.scriptPubKey.size()}) + "\""), std::string::npos);
    EXPECT_NE(json.find("\"address\":"), std::string::npos);
    EXPECT_EQ(Get("/rest/spenttxouts/" + ZEROS + ".bin").body, ZEROS + " not found\r\n");
    EXPECT_EQ(Get("/rest/spenttxouts/a/b.bin").body, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>\r\n");
}

TEST_F(RestTest, BlockFilters)
{
    const std::string h = BlockHash();
    CBlockUndo undo;
    // A basic filter covers the scripts of spent outputs as well as new ones, and the block itself
    // does not contain the spent ones, so the undo data is needed to rebuild it.
    ASSERT_TRUE(env->s.chainman->m_blockman.ReadBlockUndo(undo, *env->block_index));
    const BlockFilter filter{BlockFilterType::BASIC, *env->block, undo};
    // The binary form is the whole serialized filter object, while the JSON form holds the encoded
    // filter alone.
    EXPECT_EQ(Get("/rest/blockfilter/basic/" + h + ".bin").body, Ser(filter));
    EXPECT_EQ(Get("/rest/blockfilter/basic/" + h + ".json").body,
              "{\"filter\":\"" + HexStr(filter.GetEncodedFilter()) + "\"}\n");

    uint256 prev_header;
    // Each filter header commits to the one before it, so the expected value needs the parent's
    // header from the index.
    ASSERT_TRUE(GetBlockFilterIndex(BlockFilterType::BASIC)->LookupFilterHeader(env->block_index->pprev, prev_header));
    const uint256 header = filter.ComputeHeader(prev_header);
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + h + ".bin?count=1").body, Ser(header));
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/1/" + h + ".json").body, "[\"" + header.GetHex() + "\"]\n");
    // Filter headers are 32 bytes; this block and its successor give 64.
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + h + ".bin?count=2").body.size(), 64u);

    struct Case {
        std::string target;
        std::string answer;
    };
    // The stale block was connected once, so it is not reported as unconnected, and the index is
    // synced, so it is not reported as behind. Only this message remains for it.
    const std::string corrupt = "Filter not found. This error is unexpected and indicates index corruption.\r\n";
    // The row with both an unknown filter type and a bad hash answers with the hash error, so the
    // hash is parsed before the type is looked up.
    const std::vector<Case> cases{
        {"/rest/blockfilter/foo/xyz.bin", "Invalid hash: xyz\r\n"},
        {"/rest/blockfilter/foo/" + h + ".bin", "Unknown filtertype foo\r\n"},
        {"/rest/blockfilter/" + h + ".bin", "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>\r\n"},
        {"/rest/blockfilter/basic/" + ZEROS + ".bin", ZEROS + " not found\r\n"},
        // Connected once, reorganised away before the index was built.
        {"/rest/blockfilter/basic/" + env->stale->GetBlockHash().GetHex() + ".bin", corrupt},
        {"/rest/blockfilterheaders/basic/xyz.bin", "Invalid hash: xyz\r\n"},
        {"/rest/blockfilterheaders/foo/" + h + ".bin", "Unknown filtertype foo\r\n"},
        {"/rest/blockfilterheaders/basic/" + h + ".bin?count=2001",
         "Header count is invalid or out of acceptable range (1-2000): 2001\r\n"},
        {"/rest/blockfilterheaders/basic/" + h + ".bin?count=0",
         "Header count is invalid or out of acceptable range (1-2000): 0\r\n"},
        {"/rest/blockfilterheaders/basic/1/2/" + h + ".bin",
         "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Get(c.target).body, c.answer) << c.target;
}

TEST_F(RestTest, FilterAnswersWhileTheIndexIsBehindOrOff)
{
    const std::string h = BlockHash();
    // Destroys the index, so the type is valid but nothing serves it, which gives a different
    // message from an unknown type.
    env->StopFilterIndex();
    EXPECT_EQ(Get("/rest/blockfilter/basic/" + h + ".bin").body, "Index is not enabled for filtertype basic\r\n");
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + h + ".bin").body, "Index is not enabled for filtertype basic\r\n");

    // The new index is empty and its sync is not started, so it stays behind the chain for as long
    // as the test needs, without a race.
    env->StartFilterIndex(/*sync=*/false);
    const std::string behind = "Filter not found. Block filters are still in the process of being indexed.\r\n";
    EXPECT_EQ(Get("/rest/blockfilter/basic/" + h + ".bin").body, behind);
    EXPECT_EQ(Get("/rest/blockfilterheaders/basic/" + h + ".bin").body, behind);
    // The idle index must be destroyed before a new one of the same type can be created. The
    // replacement is built from scratch and waited for, so later tests find it fully synced.
    env->StopFilterIndex();
    env->StartFilterIndex(/*sync=*/true);
}

TEST_F(RestTest, MissingNodeComponents)
{
    const std::string txid = env->spend->GetHash().GetHex();
    // Has neither a chain-state manager nor a mempool. The handlers get a pointer to it, so it
    // must outlive their registration; they are given the real node again before this function
    // returns.
    node::NodeContext empty;
    struct Case {
        std::any context;
        std::string target;
        int status;
        std::string text;
    };
    const std::vector<Case> cases{
        {std::any{}, "/rest/tx/" + txid + ".json", 500, "Node context not found!"},
        {std::any{static_cast<node::NodeContext*>(nullptr)}, "/rest/tx/" + txid + ".json", 500, "Node context not found!"},
        // The transaction endpoint reaches the block manager through the
        // chain-state manager's accessor, never through the bare member.
        {std::any{&empty}, "/rest/tx/" + txid + ".json", 500, "Chainman disabled or instance not found!"},
        {std::any{&empty}, "/rest/block/" + BlockHash() + ".bin", 500, "Chainman disabled or instance not found!"},
        {std::any{&empty}, "/rest/getutxos/" + txid + "-0.bin", 500, "Chainman disabled or instance not found!"},
        {std::any{&empty}, "/rest/mempool/info.json", 404, "Mempool disabled or instance not found\r\n"},
    };
    for (const Case& c : cases) {
        // The context is fixed when the handlers are registered, so changing it means removing
        // them and registering them again. The HTTP server keeps running meanwhile.
        StopREST();
        StartREST(c.context);
        const httptest::Reply reply = Get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        // A search and not an equality check, since only this part of the message is pinned here.
        EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
    }
    StopREST();
    StartREST(std::any{&env->node});
}

// Calls the parser directly. The query is cut at the question mark first, then the text after the
// last dot is matched: abc.json?x=1.bin becomes abc.json and so JSON with abc, and a.b.hex keeps
// a.b. An unknown or upper-case extension stays in the parameter, as in abc.BIN, but a lone
// trailing dot is removed.
TEST(RestFormatTest, ParseRESTFormat)
{
    struct Case {
        std::string in;
        RESTFormat format;
        std::string param;
    };
    const std::vector<Case> cases{
        {"abc.json", RESTFormat::JSON, "abc"},
        {"abc.json?x=1.bin", RESTFormat::JSON, "abc"},
        {"a.b.hex", RESTFormat::HEX, "a.b"},
        {"abc.bin", RESTFormat::BINARY, "abc"},
        {"abc", RESTFormat::NONE, "abc"},
        {"abc.", RESTFormat::NONE, "abc"},
        {"abc.BIN", RESTFormat::NONE, "abc.BIN"},
        {"abc.xml?q", RESTFormat::NONE, "abc.xml"},
        {"?a.json", RESTFormat::NONE, ""},
    };
    for (const Case& c : cases) {
        // Filled in by the call, so it is compared only afterwards. It is fresh for each case, so
        // no earlier result can carry over.
        std::string param;
        EXPECT_EQ(ParseRESTFormat(param, c.in), c.format) << c.in;
        EXPECT_EQ(param, c.param) << c.in;
    }
    EXPECT_EQ(AvailableRESTFormats(), ".bin, .hex, .json");
}

} // namespace
