/*
 * Maps enumerators to fixed names with switches that have no default label, so compilers can warn
 * when a new enumerator lacks a case.
 */
#include <node/connection_types.h>

#include <util/check.h>

std::string ConnectionTypeAsString(ConnectionType conn_type)
{
    switch (conn_type) {
    case ConnectionType::INBOUND: return "inbound";
    case ConnectionType::OUTBOUND_FULL_RELAY: return "outbound-full-relay";
    case ConnectionType::MANUAL: return "manual";
    case ConnectionType::FEELER: return "feeler";
    case ConnectionType::BLOCK_RELAY: return "block-relay-only";
    case ConnectionType::ADDR_FETCH: return "addr-fetch";
    case ConnectionType::PRIVATE_BROADCAST: return "private-broadcast";
    }
    // Reached only by a value outside the enumeration, such as a cast of 7; the return satisfies
    // the compiler.
    Assert(false);
    return {};
}

std::string TransportTypeAsString(TransportProtocol transport_type)
{
    switch (transport_type) {
    case TransportProtocol::DETECTING: return "detecting";
    case TransportProtocol::V1: return "v1";
    case TransportProtocol::V2: return "v2";
    }
    Assert(false);
    return {};
}
