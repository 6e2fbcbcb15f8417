// Hex and Base64 of 1 KB and integer parsing of typical option and RPC
// values; the ref_ rows do the same codec work through OpenSSL's libcrypto.
#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif

namespace {

// Not a multiple of 3: 1024 = 3 * 341 + 1, so the Base64 text ends in two padding characters and
// is 1368 long.
constexpr size_t DATA_SIZE = 1024;

std::vector<unsigned char> Data()
{
    std::vector<unsigned char> data(DATA_SIZE);
    // The cast wraps modulo 256: i = 0, 1, 2 give 17, 148 and 23. Each byte value occurs four
    // times in the 1024 bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 17);
    return data;
}

// Counts the 1024 binary bytes in both directions, not the longer text, so encoding and decoding
// rates compare directly.
void SetBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * DATA_SIZE); }

void HexEncode1K(benchmark::State& state)
{
    const auto data = Data();
    // The returned string is built anew each time, so its allocation is part of the figure; the
    // ref_ rows reuse one buffer.
    for (auto _ : state) benchmark::DoNotOptimize(HexStr(data));
    SetBytes(state);
}

void HexDecode1K(benchmark::State& state)
{
    const std::string hex = HexStr(Data());
    for (auto _ : state) benchmark::DoNotOptimize(TryParseHex(hex));
    SetBytes(state);
}

void Base64Encode1K(benchmark::State& state)
{
    const auto data = Data();
    for (auto _ : state) benchmark::DoNotOptimize(EncodeBase64(data));
    SetBytes(state);
}

void Base64Decode1K(benchmark::State& state)
{
    const std::string text = EncodeBase64(Data());
    for (auto _ : state) benchmark::DoNotOptimize(DecodeBase64(text));
    SetBytes(state);
}

// Heights, ports, fee rates and counts as they arrive in options and requests.
constexpr std::string_view INTS[] = {"0", "8333", "840000", "-1", "2147483647", "1000", "9223372036854775807", "42"};

void ParseIntToIntegral(benchmark::State& state)
{
    for (auto _ : state) {
        // All eight strings fit int64_t, the longest being its maximum, so the failure path is not
        // timed.
        for (std::string_view s : INTS) benchmark::DoNotOptimize(ToIntegral<int64_t>(s));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * std::size(INTS));
}

void ParseIntLocaleIndependentAtoi(benchmark::State& state)
{
    for (auto _ : state) {
        // Returns a plain number instead of an optional; for these inputs the values equal those
        // of ToIntegral.
        for (std::string_view s : INTS) benchmark::DoNotOptimize(LocaleIndependentAtoi<int64_t>(s));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * std::size(INTS));
}

#ifdef HAVE_OPENSSL
void ref_HexEncode1K(benchmark::State& state)
{
    const auto data = Data();
    // Two digits per byte plus the terminating NUL: 2049 characters.
    std::string out(2 * DATA_SIZE + 1, '\0');
    for (auto _ : state) {
        size_t len;
        // The '\0' separator means none is written between bytes; with one, the buffer would be
        // too small.
        OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, data.data(), data.size(), '\0');
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}

void ref_HexDecode1K(benchmark::State& state)
{
    const std::string hex = HexStr(Data());
    std::vector<unsigned char> out(DATA_SIZE);
    for (auto _ : state) {
        size_t len;
        // Stops at the NUL that c_str() guarantees. The 2048 digits fill `out` exactly.
        OPENSSL_hexstr2buf_ex(out.data(), out.size(), &len, hex.c_str(), '\0');
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}

void ref_Base64Encode1K(benchmark::State& state)
{
    const auto data = Data();
    // Rounds up to whole groups of three: 1026 / 3 = 342 groups, 1368 characters, plus one for the
    // NUL that EVP_EncodeBlock appends.
    std::string out(((DATA_SIZE + 2) / 3) * 4 + 1, '\0');
    for (auto _ : state) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}

void ref_Base64Decode1K(benchmark::State& state)
{
    const std::string text = EncodeBase64(Data());
    // EVP_DecodeBlock writes three bytes per four characters, padding included: 1368 give 1026,
    // which would overrun a buffer of DATA_SIZE. The text length is more than enough.
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        benchmark::DoNotOptimize(out.data());
    }
    SetBytes(state);
}
#endif

} // namespace

BENCHMARK(HexEncode1K);
BENCHMARK(HexDecode1K);
BENCHMARK(Base64Encode1K);
BENCHMARK(Base64Decode1K);
BENCHMARK(ParseIntToIntegral);
BENCHMARK(ParseIntLocaleIndependentAtoi);
#ifdef HAVE_OPENSSL
BENCHMARK(ref_HexEncode1K);
BENCHMARK(ref_HexDecode1K);
BENCHMARK(ref_Base64Encode1K);
BENCHMARK(ref_Base64Decode1K);
#endif
