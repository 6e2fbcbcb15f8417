/*
 * Encodes, decodes and classifies scripts directly on their bytes. Decoding goes through
 * GetScriptOp alone: the signature-operation count, IsPushOnly and HasValidOps loop over it by way
 * of GetOp, moving an iterator until the end or a failed read. The recognisers of standard forms
 * decode nothing and compare bytes at fixed offsets after a size check. On the writing side, data
 * pushes get their prefix from AppendPushLength, and PushInt64 turns larger numbers into bytes
 * with ScriptNumBytes before pushing them.
 */
#include <script/script.h>

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <util/check.h>

#include <stdexcept>
#include <string>

std::string GetOpName(OpcodeType opcode)
{
    switch (opcode) {
    // push value
    case OP_0: return "0";
    case OP_PUSHDATA1: return "OP_PUSHDATA1";
    case OP_PUSHDATA2: return "OP_PUSHDATA2";
    case OP_PUSHDATA4: return "OP_PUSHDATA4";
    case OP_1NEGATE: return "-1";
    case OP_RESERVED: return "OP_RESERVED";
    case OP_1: return "1";
    case OP_2: return "2";
    case OP_3: return "3";
    case OP_4: return "4";
    case OP_5: return "5";
    case OP_6: return "6";
    case OP_7: return "7";
    case OP_8: return "8";
    case OP_9: return "9";
    case OP_10: return "10";
    case OP_11: return "11";
    case OP_12: return "12";
    case OP_13: return "13";
    case OP_14: return "14";
    case OP_15: return "15";
    case OP_16: return "16";

    // control
    case OP_NOP: return "OP_NOP";
    case OP_VER: return "OP_VER";
    case OP_IF: return "OP_IF";
    case OP_NOTIF: return "OP_NOTIF";
    case OP_VERIF: return "OP_VERIF";
    case OP_VERNOTIF: return "OP_VERNOTIF";
    case OP_ELSE: return "OP_ELSE";
    case OP_ENDIF: return "OP_ENDIF";
    case OP_VERIFY: return "OP_VERIFY";
    case OP_RETURN: return "OP_RETURN";

    // stack ops
    case OP_TOALTSTACK: return "OP_TOALTSTACK";
    case OP_FROMALTSTACK: return "OP_FROMALTSTACK";
    case OP_2DROP: return "OP_2DROP";
    case OP_2DUP: return "OP_2DUP";
    case OP_3DUP: return "OP_3DUP";
    case OP_2OVER: return "OP_2OVER";
    case OP_2ROT: return "OP_2ROT";
    case OP_2SWAP: return "OP_2SWAP";
    case OP_IFDUP: return "OP_IFDUP";
    case OP_DEPTH: return "OP_DEPTH";
    case OP_DROP: return "OP_DROP";
    case OP_DUP: return "OP_DUP";
    case OP_NIP: return "OP_NIP";
    case OP_OVER: return "OP_OVER";
    case OP_PICK: return "OP_PICK";
    case OP_ROLL: return "OP_ROLL";
    case OP_ROT: return "OP_ROT";
    case OP_SWAP: return "OP_SWAP";
    case OP_TUCK: return "OP_TUCK";

    // splice ops
    case OP_CAT: return "OP_CAT";
    case OP_SUBSTR: return "OP_SUBSTR";
    case OP_LEFT: return "OP_LEFT";
    case OP_RIGHT: return "OP_RIGHT";
    case OP_SIZE: return "OP_SIZE";

    // bit logic
    case OP_INVERT: return "OP_INVERT";
    case OP_AND: return "OP_AND";
    case OP_OR: return "OP_OR";
    case OP_XOR: return "OP_XOR";
    case OP_EQUAL: return "OP_EQUAL";
    case OP_EQUALVERIFY: return "OP_EQUALVERIFY";
    case OP_RESERVED1: return "OP_RESERVED1";
    case OP_RESERVED2: return "OP_RESERVED2";

    // numeric
    case OP_1ADD: return "OP_1ADD";
    case OP_1SUB: return "OP_1SUB";
    case OP_2MUL: return "OP_2MUL";
    case OP_2DIV: return "OP_2DIV";
    case OP_NEGATE: return "OP_NEGATE";
    case OP_ABS: return "OP_ABS";
    case OP_NOT: return "OP_NOT";
    case OP_0NOTEQUAL: return "OP_0NOTEQUAL";
    case OP_ADD: return "OP_ADD";
    case OP_SUB: return "OP_SUB";
    case OP_MUL: return "OP_MUL";
    case OP_DIV: return "OP_DIV";
    case OP_MOD: return "OP_MOD";
    case OP_LSHIFT: return "OP_LSHIFT";
    case OP_RSHIFT: return "OP_RSHIFT";
    case OP_BOOLAND: return "OP_BOOLAND";
    case OP_BOOLOR: return "OP_BOOLOR";
    case OP_NUMEQUAL: return "OP_NUMEQUAL";
    case OP_NUMEQUALVERIFY: return "OP_NUMEQUALVERIFY";
    case OP_NUMNOTEQUAL: return "OP_NUMNOTEQUAL";
    case OP_LESSTHAN: return "OP_LESSTHAN";
    case OP_GREATERTHAN: return "OP_GREATERTHAN";
    case OP_LESSTHANOREQUAL: return "OP_LESSTHANOREQUAL";
    case OP_GREATERTHANOREQUAL: return "OP_GREATERTHANOREQUAL";
    case OP_MIN: return "OP_MIN";
    case OP_MAX: return "OP_MAX";
    case OP_WITHIN: return "OP_WITHIN";

    // crypto
    case OP_RIPEMD160: return "OP_RIPEMD160";
    case OP_SHA1: return "OP_SHA1";
    case OP_SHA256: return "OP_SHA256";
    case OP_HASH160: return "OP_HASH160";
    case OP_HASH256: return "OP_HASH256";
    case OP_CODESEPARATOR: return "OP_CODESEPARATOR";
    case OP_CHECKSIG: return "OP_CHECKSIG";
    case OP_CHECKSIGVERIFY: return "OP_CHECKSIGVERIFY";
    case OP_CHECKMULTISIG: return "OP_CHECKMULTISIG";
    case OP_CHECKMULTISIGVERIFY: return "OP_CHECKMULTISIGVERIFY";

    // expansion
    case OP_NOP1: return "OP_NOP1";
    case OP_CHECKLOCKTIMEVERIFY: return "OP_CHECKLOCKTIMEVERIFY";
    case OP_CHECKSEQUENCEVERIFY: return "OP_CHECKSEQUENCEVERIFY";
    case OP_NOP4: return "OP_NOP4";
    case OP_NOP5: return "OP_NOP5";
    case OP_NOP6: return "OP_NOP6";
    case OP_NOP7: return "OP_NOP7";
    case OP_NOP8: return "OP_NOP8";
    case OP_NOP9: return "OP_NOP9";
    case OP_NOP10: return "OP_NOP10";

    // tapscript
    case OP_CHECKSIGADD: return "OP_CHECKSIGADD";

    case OP_INVALIDOPCODE: return "OP_INVALIDOPCODE";
    }
    // With no default label above, a compiler's switch warning can point out an enumerator added
    // without a case. Unnamed values such as 0x05 drop through to here.
    return "OP_UNKNOWN";
}

bool GetScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, OpcodeType& opcodeRet,
                 std::vector<unsigned char>* pvchRet)
{
    // Both outputs are reset before the first check, so every early return reports an invalid
    // opcode and no data. A caller that reuses one vector across a loop therefore never sees the
    // bytes of an earlier push.
    opcodeRet = OP_INVALIDOPCODE;
    if (pvchRet) pvchRet->clear();
    if (pc >= end) return false;

    const unsigned int opcode = *pc++;

    // OP_0 takes this branch too, as a direct push of zero bytes, so it reads successfully with
    // empty data.
    if (opcode <= OP_PUSHDATA4) {
        size_t nSize = 0;
        if (opcode < OP_PUSHDATA1) {
            nSize = opcode;
        } else if (opcode == OP_PUSHDATA1) {
            if (end - pc < 1) return false;
            nSize = *pc++;
        } else if (opcode == OP_PUSHDATA2) {
            if (end - pc < 2) return false;
            // The bytes 4d 00 01 give a size of 0x0100 = 256, and pc then stands on the first data
            // byte.
            nSize = ReadLE16(&pc[0]);
            pc += 2;
        } else {
            if (end - pc < 4) return false;
            nSize = ReadLE32(&pc[0]);
            pc += 4;
        }
        // The remaining length is compared with nSize, rather than pc + nSize with end, because a
        // length field can claim up to 0xffffffff bytes and that sum could point far outside the
        // script. pc has not passed end here, so the cast cannot wrap.
        if (static_cast<size_t>(end - pc) < nSize) return false;
        if (pvchRet) pvchRet->assign(pc, pc + nSize);
        pc += nSize;
    }

    // Set only once the whole operation has been read; the failure returns above keep
    // OP_INVALIDOPCODE.
    opcodeRet = static_cast<OpcodeType>(opcode);
    return true;
}

CScript& CScript::operator<<(OpcodeType opcode)
{
    // Without this check the cast below would drop the high bits: 0x151 would be written as 0x51,
    // which is OP_1.
    if (opcode < 0 || opcode > 0xff) throw std::runtime_error("CScript::operator<<(): invalid opcode");
    insert(end(), static_cast<unsigned char>(opcode));
    return *this;
}

// The prefix depends on the length alone, not on the content. The single byte 0x05 becomes 01 05
// instead of OP_5, a form CheckMinimalPush refuses; numbers should go through PushInt64.
CScript& CScript::operator<<(std::span<const unsigned char> b)
{
    AppendPushLength(b.size());
    insert(end(), b.begin(), b.end());
    return *this;
}

CScript& CScript::AppendPushLength(size_t n)
{
    // Lengths at the borders: 75 gives 4b, 76 gives 4c 4c, 255 gives 4c ff, and 256 gives 4d 00
    // 01. In the second case the first byte is the opcode and the equal byte after it is the
    // length.
    if (n < OP_PUSHDATA1) {
        insert(end(), static_cast<unsigned char>(n));
    } else if (n <= 0xff) {
        insert(end(), static_cast<unsigned char>(OP_PUSHDATA1));
        insert(end(), static_cast<unsigned char>(n));
    } else if (n <= 0xffff) {
        insert(end(), static_cast<unsigned char>(OP_PUSHDATA2));
        unsigned char len[2];
        WriteLE16(len, static_cast<uint16_t>(n));
        insert(end(), len, len + sizeof(len));
    } else {
        // Pushes beyond 4 GiB cannot be expressed; no script comes close.
        Assert(n <= 0xffffffff);
        insert(end(), static_cast<unsigned char>(OP_PUSHDATA4));
        unsigned char len[4];
        WriteLE32(len, static_cast<uint32_t>(n));
        insert(end(), len, len + sizeof(len));
    }
    return *this;
}

// Little-endian magnitude without leading zero bytes; the top bit of the last
// byte is the sign, with an extra 0x00 or 0x80 byte when the magnitude needs
// that bit itself.
static std::vector<unsigned char> ScriptNumBytes(int64_t value)
{
    std::vector<unsigned char> result;
    // Zero is the empty vector. Returning here also guarantees that the loop below runs at least
    // once, which result.back() relies on.
    if (value == 0) return result;
    const bool neg = value < 0;
    // Unsigned negation, so the most negative value has a magnitude too.
    uint64_t absvalue = neg ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    while (absvalue) {
        result.push_back(static_cast<unsigned char>(absvalue & 0xff));
        absvalue >>= 8;
    }
    // Examples: 127 is 7f and -127 is ff, since the top bit was free. 128 has magnitude 80, so it
    // needs a further byte and becomes 80 00, while -128 becomes 80 80.
    if (result.back() & 0x80) {
        result.push_back(neg ? 0x80 : 0x00);
    } else if (neg) {
        result.back() |= 0x80;
    }
    return result;
}

CScript& CScript::PushInt64(int64_t n)
{
    // OP_1 - 1 is 0x50, so one offset serves the whole group: -1 gives 0x4f (OP_1NEGATE), 1 gives
    // 0x51 and 16 gives 0x60. Zero has its own branch because the offset would turn it into 0x50,
    // OP_RESERVED. From 17 on the number is pushed as data, 17 itself as 01 11.
    if (n == -1 || (n >= 1 && n <= 16)) {
        insert(end(), static_cast<unsigned char>(n + (OP_1 - 1)));
    } else if (n == 0) {
        insert(end(), static_cast<unsigned char>(OP_0));
    } else {
        *this << ScriptNumBytes(n);
    }
    return *this;
}

unsigned int CScript::GetSigOpCount(bool fAccurate) const
{
    unsigned int n = 0;
    const_iterator pc = begin();
    // Starts outside OP_1..OP_16, so a CHECKMULTISIG that opens the script counts as 20 even in
    // accurate mode.
    OpcodeType lastOpcode = OP_INVALIDOPCODE;
    while (pc < end()) {
        OpcodeType opcode;
        // The operations counted before an unreadable one still count.
        if (!GetOp(pc, opcode)) break;
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            n++;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            // With three keys followed by OP_3 OP_CHECKMULTISIG this adds 0x53 - 0x50 = 3. A key
            // count pushed as data, 01 03, has the opcode 0x01 and so falls back to 20.
            if (fAccurate && lastOpcode >= OP_1 && lastOpcode <= OP_16) {
                n += lastOpcode - (OP_1 - 1);
            } else {
                n += MAX_PUBKEYS_PER_MULTISIG;
            }
        }
        // Updated last, so that the test above sees the preceding operation and not the current
        // one.
        lastOpcode = opcode;
    }
    return n;
}

unsigned int CScript::GetSigOpCount(const CScript& scriptSig) const
{
    if (!IsPayToScriptHash()) return GetSigOpCount(true);

    // The redeem script is the last push of scriptSig.
    const_iterator pc = scriptSig.begin();
    // GetOp clears and refills this on each call, so after the loop it holds the data of the final
    // operation. It stays empty when scriptSig is empty or ends in an opcode such as OP_1, and the
    // count is then 0.
    std::vector<unsigned char> vData;
    while (pc < scriptSig.end()) {
        OpcodeType opcode;
        if (!scriptSig.GetOp(pc, opcode, vData)) return 0;
        if (opcode > OP_16) return 0;
    }
    // The pushed bytes are taken raw as a script of their own, to be decoded again from the start.
    const CScript subscript(vData.begin(), vData.end());
    return subscript.GetSigOpCount(true);
}

bool CScript::IsPayToAnchor() const
{
    // The size comparison must stay first, as it keeps the indexes in range. The second byte is
    // the direct push of the 2-byte program.
    return size() == 4 && (*this)[0] == OP_1 && (*this)[1] == 0x02 && (*this)[2] == 0x4e && (*this)[3] == 0x73;
}

bool CScript::IsPayToAnchor(int version, const std::vector<unsigned char>& program)
{
    // Takes the parts as IsWitnessProgram splits them, without the push length byte.
    return version == 1 && program.size() == 2 && program[0] == 0x4e && program[1] == 0x73;
}

bool CScript::IsPayToScriptHash() const
{
    // 0x14 is a direct push of 20 bytes, so the total is 1 + 1 + 20 + 1 = 23 and OP_EQUAL sits at
    // index 22. The same hash pushed with PUSHDATA1 does not match.
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 0x14 && (*this)[22] == OP_EQUAL;
}

bool CScript::IsPayToWitnessScriptHash() const
{
    return size() == 34 && (*this)[0] == OP_0 && (*this)[1] == 0x20;
}

bool CScript::IsPayToTaproot() const
{
    return size() == 34 && (*this)[0] == OP_1 && (*this)[1] == 0x20;
}

bool CScript::IsWitnessProgram(int& version, std::vector<unsigned char>& program) const
{
    // The limits are the version byte and the length byte plus a program of 2 to 40 bytes.
    if (size() < 4 || size() > 42) return false;
    // The two-part test is needed because OP_0 is not adjacent to OP_1; OP_1NEGATE and OP_RESERVED
    // lie between them and are refused.
    if ((*this)[0] != OP_0 && ((*this)[0] < OP_1 || (*this)[0] > OP_16)) return false;
    // Since size is at most 42, a match means the second byte is at most 40, hence a direct push
    // and not a PUSHDATA opcode. A 34-byte script needs 0x20 here. The outputs are written only
    // after this last check, so a false result leaves them unchanged.
    if (static_cast<size_t>((*this)[1]) + 2 != size()) return false;
    version = (*this)[0] == OP_0 ? 0 : (*this)[0] - (OP_1 - 1);
    program = std::vector<unsigned char>(begin() + 2, end());
    return true;
}

bool CScript::IsPushOnly(const_iterator pc) const
{
    while (pc < end()) {
        OpcodeType opcode;
        if (!GetOp(pc, opcode)) return false;
        // OP_RESERVED counts as a push: it is below OP_16 and only fails
        // when executed.
        if (opcode > OP_16) return false;
    }
    return true;
}

bool CScript::IsPushOnly() const
{
    return IsPushOnly(begin());
}

bool CScript::HasValidOps() const
{
    const_iterator it = begin();
    std::vector<unsigned char> item;
    while (it < end()) {
        OpcodeType opcode;
        // OP_CHECKSIGADD lies just above OP_NOP10 and is refused. A push of 520 bytes passes and
        // one of 521 does not. The read comes first because opcode and item describe this
        // operation only after it.
        if (!GetOp(it, opcode, item) || opcode > OP_NOP10 || item.size() > MAX_SCRIPT_ELEMENT_SIZE) {
            return false;
        }
    }
    return true;
}

CScriptID::CScriptID(const CScript& in) : uint160(Hash160(in)) {}

std::string CScriptWitness::ToString() const
{
    std::string ret = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); i++) {
        // An empty item still gets its separator: the items ab and empty print as
        // "CScriptWitness(ab, )".
        if (i) ret += ", ";
        ret += HexStr(stack[i]);
    }
    return ret + ")";
}

bool IsOpSuccess(const OpcodeType& opcode)
{
    // In names: OP_RESERVED, OP_VER, OP_CAT to OP_RIGHT, OP_INVERT to OP_XOR, OP_RESERVED1 and
    // OP_RESERVED2, OP_2MUL and OP_2DIV, OP_MUL to OP_RSHIFT, then the unnamed values after
    // OP_CHECKSIGADD (186). 255 is left out, as is OP_SIZE (130) between two of the ranges.
    return opcode == 80 || opcode == 98 || (opcode >= 126 && opcode <= 129) || (opcode >= 131 && opcode <= 134) ||
           (opcode >= 137 && opcode <= 138) || (opcode >= 141 && opcode <= 142) || (opcode >= 149 && opcode <= 153) ||
           (opcode >= 187 && opcode <= 254);
}

bool CheckMinimalPush(const std::vector<unsigned char>& data, OpcodeType opcode)
{
    Assert(0 <= opcode && opcode <= OP_PUSHDATA4);
    // The cases for single bytes with their own opcode must precede the direct-push case, which
    // would otherwise accept 01 05. The byte 0x81 is the script number -1.
    if (data.size() == 0) {
        // Should have used OP_0.
        return opcode == OP_0;
    } else if (data.size() == 1 && data[0] >= 1 && data[0] <= 16) {
        // Should have used OP_1 .. OP_16.
        return false;
    } else if (data.size() == 1 && data[0] == 0x81) {
        // Should have used OP_1NEGATE.
        return false;
    } else if (data.size() <= 75) {
        // Must have used a direct push (opcode indicating number of bytes pushed + those bytes).
        return opcode == static_cast<int>(data.size());
    } else if (data.size() <= 255) {
        // Reached for 76 to 255 bytes, where a one-byte length is enough; PUSHDATA2 with the
        // length 100 is refused here.
        return opcode == OP_PUSHDATA1;
    } else if (data.size() <= 65535) {
        return opcode == OP_PUSHDATA2;
    }
    // Beyond 65535 bytes only PUSHDATA4 can hold the length, so there is no shorter form to
    // compare with.
    return true;
}
