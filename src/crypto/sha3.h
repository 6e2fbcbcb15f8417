// SHA3-256 (FIPS 202: the Keccak sponge with the SHA-3 domain byte 0x06) and
// the Keccak-f[1600] permutation. Only the Tor v3 onion address checksum uses
// it.
//
// A plain value with no heap memory. Finalize leaves the state permuted;
// hash another message only after Reset(). Not thread-safe.
#ifndef VELTRIX_CRYPTO_SHA3_H
#define VELTRIX_CRYPTO_SHA3_H

#include <cstddef>
#include <cstdint>
#include <span>

// Keccak-p[1600, 24] in place. Lane (x, y) is st[x + 5 * y].
void KeccakF(uint64_t (&st)[25]);

class SHA3_256
{
public:
    static constexpr size_t OUTPUT_SIZE = 32;

    SHA3_256() = default;
    SHA3_256& Write(std::span<const unsigned char> data);
    // output must hold exactly OUTPUT_SIZE bytes.
    SHA3_256& Finalize(std::span<unsigned char> output);
    SHA3_256& Reset();

private:
    // 136-byte rate: 17 lanes.
    static constexpr unsigned RATE_LANES = 17;

    uint64_t m_state[25] = {0};
    // The lane being assembled when an input ends inside a lane.
    unsigned char m_buffer[8];
    uint32_t m_bufsize{0};
    uint32_t m_pos{0};
};

#endif // VELTRIX_CRYPTO_SHA3_H
