// GetQueryParameterFromUri on fuzzed URIs and keys: refusal only as the
// documented runtime_error, and a value only for a key the query holds.
#include <httpserver.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // First byte: the key's length (up to 32), then the key, then the URI.
    const size_t key_len{size > 0 ? std::min<size_t>(data[0] % 33, size - 1) : 0};
    const std::string key(reinterpret_cast<const char*>(data) + (size > 0), key_len);
    std::string uri(reinterpret_cast<const char*>(data) + (size > 0) + key_len, size - (size > 0) - key_len);
    // The library reads a C string.
    uri = uri.substr(0, uri.find('\0'));
    try {
        const auto value{GetQueryParameterFromUri(uri.c_str(), key)};
        if (value) {
            // Keys are matched undecoded, so the key's bytes stand after a
            // '?' followed by '='.
            const size_t query{uri.find('?')};
            if (key.empty() || query == std::string::npos || uri.find(key + "=", query) == std::string::npos) {
                __builtin_trap();
            }
            // A decoded value is never longer than the text it came from.
            if (value->size() > uri.size()) __builtin_trap();
        }
    } catch (const std::runtime_error& e) {
        if (std::string{e.what()} != "URI parsing failed, it likely contained RFC 3986 invalid characters") {
            __builtin_trap();
        }
    }
    return 0;
}
