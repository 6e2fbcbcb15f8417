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
// An input starting with 'L' drives the wallet management, encryption,
// backup, signing, fee bumping and migration commands through
// the wallet's command table, on wallets under the run's directory reached
// by fuzzed endpoint paths. Names are rewritten (slashes and leading dots
// replaced) so that no run writes outside its directory, and the number of
// wallets made and loaded is kept small.
//
// An input starting with 'B' drives the balance, received-amount, unspent
// output and output-lock commands on the same harness wallet; a failed
// lockunspent must leave the locks as they were.
//
// An input starting with 'W' drives the wallet's address, label, HD key,
// descriptor import and listing and pruned-funds commands on an in-memory
// descriptor wallet attached to the node's chain; besides the checks above,
// no error may show a private key.
//
// An input starting with "W$" drives the sending and funding commands
// (sendtoaddress, sendmany, fundrawtransaction, simulaterawtransaction,
// send, sendall, walletcreatefundedpsbt) on one harness wallet funded in a
// block of its own; sends go to the in-process mempool, and every PSBT a
// command returns must decode again.
//
// An input starting with 'H' drives the history, rescan and abandon
// commands on that funded wallet.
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
#include <key_io.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/blockchain.h>
#include <rpc/mempool.h>
#include <rpc/mining.h>
#include <rpc/register.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <scheduler.h>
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
#include <wallet/context.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <merkleblock.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <iterator>
#include <string>
#include <set>
#include <thread>
#include <system_error>
#include <vector>

#include "fuzz.h"
#include "wallet/mockdb.cpp"
#include "temp_dir.h"

namespace {

// Turns one fuzzer input into one RPC call on a long-lived in-process node and traps when the
// outcome breaks the rules. The entry point picks a mode from the leading bytes; that mode's Run
// function picks a method, builds its params as JSON text or takes the remaining bytes raw,
// executes it through a command table and checks the error or reply. The World is built on the
// first input and carries its chain, pool and bans into later runs. The wallet worlds are built on
// top of it when first needed, and the spend harness in turn needs the managed wallet world.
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
    // Keeps a reference, so the notifications object must outlive the forwarder.
    explicit TipForwarder(node::KernelNotifications& n) : m_n{n} {}
    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex*, bool) override
    {
        // The immediate runner delivers this on the validating thread, so the notifications know a
        // new tip before ProcessNewBlock returns.
        if (tip) (void)m_n.blockTip(SynchronizationState::POST_INIT, *tip, 1.0);
    }

private:
    node::KernelNotifications& m_n;
};

// The node and the pieces its parts point to. The args, interrupt flag and exit code are declared
// ahead of the node because its members keep references or pointers to them. One command table per
// family of commands lets a mode reach its own methods and no others.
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
    // Exactly the parent, child and loner made in the constructor. The list never changes
    // afterwards, so later code indexes it without checking for empty; its transactions may since
    // have been mined into a submitted block.
    std::vector<CTransactionRef> mempool_txs;
    // Entry i is the coinbase of height i + 1. The first two are spent by the pool transactions,
    // so fresh spends start at entry 2.
    std::vector<CTransactionRef> coinbases;

    World()
    {
        // Address and descriptor parsing read the selected chain.
        SelectParams(ChainType::REGTEST);
        static const auto params{CChainParams::RegTest({})};
        dir = FuzzTempDir("veltrix_fuzz_rpc");
        // A fixed clock derived from the genesis time, not the wall clock, so block times do not
        // depend on when the fuzzer runs. It has to be set before the first block is mined.
        SetMockTime(int64_t{params->GetGenesisBlock().nTime} + 100'000);
        // Until this is called, table.execute answers every command with a warmup error.
        SetRPCWarmupFinished();
        node.args = &args;
        node.warnings = std::make_unique<node::Warnings>();
        node.notifications = std::make_unique<node::KernelNotifications>(shutdown_request, exit_code, *node.warnings);
        // Made before the chainstate manager and the mempool, which both keep a plain pointer to
        // it.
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
        // Registered before any block is connected, so the forwarder misses no tip.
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
            // Sets by hand the loaded flag and the tip hash, under the mutex that guards them. The
            // hash is that of genesis, since no other block exists yet.
            std::lock_guard lock{node.notifications->m_tip_mutex};
            node.notifications->m_chainstate_loaded = true;
            node.notifications->m_tip_hash = WITH_LOCK(cs_main, return node.chainman->ActiveTip()->GetBlockHash());
        }
        // The witness program is the SHA256 of the one-byte script OP_1. Anyone can spend such an
        // output by showing that script, so no keys are needed for the node's own coins.
        const std::vector<unsigned char> op_true{OP_1};
        uint256 h;
        CSHA256().Write(op_true.data(), op_true.size()).Finalize(h.begin());
        p2wsh = CScript() << OP_0 << std::vector<unsigned char>(h.begin(), h.end());

        // A coinbase needs 100 blocks on top before it can be spent. With the chain at 105, a
        // spend goes into block 106, so heights up to 6 are mature, which are entries 0 to 5.
        for (int i = 0; i < 105; ++i) coinbases.push_back(MineBlock()->vtx[0]);
        // A parent with two outputs, a child of both, and a loner.
        const auto parent = Spend({{coinbases[0], 0}}, 2, 2000);
        // With a coinbase worth S, the parent pays 2000 in fees and splits S - 2000 over two
        // outputs; the child gathers both and pays S - 5000. The pool so has a two-level chain
        // beside one unrelated transaction.
        const auto child = Spend({{parent, 0}, {parent, 1}}, 1, 3000);
        const auto loner = Spend({{coinbases[1], 0}}, 1, 500);
        for (const auto& tx : {parent, child, loner}) {
            LOCK(cs_main);
            if (node.chainman->ProcessTransaction(tx).m_result_type == MempoolAcceptResult::ResultType::VALID) {
                mempool_txs.push_back(tx);
            }
        }
        // The pickers draw an index up to size() - 1, and an empty list would make that wrap
        // round. Starting with fewer than the three expected transactions is refused outright.
        if (mempool_txs.size() != 3) std::abort();

        node.mining_interface = interfaces::MakeMining(node, /*wait_loaded=*/false);
        RegisterBlockchainRPCCommands(table);
        RegisterMiningRPCCommands(table);
        // The address manager keeps a reference to the net group manager, so that is made first.
        // The connection manager stays null.
        node.banman = std::make_unique<BanMan>(dir / "banlist", nullptr, /*default_ban_time=*/86400);
        node.netgroupman = std::make_unique<const NetGroupManager>(NetGroupManager::NoAsmap());
        node.addrman = std::make_unique<AddrMan>(*node.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        RegisterNetRPCCommands(net_table);
        RegisterRawTransactionRPCCommands(psbt_table);
        RegisterSignMessageRPCCommands(psbt_table);
        RegisterMempoolRPCCommands(mempool_table);
    }

    // Mines one block on the tip and aborts if it is refused. The constructor is its one caller,
    // while the pool is still empty, so the block's first transaction is the coinbase the caller
    // keeps.
    std::shared_ptr<CBlock> MineBlock()
    {
        node::BlockAssembler::Options options;
        options.coinbase_output_script = p2wsh;
        // Below height 17 the height push alone is too short a script.
        options.include_dummy_extranonce = true;
        auto tmpl = node::BlockAssembler{node.chainman->ActiveChainstate(), node.mempool.get(), options}.CreateNewBlock();
        auto block = std::make_shared<CBlock>(tmpl->block);
        // The header hash covers the merkle root, so the root is set before the nonce search.
        block->hashMerkleRoot = BlockMerkleRoot(*block);
        while (!CheckProofOfWork(block->GetHash(), block->nBits, node.chainman->GetConsensus())) ++block->nNonce;
        if (!node.chainman->ProcessNewBlock(block, true, true, nullptr)) std::abort();
        return block;
    }

    // Spends outputs locked to the OP_TRUE script and splits what is left after the fee evenly.
    // The division's remainder goes to the fee: 10,000 in, fee 1,001 and two outputs give 4,499
    // each and a real fee of 1,002. Each output index must exist in its transaction, as it is not
    // checked here. A fee above the inputs gives negative outputs, which validation refuses.
    CTransactionRef Spend(const std::vector<std::pair<CTransactionRef, uint32_t>>& ins, int outputs, CAmount fee) const
    {
        CMutableTransaction mtx;
        mtx.version = 2;
        CAmount total{0};
        for (const auto& [tx, n] : ins) {
            mtx.vin.emplace_back(COutPoint{tx->GetHash(), n});
            // The witness is just the script itself: OP_1 needs no arguments and leaves a true
            // value.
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

// The pointer may be used after the lock is released, because block index entries live as long as
// the chainstate manager.
const CBlockIndex* TipIndex(World& w) { return WITH_LOCK(cs_main, return w.node.chainman->ActiveTip()); }

// Hex of the block with its witnesses, the form that submissions and proposals take.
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
    // Leaves out the template's self-check; the block is about to be changed and judged by the
    // command under test.
    options.test_block_validity = false;
    auto tmpl = node::BlockAssembler{w.node.chainman->ActiveChainstate(), w.node.mempool.get(), options}.CreateNewBlock();
    CBlock block = tmpl->block;
    const CBlockIndex* tip = TipIndex(w);
    // Five of the eight values leave the block on the tip. The others change the parent hash
    // alone: time, target and coinbase height stay those of a block on the tip. Going two back is
    // fine because the chain starts out 105 blocks high.
    switch (in.IntegralInRange(0, 7)) {
    case 0: block.hashPrevBlock = tip->pprev->GetBlockHash(); break;
    case 1: block.hashPrevBlock = tip->pprev->pprev->GetBlockHash(); break;
    case 2: {
        // A parent that is almost surely unknown: one fuzzed byte, the other 31 zero.
        uint256 prev;
        prev.begin()[0] = in.Integral<uint8_t>();
        block.hashPrevBlock = prev;
        break;
    }
    default: break;
    }
    // Up to four edits, applied in turn, so they can add up: a pool transaction may appear twice,
    // or the coinbase may be swapped away from the front and then popped.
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
            // Bytes that do not decode as a transaction throw, and the block then stays as it was
            // for this edit.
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
        // Dropping the witness leaves the coinbase's txid alone, so the merkle root below is the
        // same with or without it.
        CMutableTransaction cb{*block.vtx[0]};
        cb.vin[0].scriptWitness.stack.clear();
        block.vtx[0] = std::make_shared<const CTransaction>(std::move(cb));
    }
    // Computed after all edits, so it matches the final transactions, and before the nonce search,
    // which hashes it. One block in eight carries a zero root instead.
    block.hashMerkleRoot = in.IntegralInRange(0, 7) == 0 ? uint256{} : BlockMerkleRoot(block);
    // Regtest needs a couple of tries; a fuzzed harder target stays unsolved.
    for (int i = 0; solve && i < 64 && !CheckProofOfWork(block.GetHash(), block.nBits, w.node.chainman->GetConsensus()); ++i) {
        ++block.nNonce;
    }
    return block;
}

// Cuts one string in eight to a length between 0 and size - 1, so a cut string is really shorter.
// The length may be odd, which leaves half a byte at the end.
std::string Truncated(FuzzInput& in, std::string hex)
{
    if (in.IntegralInRange(0, 7) == 0 && !hex.empty()) hex.resize(in.IntegralInRange<size_t>(0, hex.size() - 1));
    return hex;
}

std::string ProposalBlock(FuzzInput& in, World& w) { return Truncated(in, BlockHex(FuzzedBlock(in, w, false))); }

// Writes s as a JSON string literal. Quotes and backslashes are escaped, so fuzzed text cannot end
// the string early and break the params around it.
std::string Quote(const std::string& s)
{
    UniValue v{s};
    return v.write();
}

// Builds the single request object of getblocktemplate as text. Each member may be absent, and
// many of the values have the wrong type or spelling, so the checks are met in different
// combinations.
std::string TemplateParams(FuzzInput& in, World& w)
{
    std::string request = "{";
    std::string sep;
    // Appends one key with a value that must already be JSON text. The separator is empty for the
    // first member and a comma afterwards: after mode and rules the text reads
    // {"mode":null,"rules":[].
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
    // The tip's 64 hex digits followed by a fuzzed tail, so parsing gets past the hash and into
    // the counter behind it.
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
    // Text that is no JSON, or JSON that is neither array nor object, ends here with a null
    // result: there are no params to call with.
    if (!req.params.read(params)) return {};
    if (!req.params.is_array() && !req.params.is_object()) return {};
    req.context = &w.node;
    // Only UniValue errors are caught. An exception of another type leaves this function and ends
    // the process, which makes it a finding.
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
        // Checked first, since reading the code or the message with the wrong type would itself
        // throw.
        if (!code.is_num() || !message.is_str()) finding();
        const std::string& text = message.get_str();
        if (text.starts_with("Internal bug detected")) finding();
        // Help texts start with the command's name, which is how a wrong argument count is told
        // from a bare failure: "getblockhash height ..." passes for getblockhash. The remaining
        // texts are matched in full or by their ending. A new -1 message in a command has to be
        // added here, or by the caller through also_allowed, or it will trap.
        if (code.get_int<int>() == -1 && !text.starts_with(method) && text != "JSON integer out of range" &&
            !text.ends_with("is not a valid JSON number") && text != "Block not available (not fully downloaded)" &&
            !text.ends_with("not available (pruned data)") && text != "Block not found on disk" &&
            text != "Undo data not available" &&
            !(method == "generateblock" && text == "Failed to make block.") && !also_allowed.contains(text)) {
            finding();
        }
    }
    // Null also stands for "failed as allowed", so callers test the type of the reply before they
    // use it.
    return {};
}

// Traps on an error a wallet command must never give: no error object, an
// internal bug, or a -1 other than its help text, a number out of range and
// the texts `allowed` accepts. `what` names the call in the fuzzer's log.
void CheckWalletCommandError(const UniValue& error, const std::string& what, const std::string& method,
                             const std::function<bool(const std::string&)>& allowed)
{
    // The same rules as in RunChecked, but for calls the caller runs itself with a wallet context.
    // It returns when the error is acceptable, and from then on the caller may rely on the message
    // being a string.
    const UniValue& code = error.find_value("code");
    const UniValue& message = error.find_value("message");
    const auto finding = [&] {
        fprintf(stderr, "%s -> %s\n", what.c_str(), error.write().c_str());
        __builtin_trap();
    };
    if (!code.is_num() || !message.is_str()) finding();
    const std::string& text = message.get_str();
    if (text.starts_with("Internal bug detected")) finding();
    if (code.get_int<int>() == -1 && !text.starts_with(method) && text != "JSON integer out of range" && !allowed(text)) {
        finding();
    }
}

// Targets and times near the edges: subnets, masks, other networks, the
// 64-bit ends of relative and absolute times.
std::string BanParams(FuzzInput& in)
{
    // Besides plain hosts and subnets there is a netmask with a gap in it, prefix lengths of 0 and
    // 33 where IPv4 ends at 32, and a target that is not a string.
    static const char* const targets[]{"\"1.2.3.4\"", "\"1.2.3.0/24\"", "\"1.2.3.0/255.255.0.255\"", "\"::1\"",
                                       "\"fc00::1\"", "\"2001:db8::/33\"", "\"1.2.3.4/0\"", "\"1.2.3.4/33\"",
                                       "\"localhost\"", "\"\"", "\"/\"", "5"};
    static const char* const commands[]{"\"add\"", "\"remove\"", "\"ADD\"", "null"};
    // 9223372036854775807 is the largest 64-bit signed value and the next one up no longer
    // converts, so both sides of the limit are tried, as is the lowest value.
    static const char* const times[]{"0", "-1", "86400", "9223372036854775807", "-9223372036854775808",
                                     "9223372036854775808", "1.5", "null", "\"1\""};
    static const char* const flags[]{"true", "false", "null", "1"};
    std::string target = in.Bool() ? in.Pick(targets) : Quote(in.String(60));
    std::string params = "[" + target + "," + in.Pick(commands);
    // Arguments are positional, so the flag can only follow a time. An extra of 0 gives
    // ["::1","add"], 1 adds the time, 2 adds the time and the flag.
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
    // 65535 is the highest port and 65536 the first that does not fit. The same list serves as
    // ports, counts and node ids, depending on the method.
    static const char* const numbers[]{"0", "1", "-1", "65535", "65536", "1.5", "null", "\"1\"", "2500"};
    static const char* const networks[]{"\"ipv4\"", "\"IPv6\"", "\"onion\"", "\"i2p\"", "\"cjdns\"", "\"tor\"",
                                        "\"internal\"", "\"not_publicly_routable\"", "\"\"", "3"};
    const auto addr = [&] { return in.Bool() ? std::string{in.Pick(addrs)} : Quote(in.String(40)); };
    const auto number = [&] { return in.Bool() ? std::string{in.Pick(numbers)} : std::to_string(in.Integral<int32_t>()); };
    if (method == "addpeeraddress") {
        return "[" + addr() + "," + number() + (in.Bool() ? std::string{","} + (in.Bool() ? "true" : "false") : "") + "]";
    }
    if (method == "getnodeaddresses") return "[" + number() + (in.Bool() ? "," + std::string{in.Pick(networks)} : "") + "]";
    // Either an address on its own, or an empty address with a node id, the two ways this command
    // names a peer.
    if (method == "disconnectnode") return in.Bool() ? "[" + addr() + "]" : "[\"\"," + number() + "]";
    // Fourteen characters go beyond the twelve that a message type can have on the wire.
    if (method == "sendmsgtopeer") return "[" + number() + "," + Quote(in.String(14)) + "," + Quote(HexStr(in.Bytes(8))) + "]";
    // Reached by getrawaddrman and getaddrmaninfo, which take no arguments.
    return "[]";
}

int RunNetCommand(World& w, FuzzInput& in)
{
    static const char* const methods[]{"setban", "listbanned", "clearbanned", "addpeeraddress", "getnodeaddresses",
                                       "disconnectnode", "getrawaddrman", "getaddrmaninfo", "sendmsgtopeer"};
    const std::string method = in.Pick(methods);
    const bool ban_command{method == "setban" || method == "listbanned" || method == "clearbanned"};
    // Half of the runs hand over the remaining bytes as they are. The choice is drawn after the
    // method, so the method stays the same whichever way the params are made.
    const std::string params = in.Bool() ? in.RemainingString() : ban_command ? BanParams(in) : AddrParams(method, in);
    RunChecked(w, w.net_table, method, params);
    // A ban list that only grows would slow every write.
    banmap_t bans;
    w.node.banman->GetBanned(bans);
    // The node outlives the run, so bans pile up over many inputs until more than 64 are held;
    // then all are dropped.
    if (bans.size() > 64) w.node.banman->ClearBanned();
    return 0;
}

// Stored blocks (the active chain, side branches, headers only) are
// found by walking back from the best header and its parent.
std::string Hash(FuzzInput& in, World& w)
{
    // Held for the whole function, since the best header, the active chain and the block index are
    // all read under it.
    LOCK(cs_main);
    const ChainstateManager& chainman{*w.node.chainman};
    switch (in.IntegralInRange(0, 5)) {
    case 0: return chainman.ActiveTip()->GetBlockHash().GetHex();
    case 1: {
        const CBlockIndex* index{chainman.m_best_header};
        // Steps back at most three entries and stops at genesis, which has no predecessor. The
        // best header may be on a branch whose block data never came.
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
        // Walks the map entry by entry, which stays cheap because submissions stop once the index
        // is large.
        std::advance(it, in.IntegralInRange<size_t>(0, chainman.m_blockman.m_block_index.size() - 1));
        return it->first.GetHex();
    }
    case 4: {
        uint256 h;
        // Hashes are printed with their last byte first, so a value of 0xab here gives "ab"
        // followed by 62 zeros: a well-formed hash that no stored block is likely to have.
        h.begin()[31] = in.Integral<uint8_t>();
        return h.GetHex();
    }
    default: return in.String(70);
    }
}

// A number as JSON text, in half of the cases close to near. The remainder binds tighter than the
// sum and keeps its sign, so the result lies between near - 2 and near + 2: with near 105, a byte
// of 127 gives 106 and a byte of -128 gives 103. Otherwise it is an odd value or any 32-bit
// integer.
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

// Counts all index entries, side branches and bare headers included; 401 is the first size that
// counts as full. Callers ask before they submit, so a call may still add the entry that fills it.
bool IndexFull(World& w) { return WITH_LOCK(cs_main, return w.node.chainman->m_blockman.m_block_index.size() > 400); }

// One JSON value for a place that wants a txid or a raw transaction: a real one of either kind,
// with or without witness, fuzzed hex, or a wrong type. The txid of 64 equal digits is well formed
// but names no known transaction.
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
    // The command takes a block by hash or by height, so both forms are built, with heights close
    // to the tip.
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
    // For the parent and the loner this is a coinbase on the chain that a pool transaction already
    // spends; for the child it is the parent, itself in the pool. That makes the include_mempool
    // flag change the answer.
    case 1: txid = Quote(tx.vin[0].prevout.hash.GetHex()); break;
    default: txid = Element(in, w); break;
    }
    // 4294967295 is the largest 32-bit output index and 4294967296 the first that does not fit.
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
        // Indexes run to 2 although the transactions may have a single output, so an input can
        // name an output that does not exist. The two lines that fill in the spent output check
        // for this before reading it.
        mtx.vin.emplace_back(COutPoint{prev->GetHash(), in.IntegralInRange<uint32_t>(0, 2)});
        // The final sequence minus 2 is the common value that signals replaceability.
        mtx.vin.back().nSequence = in.Bool() ? CTxIn::SEQUENCE_FINAL - 2 : in.Integral<uint32_t>();
    }
    const int n_out = in.IntegralInRange(0, 2);
    for (int i = 0; i < n_out; ++i) {
        mtx.vout.emplace_back(in.Bool() ? 1000 : in.Integral<int64_t>(), in.Bool() ? w.p2wsh : CScript() << OP_RETURN);
    }
    // Makes one input record per transaction input in the same order, so psbt.inputs[i],
    // mtx.vin[i] and prevs[i] belong together in the loop below.
    PartiallySignedTransaction psbt{mtx};
    for (size_t i = 0; i < psbt.inputs.size(); ++i) {
        PSBTInput& input{psbt.inputs[i]};
        const CTransaction& prev{*prevs[i]};
        const uint32_t n{mtx.vin[i].prevout.n};
        if (in.Bool() && n < prev.vout.size()) input.non_witness_utxo = prevs[i];
        // Where the index is past the end, an output with a made-up amount stands in. Both kinds
        // of spent-output record may be present, or just one, or none.
        if (in.Bool()) input.witness_utxo = n < prev.vout.size() ? prev.vout[n] : CTxOut{in.Integral<int64_t>(), w.p2wsh};
        static const int sighash_types[]{0, 1, 2, 3, 0x81, 0x83, 0x40};
        if (in.Bool()) input.sighash = in.Pick(sighash_types);
        // This is the true witness script of the node's own outputs, so such an input can count as
        // finished. The final scriptSig below does not fit those outputs.
        if (in.IntegralInRange(0, 3) == 0) input.final_scriptwitness.stack.push_back({OP_1});
        if (in.IntegralInRange(0, 5) == 0) input.final_scriptSig = CScript() << OP_1;
    }
    DataStream ss;
    psbt.Serialize(ss);
    std::string text{EncodeBase64(MakeUCharSpan(ss))};
    // One text in eight is cut short after encoding, which hits the base64 decoder or leaves a
    // PSBT that ends too early.
    if (in.IntegralInRange(0, 7) == 0 && !text.empty()) text.resize(in.IntegralInRange<size_t>(0, text.size() - 1));
    return Quote(text);
}

std::string PsbtParams(const std::string& method, FuzzInput& in, World& w)
{
    // Valid, unusual and broken descriptors side by side, among them a range whose end lies before
    // its start and an object without the descriptor itself.
    static const char* const descriptors[]{
        "\"raw(0020" "4ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260" ")\"",
        "\"wpkh(VYuhM9YcnfpY4sZFjdBMebG12rmu7mLJRGE9zfsGmMTNMPU8232D)\"",
        "\"tr(VYuhM9YcnfpY4sZFjdBMebG12rmu7mLJRGE9zfsGmMTNMPU8232D)\"",
        "\"wsh(multi(1,0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798))\"",
        "{\"desc\":\"raw(51)\",\"range\":[2,1]}", "{\"desc\":\"raw(51)\"}", "{}", "5", "\"nonsense(\""};
    static const char* const sighashes[]{"\"ALL\"", "\"DEFAULT\"", "\"SINGLE|ANYONECANPAY\"", "\"all\"", "null", "1"};
    static const char* const flags[]{"true", "false", "null"};
    // A JSON array of up to three entries, half of them PSBTs over real outputs. The PSBTs are
    // built independently, so two of them seldom share the same transaction.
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
        // combinerawtransaction gets the list: two elements come out as [["aa","bb"]].
        // converttopsbt takes a single transaction instead, drawn afresh, or an empty string when
        // the count was 0.
        return method == "converttopsbt" ? "[" + (n ? Element(in, w) : "\"\"") + "," + in.Pick(flags) + "]" : "[" + p + "]]";
    }
    if (method == "createpsbt") {
        const CTransactionRef& prev = w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)];
        // A signed byte as output index brings in negative values as well as ones the transaction
        // does not have.
        return "[[{\"txid\":" + Quote(prev->GetHash().GetHex()) + ",\"vout\":" + std::to_string(in.Integral<int8_t>()) +
               "}],[{\"data\":\"00\"}]," + std::to_string(in.Integral<int32_t>()) + "," + in.Pick(flags) + "," +
               std::to_string(in.Integral<int8_t>()) + "]";
    }
    if (method == "verifymessage") {
        // A compact signature has 65 bytes, so 66 leaves room for one too many.
        return "[" + Quote(in.String(40)) + "," + Quote(EncodeBase64(in.Bytes(66))) + "," + Quote(in.String(20)) + "]";
    }
    // Reached by decodepsbt and analyzepsbt, which take just a PSBT.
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
    // A string reply is a PSBT here, except from combinerawtransaction, which returns a raw
    // transaction in hex. Other commands put the PSBT into a member of an object, which the next
    // line picks up. After an allowed error the reply is null and neither applies.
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
    // The two inputs may turn out to be the same output, and a source may already be spent in the
    // pool or mined, so duplicates, conflicts and missing inputs all occur.
    std::vector<std::pair<CTransactionRef, uint32_t>> ins;
    const int n_in = in.IntegralInRange(1, 2);
    for (int i = 0; i < n_in; ++i) {
        CTransactionRef prev;
        switch (in.IntegralInRange(0, 2)) {
        case 0: prev = w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)]; break;
        // Entries 2 to 6 are the coinbases of heights 3 to 7, past the two the pool's transactions
        // spend. With the chain still at 105, height 7 has one confirmation too few: 106 - 7 is
        // 99. It matures with the next block.
        case 1: prev = w.coinbases[in.IntegralInRange<size_t>(2, 6)]; break;
        // Draws on transactions made earlier for the same call. The first one has none to draw on
        // and falls back to a coinbase.
        default: prev = made.empty() ? w.coinbases[2] : made[in.IntegralInRange<size_t>(0, made.size() - 1)]; break;
        }
        // Kept within the transaction's outputs, because Spend reads the amount without a check.
        // All the sources have at least one output, so the subtraction cannot wrap.
        ins.emplace_back(prev, in.IntegralInRange<uint32_t>(0, uint32_t(prev->vout.size() - 1)));
    }
    // From no fee at all up to ten whole coins, so that minimum and maximum fee rate checks are
    // both met.
    static const CAmount fees[]{0, 100, 1000, 100'000, 1'000'000'000};
    const CTransactionRef tx = w.Spend(ins, in.IntegralInRange(1, 3), in.Pick(fees));
    // Remembered before it is returned, so the next transaction in the same package can spend it.
    made.push_back(tx);
    DataStream ss;
    ss << TX_SER_WITH_WITNESS(*tx);
    return Quote(HexStr(MakeUCharSpan(ss)));
}

std::string MempoolParams(const std::string& method, FuzzInput& in, World& w)
{
    static const char* const rates[]{"0", "0.1", "1", "-1", "\"0.05\"", "0.000000001", "null", "\"x\"", "21000001"};
    static const char* const flags[]{"true", "false", "null", "1"};
    // Lives for one call only: transactions made here can chain among themselves, but are not
    // offered to later runs.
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
        // Most lists hold one to three transactions. One in four draws from 0 to 26, which takes
        // in an empty package and one above the usual limit of 25.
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
            // One entry in eight has a key the command does not know, to see strict checking of
            // the object.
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
    // What is left takes one id: the entry, the cluster and the private broadcast lookup.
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
    // Tested before the params are made, so raw text is held back as well. testmempoolaccept is
    // left out of the limit because it does not add to the pool.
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
        // The empty string tells the caller to skip the run. It cannot be mistaken for params,
        // which start with a bracket.
        if (IndexFull(w)) return {};
        std::string p = "[" + Quote(Truncated(in, BlockHex(FuzzedBlock(in, w, true))));
        if (in.Bool()) p += ",\"dummy\"";
        return p + "]";
    }
    if (method == "submitheader") {
        if (IndexFull(w)) return {};
        // A header has 80 bytes; asking for up to 90 allows lengths on both sides of that.
        if (in.Bool()) return "[" + Quote(HexStr(in.Bytes(90))) + "]";
        DataStream ss;
        // The cast leaves out the transactions, so just the header is written. It is solved, so it
        // can pass the proof-of-work check and enter the index without its block.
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
        // Only here can the built params submit the generated block, and only while the index has
        // room. "yes" is a wrong type, meant to be refused.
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
        // A block hash has the form of a txid but names no transaction, so the delta is set for
        // something not in the pool.
        case 1: txid = Quote(Hash(in, w)); break;
        default: txid = Quote(in.String(66)); break;
        }
        static const char* const dummies[]{"0", "null", "0.5", "1", "\"x\""};
        // The two ends of the signed 64-bit range, and one past the upper end.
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
        // The window must stay below the block's height, so the numbers are placed around the
        // tip's height less one.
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
        // The same argument takes a height or a hash, so either is offered. The flag after it can
        // only be given together with it.
        if (extra >= 1) p += "," + (in.Bool() ? Number(in, TipHeight(w)) : Quote(Hash(in, w)));
        if (extra >= 2) p += std::string{","} + in.Pick(flags);
        return p + "]";
    }
    // The listing and status commands that are left take no arguments.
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
    // Half of these name the exact script the node's coinbases pay, so the scan finds coins. The
    // rest wrap fuzzed bytes as a script that most likely matches nothing.
    case 1: return Quote("raw(" + HexStr(in.Bool() ? std::vector<unsigned char>(w.p2wsh.begin(), w.p2wsh.end()) : in.Bytes(40)) + ")");
    case 2: {
        // Small ranges keep the derivations cheap.
        const std::string end{Number(in, 2)};
        // A range is either one number, the end, or a pair of begin and end; the numbers come from
        // the same generator, so the pair may be reversed.
        return "{\"desc\":" + ranged + ",\"range\":" + (in.Bool() ? end : "[" + Number(in, 1) + "," + end + "]") + "}";
    }
    case 3: return "{\"desc\":" + Quote("raw(" + HexStr(w.p2wsh) + ")") + "}";
    default: return Quote(in.String(60));
    }
}

int RunScanCommand(World& w, FuzzInput& in)
{
    // Runs once, in the first scan input, so inputs of other modes do not pay for the index. The
    // initializer finishes only when the background sync has caught up; later blocks reach the
    // index through the validation callbacks.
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
    // "start" is listed three times, so three picks in seven really scan.
    static const char* const actions[]{"\"start\"", "\"start\"", "\"start\"", "\"status\"", "\"abort\"", "\"Start\"", "null"};
    const std::string method{in.Pick(methods)};
    std::string objects{"["};
    for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) objects += std::string{i ? "," : ""} + ScanObject(in, w);
    objects += "]";
    // Rarely not an array at all.
    if (in.IntegralInRange(0, 7) == 7) objects = in.Bool() ? "null" : ScanObject(in, w);
    std::string params;
    // This command takes block hashes first and has no action word, unlike the two scan commands
    // below.
    if (method == "getdescriptoractivity") {
        std::string hashes{"["};
        for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) hashes += std::string{i ? "," : ""} + Quote(Hash(in, w));
        static const char* const flags[]{"true", "false", "null", "1"};
        params = hashes + "]," + objects + (in.Bool() ? std::string{","} + in.Pick(flags) : "");
    } else {
        // The scan objects can be left out even for "start", which gives one of the -1 texts
        // allowed at the call. Any later scanblocks arguments then move up one place.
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

// The wallet commands of addresses, labels, HD keys, descriptor import and
// listing and pruned funds, on one in-memory descriptor wallet attached to
// the node's chain. Sizes that make the wallet derive keys are capped, and
// the wallet is made anew once imports have grown it.
struct FuzzWallet {
    wallet::WalletContext context;
    std::unique_ptr<interfaces::Chain> chain;
    std::shared_ptr<wallet::CWallet> wallet;
    CRPCTable table;
    // Descriptor texts with private keys, filled once from a throwaway wallet and read by the
    // import requests.
    std::vector<std::string> private_descs;
    // Addresses the current wallet handed out in earlier runs. They are cleared when the wallet is
    // replaced, as they belong to it.
    std::vector<std::string> addresses;
};

// Replaces the wallet in the context by a new one of the same name. The old one must leave the
// list first, because requests find their wallet by name.
void FreshWallet(World& w, FuzzWallet& fw)
{
    if (fw.wallet) {
        LOCK(fw.context.wallets_lock);
        fw.context.wallets.clear();
    }
    fw.wallet = std::shared_ptr<wallet::CWallet>(
        new wallet::CWallet(fw.chain.get(), "fuzz", std::make_unique<wallet::MockableDatabase>()), wallet::ReleaseWallet);
    {
        LOCK(fw.wallet->m_wallet_mutex);
        // The pool size and the descriptor flag are set before the key managers are created, since
        // creating them already derives keys up to this target.
        fw.wallet->m_key_pool_target = 3;
        fw.wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
        fw.wallet->SetupDescriptorScriptPubKeyMans();
        const CBlockIndex* tip{TipIndex(w)};
        // Marks the wallet as having seen the current tip, so it counts as up to date without
        // scanning the chain.
        fw.wallet->UpdateLastBlockProcessed(tip->GetBlockHash(), tip->nHeight);
    }
    if (!wallet::AddWallet(fw.context, fw.wallet)) std::abort();
}

FuzzWallet& TheWallet(World& w)
{
    static FuzzWallet* fw{[&] {
        auto* made = new FuzzWallet;
        // Rescans ask the chain whether to stop.
        if (!w.node.shutdown_signal) w.node.shutdown_signal = &w.interrupt;
        // The context and the wallet keep plain pointers to this object, so it is made first and
        // kept beside them.
        made->chain = interfaces::MakeChain(w.node);
        made->context.chain = made->chain.get();
        made->context.args = &w.args;
        for (const CRPCCommand& command : wallet::WalletRpcCommands()) made->table.appendCommand(command.name, &command);
        FreshWallet(w, *made);
        // The private texts of a second wallet's descriptors, for imports
        // that succeed.
        FuzzWallet donor;
        // The donor has a context of its own, so its equal name does not clash with the first
        // wallet. It goes away at the end of this lambda and just the texts stay. The lock is
        // declared after it and is therefore released before it.
        donor.chain = interfaces::MakeChain(w.node);
        FreshWallet(w, donor);
        LOCK(donor.wallet->m_wallet_mutex);
        for (auto* spkm : donor.wallet->CollectAllScriptPubKeyMans()) {
            // Managers of another kind, or ones that cannot give their private text, are passed
            // over.
            auto* desc_spkm{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(spkm)};
            std::string text;
            if (desc_spkm && desc_spkm->GetDescriptorString(text, /*priv=*/true)) made->private_descs.push_back(text);
        }
        return made;
    }()};
    return *fw;
}

// Either an odd value or a number from 0 to cap. 3000000000 and -2147483649 lie outside the 32-bit
// range, so they fail to convert and never become large key counts.
std::string SmallNumber(FuzzInput& in, int cap)
{
    static const char* const odd[]{"-1", "0", "1.5", "3000000000", "-2147483649", "null", "\"1\"", "true"};
    return in.Bool() ? std::string{in.Pick(odd)} : std::to_string(in.IntegralInRange(0, cap));
}

std::string WalletAddress(FuzzInput& in, FuzzWallet& fw)
{
    static const char* const fixed[]{
        "rvtr1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", "vtr1q5d8c858dx8uqtdq3c72mkewrw5xlmx3zr8lz62",
        "rvtr1pfees9rn5nz", "2MzQwSSnBHWHqSAqtTVQ6v47XtaisrJa1Vc", "", "nonsense"};
    if (!fw.addresses.empty() && in.Bool()) {
        std::string address{fw.addresses[in.IntegralInRange<size_t>(0, fw.addresses.size() - 1)]};
        // Bech32 allows an address written wholly in capitals, so it must still be recognized;
        // base58 is case-sensitive, so the same change makes those invalid.
        if (in.IntegralInRange(0, 3) == 0) {
            for (char& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return address;
    }
    return in.Bool() ? std::string{in.Pick(fixed)} : in.String(64);
}

std::string Label(FuzzInput& in)
{
    static const char* const labels[]{"", "*", "a", "A", "tabby", "\\u0000"};
    return in.Bool() ? Quote(in.Pick(labels)) : Quote(in.String(20));
}

// One request object for importdescriptors, mostly built on a descriptor that really imports. The
// members are independent, so combinations that exclude each other, such as a label on an internal
// descriptor, come up too.
std::string ImportRequest(FuzzInput& in, World& w, FuzzWallet& fw)
{
    std::string request{"{"};
    std::string sep;
    const auto member = [&](const std::string& key, const std::string& value) {
        request += sep + Quote(key) + ":" + value;
        sep = ",";
    };
    if (in.IntegralInRange(0, 7) != 0) {
        std::string desc{fw.private_descs[in.IntegralInRange<size_t>(0, fw.private_descs.size() - 1)]};
        switch (in.IntegralInRange(0, 4)) {
        // Removes the checksum, which starts at '#'. Private imports without one are a separate
        // case for the command.
        case 0: desc = desc.substr(0, desc.find('#')); break;
        case 1: desc = in.String(120); break;
        case 2: {
            // Multipath, or two or three alternatives.
            const size_t at{desc.find("/0/*")};
            if (at != std::string::npos) desc = desc.substr(0, at) + (in.Bool() ? "/<0;1>/*" : "/<0;1;2>/*") + ")";
            break;
        }
        default: break;
        }
        member("desc", Quote(desc));
    }
    static const char* const timestamps[]{"0", "-5", "1", "\"now\"", "\"Now\"", "null", "true", "1.5", "9223372036854775807"};
    if (in.IntegralInRange(0, 7) != 0) member("timestamp", in.Pick(timestamps));
    if (in.Bool()) {
        // The end stays at 20 or below, since the wallet derives a key for each position in the
        // range.
        const std::string end{std::to_string(in.IntegralInRange(0, 20))};
        static const char* const odd[]{"[2146483648,2147483647]", "[5,2]", "[-1,3]", "2147483647", "\"5\"", "[1]"};
        member("range", in.IntegralInRange(0, 3) == 0 ? std::string{in.Pick(odd)}
                                                       : (in.Bool() ? end : "[" + SmallNumber(in, 3) + "," + end + "]"));
    }
    static const char* const bools[]{"true", "false", "\"yes\"", "null"};
    if (in.Bool()) member("active", in.Pick(bools));
    if (in.Bool()) member("internal", in.Pick(bools));
    // Up to 25 while the range ends at 20 at most, so the index can fall behind the end of the
    // range.
    if (in.Bool()) member("next_index", SmallNumber(in, 25));
    if (in.Bool()) member("label", Label(in));
    (void)w;
    return request + "}";
}

// The coinbase of a stored block with its proof, or the proof's bytes
// garbled: truncated, extended, a huge hash count, a zeroed root.
std::pair<std::string, std::string> PrunedFundsParams(FuzzInput& in, World& w)
{
    const CBlockIndex* index{WITH_LOCK(cs_main, return w.node.chainman->ActiveChain()[in.IntegralInRange(0, TipHeight(w))])};
    CBlock block;
    // With the block unreadable the command still runs, on two empty strings.
    if (!w.node.chainman->m_blockman.ReadBlock(block, *index)) return {"", ""};
    const CTransactionRef tx{block.vtx[in.IntegralInRange<size_t>(0, block.vtx.size() - 1)]};
    DataStream tx_stream;
    tx_stream << TX_SER_WITH_WITNESS(*tx);
    std::set<Txid> txids{tx->GetHash()};
    // Makes the proof cover two transactions. The set drops the duplicate when the chosen
    // transaction is the coinbase itself.
    if (in.Bool()) txids.insert(block.vtx.front()->GetHash());
    DataStream proof_stream;
    proof_stream << CMerkleBlock{block, txids};
    std::string proof{HexStr(MakeUCharSpan(proof_stream))};
    switch (in.IntegralInRange(0, 5)) {
    case 0: proof.resize(in.IntegralInRange<size_t>(0, proof.size())); break;
    case 1: proof += HexStr(in.Bytes(8)); break;
    // The header takes 80 bytes and the transaction count 4, which is 168 hex digits. The hash
    // count follows: "fd" says that two bytes hold it, so "ffff" claims 65,535 hashes with almost
    // no data behind them.
    case 2: proof = proof.substr(0, 168) + "fdffffffff"; break;
    // The version and the previous hash fill 36 bytes, so the merkle root starts at hex digit 72
    // and is 64 digits long.
    case 3: proof.replace(72, 64, std::string(64, '0')); break;
    case 4: proof = in.String(40); break;
    default: break;
    }
    std::string tx_hex{HexStr(MakeUCharSpan(tx_stream))};
    if (in.IntegralInRange(0, 5) == 0) tx_hex = in.String(40);
    return {tx_hex, proof};
}

int RunWalletCommand(World& w, FuzzInput& in)
{
    FuzzWallet& fw{TheWallet(w)};
    // Imports and new descriptors add key managers and never take them away, so a wallet above 40
    // of them, or with more than 200 addresses, is replaced before this run begins.
    if (WITH_LOCK(fw.wallet->m_wallet_mutex, return fw.wallet->m_spk_managers.size()) > 40 || fw.addresses.size() > 200) {
        FreshWallet(w, fw);
        fw.addresses.clear();
    }
    {
        // Other modes grow the chain; the wallet follows without a scan.
        LOCK(fw.wallet->m_wallet_mutex);
        const CBlockIndex* tip{TipIndex(w)};
        fw.wallet->UpdateLastBlockProcessed(tip->GetBlockHash(), tip->nHeight);
    }
    static const char* const methods[]{
        "getnewaddress", "getrawchangeaddress", "keypoolrefill", "setlabel", "getaddressesbylabel", "listlabels",
        "getaddressinfo", "listaddressgroupings", "walletdisplayaddress", "gethdkeys", "createwalletdescriptor",
        "listdescriptors", "importdescriptors", "importprunedfunds", "removeprunedfunds"};
    static const char* const types[]{"\"legacy\"", "\"p2sh-segwit\"", "\"bech32\"", "\"bech32m\"", "\"unknown\"",
                                     "\"Bech32\"", "null", "5"};
    static const char* const purposes[]{"\"\"", "\"send\"", "\"receive\"", "\"refund\"", "\"Send\"", "null", "1"};
    static const char* const bools[]{"true", "false", "null", "1"};
    const std::string method{in.Pick(methods)};
    std::string params;
    if (method == "getnewaddress") {
        params = "[" + Label(in) + (in.Bool() ? std::string{","} + in.Pick(types) : "") + "]";
    } else if (method == "getrawchangeaddress") {
        params = in.Bool() ? "[" + std::string{in.Pick(types)} + "]" : "[]";
    } else if (method == "keypoolrefill") {
        params = in.Bool() ? "[" + SmallNumber(in, 20) + "]" : "[]";
    } else if (method == "setlabel") {
        params = "[" + Quote(WalletAddress(in, fw)) + "," + Label(in) + "]";
    } else if (method == "getaddressesbylabel") {
        params = "[" + Label(in) + "]";
    } else if (method == "listlabels") {
        params = in.Bool() ? "[" + std::string{in.Pick(purposes)} + "]" : "[]";
    } else if (method == "getaddressinfo" || method == "walletdisplayaddress") {
        params = "[" + Quote(WalletAddress(in, fw)) + "]";
    } else if (method == "listaddressgroupings") {
        params = "[]";
    } else if (method == "gethdkeys") {
        // Both members are drawn from the same list, so a non-boolean can reach either one.
        params = in.Bool() ? "[{\"active_only\":" + std::string{in.Pick(bools)} + ",\"private\":" + in.Pick(bools) + "}]"
                           : "[]";
    } else if (method == "createwalletdescriptor") {
        params = "[" + std::string{in.Pick(types)};
        if (in.Bool()) {
            params += ",{\"internal\":" + std::string{in.Pick(bools)};
            if (in.Bool()) params += ",\"hdkey\":" + Quote(in.String(112));
            params += "}";
        }
        params += "]";
    } else if (method == "listdescriptors") {
        params = in.Bool() ? "[" + std::string{in.Pick(bools)} + "]" : "[]";
    } else if (method == "importdescriptors") {
        params = "[[";
        for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) params += (i ? "," : "") + ImportRequest(in, w, fw);
        params += "]]";
    } else if (method == "importprunedfunds") {
        const auto [tx_hex, proof] = PrunedFundsParams(in, w);
        params = "[" + Quote(tx_hex) + "," + Quote(proof) + "]";
    } else {
        // Only removeprunedfunds is left. It gets a block hash or fuzzed text in place of a txid.
        params = "[" + Quote(in.Bool() ? Hash(in, w) : in.String(66)) + "]";
    }

    JSONRPCRequest req;
    req.method = method;
    if (!req.params.read(params)) return 0;
    req.context = &fw.context;
    // The path names the wallet, as it does for a request to a wallet endpoint.
    req.uri = "/wallet/fuzz";
    try {
        const UniValue result{fw.table.execute(req)};
        // Kept for later runs, which set labels on them and query them.
        if ((method == "getnewaddress" || method == "getrawchangeaddress") && result.is_str()) {
            fw.addresses.push_back(result.get_str());
        }
    } catch (const UniValue& error) {
        // The -1 texts these commands are specified to give.
        static const std::set<std::string> allowed{"map::at", "There is no ScriptPubKeyManager for this address",
                                                   "restart veltrixd with -signer=<cmd>"};
        CheckWalletCommandError(error, method + " " + params, method, [](const std::string& text) {
            return allowed.contains(text) || text.starts_with("SpanReader::read(): end of data") ||
                   text.starts_with("ReadCompactSize()") || text.starts_with("Rescan failed for descriptor");
        });
        // No error may show a private key of the imports.
        if (error.find_value("message").get_str().find("tprv") != std::string::npos) __builtin_trap();
    }
    return 0;
}

// The wallet side: a wallet context on the node's chain, its wallet
// directory inside the run's, and the wallet's live command entries.
struct WalletWorld {
    // Separate from the node's own arguments, so the wallet settings made here do not affect the
    // other modes. The context points to it.
    ArgsManager args;
    std::unique_ptr<interfaces::Chain> chain;
    wallet::WalletContext context;
    CRPCTable table;
    // Names of wallets that createwallet or restorewallet made in the management mode. Unloading a
    // wallet does not remove its name, so the size counts what was put on disk.
    std::set<std::string> made;
    // Takes the relock tasks of walletpassphrase; never serviced, so no
    // wallet locks behind a run's back.
    CScheduler scheduler;

    explicit WalletWorld(World& w)
    {
        const fs::path dir{w.dir / "wallets"};
        fs::create_directories(dir);
        // Must be set before the first wallet command runs, or wallets would go to the default
        // directory.
        args.ForceSetArg("-walletdir", fs::PathToUtf8(dir));
        // Small key pools keep wallet creation quick.
        args.ForceSetArg("-keypool", "2");
        chain = interfaces::MakeChain(w.node);
        context.chain = chain.get();
        context.args = &args;
        context.scheduler = &scheduler;
        // Entries are handed over by address, so the command list has to outlive the table.
        for (const CRPCCommand& c : wallet::WalletRpcCommands()) table.appendCommand(c.name, &c);
    }
};

WalletWorld& TheWalletWorld(World& w)
{
    static WalletWorld* world = new WalletWorld(w); // lives to the end of the process
    return *world;
}

// Nothing leaves the run's wallet directory: no slash, no leading dot.
std::string Confined(std::string name)
{
    // Slashes are replaced first, then the leading dots: "../x" turns into ".._x" and then "___x".
    // Dots further in are kept, so "a.b" is unchanged, and an empty name stays empty. Applying it
    // twice gives the same result as once.
    std::replace(name.begin(), name.end(), '/', '_');
    for (char& c : name) {
        if (c != '.') break;
        c = '_';
    }
    return name;
}

// Keeps letters, digits and - . _ ~ and writes any other byte as % with two hex digits, so "a b"
// becomes "a%20b". The unsigned type keeps bytes above 127 from turning into negative numbers.
std::string PercentEncode(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += tinyformat::format("%%%02X", c);
        }
    }
    return out;
}

std::string ManagedWalletName(FuzzInput& in)
{
    // A short list, so later runs often meet wallets that earlier ones made. Some names hold
    // slashes or leading dots on purpose; as params they are rewritten before the call.
    static const char* const names[]{"w0", "w1", "w2", "", "a b", "x/y", "..", "/abs", "A", "a+b", "c%4"};
    if (in.Bool()) return in.Pick(names);
    return in.String(12);
}

int RunWalletManagementCommand(World& w, FuzzInput& in)
{
    WalletWorld& ww = TheWalletWorld(w);
    static const char* const methods[]{"createwallet", "loadwallet", "unloadwallet", "listwallets",
                                       "listwalletdir", "getwalletinfo", "setwalletflag", "signmessage",
                                       "walletprocesspsbt", "signrawtransactionwithwallet", "bumpfee",
                                       "psbtbumpfee", "migratewallet", "encryptwallet", "walletpassphrase",
                                       "walletpassphrasechange", "walletlock", "backupwallet", "restorewallet"};
    const std::string method = in.Pick(methods);

    JSONRPCRequest req;
    req.method = method;
    req.context = &ww.context;
    // Four forms of endpoint: the root, a properly encoded wallet path, a raw path with possibly
    // broken escapes, and "/wallet" with no name.
    switch (in.IntegralInRange(0, 3)) {
    case 0: req.uri = "/"; break;
    case 1: req.uri = "/wallet/" + PercentEncode(ManagedWalletName(in)); break;
    case 2: req.uri = "/wallet/" + in.String(16); break;
    default: req.uri = "/wallet"; break;
    }

    std::string params;
    if (in.Bool()) {
        params = in.RemainingString();
    } else {
        static const char* const values[]{"true", "false", "null", "1", "\"\"", "\"true\"", "[]", "{}"};
        static const char* const flags[]{"\"avoid_reuse\"", "\"blank\"", "\"foo\"", "\"Avoid_reuse\"", "5"};
        // Drawn for all methods, also those that do not use it. Moving it into the branches would
        // change what existing inputs mean.
        const std::string name = Quote(ManagedWalletName(in));
        if (method == "createwallet") {
            params = "[" + name;
            for (int i = 0, n = in.IntegralInRange(0, 7); i < n; ++i) {
                // After the name, index 2 is the passphrase of createwallet, so a text is offered
                // there; index 0 and 1 are its two leading flags.
                params += "," + (i == 2 && in.Bool() ? Quote(in.String(8)) : std::string{in.Pick(values)});
            }
            params += "]";
        } else if (method == "loadwallet" || method == "unloadwallet") {
            // Half of the calls pass a name and a second value, a quarter just the name, and a
            // quarter nothing, leaving the wallet to the endpoint path.
            params = in.Bool() ? "[" + name + "," + in.Pick(values) + "]" : in.Bool() ? "[" + name + "]" : "[]";
        } else if (method == "setwalletflag") {
            params = "[" + std::string{in.Pick(flags)} + (in.Bool() ? std::string{","} + in.Pick(values) : "") + "]";
        } else if (method == "signmessage") {
            static const char* const addresses[]{"\"ThsTvSoLbuy3a3aLuq6HPLCdk2TgX8r8MV\"", "\"XmN7PQYWKn5MJFna5fRYgP6mxT2F7xpekE\"",
                                                 "\"rvtr1qthklh702txwafc72d2qtxv7ywt7sk0mf753fg5\"", "\"\"", "5"};
            params = "[" + std::string{in.Pick(addresses)} + "," + Quote(in.String(64)) + "]";
        } else if (method == "walletprocesspsbt" || method == "signrawtransactionwithwallet") {
            static const char* const sighashes[]{"null", "\"ALL\"", "\"all\"", "\"SINGLE|ANYONECANPAY\"",
                                                 "\"DEFAULT for Taproot, ALL otherwise\""};
            static const char* const prevtxs[]{"null", "[]", "[\"x\"]", "[{\"txid\":\"00\",\"vout\":0}]",
                                               "[{\"vout\":-1}]"};
            std::string blob{in.String(512)};
            // The magic bytes in front let half of these get past the first check of the PSBT
            // decoder, so that the fuzzed rest is parsed as records.
            if (method == "walletprocesspsbt" && in.Bool()) blob = EncodeBase64("psbt\xff" + blob);
            if (method == "signrawtransactionwithwallet" && in.Bool()) blob = HexStr(std::span{
                reinterpret_cast<const unsigned char*>(blob.data()), blob.size()});
            params = "[" + Quote(blob) + "," +
                     (method == "walletprocesspsbt" ? std::string{in.Pick(values)} : std::string{in.Pick(prevtxs)}) +
                     "," + in.Pick(sighashes) + (in.Bool() ? std::string{","} + in.Pick(values) : "") + "]";
        } else if (method == "bumpfee" || method == "psbtbumpfee") {
            static const char* const options[]{"{}", "{\"confTarget\":1,\"conf_target\":1}", "{\"feeRate\":1}",
                                               "{\"outputs\":[]}", "{\"original_change_index\":-1}",
                                               "{\"fee_rate\":\"x\"}", "{\"replaceable\":false,\"fee_rate\":1}"};
            // Thirty-two bytes give a well-formed txid, though hardly one the wallet knows.
            std::string txid{HexStr(in.Bytes(32))};
            params = "[" + Quote(txid) + (in.Bool() ? std::string{","} + in.Pick(options) : "") + "]";
        } else if (method == "migratewallet") {
            params = in.Bool() ? "[" + name + (in.Bool() ? "," + Quote(in.String(8)) : "") + "]" : "[]";
        } else if (method == "encryptwallet" || method == "walletpassphrase" || method == "walletpassphrasechange") {
            // Few and short, so that a later run can hit the passphrase an earlier one set. One of
            // them has a zero byte inside, where a C string would end.
            static const char* const passphrases[]{"\"\"", "\"a\"", "\"a\\u0000b\"", "\"b\"", "5", "null"};
            static const char* const timeouts[]{"0", "1", "-1", "1.5", "200000000", "\"1\"", "null"};
            const auto passphrase = [&] { return in.Bool() ? std::string{in.Pick(passphrases)} : Quote(in.String(8)); };
            params = "[" + passphrase();
            if (method == "walletpassphrase") params += std::string{","} + in.Pick(timeouts);
            if (method == "walletpassphrasechange") params += "," + passphrase();
            params += "]";
        } else if (method == "backupwallet") {
            params = "[" + Quote(in.String(12)) + "]";
        } else if (method == "restorewallet") {
            params = "[" + name + "," + Quote(in.String(12)) + (in.Bool() ? std::string{","} + in.Pick(values) : "") + "]";
        } else {
            params = "[]";
        }
    }
    // Parsing comes before the rewriting below, so raw fuzzed text goes through the same
    // confinement as built params.
    if (!req.params.read(params)) return 0;
    if (!req.params.is_array() && !req.params.is_object()) return 0;
    // The name arguments, positional or named, stay inside the directory.
    for (const char* key : {"wallet_name", "filename"}) {
        // Handles params given by name. The object is rebuilt key by key because the value is
        // replaced, and the other members are copied as they are.
        if (req.params.is_object() && req.params[key].is_str()) {
            UniValue confined{UniValue::VType::Object};
            for (const std::string& k : req.params.get_keys()) {
                confined.push_kv(k, k == key ? UniValue{Confined(req.params[k].get_str())} : req.params[k]);
            }
            req.params = confined;
        }
    }
    if (req.params.is_array() && req.params.size() > 0 && req.params[0].is_str()) {
        // Handles params given by position: the first one is where these commands take a wallet
        // name. The rewrite does not look at the method.
        UniValue confined{UniValue::VType::Array};
        for (size_t i = 0; i < req.params.size(); ++i) {
            confined.push_back(i == 0 ? UniValue{Confined(req.params[0].get_str())} : req.params[i]);
        }
        req.params = confined;
    }
    // Backup paths stay inside the run's directory too: a relative one would
    // resolve against the process's working directory.
    const auto inside = [&](const UniValue& given) {
        const std::string text{given.is_str() ? Confined(given.get_str()) : "backup"};
        return UniValue{fs::PathToUtf8(w.dir / "backups" / fs::PathFromUtf8(text.empty() ? "backup" : text))};
    };
    // The destination of backupwallet is its first argument, the source of restorewallet its
    // second. For other methods the key is empty and the block below is skipped.
    const std::string path_key{method == "backupwallet" ? "destination" : method == "restorewallet" ? "backup_file" : ""};
    const size_t path_pos{method == "backupwallet" ? 0u : 1u};
    if (!path_key.empty()) {
        fs::create_directories(w.dir / "backups");
        // A missing path is not filled in; the command itself then has to refuse the call.
        if (req.params.is_object() && !req.params.find_value(path_key).is_null()) {
            UniValue confined{UniValue::VType::Object};
            for (const std::string& k : req.params.get_keys()) {
                confined.push_kv(k, k == path_key ? inside(req.params[k]) : req.params[k]);
            }
            req.params = confined;
        } else if (req.params.is_array() && req.params.size() > path_pos) {
            UniValue confined{UniValue::VType::Array};
            for (size_t i = 0; i < req.params.size(); ++i) {
                confined.push_back(i == path_pos ? inside(req.params[i]) : req.params[i]);
            }
            req.params = confined;
        }
    }
    // Names are never taken off the list, so once eight wallets exist no run creates or restores
    // another.
    if (method == "createwallet" && ww.made.size() >= 8) return 0;
    if (method == "restorewallet" && ww.made.size() >= 8) return 0;
    // Counts all wallets loaded in this context, including the spend harness when an earlier input
    // has built it.
    if ((method == "createwallet" || method == "loadwallet") && wallet::ListLoadedWallets(ww.context).size() >= 3) {
        return 0;
    }

    try {
        const UniValue result = ww.table.execute(req);
        if (method == "createwallet" || method == "restorewallet") ww.made.insert(result["name"].get_str());
        // Every PSBT a command hands out decodes again.
        if (result.is_object() && result["psbt"].is_str()) {
            PartiallySignedTransaction psbtx;
            std::string error;
            if (!DecodeBase64PSBT(psbtx, result["psbt"].get_str(), error)) {
                fprintf(stderr, "%s returned an undecodable PSBT: %s\n", method.c_str(), error.c_str());
                __builtin_trap();
            }
        }
    } catch (const UniValue& error) {
        // The -1 errors these commands have besides: an unload that lost a
        // race, a bump whose inputs are gone, and a restore that could not
        // make its directory or read its path.
        CheckWalletCommandError(error, req.uri + " " + method + " " + params, method, [&](const std::string& text) {
            return text == "Requested wallet already unloaded" || text.ends_with(" is already spent") ||
                   (method == "restorewallet" &&
                    (text.starts_with("Unexpected exception: ") || text == "The backup file path is not valid UTF-8"));
        });
    }
    return 0;
}

// The harness wallet: created once, paid by two outputs of each of a few
// mature coinbases in a block that holds only those payments.
struct SpendWorld {
    std::string uri;
    std::vector<std::string> addresses;
    // Eight outputs, two from each of four payments, and all of them pay the first address.
    std::vector<COutPoint> coins;
};

// A request to the wallet table at uri; none when params is no JSON array
// or object, which the server would refuse before any command.
std::optional<JSONRPCRequest> WalletRequest(WalletWorld& ww, const std::string& uri, const std::string& method,
                                            const std::string& params)
{
    // Carries the wallet context, not the node's, since these commands look up their wallet
    // through it.
    JSONRPCRequest req;
    req.method = method;
    req.uri = uri;
    req.context = &ww.context;
    if (!req.params.read(params) || (!req.params.is_array() && !req.params.is_object())) return std::nullopt;
    return req;
}

// For the harness's own calls, which are expected to work: unusable params abort, and a command
// error is not caught here but passes to the caller.
UniValue WalletCall(WalletWorld& ww, const std::string& uri, const std::string& method, const std::string& params)
{
    const std::optional<JSONRPCRequest> req{WalletRequest(ww, uri, method, params)};
    if (!req) std::abort();
    return ww.table.execute(*req);
}

SpendWorld& TheSpendWorld(World& w)
{
    static SpendWorld* world = [&] {
        WalletWorld& ww = TheWalletWorld(w);
        auto* sw = new SpendWorld;
        // Regtest has no fee estimates: without a fallback every send fails.
        ww.args.ForceSetArg("-fallbackfee", "0.0002");
        // Goes straight to the table, so the name is not entered in ww.made and does not use up
        // one of the eight wallets.
        WalletCall(ww, "/", "createwallet", "[\"spend harness\"]");
        sw->uri = "/wallet/spend%20harness";
        for (int i = 0; i < 3; ++i) sw->addresses.push_back(WalletCall(ww, sw->uri, "getnewaddress", "[]").get_str());
        const CScript script = GetScriptForDestination(DecodeDestination(sw->addresses[0]));
        node::BlockAssembler::Options options;
        options.coinbase_output_script = w.p2wsh;
        options.include_dummy_extranonce = true;
        // No mempool is passed, so the template has just a coinbase, and the payments below are
        // all that is added to it.
        auto tmpl = node::BlockAssembler{w.node.chainman->ActiveChainstate(), nullptr, options}.CreateNewBlock();
        auto block = std::make_shared<CBlock>(tmpl->block);
        // Entries 2 to 5 are the coinbases of heights 3 to 6, mature from block 106 on and not
        // spent by the constructor's pool transactions.
        for (size_t k = 2; k < 6; ++k) {
            CMutableTransaction mtx;
            mtx.vin.emplace_back(COutPoint{w.coinbases[k]->GetHash(), 0});
            mtx.vin.back().scriptWitness.stack.push_back({OP_1});
            // Leaves 10,000 as fee and splits the rest in two: a coinbase of 1,000,000 would give
            // two outputs of 495,000.
            const CAmount half = (w.coinbases[k]->vout[0].nValue - 10'000) / 2;
            mtx.vout.emplace_back(half, script);
            mtx.vout.emplace_back(half, script);
            const CTransactionRef tx = std::make_shared<const CTransaction>(std::move(mtx));
            for (uint32_t n = 0; n < 2; ++n) sw->coins.emplace_back(tx->GetHash(), n);
            block->vtx.push_back(tx);
        }
        // The added payments change both the witness commitment and the merkle root. Both are made
        // anew before the nonce search, since the header hash depends on them.
        node::RegenerateCommitments(*block, *w.node.chainman);
        while (!CheckProofOfWork(block->GetHash(), block->nBits, w.node.chainman->GetConsensus())) ++block->nNonce;
        if (!w.node.chainman->ProcessNewBlock(block, true, true, nullptr)) std::abort();
        // An accepted block need not become the tip. If it did not, the wallet would not have its
        // coins, so setup stops.
        if (TipIndex(w)->GetBlockHash() != block->GetHash()) std::abort();
        return sw;
    }();
    return *world;
}

// A raw transaction over the harness coins and the node's outpoints, paying
// wallet addresses, OP_TRUE or a data output.
std::string SpendRawTx(World& w, SpendWorld& sw, FuzzInput& in)
{
    CMutableTransaction mtx;
    mtx.version = in.Bool() ? 2 : in.IntegralInRange(0, 3);
    for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) {
        if (in.Bool()) {
            mtx.vin.emplace_back(sw.coins[in.IntegralInRange<size_t>(0, sw.coins.size() - 1)]);
        } else if (in.Bool() && !w.mempool_txs.empty()) {
            // Just the parent transaction has two outputs, so index 1 on the other two names an
            // output that does not exist.
            mtx.vin.emplace_back(COutPoint{w.mempool_txs[in.IntegralInRange<size_t>(0, w.mempool_txs.size() - 1)]->GetHash(),
                                           static_cast<uint32_t>(in.IntegralInRange(0, 1))});
        } else {
            mtx.vin.emplace_back(COutPoint{w.coinbases[in.IntegralInRange<size_t>(0, w.coinbases.size() - 1)]->GetHash(), 0});
        }
    }
    for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) {
        const CAmount amount = in.IntegralInRange<CAmount>(0, 60 * COIN);
        switch (in.IntegralInRange(0, 2)) {
        case 0: mtx.vout.emplace_back(amount, GetScriptForDestination(DecodeDestination(sw.addresses[i % 3]))); break;
        case 1: mtx.vout.emplace_back(amount, w.p2wsh); break;
        default: mtx.vout.emplace_back(0, CScript() << OP_RETURN << std::vector<unsigned char>{0xca, 0xfe}); break;
        }
    }
    return Quote(EncodeHexTx(CTransaction{mtx}));
}

std::string SpendValue(FuzzInput& in, SpendWorld& sw)
{
    // JSON texts for any argument slot: numbers around several limits, wrong types, lists and a
    // number too large for a double. Half of the picks are a harness address instead, which suits
    // the slots that want one.
    static const char* const values[]{"null", "true", "false", "0", "1", "-1", "1.5", "0.001", "1.0005", "6",
                                      "1009", "400000", "165", "\"\"", "\"unset\"", "\"UNSET\"", "\"economical\"",
                                      "\"bech32\"", "\"x\"", "[]", "{}", "[0]", "[0,0]", "[\"dummy\"]", "[-1]",
                                      "[true]", "\"0.1\"", "21000001", "0.000000001", "1e400"};
    if (in.Bool()) return Quote(sw.addresses[in.IntegralInRange(0, 2)]);
    return in.Pick(values);
}

// Harness coins, with a sequence or a weight now and then.
std::string SpendInputs(FuzzInput& in, SpendWorld& sw)
{
    std::string inputs = "[";
    for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) {
        const COutPoint& c = sw.coins[in.IntegralInRange<size_t>(0, sw.coins.size() - 1)];
        inputs += std::string{i ? "," : ""} + "{\"txid\":\"" + c.hash.GetHex() + "\",\"vout\":" + std::to_string(c.n);
        if (in.Bool()) inputs += ",\"sequence\":" + std::string{in.Pick({"4294967295", "4294967294", "0", "-1"})};
        // The least an input can weigh is 164, being 41 bytes counted four times, and 400,000 is
        // the standard limit for a whole transaction. The range passes both by a little.
        if (in.Bool()) inputs += ",\"weight\":" + std::to_string(in.IntegralInRange(100, 400100));
        inputs += "}";
    }
    return inputs + "]";
}

// Outputs of send and walletcreatefundedpsbt, as an object or an array of
// one-key objects; sendall recipients mix plain addresses in.
std::string SpendOutputs(FuzzInput& in, SpendWorld& sw, bool recipients)
{
    // sendall has its own form, where an entry may be a bare address, so the plain object form is
    // kept for the other commands.
    const bool as_object = !recipients && in.Bool();
    std::string outputs = as_object ? "{" : "[";
    for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) {
        std::string address = sw.addresses[in.IntegralInRange(0, 2)];
        // With three addresses and up to three outputs, the same one often comes up twice.
        // Capitals give it a second spelling, so a duplicate must be found by destination and not
        // by text.
        if (in.Bool()) std::transform(address.begin(), address.end(), address.begin(), ::toupper);
        const std::string key = in.IntegralInRange(0, 5) == 0 ? std::string{"\"data\""} : Quote(address);
        const std::string value = in.Bool() ? std::string{"0.01"} : SpendValue(in, sw);
        outputs += i ? "," : "";
        if (recipients && in.Bool()) {
            outputs += in.Bool() ? Quote(address) : SpendValue(in, sw);
        } else if (as_object) {
            outputs += key + ":" + value;
        } else {
            outputs += "{" + key + ":" + value + "}";
        }
    }
    return outputs + (as_object ? "}" : "]");
}

std::string FundOptions(FuzzInput& in, SpendWorld& sw)
{
    // Several options are listed under both an older and a newer spelling, so one object can hold
    // the same setting twice.
    static const char* const keys[]{"add_inputs", "include_unsafe", "add_to_wallet", "changeAddress",
                                    "change_address", "changePosition", "change_position", "change_type",
                                    "includeWatching", "include_watching", "inputs", "lockUnspents",
                                    "lock_unspents", "locktime", "fee_rate", "feeRate", "psbt", "solving_data",
                                    "subtractFeeFromOutputs", "subtract_fee_from_outputs", "replaceable",
                                    "conf_target", "estimate_mode", "minconf", "maxconf", "input_weights",
                                    "max_tx_weight", "version", "send_max"};
    switch (in.IntegralInRange(0, 3)) {
    case 0: return SpendValue(in, sw);
    default: break;
    }
    std::string o = "{";
    for (int i = 0, n = in.IntegralInRange(0, 4); i < n; ++i) {
        const std::string key = in.Pick(keys);
        // Drawn before the special cases look at the key, so it uses up input bytes even when it
        // is replaced.
        std::string value = SpendValue(in, sw);
        if (key == "input_weights" && in.Bool()) {
            const COutPoint& c = sw.coins[in.IntegralInRange<size_t>(0, sw.coins.size() - 1)];
            value = "[{\"txid\":\"" + c.hash.GetHex() + "\",\"vout\":" + std::to_string(c.n) +
                    ",\"weight\":" + std::to_string(in.IntegralInRange(100, 400100)) + "}]";
        } else if (key == "inputs" && in.Bool()) {
            value = SpendInputs(in, sw);
        } else if (key == "solving_data" && in.Bool()) {
            value = in.Bool() ? "{\"scripts\":[\"\"]}" : "{\"pubkeys\":[\"02\"],\"descriptors\":[\"raw(51)\"]}";
        }
        o += (i ? "," : "") + Quote(key) + ":" + value;
    }
    return o + "}";
}

int RunWalletSpendCommand(World& w, FuzzInput& in)
{
    SpendWorld& sw = TheSpendWorld(w);
    static const char* const methods[]{"sendtoaddress", "sendmany", "fundrawtransaction", "simulaterawtransaction",
                                       "send", "sendall", "walletcreatefundedpsbt"};
    const std::string method = in.Pick(methods);
    std::string params;
    if (in.IntegralInRange(0, 4) == 0) {
        params = in.RemainingString();
    } else if (method == "sendtoaddress") {
        params = "[" + (in.Bool() ? Quote(sw.addresses[in.IntegralInRange(0, 2)]) : SpendValue(in, sw)) + "," +
                 (in.Bool() ? std::string{"0.01"} : SpendValue(in, sw));
        // Up to nine more after the address and the amount. They are not matched to their slots,
        // so most calls fail in a type check and some get through.
        for (int i = 0, n = in.IntegralInRange(0, 9); i < n; ++i) params += "," + SpendValue(in, sw);
        params += "]";
    } else if (method == "sendmany") {
        std::string amounts = "{";
        for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) {
            amounts += (i ? "," : "") + Quote(sw.addresses[in.IntegralInRange(0, 2)]) + ":" +
                       (in.Bool() ? std::string{"0.01"} : SpendValue(in, sw));
        }
        params = "[" + std::string{in.Bool() ? "\"\"" : in.Pick({"null", "\"x\"", "1"})} + "," + amounts + "}";
        for (int i = 0, n = in.IntegralInRange(0, 8); i < n; ++i) params += "," + SpendValue(in, sw);
        params += "]";
    } else if (method == "fundrawtransaction") {
        params = "[" + (in.Bool() ? SpendRawTx(w, sw, in) : SpendValue(in, sw));
        if (in.Bool()) params += "," + FundOptions(in, sw);
        if (in.Bool()) params += "," + std::string{in.Pick({"true", "false", "null"})};
        params += "]";
    } else if (method == "simulaterawtransaction") {
        // The first param is the list of transactions, so it needs a bracket of its own inside the
        // outer one.
        params = "[[";
        for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) {
            params += (i ? "," : "") + (in.Bool() ? SpendRawTx(w, sw, in) : SpendValue(in, sw));
        }
        params += "]" + std::string{in.Bool() ? ",{\"include_watchonly\":true}" : ""} + "]";
    } else {
        // send and sendall: outputs, conf_target, estimate_mode, fee_rate,
        // options, version; walletcreatefundedpsbt: inputs, outputs,
        // locktime, options, bip32derivs, version.
        const bool psbt = method == "walletcreatefundedpsbt";
        params = "[";
        if (psbt) params += (in.Bool() ? SpendInputs(in, sw) : SpendValue(in, sw)) + ",";
        params += in.IntegralInRange(0, 5) == 0 ? SpendValue(in, sw) : SpendOutputs(in, sw, method == "sendall");
        const int n = in.IntegralInRange(0, psbt ? 4 : 5);
        for (int i = 0; i < n; ++i) {
            // Counts the slots after the outputs. For send and sendall these are conf_target,
            // estimate_mode, fee_rate, options, so index 3; for walletcreatefundedpsbt they are
            // locktime, options, so index 1.
            const bool options_slot = i == (psbt ? 1 : 3);
            params += "," + (options_slot && in.Bool() ? FundOptions(in, sw) : SpendValue(in, sw));
        }
        params += "]";
    }

    WalletWorld& ww = TheWalletWorld(w);
    const std::optional<JSONRPCRequest> req{WalletRequest(ww, sw.uri, method, params)};
    if (!req) return 0;
    try {
        const UniValue result = ww.table.execute(*req);
        // With successful calls the PSBT is tested as soon as it is returned; sends that give no
        // PSBT skip this.
        if (result.is_object() && result.find_value("psbt").is_str()) {
            PartiallySignedTransaction psbtx;
            std::string error;
            if (!DecodeBase64PSBT(psbtx, result.find_value("psbt").get_str(), error)) {
                fprintf(stderr, "%s %s -> undecodable PSBT: %s\n", method.c_str(), params.c_str(), error.c_str());
                __builtin_trap();
            }
        }
    } catch (const UniValue& error) {
        // fundrawtransaction reads subtract-fee instructions of any type as
        // an array first; that failure is its documented -1.
        CheckWalletCommandError(error, method + " " + params, method, [&](const std::string& text) {
            return text.ends_with("is not a valid JSON number") ||
                   (method == "fundrawtransaction" && text == "JSON value is not an object or array as expected");
        });
    }
    return 0;
}


// The balance, received-amount, unspent and lock commands on the spend
// harness wallet. A failed lockunspent must leave the locks as they were.
std::string BalanceValue(FuzzInput& in, SpendWorld& sw)
{
    // "fuzz label" is the label the balance mode puts on the second harness address, so queries by
    // label can find it.
    static const char* const values[]{"null", "true", "false", "0", "1", "-1", "6", "9999999", "-9999999",
                                      "2147483648", "\"*\"", "\"**\"", "\"\"", "\"fuzz label\"", "\"x\"", "[]",
                                      "{}", "1.5", "\"0.5\"", "21000000", "21000001", "0.000000001", "1e400"};
    switch (in.IntegralInRange(0, 3)) {
    case 0: return Quote(sw.addresses[in.IntegralInRange<size_t>(0, sw.addresses.size() - 1)]);
    case 1: return Quote(in.String(40));
    default: return in.Pick(values);
    }
}

std::string OutpointList(FuzzInput& in, SpendWorld& sw)
{
    std::string list = "[";
    for (int i = 0, n = in.IntegralInRange(0, 4); i < n; ++i) {
        const COutPoint& c = sw.coins[in.IntegralInRange<size_t>(0, sw.coins.size() - 1)];
        std::string txid = Quote(c.hash.GetHex());
        std::string vout = std::to_string(c.n);
        switch (in.IntegralInRange(0, 5)) {
        // Real indexes are 0 and 1, so -2 to 5 brings in negative ones and outputs that do not
        // exist.
        case 0: vout = std::to_string(in.IntegralInRange(-2, 5)); break;
        case 1: txid = BalanceValue(in, sw); break;
        case 2: vout = BalanceValue(in, sw); break;
        // An element that is no object at all; continue skips the normal line that would add a
        // second one.
        case 3: list += std::string{i ? "," : ""} + BalanceValue(in, sw); continue;
        default: break;
        }
        list += std::string{i ? "," : ""} + "{\"txid\":" + txid + ",\"vout\":" + vout + "}";
    }
    return list + "]";
}

std::string QueryOptions(FuzzInput& in, SpendWorld& sw)
{
    static const char* const keys[]{"minimumAmount", "maximumAmount", "maximumCount", "minimumSumAmount",
                                    "include_immature_coinbase", "minconf", "x"};
    std::string o = "{";
    for (int i = 0, n = in.IntegralInRange(0, 3); i < n; ++i) {
        o += (i ? "," : "") + Quote(in.Pick(keys)) + ":" + BalanceValue(in, sw);
    }
    return o + "}";
}

int RunBalanceCommand(World& w, FuzzInput& in)
{
    SpendWorld& sw = TheSpendWorld(w);
    WalletWorld& ww = TheWalletWorld(w);
    // Done once, before the first balance command. A failure here is not caught and ends the
    // process.
    static const bool labelled = [&] {
        WalletCall(ww, sw.uri, "setlabel", "[" + Quote(sw.addresses[1]) + ",\"fuzz label\"]");
        return true;
    }();
    (void)labelled;
    static const char* const methods[]{"getbalance", "getbalances", "getreceivedbyaddress", "getreceivedbylabel",
                                       "lockunspent", "listlockunspent", "listunspent", "listreceivedbyaddress",
                                       "listreceivedbylabel"};
    const std::string method = in.Pick(methods);
    std::string params;
    if (in.IntegralInRange(0, 4) == 0) {
        params = in.RemainingString();
    } else if (method == "lockunspent") {
        params = "[" + std::string{in.Pick({"true", "false", "null", "1"})};
        if (in.Bool()) params += "," + (in.IntegralInRange(0, 3) ? OutpointList(in, sw) : BalanceValue(in, sw));
        if (in.Bool()) params += "," + std::string{in.Pick({"true", "false", "null", "0"})};
        params += "]";
    } else if (method == "listunspent") {
        params = "[";
        // Of the five slots, index 2 is the address list and index 4 the query options; each gets
        // its proper form half of the time and a stray value otherwise.
        for (int i = 0, n = in.IntegralInRange(0, 5); i < n; ++i) {
            std::string value = BalanceValue(in, sw);
            if (i == 2 && in.Bool()) {
                value = "[";
                for (int j = 0, m = in.IntegralInRange(0, 3); j < m; ++j) value += (j ? "," : "") + BalanceValue(in, sw);
                value += "]";
            } else if (i == 4 && in.Bool()) {
                value = QueryOptions(in, sw);
            }
            params += (i ? "," : "") + value;
        }
        params += "]";
    } else {
        params = "[";
        for (int i = 0, n = in.IntegralInRange(0, 5); i < n; ++i) params += (i ? "," : "") + BalanceValue(in, sw);
        params += "]";
    }

    const std::optional<JSONRPCRequest> req{WalletRequest(ww, sw.uri, method, params)};
    if (!req) return 0;
    // Taken before the call, as the command may fail halfway through its list. For example, a good
    // outpoint followed by a bad one must not leave the first one locked.
    const UniValue locks_before = WalletCall(ww, sw.uri, "listlockunspent", "[]");
    try {
        (void)ww.table.execute(*req);
    } catch (const UniValue& error) {
        CheckWalletCommandError(error, method + " " + params, method, [](const std::string& text) {
            return text.ends_with("is not a valid JSON number");
        });
        // Compared as JSON text and after any failed command of this mode, not just lockunspent,
        // since none of them may change locks when it fails.
        if (WalletCall(ww, sw.uri, "listlockunspent", "[]").write() != locks_before.write()) {
            fprintf(stderr, "%s %s changed the locks before failing\n", method.c_str(), params.c_str());
            __builtin_trap();
        }
    }
    return 0;
}

// The history, rescan and abandon commands on the funded spend harness
// wallet, with its txids, the node's and block hashes of every branch.
int RunWalletHistoryCommand(World& w, FuzzInput& in)
{
    SpendWorld& sw = TheSpendWorld(w);
    // Rescans ask the chain whether to stop.
    if (!w.node.shutdown_signal) w.node.shutdown_signal = &w.interrupt;
    static const char* const methods[]{"listtransactions", "listsinceblock", "gettransaction",
                                       "rescanblockchain", "abortrescan", "abandontransaction"};
    static const char* const odd[]{"null", "true", "false", "0", "1", "-1", "6", "2147483648", "-2147483649",
                                   "1.5", "\"\"", "\"*\"", "\"a\"", "[]", "{}", "\"1\""};
    const std::string method = in.Pick(methods);
    // A harness payment, which the wallet knows; a coinbase, which it does not; then hashes of
    // blocks, fuzzed text and wrong types.
    const auto txid = [&] {
        switch (in.IntegralInRange(0, 4)) {
        case 0: return Quote(sw.coins[in.IntegralInRange<size_t>(0, sw.coins.size() - 1)].hash.GetHex());
        case 1: return Quote(w.coinbases[in.IntegralInRange<size_t>(0, w.coinbases.size() - 1)]->GetHash().GetHex());
        case 2: return Quote(Hash(in, w));
        case 3: return Quote(in.String(66));
        default: return std::string{in.Pick(odd)};
        }
    };
    const auto value = [&] {
        if (in.Bool()) return std::string{in.Pick(odd)};
        // The numbers from -3 to 300 serve as counts and heights, reaching below zero and beyond
        // the height of the early chain.
        return in.Bool() ? std::to_string(in.IntegralInRange(-3, 300)) : Quote(Hash(in, w));
    };
    std::string params;
    if (in.IntegralInRange(0, 4) == 0) {
        params = in.RemainingString();
    } else {
        params = "[";
        const int n = in.IntegralInRange(0, 6);
        for (int i = 0; i < n; ++i) {
            params += i ? "," : "";
            // Only these two commands take a txid, and they take it first.
            params += (i == 0 && (method == "gettransaction" || method == "abandontransaction")) ? txid() : value();
        }
        params += "]";
    }

    WalletWorld& ww = TheWalletWorld(w);
    const std::optional<JSONRPCRequest> req{WalletRequest(ww, sw.uri, method, params)};
    if (!req) return 0;
    try {
        (void)ww.table.execute(*req);
    } catch (const UniValue& error) {
        // The scan outcomes and the missing-block texts are documented -1s.
        CheckWalletCommandError(error, method + " " + params, method, [](const std::string& text) {
            return text == "Rescan aborted." || text == "Rescan failed. Potentially corrupted data files." ||
                   text.starts_with("Failed to rescan unavailable blocks") ||
                   text.starts_with("Can't rescan beyond pruned data") || text.ends_with("is not a valid JSON number");
        });
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built before the mode is looked at, so all modes work on the same node and see what earlier
    // inputs left behind.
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
    if (size > 0 && data[0] == 'H') {
        FuzzInput history_in{data + 1, size - 1};
        return RunWalletHistoryCommand(w, history_in);
    }
    // Must come before the plain 'W' test, which would otherwise take these inputs as well.
    if (size > 1 && data[0] == 'W' && data[1] == '$') {
        FuzzInput spend_in{data + 2, size - 2};
        return RunWalletSpendCommand(w, spend_in);
    }
    if (size > 0 && data[0] == 'W') {
        FuzzInput wallet_in{data + 1, size - 1};
        return RunWalletCommand(w, wallet_in);
    }
    if (size > 0 && data[0] == 'B') {
        FuzzInput balance_in{data + 1, size - 1};
        return RunBalanceCommand(w, balance_in);
    }
    if (size > 0 && data[0] == 'L') {
        FuzzInput wallet_in{data + 1, size - 1};
        return RunWalletManagementCommand(w, wallet_in);
    }
    if (size > 0 && data[0] == 'P') {
        FuzzInput psbt_in{data + 1, size - 1};
        return RunPsbtCommand(w, psbt_in);
    }
    // No mode letter matched, so the first byte is not skipped: it is part of the input from which
    // the method is drawn.
    FuzzInput in{data, size};
    static const char* const methods[]{
        "getblocktemplate", "submitblock", "submitheader", "generateblock", "prioritisetransaction",
        "getblock", "getblockheader", "getblockhash", "getchaintips", "getdeploymentinfo", "getblockchaininfo",
        "getblockcount", "getbestblockhash", "getdifficulty", "getchainstates",
        "getblockstats", "getchaintxstats", "gettxout", "gettxoutsetinfo",
    };
    // The position in the list decides which method an input means, so inserting or moving names
    // changes what saved inputs do.
    const std::string method = methods[in.IntegralInRange<uint8_t>(0, std::size(methods) - 1)];
    std::string params;
    switch (in.IntegralInRange(0, 3)) {
    case 0:
        // Raw text may submit too, but not into a full index.
        if ((method == "submitblock" || method == "submitheader" || method == "generateblock") && IndexFull(w)) return 0;
        params = in.RemainingString();
        break;
    default:
        // An empty result means that the call would submit into a full index, and the run ends
        // without touching the node.
        params = method == "getblocktemplate" ? TemplateParams(in, w) : CommandParams(method, in, w);
        if (params.empty()) return 0;
        break;
    }
    // The clock moves forward, so the template cache also rebuilds.
    SetMockTime(GetTime() + in.IntegralInRange(0, 7));
    RunChecked(w, w.table, method, params);
    return 0;
}
