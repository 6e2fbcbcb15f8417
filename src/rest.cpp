/*
 * Answers read-only HTTP requests about blocks, transactions, filters, the chain and the mempool
 * in binary, hex or JSON. StartREST registers one table of prefixes and handlers with the HTTP
 * server, and StopREST removes the same entries. A handler typically splits its path into argument
 * and format, checks the argument, gets the node's objects from the context and reads chain state
 * under cs_main. The reply then goes out through shared writers that pick the form. Helpers that
 * fail send the error reply themselves, so their callers just return false.
 */
#include <rest.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <undo.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <validation.h>

#include <json/univalue.h>

#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr int HTTP_OK{200};
constexpr int HTTP_BAD_REQUEST{400};
constexpr int HTTP_NOT_FOUND{404};
constexpr int HTTP_INTERNAL_SERVER_ERROR{500};
constexpr int HTTP_SERVICE_UNAVAILABLE{503};

using RESTHandler = bool (*)(const std::any& context, HTTPRequest* req, const std::string& str_uri_part);

struct FormatName {
    RESTFormat format;
    const char* name;
};
constexpr FormatName REST_FORMATS[]{
    {RESTFormat::NONE, ""},
    {RESTFormat::BINARY, "bin"},
    {RESTFormat::HEX, "hex"},
    {RESTFormat::JSON, "json"},
};

// Sends a plain-text error and returns false, the failure value of a handler, so a handler can
// reply and leave in one statement. Helpers that return a pointer or an optional drop this value;
// their callers must not reply again.
bool ReplyRESTError(HTTPRequest* req, int status, const std::string& message)
{
    req->WriteHeader("Content-Type", "text/plain");
    req->WriteReply(status, message + "\r\n");
    return false;
}

bool ReplyFormatError(HTTPRequest* req)
{
    return ReplyRESTError(req, HTTP_NOT_FOUND, "output format not found (available: " + AvailableRESTFormats() + ")");
}

bool ReplyJsonOnly(HTTPRequest* req)
{
    return ReplyRESTError(req, HTTP_NOT_FOUND, "output format not found (available: json)");
}

bool ReplyInvalidHash(HTTPRequest* req, const std::string& text)
{
    return ReplyRESTError(req, HTTP_BAD_REQUEST, "Invalid hash: " + text);
}

// Turns requests away with 503 and the warmup status while the node is still starting. False means
// the reply is already sent.
bool CheckRESTWarmup(HTTPRequest* req)
{
    std::string status;
    if (RPCIsInWarmup(&status)) {
        return ReplyRESTError(req, HTTP_SERVICE_UNAVAILABLE, "Service temporarily unavailable: " + status);
    }
    return true;
}

// The context holds a pointer to the node, not the node itself. The pointer form of any_cast gives
// null instead of throwing when the type differs, so a wrong or empty context ends as null.
node::NodeContext* ContextOf(const std::any& context)
{
    auto* const* node = std::any_cast<node::NodeContext*>(&context);
    return node ? *node : nullptr;
}

// Replies 500 when the context has no node. The default argument is evaluated at the call, so loc
// names the handler that asked rather than this helper.
node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req,
                                  const std::source_location loc = std::source_location::current())
{
    node::NodeContext* node = ContextOf(context);
    if (!node) ReplyRESTError(req, HTTP_INTERNAL_SERVER_ERROR, StrFormatInternalBug("Node context not found!", loc));
    return node;
}

// Null covers both a missing node and a node without a chainstate manager; the 500 reply has then
// been sent. The node keeps ownership of the result.
ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req,
                               const std::source_location loc = std::source_location::current())
{
    node::NodeContext* node = ContextOf(context);
    if (!node || !node->chainman) {
        ReplyRESTError(req, HTTP_INTERNAL_SERVER_ERROR,
                       StrFormatInternalBug("Chainman disabled or instance not found!", loc));
        return nullptr;
    }
    return node->chainman.get();
}

// Unlike a missing chainstate manager, an absent mempool answers 404: it counts as something this
// node does not offer, not as an internal bug.
CTxMemPool* GetMempool(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node = ContextOf(context);
    if (!node || !node->mempool) {
        ReplyRESTError(req, HTTP_NOT_FOUND, "Mempool disabled or instance not found");
        return nullptr;
    }
    return node->mempool.get();
}

void WriteAnswer(HTTPRequest* req, const char* content_type, std::span<const std::byte> body)
{
    req->WriteHeader("Content-Type", content_type);
    req->WriteReply(HTTP_OK, body);
}

void WriteAnswer(HTTPRequest* req, const char* content_type, const std::string& body)
{
    WriteAnswer(req, content_type, std::as_bytes(std::span{body}));
}

bool WriteJson(HTTPRequest* req, const UniValue& value)
{
    WriteAnswer(req, "application/json", value.write() + "\n");
    return true;
}

// The answer of an endpoint with all three formats: the bytes as they are,
// their hex, or the JSON value; the format error for none.
template <typename JsonFn>
bool WriteBytesOrJson(HTTPRequest* req, RESTFormat format, std::span<const std::byte> bytes, JsonFn&& json)
{
    // There is no default case, so the compiler can warn when a new format is left out. json is
    // called only in its own case, which spares the other forms the work.
    switch (format) {
    case RESTFormat::BINARY:
        WriteAnswer(req, "application/octet-stream", bytes);
        return true;
    case RESTFormat::HEX:
        WriteAnswer(req, "text/plain", HexStr(UCharSpanCast(bytes)) + "\n");
        return true;
    case RESTFormat::JSON:
        return WriteJson(req, json());
    case RESTFormat::NONE:
        break;
    }
    return ReplyFormatError(req);
}

// Bytes are built only for the binary and hex forms.
template <typename BytesFn, typename JsonFn>
bool WriteSerializedOrJson(HTTPRequest* req, RESTFormat format, BytesFn&& bytes, JsonFn&& json)
{
    DataStream ss;
    // For JSON and for no format ss stays empty, and WriteBytesOrJson does not use it then.
    if (format == RESTFormat::BINARY || format == RESTFormat::HEX) bytes(ss);
    return WriteBytesOrJson(req, format, std::span{ss}, std::forward<JsonFn>(json));
}

// Reads a query parameter; a query the library refuses answers 400 with
// its text.
bool ReadQueryParameter(HTTPRequest* req, const std::string& key, std::optional<std::string>& out)
{
    try {
        out = req->GetQueryParameter(key);
        // An absent parameter is not a failure: the result is true with out empty, and the caller
        // chooses the default.
        return true;
    } catch (const std::runtime_error& e) {
        return ReplyRESTError(req, HTTP_BAD_REQUEST, e.what());
    }
}

// The count of a header query: the path's piece when given, else the
// "count" query parameter, else 5; must be 1 to REST_MAX_HEADERS.
std::optional<size_t> ParseHeaderCount(HTTPRequest* req, std::optional<std::string> raw_count)
{
    if (!raw_count) {
        if (!ReadQueryParameter(req, "count", raw_count)) return std::nullopt;
        if (!raw_count) raw_count = "5";
    }
    // The unsigned type leaves no room for negative counts. Texts such as 0 or 12x get the 400
    // reply, which quotes them.
    const auto count = ToIntegral<uint64_t>(*raw_count);
    if (!count || *count < 1 || *count > REST_MAX_HEADERS) {
        ReplyRESTError(req, HTTP_BAD_REQUEST,
                       tinyformat::format("Header count is invalid or out of acceptable range (1-%u): %s",
                                          REST_MAX_HEADERS, *raw_count));
        return std::nullopt;
    }
    return size_t(*count);
}

// Up to count entries of the active chain from the block of hash on; none
// when it is unknown or off the active chain. Takes cs_main.
std::vector<const CBlockIndex*> ActiveChainRun(ChainstateManager& chainman, const uint256& hash, size_t count,
                                               const CBlockIndex** tip_out = nullptr)
{
    std::vector<const CBlockIndex*> entries;
    LOCK(cs_main);
    const CChain& active = chainman.ActiveChain();
    // Read under the same lock as the run, so tip and entries belong to one state of the chain.
    if (tip_out) *tip_out = active.Tip();
    const CBlockIndex* index = chainman.m_blockman.LookupBlockIndex(hash);
    while (index && active.Contains(index)) {
        entries.push_back(index);
        // Tested after the push, so count must be at least 1; 0 would never match and the run
        // would go on to the tip. Starting two blocks below the tip with count 5 gives 3 entries.
        if (entries.size() == count) break;
        index = active.Next(index);
    }
    return entries;
}

// Looks up one transaction by its id. An unknown suffix stays in hash_str and so fails as an
// invalid hash; a bare hash passes and gets the format error only at the end, after the lookup.
bool rest_tx(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string hash_str;
    const RESTFormat format = ParseRESTFormat(hash_str, str_uri_part);
    const auto hash = Txid::FromHex(hash_str);
    if (!hash) return ReplyInvalidHash(req, hash_str);

    // Waits until the index has caught up with the current chain, so a transaction of a
    // just-connected block is not reported missing.
    if (g_transaction_index) g_transaction_index->BlockUntilSyncedToCurrentChain();

    const node::NodeContext* node = GetNodeContext(context, req);
    if (!node) return false;
    ChainstateManager* chainman = GetChainman(context, req);
    if (!chainman) return false;
    uint256 block_hash;
    const CTransactionRef tx = node::GetTransaction(nullptr, node->mempool.get(), *hash, chainman->m_blockman, block_hash);
    if (!tx) return ReplyRESTError(req, HTTP_NOT_FOUND, hash_str + " not found");

    return WriteSerializedOrJson(
        req, format, [&](DataStream& ss) { ss << TX_SER_WITH_WITNESS(*tx); },
        [&] {
            UniValue entry(UniValue::VType::Object);
            TxToUniv(*tx, block_hash, entry, /*include_hex=*/true, /*txundo=*/nullptr, TxVerbosity::SHOW_DETAILS);
            return entry;
        });
}

// Shared by the block endpoints. verbosity sets the depth of the JSON answer, and leaving it empty
// refuses JSON; block_part limits the read to an offset and a size. Binary and hex send the bytes
// as read from the block file; only JSON parses the block.
bool ServeRESTBlock(const std::any& context, HTTPRequest* req, const std::string& str_uri_part,
                    std::optional<TxVerbosity> verbosity, std::optional<std::pair<uint64_t, uint64_t>> block_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string hash_str;
    const RESTFormat format = ParseRESTFormat(hash_str, str_uri_part);
    const auto hash = uint256::FromHex(hash_str);
    if (!hash) return ReplyInvalidHash(req, hash_str);
    ChainstateManager* chainman = GetChainman(context, req);
    if (!chainman) return false;

    // Both pointers are used after cs_main is released, which relies on block index entries
    // staying in place while the chainstate manager lives.
    const CBlockIndex* tip;
    const CBlockIndex* index;
    FlatFilePos pos;
    {
        // Position and availability are read under cs_main because pruning and downloads change
        // them. The lock ends before the disk read, so a slow disk does not hold up the rest of
        // the node.
        LOCK(cs_main);
        tip = chainman->ActiveChain().Tip();
        index = chainman->m_blockman.LookupBlockIndex(*hash);
        if (!index) return ReplyRESTError(req, HTTP_NOT_FOUND, hash_str + " not found");
        if (!(index->nStatus & BLOCK_HAVE_DATA)) {
            if (chainman->m_blockman.IsBlockPruned(*index)) {
                return ReplyRESTError(req, HTTP_NOT_FOUND, hash_str + " not available (pruned data)");
            }
            return ReplyRESTError(req, HTTP_NOT_FOUND, hash_str + " not available (not fully downloaded)");
        }
        pos = FlatFilePos{index->nFile, index->nDataPos};
    }

    const auto data = chainman->m_blockman.ReadRawBlock(pos, block_part);
    if (!data) {
        switch (data.error()) {
        case node::ReadRawError::IO_ERROR:
            return ReplyRESTError(req, HTTP_INTERNAL_SERVER_ERROR, "I/O error reading " + hash_str);
        case node::ReadRawError::BAD_PART_RANGE:
            // Reading block_part relies on this error arising only when a part was asked for.
            return ReplyRESTError(req, HTTP_BAD_REQUEST,
                                  tinyformat::format("Bad block part offset/size %d/%d for %s", block_part->first,
                                                     block_part->second, hash_str));
        }
        return ReplyRESTError(req, HTTP_INTERNAL_SERVER_ERROR, "I/O error reading " + hash_str);
    }

    // Must come before the JSON callback, which reads *verbosity. A part of a block could not be
    // parsed as a block anyway.
    if (format == RESTFormat::JSON && !verbosity) {
        return ReplyRESTError(req, HTTP_BAD_REQUEST, "JSON output is not supported for this request type");
    }
    return WriteBytesOrJson(req, format, std::span{*data}, [&] {
        CBlock block;
        SpanReader{*data} >> TX_SER_WITH_WITNESS(block);
        return blockToJSON(chainman->m_blockman, block, *tip, *index, *verbosity, chainman->GetConsensus().powLimit);
    });
}

bool rest_block_extended(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    return ServeRESTBlock(context, req, str_uri_part, TxVerbosity::SHOW_DETAILS_WITH_PREVOUT, std::nullopt);
}

bool rest_block_notxdetails(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    return ServeRESTBlock(context, req, str_uri_part, TxVerbosity::SHOW_IDS, std::nullopt);
}

// Offset and size are both required. They are checked before the path; warmup, hash and block
// lookup are left to ServeRESTBlock. For offset=80 and size=100 the pair {80, 100} is passed on,
// without a verbosity, which rules JSON out.
bool rest_block_part(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    std::optional<std::string> offset_text, size_text;
    if (!ReadQueryParameter(req, "offset", offset_text)) return false;
    const auto offset = ToIntegral<uint64_t>(offset_text.value_or(""));
    if (!offset) return ReplyRESTError(req, HTTP_BAD_REQUEST, "Block part offset missing or invalid");
    if (!ReadQueryParameter(req, "size", size_text)) return false;
    const auto size = ToIntegral<uint64_t>(size_text.value_or(""));
    if (!size) return ReplyRESTError(req, HTTP_BAD_REQUEST, "Block part size missing or invalid");
    return ServeRESTBlock(context, req, str_uri_part, std::nullopt, std::pair{*offset, *size});
}

// Answers a run of active-chain headers starting at the given block. A hash that is unknown or off
// the active chain is not an error: the run is then empty, as is the JSON list.
bool rest_headers(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string param;
    const RESTFormat format = ParseRESTFormat(param, str_uri_part);
    const std::vector<std::string> path = util::Split(param, "/");

    std::optional<std::string> raw_count;
    std::string hash_str;
    // Two path forms are accepted: 5/HASH.json carries the count itself, while HASH.json leaves
    // raw_count empty so that ParseHeaderCount reads the query.
    if (path.size() == 2) {
        raw_count = path[0];
        hash_str = path[1];
    } else if (path.size() == 1) {
        hash_str = path[0];
    } else {
        return ReplyRESTError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>");
    }
    const auto count = ParseHeaderCount(req, raw_count);
    if (!count) return false;
    const auto hash = uint256::FromHex(hash_str);
    if (!hash) return ReplyInvalidHash(req, hash_str);
    ChainstateManager* chainman = GetChainman(context, req);
    if (!chainman) return false;

    const CBlockIndex* tip = nullptr;
    const std::vector<const CBlockIndex*> headers = ActiveChainRun(*chainman, *hash, *count, &tip);
    return WriteSerializedOrJson(
        req, format,
        [&](DataStream& ss) {
            for (const CBlockIndex* index : headers) ss << index->GetHeader();
        },
        [&] {
            UniValue list(UniValue::VType::Array);
            for (const CBlockIndex* index : headers) {
                // A chain without a tip contains no blocks, so headers is then empty and this line
                // never dereferences a null tip.
                list.push_back(blockheaderToJSON(*tip, *index, chainman->GetConsensus().powLimit));
            }
            return list;
        });
}

// Maps a height to the hash of the active chain's block there. The text must be a whole
// non-negative int32; refused text is sanitized before it is echoed.
bool rest_blockhash_by_height(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string height_str;
    const RESTFormat format = ParseRESTFormat(height_str, str_uri_part);
    const auto height = ToIntegral<int32_t>(height_str);
    if (!height || *height < 0) {
        return ReplyRESTError(req, HTTP_BAD_REQUEST, "Invalid height: " + SanitizeString(height_str, SAFE_CHARS_URI));
    }
    ChainstateManager* chainman = GetChainman(context, req);
    if (!chainman) return false;
    uint256 hash;
    {
        LOCK(cs_main);
        const CChain& active = chainman->ActiveChain();
        // Checked under the same lock as the lookup below, so a reorganisation cannot shorten the
        // chain in between.
        if (*height > active.Height()) return ReplyRESTError(req, HTTP_NOT_FOUND, "Block height out of range");
        hash = active[*height]->GetBlockHash();
    }
    // Gives the GetHex form, the same text as in the JSON answer; the shared writer would give the
    // hex of the serialized bytes instead.
    if (format == RESTFormat::HEX) {
        WriteAnswer(req, "text/plain", hash.GetHex() + "\n");
        return true;
    }
    return WriteSerializedOrJson(
        req, format, [&](DataStream& ss) { ss << hash; },
        [&] {
            UniValue result(UniValue::VType::Object);
            result.push_kv("blockhash", hash.GetHex());
            return result;
        });
}

// Runs the getblockchaininfo RPC in process with no parameters. The context is handed on because
// the RPC finds the node through it.
bool rest_chaininfo(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string param;
    if (ParseRESTFormat(param, str_uri_part) != RESTFormat::JSON) return ReplyJsonOnly(req);
    JSONRPCRequest request;
    request.context = context;
    request.params = UniValue(UniValue::VType::Array);
    return WriteJson(req, getblockchaininfo().HandleRequest(request));
}

// Wraps the getdeploymentinfo RPC. Without a hash the parameter list stays empty and the choice of
// block is left to the RPC. A given hash is checked here first, so a malformed or unknown one gets
// a 400 reply before the RPC runs.
bool rest_deploymentinfo(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string hash_str;
    if (ParseRESTFormat(hash_str, str_uri_part) != RESTFormat::JSON) return ReplyJsonOnly(req);
    JSONRPCRequest request;
    request.context = context;
    request.params = UniValue(UniValue::VType::Array);
    if (!hash_str.empty()) {
        const auto hash = uint256::FromHex(hash_str);
        if (!hash) return ReplyInvalidHash(req, hash_str);
        ChainstateManager* chainman = GetChainman(context, req);
        if (!chainman) return false;
        if (!WITH_LOCK(cs_main, return chainman->m_blockman.LookupBlockIndex(*hash))) {
            return ReplyRESTError(req, HTTP_BAD_REQUEST, "Block not found");
        }
        request.params.push_back(hash_str);
    }
    return WriteJson(req, getdeploymentinfo().HandleRequest(request));
}

// "true" or "false" only, with the fallback when absent.
std::optional<bool> ReadFlagParameter(HTTPRequest* req, const std::string& key, bool fallback)
{
    std::optional<std::string> text;
    if (!ReadQueryParameter(req, key, text)) return std::nullopt;
    if (!text) return fallback;
    if (*text == "true") return true;
    if (*text == "false") return false;
    ReplyRESTError(req, HTTP_BAD_REQUEST,
                   "The \"" + key + "\" query parameter must be either \"true\" or \"false\".");
    return std::nullopt;
}

// Two views of the mempool share this handler. info ignores the query; contents reads two flags.
// Since verbose defaults to true, mempool_sequence=true alone is refused and needs an explicit
// verbose=false beside it.
bool rest_mempool(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string param;
    const RESTFormat format = ParseRESTFormat(param, str_uri_part);
    if (param != "contents" && param != "info") {
        return ReplyRESTError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/mempool/<info|contents>.json");
    }
    const CTxMemPool* mempool = GetMempool(context, req);
    if (!mempool) return false;
    if (format != RESTFormat::JSON) return ReplyJsonOnly(req);

    if (param == "info") return WriteJson(req, MempoolInfoToJSON(*mempool));

    const auto verbose = ReadFlagParameter(req, "verbose", true);
    if (!verbose) return false;
    const auto sequence = ReadFlagParameter(req, "mempool_sequence", false);
    if (!sequence) return false;
    if (*verbose && *sequence) {
        return ReplyRESTError(req, HTTP_BAD_REQUEST,
                              "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")");
    }
    return WriteJson(req, MempoolToJSON(*mempool, *verbose, *sequence));
}

// The body of an unspent-output query: flag byte, CompactSize count and
// that many outpoints. The count is checked against the limit before any
// outpoint is read, so a short body claiming millions costs nothing.
enum class UtxoBodyError { PARSE, TOO_MANY };
// What a body asked for, or why it was refused. When error is set, outpoints is empty; claimed
// keeps the count read from the body for the too-many reply.
struct UtxoBody {
    bool check_mempool{false};
    std::vector<COutPoint> outpoints;
    std::optional<UtxoBodyError> error;
    uint64_t claimed{0};
};

// Reads flag, count and outpoints in that order. Reading past the end throws, so a body that
// claims 3 outpoints but carries 2 ends as PARSE.
UtxoBody ParseUtxoBody(std::span<const std::byte> body)
{
    UtxoBody out;
    try {
        SpanReader reader{body};
        uint8_t flag;
        reader >> flag;
        out.check_mempool = flag != 0;
        out.claimed = ReadCompactSize(reader);
        if (out.claimed > REST_MAX_OUTPOINTS) {
            out.error = UtxoBodyError::TOO_MANY;
            return out;
        }
        out.outpoints.resize(out.claimed);
        for (COutPoint& outpoint : out.outpoints) reader >> outpoint;
    } catch (const std::ios_base::failure&) {
        // The vector was sized before reading, so a failure part way leaves entries that were
        // never filled.
        out.outpoints.clear();
        out.error = UtxoBodyError::PARSE;
    }
    return out;
}

bool ReplyTooManyOutpoints(HTTPRequest* req, uint64_t tried)
{
    return ReplyRESTError(req, HTTP_BAD_REQUEST,
                          tinyformat::format("Error: max outpoints exceeded (max: %d, tried: %d)", REST_MAX_OUTPOINTS, tried));
}

// Reports which of the given outpoints are unspent and returns their coins. The outpoints come
// from the path or, for binary and hex, from the body, but not from both. There is one hit flag
// per outpoint in request order, while only coins that were found are listed, so a reader pairs
// them up through the flags.
bool rest_getutxos(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string param;
    const RESTFormat format = ParseRESTFormat(param, str_uri_part);
    std::vector<std::string> uri_parts;
    // The prefix has no trailing slash, so param begins with one, dropped here. From
    // /checkmempool/TXID-0 come the pieces checkmempool and TXID-0.
    if (param.size() > 1) uri_parts = util::Split(std::string_view{param}.substr(1), "/");

    std::string body = req->ReadBody();
    if (body.empty() && uri_parts.empty()) return ReplyRESTError(req, HTTP_BAD_REQUEST, "Error: empty request");

    bool path_inputs = false;
    bool check_mempool = false;
    std::vector<COutPoint> outpoints;
    if (!uri_parts.empty()) {
        check_mempool = uri_parts[0] == "checkmempool";
        // Only the first piece can be the flag, so the loop starts after it when present. Each
        // other piece must be a txid, a dash and an output number.
        for (size_t i = check_mempool ? 1 : 0; i < uri_parts.size(); ++i) {
            const std::vector<std::string> pieces = util::Split(uri_parts[i], "-");
            if (pieces.size() != 2) return ReplyRESTError(req, HTTP_BAD_REQUEST, "Parse error");
            const auto txid = Txid::FromHex(pieces[0]);
            const auto n = ToIntegral<uint32_t>(pieces[1]);
            if (!txid || !n) return ReplyRESTError(req, HTTP_BAD_REQUEST, "Parse error");
            outpoints.emplace_back(*txid, *n);
        }
        if (outpoints.empty()) return ReplyRESTError(req, HTTP_BAD_REQUEST, "Error: empty request");
        path_inputs = true;
    }

    switch (format) {
    case RESTFormat::HEX:
    case RESTFormat::BINARY: {
        std::vector<uint8_t> decoded;
        std::span<const std::byte> raw = std::as_bytes(std::span{body});
        if (format == RESTFormat::HEX) {
            decoded = TryParseHex<uint8_t>(body).value_or(std::vector<uint8_t>{});
            raw = std::as_bytes(std::span{decoded});
        }
        if (raw.empty()) break;
        if (path_inputs) {
            return ReplyRESTError(req, HTTP_BAD_REQUEST, "Combination of URI scheme inputs and raw post data is not allowed");
        }
        UtxoBody parsed = ParseUtxoBody(raw);
        if (parsed.error == UtxoBodyError::PARSE) return ReplyRESTError(req, HTTP_BAD_REQUEST, "Parse error");
        if (parsed.error == UtxoBodyError::TOO_MANY) return ReplyTooManyOutpoints(req, parsed.claimed);
        check_mempool = parsed.check_mempool;
        outpoints = std::move(parsed.outpoints);
        break;
    }
    case RESTFormat::JSON:
        // JSON requests take their outpoints from the path alone; a body does not count.
        if (!path_inputs) return ReplyRESTError(req, HTTP_BAD_REQUEST, "Error: empty request");
        break;
    case RESTFormat::NONE:
        return ReplyFormatError(req);
    }

    // Limits outpoints from the path; a body's count was already checked before its outpoints were
    // read.
    if (outpoints.size() > REST_MAX_OUTPOINTS) return ReplyTooManyOutpoints(req, outpoints.size());

    ChainstateManager* chainman = GetChainman(context, req);
    if (!chainman) return false;

    std::vector<bool> hits;
    std::vector<Coin> found;
    int32_t active_height;
    uint256 active_hash;
    // Fills hits, found and the tip values. Call it with cs_main held, so that the reported height
    // and hash are those of the chain state the coins came from.
    auto look_up = [&](const CCoinsView& view, const CTxMemPool* mempool) {
        for (const COutPoint& outpoint : outpoints) {
            std::optional<Coin> coin;
            // With a mempool given, an output spent by an unconfirmed transaction counts as gone
            // even though the chain still holds it.
            if (!mempool || !mempool->isSpent(outpoint)) coin = view.GetCoin(outpoint);
            hits.push_back(coin.has_value());
            if (coin) found.push_back(std::move(*coin));
        }
        active_height = chainman->ActiveHeight();
        active_hash = chainman->ActiveTip()->GetBlockHash();
    };
    if (check_mempool) {
        const CTxMemPool* mempool = GetMempool(context, req);
        if (!mempool) return false;
        // cs_main is taken before the mempool lock; code taking them the other way round could
        // deadlock with this. The layered view also finds outputs created by unconfirmed
        // transactions.
        LOCK(cs_main);
        LOCK(mempool->m_pool_mutex);
        CCoinsViewMemPool view(&chainman->ActiveChainstate().CoinsTip(), *mempool);
        look_up(view, mempool);
    } else {
        LOCK(cs_main);
        look_up(chainman->ActiveChainstate().CoinsTip(), nullptr);
    }

    // One bit per outpoint, rounded up to whole bytes, lowest bit first. Ten outpoints need 2
    // bytes, and a hit on the last (i = 9) sets bit 1 of byte 1, 0x02. bitmap_text holds the same
    // flags in plain request order.
    std::vector<unsigned char> bitmap((hits.size() + 7) / 8);
    std::string bitmap_text;
    for (size_t i = 0; i < hits.size(); ++i) {
        bitmap[i / 8] |= uint8_t(hits[i]) << (i % 8);
        bitmap_text += hits[i] ? '1' : '0';
    }

    return WriteSerializedOrJson(
        req, format,
        [&](DataStream& ss) {
            // Clients depend on this layout: tip height, tip hash, bitmap, coin count, then for
            // each coin a zero 32-bit word, its height and its output. Dropping the zero word
            // would shift the fields after it.
            ss << active_height << active_hash << bitmap;
            WriteCompactSize(ss, found.size());
            for (const Coin& coin : found) ss << uint32_t{0} << uint32_t(coin.nHeight) << coin.out;
        },
        [&] {
            UniValue result(UniValue::VType::Object);
            result.push_kv("chainHeight", active_height);
            result.push_kv("chaintipHash", active_hash.GetHex());
            result.push_kv("bitmap", bitmap_text);
            UniValue utxos(UniValue::VType::Array);
            for (const Coin& coin : found) {
                UniValue utxo(UniValue::VType::Object);
                utxo.push_kv("height", int32_t(coin.nHeight));
                utxo.push_kv("value", ValueFromAmount(coin.out.nValue));
                UniValue script(UniValue::VType::Object);
                ScriptToUniv(coin.out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
                utxo.push_kv("scriptPubKey", std::move(script));
                utxos.push_back(std::move(utxo));
            }
            result.push_kv("utxos", std::move(utxos));
            return result;
        });
}

UniValue SpentOutputJson(const CTxOut& out)
{
    UniValue entry(UniValue::VType::Object);
    entry.push_kv("value", ValueFromAmount(out.nValue));
    UniValue script(UniValue::VType::Object);
    ScriptToUniv(out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
    entry.push_kv("scriptPubKey", std::move(script));
    return entry;
}

// Lists, for each transaction of the block, the outputs its inputs spent, taken from the block's
// undo data without reading the block itself. The coinbase spends nothing and has no undo record,
// so an empty entry is put first to stand for it.
bool rest_spent_txouts(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string param;
    const RESTFormat format = ParseRESTFormat(param, str_uri_part);
    const std::vector<std::string> path = util::Split(param, "/");
    if (path.size() != 1) {
        return ReplyRESTError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/spenttxouts/<hash>.<ext>");
    }
    const auto hash = uint256::FromHex(path[0]);
    if (!hash) return ReplyInvalidHash(req, path[0]);
    ChainstateManager* chainman = GetChainman(context, req);
    if (!chainman) return false;
    const CBlockIndex* index = WITH_LOCK(cs_main, return chainman->m_blockman.LookupBlockIndex(*hash));
    if (!index) return ReplyRESTError(req, HTTP_NOT_FOUND, path[0] + " not found");

    CBlockUndo undo;
    // The genesis block has no undo data, so height 0 skips the read and the answer is just the
    // coinbase's empty list.
    if (index->nHeight > 0 && !chainman->m_blockman.ReadBlockUndo(undo, *index)) {
        return ReplyRESTError(req, HTTP_NOT_FOUND, path[0] + " undo not available");
    }

    return WriteSerializedOrJson(
        req, format,
        [&](DataStream& ss) {
            // The extra entry is the coinbase's. A block of 3 transactions has 2 undo records, so
            // 3 is written, then 0 for the coinbase, then the two lists.
            WriteCompactSize(ss, undo.vtxundo.size() + 1);
            WriteCompactSize(ss, 0);
            for (const CTxUndo& tx_undo : undo.vtxundo) {
                WriteCompactSize(ss, tx_undo.vprevout.size());
                for (const Coin& coin : tx_undo.vprevout) ss << coin.out;
            }
        },
        [&] {
            UniValue result(UniValue::VType::Array);
            result.push_back(UniValue(UniValue::VType::Array));
            for (const CTxUndo& tx_undo : undo.vtxundo) {
                UniValue spent(UniValue::VType::Array);
                for (const Coin& coin : tx_undo.vprevout) spent.push_back(SpentOutputJson(coin.out));
                result.push_back(std::move(spent));
            }
            return result;
        });
}

// The running filter index of the named type; answers 400 otherwise.
BlockFilterIndex* FilterIndexByName(HTTPRequest* req, const std::string& name)
{
    BlockFilterType filter_type;
    if (!BlockFilterTypeByName(name, filter_type)) {
        ReplyRESTError(req, HTTP_BAD_REQUEST, "Unknown filtertype " + name);
        return nullptr;
    }
    // Null here means the type is known but no such index is running.
    BlockFilterIndex* index = GetBlockFilterIndex(filter_type);
    if (!index) ReplyRESTError(req, HTTP_BAD_REQUEST, "Index is not enabled for filtertype " + name);
    return index;
}

// Serves one block's filter from the index of the named type. The block must be known but need not
// be on the active chain. When the filter is missing, connected and ready select the explanation
// in the 404 reply.
bool rest_block_filter(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string param;
    const RESTFormat format = ParseRESTFormat(param, str_uri_part);
    const std::vector<std::string> parts = util::Split(param, "/");
    if (parts.size() != 2) {
        return ReplyRESTError(req, HTTP_BAD_REQUEST, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>");
    }
    const auto hash = uint256::FromHex(parts[1]);
    if (!hash) return ReplyInvalidHash(req, parts[1]);
    BlockFilterIndex* filter_index = FilterIndexByName(req, parts[0]);
    if (!filter_index) return false;
    ChainstateManager* chainman = GetChainman(context, req);
    if (!chainman) return false;

    const CBlockIndex* index;
    bool connected;
    {
        LOCK(cs_main);
        index = chainman->m_blockman.LookupBlockIndex(*hash);
        if (!index) return ReplyRESTError(req, HTTP_NOT_FOUND, parts[1] + " not found");
        // Kept for the error text below: a block not validated this far can lack a filter without
        // anything being damaged.
        connected = index->IsValid(BLOCK_VALID_SCRIPTS);
    }

    // Kept rather than acted on at once: an index that is still building may already hold this
    // block's filter.
    const bool ready = filter_index->BlockUntilSyncedToCurrentChain();
    BlockFilter filter;
    if (!filter_index->LookupFilter(index, filter)) {
        std::string message = "Filter not found.";
        if (!connected) {
            message += " Block was not connected to active chain.";
        } else if (ready) {
            message += " This error is unexpected and indicates index corruption.";
        } else {
            message += " Block filters are still in the process of being indexed.";
        }
        return ReplyRESTError(req, HTTP_NOT_FOUND, message);
    }

    return WriteSerializedOrJson(
        req, format, [&](DataStream& ss) { ss << filter; },
        [&] {
            UniValue result(UniValue::VType::Object);
            result.push_kv("filter", HexStr(filter.GetEncodedFilter()));
            return result;
        });
}

// Returns a run of filter headers along the active chain. One missing header fails the whole
// request, so an answer has no gaps. A start block that is unknown or off the active chain gives
// an empty list.
bool rest_filter_header(const std::any& context, HTTPRequest* req, const std::string& str_uri_part)
{
    if (!CheckRESTWarmup(req)) return false;
    std::string param;
    const RESTFormat format = ParseRESTFormat(param, str_uri_part);
    const std::vector<std::string> parts = util::Split(param, "/");

    std::optional<std::string> raw_count;
    std::string hash_str;
    // TYPE/5/HASH.json carries the count in the path; TYPE/HASH.json leaves it to the query.
    if (parts.size() == 3) {
        raw_count = parts[1];
        hash_str = parts[2];
    } else if (parts.size() == 2) {
        hash_str = parts[1];
    } else {
        return ReplyRESTError(req, HTTP_BAD_REQUEST,
                              "Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>");
    }
    const auto count = ParseHeaderCount(req, raw_count);
    if (!count) return false;
    const auto hash = uint256::FromHex(hash_str);
    if (!hash) return ReplyInvalidHash(req, hash_str);
    BlockFilterIndex* filter_index = FilterIndexByName(req, parts[0]);
    if (!filter_index) return false;
    ChainstateManager* chainman = GetChainman(context, req);
    if (!chainman) return false;

    // cs_main is free again once this returns, so waiting for the index below does not hold it.
    const std::vector<const CBlockIndex*> entries = ActiveChainRun(*chainman, *hash, *count);
    const bool ready = filter_index->BlockUntilSyncedToCurrentChain();
    std::vector<uint256> headers;
    headers.reserve(entries.size());
    for (const CBlockIndex* index : entries) {
        uint256 header;
        if (!filter_index->LookupFilterHeader(index, header)) {
            return ReplyRESTError(req, HTTP_NOT_FOUND,
                                  std::string{"Filter not found."} +
                                      (ready ? " This error is unexpected and indicates index corruption."
                                             : " Block filters are still in the process of being indexed."));
        }
        headers.push_back(header);
    }

    return WriteSerializedOrJson(
        req, format,
        [&](DataStream& ss) {
            for (const uint256& header : headers) ss << header;
        },
        [&] {
            UniValue result(UniValue::VType::Array);
            for (const uint256& header : headers) result.push_back(header.GetHex());
            return result;
        });
}

struct RESTPrefix {
    const char* prefix;
    RESTHandler handler;
};
// First match wins, so the longer of two overlapping prefixes comes first.
constexpr RESTPrefix RESTPrefixes[]{
    {"/rest/tx/", rest_tx},
    {"/rest/block/notxdetails/", rest_block_notxdetails},
    {"/rest/block/", rest_block_extended},
    {"/rest/blockpart/", rest_block_part},
    {"/rest/blockfilter/", rest_block_filter},
    {"/rest/blockfilterheaders/", rest_filter_header},
    {"/rest/chaininfo", rest_chaininfo},
    {"/rest/mempool/", rest_mempool},
    {"/rest/headers/", rest_headers},
    {"/rest/getutxos", rest_getutxos},
    {"/rest/deploymentinfo/", rest_deploymentinfo},
    {"/rest/deploymentinfo", rest_deploymentinfo},
    {"/rest/blockhashbyheight/", rest_blockhash_by_height},
    {"/rest/spenttxouts/", rest_spent_txouts},
};

} // namespace

// Splits a request path into the argument, written to param, and the returned format. The suffix
// after the last dot is matched case-sensitively and cut off only when known: abc.json?x=1 gives
// abc and JSON, while abc.xml stays whole and gives NONE.
RESTFormat ParseRESTFormat(std::string& param, const std::string& strReq)
{
    // The query string is never part of the path or its suffix.
    param = strReq.substr(0, strReq.rfind('?'));
    const size_t dot = param.rfind('.');
    if (dot == std::string::npos) return RESTFormat::NONE;
    // A view into param, so it must not be used after the erase below.
    const std::string_view suffix = std::string_view{param}.substr(dot + 1);
    for (const FormatName& entry : REST_FORMATS) {
        if (suffix == entry.name) {
            param.erase(dot);
            return entry.format;
        }
    }
    return RESTFormat::NONE;
}

std::string AvailableRESTFormats()
{
    std::string text;
    for (const FormatName& entry : REST_FORMATS) {
        if (*entry.name == '\0') continue;
        if (!text.empty()) text += ", ";
        text += std::string{"."} + entry.name;
    }
    return text;
}

// Registers the table's entries in order as prefix matches. The order matters: /rest/block/ would
// otherwise also take the notxdetails requests.
void StartREST(const std::any& context)
{
    for (const RESTPrefix& entry : RESTPrefixes) {
        // context and entry are captured by value, because the server calls the handler after
        // StartREST has returned, when a reference to the caller's context could dangle.
        RegisterHTTPHandler(entry.prefix, false, [context, entry](HTTPRequest* req, const std::string& rest_of_path) {
            return entry.handler(context, req, rest_of_path);
        });
    }
}

// Empty because this code has no threads or pending work of its own to wake.
void InterruptREST() {}

void StopREST()
{
    // Passes the same prefix and match flag as at registration, so the same entries are removed.
    for (const RESTPrefix& entry : RESTPrefixes) UnregisterHTTPHandler(entry.prefix, false);
}
