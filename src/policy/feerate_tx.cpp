// The transaction forms of the size rule; built with the transaction types.
#include <policy/feerate.h>

#include <primitives/transaction.h>
#include <serialize.h>

int32_t GetTransactionWeight(const CTransaction& tx)
{
    const size_t base = GetSerializeSize(TX_SER_NO_WITNESS(tx));
    const size_t total = GetSerializeSize(TX_SER_WITH_WITNESS(tx));
    return static_cast<int32_t>(base * 3 + total);
}

int32_t GetTransactionInputWeight(const CTxIn& txin)
{
    return static_cast<int32_t>(GetSerializeSize(txin) * 4 + GetSerializeSize(txin.scriptWitness.stack));
}

int64_t GetVirtualTransactionSize(const CTransaction& tx, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return GetVirtualTransactionSize(int64_t{GetTransactionWeight(tx)}, sigop_cost, bytes_per_sigop);
}

int64_t GetVirtualTransactionSize(const CTxIn& txin, int64_t sigop_cost, unsigned int bytes_per_sigop)
{
    return GetVirtualTransactionSize(int64_t{GetTransactionInputWeight(txin)}, sigop_cost, bytes_per_sigop);
}
