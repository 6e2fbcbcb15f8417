/*
 * Applies relay limits to a transaction's own fields and, through the coins view, to the outputs
 * it spends. Output scripts are sorted into templates, and a P2SH spend is judged by the redeem
 * script recovered from its scriptSig, a step shared by the input, witness and stripped-witness
 * checks. Dust is worked out from the size of an output plus that of an input spending it. No
 * state is kept between calls.
 */
#include <policy/policy.h>

#include <coins.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/solver.h>
#include <serialize.h>
#include <util/check.h>

#include <span>

namespace {

// The top stack item after running scriptSig with no flags and a checker
// that accepts no signature: the redeem script of a P2SH spend.
std::optional<CScript> RedeemScriptOf(const CScript& scriptSig)
{
    std::vector<std::vector<unsigned char>> stack;
    // A run that fails yields no redeem script, and neither does an empty stack, which back()
    // could not read.
    if (!EvalScript(stack, scriptSig, SCRIPT_VERIFY_NONE, BaseSignatureChecker(), SigVersion::BASE)) return std::nullopt;
    if (stack.empty()) return std::nullopt;
    return CScript(stack.back().begin(), stack.back().end());
}

} // namespace

bool IsStandard(const CScript& scriptPubKey, TxoutType& whichType)
{
    std::vector<std::vector<unsigned char>> solutions;
    whichType = ClassifyScript(scriptPubKey, solutions);

    if (whichType == TxoutType::NONSTANDARD) return false;
    if (whichType == TxoutType::MULTISIG) {
        // For a multisig the first solution holds the number of signatures required and the last
        // the number of keys, one byte each. 1-of-3 passes, while 1-of-4 has too many keys.
        const unsigned m = solutions.front()[0];
        const unsigned n = solutions.back()[0];
        if (n < 1 || n > MAX_STANDARD_BARE_MULTISIG_KEYS) return false;
        if (m < 1 || m > n) return false;
    }
    return true;
}

bool IsStandardTx(const CTransaction& tx, const std::optional<unsigned>& max_datacarrier_bytes,
                  bool permit_bare_multisig, const CFeeRate& dust_relay_fee, std::string& reason)
{
    // Compared as unsigned, a version with its top bit set lands far above the maximum and is
    // refused.
    const uint32_t version = static_cast<uint32_t>(tx.version);
    if (version < TX_MIN_STANDARD_VERSION || version > TX_MAX_STANDARD_VERSION) {
        reason = "version";
        return false;
    }

    // Bounding the weight bounds the cost of a transaction with many inputs
    // to the signature hashing of legacy inputs.
    if (GetTransactionWeight(tx) > MAX_STANDARD_TX_WEIGHT) {
        reason = "tx-size";
        return false;
    }

    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptSig.size() > MAX_STANDARD_SCRIPTSIG_SIZE) {
            reason = "scriptsig-size";
            return false;
        }
        if (!txin.scriptSig.IsPushOnly()) {
            reason = "scriptsig-not-pushonly";
            return false;
        }
    }

    // One budget for all data-carrier outputs together.
    unsigned datacarrier_left = max_datacarrier_bytes.value_or(0);
    TxoutType whichType;
    for (const CTxOut& txout : tx.vout) {
        if (!IsStandard(txout.scriptPubKey, whichType)) {
            reason = "scriptpubkey";
            return false;
        }
        if (whichType == TxoutType::NULL_DATA) {
            const size_t len = txout.scriptPubKey.size();
            // The length is that of the whole script, opcode included. With a budget of 100, a
            // 60-byte output leaves 40 and a following 50-byte one is refused. With no limit given
            // the budget is 0, which no data-carrier script fits. Comparing first keeps the
            // unsigned subtraction from wrapping.
            if (len > datacarrier_left) {
                reason = "datacarrier";
                return false;
            }
            datacarrier_left -= static_cast<unsigned>(len);
        } else if (whichType == TxoutType::MULTISIG && !permit_bare_multisig) {
            reason = "bare-multisig";
            return false;
        }
    }

    if (GetDust(tx, dust_relay_fee).size() > MAX_DUST_OUTPUTS_PER_TX) {
        reason = "dust";
        return false;
    }
    return true;
}

bool CheckSigopsBIP54(const CTransaction& tx, const CCoinsViewCache& mapInputs)
{
    Assert(!tx.IsCoinBase());
    unsigned int sigops = 0;
    for (const CTxIn& txin : tx.vin) {
        const CTxOut& prev = mapInputs.AccessCoin(txin.prevout).out;
        sigops += txin.scriptSig.GetSigOpCount(true);
        sigops += prev.scriptPubKey.GetSigOpCount(txin.scriptSig);
        // The sum runs over all inputs and exactly 2500 passes; testing inside the loop ends the
        // work at the first excess.
        if (sigops > MAX_TX_LEGACY_SIGOPS) return false;
    }
    return true;
}

bool AreInputsStandard(const CTransaction& tx, const CCoinsViewCache& mapInputs)
{
    if (tx.IsCoinBase()) return true;
    if (!CheckSigopsBIP54(tx, mapInputs)) return false;

    for (const CTxIn& txin : tx.vin) {
        const CTxOut& prev = mapInputs.AccessCoin(txin.prevout).out;
        std::vector<std::vector<unsigned char>> solutions;
        const TxoutType type = ClassifyScript(prev.scriptPubKey, solutions);
        if (type == TxoutType::NONSTANDARD || type == TxoutType::WITNESS_UNKNOWN) return false;
        if (type == TxoutType::SCRIPTHASH) {
            const auto redeem = RedeemScriptOf(txin.scriptSig);
            if (!redeem) return false;
            // This cap is for each input's redeem script on its own, apart from the total for the
            // transaction checked above.
            if (redeem->GetSigOpCount(true) > MAX_P2SH_SIGOPS) return false;
        }
    }
    return true;
}

bool IsWitnessStandard(const CTransaction& tx, const CCoinsViewCache& mapInputs)
{
    if (tx.IsCoinBase()) return true;

    for (const CTxIn& txin : tx.vin) {
        // Past this line the stack has at least one item, which the back() calls below rely on.
        if (txin.scriptWitness.IsNull()) continue;

        const CTxOut& prev = mapInputs.AccessCoin(txin.prevout).out;
        // An anchor is spent without witness data.
        if (prev.scriptPubKey.IsPayToAnchor()) return false;

        // From here on the script that decides the witness rules is examined: the spent one, or
        // for P2SH the redeem script that takes its place.
        CScript examined = prev.scriptPubKey;
        bool p2sh = false;
        if (examined.IsPayToScriptHash()) {
            auto redeem = RedeemScriptOf(txin.scriptSig);
            if (!redeem) return false;
            examined = std::move(*redeem);
            p2sh = true;
        }

        int version;
        std::vector<unsigned char> program;
        // Witness data on an input whose script is not a witness program is refused.
        if (!examined.IsWitnessProgram(version, program)) return false;

        const auto& stack = txin.scriptWitness.stack;
        if (version == 0 && program.size() == WITNESS_V0_SCRIPTHASH_SIZE) {
            if (stack.back().size() > MAX_STANDARD_P2WSH_SCRIPT_SIZE) return false;
            // The last item is the witness script and has its own size limit, so 100 arguments
            // plus the script, 101 items, still pass.
            const size_t below = stack.size() - 1;
            if (below > MAX_STANDARD_P2WSH_STACK_ITEMS) return false;
            for (size_t j = 0; j < below; ++j) {
                if (stack[j].size() > MAX_STANDARD_P2WSH_STACK_ITEM_SIZE) return false;
            }
        }

        // BIP341 gives a version 1 program wrapped in P2SH no Taproot meaning, so these limits
        // skip it.
        if (version == 1 && program.size() == WITNESS_V1_TAPROOT_SIZE && !p2sh) {
            std::span<const std::vector<unsigned char>> items{stack};
            if (items.size() >= 2 && !items.back().empty() && items.back()[0] == ANNEX_TAG) {
                return false; // annexes are not relayed yet
            }
            // Two or more items mean a script path spend: the last is the control block and the
            // one before it the script. For [a, b, script, control], first(2) checks a and b. A
            // single item is a key path signature.
            if (items.size() >= 2) {
                const auto& control = items.back();
                if (control.empty()) return false;
                // The mask drops the parity bit of the output key from the first control byte.
                // Other leaf versions get no item limit here.
                if ((control[0] & TAPROOT_LEAF_MASK) == TAPROOT_LEAF_TAPSCRIPT) {
                    for (const auto& item : items.first(items.size() - 2)) {
                        if (item.size() > MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE) return false;
                    }
                }
            } else if (items.size() != 1) {
                return false;
            }
        }
    }
    return true;
}

bool SpendsNonAnchorWitnessOutput(const CTransaction& tx, const CCoinsViewCache& prevouts)
{
    if (tx.IsCoinBase()) return false;

    int version;
    std::vector<unsigned char> program;
    for (const CTxIn& txin : tx.vin) {
        const CScript& spk = prevouts.AccessCoin(txin.prevout).out.scriptPubKey;
        if (spk.IsWitnessProgram(version, program)) {
            if (!CScript::IsPayToAnchor(version, program)) return true;
        } else if (spk.IsPayToScriptHash()) {
            const auto redeem = RedeemScriptOf(txin.scriptSig);
            if (redeem && redeem->IsWitnessProgram(version, program)) return true;
        }
    }
    return false;
}

CAmount GetDustThreshold(const CTxOut& txout, const CFeeRate& dust_relay_fee)
{
    // With a threshold of 0, no value of zero or more counts as dust.
    if (txout.scriptPubKey.IsUnspendable()) return 0;

    const size_t script_len = txout.scriptPubKey.size();
    // Size of the output itself, to which an input spending it is added below. At 3000 per 1000
    // bytes, a 22-byte witness script gives 31 + 67 = 98 bytes and a threshold of 294; a 25-byte
    // P2PKH script gives 34 + 148 = 182 bytes and 546.
    size_t size = 8 + GetSizeOfCompactSize(script_len) + script_len;
    int version;
    std::vector<unsigned char> program;
    if (txout.scriptPubKey.IsWitnessProgram(version, program)) {
        // outpoint, empty scriptSig, sequence, and 107 bytes of witness at a
        // quarter of their weight.
        size += 32 + 4 + 1 + (107 / 4) + 4;
    } else {
        size += 32 + 4 + 1 + 107 + 4;
    }
    return dust_relay_fee.GetFee(static_cast<int32_t>(size));
}

bool IsDust(const CTxOut& txout, const CFeeRate& dust_relay_fee)
{
    // Strictly below: a value equal to the threshold is not dust.
    return txout.nValue < GetDustThreshold(txout, dust_relay_fee);
}

std::vector<uint32_t> GetDust(const CTransaction& tx, const CFeeRate& dust_relay_fee)
{
    std::vector<uint32_t> dust;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsDust(tx.vout[i], dust_relay_fee)) dust.push_back(i);
    }
    return dust;
}
