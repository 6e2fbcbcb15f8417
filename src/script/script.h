// Scripts as byte programs: the opcode values and names, reading one
// operation at a time, appending pushes and opcodes, the recognisers of the
// standard output forms, the legacy signature-operation count, the tapscript
// success opcodes and the minimal-push rule.
//
// A CScript is only bytes (a prevector with 36 bytes inline, so typical output
// scripts need no heap); it carries no parsed form and every query walks the
// bytes. Everything here is consensus-relevant: read positions after a failed
// read, sizes and counts must stay bit-exact. Malformed scripts are not
// errors: reads return false and the predicates answer false or stop
// counting. Only appending an opcode outside 0..255 throws.
//
// Plain values: concurrent reads of one script are safe; writes need the
// owner's exclusion.
#ifndef VELTRIX_SCRIPT_SCRIPT_H
#define VELTRIX_SCRIPT_SCRIPT_H

#include <prevector.h>
#include <serialize.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Largest data push that HasValidOps and the interpreter accept.
static constexpr unsigned int MAX_SCRIPT_ELEMENT_SIZE = 520;
// Scripts longer than this can never be spent.
static constexpr int MAX_SCRIPT_SIZE = 10000;
// What a CHECKMULTISIG counts when its key count is not known.
static constexpr int MAX_PUBKEYS_PER_MULTISIG = 20;

// Lock times below this are block heights; at or above, Unix times.
static constexpr unsigned int LOCKTIME_THRESHOLD = 500000000;

// The byte values of operations. 0x01..0x4b (direct pushes of that many
// bytes) and 0xbb..0xfe have no names. The underlying type is fixed so that
// values outside 0..255 can be held and refused where the byte is written.
enum OpcodeType : int {
    // push value
    OP_0 = 0x00,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,

    // control
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,

    // stack ops
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,

    // splice ops
    OP_CAT = 0x7e,
    OP_SUBSTR = 0x7f,
    OP_LEFT = 0x80,
    OP_RIGHT = 0x81,
    OP_SIZE = 0x82,

    // bit logic
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,

    // numeric
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,

    // crypto
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,

    // expansion
    OP_NOP1 = 0xb0,
    OP_CHECKLOCKTIMEVERIFY = 0xb1,
    OP_CHECKSEQUENCEVERIFY = 0xb2,
    OP_NOP4 = 0xb3,
    OP_NOP5 = 0xb4,
    OP_NOP6 = 0xb5,
    OP_NOP7 = 0xb6,
    OP_NOP8 = 0xb7,
    OP_NOP9 = 0xb8,
    OP_NOP10 = 0xb9,

    // tapscript
    OP_CHECKSIGADD = 0xba,

    OP_INVALIDOPCODE = 0xff,
};

// Display name: "0", "-1", "1".."16" for the small numbers, the OP_ name of
// every named opcode, "OP_UNKNOWN" for anything else (direct pushes,
// 0xbb..0xfe, values above 0xff).
std::string GetOpName(OpcodeType opcode);

// A script is a byte string with a CompactSize length prefix; the inline
// capacity covers the common output forms (P2WSH and P2TR are 34 bytes).
using CScriptBase = prevector<36, unsigned char>;

// Reads the operation at pc, leaving pc after it. On failure (no byte left,
// a truncated length field or truncated data) returns false with opcodeRet
// OP_INVALIDOPCODE and pc just after the opcode byte, or after the length
// field of a PUSHDATA; the legacy signature hash depends on those positions.
// pvchRet, when given, receives the pushed bytes (empty for non-pushes).
bool GetScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, OpcodeType& opcodeRet,
                 std::vector<unsigned char>* pvchRet);

class CScript : public CScriptBase
{
public:
    CScript() = default;
    template <typename InputIterator>
    CScript(InputIterator pbegin, InputIterator pend) : CScriptBase(pbegin, pend)
    {
    }

    SERIALIZE_METHODS(CScript, obj) { READWRITE(AsBase<CScriptBase>(obj)); }

    // Appends one opcode byte; throws std::runtime_error for a value outside
    // 0..255.
    CScript& operator<<(OpcodeType opcode);
    // Appends a data push: the shortest push prefix for its length, then the
    // bytes. Empty data appends OP_0.
    CScript& operator<<(std::span<const unsigned char> b);
    // A script is either pushed as data (convert it to bytes) or appended
    // raw (insert, or BuildScript); the caller must say which.
    CScript& operator<<(const CScript& b) = delete;

    // The push prefix for n data bytes: n itself below 76, else PUSHDATA1,
    // PUSHDATA2 or PUSHDATA4 with a little-endian length.
    CScript& AppendPushLength(size_t n);
    // n in its shortest form: OP_0, OP_1NEGATE, OP_1..OP_16, or a push of its
    // minimal script-number encoding.
    CScript& PushInt64(int64_t n);

    bool GetOp(const_iterator& pc, OpcodeType& opcodeRet, std::vector<unsigned char>& vchRet) const
    {
        return GetScriptOp(pc, end(), opcodeRet, &vchRet);
    }
    bool GetOp(const_iterator& pc, OpcodeType& opcodeRet) const { return GetScriptOp(pc, end(), opcodeRet, nullptr); }

    // Legacy signature operations. CHECKMULTISIG counts its key count when
    // fAccurate and the opcode before it is OP_1..OP_16, else 20. Counting
    // stops at the first unreadable operation.
    unsigned int GetSigOpCount(bool fAccurate) const;
    // For a P2SH script: the accurate count of the redeem script, the last
    // push of scriptSig (0 when scriptSig is not push-only or unreadable).
    // For any other script: its own accurate count.
    unsigned int GetSigOpCount(const CScript& scriptSig) const;

    // OP_1 with the 2-byte program 0x4e73.
    bool IsPayToAnchor() const;
    static bool IsPayToAnchor(int version, const std::vector<unsigned char>& program);
    // OP_HASH160 <20 bytes> OP_EQUAL, exactly 23 bytes.
    bool IsPayToScriptHash() const;
    // OP_0 <32 bytes>, exactly 34 bytes.
    bool IsPayToWitnessScriptHash() const;
    // OP_1 <32 bytes>, exactly 34 bytes.
    bool IsPayToTaproot() const;
    // A version opcode (OP_0, OP_1..OP_16) and one direct push of 2 to 40
    // bytes filling the rest of the script.
    bool IsWitnessProgram(int& version, std::vector<unsigned char>& program) const;

    // Every operation from pc on reads and is at most OP_16 (OP_RESERVED and
    // OP_1NEGATE count as pushes). An empty range is push-only.
    bool IsPushOnly(const_iterator pc) const;
    bool IsPushOnly() const;

    // Every operation reads, none is above OP_NOP10, no push exceeds
    // MAX_SCRIPT_ELEMENT_SIZE.
    bool HasValidOps() const;

    // Provably unspendable: starts with OP_RETURN or exceeds MAX_SCRIPT_SIZE.
    bool IsUnspendable() const
    {
        return (!empty() && (*this)[0] == OP_RETURN) || size() > static_cast<size_t>(MAX_SCRIPT_SIZE);
    }

    // Also gives back heap storage, so a cleared script is inline again.
    void clear()
    {
        CScriptBase::clear();
        shrink_to_fit();
    }
};

// RIPEMD-160 of the SHA-256 of a script's bytes.
class CScriptID : public uint160
{
public:
    CScriptID() = default;
    explicit CScriptID(const CScript& in);
    explicit CScriptID(const uint160& in) : uint160(in) {}
};

// The witness of one input, bottom of the stack first.
struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    // "CScriptWitness(" + the hex of each item, ", "-separated + ")".
    std::string ToString() const;
};

// The tapscript opcodes that make a script succeed unconditionally, kept
// for future soft forks.
bool IsOpSuccess(const OpcodeType& opcode);

// Whether data was pushed with the smallest opcode that can push it. opcode
// must be a push opcode (0..OP_PUSHDATA4); anything else is a caller error.
bool CheckMinimalPush(const std::vector<unsigned char>& data, OpcodeType opcode);

// A script from a fixed list of pieces, appended in order: an opcode as its
// byte, a CScript raw (no push prefix), an integer through PushInt64, a byte
// vector as a data push. A CScript given first by move becomes the start of
// the result, storage and all.
template <typename... Ts>
CScript BuildScript(Ts&&... inputs)
{
    CScript ret;
    bool first = true;
    const auto append = [&ret, &first]<typename T>(T&& input) {
        using D = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<D, CScript>) {
            if (first) {
                ret = std::forward<T>(input);
            } else {
                ret.insert(ret.end(), input.begin(), input.end());
            }
        } else if constexpr (std::is_same_v<D, OpcodeType>) {
            ret << input;
        } else if constexpr (std::is_integral_v<D>) {
            static_assert(!std::is_same_v<D, bool>, "a bool is not a script number");
            static_assert(sizeof(D) < 8 || std::is_signed_v<D>, "64-bit numbers must be signed");
            ret.PushInt64(static_cast<int64_t>(input));
        } else {
            ret << std::span<const unsigned char>{input};
        }
        first = false;
    };
    (append(std::forward<Ts>(inputs)), ...);
    return ret;
}

#endif // VELTRIX_SCRIPT_SCRIPT_H
