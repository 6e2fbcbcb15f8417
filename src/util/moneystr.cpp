#include <util/moneystr.h>

#include <util/strencodings.h>
#include <util/string.h>

#include <charconv>
#include <cstdint>

std::string FormatMoney(CAmount n)
{
    // Dividing by -COIN keeps the most negative amount in range.
    const int64_t quotient = n < 0 ? n / -COIN : n / COIN;
    int64_t remainder = n % COIN;
    if (n < 0) remainder = -remainder;

    char buf[32];
    char* p = buf;
    if (n < 0) *p++ = '-';
    p = std::to_chars(p, buf + sizeof(buf), quotient).ptr;
    *p++ = '.';
    char* const frac = p;
    for (int i = 7; i >= 0; --i) {
        frac[i] = static_cast<char>('0' + remainder % 10);
        remainder /= 10;
    }
    p = frac + 8;
    // Keep at least two decimals.
    while (p - frac > 2 && p[-1] == '0') --p;
    return std::string(buf, p);
}

std::optional<CAmount> ParseMoney(std::string_view money_string)
{
    if (money_string.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string_view str = util::TrimStringView(money_string);
    if (str.empty()) return std::nullopt;

    size_t i = 0;
    while (i < str.size() && IsDigit(str[i])) ++i;
    const std::string_view whole = str.substr(0, i);
    CAmount fraction = 0;
    if (i < str.size()) {
        if (str[i] != '.') return std::nullopt;
        ++i;
        CAmount mult = COIN / 10;
        while (i < str.size() && IsDigit(str[i]) && mult > 0) {
            fraction += (str[i] - '0') * mult;
            mult /= 10;
            ++i;
        }
        if (i != str.size()) return std::nullopt;
    }
    // Ten whole digits hold every valid amount; more could overflow below.
    if (whole.size() > 10) return std::nullopt;

    const CAmount value = LocaleIndependentAtoi<int64_t>(whole) * COIN + fraction;
    if (!MoneyRange(value)) return std::nullopt;
    return value;
}
