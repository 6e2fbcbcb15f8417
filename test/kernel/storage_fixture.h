// Shared pieces of the block storage tests: a notifications recorder, test
// blocks with regtest proof of work, and a block manager over a temporary
// blocks directory.
#ifndef VELTRIX_TEST_KERNEL_STORAGE_FIXTURE_H
#define VELTRIX_TEST_KERNEL_STORAGE_FIXTURE_H

#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <util/signalinterrupt.h>

#include <memory>
#include <string>
#include <vector>

namespace testlib {

struct RecordingNotifications : public kernel::Notifications {
    std::vector<std::string> fatal_errors;
    std::vector<std::string> flush_errors;
    void OnFatalError(const bilingual_str& message) override { fatal_errors.push_back(message.original); }
    void OnFlushError(const bilingual_str& message) override { flush_errors.push_back(message.original); }
};

inline const CChainParams& RegtestParams()
{
    static const auto params{CChainParams::RegTest({})};
    return *params;
}

// Grinds the nonce until the header meets the regtest target (about two
// tries).
inline void Solve(CBlockHeader& header, const Consensus::Params& consensus)
{
    while (!CheckProofOfWork(header.GetHash(), header.nBits, consensus)) ++header.nNonce;
}

// A block whose one transaction carries an output script of script_bytes
// bytes, so its serialized size can be chosen.
inline CBlock MakeBlock(const uint256& prev, uint32_t time, size_t script_bytes, uint8_t fill = 0x51)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    tx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(4, fill);
    tx.vout.resize(1);
    tx.vout[0].nValue = 50;
    const std::vector<unsigned char> script(script_bytes, fill);
    tx.vout[0].scriptPubKey = CScript(script.begin(), script.end());
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = prev;
    block.nTime = time;
    block.nBits = 0x207fffff;
    block.vtx.push_back(std::make_shared<const CTransaction>(std::move(tx)));
    block.hashMerkleRoot = block.vtx[0]->GetHash().ToUint256();
    Solve(block, RegtestParams().GetConsensus());
    return block;
}

struct StorageSetup {
    explicit StorageSetup(const fs::path& datadir, bool use_xor = true, bool fast_prune = false, bool wipe = false)
        : blocks_dir{datadir / "blocks"}
    {
        manager = std::make_unique<node::BlockManager>(interrupt, Options(use_xor, fast_prune, wipe));
    }

    node::BlockManager::Options Options(bool use_xor, bool fast_prune, bool wipe)
    {
        return node::BlockManager::Options{
            .chainparams = RegtestParams(),
            .use_xor = use_xor,
            .fast_prune = fast_prune,
            .blocks_dir = blocks_dir,
            .notifications = notifications,
            .block_tree_db_params = DBParams{.path = blocks_dir / "index", .cache_bytes = 1 << 20, .wipe_existing = wipe},
        };
    }

    fs::path blocks_dir;
    util::SignalInterrupt interrupt;
    RecordingNotifications notifications;
    std::unique_ptr<node::BlockManager> manager;
};

} // namespace testlib

#endif // VELTRIX_TEST_KERNEL_STORAGE_FIXTURE_H
