// The network layer: the address book (adding 60000 addresses from 600
// source groups, loading and dumping that book through peers.dat), the ban
// check against 1000 banned subnets and waiting on 1000 idle sockets. The
// ref_ rows do the bare work underneath: the double-SHA-256 bucketing hashes
// through HashWriter, the same bytes written with fwrite and hashed, a plain
// CSubNet::Match loop and a plain poll(). AddrManBytesPerEntry reports the
// heap an entry costs beyond the fixed tables.
#include <addrdb.h>
#include <addrman.h>
#include <addrman_impl.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <netbase.h>
#include <netgroup.h>
#include <streams.h>
#include <util/sock.h>
#include <util/time.h>

#include "bench_globals.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// 60000 addresses over 600 sources make 100 per source, the batch size FillBook relies on.
constexpr int NUM_ADDRS{60000};
constexpr int NUM_SOURCES{600};
// Used both as the mocked clock and as the addresses' timestamp, so the entries do not age with
// the real date.
constexpr int64_t kNow{1'700'000'000};

CNetAddr V4(uint32_t v)
{
    in_addr a;
    a.s_addr = htonl(v);
    return CNetAddr{a};
}

// Routable addresses spread over many /16 groups, and 600 source groups.
struct Book {
    std::vector<CAddress> addrs;
    std::vector<CNetAddr> sources;
    Book()
    {
        for (int i = 0; i < NUM_ADDRS; ++i) {
            const uint32_t v = (uint32_t(11 + (i * 7919) % 180) << 24) | (uint32_t(i * 2654435761u) & 0x00FFFFFF) | 1;
            addrs.emplace_back(CService{V4(v), 8333}, NODE_NETWORK, NodeSeconds{std::chrono::seconds{kNow}});
        }
        for (int s = 0; s < NUM_SOURCES; ++s) sources.push_back(V4((uint32_t(20 + s % 150) << 24) | (uint32_t(s / 150) << 16) | 0x0101));
    }
};
const Book& TheBook()
{
    static const Book book;
    return book;
}

const NetGroupManager& Groups()
{
    // One static instance without an AS map, which outlives the address managers built on it in
    // the rows.
    static const NetGroupManager g{NetGroupManager::NoAsmap()};
    return g;
}

// As address messages bring them: one call of 100 addresses per source.
void FillBook(AddrMan& am)
{
    const Book& b = TheBook();
    std::vector<CAddress> batch;
    for (int s = 0; s < NUM_SOURCES; ++s) {
        batch.clear();
        // Steps by the number of sources, so source 0 takes addresses 0, 600, ..., 59400. The
        // reference row pairs them the same way with i % NUM_SOURCES.
        for (int i = s; i < NUM_ADDRS; i += NUM_SOURCES) batch.push_back(b.addrs[i]);
        am.Add(batch, b.sources[s]);
    }
}

void AddrManAdd60000(benchmark::State& state)
{
    SetMockTime(kNow);
    // Builds the static address list before the timer starts; otherwise the first round would pay
    // for it.
    TheBook();
    for (auto _ : state) {
        auto am = std::make_unique<AddrMan>(Groups(), /*deterministic=*/true, /*consistency_check_ratio=*/0);
        FillBook(*am);
        benchmark::DoNotOptimize(am->Size());
        // Freeing the book is not part of adding to it, so the clock stops while it is destroyed.
        // The next round starts from an empty one.
        state.PauseTiming();
        am.reset();
        state.ResumeTiming();
    }
    SetMockTime(0);
}

// The three hashes placing one address needs: new bucket (two) and position (one).
void ref_AddrManAdd60000(benchmark::State& state)
{
    const Book& b = TheBook();
    const uint256 key = *uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001");
    std::vector<std::vector<unsigned char>> groups, keys, src_groups;
    for (const auto& a : b.addrs) {
        // Groups and key bytes are prepared ahead of time, so the loop below measures hashing
        // alone.
        groups.push_back(Groups().GetGroup(a));
        keys.push_back(a.GetKey());
    }
    for (const auto& s : b.sources) src_groups.push_back(Groups().GetGroup(s));
    for (auto _ : state) {
        uint64_t acc = 0;
        for (int i = 0; i < NUM_ADDRS; ++i) {
            const auto& sg = src_groups[i % NUM_SOURCES];
            // The first hash picks one of 64 values from address and source group, and the second
            // maps that value and the source group to a bucket. One source group can thus reach at
            // most 64 of the 1024 buckets, however many addresses it sends.
            const uint64_t h1 = (HashWriter{} << key << groups[i] << sg).GetCheapHash();
            const uint64_t h2 = (HashWriter{} << key << sg << (h1 % 64)).GetCheapHash();
            const int bucket = h2 % 1024;
            // The third hash picks one of 64 positions within the bucket; the 'N' marks the table
            // of new entries. Summing the positions keeps the work from being discarded.
            const uint64_t h3 = (HashWriter{} << key << uint8_t{'N'} << int32_t(bucket) << keys[i]).GetCheapHash();
            acc += h3 % 64;
        }
        benchmark::DoNotOptimize(acc);
    }
}

// A data directory for the peers.dat rows.
struct DataDir {
    // The destructor body runs before members are destroyed, so the global data directory is
    // switched back while this directory still exists.
    testlib::TempDir dir;
    DataDir()
    {
        // The chain is chosen before the data directory is set, since the chain's files go in a
        // subdirectory; the dump reference row writes under "regtest".
        SelectParams(ChainType::REGTEST);
        benchutil::UseDataDir(dir.path());
    }
    // Not left pointing at a removed directory.
    ~DataDir() { benchutil::UseDataDir(); }
};

void AddrManLoad60000(benchmark::State& state)
{
    SetMockTime(kNow);
    DataDir dir;
    {
        AddrMan am{Groups(), true, 0};
        FillBook(am);
        // Writes the peers.dat that the loop loads over and over. The book that produced it is
        // gone by then, as its scope ends before timing.
        DumpPeerAddresses(g_args, am);
        // Reports the entries actually held, which can be below 60000 because addresses may
        // compete for the same slot.
        state.counters["entries"] = am.Size();
    }
    for (auto _ : state) {
        auto res = LoadAddrman(Groups(), g_args);
        benchmark::DoNotOptimize((*res)->Size());
        state.PauseTiming();
        // Overwriting the result destroys the loaded book while the timer is paused, so only
        // loading is counted.
        res = util::Error{};
        state.ResumeTiming();
    }
    SetMockTime(0);
}

// Restoring a new entry's slot costs one position hash, the check after the
// load one more per new slot.
void ref_AddrManLoad60000(benchmark::State& state)
{
    SetMockTime(kNow);
    AddrMan am{Groups(), true, 0};
    FillBook(am);
    const uint256 key = *uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001");
    std::vector<std::pair<int, std::vector<unsigned char>>> slots;
    // FillBook only adds addresses and marks none as good, so the new table, selected by false, is
    // the one to walk. Bucket and key bytes are copied out to keep the loop free of lookups.
    for (const auto& [info, pos] : am.GetEntries(false)) slots.emplace_back(pos.bucket, info.GetKey());
    for (auto _ : state) {
        uint64_t acc = 0;
        for (int round = 0; round < 2; ++round) {
            for (const auto& [bucket, k] : slots) {
                acc += (HashWriter{} << key << uint8_t{'N'} << int32_t(bucket) << k).GetCheapHash() % 64;
            }
        }
        benchmark::DoNotOptimize(acc);
    }
    SetMockTime(0);
}

void AddrManDump60000(benchmark::State& state)
{
    SetMockTime(kNow);
    DataDir dir;
    AddrMan am{Groups(), true, 0};
    FillBook(am);
    // The book stays unchanged between rounds, so each dump serialises and writes the same set of
    // entries.
    for (auto _ : state) benchmark::DoNotOptimize(DumpPeerAddresses(g_args, am));
    SetMockTime(0);
}

// The same bytes through fwrite, SHA-256 hashed, committed and renamed.
void ref_AddrManDump60000(benchmark::State& state)
{
    SetMockTime(kNow);
    DataDir dir;
    AddrMan am{Groups(), true, 0};
    FillBook(am);
    DataStream body;
    // Serialised once outside the loop, so the timed part covers hashing, writing and committing
    // but not the walk over the tables.
    body << am;
    // Both names lie in one directory, because rename cannot move a file across filesystems.
    const std::string tmp = fs::PathToUtf8(dir.dir.path() / "regtest" / "ref.tmp");
    const std::string dst = fs::PathToUtf8(dir.dir.path() / "regtest" / "ref.dat");
    for (auto _ : state) {
        FILE* f = std::fopen(tmp.c_str(), "wb");
        CSHA256 sha;
        const auto* p = reinterpret_cast<const unsigned char*>(body.data());
        for (size_t off = 0; off < body.size(); off += 65536) {
            // The last piece may be short: a body of 150000 bytes goes out as 65536, 65536 and
            // 18928.
            const size_t n = std::min<size_t>(65536, body.size() - off);
            sha.Write(p + off, n);
            std::fwrite(p + off, 1, n, f);
        }
        unsigned char out[32];
        sha.Finalize(out);
        std::fwrite(out, 1, 32, f);
        // The order matters: fflush hands the stdio buffer to the kernel, and fsync can commit
        // only what the kernel already has. The rename comes last, so the final name receives a
        // completed file.
        std::fflush(f);
        fsync(fileno(f));
        std::fclose(f);
        std::rename(tmp.c_str(), dst.c_str());
    }
    SetMockTime(0);
}

void AddrManBytesPerEntry(benchmark::State& state)
{
    SetMockTime(kNow);
    // Allocates the shared address list before the first heap reading, so that it is not charged
    // to the entries.
    TheBook();
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = mallinfo2().uordblks;
        auto am = std::make_unique<AddrMan>(Groups(), true, 0);
        // Heap taken by an empty book. It is measured apart so the fixed cost is not spread over
        // the entries.
        const size_t tables = mallinfo2().uordblks - before;
        FillBook(*am);
        const size_t after = mallinfo2().uordblks;
        // Growth from filling alone, divided by the entries kept. With before = 1000000, tables =
        // 500000, after = 7500000 and 60000 entries, that is 6000000 / 60000 = 100 bytes each.
        state.counters["bytes_per_entry"] = double(after - before - tables) / double(am->Size());
        state.counters["entries"] = am->Size();
        state.counters["fixed_KiB"] = double(tables) / 1024;
    }
    SetMockTime(0);
}

std::vector<CSubNet> BannedSubnets()
{
    std::vector<CSubNet> subnets;
    for (int i = 0; i < 1000; ++i) subnets.emplace_back(V4((uint32_t(30 + i % 100) << 24) | (uint32_t(i) << 8)), uint8_t{24});
    return subnets;
}

void BanManIsBanned1000(benchmark::State& state)
{
    SetMockTime(kNow);
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char templ[] = "/tmp/veltrix_bench_XXXXXX";
    const std::string dir = mkdtemp(templ);
    {
        BanMan banman{fs::PathFromUtf8(dir) / "banlist", nullptr, 3600};
        // One write for the lot: ban through the file only once.
        banmap_t bans;
        for (const auto& s : BannedSubnets()) bans[s] = CBanEntry{kNow};
        // Ends the bans 100000 seconds after the mocked time, so none counts as expired while the
        // row runs.
        for (auto& [s, e] : bans) e.nBanUntil = kNow + 100000;
        CBanDB{fs::PathFromUtf8(dir) / "banlist"}.Write(bans);
    }
    // Constructed after the file is written, so it starts with the bans loaded from disk; the
    // counter below shows how many arrived.
    BanMan banman{fs::PathFromUtf8(dir) / "banlist", nullptr, 3600};
    banmap_t check;
    banman.GetBanned(check);
    state.counters["banned"] = check.size();
    const CNetAddr probe = V4(0x08080808);
    for (auto _ : state) benchmark::DoNotOptimize(banman.IsBanned(probe));
    fs::remove_all(fs::PathFromUtf8(dir));
    SetMockTime(0);
}

void ref_BanManIsBanned1000(benchmark::State& state)
{
    const auto subnets = BannedSubnets();
    const CNetAddr probe = V4(0x08080808);
    for (auto _ : state) {
        bool hit = false;
        // As the probe matches nothing, the break is not reached and each round tests all 1000
        // subnets.
        for (const auto& s : subnets) {
            if (s.Match(probe)) {
                hit = true;
                break;
            }
        }
        benchmark::DoNotOptimize(hit);
    }
}

// Makes 500 connected pairs, so 1000 descriptors. Nothing is ever written to them, so none becomes
// readable. The Sock objects own the descriptors; fds holds plain copies for the poll row, valid
// only while events lives.
struct IdleSockets {
    std::vector<int> fds;
    Sock::EventsPerSock events;
    IdleSockets()
    {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        // Sets the soft limit to 4096, or to the hard limit if that is lower, since 1000 sockets
        // plus the process's own files can come close to a common default of 1024.
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &lim);
        for (int i = 0; i < 500; ++i) {
            int sv[2];
            // Stops the program if a pair cannot be created, because a smaller set would be timed
            // under the same row name.
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
            for (int fd : sv) {
                fds.push_back(fd);
                events.emplace(std::make_shared<const Sock>(fd), Sock::Events{Sock::RECV});
            }
        }
    }
};

void SockWaitMany1000(benchmark::State& state)
{
    IdleSockets s;
    // WaitMany is a member function but waits on the whole map it is given, so whichever socket
    // comes first will do.
    const Sock& any = *s.events.begin()->first;
    // A zero timeout returns at once, so the row measures the cost of checking 1000 sockets and no
    // sleeping.
    for (auto _ : state) benchmark::DoNotOptimize(any.WaitMany(std::chrono::milliseconds{0}, s.events));
}

void ref_SockWaitMany1000(benchmark::State& state)
{
    IdleSockets s;
    std::vector<pollfd> pfds;
    // The pollfd array is built once and reused, which leaves the loop with the bare system call.
    for (int fd : s.fds) pfds.push_back(pollfd{fd, POLLIN, 0});
    for (auto _ : state) benchmark::DoNotOptimize(poll(pfds.data(), pfds.size(), 0));
}
} // namespace

BENCHMARK(AddrManAdd60000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_AddrManAdd60000)->Unit(benchmark::kMillisecond);
BENCHMARK(AddrManLoad60000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_AddrManLoad60000)->Unit(benchmark::kMillisecond);
BENCHMARK(AddrManDump60000)->Unit(benchmark::kMillisecond);
BENCHMARK(ref_AddrManDump60000)->Unit(benchmark::kMillisecond);
// Limited to one round, as this row exists for its heap counters and not for its time.
BENCHMARK(AddrManBytesPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BanManIsBanned1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_BanManIsBanned1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(SockWaitMany1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ref_SockWaitMany1000)->Unit(benchmark::kMicrosecond);
