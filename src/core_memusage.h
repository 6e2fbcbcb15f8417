// Heap-usage estimates of transactions and their parts, by the allocator
// model of memusage.h, for the limits of the pools that hold transactions.
// Vectors count by capacity; scripts stored inline cost nothing extra.
//
// Pure functions; thread-safe.
#ifndef VELTRIX_CORE_MEMUSAGE_H
#define VELTRIX_CORE_MEMUSAGE_H

#include <memusage.h>
#include <primitives/transaction.h>

#include <cstddef>
#include <memory>

// The control block of a shared pointer: a vtable pointer and two counts.
struct SharedCounterModel {
    void* class_type;
    size_t use_count;
    size_t weak_count;
};

inline size_t RecursiveDynamicUsage(const CScript& script) { return memusage::DynamicUsage(script); }

inline size_t RecursiveDynamicUsage(const CScriptWitness& witness)
{
    size_t mem = memusage::MallocUsage(witness.stack.capacity() * sizeof(witness.stack[0]));
    for (const auto& item : witness.stack) mem += memusage::MallocUsage(item.capacity());
    return mem;
}

inline size_t RecursiveDynamicUsage(const CTxIn& in)
{
    return RecursiveDynamicUsage(in.scriptSig) + RecursiveDynamicUsage(in.scriptWitness);
}

inline size_t RecursiveDynamicUsage(const CTxOut& out) { return RecursiveDynamicUsage(out.scriptPubKey); }

inline size_t RecursiveDynamicUsage(const CTransaction& tx)
{
    size_t mem = memusage::MallocUsage(tx.vin.capacity() * sizeof(CTxIn)) +
                 memusage::MallocUsage(tx.vout.capacity() * sizeof(CTxOut));
    for (const auto& in : tx.vin) mem += RecursiveDynamicUsage(in);
    for (const auto& out : tx.vout) mem += RecursiveDynamicUsage(out);
    return mem;
}

// The shared object and its control block, then what the transaction holds.
inline size_t RecursiveDynamicUsage(const CTransactionRef& tx)
{
    if (!tx) return 0;
    return memusage::MallocUsage(sizeof(CTransaction)) + memusage::MallocUsage(sizeof(SharedCounterModel)) +
           RecursiveDynamicUsage(*tx);
}

#endif // VELTRIX_CORE_MEMUSAGE_H
