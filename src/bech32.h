// Bech32 (BIP173) and bech32m (BIP350): the text of witness addresses, a
// human-readable part, the separator '1', 5-bit data characters and a
// 6-character checksum.
//
// Decode says only whether a text is valid; FindErrors says why not and,
// for up to two substituted characters, where (0-based positions in the
// text). Encode's preconditions (lower-case hrp, 5-bit values) are the
// caller's to meet and are asserted. Stateless; all tables are constant.
#ifndef VELTRIX_BECH32_H
#define VELTRIX_BECH32_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bech32 {

// The length limit address texts are decoded under.
inline constexpr size_t CHAR_LIMIT = 90;

enum class Encoding {
    INVALID,
    BECH32,
    BECH32M,
};

// The outcome of Decode; all fields empty with INVALID.
struct Decoded {
    Encoding encoding{Encoding::INVALID};
    std::string hrp;
    std::vector<uint8_t> data;
};

std::string Encode(Encoding encoding, const std::string& hrp, const std::vector<uint8_t>& values);

Decoded Decode(const std::string& str, size_t limit = CHAR_LIMIT);

// The reason a text does not decode and the positions of the faulty
// characters; an empty reason for a valid text.
std::pair<std::string, std::vector<int>> FindErrors(const std::string& str, size_t limit = CHAR_LIMIT);

} // namespace bech32

#endif // VELTRIX_BECH32_H
