// Doubles as their IEEE 754 binary64 bit pattern in a uint64_t (bit 63 sign,
// bits 62-52 biased exponent, bits 51-0 fraction), computed arithmetically so
// that stored files do not depend on how the machine holds doubles. Every NaN
// encodes and decodes as the positive quiet NaN 0x7ff8000000000000; every
// other value round-trips bit for bit. Pure functions; any thread.
#ifndef VELTRIX_UTIL_SERFLOAT_H
#define VELTRIX_UTIL_SERFLOAT_H

#include <cstdint>

uint64_t EncodeDouble(double f) noexcept;
double DecodeDouble(uint64_t v) noexcept;

#endif // VELTRIX_UTIL_SERFLOAT_H
