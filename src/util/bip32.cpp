/*
 * Converts derivation paths between text and 32-bit steps, where the top bit marks a hardened
 * step.
 */
#include <util/bip32.h>

#include <tinyformat.h>
#include <util/strencodings.h>

#include <sstream>

bool ParseHDKeypath(const std::string& keypath_str, std::vector<uint32_t>& keypath)
{
    std::stringstream ss(keypath_str);
    std::string item;
    bool first = true;
    // Empty text gives no items, so it succeeds with no steps.
    while (std::getline(ss, item, '/')) {
        if (item == "m") {
            if (first) {
                first = false;
                continue;
            }
            return false;
        }
        uint32_t path = 0;
        const size_t pos = item.find('\'');
        if (pos != std::string::npos) {
            if (pos != item.size() - 1) return false;
            path |= 0x80000000;
            item.pop_back();
        }
        const auto number = ToIntegral<uint32_t>(item);
        if (!number) return false;
        // 0' becomes 0x80000000; so does a plain 2147483648, which sets the top bit without an
        // apostrophe.
        path |= *number;
        keypath.push_back(path);
        first = false;
    }
    return true;
}

std::string FormatHDKeypath(const std::vector<uint32_t>& path, bool apostrophe)
{
    std::string ret;
    for (const uint32_t i : path) {
        // The two shifts drop the top bit: 0x80000001 prints as 1, followed by the mark.
        ret += tinyformat::format("/%i", (i << 1) >> 1);
        if (i >> 31) ret += apostrophe ? '\'' : 'h';
    }
    return ret;
}

std::string WriteHDKeypath(const std::vector<uint32_t>& keypath, bool apostrophe)
{
    return "m" + FormatHDKeypath(keypath, apostrophe);
}
