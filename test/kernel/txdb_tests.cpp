#include <coins.h>
#include <txdb.h>

#include <lib/hex.h>
#include <lib/logcapture.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <csignal>
#include <functional>
#include <cstring>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

uint256 Hash(uint32_t tag, uint8_t fill)
{
    uint256 h;
    std::memset(h.data(), fill, h.size());
    std::memcpy(h.data(), &tag, sizeof(tag));
    return h;
}

COutPoint NthOutpoint(uint32_t j) { return COutPoint{Txid::FromUint256(Hash(j, 0x11)), j % 7}; }

Coin NthCoin(uint32_t j)
{
    CScript script;
    script << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, uint8_t(j)) << OP_EQUALVERIFY << OP_CHECKSIG;
    return Coin{CTxOut{CAmount(1000 + j), script}, int(j % 100000), j % 5 == 0};
}

// Block k of the test chain; never the zero hash.
uint256 BlockHash(uint32_t k) { return Hash(k + 1, 0xbb); }

// The UTXO set after block k: coins j in [k * STEP, k * STEP + WIDTH).
constexpr uint32_t STEP{400}, WIDTH{4000};

DBParams Params(const fs::path& path)
{
    return DBParams{.path = path, .cache_bytes = 1 << 20, .obfuscate_values = true};
}

// The changes of block k + 1 over the state of block k.
void ApplyBlock(CCoinsViewCache& cache, uint32_t k)
{
    for (uint32_t j{k * STEP}; j < (k + 1) * STEP; ++j) cache.SpendCoin(NthOutpoint(j));
    for (uint32_t j{k * STEP + WIDTH}; j < (k + 1) * STEP + WIDTH; ++j) cache.AddCoin(NthOutpoint(j), NthCoin(j), true);
    cache.SetBestBlock(BlockHash(k + 1));
}

// Moves the database from block k to k + 1 through a cache; the replay a
// start-up roll-forward performs is this same step.
void ConnectBlock(CCoinsViewDB& db, uint32_t k, const std::function<void()>& before_flush = {})
{
    CCoinsViewCache cache{&db};
    ApplyBlock(cache, k);
    if (before_flush) before_flush();
    cache.Flush();
}

void WriteGenesisState(CCoinsViewDB& db)
{
    CCoinsViewCache cache{&db};
    for (uint32_t j{0}; j < WIDTH; ++j) cache.AddCoin(NthOutpoint(j), NthCoin(j), false);
    cache.SetBestBlock(BlockHash(0));
    cache.Flush();
}

// Every coin record, by its number j.
std::map<uint32_t, Coin> AllCoins(const CCoinsViewDB& db)
{
    std::map<uint32_t, Coin> out;
    auto cursor{db.Cursor()};
    for (; cursor->Valid(); cursor->Next()) {
        COutPoint op;
        Coin coin;
        EXPECT_TRUE(cursor->GetKey(op));
        EXPECT_TRUE(cursor->GetValue(coin));
        uint32_t j;
        std::memcpy(&j, op.hash.data(), sizeof(j));
        EXPECT_EQ(op, NthOutpoint(j));
        EXPECT_TRUE(out.emplace(j, std::move(coin)).second);
    }
    return out;
}

void ExpectExactlyState(const CCoinsViewDB& db, uint32_t k)
{
    const auto coins{AllCoins(db)};
    ASSERT_EQ(coins.size(), WIDTH);
    for (const auto& [j, coin] : coins) {
        ASSERT_TRUE(j >= k * STEP && j < k * STEP + WIDTH) << j << " at block " << k;
        ASSERT_EQ(coin.out, NthCoin(j).out);
        ASSERT_EQ(coin.nHeight, NthCoin(j).nHeight);
        ASSERT_EQ(coin.IsCoinBase(), NthCoin(j).IsCoinBase());
    }
}

uint32_t BlockNumber(const uint256& hash)
{
    uint32_t tag;
    std::memcpy(&tag, hash.data(), sizeof(tag));
    EXPECT_EQ(hash, BlockHash(tag - 1));
    return tag - 1;
}

// Checks what a cut-off run left and rolls it forward the way start-up
// does; returns the block the database is then consistent with.
uint32_t RecoverAndCheck(const fs::path& path)
{
    CCoinsViewDB db{Params(path), {}};
    const uint256 best{db.GetBestBlock()};
    const std::vector<uint256> heads{db.GetHeadBlocks()};
    if (!best.IsNull()) {
        // Cut off between flushes: exactly one block's state.
        EXPECT_TRUE(heads.empty());
        const uint32_t k{BlockNumber(best)};
        ExpectExactlyState(db, k);
        return k;
    }
    // Cut off inside a flush: the head blocks say which block to replay,
    // and every record belongs to the old or the new block's state.
    EXPECT_EQ(heads.size(), 2u);
    if (heads.size() != 2) return 0;
    const uint32_t old_k{BlockNumber(heads[1])};
    EXPECT_EQ(BlockNumber(heads[0]), old_k + 1);
    for (const auto& [j, coin] : AllCoins(db)) {
        EXPECT_TRUE(j >= old_k * STEP && j < (old_k + 1) * STEP + WIDTH) << j;
        EXPECT_EQ(coin.out, NthCoin(j).out);
    }
    // Coins both states share were never touched.
    for (uint32_t j{(old_k + 1) * STEP}; j < old_k * STEP + WIDTH; ++j) EXPECT_TRUE(db.HaveCoin(NthOutpoint(j))) << j;
    ConnectBlock(db, old_k);
    EXPECT_EQ(db.GetBestBlock(), BlockHash(old_k + 1));
    EXPECT_TRUE(db.GetHeadBlocks().empty());
    ExpectExactlyState(db, old_k + 1);
    return old_k + 1;
}

// Bytes of all files of the database directory: grows with every batch
// LevelDB appends to its log.
uintmax_t DirBytes(const fs::path& path)
{
    uintmax_t total{0};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator{path, ec}) {
        const uintmax_t size{fs::file_size(entry.path(), ec)};
        if (!ec) total += size;
    }
    return total;
}

// A child connects blocks one after another, telling the parent as each
// flush starts (or, with signal_after_flush, as it ends); it ends on a
// simulated crash, a SIGKILL from the parent, or after max_blocks. The
// parent kills after kill_after signals, once the database has grown by
// grow_bytes more (so inside the flush, after some partial batches).
void RunWriter(const fs::path& path, int crash_ratio, int kill_after, uint32_t max_blocks, bool signal_after_flush = false,
               uintmax_t grow_bytes = 0)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid{fork()};
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        try {
            // Small batches: every flush is several LevelDB writes.
            CCoinsViewDB db{Params(path), CoinsDBOptions{.batch_bytes = 2000, .crash_ratio = crash_ratio}};
            uint32_t k{BlockNumber(db.GetBestBlock())};
            const auto signal = [&] {
                const char c{'.'};
                if (write(fds[1], &c, 1) != 1) _exit(3);
            };
            for (uint32_t n{0}; n < max_blocks; ++n, ++k) {
                ConnectBlock(db, k, signal_after_flush ? std::function<void()>{} : signal);
                if (signal_after_flush) signal();
            }
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    close(fds[1]);
    if (kill_after >= 0) {
        char c;
        for (int i{0}; i < kill_after && read(fds[0], &c, 1) == 1; ++i) {}
        if (grow_bytes > 0) {
            const uintmax_t start{DirBytes(path)};
            while (DirBytes(path) < start + grow_bytes && waitpid(pid, nullptr, WNOHANG) == 0) {}
        }
        kill(pid, SIGKILL);
    }
    int status{0};
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(fds[0]);
    if (kill_after < 0) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(CoinsDBTests, CrashAtAnyPointOfAFlushIsRecoverable)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    {
        CCoinsViewDB db{Params(path), {}};
        WriteGenesisState(db);
    }
    uint32_t k{0};
    int cut_inside{0};
    // The crash-ratio option ends the writer right after a partial batch.
    for (int round{0}; round < 8; ++round) {
        RunWriter(path, 2, -1, 4);
        {
            CCoinsViewDB db{Params(path), {}};
            if (db.GetBestBlock().IsNull()) ++cut_inside;
        }
        const uint32_t next{RecoverAndCheck(path)};
        EXPECT_GE(next, k);
        k = next;
    }
    EXPECT_GT(cut_inside, 0);
    // SIGKILL lands wherever the writer is: mostly inside a flush, in some
    // rounds between flushes. On a busy machine the writer can finish a
    // flush before the kill arrives, so rounds go on (bounded) until one
    // has landed inside.
    int killed_inside{0};
    for (int round{0}; round < 12 || (killed_inside == 0 && round < 48); ++round) {
        const bool between{round % 4 == 3};
        RunWriter(path, 0, 1 + round % 3, 1000, /*signal_after_flush=*/between, /*grow_bytes=*/between ? 0 : 1 + 2500 * (round % 5));
        {
            CCoinsViewDB db{Params(path), {}};
            if (db.GetBestBlock().IsNull()) ++killed_inside;
        }
        const uint32_t next{RecoverAndCheck(path)};
        EXPECT_GE(next, k);
        k = next;
    }
    EXPECT_GT(killed_inside, 0);
}

TEST(CoinsDBTests, HeadBlocksGuardAnInterruptedFlush)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    {
        CCoinsViewDB db{Params(path), {}};
        EXPECT_TRUE(db.GetBestBlock().IsNull());
        EXPECT_TRUE(db.GetHeadBlocks().empty());
        EXPECT_FALSE(db.Cursor()->Valid());
        COutPoint op;
        EXPECT_FALSE(db.Cursor()->GetKey(op));
        WriteGenesisState(db);
        EXPECT_EQ(db.GetBestBlock(), BlockHash(0));
        EXPECT_TRUE(db.GetHeadBlocks().empty());
    }
    // crash_ratio 1 ends the process after the first partial batch.
    RunWriter(path, 1, -1, 1);
    CCoinsViewDB db{Params(path), {}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{BlockHash(1), BlockHash(0)}));
    // Finishing towards another block is refused before anything is written.
    {
        testlib::LogCapture log;
        CCoinsViewCache cache{&db};
        cache.AddCoin(NthOutpoint(999999), NthCoin(999999), false);
        cache.SetBestBlock(BlockHash(7));
        EXPECT_THROW(cache.Flush(), std::runtime_error);
        EXPECT_NE(log.Take().find("The coins database detected an inconsistent state"), std::string::npos);
        EXPECT_FALSE(db.HaveCoin(NthOutpoint(999999)));
        EXPECT_TRUE(cache.HaveCoinInCache(NthOutpoint(999999)));
        EXPECT_EQ(db.GetHeadBlocks().size(), 2u);
    }
    ConnectBlock(db, 0);
    ExpectExactlyState(db, 1);
}

// Key and value bytes of one coin record, and how the cursor, the size
// estimate and the layout check see the database.
TEST(CoinsDBTests, RecordFormat)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    uint256 txid;
    for (size_t i{0}; i < 32; ++i) txid.data()[i] = uint8_t(i);
    CScript script;
    script << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 0xab) << OP_EQUALVERIFY << OP_CHECKSIG;
    {
        DBParams params{Params(path)};
        params.obfuscate_values = false;
        CCoinsViewDB db{params, {}};
        EXPECT_FALSE(db.NeedsUpgrade());
        CCoinsViewCache cache{&db};
        cache.AddCoin(COutPoint{Txid::FromUint256(txid), 1}, Coin{CTxOut{100000000, script}, 1000, false}, false);
        cache.SetBestBlock(BlockHash(0));
        cache.Flush();
        EXPECT_FALSE(db.NeedsUpgrade());
    }
    leveldb::DB* raw{nullptr};
    ASSERT_TRUE(leveldb::DB::Open({}, fs::PathToUtf8(path), &raw).ok());
    std::string key{"C"};
    key.append(reinterpret_cast<const char*>(txid.data()), 32);
    key.push_back('\x01');
    std::string value;
    ASSERT_TRUE(raw->Get({}, key, &value).ok());
    std::string expected{"\x8e\x50\x09\x00", 4};
    expected.append(20, '\xab');
    EXPECT_EQ(value, expected);
    // One record of the old per-transaction layout.
    ASSERT_TRUE(raw->Put({}, std::string(1, 'c') + std::string(32, '\x01'), "x").ok());
    delete raw;
    DBParams params{Params(path)};
    params.obfuscate_values = false;
    CCoinsViewDB db{params, {}};
    EXPECT_TRUE(db.NeedsUpgrade());
    // The cursor stops at the first record that is not a coin.
    size_t n{0};
    for (auto cursor{db.Cursor()}; cursor->Valid(); cursor->Next()) ++n;
    EXPECT_EQ(n, 1u);
    db.ResizeCache(2 << 20);
    EXPECT_EQ(db.GetBestBlock(), BlockHash(0));
}


// Runs write on the database in a child whose flush ends after its first
// partial batch, as a crash would end it.
void CutOffInChild(const fs::path& path, const std::function<void(CCoinsViewDB&)>& write)
{
    const pid_t pid{fork()};
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            CCoinsViewDB db{Params(path), CoinsDBOptions{.batch_bytes = 2000, .crash_ratio = 1}};
            write(db);
        } catch (...) {
            _exit(2);
        }
        _exit(3); // the crash ratio of 1 ends the process before this
    }
    int status{0};
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The very first flush of a new database records the zero hash as the old
// block while it runs.
TEST(CoinsDBTests, FirstFlushCutOffRecordsTheZeroHash)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    CutOffInChild(path, WriteGenesisState);
    CCoinsViewDB db{Params(path), {}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{BlockHash(0), uint256{}}));
    WriteGenesisState(db);
    ExpectExactlyState(db, 0);
}

// A flush that finishes an earlier cut-off one and is cut off in turn keeps
// the block the first one started from.
TEST(CoinsDBTests, ResumedFlushCutOffAgainKeepsTheOldHead)
{
    testlib::TempDir dir;
    const fs::path path{dir.path() / "chainstate"};
    {
        CCoinsViewDB db{Params(path), {}};
        WriteGenesisState(db);
    }
    const std::vector<uint256> cut{BlockHash(1), BlockHash(0)};
    CutOffInChild(path, [](CCoinsViewDB& db) { ConnectBlock(db, 0); });
    EXPECT_EQ(CCoinsViewDB(Params(path), {}).GetHeadBlocks(), cut);
    CutOffInChild(path, [](CCoinsViewDB& db) { ConnectBlock(db, 0); });
    CCoinsViewDB db{Params(path), {}};
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    EXPECT_EQ(db.GetHeadBlocks(), cut);
    ConnectBlock(db, 0);
    ExpectExactlyState(db, 1);
}

// Size of the newest LevelDB log of the database: where its next write goes.
uintmax_t LogBytes(const fs::path& path)
{
    fs::path newest;
    for (const auto& entry : fs::directory_iterator{path}) {
        if (entry.path().extension() == ".log" && (newest.empty() || entry.path().filename() > newest.filename())) newest = entry.path();
    }
    return newest.empty() ? 0 : fs::file_size(newest);
}

enum class FailedWrite { SYNC, SYNC_AFTER_PARTIAL_BATCH, FLUSH };

// A cache whose dirty count the test can read.
struct CountingCache : CCoinsViewCache {
    using CCoinsViewCache::CCoinsViewCache;
    size_t DirtyCount() const { return m_dirty_count; }
};

// The process may write no file beyond `bytes` while this lives; a write
// that would gets EFBIG instead of the signal.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(uintmax_t bytes) : m_old_handler{std::signal(SIGXFSZ, SIG_IGN)}
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit{static_cast<rlim_t>(bytes), m_old.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_old_handler);
    }

private:
    rlimit m_old{};
    void (*m_old_handler)(int);
};

// A write that fails loses nothing: the cache keeps every entry that did
// not reach the disk, and the retry makes the database exactly block 1's
// state. The write runs into a file-size limit at the end of LevelDB's
// log; in the partial-batch row the limit lies just past the first batch
// (measured by a dry run that ends right after it).
TEST(CoinsDBTests, FailedWriteLosesNothing)
{
    for (const FailedWrite kind : {FailedWrite::SYNC, FailedWrite::SYNC_AFTER_PARTIAL_BATCH, FailedWrite::FLUSH}) {
        SCOPED_TRACE(static_cast<int>(kind));
        testlib::TempDir dir;
        const fs::path path{dir.path() / "chainstate"};
        {
            CCoinsViewDB db{Params(path), {}};
            WriteGenesisState(db);
        }
        uintmax_t log_limit{0};
        {
            // Opening starts a new log: with no room in it the first write fails.
            CCoinsViewDB db{Params(path), {}};
            log_limit = LogBytes(path);
        }
        if (kind == FailedWrite::SYNC_AFTER_PARTIAL_BATCH) {
            const fs::path dry{dir.path() / "dry"};
            fs::copy(path, dry);
            RunWriter(dry, /*crash_ratio=*/1, -1, 1);
            log_limit = LogBytes(dry);
        }
        {
            const bool partial{kind == FailedWrite::SYNC_AFTER_PARTIAL_BATCH};
            CCoinsViewDB db{Params(path), CoinsDBOptions{.batch_bytes = partial ? size_t{2000} : size_t{1} << 30}};
            CountingCache cache{&db};
            ApplyBlock(cache, 0);
            ASSERT_EQ(cache.DirtyCount(), 2 * STEP);
            const auto write_coins = [&] { kind == FailedWrite::FLUSH ? cache.Flush() : cache.Sync(); };
            {
                FileSizeLimit limit{log_limit};
                EXPECT_THROW(write_coins(), std::runtime_error);
            }
            if (partial) {
                // The first batch went out: the database is between blocks.
                EXPECT_TRUE(db.GetBestBlock().IsNull());
                EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{BlockHash(1), BlockHash(0)}));
                EXPECT_LT(cache.DirtyCount(), 2 * STEP);
            } else {
                EXPECT_EQ(cache.DirtyCount(), 2 * STEP);
            }
            // Every change not on disk is still in the cache: no spent coin
            // shows as unspent, no new coin is missing.
            uint32_t unspent_again{0}, missing{0};
            for (uint32_t j{0}; j < STEP; ++j) unspent_again += cache.HaveCoin(NthOutpoint(j));
            for (uint32_t j{WIDTH}; j < WIDTH + STEP; ++j) missing += !cache.HaveCoin(NthOutpoint(j));
            EXPECT_EQ(unspent_again, 0u);
            EXPECT_EQ(missing, 0u);
            cache.SanityCheck();
            write_coins();
        }
        CCoinsViewDB db{Params(path), {}};
        EXPECT_EQ(db.GetBestBlock(), BlockHash(1));
        EXPECT_TRUE(db.GetHeadBlocks().empty());
        ExpectExactlyState(db, 1);
    }
}

} // namespace
