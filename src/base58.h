// Base58 and base58check: the text of legacy addresses, WIF private keys and
// extended keys. base58check appends the first 4 bytes of the double SHA-256
// of the payload so that a mistyped text is refused.
//
// Decoders take the largest result they accept (max_ret_len) and write their
// output only on success (DecodeBase58Check clears it on a bad checksum).
// Leading and trailing whitespace is skipped; anything else outside the
// alphabet, and any NUL byte, fails. Stateless; any thread.
#ifndef VELTRIX_BASE58_H
#define VELTRIX_BASE58_H

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

std::string EncodeBase58(std::span<const unsigned char> input);
[[nodiscard]] bool DecodeBase58(const char* psz, std::vector<unsigned char>& vchRet, int max_ret_len);
[[nodiscard]] bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vchRet, int max_ret_len);

std::string EncodeBase58Check(std::span<const unsigned char> input);
// max_ret_len limits the payload, without the 4 checksum bytes.
[[nodiscard]] bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vchRet, int max_ret_len);

// Every substring of text, at any offset, that is the base58check text of a
// payload of one of payload_sizes bytes and that keep accepts: (offset,
// length) pairs in order of offset, then length. keep sees each candidate
// payload before its checksum is checked. The substrings from one offset are
// decoded one character at a time, and only until they outgrow the largest
// size, so the cost is linear in the text for a fixed set of sizes.
std::vector<std::pair<size_t, size_t>> FindBase58CheckSubstrings(
    std::string_view text, std::span<const size_t> payload_sizes,
    const std::function<bool(std::span<const unsigned char>)>& keep);

#endif // VELTRIX_BASE58_H
