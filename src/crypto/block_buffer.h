// The input buffering shared by the Merkle-Damgard hashes (SHA-1, SHA-256,
// SHA-512, RIPEMD-160): a partial block waits in the hasher's buffer, whole
// blocks are compressed straight from the caller's memory.
#ifndef VELTRIX_CRYPTO_BLOCK_BUFFER_H
#define VELTRIX_CRYPTO_BLOCK_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// Appends len bytes to a hash state whose partial block is buf (BLOCK bytes)
// and whose input count is bytes. compress(ptr, n) compresses n whole blocks
// that start at ptr.
template <size_t BLOCK, typename Compress>
inline void WriteToBlocks(unsigned char* buf, uint64_t& bytes, const unsigned char* data, size_t len,
                          Compress&& compress)
{
    const unsigned char* end = data + len;
    size_t fill = bytes % BLOCK;
    if (fill && fill + len >= BLOCK) {
        // Complete the buffered block first.
        std::memcpy(buf + fill, data, BLOCK - fill);
        bytes += BLOCK - fill;
        data += BLOCK - fill;
        compress(buf, size_t{1});
        fill = 0;
    }
    if (const size_t blocks = static_cast<size_t>(end - data) / BLOCK) {
        compress(data, blocks);
        data += BLOCK * blocks;
        bytes += BLOCK * blocks;
    }
    if (end > data) {
        std::memcpy(buf + fill, data, static_cast<size_t>(end - data));
        bytes += static_cast<uint64_t>(end - data);
    }
}

#endif // VELTRIX_CRYPTO_BLOCK_BUFFER_H
