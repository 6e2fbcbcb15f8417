// Transaction lookup and broadcast, shared by REST, the RPC commands, the
// wallet and the GUI.
//
// GetTransaction finds a transaction in the mempool, the transaction index or
// one given block. BroadcastTransaction puts a transaction into the mempool
// (after an optional fee check) and hands it to relay, or only test-accepts
// it and hands it to private broadcast.
//
// Thread-safety: both may run on any thread. BroadcastTransaction takes
// cs_main itself and must be called without it; GetTransaction takes no lock
// of its own.
#ifndef VELTRIX_NODE_TRANSACTION_H
#define VELTRIX_NODE_TRANSACTION_H

#include <common/messages.h>
#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <util/transaction_identifier.h>

#include <cstdint>
#include <string>

class CBlockIndex;
class CTxMemPool;
class TxValidationState;
class uint256;

namespace node {
class BlockManager;
struct NodeContext;

enum class TxBroadcastMethod : uint8_t {
    MEMPOOL_AND_RELAY_TO_ALL = 0, // submitted, marked unbroadcast, announced to all peers
    MEMPOOL_NO_RELAY = 1,         // submitted only
    PRIVATE_NO_MEMPOOL = 2,       // test-accepted only, then sent privately
};

// The receiving end of a broadcast: the node's peer manager, or a recorder
// in tests.
class TxRelay
{
public:
    virtual ~TxRelay() = default;
    virtual void RelayTransaction(const Txid& txid, const Wtxid& wtxid) = 0;
    virtual void InitiateTxBroadcastPrivate(const CTransactionRef& tx) = 0;
};

// Null when not found. With block_index set, only that block decides (the
// mempool is not asked, and an index hit in another block is dropped).
// found_block_hash is written only when the transaction is found in a block.
CTransactionRef GetTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& hash,
                               const BlockManager& blockman, uint256& found_block_hash);

// fee_limit <= 0 means no limit. error_text is written only when acceptance
// fails. The node's chain-state manager and mempool must exist. Relays
// through `relay` (may be null: nothing is announced).
common::TransactionError BroadcastTransaction(NodeContext& node, TxRelay* relay, CTransactionRef tx,
                                              std::string& error_text, const CAmount& fee_limit,
                                              TxBroadcastMethod method, bool wait_for_listeners);

// The node's own form: relays through the node's peer manager, or announces
// nothing when the node has none.
common::TransactionError BroadcastTransaction(NodeContext& node, CTransactionRef tx, std::string& error_text,
                                              const CAmount& fee_limit, TxBroadcastMethod method,
                                              bool wait_for_listeners);

} // namespace node

#endif // VELTRIX_NODE_TRANSACTION_H
