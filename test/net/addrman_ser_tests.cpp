/*
 * Pins down the byte format in which AddrMan is saved and how loading treats old, damaged and
 * foreign bodies. Body turns a book into bytes and Load reads bytes into another book, giving the
 * error text or "(no error)". The bodies come from real books, from patched copies of them, or
 * from the Put helpers, which write older formats by hand. The books here are deterministic, so
 * slots can be compared between the saved and the loaded one.
 */
#include <addrman.h>
#include <addrman_impl.h>
#include <hash.h>
#include <netbase.h>
#include <netgroup.h>
#include <streams.h>
#include <util/asmap.h>
#include <util/time.h>

#include "net_test_util.h"
#include <lib/hex.h>

#include <gtest/gtest.h>

#include <string>

namespace {
constexpr int64_t kNow{1'700'000'000};

CService S(const std::string& s, uint16_t port = 8333) { return LookupNumeric(s, port); }
CNetAddr N(const std::string& s) { return LookupHost(s, false).value(); }
CAddress A(const std::string& s, uint16_t port = 8333, int64_t time = kNow)
{
    return CAddress{S(s, port), NODE_NETWORK, NodeSeconds{std::chrono::seconds{time}}};
}

// Turns an exception into its text, so a test can compare success and failure as strings.
// Something not derived from std::exception passes through.
std::string Error(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Little-endian writers for bodies built byte by byte.
void Put8(std::vector<unsigned char>& v, uint8_t x) { v.push_back(x); }
// Lowest byte first: 1024 is written as 00 04 00 00.
void Put32(std::vector<unsigned char>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void Put64(std::vector<unsigned char>& v, uint64_t x)
{
    for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
// Writes a 32-byte key. With first set to 1 it equals AddrManTestKey(), whose hex text shows byte
// 0 last.
void PutKey(std::vector<unsigned char>& v, uint8_t first)
{
    v.push_back(first);
    v.insert(v.end(), 31, 0);
}
// One record: CAddress disk form in the legacy encoding, the source in the stream's encoding.
void PutLegacyRecord(std::vector<unsigned char>& v, const std::array<uint8_t, 4>& ip, uint16_t port, bool v2_stream)
{
    Put32(v, 220000);
    Put32(v, uint32_t(kNow));
    Put64(v, 1);
    // The 16-byte form of an IPv4 address: ten zero bytes, two of 0xff, then the four octets.
    v.insert(v.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
    v.insert(v.end(), ip.begin(), ip.end());
    // The port goes high byte first, unlike the integers around it: 8333 is written as 20 8d.
    v.push_back(uint8_t(port >> 8));
    v.push_back(uint8_t(port));
    if (v2_stream) {
        v.insert(v.end(), {1, 4, 9, 9, 9, 9}); // source 9.9.9.9 in BIP155
    } else {
        v.insert(v.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 9, 9, 9});
    }
    // These last 12 bytes, 8 and then 4, are what OlderFormatsLoad counts back over to patch in a
    // success time.
    Put64(v, 0); // nLastSuccess
    Put32(v, 0); // nAttempts
}

// The deterministic book's key: byte 0 is 0x01, the rest zero.
uint256 AddrManTestKey() { return *uint256::FromHex("0000000000000000000000000000000000000000000000000000000000000001"); }

class AddrManSerTest : public ::testing::Test
{
protected:
    void SetUp() override { SetMockTime(kNow); }
    void TearDown() override { SetMockTime(0); }
    NetGroupManager m_netgroup{NetGroupManager::NoAsmap()};
};

std::vector<unsigned char> Body(const AddrMan& am)
{
    DataStream s;
    s << am;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return {p, p + s.size()};
}

std::string Load(AddrMan& am, const std::vector<unsigned char>& body)
{
    return Error([&] {
        DataStream s{body};
        s >> am;
    });
}
} // namespace

TEST_F(AddrManSerTest, EmptyBookLayout)
{
    AddrMan am{m_netgroup, true, 1};
    const auto body = Body(am);
    // A 46-byte header, 1024 bucket counts of 4 bytes each and a closing 32 bytes: 46 + 4096 + 32.
    ASSERT_EQ(body.size(), 4174u);
    EXPECT_EQ(body[0], 4);
    // 32 plus the oldest format whose readers can load the body, here 4.
    EXPECT_EQ(body[1], 36);
    // The offset 34 skips two version bytes and the 32-byte key. Then come the new count, the
    // tried count and the bucket count, the last stored as 1024 ^ (1 << 30), which is 00 04 00 40
    // in little-endian order.
    EXPECT_EQ(testlib::ToHex(std::vector<unsigned char>(body.begin() + 34, body.begin() + 46)), "000000000000000000040040");
    EXPECT_EQ(std::count(body.begin() + 46, body.end(), 0), 4096 + 32);
}

TEST_F(AddrManSerTest, RoundTripKeepsSlots)
{
    AddrMan am{m_netgroup, true, 1};
    for (int i = 0; i < 300; ++i) {
        am.Add({A(tinyformat::format("%d.%d.3.4", 1 + i % 200, i / 200 + 1), uint16_t(1000 + i))},
               N(tinyformat::format("%d.7.1.1", 1 + i % 50)), 60s);
    }
    // Every third address is reported good, so both tables have entries to compare.
    for (int i = 0; i < 300; i += 3) am.Good(S(tinyformat::format("%d.%d.3.4", 1 + i % 200, i / 200 + 1), uint16_t(1000 + i)));
    // This is the entry for i=1, which was not among those reported good. It gets an attempt and a
    // last-try time.
    am.Attempt(S("2.1.3.4", 1001), true, NodeSeconds{std::chrono::seconds{kNow + 5}});
    // Several references for one address.
    for (int i = 0; i < 400; ++i) {
        am.Add({A("5.5.5.5", 5, kNow + 1 + i)}, N(tinyformat::format("%d.%d.1.1", 30 + i % 150, i / 150)));
    }
    const auto new_before = am.GetEntries(false);
    const auto tried_before = am.GetEntries(true);

    AddrMan back{m_netgroup, true, 1};
    ASSERT_EQ(Load(back, Body(am)), "(no error)");
    const auto new_after = back.GetEntries(false);
    const auto tried_after = back.GetEntries(true);
    ASSERT_EQ(new_after.size(), new_before.size());
    ASSERT_EQ(tried_after.size(), tried_before.size());
    for (size_t i = 0; i < new_before.size(); ++i) {
        EXPECT_EQ(new_after[i].second, new_before[i].second);
        const AddrInfo& x = new_before[i].first;
        const AddrInfo& y = new_after[i].first;
        EXPECT_EQ(static_cast<const CAddress&>(x), static_cast<const CAddress&>(y));
        EXPECT_EQ(x.source, y.source);
        EXPECT_EQ(x.nAttempts, y.nAttempts);
        // The last-try time is not part of a stored record, so it comes back as zero even for the
        // entry attempted above.
        EXPECT_EQ(y.nLastTry, NodeSeconds{0s});
    }
    for (size_t i = 0; i < tried_before.size(); ++i) {
        EXPECT_EQ(tried_after[i].second, tried_before[i].second);
        EXPECT_EQ(tried_after[i].first.nLastSuccess, tried_before[i].first.nLastSuccess);
    }
    // An address held in several new slots must keep more than one of them after loading.
    EXPECT_GT(back.FindAddressEntry(A("5.5.5.5", 5))->multiplicity, 1);
    EXPECT_EQ(Body(back).size(), Body(am).size());
}

TEST_F(AddrManSerTest, ChangedAsmapRebuckets)
{
    // The book is saved with one address grouping and loaded with another, so its stored buckets
    // no longer apply and have to be worked out again.
    const auto asmap_groups = NetGroupManager::WithEmbeddedAsmap(EmbeddedAsmap());
    AddrMan am{asmap_groups, true, 1};
    // One group and one source group: a single primary bucket, so slots collide on re-bucketing.
    for (int i = 0; i < 500; ++i) am.Add({A(tinyformat::format("1.2.%d.%d", i / 200, 1 + i % 200), 1)}, N("1.2.3.4"));
    for (int i = 0; i < 100; ++i) am.Add({A(tinyformat::format("%d.9.9.9", 130 + i), 1)}, N(tinyformat::format("%d.1.1.1", 1 + i)));
    const size_t before = am.Size();
    nettest::CapturedLog log;
    // The messages checked below belong to this category. The logger is global, so the category is
    // switched off again after the load.
    LogInstance().EnableCategory(VeltrixLog::ADDRMAN);
    AddrMan back{m_netgroup, true, 1};
    ASSERT_EQ(Load(back, Body(am)), "(no error)");
    LogInstance().DisableCategory(VeltrixLog::ADDRMAN);
    EXPECT_TRUE(log.Contains("Bucketing method was updated, re-bucketing addrman entries from disk"));
    EXPECT_LE(back.Size(), before);
    for (const auto& [info, pos] : back.GetEntries(false)) {
        EXPECT_EQ(pos.multiplicity, 1); // each entry at most in its primary slot
        // The bucket must be the one worked out with the loading book's grouping, not the one
        // stored.
        EXPECT_EQ(pos.bucket, info.GetNewBucket(AddrManTestKey(), m_netgroup));
    }
    // Requires a real loss, so that the count in the log line below is tested with something other
    // than zero.
    ASSERT_LT(back.Size(), before);
    {
        EXPECT_TRUE(log.Contains(tinyformat::format("addrman lost %i new and 0 tried addresses due to collisions or invalid addresses",
                                                    before - back.Size())));
    }
}

TEST_F(AddrManSerTest, CorruptBodies)
{
    AddrMan good{m_netgroup, true, 1};
    good.Add({A("8.8.8.8"), A("2a00::1")}, N("1.1.1.1"));
    good.Good(S("8.8.8.8"));
    const auto body = Body(good);

    // Returns a patched copy and leaves body alone for the next case. It does not grow the copy,
    // so offset plus length must stay inside it.
    auto with = [&](size_t offset, std::vector<unsigned char> bytes) {
        auto b = body;
        std::copy(bytes.begin(), bytes.end(), b.begin() + offset);
        return b;
    };
    struct Case {
        std::vector<unsigned char> body;
        std::string error;
        bool version_error;
    };
    // The offsets follow the header: format at 0, compat byte at 1, key at 2, new count at 34,
    // tried count at 38. The counts are little-endian and signed, so 01 00 01 00 reads as 65537
    // and four 0xff bytes as -1.
    const Case cases[] = {
        {with(1, {31}), "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32.", false},
        {with(0, {5, 37}),
         "Unsupported format of addrman database: 5. It is compatible with formats >=5, but the maximum supported by this version of Veltrix is 4.",
         true},
        {with(34, {0x01, 0x00, 0x01, 0x00}), "Corrupt AddrMan serialization: nNew=65537, should be in [0, 65536]", false},
        {with(38, {0xff, 0xff, 0xff, 0xff}), "Corrupt AddrMan serialization: nTried=-1, should be in [0, 16384]", false},
        {with(2, std::vector<unsigned char>(32, 0)), "Corrupt data. Consistency check failed with code -16", false},
    };
    for (const auto& c : cases) {
        AddrMan am{m_netgroup, true, 1};
        bool version_error = false;
        std::string err;
        // Load would keep only the text, but here the exception's type counts as well. Handlers
        // are tried in order, so the version error comes before the general stream failure.
        try {
            DataStream s{c.body};
            s >> am;
        } catch (const InvalidAddrManVersionError& e) {
            version_error = true;
            err = e.what();
        } catch (const std::ios_base::failure& e) {
            err = e.what();
        }
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_EQ(version_error, c.version_error) << c.error;
    }

    // Format 7 declaring itself readable by format 4 readers loads.
    AddrMan seven{m_netgroup, true, 1};
    EXPECT_EQ(Load(seven, with(0, {7, 36})), "(no error)");
    EXPECT_EQ(seven.Size(), 2u);

    // Cut anywhere: the stream's end-of-data failure, never a crash.
    for (size_t cut = 0; cut < body.size(); ++cut) {
        // A fresh book for each length, from no bytes at all to one short of the whole body.
        AddrMan am{m_netgroup, true, 1};
        const std::string err = Load(am, std::vector<unsigned char>(body.begin(), body.begin() + cut));
        EXPECT_NE(err.find("end of data"), std::string::npos) << cut << ": " << err;
    }
}

TEST_F(AddrManSerTest, OlderFormatsLoad)
{
    // Bodies of formats 0 to 3 written byte by byte: one new entry (1.2.3.4:8333
    // from 9.9.9.9) referenced from bucket 5, and one tried entry (8.8.8.8:1).
    for (uint8_t format = 0; format <= 3; ++format) {
        // From format 3 on, the source address is written in the BIP155 encoding.
        const bool v2 = format >= 3;
        std::vector<unsigned char> b;
        Put8(b, format);
        // For formats 0 to 3 this gives 32 to 35.
        Put8(b, 32 + std::min<uint8_t>(format, 3));
        PutKey(b, 1);
        Put32(b, 1);
        Put32(b, 1);
        // Format 0 stores the plain bucket count; later formats flip bit 30 of it, as in the
        // current layout.
        Put32(b, format >= 1 ? (1024 ^ (1 << 30)) : 1024);
        PutLegacyRecord(b, {1, 2, 3, 4}, 8333, v2);
        // The tried record needs a success time.
        PutLegacyRecord(b, {8, 8, 8, 8}, 1, v2);
        // Replaces the 8-byte success time in front of the 4-byte attempt count. The new bytes
        // read 0x6553f100 in little-endian order, which is 1,700,000,000 or kNow.
        b.erase(b.end() - 12, b.end() - 4);
        b.insert(b.end() - 4, {0x00, 0xf1, 0x53, 0x65, 0, 0, 0, 0});
        for (int bucket = 0; bucket < 1024; ++bucket) {
            if (bucket == 5) {
                // One entry in this bucket, then its index: 0, the first new record written. The
                // other buckets hold just a count of zero.
                Put32(b, 1);
                Put32(b, 0);
            } else {
                Put32(b, 0);
            }
        }
        // The closing 32 bytes are written only from format 2 on.
        if (format >= 2) b.insert(b.end(), 32, 0);

        AddrMan am{m_netgroup, true, 1};
        ASSERT_EQ(Load(am, b), "(no error)") << int(format);
        EXPECT_EQ(am.Size(std::nullopt, true), 1u) << int(format);
        EXPECT_EQ(am.Size(std::nullopt, false), 1u) << int(format);
        const auto pos = am.FindAddressEntry(A("1.2.3.4"));
        ASSERT_TRUE(pos);
        const auto entries = am.GetEntries(false);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].second.bucket, 5); // the stored slot was restored
        EXPECT_EQ(entries[0].first.source, N("9.9.9.9"));
        EXPECT_TRUE(am.FindAddressEntry(A("8.8.8.8", 1))->tried);
    }

    // A format-2 body holding a BIP155 record fails.
    std::vector<unsigned char> b;
    Put8(b, 2);
    Put8(b, 32);
    PutKey(b, 1);
    Put32(b, 1);
    Put32(b, 0);
    Put32(b, 1024 ^ (1 << 30));
    // This is 220000 with bit 29 added: 536870912 + 220000. The body ends here, since the load
    // must already fail on the version.
    Put32(b, 537090912);
    AddrMan am{m_netgroup, true, 1};
    EXPECT_NE(Load(am, b).find("Unsupported CAddress disk format version"), std::string::npos);
}

TEST_F(AddrManSerTest, UnplaceableEntriesAreLost)
{
    // Two tried records for one slot: the second is lost; an invalid one too.
    AddrMan src{m_netgroup, true, 1};
    // An address reported good leaves one tried record and no new one, which makes the record easy
    // to cut out: it is all that lies between the 46-byte header and the bucket counts.
    src.Add({A("8.8.8.8")}, N("1.1.1.1"));
    src.Good(S("8.8.8.8"));
    auto body = Body(src);
    // Header says one new (none written... keep 0) and now three tried records.
    std::vector<unsigned char> rec(body.begin() + 46, body.end() - 4096 - 32);
    std::vector<unsigned char> invalid = rec;
    // Record layout: version(4) time(4) services(1, CompactSize) id(1) len(1) then the 4 bytes.
    std::fill(invalid.begin() + 11, invalid.begin() + 15, 0);
    std::vector<unsigned char> b(body.begin(), body.begin() + 46);
    // Byte 38 is the lowest byte of the tried count, so the header now announces the three records
    // that follow.
    b[38] = 3;
    b.insert(b.end(), rec.begin(), rec.end());
    b.insert(b.end(), rec.begin(), rec.end());
    b.insert(b.end(), invalid.begin(), invalid.end());
    // The bucket counts and the last 32 bytes are reused unchanged, because the book still has no
    // new entries.
    b.insert(b.end(), body.end() - 4096 - 32, body.end());
    nettest::CapturedLog log;
    LogInstance().EnableCategory(VeltrixLog::ADDRMAN);
    AddrMan am{m_netgroup, true, 1};
    EXPECT_EQ(Load(am, b), "(no error)");
    LogInstance().DisableCategory(VeltrixLog::ADDRMAN);
    EXPECT_EQ(am.Size(), 1u);
    EXPECT_TRUE(log.Contains("addrman lost 0 new and 2 tried addresses due to collisions or invalid addresses"));
}
