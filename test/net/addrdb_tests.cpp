/*
 * Checks how the address book and the anchor list are saved to disk and read back. The fixture
 * points the global arguments at a temporary regtest directory; the tests then write files through
 * the dump functions or byte by byte, load them, and compare the result, the log text and the
 * bytes left on disk. Two tests fork: one fixes the random seed in the child, and the other kills
 * the child while it is dumping.
 */
#include <addrdb.h>
#include <addrman.h>
#include <chainparams.h>
#include <common/args.h>
#include <hash.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <streams.h>
#include <uint256.h>
#include <util/time.h>

#include "net_test_util.h"
#include <lib/sanitizers.h>
#include <lib/tempdir.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int64_t kNow{1'700'000'000};

CService S(const std::string& s, uint16_t port = 8333) { return LookupNumeric(s, port); }
CNetAddr N(const std::string& s) { return LookupHost(s, false).value(); }
// Stamped with the time the fixture sets as the mock clock, so the addresses count as just seen.
CAddress A(const std::string& s, uint16_t port = 8333) { return CAddress{S(s, port), NODE_NETWORK, NodeSeconds{std::chrono::seconds{kNow}}}; }

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const fs::path& p)
{
    std::ifstream f{p, std::ios::binary};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
void WriteFile(const fs::path& p, const std::string& bytes)
{
    std::ofstream f{p, std::ios::binary | std::ios::trunc};
    f << bytes;
}

// A regtest data directory under a fresh temporary directory, in g_args.
class AddrDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SelectParams(ChainType::REGTEST);
        g_args.ForceSetArg("-datadir", m_dir.text());
        g_args.ForceSetArg("-test", "addrman");
        g_args.ForceSetArg("-checkaddrman", "1");
        // The arguments may still hold paths worked out for an earlier test's directory; clearing
        // them makes the new -datadir take effect.
        g_args.ClearCachedPaths();
        fs::create_directories(m_dir.path() / "regtest");
        SetMockTime(kNow);
    }
    void TearDown() override
    {
        SetMockTime(0);
        g_args.ClearCachedPaths();
    }
    fs::path Net() const { return m_dir.path() / "regtest"; }
    fs::path Peers() const { return Net() / "peers.dat"; }
    std::string QuotedPeers() const { return "\"" + fs::PathToUtf8(Peers()) + "\""; }

    testlib::TempDir m_dir;
    NetGroupManager m_netgroup{NetGroupManager::NoAsmap()};
};
} // namespace

// The blocks run in order on one peers.dat. The first creates it, the second overwrites it with
// two addresses, and those bytes become the base for the damaged and the newer-format files.
TEST_F(AddrDbTest, LoadAddrmanOutcomes)
{
    // Missing: a new book, written at once.
    {
        nettest::CapturedLog log;
        auto res = LoadAddrman(m_netgroup, g_args);
        ASSERT_TRUE(res);
        EXPECT_EQ((*res)->Size(), 0u);
        EXPECT_TRUE(log.Contains("Creating peers.dat because the file was not found (" + QuotedPeers() + ")"));
        // 4 bytes of network magic, the 4174-byte body of an empty book and a 32-byte checksum,
        // 4210 in all.
        EXPECT_EQ(fs::file_size(Peers()), 4u + 4174u + 32u);
    }
    // Present: loaded.
    {
        AddrMan am{m_netgroup, true, 1};
        am.Add({A("8.8.8.8"), A("2a00::1")}, N("1.1.1.1"));
        ASSERT_TRUE(DumpPeerAddresses(g_args, am));
        nettest::CapturedLog log;
        auto res = LoadAddrman(m_netgroup, g_args);
        ASSERT_TRUE(res);
        EXPECT_EQ((*res)->Size(), 2u);
        EXPECT_TRUE(log.Contains("Loaded 2 addresses from peers.dat  "));
    }
    const std::string good = ReadFile(Peers());
    // Corrupt: an error naming the path, the file untouched.
    struct Corrupt {
        std::string bytes;
        std::string reason;
    };
    std::string other_magic = good;
    // The file starts with the network magic, so this changes the network and nothing else.
    other_magic[0] ^= 0x55;
    std::string bad_sum = good;
    // The last byte belongs to the checksum; the body stays intact.
    bad_sum[bad_sum.size() - 1] ^= 1;
    // Cutting 10 bytes leaves the body whole and only 22 of the checksum's 32 bytes.
    const Corrupt corrupt[] = {
        {other_magic, "Invalid network magic number"},
        {bad_sum, "Checksum mismatch, data corrupted"},
        {good.substr(0, good.size() - 10), "end of file"},
    };
    for (const auto& c : corrupt) {
        WriteFile(Peers(), c.bytes);
        auto res = LoadAddrman(m_netgroup, g_args);
        ASSERT_FALSE(res);
        const std::string msg = util::ErrorString(res).original;
        EXPECT_TRUE(msg.starts_with("Invalid or corrupt peers.dat (")) << msg;
        EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        EXPECT_NE(msg.find("As a workaround, you can move the file (" + QuotedPeers() + ") out of the way"), std::string::npos) << msg;
        // A failed load must leave the file as it was, since the message tells the user to move it
        // away.
        EXPECT_EQ(ReadFile(Peers()), c.bytes);
    }
    // Extra bytes after the checksum are ignored.
    WriteFile(Peers(), good + "trailing");
    EXPECT_TRUE(LoadAddrman(m_netgroup, g_args));

    // A too new format: backed up and replaced.
    {
        AddrMan am{m_netgroup, true, 1};
        DataStream body;
        body << am;
        std::string payload = body.str();
        // Turns a valid body into format 5. The second byte is 32 plus the oldest format whose
        // readers can load it, so 37 also asks for 5, above the supported 4.
        payload[0] = 5;
        payload[1] = 37;
        HashWriter h;
        const auto& magic = Params().GetMessageStart();
        std::string file(reinterpret_cast<const char*>(magic.data()), 4);
        file += payload;
        // The checksum is recomputed over magic and body; with a stale one the load would stop at
        // the checksum and not at the version.
        h.write(std::as_bytes(std::span{file}));
        const uint256 sum = h.GetHash();
        file.append(reinterpret_cast<const char*>(sum.data()), 32);
        WriteFile(Peers(), file);
        nettest::CapturedLog log;
        auto res = LoadAddrman(m_netgroup, g_args);
        ASSERT_TRUE(res);
        EXPECT_EQ(ReadFile(fs::PathFromUtf8(fs::PathToUtf8(Peers()) + ".bak")), file);
        EXPECT_TRUE(log.Contains("Creating new peers.dat because the file version was not compatible (" + QuotedPeers() +
                                 "). Original backed up to peers.dat.bak"));
        // The replacement has the size of an empty book again, while the backup holds the newer
        // file byte for byte.
        EXPECT_EQ(fs::file_size(Peers()), 4u + 4174u + 32u);
    }
}

// Reading the anchors also deletes the file, so the existence checks after each read matter as
// much as the returned list.
TEST_F(AddrDbTest, Anchors)
{
    const fs::path anchors = Net() / "anchors.dat";
    DumpAnchors(anchors, {});
    // 4 bytes of magic, one byte for a count of zero and 32 of checksum.
    EXPECT_EQ(fs::file_size(anchors), 37u);
    EXPECT_TRUE(ReadAnchors(anchors).empty());
    EXPECT_FALSE(fs::exists(anchors));

    CNetAddr onion;
    // A Tor v3 address does not fit the 16-byte legacy form, so the round trip also covers the
    // longer address encoding.
    ASSERT_TRUE(onion.SetSpecial("kjjvivkwk5mfsws3lrov4x3amfrggzdfmztwq2lknnwg23tpoby7vwyd.onion"));
    const std::vector<CAddress> two{A("8.8.8.8", 1), CAddress{CService{onion, 9}, NODE_NETWORK}};
    DumpAnchors(anchors, two);
    {
        nettest::CapturedLog log;
        EXPECT_EQ(ReadAnchors(anchors), two);
        EXPECT_TRUE(log.Contains("Loaded 2 addresses from \"anchors.dat\""));
    }
    EXPECT_FALSE(fs::exists(anchors));

    // Whatever the file held, it is gone afterwards and nothing is returned.
    DumpAnchors(anchors, two);
    std::string bytes = ReadFile(anchors);
    // Third byte from the end, inside the checksum. The addresses themselves are still readable,
    // yet none may be returned.
    bytes[bytes.size() - 3] ^= 1;
    WriteFile(anchors, bytes);
    {
        nettest::CapturedLog log;
        EXPECT_TRUE(ReadAnchors(anchors).empty());
        EXPECT_FALSE(log.Contains("Loaded"));
    }
    EXPECT_FALSE(fs::exists(anchors));
    WriteFile(anchors, "junk");
    EXPECT_TRUE(ReadAnchors(anchors).empty());
    EXPECT_FALSE(fs::exists(anchors));
    EXPECT_TRUE(ReadAnchors(anchors).empty()); // missing: fine
}

// The temporary name comes from a fresh generator: with the generator
// seeded the name is known, and one link there stands for a link at each of
// the 65536 names (whose removal alone took minutes on a disk other writers
// keep busy). The seed holds for the rest of a process: a forked child.
TEST_F(AddrDbTest, TemporaryFileIsCreatedExclusively)
{
    AddrMan am{m_netgroup, true, 0};
    am.Add({A("8.8.8.8")}, N("1.1.1.1"));
    ASSERT_TRUE(DumpPeerAddresses(g_args, am));
    const std::string before = ReadFile(Peers());
    // A link at the temporary name, to a victim outside.
    const fs::path victim = m_dir.path() / "victim";
    WriteFile(victim, "precious");
    // Empties the stdio buffers before the fork, so the child does not inherit pending output and
    // print it a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports through its exit code and leaves with _exit, so it never returns into
        // the test runner.
        uint256 seed;
        seed.data()[0] = 1;
        SetDeterministicRandSeed(seed);
        // Draws the value the dump will draw. Seeding again at the later call restarts the
        // sequence, so the dump arrives at the same name; a draw of 0x2a gives peers.002a.
        const uint16_t randv{static_cast<uint16_t>(FastRandomContext().RandBits(16))};
        std::error_code ec;
        fs::create_symlink(victim, Net() / fs::PathFromUtf8(tinyformat::format("peers.%04x", randv)), ec);
        if (ec) _exit(2);
        AddrMan other{m_netgroup, true, 0};
        nettest::CapturedLog log;
        SetDeterministicRandSeed(seed);
        if (DumpPeerAddresses(g_args, other)) _exit(3);
        if (!log.Contains("SerializeFileDB: Failed to open file " + fs::PathToUtf8(Net()) + "/peers.")) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no link made, 3: the dump went ahead, 4: no log line";
    // The dump must neither write through the link nor replace the existing peers.dat.
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(ReadFile(Peers()), before);
}

// A child dumps the same book over and over until it is killed at a random moment. After each kill
// peers.dat must load with its full content, whether it comes from the last finished dump or an
// earlier one.
TEST_F(AddrDbTest, KilledDumpNeverCorruptsPeersDat)
{
    AddrMan am{m_netgroup, false, 0};
    FastRandomContext rng{true};
    for (int i = 0; i < 60000; ++i) {
        // Spreads the bits over four octets, with the first kept in 1 to 223 and the last in 1 to
        // 128. For example, 0x08080808 becomes 9.8.8.9.
        const uint32_t v = rng.Rand32();
        am.Add({CAddress{CService{N(tinyformat::format("%d.%d.%d.%d", 1 + (v >> 24) % 223, (v >> 16) & 0xFF, (v >> 8) & 0xFF, 1 + (v & 0x7F))), 8333},
                         NODE_NETWORK, NodeSeconds{std::chrono::seconds{kNow}}}},
               N(tinyformat::format("%d.%d.1.1", 1 + i % 200, (i / 200) % 3)));
    }
    ASSERT_GT(am.Size(), 30000u);
    // The measured time scales the random delay below, so the kills land within a dump on fast and
    // slow machines alike.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(DumpPeerAddresses(g_args, am));
    const auto dump_time = std::chrono::steady_clock::now() - t0;
    g_args.ForceSetArg("-checkaddrman", "0");

    // Each kill costs two busy cores for a dump; under ASan, where a dump is
    // several times slower, fewer random kill points still cover it.
#ifdef VELTRIX_TEST_ASAN
    constexpr int kKills{20};
#else
    constexpr int kKills{50};
#endif
    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipefd[0]);
            const char c = 'x';
            // One byte goes out after each finished dump. The loop ends by itself only on a
            // failure, with exit code 3 or 4.
            for (;;) {
                if (!DumpPeerAddresses(g_args, am)) _exit(3);
                if (write(pipefd[1], &c, 1) != 1) _exit(4);
            }
        }
        // With the parent's copy of the write end closed, the read below returns 0 if the child
        // dies early instead of blocking for good.
        close(pipefd[1]);
        // Let it get somewhere, then kill it at a random point of a dump.
        char c;
        // About half the rounds first wait for one complete dump; the others may hit the child's
        // very first one.
        if (rng.RandBool()) { ASSERT_EQ(read(pipefd[0], &c, 1), 1); }
        const auto spin = std::chrono::duration_cast<std::chrono::microseconds>(dump_time) * 3 / 2;
        // Between zero and one and a half dump times: a 40 ms dump gives a delay of 0 to 60 ms.
        const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds{rng.RandRange(spin.count() + 1)};
        while (std::chrono::steady_clock::now() < spin_until) {
        }
        kill(pid, SIGKILL);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Closed only after the child is gone. Earlier, its next write could end it with SIGPIPE,
        // which would also look like a death by signal.
        close(pipefd[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child failed early with " << WEXITSTATUS(status);

        auto res = LoadAddrman(m_netgroup, g_args);
        ASSERT_TRUE(res) << kill_no << ": " << util::ErrorString(res).original;
        // All dumps write the same book, so the size must match no matter which of them was the
        // last to finish.
        EXPECT_EQ((*res)->Size(), am.Size());
        // A killed dump may leave its temporary file; peers.dat is never one.
        for (const auto& entry : fs::directory_iterator{Net()}) {
            if (entry.path().filename() != "peers.dat") fs::remove(entry.path());
        }
    }
}
