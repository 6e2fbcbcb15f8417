// The transaction side of the BIP37 filter: outpoint keys and matching.
// Kept apart from the rest of the filter, which the lower layers use, because
// it needs transactions and script templates.
#include <common/bloom.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <script/solver.h>
#include <streams.h>

namespace {
std::vector<unsigned char> OutpointKey(const COutPoint& outpoint)
{
    DataStream s;
    s << outpoint;
    return {UCharCast(s.data()), UCharCast(s.data()) + s.size()};
}

// Whether a pushed data item of the script matches; stops at the first
// operation that does not parse.
template <typename F>
bool AnyPushMatches(const CScript& script, F&& matches)
{
    CScript::const_iterator pc = script.begin();
    std::vector<unsigned char> data;
    OpcodeType opcode;
    while (pc < script.end()) {
        if (!GetScriptOp(pc, script.end(), opcode, &data)) break;
        if (!data.empty() && matches(data)) return true;
    }
    return false;
}
} // namespace

void CBloomFilter::insert(const COutPoint& outpoint) { insert(OutpointKey(outpoint)); }

bool CBloomFilter::contains(const COutPoint& outpoint) const { return contains(OutpointKey(outpoint)); }

bool CBloomFilter::IsRelevantAndUpdate(const CTransaction& tx)
{
    if (m_data.empty()) return true;
    const Txid& txid{tx.GetHash()};
    bool found{contains(std::span<const unsigned char>{txid.begin(), txid.end()})};
    for (unsigned int i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout{tx.vout[i]};
        const bool match{AnyPushMatches(txout.scriptPubKey, [&](const std::vector<unsigned char>& d) { return contains(d); })};
        if (!match) continue;
        found = true;
        const auto mode{static_cast<BloomUpdateMode>(m_flags & BLOOM_UPDATE_MASK)};
        if (mode == BloomUpdateMode::All) {
            insert(COutPoint{txid, i});
        } else if (mode == BloomUpdateMode::PubKeyOnly) {
            std::vector<std::vector<unsigned char>> solutions;
            const TxoutType type{ClassifyScript(txout.scriptPubKey, solutions)};
            if (type == TxoutType::PUBKEY || type == TxoutType::MULTISIG) insert(COutPoint{txid, i});
        }
    }
    if (found) return true;
    for (const CTxIn& txin : tx.vin) {
        if (contains(txin.prevout)) return true;
        if (AnyPushMatches(txin.scriptSig, [&](const std::vector<unsigned char>& d) { return contains(d); })) return true;
    }
    return false;
}
