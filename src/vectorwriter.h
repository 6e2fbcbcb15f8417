// VectorWriter: a write-only stream into a caller's byte vector, starting at
// a given position. Writes overwrite the bytes from the position on and
// append what goes past the end; a start beyond the end first grows the
// vector with zero bytes. P2P payloads and PSBT values are assembled with it.
// It holds a reference to the vector: the caller keeps the vector alive and
// must not shrink it below the writer's position. Not thread-safe.
#ifndef VELTRIX_VECTORWRITER_H
#define VELTRIX_VECTORWRITER_H

#include <serialize.h>
#include <span.h>
#include <util/check.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

class VectorWriter
{
    std::vector<unsigned char>& vchData;
    size_t nPos;

public:
    VectorWriter(std::vector<unsigned char>& data, size_t pos) : vchData{data}, nPos{pos}
    {
        if (nPos > vchData.size()) vchData.insert(vchData.end(), nPos - vchData.size(), 0);
    }

    void write(std::span<const std::byte> src)
    {
        Assert(nPos <= vchData.size());
        const size_t overwrite = std::min(src.size(), vchData.size() - nPos);
        if (overwrite != 0) std::memcpy(vchData.data() + nPos, src.data(), overwrite);
        if (overwrite < src.size()) {
            const unsigned char* rest = UCharCast(src.data()) + overwrite;
            vchData.insert(vchData.end(), rest, UCharCast(src.data()) + src.size());
        }
        nPos += src.size();
    }

    template <typename T>
    VectorWriter& operator<<(const T& obj)
    {
        Serialize(*this, obj);
        return *this;
    }
};

#endif // VELTRIX_VECTORWRITER_H
