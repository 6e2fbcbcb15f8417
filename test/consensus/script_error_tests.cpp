/*
 * Pins the numeric value and the message of the script error codes, and the fallback message for
 * numbers that have no code. One test walks a table that pairs a code with a literal number and
 * text; the other casts integers from outside that table to the error type. The two share no data
 * but meet at 55: the table ends at 54 and the second test starts one above it, so a new code
 * means changing both.
 */
#include <script/script_error.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

// Every code with its number and its fixed text; the texts reach users in
// reject reasons, so each is checked character for character.
TEST(ScriptErrorTests, EveryCodeHasItsNumberAndText)
{
    // The number is written out beside the enumerator because comparing the enumerator with itself
    // would prove nothing. Inserting a code in the middle of the enum shifts the later values and
    // fails their rows.
    struct Case {
        ScriptError_t code;
        int value;
        std::string_view text;
    };
    // Rows run in numeric order from 0 to 54 without a gap, which makes a missing number easy to
    // spot. Being constexpr lets the row count be checked while compiling.
    constexpr Case kCases[] = {
        {SCRIPT_ERROR_NONE, 0, "No error"},
        {SCRIPT_ERROR_UNKNOWN, 1, "unknown error"},
        {SCRIPT_ERROR_FALSE_RESULT, 2, "Script evaluated without error but finished with a false/empty top stack element"},
        {SCRIPT_ERROR_OP_RETURN, 3, "OP_RETURN was encountered"},
        {SCRIPT_ERROR_BAD_NUMBER, 4, "Script number overflowed or is non-minimally encoded"},
        {SCRIPT_ERROR_SCRIPT_TOO_BIG, 5, "Script is too big"},
        {SCRIPT_ERROR_PUSH_TOO_BIG, 6, "Push value size limit exceeded"},
        {SCRIPT_ERROR_TOO_MANY_OPS, 7, "Operation limit exceeded"},
        {SCRIPT_ERROR_STACK_TOO_BIG, 8, "Stack size limit exceeded"},
        {SCRIPT_ERROR_BAD_SIG_COUNT, 9, "Signature count negative or greater than pubkey count"},
        {SCRIPT_ERROR_BAD_PUBKEY_COUNT, 10, "Pubkey count negative or limit exceeded"},
        {SCRIPT_ERROR_VERIFY_FAILED, 11, "Script failed an OP_VERIFY operation"},
        {SCRIPT_ERROR_EQUALVERIFY_FAILED, 12, "Script failed an OP_EQUALVERIFY operation"},
        {SCRIPT_ERROR_CHECKMULTISIGVERIFY_FAILED, 13, "Script failed an OP_CHECKMULTISIGVERIFY operation"},
        {SCRIPT_ERROR_CHECKSIGVERIFY_FAILED, 14, "Script failed an OP_CHECKSIGVERIFY operation"},
        {SCRIPT_ERROR_NUMEQUALVERIFY_FAILED, 15, "Script failed an OP_NUMEQUALVERIFY operation"},
        {SCRIPT_ERROR_BAD_OPCODE, 16, "Opcode missing or not understood"},
        {SCRIPT_ERROR_DISABLED_OPCODE_USED, 17, "Attempted to use a disabled opcode"},
        {SCRIPT_ERROR_STACK_UNDERFLOW, 18, "Operation not valid with the current stack size"},
        {SCRIPT_ERROR_ALTSTACK_UNDERFLOW, 19, "Operation not valid with the current altstack size"},
        {SCRIPT_ERROR_BAD_CONDITIONAL, 20, "Invalid OP_IF construction"},
        {SCRIPT_ERROR_NEGATIVE_LOCKTIME_VALUE, 21, "Negative locktime"},
        {SCRIPT_ERROR_LOCKTIME_NOT_MET, 22, "Locktime requirement not satisfied"},
        {SCRIPT_ERROR_BAD_SIGHASH_TYPE, 23, "Signature hash type missing or not understood"},
        {SCRIPT_ERROR_NONCANONICAL_DER, 24, "Non-canonical DER signature"},
        {SCRIPT_ERROR_NONMINIMAL_PUSH, 25, "Data push larger than necessary"},
        {SCRIPT_ERROR_SCRIPTSIG_NOT_PUSH_ONLY, 26, "Only push operators allowed in signatures"},
        {SCRIPT_ERROR_HIGH_S_VALUE, 27, "Non-canonical signature: S value is unnecessarily high"},
        {SCRIPT_ERROR_NONZERO_MULTISIG_DUMMY, 28, "Dummy CHECKMULTISIG argument must be zero"},
        {SCRIPT_ERROR_BAD_PUBKEY_ENCODING, 29, "Public key is neither compressed or uncompressed"},
        {SCRIPT_ERROR_UNCLEAN_STACK, 30, "Stack size must be exactly one after execution"},
        {SCRIPT_ERROR_NONMINIMAL_IF_ARG, 31, "OP_IF/NOTIF argument must be minimal"},
        {SCRIPT_ERROR_FAILED_SIG_NOT_EMPTY, 32, "Signature must be zero for failed CHECK(MULTI)SIG operation"},
        {SCRIPT_ERROR_RESERVED_NOP, 33, "NOPx reserved for soft-fork upgrades"},
        {SCRIPT_ERROR_RESERVED_WITNESS_VERSION, 34, "Witness version reserved for soft-fork upgrades"},
        {SCRIPT_ERROR_RESERVED_TAPROOT_VERSION, 35, "Taproot version reserved for soft-fork upgrades"},
        {SCRIPT_ERROR_RESERVED_OP_SUCCESS, 36, "OP_SUCCESSx reserved for soft-fork upgrades"},
        {SCRIPT_ERROR_RESERVED_PUBKEY_VERSION, 37, "Public key version reserved for soft-fork upgrades"},
        {SCRIPT_ERROR_WITNESS_PROGRAM_BAD_LENGTH, 38, "Witness program has incorrect length"},
        {SCRIPT_ERROR_WITNESS_PROGRAM_EMPTY_WITNESS, 39, "Witness program was passed an empty witness"},
        {SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH, 40, "Witness program hash mismatch"},
        {SCRIPT_ERROR_WITNESS_NEEDS_EMPTY_SCRIPTSIG, 41, "Witness requires empty scriptSig"},
        {SCRIPT_ERROR_WITNESS_NEEDS_REDEEMSCRIPT_ONLY, 42, "Witness requires only-redeemscript scriptSig"},
        {SCRIPT_ERROR_WITNESS_NOT_EXPECTED, 43, "Witness provided for non-witness script"},
        {SCRIPT_ERROR_WITNESS_UNCOMPRESSED_KEY, 44, "Using non-compressed keys in segwit"},
        {SCRIPT_ERROR_SCHNORR_BAD_SIZE, 45, "Invalid Schnorr signature size"},
        {SCRIPT_ERROR_SCHNORR_BAD_HASHTYPE, 46, "Invalid Schnorr signature hash type"},
        {SCRIPT_ERROR_SCHNORR_INVALID, 47, "Invalid Schnorr signature"},
        {SCRIPT_ERROR_TAPROOT_BAD_CONTROL_SIZE, 48, "Invalid Taproot control block size"},
        {SCRIPT_ERROR_TAPSCRIPT_VALIDATION_BUDGET, 49, "Too much signature validation relative to witness weight"},
        {SCRIPT_ERROR_TAPSCRIPT_NO_CHECKMULTISIG, 50, "OP_CHECKMULTISIG(VERIFY) is not available in tapscript"},
        {SCRIPT_ERROR_TAPSCRIPT_NONMINIMAL_IF_ARG, 51, "OP_IF/NOTIF argument must be minimal in tapscript"},
        {SCRIPT_ERROR_TAPSCRIPT_EMPTY_PUBKEY, 52, "Empty public key in tapscript"},
        {SCRIPT_ERROR_CODESEPARATOR_IN_LEGACY, 53, "Using OP_CODESEPARATOR in non-witness script"},
        {SCRIPT_ERROR_SIG_FOUND_IN_SCRIPTCODE, 54, "Signature is found in scriptCode"},
    };
    // Codes 0 to 54 make 55 rows. This catches a row dropped or added by accident; it counts rows,
    // not enumerators, so a code added to the enum alone does not trip it.
    static_assert(std::size(kCases) == 55);
    for (const auto& c : kCases) {
        // The message text names the failing row here, because the number is the thing in doubt.
        EXPECT_EQ(static_cast<int>(c.code), c.value) << c.text;
        // Comparing with a string_view compares characters, not pointers, so it does not matter
        // where the returned text is stored. The number names the row, since the text is in doubt.
        EXPECT_EQ(ScriptErrorString(c.code), c.text) << c.value;
    }
}

TEST(ScriptErrorTests, ValuesOutsideTheTableAreUnknown)
{
    // 55 is the first number past the table, which catches an upper bound that is off by one. The
    // negative values catch a lookup that tests only the upper bound, and 1 << 30 is far outside
    // while still fitting a 32-bit int. The expected text equals that of code 1, so the text alone
    // cannot tell an undefined number from SCRIPT_ERROR_UNKNOWN.
    for (int v : {55, 56, 255, -1, -1000, 1 << 30}) {
        EXPECT_EQ(ScriptErrorString(static_cast<ScriptError_t>(v)), "unknown error") << v;
    }
}
