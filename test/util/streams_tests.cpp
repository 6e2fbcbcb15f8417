// Memory streams (DataStream, SpanReader) and the hashing reader.
#include <streams.h>

#include <crypto/hex_base.h>
#include <hash.h>
#include <serialize.h>
#include <uint256.h>

#include <lib/expect.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ios>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testlib::ExpectIosFailure;

std::vector<std::byte> Iota(size_t n, unsigned start = 0)
{
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte(start + i);
    return v;
}

std::vector<std::byte> Bytes(const DataStream& ds) { return {ds.begin(), ds.end()}; }

TEST(DataStreamTest, ReadingTheLastByteEmptiesTheStreamAndKeepsItsStorage)
{
    DataStream ds{Iota(10)};
    ds.reserve(1000);
    const size_t usage = ds.GetMemoryUsage();

    std::vector<std::byte> head(4), tail(6);
    ds.read(head);
    EXPECT_EQ(head, Iota(4));
    EXPECT_EQ(ds.size(), 6u);
    EXPECT_EQ(ds[0], std::byte{4});

    ds.read(tail);
    EXPECT_EQ(tail, Iota(6, 4));
    EXPECT_TRUE(ds.empty());
    EXPECT_EQ(ds.GetMemoryUsage(), usage);

    // The next write lands at the front of the same storage.
    ds.write(Iota(3, 100));
    EXPECT_EQ(Bytes(ds), Iota(3, 100));
    EXPECT_EQ(ds.GetMemoryUsage(), usage);

    // A skip of the rest empties it the same way, so a stream used for one
    // message after another never grows.
    ds.ignore(3);
    EXPECT_TRUE(ds.empty());
    std::vector<std::byte> msg(100);
    for (int i = 0; i < 100; ++i) {
        ds.write(Iota(100, unsigned(i)));
        if (i % 2) {
            ds.read(msg);
            EXPECT_EQ(msg, Iota(100, unsigned(i)));
        } else {
            ds.ignore(100);
        }
        ASSERT_EQ(ds.GetMemoryUsage(), usage);
    }
}

TEST(DataStreamTest, WritesAppendBehindUnreadBytes)
{
    DataStream ds{Iota(5)};
    std::vector<std::byte> two(2);
    ds.read(two);
    ds.write(Iota(2, 50));
    EXPECT_EQ(Bytes(ds), (std::vector<std::byte>{std::byte{2}, std::byte{3}, std::byte{4}, std::byte{50}, std::byte{51}}));
    // Container access sees the unread bytes only.
    ds.resize(2);
    EXPECT_EQ(ds.str(), std::string("\x02\x03", 2));
}

// A failed read or skip of either memory stream consumes nothing; requests of
// zero bytes never fail.
TEST(MemoryStreamTest, EndOfDataLeavesTheStreamUnchanged)
{
    struct Case {
        const char* name;
        std::function<void(DataStream&, SpanReader&)> op;
        const char* error; // nullptr: succeeds
    };
    const Case cases[] = {
        {"DataStream read one past the end", [](DataStream& d, SpanReader&) { std::vector<std::byte> b(11); d.read(b); }, "DataStream::read(): end of data"},
        {"DataStream ignore one past the end", [](DataStream& d, SpanReader&) { d.ignore(11); }, "DataStream::ignore(): end of data"},
        {"DataStream ignore of SIZE_MAX", [](DataStream& d, SpanReader&) { d.ignore(SIZE_MAX); }, "DataStream::ignore(): end of data"},
        {"DataStream read of nothing", [](DataStream& d, SpanReader&) { d.read({}); }, nullptr},
        {"SpanReader read one past the end", [](DataStream&, SpanReader& s) { std::vector<std::byte> b(11); s.read(b); }, "SpanReader::read(): end of data"},
        {"SpanReader ignore one past the end", [](DataStream&, SpanReader& s) { s.ignore(11); }, "SpanReader::ignore(): end of data"},
        {"SpanReader read of nothing", [](DataStream&, SpanReader& s) { s.read({}); }, nullptr},
    };
    const std::vector<std::byte> data = Iota(10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataStream ds{data};
        SpanReader sr{data};
        if (c.error != nullptr) {
            ExpectIosFailure([&] { c.op(ds, sr); }, c.error);
        } else {
            c.op(ds, sr);
        }
        EXPECT_EQ(Bytes(ds), data);
        ASSERT_EQ(sr.size(), data.size());
        std::vector<std::byte> rest(10);
        sr.read(rest);
        EXPECT_EQ(rest, data);
    }
}

TEST(MemoryStreamTest, EmptyStreamsAcceptOnlyEmptyRequests)
{
    DataStream ds;
    SpanReader sr{std::span<const std::byte>{}};
    ds.read({});
    ds.ignore(0);
    sr.read({});
    sr.ignore(0);
    EXPECT_TRUE(ds.empty());
    EXPECT_TRUE(sr.empty());
    std::byte b;
    ExpectIosFailure([&] { ds.read({&b, 1}); }, "DataStream::read(): end of data");
    ExpectIosFailure([&] { sr.read({&b, 1}); }, "SpanReader::read(): end of data");
}

TEST(MemoryStreamTest, SerializesThroughTheStreamOperators)
{
    DataStream ds;
    ds << uint32_t{0x01020304} << std::vector<uint8_t>{9, 8, 7};
    EXPECT_EQ(HexStr(MakeUCharSpan(ds)), "0403020103090807");

    // Deserializing from a view over the same bytes, then running out.
    SpanReader sr{MakeUCharSpan(ds)};
    uint32_t n;
    std::vector<uint8_t> v;
    sr >> n >> v;
    EXPECT_EQ(n, 0x01020304u);
    EXPECT_EQ(v, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_TRUE(sr.empty());

    ds >> n;
    ExpectIosFailure([&] { uint64_t wide; ds.ignore(1); ds >> wide; }, "DataStream::read(): end of data");
}

TEST(DataStreamTest, ReportsMemoryUsageWithAllocatorRounding)
{
    DataStream ds;
    EXPECT_EQ(ds.GetMemoryUsage(), sizeof(DataStream));
    ds.reserve(100);
    EXPECT_EQ(ds.GetMemoryUsage(), sizeof(DataStream) + 128); // (100 + 31) & ~15
    ds.clear();
    ds.reserve(113);
    EXPECT_EQ(ds.GetMemoryUsage(), sizeof(DataStream) + 144);
}

// A source that records the size of every read it serves.
struct RecordingSource {
    SpanReader inner;
    std::vector<size_t> reads;
    void read(std::span<std::byte> dst)
    {
        reads.push_back(dst.size());
        inner.read(dst);
    }
};

// Known answers: double SHA-256 of bytes(range(256)) * 10 and of its first 4
// bytes, from Python's hashlib.
constexpr std::string_view SHA256D_2560 = "f5ffdf77bb5416ec9ffa1e595715cdfa81543b7bc230122122b132d6fba61fce";
constexpr std::string_view SHA256D_FIRST4 = "f7a355c00c89a08c80636bed35556a210b51786f6803a494f28fc5ba05959fc2";

std::vector<std::byte> Pattern2560()
{
    std::vector<std::byte> data(2560);
    for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(i % 256);
    return data;
}

std::string Hex(const uint256& h) { return HexStr(std::span{h.data(), h.size()}); }

TEST(HashVerifierTest, HashesExactlyTheBytesReadAndSkipped)
{
    const std::vector<std::byte> data = Pattern2560();
    RecordingSource source{SpanReader{data}, {}};
    HashVerifier verifier{source};

    std::vector<std::byte> head(7), tail(53);
    verifier.read(head);
    verifier.ignore(2500);
    verifier.read(tail);
    EXPECT_EQ(Hex(verifier.GetHash()), SHA256D_2560);
    EXPECT_TRUE(source.inner.empty());
    // Skipping goes through a 1024-byte buffer.
    EXPECT_EQ(source.reads, (std::vector<size_t>{7, 1024, 1024, 452, 53}));
}

TEST(HashVerifierTest, FailedReadsHashNothing)
{
    const std::vector<std::byte> data = Pattern2560();
    DataStream ds{std::span{data}.first(10)};
    HashVerifier verifier{ds};
    std::vector<std::byte> four(4), ten(10);
    verifier.read(four);
    ExpectIosFailure([&] { verifier.read(ten); }, "DataStream::read(): end of data");
    ExpectIosFailure([&] { verifier.ignore(7); }, "DataStream::read(): end of data");
    EXPECT_EQ(Hex(verifier.GetHash()), SHA256D_FIRST4);
}

TEST(HashVerifierTest, DeserializesAndChecksAStoredChecksum)
{
    // A record followed by the double SHA-256 of its bytes, the way undo
    // data and peer files keep their checksums.
    const std::vector<uint32_t> record{1, 2, 3, 0xdeadbeef};
    HashWriter hasher;
    hasher << record;
    DataStream ds;
    ds << record << hasher.GetHash();

    HashVerifier verifier{ds};
    std::vector<uint32_t> back;
    verifier >> back;
    uint256 stored;
    ds >> stored;
    EXPECT_EQ(back, record);
    EXPECT_EQ(verifier.GetHash(), stored);
    EXPECT_TRUE(ds.empty());
}

} // namespace
