// Commands run through a command table over an in-process regtest node (a
// short chain whose coinbases pay P2WSH(OP_TRUE), a mempool spending some of
// them), with params taken from the fuzzer's bytes: either raw JSON text or
// requests assembled from pieces that reach past the first checks (rule
// names, long-poll ids naming the tip, proposals and solved blocks built on
// the tip or its parent from template and mempool transactions, hashes and
// heights of stored blocks). Every call must end in a reply or an error
// object; an internal bug, a bare -1 failure other than a help text, a JSON
// conversion or a block whose data is missing, or any escaping exception is
// a finding.
//
// Submitted blocks grow the chain and its side branches, so each run sees a
// slightly different node; the block index is kept small by refusing
// further submissions once it holds a few hundred entries.
//
// An input starting with 'N' drives the network commands instead, on the
// same node with a ban list, an address book and no connection manager, so
// nothing leaves the process.
//
// An input starting with 'S' drives the scan objects of scantxoutset,
// scanblocks and getdescriptoractivity; the node then runs a basic block
// filter index.
//
// An input starting with 'P' drives the PSBT commands, combinerawtransaction
// and the message commands, with PSBTs built to spend the node's pool and
// chain outputs; every PSBT a command returns must decode again.
//
// An input starting with 'M' drives the mempool commands (submission,
// package submission, entries, listings, clusters, the spender lookup),
// with spends of the pool's and the chain's outputs; submissions stop once
// the pool holds a few hundred transactions. The persistence commands are
// left out: they write outside the run's directory.
//
// The RPC server is not marked running, so a long poll stops after its id
// is parsed with "Shutting down" instead of waiting for a new tip.
#include <addrman.h>
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <netgroup.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <index/blockfilterindex.h>
#include <json/univalue.h>
#include <kernel/chainparams.h>
#include <key.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <psbt.h>
#include <rpc/blockchain.h>
#include <rpc/mempool.h>
#include <rpc/mining.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <streams.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <set>
#include <thread>
#include <system_error>
#include <vector>

#include "fuzz.h"
#include "temp_dir.h"

namespace {

class ImmediateRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

// Forwards new tips to the node's notifications, as validation does in the
// daemon, so the mining interface knows the tip.
class TipForwarder final : public CValidationInterface
{
public:
    explicit TipForwarder(node::KernelNotifications& n) : m_n{n} {}
    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex*, bool) override
    {
        if (tip) (void)m_n.blockTip(SynchronizationState::POST_INIT, *tip, 1.0);
    }

private:
    node::KernelNotifications& m_n;
};

struct World {
    // descriptorprocesspsbt signs with the keys it is given.
    SigningContextHolder signing;
    fs::path dir;
    ArgsManager args;
    std::function<bool()> shutdown_request{[] { return true; }};
    std::atomic<int> exit_code{0};
    util::SignalInterrupt interrupt;
    node::NodeContext node;
    std::unique_ptr<TipForwarder> forwarder;
    CScript p2wsh;
    CRPCTable table;
    CRPCTable net_table;
    CRPCTable psbt_table;
    CRPCTable mempool_table;
    std::vector<CTransactionRef> mempool_txs;
    std::vector<CTransactionRef> coinbases;

    World()
    {
        // Address and descriptor parsing read the selected chain.
        SelectParams(ChainType::REGTEST);
        static const auto params{CChainParams::RegTest({})};
        dir = FuzzTempDir("veltrix_fuzz_rpc");
        SetMockTime(int64_t{params->GetGenesisBlock().nTime} + 100'000);
        SetRPCWarmupFinished();
        node.args = &args;
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications = std::make_unique<node::KernelNotifications>(shutdown_request, exit_code, *node.warnings);
        node.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<ImmediateRunner>());
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = *params, .datadir = dir, .check_block_index = 0,
                                       .notifications = *node.notifications,
                                       .signals = node.validation_signals.get(), .worker_threads_num = 0},
            node::BlockManager::Options{.chainparams = *params, .blocks_dir = dir / "blocks",
                                        .notifications = *node.notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "index", .cache_bytes = 1 << 20, .in_memory = true}});
        kernel::MemPoolOptions pool_opts;
        pool_opts.signals = node.validation_signals.get();
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(pool_opts, error);
        forwarder = std::make_unique<TipForwarder>(*node.notifications);
        node.validation_signals->RegisterValidationInterface(forwarder.get());
        {
            LOCK(cs_main);
            Chainstate& cs = node.chainman->InitializeChainstate(node.mempool.get());
            cs.InitCoinsDB(1 << 20, true, false);
            cs.InitCoinsCache(8 << 20);
            (void)cs.LoadGenesisBlock();
        }
        BlockValidationState state;
        (void)node.chainman->ActiveChainstate().ActivateBestChain(state);
        {
            std::lock_guard lock{node.notifications->m_tip_mutex};
            node.notifications->m_chainstate_loaded = true;
            node.notifications->m_tip_hash = WITH_LOCK(cs_main, return node.chainman->ActiveTip()->GetBlockHash());
        }
        const std::vector<unsigned char> op_true{OP_1};
        uint256 h;
        CSHA256().Write(op_true.data(), op_true.size()).Finalize(h.begin());
        p2wsh = CScript() << OP_0 << std::vector<unsigned char>(h.begin(), h.end());

        for (int i = 0; i < 105; ++i) coinbases.push_back(MineBlock()->vtx[0]);
        // A parent with two outputs, a child of both, and a loner.
        const auto parent = Spend({{coinbases[0], 0}}, 2, 2000);
        const auto child = Spend({{parent, 0}, {parent, 1}}, 1, 3000);
        const auto loner = Spend({{coinbases[1], 0}}, 1, 500);
        for (const auto& tx : {parent, child, loner}) {
            LOCK(cs_main);
            if (node.chainman->ProcessTransaction(tx).m_result_type == MempoolAcceptResult::ResultType::VALID) {
                mempool_txs.push_back(tx);
            }
        }
        if (mempool_txs.size() != 3) std::abort();

        node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
        RegisterBlockchainRPCCommands(table);
        RegisterMiningRPCCommands(table);
        node.banman = std::make_unique<BanMan>(dir / "banlist", nullptr, /*default_ban_time=*/86400);
        node.netgroupman = std::make_unique<const NetGroupManager>(NetGroupManager::NoAsmap());
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        RegisterNetRPCCommands(net_table);
        RegisterRawTransactionRPCCommands(psbt_table);
        RegisterSignMessageRPCCommands(psbt_table);
        RegisterMempoolRPCCommands(mempool_table);
    }

    std::shared_ptr<CBlock> MineBlock()
    {
        node::BlockAssembler::Options options;
        options.coinbase_output_script = p2wsh;
        // Below height 17 the height push alone is too short a script.
        options.include_dummy_extranonce = true;
        auto tmpl = node::BlockAssembler{node.chainman->ActiveChainstate(), node.mempool.get(), options}.CreateNewBlock();
        auto block = std::make_shared<CBlock>(tmpl->block);
        block->hashMerkleRoot = BlockMerkleRoot(*block);
        while (!CheckProofOfWork(block->GetHash(), block->nBits, node.chainman->GetConsensus())) ++block->nNonce;
        if (!node.chainman->ProcessNewBlock(block, true, true, nullptr)) std::abort();
        return block;
    }

    CTransactionRef Spend(const std::vector<std::pair<CTransactionRef, uint32_t>>& ins, int outputs, CAmount fee) const
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        CAmount total{0};
        for (const auto& [tx, n] : ins) {
            mtx.vin.emplace_back(COutPoint{tx->GetHash(), n});
            mtx.vin.back().scriptWitness.stack.push_back({OP_1});
            total += tx->vout[n].nValue;
        }
        for (int i = 0; i < outputs; ++i) mtx.vout.emplace_back((total - fee) / outputs, p2wsh);
        return std::make_shared<const CTransaction>(std::move(mtx));
    }
};

World& TheWorld()
{
    static World* world = new World; // lives to the end of the process
    return *world;
}

const CBlockIndex* TipIndex(World& w) { return WITH_LOCK(cs_main, return w.node.chainman->ActiveTip()); }

std::string BlockHex(const CBlock& block)
{
    DataStream ss;
    ss << TX_SER_WITH_WITNESS(block);
    return HexStr(MakeUCharSpan(ss));
}

// A fresh template's block on the tip or its parent, with fuzzed changes to
// its transactions and header; solved for submission, unsolved for a
// proposal.
CBlock FuzzedBlock(FuzzInput& in, World& w, bool solve)
{
    node::BlockAssembler::Options options;
    options.coinbase_output_script = w.p2wsh;
    options.test_block_validity = false;
    auto tmpl = node::BlockAssembler{w.node.chainman->ActiveChainstate(), w.node.mempool.get(), options}.CreateNewBlock();
    CBlock block = tmpl->block;
    const CBlockIndex* tip = TipIndex(w);
    switch (in.IntegralInRange(0, 7)) {
    case 0: block.hashPrevBlock = tip->pprev->GetBlockHash(); break;
    case 1: block.hashPrevBlock = tip->pprev->pprev->GetBlockHash(); break;
    case 2: {
        uint256 prev;
        prev.begin()[0] = in.Integral<uint8_t>();
        block.hashPrevBlock = prev;
        break;
    }
    default: break;
    }
    const int edits = in.IntegralInRange(0, 4);
    for (int i = 0; i < edits; ++i) {
        switch (in.IntegralInRange(0, 6)) {
        case 0: if (block.vtx.size() > 1) block.vtx.pop_back(); break;
        case 1: block.vtx.push_back(w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)]); break;
        case 2: if (!block.vtx.empty()) std::swap(block.vtx.front(), block.vtx.back()); break;
        case 3: block.nTime += in.Integral<int16_t>(); break;
        case 4: block.nVersion = in.Integral<int32_t>(); break;
        case 5: block.nBits = in.Bool() ? in.Integral<uint32_t>() : block.nBits + in.Integral<int8_t>(); break;
        case 6: {
            CMutableTransaction mtx;
            DataStream ss{in.Bytes(300)};
            try {
                ss >> TX_SER_WITH_WITNESS(mtx);
                block.vtx.push_back(std::make_shared<const CTransaction>(std::move(mtx)));
            } catch (const std::exception&) {
            }
            break;
        }
        }
    }
    // A miner that leaves out the witness reserved value.
    if (in.IntegralInRange(0, 3) == 0 && !block.vtx.empty() && !block.vtx[0]->vin.empty()) {
        CMutableTransaction cb{*block.vtx[0]};
        cb.vin[0].scriptWitness.stack.clear();
        block.vtx[0] = std::make_shared<const CTransaction>(std::move(cb));
    }
    block.hashMerkleRoot = in.IntegralInRange(0, 7) == 0 ? uint256{} : BlockMerkleRoot(block);
    // Regtest needs a couple of tries; a fuzzed harder target stays unsolved.
    for (int i = 0; solve && i < 64 && !CheckProofOfWork(block.GetHash(), block.nBits, w.node.chainman->GetConsensus()); ++i) {
        ++block.nNonce;
    }
    return block;
}

std::string Truncated(FuzzInput& in, std::string hex)
{
    if (in.IntegralInRange(0, 7) == 0 && !hex.empty()) hex.resize(in.IntegralInRange<size_t>(0, hex.size() - 1));
    return hex;
}

std::string ProposalBlock(FuzzInput& in, World& w) { return Truncated(in, BlockHex(FuzzedBlock(in, w, false))); }

std::string Quote(const std::string& s)
{
    UniValue v{s};
    return v.write();
}

std::string TemplateParams(FuzzInput& in, World& w)
{
    std::string request = "{";
    std::string sep;
    const auto member = [&](const std::string& key, const std::string& value) {
        request += sep + Quote(key) + ":" + value;
        sep = ",";
    };
    static const char* const modes[]{"\"template\"", "\"proposal\"", "\"foo\"", "null", "5", "\"\"", "[]"};
    if (in.Bool()) member("mode", in.Pick(modes));
    if (in.Bool()) {
        static const char* const rules[]{"\"segwit\"", "\"signet\"", "\"taproot\"", "\"testdummy\"", "\"!segwit\"", "\"csv\"", "7", "null"};
        std::string list = "[";
        const int n = in.IntegralInRange(0, 4);
        for (int i = 0; i < n; ++i) list += std::string{i ? "," : ""} + in.Pick(rules);
        member("rules", list + "]");
    }
    switch (in.IntegralInRange(0, 5)) {
    case 1: member("longpollid", Quote(TipIndex(w)->GetBlockHash().GetHex() + in.String(24))); break;
    case 2: member("longpollid", Quote(in.String(80))); break;
    case 3: member("longpollid", "1"); break;
    default: break;
    }
    switch (in.IntegralInRange(0, 3)) {
    case 1: member("data", Quote(ProposalBlock(in, w))); break;
    case 2: member("data", Quote(in.String(200))); break;
    case 3: member("data", "{}"); break;
    default: break;
    }
    if (in.Bool()) member("capabilities", "[\"proposal\", 3]");
    return "[" + request + "}]";
}

// Runs one call; every failure must be an error object, never an internal
// bug, and -1 only where the reply is expected: a help text for a wrong
// argument count, a number that does not convert, a block whose data is not
// at hand, or generateblock's unsolved block.
// The reply, or null after an error.
UniValue RunChecked(World& w, const CRPCTable& table, const std::string& method, const std::string& params,
                    const std::set<std::string>& also_allowed = {})
{
    JSONRPCRequest req;
    req.method = method;
    if (!req.params.read(params)) return {};
    if (!req.params.is_array() && !req.params.is_object()) return {};
    req.context = &w.node;
    try {
        return table.execute(req);
    } catch (const UniValue& error) {
        const UniValue& code = error.find_value("code");
        const UniValue& message = error.find_value("message");
        // The finding, readable from the fuzzer's log.
        const auto finding = [&] {
            fprintf(stderr, "%s %s -> %s\n", method.c_str(), params.c_str(), error.write().c_str());
            __builtin_trap();
        };
        if (!code.is_num() || !message.is_str()) finding();
        const std::string& text = message.get_str();
        if (text.starts_with("Internal bug detected")) finding();
        if (code.get_int<int>() == -1 && !text.starts_with(method) && text != "JSON integer out of range" &&
            !text.ends_with("is not a valid JSON number") && text != "Block not available (not fully downloaded)" &&
            !text.ends_with("not available (pruned data)") && text != "Block not found on disk" &&
            text != "Undo data not available" &&
            !(method == "generateblock" && text == "Failed to make block.") && !also_allowed.contains(text)) {
            finding();
        }
    }
    return {};
}

// Targets and times near the edges: subnets, masks, other networks, the
// 64-bit ends of relative and absolute times.
std::string BanParams(FuzzInput& in)
{
    static const char* const targets[]{"\"1.2.3.4\"", "\"1.2.3.0/24\"", "\"1.2.3.0/255.255.0.255\"", "\"::1\"",
                                       "\"fc00::1\"", "\"2001:db8::/33\"", "\"1.2.3.4/0\"", "\"1.2.3.4/33\"",
                                       "\"localhost\"", "\"\"", "\"/\"", "5"};
    static const char* const commands[]{"\"add\"", "\"remove\"", "\"ADD\"", "null"};
    static const char* const times[]{"0", "-1", "86400", "9223372036854775807", "-9223372036854775808",
                                     "9223372036854775808", "1.5", "null", "\"1\""};
    static const char* const flags[]{"true", "false", "null", "1"};
    std::string target = in.Bool() ? in.Pick(targets) : Quote(in.String(60));
    std::string params = "[" + target + "," + in.Pick(commands);
    const int extra = in.IntegralInRange(0, 2);
    if (extra >= 1) params += std::string{","} + (in.Bool() ? in.Pick(times) : std::to_string(in.Integral<int64_t>()));
    if (extra >= 2) params += std::string{","} + in.Pick(flags);
    return params + "]";
}

// Addresses, ports, counts and network names near the edges for the
// address-book and connection commands (there is no connection manager, so
// those stop at its absence after their own checks).
std::string AddrParams(const std::string& method, FuzzInput& in)
{
    static const char* const addrs[]{"\"5.6.7.8\"", "\"127.0.0.1\"", "\"192.168.0.1\"", "\"::ffff:1.2.3.4\"",
                                     "\"2001:db8::1\"", "\"example.com\"", "\"\"", "\"1.2.3.4:8333\"", "7"};
    static const char* const numbers[]{"0", "1", "-1", "65535", "65536", "1.5", "null", "\"1\"", "2500"};
    static const char* const networks[]{"\"ipv4\"", "\"IPv6\"", "\"onion\"", "\"i2p\"", "\"cjdns\"", "\"tor\"",
                                        "\"internal\"", "\"not_publicly_routable\"", "\"\"", "3"};
    const auto addr = [&] { return in.Bool() ? std::string{in.Pick(addrs)} : Quote(in.String(40)); };
    const auto number = [&] { return in.Bool() ? std::string{in.Pick(numbers)} : std::to_string(in.Integral<int32_t>()); };
    if (method == "addpeeraddress") {
        return "[" + addr() + "," + number() + (in.Bool() ? std::string{","} + (in.Bool() ? "true" : "false") : "") + "]";
    }
    if (method == "getnodeaddresses") return "[" + number() + (in.Bool() ? "," + std::string{in.Pick(networks)} : "") + "]";
    if (method == "disconnectnode") return in.Bool() ? "[" + addr() + "]" : "[\"\"," + number() + "]";
    if (method == "sendmsgtopeer") return "[" + number() + "," + Quote(in.String(14)) + "," + Quote(HexStr(in.Bytes(8))) + "]";
    return "[]";
}

int RunNetCommand(World& w, FuzzInput& in)
{
    static const char* const methods[]{"setban", "listbanned", "clearbanned", "addpeeraddress", "getnodeaddresses",
                                       "disconnectnode", "getrawaddrman", "getaddrmaninfo", "sendmsgtopeer"};
    const std::string method = in.Pick(methods);
    const bool ban_command{method == "setban" || method == "listbanned" || method == "clearbanned"};
    const std::string params = in.Bool() ? in.RemainingString() : ban_command ? BanParams(in) : AddrParams(method, in);
    RunChecked(w, w.net_table, method, params);
    // A ban list that only grows would slow every write.
    banmap_t bans;
    w.node.banman->GetBanned(bans);
    if (bans.size() > 64) w.node.banman->ClearBanned();
    return 0;
}

// Stored blocks (the active chain, side branches, headers only) are
// found by walking back from the best header and its parent.
std::string Hash(FuzzInput& in, World& w)
{
    LOCK(cs_main);
    const ChainstateManager& chainman{*w.node.chainman};
    switch (in.IntegralInRange(0, 5)) {
    case 0: return chainman.ActiveTip()->GetBlockHash().GetHex();
    case 1: {
        const CBlockIndex* index{chainman.m_best_header};
        for (int back = in.IntegralInRange(0, 3); back > 0 && index->pprev; --back) index = index->pprev;
        return index->GetBlockHash().GetHex();
    }
    case 2: {
        const int height{in.IntegralInRange(0, chainman.ActiveHeight())};
        return chainman.ActiveChain()[height]->GetBlockHash().GetHex();
    }
    case 3: {
        // Any entry of the index, side branches included.
        auto it = chainman.m_blockman.m_block_index.begin();
        std::advance(it, in.IntegralInRange<size_t>(0, chainman.m_blockman.m_block_index.size() - 1));
        return it->first.GetHex();
    }
    case 4: {
        uint256 h;
        h.begin()[31] = in.Integral<uint8_t>();
        return h.GetHex();
    }
    default: return in.String(70);
    }
}

std::string Number(FuzzInput& in, int near)
{
    static const char* const odd[]{"-1", "1.5", "\"1\"", "2147483648", "-2147483649", "1e300", "null", "true", "[]"};
    switch (in.IntegralInRange(0, 3)) {
    case 0: return in.Pick(odd);
    case 1: return std::to_string(in.Integral<int32_t>());
    default: return std::to_string(near + in.Integral<int8_t>() % 3);
    }
}

int TipHeight(World& w) { return WITH_LOCK(cs_main, return w.node.chainman->ActiveHeight()); }

bool IndexFull(World& w) { return WITH_LOCK(cs_main, return w.node.chainman->m_blockman.m_block_index.size() > 400); }

std::string Element(FuzzInput& in, World& w)
{
    switch (in.IntegralInRange(0, 5)) {
    case 0: return Quote(w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)]->GetHash().GetHex());
    case 1: {
        const auto& tx = *w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)];
        DataStream ss;
        ss << (in.Bool() ? TX_SER_WITH_WITNESS(tx) : TX_SER_NO_WITNESS(tx));
        return Quote(HexStr(MakeUCharSpan(ss)));
    }
    case 2: return Quote(HexStr(in.Bytes(120)));
    case 3: return Quote(std::string(64, "0af"[in.IntegralInRange(0, 2)]));
    case 4: return in.Bool() ? "7" : "null";
    default: return Quote(in.String(70));
    }
}

// A block and a selection of statistic names, valid or near misses.
std::string BlockStatsParams(FuzzInput& in, World& w)
{
    static const char* const names[]{"\"avgfee\"", "\"feerate_percentiles\"", "\"mediantxsize\"", "\"medianfee\"",
                                     "\"minfeerate\"", "\"total_out\"", "\"swtxs\"", "\"utxo_size_inc_actual\"",
                                     "\"txs\"", "\"Txs\"", "\"\"", "1", "null"};
    std::string p = "[" + (in.Bool() ? Quote(Hash(in, w)) : Number(in, TipHeight(w)));
    if (in.Bool()) {
        p += ",[";
        const int n = in.IntegralInRange(0, 4);
        for (int i = 0; i < n; ++i) p += std::string{i ? "," : ""} + (in.Bool() ? in.Pick(names) : Quote(in.String(24)));
        p += "]";
    }
    return p + "]";
}

// Outputs of pool transactions, the confirmed coins they spend, and others.
std::string TxOutParams(FuzzInput& in, World& w)
{
    const auto& tx = *w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)];
    std::string txid;
    switch (in.IntegralInRange(0, 2)) {
    case 0: txid = Quote(tx.GetHash().GetHex()); break;
    case 1: txid = Quote(tx.vin[0].prevout.hash.GetHex()); break;
    default: txid = Element(in, w); break;
    }
    static const char* const indexes[]{"0", "1", "2", "-1", "4294967295", "4294967296", "1.5", "\"0\""};
    std::string p = "[" + txid + "," + (in.Bool() ? std::string{in.Pick(indexes)} : std::to_string(in.Integral<uint32_t>()));
    if (in.Bool()) p += in.Bool() ? ",false" : ",true";
    return p + "]";
}

// A PSBT over outputs of the pool and the chain (or over made-up ones), with
// fuzzed records added to its inputs.
std::string FuzzedPSBT(FuzzInput& in, World& w)
{
    CMutableTransaction mtx;
    mtx.version = in.IntegralInRange(0, 3);
    mtx.nLockTime = in.Bool() ? 0 : in.Integral<uint32_t>();
    std::vector<CTransactionRef> prevs;
    const int n_in = in.IntegralInRange(0, 3);
    for (int i = 0; i < n_in; ++i) {
        const bool pool{in.Bool()};
        const auto& list = pool ? w.mempool_txs : w.coinbases;
        CTransactionRef prev = list[in.IntegralInRange<size_t>(0, list.size() - 1)];
        prevs.push_back(prev);
        mtx.vin.emplace_back(COutPoint{prev->GetHash(), in.IntegralInRange<uint32_t>(0, 2)});
        mtx.vin.back().nSequence = in.Bool() ? CTxIn::SEQUENCE_FINAL - 2 : in.Integral<uint32_t>();
    }
    const int n_out = in.IntegralInRange(0, 2);
    for (int i = 0; i < n_out; ++i) {
        mtx.vout.emplace_back(in.Bool() ? 1000 : in.Integral<int64_t>(), in.Bool() ? w.p2wsh : CScript() << OP_RETURN);
    }
    PartiallySignedTransaction psbt{mtx};
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        PSBTInput& input{psbt.inputs[i]};
        const CTransaction& prev{*prevs[i]};
        const uint32_t n{mtx.vin[i].prevout.n};
        if (in.Bool() && n < prev.vout.size()) input.non_witness_utxo = prevs[i];
        if (in.Bool()) input.witness_utxo = n < prev.vout.size() ? prev.vout[n] : CTxOut{in.Integral<int64_t>(), w.p2wsh};
        static const int sighash_types[]{0, 1, 2, 3, 0x81, 0x83, 0x40};
        if (in.Bool()) input.sighash = in.Pick(sighash_types);
        if (in.IntegralInRange(0, 3) == 0) input.final_scriptwitness.stack.push_back({OP_1});
        if (in.IntegralInRange(0, 5) == 0) input.final_scriptSig = CScript() << OP_1;
    }
    DataStream ss;
    psbt.Serialize(ss);
    std::string text{EncodeBase64(MakeUCharSpan(ss))};
    if (in.IntegralInRange(0, 7) == 0 && !text.empty()) text.resize(in.IntegralInRange<size_t>(0, text.size() - 1));
    return Quote(text);
}

std::string PsbtParams(const std::string& method, FuzzInput& in, World& w)
{
    static const char* const descriptors[]{
        "\"raw(0020" "4ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260" ")\"",
        "\"wpkh(VYuhM9YcnfpY4sZFjdBMebG12rmu7mLJRGE9zfsGmMTNMPU8232D)\"",
        "\"tr(VYuhM9YcnfpY4sZFjdBMebG12rmu7mLJRGE9zfsGmMTNMPU8232D)\"",
        "\"wsh(multi(1,0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798))\"",
        "{\"desc\":\"raw(51)\",\"range\":[2,1]}", "{\"desc\":\"raw(51)\"}", "{}", "5", "\"nonsense(\""};
    static const char* const sighashes[]{"\"ALL\"", "\"DEFAULT\"", "\"SINGLE|ANYONECANPAY\"", "\"all\"", "null", "1"};
    static const char* const flags[]{"true", "false", "null"};
    auto psbt_list = [&] {
        std::string p = "[";
        const int n = in.IntegralInRange(0, 3);
        for (int i = 0; i < n; ++i) p += std::string{i ? "," : ""} + (in.Bool() ? FuzzedPSBT(in, w) : Quote(in.String(40)));
        return p + "]";
    };
    auto descriptor_list = [&] {
        std::string p = "[";
        const int n = in.IntegralInRange(0, 2);
        for (int i = 0; i < n; ++i) p += std::string{i ? "," : ""} + in.Pick(descriptors);
        return p + "]";
    };
    if (method == "combinepsbt" || method == "joinpsbts") return "[" + psbt_list() + "]";
    if (method == "utxoupdatepsbt") return "[" + FuzzedPSBT(in, w) + (in.Bool() ? "," + descriptor_list() : "") + "]";
    if (method == "descriptorprocesspsbt") {
        return "[" + FuzzedPSBT(in, w) + "," + descriptor_list() + "," + in.Pick(sighashes) + "," + in.Pick(flags) +
               "," + in.Pick(flags) + "]";
    }
    if (method == "finalizepsbt") return "[" + FuzzedPSBT(in, w) + "," + in.Pick(flags) + "]";
    if (method == "combinerawtransaction" || method == "converttopsbt") {
        std::string p = "[";
        const int n = in.IntegralInRange(0, 2);
        for (int i = 0; i < n; ++i) p += std::string{i ? "," : ""} + Element(in, w);
        return method == "converttopsbt" ? "[" + (n ? Element(in, w) : "\"\"") + "," + in.Pick(flags) + "]" : "[" + p + "]]";
    }
    if (method == "createpsbt") {
        const CTransactionRef& prev = w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)];
        return "[[{\"txid\":" + Quote(prev->GetHash().GetHex()) + ",\"vout\":" + std::to_string(in.Integral<int8_t>()) +
               "}],[{\"data\":\"00\"}]," + std::to_string(in.Integral<int32_t>()) + "," + in.Pick(flags) + "," +
               std::to_string(in.Integral<int8_t>()) + "]";
    }
    if (method == "verifymessage") {
        return "[" + Quote(in.String(40)) + "," + Quote(EncodeBase64(in.Bytes(66))) + "," + Quote(in.String(20)) + "]";
    }
    return "[" + FuzzedPSBT(in, w) + "]";
}

int RunPsbtCommand(World& w, FuzzInput& in)
{
    static const char* const methods[]{"decodepsbt", "analyzepsbt", "combinepsbt", "joinpsbts", "finalizepsbt",
                                       "converttopsbt", "createpsbt", "utxoupdatepsbt", "descriptorprocesspsbt",
                                       "combinerawtransaction", "verifymessage"};
    const std::string method = in.Pick(methods);
    const std::string params = in.IntegralInRange(0, 3) == 0 ? in.RemainingString() : PsbtParams(method, in, w);
    const UniValue reply{RunChecked(w, w.psbt_table, method, params)};
    const UniValue* psbt{reply.is_str() && method != "combinerawtransaction" ? &reply : nullptr};
    if (reply.is_object() && reply.find_value("psbt").is_str()) psbt = &reply.find_value("psbt");
    if (psbt && method != "decodepsbt" && method != "analyzepsbt") {
        PartiallySignedTransaction out;
        std::string error;
        if (!DecodeBase64PSBT(out, psbt->get_str(), error)) {
            fprintf(stderr, "%s %s returned an undecodable PSBT: %s\n", method.c_str(), params.c_str(), error.c_str());
            __builtin_trap();
        }
    }
    return 0;
}

// A fresh spend of a pool or chain output (or of one of its own outputs, so
// that chains come out of one call), as hex.
std::string FreshSpend(FuzzInput& in, World& w, std::vector<CTransactionRef>& made)
{
    std::vector<std::pair<CTransactionRef, uint32_t>> ins;
    const int n_in = in.IntegralInRange(1, 2);
    for (int i = 0; i < n_in; ++i) {
        CTransactionRef prev;
        switch (in.IntegralInRange(0, 2)) {
        case 0: prev = w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)]; break;
        case 1: prev = w.coinbases[in.IntegralInRange<size_t>(2, 6)]; break;
        default: prev = made.empty() ? w.coinbases[2] : made[in.IntegralInRange<size_t>(0, made.size() - 1)]; break;
        }
        ins.emplace_back(prev, in.IntegralInRange<uint32_t>(0, uint32_t(prev->vout.size() - 1)));
    }
    static const CAmount fees[]{0, 100, 1000, 100'000, 1'000'000'000};
    const CTransactionRef tx = w.Spend(ins, in.IntegralInRange(1, 3), in.Pick(fees));
    made.push_back(tx);
    DataStream ss;
    ss << TX_SER_WITH_WITNESS(*tx);
    return Quote(HexStr(MakeUCharSpan(ss)));
}

std::string MempoolParams(const std::string& method, FuzzInput& in, World& w)
{
    static const char* const rates[]{"0", "0.1", "1", "-1", "\"0.05\"", "0.000000001", "null", "\"x\"", "21000001"};
    static const char* const flags[]{"true", "false", "null", "1"};
    std::vector<CTransactionRef> made;
    auto tx_or_element = [&] { return in.Bool() ? FreshSpend(in, w, made) : Element(in, w); };
    auto txid = [&] {
        if (!made.empty() && in.Bool()) return Quote(made.back()->GetHash().GetHex());
        return Element(in, w);
    };
    if (method == "sendrawtransaction") {
        return "[" + tx_or_element() + "," + in.Pick(rates) + "," + in.Pick(rates) + "]";
    }
    if (method == "testmempoolaccept" || method == "submitpackage") {
        std::string p = "[[";
        const int n = in.IntegralInRange(0, 3) == 0 ? in.IntegralInRange(0, 26) : in.IntegralInRange(1, 3);
        for (int i = 0; i < n; ++i) p += std::string{i ? "," : ""} + tx_or_element();
        p += "]," + std::string{in.Pick(rates)};
        if (method == "submitpackage") p += "," + std::string{in.Pick(rates)};
        return p + "]";
    }
    if (method == "gettxspendingprevout") {
        std::string p = "[[";
        const int n = in.IntegralInRange(0, 3);
        for (int i = 0; i < n; ++i) {
            p += std::string{i ? "," : ""} + "{\"txid\":" + Element(in, w) + ",\"vout\":" + Number(in, 0);
            if (in.IntegralInRange(0, 7) == 0) p += ",\"extra\":1";
            p += "}";
        }
        p += "]";
        if (in.Bool()) p += in.Bool() ? ",{\"mempool_only\":" + std::string{in.Pick(flags)} + "}" : ",null";
        return p + "]";
    }
    if (method == "getrawmempool") return "[" + std::string{in.Pick(flags)} + "," + in.Pick(flags) + "]";
    if (method == "getmempoolinfo" || method == "getmempoolfeeratediagram") return "[]";
    if (method == "getmempoolancestors" || method == "getmempooldescendants") {
        return "[" + txid() + "," + in.Pick(flags) + "]";
    }
    return "[" + txid() + "]";
}

int RunMempoolCommand(World& w, FuzzInput& in)
{
    static const char* const methods[]{"sendrawtransaction", "testmempoolaccept", "submitpackage", "gettxspendingprevout",
                                       "getmempoolentry", "getmempoolancestors", "getmempooldescendants",
                                       "getmempoolcluster", "getrawmempool", "getmempoolinfo",
                                       "getmempoolfeeratediagram", "abortprivatebroadcast"};
    const std::string method = in.Pick(methods);
    const bool submits{method == "sendrawtransaction" || method == "submitpackage"};
    if (submits && WITH_LOCK(w.node.mempool->m_pool_mutex, return w.node.mempool->size()) > 300) return 0;
    const std::string params = in.IntegralInRange(0, 3) == 0 ? in.RemainingString() : MempoolParams(method, in, w);
    RunChecked(w, w.mempool_table, method, params);
    return 0;
}

// Params for every command but getblocktemplate, as an array; null when the
// call must not run (a submission into a full block index).
std::string CommandParams(const std::string& method, FuzzInput& in, World& w)
{
    if (method == "submitblock") {
        if (IndexFull(w)) return {};
        std::string p = "[" + Quote(Truncated(in, BlockHex(FuzzedBlock(in, w, true))));
        if (in.Bool()) p += ",\"dummy\"";
        return p + "]";
    }
    if (method == "submitheader") {
        if (IndexFull(w)) return {};
        if (in.Bool()) return "[" + Quote(HexStr(in.Bytes(90))) + "]";
        DataStream ss;
        ss << static_cast<const CBlockHeader&>(FuzzedBlock(in, w, true));
        return "[" + Quote(Truncated(in, HexStr(MakeUCharSpan(ss)))) + "]";
    }
    if (method == "generateblock") {
        static const char* const outputs[]{"\"raw(51)\"", "\"addr(bcrt1qxyz)\"", "\"combo(xyz)\"", "7", "\"\""};
        std::string p = "[" + std::string{in.Pick(outputs)} + ",[";
        const int n = in.IntegralInRange(0, 4);
        for (int i = 0; i < n; ++i) p += std::string{i ? "," : ""} + Element(in, w);
        p += "]";
        // Submission only while the index has room; false leaves the chain alone.
        switch (in.IntegralInRange(0, 3)) {
        case 0: p += IndexFull(w) ? ",false" : ",true"; break;
        case 1: p += ",\"yes\""; break;
        default: p += ",false"; break;
        }
        return p + "]";
    }
    if (method == "prioritisetransaction") {
        std::string txid;
        switch (in.IntegralInRange(0, 3)) {
        case 0: txid = Quote(w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)]->GetHash().GetHex()); break;
        case 1: txid = Quote(Hash(in, w)); break;
        default: txid = Quote(in.String(66)); break;
        }
        static const char* const dummies[]{"0", "null", "0.5", "1", "\"x\""};
        static const char* const deltas[]{"1000", "-1000", "1.5", "9223372036854775807", "-9223372036854775808", "9223372036854775808", "\"1\""};
        const std::string delta = in.Bool() ? in.Pick(deltas) : std::to_string(in.Integral<int64_t>());
        return "[" + txid + "," + in.Pick(dummies) + "," + delta + "]";
    }
    if (method == "getblock" || method == "getblockheader") {
        static const char* const verbosities[]{"0", "1", "2", "3", "4", "100", "-1", "true", "false", "null", "\"1\"", "1.5", "2147483648"};
        std::string p = "[" + Quote(Hash(in, w));
        if (in.Bool()) p += std::string{","} + in.Pick(verbosities);
        return p + "]";
    }
    if (method == "getblockhash") return "[" + Number(in, TipHeight(w)) + "]";
    if (method == "getdeploymentinfo") return in.Bool() ? "[" + Quote(Hash(in, w)) + "]" : "[]";
    if (method == "getblockstats") return BlockStatsParams(in, w);
    if (method == "getchaintxstats") {
        std::string p = "[" + (in.Bool() ? Number(in, TipHeight(w) - 1) : std::string{"null"});
        if (in.Bool()) p += "," + Quote(Hash(in, w));
        return p + "]";
    }
    if (method == "gettxout") return TxOutParams(in, w);
    if (method == "gettxoutsetinfo") {
        static const char* const types[]{"\"hash_serialized_3\"", "\"muhash\"", "\"none\"", "\"MUHASH\"", "null", "1"};
        static const char* const flags[]{"true", "false", "null", "\"no\""};
        std::string p = "[" + std::string{in.Pick(types)};
        const int extra = in.IntegralInRange(0, 2);
        if (extra >= 1) p += "," + (in.Bool() ? Number(in, TipHeight(w)) : Quote(Hash(in, w)));
        if (extra >= 2) p += std::string{","} + in.Pick(flags);
        return p + "]";
    }
    return "[]";
}

// One scan object: the coins' script, keys and ranges near the edges, or
// fuzzed text and bytes.
std::string ScanObject(FuzzInput& in, World& w)
{
    static const char* const fixed[]{
        "\"combo(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)\"",
        "\"wpkh(tpubD6NzVbkrYhZ4XgiXtGrdW5XDAPFCL9h7we1vwNCpn8tGbBcgfVYjXyhWo4E1xkh56hjod1RhGjxbaTLV3X4FyWuejifB9jusQ46QzG87VKp/*h)\"",
        "\"addr(bcrt1qxyz)\"", "\"raw(zz)\"", "\"\"", "7", "null", "[]", "{}", "{\"range\":1}"};
    const std::string ranged{"\"wpkh(tpubD6NzVbkrYhZ4XgiXtGrdW5XDAPFCL9h7we1vwNCpn8tGbBcgfVYjXyhWo4E1xkh56hjod1RhGjxbaTLV3X4FyWuejifB9jusQ46QzG87VKp/*)\""};
    switch (in.IntegralInRange(0, 4)) {
    case 0: return in.Pick(fixed);
    case 1: return Quote("raw(" + HexStr(in.Bool() ? std::vector<unsigned char>(w.p2wsh.begin(), w.p2wsh.end()) : in.Bytes(40)) + ")");
    case 2: {
        // Small ranges keep the derivations cheap.
        const std::string end{Number(in, 2)};
        return "{\"desc\":" + ranged + ",\"range\":" + (in.Bool() ? end : "[" + Number(in, 1) + "," + end + "]") + "}";
    }
    case 3: return "{\"desc\":" + Quote("raw(" + HexStr(w.p2wsh) + ")") + "}";
    default: return Quote(in.String(60));
    }
}

int RunScanCommand(World& w, FuzzInput& in)
{
    static const bool index_ready{[&] {
        w.args.ForceSetArg("-datadir", fs::PathToUtf8(w.dir));
        if (!InitBlockFilterIndex([&] { return interfaces::MakeChain(w.node); }, BlockFilterType::BASIC, 1 << 20, /*f_memory=*/true)) std::abort();
        BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
        if (!index.Init() || !index.StartBackgroundSync()) std::abort();
        while (!index.BlockUntilSyncedToCurrentChain()) std::this_thread::yield();
        return true;
    }()};
    (void)index_ready;
    static const char* const methods[]{"scantxoutset", "scanblocks", "getdescriptoractivity"};
    static const char* const actions[]{"\"start\"", "\"start\"", "\"start\"", "\"status\"", "\"abort\"", "\"Start\"", "null"};
    const std::string method{in.Pick(methods)};
    std::string objects{"["};
    for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) objects += std::string{i ? "," : ""} + ScanObject(in, w);
    objects += "]";
    // Rarely not an array at all.
    if (in.IntegralInRange(0, 7) == 7) objects = in.Bool() ? "null" : ScanObject(in, w);
    std::string params;
    if (method == "getdescriptoractivity") {
        std::string hashes{"["};
        for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) hashes += std::string{i ? "," : ""} + Quote(Hash(in, w));
        static const char* const flags[]{"true", "false", "null", "1"};
        params = hashes + "]," + objects + (in.Bool() ? std::string{","} + in.Pick(flags) : "");
    } else {
        params = std::string{in.Pick(actions)} + (in.Bool() ? "," + objects : "");
        if (method == "scanblocks" && in.Bool()) {
            static const char* const types[]{"\"basic\"", "\"Basic\"", "null", "\"extended\""};
            static const char* const options[]{"{\"filter_false_positives\":true}", "{\"filter_false_positives\":1}", "{}", "null"};
            params += "," + Number(in, 0) + "," + Number(in, TipHeight(w)) + "," + in.Pick(types) + "," + in.Pick(options);
        }
    }
    RunChecked(w, w.table, method, "[" + params + "]",
               {"scanobjects argument is required for the start action", "Invalid start_height", "Invalid stop_height"});
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = TheWorld();
    if (size > 0 && data[0] == 'N') {
        FuzzInput net_in{data + 1, size - 1};
        return RunNetCommand(w, net_in);
    }
    if (size > 0 && data[0] == 'S') {
        FuzzInput scan_in{data + 1, size - 1};
        return RunScanCommand(w, scan_in);
    }
    if (size > 0 && data[0] == 'M') {
        FuzzInput mempool_in{data + 1, size - 1};
        return RunMempoolCommand(w, mempool_in);
    }
    if (size > 0 && data[0] == 'P') {
        FuzzInput psbt_in{data + 1, size - 1};
        return RunPsbtCommand(w, psbt_in);
    }
    FuzzInput in{data, size};
    static const char* const methods[]{
        "getblocktemplate", "submitblock", "submitheader", "generateblock", "prioritisetransaction",
        "getblock", "getblockheader", "getblockhash", "getchaintips", "getdeploymentinfo", "getblockchaininfo",
        "getblockcount", "getbestblockhash", "getdifficulty", "getchainstates",
        "getblockstats", "getchaintxstats", "gettxout", "gettxoutsetinfo",
    };
    const std::string method = methods[in.IntegralInRange<uint8_t>(0, std::size(methods) - 1)];
    std::string params;
    switch (in.IntegralInRange(0, 3)) {
    case 0:
        // Raw text may submit too, but not into a full index.
        if ((method == "submitblock" || method == "submitheader" || method == "generateblock") && IndexFull(w)) return 0;
        params = in.RemainingString();
        break;
    default:
        params = method == "getblocktemplate" ? TemplateParams(in, w) : CommandParams(method, in, w);
        if (params.empty()) return 0;
        break;
    }
    // The clock moves forward, so the template cache also rebuilds.
    SetMockTime(GetTime() + in.IntegralInRange(0, 7));
    RunChecked(w, w.table, method, params);
    return 0;
}
