// AS maps: a compact bit-string program mapping a 128-bit address (IPv6, or
// IPv4-mapped IPv6) to the number of the autonomous system announcing it.
// Four instructions (RETURN, JUMP, MATCH, DEFAULT) with prefix-coded
// operands; SanityCheckAsmap proves a map safe to interpret, and only
// checked maps are ever interpreted.
//
// Pure functions apart from logging; a loaded map is read-only and shared.
#ifndef VELTRIX_UTIL_ASMAP_H
#define VELTRIX_UTIL_ASMAP_H

#include <uint256.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The AS number of a 16-byte address under a checked map; 0 for none.
uint32_t InterpretAsmap(std::span<const std::byte> asmap, std::span<const std::byte> ip);

// Whether every path through the map is well-formed for `bits` input bits.
bool SanityCheckAsmap(std::span<const std::byte> asmap, int bits);

// SanityCheckAsmap over 128 input bits, logging a warning on failure.
bool CheckStandardAsmap(std::span<const std::byte> data);

// The map in a file, or empty when it cannot be read or fails the check.
std::vector<std::byte> DecodeAsmap(const fs::path& path);

// Identifies a map: zero for none, else the double SHA-256 of its bytes.
uint256 AsmapVersion(std::span<const std::byte> data);

// The map carried in the program.
std::span<const std::byte> EmbeddedAsmap();

#endif // VELTRIX_UTIL_ASMAP_H
