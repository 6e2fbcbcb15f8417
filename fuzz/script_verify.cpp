// Full script verification of one input with a fuzzed scriptSig, witness,
// spent output and flags, against a real signature checker: no input may
// reach an assertion. Flag sets the verifier refuses as programming errors
// are completed the way every caller builds them.
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <streams.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in{data, size};
    auto flags = in.Integral<script_verify_flags>() & ((script_verify_flags{1} << 21) - 1);
    if (flags & SCRIPT_VERIFY_CLEANSTACK) flags |= SCRIPT_VERIFY_WITNESS;
    if (flags & (SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT)) flags |= SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    const CAmount amount = in.Integral<int64_t>();
    const bool known_outputs = in.Bool();

    const auto sig_bytes = in.Bytes(10000);
    const auto pk_bytes = in.Bytes(10000);
    CMutableTransaction tx;
    tx.version = in.Integral<uint32_t>();
    tx.nLockTime = in.Integral<uint32_t>();
    tx.vin.resize(1);
    tx.vin[0].prevout = COutPoint(Txid{}, in.Integral<uint32_t>());
    tx.vin[0].nSequence = in.Integral<uint32_t>();
    tx.vin[0].scriptSig = CScript(sig_bytes.begin(), sig_bytes.end());
    const size_t items = in.IntegralInRange<size_t>(0, 100);
    for (size_t i = 0; i < items && !in.empty(); ++i) tx.vin[0].scriptWitness.stack.push_back(in.Bytes(4000));
    tx.vout.emplace_back(in.Integral<int64_t>(), CScript() << OP_1);

    const CScript script_pubkey(pk_bytes.begin(), pk_bytes.end());
    PrecomputedTransactionData txdata;
    std::vector<CTxOut> spent;
    if (known_outputs) spent.emplace_back(amount, script_pubkey);
    txdata.Init(tx, std::move(spent), /*force=*/true);
    const MutableTransactionSignatureChecker checker(&tx, 0, amount, txdata, MissingDataBehavior::FAIL);
    ScriptError_t serror;
    (void)VerifyScript(tx.vin[0].scriptSig, script_pubkey, &tx.vin[0].scriptWitness, flags, checker, &serror);
    (void)CountWitnessSigOps(tx.vin[0].scriptSig, script_pubkey, &tx.vin[0].scriptWitness, flags);
    return 0;
}
