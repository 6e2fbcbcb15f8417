/*
 * Names, opens, extends and commits the numbered files. Allocate and Flush get their handle from
 * Open, which takes its path from FileName, and both close it again, while a direct caller of Open
 * must do so itself. A null position stops at Open, so no file is created for it. A failed fclose
 * counts as failure in both, since a write error may surface only there.
 */
#include <flatfile.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/fs_helpers.h>

#include <stdexcept>

std::string FlatFilePos::ToString() const
{
    return tinyformat::format("FlatFilePos(nFile=%i, nPos=%i)", nFile, nPos);
}

FlatFileSeq::FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size)
    : m_dir(std::move(dir)), m_prefix(prefix), m_chunk_size(chunk_size)
{
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

fs::path FlatFileSeq::FileName(const FlatFilePos& pos) const
{
    return m_dir / fs::PathFromUtf8(tinyformat::format("%s%05u.dat", m_prefix, pos.nFile));
}

FILE* FlatFileSeq::Open(const FlatFilePos& pos, bool read_only) const
{
    if (pos.IsNull()) return nullptr;
    const fs::path path{FileName(pos)};
    // Runs for read-only opens too, so a missing directory is created even when the file then
    // cannot be opened.
    fs::create_directories(path.parent_path());
    FILE* file = fsbridge::fopen(path, read_only ? "rb" : "rb+");
    // Tried second because "wb+" empties an existing file, while "rb+" keeps its bytes but cannot
    // create one.
    if (!file && !read_only) file = fsbridge::fopen(path, "wb+");
    if (!file) {
        LogError("Unable to open file %s", fs::PathToUtf8(path));
        return nullptr;
    }
    if (pos.nPos && fseek(file, pos.nPos, SEEK_SET)) {
        LogError("Unable to seek to position %u of %s", pos.nPos, fs::PathToUtf8(path));
        if (fclose(file) != 0) LogError("Unable to close file %s", fs::PathToUtf8(path));
        return nullptr;
    }
    return file;
}

size_t FlatFileSeq::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const
{
    out_of_space = false;
    const uint64_t chunk{m_chunk_size};
    // Both counts round up, in 64 bits so that a position near the 32-bit limit cannot wrap. With
    // chunks of 100, nPos 150 and add_size 100 they are 2 and 3, so new_size is 300 and inc_size
    // 150, counted from nPos and not from the old chunk's end.
    const unsigned int n_old_chunks = (uint64_t{pos.nPos} + chunk - 1) / chunk;
    const unsigned int n_new_chunks = (uint64_t{pos.nPos} + add_size + chunk - 1) / chunk;
    if (n_new_chunks <= n_old_chunks) return 0;

    const uint64_t new_size = uint64_t{n_new_chunks} * chunk;
    const uint64_t inc_size = new_size - pos.nPos;
    if (!CheckDiskSpace(m_dir, inc_size)) {
        out_of_space = true;
        return 0;
    }
    FILE* file = Open(pos);
    if (!file) return 0;
    LogDebug(VeltrixLog::VALIDATION, "Pre-allocating up to position 0x%x in %s%05u.dat\n", new_size, m_prefix, pos.nFile);
    AllocateFileRange(file, pos.nPos, inc_size);
    if (fclose(file) != 0) {
        LogError("Cannot close file %s%05u.dat after extending it with %u bytes", m_prefix, pos.nFile, inc_size);
        return 0;
    }
    return inc_size;
}

bool FlatFileSeq::Flush(const FlatFilePos& pos, bool finalize) const
{
    FILE* file = Open(FlatFilePos(pos.nFile, 0)); // writable, so a missing file is created
    if (!file) {
        LogError("%s: failed to open file %d\n", __func__, pos.nFile);
        return false;
    }
    auto close_after_failure = [&] {
        if (fclose(file) != 0) LogError("Failed to close file %d", pos.nFile);
    };
    // Cut before the commit, so that the new length is committed as well.
    if (finalize && !TruncateFile(file, pos.nPos)) {
        LogError("%s: failed to truncate file %d\n", __func__, pos.nFile);
        close_after_failure();
        return false;
    }
    if (!FileCommit(file)) {
        LogError("%s: failed to commit file %d\n", __func__, pos.nFile);
        close_after_failure();
        return false;
    }
    if (fclose(file) != 0) {
        LogError("Failed to close file %d after flush", pos.nFile);
        return false;
    }
    return true;
}
