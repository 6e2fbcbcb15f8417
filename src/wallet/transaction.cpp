/*
 * Turns a wallet transaction's state into the (block hash, index) pair its record stores and back
 * again, and compares, copies and resets whole records. The two writing functions each supply one
 * half of the pair, and TxStateInterpretSerialized must stay their inverse, or a stored state
 * changes its meaning at the next load. What the pair has no room for is lost on the way: heights
 * come back as -1, and a mempool state comes back as inactive.
 */
#include <wallet/transaction.h>

#include <interfaces/chain.h>

namespace wallet {
namespace {
// Merges the call operators of several lambdas so that std::visit picks one by the state's type.
// With no catch-all lambda in the visits below, a TxState alternative added later fails to compile
// until each of them handles it.
template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
} // namespace

uint256 TxStateAbandonedHash()
{
    uint256 hash;
    *hash.begin() = 1;
    return hash;
}

uint256 TxStateSerializedBlockHash(const TxState& state)
{
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) { return s.confirmed_block_hash; },
                          [](const TxStateInMempool&) { return uint256{}; },
                          [](const TxStateBlockConflicted& s) { return s.conflicting_block_hash; },
                          [](const TxStateInactive& s) { return s.abandoned ? TxStateAbandonedHash() : uint256{}; },
                          [](const TxStateUnrecognized& s) { return s.block_hash; },
                      },
                      state);
}

int TxStateSerializedIndex(const TxState& state)
{
    // Confirmed and conflicted states both store a block hash, so the index tells them apart: 0 or
    // more is a position in the block, -1 a conflict. An abandoned state also stores -1, but under
    // its marker hash.
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) { return s.position_in_block; },
                          [](const TxStateInMempool&) { return 0; },
                          [](const TxStateBlockConflicted&) { return -1; },
                          [](const TxStateInactive& s) { return s.abandoned ? -1 : 0; },
                          [](const TxStateUnrecognized& s) { return s.index; },
                      },
                      state);
}

TxState TxStateInterpretSerialized(const uint256& block_hash, int index)
{
    if (block_hash.IsNull()) {
        if (index == 0) return TxStateInactive{};
    } else if (block_hash == TxStateAbandonedHash()) {
        if (index == -1) return TxStateInactive{/*abandoned=*/true};
    } else if (index >= 0) {
        return TxStateConfirmed{block_hash, /*height=*/-1, index};
    } else if (index == -1) {
        return TxStateBlockConflicted{block_hash, /*height=*/-1};
    }
    // Reached by pairs no branch accepts, such as a null hash with index 3 or a block hash with
    // index -2.
    return TxStateUnrecognized{block_hash, index};
}

std::string TxStateDescription(const TxState& state)
{
    return std::visit(Overloaded{
                          [](const TxStateConfirmed& s) {
                              return tinyformat::format("Confirmed (block=%s, height=%i, index=%i)",
                                                        s.confirmed_block_hash.ToString(), s.confirmed_block_height,
                                                        s.position_in_block);
                          },
                          [](const TxStateInMempool&) { return std::string{"InMempool"}; },
                          [](const TxStateBlockConflicted& s) {
                              return tinyformat::format("BlockConflicted (block=%s, height=%i)",
                                                        s.conflicting_block_hash.ToString(),
                                                        s.conflicting_block_height);
                          },
                          [](const TxStateInactive& s) {
                              return tinyformat::format("Inactive (abandoned=%i)", s.abandoned ? 1 : 0);
                          },
                          [](const TxStateUnrecognized& s) {
                              return tinyformat::format("Unrecognized (block=%s, index=%i)", s.block_hash.ToString(),
                                                        s.index);
                          },
                      },
                      state);
}

bool CWalletTx::MatchesIgnoringSignatures(const CWalletTx& other) const
{
    CMutableTransaction a{*tx};
    CMutableTransaction b{*other.tx};
    for (auto* mtx : {&a, &b}) {
        for (CTxIn& in : mtx->vin) {
            in.scriptSig.clear();
            in.scriptWitness.stack.clear();
        }
    }
    // GetHash is the txid, which leaves witness data out, so the cleared scriptSig is what makes
    // differently signed copies equal.
    return CTransaction{a}.GetHash() == CTransaction{b}.GetHash();
}

void CWalletTx::AssignFrom(const CWalletTx& other)
{
    if (this == &other) return;
    mapValue = other.mapValue;
    vOrderForm = other.vOrderForm;
    nTimeReceived = other.nTimeReceived;
    nTimeSmart = other.nTimeSmart;
    nOrderPos = other.nOrderPos;
    // An iterator into the index of the source's wallet. InsertLoadedTx replaces it after a copy
    // between wallets; AddToWallet's rollback restores a record's own entry, which is still valid.
    m_order_entry = other.m_order_entry;
    m_cached_amounts = other.m_cached_amounts;
    m_cache_empty = other.m_cache_empty;
    m_change_cached = other.m_change_cached;
    m_cached_change = other.m_cached_change;
    m_cached_spends_from_wallet = other.m_cached_spends_from_wallet;
    tx = other.tx;
    m_state = other.m_state;
    m_mempool_conflicts = other.m_mempool_conflicts;
    m_truc_child_in_mempool = other.m_truc_child_in_mempool;
}

void CWalletTx::ResetCaches() const
{
    for (CachableAmount& amount : m_cached_amounts) amount.Reset();
    m_change_cached = false;
    // InvalidateDestinationCaches skips records with this flag set.
    m_cache_empty = true;
    m_cached_spends_from_wallet.reset();
}

} // namespace wallet
