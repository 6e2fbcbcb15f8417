// Commands run through a command table over an in-process regtest node (a
// short chain whose coinbases pay P2WSH(OP_TRUE), a mempool spending some of
// them), with params taken from the fuzzer's bytes: either raw JSON text or
// requests assembled from pieces that reach past the first checks (rule
// names, long-poll ids naming the tip, proposals built on the tip or its
// parent from template and mempool transactions). Every call must end in a
// reply or an error object; an internal bug, a bare -1 failure other than a
// help text, or any escaping exception is a finding.
//
// An input starting with 'N' drives the network commands instead, on the
// same node with a ban list and no connection manager, so nothing leaves the
// process.
//
// The RPC server is not marked running, so a long poll stops after its id
// is parsed with "Shutting down" instead of waiting for a new tip.
#include <banman.h>
#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <interfaces/mining.h>
#include <json/univalue.h>
#include <kernel/chainparams.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/mining.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <streams.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz.h"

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
class TipForwarder : public CValidationInterface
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
    fs::path dir;
    ArgsManager args;
    std::function<bool()> shutdown_request{[] { return true; }};
    std::atomic<int> exit_code{0};
    node::Warnings warnings;
    util::SignalInterrupt interrupt;
    node::NodeContext node;
    std::unique_ptr<TipForwarder> forwarder;
    CScript p2wsh;
    CRPCTable table;
    CRPCTable net_table;
    std::vector<CTransactionRef> mempool_txs;

    World()
    {
        static const auto params{CChainParams::RegTest({})};
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_fuzz_rpc_XXXXXX")};
        dir = fs::PathFromUtf8(mkdtemp(templ.data()));
        SetMockTime(int64_t{params->GetGenesisBlock().nTime} + 100'000);
        SetRPCWarmupFinished();
        node.args = &args;
        node.notifications = std::make_unique<node::KernelNotifications>(shutdown_request, exit_code, warnings);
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

        std::vector<CTransactionRef> coinbases;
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
        static const CRPCCommand commands[]{{"mining", &getblocktemplate}};
        for (const auto& c : commands) table.appendCommand(c.name, &c);
        node.banman = std::make_unique<BanMan>(dir / "banlist", nullptr, /*default_ban_time=*/86400);
        RegisterNetRPCCommands(net_table);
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

// A block for a proposal: a fresh template's block on the tip or its
// parent, with fuzzed changes to its transactions and header.
std::string ProposalBlock(FuzzInput& in, World& w)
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
    block.hashMerkleRoot = in.IntegralInRange(0, 7) == 0 ? uint256{} : BlockMerkleRoot(block);
    std::string hex = BlockHex(block);
    if (in.IntegralInRange(0, 7) == 0 && !hex.empty()) hex.resize(in.IntegralInRange<size_t>(0, hex.size() - 1));
    return hex;
}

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
// bug, and -1 only a help text (or, where asked, the 64-bit range error).
void RunChecked(World& w, const CRPCTable& table, const std::string& method, const std::string& params,
                bool range_error_expected)
{
    JSONRPCRequest req;
    req.method = method;
    if (!req.params.read(params)) return;
    if (!req.params.is_array() && !req.params.is_object()) return;
    req.context = &w.node;
    try {
        (void)table.execute(req);
    } catch (const UniValue& error) {
        const UniValue& code = error.find_value("code");
        const UniValue& message = error.find_value("message");
        if (!code.is_num() || !message.is_str()) __builtin_trap();
        if (message.get_str().starts_with("Internal bug detected")) __builtin_trap();
        if (code.get_int<int>() == -1 && !message.get_str().starts_with(method) &&
            !(range_error_expected && message.get_str() == "JSON integer out of range")) {
            __builtin_trap();
        }
    }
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

int RunNetCommand(World& w, FuzzInput& in)
{
    static const char* const methods[]{"setban", "listbanned", "clearbanned"};
    const std::string method = in.Pick(methods);
    const std::string params = in.Bool() ? in.RemainingString() : BanParams(in);
    // Times are read as 64-bit integers, so a number outside that range is
    // an expected -1.
    RunChecked(w, w.net_table, method, params, /*range_error_expected=*/true);
    // A ban list that only grows would slow every write.
    banmap_t bans;
    w.node.banman->GetBanned(bans);
    if (bans.size() > 64) w.node.banman->ClearBanned();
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
    FuzzInput in{data, size};
    static const char* const methods[]{"getblocktemplate"};
    const std::string method = in.Pick(methods);
    std::string params;
    switch (in.IntegralInRange(0, 3)) {
    case 0: params = in.RemainingString(); break;
    default: params = TemplateParams(in, w); break;
    }
    // The clock moves forward, so the template cache also rebuilds.
    SetMockTime(GetTime() + in.IntegralInRange(0, 7));
    RunChecked(w, w.table, method, params, /*range_error_expected=*/false);
    return 0;
}
