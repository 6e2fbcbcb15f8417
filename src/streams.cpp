#include <streams.h>

#include <logging.h>
#include <util/fs_helpers.h>
#include <util/syserror.h>

#include <array>
#include <cerrno>
#include <exception>

#include <sys/types.h>

AutoFile::AutoFile(std::FILE* file, const Obfuscation& obfuscation) : m_file{file}, m_obfuscation{obfuscation}
{
    if (m_file != nullptr) {
        // On a stream that cannot seek, such as a pipe, ftello fails and the position stays empty.
        // Plain reads and writes still work then.
        if (const off_t pos{ftello(m_file)}; pos >= 0) m_position = pos;
    }
}

// The source is left with a null file, so its destructor closes nothing and the handle is closed
// once.
AutoFile::AutoFile(AutoFile&& other) noexcept
    : m_file{std::exchange(other.m_file, nullptr)}, m_obfuscation{other.m_obfuscation}, m_position{other.m_position}
{
}

AutoFile::~AutoFile()
{
    if (fclose() != 0) {
        LogError("Failed to close file: %s", SysErrorString(errno));
    }
}

int AutoFile::fclose()
{
    // The member is cleared before closing, so a second call, or the destructor after an explicit
    // close, returns 0 and does not touch the handle again, even when this close fails.
    if (std::FILE* file{std::exchange(m_file, nullptr)}) return std::fclose(file);
    return 0;
}

size_t AutoFile::detail_fread(std::span<std::byte> dst)
{
    if (m_file == nullptr) throw std::ios_base::failure{"AutoFile::read: file handle is nullptr"};
    const size_t ret{std::fread(dst.data(), 1, dst.size(), m_file)};
    if (m_obfuscation) {
        if (!m_position) throw std::ios_base::failure{"AutoFile::read: position unknown"};
        // Only the ret bytes that arrived are unmasked, using the position from before this read.
        // The advance below must therefore come after it.
        m_obfuscation(dst.first(ret), size_t(*m_position));
    }
    if (m_position) *m_position += int64_t(ret);
    return ret;
}

void AutoFile::read(std::span<std::byte> dst)
{
    if (detail_fread(dst) != dst.size()) {
        throw std::ios_base::failure{feof() ? "AutoFile::read: end of file" : "AutoFile::read: fread failed"};
    }
}

void AutoFile::ignore(size_t n)
{
    // Skipping reads and discards instead of seeking, so running past the end is noticed here; a
    // seek beyond the end would succeed.
    if (m_file == nullptr) throw std::ios_base::failure{"AutoFile::ignore: file handle is nullptr"};
    std::array<std::byte, 4096> scratch;
    while (n > 0) {
        const size_t want{std::min(n, scratch.size())};
        const size_t got{std::fread(scratch.data(), 1, want, m_file)};
        // Count what was consumed even on a short read, so tell() stays true.
        if (m_position) *m_position += int64_t(got);
        if (got != want) {
            throw std::ios_base::failure{feof() ? "AutoFile::ignore: end of file" : "AutoFile::ignore: fread failed"};
        }
        n -= got;
    }
}

void AutoFile::write(std::span<const std::byte> src)
{
    if (m_file == nullptr) throw std::ios_base::failure{"AutoFile::write: file handle is nullptr"};
    if (m_obfuscation) {
        WriteObfuscated(src);
        return;
    }
    if (!Fwrite(src)) {
        // Part of the bytes may have gone out.
        m_position.reset();
        throw std::ios_base::failure{"AutoFile::write: write failed"};
    }
    if (m_position) *m_position += int64_t(src.size());
}

void AutoFile::write_buffer(std::span<const std::byte> src)
{
    if (m_file == nullptr) throw std::ios_base::failure{"AutoFile::write_buffer: file handle is nullptr"};
    if (m_obfuscation) {
        WriteObfuscated(src);
        return;
    }
    if (!Fwrite(src)) {
        m_position.reset();
        throw std::ios_base::failure{"AutoFile::write_buffer: write failed"};
    }
    if (m_position) *m_position += int64_t(src.size());
}

bool AutoFile::Fwrite(std::span<const std::byte> src)
{
    // The error indicator counts too: glibc can report a full count for an
    // unbuffered stream whose write failed, and a buffered stream may have
    // failed to flush earlier bytes inside this fwrite.
    return std::fwrite(src.data(), 1, src.size(), m_file) == src.size() && !std::ferror(m_file);
}

void AutoFile::WriteObfuscated(std::span<const std::byte> src)
{
    if (!m_position) throw std::ios_base::failure{"AutoFile::write_buffer: obfuscation position unknown"};
    std::array<std::byte, 4096> scratch;
    while (!src.empty()) {
        const size_t n{std::min(src.size(), scratch.size())};
        std::memcpy(scratch.data(), src.data(), n);
        // Each chunk is masked at its own file offset. Writing 5000 bytes from position 100 masks
        // 4096 bytes at 100, then 904 at 4196.
        m_obfuscation(std::span{scratch}.first(n), size_t(*m_position));
        if (!Fwrite(std::span{scratch}.first(n))) {
            // Where the file stands is unknown now; writing on (or writing the
            // same bytes again) would scramble them with the wrong key bytes.
            m_position.reset();
            throw std::ios_base::failure{"AutoFile::write_buffer: write failed"};
        }
        *m_position += int64_t(n);
        src = src.subspan(n);
    }
}

void AutoFile::seek(int64_t offset, int origin)
{
    if (m_file == nullptr) throw std::ios_base::failure{"AutoFile::seek: file handle is nullptr"};
    if (fseeko(m_file, off_t(offset), origin) != 0) {
        throw std::ios_base::failure{feof() ? "AutoFile::seek: end of file" : "AutoFile::seek: fseek failed"};
    }
    if (origin == SEEK_SET) {
        m_position = offset;
    } else if (origin == SEEK_CUR && m_position) {
        *m_position += offset;
    } else {
        // Reached for SEEK_END, and for SEEK_CUR when the position was unknown. The new offset
        // cannot be computed in either case, so the platform is asked.
        const off_t pos{ftello(m_file)};
        if (pos < 0) throw std::ios_base::failure{"AutoFile::seek: ftell failed"};
        m_position = pos;
    }
}

int64_t AutoFile::tell()
{
    if (!m_position) throw std::ios_base::failure{"AutoFile::tell: position unknown"};
    return *m_position;
}

int64_t AutoFile::size()
{
    if (m_file == nullptr) throw std::ios_base::failure{"AutoFile::size: file handle is nullptr"};
    // Taken first, so an unknown position throws before the file is moved.
    const int64_t current{tell()};
    seek(0, SEEK_END);
    const int64_t file_size{tell()};
    seek(current, SEEK_SET);
    return file_size;
}

bool AutoFile::Commit()
{
    // FileCommit(nullptr) would flush every stream of the process.
    return m_file != nullptr && FileCommit(m_file);
}

bool AutoFile::Truncate(unsigned size)
{
    return m_file != nullptr && TruncateFile(m_file, size);
}

BufferedWriter::~BufferedWriter()
{
    // After a failure the buffer's bytes may be partly in the file already.
    if (m_failed || m_buf_pos == 0) return;
    // An exception leaving a destructor would terminate the process, so the failure ends in the
    // log.
    try {
        flush();
    } catch (const std::exception& e) {
        LogError("Failed to write buffered file data: %s", e.what());
    }
}

void BufferedWriter::ThrowFailed()
{
    throw std::ios_base::failure{"BufferedWriter: an earlier write failed"};
}

BufferedFile::BufferedFile(AutoFile& file, uint64_t buf_size, uint64_t rewind)
    : m_src{file}, nReadLimit{std::numeric_limits<uint64_t>::max()}, nRewind{rewind}, vchBuf(buf_size)
{
    // This also rules out an empty ring, which the modulo by its size relies on, and lets Fill ask
    // for at least one byte.
    Assert(rewind < buf_size);
}

void BufferedFile::Fill()
{
    const size_t pos{size_t(nSrcPos % vchBuf.size())};
    // Stops at the physical end of the ring and spares the last nRewind bytes. With size 100,
    // nRewind 20 and nSrcPos 230, pos is 30 and the limit is min(70, 80) = 70, so positions 130 to
    // 199 are overwritten and 200 to 229 survive.
    const size_t read_now{std::min<size_t>(vchBuf.size() - pos, vchBuf.size() - nRewind)};
    const size_t got{m_src.detail_fread(std::span{vchBuf}.subspan(pos, read_now))};
    // A short read is fine, since callers loop; only a read that yields nothing is a failure.
    if (got == 0) {
        throw std::ios_base::failure{m_src.feof() ? "BufferedFile::Fill: end of file" : "BufferedFile::Fill: fread failed"};
    }
    nSrcPos += got;
}

std::pair<std::byte*, size_t> BufferedFile::AdvanceStream(size_t length)
{
    Assert(m_read_pos <= nSrcPos);
    // m_read_pos + length > nReadLimit, without overflow; SetPos may have put
    // the read position beyond the limit.
    if (m_read_pos > nReadLimit || length > nReadLimit - m_read_pos) {
        throw std::ios_base::failure{"Attempt to position past buffer limit"};
    }
    if (m_read_pos == nSrcPos) Fill();
    const size_t buf_offset{size_t(m_read_pos % vchBuf.size())};
    // The step is one contiguous run, so it may be shorter than length. With size 100, read
    // position 190, nSrcPos 250 and length 30, the offset is 90 and the step min(30, 10, 60) = 10;
    // the caller asks again for the other 20.
    const size_t step{std::min({length, vchBuf.size() - buf_offset, size_t(nSrcPos - m_read_pos)})};
    m_read_pos += step;
    return {vchBuf.data() + buf_offset, step};
}

void BufferedFile::read(std::span<std::byte> dst)
{
    while (!dst.empty()) {
        const auto [buf, step]{AdvanceStream(dst.size())};
        std::memcpy(dst.data(), buf, step);
        dst = dst.subspan(step);
    }
}

void BufferedFile::SkipTo(uint64_t file_pos)
{
    Assert(file_pos >= m_read_pos);
    while (m_read_pos < file_pos) AdvanceStream(size_t(file_pos - m_read_pos));
}

bool BufferedFile::SetPos(uint64_t pos)
{
    const uint64_t size{vchBuf.size()};
    // With size 100 and nSrcPos 250, positions 150 to 250 can be reached; asking for 120 lands on
    // 150 and returns false. Position 250 itself is allowed, and the next read then fills.
    if (nSrcPos > size && pos < nSrcPos - size) {
        // Gone from the ring; the oldest byte it still holds.
        m_read_pos = nSrcPos - size;
        return false;
    }
    if (pos > nSrcPos) {
        m_read_pos = nSrcPos;
        return false;
    }
    m_read_pos = pos;
    return true;
}

bool BufferedFile::SetLimit(uint64_t pos)
{
    // A limit equal to the read position is accepted; the next read of one or more bytes then
    // throws.
    if (pos < m_read_pos) return false;
    nReadLimit = pos;
    return true;
}

void BufferedFile::FindByte(std::byte byte)
{
    // The ring index is kept by addition and wrap-around, not a division per
    // pass.
    size_t buf_offset{size_t(m_read_pos % vchBuf.size())};
    while (true) {
        if (m_read_pos == nSrcPos) Fill();
        // Searches only up to the ring's physical end or the last byte loaded, whichever comes
        // first, as memchr needs contiguous memory.
        const size_t len{std::min<size_t>(vchBuf.size() - buf_offset, nSrcPos - m_read_pos)};
        const std::byte* start{vchBuf.data() + buf_offset};
        if (const void* hit{std::memchr(start, std::to_integer<int>(byte), len)}) {
            // Stops on the match without consuming it, so searching again for the same byte finds
            // the same place unless the caller reads past it.
            m_read_pos += size_t(static_cast<const std::byte*>(hit) - start);
            return;
        }
        m_read_pos += len;
        buf_offset += len;
        if (buf_offset >= vchBuf.size()) buf_offset = 0;
    }
}
