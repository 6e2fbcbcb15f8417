// The mempool file: both versions round trip through a real load into
// another pool, version 2 is version 1 under its key, damaged files are
// refused with the loader's message while what loaded stays, a failed
// rename or a writer killed mid-write leaves the previous file whole.
#include "mempool_accept_fixture.h"

#include <lib/logcapture.h>
#include <lib/signing.h>
#include <node/mempool_persist.h>
#include <streams.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

using namespace testlib;

namespace {

// The tests dump the fixture's pool to a file, then either inspect the raw bytes, load the file
// into a second pool, or load a deliberately altered copy. SetUp stages three entries, two fee
// deltas and one unbroadcast txid, and the counts expected later come from there. OtherPool builds
// the second pool and hooks it into the shared chainstate; BackToFixturePool undoes the hook. The
// write-failure tests hand the dump their own file opener, and the last one forks a child that
// dies part way through while the parent examines the files left behind.
std::vector<unsigned char> ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const fs::path& p, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class MempoolPersistTest : public SigningContextTest
{
protected:
    std::unique_ptr<AcceptSetup> s;
    CTransactionRef parent, child, lone;
    Txid absent_txid;

    void SetUp() override
    {
        s = std::make_unique<AcceptSetup>();
        auto& f = *s;
        // Three equal outputs, mined so that they are confirmed: output 0 funds parent and through
        // it child, output 1 funds lone, and output 2 funds a transaction that is never submitted.
        const auto split = f.Spend({f.coinbases[0]}, {f.P2W(100'000'000), f.P2W(100'000'000), f.P2W(100'000'000)});
        f.MineBlock({split});
        parent = f.Pay(AcceptSetup::Out(split, 0), 2000);
        child = f.Pay(AcceptSetup::Out(parent, 0), 3000);
        lone = f.Pay(AcceptSetup::Out(split, 1), 1000);
        for (const auto& tx : {parent, child, lone}) EXPECT_EQ(f.Submit(tx).m_result_type, MempoolAcceptResult::ResultType::VALID);
        // Two kinds of delta: +700 on a transaction in the pool, and -300 below on a txid the pool
        // does not hold. Both must survive a dump and load, so the tests count 2 deltas although
        // just one belongs to an entry.
        f.pool->PrioritiseTransaction(lone->GetHash(), 700);
        absent_txid = f.Pay(AcceptSetup::Out(split, 2), 1)->GetHash();
        f.pool->PrioritiseTransaction(absent_txid, -300);
        f.pool->AddUnbroadcastTx(child->GetHash());
    }
    void TearDown() override { s.reset(); }

    // A second pool on the same chain state, persisting in the given version.
    std::unique_ptr<CTxMemPool> OtherPool(bool v1)
    {
        kernel::MemPoolOptions opts = CheckedOptions();
        opts.persist_v1 = v1;
        bilingual_str error;
        auto pool = std::make_unique<CTxMemPool>(opts, error);
        LOCK(cs_main);
        // The chainstate gets a bare pointer while the caller owns the pool. Once that pool is
        // gone, the chainstate must be pointed at a live one before it is used again.
        s->Active().m_mempool = pool.get();
        return pool;
    }
    void BackToFixturePool()
    {
        LOCK(cs_main);
        s->Active().m_mempool = s->pool.get();
    }
    fs::path Path(const char* name) const { return s->dir.path() / name; }
};

TEST_F(MempoolPersistTest, BothVersionsRoundTripAndVersionTwoIsVersionOneUnderItsKey)
{
    const fs::path v2_path = Path("v2.dat"), v1_path = Path("v1.dat");
    ASSERT_TRUE(node::DumpMempool(*s->pool, v2_path));

    // Load the version-2 file into a pool that writes version 1.
    auto pool1 = OtherPool(/*v1=*/true);
    ASSERT_TRUE(node::LoadMempool(*pool1, v2_path, s->Active(), {}));
    EXPECT_EQ(pool1->size(), 3u);
    {
        LOCK(pool1->m_pool_mutex);
        // The fee lone really paid and its delta come back separately applied: 1000 from Pay plus
        // 700 from PrioritiseTransaction gives 1700.
        EXPECT_EQ(pool1->GetEntry(lone->GetHash())->GetModifiedFee(), 1000 + 700);
        EXPECT_EQ(pool1->GetEntry(child->GetHash())->GetTime(), s->pool->GetEntry(child->GetHash())->GetTime());
    }
    EXPECT_EQ(pool1->GetUnbroadcastTxs(), std::set<Txid>{child->GetHash()});
    const auto deltas = pool1->GetPrioritisedTransactions();
    ASSERT_EQ(deltas.size(), 2u);
    ASSERT_TRUE(node::DumpMempool(*pool1, v1_path));

    const auto v2 = ReadAll(v2_path), v1 = ReadAll(v1_path);
    // The version-2 header takes 17 bytes: 8 of version, 1 of key length, 8 of key. Without more
    // than that there is no payload to compare.
    ASSERT_GT(v2.size(), 17u);
    EXPECT_EQ(v2[0], 2);
    EXPECT_EQ(v1[0], 1);
    EXPECT_EQ(v2[8], 0x08);
    // Past their headers, 17 bytes against 8, both files must hold payloads of the same length;
    // the masking changes bytes but adds none.
    ASSERT_EQ(v2.size() - 17, v1.size() - 8);
    std::vector<unsigned char> unmasked(v2.begin() + 17, v2.end());
    // The key starts at offset 9 and is indexed by the absolute file position, not by the payload
    // offset. The first payload byte, p = 17, is therefore masked with key byte 17 % 8 = 1, found
    // at v2[10].
    for (size_t p = 17; p < v2.size(); ++p) unmasked[p - 17] ^= v2[9 + p % 8];
    EXPECT_EQ(unmasked, std::vector<unsigned char>(v1.begin() + 8, v1.end()));

    // And the version-1 file loads back the same.
    auto pool_again = OtherPool(false);
    ASSERT_TRUE(node::LoadMempool(*pool_again, v1_path, s->Active(), {}));
    EXPECT_EQ(pool_again->size(), 3u);
    EXPECT_EQ(pool_again->GetPrioritisedTransactions().size(), 2u);
    BackToFixturePool();
}

TEST_F(MempoolPersistTest, EmptyPoolFileSizesAndUnsupportedVersions)
{
    auto empty2 = OtherPool(false);
    kernel::MemPoolOptions v1_opts = CheckedOptions();
    v1_opts.persist_v1 = true;
    bilingual_str error;
    // Built directly rather than through OtherPool, so that empty2 stays the chainstate's pool for
    // the loads below; a dump needs just the pool itself.
    auto empty1 = std::make_unique<CTxMemPool>(v1_opts, error);
    ASSERT_TRUE(node::DumpMempool(*empty2, Path("e2.dat")));
    ASSERT_TRUE(node::DumpMempool(*empty1, Path("e1.dat")));
    // An empty pool leaves 10 payload bytes in either version: 17 + 10 = 27 here and 8 + 10 = 18
    // below.
    EXPECT_EQ(ReadAll(Path("e2.dat")).size(), 27u);
    EXPECT_EQ(ReadAll(Path("e1.dat")).size(), 18u);

    for (uint8_t version : {0, 3}) {
        auto bytes = ReadAll(Path("e1.dat"));
        // Byte 0 is the low byte of the version number, so this turns version 1 into 0 or 3, the
        // neighbours of the two supported values. The load must fail without logging anything
        // about the mempool.
        bytes[0] = version;
        WriteAll(Path("bad.dat"), bytes);
        LogCapture log;
        EXPECT_FALSE(node::LoadMempool(*empty2, Path("bad.dat"), s->Active(), {}));
        EXPECT_EQ(log.Take().find("mempool"), std::string::npos) << int(version);
    }
    LogCapture log;
    EXPECT_FALSE(node::LoadMempool(*empty2, Path("missing.dat"), s->Active(), {}));
    EXPECT_NE(log.Take().find("Failed to open mempool file. Continuing anyway."), std::string::npos);
    EXPECT_FALSE(node::LoadMempool(*empty2, fs::path{}, s->Active(), {}));
    BackToFixturePool();
}

TEST_F(MempoolPersistTest, DamagedFilesAreRefusedAndKeepWhatLoaded)
{
    const fs::path good = Path("good.dat");
    ASSERT_TRUE(node::DumpMempool(*s->pool, good));
    const auto bytes = ReadAll(good);

    // Cut anywhere after the header: every cut fails with the message; the
    // transactions read before the cut stay in the pool.
    size_t most_loaded = 0;
    // The cuts move from just behind the header (20 leaves 3 payload bytes) to a file that lacks a
    // single byte. Even that last one must count as damage, since the data ends before the final
    // field is complete.
    for (size_t cut : {size_t{20}, size_t{60}, bytes.size() / 2, bytes.size() - 40, bytes.size() - 1}) {
        WriteAll(Path("cut.dat"), std::vector<unsigned char>(bytes.begin(), bytes.begin() + cut));
        auto pool = OtherPool(false);
        LogCapture log;
        EXPECT_FALSE(node::LoadMempool(*pool, Path("cut.dat"), s->Active(), {})) << cut;
        EXPECT_NE(log.Take().find("Failed to deserialize mempool data on file: "), std::string::npos) << cut;
        most_loaded = std::max<size_t>(most_loaded, pool->size());
        // A partial load must still leave a consistent pool, checked against the current coins as
        // if for the next block.
        pool->check(s->Active().CoinsTip(), s->Height() + 1);
    }
    EXPECT_EQ(most_loaded, 3u); // cut in the trailing sets: all records were in

    // A key vector of the wrong length.
    for (uint8_t len : {7, 9}) {
        auto damaged = bytes;
        // Byte 8 is the length prefix of the key, 8 in a good file. Changing it alone makes the
        // loader see a key one byte too short or too long.
        damaged[8] = len;
        WriteAll(Path("key.dat"), damaged);
        auto pool = OtherPool(false);
        LogCapture log;
        EXPECT_FALSE(node::LoadMempool(*pool, Path("key.dat"), s->Active(), {}));
        EXPECT_NE(log.Take().find("Failed to deserialize mempool data on file: "), std::string::npos);
    }
    BackToFixturePool();
}

TEST_F(MempoolPersistTest, ExpiryAndLoaderOptions)
{
    const fs::path path = Path("m.dat");
    ASSERT_TRUE(node::DumpMempool(*s->pool, path));
    // Past the expiry of every entry: all expire, the record deltas stay.
    SetMockTime(GetTime() + s->pool->Options().expiry_seconds);
    {
        auto pool = OtherPool(false);
        LogCapture log;
        ASSERT_TRUE(node::LoadMempool(*pool, path, s->Active(), {}));
        EXPECT_EQ(pool->size(), 0u);
        EXPECT_EQ(pool->GetPrioritisedTransactions().size(), 2u);
        EXPECT_NE(log.Take().find("0 succeeded, 0 failed, 3 expired, 0 already there, 1 waiting for initial broadcast"),
                  std::string::npos);
    }
    {
        auto pool = OtherPool(false);
        LogCapture log;
        // The clock is still advanced here. Taking the current time instead of the stored one is
        // what lets the same 3 entries in, and turning off the other two options must leave no
        // deltas and no unbroadcast txids.
        ASSERT_TRUE(node::LoadMempool(*pool, path, s->Active(),
                                      {.use_current_time = true, .apply_fee_delta_priority = false, .apply_unbroadcast_set = false}));
        EXPECT_EQ(pool->size(), 3u);
        EXPECT_TRUE(pool->GetPrioritisedTransactions().empty());
        EXPECT_TRUE(pool->GetUnbroadcastTxs().empty());
        EXPECT_NE(log.Take().find("3 succeeded, 0 failed, 0 expired, 0 already there, 0 waiting"), std::string::npos);
    }
    BackToFixturePool();
}

TEST_F(MempoolPersistTest, FailedRenameKeepsThePreviousFile)
{
    const fs::path path = Path("mempool.dat");
    ASSERT_TRUE(node::DumpMempool(*s->pool, path));
    const auto before = ReadAll(path);
    // Changes what a new dump would contain. If the failing dump did replace the file, the byte
    // comparison below would show it.
    s->pool->PrioritiseTransaction(parent->GetHash(), 5);
    // The writer is handed a file elsewhere, so no ".new" file is there to
    // rename: the dump fails after writing and committing.
    const fs::path elsewhere = Path("elsewhere.dat");
    LogCapture log;
    EXPECT_FALSE(node::DumpMempool(*s->pool, path,
                                   [&](const fs::path&, const char* mode) { return fsbridge::fopen(elsewhere, mode); }));
    EXPECT_NE(log.Take().find("Failed to dump mempool: Rename failed. Continuing anyway."), std::string::npos);
    EXPECT_EQ(ReadAll(path), before);
    // A writer that cannot open its file gives up quietly.
    EXPECT_FALSE(node::DumpMempool(*s->pool, path, [](const fs::path&, const char*) -> FILE* { return nullptr; }));
    EXPECT_EQ(ReadAll(path), before);
}

// A FILE whose writes go to fd until `budget` bytes, where the process
// kills itself: a crash in the middle of the dump.
struct DyingWriter {
    int fd;
    // Bytes that may still reach fd; it shrinks with each write.
    size_t budget;
    // Running total of bytes written, which DyingSeek reports as the stream position.
    off64_t written;
};
ssize_t DyingWrite(void* cookie, const char* buf, size_t size)
{
    auto* w = static_cast<DyingWriter*>(cookie);
    // Writes whatever still fits. With 100 left, an 8-byte write passes whole and leaves 92; a
    // later write larger than the remainder puts out just its first part before the kill. A write
    // that ends exactly on the budget survives, and the next one dies with n = 0.
    const size_t n = std::min(size, w->budget);
    if (n > 0 && ::write(w->fd, buf, n) != ssize_t(n)) return -1;
    w->budget -= n;
    w->written += off64_t(n);
    // SIGKILL cannot be caught, so no destructor, stream flush or cleanup code runs, as in a real
    // crash.
    if (n < size) ::kill(::getpid(), SIGKILL);
    return ssize_t(size);
}
// Only tells the position (the stream asks when it is built).
int DyingSeek(void* cookie, off64_t* offset, int whence)
{
    auto* w = static_cast<DyingWriter*>(cookie);
    // Real repositioning is refused. A zero offset from the start or the current position is
    // answered through the offset pointer, as a cookie stream expects, and fd itself is never
    // moved.
    if (*offset != 0 || whence == SEEK_END) return -1;
    *offset = whence == SEEK_SET ? 0 : w->written;
    return 0;
}

TEST_F(MempoolPersistTest, WriterKilledMidDumpLeavesThePreviousFileWhole)
{
    const fs::path path = Path("mempool.dat");
    ASSERT_TRUE(node::DumpMempool(*s->pool, path));
    const auto before = ReadAll(path);
    s->pool->PrioritiseTransaction(parent->GetHash(), 5);

    // The child works on its own copy of the pool and dies alone; the parent keeps its fixture and
    // can look at the files afterwards.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        auto dying_fopen = [](const fs::path& p, const char*) -> FILE* {
            // Static because the stream keeps the address of w as its cookie and goes on using it
            // after this lambda has returned.
            static DyingWriter w;
            w.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            w.budget = 100;
            w.written = 0;
            cookie_io_functions_t io{nullptr, DyingWrite, DyingSeek, nullptr};
            FILE* f = fopencookie(&w, "w", io);
            // Without a stdio buffer each write reaches DyingWrite as it is made, so the death
            // falls in the middle of the dump rather than at a later flush.
            setvbuf(f, nullptr, _IONBF, 0);
            return f;
        };
        node::DumpMempool(*s->pool, path, dying_fopen);
        // Should the dump return after all, the child must not run on into the rest of the test. A
        // normal exit then fails the WIFSIGNALED check in the parent.
        _exit(0); // not reached: the writer dies first
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // The partial data went to the side file, cut at exactly the budget of 100 bytes, and was
    // never renamed over the real one.
    EXPECT_EQ(ReadAll(Path("mempool.dat.new")).size(), 100u);
    EXPECT_EQ(ReadAll(path), before);

    auto pool = OtherPool(false);
    EXPECT_TRUE(node::LoadMempool(*pool, path, s->Active(), {}));
    EXPECT_EQ(pool->size(), 3u);
    BackToFixturePool();
}

} // namespace
