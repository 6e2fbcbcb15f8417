// A regtest node for the block-serving benchmarks: a chain state at genesis
// whose block index holds one stored block on genesis, built of `txs`
// two-input two-output witness transactions. The block is never connected,
// so its spends need not be valid.
#ifndef VELTRIX_BENCH_STORED_BLOCK_H
#define VELTRIX_BENCH_STORED_BLOCK_H

#include <chainparams.h>
#include <consensus/merkle.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <pow.h>
#include <primitives/block.h>
#include <script/script.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <cstdlib>
#include <cstring>
#include <memory>

// The chain manager in `node` keeps references to `interrupt`, `params` and `notifications`, so
// these stay declared above it and are destroyed after it.
struct StoredBlockNode {
    struct QuietNotifications : kernel::Notifications {
    };

    fs::path dir;
    QuietNotifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    node::NodeContext node;
    CBlock block;
    FlatFilePos pos;

    explicit StoredBlockNode(uint32_t txs)
    {
        SelectParams(ChainType::REGTEST);
        // mkdtemp replaces the six X characters in place, so the template sits in a writable
        // string that holds the real path afterwards.
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        if (!mkdtemp(templ.data())) std::abort();
        dir = fs::PathFromUtf8(templ);
        node.chainman = std::make_unique<ChainstateManager>(
            interrupt, ChainstateManager::Options{.chainparams = *params, .datadir = dir, .notifications = notifications},
            node::BlockManager::Options{.chainparams = *params,
                                        .blocks_dir = dir / "blocks",
                                        .notifications = notifications,
                                        .block_tree_db_params = DBParams{.path = dir / "bt", .cache_bytes = 1 << 20, .in_memory = true}});
        {
            // The lock ends with this scope because ActivateBestChain below must be entered
            // without cs_main held.
            LOCK(cs_main);
            Chainstate& cs = node.chainman->InitializeChainstate(nullptr);
            cs.InitCoinsDB(1 << 20, true, false);
            cs.InitCoinsCache(1 << 20);
            if (!cs.LoadGenesisBlock()) std::abort();
        }
        BlockValidationState state;
        // Connects genesis, which LoadGenesisBlock only stores and indexes; without this step
        // ActiveTip() below would be null.
        if (!node.chainman->ActiveChainstate().ActivateBestChain(state)) std::abort();

        const CBlockIndex* genesis{WITH_LOCK(cs_main, return node.chainman->ActiveTip())};
        CMutableTransaction cb;
        cb.vin.resize(1);
        // Two bytes, the shortest script a coinbase may carry; the leading OP_1 encodes the block
        // height, 1.
        cb.vin[0].scriptSig = CScript() << OP_1 << OP_0;
        cb.vout.emplace_back(50 * COIN, CScript() << OP_1);
        block.vtx.push_back(std::make_shared<const CTransaction>(cb));
        for (uint32_t t = 0; t < txs; ++t) {
            CMutableTransaction tx;
            for (uint32_t i = 0; i < 2; ++i) {
                uint256 h;
                // `t` fills the first four bytes of the hash, so each transaction names a
                // different previous txid and spends its outputs 0 and 1; no outpoint repeats
                // within the block.
                std::memcpy(h.data(), &t, sizeof(t));
                tx.vin.emplace_back(COutPoint{Txid::FromUint256(h), i});
                tx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 2)};
            }
            for (uint32_t o = 0; o < 2; ++o) tx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, o));
            block.vtx.push_back(std::make_shared<const CTransaction>(tx));
        }
        block.nVersion = 4;
        block.hashPrevBlock = genesis->GetBlockHash();
        block.nTime = genesis->nTime + 1;
        block.nBits = GetNextWorkRequired(genesis, block, node.chainman->GetConsensus());
        // Needs the finished `vtx` and has to precede the nonce search, since the hash being
        // searched covers the root. Changing the header later would undo the proof of work.
        block.hashMerkleRoot = BlockMerkleRoot(block);
        while (!CheckProofOfWork(block.GetHash(), block.nBits, node.chainman->GetConsensus())) ++block.nNonce;
        const CBlockHeader header{block};
        // Accepting the header creates the index entry that LookupBlockIndex finds below.
        if (!node.chainman->ProcessNewBlockHeaders({&header, 1}, true, state)) std::abort();
        pos = node.chainman->m_blockman.WriteBlock(block, 1);
        if (pos.IsNull()) std::abort();
        LOCK(cs_main);
        CBlockIndex* index{node.chainman->m_blockman.LookupBlockIndex(block.GetHash())};
        index->nFile = pos.nFile;
        index->nDataPos = pos.nPos;
        // Set after the file number and offset, because this flag tells readers of the entry that
        // both are valid.
        index->nStatus |= BLOCK_HAVE_DATA;
    }
    ~StoredBlockNode()
    {
        // The chain manager goes before the directory that holds its block files.
        node.chainman.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A copy would remove the same directory a second time.
    StoredBlockNode(const StoredBlockNode&) = delete;
    StoredBlockNode& operator=(const StoredBlockNode&) = delete;
};

#endif // VELTRIX_BENCH_STORED_BLOCK_H
