// A flat file sequence is a numbered series of append-only files in one
// directory named from one prefix (blk00000.dat, blk00001.dat, ...).
// FlatFilePos names a byte in such a sequence; FlatFileSeq turns positions
// into file names, opens files at a position, grows them in whole chunks
// ahead of the writer and flushes or finalizes (truncates) them. What the
// bytes mean is the caller's business.
//
// FlatFileSeq is immutable and every call opens and closes its own handle,
// so any thread may use it; writers of one file are serialized by its owner.
#ifndef VELTRIX_FLATFILE_H
#define VELTRIX_FLATFILE_H

#include <serialize.h>
#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct FlatFilePos {
    // -1 marks the null position.
    int32_t nFile{-1};
    uint32_t nPos{0};

    SERIALIZE_METHODS(FlatFilePos, obj) { READWRITE(VARINT(obj.nFile), VARINT(obj.nPos)); }

    FlatFilePos() = default;
    FlatFilePos(int nFileIn, unsigned int nPosIn) : nFile(nFileIn), nPos(nPosIn) {}

    friend bool operator==(const FlatFilePos& a, const FlatFilePos& b) = default;

    bool IsNull() const { return nFile == -1; }

    std::string ToString() const;
};

class FlatFileSeq
{
private:
    const fs::path m_dir;
    const char* const m_prefix;
    const size_t m_chunk_size;

public:
    // Throws std::invalid_argument for a chunk size of 0.
    FlatFileSeq(fs::path dir, const char* prefix, size_t chunk_size);

    // The directory joined with "<prefix><nFile, 5 digits at least>.dat".
    fs::path FileName(const FlatFilePos& pos) const;

    // The position's file, positioned at nPos; null (and logged) on failure,
    // null without a line for a null position. Writable opens create the
    // file. The caller owns the handle.
    FILE* Open(const FlatFilePos& pos, bool read_only = false) const;

    // Grows the file in whole chunks so that add_size bytes from pos fit.
    // Returns the bytes added (0 when they already fit or on failure);
    // out_of_space is set when the volume lacks the room plus 50 MiB.
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;

    // Commits the file to disk; with finalize, first cuts it to nPos bytes.
    bool Flush(const FlatFilePos& pos, bool finalize = false) const;
};

#endif // VELTRIX_FLATFILE_H
