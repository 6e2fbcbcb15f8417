// Built-in peer seeds of the networks.
//
// PLACEHOLDERS: every address and host name below is a stand-in, taken from
// the ranges reserved for documentation (RFC 5737, RFC 3849) or under the
// reserved top-level domain ".invalid" (RFC 2606), so none of them reaches a
// real host. Replace them with the project's real seeds before a release.
//
// Fixed seeds are entries back to back, each: BIP155 network id (1 byte), a
// CompactSize address length, the address bytes, the port as 2 big-endian
// bytes.
#ifndef VELTRIX_CHAINPARAMSSEEDS_H
#define VELTRIX_CHAINPARAMSSEEDS_H

#include <cstdint>

// Asked for peer addresses on main and, after the -signetseednode values, on
// signet (literal addresses).
inline constexpr const char* SEED_LITERAL_MAIN = "192.0.2.1";
inline constexpr const char* SEED_LITERAL_SIGNET = "192.0.2.2";

// Never resolves: regtest must not find peers by itself.
inline constexpr const char* SEED_NAME_REGTEST = "dummySeed.invalid.";

inline constexpr const char* SEED_NAMES_TESTNET4[] = {
    "seed.testnet4.veltrix.invalid.",
    "seed2.testnet4.veltrix.invalid.",
};

inline constexpr uint8_t chainparams_seed_testnet4[] = {
    0x01, 0x04, 0xc0, 0x00, 0x02, 0x0a, 0xbc, 0xcd, // 192.0.2.10:48333
    0x01, 0x04, 0xc6, 0x33, 0x64, 0x0a, 0xbc, 0xcd, // 198.51.100.10:48333
    0x01, 0x04, 0xcb, 0x00, 0x71, 0x0a, 0xbc, 0xcd, // 203.0.113.10:48333
    // [2001:db8::10]:48333
    0x02, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
    0xbc, 0xcd,
};

#endif // VELTRIX_CHAINPARAMSSEEDS_H
