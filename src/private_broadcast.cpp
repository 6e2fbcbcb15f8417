/*
 * Maps each queued transaction to the list of sends made for it, and derives counts, urgency and
 * staleness from that list on demand. Add starts an empty list, PickTxForSend appends an attempt,
 * NodeConfirmedReception stamps it, and Remove drops the entry with its history. Lookups by
 * connection find something only after a pick has recorded that node id. The static helpers take
 * no lock, so their callers must already hold m_mutex.
 */
#include <private_broadcast.h>

#include <crypto/common.h>

#include <algorithm>
#include <tuple>

// Must stay consistent with TxEqual: both look only at the wtxid, so equal keys hash equally. The
// pointer is dereferenced, so a null reference must not be queued.
size_t PrivateBroadcastQueue::TxHasher::operator()(const CTransactionRef& tx) const
{
    return static_cast<size_t>(ReadLE64(tx->GetWitnessHash().begin()));
}

// An empty list yields zero counts and epoch times. Picks at 10 and 20 with only the first
// confirmed, at 15, give num_picked 2, last_picked 20, num_confirmed 1, last_confirmed 15.
PrivateBroadcastQueue::SendPriority PrivateBroadcastQueue::DerivePriority(const std::vector<SendAttempt>& attempts)
{
    SendPriority p;
    p.num_picked = attempts.size();
    for (const SendAttempt& a : attempts) {
        p.last_picked = std::max(p.last_picked, a.m_picked);
        if (a.m_confirmed) {
            ++p.num_confirmed;
            p.last_confirmed = std::max(p.last_confirmed, *a.m_confirmed);
        }
    }
    return p;
}

bool PrivateBroadcastQueue::Add(const CTransactionRef& tx)
{
    LOCK(m_mutex);
    // An existing entry is left untouched, so adding again keeps its attempts.
    return m_transactions.try_emplace(tx).second;
}

std::optional<size_t> PrivateBroadcastQueue::Remove(const CTransactionRef& tx)
{
    LOCK(m_mutex);
    const auto it{m_transactions.find(tx)};
    if (it == m_transactions.end()) return std::nullopt;
    // Counted before the erase, which destroys the attempts.
    const size_t confirmed{DerivePriority(it->second).num_confirmed};
    m_transactions.erase(it);
    return confirmed;
}

std::optional<CTransactionRef> PrivateBroadcastQueue::PickTxForSend(NodeId nodeid, const CService& address)
{
    LOCK(m_mutex);
    // The smallest tuple wins, compared left to right: (1, 1, 50, 60) beats (2, 0, 10, 0) on picks
    // alone.
    const auto key = [](const SendPriority& p) {
        return std::make_tuple(p.num_picked, p.num_confirmed, p.last_picked, p.last_confirmed);
    };
    auto best{m_transactions.end()};
    SendPriority best_priority;
    for (auto it{m_transactions.begin()}; it != m_transactions.end(); ++it) {
        const SendPriority p{DerivePriority(it->second)};
        // Only a strictly better one replaces the choice: ties go to the
        // first met.
        if (best == m_transactions.end() || key(p) < key(best_priority)) {
            best = it;
            best_priority = p;
        }
    }
    if (best == m_transactions.end()) return std::nullopt;
    // Recorded under the same lock as the choice, so the next caller already sees the raised pick
    // count.
    best->second.push_back(SendAttempt{nodeid, address, NodeClock::now(), std::nullopt});
    return best->first;
}

// A const map yields a pointer to const, a mutable one a writable pointer. It points into a vector
// inside the map, so use it only while the lock is held.
template <typename M>
auto PrivateBroadcastQueue::FindAttempt(M& map, NodeId nodeid, CTransactionRef* tx) -> decltype(&map.begin()->second.front())
{
    for (auto& [queued, attempts] : map) {
        for (auto& a : attempts) {
            if (a.m_nodeid != nodeid) continue;
            if (tx) *tx = queued;
            return &a;
        }
    }
    return nullptr;
}

std::optional<CTransactionRef> PrivateBroadcastQueue::GetTxForNode(NodeId nodeid) const
{
    LOCK(m_mutex);
    CTransactionRef tx;
    if (!FindAttempt(m_transactions, nodeid, &tx)) return std::nullopt;
    return tx;
}

void PrivateBroadcastQueue::NodeConfirmedReception(NodeId nodeid)
{
    LOCK(m_mutex);
    // An unknown node id is ignored; a repeated confirmation overwrites the earlier time.
    if (SendAttempt* a{FindAttempt(m_transactions, nodeid, nullptr)}) a->m_confirmed = NodeClock::now();
}

bool PrivateBroadcastQueue::DidNodeConfirmReception(NodeId nodeid) const
{
    LOCK(m_mutex);
    const SendAttempt* a{FindAttempt(m_transactions, nodeid, nullptr)};
    return a && a->m_confirmed.has_value();
}

bool PrivateBroadcastQueue::HavePendingTransactions() const
{
    LOCK(m_mutex);
    return !m_transactions.empty();
}

std::vector<CTransactionRef> PrivateBroadcastQueue::GetStale() const
{
    LOCK(m_mutex);
    // With now at 1000 s the cutoff is 940: a confirmation at 939 is stale, one at exactly 940 is
    // not.
    const auto cutoff{NodeClock::now() - STALE_AGE};
    std::vector<CTransactionRef> stale;
    for (const auto& [tx, attempts] : m_transactions) {
        // Never confirmed reads as confirmed at the epoch: always stale.
        if (DerivePriority(attempts).last_confirmed < cutoff) stale.push_back(tx);
    }
    return stale;
}

std::vector<PrivateBroadcastQueue::TxBroadcastInfo> PrivateBroadcastQueue::GetBroadcastInfo() const
{
    LOCK(m_mutex);
    std::vector<TxBroadcastInfo> out;
    out.reserve(m_transactions.size());
    for (const auto& [tx, attempts] : m_transactions) {
        // A transaction not yet picked is reported with an empty peer list.
        TxBroadcastInfo info{tx, {}};
        for (const SendAttempt& a : attempts) info.peers.push_back({a.m_address, a.m_picked, a.m_confirmed});
        out.push_back(std::move(info));
    }
    return out;
}
