// Block storage: 1M coins written through the coins database against one
// bare LevelDB write batch of the same keys and values; a 1 MB block read
// from an obfuscated block file against pread of the same bytes; and the
// memory of a cached coin with a 22-byte script (counter bytes_per_coin).
#include <coins.h>
#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <txdb.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Measures storage in three ways: flushing coins to the database, reading a raw block from disk,
// and the memory taken by cached coins. DbOutpoint and P2WPKHCoin derive a coin from its number
// alone, so the flush row and its ref_ row handle the same coins without sharing data.
// BlockFileSetup writes one block that both read rows then fetch from the same kind of file.
// ScratchDir gives the disk rows a directory that disappears with its owner.
constexpr uint32_t NUM_DB_COINS{1'000'000};
constexpr size_t DB_CACHE{64 << 20};

// Owns a fresh temporary directory: created in the constructor, which aborts on failure, and
// deleted with its contents in the destructor. Declare it before whatever keeps files open in it,
// so that it is destroyed after them.
class ScratchDir
{
public:
    ScratchDir()
    {
        std::string templ{fs::PathToUtf8(fs::temp_directory_path() / "veltrix_bench_XXXXXX")};
        if (!mkdtemp(templ.data())) std::abort();
        m_path = fs::PathFromUtf8(templ);
    }
    ~ScratchDir()
    {
        // With an error_code a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The product wraps modulo 2^64 and scatters the leading bytes, so consecutive numbers do not give
// sorted keys. Bytes 8 to 11 hold i itself, which keeps the hashes distinct. The output index
// cycles through 0 to 3: i = 7 gives 3.
COutPoint DbOutpoint(uint32_t i)
{
    uint256 h;
    const uint64_t v{i * 0x9e3779b97f4a7c15ULL};
    std::memcpy(h.data(), &v, sizeof(v));
    std::memcpy(h.data() + 8, &i, sizeof(i));
    return COutPoint{Txid::FromUint256(h), i % 4};
}

// OP_0 and a push of 20 bytes make a script of 1 + 1 + 20 = 22 bytes. The fill byte is i modulo
// 256, and the height starts again at 0 when i reaches 800,000.
Coin P2WPKHCoin(uint32_t i)
{
    CScript script;
    script << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(i));
    return Coin{CTxOut{546 + i, script}, static_cast<int>(i % 800000), false};
}

// Just a hash that is not zero, since the null hash stands for having no best block.
uint256 BestBlock()
{
    uint256 h;
    h.data()[0] = 1;
    return h;
}

// Creating the database and filling the cache happen with the clock paused; Flush is the step
// being timed.
void CoinsDBWrite1M(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        ScratchDir dir;
        auto db{std::make_unique<CCoinsViewDB>(DBParams{.path = dir.path() / "chainstate", .cache_bytes = DB_CACHE, .obfuscate_values = true}, CoinsDBOptions{})};
        auto cache{std::make_unique<CCoinsViewCache>(db.get())};
        for (uint32_t i{0}; i < NUM_DB_COINS; ++i) cache->AddCoin(DbOutpoint(i), P2WPKHCoin(i), false);
        cache->SetBestBlock(BestBlock());
        state.ResumeTiming();
        cache->Flush();
        state.PauseTiming();
        // The cache holds a raw pointer to the database view, so it has to go first.
        cache.reset();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NUM_DB_COINS);
}

// The same records (keys, obfuscated values) in one batch, with the options
// our wrapper opens databases with.
void ref_CoinsDBWrite1M(benchmark::State& state)
{
    std::vector<std::pair<std::string, std::string>> records;
    records.reserve(NUM_DB_COINS);
    Obfuscation key{std::array<std::byte, 8>{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}}};
    for (uint32_t i{0}; i < NUM_DB_COINS; ++i) {
        DataStream k, v;
        const COutPoint op{DbOutpoint(i)};
        // The database key of a coin: the letter 'C', the 32-byte txid and the output index as a
        // varint. Indexes below 4 take one byte, so a key is 34 bytes long.
        k << uint8_t{'C'} << op.hash << VARINT(op.n);
        v << P2WPKHCoin(i);
        // Changes the serialized value in place. Done here, before the timed loop, it costs the
        // ref_ row nothing.
        key(std::span{v.data(), v.size()});
        records.emplace_back(k.str(), v.str());
    }
    for (auto _ : state) {
        state.PauseTiming();
        ScratchDir dir;
        leveldb::Options options;
        options.create_if_missing = true;
        options.paranoid_checks = true;
        // Half of 64 MiB for the block cache, which is 32 MiB; the write buffer below gets a
        // quarter, 16 MiB.
        options.block_cache = leveldb::NewLRUCache(DB_CACHE / 2);
        options.write_buffer_size = DB_CACHE / 4;
        options.filter_policy = leveldb::NewBloomFilterPolicy(10);
        options.compression = leveldb::kNoCompression;
        options.max_file_size = 32 << 20;
        leveldb::DB* db{nullptr};
        if (!leveldb::DB::Open(options, fs::PathToUtf8(dir.path() / "ref"), &db).ok()) std::abort();
        state.ResumeTiming();
        // Filled while the clock runs, so copying the million records into the batch is part of
        // the result.
        leveldb::WriteBatch batch;
        for (const auto& [k, v] : records) batch.Put(k, v);
        if (!db->Write({}, &batch).ok()) std::abort();
        state.PauseTiming();
        delete db;
        // LevelDB does not take ownership of the filter policy or the block cache. They are freed
        // by hand, and only after the database that uses them.
        delete options.filter_policy;
        delete options.block_cache;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * NUM_DB_COINS);
}

struct BlockFileSetup {
    ScratchDir dir;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    // Comes after the directory, parameters, interrupt and notifications it is built with, so it
    // is destroyed before them.
    std::unique_ptr<node::BlockManager> blockman;
    FlatFilePos pos;
    size_t size{0};

    BlockFileSetup()
    {
        blockman = std::make_unique<node::BlockManager>(interrupt, node::BlockManager::Options{
            .chainparams = *params,
            .blocks_dir = dir.path() / "blocks",
            .notifications = notifications,
            .block_tree_db_params = DBParams{.path = dir.path() / "index", .cache_bytes = 1 << 20, .in_memory = true},
        });
        CMutableTransaction tx;
        tx.vin.resize(1);
        tx.vout.resize(1);
        // A single output script of 1,000,000 bytes brings the block to slightly over 1 MB with
        // just one transaction.
        const std::vector<unsigned char> script(1'000'000, 0x51);
        tx.vout[0].scriptPubKey = CScript(script.begin(), script.end());
        CBlock block;
        block.nBits = 0x207fffff;
        block.vtx.push_back(std::make_shared<const CTransaction>(tx));
        LOCK(cs_main);
        pos = blockman->WriteBlock(block, 0);
        blockman->FlushBlockFile(0, true, false);
        // The serialized size including witness data. Both read rows use it, one to check the
        // length returned, the other to know how much to read.
        size = GetSerializeSize(TX_SER_WITH_WITNESS(block));
    }
};

void ReadRawBlock1MB(benchmark::State& state)
{
    BlockFileSetup setup;
    for (auto _ : state) {
        auto data{setup.blockman->ReadRawBlock(setup.pos)};
        if (!data || data->size() != setup.size) std::abort();
        benchmark::DoNotOptimize(data->data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * setup.size);
}

void ref_ReadRawBlock1MB(benchmark::State& state)
{
    BlockFileSetup setup;
    const int fd{open(fs::PathToUtf8(setup.blockman->GetBlockPosFilename(setup.pos)).c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd < 0) std::abort();
    for (auto _ : state) {
        std::vector<std::byte> data(setup.size);
        if (pread(fd, data.data(), data.size(), setup.pos.nPos) != ssize_t(data.size())) std::abort();
        benchmark::DoNotOptimize(data.data());
    }
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * setup.size);
}

// Bytes per cached coin, map nodes, buckets and pool chunks included.
void CoinsCacheBytesPerCoin(benchmark::State& state)
{
    // Serves as an empty backing view, so the cache holds nothing but the coins added here.
    CCoinsView empty;
    constexpr uint32_t N{200'000};
    double per_coin{0};
    for (auto _ : state) {
        CCoinsViewCache cache(&empty);
        for (uint32_t i{0}; i < N; ++i) cache.AddCoin(DbOutpoint(i), P2WPKHCoin(i), false);
        // Total usage over the number of coins: 20,000,000 bytes for 200,000 coins would be 100
        // per coin.
        per_coin = double(cache.DynamicMemoryUsage()) / N;
        benchmark::DoNotOptimize(per_coin);
    }
    state.counters["bytes_per_coin"] = per_coin;
}

} // namespace

// Fixed at one iteration, because a single pass already writes a million coins and its untimed
// set-up is long.
BENCHMARK(CoinsDBWrite1M)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ref_CoinsDBWrite1M)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ReadRawBlock1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_ReadRawBlock1MB)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoinsCacheBytesPerCoin)->Unit(benchmark::kMillisecond)->Iterations(1);
