/*
 * Turns a script verification result into English text for logs and error reports. The single
 * function is a pure lookup over the enum: it keeps no state, and each known code returns straight
 * from its case. The unknown code, and a value that matches no case, reach one fallback string
 * after the switch. SignTransaction calls it for failures that it has no more helpful wording for.
 */
#include <script/script_error.h>

#include <string>

std::string ScriptErrorString(const ScriptError_t serror)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a newly added code that has no text here.
    switch (serror) {
    case SCRIPT_ERROR_NONE: return "No error";
    // Breaks out instead of returning, so this code shares the fallback below with values outside
    // the enum.
    case SCRIPT_ERROR_UNKNOWN: break;
    // The script ran to its end here, unlike the failures below that stop execution part way.
    case SCRIPT_ERROR_FALSE_RESULT: return "Script evaluated without error but finished with a false/empty top stack element";
    case SCRIPT_ERROR_OP_RETURN: return "OP_RETURN was encountered";
    // Two causes share this text. The number 1 pushed as the bytes 01 00 is an example of the
    // second, because 01 alone is enough.
    case SCRIPT_ERROR_BAD_NUMBER: return "Script number overflowed or is non-minimally encoded";
    case SCRIPT_ERROR_SCRIPT_TOO_BIG: return "Script is too big";
    case SCRIPT_ERROR_PUSH_TOO_BIG: return "Push value size limit exceeded";
    case SCRIPT_ERROR_TOO_MANY_OPS: return "Operation limit exceeded";
    case SCRIPT_ERROR_STACK_TOO_BIG: return "Stack size limit exceeded";
    case SCRIPT_ERROR_BAD_SIG_COUNT: return "Signature count negative or greater than pubkey count";
    case SCRIPT_ERROR_BAD_PUBKEY_COUNT: return "Pubkey count negative or limit exceeded";
    case SCRIPT_ERROR_VERIFY_FAILED: return "Script failed an OP_VERIFY operation";
    case SCRIPT_ERROR_EQUALVERIFY_FAILED: return "Script failed an OP_EQUALVERIFY operation";
    case SCRIPT_ERROR_CHECKMULTISIGVERIFY_FAILED: return "Script failed an OP_CHECKMULTISIGVERIFY operation";
    case SCRIPT_ERROR_CHECKSIGVERIFY_FAILED: return "Script failed an OP_CHECKSIGVERIFY operation";
    case SCRIPT_ERROR_NUMEQUALVERIFY_FAILED: return "Script failed an OP_NUMEQUALVERIFY operation";
    case SCRIPT_ERROR_BAD_OPCODE: return "Opcode missing or not understood";
    case SCRIPT_ERROR_DISABLED_OPCODE_USED: return "Attempted to use a disabled opcode";
    // SignTransaction checks for this code before asking for text and reports a possibly missing
    // key instead.
    case SCRIPT_ERROR_STACK_UNDERFLOW: return "Operation not valid with the current stack size";
    case SCRIPT_ERROR_ALTSTACK_UNDERFLOW: return "Operation not valid with the current altstack size";
    case SCRIPT_ERROR_BAD_CONDITIONAL: return "Invalid OP_IF construction";
    case SCRIPT_ERROR_NEGATIVE_LOCKTIME_VALUE: return "Negative locktime";
    case SCRIPT_ERROR_LOCKTIME_NOT_MET: return "Locktime requirement not satisfied";
    case SCRIPT_ERROR_BAD_SIGHASH_TYPE: return "Signature hash type missing or not understood";
    case SCRIPT_ERROR_NONCANONICAL_DER: return "Non-canonical DER signature";
    case SCRIPT_ERROR_NONMINIMAL_PUSH: return "Data push larger than necessary";
    case SCRIPT_ERROR_SCRIPTSIG_NOT_PUSH_ONLY: return "Only push operators allowed in signatures";
    // Both S and the group order minus S satisfy the ECDSA equation, so accepting only the lower
    // one stops third parties from changing a signature's bytes.
    case SCRIPT_ERROR_HIGH_S_VALUE: return "Non-canonical signature: S value is unnecessarily high";
    // SignStep meets this rule by placing an empty element in front of the multisig signatures.
    case SCRIPT_ERROR_NONZERO_MULTISIG_DUMMY: return "Dummy CHECKMULTISIG argument must be zero";
    case SCRIPT_ERROR_BAD_PUBKEY_ENCODING: return "Public key is neither compressed or uncompressed";
    case SCRIPT_ERROR_UNCLEAN_STACK: return "Stack size must be exactly one after execution";
    case SCRIPT_ERROR_NONMINIMAL_IF_ARG: return "OP_IF/NOTIF argument must be minimal";
    // SignTransaction replaces this text as well, since while signing it usually points to too few
    // signatures.
    case SCRIPT_ERROR_FAILED_SIG_NOT_EMPTY: return "Signature must be zero for failed CHECK(MULTI)SIG operation";
    case SCRIPT_ERROR_RESERVED_NOP: return "NOPx reserved for soft-fork upgrades";
    case SCRIPT_ERROR_RESERVED_WITNESS_VERSION: return "Witness version reserved for soft-fork upgrades";
    case SCRIPT_ERROR_RESERVED_TAPROOT_VERSION: return "Taproot version reserved for soft-fork upgrades";
    case SCRIPT_ERROR_RESERVED_OP_SUCCESS: return "OP_SUCCESSx reserved for soft-fork upgrades";
    case SCRIPT_ERROR_RESERVED_PUBKEY_VERSION: return "Public key version reserved for soft-fork upgrades";
    case SCRIPT_ERROR_WITNESS_PROGRAM_BAD_LENGTH: return "Witness program has incorrect length";
    case SCRIPT_ERROR_WITNESS_PROGRAM_EMPTY_WITNESS: return "Witness program was passed an empty witness";
    case SCRIPT_ERROR_WITNESS_PROGRAM_HASH_MISMATCH: return "Witness program hash mismatch";
    // Applies to native witness outputs. ProduceSignature complies by moving the solved stack into
    // the witness and leaving scriptSig empty.
    case SCRIPT_ERROR_WITNESS_NEEDS_EMPTY_SCRIPTSIG: return "Witness requires empty scriptSig";
    // Applies to a witness program nested in P2SH, where scriptSig may hold just the push of the
    // redeem script.
    case SCRIPT_ERROR_WITNESS_NEEDS_REDEEMSCRIPT_ONLY: return "Witness requires only-redeemscript scriptSig";
    case SCRIPT_ERROR_WITNESS_NOT_EXPECTED: return "Witness provided for non-witness script";
    // MutableTransactionSignatureCreator::CreateSig refuses such keys up front, so signing does
    // not run into this rule.
    case SCRIPT_ERROR_WITNESS_UNCOMPRESSED_KEY: return "Using non-compressed keys in segwit";
    case SCRIPT_ERROR_SCHNORR_BAD_SIZE: return "Invalid Schnorr signature size";
    case SCRIPT_ERROR_SCHNORR_BAD_HASHTYPE: return "Invalid Schnorr signature hash type";
    case SCRIPT_ERROR_SCHNORR_INVALID: return "Invalid Schnorr signature";
    case SCRIPT_ERROR_TAPROOT_BAD_CONTROL_SIZE: return "Invalid Taproot control block size";
    case SCRIPT_ERROR_TAPSCRIPT_VALIDATION_BUDGET: return "Too much signature validation relative to witness weight";
    case SCRIPT_ERROR_TAPSCRIPT_NO_CHECKMULTISIG: return "OP_CHECKMULTISIG(VERIFY) is not available in tapscript";
    case SCRIPT_ERROR_TAPSCRIPT_NONMINIMAL_IF_ARG: return "OP_IF/NOTIF argument must be minimal in tapscript";
    case SCRIPT_ERROR_TAPSCRIPT_EMPTY_PUBKEY: return "Empty public key in tapscript";
    case SCRIPT_ERROR_CODESEPARATOR_IN_LEGACY: return "Using OP_CODESEPARATOR in non-witness script";
    case SCRIPT_ERROR_SIG_FOUND_IN_SCRIPTCODE: return "Signature is found in scriptCode";
    }
    // Reached only through the break above or with a value that has no case.
    return "unknown error";
}
