#include <rpc/mining.h>

#include <arith_uint256.h>
#include <chain.h>
#include <consensus/merkle.h>
#include <hash.h>
#include <core_io.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <interfaces/mining.h>
#include <key_io.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Declared with the command helpers, defined here: it needs the miner's time
// rule, which lives in the node layer above the RPC framework.
void NextEmptyBlockIndex(CBlockIndex& tip, const Consensus::Params& consensus_params, CBlockIndex& next)
{
    CBlockHeader header;
    header.hashPrevBlock = tip.GetBlockHash();
    node::UpdateTime(&header, consensus_params, &tip);
    header.nBits = GetNextWorkRequired(&tip, header, consensus_params);
    next.pprev = &tip;
    next.nTime = header.nTime;
    next.nBits = header.nBits;
    next.nNonce = 0;
    next.nHeight = tip.nHeight + 1;
}

void submitblock_StateCatcher::BlockChecked(const std::shared_ptr<const CBlock>& block, const BlockValidationState& state)
{
    if (block->GetHash() != m_awaited_hash) return;
    LOCK(m_mutex);
    m_found = true;
    m_caught_state = state;
}

bool submitblock_StateCatcher::found() const
{
    LOCK(m_mutex);
    return m_found;
}

BlockValidationState submitblock_StateCatcher::caught_state() const
{
    LOCK(m_mutex);
    return m_caught_state;
}

static constexpr uint64_t DEFAULT_MAX_TRIES{1000000};

UniValue BlockStateToBIP22Result(const BlockValidationState& state)
{
    if (state.IsValid()) return UniValue{};
    if (state.IsError()) throw JSONRPCError(RPC_ERR_TX_FAILED, state.ToString());
    const std::string reason = state.GetRejectReason();
    return UniValue{reason.empty() ? std::string{"rejected"} : reason};
}

namespace {

using node::BlockAssembler;
using node::NodeContext;

// The coinbase of every block mined here: a height and OP_0 in its input,
// so two templates on one parent never share a coinbase.
node::BlockCreateOptions GenerateOptions(const CScript& script, bool use_mempool)
{
    node::BlockCreateOptions options;
    options.use_mempool = use_mempool;
    options.coinbase_output_max_additional_sigops = 400;
    options.coinbase_output_script = script;
    options.include_dummy_extranonce = true;
    return options;
}

// Windows of -1 end at the last legacy retarget: at its height the window
// is one block.
UniValue GetNetworkHashPS(int lookup, int height, const CChain& active_chain, const Consensus::Params& consensus)
{
    if (lookup < -1 || lookup == 0) {
        throw JSONRPCError(RPC_ERR_PARAMETER, "Invalid nblocks. Must be a positive number or -1.");
    }
    if (height < -1 || height > active_chain.Height()) {
        throw JSONRPCError(RPC_ERR_PARAMETER, "Block does not exist at specified height");
    }
    const CBlockIndex* pb = height == -1 ? active_chain.Tip() : active_chain[height];
    if (pb == nullptr || pb->nHeight == 0) return 0;

    int64_t window = lookup;
    if (lookup == -1) window = pb->nHeight % consensus.RetargetInterval() + 1;
    if (window > pb->nHeight) window = pb->nHeight;

    const CBlockIndex* p0 = pb;
    int64_t min_time = p0->nTime;
    int64_t max_time = min_time;
    for (int64_t i = 0; i < window; ++i) {
        p0 = p0->pprev;
        const int64_t t = p0->nTime;
        min_time = std::min(min_time, t);
        max_time = std::max(max_time, t);
    }
    if (min_time == max_time) return 0;

    const arith_uint256 work_diff = pb->nChainWork - p0->nChainWork;
    return work_diff.getdouble() / static_cast<double>(max_time - min_time);
}

RPCHelpMan getnetworkhashps()
{
    return RPCHelpMan{
        "getnetworkhashps",
        "Returns the estimated network hashes per second based on the last n blocks.\n"
        "Pass in [blocks] to override # of blocks, -1 specifies since last difficulty change.\n"
        "Pass in [height] to estimate the network speed at the time when a certain block was found.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Default{120},
             "The number of previous blocks to calculate estimate from, or -1 for blocks since last difficulty change."},
            {"height", RPCArg::Type::NUM, RPCArg::Default{-1}, "To estimate at the time of the given height."},
        },
        RPCResult{RPCResult::Type::NUM, "", "Hashes per second estimated"},
        RPCExamples{HelpExampleCli("getnetworkhashps", "") + HelpExampleRpc("getnetworkhashps", "")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            LOCK(cs_main);
            const CChain& active_chain = chainman.ActiveChain();
            const int height = self.ArgValue<int>("height");
            const int nblocks = self.ArgValue<int>("nblocks");
            return GetNetworkHashPS(nblocks, height, active_chain, chainman.GetConsensus());
        },
    };
}

UniValue GenerateBlocks(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& coinbase_output_script,
                        int nGenerate, uint64_t nMaxTries)
{
    UniValue blockHashes(UniValue::VType::Array);
    while (nGenerate > 0 && !chainman.m_interrupt) {
        std::unique_ptr<interfaces::BlockTemplate> block_template{
            miner.createNewBlock(GenerateOptions(coinbase_output_script, /*use_mempool=*/true), /*cooldown=*/false)};
        CHECK_NONFATAL(block_template);

        std::shared_ptr<const CBlock> block_out;
        if (!GrindBlock(chainman, block_template->getBlock(), nMaxTries, block_out, /*process_new_block=*/true)) {
            break;
        }
        if (block_out) {
            --nGenerate;
            blockHashes.push_back(block_out->GetHash().GetHex());
        }
    }
    return blockHashes;
}

RPCResult BlockHashesResult()
{
    return {RPCResult::Type::ARR, "", "hashes of blocks generated", {{RPCResult::Type::STR_HEX, "", "blockhash"}}};
}

// False with error set when the text is no descriptor; throws for one that
// cannot stand for one fixed script.
bool GetScriptFromDescriptor(std::string_view descriptor, CScript& script, std::string& error)
{
    FlatSigningProvider key_provider;
    const auto descs = ParseDescriptor(std::string{descriptor}, key_provider, error, /*require_checksum=*/false);
    if (descs.empty()) return false;
    if (descs.size() > 1) throw JSONRPCError(RPC_ERR_PARAMETER, "Multipath descriptor not accepted");
    const auto& desc = descs.at(0);
    if (desc->IsRange()) {
        throw JSONRPCError(RPC_ERR_PARAMETER, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?");
    }

    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    if (!desc->Expand(0, key_provider, scripts, provider)) {
        throw JSONRPCError(RPC_ERR_NOT_FOUND, "Cannot derive script without private keys");
    }
    CHECK_NONFATAL(scripts.size() > 0 && scripts.size() <= 4);
    if (scripts.size() == 1) {
        script = scripts.at(0);
    } else if (scripts.size() == 4) {
        // combo of a compressed key: its P2WPKH script.
        script = scripts.at(2);
    } else {
        // combo of an uncompressed key: its P2PKH script.
        script = scripts.at(1);
    }
    return true;
}

RPCHelpMan generatetodescriptor()
{
    return RPCHelpMan{
        "generatetodescriptor",
        "Mine to a specified descriptor and return the block hashes.",
        {
            {"num_blocks", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "How many blocks are generated."},
            {"descriptor", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The descriptor to send the newly generated veltrix to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_MAX_TRIES}, "How many iterations to try."},
        },
        BlockHashesResult(),
        RPCExamples{"\nGenerate 11 blocks to mydesc\n" + HelpExampleCli("generatetodescriptor", "11 \"mydesc\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{self.ArgValue<int>("num_blocks")};
            const uint64_t max_tries{self.ArgValue<uint64_t>("maxtries")};

            CScript coinbase_output_script;
            std::string error;
            if (!GetScriptFromDescriptor(self.ArgValue<std::string_view>("descriptor"), coinbase_output_script, error)) {
                throw JSONRPCError(RPC_ERR_NOT_FOUND, error);
            }

            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            ChainstateManager& chainman = EnsureChainman(node);
            return GenerateBlocks(chainman, miner, coinbase_output_script, num_blocks, max_tries);
        },
    };
}

RPCHelpMan generate()
{
    return RPCHelpMan{"generate", "has been replaced by the -generate cli option. Refer to -help for more information.",
                      {}, RPCResults{std::vector<RPCResult>{}}, RPCExamples{""},
                      [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
                          throw JSONRPCError(RPC_ERR_NO_METHOD, self.ToString());
                      }};
}

RPCHelpMan generatetoaddress()
{
    return RPCHelpMan{
        "generatetoaddress",
        "Mine to a specified address and return the block hashes.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "How many blocks are generated."},
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The address to send the newly generated veltrix to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{DEFAULT_MAX_TRIES}, "How many iterations to try."},
        },
        BlockHashesResult(),
        RPCExamples{"\nGenerate 11 blocks to myaddress\n" + HelpExampleCli("generatetoaddress", "11 \"myaddress\"") +
                    "If you are using the Veltrix wallet, you can get a new address to send the newly generated veltrix to with:\n" +
                    HelpExampleCli("getnewaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{request.params[0].get_int<int>()};
            // A negative count wraps: -1 is the largest budget.
            const uint64_t max_tries{request.params[2].is_null()
                                         ? DEFAULT_MAX_TRIES
                                         : static_cast<uint64_t>(int64_t{request.params[2].get_int<int>()})};

            const CTxDestination destination = DecodeDestination(request.params[1].get_str());
            if (!IsValidDestination(destination)) throw JSONRPCError(RPC_ERR_NOT_FOUND, "Error: Invalid address");

            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            ChainstateManager& chainman = EnsureChainman(node);
            const CScript coinbase_output_script = GetScriptForDestination(destination);
            return GenerateBlocks(chainman, miner, coinbase_output_script, num_blocks, max_tries);
        },
    };
}

RPCHelpMan generateblock()
{
    return RPCHelpMan{
        "generateblock",
        "Mine a set of ordered transactions to a specified address or descriptor and return the block hash.",
        {
            {"output", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The address or descriptor to send the newly generated veltrix to."},
            {"transactions", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be rejected.",
             {
                 {"rawtx/txid", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""},
             }},
            {"submit", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to submit the block before the RPC call returns or to return it as hex."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::STR_HEX, "hash", "hash of generated block"},
                      {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "hex of generated block, only present when submit=false"},
                  }},
        RPCExamples{"\nGenerate a block to myaddress, with txs rawtx and mempool_txid\n" +
                    HelpExampleCli("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string address_or_descriptor{request.params[0].get_str()};
            CScript coinbase_output_script;
            std::string error;
            if (!GetScriptFromDescriptor(address_or_descriptor, coinbase_output_script, error)) {
                const CTxDestination destination = DecodeDestination(address_or_descriptor);
                if (!IsValidDestination(destination)) {
                    throw JSONRPCError(RPC_ERR_NOT_FOUND, "Error: Invalid address or descriptor");
                }
                coinbase_output_script = GetScriptForDestination(destination);
            }

            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            const CTxMemPool& mempool = EnsureMemPool(node);

            std::vector<CTransactionRef> txs;
            for (const UniValue& element : request.params[1].get_array().get_values()) {
                const std::string& str = element.get_str();
                if (str.size() == 64 && IsHex(str)) {
                    const auto txid = Txid::FromHex(str);
                    CTransactionRef tx = txid ? mempool.get(*txid) : nullptr;
                    if (!tx) throw JSONRPCError(RPC_ERR_NOT_FOUND, tinyformat::format("Transaction %s not in mempool.", str));
                    txs.emplace_back(std::move(tx));
                } else {
                    CMutableTransaction mtx;
                    if (!DecodeHexTx(mtx, str, /*try_no_witness=*/false, /*try_witness=*/true)) {
                        throw JSONRPCError(RPC_ERR_DECODE,
                                           tinyformat::format("Transaction decode failed for %s. Make sure the tx has at least one input.", str));
                    }
                    txs.emplace_back(std::make_shared<const CTransaction>(std::move(mtx)));
                }
            }

            const bool process_new_block{request.params[2].is_null() ? true : request.params[2].get_bool()};
            CBlock block;

            ChainstateManager& chainman = EnsureChainman(node);
            {
                LOCK(cs_main);
                {
                    std::unique_ptr<interfaces::BlockTemplate> block_template{
                        miner.createNewBlock(GenerateOptions(coinbase_output_script, /*use_mempool=*/false), /*cooldown=*/false)};
                    CHECK_NONFATAL(block_template);
                    block = block_template->getBlock();
                }

                CHECK_NONFATAL(block.vtx.size() == 1);
                block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
                node::RegenerateCommitments(block, chainman);

                const BlockValidationState state{TestBlockValidity(chainman.ActiveChainstate(), block,
                                                                   /*check_pow=*/false, /*check_merkle_root=*/false)};
                if (!state.IsValid()) {
                    throw JSONRPCError(RPC_ERR_TX_FAILED, tinyformat::format("TestBlockValidity failed: %s", state.ToString()));
                }
            }

            std::shared_ptr<const CBlock> block_out;
            uint64_t max_tries{DEFAULT_MAX_TRIES};
            if (!GrindBlock(chainman, std::move(block), max_tries, block_out, process_new_block) || !block_out) {
                throw JSONRPCError(RPC_ERR_GENERAL, "Failed to make block.");
            }

            UniValue obj(UniValue::VType::Object);
            obj.push_kv("hash", block_out->GetHash().GetHex());
            if (!process_new_block) {
                DataStream block_ser;
                block_ser << TX_SER_WITH_WITNESS(*block_out);
                obj.push_kv("hex", HexStr(std::span{reinterpret_cast<const uint8_t*>(block_ser.data()), block_ser.size()}));
            }
            return obj;
        },
    };
}

RPCResult WarningsResult()
{
    if (IsDeprecatedRPCEnabled("warnings")) {
        return {RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"};
    }
    return {RPCResult::Type::ARR, "warnings",
            "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
            {{RPCResult::Type::STR, "", "warning"}}};
}

RPCHelpMan getmininginfo()
{
    return RPCHelpMan{
        "getmininginfo",
        "Returns a json object containing mining-related information.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
                  {
                      {RPCResult::Type::NUM, "blocks", "The current block"},
                      {RPCResult::Type::NUM, "currentblockweight", /*optional=*/true,
                       "The block weight (including reserved weight for block header, txs count and coinbase tx) of the last assembled block (only present if a block was ever assembled)"},
                      {RPCResult::Type::NUM, "currentblocktx", /*optional=*/true,
                       "The number of block transactions (excluding coinbase) of the last assembled block (only present if a block was ever assembled)"},
                      {RPCResult::Type::STR_HEX, "bits", "The current nBits, compact representation of the block difficulty target"},
                      {RPCResult::Type::NUM, "difficulty", "The current difficulty"},
                      {RPCResult::Type::STR_HEX, "target", "The current target"},
                      {RPCResult::Type::NUM, "networkhashps", "The network hashes per second"},
                      {RPCResult::Type::NUM, "pooledtx", "The size of the mempool"},
                      {RPCResult::Type::STR_AMOUNT, "blockmintxfee", std::string{"Minimum feerate of packages selected for block inclusion in "} + CURRENCY_TICKER + "/kvB"},
                      {RPCResult::Type::STR, "chain", "current network name (main, test, testnet4, signet, regtest)"},
                      {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true,
                       "The block challenge (aka. block script), in hexadecimal (only present if the current network is a signet)"},
                      {RPCResult::Type::OBJ, "next", "The next block",
                       {
                           {RPCResult::Type::NUM, "height", "The next height"},
                           {RPCResult::Type::STR_HEX, "bits", "The next target nBits"},
                           {RPCResult::Type::NUM, "difficulty", "The next difficulty"},
                           {RPCResult::Type::STR_HEX, "target", "The next target"},
                       }},
                      WarningsResult(),
                  }},
        RPCExamples{HelpExampleCli("getmininginfo", "") + HelpExampleRpc("getmininginfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& mempool = EnsureMemPool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            LOCK(cs_main);
            const CChain& active_chain = chainman.ActiveChain();
            CBlockIndex& tip{*CHECK_NONFATAL(active_chain.Tip())};
            const Consensus::Params& consensus = chainman.GetConsensus();

            UniValue obj(UniValue::VType::Object);
            obj.push_kv("blocks", active_chain.Height());
            if (BlockAssembler::m_last_block_weight) obj.push_kv("currentblockweight", *BlockAssembler::m_last_block_weight);
            if (BlockAssembler::m_last_block_tx_count) obj.push_kv("currentblocktx", *BlockAssembler::m_last_block_tx_count);
            obj.push_kv("bits", tinyformat::format("%08x", tip.nBits));
            obj.push_kv("difficulty", GetDifficulty(tip));
            obj.push_kv("target", GetTarget(tip, consensus.powLimit).GetHex());
            obj.push_kv("networkhashps", getnetworkhashps().HandleRequest(request));
            obj.push_kv("pooledtx", static_cast<uint64_t>(mempool.size()));
            BlockAssembler::Options assembler_options;
            node::ApplyArgsManOptions(*node.args, assembler_options);
            obj.push_kv("blockmintxfee", ValueFromAmount(assembler_options.block_min_fee_rate.GetFee(1000)));
            obj.push_kv("chain", chainman.GetParams().GetChainTypeString());

            CBlockIndex next_index;
            NextEmptyBlockIndex(tip, consensus, next_index);
            UniValue next(UniValue::VType::Object);
            next.push_kv("height", next_index.nHeight);
            next.push_kv("bits", tinyformat::format("%08x", next_index.nBits));
            next.push_kv("difficulty", GetDifficulty(next_index));
            next.push_kv("target", GetTarget(next_index, consensus.powLimit).GetHex());
            obj.push_kv("next", next);

            if (chainman.GetParams().GetNetworkType() == ChainType::SIGNET) {
                obj.push_kv("signet_challenge", HexStr(consensus.signet_challenge));
            }
            CHECK_NONFATAL(node.warnings);
            obj.push_kv("warnings", node::GetWarningsForRpc(*node.warnings, IsDeprecatedRPCEnabled("warnings")));
            return obj;
        },
    };
}

RPCHelpMan prioritisetransaction()
{
    return RPCHelpMan{
        "prioritisetransaction",
        "Accepts the transaction into mined blocks at a higher (or lower) priority\n",
        {
            {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id."},
            {"dummy", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE,
             "API-Compatibility for previous API. Must be zero or null.\n"
             "                  DEPRECATED. For forward compatibility use named arguments and omit this parameter."},
            {"fee_delta", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED,
             "The fee value (in tovins) to add (or subtract, if negative).\n"
             "                  Note, that this value is not a fee rate. It is a value to modify absolute fee of the TX.\n"
             "                  The fee is not actually paid, only the algorithm for selecting transactions into a block\n"
             "                  considers the transaction as it would have paid a higher (or lower) fee."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "Returns true"},
        RPCExamples{HelpExampleCli("prioritisetransaction", "\"txid\" 0.0 10000") +
                    HelpExampleRpc("prioritisetransaction", "\"txid\", 0.0, 10000")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            LOCK(cs_main);
            const Txid txid = Txid::FromUint256(ParseHashValue(request.params[0], "txid"));
            const auto dummy{self.MaybeArg<double>("dummy")};
            const CAmount fee_delta{request.params[2].get_int<int64_t>()};
            if (dummy && *dummy != 0) {
                throw JSONRPCError(RPC_ERR_PARAMETER,
                                   "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.");
            }

            CTxMemPool& mempool = EnsureAnyMemPool(request.context);
            // Only a pooled transaction is checked; one that arrives later
            // meets the dust rule on acceptance.
            const CTransactionRef tx = mempool.get(txid);
            if (mempool.Options().reject_nonstandard && tx && !GetDust(*tx, mempool.Options().dust_feerate).empty()) {
                throw JSONRPCError(RPC_ERR_PARAMETER, "Priority is not supported for transactions with dust outputs.");
            }
            mempool.PrioritiseTransaction(txid, fee_delta);
            return true;
        },
    };
}

RPCHelpMan getprioritisedtransactions()
{
    return RPCHelpMan{
        "getprioritisedtransactions",
        "Returns a map of all user-created (see prioritisetransaction) fee deltas by txid, and whether the tx is present in mempool.",
        {},
        RPCResult{RPCResult::Type::OBJ_DYN, "", "prioritisation keyed by txid",
                  {
                      {RPCResult::Type::OBJ, "<transactionid>", "",
                       {
                           {RPCResult::Type::NUM, "fee_delta", "transaction fee delta in tovins"},
                           {RPCResult::Type::BOOL, "in_mempool", "whether this transaction is currently in mempool"},
                           {RPCResult::Type::NUM, "modified_fee", /*optional=*/true,
                            "modified fee in tovins. Only returned if in_mempool=true"},
                       }},
                  }},
        RPCExamples{HelpExampleCli("getprioritisedtransactions", "") + HelpExampleRpc("getprioritisedtransactions", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& mempool = EnsureMemPool(node);
            UniValue rpc_result(UniValue::VType::Object);
            for (const auto& info : mempool.GetPrioritisedTransactions()) {
                UniValue result_inner(UniValue::VType::Object);
                result_inner.push_kv("fee_delta", info.fee_delta);
                result_inner.push_kv("in_mempool", info.in_mempool);
                if (info.in_mempool) result_inner.push_kv("modified_fee", *info.modified_fee);
                rpc_result.push_kv_end(info.txid.GetHex(), std::move(result_inner));
            }
            return rpc_result;
        },
    };
}

RPCHelpMan submitblock()
{
    return RPCHelpMan{
        "submitblock",
        "Attempts to submit new block to network.\n"
        "See BIP 22 for the reply values.\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded block data to submit"},
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultHint{"ignored"}, "dummy value, for compatibility with BIP22. This value is ignored."},
        },
        {
            RPCResult{"If the block was accepted", RPCResult::Type::NONE, "", /*optional=*/false, ""},
            RPCResult{"Otherwise", RPCResult::Type::STR, "", /*optional=*/false, "According to BIP22"},
        },
        RPCExamples{HelpExampleCli("submitblock", "\"mydata\"") + HelpExampleRpc("submitblock", "\"mydata\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            auto blockptr = std::make_shared<CBlock>();
            CBlock& block = *blockptr;
            if (!DecodeHexBlk(block, request.params[0].get_str())) {
                throw JSONRPCError(RPC_ERR_DECODE, "Block decode failed");
            }

            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            {
                LOCK(cs_main);
                const CBlockIndex* pindex = chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock);
                if (pindex) chainman.UpdateUncommittedBlockStructures(block, pindex);
            }

            bool new_block{false};
            auto sc = std::make_shared<submitblock_StateCatcher>(block.GetHash());
            CHECK_NONFATAL(chainman.m_options.signals)->RegisterSharedValidationInterface(sc);
            const bool accepted = chainman.ProcessNewBlock(blockptr, /*force_processing=*/true,
                                                           /*min_pow_checked=*/true, /*new_block=*/&new_block);
            CHECK_NONFATAL(chainman.m_options.signals)->UnregisterSharedValidationInterface(sc);
            if (!new_block && accepted) return "duplicate";
            if (!sc->found()) return "inconclusive";
            return BlockStateToBIP22Result(sc->caught_state());
        },
    };
}

RPCHelpMan submitheader()
{
    return RPCHelpMan{
        "submitheader",
        "Decode the given hexdata as a header and submit it as a candidate chain tip if valid.\n"
        "Throws when the header is invalid.\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded block header data"},
        },
        RPCResult{RPCResult::Type::NONE, "", "None"},
        RPCExamples{HelpExampleCli("submitheader", "\"aabbcc\"") + HelpExampleRpc("submitheader", "\"aabbcc\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CBlockHeader h;
            if (!DecodeHexBlockHeader(h, request.params[0].get_str())) {
                throw JSONRPCError(RPC_ERR_DECODE, "Block header decode failed");
            }
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            {
                LOCK(cs_main);
                if (!chainman.m_blockman.LookupBlockIndex(h.hashPrevBlock)) {
                    throw JSONRPCError(RPC_ERR_TX_FAILED, "Must submit previous header (" + h.hashPrevBlock.GetHex() + ") first");
                }
            }

            BlockValidationState state;
            chainman.ProcessNewBlockHeaders({{h}}, /*min_pow_checked=*/true, state);
            if (state.IsValid()) return UniValue{};
            if (state.IsError()) throw JSONRPCError(RPC_ERR_TX_FAILED, state.ToString());
            throw JSONRPCError(RPC_ERR_TX_FAILED, state.GetRejectReason());
        },
    };
}

} // namespace

bool GrindBlock(ChainstateManager& chainman, CBlock&& block, uint64_t& max_tries,
                std::shared_ptr<const CBlock>& block_out, bool process_new_block)
{
    block_out.reset();
    block.hashMerkleRoot = BlockMerkleRoot(block);
    if (max_tries == 0) return false;

    // CheckProofOfWork with its target derived once, over the 80 header
    // bytes serialized once: per try only the nonce is rewritten.
    const std::optional<arith_uint256> target{DeriveTarget(block.nBits, chainman.GetConsensus().powLimit)};
    DataStream header_ser;
    header_ser << static_cast<const CBlockHeader&>(block);
    std::array<unsigned char, 80> header;
    std::memcpy(header.data(), header_ser.data(), header.size());
    // Nearly every hash differs from the target in its top 64 bits, which
    // settle the comparison alone.
    const uint64_t target_top{target ? ReadLE64(ArithToUint256(*target).begin() + 24) : 0};
    const auto meets_target = [&](const uint256& h) {
        if (!target) return false;
        const uint64_t top{ReadLE64(h.begin() + 24)};
        if (top != target_top) return top < target_top;
        return UintToArith256(h) <= *target;
    };
    uint256 hash;
    while (block.nNonce < std::numeric_limits<uint32_t>::max()) {
        WriteLE32(header.data() + 76, block.nNonce);
        CHash256().Write(header).Finalize(hash);
        if (meets_target(hash) || chainman.m_interrupt) break;
        ++block.nNonce;
        --max_tries;
        if (max_tries == 0) return false;
    }
    if (max_tries == 0 || chainman.m_interrupt) return false;
    if (block.nNonce == std::numeric_limits<uint32_t>::max()) return true;

    block_out = std::make_shared<const CBlock>(std::move(block));
    if (!process_new_block) return true;
    if (!chainman.ProcessNewBlock(block_out, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) {
        throw JSONRPCError(RPC_ERR_INTERNAL, "ProcessNewBlock, block not accepted");
    }
    return true;
}

void RegisterMiningRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"mining", &getnetworkhashps},
        {"mining", &getmininginfo},
        {"mining", &prioritisetransaction},
        {"mining", &getprioritisedtransactions},
        {"mining", &getblocktemplate},
        {"mining", &submitblock},
        {"mining", &submitheader},
        {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},
        {"hidden", &generateblock},
        {"hidden", &generate},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
