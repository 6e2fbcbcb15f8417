// Scripts as bytes: opcode reading, the recognisers, sig-op counting and
// the compressed form (which must give back the same script) never fail,
// and running a script on its own needs nothing but a stack.
#include <compressor.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <util/check.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    // The mask keeps bits 0 to 20 and drops the rest, so flag values stay below 1 << 21.
    const auto flags = in.Integral<script_verify_flags>() & ((script_verify_flags{1} << 21) - 1);
    const bool witness_v0 = in.Bool();
    const auto bytes = in.RemainingBytes();
    const CScript script(bytes.begin(), bytes.end());

    OpcodeType op;
    std::vector<unsigned char> push;
    // GetOp moves pc forward itself. It returns false on a cut-off push, such as 0x05 followed by
    // a single byte, and the walk ends there.
    for (auto pc = script.begin(); pc < script.end();) {
        if (!script.GetOp(pc, op, push)) break;
    }
    (void)script.GetSigOpCount(false);
    (void)script.GetSigOpCount(true);
    (void)script.GetSigOpCount(script);
    (void)script.IsPushOnly();
    (void)script.HasValidOps();
    (void)script.IsUnspendable();
    (void)script.IsPayToAnchor();
    (void)script.IsPayToScriptHash();
    (void)script.IsPayToWitnessScriptHash();
    (void)script.IsPayToTaproot();
    int version;
    std::vector<unsigned char> program;
    if (script.IsWitnessProgram(version, program)) Assert(version >= 0 && version <= 16);

    CompressedScript compressed;
    // Scripts that fit no special form return false and skip the round trip. A 25-byte
    // pay-to-pubkey-hash script becomes 21 bytes: the kind, then the 20-byte hash, which
    // DecompressScript takes as separate arguments.
    if (CompressScript(script, compressed)) {
        const unsigned int kind = compressed[0];
        CScript back;
        Assert(DecompressScript(back, kind, CompressedScript(compressed.begin() + 1, compressed.end())));
        Assert(back == script);
    }

    // FindAndDelete edits its argument in place, so it gets a copy and EvalScript below still runs
    // the original bytes.
    CScript copy{script};
    (void)FindAndDelete(copy, CScript() << OP_CODESEPARATOR);

    // Execution starts from an empty stack, and the base checker accepts no signature.
    std::vector<std::vector<unsigned char>> stack;
    ScriptError_t serror;
    (void)EvalScript(stack, script, flags, BaseSignatureChecker(), witness_v0 ? SigVersion::WITNESS_V0 : SigVersion::BASE, &serror);
    return 0;
}
