// Flag lists packed eight to a byte, least significant bit first: flag i is
// bit (i mod 8) of byte (i div 8). The partial merkle tree stores its flags
// this way. Unpacking yields 8 flags per byte, so the unused high bits of the
// last byte come back as flags too. Pure functions.
#ifndef VELTRIX_UTIL_BITPACK_H
#define VELTRIX_UTIL_BITPACK_H

#include <cstddef>
#include <span>
#include <vector>

// (flags.size() + 7) / 8 bytes; the bits past the last flag are 0.
inline std::vector<unsigned char> PackFlagBits(const std::vector<bool>& flags)
{
    std::vector<unsigned char> bytes((flags.size() + 7) / 8, 0);
    for (size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) bytes[i / 8] |= static_cast<unsigned char>(1U << (i % 8));
    }
    return bytes;
}

inline std::vector<bool> UnpackFlagBits(std::span<const unsigned char> bytes)
{
    std::vector<bool> flags(bytes.size() * 8);
    for (size_t i = 0; i < flags.size(); ++i) {
        flags[i] = (bytes[i / 8] >> (i % 8)) & 1;
    }
    return flags;
}

#endif // VELTRIX_UTIL_BITPACK_H
