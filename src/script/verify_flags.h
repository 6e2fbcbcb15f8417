// The vocabulary the script engine shares: script numbers (CScriptNum), the
// truth value of a stack element, the signature versions, the verification
// flag bits, the per-input execution record and the execution limits.
//
// Everything here is consensus-critical: encodings, limits and flag values
// are fixed forever. Values are plain and owned by their users; the functions
// are pure and reentrant. Only CScriptNum's byte constructor throws, and only
// on bad input (scriptnum_error), which the interpreter turns into an error.
#ifndef VELTRIX_SCRIPT_VERIFY_FLAGS_H
#define VELTRIX_SCRIPT_VERIFY_FLAGS_H

#include <uint256.h>
#include <util/check.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Counted opcodes per legacy or witness v0 script.
static constexpr int MAX_OPS_PER_SCRIPT = 201;
// Main plus alt stack, in every signature version.
static constexpr int MAX_STACK_SIZE = 1000;

enum class SigVersion : uint32_t {
    BASE = 0,       // legacy scripts
    WITNESS_V0 = 1, // witness version 0 scripts
    TAPROOT = 2,    // taproot key path; no script runs under it
    TAPSCRIPT = 3,  // tapscript leaves
};

// Verification flags: an unsigned 64-bit set, bits 0-20 defined.
using script_verify_flags = uint64_t;
enum : script_verify_flags {
    SCRIPT_VERIFY_NONE = 0,
    SCRIPT_VERIFY_P2SH = (1U << 0),
    SCRIPT_VERIFY_STRICTENC = (1U << 1),
    SCRIPT_VERIFY_DERSIG = (1U << 2),
    SCRIPT_VERIFY_LOW_S = (1U << 3),
    SCRIPT_VERIFY_NULLDUMMY = (1U << 4),
    SCRIPT_VERIFY_SIGPUSHONLY = (1U << 5),
    SCRIPT_VERIFY_MINIMALDATA = (1U << 6),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS = (1U << 7),
    SCRIPT_VERIFY_CLEANSTACK = (1U << 8),
    SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY = (1U << 9),
    SCRIPT_VERIFY_CHECKSEQUENCEVERIFY = (1U << 10),
    SCRIPT_VERIFY_WITNESS = (1U << 11),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM = (1U << 12),
    SCRIPT_VERIFY_MINIMALIF = (1U << 13),
    SCRIPT_VERIFY_NULLFAIL = (1U << 14),
    SCRIPT_VERIFY_WITNESS_PUBKEYTYPE = (1U << 15),
    SCRIPT_VERIFY_CONST_SCRIPTCODE = (1U << 16),
    SCRIPT_VERIFY_TAPROOT = (1U << 17),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION = (1U << 18),
    SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS = (1U << 19),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE = (1U << 20),
};

// Flag name -> bit number, the 21 defined flags, in name order. Built on
// first use (thread-safe), read-only afterwards, never destroyed.
const std::map<std::string, uint8_t>& g_script_flag_names();

// The names of the set flags in name order; leftover undefined bits as one
// "0x%08x" entry at the end. 0 gives an empty list.
std::vector<std::string> GetScriptFlagNames(script_verify_flags flags);

// False for all-zero bytes, and for all zero but a last byte of 0x80
// (negative zero); true otherwise.
inline bool CastToBool(const std::vector<unsigned char>& vch)
{
    for (size_t i = 0; i < vch.size(); i++) {
        if (vch[i] != 0) {
            return !(i == vch.size() - 1 && vch[i] == 0x80);
        }
    }
    return false;
}

class scriptnum_error : public std::runtime_error
{
public:
    explicit scriptnum_error(const std::string& str) : std::runtime_error(str) {}
};

// A stack element read as a number: little-endian magnitude with the sign in
// the top bit of the last byte. Reads are limited to nMaxNumSize bytes (4,
// or 5 for the lock-time opcodes), so sums and differences of two read
// numbers never overflow 64 bits; results may need 5 bytes when written back.
class CScriptNum
{
public:
    static constexpr size_t nDefaultMaxNumSize = 4;

    explicit CScriptNum(int64_t n) : m_value(n) {}

    CScriptNum(const std::vector<unsigned char>& vch, bool fRequireMinimal,
               size_t nMaxNumSize = nDefaultMaxNumSize)
    {
        Assert(nMaxNumSize <= 8);
        if (vch.size() > nMaxNumSize) {
            throw scriptnum_error("script number overflow");
        }
        if (fRequireMinimal && !vch.empty()) {
            // A last byte of only the sign bit (or zero) is padding unless the
            // byte before it needs its top bit for magnitude.
            if ((vch.back() & 0x7f) == 0) {
                if (vch.size() <= 1 || (vch[vch.size() - 2] & 0x80) == 0) {
                    throw scriptnum_error("non-minimally encoded script number");
                }
            }
        }
        m_value = set_vch(vch);
    }

    bool operator==(int64_t rhs) const { return m_value == rhs; }
    auto operator<=>(int64_t rhs) const { return m_value <=> rhs; }
    bool operator==(const CScriptNum& rhs) const { return m_value == rhs.m_value; }
    auto operator<=>(const CScriptNum& rhs) const { return m_value <=> rhs.m_value; }

    CScriptNum operator+(int64_t rhs) const { return CScriptNum(Add(m_value, rhs)); }
    CScriptNum operator-(int64_t rhs) const { return CScriptNum(Sub(m_value, rhs)); }
    CScriptNum operator+(const CScriptNum& rhs) const { return *this + rhs.m_value; }
    CScriptNum operator-(const CScriptNum& rhs) const { return *this - rhs.m_value; }
    CScriptNum& operator+=(const CScriptNum& rhs) { return *this = *this + rhs; }
    CScriptNum& operator-=(const CScriptNum& rhs) { return *this = *this - rhs; }
    CScriptNum operator&(int64_t rhs) const { return CScriptNum(m_value & rhs); }

    CScriptNum operator-() const
    {
        Assert(m_value != std::numeric_limits<int64_t>::min());
        return CScriptNum(-m_value);
    }

    // The value clamped to the signed 32-bit range.
    int getint() const
    {
        if (m_value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (m_value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(m_value);
    }

    int64_t GetInt64() const { return m_value; }

    std::vector<unsigned char> getvch() const { return serialize(m_value); }

    static std::vector<unsigned char> serialize(int64_t value)
    {
        if (value == 0) return {};
        std::vector<unsigned char> result;
        const bool neg = value < 0;
        // Magnitude as unsigned so that the 64-bit minimum is representable.
        uint64_t absvalue = neg ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
        while (absvalue) {
            result.push_back(absvalue & 0xff);
            absvalue >>= 8;
        }
        if (result.back() & 0x80) {
            result.push_back(neg ? 0x80 : 0);
        } else if (neg) {
            result.back() |= 0x80;
        }
        return result;
    }

private:
    static int64_t Add(int64_t a, int64_t b)
    {
        int64_t r;
        Assert(!__builtin_add_overflow(a, b, &r));
        return r;
    }
    static int64_t Sub(int64_t a, int64_t b)
    {
        int64_t r;
        Assert(!__builtin_sub_overflow(a, b, &r));
        return r;
    }

    static int64_t set_vch(const std::vector<unsigned char>& vch)
    {
        if (vch.empty()) return 0;
        uint64_t result = 0;
        for (size_t i = 0; i < vch.size(); ++i) {
            result |= static_cast<uint64_t>(vch[i]) << (8 * i);
        }
        if (vch.back() & 0x80) {
            const uint64_t mask = ~(uint64_t{0x80} << (8 * (vch.size() - 1)));
            return -static_cast<int64_t>(result & mask);
        }
        return static_cast<int64_t>(result);
    }

    int64_t m_value;
};

// One per input and per evaluation. Each init flag tells whether the value
// after it has been set.
struct ScriptExecutionData {
    bool m_tapleaf_hash_init = false;
    uint256 m_tapleaf_hash;

    bool m_codeseparator_pos_init = false;
    uint32_t m_codeseparator_pos;

    bool m_annex_init = false;
    bool m_annex_present;
    uint256 m_annex_hash;

    bool m_validation_weight_left_init = false;
    int64_t m_validation_weight_left;

    // SIGHASH_SINGLE output hash, computed once per evaluation by the
    // Taproot signature hash.
    std::optional<uint256> m_output_hash;
};

#endif // VELTRIX_SCRIPT_VERIFY_FLAGS_H
