// The node interfaces of mining and chain clients against the calls they
// wrap, on a regtest chain state:
// - MiningCreateNewBlock: interfaces::Mining::createNewBlock (no cooldown)
//   over a pool of 5000 signed P2WPKH spends, validity test included.
//   ref_ row: node::BlockAssembler::CreateNewBlock with the same options.
// - MiningGetBlockTemplate: getblocktemplate through a command table,
//   written as JSON text, building a fresh template each time from a pool
//   of 10000 spends (more than one block's weight). ref_ row:
//   node::BlockAssembler::CreateNewBlock with the command's options on the
//   same pool.
// - CreateNewBlockOverfull: node::BlockAssembler::CreateNewBlock over a pool
//   of more than one block of spends, so selection stops at the weight
//   limit. ref_ row: TestBlockValidity of the block it builds, which the
//   assembly includes; taking whole chunks must stay cheap next to it.
// - NonceLoop: GrindBlock's tries on a header no nonce solves. ref_ row:
//   the double SHA-256 of the 80-byte header, nonce by nonce, called
//   directly.
// - ChainNotificationsMempool: 100000 mempool events through the chain
//   interface's notifications proxy to a client listener. ref_ row: the
//   same events to a bare validation listener.
// - ChainFindBlock: interfaces::Chain::findBlock for hash, height, time,
//   median time past and locator. ref_ row: the same reads from
//   LookupBlockIndex and GetLocator under cs_main.
#include <chain.h>
#include <common/args.h>
#include <consensus/merkle.h>
#include <crypto/common.h>
#include <hash.h>
#include <interfaces/chain.h>
#include <interfaces/mining.h>
#include <kernel/chainparams.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/context.h>
#include <node/kernel_notifications.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <pow.h>
#include <pubkey.h>
#include <rpc/mining.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/interpreter.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/task_runner.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <streams.h>

#include "bench_skip.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using valtype = std::vector<unsigned char>;
constexpr CAmount kCoinValue{1'000'000};
// At some 440 weight units each, 5000 spends come to about 2,200,000, well under the 4,000,000 of
// a block. The rows on this pool can therefore demand that every spend is taken.
constexpr int kPoolSize{5000};
// About 4,400,000 weight units, so a template has to leave some of the pool out.
constexpr int kFullPoolSize{10'000};
constexpr int kEvents{100'000};
constexpr int kChainLength{200};

const CChainParams& Regtest()
{
    static const auto params{CChainParams::RegTest({})};
    return *params;
}

// Runs each callback inside insert, on the calling thread. Nothing is ever queued, so flush has
// nothing to do and size is 0, and the loops that send events measure their delivery too.
class ImmediateRunner : public util::TaskRunnerInterface
{
public:
    void insert(std::function<void()> func) override { func(); }
    void flush() override {}
    size_t size() override { return 0; }
};

// A regtest chain state with a pool, inside a node context with kernel
// notifications that know the tip.
struct Setup {
    fs::path dir;
    kernel::Notifications kernel_notifications;
    util::SignalInterrupt interrupt;
    std::function<bool()> shutdown_request{[] { return true; }};
    std::atomic<int> exit_code{0};
    node::Warnings warnings;
    ArgsManager args;
    // Declared before the node, like the other objects that the node is given, so that it outlives
    // the pool that publishes to it.
    ValidationSignals signals{std::make_unique<ImmediateRunner>()};
    node::NodeContext node;
    CKey key;
    CScript p2wpkh;
    CScript code;
    uint32_t serial{0};

    Setup()
    {
        if (secp256k1_context_sign == nullptr) InitSigningContext();
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        dir = fs::PathFromUtf8(mkdtemp(templ.data()));
        // The stopped clock also leaves room for MineEmpty, whose blocks advance one second each
        // from the genesis time.
        SetMockTime(int64_t{Regtest().GetGenesisBlock().nTime} + 100'000);
        // No arguments are ever set, so options read from here keep their defaults.
        node.args = &args;
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt,
            ChainstateManager::Options{.chainparams = Regtest(), .datadir = dir, .check_block_index = 0,
                                       .notifications = kernel_notifications, .worker_threads_num = 0},
            node::BlockManager::Options{.chainparams = Regtest(), .blocks_dir = dir / "blocks",
                                        .notifications = kernel_notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "index", .cache_bytes = 1 << 20, .in_memory = true}});
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{.signals = &signals}, error);
        {
            LOCK(cs_main);
            // This block mirrors the start-up order: the coins database, the cache on top of it,
            // then the genesis block. The lock ends with it, because ActivateBestChain must be
            // entered without cs_main.
            Chainstate& cs{node.chainman->InitializeChainstate(node.mempool.get())};
            cs.InitCoinsDB(1 << 20, true, false);
            cs.InitCoinsCache(256 << 20);
            cs.LoadGenesisBlock();
        }
        BlockValidationState state;
        node.chainman->ActiveChainstate().ActivateBestChain(state);
        // The chain-state manager reports to the plain kernel notifications above, not to this
        // object. Nothing tells it about a new tip, so SetTip has to do that by hand.
        node.notifications = std::make_unique<node::KernelNotifications>(shutdown_request, exit_code, warnings);
        SetTip();
        key.MakeNewKey(true);
        const CPubKey pub{key.GetPubKey()};
        const uint160 kh{Hash160(std::span{pub.begin(), pub.size()})};
        p2wpkh = CScript() << OP_0 << valtype(kh.begin(), kh.end());
        // The script code that BIP143 prescribes for a P2WPKH input, used only for the signature
        // hash and never placed in an output.
        code = CScript() << OP_DUP << OP_HASH160 << valtype(kh.begin(), kh.end()) << OP_EQUALVERIFY << OP_CHECKSIG;
    }
    ~Setup()
    {
        {
            LOCK(cs_main);
            // Cuts the chain state's plain pointer to the pool before the two are destroyed in
            // turn.
            node.chainman->ActiveChainstate().m_mempool = nullptr;
        }
        node.chainman.reset();
        node.mempool.reset();
        SetMockTime(0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Copies the active tip into the node's notifications and marks the chain state as loaded, the
    // state the mining interface looks at. Call it after any change of tip.
    void SetTip()
    {
        // The lock on cs_main ends with this statement, so it is never held together with the tip
        // mutex. The index entry stays valid because the manager owns it.
        const CBlockIndex* tip{WITH_LOCK(cs_main, return node.chainman->ActiveTip())};
        std::lock_guard lock{node.notifications->m_tip_mutex};
        node.notifications->m_chainstate_loaded = true;
        node.notifications->m_tip_hash = tip->GetBlockHash();
    }

    // Mines blocks with nothing but a coinbase on the current tip and submits them through the
    // normal path. Call it without cs_main, which ProcessNewBlock takes itself.
    void MineEmpty(int blocks)
    {
        for (int i = 0; i < blocks; ++i) {
            const CBlockIndex* prev{WITH_LOCK(cs_main, return node.chainman->ActiveTip())};
            auto block{std::make_shared<CBlock>()};
            block->nVersion = 4;
            block->hashPrevBlock = prev->GetBlockHash();
            // One second after the parent is always later than the median time past. Even 200
            // blocks use only 200 of the 100,000 seconds between genesis and the mock clock.
            block->nTime = prev->nTime + 1;
            CMutableTransaction cb;
            cb.vin.resize(1);
            // BIP34 wants the height first. The serial makes every coinbase different and also
            // fills the script: at height 1 each push may be a single byte, and both together
            // reach the 2-byte minimum.
            cb.vin[0].scriptSig = CScript().PushInt64(prev->nHeight + 1).PushInt64(++serial);
            cb.vout.emplace_back(GetBlockSubsidy(prev->nHeight + 1, Regtest().GetConsensus()), CScript() << OP_1);
            block->vtx.push_back(std::make_shared<const CTransaction>(std::move(cb)));
            // Adds the witness commitment to the coinbase and so changes its id. It has to come
            // before the merkle root, which in turn must be final before the nonce search.
            node.chainman->GenerateCoinbaseCommitment(*block, prev);
            block->nBits = GetNextWorkRequired(prev, *block, Regtest().GetConsensus());
            block->hashMerkleRoot = BlockMerkleRoot(*block);
            while (!CheckProofOfWork(block->GetHash(), block->nBits, Regtest().GetConsensus())) ++block->nNonce;
            // The two true arguments have the block processed although nobody asked for it and
            // state that its proof of work has been checked.
            node.chainman->ProcessNewBlock(block, true, true, nullptr);
        }
        // Once after the last block is enough, as nothing here reads the notifications in between.
        SetTip();
    }

    // A signed spend of a made-up confirmed coin.
    CTransactionRef Spend()
    {
        uint256 h;
        // The counter is shared with the coinbases: after 20 mined blocks the first spend gets 21.
        // Sharing does no harm, as each value is still used once.
        WriteLE32(h.begin(), ++serial);
        WriteLE32(h.begin() + 4, 0x6d696e65);
        const COutPoint prevout{Txid::FromUint256(h), 0};
        {
            LOCK(cs_main);
            // Entered straight into the cache as a non-coinbase coin, so it can be spent without a
            // block that creates it.
            node.chainman->ActiveChainstate().CoinsTip().AddCoin(prevout, Coin(CTxOut(kCoinValue, p2wpkh), 1, false), false);
        }
        // The fee is 1000 plus the serial modulo 997, so it lies between 1000 and 1996. Serial 21
        // pays 1021 and leaves an output of 998,979.
        CMutableTransaction mtx;
        mtx.version = 2;
        mtx.vin.emplace_back(prevout, CScript(), CTxIn::SEQUENCE_FINAL - 2);
        // Fees differ so the chunks have an order to find.
        mtx.vout.emplace_back(kCoinValue - 1000 - (serial % 997), p2wpkh);
        PrecomputedTransactionData txdata;
        // Forced with the last argument, because the witness that would show the need for these
        // hashes is added only after signing.
        txdata.Init(mtx, {CTxOut(kCoinValue, p2wpkh)}, true);
        const uint256 sighash{SignatureHash(code, mtx, 0, SIGHASH_ALL, kCoinValue, SigVersion::WITNESS_V0, &txdata)};
        valtype sig;
        key.Sign(sighash, sig);
        // The witness signature ends in its hash type byte, which is not part of what the key
        // signed.
        sig.push_back(SIGHASH_ALL);
        const CPubKey pub{key.GetPubKey()};
        mtx.vin[0].scriptWitness.stack = {sig, valtype(pub.begin(), pub.end())};
        return std::make_shared<const CTransaction>(std::move(mtx));
    }

    // Mines the first blocks, then submits count fresh spends. On a refusal it marks the row as
    // skipped and returns false, and the caller must then leave without entering its loop.
    bool FillPool(benchmark::State& state, int count = kPoolSize)
    {
        // Past height 16 the height push alone is a long enough coinbase
        // script.
        MineEmpty(20);
        // Taken only after mining, which needs cs_main free. Spend locks it again inside the loop,
        // which works because the mutex is recursive.
        LOCK(cs_main);
        for (int i = 0; i < count; ++i) {
            const auto r{node.chainman->ProcessTransaction(Spend())};
            if (r.m_result_type != MempoolAcceptResult::ResultType::VALID) {
                benchutil::SkipRow(state, r.m_state.ToString().c_str());
                return false;
            }
        }
        return true;
    }
};

void MiningCreateNewBlock(benchmark::State& state)
{
    Setup setup;
    if (!setup.FillPool(state)) return;
    auto mining{interfaces::MakeMining(setup.node, /*wait_loaded=*/false)};
    for (auto _ : state) {
        // Without the cooldown the call does not wait for the chain to settle, so only the
        // building is measured.
        auto block_template{mining->createNewBlock({}, /*cooldown=*/false)};
        // Equality is the right test here: the pool of 5000 fits in one block, so a smaller count
        // means that the template missed spends.
        if (!block_template || block_template->getTxFees().size() != kPoolSize) {
            state.SkipWithError("short template");
            break;
        }
        benchmark::DoNotOptimize(block_template);
    }
}
BENCHMARK(MiningCreateNewBlock)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void ref_MiningCreateNewBlock(benchmark::State& state)
{
    Setup setup;
    if (!setup.FillPool(state)) return;
    node::BlockAssembler::Options options;
    node::ApplyArgsManOptions(setup.args, options);
    for (auto _ : state) {
        // A new assembler per iteration, so that no selection state carries over. Building does
        // not remove anything from the pool, so each pass sees the same 5000 spends.
        auto block_template{node::BlockAssembler{setup.node.chainman->ActiveChainstate(), setup.node.mempool.get(), options}
                                .CreateNewBlock()};
        if (block_template->tx_fees.size() != kPoolSize) {
            state.SkipWithError("short template");
            break;
        }
        benchmark::DoNotOptimize(block_template);
    }
}
BENCHMARK(ref_MiningCreateNewBlock)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// The options getblocktemplate builds with.
node::BlockAssembler::Options TemplateCommandOptions()
{
    node::BlockAssembler::Options options;
    options.coinbase_output_script = CScript() << OP_1;
    options.include_dummy_extranonce = true;
    return options;
}

void MiningGetBlockTemplate(benchmark::State& state)
{
    Setup setup;
    if (!setup.FillPool(state, kFullPoolSize)) return;
    // The command gets its mining interface from the node context, so it must be in place before
    // the first request.
    setup.node.mining_interface = interfaces::MakeMining(setup.node, /*wait_loaded=*/false);
    // Both are static because the table keeps a pointer to the command. The library may enter this
    // function more than once, hence the check that adds the command only to an empty table.
    static CRPCTable table;
    static const CRPCCommand command{"mining", &getblocktemplate};
    if (table.listCommands().empty()) table.appendCommand("getblocktemplate", &command);
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest request;
    request.method = "getblocktemplate";
    (void)request.params.read("[{\"rules\": [\"segwit\"]}]");
    request.context = &setup.node;
    for (auto _ : state) {
        // The command keeps its last template between calls. Without this reset, later iterations
        // would measure a cached answer.
        ResetBlockTemplateCacheForTesting();
        const UniValue reply{table.execute(request)};
        // Room for about 9090 spends of 440 weight units means a full block lies between the two
        // bounds. Reaching 10,000 would show that the pool ran out before the block was full.
        if (reply["transactions"].size() < kPoolSize || reply["transactions"].size() >= kFullPoolSize) {
            state.SkipWithError("template not one full block");
            break;
        }
        // Turning the reply into text is part of the measured work, as a client would receive it
        // in that form.
        std::string text{reply.write()};
        benchmark::DoNotOptimize(text);
    }
    // The cached template outlives this function, while the setup it was built from does not, so
    // it is dropped before the setup goes.
    ResetBlockTemplateCacheForTesting();
}
BENCHMARK(MiningGetBlockTemplate)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void ref_MiningGetBlockTemplate(benchmark::State& state)
{
    Setup setup;
    if (!setup.FillPool(state, kFullPoolSize)) return;
    const node::BlockAssembler::Options options{TemplateCommandOptions()};
    for (auto _ : state) {
        auto block_template{node::BlockAssembler{setup.node.chainman->ActiveChainstate(), setup.node.mempool.get(), options}
                                .CreateNewBlock()};
        if (block_template->tx_fees.size() < kPoolSize) {
            state.SkipWithError("short template");
            break;
        }
        benchmark::DoNotOptimize(block_template);
    }
}
BENCHMARK(ref_MiningGetBlockTemplate)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// About 11000 one-in, one-out spends of some 440 weight units each: more
// than the 4000000 a block holds.
constexpr int kOverfullPoolSize{11'000};

void CreateNewBlockOverfull(benchmark::State& state)
{
    Setup setup;
    if (!setup.FillPool(state, kOverfullPoolSize)) return;
    node::BlockAssembler::Options options;
    node::ApplyArgsManOptions(setup.args, options);
    for (auto _ : state) {
        auto block_template{node::BlockAssembler{setup.node.chainman->ActiveChainstate(), setup.node.mempool.get(), options}
                                .CreateNewBlock()};
        const size_t taken{block_template->tx_fees.size()};
        // The pool adds up to about 4,840,000 weight units, so some spends must stay behind. If
        // all were taken, the row would not have reached the weight limit it is meant to measure.
        if (taken == 0 || taken >= size_t{kOverfullPoolSize}) {
            state.SkipWithError("the pool did not overfill the block");
            break;
        }
        benchmark::DoNotOptimize(block_template);
    }
}
BENCHMARK(CreateNewBlockOverfull)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void ref_CreateNewBlockOverfull(benchmark::State& state)
{
    Setup setup;
    if (!setup.FillPool(state, kOverfullPoolSize)) return;
    node::BlockAssembler::Options options;
    node::ApplyArgsManOptions(setup.args, options);
    // The loop below does this test itself, so the assembly of the block it works on can go
    // without.
    options.test_block_validity = false;
    const auto block_template{node::BlockAssembler{setup.node.chainman->ActiveChainstate(), setup.node.mempool.get(), options}
                                  .CreateNewBlock()};
    for (auto _ : state) {
        LOCK(cs_main);
        // The template has no solved nonce, and its merkle root is not checked either, so both
        // checks are off. The test does not connect the block, which is why the same one can be
        // judged in every iteration.
        const BlockValidationState result{TestBlockValidity(setup.node.chainman->ActiveChainstate(), block_template->block,
                                                            /*check_pow=*/false, /*check_merkle_root=*/false)};
        if (!result.IsValid()) {
            state.SkipWithError(result.ToString().c_str());
            break;
        }
    }
}
BENCHMARK(ref_CreateNewBlockOverfull)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr uint64_t kNonceTries{1'000'000};

// A header only the hash 0 would solve.
CBlock UnsolvableBlock()
{
    CBlock block;
    block.nVersion = 4;
    block.nTime = 1'700'000'000;
    // In compact form, size 3 with mantissa 1 is a target of 1. A hash would have to be no greater
    // than that, which a million tries will not meet in practice.
    block.nBits = 0x03000001;
    CMutableTransaction cb;
    cb.vin.resize(1);
    cb.vout.emplace_back(0, CScript() << OP_1);
    block.vtx.push_back(std::make_shared<const CTransaction>(std::move(cb)));
    return block;
}

void NonceLoop(benchmark::State& state)
{
    Setup setup;
    const CBlock block{UnsolvableBlock()};
    for (auto _ : state) {
        // The budget, the result pointer and the copy of the block are new in each iteration, so
        // every search starts from the same state.
        uint64_t tries{kNonceTries};
        std::shared_ptr<const CBlock> found;
        // Success is the error here: a solved header would end the search early, and the item
        // count below assumes that all tries were made.
        if (GrindBlock(*setup.node.chainman, CBlock{block}, tries, found, /*process_new_block=*/false) || found) {
            state.SkipWithError("the header was solved");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kNonceTries);
}
BENCHMARK(NonceLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

void ref_NonceLoop(benchmark::State& state)
{
    const CBlock block{UnsolvableBlock()};
    DataStream ss;
    // The cast limits serialization to the header, leaving out the transactions.
    ss << static_cast<const CBlockHeader&>(block);
    unsigned char header[80];
    std::memcpy(header, ss.data(), sizeof(header));
    unsigned char hash[CHash256::OUTPUT_SIZE];
    for (auto _ : state) {
        for (uint64_t nonce = 0; nonce < kNonceTries; ++nonce) {
            // The nonce is the last field: version 4, previous hash 32, merkle root 32, time 4 and
            // bits 4 put it at offset 76 of the 80 bytes. Only these four bytes change from try to
            // try.
            WriteLE32(header + 76, static_cast<uint32_t>(nonce));
            CHash256().Write(header).Finalize(hash);
            benchmark::DoNotOptimize(hash);
        }
    }
    state.SetItemsProcessed(state.iterations() * kNonceTries);
}
BENCHMARK(ref_NonceLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

// The transaction is never validated, only handed to listeners, so a bare input and a one-satoshi
// output are enough.
NewMempoolTransactionInfo EventInfo()
{
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vout.emplace_back(1, CScript() << OP_1);
    return {std::make_shared<const CTransaction>(std::move(mtx)), 1, 100, 1, false, false, true, true};
}

// Only counts, so that the time measured is that of the delivery and not of the client's own work.
// BareListener does the same for the ref_ row.
struct Client : interfaces::Chain::Notifications {
    uint64_t seen{0};
    void transactionAddedToMempool(const CTransactionRef&) override { ++seen; }
};

struct BareListener : CValidationInterface {
    uint64_t seen{0};
    void TransactionAddedToMempool(const NewMempoolTransactionInfo&, uint64_t) override { ++seen; }
};

void ChainNotificationsMempool(benchmark::State& state)
{
    ValidationSignals signals{std::make_unique<ImmediateRunner>()};
    node::NodeContext context;
    // The context does not own this local object. It must be released from the unique_ptr before
    // the function ends, or the pointer would delete something on the stack.
    context.validation_signals.reset(&signals);
    auto chain{interfaces::MakeChain(context)};
    auto client{std::make_shared<Client>()};
    auto handler{chain->handleNotifications(client)};
    const NewMempoolTransactionInfo info{EventInfo()};
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) signals.TransactionAddedToMempool(info, i);
    }
    // Disconnects the client while the context still has its signals; only then is the loan ended.
    handler.reset();
    (void)context.validation_signals.release();
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(ChainNotificationsMempool)->UseRealTime()->Unit(benchmark::kMillisecond);

void ref_ChainNotificationsMempool(benchmark::State& state)
{
    ValidationSignals signals{std::make_unique<ImmediateRunner>()};
    auto listener{std::make_shared<BareListener>()};
    signals.RegisterSharedValidationInterface(listener);
    const NewMempoolTransactionInfo info{EventInfo()};
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) signals.TransactionAddedToMempool(info, i);
    }
    signals.UnregisterSharedValidationInterface(listener);
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(ref_ChainNotificationsMempool)->UseRealTime()->Unit(benchmark::kMillisecond);

// A chain of 200 mined blocks and the hashes of all its heights. With the genesis block at height
// 0 that makes 201 entries.
struct FindSetup {
    Setup setup;
    std::vector<uint256> hashes;
    FindSetup()
    {
        // Must stay ahead of the lock below, since mining cannot run with cs_main held.
        setup.MineEmpty(kChainLength);
        LOCK(cs_main);
        for (int h = 0; h <= kChainLength; ++h) hashes.push_back(setup.node.chainman->ActiveChain()[h]->GetBlockHash());
    }
};

void ChainFindBlock(benchmark::State& state)
{
    FindSetup f;
    auto chain{interfaces::MakeChain(f.setup.node)};
    size_t next{0};
    for (auto _ : state) {
        uint256 hash;
        int height;
        int64_t time, mtp;
        CBlockLocator locator;
        // The index wraps at 201, so lookups go through every height in turn and do not repeat one
        // block. FoundBlock is given the local variables and findBlock writes the requested values
        // into them.
        chain->findBlock(f.hashes[next++ % f.hashes.size()],
                         interfaces::FoundBlock().hash(hash).height(height).time(time).mtpTime(mtp).locator(locator));
        benchmark::DoNotOptimize(locator);
    }
}
BENCHMARK(ChainFindBlock);

void ref_ChainFindBlock(benchmark::State& state)
{
    FindSetup f;
    ChainstateManager& chainman{*f.setup.node.chainman};
    size_t next{0};
    for (auto _ : state) {
        // Taken anew in each iteration, so this row pays for locking per lookup instead of once
        // for the whole loop.
        LOCK(cs_main);
        // The hash comes from this same chain, so the lookup finds an entry and the pointer can be
        // used without a check.
        const CBlockIndex* index{chainman.m_blockman.LookupBlockIndex(f.hashes[next++ % f.hashes.size()])};
        uint256 hash{index->GetBlockHash()};
        int height{index->nHeight};
        int64_t time{index->nTime};
        int64_t mtp{index->GetMedianTimePast()};
        CBlockLocator locator{GetLocator(index)};
        benchmark::DoNotOptimize(hash);
        benchmark::DoNotOptimize(height);
        benchmark::DoNotOptimize(time);
        benchmark::DoNotOptimize(mtp);
        benchmark::DoNotOptimize(locator);
    }
}
BENCHMARK(ref_ChainFindBlock);

} // namespace
