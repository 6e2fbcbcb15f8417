// A regtest chain-state manager over a fresh temporary directory for the RPC
// and REST rows, and the full block they read: a coinbase and `txs`
// transactions of two witness inputs and two outputs, stored on genesis and
// never connected (so its spends need not be valid), with undo data when
// asked for.
#ifndef VELTRIX_BENCH_REGTEST_NODE_H
#define VELTRIX_BENCH_REGTEST_NODE_H

#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <consensus/merkle.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <script/script.h>
#include <txmempool.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace benchnode {

// Starts a node whose active chain is genesis alone and can put one large block on disk above it.
// RegtestNode's constructor creates the directory, the managers and the in-memory databases and
// then activates genesis, which StoreFullBlock needs as the parent. StoreFullBlock mines the
// block, has its header accepted, writes the data and fills in the index entry by hand, so the tip
// stays at genesis. StoredBlockNode does both steps on construction, and the checked failures
// abort the process.
struct QuietNotifications : kernel::Notifications {
};

struct RegtestNode {
    fs::path dir;
    QuietNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    // Declared after the parameters, notifications and interrupt because the chain manager is
    // built from them: they must exist before it and outlast it.
    node::NodeContext node;

    explicit RegtestNode(bool with_mempool = false)
    {
        // Selects the process-wide parameters as well, for code that reads those and not the
        // params member.
        SelectParams(ChainType::REGTEST);
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        // mkdtemp replaces the X characters in templ itself, so dir can only be taken from it
        // afterwards.
        if (!mkdtemp(templ.data())) std::abort();
        dir = fs::PathFromUtf8(templ);
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = *params, .datadir = dir, .notifications = notifications},
            node::BlockManager::Options{.chainparams = *params,
                                        .blocks_dir = dir / "blocks",
                                        .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "bt", .cache_bytes = 1 << 20, .in_memory = true}});
        // The mempool has to exist before InitializeChainstate is given its pointer; without one
        // that pointer is null.
        if (with_mempool) {
            bilingual_str error;
            node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        }
        {
            LOCK(cs_main);
            Chainstate& cs = node.chainman->InitializeChainstate(node.mempool.get());
            cs.InitCoinsDB(1 << 20, true, false);
            cs.InitCoinsCache(1 << 20);
            if (!cs.LoadGenesisBlock()) std::abort();
        }
        BlockValidationState state;
        // Runs outside the block above because ActivateBestChain takes cs_main itself and must not
        // be called with it held.
        if (!node.chainman->ActiveChainstate().ActivateBestChain(state)) std::abort();
    }
    ~RegtestNode()
    {
        // The chain state was given a raw pointer to the mempool, so the chain manager goes first.
        node.chainman.reset();
        node.mempool.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir, ec);
    }

    // Fills block with the full block on genesis and stores it (and undo
    // data for its spends when undo is given); returns its entry.
    CBlockIndex* StoreFullBlock(CBlock& block, FlatFilePos& pos, CBlockUndo* undo = nullptr, uint32_t txs = 2000)
    {
        const CBlockIndex* genesis{WITH_LOCK(cs_main, return node.chainman->ActiveTip())};
        CMutableTransaction cb;
        cb.vin.resize(1);
        // OP_1 encodes height 1, as the coinbase of the block after genesis must. OP_0 brings the
        // script to two bytes, the shortest a coinbase may have.
        cb.vin[0].scriptSig = CScript() << OP_1 << OP_0;
        cb.vout.emplace_back(50 * COIN, CScript() << OP_1);
        block.vtx.push_back(std::make_shared<const CTransaction>(cb));
        for (uint32_t t = 0; t < txs; ++t) {
            CMutableTransaction tx;
            CTxUndo txundo;
            for (uint32_t i = 0; i < 2; ++i) {
                uint256 h;
                // Both inputs of transaction t name the same made-up txid with output indexes 0
                // and 1, so 2000 transactions spend 4000 different outpoints.
                std::memcpy(h.data(), &t, sizeof(t));
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(h), i});
                tx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 2)};
                txundo.vprevout.emplace_back(CTxOut(3000, CScript() << OP_0 << std::vector<unsigned char>(20, 9)), 1, false);
            }
            for (uint32_t o = 0; o < 2; ++o) tx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, o));
            block.vtx.push_back(std::make_shared<const CTransaction>(tx));
            // The coinbase spends nothing and gets no undo entry, so vtx[k] belongs to vtxundo[k -
            // 1]: 2001 transactions go with 2000 entries.
            if (undo) undo->vtxundo.push_back(std::move(txundo));
        }
        block.nVersion = 4;
        block.hashPrevBlock = genesis->GetBlockHash();
        block.nTime = genesis->nTime + 1;
        block.nBits = GetNextWorkRequired(genesis, block, node.chainman->GetConsensus());
        // The root depends on the complete transaction list and is part of the header hash, so it
        // must be set before the nonce search.
        block.hashMerkleRoot = BlockMerkleRoot(block);
        while (!CheckProofOfWork(block.GetHash(), block.nBits, node.chainman->GetConsensus())) ++block.nNonce;
        const CBlockHeader header{block};
        BlockValidationState state;
        // Accepting the header creates the index entry that the lookup below relies on.
        if (!node.chainman->ProcessNewBlockHeaders({&header, 1}, true, state)) std::abort();
        pos = node.chainman->m_blockman.WriteBlock(block, 1);
        if (pos.IsNull()) std::abort();
        LOCK(cs_main);
        CBlockIndex* index{node.chainman->m_blockman.LookupBlockIndex(block.GetHash())};
        // The block skips normal acceptance, so its file position and data flag are set here;
        // reads through the index need them. They must precede WriteBlockUndo, which uses the
        // entry's file number.
        index->nFile = pos.nFile;
        index->nDataPos = pos.nPos;
        index->nStatus |= BLOCK_HAVE_DATA;
        if (undo && !node.chainman->m_blockman.WriteBlockUndo(*undo, state, *index)) std::abort();
        return index;
    }
};

// The node with its stored block, for rows that only read it.
struct StoredBlockNode : RegtestNode {
    CBlock block;
    FlatFilePos pos;
    // The base constructor has finished by now, so genesis is active. No undo data is written.
    explicit StoredBlockNode(uint32_t txs) { StoreFullBlock(block, pos, nullptr, txs); }
};

} // namespace benchnode

#endif // VELTRIX_BENCH_REGTEST_NODE_H
