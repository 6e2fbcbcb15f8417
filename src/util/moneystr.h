// Amounts as decimal coin text ("1.23456789") and back, for log lines,
// messages and the fee options. Only digits, '.' and '-' are written or read:
// no grouping, no exponent, no locale. Pure functions; any thread.
#ifndef VELTRIX_UTIL_MONEYSTR_H
#define VELTRIX_UTIL_MONEYSTR_H

#include <consensus/amount.h>

#include <optional>
#include <string>
#include <string_view>

// Whole coins, '.', and two to eight decimals (trailing zeros beyond two are
// dropped); '-' in front of a negative amount. Exact for every int64_t.
std::string FormatMoney(CAmount n);

// Digits with an optional '.' and up to eight decimals, surrounded by optional
// whitespace; no sign. Nothing for any other text, for more than ten whole
// digits and for a value outside MoneyRange.
std::optional<CAmount> ParseMoney(std::string_view str);

#endif // VELTRIX_UTIL_MONEYSTR_H
