// Text form of BIP32 derivation paths: "m/0'/1/2'" and the like.
//
// ParseHDKeypath accepts an optional leading "m", decimal 32-bit steps and an
// apostrophe for hardened steps ("h" is not accepted here; callers that allow
// it translate first). It reports failure by false with no message, and
// appends to the caller's vector without clearing it. Pure functions.
#ifndef VELTRIX_UTIL_BIP32_H
#define VELTRIX_UTIL_BIP32_H

#include <cstdint>
#include <string>
#include <vector>

// Appends the steps of keypath_str to keypath; false at the first bad step
// (the steps read before it stay appended).
[[nodiscard]] bool ParseHDKeypath(const std::string& keypath_str, std::vector<uint32_t>& keypath);

// "/0'/1" (apostrophe) or "/0h/1"; empty for an empty path.
std::string FormatHDKeypath(const std::vector<uint32_t>& path, bool apostrophe = false);

// "m" followed by FormatHDKeypath.
std::string WriteHDKeypath(const std::vector<uint32_t>& keypath, bool apostrophe = false);

#endif // VELTRIX_UTIL_BIP32_H
