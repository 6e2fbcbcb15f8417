// getblocktemplate: block templates for external miners (with the template
// cache and the long poll) and block proposals.
//
// The cache is process-wide and read and written only under cs_main, so
// template builds from concurrent requests are serialised. The long poll
// waits without cs_main, inside the mining interface's tip wait.
#include <rpc/mining.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <net.h>
#include <node/context.h>
#include <node/miner.h>
#include <policy/feerate.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/hasher.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <versionbits.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <string>

namespace {

// Block limits in segwit units; pre-segwit templates show them divided by 4.
constexpr int64_t MAX_BLOCK_SIGOPS_COST{80'000};
constexpr int64_t MAX_BLOCK_SERIALIZED_SIZE{4'000'000};

std::atomic<double> g_first_wait_ms{LongPollWaits{}.first_ms};
std::atomic<double> g_next_wait_ms{LongPollWaits{}.next_ms};

struct TemplateCache {
    const CBlockIndex* prev_tip{nullptr};
    unsigned int transactions_updated{0};
    int64_t build_time{0};
    std::unique_ptr<interfaces::BlockTemplate> block_template;
};

// Guarded by cs_main.
TemplateCache& Cache()
{
    static TemplateCache cache;
    return cache;
}

std::string TemplateRuleName(const std::string& name, bool optional_rule)
{
    return optional_rule ? name : "!" + name;
}

const RPCResult& TransactionResult()
{
    static const RPCResult result{
        RPCResult::Type::OBJ, "", "",
        {
            {RPCResult::Type::STR_HEX, "data", "transaction data encoded in hexadecimal (byte-for-byte)"},
            {RPCResult::Type::STR_HEX, "txid", "transaction hash excluding witness data, shown in byte-reversed hex"},
            {RPCResult::Type::STR_HEX, "hash", "transaction hash including witness data, shown in byte-reversed hex"},
            {RPCResult::Type::ARR, "depends", "array of numbers",
             {{RPCResult::Type::NUM, "", "transactions before this one (by 1-based index in 'transactions' list) that must be present in the final block if this one is"}}},
            {RPCResult::Type::NUM, "fee", "difference in value between transaction inputs and outputs (in tovins); for coinbase transactions, this is a negative Number of the total collected block fees (ie, not including the block subsidy); if key is not present, fee is unknown and clients MUST NOT assume there isn't one"},
            {RPCResult::Type::NUM, "sigops", "total SigOps cost, as counted for purposes of block limits; if key is not present, sigop cost is unknown and clients MUST NOT assume it is zero"},
            {RPCResult::Type::NUM, "weight", "total transaction weight, as counted for purposes of block limits"},
        }};
    return result;
}

UniValue Proposal(ChainstateManager& chainman, const UniValue& request)
{
    const UniValue& data{request.find_value("data")};
    if (!data.is_str()) throw JSONRPCError(RPC_ERR_TYPE, "Missing data String key for proposal");
    CBlock block;
    if (!DecodeHexBlk(block, data.get_str())) throw JSONRPCError(RPC_ERR_DECODE, "Block decode failed");
    const uint256 hash{block.GetHash()};
    LOCK(::cs_main);
    if (const CBlockIndex* known{chainman.m_blockman.LookupBlockIndex(hash)}) {
        if (known->nStatus & BLOCK_FAILED_VALID) return "duplicate-invalid";
        if ((known->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS) return "duplicate";
        return "duplicate-inconclusive";
    }
    return BlockStateToBIP22Result(
        TestBlockValidity(chainman.ActiveChainstate(), block, /*check_pow=*/false, /*check_merkle_root=*/true));
}

} // namespace

void SetLongPollWaitsForTesting(const LongPollWaits& waits)
{
    g_first_wait_ms = waits.first_ms;
    g_next_wait_ms = waits.next_ms;
}

void ResetBlockTemplateCacheForTesting()
{
    LOCK(::cs_main);
    Cache() = TemplateCache{};
}

RPCHelpMan getblocktemplate()
{
    return RPCHelpMan{
        "getblocktemplate",
        "If the request parameters include a 'mode' key, that is used to explicitly select between the default 'template' request or a 'proposal'.\n"
        "It returns data needed to construct a block to work on.\n"
        "For full specification, see BIPs 22, 23, 9, and 145:\n"
        "    BIP 22\n"
        "    BIP 23\n"
        "    BIP 9 (its getblocktemplate changes)\n"
        "    BIP 145\n",
        {
            {"template_request", RPCArg::Type::OBJ, RPCArg::Optional::REQUIRED, "Format of the template",
             {
                 {"mode", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "This must be set to \"template\", \"proposal\" (see BIP 23), or omitted"},
                 {"capabilities", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "A list of strings",
                  {{"str", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "client side supported feature, 'longpoll', 'coinbasevalue', 'proposal', 'serverlist', 'workid'"}}},
                 {"rules", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "A list of strings",
                  {
                      {"segwit", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "(literal) indicates client side segwit support"},
                      {"str", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "other client side supported softfork deployment"},
                  }},
                 {"longpollid", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "delay processing request until the result would vary significantly from the \"longpollid\" of a prior template"},
                 {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "proposed block data to check, encoded in hexadecimal; valid only for mode=\"proposal\""},
             }},
        },
        {
            RPCResult{"If the proposal was accepted with mode=='proposal'", RPCResult::Type::NONE, "", /*optional=*/false, ""},
            RPCResult{"If the proposal was not accepted with mode=='proposal'", RPCResult::Type::STR, "", /*optional=*/false, "According to BIP22"},
            RPCResult{"Otherwise", RPCResult::Type::OBJ, "", "",
                      {
                          {RPCResult::Type::NUM, "version", "The preferred block version"},
                          {RPCResult::Type::ARR, "rules", "specific block rules that are to be enforced",
                           {{RPCResult::Type::STR, "", "name of a rule the client must understand to some extent; see BIP 9 for format"}}},
                          {RPCResult::Type::OBJ_DYN, "vbavailable", "set of pending, supported versionbit (BIP 9) softfork deployments",
                           {{RPCResult::Type::NUM, "rulename", "identifies the bit number as indicating acceptance and readiness for the named softfork rule"}}},
                          {RPCResult::Type::ARR, "capabilities", "",
                           {{RPCResult::Type::STR, "value", "A supported feature, for example 'proposal'"}}},
                          {RPCResult::Type::NUM, "vbrequired", "bit mask of versionbits the server requires set in submissions"},
                          {RPCResult::Type::STR, "previousblockhash", "The hash of current highest block"},
                          {RPCResult::Type::ARR, "transactions", "contents of non-coinbase transactions that should be included in the next block",
                           {TransactionResult()}},
                          {RPCResult::Type::OBJ_DYN, "coinbaseaux", "data that should be included in the coinbase's scriptSig content",
                           {{RPCResult::Type::STR_HEX, "key", "values must be in the coinbase (keys may be ignored)"}}},
                          {RPCResult::Type::NUM, "coinbasevalue", "maximum allowable input to coinbase transaction, including the generation award and transaction fees (in tovins)"},
                          {RPCResult::Type::STR, "longpollid", "an id to include with a request to longpoll on an update to this template"},
                          {RPCResult::Type::STR, "target", "The hash target"},
                          {RPCResult::Type::NUM_TIME, "mintime", "The minimum timestamp appropriate for the next block time, expressed in " + EPOCH_TIME_TEXT + ". Adjusted for the proposed BIP94 timewarp rule."},
                          {RPCResult::Type::ARR, "mutable", "list of ways the block template may be changed",
                           {{RPCResult::Type::STR, "value", "A way the block template may be changed, e.g. 'time', 'transactions', 'prevblock'"}}},
                          {RPCResult::Type::STR_HEX, "noncerange", "A range of valid nonces"},
                          {RPCResult::Type::NUM, "sigoplimit", "limit of sigops in blocks"},
                          {RPCResult::Type::NUM, "sizelimit", "limit of block size"},
                          {RPCResult::Type::NUM, "weightlimit", /*optional=*/true, "limit of block weight"},
                          {RPCResult::Type::NUM_TIME, "curtime", "current timestamp in " + EPOCH_TIME_TEXT + ". Adjusted for the proposed BIP94 timewarp rule."},
                          {RPCResult::Type::STR, "bits", "compressed target of next block"},
                          {RPCResult::Type::NUM, "height", "The height of the next block"},
                          {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true, "Only on signet"},
                          {RPCResult::Type::STR_HEX, "default_witness_commitment", /*optional=*/true, "a valid witness commitment for the unmodified block template"},
                      }},
        },
        RPCExamples{HelpExampleCli("getblocktemplate", "'{\"rules\": [\"segwit\"]}'") +
                    HelpExampleRpc("getblocktemplate", "{\"rules\": [\"segwit\"]}")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            ChainstateManager& chainman{EnsureChainman(node)};
            interfaces::Mining& miner{EnsureMining(node)};

            std::string mode{"template"};
            UniValue lpval{NullUniValue};
            std::set<std::string> client_rules;
            const UniValue& oparam{request.params[0]};
            if (!oparam.is_null()) {
                const UniValue& modeval{oparam.find_value("mode")};
                if (modeval.is_str()) {
                    mode = modeval.get_str();
                } else if (!modeval.is_null()) {
                    throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid mode");
                }
                lpval = oparam.find_value("longpollid");
                if (mode == "proposal") return Proposal(chainman, oparam);
                const UniValue& rules{oparam.find_value("rules")};
                if (rules.is_array()) {
                    for (const UniValue& rule : rules.get_values()) client_rules.insert(rule.get_str());
                }
            }
            if (mode != "template") throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid mode");

            if (!miner.isTestChain()) {
                const CConnman& connman{EnsureConnman(node)};
                if (connman.GetNodeCount(ConnectionDirection::BOTH) == 0) {
                    throw JSONRPCError(RPC_ERR_UNAVAILABLE, "Veltrix is not connected!");
                }
                if (miner.isInitialBlockDownload()) {
                    throw JSONRPCError(RPC_ERR_IN_INITIAL_DOWNLOAD,
                                       "Veltrix is in initial sync and waiting for blocks...");
                }
            }

            const CTxMemPool& mempool{EnsureMemPool(node)};
            std::unique_lock<RecursiveMutex> lock{::cs_main};
            uint256 tip{CHECK_NONFATAL(miner.getTip())->hash};
            TemplateCache& cache{Cache()};

            if (!lpval.is_null()) {
                uint256 watched_hash;
                unsigned int watched_counter;
                if (lpval.is_str()) {
                    const std::string& lpstr{lpval.get_str()};
                    watched_hash = ParseHashValue(UniValue{lpstr.substr(0, 64)}, "longpollid");
                    watched_counter = static_cast<unsigned int>(
                        LocaleIndependentAtoi<int64_t>(lpstr.size() > 64 ? lpstr.substr(64) : std::string{}));
                } else {
                    watched_hash = tip;
                    watched_counter = cache.transactions_updated;
                }
                // Wait for a new tip, or now and then for mempool changes,
                // without holding cs_main.
                lock.unlock();
                double timeout_ms{g_first_wait_ms.load()};
                while (IsRPCRunning()) {
                    const std::optional<interfaces::BlockRef> changed{miner.waitTipChanged(watched_hash, timeout_ms)};
                    if (!changed) break;
                    tip = changed->hash;
                    if (tip != watched_hash) break;
                    timeout_ms = g_next_wait_ms.load();
                    if (mempool.GetTransactionsUpdated() != watched_counter) break;
                }
                lock.lock();
                tip = CHECK_NONFATAL(miner.getTip())->hash;
                if (!IsRPCRunning()) throw JSONRPCError(RPC_ERR_UNAVAILABLE, "Shutting down");
            }

            const Consensus::Params& consensus{chainman.GetConsensus()};
            if (consensus.fSignetBlocks && !client_rules.contains("signet")) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "getblocktemplate must be called with the signet rule set (call with {\"rules\": [\"segwit\", \"signet\"]})");
            }
            if (!client_rules.contains("segwit")) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})");
            }

            if (!cache.prev_tip || cache.prev_tip->GetBlockHash() != tip ||
                (mempool.GetTransactionsUpdated() != cache.transactions_updated && GetTime() - cache.build_time > 5)) {
                // A failed build below leaves the cache marked for rebuilding.
                cache.prev_tip = nullptr;
                cache.transactions_updated = mempool.GetTransactionsUpdated();
                const CBlockIndex* new_prev{chainman.m_blockman.LookupBlockIndex(tip)};
                cache.build_time = GetTime();
                node::BlockCreateOptions options;
                options.use_mempool = true;
                options.coinbase_output_max_additional_sigops = 400;
                options.coinbase_output_script = CScript() << OP_1;
                options.include_dummy_extranonce = true;
                cache.block_template = miner.createNewBlock(options, /*cooldown=*/false);
                CHECK_NONFATAL(cache.block_template);
                cache.prev_tip = new_prev;
            }
            const CBlockIndex* const pindexPrev{cache.prev_tip};
            CHECK_NONFATAL(pindexPrev);
            interfaces::BlockTemplate& block_template{*cache.block_template};

            CBlock block{block_template.getBlock()};
            node::UpdateTime(&block, consensus, pindexPrev);
            block.nNonce = 0;
            const int next_height{pindexPrev->nHeight + 1};
            const bool pre_segwit{next_height < consensus.nSegwitHeight};

            const std::vector<CAmount> tx_fees{block_template.getTxFees()};
            const std::vector<int64_t> tx_sigops{block_template.getTxSigops()};
            UniValue transactions{UniValue::VType::Array};
            transactions.reserve(block.vtx.size());
            std::unordered_map<Txid, int64_t, SaltedTxidHasher> positions;
            positions.reserve(block.vtx.size());
            int64_t i{0};
            for (const CTransactionRef& tx : block.vtx) {
                const int64_t index{i++};
                positions.emplace(tx->GetHash(), index);
                if (tx->IsCoinBase()) continue;
                UniValue entry{UniValue::VType::Object};
                entry.push_kv_end("data", EncodeHexTx(*tx));
                entry.push_kv_end("txid", tx->GetHash().GetHex());
                entry.push_kv_end("hash", tx->GetWitnessHash().GetHex());
                UniValue deps{UniValue::VType::Array};
                for (const CTxIn& in : tx->vin) {
                    if (const auto it{positions.find(in.prevout.hash)}; it != positions.end()) deps.push_back(it->second);
                }
                entry.push_kv_end("depends", std::move(deps));
                const size_t k{static_cast<size_t>(index - 1)};
                entry.push_kv_end("fee", tx_fees.at(k));
                int64_t sigops{tx_sigops.at(k)};
                if (pre_segwit) {
                    CHECK_NONFATAL(sigops % WITNESS_SCALE_FACTOR == 0);
                    sigops /= WITNESS_SCALE_FACTOR;
                }
                entry.push_kv_end("sigops", sigops);
                entry.push_kv_end("weight", int64_t{GetTransactionWeight(*tx)});
                transactions.push_back(std::move(entry));
            }

            const arith_uint256 target{arith_uint256().SetCompact(block.nBits)};

            UniValue capabilities{UniValue::VType::Array};
            capabilities.push_back("proposal");
            UniValue mutable_fields{UniValue::VType::Array};
            mutable_fields.push_back("time");
            mutable_fields.push_back("transactions");
            mutable_fields.push_back("prevblock");

            UniValue rules{UniValue::VType::Array};
            rules.push_back("csv");
            if (!pre_segwit) rules.push_back("!segwit");
            if (consensus.fSignetBlocks) rules.push_back("!signet");

            UniValue vbavailable{UniValue::VType::Object};
            const BIP9GBTStatus status{chainman.m_versionbitscache.GBTStatus(*pindexPrev, consensus)};
            const auto clear_unsupported = [&](const std::string& name, const BIP9GBTStatus::Info& info) {
                // A client that cannot follow the rule must not signal it.
                if (!info.optional_rule && !client_rules.contains(name)) {
                    block.nVersion = static_cast<int32_t>(static_cast<uint32_t>(block.nVersion) & ~info.mask);
                }
            };
            for (const auto& [name, info] : status.signalling) {
                vbavailable.push_kv(TemplateRuleName(name, info.optional_rule), info.bit);
                clear_unsupported(name, info);
            }
            for (const auto& [name, info] : status.locked_in) {
                block.nVersion = static_cast<int32_t>(static_cast<uint32_t>(block.nVersion) | info.mask);
                vbavailable.push_kv(TemplateRuleName(name, info.optional_rule), info.bit);
                clear_unsupported(name, info);
            }
            for (const auto& [name, info] : status.active) {
                rules.push_back(TemplateRuleName(name, info.optional_rule));
                if (!info.optional_rule && !client_rules.contains(name)) {
                    throw JSONRPCError(RPC_ERR_PARAMETER,
                                       tinyformat::format("Support for '%s' rule requires explicit client support", name));
                }
            }

            UniValue result{UniValue::VType::Object};
            result.push_kv("capabilities", std::move(capabilities));
            result.push_kv("version", block.nVersion);
            result.push_kv("rules", std::move(rules));
            result.push_kv("vbavailable", std::move(vbavailable));
            result.push_kv("vbrequired", 0);
            result.push_kv("previousblockhash", block.hashPrevBlock.GetHex());
            result.push_kv("transactions", std::move(transactions));
            result.push_kv("coinbaseaux", UniValue{UniValue::VType::Object});
            result.push_kv("coinbasevalue", block.vtx[0]->vout[0].nValue);
            result.push_kv("longpollid", tip.GetHex() + tinyformat::format("%u", cache.transactions_updated));
            result.push_kv("target", target.GetHex());
            result.push_kv("mintime", node::GetMinimumTime(pindexPrev, consensus.RetargetInterval()));
            result.push_kv("mutable", std::move(mutable_fields));
            result.push_kv("noncerange", "00000000ffffffff");
            result.push_kv("sigoplimit", pre_segwit ? MAX_BLOCK_SIGOPS_COST / WITNESS_SCALE_FACTOR : MAX_BLOCK_SIGOPS_COST);
            result.push_kv("sizelimit", pre_segwit ? MAX_BLOCK_SERIALIZED_SIZE / WITNESS_SCALE_FACTOR : MAX_BLOCK_SERIALIZED_SIZE);
            if (!pre_segwit) result.push_kv("weightlimit", MAX_BLOCK_WEIGHT);
            result.push_kv("curtime", int64_t{block.nTime});
            result.push_kv("bits", tinyformat::format("%08x", block.nBits));
            result.push_kv("height", next_height);
            if (consensus.fSignetBlocks) result.push_kv("signet_challenge", HexStr(consensus.signet_challenge));

            const node::CoinbaseTx coinbase{block_template.getCoinbaseTx()};
            if (!coinbase.required_outputs.empty()) {
                CHECK_NONFATAL(coinbase.required_outputs.size() == 1);
                result.push_kv("default_witness_commitment", HexStr(coinbase.required_outputs[0].scriptPubKey));
            }
            return result;
        },
    };
}
