// Amounts of money in tovins, the smallest unit: one coin is COIN tovins.
// MoneyRange is the only valid range of an amount; values outside it come
// from outside input or arithmetic errors and must be rejected.
#ifndef VELTRIX_CONSENSUS_AMOUNT_H
#define VELTRIX_CONSENSUS_AMOUNT_H

#include <cstdint>

typedef int64_t CAmount;

static constexpr CAmount COIN = 100000000;

// No amount larger than this (21 million coins) is valid. It is a sanity
// bound on values, not the count of coins in existence.
static constexpr CAmount MAX_MONEY = 21000000 * COIN;

inline constexpr bool MoneyRange(const CAmount& value) { return value >= 0 && value <= MAX_MONEY; }

#endif // VELTRIX_CONSENSUS_AMOUNT_H
