// CompactSize and VarInt encode/decode, and HashWriter over 1 KB; the ref_
// row computes the same double SHA-256 through OpenSSL's libcrypto.
#include <hash.h>
#include <serialize.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <ios>
#include <vector>

#ifdef HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// A reusable in-memory stream: writes append, reads move forward.
class BenchStream
{
    std::vector<std::byte> m_data;
    // Index of the next unread byte. It never passes m_data.size(), which keeps the subtraction in
    // read() from wrapping.
    size_t m_pos{0};

public:
    void write(std::span<const std::byte> src) { m_data.insert(m_data.end(), src.begin(), src.end()); }
    void read(std::span<std::byte> dst)
    {
        // Comparing with the bytes left, not with m_pos + dst.size(), avoids an overflowing sum.
        // The throw comes before the copy, so a failed read leaves dst and m_pos as they were.
        if (dst.size() > m_data.size() - m_pos) throw std::ios_base::failure("BenchStream::read(): end of data");
        std::memcpy(dst.data(), m_data.data() + m_pos, dst.size());
        m_pos += dst.size();
    }
    void clear()
    {
        // clear() keeps the vector's capacity, so later rounds append without allocating again.
        // m_pos has to go back to 0 with it, or the size check in read() would wrap.
        m_data.clear();
        m_pos = 0;
    }
};

// Values spread over every encoded length.
std::vector<uint64_t> Values()
{
    std::vector<uint64_t> v;
    // Gives 1, 4, 13, 40, 121, 364 and so on: the first five fit in one CompactSize byte, 364
    // takes three. From the 42nd value on the product wraps modulo 2^64 and the values scatter
    // over the 64-bit range.
    for (uint64_t x = 1; x != 0 && v.size() < 1000; x = x * 3 + 1) v.push_back(x);
    return v;
}

void CompactSizeWriteRead(benchmark::State& state)
{
    const auto values = Values();
    BenchStream s;
    for (auto _ : state) {
        s.clear();
        for (uint64_t v : values) WriteCompactSize(s, v);
        uint64_t sum = 0;
        // With the range check on, ReadCompactSize throws for sizes above its limit, which many of
        // these values exceed.
        for (size_t i = 0; i < values.size(); ++i) sum += ReadCompactSize(s, /*range_check=*/false);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * values.size());
}

void VarIntWriteRead(benchmark::State& state)
{
    const auto values = Values();
    BenchStream s;
    for (auto _ : state) {
        s.clear();
        for (uint64_t v : values) WriteVarInt(s, v);
        uint64_t sum = 0;
        // The type can't be deduced from the stream, and a narrower one would throw on the large
        // values.
        for (size_t i = 0; i < values.size(); ++i) sum += ReadVarInt<uint64_t>(s);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * values.size());
}

std::vector<unsigned char> Kilobyte()
{
    std::vector<unsigned char> in(1024);
    // The cast wraps modulo 256: i = 36 gives 255, i = 37 gives 6.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7 + 3);
    return in;
}

void HashWriter1K(benchmark::State& state)
{
    const auto in = Kilobyte();
    for (auto _ : state) {
        // GetHash() finalizes the hasher, so each round needs a new writer.
        HashWriter w;
        w.write(MakeByteSpan(in));
        benchmark::DoNotOptimize(w.GetHash());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}

#ifdef HAVE_OPENSSL
void ref_HashWriter1K(benchmark::State& state)
{
    const auto in = Kilobyte();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[32];
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, nullptr);
        // The second pass hashes the 32-byte digest of the first and reuses out for the result.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, out, sizeof(out));
        EVP_DigestFinal_ex(ctx, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(int64_t(state.iterations()) * in.size());
}
#endif

} // namespace

BENCHMARK(CompactSizeWriteRead);
BENCHMARK(VarIntWriteRead);
BENCHMARK(HashWriter1K);
#ifdef HAVE_OPENSSL
BENCHMARK(ref_HashWriter1K);
#endif
