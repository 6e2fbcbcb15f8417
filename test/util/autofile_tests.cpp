// AutoFile (position tracking, obfuscation, failures) and the buffered reader
// and writer over it.
#include <streams.h>

#include <hash.h>
#include <uint256.h>
#include <util/obfuscation.h>

#include <lib/expect.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace {

using testlib::ExpectIosFailure;

constexpr std::array<std::byte, 8> KEY{std::byte{0x11}, std::byte{0xe2}, std::byte{0x33}, std::byte{0xc4},
                                       std::byte{0x55}, std::byte{0xa6}, std::byte{0x77}, std::byte{0x88}};

std::vector<std::byte> Pattern(size_t n, unsigned seed = 0)
{
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte((i * 31 + seed * 7 + 3) & 0xff);
    return v;
}

// The stored form by the byte rule: the byte at file position p is XORed
// with key byte p mod 8.
std::vector<std::byte> Scrambled(std::vector<std::byte> data, size_t pos)
{
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= KEY[(pos + i) % 8];
    return data;
}

// The raw bytes of an open file, read beside the stdio stream.
std::vector<std::byte> RawBytes(std::FILE* f, size_t pos, size_t len)
{
    std::fflush(f);
    std::vector<std::byte> out(len);
    EXPECT_EQ(pread(fileno(f), out.data(), len, off_t(pos)), ssize_t(len));
    return out;
}

// An in-memory file behind a stdio stream (fopencookie), unbuffered, that can
// refuse to seek or tell, accept only so many bytes, or fail reads; it counts
// every byte handed to it.
struct FakeFile {
    std::vector<std::byte> contents;
    size_t pos{0};
    bool seekable{true};
    size_t write_budget{SIZE_MAX};
    bool read_error{false};
    size_t write_calls{0};
    size_t bytes_written{0};

    std::FILE* Open(const char* mode = "w+")
    {
        const cookie_io_functions_t io{&Read, &Write, &Seek, nullptr};
        std::FILE* f = fopencookie(this, mode, io);
        EXPECT_NE(f, nullptr);
        setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }

    static ssize_t Read(void* cookie, char* buf, size_t size)
    {
        auto& self = *static_cast<FakeFile*>(cookie);
        if (self.read_error) {
            errno = EIO;
            return -1;
        }
        const size_t n = std::min(size, self.contents.size() - std::min(self.pos, self.contents.size()));
        std::memcpy(buf, self.contents.data() + self.pos, n);
        self.pos += n;
        return ssize_t(n);
    }
    static ssize_t Write(void* cookie, const char* buf, size_t size)
    {
        auto& self = *static_cast<FakeFile*>(cookie);
        ++self.write_calls;
        const size_t n = std::min(size, self.write_budget);
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        self.write_budget -= n;
        if (self.contents.size() < self.pos + n) self.contents.resize(self.pos + n);
        std::memcpy(self.contents.data() + self.pos, buf, n);
        self.pos += n;
        self.bytes_written += n;
        return ssize_t(n);
    }
    static int Seek(void* cookie, off64_t* offset, int whence)
    {
        auto& self = *static_cast<FakeFile*>(cookie);
        if (!self.seekable) {
            errno = ESPIPE;
            return -1;
        }
        const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? off64_t(self.pos) : off64_t(self.contents.size());
        if (base + *offset < 0) {
            errno = EINVAL;
            return -1;
        }
        self.pos = size_t(base + *offset);
        *offset = off64_t(self.pos);
        return 0;
    }
};

// Every start position and length, written with write and with write_buffer
// and read back with read and with detail_fread, against the byte rule.
TEST(AutoFileTest, ObfuscationRoundTripsFromEveryPosition)
{
    std::FILE* raw = std::tmpfile();
    ASSERT_NE(raw, nullptr);
    AutoFile file{raw, Obfuscation{KEY}};
    for (size_t pos = 0; pos < 20; ++pos) {
        for (size_t len = 0; len <= 20; ++len) {
            SCOPED_TRACE(testing::Message() << "pos " << pos << " len " << len);
            for (const bool use_buffer_write : {false, true}) {
                const std::vector<std::byte> plain = Pattern(len, unsigned(pos + len + use_buffer_write));
                std::vector<std::byte> source = plain;
                file.seek(int64_t(pos), SEEK_SET);
                if (use_buffer_write) {
                    file.write_buffer(source);
                } else {
                    file.write(source);
                }
                EXPECT_EQ(source, plain); // the caller's bytes are never changed
                EXPECT_EQ(file.tell(), int64_t(pos + len));
                ASSERT_EQ(RawBytes(raw, pos, len), Scrambled(plain, pos));

                std::vector<std::byte> back(len);
                file.seek(int64_t(pos), SEEK_SET);
                if (use_buffer_write) {
                    EXPECT_EQ(file.detail_fread(back), len);
                } else {
                    file.read(back);
                }
                ASSERT_EQ(back, plain);
            }
        }
    }
    // Large writes go out in 4096-byte pieces; the key phase carries over.
    const std::vector<std::byte> big = Pattern(10000, 9);
    file.seek(5, SEEK_SET);
    file.write(big);
    EXPECT_EQ(RawBytes(raw, 5, big.size()), Scrambled(big, 5));
    std::vector<std::byte> back(big.size());
    file.seek(5, SEEK_SET);
    file.read(back);
    EXPECT_EQ(back, big);
}

TEST(AutoFileTest, ThreeBytesFromPositionSixUseKeyBytesSixSevenZero)
{
    std::FILE* raw = std::tmpfile();
    AutoFile file{raw, Obfuscation{KEY}};
    file.write(std::vector<std::byte>(6));
    const std::vector<std::byte> b{std::byte{0xa0}, std::byte{0xb1}, std::byte{0xc2}};
    file.write(b);
    EXPECT_EQ(RawBytes(raw, 6, 3), (std::vector<std::byte>{b[0] ^ KEY[6], b[1] ^ KEY[7], b[2] ^ KEY[0]}));
}

TEST(AutoFileTest, ZeroKeyStoresPlainBytesWithoutKnowingThePosition)
{
    FakeFile fake;
    fake.seekable = false;
    AutoFile file{fake.Open()};
    ExpectIosFailure([&] { file.tell(); }, "AutoFile::tell: position unknown");
    const std::vector<std::byte> data = Pattern(50);
    file.write(data);
    file.write_buffer(data);
    EXPECT_EQ(fake.contents.size(), 100u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), fake.contents.begin()));
    fake.pos = 0;
    std::vector<std::byte> back(50);
    file.read(back);
    EXPECT_EQ(back, data);
}

TEST(AutoFileTest, UnknownPositionRefusesObfuscatedIoUntilASeek)
{
    FakeFile fake;
    fake.contents = Pattern(64);
    fake.seekable = false; // ftell fails at construction
    AutoFile file{fake.Open(), Obfuscation{KEY}};
    const std::vector<std::byte> data = Pattern(16, 1);
    std::vector<std::byte> buf(16);
    ExpectIosFailure([&] { file.write(data); }, "AutoFile::write_buffer: obfuscation position unknown");
    ExpectIosFailure([&] { file.write_buffer(data); }, "AutoFile::write_buffer: obfuscation position unknown");
    EXPECT_EQ(fake.write_calls, 0u);
    ExpectIosFailure([&] { file.read(buf); }, "AutoFile::read: position unknown");
    ExpectIosFailure([&] { file.tell(); }, "AutoFile::tell: position unknown");
    ExpectIosFailure([&] { file.size(); }, "AutoFile::tell: position unknown");
    // The platform cannot seek either.
    ExpectIosFailure([&] { file.seek(0, SEEK_CUR); }, "AutoFile::seek: fseek failed");

    fake.seekable = true;
    file.seek(3, SEEK_SET);
    file.write(data);
    EXPECT_EQ(std::vector<std::byte>(fake.contents.begin() + 3, fake.contents.begin() + 19), Scrambled(data, 3));
    file.seek(-16, SEEK_CUR);
    EXPECT_EQ(file.tell(), 3);
    file.read(buf);
    EXPECT_EQ(buf, data);
    file.seek(0, SEEK_END);
    EXPECT_EQ(file.tell(), 64);
}

// A failed write leaves the position unknown, so the obfuscated stream
// refuses to write on with key bytes that may no longer match the file.
TEST(AutoFileTest, FailedWriteIsNeverContinuedOrRepeated)
{
    for (const bool use_buffer_write : {false, true}) {
        SCOPED_TRACE(use_buffer_write ? "write_buffer" : "write");
        FakeFile fake;
        fake.write_budget = 100;
        AutoFile file{fake.Open(), Obfuscation{KEY}};
        const std::vector<std::byte> data = Pattern(300);
        std::vector<std::byte> source = data;
        ExpectIosFailure([&] { use_buffer_write ? file.write_buffer(source) : file.write(source); },
                         "AutoFile::write_buffer: write failed");
        EXPECT_EQ(source, data);
        EXPECT_EQ(fake.bytes_written, 100u);
        ExpectIosFailure([&] { file.tell(); }, "AutoFile::tell: position unknown");

        fake.write_budget = SIZE_MAX;
        const size_t calls = fake.write_calls;
        ExpectIosFailure([&] { file.write_buffer(source); }, "AutoFile::write_buffer: obfuscation position unknown");
        EXPECT_EQ(fake.write_calls, calls);
        EXPECT_EQ(fake.bytes_written, 100u);
    }
    // Without a key the position is lost too.
    FakeFile fake;
    fake.write_budget = 10;
    AutoFile plain{fake.Open()};
    ExpectIosFailure([&] { plain.write(Pattern(20)); }, "AutoFile::write: write failed");
    ExpectIosFailure([&] { plain.write_buffer(Pattern(20)); }, "AutoFile::write_buffer: write failed");
    ExpectIosFailure([&] { plain.tell(); }, "AutoFile::tell: position unknown");
}

TEST(AutoFileTest, ShortReadsConsumeWhatArrivedAndSayWhy)
{
    std::FILE* raw = std::tmpfile();
    AutoFile file{raw, Obfuscation{KEY}};
    const std::vector<std::byte> data = Pattern(10000);
    file.write(data);
    file.seek(9996, SEEK_SET);
    std::vector<std::byte> ten(10);
    ExpectIosFailure([&] { file.read(ten); }, "AutoFile::read: end of file");
    EXPECT_EQ(file.tell(), 10000);
    EXPECT_TRUE(std::equal(data.end() - 4, data.end(), ten.begin())); // de-obfuscated

    file.seek(0, SEEK_SET);
    file.ignore(10000);
    EXPECT_EQ(file.tell(), 10000);
    file.seek(9000, SEEK_SET);
    ExpectIosFailure([&] { file.ignore(1001); }, "AutoFile::ignore: end of file");
    EXPECT_EQ(file.tell(), 10000);
    EXPECT_EQ(file.detail_fread(ten), 0u);

    FakeFile fake;
    fake.contents = Pattern(10);
    fake.read_error = true;
    AutoFile failing{fake.Open("r")};
    ExpectIosFailure([&] { failing.read(ten); }, "AutoFile::read: fread failed");
    ExpectIosFailure([&] { failing.ignore(5); }, "AutoFile::ignore: fread failed");
    EXPECT_EQ(failing.detail_fread(ten), 0u);
}

TEST(AutoFileTest, SizeKeepsThePositionAndTruncateDoesNotMoveIt)
{
    std::FILE* raw = std::tmpfile();
    AutoFile file{raw};
    file.write(Pattern(1000));
    file.seek(100, SEEK_SET);
    EXPECT_EQ(file.size(), 1000);
    EXPECT_EQ(file.tell(), 100);
    EXPECT_TRUE(file.Commit());

    file.seek(600, SEEK_SET);
    EXPECT_TRUE(file.Truncate(500));
    EXPECT_EQ(file.tell(), 600);
    EXPECT_EQ(file.size(), 500);
    EXPECT_EQ(file.tell(), 600);

    ExpectIosFailure([&] { file.seek(-1, SEEK_SET); }, "AutoFile::seek: fseek failed");
}

TEST(AutoFileTest, KeySetLaterAppliesToTheFollowingBytesOnly)
{
    std::FILE* raw = std::tmpfile();
    AutoFile file{raw};
    const std::vector<std::byte> head = Pattern(9), body = Pattern(12, 4);
    file.write(head);
    file.SetObfuscation(Obfuscation{KEY});
    file.write(body);
    EXPECT_EQ(RawBytes(raw, 0, 9), head);
    EXPECT_EQ(RawBytes(raw, 9, 12), Scrambled(body, 9));
}

TEST(AutoFileTest, NullFileFailsEveryOperationButClosing)
{
    AutoFile file{nullptr, Obfuscation{KEY}};
    EXPECT_TRUE(file.IsNull());
    std::vector<std::byte> buf(4);
    const std::vector<std::pair<std::function<void()>, const char*>> cases{
        {[&] { file.read(buf); }, "AutoFile::read: file handle is nullptr"},
        {[&] { file.detail_fread(buf); }, "AutoFile::read: file handle is nullptr"},
        {[&] { file.ignore(1); }, "AutoFile::ignore: file handle is nullptr"},
        {[&] { file.write(buf); }, "AutoFile::write: file handle is nullptr"},
        {[&] { file.write_buffer(buf); }, "AutoFile::write_buffer: file handle is nullptr"},
        {[&] { file.seek(0, SEEK_SET); }, "AutoFile::seek: file handle is nullptr"},
        {[&] { file.size(); }, "AutoFile::size: file handle is nullptr"},
        {[&] { file.tell(); }, "AutoFile::tell: position unknown"},
    };
    for (const auto& [op, text] : cases) ExpectIosFailure(op, text);
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(file.Truncate(0));
    EXPECT_FALSE(file.feof());
    EXPECT_EQ(file.fclose(), 0);
}

TEST(AutoFileTest, CloseReportsAFailedFlush)
{
    // /dev/full takes writes into the stdio buffer and fails when it is
    // flushed: the explicit close reports it, the destructor only logs.
    AutoFile file{std::fopen("/dev/full", "wb")};
    ASSERT_FALSE(file.IsNull());
    file.write(Pattern(3));
    EXPECT_NE(file.fclose(), 0);
    EXPECT_TRUE(file.IsNull());
    EXPECT_EQ(file.fclose(), 0);

    {
        // Destructors are noexcept: a throw here would end the test program.
        AutoFile dropped{std::fopen("/dev/full", "wb")};
        dropped.write(Pattern(3));
    }
}

TEST(AutoFileTest, MovedFromStreamHoldsNothing)
{
    std::FILE* raw = std::tmpfile();
    AutoFile first{raw, Obfuscation{KEY}};
    first.write(Pattern(5));
    AutoFile second{std::move(first)};
    EXPECT_TRUE(first.IsNull());
    second.write(Pattern(3, 1));
    EXPECT_EQ(second.tell(), 8);
    EXPECT_EQ(RawBytes(raw, 5, 3), Scrambled(Pattern(3, 1), 5));
}

TEST(BufferedReaderTest, ServesFromTheBufferAndReadsLargeRequestsDirectly)
{
    std::FILE* raw = std::tmpfile();
    AutoFile file{raw, Obfuscation{KEY}};
    const std::vector<std::byte> data = Pattern(100);
    file.write(data);
    file.seek(0, SEEK_SET);

    BufferedReader reader{file, 16};
    std::vector<std::byte> out(100);
    std::span<std::byte> rest{out};
    // Nothing is buffered yet: the 40 bytes come from the file, then 16 more
    // are buffered.
    reader.read(rest.first(40));
    EXPECT_EQ(file.tell(), 56);
    // Served by the buffer alone, even when that empties it.
    reader.read(rest.subspan(40, 16));
    EXPECT_EQ(file.tell(), 56);
    // Buffer empty: one byte from the file, then a refill.
    reader.read(rest.subspan(56, 1));
    EXPECT_EQ(file.tell(), 73);
    // Part from the buffer, part from the file; the refill then meets the end
    // of the file and shrinks the buffer to the 3 bytes left.
    reader.read(rest.subspan(57, 40));
    EXPECT_EQ(file.tell(), 100);
    reader.read(rest.subspan(97, 3));
    EXPECT_EQ(out, data);

    std::byte one;
    ExpectIosFailure([&] { reader.read({&one, 1}); }, "AutoFile::read: end of file");
}

TEST(BufferedWriterTest, WritesWholeBuffersAndFlushesTheRest)
{
    FakeFile fake;
    {
        AutoFile file{fake.Open(), Obfuscation{KEY}};
        BufferedWriter writer{file, 64};
        writer.write({});
        writer.flush();
        EXPECT_EQ(fake.write_calls, 0u);

        const std::vector<std::byte> data = Pattern(64);
        writer.write(data);
        EXPECT_EQ(fake.write_calls, 1u);
        EXPECT_EQ(fake.bytes_written, 64u);
        writer.flush(); // nothing buffered
        EXPECT_EQ(fake.write_calls, 1u);

        writer.write(Pattern(100, 1)); // one full buffer out, 36 bytes kept
        EXPECT_EQ(fake.bytes_written, 128u);
        writer << uint32_t{0x04030201};
        EXPECT_EQ(fake.bytes_written, 128u);
    } // the destructor flushes the last 40 bytes
    ASSERT_EQ(fake.contents.size(), 168u);
    std::vector<std::byte> expected = Pattern(64);
    const auto second = Pattern(100, 1);
    expected.insert(expected.end(), second.begin(), second.end());
    for (const int b : {1, 2, 3, 4}) expected.push_back(std::byte(b));
    EXPECT_EQ(fake.contents, Scrambled(expected, 0));
}

TEST(BufferedWriterTest, RoundTripsThroughTheBufferedReader)
{
    std::FILE* raw = std::tmpfile();
    AutoFile file{raw, Obfuscation{KEY}};
    file.write(Pattern(3)); // an odd start position for the key
    std::vector<std::byte> all;
    {
        BufferedWriter writer{file, 50};
        for (size_t len = 0; len < 120; len += 7) {
            const auto piece = Pattern(len, unsigned(len));
            writer.write(piece);
            all.insert(all.end(), piece.begin(), piece.end());
        }
    }
    file.seek(3, SEEK_SET);
    BufferedReader reader{file, 33};
    std::vector<std::byte> back(all.size());
    for (size_t done = 0, step = 1; done < back.size(); done += step, step = step * 3 % 61 + 1) {
        step = std::min(step, back.size() - done);
        reader.read(std::span{back}.subspan(done, step));
    }
    EXPECT_EQ(back, all);
}

// The undo-file pattern: a record and the double SHA-256 of its bytes written
// through a buffered writer to an obfuscated file, read back through a hashing
// reader over a buffered reader, part of it skipped.
TEST(BufferedWriterTest, ChecksummedRecordReadsBackThroughHashVerifier)
{
    std::FILE* raw = std::tmpfile();
    AutoFile file{raw, Obfuscation{KEY}};
    const std::vector<std::byte> blob = Pattern(3000, 5);
    {
        HashWriter hasher;
        hasher << uint32_t{7} << blob;
        BufferedWriter writer{file, 1000};
        writer << uint32_t{7} << blob << hasher.GetHash();
        writer.flush();
    }
    file.seek(0, SEEK_SET);
    BufferedReader reader{file, 512};
    HashVerifier verifier{reader};
    uint32_t n;
    verifier >> n;
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(ReadCompactSize(verifier), blob.size());
    std::vector<std::byte> tail(500);
    verifier.ignore(blob.size() - tail.size());
    verifier.read(tail);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), blob.end() - 500));
    uint256 stored;
    reader >> stored;
    EXPECT_EQ(verifier.GetHash(), stored);
    std::byte extra;
    ExpectIosFailure([&] { reader.read({&extra, 1}); }, "AutoFile::read: end of file");
}

// After a failed flush the writer is broken: the failed bytes are never handed
// to the file again, not by later calls and not by the destructor.
TEST(BufferedWriterTest, FailedFlushIsNeverWrittenAgain)
{
    for (const bool obfuscated : {true, false}) {
        SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
        FakeFile fake;
        fake.write_budget = 100;
        AutoFile file{fake.Open(), obfuscated ? Obfuscation{KEY} : Obfuscation{}};
        {
            BufferedWriter writer{file, 256};
            writer.write(Pattern(200));
            ExpectIosFailure([&] { writer.write(Pattern(100)); }, "AutoFile::write_buffer: write failed");
            EXPECT_EQ(fake.bytes_written, 100u);
            fake.write_budget = SIZE_MAX;
            const size_t calls = fake.write_calls;
            ExpectIosFailure([&] { writer.flush(); }, "BufferedWriter: an earlier write failed");
            ExpectIosFailure([&] { writer.write(Pattern(1)); }, "BufferedWriter: an earlier write failed");
            EXPECT_EQ(fake.write_calls, calls);
        }
        EXPECT_EQ(fake.bytes_written, 100u);
    }
}

TEST(BufferedWriterTest, DestructorOnAFullDiskDoesNotThrow)
{
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    AutoFile file{full, Obfuscation{KEY}};
    {
        BufferedWriter writer{file, 4096};
        ExpectIosFailure([&] { writer.write(Pattern(5000)); }, "AutoFile::write_buffer: write failed");
    }
    {
        BufferedWriter writer{file, 4096};
        // The stream refuses (position lost); the destructor logs that.
        writer.write(Pattern(10));
    }
}

} // namespace
