// Hex text of bytes and the value of one hex digit: the primitives under
// every hex encoder and parser of the system. HexStr always writes lower case;
// HexDigit accepts both cases and gives -1 for anything that is not a digit,
// so callers reject input by testing the sign.
// Both are branch-free table lookups over constant tables; thread-safe.
#ifndef VELTRIX_CRYPTO_HEX_BASE_H
#define VELTRIX_CRYPTO_HEX_BASE_H

#include <cstdint>
#include <span>
#include <string>

// Two lower-case hex digits per byte, high nibble first, in byte order.
std::string HexStr(std::span<const uint8_t> s);

// 0..15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for every other character,
// including those with a negative value as a signed char.
signed char HexDigit(char c);

#endif // VELTRIX_CRYPTO_HEX_BASE_H
