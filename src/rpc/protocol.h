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
    // Any other wallet failure.
    RPC_ERR_WALLET = -4,
    // An invalid address, key or script.
    RPC_ERR_NOT_FOUND = -5,
    // Not enough funds in the wallet or account.
    RPC_ERR_WALLET_INSUFFICIENT_FUNDS = -6,
    // An invalid, missing, duplicate or conflicting parameter.
    RPC_ERR_PARAMETER = -8,
    // The RPC server is shutting down.
    RPC_ERR_UNAVAILABLE = -9,
    // The node is still in initial block download.
    RPC_ERR_IN_INITIAL_DOWNLOAD = -10,
    // An invalid label name.
    RPC_ERR_WALLET_INVALID_LABEL = -11,
    // The key pool ran out and could not be refilled.
    RPC_ERR_WALLET_KEYPOOL_RAN_OUT = -12,
    // The wallet must be unlocked with walletpassphrase first.
    RPC_ERR_WALLET_UNLOCK_NEEDED = -13,
    // The passphrase given is wrong.
    RPC_ERR_WALLET_PASSPHRASE_INCORRECT = -14,
    // The command does not fit the wallet's encryption state.
    RPC_ERR_WALLET_WRONG_ENC_STATE = -15,
    // Encrypting the wallet failed.
    RPC_ERR_WALLET_ENCRYPTION_FAILED = -16,
    // The requested wallet is not loaded; the one error a handler that is not
    // the last of its method passes the request on with.
    RPC_ERR_WALLET_NOT_FOUND = -18,
    // Several wallets are loaded and the request chose none.
    RPC_ERR_WALLET_NOT_SPECIFIED = -19,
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
    // A deprecated use of an argument.
    RPC_ERR_METHOD_DEPRECATED = -32,
    // The mempool is disabled.
    RPC_ERR_NO_MEMPOOL = -33,
    // No connection slot of the requested kind is free.
    RPC_ERR_AT_CAPACITY = -34,
    // The wallet is already loaded.
    RPC_ERR_WALLET_ALREADY_LOADED = -35,
    // A wallet already exists where one is to be made.
    RPC_ERR_WALLET_ALREADY_EXISTS = -36,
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
