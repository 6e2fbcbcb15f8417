// The numeric JSON-RPC error codes of the RPC framework: the one table every
// command, argument parser and the HTTP endpoint report failures with.
#ifndef VELTRIX_RPC_PROTOCOL_H
#define VELTRIX_RPC_PROTOCOL_H

enum RPCErrorCode : int {
    // An exception that is neither an error object nor a JSON type error;
    // internal-check failures ("Internal bug detected") too.
    RPC_ERR_GENERAL = -1,
    // A value or argument has the wrong JSON type.
    RPC_ERR_TYPE = -3,
    // An invalid address, key or script.
    RPC_ERR_NOT_FOUND = -5,
    // An invalid, missing, duplicate or conflicting parameter.
    RPC_ERR_PARAMETER = -8,
    // The RPC server is shutting down.
    RPC_ERR_UNAVAILABLE = -9,
    // The node is still in initial block download.
    RPC_ERR_IN_INITIAL_DOWNLOAD = -10,
    // The requested wallet is not loaded; the one error a handler that is not
    // the last of its method passes the request on with.
    RPC_ERR_WALLET_NOT_FOUND = -18,
    // A database is not available.
    RPC_ERR_DATABASE = -20,
    // Serialized data fails to decode or is inconsistent.
    RPC_ERR_DECODE = -22,
    // The node is already added, or the target already banned.
    RPC_ERR_NODE_ALREADY_ADDED = -23,
    // The node has not been added.
    RPC_ERR_NODE_NOT_ADDED = -24,
    // A transaction or PSBT operation failed for any other reason.
    RPC_ERR_TX_FAILED = -25,
    // A transaction was rejected by the node's rules.
    RPC_ERR_TX_REJECTED = -26,
    // The transaction is already in the block chain.
    RPC_ERR_TX_IN_CHAIN = -27,
    // The node is still starting up.
    RPC_ERR_WARMUP = -28,
    // No connected peer matches.
    RPC_ERR_NODE_NOT_CONNECTED = -29,
    // An invalid IP address or subnet.
    RPC_ERR_INVALID_IP = -30,
    // Peer-to-peer functions are missing or disabled.
    RPC_ERR_P2P_DISABLED = -31,
    // The mempool is disabled.
    RPC_ERR_NO_MEMPOOL = -33,
    // No connection slot of the requested kind is free.
    RPC_ERR_AT_CAPACITY = -34,
    // The request object is invalid.
    RPC_ERR_INVALID_REQUEST = -32600,
    // No command of that name is registered.
    RPC_ERR_NO_METHOD = -32601,
    // The parameters do not fit together.
    RPC_ERR_INVALID_PARAMS = -32602,
    // A node component that a command needs is missing.
    RPC_ERR_INTERNAL = -32603,
    // The body is not valid JSON, or the endpoint failed otherwise.
    RPC_ERR_PARSE = -32700,
};

#endif // VELTRIX_RPC_PROTOCOL_H
