/*
 * Judges whether a transaction fits a given block and the coins it spends. Relative locks take two
 * steps: the inputs are reduced to one height bound and one time bound, which are then compared
 * with the block. Signature operations are counted per script kind and summed into one weighted
 * cost. The counting functions assert that each coin they look up is unspent, so missing coins
 * have to be ruled out before them, as CheckTxInputs does for its own loop with HaveInputs.
 */
#include <consensus/tx_verify.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/interpreter.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/moneystr.h>

#include <algorithm>

bool IsFinalTx(const CTransaction& tx, int nBlockHeight, int64_t nBlockTime)
{
    if (tx.nLockTime == 0) return true;
    const int64_t lock_time = static_cast<int64_t>(tx.nLockTime);
    // The size of the lock time selects its unit: below LOCKTIME_THRESHOLD it is compared with the
    // height, otherwise with the time. The comparison is strict, so a lock time of 100 is reached
    // at height 101, not at 100.
    if (lock_time < (tx.nLockTime < LOCKTIME_THRESHOLD ? int64_t{nBlockHeight} : nBlockTime)) return true;
    // A lock time not yet reached is void when every input opts out of it.
    return std::all_of(tx.vin.begin(), tx.vin.end(),
                       [](const CTxIn& txin) { return txin.nSequence == CTxIn::SEQUENCE_FINAL; });
}

std::pair<int, int64_t> CalculateSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights,
                                               const CBlockIndex& block)
{
    Assert(prevHeights.size() == tx.vin.size());

    int nMinHeight = -1;
    int64_t nMinTime = -1;

    // Returns before the loop, so prevHeights keeps its entries here, even those of inputs with
    // the disable flag.
    if (tx.version < 2 || !(flags & LOCKTIME_VERIFY_SEQUENCE)) return {nMinHeight, nMinTime};

    for (size_t txinIndex = 0; txinIndex < tx.vin.size(); ++txinIndex) {
        const CTxIn& txin = tx.vin[txinIndex];
        if (txin.nSequence & CTxIn::SEQUENCE_LOCKTIME_DISABLE_FLAG) {
            prevHeights[txinIndex] = 0;
            continue;
        }
        const int nCoinHeight = prevHeights[txinIndex];
        const int64_t value = txin.nSequence & CTxIn::SEQUENCE_LOCKTIME_MASK;
        if (txin.nSequence & CTxIn::SEQUENCE_LOCKTIME_TYPE_FLAG) {
            // Time locks count from the median time past of the block before
            // the one that holds the coin: the earliest time it could exist.
            const int64_t nCoinTime = Assert(block.GetAncestor(std::max(nCoinHeight - 1, 0)))->GetMedianTimePast();
            // The shift turns the lock value into seconds, in 64 bits because value is int64_t.
            // Taking the maximum lets the strictest input decide for the whole transaction.
            nMinTime = std::max(nMinTime, nCoinTime + (value << CTxIn::SEQUENCE_LOCKTIME_GRANULARITY) - 1);
        } else {
            // The 1 is subtracted because the bound is the last failing height: a coin at height
            // 100 with value 10 gives 109, so block 110 is the first that passes.
            nMinHeight = std::max(nMinHeight, nCoinHeight + static_cast<int>(value) - 1);
        }
    }
    return {nMinHeight, nMinTime};
}

bool EvaluateSequenceLocks(const CBlockIndex& block, std::pair<int, int64_t> lockPair)
{
    Assert(block.pprev);
    // The parent's median time past matches the clock used for the coin times; the block's own
    // timestamp plays no part.
    const int64_t nBlockTime = block.pprev->GetMedianTimePast();
    return lockPair.first < block.nHeight && lockPair.second < nBlockTime;
}

bool SequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prevHeights, const CBlockIndex& block)
{
    return EvaluateSequenceLocks(block, CalculateSequenceLocks(tx, flags, prevHeights, block));
}

unsigned int GetLegacySigOpCount(const CTransaction& tx)
{
    // Covers the output scripts being created, not those being spent, so no coins are needed and a
    // coinbase can be counted too.
    unsigned int nSigOps = 0;
    for (const auto& txin : tx.vin) nSigOps += txin.scriptSig.GetSigOpCount(false);
    for (const auto& txout : tx.vout) nSigOps += txout.scriptPubKey.GetSigOpCount(false);
    return nSigOps;
}

unsigned int GetP2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& inputs)
{
    // A coinbase input refers to no coin, so the lookup below would hit the assertion.
    if (tx.IsCoinBase()) return 0;
    unsigned int nSigOps = 0;
    for (const auto& txin : tx.vin) {
        const Coin& coin = inputs.AccessCoin(txin.prevout);
        Assert(!coin.IsSpent());
        const CTxOut& prevout = coin.out;
        if (prevout.scriptPubKey.IsPayToScriptHash()) nSigOps += prevout.scriptPubKey.GetSigOpCount(txin.scriptSig);
    }
    return nSigOps;
}

int64_t GetTransactionSigOpCost(const CTransaction& tx, const CCoinsViewCache& inputs, script_verify_flags flags)
{
    // Widened before multiplying, so the product is computed in 64 bits. For example, 2 legacy, 1
    // P2SH and 3 witness operations cost (2 + 1) * 4 + 3 = 15.
    int64_t nSigOps = int64_t{GetLegacySigOpCount(tx)} * WITNESS_SCALE_FACTOR;
    if (tx.IsCoinBase()) return nSigOps;
    if (flags & SCRIPT_VERIFY_P2SH) nSigOps += int64_t{GetP2SHSigOpCount(tx, inputs)} * WITNESS_SCALE_FACTOR;
    for (const auto& txin : tx.vin) {
        const Coin& coin = inputs.AccessCoin(txin.prevout);
        Assert(!coin.IsSpent());
        nSigOps += static_cast<int64_t>(
            CountWitnessSigOps(txin.scriptSig, coin.out.scriptPubKey, &txin.scriptWitness, flags));
    }
    return nSigOps;
}

bool Consensus::CheckTxInputs(const CTransaction& tx, TxValidationState& state, const CCoinsViewCache& inputs,
                              int nSpendHeight, CAmount& txfee)
{
    // Must precede the loop, which asserts on a spent coin instead of reporting it.
    if (!inputs.HaveInputs(tx)) {
        return state.Invalid(TxValidationResult::TX_MISSING_INPUTS, "bad-txns-inputs-missingorspent",
                             tinyformat::format("%s: inputs missing/spent", __func__));
    }

    CAmount nValueIn = 0;
    for (const auto& txin : tx.vin) {
        const Coin& coin = inputs.AccessCoin(txin.prevout);
        Assert(!coin.IsSpent());
        // A coinbase coin from height 100 is refused at height 199 (depth 99) and accepted at 200.
        if (coin.IsCoinBase() && nSpendHeight - coin.nHeight < COINBASE_MATURITY) {
            return state.Invalid(TxValidationResult::TX_PREMATURE_SPEND, "bad-txns-premature-spend-of-coinbase",
                                 tinyformat::format("tried to spend coinbase at depth %d", nSpendHeight - coin.nHeight));
        }
        // Both are at most MAX_MONEY before the addition, so it cannot overflow.
        if (!MoneyRange(coin.out.nValue) || !MoneyRange(nValueIn + coin.out.nValue)) {
            return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange");
        }
        nValueIn += coin.out.nValue;
    }

    const CAmount value_out = tx.GetValueOut();
    if (nValueIn < value_out) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout",
                             tinyformat::format("value in (%s) < value out (%s)", FormatMoney(nValueIn), FormatMoney(value_out)));
    }

    const CAmount txfee_aux = nValueIn - value_out;
    // The fee is not negative after the test above and nValueIn is at most MAX_MONEY, so this can
    // fail only for a negative output total.
    if (!MoneyRange(txfee_aux)) {
        return state.Invalid(TxValidationResult::TX_CONSENSUS, "bad-txns-fee-outofrange");
    }

    txfee = txfee_aux;
    return true;
}
