/*
 * Looks a transaction up in the mempool, then the index, then a block on disk, and takes a new one
 * through acceptance to the network. A broadcast does its checks and its submission under one hold
 * of cs_main, so the tip cannot move between the dry run and the real one. Waiting for listeners
 * and relaying follow once the lock is released. A failed check returns at once, and nothing is
 * relayed.
 */
#include <node/transaction.h>

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <index/txindex.h>
#include <net_processing.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <primitives/block.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <validation.h>
#include <validationinterface.h>

#include <cassert>

namespace node {

using common::TransactionError;

namespace {

// Separates a verdict on the transaction from trouble in the node: when acceptance failed but the
// state is not invalid, the result is MEMPOOL_INTERNAL_ERROR.
TransactionError MapAcceptanceFailure(const TxValidationState& state, std::string& error_text)
{
    error_text = state.ToString();
    if (state.IsInvalid()) {
        return state.GetResult() == TxValidationResult::TX_MISSING_INPUTS ? TransactionError::INPUTS_MISSING_OR_SPENT
                                                                          : TransactionError::REJECTED_BY_MEMPOOL;
    }
    return TransactionError::MEMPOOL_INTERNAL_ERROR;
}

// Holds only a reference, so it must not outlive the peer manager.
class PeerRelay final : public TxRelay
{
public:
    explicit PeerRelay(PeerManager& peerman) : m_peerman{peerman} {}
    void RelayTransaction(const Txid& txid, const Wtxid& wtxid) override { m_peerman.RelayTransaction(txid, wtxid); }
    void InitiateTxBroadcastPrivate(const CTransactionRef& tx) override { m_peerman.InitiateTxBroadcastPrivate(tx); }

private:
    PeerManager& m_peerman;
};

} // namespace

CTransactionRef GetTransaction(const CBlockIndex* block_index, const CTxMemPool* mempool, const Txid& hash,
                               const BlockManager& blockman, uint256& found_block_hash)
{
    if (mempool && !block_index) {
        // A miss here is not final: the index may still know the transaction as confirmed.
        if (CTransactionRef tx = mempool->get(hash)) return tx;
    }
    if (g_transaction_index) {
        uint256 block_hash;
        CTransactionRef tx;
        if (g_transaction_index->FindTx(hash, block_hash, tx)) {
            // A transaction can sit in several blocks; a given block decides.
            if (!block_index || block_index->GetBlockHash() == block_hash) {
                found_block_hash = block_hash;
                return tx;
            }
        }
    }
    if (block_index) {
        CBlock block;
        // A block that cannot be read gives the same null as a block without the transaction.
        if (blockman.ReadBlock(block, *block_index)) {
            for (const auto& tx : block.vtx) {
                if (tx->GetHash() == hash) {
                    found_block_hash = block_index->GetBlockHash();
                    return tx;
                }
            }
        }
    }
    return nullptr;
}

TransactionError BroadcastTransaction(NodeContext& node, TxRelay* relay, CTransactionRef tx, std::string& error_text,
                                      const CAmount& fee_limit, TxBroadcastMethod method, bool wait_for_listeners)
{
    assert(node.chainman);
    assert(node.mempool);

    const Txid txid = tx->GetHash();
    Wtxid wtxid = tx->GetWitnessHash();
    bool wait = false;
    {
        LOCK(cs_main);
        const CCoinsViewCache& view = node.chainman->ActiveChainstate().CoinsTip();
        for (size_t i = 0; i < tx->vout.size(); ++i) {
            // An unknown output comes back as an empty coin, which counts as spent. One unspent
            // output proves the transaction is in the chain already; if all are spent, this check
            // passes and acceptance has to decide.
            if (!view.AccessCoin(COutPoint(txid, i)).IsSpent()) return TransactionError::OUTPUTS_ALREADY_IN_UTXO_SET;
        }

        // A pooled transaction skips the fee limit, the submission and the wait but is still
        // relayed below, so a repeated call announces it again.
        if (CTransactionRef in_pool = node.mempool->get(txid)) {
            // Announce what peers can fetch from us: the pool's witness.
            wtxid = in_pool->GetWitnessHash();
        } else {
            // The dry run yields the fee before anything enters the pool. With a limit of 10000, a
            // fee of 10000 passes and 10001 is refused.
            if (method == TxBroadcastMethod::PRIVATE_NO_MEMPOOL || fee_limit > 0) {
                const MempoolAcceptResult test = node.chainman->ProcessTransaction(tx, /*test_accept=*/true);
                if (test.m_result_type != MempoolAcceptResult::ResultType::VALID) {
                    return MapAcceptanceFailure(test.m_state, error_text);
                }
                if (fee_limit > 0 && test.m_base_fees.value_or(0) > fee_limit) {
                    return TransactionError::FEE_EXCEEDS_MAXIMUM;
                }
            }
            if (method != TxBroadcastMethod::PRIVATE_NO_MEMPOOL) {
                const MempoolAcceptResult result = node.chainman->ProcessTransaction(tx);
                if (result.m_result_type != MempoolAcceptResult::ResultType::VALID) {
                    return MapAcceptanceFailure(result.m_state, error_text);
                }
            }
            if (method == TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL) {
                LOCK(node.mempool->m_pool_mutex);
                // Checked again under the pool's own mutex, so that only a transaction still in
                // the pool is marked.
                if (node.mempool->exists(txid)) node.mempool->AddUnbroadcastTx(txid);
            }
            // Only noted here and acted on after cs_main is released: a queued callback that needs
            // cs_main could otherwise never finish, and the wait would not end.
            wait = wait_for_listeners && node.validation_signals;
        }
    }

    // Lets a wallet see the new pool entry before the caller goes on.
    if (wait) node.validation_signals->SyncWithValidationInterfaceQueue();

    if (relay) {
        // Public relay passes on just the two hashes, while private broadcast needs the
        // transaction itself, which the pool may not hold.
        switch (method) {
        case TxBroadcastMethod::MEMPOOL_AND_RELAY_TO_ALL:
            relay->RelayTransaction(txid, wtxid);
            break;
        case TxBroadcastMethod::MEMPOOL_NO_RELAY:
            break;
        case TxBroadcastMethod::PRIVATE_NO_MEMPOOL:
            relay->InitiateTxBroadcastPrivate(tx);
            break;
        }
    }
    return TransactionError::OK;
}

TransactionError BroadcastTransaction(NodeContext& node, CTransactionRef tx, std::string& error_text,
                                      const CAmount& fee_limit, TxBroadcastMethod method, bool wait_for_listeners)
{
    if (!node.peerman) {
        return BroadcastTransaction(node, nullptr, std::move(tx), error_text, fee_limit, method, wait_for_listeners);
    }
    // A stack object is enough, because the call uses the relay only before it returns.
    PeerRelay relay{*node.peerman};
    return BroadcastTransaction(node, &relay, std::move(tx), error_text, fee_limit, method, wait_for_listeners);
}

} // namespace node
