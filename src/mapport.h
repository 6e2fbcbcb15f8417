// Port mapping: the "mapport" thread asks the default gateways for a TCP
// mapping of the P2P port (PCP, NAT-PMP for IPv4 as the fallback),
// advertises the external addresses and renews the mappings.
#ifndef VELTRIX_MAPPORT_H
#define VELTRIX_MAPPORT_H

#include <chrono>
#include <cstdint>

class FastRandomContext;

// true starts the thread when it is not running; false stops it.
void StartMapPort(bool enable);
void InterruptMapPort();
void StopMapPort();

// When to renew mappings whose shortest granted lifetime is lifetime_s:
// uniformly in [lifetime/2, lifetime*5/8) seconds, in milliseconds.
std::chrono::milliseconds PortMapRenewalDelay(uint32_t lifetime_s, FastRandomContext& rng);

#endif // VELTRIX_MAPPORT_H
