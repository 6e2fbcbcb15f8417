/*
 * Builds transactions and their parts, hashes them, totals and measures them, and prints them. A
 * CMutableTransaction hashes its current fields on each call, while constructing a CTransaction
 * copies or moves the content in, then derives the witness flag, txid and wtxid once and stores
 * them. The output total and byte size are worked out afresh on each call, the size relying on the
 * stored witness flag.
 */
#include <primitives/transaction.h>

#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <tinyformat.h>

#include <stdexcept>
#include <string>
#include <utility>

std::string COutPoint::ToString() const
{
    return tinyformat::format("COutPoint(%s, %u)", hash.ToString().substr(0, 10), n);
}

CTxIn::CTxIn(COutPoint prevoutIn, CScript scriptSigIn, uint32_t nSequenceIn)
    : prevout(std::move(prevoutIn)), scriptSig(std::move(scriptSigIn)), nSequence(nSequenceIn)
{
}

CTxIn::CTxIn(Txid hashPrevTx, uint32_t nOut, CScript scriptSigIn, uint32_t nSequenceIn)
    : prevout(hashPrevTx, nOut), scriptSig(std::move(scriptSigIn)), nSequence(nSequenceIn)
{
}

std::string CTxIn::ToString() const
{
    std::string str = "CTxIn(";
    str += prevout.ToString();
    // A null prevout marks a coinbase, whose script is printed whole; other scripts are cut to 24
    // hex digits, the first 12 bytes.
    if (prevout.IsNull()) {
        str += tinyformat::format(", coinbase %s", HexStr(scriptSig));
    } else {
        str += tinyformat::format(", scriptSig=%s", HexStr(scriptSig).substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += tinyformat::format(", nSequence=%u", nSequence);
    str += ")";
    return str;
}

CTxOut::CTxOut(const CAmount& nValueIn, CScript scriptPubKeyIn) : nValue(nValueIn), scriptPubKey(std::move(scriptPubKeyIn)) {}

std::string CTxOut::ToString() const
{
    // Integer quotient and remainder avoid floating-point rounding; the padding matters, as a
    // remainder of 5 must print as .00000005.
    return tinyformat::format("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN,
                              HexStr(scriptPubKey).substr(0, 30));
}

CMutableTransaction::CMutableTransaction(const CTransaction& tx)
    : vin(tx.vin), vout(tx.vout), version(tx.version), nLockTime(tx.nLockTime)
{
}

Txid CMutableTransaction::GetHash() const
{
    return Txid::FromUint256((HashWriter{} << TX_SER_NO_WITNESS(*this)).GetHash());
}

bool CTransaction::ComputeHasWitness() const
{
    for (const CTxIn& in : vin) {
        if (!in.scriptWitness.IsNull()) return true;
    }
    return false;
}

Txid CTransaction::ComputeHash() const
{
    return Txid::FromUint256((HashWriter{} << TX_SER_NO_WITNESS(*this)).GetHash());
}

Wtxid CTransaction::ComputeWitnessHash() const
{
    return Wtxid::FromUint256((HashWriter{} << TX_SER_WITH_WITNESS(*this)).GetHash());
}

Wtxid CTransaction::ComputeWitnessHashIfWitness() const
{
    // Without witness data both serializations are the same bytes, so the txid is reused and a
    // second hashing pass saved.
    if (!HasWitness()) return Wtxid::FromUint256(m_txid.ToUint256());
    return ComputeWitnessHash();
}

// The members are initialised in declaration order: the content, the witness
// flag, the txid, and the wtxid (which reads the flag and the txid).
CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin(tx.vin), vout(tx.vout), version(tx.version), nLockTime(tx.nLockTime),
      m_witness_present{ComputeHasWitness()}, m_txid{ComputeHash()}, m_wtxid{ComputeWitnessHashIfWitness()}
{
}

// The hashes read this object's own vin and vout, since those of tx have already been moved from.
CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin(std::move(tx.vin)), vout(std::move(tx.vout)), version(tx.version), nLockTime(tx.nLockTime),
      m_witness_present{ComputeHasWitness()}, m_txid{ComputeHash()}, m_wtxid{ComputeWitnessHashIfWitness()}
{
}

CAmount CTransaction::GetValueOut() const
{
    CAmount nValueOut = 0;
    // No outputs give 0; one bad output throws, so no partial sum is returned.
    for (const CTxOut& tx_out : vout) {
        // Both terms are in range before the addition, so it cannot overflow.
        if (!MoneyRange(tx_out.nValue) || !MoneyRange(nValueOut + tx_out.nValue)) {
            throw std::runtime_error("GetValueOut: value out of range");
        }
        nValueOut += tx_out.nValue;
    }
    return nValueOut;
}

// Adds up the serialized length, witness included, without serializing, so it must change together
// with the byte format. One input with an empty scriptSig and one output with a 22-byte script, no
// witness: 4 + 1 + 41 + 1 + 31 + 4 = 82.
unsigned int CTransaction::GetTotalSize() const
{
    size_t size = 4; // version
    if (m_witness_present) size += 2; // marker and flag
    size += GetSizeOfCompactSize(vin.size());
    for (const CTxIn& in : vin) {
        size += 32 + 4 + 4; // outpoint and sequence
        size += GetSizeOfCompactSize(in.scriptSig.size()) + in.scriptSig.size();
    }
    size += GetSizeOfCompactSize(vout.size());
    for (const CTxOut& out : vout) {
        size += 8 + GetSizeOfCompactSize(out.scriptPubKey.size()) + out.scriptPubKey.size();
    }
    if (m_witness_present) {
        // Once any input has a witness, each input writes a stack count, so an empty stack still
        // costs one byte.
        for (const CTxIn& in : vin) {
            size += GetSizeOfCompactSize(in.scriptWitness.stack.size());
            for (const auto& item : in.scriptWitness.stack) size += GetSizeOfCompactSize(item.size()) + item.size();
        }
    }
    size += 4; // lock time
    return static_cast<unsigned int>(size);
}

std::string CTransaction::ToString() const
{
    std::string str;
    str += tinyformat::format("CTransaction(hash=%s, ver=%u, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                              GetHash().ToString().substr(0, 10), version, vin.size(), vout.size(), nLockTime);
    for (const CTxIn& tx_in : vin) str += "    " + tx_in.ToString() + "\n";
    // Witnesses follow in a second pass, matched to the inputs by position.
    for (const CTxIn& tx_in : vin) str += "    " + tx_in.scriptWitness.ToString() + "\n";
    for (const CTxOut& tx_out : vout) str += "    " + tx_out.ToString() + "\n";
    return str;
}
