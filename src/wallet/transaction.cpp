#include <wallet/transaction.h>

namespace wallet {
namespace {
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
    return TxStateUnrecognized{block_hash, index};
}

} // namespace wallet
