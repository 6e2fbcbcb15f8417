// The two small enumerations that describe a peer connection: its type,
// fixed when the connection is made, and the protocol its transport runs,
// with the names shown in logs and peer information. Plain values; the name
// functions are safe from any thread.
#ifndef VELTRIX_NODE_CONNECTION_TYPES_H
#define VELTRIX_NODE_CONNECTION_TYPES_H

#include <cstdint>
#include <string>

enum class ConnectionType : uint8_t {
    // Initiated by the peer; the only kind that inbound eviction may pick.
    INBOUND = 0,
    // Default automatic outbound connection: blocks, transactions, addresses.
    OUTBOUND_FULL_RELAY = 1,
    // Added by the addnode RPC or -addnode / -connect.
    MANUAL = 2,
    // Short-lived: tests whether an address is reachable.
    FEELER = 3,
    // Automatic outbound relaying neither transactions nor addresses.
    BLOCK_RELAY = 4,
    // Short-lived: asks for addresses.
    ADDR_FETCH = 5,
    // Short-lived: broadcasts a privacy-sensitive transaction.
    PRIVATE_BROADCAST = 6,
};

// "inbound", "outbound-full-relay", "manual", "feeler", "block-relay-only",
// "addr-fetch" or "private-broadcast"; any other value is a fatal error.
std::string ConnectionTypeAsString(ConnectionType conn_type);

enum class TransportProtocol : uint8_t {
    // A v2 transport before the peer's version packet: still v1 or v2.
    DETECTING = 0,
    V1 = 1,
    V2 = 2,
};

// "detecting", "v1" or "v2"; any other value is a fatal error.
std::string TransportTypeAsString(TransportProtocol transport_type);

#endif // VELTRIX_NODE_CONNECTION_TYPES_H
