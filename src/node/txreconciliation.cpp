/*
 * Runs the handshake on one map from peer to a variant that moves forward only: PreRegisterPeer
 * stores the bare local salt, RegisterPeer replaces it with the combined state, and ForgetPeer
 * drops the entry at either stage. A peer must therefore be pre-registered before it can register.
 * The lookups report registered peers only, so one still waiting for its answer looks the same as
 * an unknown one.
 */
#include <node/txreconciliation.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <random.h>
#include <sync.h>

#include <algorithm>
#include <unordered_map>
#include <variant>

namespace {

// The tag hashes are fed once; every registration copies the hasher.
const HashWriter& SaltHasher()
{
    static const HashWriter hasher{TaggedHash("Tx Relay Salting")};
    return hasher;
}

} // namespace

std::pair<uint64_t, uint64_t> CombinedReconciliationSalt(uint64_t salt1, uint64_t salt2)
{
    HashWriter h{SaltHasher()};
    // Sorting first lets both ends agree although each calls its own salt the local one: (7, 3)
    // and (3, 7) are both hashed as 3, then 7.
    h << std::min(salt1, salt2) << std::max(salt1, salt2);
    const uint256 full{h.GetSHA256()};
    return {ReadLE64(full.begin()), ReadLE64(full.begin() + 8)};
}

class TxReconciliationTracker::Impl
{
public:
    explicit Impl(uint32_t local_version) : m_local_version{local_version} {}

    mutable Mutex m_mutex;
    const uint32_t m_local_version;
    // A salt alone: pre-registered, waiting for the peer's "sendtxrcncl".
    std::unordered_map<NodeId, std::variant<uint64_t, ReconciliationState>> m_peer_states;
};

TxReconciliationTracker::TxReconciliationTracker(uint32_t local_version)
    : m_impl{std::make_unique<Impl>(local_version)}
{
}

TxReconciliationTracker::~TxReconciliationTracker() = default;

uint64_t TxReconciliationTracker::PreRegisterPeer(NodeId peer_id)
{
    LOCK(m_impl->m_mutex);
    LogDebug(VeltrixLog::TXRECONCILIATION, "Pre-register peer=%d\n", peer_id);
    const uint64_t local_salt{FastRandomContext{}.Rand64()};
    m_impl->m_peer_states.try_emplace(peer_id, local_salt);
    return local_salt;
}

ReconciliationRegisterResult TxReconciliationTracker::RegisterPeer(NodeId peer_id, bool is_peer_inbound,
                                                                   uint32_t peer_recon_version, uint64_t remote_salt)
{
    LOCK(m_impl->m_mutex);
    auto it = m_impl->m_peer_states.find(peer_id);
    if (it == m_impl->m_peer_states.end()) return ReconciliationRegisterResult::NotFound;
    // A null result means the variant already holds a ReconciliationState, so a repeated message
    // cannot replace the agreed salts.
    const uint64_t* local_salt{std::get_if<uint64_t>(&it->second)};
    if (local_salt == nullptr) return ReconciliationRegisterResult::AlreadyRegistered;
    // The lower version wins: a peer offering 3 against our 1 gets 1. An offer of 0 is refused
    // below, and the entry keeps its bare salt.
    const uint32_t version{std::min(peer_recon_version, m_impl->m_local_version)};
    if (version < 1) return ReconciliationRegisterResult::ProtocolViolation;
    LogDebug(VeltrixLog::TXRECONCILIATION, "Register peer=%d (inbound=%i)\n", peer_id, is_peer_inbound);
    // Combine before assigning: local_salt points into the variant that the next statement
    // overwrites.
    const auto [k0, k1] = CombinedReconciliationSalt(*local_salt, remote_salt);
    it->second = ReconciliationState{.m_initiator = !is_peer_inbound, .m_salt_k0 = k0, .m_salt_k1 = k1};
    return ReconciliationRegisterResult::Success;
}

void TxReconciliationTracker::ForgetPeer(NodeId peer_id)
{
    LOCK(m_impl->m_mutex);
    if (m_impl->m_peer_states.erase(peer_id)) {
        LogDebug(VeltrixLog::TXRECONCILIATION, "Forget txreconciliation state of peer=%d\n", peer_id);
    }
}

bool TxReconciliationTracker::IsRegistered(NodeId peer_id) const
{
    // Takes no lock here because GetState locks the same non-recursive mutex.
    return GetState(peer_id).has_value();
}

std::optional<ReconciliationState> TxReconciliationTracker::GetState(NodeId peer_id) const
{
    LOCK(m_impl->m_mutex);
    auto it = m_impl->m_peer_states.find(peer_id);
    if (it == m_impl->m_peer_states.end()) return std::nullopt;
    // Returned as a copy, so the result stays valid after the lock is released and the peer is
    // forgotten.
    if (const auto* state = std::get_if<ReconciliationState>(&it->second)) return *state;
    return std::nullopt;
}
