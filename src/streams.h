// The byte streams that serialization reads and writes through.
//
//   DataStream      growable in-memory buffer with a read position
//   SpanReader      reads forward through bytes owned by someone else
//   AutoFile        an owned C file, optionally XOR-obfuscated by position
//   BufferedReader  read-ahead buffer over an AutoFile
//   BufferedWriter  write-behind buffer over an AutoFile
//   BufferedFile    rewindable ring buffer over an AutoFile, for block-file scans
//   HashVerifier    a reader that also hashes every byte it passes on
//
// Every reading stream fills the whole span it is given or throws
// std::ios_base::failure with a fixed text naming the stream and the
// operation; writing streams accept every byte or throw. After a stream threw
// it is not used further (BufferedFile excepted, which may be repositioned).
//
// No stream takes a lock: each belongs to one thread at a time.
#ifndef VELTRIX_STREAMS_H
#define VELTRIX_STREAMS_H

#include <hash.h>
#include <serialize.h>
#include <span.h>
#include <support/cleanse.h>
#include <util/check.h>
#include <util/obfuscation.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Wipes memory before handing it back, so message payloads and database
// values that passed through a DataStream do not linger in freed heap.
template <typename T>
struct zero_after_free_allocator {
    using value_type = T;

    zero_after_free_allocator() noexcept = default;
    template <typename U>
    zero_after_free_allocator(const zero_after_free_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (p != nullptr) MemoryCleanse(p, sizeof(T) * n);
        std::allocator<T>{}.deallocate(p, n);
    }

    template <typename U>
    bool operator==(const zero_after_free_allocator<U>&) const noexcept { return true; }
};

using SerializeData = std::vector<std::byte, zero_after_free_allocator<std::byte>>;

// Reads forward through a byte range that the caller keeps alive.
class SpanReader
{
    std::span<const std::byte> m_data;

public:
    explicit SpanReader(std::span<const std::byte> data) : m_data{data} {}
    explicit SpanReader(std::span<const unsigned char> data) : m_data{std::as_bytes(data)} {}

    template <typename T>
    SpanReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    size_t size() const { return m_data.size(); }
    bool empty() const { return m_data.empty(); }

    void read(std::span<std::byte> dst)
    {
        if (dst.empty()) return;
        if (dst.size() > m_data.size()) throw std::ios_base::failure{"SpanReader::read(): end of data"};
        std::memcpy(dst.data(), m_data.data(), dst.size());
        m_data = m_data.subspan(dst.size());
    }

    void ignore(size_t n)
    {
        if (n > m_data.size()) throw std::ios_base::failure{"SpanReader::ignore(): end of data"};
        m_data = m_data.subspan(n);
    }
};

// A growable byte buffer with a read position. Writes append at the end;
// reads take bytes from the read position. Once a read or skip consumes the
// last byte the buffer is emptied (capacity kept), so a stream reused for
// message after message does not grow. The container accessors (size, data,
// begin, operator[], resize, ...) see only the unread bytes.
class DataStream
{
protected:
    using vector_type = SerializeData;
    vector_type vch;
    vector_type::size_type m_read_pos{0};

public:
    using size_type = vector_type::size_type;
    using difference_type = vector_type::difference_type;
    using value_type = vector_type::value_type;
    using reference = vector_type::reference;
    using const_reference = vector_type::const_reference;
    using iterator = vector_type::iterator;
    using const_iterator = vector_type::const_iterator;

    DataStream() = default;
    explicit DataStream(std::span<const std::byte> bytes) { write(bytes); }
    explicit DataStream(std::span<const unsigned char> bytes) : DataStream{std::as_bytes(bytes)} {}

    // The unread bytes as text.
    std::string str() const { return std::string{reinterpret_cast<const char*>(data()), size()}; }

    const_iterator begin() const { return vch.begin() + difference_type(m_read_pos); }
    iterator begin() { return vch.begin() + difference_type(m_read_pos); }
    const_iterator end() const { return vch.end(); }
    iterator end() { return vch.end(); }
    size_type size() const { return vch.size() - m_read_pos; }
    bool empty() const { return vch.size() == m_read_pos; }
    void resize(size_type n, value_type c = value_type{}) { vch.resize(n + m_read_pos, c); }
    void reserve(size_type n) { vch.reserve(n + m_read_pos); }
    const_reference operator[](size_type pos) const { return vch[pos + m_read_pos]; }
    reference operator[](size_type pos) { return vch[pos + m_read_pos]; }
    void clear()
    {
        vch.clear();
        m_read_pos = 0;
    }
    value_type* data() { return vch.data() + m_read_pos; }
    const value_type* data() const { return vch.data() + m_read_pos; }

    void read(std::span<value_type> dst)
    {
        if (dst.empty()) return;
        const size_type next{ConsumeEnd(dst.size(), "DataStream::read(): end of data")};
        std::memcpy(dst.data(), &vch[m_read_pos], dst.size());
        Consume(next);
    }

    void ignore(size_t num_ignore)
    {
        // No shortcut for zero: skipping nothing at the end still empties.
        Consume(ConsumeEnd(num_ignore, "DataStream::ignore(): end of data"));
    }

    void write(std::span<const value_type> src)
    {
        // resize + memcpy: the vector's range insert constructs element by
        // element for an allocator other than std::allocator.
        if (src.empty()) return;
        const size_type old_size{vch.size()};
        vch.resize(old_size + src.size());
        std::memcpy(vch.data() + old_size, src.data(), src.size());
    }

    template <typename T>
    DataStream& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    DataStream& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    // Heap use for message accounting: the object plus the allocator's
    // rounding of its buffer (capacity + 31, down to a multiple of 16).
    size_t GetMemoryUsage() const noexcept
    {
        return sizeof(*this) + (vch.capacity() == 0 ? 0 : (vch.capacity() + 31) & ~size_t{15});
    }

private:
    size_type ConsumeEnd(size_t n, const char* error) const
    {
        if (n > vch.size() - m_read_pos) throw std::ios_base::failure{error};
        return m_read_pos + n;
    }
    void Consume(size_type next)
    {
        if (next == vch.size()) {
            m_read_pos = 0;
            vch.clear();
        } else {
            m_read_pos = next;
        }
    }
};

// An owned C file as a stream. Keeps the file position itself so that an
// obfuscation key can be applied by position: the byte at offset p is stored
// XORed with key byte p mod 8. The position is taken with ftell when the
// stream is built; it is lost when that fails and after a failed write, and
// found again by a successful seek. An obfuscated stream refuses to read or
// write while it does not know its position; an unobfuscated one does not
// care.
//
// The caller's bytes are never changed: obfuscated writes XOR a private copy,
// so a buffer whose write failed still holds the plain bytes.
class AutoFile
{
public:
    // Takes ownership of file (which may be null).
    explicit AutoFile(std::FILE* file, const Obfuscation& obfuscation = {});
    AutoFile(AutoFile&& other) noexcept;
    AutoFile(const AutoFile&) = delete;
    AutoFile& operator=(const AutoFile&) = delete;
    AutoFile& operator=(AutoFile&&) = delete;
    // Closes a file still held; a failed close is logged, never thrown.
    ~AutoFile();

    // Gives up and closes the file; fclose's result, 0 when there was none.
    // Writers call it and check the result.
    int fclose();

    bool IsNull() const { return m_file == nullptr; }
    // The C stream's end-of-file indicator.
    bool feof() const { return m_file != nullptr && std::feof(m_file); }

    // Applies from the next byte read or written on.
    void SetObfuscation(const Obfuscation& obfuscation) { m_obfuscation = obfuscation; }

    // Reads up to dst.size() bytes; fewer at the end of the file or on an
    // error (tell them apart with feof). The raw read under the buffered
    // readers.
    size_t detail_fread(std::span<std::byte> dst);

    void read(std::span<std::byte> dst);
    void ignore(size_t n);
    void write(std::span<const std::byte> src);
    // The write that BufferedWriter flushes through; same as write but with
    // its own failure texts.
    void write_buffer(std::span<const std::byte> src);

    // origin is SEEK_SET, SEEK_CUR or SEEK_END.
    void seek(int64_t offset, int origin);
    // The tracked position; never asks the platform.
    int64_t tell();
    // The file's length; the position is kept.
    int64_t size();

    // fsync; false on failure or without a file.
    bool Commit();
    // The position does not change.
    bool Truncate(unsigned size);

    template <typename T>
    AutoFile& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

    template <typename T>
    AutoFile& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

private:
    std::FILE* m_file;
    Obfuscation m_obfuscation;
    std::optional<int64_t> m_position;

    bool Fwrite(std::span<const std::byte> src);
    void WriteObfuscated(std::span<const std::byte> src);
};

// Read-ahead buffer over an AutoFile (not owned). A request the buffer can
// serve never touches the file; a larger remainder is read straight from the
// file, and the buffer is then refilled with what follows it.
class BufferedReader
{
    AutoFile& m_src;
    std::vector<std::byte> m_buf;
    size_t m_buf_pos;

public:
    explicit BufferedReader(AutoFile& file, size_t size = size_t{1} << 16)
        : m_src{file}, m_buf(size), m_buf_pos{size} {}

    void read(std::span<std::byte> dst)
    {
        if (const size_t n{std::min(dst.size(), m_buf.size() - m_buf_pos)}) {
            std::memcpy(dst.data(), m_buf.data() + m_buf_pos, n);
            m_buf_pos += n;
            dst = dst.subspan(n);
        }
        if (!dst.empty()) {
            Assert(m_buf_pos == m_buf.size());
            m_src.read(dst);
            m_buf_pos = 0;
            // A short refill at the end of the file shrinks the buffer.
            m_buf.resize(m_src.detail_fread(m_buf));
        }
    }

    template <typename T>
    BufferedReader& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

// Write-behind buffer over an AutoFile (not owned): bytes reach the file a
// whole buffer at a time, on flush, and on destruction.
//
// A failed flush leaves the writer broken: its later writes and flushes throw
// without touching the file, and the destructor writes nothing, so no byte is
// ever handed to the file twice. Callers that need to know the last write
// worked flush explicitly; the destructor cannot report (it logs).
class BufferedWriter
{
    AutoFile& m_dst;
    std::vector<std::byte> m_buf;
    size_t m_buf_pos{0};
    bool m_failed{false};

public:
    explicit BufferedWriter(AutoFile& file, size_t size = size_t{1} << 16) : m_dst{file}, m_buf(size)
    {
        Assert(size > 0);
    }
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;
    ~BufferedWriter();

    void write(std::span<const std::byte> src)
    {
        while (!src.empty()) {
            if (m_failed) ThrowFailed();
            const size_t n{std::min(src.size(), m_buf.size() - m_buf_pos)};
            std::memcpy(m_buf.data() + m_buf_pos, src.data(), n);
            m_buf_pos += n;
            src = src.subspan(n);
            if (m_buf_pos == m_buf.size()) flush();
        }
    }

    void flush()
    {
        if (m_failed) ThrowFailed();
        if (m_buf_pos == 0) return;
        m_failed = true;
        m_dst.write_buffer(std::span{m_buf}.first(m_buf_pos));
        m_failed = false;
        m_buf_pos = 0;
    }

    template <typename T>
    BufferedWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }

private:
    [[noreturn]] static void ThrowFailed();
};

// Reads a file through a ring buffer so that the reader can go back a bounded
// distance (the rewind), scan forward for a byte, and cap how far reads may
// go. The block-file import walks block files with it. The AutoFile (not
// owned) outlives it and is only read forward.
//
// The byte at stream position p lives at ring index p % buffer size; the ring
// holds the positions [nSrcPos - size, nSrcPos), and a refill never
// overwrites the last nRewind bytes before the read position.
class BufferedFile
{
    AutoFile& m_src;
    uint64_t nSrcPos{0};     // bytes taken from the file so far
    uint64_t m_read_pos{0};  // position of the next byte to read
    uint64_t nReadLimit;     // reads may not pass this position
    uint64_t nRewind;        // read bytes that must survive refills
    std::vector<std::byte> vchBuf;

    void Fill();
    // Moves the read position up to length bytes on, within what the ring
    // holds (filling it first when it is used up); the ring index and the
    // step taken.
    std::pair<std::byte*, size_t> AdvanceStream(size_t length);

public:
    // rewind must be smaller than buf_size.
    BufferedFile(AutoFile& file, uint64_t buf_size, uint64_t rewind);

    bool eof() const { return m_read_pos == nSrcPos && m_src.feof(); }

    void read(std::span<std::byte> dst);
    // Moves forward to file_pos (not before the read position) without
    // copying; the read limit applies.
    void SkipTo(uint64_t file_pos);

    uint64_t GetPos() const { return m_read_pos; }
    // Moves the read position within what the ring still holds, clamped to
    // the oldest byte held and to nSrcPos; true when it landed on pos.
    bool SetPos(uint64_t pos);
    // Reads may not pass pos (no limit without an argument). A pos before the
    // read position is refused (false) and the limit stays.
    bool SetLimit(uint64_t pos = std::numeric_limits<uint64_t>::max());

    // Moves the read position to the next occurrence of byte, which the next
    // read returns. Ignores the read limit; at the end of the file the fill's
    // end-of-file failure ends the search.
    void FindByte(std::byte byte);

    template <typename T>
    BufferedFile& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }
};

// A reader over a source stream (DataStream, AutoFile, BufferedReader, ...)
// that feeds exactly the bytes it reads or skips to its own HashWriter, so a
// checksum stored after the data can be compared with GetHash(). The source's
// failures pass through; the hash then covers only completed reads.
template <typename Source>
class HashVerifier
{
    HashWriter m_hasher;
    Source& m_source;

public:
    explicit HashVerifier(Source& source) : m_source{source} {}

    void read(std::span<std::byte> dst)
    {
        m_source.read(dst);
        m_hasher.write(dst);
    }

    void ignore(size_t num_bytes)
    {
        std::byte data[1024];
        while (num_bytes > 0) {
            const size_t now{std::min<size_t>(num_bytes, sizeof(data))};
            read(std::span{data, now});
            num_bytes -= now;
        }
    }

    template <typename T>
    HashVerifier& operator>>(T&& obj)
    {
        Unserialize(*this, obj);
        return *this;
    }

    // The double SHA-256 of everything read and skipped so far.
    uint256 GetHash() const { return m_hasher.GetHash(); }
};

#endif // VELTRIX_STREAMS_H
