// TxReconciliationTracker keeps the per-peer state of the reconciliation
// handshake: the salt we sent in our "sendtxrcncl" until the peer answers,
// then the combined salt and who initiates. Only the negotiation exists; no
// reconciliation rounds are run from this state.
//
// Thread-safe: one mutex serialises every operation.
#ifndef VELTRIX_NODE_TXRECONCILIATION_H
#define VELTRIX_NODE_TXRECONCILIATION_H

#include <net.h>

#include <cstdint>
#include <memory>

// The reconciliation version we speak.
inline constexpr uint32_t TXRECONCILIATION_VERSION{1};

enum class ReconciliationRegisterResult {
    NotFound = 0,
    Success = 1,
    AlreadyRegistered = 2,
    ProtocolViolation = 3,
};

struct ReconciliationState {
    // We initiate reconciliations: true on outbound connections.
    bool m_initiator;
    uint64_t m_salt_k0;
    uint64_t m_salt_k1;
};

// The salt both sides derive from their two salts, whichever order they
// come in: bytes 0-7 and 8-15 of the tagged hash, read little-endian.
std::pair<uint64_t, uint64_t> CombinedReconciliationSalt(uint64_t salt1, uint64_t salt2);

class TxReconciliationTracker
{
public:
    explicit TxReconciliationTracker(uint32_t local_version);
    ~TxReconciliationTracker();
    TxReconciliationTracker(const TxReconciliationTracker&) = delete;
    TxReconciliationTracker& operator=(const TxReconciliationTracker&) = delete;

    // Returns the salt to send; an existing entry is left as it is.
    uint64_t PreRegisterPeer(NodeId peer_id);
    ReconciliationRegisterResult RegisterPeer(NodeId peer_id, bool is_peer_inbound, uint32_t peer_recon_version,
                                              uint64_t remote_salt);
    void ForgetPeer(NodeId peer_id);
    bool IsRegistered(NodeId peer_id) const;
    // The registered state, for the peer manager's checks and tests.
    std::optional<ReconciliationState> GetState(NodeId peer_id) const;

    class Impl;

private:
    const std::unique_ptr<Impl> m_impl;
};

#endif // VELTRIX_NODE_TXRECONCILIATION_H
