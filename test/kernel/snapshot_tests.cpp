// UTXO snapshots: a snapshot dumped from one node at a base block loads into
// a fresh node that has only the headers; the loaded coins give the same
// serialized hash and MuHash as the source, the snapshot chain state moves
// on from the base while the old one validates up to it, and a file with a
// damaged header, one changed coin, a missing or an extra byte is refused
// with its message and leaves nothing behind.
#include "mempool_fixture.h"
#include "node_fixture.h"

#include <lib/tempdir.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <cstdio>

using namespace testlib;

namespace {

// Regtest with one assumeutxo entry.
struct SnapshotParams : CChainParams {
    SnapshotParams(const CChainParams& base, const AssumeutxoData& entry) : CChainParams(base) { assumeutxoData = {entry}; }
};

// Writes the coins database as a snapshot file, one group per txid. With
// `tweak` the first coin's value is one more than stored.
std::vector<std::byte> Dump(DiskNode& node, const uint256& base, bool tweak = false)
{
    LOCK(cs_main);
    CCoinsViewDB& db = node.Active().CoinsDB();
    std::vector<std::pair<COutPoint, Coin>> coins;
    for (auto cursor = db.Cursor(); cursor->Valid(); cursor->Next()) {
        COutPoint key;
        Coin coin;
        EXPECT_TRUE(cursor->GetKey(key) && cursor->GetValue(coin));
        coins.emplace_back(key, coin);
    }
    if (tweak) coins[0].second.out.nValue += 1;
    DataStream out;
    out << node::SnapshotMetadata{node.params.GetMessageStart(), base, coins.size()};
    for (size_t i = 0; i < coins.size();) {
        size_t j = i;
        while (j < coins.size() && coins[j].first.hash == coins[i].first.hash) ++j;
        out << coins[i].first.hash;
        WriteCompactSize(out, j - i);
        for (; i < j; ++i) {
            WriteCompactSize(out, coins[i].first.n);
            out << coins[i].second;
        }
    }
    return {out.begin(), out.end()};
}

fs::path Save(const fs::path& path, const std::vector<std::byte>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return path;
}

util::Result<CBlockIndex*> Load(DiskNode& node, const fs::path& path)
{
    AutoFile file{fsbridge::fopen(path, "rb")};
    node::SnapshotMetadata metadata{node.params.GetMessageStart()};
    try {
        file >> metadata;
    } catch (const std::ios_base::failure& e) {
        return util::Error{Untranslated(e.what())};
    }
    return node.chainman->ActivateSnapshot(file, metadata, /*in_memory=*/false);
}

TEST(SnapshotTest, DumpLoadAndRefusals)
{
    constexpr int BASE{100};
    TempDir src_dir, dir;
    std::vector<std::shared_ptr<CBlock>> blocks;
    uint256 base_hash, serialized_hash, muhash;
    uint64_t chain_tx{0};
    std::vector<std::byte> good, tweaked;
    {
        DiskNode src{{.datadir = src_dir.path()}};
        blocks = src.Extend(BASE);
        base_hash = src.Tip()->GetBlockHash();
        chain_tx = src.Tip()->m_chain_tx_count;
        serialized_hash = src.UtxoHash();
        LOCK(cs_main);
        muhash = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MU_HASH, &src.Active().CoinsDB(), src.chainman->m_blockman)->utxo_hash;
        good = Dump(src, base_hash);
        tweaked = Dump(src, base_hash, /*tweak=*/true);
    }
    {
        DiskNode src{{.datadir = src_dir.path()}};
        for (auto& b : src.Extend(10)) blocks.push_back(b);
    }
    const SnapshotParams params{RegtestParams(), {BASE, serialized_hash, chain_tx, base_hash}};
    uint256 tip_utxo_hash;
    {
        DiskNode node{{.datadir = dir.path() / "node", .params = &params}};
        ASSERT_TRUE(node.Ok());

        const fs::path good_file{Save(dir.path() / "good.dat", good)};
        auto refused = Load(node, good_file);
        ASSERT_FALSE(refused);
        EXPECT_NE(util::ErrorString(refused).original.find("must appear in the headers chain"), std::string::npos);
        std::vector<CBlockHeader> headers;
        for (const auto& b : blocks) headers.push_back(*b);
        BlockValidationState state;
        ASSERT_TRUE(node.chainman->ProcessNewBlockHeaders(headers, true, state));

        auto with = [&](size_t at, std::byte value) { auto b = good; b[at] = value; return b; };
        auto extra = good;
        extra.push_back(std::byte{0});
        const auto truncated = std::vector<std::byte>(good.begin(), good.end() - 3);
        struct Case {
            std::vector<std::byte> bytes;
            std::string error;
        };
        const Case cases[] = {
            {with(4, std::byte{0xfe}), "Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using an outdated snapshot format."},
            {with(5, std::byte{3}), "Version of snapshot 3 does not match any of the supported versions."},
            {with(7, std::byte{0xcc}), "This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or possibly caused by data corruption."},
            {tweaked, "Population failed: Bad snapshot content hash: expected " + serialized_hash.ToString() + ", got "},
            {extra, "Population failed: Bad snapshot - coins left over after deserializing "},
            {truncated, "Population failed: Bad snapshot format or truncated snapshot after deserializing "},
        };
        for (const Case& c : cases) {
            const auto result = Load(node, Save(dir.path() / "bad.dat", c.bytes));
            ASSERT_FALSE(result) << c.error;
            EXPECT_EQ(util::ErrorString(result).original.substr(0, c.error.size()), c.error);
            // Nothing of the attempt survives.
            EXPECT_FALSE(fs::exists(dir.path() / "node" / "chainstate_snapshot")) << c.error;
            EXPECT_EQ(WITH_LOCK(cs_main, return node.chainman->m_chainstates.size()), 1u);
        }

        auto loaded = Load(node, good_file);
        ASSERT_TRUE(loaded) << util::ErrorString(loaded).original;
        EXPECT_EQ((*loaded)->GetBlockHash(), base_hash);
        EXPECT_EQ(fs::file_size(dir.path() / "node" / "chainstate_snapshot" / "base_blockhash"), 32u);
        {
            LOCK(cs_main);
            Chainstate& snap = node.chainman->CurrentChainstate();
            ASSERT_TRUE(snap.m_from_snapshot_blockhash);
            EXPECT_EQ(snap.m_chain.Height(), BASE);
            auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::SERIALIZED_HASH, &snap.CoinsDB(), node.chainman->m_blockman);
            EXPECT_EQ(stats->utxo_hash, serialized_hash);
            stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MU_HASH, &snap.CoinsDB(), node.chainman->m_blockman);
            EXPECT_EQ(stats->utxo_hash, muhash);
        }
        const auto again = Load(node, good_file);
        ASSERT_FALSE(again);
        EXPECT_EQ(util::ErrorString(again).original, "Can't activate a snapshot-based chainstate more than once");

        // The snapshot chain state goes on from the base; the old one validates
        // the blocks below it, stops there and confirms the snapshot's hash.
        for (const auto& b : blocks) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
        ASSERT_TRUE(node.chainman->ActivateBestChains());
        {
            LOCK(cs_main);
            EXPECT_EQ(node.chainman->ActiveHeight(), BASE + 10);
            EXPECT_EQ(node.chainman->ActiveTip()->GetBlockHash(), blocks.back()->GetHash());
            ASSERT_EQ(node.chainman->m_chainstates.size(), 2u);
            const Chainstate& background = *node.chainman->m_chainstates[0];
            EXPECT_EQ(background.m_chain.Tip()->GetBlockHash(), base_hash);
            EXPECT_EQ(background.m_target_utxohash, serialized_hash);
            EXPECT_EQ(node.chainman->CurrentChainstate().m_assumeutxo, Assumeutxo::VALIDATED);
            EXPECT_FALSE(node.chainman->GetBackgroundSyncRange());
        }
        tip_utxo_hash = node.UtxoHash();
    }
    // The restart swaps the snapshot's database in and drops the old one.
    // A kill between the clean-up's two renames, after the first, leaves
    // the old database aside and the snapshot's in place; it is finished.
    {
        TempDir copy;
        fs::copy(dir.path() / "node", copy.path() / "node", fs::copy_options::recursive);
        fs::rename(copy.path() / "node" / "chainstate", copy.path() / "node" / "chainstate_todelete");
        DiskNode node{{.datadir = copy.path() / "node", .params = &params}};
        ASSERT_TRUE(node.Ok()) << std::get<1>(node.load).original;
        EXPECT_EQ(WITH_LOCK(cs_main, return node.chainman->m_chainstates.size()), 1u);
        EXPECT_FALSE(fs::exists(copy.path() / "node" / "chainstate_snapshot"));
        EXPECT_FALSE(fs::exists(copy.path() / "node" / "chainstate_todelete"));
        EXPECT_EQ(node.Height(), BASE + 10);
        EXPECT_EQ(node.UtxoHash(), tip_utxo_hash);
    }
    DiskNode node{{.datadir = dir.path() / "node", .params = &params}};
    ASSERT_TRUE(node.Ok()) << std::get<1>(node.load).original;
    EXPECT_EQ(WITH_LOCK(cs_main, return node.chainman->m_chainstates.size()), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "node" / "chainstate_snapshot"));
    EXPECT_FALSE(fs::exists(dir.path() / "node" / "chainstate_todelete"));
    EXPECT_EQ(node.Height(), BASE + 10);
    EXPECT_EQ(node.UtxoHash(), tip_utxo_hash);
    EXPECT_TRUE(node.notifications.fatal_errors.empty());
}

TEST(SnapshotTest, BackgroundMismatchInvalidatesSnapshot)
{
    // A snapshot whose content matches its entry but not the real chain:
    // loaded, then refuted once the blocks below the base are validated.
    constexpr int BASE{100};
    TempDir src_dir, dir;
    std::vector<std::shared_ptr<CBlock>> blocks;
    uint256 base_hash, real_hash;
    uint64_t chain_tx{0};
    std::vector<std::byte> tweaked;
    {
        DiskNode src{{.datadir = src_dir.path()}};
        blocks = src.Extend(BASE);
        base_hash = src.Tip()->GetBlockHash();
        chain_tx = src.Tip()->m_chain_tx_count;
        real_hash = src.UtxoHash();
        tweaked = Dump(src, base_hash, /*tweak=*/true);
    }
    const fs::path file{Save(dir.path() / "tweaked.dat", tweaked)};
    std::vector<CBlockHeader> headers;
    for (const auto& b : blocks) headers.push_back(*b);
    // The hash the tweaked coins give is the one their refusal names.
    uint256 tweaked_hash;
    {
        const SnapshotParams params{RegtestParams(), {BASE, real_hash, chain_tx, base_hash}};
        DiskNode node{{.datadir = dir.path() / "probe", .params = &params}};
        BlockValidationState state;
        ASSERT_TRUE(node.chainman->ProcessNewBlockHeaders(headers, true, state));
        const std::string error = util::ErrorString(Load(node, file)).original;
        tweaked_hash = *uint256::FromHex(error.substr(error.size() - 64));
    }
    const SnapshotParams params{RegtestParams(), {BASE, tweaked_hash, chain_tx, base_hash}};
    DiskNode node{{.datadir = dir.path() / "node", .params = &params}};
    BlockValidationState state;
    ASSERT_TRUE(node.chainman->ProcessNewBlockHeaders(headers, true, state));
    ASSERT_TRUE(Load(node, file));
    for (const auto& b : blocks) ASSERT_TRUE(node.chainman->ProcessNewBlock(b, true, true, nullptr));
    // The mismatch is a fatal error, after which no chain state activates.
    EXPECT_FALSE(node.chainman->ActivateBestChains());
    ASSERT_EQ(node.notifications.fatal_errors.size(), 1u);
    EXPECT_NE(node.notifications.fatal_errors[0].find("failed to validate the -assumeutxo snapshot state"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir.path() / "node" / "chainstate_snapshot_INVALID"));
    EXPECT_FALSE(fs::exists(dir.path() / "node" / "chainstate_snapshot"));
    LOCK(cs_main);
    EXPECT_EQ(node.chainman->m_chainstates[1]->m_assumeutxo, Assumeutxo::INVALID);
    // The validated chain state is in use again, without a target.
    EXPECT_FALSE(node.chainman->CurrentChainstate().m_from_snapshot_blockhash);
    EXPECT_FALSE(node.chainman->CurrentChainstate().m_target_blockhash);
}

} // namespace

TEST(SnapshotTest, RefusedWhileTheMempoolHoldsTransactions)
{
    // The pool moves to the snapshot chain state, so it must be empty; with
    // nothing in it the activation goes through and hands it over.
    constexpr int BASE{100};
    TempDir src_dir, dir;
    std::vector<std::shared_ptr<CBlock>> blocks;
    std::vector<std::byte> file;
    uint256 base_hash, serialized_hash;
    uint64_t chain_tx{0};
    {
        DiskNode src{{.datadir = src_dir.path()}};
        blocks = src.Extend(BASE);
        base_hash = src.Tip()->GetBlockHash();
        chain_tx = src.Tip()->m_chain_tx_count;
        serialized_hash = src.UtxoHash();
        file = Dump(src, base_hash);
    }
    const SnapshotParams params{RegtestParams(), {BASE, serialized_hash, chain_tx, base_hash}};
    PoolFixture pool;
    DiskNode node{{.datadir = dir.path() / "node", .params = &params, .mempool = pool.pool.get()}};
    ASSERT_TRUE(node.Ok());
    std::vector<CBlockHeader> headers;
    for (const auto& b : blocks) headers.push_back(*b);
    BlockValidationState state;
    ASSERT_TRUE(node.chainman->ProcessNewBlockHeaders(headers, true, state));
    const fs::path path{Save(dir.path() / "utxo.dat", file)};

    const CTransactionRef tx{PoolFixture::Tx({pool.Confirmed()}, {50'000})};
    pool.Add(tx);
    const auto refused = Load(node, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(util::ErrorString(refused).original, "Can't activate a snapshot when mempool not empty");
    EXPECT_EQ(WITH_LOCK(cs_main, return node.chainman->m_chainstates.size()), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "node" / "chainstate_snapshot"));

    WITH_LOCK(pool.pool->m_pool_mutex, pool.pool->removeRecursive(*tx, MemPoolRemovalReason::REPLACED));
    const auto loaded = Load(node, path);
    ASSERT_TRUE(loaded) << util::ErrorString(loaded).original;
    LOCK(cs_main);
    ASSERT_EQ(node.chainman->m_chainstates.size(), 2u);
    EXPECT_EQ(node.chainman->CurrentChainstate().GetMempool(), pool.pool.get());
    EXPECT_EQ(node.chainman->m_chainstates[0]->GetMempool(), nullptr);
}
