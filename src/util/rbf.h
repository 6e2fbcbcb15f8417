// The BIP125 opt-in replaceability signal of a transaction. Pure; safe on
// any thread.
#ifndef VELTRIX_UTIL_RBF_H
#define VELTRIX_UTIL_RBF_H

#include <cstdint>

class CTransaction;

// The highest input sequence number that signals replaceability.
inline constexpr uint32_t MAX_BIP125_RBF_SEQUENCE{0xfffffffd};

// True when some input's sequence number is at most MAX_BIP125_RBF_SEQUENCE;
// false otherwise, also for a transaction without inputs.
bool SignalsOptInRBF(const CTransaction& tx);

#endif // VELTRIX_UTIL_RBF_H
