// BufferedFile: the rewindable ring-buffer reader of the block-file import.
#include <streams.h>

#include <util/obfuscation.h>

#include <lib/expect.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ios>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

using testlib::ExpectIosFailure;

constexpr uint64_t MAX_POS = std::numeric_limits<uint64_t>::max();

// A file whose byte at position i is i, 200 bytes, read through a 25-byte
// ring that keeps 10 bytes for rewinding (refills of at most 15 bytes).
class SmallRingTest : public testing::Test
{
protected:
    static constexpr size_t FILE_SIZE = 200;
    static constexpr uint64_t RING = 25;
    static constexpr uint64_t REWIND = 10;

    AutoFile file{std::tmpfile()};

    void SetUp() override
    {
        ASSERT_FALSE(file.IsNull());
        std::vector<std::byte> data(FILE_SIZE);
        for (size_t i = 0; i < FILE_SIZE; ++i) data[i] = std::byte(i);
        file.write(data);
        file.seek(0, SEEK_SET);
    }

    static uint8_t ReadByte(BufferedFile& bf)
    {
        std::byte b;
        bf.read({&b, 1});
        return std::to_integer<uint8_t>(b);
    }
    // How far the reader has taken the file: SetPos clamps to it.
    static uint64_t SrcPos(BufferedFile& bf)
    {
        const uint64_t pos = bf.GetPos();
        bf.SetPos(MAX_POS);
        const uint64_t src = bf.GetPos();
        EXPECT_TRUE(bf.SetPos(pos));
        return src;
    }
};

TEST_F(SmallRingTest, ReadsInStreamOrderAcrossTheRingEnd)
{
    for (size_t chunk = 1; chunk <= 30; ++chunk) {
        SCOPED_TRACE(chunk);
        file.seek(0, SEEK_SET);
        BufferedFile bf{file, RING, REWIND};
        std::vector<std::byte> out(FILE_SIZE);
        for (size_t done = 0; done < FILE_SIZE; done += chunk) {
            bf.read(std::span{out}.subspan(done, std::min(chunk, FILE_SIZE - done)));
        }
        for (size_t i = 0; i < FILE_SIZE; ++i) ASSERT_EQ(out[i], std::byte(i)) << i;
        ExpectIosFailure([&] { ReadByte(bf); }, "BufferedFile::Fill: end of file");
        EXPECT_TRUE(bf.eof());
    }
}

TEST_F(SmallRingTest, EofOnlyOnceTheBufferedBytesAreRead)
{
    file.seek(190, SEEK_SET);
    BufferedFile bf{file, RING, REWIND};
    EXPECT_FALSE(bf.eof());
    EXPECT_EQ(ReadByte(bf), 190);
    EXPECT_EQ(bf.GetPos(), 1u); // the stream counts from where the file stood
    // The refill asked for 15 and got 10: the file is at its end...
    EXPECT_TRUE(file.feof());
    // ...but 9 read bytes remain in the ring.
    EXPECT_FALSE(bf.eof());
    std::vector<std::byte> nine(9);
    bf.read(nine);
    EXPECT_TRUE(bf.eof());
}

TEST_F(SmallRingTest, ReadLimit)
{
    BufferedFile bf{file, RING, REWIND};
    std::vector<std::byte> buf(6);
    bf.read(std::span{buf}.first(3));
    EXPECT_TRUE(bf.SetLimit(8));
    // Checked against the end of the whole request before anything moves.
    ExpectIosFailure([&] { bf.read(buf); }, "Attempt to position past buffer limit");
    EXPECT_EQ(bf.GetPos(), 3u);
    bf.read(std::span{buf}.first(5)); // ends exactly at the limit
    EXPECT_EQ(bf.GetPos(), 8u);
    ExpectIosFailure([&] { ReadByte(bf); }, "Attempt to position past buffer limit");
    ExpectIosFailure([&] { bf.SkipTo(9); }, "Attempt to position past buffer limit");

    // A limit behind the read position is refused and the old one stays.
    EXPECT_FALSE(bf.SetLimit(5));
    ExpectIosFailure([&] { ReadByte(bf); }, "Attempt to position past buffer limit");
    EXPECT_TRUE(bf.SetLimit(9));
    EXPECT_EQ(ReadByte(bf), 8);

    // FindByte does not look at the limit.
    bf.FindByte(std::byte{120});
    EXPECT_EQ(bf.GetPos(), 120u);
    // Repositioned behind the limit, reads stay refused past it.
    ExpectIosFailure([&] { ReadByte(bf); }, "Attempt to position past buffer limit");

    bf.SetLimit();
    EXPECT_EQ(ReadByte(bf), 120);
    bf.SkipTo(150);
    EXPECT_EQ(ReadByte(bf), 150);
}

TEST_F(SmallRingTest, SetPosClampsToWhatTheRingHolds)
{
    BufferedFile bf{file, RING, REWIND};
    std::vector<std::byte> buf(100);
    bf.read(buf);
    const uint64_t src = SrcPos(bf);
    ASSERT_GE(src, 100u);
    ASSERT_GE(src, RING);

    EXPECT_FALSE(bf.SetPos(src - RING - 1)); // gone from the ring
    EXPECT_EQ(bf.GetPos(), src - RING);
    EXPECT_EQ(ReadByte(bf), src - RING); // the oldest byte held is intact
    EXPECT_TRUE(bf.SetPos(src - RING));
    EXPECT_EQ(bf.GetPos(), src - RING);
    EXPECT_FALSE(bf.SetPos(src + 1));
    EXPECT_EQ(bf.GetPos(), src);
    EXPECT_TRUE(bf.SetPos(src - 3));
    EXPECT_EQ(ReadByte(bf), src - 3);
}

// Whatever the sequence of reads, the last REWIND bytes before the read
// position survive the refills and read back correctly.
TEST_F(SmallRingTest, RewindWindowSurvivesEveryRefill)
{
    BufferedFile bf{file, RING, REWIND};
    std::vector<std::byte> buf(RING);
    size_t step = 1;
    while (bf.GetPos() + step <= FILE_SIZE) {
        bf.read(std::span{buf}.first(step));
        const uint64_t pos = bf.GetPos();
        if (pos >= REWIND) {
            ASSERT_TRUE(bf.SetPos(pos - REWIND)) << pos;
            bf.read(std::span{buf}.first(REWIND));
            for (size_t i = 0; i < REWIND; ++i) ASSERT_EQ(buf[i], std::byte(pos - REWIND + i)) << pos;
            ASSERT_EQ(bf.GetPos(), pos);
        }
        step = step % 13 + 1;
    }
}

TEST_F(SmallRingTest, FindByte)
{
    BufferedFile bf{file, RING, REWIND};
    bf.FindByte(std::byte{0}); // already there
    EXPECT_EQ(bf.GetPos(), 0u);
    bf.FindByte(std::byte{137}); // several ring wraps away
    EXPECT_EQ(bf.GetPos(), 137u);
    bf.FindByte(std::byte{137});
    EXPECT_EQ(ReadByte(bf), 137);
    bf.FindByte(std::byte{199}); // the last byte of the file
    EXPECT_EQ(ReadByte(bf), 199);
    ExpectIosFailure([&] { bf.FindByte(std::byte{5}); }, "BufferedFile::Fill: end of file");

    file.seek(0, SEEK_SET);
    BufferedFile absent{file, RING, REWIND};
    ExpectIosFailure([&] { absent.FindByte(std::byte{250}); }, "BufferedFile::Fill: end of file");
    // Still usable: go back within the ring and read.
    EXPECT_TRUE(absent.SetPos(FILE_SIZE - 5));
    EXPECT_EQ(ReadByte(absent), FILE_SIZE - 5);
}

TEST_F(SmallRingTest, ObfuscatedFileReadsPlain)
{
    const std::array<std::byte, 8> key{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                                       std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
    AutoFile obfuscated{std::tmpfile(), Obfuscation{key}};
    std::vector<std::byte> data(FILE_SIZE);
    for (size_t i = 0; i < FILE_SIZE; ++i) data[i] = std::byte(i);
    obfuscated.write(data);
    obfuscated.seek(0, SEEK_SET);
    BufferedFile bf{obfuscated, RING, REWIND};
    bf.FindByte(std::byte{77});
    EXPECT_EQ(ReadByte(bf), 77);
}

TEST(BufferedFileTest, SourceFailuresPassThrough)
{
    std::byte b;
    AutoFile null_file{nullptr};
    BufferedFile from_null{null_file, 25, 10};
    ExpectIosFailure([&] { from_null.read({&b, 1}); }, "AutoFile::read: file handle is nullptr");

    // A write-only file: fread fails without reaching the end.
    std::FILE* write_only = std::tmpfile();
    ASSERT_NE(write_only, nullptr);
    const int fd = dup(fileno(write_only));
    std::fclose(write_only);
    AutoFile unreadable{fdopen(fd, "w")};
    BufferedFile from_unreadable{unreadable, 25, 10};
    ExpectIosFailure([&] { from_unreadable.read({&b, 1}); }, "BufferedFile::Fill: fread failed");

    // A pipe cannot tell its position, so an obfuscated read refuses.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abcd", 4), 4);
    close(fds[1]);
    std::array<std::byte, 8> key{};
    key[3] = std::byte{0x40};
    AutoFile from_pipe{fdopen(fds[0], "r"), Obfuscation{key}};
    BufferedFile lost{from_pipe, 25, 10};
    ExpectIosFailure([&] { lost.read({&b, 1}); }, "AutoFile::read: position unknown");
}

TEST(BufferedFileDeathTest, MisuseIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AutoFile file{std::tmpfile()};
    EXPECT_DEATH(BufferedFile(file, 25, 25), "rewind < buf_size");
    file.write(std::vector<std::byte>(10));
    file.seek(0, SEEK_SET);
    BufferedFile bf{file, 25, 10};
    std::byte b[4];
    bf.read(b);
    EXPECT_DEATH(bf.SkipTo(3), "file_pos >= m_read_pos");
}

// The block-file import at its real sizes: an 8000000-byte ring with a rewind
// of 4000008 (the largest block plus its 8-byte header). Records are a 4-byte
// magic, a 32-bit length and a payload ending in a checksum; a candidate that
// proves bad sends the scan back to one byte after its start, which the
// rewind must still hold even after a 4 MB read.
class BlockFileScanTest : public testing::Test
{
protected:
    static constexpr std::array<uint8_t, 4> MAGIC{0xf9, 0xbe, 0xb4, 0xd9};
    static constexpr uint32_t MAX_LEN = 4000000;

    std::vector<std::byte> contents;
    uint32_t rng_state{12345};

    uint8_t NextFiller()
    {
        rng_state = rng_state * 1103515245 + 12345;
        const uint8_t b = uint8_t(rng_state >> 16);
        return b == MAGIC[0] ? 0 : b; // the scan finds only planted magics
    }
    void Filler(size_t n)
    {
        for (size_t i = 0; i < n; ++i) contents.push_back(std::byte(NextFiller()));
    }
    static uint32_t Fnv(std::span<const std::byte> data)
    {
        uint32_t h = 2166136261u;
        for (const std::byte b : data) h = (h ^ std::to_integer<uint32_t>(b)) * 16777619u;
        return h;
    }
    void Header(uint32_t len)
    {
        for (const uint8_t m : MAGIC) contents.push_back(std::byte(m));
        for (int i = 0; i < 4; ++i) contents.push_back(std::byte(len >> (8 * i)));
    }
    void Record(uint32_t id, uint32_t len)
    {
        Header(len);
        const size_t body = contents.size();
        for (int i = 0; i < 4; ++i) contents.push_back(std::byte(id >> (8 * i)));
        Filler(len - 8);
        const uint32_t sum = Fnv(std::span{contents}.subspan(body, len - 4));
        for (int i = 0; i < 4; ++i) contents.push_back(std::byte(sum >> (8 * i)));
    }
};

TEST_F(BlockFileScanTest, FindsEveryGoodRecordPastBadCandidates)
{
    Filler(500);
    contents.push_back(std::byte{MAGIC[0]}); // a lone first byte
    contents.push_back(std::byte{MAGIC[1]});
    Filler(500);
    Record(1, 100);
    Filler(3);
    Record(2, 3900000);
    Header(MAX_LEN + 1); // a length no block can have
    Filler(20);
    Header(3990000); // claims the next 3990000 bytes, which hold records 3 and 4
    Filler(50);
    Record(3, 5000);
    Filler(1000);
    Record(4, 3999000);
    Header(50); // a short bad candidate overlapping record 5's start
    Filler(10);
    Record(5, 77);
    Filler(5000);
    // A bad candidate across position 8000000, where a refill starts at ring
    // index 0: only the rewind cap keeps that refill off the candidate.
    ASSERT_LT(contents.size(), 7999000u);
    Filler(7999000 - contents.size());
    Header(100000);
    Filler(60);
    Record(6, 2000);
    Filler(200000);
    Record(7, MAX_LEN);
    Record(8, MAX_LEN);
    Filler(7);
    Header(1000000); // truncated by the end of the file
    Filler(300000);
    ASSERT_GT(contents.size(), 16000000u);

    AutoFile file{std::tmpfile()};
    ASSERT_FALSE(file.IsNull());
    file.write(contents);
    file.seek(0, SEEK_SET);

    BufferedFile bf{file, 8000000, 4000008};
    std::vector<uint32_t> found;
    std::vector<std::byte> payload;
    uint64_t next = 0;
    size_t bad_candidates = 0;
    while (true) {
        bf.SetLimit();
        ASSERT_TRUE(bf.SetPos(next)) << next;
        try {
            bf.FindByte(std::byte{MAGIC[0]});
        } catch (const std::ios_base::failure&) {
            break; // end of file
        }
        const uint64_t start = bf.GetPos();
        next = start + 1;
        try {
            std::array<uint8_t, 4> magic;
            uint32_t len;
            bf >> magic >> len;
            if (magic != MAGIC || len < 8 || len > MAX_LEN) continue;
            bf.SetLimit(start + 8 + len);
            payload.resize(len);
            bf.read(payload);
            const uint32_t sum = Fnv(std::span{payload}.first(len - 4));
            uint32_t stored = 0, id = 0;
            for (int i = 0; i < 4; ++i) {
                stored |= std::to_integer<uint32_t>(payload[len - 4 + i]) << (8 * i);
                id |= std::to_integer<uint32_t>(payload[i]) << (8 * i);
            }
            if (sum != stored) {
                ++bad_candidates;
                continue;
            }
            found.push_back(id);
            next = bf.GetPos();
        } catch (const std::ios_base::failure&) {
            ++bad_candidates; // ran into the end of the file
        }
    }
    EXPECT_EQ(found, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(bad_candidates, 4u);
    EXPECT_TRUE(bf.eof());
}

} // namespace
