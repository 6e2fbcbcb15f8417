// Transactions: outpoints, inputs, outputs, the mutable builder and the
// immutable transaction, with their wire and disk serialization and their
// identifiers.
//
// The byte form is fixed: version, then (witness form only) the marker 0x00
// and flag 0x01, the inputs, the outputs, (witness form only) one witness
// stack per input, and the lock time. Which form a stream carries is chosen
// by the TransactionSerializationParams it was wrapped with:
//
//   s << TX_SER_WITH_WITNESS(tx);     s >> TX_SER_NO_WITNESS(mtx);
//
// A transaction has no form of its own, so writing one to a bare stream does
// not compile. Malformed data throws std::ios_base::failure.
//
// A CTransaction never changes after construction: its witness flag, Txid
// and Wtxid are computed once in the constructor, and CTransactionRef shares
// one object between threads without locking. CMutableTransaction has no
// cache and no locking; its owner serializes access.
#ifndef VELTRIX_PRIMITIVES_TRANSACTION_H
#define VELTRIX_PRIMITIVES_TRANSACTION_H

#include <consensus/amount.h>
#include <script/script.h>
#include <serialize.h>
#include <util/transaction_identifier.h>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Whether transactions on a stream carry their witness data (and whether a
// reader accepts it).
struct TransactionSerializationParams {
    const bool with_witness = false;
    SER_PARAMS_OPFUNC
};
using TxSerParams = TransactionSerializationParams;
inline constexpr TransactionSerializationParams TX_SER_WITH_WITNESS{.with_witness = true};
inline constexpr TransactionSerializationParams TX_SER_NO_WITNESS{.with_witness = false};

// One output of a transaction: its txid and index.
class COutPoint
{
public:
    Txid hash;
    uint32_t n;

    static constexpr uint32_t NULL_INDEX = std::numeric_limits<uint32_t>::max();

    // The null outpoint, which the coinbase input spends.
    COutPoint() : n(NULL_INDEX) {}
    COutPoint(const Txid& hashIn, uint32_t nIn) : hash(hashIn), n(nIn) {}

    SERIALIZE_METHODS(COutPoint, obj) { READWRITE(obj.hash, obj.n); }

    void SetNull()
    {
        hash.SetNull();
        n = NULL_INDEX;
    }
    bool IsNull() const { return hash.IsNull() && n == NULL_INDEX; }

    // By the txid's stored bytes, then the index.
    friend bool operator==(const COutPoint& a, const COutPoint& b) = default;
    friend std::strong_ordering operator<=>(const COutPoint& a, const COutPoint& b) = default;

    // "COutPoint(<first 10 hex digits>, <n>)".
    std::string ToString() const;
};

// A transaction input. The witness is not part of the input's own byte form:
// the transaction writes all witnesses in a section of their own.
class CTxIn
{
public:
    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence;
    CScriptWitness scriptWitness; // empty unless the transaction has witness data

    // No relative lock time, and (as the last input) a final lock time.
    static constexpr uint32_t SEQUENCE_FINAL = 0xffffffff;
    // Bit 31 set: the sequence is not a relative lock time.
    static constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG = (1U << 31);
    // Bit 22 set: the relative lock time counts 512-second units, else blocks.
    static constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG = (1U << 22);
    // The relative lock time value.
    static constexpr uint32_t SEQUENCE_LOCKTIME_MASK = 0x0000ffff;
    // log2 of the time unit: 2^9 = 512 seconds.
    static constexpr int SEQUENCE_LOCKTIME_GRANULARITY = 9;

    CTxIn() : nSequence(SEQUENCE_FINAL) {}
    explicit CTxIn(COutPoint prevoutIn, CScript scriptSigIn = CScript(), uint32_t nSequenceIn = SEQUENCE_FINAL);
    CTxIn(Txid hashPrevTx, uint32_t nOut, CScript scriptSigIn = CScript(), uint32_t nSequenceIn = SEQUENCE_FINAL);

    SERIALIZE_METHODS(CTxIn, obj) { READWRITE(obj.prevout, obj.scriptSig, obj.nSequence); }

    // The witness takes no part.
    friend bool operator==(const CTxIn& a, const CTxIn& b)
    {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence;
    }

    std::string ToString() const;
};

// A transaction output: an amount and the script that locks it.
class CTxOut
{
public:
    CAmount nValue;
    CScript scriptPubKey;

    // The null output (value -1, empty script).
    CTxOut() { SetNull(); }
    CTxOut(const CAmount& nValueIn, CScript scriptPubKeyIn);

    SERIALIZE_METHODS(CTxOut, obj) { READWRITE(obj.nValue, obj.scriptPubKey); }

    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    friend bool operator==(const CTxOut& a, const CTxOut& b)
    {
        return a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey;
    }

    // "CTxOut(nValue=<coins>.<8 digits>, scriptPubKey=<first 30 hex digits>)".
    std::string ToString() const;
};

class CTransaction;
struct CMutableTransaction;

// Writes tx (a CTransaction or CMutableTransaction) in the form params picks;
// the witness form only when the transaction has witness data, so a
// transaction without any has the same bytes either way.
template <typename Stream, typename TxType>
void SerializeTransaction(const TxType& tx, Stream& s, const TransactionSerializationParams& params)
{
    s << tx.version;
    const bool with_witness = params.with_witness && tx.HasWitness();
    if (with_witness) {
        // An empty input list as the marker, then the flag.
        WriteCompactSize(s, 0);
        s << uint8_t{0x01};
    }
    s << tx.vin;
    s << tx.vout;
    if (with_witness) {
        for (const CTxIn& in : tx.vin) s << in.scriptWitness.stack;
    }
    s << tx.nLockTime;
}

// Reads into a mutable transaction. With witness allowed, an empty input list
// is taken as the marker and the next byte as the flags: flags 0 means a
// transaction without inputs and outputs; bit 0 means witness stacks follow
// the outputs, of which at least one must be non-empty; any other bit is
// refused.
template <typename Stream>
void UnserializeTransaction(CMutableTransaction& tx, Stream& s, const TransactionSerializationParams& params);

// The builder: edit freely, then turn into a CTransaction once.
struct CMutableTransaction {
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t version{2};
    uint32_t nLockTime{0};

    CMutableTransaction() = default;
    explicit CMutableTransaction(const CTransaction& tx);

    template <typename Stream>
    CMutableTransaction(deserialize_type, Stream& s)
    {
        Unserialize(s);
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, s.template GetParams<TransactionSerializationParams>());
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        UnserializeTransaction(*this, s, s.template GetParams<TransactionSerializationParams>());
    }

    // Computed afresh on every call: nothing is cached.
    Txid GetHash() const;

    bool HasWitness() const
    {
        for (const CTxIn& in : vin) {
            if (!in.scriptWitness.IsNull()) return true;
        }
        return false;
    }
};

template <typename Stream>
void UnserializeTransaction(CMutableTransaction& tx, Stream& s, const TransactionSerializationParams& params)
{
    s >> tx.version;
    uint8_t flags = 0;
    tx.vin.clear();
    tx.vout.clear();
    s >> tx.vin;
    if (tx.vin.empty() && params.with_witness) {
        s >> flags;
        if (flags != 0) {
            s >> tx.vin;
            s >> tx.vout;
        }
    } else {
        s >> tx.vout;
    }
    if (flags & 1) {
        flags ^= 1;
        for (CTxIn& in : tx.vin) s >> in.scriptWitness.stack;
        if (!tx.HasWitness()) throw std::ios_base::failure("Superfluous witness record");
    }
    if (flags) throw std::ios_base::failure("Unknown transaction optional data");
    s >> tx.nLockTime;
}

// The immutable transaction. Copies keep the cached identifiers.
class CTransaction
{
public:
    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const uint32_t version;
    const uint32_t nLockTime;

private:
    const bool m_witness_present;
    const Txid m_txid;
    const Wtxid m_wtxid;

    bool ComputeHasWitness() const;
    Txid ComputeHash() const;
    Wtxid ComputeWitnessHash() const;
    Wtxid ComputeWitnessHashIfWitness() const;

public:
    explicit CTransaction(const CMutableTransaction& tx);
    // Takes over the builder's vectors, leaving them empty.
    explicit CTransaction(CMutableTransaction&& tx);

    template <typename Stream>
    CTransaction(deserialize_type, Stream& s) : CTransaction(CMutableTransaction(deserialize, s))
    {
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        SerializeTransaction(*this, s, s.template GetParams<TransactionSerializationParams>());
    }

    const Txid& GetHash() const { return m_txid; }
    const Wtxid& GetWitnessHash() const { return m_wtxid; }
    bool HasWitness() const { return m_witness_present; }

    // Exactly one input, spending the null outpoint.
    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull(); }

    // The sum of the output values. Throws std::runtime_error when a value or
    // the running sum leaves the money range; transactions from outside must
    // pass the context-free check first, which rejects those cleanly.
    CAmount GetValueOut() const;

    // Bytes of the witness form, computed without serializing.
    unsigned int GetTotalSize() const;

    // Same identity, witness included.
    friend bool operator==(const CTransaction& a, const CTransaction& b) { return a.m_wtxid == b.m_wtxid; }

    std::string ToString() const;
};

// How transactions travel between components: one immutable object, shared.
using CTransactionRef = std::shared_ptr<const CTransaction>;

#endif // VELTRIX_PRIMITIVES_TRANSACTION_H
