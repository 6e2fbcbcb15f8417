/*
 * Converts byte strings to base58 text and back, with or without a 4-byte checksum, and finds
 * checksummed texts inside longer ones. The input is treated as one big number whose base is
 * changed digit by digit in a byte buffer, least significant digit at the end; leading zero bytes
 * add nothing to that number, so they are counted apart and written as leading '1's. The Check
 * functions add or test the checksum around the plain pair. FindBase58CheckSubstrings has its own
 * decoder on 32-bit words, which grows by one character at a time.
 */
#include <base58.h>

#include <hash.h>
#include <support/cleanse.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

constexpr const char* BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps '1' to 0 and so on up to 'z' to 57, and every byte outside the alphabet to -1.
constexpr std::array<int8_t, 256> MakeDigitValues()
{
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 58; ++i) t[static_cast<unsigned char>(BASE58_ALPHABET[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> BASE58_DIGIT_VALUE = MakeDigitValues();

constexpr bool IsBase58Space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::array<unsigned char, 4> Checksum(std::span<const unsigned char> payload)
{
    const uint256 hash = Hash(payload);
    std::array<unsigned char, 4> out;
    std::memcpy(out.data(), hash.begin(), 4);
    return out;
}

} // namespace

bool DecodeBase58(const char* psz, std::vector<unsigned char>& vch, int max_ret_len)
{
    while (*psz && IsBase58Space(*psz)) ++psz;
    int zeroes = 0;
    int length = 0;
    while (*psz == '1') {
        ++zeroes;
        if (zeroes > max_ret_len) return false;
        ++psz;
    }
    // log(58)/log(256) is about 0.7322, so 733/1000 rounded down plus one is room enough: two
    // characters get 2 * 733 / 1000 + 1 = 2 bytes.
    const size_t size = std::strlen(psz) * 733 / 1000 + 1;
    std::vector<unsigned char> b256(size);
    while (*psz && !IsBase58Space(*psz)) {
        int carry = BASE58_DIGIT_VALUE[static_cast<uint8_t>(*psz)];
        if (carry == -1) {
            MemoryCleanse(b256.data(), b256.size());
            return false;
        }
        int i = 0;
        // Multiplies the number by 58 and adds the digit, starting at the least significant byte.
        // The i < length part keeps going through the bytes already in use when the carry is zero.
        // For "2g" the digits are 1 and 39, so the last byte becomes 1, then 58 + 39 = 97.
        for (auto it = b256.rbegin(); (carry != 0 || i < length) && it != b256.rend(); ++it, ++i) {
            carry += 58 * (*it);
            *it = static_cast<unsigned char>(carry % 256);
            carry /= 256;
        }
        Assert(carry == 0);
        length = i;
        // Checked after each character, so an overlong text is refused early instead of after work
        // quadratic in its length.
        if (length + zeroes > max_ret_len) {
            MemoryCleanse(b256.data(), b256.size());
            return false;
        }
        ++psz;
    }
    while (IsBase58Space(*psz)) ++psz;
    if (*psz != 0) {
        MemoryCleanse(b256.data(), b256.size());
        return false;
    }
    auto it = b256.begin() + (size - length);
    vch.reserve(zeroes + (b256.end() - it));
    vch.assign(zeroes, 0x00);
    vch.insert(vch.end(), it, b256.end());
    // WIF and extended private keys pass through here.
    MemoryCleanse(b256.data(), b256.size());
    return true;
}

std::string EncodeBase58(std::span<const unsigned char> input)
{
    int zeroes = 0;
    int length = 0;
    while (!input.empty() && input[0] == 0) {
        input = input.subspan(1);
        ++zeroes;
    }
    const size_t size = input.size() * 138 / 100 + 1;
    std::vector<unsigned char> b58(size);
    for (const unsigned char byte : input) {
        int carry = byte;
        int i = 0;
        for (auto it = b58.rbegin(); (carry != 0 || i < length) && it != b58.rend(); ++it, ++i) {
            carry += 256 * (*it);
            *it = static_cast<unsigned char>(carry % 58);
            carry /= 58;
        }
        Assert(carry == 0);
        length = i;
    }
    auto it = b58.begin() + (size - length);
    while (it != b58.end() && *it == 0) ++it;
    std::string str;
    str.reserve(zeroes + (b58.end() - it));
    str.assign(zeroes, '1');
    while (it != b58.end()) str += BASE58_ALPHABET[*(it++)];
    MemoryCleanse(b58.data(), b58.size());
    return str;
}

bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vchRet, int max_ret_len)
{
    // c_str() would end at the first NUL and the text behind it would go unnoticed.
    if (str.find('\0') != std::string::npos) return false;
    return DecodeBase58(str.c_str(), vchRet, max_ret_len);
}

std::string EncodeBase58Check(std::span<const unsigned char> input)
{
    std::vector<unsigned char> vch(input.begin(), input.end());
    const auto sum = Checksum(vch);
    vch.insert(vch.end(), sum.begin(), sum.end());
    std::string ret = EncodeBase58(vch);
    MemoryCleanse(vch.data(), vch.size());
    return ret;
}

bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vchRet, int max_ret_len)
{
    if (str.find('\0') != std::string::npos) return false;
    // Room for the checksum, capped because max_ret_len + 4 would overflow an int near its
    // maximum.
    const int allowance = max_ret_len > std::numeric_limits<int>::max() - 4 ? std::numeric_limits<int>::max()
                                                                              : max_ret_len + 4;
    // Fewer than 4 bytes cannot hold a checksum, and the subtraction below would wrap.
    if (!DecodeBase58(str.c_str(), vchRet, allowance) || vchRet.size() < 4) {
        vchRet.clear();
        return false;
    }
    const auto sum = Checksum(std::span{vchRet}.first(vchRet.size() - 4));
    if (std::memcmp(sum.data(), vchRet.data() + vchRet.size() - 4, 4) != 0) {
        vchRet.clear();
        return false;
    }
    // erase, not resize: g++ 12 misreads a shrinking resize as a huge fill.
    vchRet.erase(vchRet.end() - 4, vchRet.end());
    return true;
}

std::vector<std::pair<size_t, size_t>> FindBase58CheckSubstrings(
    std::string_view text, std::span<const size_t> payload_sizes,
    const std::function<bool(std::span<const unsigned char>)>& keep)
{
    constexpr size_t checksum_size{4};
    size_t max_size{0};
    for (const size_t size : payload_sizes) max_size = std::max(max_size, size + checksum_size);
    std::vector<std::pair<size_t, size_t>> found;
    std::vector<uint32_t> value; // the digits after the leading '1's, least significant word first
    std::vector<unsigned char> decoded;
    for (size_t start = 0; start < text.size(); ++start) {
        size_t zeros{0};
        value.clear();
        for (size_t end = start; end < text.size(); ++end) {
            const int digit{BASE58_DIGIT_VALUE[static_cast<unsigned char>(text[end])]};
            if (digit < 0) break;
            // Only '1's before the first other digit are zero bytes; a later '1' is an ordinary
            // digit 0 and multiplies the value by 58.
            if (value.empty() && digit == 0) {
                ++zeros;
            } else {
                uint64_t carry{static_cast<uint64_t>(digit)};
                for (uint32_t& word : value) {
                    carry += uint64_t{58} * word;
                    word = static_cast<uint32_t>(carry);
                    carry >>= 32;
                }
                // The carry is at most 57 here, so one new word is enough and the top word is
                // never zero.
                if (carry) value.push_back(static_cast<uint32_t>(carry));
            }
            // Drops the empty high bytes of the top word: for 0x61 countl_zero gives 25, 25 / 8 =
            // 3, and 4 - 3 leaves one byte.
            const size_t value_size{value.empty() ? 0 : 4 * value.size() - std::countl_zero(value.back()) / 8};
            const size_t size{zeros + value_size};
            // The size never shrinks as characters are added, so no longer substring from this
            // start can fit.
            if (size > max_size) break;
            if (size < checksum_size ||
                std::find(payload_sizes.begin(), payload_sizes.end(), size - checksum_size) == payload_sizes.end()) {
                continue;
            }
            decoded.assign(zeros, 0);
            for (size_t i = value_size; i-- > 0;) decoded.push_back(static_cast<unsigned char>(value[i / 4] >> (8 * (i % 4))));
            const auto payload{std::span{decoded}.first(size - checksum_size)};
            if (!keep(payload)) continue;
            const auto sum = Checksum(payload);
            if (std::memcmp(sum.data(), decoded.data() + payload.size(), checksum_size) != 0) continue;
            found.emplace_back(start, end + 1 - start);
        }
    }
    return found;
}
