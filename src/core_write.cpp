/*
 * Renders amounts, scripts and transactions as text or JSON. TxToUniv drives most of it: it walks
 * the inputs and outputs, hands output scripts to ScriptToUniv and amounts to ValueFromAmount, and
 * adds up a fee when undo data is supplied. ScriptToUniv in turn builds on ScriptToAsmStr, which
 * is meant for reading, whereas FormatScript writes the word syntax that ParseScriptString
 * accepts. The JSON functions append to an object owned by the caller and do not clear it first.
 */
#include <core_io.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <json/univalue.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <streams.h>
#include <tinyformat.h>
#include <uint256.h>
#include <undo.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <map>

namespace {

// Shared by SighashToStr and the signature decoding in ScriptToAsmStr. Zero has no entry, so the
// DEFAULT value accepted by SighashFromStr has no name on the way back.
const std::map<unsigned char, std::string> SighashNameMap = {
    {static_cast<unsigned char>(1), std::string("ALL")},
    {static_cast<unsigned char>(0x81), std::string("ALL|ANYONECANPAY")},
    {static_cast<unsigned char>(2), std::string("NONE")},
    {static_cast<unsigned char>(0x82), std::string("NONE|ANYONECANPAY")},
    {static_cast<unsigned char>(3), std::string("SINGLE")},
    {static_cast<unsigned char>(0x83), std::string("SINGLE|ANYONECANPAY")},
};

} // namespace

// Produces a JSON number from decimal text, so no floating-point rounding can enter. For example,
// -150000000 splits into quotient 1 and remainder 50000000 and becomes -1.50000000.
UniValue ValueFromAmount(const CAmount amount)
{
    // The loop below writes exactly eight decimals, which is right only for this value of COIN.
    static_assert(COIN == 100'000'000);
    // "[-]<quotient>.<eight digits>", written by hand: this runs for every
    // output of every transaction rendered.
    const bool negative = amount < 0;
    // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude
    // does not fit a signed value.
    uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
    uint64_t remainder = magnitude % COIN;
    uint64_t quotient = magnitude / COIN;
    // Filled from the end backwards, since digits come out lowest first. The longest result is a
    // sign, 11 quotient digits, the point and 8 decimals, 21 characters in all.
    char buf[32];
    char* p = buf + sizeof(buf);
    for (int i = 0; i < 8; ++i) {
        *--p = char('0' + remainder % 10);
        remainder /= 10;
    }
    *--p = '.';
    // Runs at least once so that a zero quotient still prints a digit: an amount of 1 gives
    // 0.00000001.
    do {
        *--p = char('0' + quotient % 10);
        quotient /= 10;
    } while (quotient != 0);
    if (negative) *--p = '-';
    return UniValue(UniValue::VType::Number, std::string(p, buf + sizeof(buf)));
}

// Writes each element as a word or as raw hex, in the form ParseScriptString reads. it2 marks
// where an element starts and GetOp moves it past the end, so the bytes between the two are the
// element's exact encoding.
std::string FormatScript(const CScript& script)
{
    std::string ret;
    CScript::const_iterator it = script.begin();
    OpcodeType op;
    while (it != script.end()) {
        const CScript::const_iterator it2 = it;
        std::vector<unsigned char> vch;
        if (script.GetOp(it, op, vch)) {
            if (op == OP_0) {
                ret += "0 ";
                continue;
            }
            if ((op >= OP_1 && op <= OP_16) || op == OP_1NEGATE) {
                // OP_1NEGATE is 0x4f and OP_1 is 0x51, so the subtraction gives -1 for the former,
                // 1 for OP_1 and 16 for OP_16.
                ret += tinyformat::format("%i ", op - OP_1NEGATE - 1);
                continue;
            }
            // The upper bound matches the name table in OpCodeParser; a later opcode such as
            // OP_CHECKSIGADD falls through to hex.
            if (op >= OP_NOP && op <= OP_NOP10) {
                std::string str(GetOpName(op));
                if (str.substr(0, 3) == std::string("OP_")) {
                    ret += str.substr(3, std::string::npos) + " ";
                    continue;
                }
            }
            if (vch.size() > 0) {
                // The first word holds the opcode and any length bytes, the second the data. For
                // 02 ab cd, three bytes were consumed and two are data, leaving one: "0x02
                // 0xabcd". With OP_PUSHDATA1 the same data gives "0x4c02 0xabcd", so the chosen
                // push encoding is kept.
                ret += tinyformat::format("0x%x 0x%x ", HexStr(std::span<const unsigned char>{&*it2, static_cast<size_t>(it - it2 - vch.size())}),
                                          HexStr(std::span<const unsigned char>{&*(it - vch.size()), vch.size()}));
            } else {
                ret += tinyformat::format("0x%x ", HexStr(std::span<const unsigned char>{&*it2, static_cast<size_t>(it - it2)}));
            }
            continue;
        }
        // The element could not be read, for instance a push running past the end. Everything from
        // its start is written as one hex word, so no byte is lost, and parsing stops.
        ret += tinyformat::format("0x%x ", HexStr(std::span<const unsigned char>{&*it2, static_cast<size_t>(script.end() - it2)}));
        break;
    }
    // Drops the space that follows the last word; an empty result has none to drop.
    return ret.substr(0, ret.empty() ? ret.npos : ret.size() - 1);
}

std::string SighashToStr(unsigned char sighash_type)
{
    const auto it = SighashNameMap.find(sighash_type);
    if (it == SighashNameMap.end()) return "";
    return it->second;
}

// Produces a display form that cannot be turned back reliably: short pushes become numbers and
// lose their exact encoding. If an element cannot be read, the words so far are kept and "[error]"
// ends the text.
std::string ScriptToAsmStr(const CScript& script, const bool fAttemptSighashDecode)
{
    std::string str;
    OpcodeType opcode;
    std::vector<unsigned char> vch;
    CScript::const_iterator pc = script.begin();
    while (pc < script.end()) {
        if (!str.empty()) str += " ";
        if (!script.GetOp(pc, opcode, vch)) {
            str += "[error]";
            return str;
        }
        if (0 <= opcode && opcode <= OP_PUSHDATA4) {
            // Pushes of up to four bytes print as script numbers, so e8 03 shows as 1000 and an
            // empty push as 0. The false argument permits non-minimal encodings, which would
            // otherwise throw; the size limit keeps longer data out of CScriptNum.
            if (vch.size() <= static_cast<std::vector<unsigned char>::size_type>(4)) {
                str += std::to_string(CScriptNum(vch, false).getint());
            } else {
                // Signatures in input scripts read better with their hash
                // type named; only plausible signatures are decoded.
                if (fAttemptSighashDecode && !script.IsUnspendable()) {
                    std::string strSigHashDecode;
                    if (CheckSignatureEncoding(vch, SCRIPT_VERIFY_STRICTENC, nullptr)) {
                        // The last byte of a signature push is its hash type. It exists here
                        // because vch has more than four bytes.
                        const unsigned char chSigHashType = vch.back();
                        const auto it = SighashNameMap.find(chSigHashType);
                        if (it != SighashNameMap.end()) {
                            strSigHashDecode = "[" + it->second + "]";
                            // The name replaces the byte, so a signature ending in 01 prints
                            // without it and with "[ALL]" appended. A type without a name leaves
                            // the hex whole.
                            vch.pop_back();
                        }
                    }
                    str += HexStr(vch) + strSigHashDecode;
                } else {
                    str += HexStr(vch);
                }
            }
        } else {
            str += GetOpName(opcode);
        }
    }
    return str;
}

std::string EncodeHexTx(const CTransaction& tx)
{
    DataStream ssTx;
    ssTx << TX_SER_WITH_WITNESS(tx);
    return HexStr(MakeUCharSpan(ssTx));
}

void ScriptToUniv(const CScript& script, UniValue& out, bool include_hex, bool include_address,
                  const SigningProvider* provider)
{
    CTxDestination address;

    // Room for the five keys this function can add, on top of what the caller has already put in.
    out.reserve(out.size() + 5);
    out.push_kv("asm", ScriptToAsmStr(script));

    std::vector<std::vector<unsigned char>> solns;
    const TxoutType type{ClassifyScript(script, solns)};
    // A bare public key script gets no address even if a destination can be extracted from it.
    const bool has_address{include_address && ExtractDestination(script, address) && type != TxoutType::PUBKEY};
    std::string address_text;
    if (has_address) address_text = EncodeDestination(address);

    if (include_address) {
        // Without keys or scripts to look up, these types always infer to
        // addr() of their own address: spare the descriptor machinery.
        const bool plain_address{!provider && has_address &&
                                 (type == TxoutType::PUBKEYHASH || type == TxoutType::SCRIPTHASH ||
                                  type == TxoutType::WITNESS_V0_KEYHASH || type == TxoutType::WITNESS_V0_SCRIPTHASH)};
        // The text is used here and moved into the "address" field further down, so this step must
        // stay ahead of that one.
        out.push_kv("desc", plain_address ? AddChecksum("addr(" + address_text + ")")
                                          : InferDescriptor(script, provider ? *provider : EMPTY_PROVIDER)->ToString());
    }
    if (include_hex) out.push_kv("hex", HexStr(script));
    if (has_address) out.push_kv("address", std::move(address_text));
    out.push_kv("type", TxoutTypeToString(type));
}

void TxToUniv(const CTransaction& tx, const uint256& block_hash, UniValue& entry, bool include_hex,
              const CTxUndo* txundo, TxVerbosity verbosity, std::function<bool(const CTxOut&)> is_change_func)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);

    const size_t total_size = tx.GetTotalSize();
    const size_t stripped_size = GetSerializeSize(TX_SER_NO_WITNESS(tx));
    // Non-witness bytes are in both sizes and so count four times, witness bytes once. With 110
    // stripped and 219 total bytes, the weight is 3 * 110 + 219 = 549.
    const int64_t weight = static_cast<int64_t>(stripped_size * 3 + total_size);

    // Sized up front: growing the member vectors one push at a time costs
    // more than filling them.
    entry.reserve(entry.size() + 12);
    entry.push_kv("txid", tx.GetHash().GetHex());
    entry.push_kv("hash", tx.GetWitnessHash().GetHex());
    entry.push_kv("version", tx.version);
    entry.push_kv("size", total_size);
    // Adding 3 rounds the division up: a weight of 549 gives (549 + 3) / 4 = 138.
    entry.push_kv("vsize", (weight + 3) / 4);
    entry.push_kv("weight", weight);
    entry.push_kv("locktime", tx.nLockTime);

    UniValue vin{UniValue::VType::Array};
    vin.reserve(tx.vin.size());

    // With undo data the fee is the spent amounts less the outputs.
    const bool have_undo = txundo != nullptr;
    CAmount amt_total_in = 0;
    CAmount amt_total_out = 0;

    for (unsigned int i = 0; i < tx.vin.size(); i++) {
        const CTxIn& txin = tx.vin[i];
        UniValue in{UniValue::VType::Object};
        in.reserve(6);
        if (tx.IsCoinBase()) {
            // A coinbase input spends no earlier output, so its script is shown as plain hex
            // instead of being disassembled.
            in.push_kv("coinbase", HexStr(txin.scriptSig));
        } else {
            in.push_kv("txid", txin.prevout.hash.GetHex());
            in.push_kv("vout", txin.prevout.n);
            UniValue o{UniValue::VType::Object};
            // Input scripts are where signatures appear, so this is the call that asks for sighash
            // names.
            o.push_kv("asm", ScriptToAsmStr(txin.scriptSig, true));
            o.push_kv("hex", HexStr(txin.scriptSig));
            in.push_kv("scriptSig", std::move(o));
        }
        if (!tx.vin[i].scriptWitness.IsNull()) {
            UniValue txinwitness{UniValue::VType::Array};
            txinwitness.reserve(tx.vin[i].scriptWitness.stack.size());
            for (const auto& item : tx.vin[i].scriptWitness.stack) txinwitness.push_back(HexStr(item));
            in.push_kv("txinwitness", std::move(txinwitness));
        }
        if (have_undo) {
            // The undo entries are matched to inputs by position and the index is not checked
            // here. The caller must supply one for each input, in the same order, and pass null
            // for a transaction without them, such as a coinbase.
            const Coin& prev_coin = txundo->vprevout[i];
            const CTxOut& prev_txout = prev_coin.out;

            // Summed at either detail level, because the fee is reported even when the prevouts
            // are not.
            amt_total_in += prev_txout.nValue;

            if (verbosity == TxVerbosity::SHOW_DETAILS_WITH_PREVOUT) {
                UniValue o_script_pub_key{UniValue::VType::Object};
                ScriptToUniv(prev_txout.scriptPubKey, o_script_pub_key, /*include_hex=*/true,
                             /*include_address=*/true);

                UniValue p{UniValue::VType::Object};
                p.push_kv("generated", static_cast<bool>(prev_coin.fCoinBase));
                p.push_kv("height", static_cast<uint64_t>(prev_coin.nHeight));
                p.push_kv("value", ValueFromAmount(prev_txout.nValue));
                p.push_kv("scriptPubKey", std::move(o_script_pub_key));
                in.push_kv("prevout", std::move(p));
            }
        }
        in.push_kv("sequence", txin.nSequence);
        vin.push_back(std::move(in));
    }
    entry.push_kv("vin", std::move(vin));

    UniValue vout{UniValue::VType::Array};
    vout.reserve(tx.vout.size());
    for (unsigned int i = 0; i < tx.vout.size(); i++) {
        const CTxOut& txout = tx.vout[i];

        UniValue out{UniValue::VType::Object};
        out.reserve(4);
        out.push_kv("value", ValueFromAmount(txout.nValue));
        out.push_kv("n", static_cast<uint64_t>(i));

        UniValue o{UniValue::VType::Object};
        ScriptToUniv(txout.scriptPubKey, o, /*include_hex=*/true, /*include_address=*/true);
        out.push_kv("scriptPubKey", std::move(o));

        // The key appears only for change outputs; its absence means either not change or that no
        // callback was given.
        if (is_change_func && is_change_func(txout)) out.push_kv("ischange", true);

        vout.push_back(std::move(out));

        if (have_undo) amt_total_out += txout.nValue;
    }
    entry.push_kv("vout", std::move(vout));

    if (have_undo) {
        const CAmount fee = amt_total_in - amt_total_out;
        // Outputs worth more than the inputs make the fee negative and raise the error here. By
        // then entry already holds the fields above, so the caller should discard it.
        CHECK_NONFATAL(MoneyRange(fee));
        entry.push_kv("fee", ValueFromAmount(fee));
    }

    // A null hash stands for a transaction not tied to a block, and the key is left out.
    if (!block_hash.IsNull()) entry.push_kv("blockhash", block_hash.GetHex());

    if (include_hex) entry.push_kv("hex", EncodeHexTx(tx));
}
