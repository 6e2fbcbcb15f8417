/*
 * Reads address-to-AS maps bit by bit: it runs them against an address, checks them, loads them
 * from a file and hashes them. The interpreter and the checker use the same decoding helpers, so
 * both agree on where an instruction ends. InterpretAsmap asserts on conditions for which
 * SanityCheckAsmap returns false, so a map has to pass the check for 128 bits before it is
 * interpreted. DecodeAsmap hands out bytes only after that check.
 */
#include <util/asmap.h>

#include <hash.h>
#include <logging.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/check.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <utility>

namespace {

// Larger than any value the integer classes below can produce, so it cannot be mistaken for a
// decoded operand.
constexpr uint32_t INVALID = 0xFFFFFFFF;

// Map bits run from the least significant bit of each byte; the caller must check the position
// first.
inline bool ConsumeBitLE(size_t& bitpos, std::span<const std::byte> bytes) noexcept
{
    const bool bit = (std::to_integer<uint8_t>(bytes[bitpos / 8]) >> (bitpos % 8)) & 1;
    ++bitpos;
    return bit;
}

// Address bits run from the most significant bit, so a prefix is compared in network order.
inline bool ConsumeBitBE(uint8_t& bitpos, std::span<const std::byte> bytes) noexcept
{
    const bool bit = (std::to_integer<uint8_t>(bytes[bitpos / 8]) >> (7 - (bitpos % 8))) & 1;
    ++bitpos;
    return bit;
}

// A value of the map's variable-length integer classes; INVALID when the map
// ends inside it.
uint32_t DecodeBits(size_t& bitpos, std::span<const std::byte> data, uint8_t minval, std::span<const uint8_t> bit_sizes)
{
    uint32_t val = minval;
    const size_t endpos = data.size() * 8;
    // A 1 bit skips a class and adds its size to val; a 0 bit selects the class, whose offset
    // follows, high bit first. The last class has no selector bit. With minval 2 and sizes 1, 2,
    // ... the bits 1 0 0 1 skip the first class (2 + 2 = 4), select the second and add offset 1,
    // giving 5.
    for (auto it = bit_sizes.begin(); it != bit_sizes.end(); ++it) {
        bool bit = false;
        if (std::next(it) != bit_sizes.end()) {
            if (bitpos >= endpos) return INVALID;
            bit = ConsumeBitLE(bitpos, data);
        }
        if (bit) {
            val += (uint32_t{1} << *it);
        } else {
            for (int b = 0; b < *it; ++b) {
                if (bitpos >= endpos) return INVALID;
                bit = ConsumeBitLE(bitpos, data);
                val += bit << (*it - 1 - b);
            }
            return val;
        }
    }
    return INVALID;
}

// The values must match what TYPE_BIT_SIZES decodes: bit 0 is RETURN, 10 JUMP, 110 MATCH and 111
// DEFAULT.
enum class Instruction : uint32_t { RETURN = 0, JUMP = 1, MATCH = 2, DEFAULT = 3 };

constexpr uint8_t TYPE_BIT_SIZES[]{0, 0, 1};
constexpr uint8_t ASN_BIT_SIZES[]{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr uint8_t MATCH_BIT_SIZES[]{1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint8_t JUMP_BIT_SIZES[]{5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                   18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

inline Instruction DecodeType(size_t& bitpos, std::span<const std::byte> data)
{
    // A truncated type becomes INVALID cast to Instruction, which equals no enumerator.
    return Instruction(DecodeBits(bitpos, data, 0, TYPE_BIT_SIZES));
}
inline uint32_t DecodeASN(size_t& bitpos, std::span<const std::byte> data) { return DecodeBits(bitpos, data, 1, ASN_BIT_SIZES); }
inline uint32_t DecodeMatch(size_t& bitpos, std::span<const std::byte> data) { return DecodeBits(bitpos, data, 2, MATCH_BIT_SIZES); }
inline uint32_t DecodeJump(size_t& bitpos, std::span<const std::byte> data) { return DecodeBits(bitpos, data, 17, JUMP_BIT_SIZES); }

} // namespace

uint32_t InterpretAsmap(std::span<const std::byte> asmap, std::span<const std::byte> ip)
{
    Assert(ip.size() == 16);
    size_t pos{0};
    const size_t endpos{asmap.size() * 8};
    uint8_t ip_bit{0};
    const uint8_t ip_bits_end = 128;
    uint32_t default_asn = 0;
    while (pos < endpos) {
        const Instruction opcode = DecodeType(pos, asmap);
        if (opcode == Instruction::RETURN) {
            const uint32_t asn = DecodeASN(pos, asmap);
            Assert(asn != INVALID);
            return asn;
        } else if (opcode == Instruction::JUMP) {
            const uint32_t jump = DecodeJump(pos, asmap);
            Assert(jump != INVALID);
            Assert(ip_bit != ip_bits_end);
            Assert(jump < endpos - pos);
            // A 0 bit goes on with the next instruction; a 1 bit skips jump bits, counted from the
            // end of the operand.
            if (ConsumeBitBE(ip_bit, ip)) pos += jump;
        } else if (opcode == Instruction::MATCH) {
            const uint32_t match = DecodeMatch(pos, asmap);
            Assert(match != INVALID);
            // The top set bit only marks the length; the bits below it are the pattern. 5 is
            // binary 101, so matchlen is 2 and the address must continue with 0, 1.
            const int matchlen = std::bit_width(match) - 1;
            Assert(matchlen <= ip_bits_end - ip_bit);
            for (int bit = 0; bit < matchlen; bit++) {
                // A mismatch ends the lookup with the latest DEFAULT, or 0 if none was met.
                if (ConsumeBitBE(ip_bit, ip) != ((match >> (matchlen - 1 - bit)) & 1)) return default_asn;
            }
        } else if (opcode == Instruction::DEFAULT) {
            default_asn = DecodeASN(pos, asmap);
            Assert(default_asn != INVALID);
        } else {
            break;
        }
    }
    Assert(false); // a checked map always ends in a RETURN
    return 0;
}

// Scans the program once from front to back instead of trying addresses. At a jump it follows the
// 0 branch and stacks the target; the RETURN closing that branch must end exactly at the innermost
// target, where the scan resumes with the input bits saved there.
bool SanityCheckAsmap(std::span<const std::byte> asmap, int bits)
{
    size_t pos{0};
    const size_t endpos{asmap.size() * 8};
    std::vector<std::pair<uint32_t, int>> jumps; // pending targets, with the input bits left there
    Instruction prevopcode = Instruction::JUMP;
    bool had_incomplete_match = false;
    if (asmap.empty()) return false;
    while (pos != endpos) {
        if (!jumps.empty() && pos >= jumps.back().first) return false; // a jump lands inside the last instruction
        const Instruction opcode = DecodeType(pos, asmap);
        if (static_cast<uint32_t>(opcode) == INVALID) return false;
        if (opcode == Instruction::RETURN) {
            if (prevopcode == Instruction::DEFAULT) return false; // the DEFAULT would be unused
            const uint32_t asn = DecodeASN(pos, asmap);
            if (asn == INVALID) return false;
            if (jumps.empty()) {
                // The end: at most 7 padding bits, all zero.
                if (endpos - pos > 7) return false;
                while (pos != endpos) {
                    if (ConsumeBitLE(pos, asmap)) return false;
                }
                return true;
            }
            if (pos != jumps.back().first) return false; // unreachable code after a jump
            bits = jumps.back().second;
            jumps.pop_back();
            // A jump target starts a new branch, so the instruction before it in the map must not
            // count as its predecessor.
            prevopcode = Instruction::JUMP;
        } else if (opcode == Instruction::JUMP) {
            const uint32_t jump = DecodeJump(pos, asmap);
            if (jump == INVALID) return false;
            // A jump to exactly the end passes here, but no RETURN can follow its target, so the
            // scan still ends in false.
            if (jump > endpos - pos) return false;
            if (bits == 0) return false;
            --bits;
            const uint32_t jump_offset = static_cast<uint32_t>(pos + jump);
            if (!jumps.empty() && jump_offset >= jumps.back().first) return false; // jumps must nest
            jumps.emplace_back(jump_offset, bits);
            prevopcode = Instruction::JUMP;
        } else if (opcode == Instruction::MATCH) {
            const uint32_t match = DecodeMatch(pos, asmap);
            if (match == INVALID) return false;
            const int matchlen = std::bit_width(match) - 1;
            if (prevopcode != Instruction::MATCH) had_incomplete_match = false;
            // Only neighbouring short matches are refused: lengths 3 then 4 fail, 3 then 8 pass,
            // and the 8 clears the flag.
            if (matchlen < 8 && had_incomplete_match) return false; // two short matches should be one
            had_incomplete_match = (matchlen < 8);
            if (bits < matchlen) return false;
            bits -= matchlen;
            prevopcode = Instruction::MATCH;
        } else if (opcode == Instruction::DEFAULT) {
            // The second DEFAULT would overwrite the first before anything could use it.
            if (prevopcode == Instruction::DEFAULT) return false;
            const uint32_t asn = DecodeASN(pos, asmap);
            if (asn == INVALID) return false;
            prevopcode = Instruction::DEFAULT;
        } else {
            return false;
        }
    }
    return false; // the map ended without a final RETURN
}

bool CheckStandardAsmap(std::span<const std::byte> data)
{
    if (!SanityCheckAsmap(data, 128)) {
        LogWarning("Sanity check of asmap data failed\n");
        return false;
    }
    return true;
}

std::vector<std::byte> DecodeAsmap(const fs::path& path)
{
    FILE* filestr = fsbridge::fopen(path, "rb");
    AutoFile file{filestr};
    if (file.IsNull()) {
        LogWarning("Failed to open asmap file from disk\n");
        return {};
    }
    const int64_t length{file.size()};
    const std::string path_text = fs::PathToUtf8(path);
    LogInfo("Opened asmap file %s (%d bytes) from disk\n", tinyformat::format("%s", fs::quoted(path_text)), length);

    std::vector<std::byte> buffer(static_cast<size_t>(length));
    file.read(buffer);

    // An empty file fails here too. Failure logs two warnings, the second one naming the file.
    if (!CheckStandardAsmap(buffer)) {
        LogWarning("Sanity check of asmap file %s failed\n", tinyformat::format("%s", fs::quoted(path_text)));
        return {};
    }
    return buffer;
}

uint256 AsmapVersion(std::span<const std::byte> data)
{
    // Without this, no map would get the hash of empty input instead of zero.
    if (data.empty()) return {};
    HashWriter asmap_hasher;
    asmap_hasher.write(data);
    return asmap_hasher.GetHash();
}

namespace {
// The built-in map: a small one (any map that passes the check serves).
//   8000::/1 -> AS 40000, 4000::/2 -> AS 30000, 2001:470::/32 -> AS 6939,
//   IPv4 1.2.3.0/24 -> AS 66051, the rest of 0.0.0.0/1 -> AS 64512,
//   128.0.0.0/1 -> AS 20000; everything else unmapped.
alignas(std::byte) constexpr unsigned char EMBEDDED_ASMAP[]{
    0xdd, 0x76, 0xd7, 0xd3, 0x69, 0xed, 0x81, 0xfd, 0x01, 0xf6, 0x07, 0xd8,
    0x1f, 0x60, 0x7f, 0x80, 0xfd, 0x01, 0xf6, 0x07, 0xd8, 0x1f, 0x60, 0x7f,
    0x80, 0xfd, 0x01, 0xf6, 0xff, 0xdf, 0xff, 0xbf, 0x9a, 0xe7, 0xfd, 0xbf,
    0x1f, 0x70, 0x7f, 0xa0, 0xfd, 0x81, 0x15, 0x04, 0x44, 0x0e, 0x7f, 0x0f,
    0xec, 0x0f, 0xb8, 0x3f, 0xc8, 0xfe, 0x0e, 0xb0, 0xb1, 0xb8, 0xd2, 0x0b,
    0x87, 0x1f,
};
} // namespace

// The view points into static data, so it stays valid for the whole run; no check happens here.
std::span<const std::byte> EmbeddedAsmap() { return std::as_bytes(std::span{EMBEDDED_ASMAP}); }
